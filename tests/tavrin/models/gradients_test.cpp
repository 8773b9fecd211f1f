// The micro model in training mode against PyTorch's autograd over the pipeline's model of the
// same parameters: the label-smoothed cross-entropy of a fixed batch and its gradient with
// respect to every parameter (tools/models/gradient_reference wrote the reference).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "tavrin/common/io.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/expression_operators.h"
#include "tavrin/models/encoder_decoder.h"
#include "tavrin/models/model_factory.h"
#include "tests/tavrin/models/models_test_util.h"
#include "tests/tavrin/operators/gradients_test_util.h"

namespace {

const std::string kMicro = QN_MICRO_MODEL_DIR;


struct Relative {
  double worst = 0;  // largest |a - b| / (largest |b| of the parameter)
  std::string where;
};

TEST(ModelGradients, MicroModelMatchesAutograd) {
  std::map<std::string, tavrin::io::Item> reference;
  for(auto& item : tavrin::io::loadItems(kMicro + "/gradients.npz"))
    reference[item.name] = item;
  const auto sources = qn::test::sentencesOf(reference.at("source_ids"), reference.at("source_lengths"));
  const auto targets = qn::test::sentencesOf(reference.at("target_ids"), reference.at("target_lengths"));
  const float smoothing = qn::test::itemValues<float>(reference.at("label_smoothing"))[0];
  const float expectedLoss = qn::test::itemValues<float>(reference.at("loss"))[0];

  const auto items = tavrin::io::loadItems(kMicro + "/model.npz");
  auto options = std::make_shared<tavrin::Options>();
  for(const auto& item : items)
    if(item.name == "special:model.yml")
      options->merge(YAML::Load(std::string(item.bytes.data())), /*overwrite=*/true);
  options->set("inference", false, "vocabs", std::vector<std::string>{kMicro + "/vocab.spm", kMicro + "/vocab.spm"},
               "gemm-precision", std::string("float32"), "transformer-dropout", 0.f, "transformer-dropout-attention",
               0.f, "transformer-dropout-ffn", 0.f, "dropout-rnn", 0.f);
  auto graph = qn::test::modelGraph(/*inference=*/false);
  graph->reserveWorkspaceMB(128);
  auto model = std::dynamic_pointer_cast<tavrin::EncoderDecoder>(
      tavrin::models::createModelFromOptions(options, tavrin::models::usage::raw));
  model->load(graph, items);

  // The cross-entropy of every target position, padding masked out, summed.
  auto batch = qn::test::batchOf(sources, targets);
  tavrin::NodePtr logits = model->build(graph, batch).getLogits();
  const auto& words = (*batch)[1];
  std::vector<std::uint32_t> labels;
  for(const auto& w : words->wordIds())
    labels.push_back(w.toWordIndex());
  const int dimVocab = logits->shape()[-1];
  ASSERT_EQ(logits->shape().elements(), static_cast<int>(labels.size()) * dimVocab) << logits->shape();
  tavrin::NodePtr perWord = tavrin::crossEntropy(logits, graph->indices(labels), smoothing);
  tavrin::NodePtr mask = graph->constant(perWord->shape(), tavrin::inits::fromVector(words->mask()));
  tavrin::NodePtr loss = tavrin::sum(tavrin::flatten(tavrin::multiply(perWord, mask)), 0);
  graph->forward();
  loss->initGradToOne();
  qn::test::backpropagate(loss);

  const float gotLoss = loss->val()->scalar<float>();
  std::cout << std::setprecision(9) << "micro loss: engine " << gotLoss << ", autograd " << expectedLoss << "\n";
  EXPECT_NEAR(gotLoss, expectedLoss, 1e-5 * std::fabs(expectedLoss));

  Relative overall;
  std::size_t checked = 0;
  for(const auto& p : graph->params()->getParams()) {
    SCOPED_TRACE(p->name());
    auto it = reference.find("grad:" + p->name());
    ASSERT_NE(it, reference.end());
    const auto want = qn::test::itemValues<float>(it->second);
    ASSERT_TRUE(p->grad());
    std::vector<float> got;
    p->grad()->get(got);
    ASSERT_EQ(got.size(), want.size());
    double scale = 0;
    for(float v : want)
      scale = std::max(scale, static_cast<double>(std::fabs(v)));
    scale = std::max(scale, 1e-2);  // a parameter whose gradient is 0 up to rounding (key biases)
    double worst = 0;
    for(std::size_t i = 0; i < got.size(); ++i)
      worst = std::max(worst, std::fabs(static_cast<double>(got[i]) - want[i]) / scale);
    // Measured: at most 2e-6 (4e-6 and 2e-5 for the key biases, whose gradient is rounding noise
    // against the floor 1e-2). A wrong transposition, a missing broadcast sum or a dropped term
    // is off by whole units.
    EXPECT_LT(worst, 1e-4);
    if(worst > overall.worst)
      overall = {worst, p->name()};
    ++checked;
  }
  EXPECT_EQ(checked + 6, reference.size());  // every parameter has its reference
  std::cout << "micro gradients: largest difference " << overall.worst << " of the parameter's largest entry, in "
            << overall.where << ", over " << checked << " parameters\n";
}

}  // namespace
