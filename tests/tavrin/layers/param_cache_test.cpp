// Parameter handles kept between builds: looked up once per slot, numbered again at every build
// as a lookup by name would number them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/expression_operators.h"
#include "tavrin/graph/node_initializers.h"
#include "tavrin/layers/param_cache.h"
#include "tests/support/fatal.h"
#include "tests/tavrin/layers/layers_test_util.h"

namespace {

using tavrin::NodePtr;
using tavrin::ParamCache;
using tavrin::Shape;

// Training graphs need the parameter on every build's tape (its gradient); inference graphs
// filled it at the first build and only number it afterwards.
TEST(ParamCache, LooksUpOncePerSlotAndNumbersAgainAtEveryBuild) {
  for(bool inference : {false, true}) {
    SCOPED_TRACE(inference ? "inference" : "training");
    auto graph = qn::test::layersGraph(inference);
    ParamCache cache;
    int lookups = 0;
    auto lookup = [&](const std::string& name) {
      return [&, name] {
        ++lookups;
        return graph->param(name, {1, 4}, tavrin::inits::fromValue(2.f));
      };
    };
    NodePtr w = cache.get(*graph, 3, {1, 4}, lookup("w"));
    NodePtr v = cache.get(*graph, 0, {1, 4}, lookup("v"));
    EXPECT_EQ(lookups, 2);
    EXPECT_NE(w, v);
    graph->forward();

    // A later build: the kept handle, no lookup.
    graph->clear();
    NodePtr first = tavrin::relu(graph->constant({1, 4}, tavrin::inits::fromVector(std::vector<float>{1, -1, 2, -2})));
    EXPECT_EQ(cache.get(*graph, 3, {1, 4}, lookup("w")), w);
    EXPECT_EQ(lookups, 2);
    NodePtr sum = tavrin::add(first, w);
    EXPECT_EQ(w->getId(), first->getId() + 1);  // numbered as after graph->param
    EXPECT_EQ(sum->getId(), w->getId() + 1);
    graph->forward();
    EXPECT_EQ(qn::test::valuesOf(sum), (std::vector<float>{3, 2, 4, 2}));
    // A third build computes from the parameter as well.
    graph->clear();
    NodePtr twice = tavrin::add(cache.get(*graph, 3, {1, 4}, lookup("w")), cache.get(*graph, 3, {1, 4}, lookup("w")));
    graph->forward();
    EXPECT_EQ(qn::test::valuesOf(twice), (std::vector<float>{4, 4, 4, 4}));

    EXPECT_EQ(qn::test::fatalMessage([&] {
                cache.get(*graph, 3, {4, 1}, lookup("w"));
              }),
              "Requested shape shape=4x1 size=4 for existing parameter 'w' does not match original shape shape=1x4 "
              "size=4");
    cache.clear();
    EXPECT_EQ(cache.get(*graph, 3, {1, 4}, lookup("w")), w);
    EXPECT_EQ(lookups, 3);
  }
}

}  // namespace
