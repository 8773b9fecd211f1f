// Operator nodes' hashes of their type strings, and view nodes' tensors over their child's.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/expression_operators.h"
#include "tavrin/graph/node.h"
#include "tavrin/graph/node_operators_binary.h"
#include "tavrin/graph/node_operators_unary.h"
#include "tests/tavrin/graph/graph_test_util.h"

namespace {

using tavrin::ElementType;
using tavrin::NodePtr;
namespace inits = tavrin::inits;

class OperatorNodes : public ::testing::Test {
protected:
  std::shared_ptr<tavrin::ExpressionGraph> graph = qn::test::cpuGraph(false);
  NodePtr constant() { return graph->constant({2, 2}, inits::fromValue(1.f), ElementType::float32); }
};

// Classes whose type string follows their arguments: every node hashes its own type, not the
// first type its class met. Built in turn, so each node meets a class already hashed once.
TEST_F(OperatorNodes, TypeStringsThatFollowArgumentsEnterTheHash) {
  auto a = constant();
  auto b = constant();
  struct Case {
    NodePtr node;
    std::vector<NodePtr> children;
    int first, second;  // the extra fields each class combines after the children
    bool secondIsBool;
  };
  const std::vector<Case> cases = {
      {NodePtr(new tavrin::ReduceNodeOp(a, 0, 0)), {a}, 0, 0, false},  // sum
      {NodePtr(new tavrin::ReduceNodeOp(a, 0, 1)), {a}, 0, 1, false},  // mean
      {NodePtr(new tavrin::ReduceNodeOp(a, 1, 5)), {a}, 1, 5, false},  // max
      {NodePtr(new tavrin::CmpNodeOp(a, b, -1, false)), {a, b}, -1, 0, true},  // lt
      {NodePtr(new tavrin::CmpNodeOp(a, b, -1, true)), {a, b}, -1, 1, true},   // ge
      {NodePtr(new tavrin::CmpNodeOp(a, b, 0, true)), {a, b}, 0, 1, true},     // ne
  };
  for(const Case& c : cases) {
    std::uint64_t expected = tavrin::hashValue(std::string("none"));
    tavrin::hashCombine(expected, c.node->type());
    tavrin::hashCombine(expected, ElementType::float32);
    for(const NodePtr& child : c.children)
      tavrin::hashCombine(expected, child->hash());
    tavrin::hashCombine(expected, c.first);
    if(c.secondIsBool)
      tavrin::hashCombine(expected, c.second != 0);
    else
      tavrin::hashCombine(expected, c.second);
    EXPECT_EQ(c.node->hash(), expected) << c.node->type();
  }
  // Plain classes keep their one type hash: a second class in between changes nothing.
  auto p1 = NodePtr(new tavrin::PlusNodeOp(a, b));
  auto m = NodePtr(new tavrin::MinusNodeOp(a, b));
  auto p2 = NodePtr(new tavrin::PlusNodeOp(a, b));
  EXPECT_EQ(p1->hash(), p2->hash());
  EXPECT_NE(p1->hash(), m->hash());
  std::uint64_t plus = tavrin::hashValue(std::string("none"));
  tavrin::hashCombine(plus, std::string("+"));
  tavrin::hashCombine(plus, ElementType::float32);
  tavrin::hashCombine(plus, a->hash());
  tavrin::hashCombine(plus, b->hash());
  EXPECT_EQ(p2->hash(), plus);
}

// A view keeps its tensor while the child's tensor stays, and follows the child's next one,
// at offset 0 and past it.
TEST(ViewNode, KeepsItsTensorUntilTheChildsChanges) {
  auto graph = qn::test::cpuGraph(false);
  auto x = graph->constant({2, 3}, inits::fromValue(1.f));
  auto whole = tavrin::reshape(x, {3, 2});
  auto row = tavrin::sliceView(x, 0, {1, 2});
  graph->forward();

  const auto follows = [&](const NodePtr& view, int offset) {
    ASSERT_TRUE(view->val());
    EXPECT_EQ(view->val()->data<float>(), x->val()->data<float>() + offset);
  };
  const tavrin::TensorPtr first = whole->val();
  const tavrin::TensorPtr firstRow = row->val();
  EXPECT_EQ(whole->val().get(), first.get());
  EXPECT_EQ(row->val().get(), firstRow.get());
  EXPECT_EQ(whole->val()->shape(), tavrin::Shape({3, 2}));
  EXPECT_EQ(row->val()->shape(), tavrin::Shape({1, 3}));
  follows(whole, 0);
  follows(row, 3);

  // The child's value replaced without the views asked in between.
  const tavrin::TensorPtr old = x->val();
  x->val() = nullptr;
  graph->allocateForward(x);
  ASSERT_NE(x->val().get(), old.get());
  EXPECT_NE(whole->val().get(), first.get());
  follows(whole, 0);
  follows(row, 3);

  // The child without a value: so are the views; then a value again.
  x->val() = nullptr;
  EXPECT_FALSE(whole->val());
  EXPECT_FALSE(row->val());
  graph->allocateForward(x);
  follows(whole, 0);
  follows(row, 3);
}

}  // namespace
