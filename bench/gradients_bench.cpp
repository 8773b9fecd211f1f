// One training step of the micro and the demo model on one thread: the graph built over a batch
// of reference pairs, the summed label-smoothed cross-entropy evaluated and its gradient walked
// back to every parameter; beside the model pipeline's PyTorch module doing the same forward and
// backward step on the same batch in the same run. "--brief" runs 2 steps, for CI.

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/common/io.h"
#include "tavrin/common/logging.h"
#include "tavrin/common/options.h"
#include "tavrin/data/corpus_base.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/expression_operators.h"
#include "tavrin/models/encoder_decoder.h"
#include "tavrin/models/model_factory.h"
#include "tests/tavrin/operators/gradients_test_util.h"

namespace {

// Used by the engine only; the command line built for the PyTorch script does not carry it, so a
// change here does not reach that side by itself.
constexpr float kSmoothing = 0.1f;

using Sentences = std::vector<std::vector<std::uint32_t>>;

// Packs sentences of different lengths into one block as wide as the longest. Lengths 3 and 2 give
// width 3 and 5 real words; the sixth slot is not written here, neither its id nor its mask.
std::shared_ptr<tavrin::data::SubBatch> subBatchOf(const Sentences& sentences) {
  std::size_t width = 0;
  for(const auto& s : sentences)
    width = std::max(width, s.size());
  auto sb = std::make_shared<tavrin::data::SubBatch>(sentences.size(), width, nullptr);
  std::size_t words = 0;
  for(std::size_t i = 0; i < sentences.size(); ++i)
    for(std::size_t k = 0; k < sentences[i].size(); ++k, ++words) {
      sb->wordIds()[sb->indexOf(i, k)] = tavrin::Word::fromWordIndex(sentences[i][k]);
      sb->mask()[sb->indexOf(i, k)] = 1.f;
    }
  sb->setWords(words);
  return sb;
}

// All zeros stands for no measurement, which is what a failed or skipped PyTorch run reports.
struct Result {
  double seconds = 0, loss = 0;
};

Result engine(const std::string& dir, const Sentences& sources, const Sentences& targets, int repeats) {
  const auto items = tavrin::io::loadItems(dir + "/model.npz");
  auto options = std::make_shared<tavrin::Options>();
  // The model file carries its own configuration as YAML text in one of its items. It is merged
  // first so that the settings below override it.
  for(const auto& item : items)
    if(item.name == "special:model.yml")
      options->merge(YAML::Load(std::string(item.data())), /*overwrite=*/true);
  // Dropout is set to zero so that repeated steps compute the same loss and it can be compared
  // with PyTorch's.
  options->set("inference", false, "vocabs", std::vector<std::string>{dir + "/vocab.spm", dir + "/vocab.spm"},
               "gemm-precision", std::string("float32"), "transformer-dropout", 0.f, "transformer-dropout-attention",
               0.f, "transformer-dropout-ffn", 0.f, "dropout-rnn", 0.f);
  auto graph = std::make_shared<tavrin::ExpressionGraph>(/*inference=*/false);
  graph->setDevice({0, tavrin::DeviceType::cpu});
  graph->reserveWorkspaceMB(512);
  auto model = std::dynamic_pointer_cast<tavrin::EncoderDecoder>(
      tavrin::models::createModelFromOptions(options, tavrin::models::usage::raw));
  model->load(graph, items);
  // The order matters: the source is sub-batch 0 and the target sub-batch 1, which is read back
  // below for the labels and the mask.
  auto batch = std::make_shared<tavrin::data::CorpusBatch>(
      std::vector<std::shared_ptr<tavrin::data::SubBatch>>{subBatchOf(sources), subBatchOf(targets)});
  const auto& words = (*batch)[1];
  // One label for each slot, padding included, in the order of wordIds, so that labels and mask
  // follow the same layout.
  std::vector<std::uint32_t> labels;
  for(const auto& w : words->wordIds())
    labels.push_back(w.toWordIndex());

  Result r;
  std::vector<double> runs;
  // Runs repeats + 1 steps: with 10 repeats there are 11, of which the last 10 are timed.
  for(int i = 0; i <= repeats; ++i) {
    const auto start = std::chrono::steady_clock::now();
    // Inside the timed span on purpose: each step rebuilds the graph from nothing, so clearing and
    // building are part of its cost.
    graph->clear();
    tavrin::NodePtr logits = model->build(graph, batch).getLogits();
    tavrin::NodePtr perWord = tavrin::crossEntropy(logits, graph->indices(labels), kSmoothing);
    tavrin::NodePtr mask = graph->constant(perWord->shape(), tavrin::inits::fromVector(words->mask()));
    // Multiplying by the mask removes the loss of slots whose mask is 0. Flattening first lets one
    // sum over axis 0 reduce everything to the single value the backward pass starts from.
    tavrin::NodePtr loss = tavrin::sum(tavrin::flatten(tavrin::multiply(perWord, mask)), 0);
    graph->forward();
    // The backward pass needs the values from forward, parameter gradients reset from the previous
    // step, and a gradient of 1 at the loss as its seed, so these calls must come before
    // backpropagate.
    graph->params()->allocateBackward();
    graph->params()->zeroGrads();
    loss->initGradToOne();
    qn::test::backpropagate(loss);
    if(i > 0)  // the first step allocates and is not counted
      runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    r.loss = loss->val()->scalar<float>();
  }
  std::sort(runs.begin(), runs.end());
  // With an even count this is the upper of the two middle values: the sixth smallest of 10, or
  // the slower of 2. It needs at least one timed run.
  r.seconds = runs[runs.size() / 2];
  return r;
}

// The import has to succeed in the same interpreter that torch() starts; only its exit status
// counts, and its output is discarded.
bool torchPresent() {
  return std::system("/usr/bin/python3 -c 'import torch' >/dev/null 2>&1") == 0;
}

// Runs the script in a child process and reads its result from standard output. The arguments are
// the model directory, the number of sentences and the number of repeats.
Result torch(const std::string& dir, std::size_t count, int repeats) {
  const std::string command = "PYTHONPATH='" + std::string(QN_BENCH_TOOLS_DIR) + "' /usr/bin/python3 '"
                              + QN_BENCH_TORCH_SCRIPT + "' '" + dir + "' " + std::to_string(count) + " "
                              + std::to_string(repeats);
  Result r;
  FILE* p = popen(command.c_str(), "r");
  if(!p)
    return r;
  // The script must print the seconds first and the loss second. If either cannot be read, both go
  // back to zero, so a half-read result is never shown.
  if(std::fscanf(p, "%lf %lf", &r.seconds, &r.loss) != 2)
    r = {};
  pclose(p);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const bool brief = argc > 1 && std::string(argv[1]) == "--brief";
  const int repeats = brief ? 2 : 10;
  tavrin::enableThrowOnAbort();
  // Keeps log lines out of the printed table.
  tavrin::setLoggerLevel(tavrin::initLoggers()[0], "off");
  const bool withTorch = torchPresent();
  std::printf("one forward and backward step, one thread; median milliseconds of %d\n", repeats);
  std::printf("%-12s %10s %12s %12s %8s %14s\n", "model", "sentences", "engine", "PyTorch", "ratio", "loss (both)");
  // Each directory must hold model.npz, vocab.spm and reference.json.
  struct Model {
    const char* name;
    const char* dir;
    std::size_t sentences;
  };
  for(const Model m : {Model{"micro", QN_BENCH_MICRO_DIR, 16}, Model{"en-de-tiny", QN_BENCH_MODEL_DIR, 16}}) {
    const YAML::Node ref = YAML::LoadFile(std::string(m.dir) + "/reference.json");
    Sentences sources, targets;
    // Takes at most the wanted number of sentences. The reference may hold fewer, so
    // sources.size() is what is passed on and printed.
    for(const auto& s : ref["sentences"]) {
      if(sources.size() == m.sentences)
        break;
      sources.push_back(s["source_ids"].as<std::vector<std::uint32_t>>());
      // The targets are the ids stored in the reference under float32 and beam1.
      targets.push_back(s["float32"]["beam1"]["ids"].as<std::vector<std::uint32_t>>());
    }
    const Result e = engine(m.dir, sources, targets, repeats);
    const Result t = withTorch ? torch(m.dir, sources.size(), repeats) : Result{};
    // Seconds become milliseconds here. The ratio is PyTorch's time over the engine's, so 30 ms
    // against 20 ms prints 1.50.
    if(withTorch)
      std::printf("%-12s %10zu %12.2f %12.2f %8.2f %7.3f %7.3f\n", m.name, sources.size(), 1e3 * e.seconds,
                  1e3 * t.seconds, t.seconds / e.seconds, e.loss, t.loss);
    else
      std::printf("%-12s %10zu %12.2f %12s %8s %7.3f\n", m.name, sources.size(), 1e3 * e.seconds, "skipped", "",
                  e.loss);
  }
  std::printf("ratio: PyTorch's time over the engine's (above 1: the engine is ahead)\n");
  if(!withTorch)
    std::printf("PyTorch column skipped: python3-torch is not installed (scripts/install-deps --models installs it)\n");
  return 0;
}
