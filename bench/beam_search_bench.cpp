// Beam search over the demo model on one thread: the 30 reference inputs as one batch, one by
// one and in the service's batches, greedy and beam 4, float32 and 8-bit, beside the model pipeline's PyTorch module on
// the same inputs and settings in the same run. Each configuration runs in its own child process, so that its peak
// memory is its own. "--brief" decodes 3 inputs, for CI.
// "--dump DIR..." prints every output of the directories' reference inputs with its scores' bits
// ("--dump-shared": with the weights read from shared items), to compare two builds;
// "--sentence 8-bit|float32 [runs]" decodes one 80-word sentence alone, for profiles.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/common/cli_helper.h"
#include "tavrin/common/config_parser.h"
#include "tavrin/common/io.h"
#include "tavrin/common/logging.h"
#include "tavrin/common/options.h"
#include "tavrin/common/types.h"
#include "tavrin/data/corpus_base.h"
#include "tavrin/data/shortlist.h"
#include "tavrin/data/vocab.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/tensors/backend.h"
#include "tavrin/translator/beam_search.h"
#include "tavrin/translator/scorers.h"

namespace {

const std::string kDir = QN_BENCH_MODEL_DIR;

struct Result {
  double tokens = 0, seconds = 0, peakMb = 0;
  double tokensPerSecond() const { return seconds > 0 ? tokens / seconds : 0; }
};

using Sources = std::vector<std::vector<std::uint32_t>>;

// The service's options for the model directory, decoding settings from the reference, no shortlist.
std::shared_ptr<tavrin::Options> optionsFor(const std::string& file, const std::string& precision, std::size_t beam,
                                            const YAML::Node& settings, const std::string& dir = kDir,
                                            bool shortlist = false) {
  tavrin::ConfigParser parser(tavrin::cli::mode::translation);
  YAML::Node config = YAML::Clone(parser.getConfig());
  const std::string path = dir + "/config.ridgemul8bitalpha.yml";
  YAML::Node fileConfig = YAML::LoadFile(path);
  tavrin::cli::makePathsAbsolute(fileConfig, path, tavrin::cli::pathOptionNames);
  for(const auto& e : fileConfig)
    config[e.first.as<std::string>()] = e.second;
  config["models"] = std::vector<std::string>{dir + "/" + file};
  config["gemm-precision"] = precision;
  config["beam-size"] = beam;
  if(!shortlist)
    config["shortlist"] = std::vector<std::string>{};
  config["cpu-threads"] = 1;
  for(const char* key : {"normalize", "word-penalty", "max-length-factor", "allow-unk", "n-best", "alignment"})
    config[key] = settings[key];
  auto options = std::make_shared<tavrin::Options>();
  options->merge(config, true);
  return options;
}

std::shared_ptr<tavrin::data::CorpusBatch> batchOf(const Sources& sources,
                                                   const std::shared_ptr<tavrin::Vocab>& vocab) {
  std::size_t width = 0;
  for(const auto& s : sources)
    width = std::max(width, s.size());
  auto sub = std::make_shared<tavrin::data::SubBatch>(sources.size(), width, vocab);
  std::size_t words = 0;
  for(std::size_t i = 0; i < sources.size(); ++i)
    for(std::size_t k = 0; k < sources[i].size(); ++k) {
      sub->wordIds()[sub->indexOf(i, k)] = tavrin::Word::fromWordIndex(sources[i][k]);
      sub->mask()[sub->indexOf(i, k)] = 1.0f;
      ++words;
    }
  sub->setWords(words);
  auto batch = std::make_shared<tavrin::data::CorpusBatch>(std::vector<std::shared_ptr<tavrin::data::SubBatch>>{sub});
  std::vector<std::size_t> ids(sources.size());
  for(std::size_t i = 0; i < ids.size(); ++i)
    ids[i] = i;
  batch->setSentenceIds(ids);
  return batch;
}

// One worker's decoder, built as the service builds it.
struct Decoder {
  std::shared_ptr<tavrin::Options> options;
  std::shared_ptr<tavrin::Vocab> vocab;
  std::shared_ptr<tavrin::ExpressionGraph> graph;
  std::vector<std::shared_ptr<tavrin::Scorer>> scorers;

  // `shared`: the weights read in place from shared items, as the service's workers read them.
  explicit Decoder(std::shared_ptr<tavrin::Options> opts, bool shared = false) : options(std::move(opts)) {
    vocab = std::make_shared<tavrin::Vocab>(options, 0);
    vocab->load(options->get<std::vector<std::string>>("vocabs")[0]);
    std::shared_ptr<tavrin::data::BinaryShortlistGenerator> shortlist;
    if(options->hasAndNotEmpty("shortlist"))
      shortlist = std::make_shared<tavrin::data::BinaryShortlistGenerator>(options, vocab, vocab, 0, 1, true);
    graph = std::make_shared<tavrin::ExpressionGraph>(true);
    graph->setDefaultElementType(tavrin::typeFromString("float32"));
    graph->setDevice({0, tavrin::DeviceType::cpu});
    graph->backend()->configure(options);
    graph->reserveWorkspaceMB(options->get<std::uint64_t>("workspace"));
    const std::string model = options->get<std::vector<std::string>>("models")[0];
    scorers = shared ? tavrin::createScorers(options, {tavrin::io::shareItems(tavrin::io::loadItems(model))})
                     : tavrin::createScorersFromModelFiles(options);
    for(auto& s : scorers) {
      s->init(graph);
      if(shortlist)
        s->setShortlistGenerator(shortlist);
    }
    graph->forward();
  }
  tavrin::Histories search(const Sources& sources) {
    return tavrin::BeamSearch(options, scorers, vocab).search(graph, batchOf(sources, vocab));
  }
  // Output tokens of the best translations, end of sentence included.
  std::size_t translate(const Sources& sources) {
    std::size_t tokens = 0;
    for(const auto& h : search(sources))
      tokens += std::get<0>(h->top()).size();
    return tokens;
  }
};

double peakMb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Runs f in a child process and returns what it wrote.
template <class F>
Result inChild(F&& f) {
  int fds[2];
  if(pipe(fds) != 0)
    return {};
  const pid_t pid = fork();
  if(pid == 0) {
    close(fds[0]);
    Result r = f();
    r.peakMb = peakMb();
    if(write(fds[1], &r, sizeof r) != sizeof r)
      _exit(1);
    _exit(0);
  }
  close(fds[1]);
  Result r;
  if(read(fds[0], &r, sizeof r) != sizeof r)
    r = {};
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return r;
}

// How the inputs reach the search: all 30 in one batch, each alone, or as the service batches
// them (shortest first, while sentences x longest stays within the application's
// "mini-batch-words" of 1000).
enum class Batching { one, each, service };

const char* nameOf(Batching b) {
  return b == Batching::one ? "one batch" : b == Batching::each ? "one by one" : "service";
}

std::vector<Sources> batchesOf(const Sources& sources, Batching batching) {
  std::vector<Sources> batches;
  if(batching == Batching::one)
    return {sources};
  if(batching == Batching::each) {
    for(const auto& s : sources)
      batches.push_back({s});
    return batches;
  }
  Sources sorted = sources;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
  const std::size_t budget = 1000;
  for(const auto& s : sorted) {
    if(batches.empty() || s.size() * (batches.back().size() + 1) > budget)
      batches.emplace_back();
    batches.back().push_back(s);
  }
  return batches;
}

Result engine(const std::string& file, const std::string& precision, std::size_t beam, const Sources& sources,
              Batching batching, const YAML::Node& settings) {
  return inChild([&] {
    Decoder d(optionsFor(file, precision, beam, settings));
    d.translate({sources[0]});  // the first batch sets up the workspace
    const std::vector<Sources> batches = batchesOf(sources, batching);
    Result r;
    const auto start = std::chrono::steady_clock::now();
    for(const auto& b : batches)
      r.tokens += static_cast<double>(d.translate(b));
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return r;
  });
}

// The PyTorch module's figures, or an empty text when python3-torch is missing.
bool torchPresent(std::string& reason) {
  if(std::system("/usr/bin/python3 -c 'import torch' >/dev/null 2>&1") == 0)
    return true;
  reason = "python3-torch is not installed (scripts/install-deps --models installs it)";
  return false;
}

Result torch(std::size_t beam, std::size_t count) {
  const std::string command = "PYTHONPATH='" + std::string(QN_BENCH_TOOLS_DIR) + "' /usr/bin/python3 '"
                              + QN_BENCH_TORCH_SCRIPT + "' '" + kDir + "' " + std::to_string(beam) + " "
                              + std::to_string(count);
  Result r;
  FILE* p = popen(command.c_str(), "r");
  if(!p)
    return r;
  double kb = 0;
  if(std::fscanf(p, "%lf %lf %lf", &r.tokens, &r.seconds, &kb) != 3)
    r = {};
  r.peakMb = kb / 1024.0;
  pclose(p);
  return r;
}

// Every output of every reference input of the model directories, in every configuration the
// engine serves (both model files, greedy and beam 4, shortlist or not, alone and in batches of
// 8), with the scores' bits: two builds that print the same text decode identically.
int dump(const std::vector<std::string>& dirs, bool shared) {
  for(const auto& dir : dirs) {
    const YAML::Node ref = YAML::LoadFile(dir + "/reference.json");
    Sources sources;
    for(const auto& s : ref["sentences"])
      sources.push_back(s["source_ids"].as<std::vector<std::uint32_t>>());
    const auto exists = [](const std::string& path) { return access(path.c_str(), R_OK) == 0; };
    for(const char* file : {"model.npz", "model.ridgemul8.bin"}) {
      if(!exists(dir + "/" + file))
        continue;
      const std::string precision = std::string(file) == "model.npz" ? "float32" : "int8shiftAlphaAll";
      for(std::size_t beam : {1u, 4u})
        for(bool shortlist : {false, true}) {
          Decoder d(optionsFor(file, precision, beam, ref["settings"], dir, shortlist), shared);
          for(Batching batching : {Batching::each, Batching::one}) {
            std::vector<Sources> batches;
            if(batching == Batching::each)
              batches = batchesOf(sources, batching);
            else
              for(std::size_t i = 0; i < sources.size(); i += 8)
                batches.emplace_back(sources.begin() + static_cast<std::ptrdiff_t>(i),
                                     sources.begin() + static_cast<std::ptrdiff_t>(std::min(i + 8, sources.size())));
            std::size_t sentence = 0;
            for(const auto& b : batches)
              for(const auto& h : d.search(b)) {
                std::printf("%s %s beam %zu shortlist %d %s sentence %zu:", dir.c_str(), file, beam, shortlist ? 1 : 0,
                            nameOf(batching), sentence++);
                for(const auto& [words, hyp, score] : h->nBestList(beam)) {
                  std::uint32_t bits;
                  std::memcpy(&bits, &score, sizeof bits);
                  std::printf(" |");
                  for(const auto w : words)
                    std::printf(" %u", w.toWordIndex());
                  std::printf(" @%08x", bits);
                  for(const float f : hyp->wordScoresAlongPath()) {
                    std::memcpy(&bits, &f, sizeof bits);
                    std::printf(" %08x", bits);
                  }
                }
                std::printf("\n");
              }
          }
        }
    }
  }
  return 0;
}

// The first 80 words of the reference texts, longest first, as one sentence: the profile's input.
std::string eightyWords(const YAML::Node& ref) {
  std::vector<std::string> texts;
  for(const auto& s : ref["sentences"])
    texts.push_back(s["text"].as<std::string>());
  std::stable_sort(texts.begin(), texts.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::string out;
  int words = 0;
  for(const auto& t : texts) {
    std::size_t at = 0;
    while(words < 80 && at < t.size()) {
      const std::size_t end = std::min(t.find(' ', at), t.size());
      if(end > at) {
        out += (out.empty() ? "" : " ") + t.substr(at, end - at);
        ++words;
      }
      at = end + 1;
    }
  }
  return out;
}

// Decodes the 80-word sentence `runs` times (for a profiler), then prints its tokens per second.
int sentence(const std::string& file, const std::string& precision, int runs) {
  const YAML::Node ref = YAML::LoadFile(kDir + "/reference.json");
  Decoder d(optionsFor(file, precision, 4, ref["settings"]));
  std::vector<tavrin::ByteRange> ranges;
  Sources source{{}};
  for(const auto w : d.vocab->encodeWithByteRanges(eightyWords(ref), ranges))
    source[0].push_back(w.toWordIndex());
  source[0].push_back(d.vocab->getEosId().toWordIndex());
  d.translate(source);
  // On a loaded machine the fastest run is the one least disturbed; the thread's processor time
  // leaves out the time other processes had the core.
  const auto cpuSeconds = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  };
  std::vector<double> rates, cpuRates;
  for(int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = cpuSeconds();
    const auto tokens = static_cast<double>(d.translate(source));
    cpuRates.push_back(tokens / (cpuSeconds() - cpuStart));
    rates.push_back(tokens / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(rates.begin(), rates.end());
  std::sort(cpuRates.begin(), cpuRates.end());
  std::printf(
      "%s, the 80-word sentence (%zu pieces), beam 4, %d runs: tokens per second best %.0f, median %.0f; "
      "per processor second best %.0f, median %.0f\n",
      precision.c_str(), source[0].size(), runs, rates.back(), rates[rates.size() / 2], cpuRates.back(),
      cpuRates[cpuRates.size() / 2]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool brief = argc > 1 && std::string(argv[1]) == "--brief";
  tavrin::enableThrowOnAbort();
  tavrin::setLoggerLevel(tavrin::initLoggers()[0], "off");
  if(argc > 1 && (std::string(argv[1]) == "--dump" || std::string(argv[1]) == "--dump-shared"))
    return dump(std::vector<std::string>(argv + 2, argv + argc), std::string(argv[1]) == "--dump-shared");
  if(argc > 2 && std::string(argv[1]) == "--sentence") {
    const bool eight = std::string(argv[2]) == "8-bit";
    return sentence(eight ? "model.ridgemul8.bin" : "model.npz", eight ? "int8shiftAlphaAll" : "float32",
                    argc > 3 ? std::atoi(argv[3]) : 20);
  }
  const YAML::Node ref = YAML::LoadFile(kDir + "/reference.json");
  Sources sources;
  for(const auto& s : ref["sentences"])
    if(!brief || sources.size() < 3)
      sources.push_back(s["source_ids"].as<std::vector<std::uint32_t>>());

  std::string reason;
  const bool withTorch = torchPresent(reason);
  std::printf("en-de-tiny, one thread, %zu inputs; tokens per second (peak MB)\n", sources.size());
  std::printf("%-8s %-12s %22s %22s %22s\n", "beam", "batching", "engine float32", "engine 8-bit",
              withTorch ? "PyTorch float32" : "PyTorch");
  struct Ratio {
    Batching batching;
    Result f, q, pt;
  };
  std::vector<Ratio> ratios;
  for(std::size_t beam : {1u, 4u}) {
    const Result pt = withTorch ? torch(beam, sources.size()) : Result{};
    for(Batching batching : {Batching::one, Batching::each, Batching::service}) {
      const Result f = engine("model.npz", "float32", beam, sources, batching, ref["settings"]);
      const Result q = engine("model.ridgemul8.bin", "int8shiftAlphaAll", beam, sources, batching, ref["settings"]);
      char torchText[64];
      if(withTorch)
        std::snprintf(torchText, sizeof torchText, "%10.0f (%6.0f MB)", pt.tokensPerSecond(), pt.peakMb);
      else
        std::snprintf(torchText, sizeof torchText, "%s", "skipped");
      std::printf("%-8zu %-12s %10.0f (%6.0f MB) %10.0f (%6.0f MB) %22s\n", beam, nameOf(batching), f.tokensPerSecond(),
                  f.peakMb, q.tokensPerSecond(), q.peakMb, torchText);
      if(beam == 4)
        ratios.push_back({batching, f, q, pt});
    }
  }
  for(const auto& r : ratios) {
    std::printf("beam 4, %s: 8-bit / float32 %.2f", nameOf(r.batching), r.q.tokensPerSecond() / r.f.tokensPerSecond());
    if(withTorch)
      std::printf("; 8-bit / PyTorch %.2f tokens per second, %.2f peak memory",
                  r.q.tokensPerSecond() / r.pt.tokensPerSecond(), r.q.peakMb / r.pt.peakMb);
    std::printf("\n");
  }
  if(!withTorch)
    std::printf("PyTorch column skipped: %s\n", reason.c_str());

  // The latency of one sentence of about 20 words at beam 4, 8-bit: the median of 5 runs.
  std::vector<std::uint32_t> twenty;
  for(const auto& s : ref["sentences"]) {
    auto ids = s["source_ids"].as<std::vector<std::uint32_t>>();
    if(twenty.empty() || std::abs(static_cast<int>(ids.size()) - 21) < std::abs(static_cast<int>(twenty.size()) - 21))
      twenty = ids;
  }
  const Result latency = inChild([&] {
    Decoder d(optionsFor("model.ridgemul8.bin", "int8shiftAlphaAll", 4, ref["settings"]));
    d.translate({twenty});
    std::vector<double> runs;
    for(int i = 0; i < (brief ? 1 : 5); ++i) {
      const auto start = std::chrono::steady_clock::now();
      d.translate({twenty});
      runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(runs.begin(), runs.end());
    Result r;
    r.seconds = runs[runs.size() / 2];
    return r;
  });
  std::printf("a sentence of %zu pieces (end of sentence included), beam 4, 8-bit: %.1f ms\n", twenty.size(),
              latency.seconds * 1000.0);
  return 0;
}
