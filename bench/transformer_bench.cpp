// Step-wise decoding of the demo model: a batch of 8 sentences, beam 4, 16 target positions,
// with the float32 weights beside the 8-bit ones; the positions run through the model's own
// step with re-ordering, as beam search drives it (the words are fixed, no search).

#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>

#include <memory>
#include <string>
#include <vector>

#include "tavrin/common/io.h"
#include "tavrin/common/logging.h"
#include "tavrin/data/corpus_base.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/models/model_factory.h"
#include "tavrin/models/stepwise.h"
#include "tavrin/tensors/backend.h"

namespace {

constexpr int kBatch = 8;
constexpr int kBeam = 4;
constexpr int kSteps = 16;

// The model loads its weights into this graph and decodes on it, so the three are kept together
// for as long as a benchmark runs.
struct Setup {
  std::shared_ptr<tavrin::ExpressionGraph> graph;
  std::shared_ptr<tavrin::IEncoderDecoder> model;
  std::shared_ptr<tavrin::data::CorpusBatch> batch;
};

// Everything slow that is not decoding happens here: reading the weights, building the model and
// filling the batch.
Setup setup(const std::string& file, const std::string& precision) {
  const std::string dir = QN_BENCH_MODEL_DIR;
  const auto items = tavrin::io::loadItems(dir + "/" + file);
  auto options = std::make_shared<tavrin::Options>();
  // The model's own settings travel as an item in the weight file. Its bytes are read as a C
  // string, so they must end with a zero byte.
  for(const auto& item : items)
    if(item.name == "special:model.yml")
      options->merge(YAML::Load(std::string(item.bytes.data())), true);
  // Set after the merge, so that these values stand over the ones from the model file. Both sides
  // of the translation use the same vocabulary file.
  options->set("inference", true, "vocabs", std::vector<std::string>{dir + "/vocab.spm", dir + "/vocab.spm"},
               "gemm-precision", precision, "clip-gemm", 0.f, "dump-quantmult", false, "use-legacy-batching", false);
  Setup s;
  s.graph = std::make_shared<tavrin::ExpressionGraph>(true);
  s.graph->setDevice({0, tavrin::DeviceType::cpu});
  s.graph->setParamNamespace("F0");
  s.graph->backend()->configure(options);
  s.graph->reserveWorkspaceMB(256);
  s.model = std::dynamic_pointer_cast<tavrin::IEncoderDecoder>(
      tavrin::models::createModelFromOptions(options, tavrin::models::usage::translation));
  s.model->load(s.graph, items);
  // Any work that loading left on the graph is done here, before the timed loop starts.
  s.graph->forward();

  const int width = 12;
  auto sb = std::make_shared<tavrin::data::SubBatch>(kBatch, width, nullptr);
  // Sentence lengths cycle through 12, 11 and 10, so the batch holds padding as real ones do. For
  // b = 1 the length is 11: positions 0 to 9 get the indices 11, 18 and so on up to 74, and
  // position 10 gets 0. Positions past the length are not written.
  for(int b = 0; b < kBatch; ++b)
    for(int k = 0; k < width - b % 3; ++k) {
      sb->wordIds()[sb->indexOf(b, k)] = tavrin::Word::fromWordIndex(k + 1 == width - b % 3 ? 0 : 10 + 7 * k + b);
      sb->mask()[sb->indexOf(b, k)] = 1.f;
    }
  s.batch = std::make_shared<tavrin::data::CorpusBatch>(std::vector<std::shared_ptr<tavrin::data::SubBatch>>{sb});
  return s;
}

void decode(benchmark::State& state, const std::string& file, const std::string& precision) {
  Setup s = setup(file, precision);
  std::vector<std::uint32_t> batchIndices(kBatch);
  for(int b = 0; b < kBatch; ++b)
    batchIndices[b] = b;
  for(auto _ : state) {
    s.model->clear(s.graph);
    auto st = s.model->startState(s.graph, s.batch);
    // Target position 0 has no earlier words or rows to continue, so it runs with beam 1, one row
    // per sentence. The loop below adds the other 15 positions.
    st = s.model->step(s.graph, st, {}, {}, batchIndices, 1);
    s.graph->forward();
    for(int t = 1; t < kSteps; ++t) {
      std::vector<std::uint32_t> hyps;
      tavrin::Words words;
      // Rows are ordered by beam entry, then by sentence: row = entry * 8 + sentence. At t = 2,
      // entry 3 of sentence 5 continues row ((3 + 2) % 4) * 8 + 5 = 13, which is still sentence 5;
      // a row of another sentence would pair the state with the wrong source.
      for(int k = 0; k < kBeam; ++k)
        for(int b = 0; b < kBatch; ++b) {
          // From the first step every hypothesis continues its sentence's single row; later ones
          // swap beam entries so that the states are really re-ordered.
          hyps.push_back(t == 1 ? b : ((k + t) % kBeam) * kBatch + b);
          // The largest index is 20 + 39 + 75 + 7 = 141, so the vocabulary must be larger than
          // that.
          words.push_back(tavrin::Word::fromWordIndex(20 + 13 * k + 5 * t + b));
        }
      st = s.model->step(s.graph, st, hyps, words, batchIndices, kBeam);
      s.graph->forward();
    }
    benchmark::DoNotOptimize(st->getLogProbs().getLogits()->val().get());
  }
  state.SetItemsProcessed(state.iterations() * kSteps * kBatch * kBeam);
  state.SetLabel("hypothesis steps");
}

void float32Steps(benchmark::State& state) {
  decode(state, "model.npz", "float32");
}
// Shares decode with float32Steps, so the two differ only in the weight file and the precision
// option.
void int8Steps(benchmark::State& state) {
  decode(state, "model.ridgemul8.bin", "int8shiftAlphaAll");
}

BENCHMARK(float32Steps)->Unit(benchmark::kMillisecond);
BENCHMARK(int8Steps)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
