// Subword encoding and decoding through the engine's SentencePiece vocabulary, with byte ranges,
// beside the library's own id calls on the same lines: the cost of the ranges and the checks.

#include <benchmark/benchmark.h>
#include <sentencepiece_processor.h>

#include <memory>
#include <string>
#include <vector>

#include "tavrin/common/options.h"
#include "tavrin/data/sentencepiece_vocab.h"

namespace {

// Four base lines repeated 16 times, 64 in all, built on the first call and shared by the
// benchmarks. The German line has characters of more than one byte, so byte ranges there differ
// from character counts.
const std::vector<std::string>& lines() {
  static const std::vector<std::string> all = [] {
    const std::vector<std::string> base = {
        "The quick brown fox jumps over the lazy dog near the river bank.",
        "Das ist ein Häuschen über der Straße, und es regnet seit gestern Abend.",
        "Translation models run on the user's own machine, without any network access.",
        "Numbers such as 3.14159 and 2,718 appear in many technical documents."};
    std::vector<std::string> out;
    for(int i = 0; i < 16; ++i)
      out.insert(out.end(), base.begin(), base.end());
    return out;
  }();
  return all;
}

// Loaded on the first call and kept for the whole run. Benchmarks call it before their timed loop,
// so loading is not measured.
std::shared_ptr<tavrin::SentencePieceVocab> vocab() {
  static auto v = [] {
    auto made = std::make_shared<tavrin::SentencePieceVocab>(std::make_shared<tavrin::Options>(), 0);
    made->load(QN_BENCH_VOCAB);
    return made;
  }();
  return v;
}

// Loads the same file as vocab(), so both sides of each comparison cut the lines with the same
// model. A failed load ends the program, as there would be nothing to compare with.
const sentencepiece::SentencePieceProcessor& processor() {
  static auto p = [] {
    auto made = std::make_unique<sentencepiece::SentencePieceProcessor>();
    if(!made->Load(QN_BENCH_VOCAB).ok())
      std::abort();
    return made;
  }();
  return *p;
}

void libraryEncodeIds(benchmark::State& state) {
  const auto& p = processor();
  // Declared outside the loop so that its memory is reused from line to line.
  std::vector<int> ids;
  for(auto _ : state)
    for(const auto& line : lines()) {
      p.Encode(line, &ids).IgnoreError();
      benchmark::DoNotOptimize(ids.data());
    }
  // One item is one line, 64 per iteration, so the reported rate is lines per second and can be
  // compared between the benchmarks.
  state.SetItemsProcessed(state.iterations() * lines().size());
}

void encodeWithByteRanges(benchmark::State& state) {
  auto v = vocab();
  std::vector<tavrin::ByteRange> ranges;
  for(auto _ : state)
    for(const auto& line : lines()) {
      // Emptied for each line, which keeps the allocated memory and stops the ranges of one line
      // from mixing with those of the next.
      ranges.clear();
      auto words = v->encodeWithByteRanges(line, ranges, true, true);
      benchmark::DoNotOptimize(words.data());
    }
  state.SetItemsProcessed(state.iterations() * lines().size());
}

void libraryDecodeIds(benchmark::State& state) {
  const auto& p = processor();
  // Encoded before the timed loop, so only decoding is measured.
  std::vector<std::vector<int>> all;
  for(const auto& line : lines())
    all.push_back(p.EncodeAsIds(line));
  std::string text;
  for(auto _ : state)
    for(const auto& ids : all) {
      p.Decode(ids, &text).IgnoreError();
      benchmark::DoNotOptimize(text.data());
    }
  state.SetItemsProcessed(state.iterations() * all.size());
}

void decodeWithByteRanges(benchmark::State& state) {
  auto v = vocab();
  // The input comes from the engine's own encode rather than from the library's ids, and is also
  // prepared outside the timing.
  std::vector<tavrin::Words> all;
  for(const auto& line : lines())
    all.push_back(v->encode(line, true, true));
  std::string text;
  std::vector<tavrin::ByteRange> ranges;
  for(auto _ : state)
    for(const auto& words : all) {
      ranges.clear();
      v->decodeWithByteRanges(words, text, ranges, true);
      benchmark::DoNotOptimize(text.data());
    }
  state.SetItemsProcessed(state.iterations() * all.size());
}

// Each library call is registered just before its engine counterpart, which puts the pairs next to
// each other in the output.
BENCHMARK(libraryEncodeIds);
BENCHMARK(encodeWithByteRanges);
BENCHMARK(libraryDecodeIds);
BENCHMARK(decodeWithByteRanges);

}  // namespace

BENCHMARK_MAIN();
