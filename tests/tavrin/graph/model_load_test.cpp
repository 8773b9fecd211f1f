// Loading model items into parameters, from files and memory images, and saving them again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tavrin/common/io.h"
#include "tavrin/graph/expression_graph.h"
#include "tests/support/fatal.h"
#include "tests/support/run_process.h"
#include "tests/support/test_nodes.h"
#include "tests/tavrin/graph/graph_test_util.h"
#include "tests/tavrin/io/io_test_util.h"

namespace {

using qn::test::fatalMessage;
using qn::test::makeItem;
using qn::test::values;
using tavrin::ElementType;
using tavrin::Shape;
using tavrin::io::Item;

std::string micro(const std::string& file) {
  return std::string(QN_MICRO_MODEL_DIR) + "/" + file;
}

// Memory from std::aligned_alloc has to go back through std::free; the default deleter of
// unique_ptr would call delete, which is undefined for it.
struct AlignedFree {
  void operator()(void* p) const { std::free(p); }
};

enum class Source { file, image };

struct LoadCase {
  const char* file;
  Source source;
};

// GoogleTest finds this overload by argument type and uses it to print the parameter of a failing
// case readably.
void PrintTo(const LoadCase& k, std::ostream* os) {
  *os << k.file << (k.source == Source::image ? " image" : " file");
}

class MicroModel : public ::testing::TestWithParam<LoadCase> {};

// Every weight becomes a parameter under the namespace, with the item's shape, the type its class
// decides, and after one forward pass the item's bytes.
TEST_P(MicroModel, EveryItemBecomesAParameter) {
  // The items are read separately from the graph's own loading, so they serve as the reference for
  // the names, shapes, types and bytes checked below.
  const LoadCase& k = GetParam();
  const auto items = tavrin::io::loadItems(micro(k.file));
  auto graph = qn::test::cpuGraph(true);
  graph->setParamNamespace("F0");

  std::unique_ptr<char, AlignedFree> image;
  if(k.source == Source::file) {
    graph->load(micro(k.file));
  } else {
    const std::string bytes = qn::test::readFile(micro(k.file));
    // aligned_alloc expects a size that is a multiple of the alignment, so the length is rounded
    // up: 1000 bytes would take 1024. The graph is still given the true length, without the
    // padding.
    image.reset(static_cast<char*>(std::aligned_alloc(256, (bytes.size() + 255) / 256 * 256)));
    std::memcpy(image.get(), bytes.data(), bytes.size());
    graph->mmap(image.get(), bytes.size());
  }
  // Loading marks the graph as reloaded, and from then on asking for a name the model lacks is
  // fatal. The message shows the namespace already joined to the name.
  EXPECT_EQ(fatalMessage([&] { graph->param("unknown", {2}, tavrin::inits::fromValue(0.f)); }),
            "Graph was reloaded and parameter 'F0::unknown' with type float32 (specified: false) is newly created");
  graph->forward();
  // The order matters: the image stays alive until forward() has filled the parameters, and is
  // released before the comparison, so the bytes compared below cannot come from it.
  image.reset();  // parameters own their values

  std::size_t weights = 0;
  for(const Item& item : items) {
    // Names with this prefix are metadata such as the configuration. They never become parameters
    // and must not be counted as weights.
    if(item.name.rfind("special:", 0) == 0)
      continue;
    ++weights;
    SCOPED_TRACE(item.name);
    // Half weights are widened to float32 on loading; other types are kept as stored.
    const ElementType type = item.type == ElementType::float16 ? ElementType::float32 : item.type;
    auto p = graph->findParams("F0::" + item.name, type, true).first;
    ASSERT_TRUE(p);
    EXPECT_EQ(p->shape(), item.shape);
    EXPECT_EQ(p->valueType(), type);
    // A widened half weight has different bytes from its item, so only its shape and type are
    // checked.
    if(item.type == type) {
      EXPECT_EQ(std::memcmp(p->val()->data(), item.data(), item.size()), 0);
    }
  }
  // Parameters are kept in one object per element type, so the total is a sum over them. Equality
  // with the weights shows that nothing extra was registered, neither a metadata item nor the
  // refused "unknown".
  std::size_t params = 0;
  for(auto& kv : graph->paramsByElementType())
    params += kv.second->size();
  EXPECT_EQ(params, weights);
  // Guards against an empty pass: a file without weights would skip the loop and still satisfy 0
  // == 0.
  EXPECT_GT(weights, 10u);
}

INSTANTIATE_TEST_SUITE_P(Graph, MicroModel,
                         ::testing::Values(LoadCase{"model.npz", Source::file},
                                           LoadCase{"model.ridgemul8.bin", Source::file},
                                           LoadCase{"model.ridgemul8.bin", Source::image}));

TEST(ModelLoad, ItemRules) {
  auto graph = qn::test::cpuGraph(true);
  // The colon decides: "special:model.yml" is skipped, while a weight called just "special" is
  // loaded. The false at the end leaves the graph unmarked, which is what allows "extra" to be
  // created afterwards.
  graph->load({makeItem<float>("special:model.yml", {1}, ElementType::float32, {1}),
               makeItem<float>("special", {1}, ElementType::float32, {2}),
               makeItem<std::uint16_t>("half", {1}, ElementType::float16, {0x3c00}),
               makeItem<std::int8_t>("bytes", {2}, ElementType::int8, {-3, 4})},
              false);
  EXPECT_FALSE(graph->get("special:model.yml"));
  ASSERT_TRUE(graph->get("special"));
  EXPECT_EQ(graph->get("half")->valueType(), ElementType::float32);
  EXPECT_EQ(graph->get("bytes")->valueType(), ElementType::int8);
  graph->param("extra", {1}, tavrin::inits::fromValue(1.f));  // not marked reloaded
  graph->forward();
  // 0x3c00 is 1.0 as a half, so the value has been converted and not merely relabelled.
  EXPECT_EQ(values(graph->get("half")->val()), std::vector<float>{1.f});

  // Loading over an existing parameter of that shape replaces its value.
  graph->load({makeItem<float>("special", {1}, ElementType::float32, {9})});
  graph->forward();
  EXPECT_EQ(values(graph->get("special")->val()), std::vector<float>{9.f});
  // The shape must stay the same when loading over a parameter: {2} does not fit the existing {1}.
  // rfind(..., 0) == 0 tests for a prefix, leaving the rest of the message open.
  EXPECT_EQ(fatalMessage([&] {
              graph->load({makeItem<float>("special", {2}, ElementType::float32, {1, 2})});
            }).rfind("Requested shape", 0),
            0u);

  auto training = qn::test::cpuGraph(false);
  const std::string bytes = qn::test::readFile(micro("model.ridgemul8.bin"));
  EXPECT_EQ(fatalMessage([&] { training->mmap(bytes.data(), bytes.size()); }),
            "Memory mapping only supported for CPU inference mode");
}

// A NaN or an infinity in a weight, a bias or a packed weight's multiplier is refused when
// loaded, by the parameter's name: such a model "translates" every line into nothing.
TEST(ModelLoad, NonFiniteValuesAreRefusedByName) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  std::vector<float> wide(10000, 0.5f);
  wide[9000] = -inf;  // past the first block the test reads whole
  struct Case {
    const char* what;
    Item item;
    std::string message;
  };
  const Case cases[] = {
      {"NaN", makeItem<float>("w", {3}, ElementType::float32, {1, nan, 2}), "Model parameter 'w' holds NaN at element 1"},
      {"infinite bias", makeItem<float>("b", {2}, ElementType::float32, {inf, 0}),
       "Model parameter 'b' holds an infinity at element 0"},
      {"far in", makeItem<float>("big", {10000}, ElementType::float32, wide),
       "Model parameter 'big' holds an infinity at element 9000"},
      {"half NaN", makeItem<std::uint16_t>("h", {2}, ElementType::float16, {0x3c00, 0x7e00}),
       "Model parameter 'h' holds NaN at element 1"},
      {"half infinity", makeItem<std::uint16_t>("h", {1}, ElementType::float16, {0xfc00}),
       "Model parameter 'h' holds an infinity at element 0"},
  };
  for(const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto graph = qn::test::cpuGraph(true);
    // The refusal comes from load() itself, before any forward pass. Each case has its own graph
    // because the name "h" occurs twice.
    EXPECT_EQ(fatalMessage([&] { graph->load({c.item}); }), c.message);
  }

  // The 8-bit model's packed weights end with their multiplier.
  auto items = tavrin::io::loadItems(micro("model.ridgemul8.bin"));
  auto packed = std::find_if(items.begin(), items.end(), [](const Item& i) { return tavrin::isRidgemul(i.type); });
  // Must stop the test here, as the iterator is dereferenced below and end() may not be.
  ASSERT_NE(packed, items.end());
  {
    // Control run: the unchanged items load, so the failure further down can only come from the
    // altered multiplier. The inner scope keeps this graph apart from the one used there.
    auto graph = qn::test::cpuGraph(true);
    graph->load(items);  // the file as it is loads
  }
  // The write below goes into the item's own byte buffer, so the item must not be a view of mapped
  // memory.
  ASSERT_FALSE(packed->mapped);
  // Only the last 4 bytes change; the packed weights before them stay as they were.
  std::memcpy(packed->bytes.data() + packed->size() - 4, &nan, 4);
  auto graph = qn::test::cpuGraph(true);
  EXPECT_EQ(fatalMessage([&] { graph->load(items); }),
            "Model parameter '" + packed->name + "' has the quantisation multiplier nan");
}

// A model loaded and cleared before its first evaluation still gets its values, also for
// parameters that readers find by name without asking the graph for them again.
TEST(ModelLoad, ClearBeforeTheFirstEvaluationKeepsLoadedValues) {
  auto graph = qn::test::cpuGraph(true);
  // No node is built from "w" and param() is not called again after clear(), so the value can only
  // come from what load() left behind.
  graph->load({makeItem<float>("w", {2}, ElementType::float32, {1.5f, -2.f})});
  graph->clear();
  graph->forward();
  EXPECT_EQ(values(graph->get("w")->val()), (std::vector<float>{1.5f, -2.f}));
}

// Reloading a weight drops the memoized values computed from it, directly or through other
// memoized nodes; memoized values of other weights stay.
TEST(ModelLoad, ReloadRecomputesMemoizedValuesOfTheWeight) {
  auto graph = qn::test::cpuGraph(true);
  graph->load({makeItem<float>("w", {2}, ElementType::float32, {1, 2}),
               makeItem<float>("v", {2}, ElementType::float32, {10, 20})});
  graph->forward();
  // Builds the same three nodes on each call: 2w, 2w + 1 and v + 1. Asking again after a reload
  // shows which of them come from the cache and which are made anew.
  const auto build = [&] {
    auto w = graph->get("w");
    auto twice = qn::test::sum({w, w});
    return std::vector<tavrin::NodePtr>{twice, qn::test::sum({twice}, 1.f), qn::test::sum({graph->get("v")}, 1.f)};
  };
  const auto before = build();
  // If the nodes were not memoized, the later checks would pass without testing the cache at all.
  for(const auto& node : before)
    EXPECT_TRUE(node->memoize());
  graph->forward();
  // w = {1, 2} gives {2, 4} and then {3, 5}. The second node depends on w only through the first,
  // which is the indirect case.
  EXPECT_EQ(values(before[1]->val()), (std::vector<float>{3, 5}));
  graph->clear();

  graph->load({makeItem<float>("w", {2}, ElementType::float32, {5, 6})});
  const auto after = build();
  graph->forward();
  // With w = {5, 6} the chain must give {10, 12} and then {11, 13}. A stale first node would leave
  // {2, 4}, and a stale second one {3, 5}.
  EXPECT_EQ(values(graph->get("w")->val()), (std::vector<float>{5, 6}));
  EXPECT_EQ(values(after[0]->val()), (std::vector<float>{10, 12}));
  EXPECT_EQ(values(after[1]->val()), (std::vector<float>{11, 13}));
  // Compares addresses, because equal values would also result from computing v + 1 again. The
  // vector before still holds the old node, so a new one cannot have taken its address.
  EXPECT_EQ(after[2].get(), before[2].get());
  EXPECT_EQ(values(after[2]->val()), (std::vector<float>{11, 21}));
}

// Saved items hold the elements only, as float32, named without the namespace.
TEST(ModelSave, ItemsAndRoundTrip) {
  auto graph = qn::test::cpuGraph(true);
  graph->setParamNamespace("S");
  // All the numbers used here are exact in binary, and those of "h" also as halves, so the
  // comparisons after the round trip can be exact.
  auto w = graph->param("w", {1, 3}, tavrin::inits::fromVector(std::vector<float>{0.5f, -1.f, 2.f}));
  auto h = graph->param("h", {3}, tavrin::inits::fromVector(std::vector<float>{1.f, 2.f, 4.f}), ElementType::float16);
  auto out = qn::test::sum({w, graph->param("b", {1, 3}, tavrin::inits::fromValue(0.25f))});
  graph->forward();
  const auto expected = values(out->val());

  std::vector<Item> items;
  graph->save(items);
  ASSERT_EQ(items.size(), 3u);
  struct Want {
    const char* name;
    Shape shape;
  };
  // "h" comes first in memory because it is a half parameter here, although it is saved as
  // float32.
  const Want want[] = {{"h", {3}}, {"b", {1, 3}}, {"w", {1, 3}}};  // by type code, then by name
  for(std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].name, want[i].name);
    EXPECT_EQ(items[i].shape, want[i].shape);
    EXPECT_EQ(items[i].type, ElementType::float32);
    // Three floats of 4 bytes make 12: no alignment padding is saved, and "h" has been widened
    // from 6 bytes.
    EXPECT_EQ(items[i].bytes.size(), 12u);
  }

  qn::test::TempDir dir;
  const std::string file = dir / "saved.npz";
  graph->save(file, "type: test\n");
  const auto written = tavrin::io::loadItems(file);
  // The three parameters plus the configuration text, which is stored as an item of its own. In
  // the file the items are ordered by name alone, so it stands between "h" and "w".
  ASSERT_EQ(written.size(), 4u);
  EXPECT_EQ(written[2].name, "special:model.yml");

  ASSERT_FALSE(std::string(QN_NUMPY_PYTHON).empty()) << "no python3 with numpy was found at configuration";
  std::string listing;
  // NumPy reads the archive as an independent check of the format. The configuration shows as 12
  // bytes, one more than the 11 characters passed to save().
  ASSERT_EQ(qn::test::runProcess({QN_NUMPY_PYTHON, QN_NPZ_SHAPES, file}, &listing), 0);
  EXPECT_EQ(listing, "b float32 (1, 3)\nh float32 (3,)\nspecial:model.yml int8 (12,)\nw float32 (1, 3)\n");

  auto reloaded = qn::test::cpuGraph(true);
  // A different namespace from the one saved under: this works only because the names in the file
  // carry none.
  reloaded->setParamNamespace("T");
  reloaded->load(file);
  auto again = qn::test::sum({reloaded->get("w"), reloaded->get("b")});
  reloaded->forward();
  EXPECT_EQ(values(again->val()), expected);
  // "h" was a half in the first graph and is a float32 parameter here, with the same values.
  EXPECT_EQ(values(reloaded->get("h")->val()), (std::vector<float>{1.f, 2.f, 4.f}));
}

}  // namespace
