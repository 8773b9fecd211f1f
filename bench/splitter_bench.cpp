// Sentence splitting and HTML stripping plus restoring of a generated 1 MB text, each beside a
// plain peer from the same run: a memcpy of the text and a scan for full stops. (The service's
// translation of the same text, the figure these should be a small part of, joins when the
// service exists.) Prints every time, then each figure beside its peer.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "osmera/splitter/sentence_stream.h"
#include "osmera/translator/html.h"

namespace {

using tavrin::osmera::HTML;
using tavrin::osmera::Response;
using tavrin::osmera::SentenceSplitter;
using tavrin::osmera::SentenceStream;
using tavrin::osmera::SoftAlignment;
using tavrin::osmera::SplitMode;

constexpr std::size_t kSize = 1 << 20;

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

  auto& t = reporter.times;
  std::printf("\n%-20s %12s %12s %12s %10s\n", "step", "time (ms)", "memcpy (ms)", "scan (ms)", "x memcpy");
  for(const char* name : {"split/paragraph", "split/wrapped_text", "html/strip", "html/strip+restore"}) {
    if(!t.count(name) || !t.count("memcpy") || !t.count("scan"))
      continue;
    std::printf("%-20s %12.3f %12.3f %12.3f %9.1fx\n", name, t[name] / 1e6, t["memcpy"] / 1e6, t["scan"] / 1e6,
                t[name] / t["memcpy"]);
  }
  return 0;
}
