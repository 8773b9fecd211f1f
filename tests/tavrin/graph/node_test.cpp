// The node interface and the operator bases: hashes, equality, element types, debug texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <utility>

#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/node.h"
#include "tests/support/fatal.h"
#include "tests/support/test_nodes.h"
#include "tests/tavrin/graph/graph_test_util.h"

namespace {

using qn::test::fatalMessage;
using tavrin::ElementType;
using tavrin::NodePtr;
namespace inits = tavrin::inits;

// Reference values of 64-bit FNV-1a and of the combining step, computed independently.
TEST(NodeHash, FnvAndCombineVectors) {
  // These constants pin the hash exactly. A change to the byte order, the width hashed or the
  // handling of a type shows up here, even if hashes still agree with each other within one run.
  EXPECT_EQ(tavrin::hashValue(std::string()), 0xcbf29ce484222325ULL);
  EXPECT_EQ(tavrin::hashValue(std::string("a")), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(tavrin::hashValue(std::string("foobar")), 0x85944171f73967e8ULL);
  EXPECT_EQ(tavrin::hashValue(0.0f), 0x4d25767f9dce13f5ULL);
  // The two zeros compare equal but differ in their sign bit, so hashing the raw bits would
  // separate equal values.
  EXPECT_EQ(tavrin::hashValue(-0.0f), 0x4d25767f9dce13f5ULL);  // -0 hashes as +0
  EXPECT_EQ(tavrin::hashValue(1.5f), 0x4a98c77f9ba36558ULL);
  EXPECT_EQ(tavrin::hashValue(true), 0xaf63bc4c8601b62cULL);
  EXPECT_EQ(tavrin::hashValue(false), 0xaf63bd4c8601b7dfULL);
  // The same number 7 hashes differently as a 32-bit and as a 64-bit integer, since the width of
  // the type takes part. Changing a field's integer type therefore changes the hashes built from
  // it.
  EXPECT_EQ(tavrin::hashValue(std::int32_t{7}), 0x6d3572669b2cde42ULL);
  EXPECT_EQ(tavrin::hashValue(std::uint64_t{7}), 0x4bd7a317074c5b62ULL);
  EXPECT_EQ(tavrin::hashValue(ElementType::float32), 0x4226ca3743ac5cadULL);

  // Each step folds a value into the running seed, so the result depends on the order. This chain
  // starts as a node's structural hash does: name, type, value type.
  std::uint64_t seed = tavrin::hashValue(std::string("none"));
  EXPECT_EQ(seed, 0x3c0d17bad169557bULL);
  tavrin::hashCombine(seed, std::string("dot"));
  EXPECT_EQ(seed, 0xe0f54b067032d30cULL);
  tavrin::hashCombine(seed, ElementType::float32);
  EXPECT_EQ(seed, 0x57439593fa979d25ULL);

  // From a zero seed, combining adds 0x9e3779b9 to the value's hash: 0x4a98c77f9ba36558 becomes
  // 0x4a98c78039dadf11 for 1.5f.
  std::uint64_t a = 0, b = 0;
  tavrin::hashCombine(a, 1.5f);
  tavrin::hashCombine(b, -0.0f);
  EXPECT_EQ(a, 0x4a98c78039dadf11ULL);
  EXPECT_EQ(b, 0x4d2576803c058daeULL);
}

// Each test gets a new training graph, so node ids start again and the labels can be compared as
// fixed text.
class NodeBases : public ::testing::Test {
protected:
  std::shared_ptr<tavrin::ExpressionGraph> graph = qn::test::cpuGraph(false);
  // Two calls with the same arguments still give nodes with different hashes. The test that swaps
  // the children depends on this.
  NodePtr constant(ElementType type = ElementType::float32) {
    return graph->constant({2, 2}, inits::fromValue(1.f), type);
  }
};

// The structural hash is name, type, value type and the children's hashes, in that order.
TEST_F(NodeBases, HashIsStructuralAndEqualityIsById) {
  auto a = constant();
  auto b = constant();
  // The sums are built directly with new, so s1 and s2 are surely two objects and their equality
  // cannot come from comparing pointers.
  auto s1 = NodePtr(new qn::test::SumNodeOp({a, b}));
  auto s2 = NodePtr(new qn::test::SumNodeOp({a, b}));
  auto swapped = NodePtr(new qn::test::SumNodeOp({b, a}));

  // An unnamed node hashes the name "none". The expected value is rebuilt step by step, so a
  // change in the order of the fields fails here.
  std::uint64_t expected = tavrin::hashValue(std::string("none"));
  tavrin::hashCombine(expected, std::string("testSum"));
  tavrin::hashCombine(expected, ElementType::float32);
  tavrin::hashCombine(expected, a->hash());
  tavrin::hashCombine(expected, b->hash());
  // One more float follows the children's hashes. Without this step the expected value would not
  // match.
  tavrin::hashCombine(expected, 0.0f);
  EXPECT_EQ(s1->hash(), expected);
  EXPECT_EQ(s1->hash(), s2->hash());
  // The children are folded in one after the other, so the same two in reverse order give another
  // hash, even for a sum.
  EXPECT_NE(s1->hash(), swapped->hash());

  EXPECT_TRUE(s1->equal(s2));
  EXPECT_FALSE(s1->equal(swapped));

  // Children are compared by id: distinct children that carry the same ids compare equal, the
  // same children under other ids do not.
  auto c = constant();
  auto d = constant();
  // Overwriting the ids makes c and d look like a and b to equal(), though they are other objects.
  c->setId(a->getId());
  d->setId(b->getId());
  EXPECT_TRUE(s1->equal(NodePtr(new qn::test::SumNodeOp({c, d}))));
  d->setId(a->getId() + 100);
  EXPECT_FALSE(s1->equal(NodePtr(new qn::test::SumNodeOp({c, d}))));
}

TEST_F(NodeBases, CommonTypeMessages) {
  auto f = constant();
  auto i = constant(ElementType::int8);
  // The first child sets the type the others are measured against, so an empty list has nothing to
  // return and is fatal.
  EXPECT_EQ(fatalMessage([&] { tavrin::NaryNodeOp::commonType({}); }), "NaryNodeOp has no children");
  // The index in the message counts from zero: the int8 child is third in the list and is reported
  // as child 2.
  EXPECT_EQ(fatalMessage([&] {
              tavrin::NaryNodeOp::commonType({f, f, i});
            }),
            "Child 2 has different type (first: float32 != child: int8)");
  // Here the check runs while the node is being constructed, so a sum with mixed types never comes
  // into being.
  EXPECT_EQ(fatalMessage([&] {
              qn::test::SumNodeOp({f, i});
            }),
            "Child 1 has different type (first: float32 != child: int8)");
  EXPECT_EQ(tavrin::NaryNodeOp::commonType({i, i}), ElementType::int8);
  // The two-child form, which element-wise nodes use.
  EXPECT_EQ(fatalMessage([&] { tavrin::NaryNodeOp::commonType(f, i); }),
            "Child 1 has different type (first: float32 != child: int8)");
  EXPECT_EQ(tavrin::NaryNodeOp::commonType(i, i), ElementType::int8);
}

// Operation lists keep their order, copies and moves across the switch from inline storage to
// the heap (more than three operations).
TEST(NodeOpsList, OrderSurvivesGrowthCopyAndMove) {
  // Lengths 0 to 7 cover the empty list, inline storage up to three and the heap from four on.
  for(int n = 0; n <= 7; ++n) {
    // The operations hold a reference to trace, so it is declared before the lists and outlives
    // them. The index is captured by value, because the loop variable changes and then goes away.
    std::string trace;
    tavrin::NodeOps ops;
    for(int i = 0; i < n; ++i)
      ops.push_back([&trace, i] { trace += static_cast<char>('a' + i); });
    const std::string expected = std::string("abcdefg").substr(0, n);
    ASSERT_EQ(ops.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(ops.empty(), n == 0);

    // The copy is taken before the move, since ops may not be relied on to hold anything
    // afterwards.
    tavrin::NodeOps copy = ops;
    tavrin::NodeOps moved = std::move(ops);
    for(const tavrin::NodeOps* list : {&copy, &moved}) {
      trace.clear();
      for(const auto& op : *list)
        op();
      EXPECT_EQ(trace, expected) << n;
    }
    if(n > 0) {
      // Replaces the last operation through the index operator. For n = 4 the expected trace goes
      // from "abcd" to "abcz", which shows that the neighbours are untouched.
      moved[n - 1] = [&trace] { trace += 'z'; };
      trace.clear();
      for(int i = 0; i < n; ++i)
        moved[i]();
      EXPECT_EQ(trace, expected.substr(0, n - 1) + "z") << n;
    }
  }

  int count = 0;
  // Five copies of one callable share the same counter and add 5. The four listed ones add 10 +
  // 100 + 1000 + 10000 = 11110, so the total is 11115 only if each operation runs exactly once.
  const tavrin::NodeOps repeated(5, [&count] { ++count; });
  const tavrin::NodeOps listed{[&count] { count += 10; }, [&count] { count += 100; }, [&count] { count += 1000; },
                               [&count] { count += 10000; }};
  EXPECT_EQ(repeated.size(), 5u);
  EXPECT_EQ(listed.size(), 4u);
  for(const auto* list : {&repeated, &listed})
    for(const auto& op : *list)
      op();
  EXPECT_EQ(count, 11115);
}

TEST_F(NodeBases, FlagsFollowTheChildren) {
  auto trainable = graph->param("w", {2, 2}, inits::fromValue(1.f));
  auto fixed = constant();
  // One trainable child is enough to make the sum trainable.
  EXPECT_TRUE(NodePtr(new qn::test::SumNodeOp({fixed, trainable}))->trainable());
  EXPECT_FALSE(NodePtr(new qn::test::SumNodeOp({fixed, fixed}))->trainable());
  EXPECT_FALSE(NodePtr(new qn::test::SumNodeOp({fixed, trainable}))->memoize());  // training graph
  // The flag is set on both children before a new sum is built, and that sum then takes it over
  // from them.
  fixed->setMemoize(true);
  trainable->setMemoize(true);
  EXPECT_TRUE(NodePtr(new qn::test::SumNodeOp({fixed, trainable}))->memoize());
}

// Formats a pointer as a stream does, which is the form graphviz() uses to identify nodes.
std::string address(const void* p) {
  std::ostringstream out;
  out << p;
  return out.str();
}

TEST_F(NodeBases, LabelAndGraphviz) {
  auto a = constant();
  auto s = qn::test::sum({a});
  // The first number is the node's id, counted from 0 in this new graph. The second is 1 for the
  // trainable parameter further down and 0 for these nodes.
  EXPECT_EQ(a->label(), "<const (0/0)>");
  EXPECT_EQ(s->label(), "<testSum (1/0)>");
  s->setName("");
  EXPECT_EQ(s->label(), "<testSum<br/>\"\" (1/0)>");
  s->setName("x");
  EXPECT_EQ(s->label(), "<testSum<br/>\"x\" (1/0)>");

  const std::string na = address(a.get()), ns = address(s.get());
  // The node's own line comes first, then an edge that runs from the child to this node, and an
  // empty line closes the text.
  EXPECT_EQ(s->graphviz(), "\"" + ns + "\" [shape=\"box\", label=<testSum<br/>\"x\" (1/0)>, style=\"filled\", "
                               "penwidth=1, fillcolor=\"orange\"];\n\"" + na + "\" -> \"" + ns + "\";\n\n");
  // A node without children counts as a checkpoint from the start, hence the diamond shape.
  // Marking it explicitly below changes the pen width from 1 to 3.
  EXPECT_TRUE(a->isCheckpoint());  // no children
  EXPECT_EQ(a->graphviz(), "\"" + na + "\" [shape=\"diamond\", label=<const (0/0)>, style=\"filled\", "
                               "penwidth=1, fillcolor=\"white\"];\n\n");
  a->markCheckpoint();
  EXPECT_NE(a->graphviz().find("penwidth=3, "), std::string::npos);

  auto p = graph->param("w", {2, 2}, inits::fromValue(1.f));
  EXPECT_EQ(p->label(), "<param<br/>\"w\" (2/1)>");
  EXPECT_NE(p->graphviz().find("shape=\"hexagon\""), std::string::npos);
  EXPECT_NE(p->graphviz().find("fillcolor=\"orangered\""), std::string::npos);
}

// Counts the calls and ignores their arguments, so a test sees only whether a node started or
// stopped its recorder.
class CountingRecorder : public tavrin::NodeRecorder {
public:
  void start(std::uint64_t) override { ++starts; }
  void stop(std::uint64_t, bool) override { ++stops; }
  int starts = 0;
  int stops = 0;
};

TEST_F(NodeBases, RecorderAndBackwardOps) {
  auto a = constant();
  auto s = NodePtr(new qn::test::SumNodeOp({a}));
  auto recorder = std::make_shared<CountingRecorder>();
  s->setRecorder(recorder, 1, false);
  s->backward();  // stop flag false: backward does not stop
  EXPECT_EQ(recorder->starts, 1);
  EXPECT_EQ(recorder->stops, 0);

  // Leaves ignore recorders.
  a->setRecorder(recorder, 1, true);
  // The leaf has a recorder with the stop flag set, and still the start count stays at 1.
  a->forward();
  EXPECT_EQ(recorder->starts, 1);

  // Operation i runs only when child i is trainable.
  auto w = graph->param("w", {2, 2}, inits::fromValue(1.f));
  NodePtr hold(new qn::test::SumNodeOp({a, w}));
  // runBackwardOps is reached through the concrete Node class, hence the cast. The raw pointer
  // owns nothing and is valid only while hold keeps the node alive.
  auto* node = static_cast<tavrin::Node*>(hold.get());
  int ran = 0;
  // The weights 1 and 10 tell which operations ran: 10 means only that of the trainable w, 1 only
  // that of the constant, 11 both.
  node->runBackwardOps({[&] { ran += 1; }, [&] { ran += 10; }});
  EXPECT_EQ(ran, 10);
}

}  // namespace
