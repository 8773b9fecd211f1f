// Named parameters: creation, look-up, namespaces, their memory block and their failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavrin/common/logging.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/parameters.h"
#include "tavrin/tensors/tensor_allocator.h"
#include "tests/support/capture_stderr.h"
#include "tests/support/fatal.h"
#include "tests/support/test_nodes.h"
#include "tests/tavrin/graph/graph_test_util.h"

namespace {

using qn::test::fatalMessage;
using qn::test::values;
using tavrin::ElementType;
using tavrin::NodePtr;
using tavrin::Shape;
namespace inits = tavrin::inits;

TEST(Parameters, CreateAndFindAgain) {
  auto graph = qn::test::cpuGraph(true);
  auto w = graph->param("W", {2, 3}, inits::fromValue(1.f));
  EXPECT_EQ(w->type(), "param");
  EXPECT_EQ(w->name(), "W");
  EXPECT_TRUE(w->trainable());
  EXPECT_TRUE(w->memoize());  // inference graph
  // Same name and shape, so the existing node comes back. The last argument, true, marks it as
  // fixed, which is why trainable() turns false on the node already held in w.
  EXPECT_EQ(graph->param("W", {2, 3}, inits::fromValue(5.f), true).get(), w.get());
  EXPECT_FALSE(w->trainable());  // follows the latest call
  EXPECT_EQ(graph->get("W").get(), w.get());
  // An unknown name gives a null node and no fatal error.
  EXPECT_FALSE(graph->get("V"));
  EXPECT_EQ(graph->params()->size(), 1u);

  graph->forward();
  EXPECT_EQ(values(w->val()), std::vector<float>(6, 1.f));  // the second initializer is ignored

  auto training = qn::test::cpuGraph(false);
  // In a training graph parameters are not memoized.
  EXPECT_FALSE(training->param("W", {1}, inits::fromValue(0.f))->memoize());
}

TEST(Parameters, Namespaces) {
  auto graph = qn::test::cpuGraph(true);
  graph->setParamNamespace("S");
  auto w = graph->param("W", {2}, inits::fromValue(1.f));
  struct Case {
    const char* asked;
    bool found;
  };
  // get() puts the current namespace in front of the name asked for. "W" becomes "S::W" and is
  // found, while "S::W" becomes "S::S::W" and is not.
  for(const Case& k : {Case{"W", true}, Case{"S::W", false}}) {
    SCOPED_TRACE(k.asked);
    EXPECT_EQ(static_cast<bool>(graph->get(k.asked)), k.found);
  }
  EXPECT_EQ(w->name(), "S::W");
  // findParams() takes the full name and adds no namespace, unlike get().
  EXPECT_EQ(graph->findParams("S::W", ElementType::float32, true).first.get(), w.get());
  graph->setParamNamespace("");
  EXPECT_EQ(graph->get("S::W").get(), w.get());
}

TEST(Parameters, FindByType) {
  auto graph = qn::test::cpuGraph(true);
  auto h = graph->param("h", {2}, inits::fromValue(1.f), ElementType::float16);
  // A request that names no type accepts the float16 parameter as it is. Naming float32 explicitly
  // is fatal, as the Messages test shows.
  EXPECT_EQ(h->valueType(), ElementType::float16);
  // Without a type, any object holding the name answers; with one, only that type's object.
  EXPECT_EQ(graph->param("h", {2}, inits::fromValue(1.f)).get(), h.get());
  EXPECT_EQ(graph->findParams("h", ElementType::float32, false).first.get(), h.get());
  // The name is missing, but h has already created the float16 object. The pair therefore has a
  // null node and a usable object, into which a new parameter of that type could go.
  auto [none, object] = graph->findParams("x", ElementType::float16, false);
  EXPECT_FALSE(none);
  EXPECT_EQ(object->acceptedElementType(), ElementType::float16);
  // No int8 parameter was created, so there is no object for that type either.
  EXPECT_FALSE(graph->findParams("x", ElementType::int8, true).second);
}

TEST(Parameters, Messages) {
  auto graph = qn::test::cpuGraph(true);
  graph->param("W", {2, 3}, inits::fromValue(1.f));
  graph->param("h", {2}, inits::fromValue(1.f), ElementType::float16);
  // Once a graph is flagged as reloaded, a name it does not know is an error and no longer creates
  // a parameter.
  auto reloaded = qn::test::cpuGraph(true);
  reloaded->setReloadedFlag(true);

  auto node = graph->get("W");
  // This object accepts int8 only, while the node taken from the graph is float32, so add() must
  // refuse it.
  auto object = std::make_shared<tavrin::Parameters>(ElementType::int8);

  struct Case {
    std::function<void()> call;
    const char* message;
  };
  // The lambdas capture by reference and run only in the loop below, so the graphs, node and
  // object must stay alive until then. "specified" in the messages tells whether the caller passed
  // a type or left it to the default.
  const Case cases[] = {
      {[&] {
         graph->param("W", {3, 2}, inits::fromValue(1.f));
       },
       "Requested shape shape=3x2 size=6 for existing parameter 'W' does not match original shape shape=2x3 size=6"},
      {[&] { graph->param("h", {2}, inits::fromValue(1.f), ElementType::float32); },
       "Parameter with name 'h' already exists and has type float16"},
      {[&] { reloaded->param("new", {2}, inits::fromValue(1.f)); },
       "Graph was reloaded and parameter 'new' with type float32 (specified: false) is newly created"},
      {[&] { reloaded->param("new", {2}, inits::fromValue(1.f), ElementType::int8); },
       "Graph was reloaded and parameter 'new' with type int8 (specified: true) is newly created"},
      {[&] { object->add(node, "W"); },
       "Requested parameter type (float32) is different from chosen parameter type (int8)"},
      {[&] { graph->params()->add(node, "W"); }, "Parameter 'W' already exists"},
  };
  for(const Case& k : cases)
    EXPECT_EQ(fatalMessage(k.call), k.message);
}

// One exact reservation, laid out by name whatever the creation order.
TEST(Parameters, OneBlockInNameOrder) {
  // The reservation is reported through the loggers, so they must exist before the forward pass
  // whose output is captured.
  tavrin::initLoggers();
  auto graph = qn::test::cpuGraph(true);
  // b is created before a on purpose, so that creation order and name order differ.
  auto b = graph->param("b", {2, 3}, inits::fromValue(2.f));
  auto a = graph->param("a", {2, 3}, inits::fromValue(1.f));
  auto c = graph->param("c", {70}, inits::fromValue(3.f));  // 280 bytes: two alignment units
  // Sizes are rounded up to units of 256 bytes: a and b need 24 bytes each and take 256, c needs
  // 280 and takes 512, which makes 1024.
  EXPECT_EQ(graph->params()->capacityNeeded(std::make_shared<tavrin::TensorAllocator>(graph->backend())), 1024u);
  // The capture must start before forward(), which is where the block is reserved.
  qn::test::CaptureStderr err;
  graph->forward();
  EXPECT_NE(err.text().find("[memory] Reserving 1024 B, device cpu0"), std::string::npos) << err.text();

  auto* base = static_cast<char*>(a->val()->data());
  // By name, a starts at 0, b at 256 and c at 512, and c's two units end at 1024.
  EXPECT_EQ(static_cast<char*>(b->val()->data()) - base, 256);
  EXPECT_EQ(static_cast<char*>(c->val()->data()) - base, 512);
  // vals() spans the whole block with its padding: 1024 / 4 = 256 elements, though the three
  // parameters hold only 6 + 6 + 70 = 82 values.
  EXPECT_EQ(graph->params()->vals()->size(), 256u);  // 1024 bytes of float32
  EXPECT_EQ(values(c->val()), std::vector<float>(70, 3.f));

  // The block is fixed now: a later parameter gets no value.
  graph->param("d", {2}, inits::fromValue(1.f));
  // Creating d succeeds; the failure comes only when the next pass needs its value.
  EXPECT_EQ(fatalMessage([&] { graph->forward(); }),
            "Parameters should be allocated by their graph. Parameter d was not");
}

TEST(Parameters, CopyParamsAcrossNamespaces) {
  auto from = qn::test::cpuGraph(true);
  from->setParamNamespace("S");
  from->param("x", {2}, inits::fromVector(std::vector<float>{1.f, 2.f}));
  from->param("y", {1, 3}, inits::fromVector(std::vector<float>{3.f, 4.f, 5.f}));
  // The source must have run, because copying needs the values and not just the names and shapes.
  from->forward();

  for(const std::string ns : {"", "T"}) {
    SCOPED_TRACE(ns);
    auto to = qn::test::cpuGraph(true);
    to->setParamNamespace(ns);
    // The source prefix "S::" is dropped and the target's own namespace takes its place, so S::x
    // becomes x or T::x. The values can be read without a forward pass on the target, so the copy
    // also gives the parameters their memory.
    to->copyParams(from);
    const std::string prefix = ns.empty() ? "" : ns + "::";
    auto x = to->findParams(prefix + "x", ElementType::float32, true).first;
    auto y = to->findParams(prefix + "y", ElementType::float32, true).first;
    ASSERT_TRUE(x && y);
    EXPECT_EQ(y->shape(), Shape({1, 3}));
    EXPECT_EQ(values(x->val()), (std::vector<float>{1.f, 2.f}));
    EXPECT_EQ(values(y->val()), (std::vector<float>{3.f, 4.f, 5.f}));
  }
}

TEST(Parameters, ZeroGradsAndClear) {
  auto graph = qn::test::cpuGraph(false);
  auto w = graph->param("w", {3}, inits::fromValue(1.f));
  // The forward pass gives the parameter its value. Gradient memory is separate and has to be
  // allocated before zeroGrads() can fill it.
  graph->forward();
  auto params = graph->params();
  params->allocateBackward();
  params->zeroGrads();
  EXPECT_EQ(values(w->grad()), std::vector<float>(3, 0.f));
  // Clearing drops the names as well as the count, so a later look-up gives null, even though w
  // still holds the node.
  params->clear();
  EXPECT_EQ(params->size(), 0u);
  EXPECT_FALSE(params->find("w"));
}

}  // namespace
