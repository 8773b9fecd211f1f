// Sentence splitting and HTML stripping plus restoring of a generated 1 MB text, each beside
// peers from the same run: a memcpy of the text, a scan for full stops, and the service's
// translation of the same text (en-de-tiny 8-bit, one worker, no cache, the model's own split
// settings), which each step should be a small part of. `--short` translates only the first
// kilobyte or so and scales its time by bytes (CI keeps it building). Prints every time, then
// each step beside its peers.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "osmera/splitter/sentence_stream.h"
#include "osmera/translator/html.h"
#include "osmera/translator/model_config.h"
#include "osmera/translator/service.h"
#include "osmera/translator/translation_model.h"
#include "tavrin/common/logging.h"
#include "tavrin/common/options.h"

namespace {

using tavrin::osmera::HTML;
using tavrin::osmera::Response;
using tavrin::osmera::SentenceSplitter;
using tavrin::osmera::SentenceStream;
using tavrin::osmera::SoftAlignment;
using tavrin::osmera::SplitMode;

constexpr std::size_t kSize = 1 << 20;
constexpr std::size_t kShortSize = 1 << 10;

const char* const kWords[] = {"the",   "file", "is",   "open", "Mr.",    "Smith", "saw", "3.5",  "hidden",
                              "show",  "and",  "then", "a",    "window", "no.",   "5",   "it",   "moves",
                              "quite", "far",  "from", "here", "menu",   "item",  "on",  "save", "(draft)"};

// Paragraphs of sentences of words; `html` wraps paragraphs in p and some words in b or a.
std::string generate(bool html) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1), length(4, 18), sentences(1, 6),
      markup(0, 9);
  const char* const ends[] = {".", ".", ".", "?", "!", "...", ".\xE2\x80\x9D"};
  std::string text;
  while(text.size() < kSize) {
    text += html ? "<p>" : "";
    for(std::size_t s = 0, n = sentences(rng); s < n; ++s) {
      text += s ? " " : "";
      text += "Now";
      for(std::size_t w = 0, m = length(rng); w < m; ++w) {
        // The last word stays bare: an inline element before '?' would gain a space.
        std::size_t kind = html && w + 1 < m ? markup(rng) : 9;
        text += ' ';
        text += kind == 0 ? "<b>" : kind == 1 ? "<a href=\"/x?a=1&amp;b=2\">" : "";
        text += kWords[word(rng)];
        text += kind == 0 ? "</b>" : kind == 1 ? "</a>" : "";
      }
      text += ends[rng() % std::size(ends)];
    }
    text += html ? "</p>\n" : "\n\n";
  }
  return text;
}

// The plain text cut as the segmenter would: sentences, tokens at white space and punctuation,
// an end token;
// the translation keeps the words and the alignments are the identity.
Response wordForWord(std::string plain, const SentenceSplitter& splitter) {
  Response r;
  r.source = tavrin::osmera::SpannedText(std::move(plain));
  SentenceStream stream(r.source.text, splitter, SplitMode::WrappedText);
  std::string_view sentence;
  std::vector<std::string_view> tokens;
  while(stream.next(sentence)) {
    if(sentence.empty())
      continue;
    tokens.clear();
    std::size_t begin = 0;
    auto punctuation = [](char c) { return c != '\0' && std::strchr(".,;:!?()", c) != nullptr; };
    for(std::size_t i = 1; i < sentence.size(); ++i)
      if(sentence[i - 1] != ' ' && (sentence[i] == ' ' || punctuation(sentence[i]) || punctuation(sentence[i - 1]))) {
        tokens.push_back(sentence.substr(begin, i - begin));
        begin = i;
      }
    tokens.push_back(sentence.substr(begin));
    tokens.push_back(sentence.substr(sentence.size()));
    r.source.addSentenceRanges(tokens, sentence.data() + sentence.size());
    r.target.appendSentence(r.source.gap(r.source.numSentences() - 1), tokens);
    SoftAlignment a(tokens.size(), std::vector<float>(tokens.size(), 0.0f));
    for(std::size_t t = 0; t < tokens.size(); ++t)
      a[t][t] = 1;
    r.alignments.push_back(std::move(a));
  }
  r.target.text += r.source.gap(r.source.numSentences());
  r.target.index.tokenStarts.back() = r.target.text.size();
  return r;
}

// Translates `source` as one request through a one-worker service without a cache, after a
// warm-up outside the timing; returns the milliseconds.
double translateMs(const std::string& source) {
  using Clock = std::chrono::steady_clock;
  auto options = tavrin::osmera::readModelConfigFile(QN_BENCH_MODEL_DIR "/config.ridgemul8bitalpha.yml");
  options->set("mini-batch-words", 1000);  // the configuration leaves it out; as the service's users set it
  auto model = std::make_shared<tavrin::osmera::TranslationModel>(options, 1);
  tavrin::osmera::AsyncService service(tavrin::osmera::ServiceConfig{1, 0, "off"});
  auto run = [&](const std::string& text) {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    Response response;
    service.translate(model, text,
                      [&](Response&& r) {
                        std::lock_guard<std::mutex> lock(mutex);
                        response = std::move(r);
                        finished = true;
                        done.notify_all();
                      },
                      {});
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [&] { return finished; });
    ABORT_IF(!response.error.empty(), "Translation failed: {}", response.error);
    ABORT_IF(response.target.text.empty(), "Translation came back empty");
  };
  run("Open the file.");  // builds the backend outside the timing
  const auto start = Clock::now();
  run(source);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The longest prefix of `text` that ends a paragraph and holds at most about `bytes` bytes (at
// least one paragraph).
std::string firstParagraphs(const std::string& text, std::size_t bytes) {
  std::size_t end = text.find("\n\n");
  for(std::size_t next;
      end != std::string::npos && (next = text.find("\n\n", end + 2)) != std::string::npos && next + 2 <= bytes;)
    end = next;
  return end == std::string::npos ? text : text.substr(0, end + 2);
}

class PeerReporter : public benchmark::ConsoleReporter {
public:
  std::map<std::string, double> times;
  void ReportRuns(const std::vector<Run>& runs) override {
    for(const Run& run : runs)
      if(!run.error_occurred && run.run_type == Run::RT_Iteration)
        times[run.run_name.str()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  static const std::string text = generate(false);
  static const std::string page = generate(true);
  static SentenceSplitter splitter;
  splitter.loadFromBuffer("Mr\nno #NUMERIC_ONLY#\n");
  bool brief = false;
  for(int i = 1; i < argc; ++i)
    if(std::strcmp(argv[i], "--short") == 0) {
      brief = true;
      std::copy(argv + i + 1, argv + argc + 1, argv + i);  // argv[argc] is null
      --argc;
      --i;
    }

  benchmark::RegisterBenchmark("memcpy", [](benchmark::State& state) {
    std::string copy(text.size(), '\0');
    for(auto _ : state) {
      std::memcpy(copy.data(), text.data(), text.size());
      benchmark::DoNotOptimize(copy.data());
      benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  });
  benchmark::RegisterBenchmark("scan", [](benchmark::State& state) {
    for(auto _ : state) {
      std::size_t stops = 0;
      for(const char* p = text.data();
          (p = static_cast<const char*>(std::memchr(p, '.', text.data() + text.size() - p))); ++p)
        ++stops;
      benchmark::DoNotOptimize(stops);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  });
  for(auto mode : {SplitMode::Paragraph, SplitMode::WrappedText}) {
    const char* name = mode == SplitMode::Paragraph ? "split/paragraph" : "split/wrapped_text";
    benchmark::RegisterBenchmark(name, [mode](benchmark::State& state) {
      std::size_t sentences = 0;
      for(auto _ : state) {
        SentenceStream stream(text, splitter, mode);
        std::string_view s;
        while(stream.next(s))
          sentences += !s.empty();
      }
      state.counters["sentences"] = static_cast<double>(sentences) / static_cast<double>(state.iterations());
      state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    });
  }
  benchmark::RegisterBenchmark("html/strip", [](benchmark::State& state) {
    for(auto _ : state) {
      std::string copy = page;
      HTML html(copy, true);
      benchmark::DoNotOptimize(html.spans().data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
  });
  benchmark::RegisterBenchmark("html/strip+restore", [](benchmark::State& state) {
    for(auto _ : state) {
      std::string copy = page;
      HTML html(copy, true);
      state.PauseTiming();
      Response response = wordForWord(copy, splitter);
      state.ResumeTiming();
      html.restore(response);
      if(response.source.text != page)
        state.SkipWithError("the source did not come back");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
  });

  benchmark::Initialize(&argc, argv);
  PeerReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // The translation of the same text: the whole of it, or in short mode its first paragraphs with
  // the time scaled by bytes.
  const std::string source = brief ? firstParagraphs(text, kShortSize) : text;
  const double translated = translateMs(source);
  const double translation = translated * static_cast<double>(text.size()) / static_cast<double>(source.size());
  std::printf("\ntranslation of the %zu-byte text, 1 worker, no cache: %.0f ms", text.size(), translation);
  if(brief)
    std::printf(" (short mode: %zu bytes translated in %.1f ms, scaled by bytes)", source.size(), translated);
  std::printf("\n");

  auto& t = reporter.times;
  std::printf("\n%-20s %12s %10s %12s %12s %10s %12s\n", "step", "time (ms)", "MB/s", "memcpy (ms)", "scan (ms)",
              "x memcpy", "translation");
  for(const char* name : {"split/paragraph", "split/wrapped_text", "html/strip", "html/strip+restore"}) {
    if(!t.count(name) || !t.count("memcpy") || !t.count("scan"))
      continue;
    const double ms = t[name] / 1e6;
    const double bytes = static_cast<double>(std::strncmp(name, "html/", 5) == 0 ? page.size() : text.size());
    std::printf("%-20s %12.3f %10.1f %12.3f %12.3f %9.1fx %11.3f%%\n", name, ms, bytes / (1 << 20) / (ms / 1e3),
                t["memcpy"] / 1e6, t["scan"] / 1e6, t[name] / t["memcpy"], 100 * ms / translation);
  }
  std::printf("%-20s %12.0f %10.3f\n", "translation", translation,
              static_cast<double>(text.size()) / (1 << 20) / (translation / 1e3));
  return 0;
}
