// The micro model's training loss through the label-wise cross-entropy the loss factory builds
// (label smoothing 0.1), against PyTorch's autograd over the pipeline's model of the same
// parameters: the summed loss, its label count and the gradient of every parameter
// (tools/models/gradient_reference wrote the reference).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "tavrin/common/io.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/layers/loss.h"
#include "tavrin/models/encoder_decoder.h"
#include "tavrin/models/model_factory.h"
#include "tests/tavrin/models/models_test_util.h"
#include "tests/tavrin/operators/gradients_test_util.h"

namespace {

const std::string kMicro = QN_MICRO_MODEL_DIR;


TEST(TrainingLoss, MicroModelCrossEntropyMatchesAutograd) {
  std::map<std::string, tavrin::io::Item> reference;
  for(auto& item : tavrin::io::loadItems(kMicro + "/gradients.npz"))
    reference[item.name] = item;
  const auto sources = qn::test::sentencesOf(reference.at("source_ids"), reference.at("source_lengths"));
  const auto targets = qn::test::sentencesOf(reference.at("target_ids"), reference.at("target_lengths"));
  const float smoothing = qn::test::itemValues<float>(reference.at("label_smoothing"))[0];
  ASSERT_FLOAT_EQ(smoothing, 0.1f);
  const float expectedLoss = qn::test::itemValues<float>(reference.at("loss"))[0];
  std::size_t targetWords = 0;
  for(const auto& t : targets)
    targetWords += t.size();

  const auto items = tavrin::io::loadItems(kMicro + "/model.npz");
  auto options = std::make_shared<tavrin::Options>();
  for(const auto& item : items)
    if(item.name == "special:model.yml")
      options->merge(YAML::Load(std::string(item.bytes.data())), /*overwrite=*/true);
  options->set("inference", false, "vocabs", std::vector<std::string>{kMicro + "/vocab.spm", kMicro + "/vocab.spm"},
               "gemm-precision", std::string("float32"), "transformer-dropout", 0.f, "transformer-dropout-attention",
               0.f, "transformer-dropout-ffn", 0.f, "dropout-rnn", 0.f, "cost-type", std::string("ce-sum"),
               "label-smoothing", smoothing);
  auto graph = qn::test::modelGraph(/*inference=*/false);
  graph->reserveWorkspaceMB(128);
  auto model = std::dynamic_pointer_cast<tavrin::EncoderDecoder>(
      tavrin::models::createModelFromOptions(options, tavrin::models::usage::raw));
  model->load(graph, items);

  auto batch = qn::test::batchOf(sources, targets);
  const auto& words = (*batch)[1];
  tavrin::Logits logits = model->build(graph, batch);
  auto loss = tavrin::newLoss(options, /*inference=*/false);
  ASSERT_TRUE(std::dynamic_pointer_cast<tavrin::CrossEntropyLoss>(loss));
  tavrin::NodePtr mask = graph->constant({static_cast<int>(words->width()), static_cast<int>(words->sentences()), 1},
                                         tavrin::inits::fromVector(words->mask()));
  tavrin::RationalLoss total = loss->apply(logits, words->wordIds(), mask, nullptr);
  graph->forward();
  ASSERT_EQ(total.loss()->shape().elements(), 1);
  total.loss()->initGradToOne();
  qn::test::backpropagate(total.loss());

  EXPECT_NEAR(total.loss()->val()->scalar<float>(), expectedLoss, 1e-5 * std::fabs(expectedLoss));
  EXPECT_EQ(total.count()->val()->scalar<float>(), static_cast<float>(targetWords));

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
    double scale = 1e-2;  // floor for a gradient that is 0 up to rounding (key biases)
    for(float v : want)
      scale = std::max(scale, static_cast<double>(std::fabs(v)));
    double worst = 0;
    for(std::size_t i = 0; i < got.size(); ++i)
      worst = std::max(worst, std::fabs(static_cast<double>(got[i]) - want[i]) / scale);
    // Relative to the parameter's largest entry; rounding alone stays near 1e-6, a wrong term is
    // off by whole units.
    EXPECT_LT(worst, 1e-4);
    ++checked;
  }
  EXPECT_EQ(checked + 6, reference.size());  // every parameter has its reference
}

}  // namespace
