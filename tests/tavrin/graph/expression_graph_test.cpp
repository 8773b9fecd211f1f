// Node registration, the node cache, forward evaluation and the workspace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavrin/common/logging.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/tensors/allocator.h"
#include "tests/support/capture_stderr.h"
#include "tests/support/fatal.h"
#include "tests/support/test_nodes.h"
#include "tests/tavrin/graph/graph_test_util.h"

namespace {

using qn::test::fatalMessage;
using qn::test::sum;
using qn::test::values;
using tavrin::ElementType;
using tavrin::NodePtr;
namespace inits = tavrin::inits;

TEST(GraphRegistration, EqualNodesMergeWithinOneBuild) {
  auto graph = qn::test::cpuGraph(false);
  auto a = graph->constant({2}, inits::fromValue(1.f));
  auto b = graph->constant({2}, inits::fromValue(2.f));
  EXPECT_EQ(a->getId(), 0u);
  EXPECT_EQ(b->getId(), 1u);

  auto s = sum({a, b});
  EXPECT_EQ(s->getId(), 2u);
  EXPECT_EQ(sum({a, b}).get(), s.get());       // merged: no id used
  EXPECT_NE(sum({a, b}, 1.f).get(), s.get());  // another attribute
  EXPECT_EQ(sum({b, a})->getId(), 4u);

  // Two equal constants never merge.
  auto c = graph->constant({2}, inits::fromValue(1.f));
  EXPECT_NE(c.get(), a.get());

  graph->forward();
  EXPECT_EQ(values(s->val()), (std::vector<float>{3.f, 3.f}));
  EXPECT_NE(sum({a, b}).get(), s.get());  // evaluated: registered anew

  graph->clear();
  auto d = graph->constant({2}, inits::fromValue(1.f));
  EXPECT_EQ(d->getId(), 0u);
  EXPECT_NE(sum({a, b}).get(), s.get());
}

// A build of thousands of nodes: every one is still found when an equal one is registered, also
// after the node table grew, and colliding hashes keep apart.
TEST(GraphRegistration, LargeBuildsMergeEveryEqualNode) {
  auto graph = qn::test::cpuGraph(false);
  auto a = graph->constant({2}, inits::fromValue(1.f));
  std::vector<NodePtr> nodes;
  for(int i = 0; i < 5000; ++i)
    nodes.push_back(sum({a}, static_cast<float>(i), /*forcedHash=*/i % 3 == 0 ? 77 : 0));
  for(int i = 0; i < 5000; ++i)
    ASSERT_EQ(sum({a}, static_cast<float>(i), i % 3 == 0 ? 77 : 0).get(), nodes[i].get()) << i;
  EXPECT_EQ(nodes.back()->getId(), 5000u);
  graph->forward();
  EXPECT_EQ(values(nodes[4999]->val()), (std::vector<float>{5000.f, 5000.f}));
  // The table is empty again once the tape has run.
  EXPECT_NE(sum({a}, 3.f, 77).get(), nodes[3].get());
}

TEST(GraphRegistration, MemoizedNodesSurviveClear) {
  auto graph = qn::test::cpuGraph(true);
  auto c = graph->constant({4}, inits::fromValue(2.f));
  c->setMemoize(true);
  auto m = sum({c}, 1.f);
  EXPECT_TRUE(m->memoize());
  graph->forward();

  graph->clear();
  // The workspace is reused: a new node there must not disturb the memoized values.
  auto x = graph->constant({4}, inits::fromValue(7.f));
  graph->forward();
  EXPECT_EQ(values(c->val()), std::vector<float>(4, 2.f));
  EXPECT_EQ(values(m->val()), std::vector<float>(4, 3.f));

  graph->clear();
  auto again = sum({c}, 1.f);
  EXPECT_EQ(again.get(), m.get());
  EXPECT_NE(sum({c}, 5.f).get(), m.get());
  graph->forward();
  EXPECT_EQ(values(again->val()), std::vector<float>(4, 3.f));
}

TEST(GraphRegistration, CollidingMemoizedHashesStayApart) {
  auto graph = qn::test::cpuGraph(true);
  auto c = graph->constant({2}, inits::fromValue(1.f));
  c->setMemoize(true);
  const std::uint64_t collision = 42;
  auto first = sum({c}, 1.f, collision);
  auto second = sum({c}, 2.f, collision);
  ASSERT_NE(first.get(), second.get());
  graph->forward();
  EXPECT_EQ(values(first->val()), std::vector<float>(2, 2.f));
  EXPECT_EQ(values(second->val()), std::vector<float>(2, 3.f));

  graph->clear();
  EXPECT_EQ(sum({c}, 2.f, collision).get(), second.get());
  EXPECT_EQ(sum({c}, 1.f, collision).get(), first.get());
}

// In an inference graph an intermediate node dies after its last consumer ran, and the next
// node takes its block; a training graph keeps every input.
TEST(GraphEvaluation, InferenceReleasesChildrenAndReusesTheirMemory) {
  struct Case {
    bool inference;
    std::size_t childrenLeft;
    std::ptrdiff_t lastOffset;  // of the last node's block from the first node's
  };
  for(const Case& k : {Case{true, 0, 256}, Case{false, 1, 768}}) {
    SCOPED_TRACE(k.inference);
    auto graph = qn::test::cpuGraph(k.inference);
    auto a = graph->constant({4}, inits::fromValue(1.f));
    auto z = sum({sum({a}, 1.f)}, 1.f);  // the inner node is held by z alone
    auto w = sum({z}, 1.f);
    graph->forward();
    EXPECT_EQ(z->children().size(), k.childrenLeft);
    EXPECT_EQ(static_cast<char*>(w->val()->data()) - static_cast<char*>(a->val()->data()), k.lastOffset);
    EXPECT_EQ(values(w->val()), std::vector<float>(4, 4.f));
  }
}

TEST(GraphEvaluation, DeallocatedChild) {
  auto graph = qn::test::cpuGraph(true);
  auto a = graph->constant({2}, inits::fromValue(1.f));
  graph->forward();
  a->free();
  auto s = sum({a});
  EXPECT_EQ(fatalMessage([&] { graph->forward(); }), "De-allocated child 0 const of 1 testSum");
}

TEST(GraphEvaluation, FailedForwardClearsTheGraph) {
  auto graph = qn::test::cpuGraph(true);
  auto w = graph->param("w", {2}, inits::fromValue(3.f));
  auto a = graph->constant({2}, inits::fromValue(1.f));
  auto bad = sum({a}, 0.f, 0, true);
  auto after = sum({bad});
  EXPECT_EQ(fatalMessage([&] { graph->forward(); }), "Test node 2 fails on purpose");

  // Nothing of the failed build is run again; ids restart and the parameter keeps its value.
  auto b = graph->constant({2}, inits::fromValue(2.f));
  EXPECT_EQ(b->getId(), 0u);
  auto good = sum({b, graph->param("w", {2}, inits::fromValue(0.f))});
  graph->forward();
  EXPECT_EQ(values(good->val()), std::vector<float>(2, 5.f));
  EXPECT_FALSE(after->val());
}

// A parameter that fails is dropped with its build, so later builds of the graph run again, with
// or without a clear in between: one created after the parameter block was laid out (it never
// gets a value), and one whose initializer fails.
TEST(GraphEvaluation, AFailedParameterDoesNotFailLaterEvaluations) {
  struct Case {
    const char* name;
    std::string message;
  };
  const Case cases[] = {
      {"late", "Parameters should be allocated by their graph. Parameter late was not"},
      {"broken", "Initializer fails on purpose"},
  };
  for(const Case& k : cases) {
    for(bool clearFirst : {false, true}) {
      SCOPED_TRACE(std::string(k.name) + (clearFirst ? " with clear" : ""));
      auto graph = qn::test::cpuGraph(true);
      graph->param("w", {2}, inits::fromValue(3.f));
      if(std::string(k.name) == "broken") {
        graph->param("broken", {2},
                     inits::fromLambda([](tavrin::TensorPtr) { ABORT("Initializer fails on purpose"); }));
      } else {
        graph->forward();
        graph->param("late", {2}, inits::fromValue(1.f));
      }
      EXPECT_EQ(fatalMessage([&] { graph->forward(); }), k.message);
      if(clearFirst)
        graph->clear();
      for(int round = 0; round < 2; ++round) {
        auto good = sum({graph->param("w", {2}, inits::fromValue(0.f))}, 1.f);
        const std::string message = fatalMessage([&] { graph->forward(); });
        EXPECT_EQ(message, "(no fatal check)") << "round " << round;
        if(good->val()) {
          EXPECT_EQ(values(good->val()), std::vector<float>(2, 4.f));
        }
        graph->clear();
      }
    }
  }
}

TEST(GraphEvaluation, MemoizedNodeClearedBeforeItRanIsBuiltAgain) {
  auto graph = qn::test::cpuGraph(true);
  auto c = graph->constant({2}, inits::fromValue(1.f));
  c->setMemoize(true);
  graph->forward();
  auto m = sum({c}, 1.f);
  graph->clear();  // m never ran
  auto again = sum({c}, 1.f);
  EXPECT_NE(again.get(), m.get());
  graph->forward();
  EXPECT_EQ(values(again->val()), std::vector<float>(2, 2.f));
}

TEST(GraphEvaluation, DebugLines) {
  tavrin::initLoggers();
  auto graph = qn::test::cpuGraph(true);
  auto a = graph->constant({2}, inits::fromValue(1.f));
  a->debug("the constant");
  qn::test::CaptureStderr err;
  graph->forward();
  const std::string text = err.text();
  EXPECT_NE(text.find("Debug: the constant op=const"), std::string::npos) << text;
  EXPECT_NE(text.find(a->val()->debug()), std::string::npos) << text;
}

TEST(GraphWorkspace, ReservesWholeSteps) {
  tavrin::initLoggers();
  struct Case {
    std::uint64_t megabytes;
    int reserved;
  };
  for(const Case& k : {Case{0, 128}, Case{1, 128}, Case{128, 128}, Case{129, 256}, Case{512, 512}, Case{513, 640}}) {
    SCOPED_TRACE(k.megabytes);
    auto graph = qn::test::cpuGraph(true);
    qn::test::CaptureStderr err;
    graph->reserveWorkspaceMB(k.megabytes);
    EXPECT_NE(
        err.text().find("[memory] Extending reserved space to " + std::to_string(k.reserved) + " MB (device cpu0)"),
        std::string::npos)
        << err.text();
  }
}

// A size whose bytes do not fit in 64 bits would wrap around to a small reservation.
TEST(GraphWorkspace, RefusesASizeBeyondTheAddressSpace) {
  struct Case {
    std::uint64_t megabytes;
    std::string message;
  };
  const Case cases[] = {
      {std::uint64_t{1} << 44, "Cannot reserve a workspace of 17592186044416 MB: more than the address space"},
      {UINT64_MAX, "Cannot reserve a workspace of 18446744073709551615 MB: more than the address space"},
      {(std::uint64_t{1} << 44) - 1, "[memory] Cannot reserve 18446744073708503039 bytes: more than the address space"},
  };
  for(const Case& k : cases) {
    SCOPED_TRACE(k.megabytes);
    auto graph = qn::test::cpuGraph(true);
    EXPECT_EQ(fatalMessage([&] { graph->reserveWorkspaceMB(k.megabytes); }), k.message);
    EXPECT_EQ(graph->allocator()->size(), 0u);
  }
}

// A node whose 32-bit element count wraps to a small positive one gets no value of that size.
TEST(GraphWorkspace, RefusesANodeOfMoreThan2147483647Elements) {
  auto graph = qn::test::cpuGraph(true);
  auto huge = graph->constant({65536, 65537}, inits::fromValue(1.f));
  EXPECT_EQ(fatalMessage([&] { graph->forward(); }),
            "Shape shape=65536x65537 size=4295032832 has more than 2147483647 elements");
  EXPECT_FALSE(huge->val());
}

TEST(GraphSetup, DefaultTypeAndDevice) {
  auto graph = std::make_shared<tavrin::ExpressionGraph>(true);
  graph->setDefaultElementType(ElementType::float16);
  graph->setDefaultElementType(ElementType::float32);
  EXPECT_EQ(fatalMessage([&] { graph->params(); }), "No parameter object has been created");
  graph->setDevice();
  auto backend = graph->backend();
  graph->setDevice();
  EXPECT_EQ(graph->backend(), backend);
  graph->setDefaultElementType(ElementType::float32);
  EXPECT_EQ(fatalMessage([&] { graph->setDefaultElementType(ElementType::float16); }),
            "Parameter objects already exist, cannot change default type from float32 to float16");
}

TEST(GraphSetup, IndicesShapes) {
  auto graph = qn::test::cpuGraph(true);
  auto flat = graph->indices({3, 1, 2});
  EXPECT_EQ(flat->shape(), tavrin::Shape({3}));
  EXPECT_EQ(flat->valueType(), ElementType::uint32);
  auto like = graph->constant({2, 5, 4}, inits::fromValue(0.f));
  EXPECT_EQ(graph->indices({3, 1}, like, -2)->shape(), tavrin::Shape({1, 2, 1}));
  EXPECT_EQ(graph->indices({}, like, 0)->shape(), tavrin::Shape({0, 1, 1}));
  graph->forward();
  std::vector<std::uint32_t> got;
  flat->val()->get(got);
  EXPECT_EQ(got, (std::vector<std::uint32_t>{3, 1, 2}));
}

}  // namespace
