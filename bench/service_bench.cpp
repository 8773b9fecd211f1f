// The service's throughput on en-de-tiny (8-bit, shortlist, no cache) at 1, 2, 4 and 8 workers,
// beside the direct beam search of the same batches on one thread, and cached repeats beside their
// first pass, all from one run. `--brief` translates fewer sentences (CI keeps it building);
// `--text=FILE` translates the lines of a file of real text instead of the generated sentences,
// whose shared words hide what a batch of unrelated sentences costs.
// `--soak=N` first translates N distinct long sentences, 240 to a document, with the application's
// cache and without it, each in a child process, and gives both peak memories.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "osmera/translator/model_config.h"
#include "osmera/translator/service.h"
#include "osmera/translator/translation_model.h"
#include "tavrin/common/options.h"
#include "tavrin/common/types.h"
#include "tavrin/data/corpus_base.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/tensors/backend.h"
#include "tavrin/translator/beam_search.h"
#include "tavrin/translator/scorers.h"

namespace {

using namespace tavrin::osmera;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

std::shared_ptr<tavrin::Options> benchOptions() {
  auto options = readModelConfigFile(QN_BENCH_MODEL_DIR "/config.ridgemul8bitalpha.yml");
  options->set("mini-batch-words", 1000, "workspace", 128, "quiet", true);
  return options;
}

// Sentences of the model's own test inputs, repeated with a counter so that none repeats.
std::vector<std::string> benchTexts(std::size_t count) {
  const char* const base[] = {"Open the file",      "Show hidden files",          "Close the window",
                              "Save the document",  "The file could not be read", "Select a folder",
                              "Print the page",     "Delete the selected items",  "Cannot open the device",
                              "Search for updates", "Connection refused",         "Settings were saved"};
  std::vector<std::string> texts;
  for(std::size_t i = 0; i < count; ++i)
    texts.push_back(std::string(base[i % std::size(base)]) + " " + std::to_string(i / std::size(base)));
  return texts;
}

// Translates every text through a service and waits for all callbacks; returns the seconds.
// `workerCalls`, when given, counts the callbacks that did not run inside `translate` (sentences that
// went to the workers).
double runService(const std::shared_ptr<TranslationModel>& model, AsyncService& service,
                  const std::vector<std::string>& texts, std::size_t* workerCalls = nullptr) {
  std::mutex mutex;
  std::condition_variable done;
  std::size_t finished = 0, onWorkers = 0;
  const auto caller = std::this_thread::get_id();
  const auto start = Clock::now();
  for(const auto& text : texts)
    service.translate(model, text,
                      [&](Response&&) {
                        std::lock_guard<std::mutex> lock(mutex);
                        ++finished;
                        onWorkers += std::this_thread::get_id() != caller;
                        done.notify_all();
                      },
                      {});
  std::unique_lock<std::mutex> lock(mutex);
  done.wait(lock, [&] { return finished == texts.size(); });
  if(workerCalls)
    *workerCalls = onWorkers;
  return seconds(start);
}

// Gives every worker one sentence before timing, so that each builds its graph and backend
// outside the timing: each callback holds its worker until all have one, and the next sentence
// goes in only once the previous one is held, so that only a free worker can take it.
void warmEveryWorker(const std::shared_ptr<TranslationModel>& model, AsyncService& service, std::size_t workers) {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t held = 0, released = 0;
  for(std::size_t i = 0; i < workers; ++i) {
    // Not among the timed texts, so that a cache never answers those from the warm-up.
    service.translate(model, "Warm up the engine number " + std::to_string(i),
                      [&](Response&&) {
                        std::unique_lock<std::mutex> lock(mutex);
                        ++held;
                        changed.notify_all();
                        changed.wait(lock, [&] { return held == workers; });
                        ++released;
                        changed.notify_all();
                      },
                      {});
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return held == i + 1; });
  }
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait(lock, [&] { return released == workers; });
}

// The peak memory in MB of a long session of distinct long sentences through 4 workers, 240
// sentences to a document, with the application's cache (65,536 slots; `cacheBytes` its budget)
// or without (`cached` false); run in a child process so that the peak is the session's own. 0
// when the child fails.
double soakPeakMb(const std::shared_ptr<tavrin::Options>& options, std::size_t sentences, bool cached,
                  std::size_t cacheBytes = ServiceConfig().cacheBytes) {
  int fds[2];
  if(pipe(fds) != 0)
    return 0;
  const pid_t pid = fork();
  if(pid == 0) {
    close(fds[0]);
    auto model = std::make_shared<TranslationModel>(options, 4);
    AsyncService service(ServiceConfig{4, cached ? 65536u : 0u, "off", cacheBytes});
    const auto base = benchTexts(12);
    std::vector<std::string> document;
    for(std::size_t i = 0; i < sentences; ++i) {
      document.push_back(base[i % 12] + " and " + base[(i / 12) % 12] + " while " + base[(i / 144) % 12] + " "
                         + std::to_string(i) + ".");
      if(document.size() == 240 || i + 1 == sentences) {
        runService(model, service, document);
        document.clear();
      }
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    _exit(write(fds[1], &mb, sizeof mb) == sizeof mb ? 0 : 1);
  }
  close(fds[1]);
  double mb = 0;
  if(read(fds[0], &mb, sizeof mb) != sizeof mb)
    mb = 0;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return mb;
}

// A first pass and a repeat through a service with the application's cache size.
void runCached(const std::shared_ptr<tavrin::Options>& options, const std::vector<std::string>& texts,
               const char* what) {
  auto model = std::make_shared<TranslationModel>(options, 4);
  AsyncService cached(ServiceConfig{4, 65536, "off"});
  warmEveryWorker(model, cached, 4);
  const double first = runService(model, cached, texts);
  std::size_t missed = 0;
  const double repeat = runService(model, cached, texts, &missed);
  std::printf(
      "cache, %-27s %10.1f sentences/s first pass, %10.1f repeat  (%.0fx; %zu sentences went back to the "
      "workers)\n",
      what, texts.size() / first, texts.size() / repeat, first / repeat, missed);
}

// The same batches as the pool forms them, searched directly on one backend.
double runDirect(const std::shared_ptr<tavrin::Options>& options, const std::vector<std::string>& texts) {
  auto model = std::make_shared<TranslationModel>(options, 1);
  std::vector<Batch> batches;
  for(std::size_t i = 0; i < texts.size(); ++i)
    model->batchingPool().addRequest(model->createRequest(
        i, texts[i], [](Response&&) {}, {}, nullptr));
  Batch batch;
  while(model->batchingPool().nextBatch(batch))
    batches.push_back(batch);

  auto graph = std::make_shared<tavrin::ExpressionGraph>(true);
  graph->setDefaultElementType(tavrin::typeFromString("float32"));
  graph->setDevice(tavrin::DeviceId{0, tavrin::DeviceType::cpu});
  graph->backend()->configure(options);
  graph->reserveWorkspaceMB(options->get<std::size_t>("workspace"));
  std::ifstream in(QN_BENCH_MODEL_DIR "/model.ridgemul8.bin", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  AlignedVector image(bytes.size(), 256);
  std::memcpy(image.begin(), bytes.data(), bytes.size());
  auto scorers = tavrin::createScorersFromMemory(options, {{image.begin(), image.size()}});
  auto shortlist = std::make_shared<tavrin::data::BinaryShortlistGenerator>(options, model->vocabs().sources().front(),
                                                                            model->vocabs().target(), 0, 1, true);
  for(auto& scorer : scorers) {
    scorer->init(graph);
    scorer->setShortlistGenerator(shortlist);
  }
  graph->forward();
  std::vector<std::shared_ptr<tavrin::data::CorpusBatch>> corpusBatches;
  for(const auto& b : batches)
    corpusBatches.push_back(model->toCorpusBatch(b));
  const auto start = Clock::now();
  for(const auto& corpusBatch : corpusBatches) {
    tavrin::BeamSearch search(options, scorers, model->vocabs().target());
    search.search(graph, corpusBatch);
  }
  return seconds(start);
}

}  // namespace

// The non-empty lines of a file, at most `count` of them.
std::vector<std::string> fileTexts(const char* path, std::size_t count) {
  std::ifstream in(path);
  if(!in) {
    std::fprintf(stderr, "service_bench: cannot read %s\n", path);
    std::exit(2);
  }
  std::vector<std::string> texts;
  for(std::string line; texts.size() < count && std::getline(in, line);)
    if(!line.empty())
      texts.push_back(line);
  return texts;
}

int main(int argc, char** argv) {
  bool brief = false;
  const char* textFile = nullptr;
  for(int i = 1; i < argc; ++i) {
    if(std::strcmp(argv[i], "--brief") == 0)
      brief = true;
    else if(std::strncmp(argv[i], "--text=", 7) == 0)
      textFile = argv[i] + 7;
  }
  const auto texts = textFile ? fileTexts(textFile, brief ? 16 : 1920) : benchTexts(brief ? 16 : 1920);
  const std::size_t count = texts.size();
  auto options = benchOptions();
  // Before any thread of this process starts, so that the children fork a single thread.
  for(int i = 1; i < argc; ++i)
    if(std::strncmp(argv[i], "--soak=", 7) == 0) {
      const auto sentences = static_cast<std::size_t>(std::max(1, std::atoi(argv[i] + 7)));
      const double off = soakPeakMb(options, sentences, false), on = soakPeakMb(options, sentences, true);
      // The cache bounded by its slot count alone, as it was.
      const double slotsOnly = soakPeakMb(options, sentences, true, SIZE_MAX);
      std::printf(
          "soak, %zu distinct sentences (4 workers), peak memory: %.1f MB without the cache, %.1f MB with "
          "it (+%.1f MB), %.1f MB with its slot count as its only bound (+%.1f MB)\n",
          sentences, off, on, on - off, slotsOnly, slotsOnly - off);
    }

  const double direct = runDirect(options, texts);
  std::printf("%-34s %10.1f sentences/s\n", "direct search, 1 thread", count / direct);
  double one = 0;
  for(std::size_t workers : {1, 2, 4, 8}) {
    auto model = std::make_shared<TranslationModel>(options, 8);
    AsyncService service(ServiceConfig{workers, 0, "off"});
    warmEveryWorker(model, service, workers);
    const double t = runService(model, service, texts);
    if(workers == 1)
      one = t;
    std::printf("service, %zu worker%s %*s %10.1f sentences/s  (%.2fx one worker, %.2fx direct)\n", workers,
                workers == 1 ? ", " : "s,", workers == 1 ? 14 : 13, "", count / t, one / t, direct / t);
  }
  // The cache is direct-mapped: a document's sentences rarely share a slot, while 1,920 distinct
  // sentences in 65,536 slots collide about 28 times (n²/2m), and each collision sends two sentences back to
  // the engine on every pass.
  runCached(options, benchTexts(brief ? 16 : 240), brief ? "16 sentences" : "240 sentences (4 workers)");
  if(!brief)
    runCached(options, texts, "1920 sentences (4 workers)");
  return 0;
}
