// The micro factored models' training loss through the label-wise cross-entropy the loss factory
// builds (label smoothing on the lemma group only, the factor weight on every other group), against
// PyTorch's autograd over the pipeline's factored model of the same parameters: the summed loss for
// two factor weights (which tells the lemma group's share from the factors'), its label count and
// the gradient of every parameter but the embeddings (tools/models/factored_micro wrote the
// reference). The factored embedding's sparse product has no transposed form on the CPU, so its
// backward step stops; the embeddings (tied with the output weight) are held fixed here, and the
// gradient reaches every other parameter, the output bias of each factor group included.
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

class FactoredTrainingLoss : public ::testing::TestWithParam<const char*> {};

TEST_P(FactoredTrainingLoss, CrossEntropyPerFactorGroupMatchesAutograd) {
  tavrin::enableThrowOnAbort();
  const std::string dir = std::string(QN_MICRO_FACTORED_DIR) + "/" + GetParam();
  std::map<std::string, tavrin::io::Item> reference;
  for(auto& item : tavrin::io::loadItems(dir + "/gradients.npz"))
    reference[item.name] = item;
  const auto sources = qn::test::sentencesOf(reference.at("source_ids"), reference.at("source_lengths"));
  const auto targets = qn::test::sentencesOf(reference.at("target_ids"), reference.at("target_lengths"));
  const float smoothing = qn::test::itemValues<float>(reference.at("label_smoothing"))[0];
  const float factorWeight = qn::test::itemValues<float>(reference.at("factor_weight"))[0];
  ASSERT_NE(factorWeight, 1.0f);
  const auto groups = qn::test::itemValues<float>(reference.at("group_losses"));
  ASSERT_GE(groups.size(), 2u);
  std::size_t targetWords = 0;
  for(const auto& t : targets)
    targetWords += t.size();

  const auto items = tavrin::io::loadItems(dir + "/model.npz");
  // The factor weight of the reference's gradients last, so that the graph left holds them.
  for(float weight : {1.0f, factorWeight}) {
    SCOPED_TRACE("factor weight " + std::to_string(weight));
    auto options = std::make_shared<tavrin::Options>();
    for(const auto& item : items)
      if(item.name == "special:model.yml")
        options->merge(YAML::Load(std::string(item.bytes.data())), /*overwrite=*/true);
    options->set("inference", false, "vocabs", std::vector<std::string>{dir + "/vocab.fsv", dir + "/vocab.fsv"},
                 "gemm-precision", std::string("float32"), "transformer-dropout", 0.f, "transformer-dropout-attention",
                 0.f, "transformer-dropout-ffn", 0.f, "dropout-rnn", 0.f, "cost-type", std::string("ce-sum"),
                 "label-smoothing", smoothing, "factor-weight", weight);
    options->set("embedding-fix-src", true, "embedding-fix-trg", true);
    auto graph = qn::test::modelGraph(/*inference=*/false);
    graph->reserveWorkspaceMB(128);
    auto model = std::dynamic_pointer_cast<tavrin::EncoderDecoder>(
        tavrin::models::createModelFromOptions(options, tavrin::models::usage::raw));
    model->load(graph, items);

    auto batch = qn::test::batchOf(sources, targets);
    const auto& words = (*batch)[1];
    tavrin::Logits logits = model->build(graph, batch);
    ASSERT_EQ(logits.getNumFactorGroups(), groups.size());
    auto loss = tavrin::newLoss(options, /*inference=*/false);
    tavrin::NodePtr mask = graph->constant(
        {static_cast<int>(words->width()), static_cast<int>(words->sentences()), 1},
        tavrin::inits::fromVector(words->mask()));
    tavrin::RationalLoss total = loss->apply(logits, words->wordIds(), mask, nullptr);
    graph->forward();
    ASSERT_EQ(total.loss()->shape().elements(), 1);

    float expected = groups[0];
    for(std::size_t g = 1; g < groups.size(); ++g)
      expected += weight * groups[g];
    EXPECT_NEAR(total.loss()->val()->scalar<float>(), expected, 1e-5 * std::fabs(expected));
    EXPECT_EQ(total.count()->val()->scalar<float>(), static_cast<float>(targetWords));
    if(weight == 1.0f)
      continue;
    EXPECT_NEAR(total.loss()->val()->scalar<float>(), qn::test::itemValues<float>(reference.at("loss"))[0],
                1e-5 * std::fabs(expected));

    total.loss()->initGradToOne();
    qn::test::backpropagate(total.loss());
    std::size_t checked = 0;
    for(const auto& p : graph->params()->getParams()) {
      SCOPED_TRACE(p->name());
      if(p->name() == "Wemb") {
        EXPECT_FALSE(p->trainable());
        continue;
      }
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
      EXPECT_LT(worst, 1e-4);
      ++checked;
    }
    EXPECT_EQ(checked + 9, reference.size());  // every other parameter has its reference
  }
}

INSTANTIATE_TEST_SUITE_P(MicroFactored, FactoredTrainingLoss, ::testing::Values("casing", "casing-glue"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
