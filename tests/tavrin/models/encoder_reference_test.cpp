// The micro BERT and encoder-pooler models against PyTorch modules of the same formulas and
// parameters (tools/models/encoder_references wrote the references): the heads' outputs, the
// pooled vectors and rank scores, and each training cost's loss and gradient.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "tavrin/common/io.h"
#include "tavrin/common/options.h"
#include "tavrin/data/vocab.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/models/bert.h"
#include "tavrin/models/costs.h"
#include "tavrin/models/encoder_decoder.h"
#include "tavrin/models/model_factory.h"
#include "tavrin/models/pooler.h"
#include "tests/tavrin/models/models_test_util.h"
#include "tests/tavrin/operators/gradients_test_util.h"

namespace {

using tavrin::Options;
using tavrin::Word;

// The tests append a directory such as "/micro-bert" to this root, so it needs no trailing slash.
const std::string kFixtures = QN_ENCODER_FIXTURES_DIR;

// Reads a whole reference archive up front and keys its arrays by name. The accessors use at(), so
// a misspelt array name throws std::out_of_range instead of comparing against an empty array.
struct Reference {
  explicit Reference(const std::string& dir) {
    for(auto& item : tavrin::io::loadItems(dir + "/reference.npz"))
      items[item.name] = item;
  }
  // T must be the element type the array was stored with: the bytes are reinterpreted, not
  // converted, and the shape's element count is taken in units of T. The callers use float for
  // tensors and losses, and uint32_t for ids, lengths and labels. The result is a copy,
  // independent of the item's storage.
  template <typename T>
  std::vector<T> values(const std::string& name) const {
    const auto& item = items.at(name);
    const T* p = reinterpret_cast<const T*>(item.data());
    return std::vector<T>(p, p + item.shape.elements());
  }
  const tavrin::Shape& shape(const std::string& name) const { return items.at(name).shape; }
  std::map<std::string, tavrin::io::Item> items;
};

// The stored options of a fixture model, for training without dropout.
std::shared_ptr<Options> fixtureOptions(const std::string& dir) {
  auto options = std::make_shared<Options>();
  options->merge(YAML::LoadFile(dir + "/config.yml"), /*overwrite=*/true);
  // These settings follow the merge so that they win over the values in config.yml. Zero dropout
  // keeps the forward pass deterministic, which an exact comparison of losses and gradients
  // depends on, and the vocabulary paths point into the fixture directory.
  options->set("vocabs", std::vector<std::string>{dir + "/vocab.txt", dir + "/vocab.txt"}, "inference", false,
               "transformer-dropout", 0.f, "transformer-dropout-attention", 0.f, "transformer-dropout-ffn", 0.f,
               "cost-type", std::string("ce-sum"), "label-smoothing", 0.f);
  return options;
}

// A stream of a padded id matrix [sentences, width] with its lengths, over the vocabulary.
std::shared_ptr<tavrin::data::SubBatch> streamOf(const Reference& ref, const std::string& ids,
                                                 const std::vector<std::uint32_t>& lengths,
                                                 std::shared_ptr<tavrin::Vocab> vocab) {
  // The reference matrix is row-major, sentence by sentence, and `lengths` needs one entry for
  // each of its rows.
  const auto v = ref.values<std::uint32_t>(ids);
  const std::size_t rows = ref.shape(ids)[0], cols = ref.shape(ids)[1];
  auto sb = std::make_shared<tavrin::data::SubBatch>(rows, cols, vocab);
  std::size_t words = 0;
  for(std::size_t r = 0; r < rows; ++r)
    for(std::size_t k = 0; k < cols; ++k) {
      // The two layouts are addressed separately: the reference by r * cols + k, the batch by its
      // own indexOf. With five columns, word 2 of sentence 1 is read from v[7], wherever indexOf
      // puts it. Padding ids are copied too; only the mask marks them as padding.
      sb->wordIds()[sb->indexOf(r, k)] = Word::fromWordIndex(v[r * cols + k]);
      // A sentence of length 3 in a width of 5 gets the mask 1, 1, 1, 0, 0 and adds 3 to the word
      // count.
      sb->mask()[sb->indexOf(r, k)] = k < lengths[r] ? 1.f : 0.f;
      words += k < lengths[r];
    }
  sb->setWords(words);
  return sb;
}

// The largest difference relative to the largest reference magnitude (at least `floor`).
double relativeError(const std::vector<float>& got, const std::vector<float>& want, double floor = 1e-2) {
  // This is EXPECT rather than ASSERT because a fatal assertion can't be used in a function that
  // returns a value. After a size mismatch the loop below compares just the common prefix, so
  // nothing is read out of range.
  EXPECT_EQ(got.size(), want.size());
  // The floor keeps an all-zero or tiny reference from dividing by almost nothing. For the wanted
  // values {0.5, -4} the scale is 4, so an entry off by 0.0004 gives 0.0001; for all zeros the
  // scale is 0.01, and a stray 1e-6 gives the same 0.0001.
  double scale = floor, worst = 0;
  for(float v : want)
    scale = std::max(scale, static_cast<double>(std::fabs(v)));
  for(std::size_t i = 0; i < std::min(got.size(), want.size()); ++i)
    worst = std::max(worst, std::fabs(static_cast<double>(got[i]) - want[i]) / scale);
  return worst;
}

// Every parameter of the graph has its reference gradient, and agrees with it.
void expectGradients(const std::shared_ptr<tavrin::ExpressionGraph>& graph, const Reference& ref) {
  // Call this after backpropagation, as it reads the gradients stored on the parameters. The two
  // counts make the check work in both directions: the loop finds parameters without a reference,
  // the final comparison finds references without a parameter.
  std::size_t checked = 0, references = 0;
  // rfind with start position 0 can match just at the beginning, so this is a prefix test that
  // adds 0 or 1 for each item.
  for(const auto& [name, item] : ref.items)
    references += name.rfind("grad:", 0) == 0;
  for(const auto& p : graph->params()->getParams()) {
    SCOPED_TRACE(p->name());
    // A failed ASSERT leaves this function alone; the calling test carries on. The trace above
    // names the parameter in the failure message.
    ASSERT_TRUE(ref.items.count("grad:" + p->name()));
    ASSERT_TRUE(p->grad());
    std::vector<float> got;
    p->grad()->get(got);
    // Rounding alone stays near 1e-6 of the largest entry; a wrong term is off by whole units.
    EXPECT_LT(relativeError(got, ref.values<float>("grad:" + p->name())), 1e-4);
    ++checked;
  }
  EXPECT_EQ(checked, references);
}

// The heads read a batch whose masking is fixed: every candidate is chosen, and the words the
// reference masked with are then put in place.
TEST(EncoderReference, BertHeadsAndClassifierCostMatchPyTorch) {
  tavrin::enableThrowOnAbort();
  const std::string dir = kFixtures + "/micro-bert";
  const Reference ref(dir);
  auto options = fixtureOptions(dir);
  options->set("bert-class-symbol", std::string("[CLS]"), "bert-sep-symbol", std::string("[SEP]"), "bert-mask-symbol",
               std::string("[MASK]"));
  auto vocab = std::make_shared<tavrin::Vocab>(options, 0);
  vocab->load(dir + "/vocab.txt");

  // The BERT encoder and heads in a model that takes the batch as it is given.
  using namespace tavrin::models;
  // The order in which the classifiers are appended matters: the masked-word head comes out as
  // states[0] and loss part 0, the sentence head as states[1] and loss part 1. A failed cast gives
  // null, which the assertion after it catches.
  auto model = std::dynamic_pointer_cast<tavrin::EncoderClassifier>(
      tavrin::Accumulator<EncoderClassifierFactory>()(options)("type", "encoder-classifier")
          .appendEncoder(tavrin::Accumulator<EncoderFactory>()("type", "bert-encoder")("index", 0))
          .appendClassifier(
              tavrin::Accumulator<ClassifierFactory>()("prefix", "masked-lm")("type", "bert-masked-lm")("index", 0))
          .appendClassifier(tavrin::Accumulator<ClassifierFactory>()("prefix", "next-sentence")(
              "type", "bert-classifier")("index", 1))
          .construct(nullptr));
  ASSERT_TRUE(model);

  const auto lengths = ref.values<std::uint32_t>("lengths");
  auto source = streamOf(ref, "original_ids", lengths, vocab);
  // Taken before the stream's ids are overwritten below, because the check on maskedWords needs
  // the words as they were before masking.
  const auto original = source->wordIds();
  // The labels form a second stream of width 1, one per sentence, so the flat index i is also the
  // sentence index and there is no padding to mask out.
  auto labels = std::make_shared<tavrin::data::SubBatch>(lengths.size(), 1, nullptr);
  const auto labelIds = ref.values<std::uint32_t>("labels");
  for(std::size_t i = 0; i < labelIds.size(); ++i) {
    labels->wordIds()[i] = Word::fromWordIndex(labelIds[i]);
    labels->mask()[i] = 1.f;
  }
  labels->setWords(labelIds.size());
  auto corpus =
      std::make_shared<tavrin::data::CorpusBatch>(std::vector<std::shared_ptr<tavrin::data::SubBatch>>{source, labels});
  std::mt19937 engine(5);
  auto batch = std::make_shared<tavrin::data::BertBatch>(corpus, engine, 1.f, "[MASK]", "[SEP]", "[CLS]", 2);
  // This has to come after the BertBatch is built, which picks its positions and words from the
  // original ids, and before apply, which should see the reference's masked ids. It relies on the
  // batch still sharing this sub-batch.
  source->wordIds() = streamOf(ref, "masked_ids", lengths, vocab)->wordIds();

  auto graph = qn::test::modelGraph(/*inference=*/false);
  graph->reserveWorkspaceMB(64);
  model->load(graph, dir + "/model.npz");

  auto states = model->apply(graph, batch);
  graph->forward();
  ASSERT_EQ(states.size(), 2u);
  const auto& positions = batch->maskedPositions();
  const int V = ref.shape("mlm_logits")[1];
  ASSERT_EQ(positions.size(), 13u);  // every word but the symbols and padding
  ASSERT_EQ(states[0]->getLogProbs()->shape(), tavrin::Shape({13, V}));
  const auto mlm = qn::test::valuesOf(states[0]->getLogProbs());
  const auto mlmWant = ref.values<float>("mlm_logits");
  std::vector<float> want;
  for(std::size_t i = 0; i < positions.size(); ++i) {
    EXPECT_EQ(batch->maskedWords()[i], original[positions[i]]);
    // The reference has a row of V values for every position in the batch, while the model returns
    // rows for the masked positions alone. Position 4, for instance, takes the values from 4V up
    // to 5V. The same flat index also reads `original`, so both must follow the batch's order.
    want.insert(want.end(), mlmWant.begin() + positions[i] * V, mlmWant.begin() + (positions[i] + 1) * V);
  }
  EXPECT_LT(relativeError(mlm, want), 1e-5);
  EXPECT_LT(relativeError(qn::test::valuesOf(states[1]->getLogProbs()), ref.values<float>("nsp_logits")), 1e-5);

  Trainer trainer(model, std::make_shared<EncoderClassifierCECost>(options));
  auto loss = trainer.build(graph, batch);
  // The cost's nodes are created by build, so a second forward pass has to run before their values
  // can be read.
  graph->forward();
  ASSERT_EQ(loss->parts().size(), 2u);
  const float mlmLoss = ref.values<float>("mlm_loss")[0], nspLoss = ref.values<float>("nsp_loss")[0];
  EXPECT_NEAR(qn::test::valuesOf(loss->parts()[0].loss())[0], mlmLoss, 1e-5 * mlmLoss);
  // The tolerance is relative above a loss of 1 and absolute below it: a loss of 0.2 is allowed
  // 1e-5, not 2e-6.
  EXPECT_NEAR(qn::test::valuesOf(loss->parts()[1].loss())[0], nspLoss, 1e-5 * std::max(1.f, nspLoss));
  ASSERT_EQ(loss->loss()->shape().elements(), 1);
  const float total = ref.values<float>("loss")[0];
  EXPECT_NEAR(qn::test::valuesOf(loss->loss())[0], total, 1e-5 * total);
  // The total label count adds both parts: 13 masked words and 3 sentence labels make 16.
  EXPECT_EQ(qn::test::valuesOf(loss->count())[0], 13.f + 3.f);
  loss->loss()->initGradToOne();
  qn::test::backpropagate(loss->loss());
  expectGradients(graph, ref);
}

TEST(EncoderReference, PooledVectorsRankScoresAndRankCostMatchPyTorch) {
  tavrin::enableThrowOnAbort();
  const std::string dir = kFixtures + "/micro-pooler";
  const Reference ref(dir);
  auto options = fixtureOptions(dir);
  auto model = std::dynamic_pointer_cast<tavrin::EncoderPooler>(
      tavrin::models::createModelFromOptions(options, tavrin::models::usage::raw));
  ASSERT_TRUE(model);
  ASSERT_EQ(model->getEncoders().size(), 2u);

  // The streams are in the order of the encoders, source then target. No vocabulary is needed
  // because the ids come ready-made from the reference.
  auto batch = std::make_shared<tavrin::data::CorpusBatch>(std::vector<std::shared_ptr<tavrin::data::SubBatch>>{
      streamOf(ref, "source_ids", ref.values<std::uint32_t>("source_lengths"), nullptr),
      streamOf(ref, "target_ids", ref.values<std::uint32_t>("target_lengths"), nullptr)});
  auto graph = qn::test::modelGraph(/*inference=*/false);
  graph->reserveWorkspaceMB(64);
  model->load(graph, dir + "/model.npz");

  auto scores = model->apply(graph, batch);
  ASSERT_EQ(scores.size(), 3u);
  // Both poolers are applied directly to one source encoding, so each is checked whichever one the
  // model's options select. Their nodes are added before forward, so a single pass computes them
  // along with the scores.
  auto sourceState = model->getEncoders()[0]->build(graph, batch);
  auto sliced = tavrin::SlicePooler(nullptr, options).apply(graph, batch, {sourceState});
  auto maxed = tavrin::MaxPooler(nullptr, options).apply(graph, batch, {sourceState});
  graph->forward();
  EXPECT_LT(relativeError(qn::test::valuesOf(sliced[0]), ref.values<float>("slice_pooled")), 1e-5);
  EXPECT_LT(relativeError(qn::test::valuesOf(maxed[0]), ref.values<float>("max_pooled")), 1e-5);
  EXPECT_EQ(scores[0]->shape(), tavrin::Shape({3, 1}));
  EXPECT_LT(relativeError(qn::test::valuesOf(scores[0]), ref.values<float>("positive_scores")), 1e-5);
  EXPECT_LT(relativeError(qn::test::valuesOf(scores[1]), ref.values<float>("negative_scores")), 1e-5);

  tavrin::models::Trainer trainer(model, std::make_shared<tavrin::models::EncoderPoolerRankCost>(options));
  auto loss = trainer.build(graph, batch);
  graph->forward();
  const float total = ref.values<float>("loss")[0];
  ASSERT_EQ(loss->loss()->shape().elements(), 1);
  EXPECT_NEAR(qn::test::valuesOf(loss->loss())[0], total, 1e-5 * total);
  // Each of the three sentence pairs counts as one label.
  EXPECT_EQ(qn::test::valuesOf(loss->count())[0], 3.f);
  loss->loss()->initGradToOne();
  qn::test::backpropagate(loss->loss());
  expectGradients(graph, ref);
}

// The translation micro model's cross-entropy with the guided-alignment part: the attention the
// decoder saved against the batch's alignments, normalised per target word, weighted 0.5 under
// "sum" (so the part's label count is halved too).
TEST(EncoderReference, GuidedAlignmentCostMatchesPyTorch) {
  tavrin::enableThrowOnAbort();
  const std::string micro = kFixtures + "/micro";
  const Reference ref(kFixtures + "/micro-guided");
  const auto items = tavrin::io::loadItems(micro + "/model.npz");
  auto options = std::make_shared<Options>();
  // The model file carries its own options as YAML text in this item. Building the string from a
  // bare pointer stops at the first zero byte, so the stored text must be zero-terminated.
  for(const auto& item : items)
    if(item.name == "special:model.yml")
      options->merge(YAML::Load(std::string(item.bytes.data())), /*overwrite=*/true);
  const float weight = ref.values<float>("weight")[0];
  // As in fixtureOptions, these follow the merge so that they override the stored options.
  options->set("inference", false, "vocabs", std::vector<std::string>{micro + "/vocab.spm", micro + "/vocab.spm"},
               "gemm-precision", std::string("float32"), "transformer-dropout", 0.f, "transformer-dropout-attention",
               0.f, "transformer-dropout-ffn", 0.f, "cost-type", std::string("ce-sum"), "label-smoothing", 0.f);
  options->set("dropout-rnn", 0.f, "guided-alignment", std::string("ce"), "guided-alignment-cost", std::string("ce"),
               "guided-alignment-weight", weight, "multi-loss-type", std::string("sum"));
  auto model = tavrin::models::createModelFromOptions(options, tavrin::models::usage::raw);

  const auto targetLengths = ref.values<std::uint32_t>("target_lengths");
  auto batch = std::make_shared<tavrin::data::CorpusBatch>(std::vector<std::shared_ptr<tavrin::data::SubBatch>>{
      streamOf(ref, "source_ids", ref.values<std::uint32_t>("source_lengths"), nullptr),
      streamOf(ref, "target_ids", targetLengths, nullptr)});
  // The alignment is passed as one flat array, so the reference must hold it in the layout the
  // batch expects. It is set before build, when the cost needs it.
  batch->setGuidedAlignment(ref.values<float>("alignment"));

  auto graph = qn::test::modelGraph(/*inference=*/false);
  graph->reserveWorkspaceMB(128);
  std::dynamic_pointer_cast<tavrin::EncoderDecoder>(model)->load(graph, items);
  tavrin::models::Trainer trainer(model, std::make_shared<tavrin::models::EncoderDecoderCECost>(options));
  auto loss = trainer.build(graph, batch);
  graph->forward();
  ASSERT_EQ(loss->parts().size(), 2u);
  float words = 0;
  for(auto l : targetLengths)
    words += static_cast<float>(l);
  const float ce = ref.values<float>("ce_loss")[0], guided = ref.values<float>("guided_loss")[0];
  EXPECT_NEAR(qn::test::valuesOf(loss->parts()[0].loss())[0], ce, 1e-5 * ce);
  EXPECT_NEAR(qn::test::valuesOf(loss->parts()[1].loss())[0], guided, 1e-5 * guided);
  EXPECT_EQ(qn::test::valuesOf(loss->parts()[1].count())[0], words * weight);
  // With target lengths 5 and 4 and a weight of 0.5, the guided part counts 4.5 and the total is
  // 13.5. Halves of small whole numbers are exact in float, so equality can be tested directly.
  EXPECT_EQ(qn::test::valuesOf(loss->count())[0], words + words * weight);
  const float total = ref.values<float>("loss")[0];
  EXPECT_NEAR(qn::test::valuesOf(loss->loss())[0], total, 1e-5 * total);
  loss->loss()->initGradToOne();
  qn::test::backpropagate(loss->loss());
  expectGradients(graph, ref);
}

}  // namespace
