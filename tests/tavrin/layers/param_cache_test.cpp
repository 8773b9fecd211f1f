// Parameter handles kept between builds: looked up once per slot, registered again at every
// build so each build holds the parameter as a lookup by name would.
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

TEST(ParamCache, LooksUpOncePerSlotAndRegistersAgainAtEveryBuild) {
  auto graph = qn::test::layersGraph();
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

  // A later build: the kept handle, no lookup, and the parameter is part of this build again
  // (the node after it is numbered after it, as after graph->param).
  graph->clear();
  NodePtr first = tavrin::relu(graph->constant({1, 4}, tavrin::inits::fromVector(std::vector<float>{1, -1, 2, -2})));
  EXPECT_EQ(cache.get(*graph, 3, {1, 4}, lookup("w")), w);
  EXPECT_EQ(lookups, 2);
  NodePtr sum = tavrin::add(first, w);
  EXPECT_EQ(w->getId(), first->getId() + 1);
  EXPECT_EQ(sum->getId(), w->getId() + 1);
  graph->forward();
  EXPECT_EQ(qn::test::valuesOf(sum), (std::vector<float>{3, 2, 4, 2}));

  EXPECT_EQ(qn::test::fatalMessage([&] { cache.get(*graph, 3, {4, 1}, lookup("w")); }),
            "Requested shape shape=4x1 size=4 for existing parameter 'w' does not match original shape shape=1x4 "
            "size=4");
  cache.clear();
  EXPECT_EQ(cache.get(*graph, 3, {1, 4}, lookup("w")), w);
  EXPECT_EQ(lookups, 3);
}

}  // namespace
