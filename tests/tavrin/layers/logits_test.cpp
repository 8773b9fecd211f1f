// The scores carrier and its loss record: the order of getLogits' checks, group reads,
// mappings, label checks, and counts made from a number.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/expression_operators.h"
#include "tavrin/layers/logits.h"
#include "tests/support/fatal.h"
#include "tests/tavrin/layers/layers_test_util.h"

namespace {

using qn::test::fatalMessage;
using qn::test::layersGraph;
using qn::test::valuesOf;
using tavrin::Logits;
using tavrin::NodePtr;
using tavrin::RationalLoss;
namespace inits = tavrin::inits;

// A factored-vocabulary handle for the checks that only test its presence: the type cannot be
// made yet, so the handle points at a stand-in it never dereferences.
std::shared_ptr<tavrin::FactoredVocab> presentVocab() {
  // The aliasing constructor shares ownership of the int and merely stores the cast address, so
  // releasing a handle never runs a FactoredVocab destructor.
  static auto standIn = std::make_shared<int>(0);
  return std::shared_ptr<tavrin::FactoredVocab>(standIn, reinterpret_cast<tavrin::FactoredVocab*>(standIn.get()));
}

std::vector<std::shared_ptr<RationalLoss>> entries(const std::vector<NodePtr>& nodes) {
  // A null node becomes a null entry, which stands for an absent group; the other entries get a
  // loss without a count.
  std::vector<std::shared_ptr<RationalLoss>> list;
  for(const auto& n : nodes)
    list.push_back(n ? std::make_shared<RationalLoss>(n, NodePtr()) : nullptr);
  return list;
}

// No forward() is needed, as these checks fire while the graph is being built. Emptiness is tested
// first, even with a vocabulary present; then the vocabulary, whatever the number of groups; and
// the group count last.
TEST(Logits, GetLogitsChecksInOrder) {
  auto graph = layersGraph();
  NodePtr a = graph->constant({2, 3}, inits::fromValue(1.0f));
  NodePtr b = graph->constant({2, 4}, inits::fromValue(2.0f));
  struct Case {
    const char* name;
    Logits logits;
    const char* message;
  };
  const Case cases[] = {
      {"empty", Logits(), "Attempted to read out logits on empty Logits object"},
      {"empty with vocabulary", Logits(entries({}), presentVocab()),
       "Attempted to read out logits on empty Logits object"},
      {"factored, one group", Logits(entries({a}), presentVocab()),
       "getLogits() no longer supported for actual factored vocab"},
      {"factored, two groups", Logits(entries({a, b}), presentVocab()),
       "getLogits() no longer supported for actual factored vocab"},
      {"two groups, no vocabulary", Logits(entries({a, b}), nullptr), "Factors without factor mappings??"},
      {"one group", Logits(a), "(no fatal check)"},
  };
  // fatalMessage returns "(no fatal check)" when the call succeeds, so the passing case fits in
  // the same table.
  for(const auto& c : cases)
    EXPECT_EQ(fatalMessage([&] { c.logits.getLogits(); }), c.message) << c.name;

  // Node pointers are compared, so a single group must come back as the very same node, without a
  // copy or an added operation.
  EXPECT_EQ(Logits(a).getLogits(), a);
  EXPECT_EQ(Logits(a).getFactoredLogits(0), a) << "one group is returned unchanged";
  EXPECT_EQ(Logits(a).graph(), graph);
  EXPECT_EQ(fatalMessage([] { Logits().graph(); }), "Empty logits object??");
  EXPECT_EQ(fatalMessage([] { Logits().getFactoredLogits(0); }), "Attempted to read out logits on empty Logits object");
  EXPECT_EQ(fatalMessage([] { Logits().getFactoredLogitsTensor(0); }),
            "Attempted to read out logits on empty Logits object");
  // Group indices start at 0, so with one group index 1 is already out of range.
  EXPECT_EQ(fatalMessage([&] { Logits(a).getFactoredLogitsTensor(1); }), "Factor group 1 out of range: 1 groups");
}

TEST(Logits, LaterGroupsPeakAtZero) {
  auto graph = layersGraph();
  NodePtr lemmas = graph->constant({2, 3}, inits::fromValue(1.0f));
  NodePtr factor = graph->constant({2, 3}, inits::fromVector(std::vector<float>{1, 4, 2, -3, -1, -2}));
  Logits logits(entries({lemmas, factor}), presentVocab());
  // Groups after the first have their row maximum subtracted: 1, 4, 2 minus 4 gives -3, 0, -2, and
  // -3, -1, -2 minus -1 gives -2, 0, -1. This adds nodes to the graph, so it has to come before
  // forward().
  NodePtr normalised = logits.getFactoredLogits(1);
  graph->forward();
  EXPECT_EQ(valuesOf(normalised), (std::vector<float>{-3, 0, -2, -2, 0, -1}));
  std::vector<float> tensor;
  // The tensor read returns the group's stored values without that shift, and has values only once
  // forward() has run.
  logits.getFactoredLogitsTensor(1)->get(tensor);
  EXPECT_EQ(tensor, (std::vector<float>{1, 4, 2, -3, -1, -2}));
}

TEST(Logits, Mappings) {
  auto graph = layersGraph();
  NodePtr a = graph->constant({2, 3}, inits::fromValue(1.0f));
  NodePtr b = graph->constant({2, 2}, inits::fromValue(2.0f));
  NodePtr count = graph->constant({1}, inits::fromValue(5.0f));
  // The middle entry is absent and the last has no count, so the mapping has to cope with both.
  std::vector<std::shared_ptr<RationalLoss>> list = {std::make_shared<RationalLoss>(a, count), nullptr,
                                                     std::make_shared<RationalLoss>(b, NodePtr())};
  Logits logits(std::move(list), nullptr);

  int firstCalls = 0, otherCalls = 0;
  auto first = [&](NodePtr x) {
    ++firstCalls;
    return tavrin::exp(x);
  };
  auto other = [&](NodePtr x) {
    ++otherCalls;
    return tavrin::negate(x);
  };
  // Entry 0 goes through first and entry 2 through other; the null entry 1 calls neither, hence
  // one call each.
  Logits mapped = logits.applyUnaryFunctions(first, other);
  EXPECT_EQ(firstCalls, 1);
  EXPECT_EQ(otherCalls, 1) << "absent entries stay absent";
  firstCalls = otherCalls = 0;
  // The absent entry keeps its slot, so later groups do not change their index.
  ASSERT_EQ(mapped.getNumFactorGroups(), 3u);
  // Reading an absent group reports the out-of-range message although index 1 is below 3.
  EXPECT_EQ(fatalMessage([&] { mapped.getFactoredLogits(1); }), "Factor group 1 out of range: 3 groups");
  // A later group's scores are shifted by their row maximum over the mapped entry.
  EXPECT_EQ(mapped.getFactoredLogits(2)->child(0)->type(), "negate");
  // Checking the node type shows which function was used without evaluating the graph.
  EXPECT_EQ(Logits(a).applyUnaryFunctions(first, other).getLogits()->type(), "exp");

  Logits single(a);
  int calls = 0;
  single.applyUnaryFunctions(first, [&](NodePtr x) {
    ++calls;
    return x;
  });
  EXPECT_EQ(calls, 0) << "one group: only the first function";
  EXPECT_EQ(single.applyUnaryFunction(tavrin::logsoftmax).getLogits()->type(), "logsoftmax");
}

TEST(Logits, LabelsAndLosses) {
  auto graph = layersGraph();
  NodePtr scores = graph->constant({3, 5}, inits::fromValue(1.0f));
  const tavrin::Words labels = {tavrin::Word::fromWordIndex(4), tavrin::Word::fromWordIndex(0),
                                tavrin::Word::fromWordIndex(2)};
  NodePtr seenIndices;
  // Keeps the index node it is handed, so that its values can be read after forward() even though
  // the loss itself does not use them.
  auto lossFn = [&](NodePtr logits, NodePtr indices) {
    seenIndices = indices;
    return tavrin::sum(logits, -1);
  };
  // Summing over the last axis turns [3 x 5] scores into one loss per label, [3 x 1].
  NodePtr loss = Logits(scores).applyLossFunction(labels, lossFn);
  graph->forward();
  EXPECT_EQ(loss->shape(), tavrin::Shape({3, 1}));
  std::vector<std::uint32_t> indices;
  seenIndices->val()->get(indices);
  EXPECT_EQ(indices, (std::vector<std::uint32_t>{4, 0, 2}));

  // Three labels over 5 scores need 3 * 5 = 15 elements, but two rows hold only 10. The check
  // compares these totals before lossFn's result matters.
  NodePtr tooFew = graph->constant({2, 5}, inits::fromValue(1.0f));
  EXPECT_EQ(fatalMessage([&] { Logits(tooFew).applyLossFunction(labels, lossFn); }),
            "Labels not matching logits shape (15 != 10, shape=2x5 size=10)??");
  EXPECT_EQ(fatalMessage([&] { Logits().applyLossFunction(labels, lossFn); }),
            "Attempted to read out logits on empty Logits object");

  // Without a vocabulary there is one group whose indices are the plain word indices, and its
  // masks stay empty.
  const auto groups = Logits(scores).factorizeWords(labels);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].indices, (std::vector<std::uint32_t>{4, 0, 2}));
  EXPECT_TRUE(groups[0].masks.empty());
  // An empty word list still yields one group, just with no indices, so reading element 0 is
  // valid; an empty Logits is fatal even for an empty list.
  EXPECT_TRUE(Logits(scores).factorizeWords({})[0].indices.empty());
  EXPECT_EQ(fatalMessage([] { Logits().factorizeWords({}); }), "Factors without factor mappings??");
}

TEST(RationalLoss, CountFromANumber) {
  EXPECT_FALSE(RationalLoss().loss());
  EXPECT_FALSE(RationalLoss().count());
  auto graph = layersGraph();
  NodePtr loss = graph->constant({1, 4}, inits::fromValue(3.0f));
  // A number becomes a constant node with the loss's shape and value type, so 2.5 is repeated for
  // each of the 4 elements, not divided among them.
  RationalLoss r(loss, 2.5f);
  EXPECT_EQ(r.loss(), loss);
  // Stops the test on a missing count, which the lines below dereference.
  ASSERT_TRUE(r.count());
  EXPECT_EQ(r.count()->shape(), tavrin::Shape({1, 4}));
  EXPECT_EQ(r.count()->valueType(), loss->valueType());
  graph->forward();
  EXPECT_EQ(valuesOf(r.count()), (std::vector<float>(4, 2.5f)));
}

}  // namespace
