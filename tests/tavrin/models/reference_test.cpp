/*
 * Runs the trained models in kModels through a parameter-name check, teacher-forced scoring and
 * step-wise shortlisted decoding, and compares the resulting log-probabilities with each
 * directory's reference.json. Every test loads the stored items, lets optionsOf turn their
 * embedded configuration into options, and builds a model on a graph of its own, so no state
 * passes between tests. The scoring tests load the weights and run the graph once before the first
 * sentence, then collect per-step differences in a Differences. Float scores are held to a tight
 * bound at each step, while 8-bit scores are judged by their mean and largest difference, against
 * numbers chosen for the CPU level found at run time.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "ridgemul/ridgemul.h"
#include "tavrin/common/io.h"
#include "tavrin/data/shortlist.h"
#include "tavrin/data/vocab.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/expression_operators.h"
#include "tavrin/models/encoder_decoder.h"
#include "tavrin/models/model_factory.h"
#include "tavrin/tensors/backend.h"
#include "tests/tavrin/models/eight_bit_bounds.h"
#include "tests/tavrin/models/models_test_util.h"

// Issue 5's trained models against the references their training pipeline recorded.

namespace {

using qn::test::kEightBitStepMax;
using qn::test::kEightBitStepMean;
using tavrin::EncoderDecoder;

// The parameter of the suite. The path is a directory holding both model files, vocab.spm,
// lex.s2t.bin and reference.json; the name ends up in the test's name, so it must be unique and
// use only letters, digits and underscores.
struct ModelDir {
  const char* name;
  const char* path;
};

// The directories are macros that the build must define as string literals.
const ModelDir kModels[] = {{"micro", QN_MICRO_MODEL_DIR}, {"en_de_tiny", QN_TINY_MODEL_DIR}};

// The stored configuration plus what a translator adds: inference, vocabularies, precision.
std::shared_ptr<tavrin::Options> optionsOf(const std::vector<tavrin::io::Item>& items, const std::string& dir,
                                           const std::string& precision) {
  // The embedded YAML is read as a C string, so it ends at the first zero byte of the item.
  auto options = std::make_shared<tavrin::Options>();
  for(const auto& item : items)
    if(item.name == "special:model.yml")
      options->merge(YAML::Load(std::string(item.bytes.data())), /*overwrite=*/true);
  // A file without the embedded configuration leaves the options empty; this reports it here
  // rather than as an odd failure in the model factory.
  EXPECT_TRUE(options->has("type"));
  // Set after the merge so that these values win over stored ones of the same name. Source and
  // target share one vocabulary file.
  options->set("inference", true, "vocabs", std::vector<std::string>{dir + "/vocab.spm", dir + "/vocab.spm"},
               "gemm-precision", precision, "clip-gemm", 0.f, "dump-quantmult", false, "use-legacy-batching", false);
  return options;
}

std::vector<std::uint32_t> idsOf(const YAML::Node& list) {
  std::vector<std::uint32_t> ids;
  for(const auto& v : list)
    ids.push_back(v.as<std::uint32_t>());
  return ids;
}

// The teacher-forced log-probability of every target word of one sentence.
std::vector<float> forcedStepLogProbs(const std::shared_ptr<EncoderDecoder>& model,
                                      const std::shared_ptr<tavrin::ExpressionGraph>& graph,
                                      const std::vector<std::uint32_t>& source,
                                      const std::vector<std::uint32_t>& target) {
  // One build scores all target positions at once, since the batch carries the target as its
  // second stream.
  auto logits = model->build(graph, qn::test::batchOf({source}, {target}));
  // Normalises over the whole vocabulary. The node has to be added before forward() runs, or it
  // would have no values to read.
  tavrin::NodePtr logProbs = tavrin::logsoftmax(logits.getLogits());
  graph->forward();
  const int V = logProbs->shape()[-1];
  const auto values = qn::test::valuesOf(logProbs);
  std::vector<float> steps;
  // With a single sentence the values lie position after position, V apart. For V = 4 and target
  // {2, 0} the loop reads values[2] and values[1 * 4 + 0].
  for(std::size_t t = 0; t < target.size(); ++t)
    steps.push_back(values[t * V + target[t]]);
  return steps;
}

// The log-probability of every target word decoded one position at a time through the
// translation wrapper, with the output restricted to the sentence's shortlist.
std::vector<float> shortlistedStepLogProbs(const std::shared_ptr<tavrin::IEncoderDecoder>& model,
                                           const std::shared_ptr<tavrin::ExpressionGraph>& graph,
                                           const std::vector<std::uint32_t>& source,
                                           const std::vector<std::uint32_t>& target, std::size_t& shortlistSize) {
  // Every sentence starts from a cleared model and graph; the target is not part of the batch
  // because step() is fed its words one by one.
  model->clear(graph);
  auto state = model->startState(graph, qn::test::batchOf({source}));
  // Asked for only after startState, because the shortlist belongs to the batch just started. The
  // loop below relies on one being there, so the caller must have set a generator.
  auto shortlist = model->getShortlist();
  shortlistSize = shortlist ? shortlist->indices().size() : 0;
  std::vector<float> steps;
  for(std::size_t t = 0; t < target.size(); ++t) {
    // The first step has no previous word. Later steps feed the reference's word, not the model's
    // own best one, so an early difference cannot send the rest down another path. For target {7,
    // 0}, step 0 scores 7, and step 1 is fed 7 and scores 0.
    if(t == 0)
      state = model->step(graph, state, {}, {}, {0}, 1);
    else
      state = model->step(graph, state, {0}, qn::test::wordsOf({target[t - 1]}), {0}, 1);
    graph->forward();
    const auto values = qn::test::scoresOf(state->getLogProbs());
    EXPECT_EQ(values.size(), shortlistSize);
    // The scores are indexed by place in the shortlist, not by word id: in a shortlist {0, 5, 9}
    // the score of word 9 is values[2].
    const auto position = shortlist->findPosition(target[t]);
    EXPECT_LT(position, values.size()) << "word " << target[t] << " not in the shortlist";
    // A missing word has already failed the check above; the 0 keeps the steps aligned with the
    // target for the caller's size check.
    steps.push_back(position < values.size() ? values[position] : 0.f);
  }
  return steps;
}

// Raw usage gives the model itself rather than the translation wrapper, so build() can score a
// whole target in one go.
std::shared_ptr<EncoderDecoder> modelFor(const std::shared_ptr<tavrin::Options>& options) {
  return std::dynamic_pointer_cast<EncoderDecoder>(
      tavrin::models::createModelFromOptions(options, tavrin::models::usage::raw));
}

// Collects absolute differences, so the order of the arguments does not matter. Adding (-1.0,
// -1.5) and (-2.0, -1.9) gives a sum of 0.6, a largest of 0.5 and a mean of 0.3.
struct Differences {
  double sum = 0, max = 0;
  std::size_t count = 0;
  void add(double a, double b) {
    const double d = std::abs(a - b);
    sum += d;
    max = std::max(max, d);
    ++count;
  }
  // Without any steps the mean is 0 instead of a division by zero.
  double mean() const { return count ? sum / count : 0; }
};

class ReferenceModels : public ::testing::TestWithParam<ModelDir> {};

// Every stored item is a parameter the model asks for (and nothing else), so a name mismatch
// in either direction shows; the 8-bit file adds one activation multiplier per weight.
TEST_P(ReferenceModels, UseEveryStoredItem) {
  const std::string dir = GetParam().path;
  for(const std::string file : {"model.npz", "model.ridgemul8.bin"}) {
    SCOPED_TRACE(file);
    const auto items = tavrin::io::loadItems(dir + "/" + file);
    auto graph = qn::test::modelGraph();
    auto model = modelFor(optionsOf(items, dir, "float32"));
    // Building is enough to make the model ask for its parameters. Nothing is loaded or evaluated,
    // so float32 options serve for the 8-bit file too and any small batch will do.
    model->build(graph, qn::test::batchOf({{5, 6, 0}}, {{7, 0}}));
    std::set<std::string> asked;
    for(const auto& p : graph->params()->getParams())
      asked.insert(p->name());
    std::set<std::string> stored;
    for(const auto& item : items) {
      const std::string suffix = "_QuantMultA";
      if(item.name.rfind("special:", 0) == 0)
        continue;
      // The length is compared first because the subtraction is unsigned and would wrap for names
      // shorter than the suffix. An item encoder_Wemb_QuantMultA passes only if encoder_Wemb was
      // asked for.
      if(item.name.size() > suffix.size()
         && item.name.compare(item.name.size() - suffix.size(), suffix.size(), suffix) == 0)
        EXPECT_TRUE(asked.count(item.name.substr(0, item.name.size() - suffix.size()))) << item.name;
      else
        stored.insert(item.name);
    }
    EXPECT_EQ(asked, stored);
  }
}

TEST_P(ReferenceModels, FloatModelMatchesItsReference) {
  const std::string dir = GetParam().path;
  const YAML::Node reference = YAML::LoadFile(dir + "/reference.json");
  const auto items = tavrin::io::loadItems(dir + "/model.npz");
  auto options = optionsOf(items, dir, "float32");
  auto graph = qn::test::modelGraph();
  graph->reserveWorkspaceMB(128);
  auto model = modelFor(options);
  model->load(graph, items);
  graph->forward();
  Differences diff;
  for(const auto& sentence : reference["sentences"]) {
    const auto source = idsOf(sentence["source_ids"]);
    // A beam of one is a greedy search, so the recorded greedy log-probabilities belong to exactly
    // these words.
    const auto target = idsOf(sentence["float32"]["beam1"]["ids"]);
    const auto expected = sentence["float32"]["greedy_step_log_probs"];
    const auto steps = forcedStepLogProbs(model, graph, source, target);
    // Ends the test on a mismatch, before expected is indexed past its end.
    ASSERT_EQ(steps.size(), expected.size());
    for(std::size_t t = 0; t < steps.size(); ++t) {
      EXPECT_NEAR(steps[t], expected[t].as<float>(), 1e-3) << sentence["text"].as<std::string>() << " step " << t;
      diff.add(steps[t], expected[t].as<double>());
    }
  }
  std::cout << GetParam().name << " float32: mean step difference " << diff.mean() << ", largest " << diff.max
            << " over " << diff.count << " steps\n";
}

TEST_P(ReferenceModels, EightBitModelMatchesItsKernelVariant) {
  const std::string dir = GetParam().path;
  const YAML::Node reference = YAML::LoadFile(dir + "/reference.json");
  const std::string level = ridgemul::cpuLevelName(ridgemul::detectCpuLevel());
  // A CPU level the reference does not list gives an empty variant, which skips the test below.
  const std::string variant =
      reference["int8_kernel_variants"][level] ? reference["int8_kernel_variants"][level].as<std::string>() : "";
  if(variant != "saturating" && variant != "exact_sums")
    GTEST_SKIP() << "level " << level << " has no shifted 8-bit product";
  // The two kinds of product give different scores, so the reference holds a series for each;
  // comparing with the other one would measure the kernels' difference and not an error.
  const std::string key =
      variant == "saturating" ? "float_greedy_step_log_probs" : "float_greedy_step_log_probs_exact_sums";

  const auto items = tavrin::io::loadItems(dir + "/model.ridgemul8.bin");
  auto options = optionsOf(items, dir, "int8shiftAlphaAll");
  auto graph = qn::test::modelGraph();
  // The scorer's namespace, under which the 8-bit products look up their stored multipliers.
  graph->setParamNamespace("F0");
  // Configured before loading and building, so that no node is made under the backend's earlier
  // settings.
  graph->backend()->configure(options);
  graph->reserveWorkspaceMB(128);
  auto model = modelFor(options);
  model->load(graph, items);
  graph->forward();  // fills the loaded parameters, as a scorer does before its first batch
  Differences toVariant, toFloat;
  for(const auto& sentence : reference["sentences"]) {
    const auto source = idsOf(sentence["source_ids"]);
    // The 8-bit model is forced along the float model's output, so its own steps, the recorded
    // 8-bit steps and the float steps all score the same words and can be compared one to one.
    const auto target = idsOf(sentence["float32"]["beam1"]["ids"]);
    const auto steps = forcedStepLogProbs(model, graph, source, target);
    const auto expected = sentence["int8"][key];
    const auto floats = sentence["float32"]["greedy_step_log_probs"];
    ASSERT_EQ(steps.size(), expected.size());
    for(std::size_t t = 0; t < steps.size(); ++t) {
      toVariant.add(steps[t], expected[t].as<double>());
      toFloat.add(steps[t], floats[t].as<double>());
    }
  }
  std::cout << GetParam().name << " int8 (" << variant << ", " << level << "): mean step difference "
            << toVariant.mean() << ", largest " << toVariant.max << "; from float32: mean " << toFloat.mean()
            << ", largest " << toFloat.max << " over " << toVariant.count << " steps\n";
  EXPECT_LE(toVariant.mean(), kEightBitStepMean);
  EXPECT_LE(toVariant.max, kEightBitStepMax);
  EXPECT_LE(toFloat.mean(), qn::test::eightBitFromFloatMean(reference, variant));
  // The distance from float32 is the quantisation's own (one step of an earlier en-de-tiny was 0.42
  // off); a broken 8-bit path is off by whole units.
  EXPECT_LE(toFloat.max, 0.6);
}

// The shipped configuration's road: the 8-bit model, the lexical shortlist of each sentence and
// step-wise decoding through the translation wrapper; the float model beside it.
TEST_P(ReferenceModels, ShortlistedStepsMatchTheirReferences) {
  const std::string dir = GetParam().path;
  const YAML::Node reference = YAML::LoadFile(dir + "/reference.json");
  const std::string level = ridgemul::cpuLevelName(ridgemul::detectCpuLevel());
  const std::string variant =
      reference["int8_kernel_variants"][level] ? reference["int8_kernel_variants"][level].as<std::string>() : "";
  struct Kind {
    const char* file;
    const char* precision;
    const char* entry;
  };
  for(const Kind kind : {Kind{"model.npz", "float32", "float32_shortlist"},
                         Kind{"model.ridgemul8.bin", "int8shiftAlphaAll", "int8_shortlist"}}) {
    SCOPED_TRACE(kind.file);
    const bool eightBit = std::string(kind.precision) != "float32";
    // Moves on rather than skipping the test, so the float result still counts on such a CPU.
    if(eightBit && variant != "saturating" && variant != "exact_sums")
      continue;
    const auto items = tavrin::io::loadItems(dir + "/" + kind.file);
    auto options = optionsOf(items, dir, kind.precision);
    options->set("shortlist", std::vector<std::string>{dir + "/lex.s2t.bin"});
    auto vocab = std::make_shared<tavrin::Vocab>(options, 0);
    vocab->load(dir + "/vocab.spm");
    auto graph = qn::test::modelGraph();
    graph->setParamNamespace("F0");
    graph->backend()->configure(options);
    graph->reserveWorkspaceMB(128);
    auto model = std::dynamic_pointer_cast<tavrin::IEncoderDecoder>(
        tavrin::models::createModelFromOptions(options, tavrin::models::usage::translation));
    model->load(graph, items);
    graph->forward();
    // Must be in place before startState, and is given the same vocabulary for both sides, hence
    // the shared flag.
    model->setShortlistGenerator(
        std::make_shared<tavrin::data::BinaryShortlistGenerator>(options, vocab, vocab, 0, 1, /*shared=*/true));

    const std::string key = !eightBit                 ? "greedy_step_log_probs"
                            : variant == "saturating" ? "float_greedy_step_log_probs"
                                                      : "float_greedy_step_log_probs_exact_sums";
    Differences diff;
    for(const auto& sentence : reference["sentences"]) {
      const auto source = idsOf(sentence["source_ids"]);
      // Both kinds follow the words the float model chose under the shortlist, so each target word
      // should be found in it.
      const auto target = idsOf(sentence["float32_shortlist"]["beam1"]["ids"]);
      std::size_t shortlistSize = 0;
      const auto steps = shortlistedStepLogProbs(model, graph, source, target, shortlistSize);
      EXPECT_EQ(shortlistSize, sentence["shortlist_size"].as<std::size_t>());
      const auto expected = sentence[kind.entry][key];
      ASSERT_EQ(steps.size(), expected.size());
      for(std::size_t t = 0; t < steps.size(); ++t) {
        if(!eightBit) {
          EXPECT_NEAR(steps[t], expected[t].as<float>(), 1e-3) << sentence["text"].as<std::string>() << " step " << t;
        }
        diff.add(steps[t], expected[t].as<double>());
      }
    }
    std::cout << GetParam().name << " " << kind.entry << ": mean step difference " << diff.mean() << ", largest "
              << diff.max << " over " << diff.count << " steps\n";
    // The 8-bit run has no check per step, so these bounds are its only test of the scores.
    EXPECT_LE(diff.mean(), eightBit ? kEightBitStepMean : 1e-3);
    EXPECT_LE(diff.max, eightBit ? kEightBitStepMax : 1e-3);

    // Without a generator the next batch has no shortlist.
    model->setShortlistGenerator(nullptr);
    model->clear(graph);
    model->startState(graph, qn::test::batchOf({{5, 0}}));
    EXPECT_FALSE(model->getShortlist());
  }
}

// The name generator makes test names end in the model's name, such as UseEveryStoredItem/micro.
INSTANTIATE_TEST_SUITE_P(Trained, ReferenceModels, ::testing::ValuesIn(kModels),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
