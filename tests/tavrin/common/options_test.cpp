/*
 * Checks Options, a key-value store kept as a YAML tree with a mirror that serves typed reads and
 * is rebuilt after a change. Values enter through set, parse, merge or the constructor, and the
 * tests read them back with get, has and hasAndNotEmpty or look at a copy of the tree. Much of the
 * file pins down what a failed read says, which fatalMessage collects from the fatal check. The
 * rest covers copying, precedence when a key already exists, the limit on alias expansion, key
 * order and reads from several threads.
 */
#include "tavrin/common/options.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "tavrin/common/logging.h"
#include "tests/support/capture_stderr.h"
#include "tests/support/fatal.h"

namespace {

using qn::test::fatalMessage;
using tavrin::Options;

class OptionsTest : public ::testing::Test {
protected:
  // Makes a failed option read throw, so that the test program survives it and the message can be
  // compared.
  void SetUp() override { tavrin::enableThrowOnAbort(); }
};

TEST_F(OptionsTest, GetSetAndDefaults) {
  Options o;
  // A read without a default is fatal when the key is missing; the same read with a default
  // returns that default.
  EXPECT_EQ(fatalMessage([&] { o.get<int>("beam-size"); }), "Required option 'beam-size' has not been set");
  EXPECT_EQ(o.get<int>("beam-size", 5), 5);
  EXPECT_FALSE(o.has("beam-size"));  // a default is not stored
  o.set("beam-size", 4);
  EXPECT_EQ(o.get<int>("beam-size"), 4);
  EXPECT_EQ(o.get<int>("beam-size", 5), 4);
  // set takes any number of alternating keys and values, of mixed types.
  o.set("name", "enc", "dim", size_t(512), "flag", true, "rate", 0.0001f, "list", std::vector<int>{1, 2});
  EXPECT_EQ(o.get<std::string>("name"), "enc");
  EXPECT_EQ(o.get<size_t>("dim"), 512u);
  EXPECT_TRUE(o.get<bool>("flag"));
  EXPECT_EQ(o.get<float>("rate"), 0.0001f);
  EXPECT_EQ(o.get<std::vector<int>>("list"), (std::vector<int>{1, 2}));
  // Floats keep their short form in the tree.
  EXPECT_EQ(o.tree()["rate"].Scalar(), "0.0001");
  // A double is also stored in its short form, not with the digits of its nearest binary value.
  o.set("d", 0.1);
  EXPECT_EQ(o.tree()["d"].Scalar(), "0.1");
  EXPECT_EQ(o.get<std::string>("flag"), "1");  // a bool read as text
  // The pairs are applied in order, so the later value of a repeated key wins.
  o.set("k", 1, "k", 2);
  EXPECT_EQ(o.get<int>("k"), 2);
}

TEST_F(OptionsTest, NegativeSizeNamesTheKey) {
  Options o;
  // Converted without a check, -1 would wrap to the largest size_t; the read has to fail instead
  // and name both the key and the value.
  o.parse("workspace: -1");
  EXPECT_EQ(fatalMessage([&] { o.get<size_t>("workspace"); }),
            "Option 'workspace' has value -1, which is out of range for size_t");
  // For a list, the message quotes the element that failed, here -2, and not the whole list.
  o.parse("devices: [0, -2]");
  EXPECT_EQ(fatalMessage([&] { o.get<std::vector<size_t>>("devices"); }),
            "Option 'devices' has value -2, which is out of range for size_t");
}

TEST_F(OptionsTest, MissingKeyNamesGet) {
  Options o;
  qn::test::CaptureStderr err;
  EXPECT_THROW(o.get<int>("x"), tavrin::TavrinRuntimeException);
  // The place is reported by the qualified name alone, without the return type, the parameters or
  // the template argument int.
  EXPECT_NE(err.text().find("Aborted from tavrin::Options::get in "), std::string::npos) << err.text();
}

TEST_F(OptionsTest, MergeAndParse) {
  Options o;
  o.parse("a: 1\nb: [x, y]\nn: ~");
  YAML::Node other = YAML::Load("a: 2\nc: 3\nn: 5");
  // Without the overwrite flag, merge only adds missing keys: a stays 1, c arrives as 3, and n
  // keeps its null although the source has 5.
  o.merge(other);
  EXPECT_EQ(o.get<int>("a"), 1);
  EXPECT_EQ(o.get<int>("c"), 3);
  EXPECT_TRUE(o.has("n"));  // a null value counts as present and is not read as a default
  EXPECT_EQ(fatalMessage([&] { o.get<int>("n"); }), "Option 'n' has no value: Node is not a scalar node");
  // With overwrite on, the source wins for keys that exist, including the one that held null.
  o.merge(other, true);
  EXPECT_EQ(o.get<int>("a"), 2);
  EXPECT_EQ(o.get<int>("n"), 5);
  // Merged values are copies: changing the source afterwards reaches neither the tree nor a
  // rebuilt mirror.
  YAML::Node nested = YAML::Load("m: {x: 1}");
  o.merge(nested);
  // A YAML::Node is a handle to shared data, so these writes would show up in the options if merge
  // had kept the nodes themselves.
  other["c"] = 99;
  nested["m"]["x"] = 2;
  o.set("unrelated", 0);  // the next read rebuilds the mirror from the tree
  EXPECT_EQ(o.get<int>("c"), 3);
  EXPECT_EQ(o.tree()["c"].as<int>(), 3);
  EXPECT_EQ(o.tree()["m"]["x"].as<int>(), 1);

  // Unlike a plain merge, parse replaces existing values, and the last of two equal keys in the
  // text wins: a goes from 2 through 7 to 8.
  o.parse("a: 7\na: 8");
  EXPECT_EQ(o.get<int>("a"), 8);
  // An empty text and a lone scalar are accepted and change nothing.
  o.parse("");
  o.parse("just a scalar");
  EXPECT_EQ(o.get<int>("a"), 8);
  // A syntax error is thrown as a YAML exception, not raised as a fatal check, and leaves the
  // earlier value in place.
  EXPECT_THROW(o.parse("a: [unclosed"), YAML::Exception);
  EXPECT_EQ(o.get<int>("a"), 8);
  // A list at the top level has no keys to set and is refused, unlike the scalar above.
  EXPECT_THROW(o.parse("- 1\n- 2"), YAML::Exception);

  auto shared = std::make_shared<Options>();
  shared->set("a", 100);
  shared->set("z", 26);
  // Merging from another Options follows the same rule: the existing a stays 8 and only z is
  // added.
  o.merge(shared);
  EXPECT_EQ(o.get<int>("a"), 8);
  EXPECT_EQ(o.get<int>("z"), 26);
}

TEST_F(OptionsTest, HasAndNotEmpty) {
  Options o;
  // Emptiness concerns lists and strings. The values false and 0 count as filled, a missing key
  // gives false, and a null or a map is a fatal error rather than false.
  o.parse("list: []\nf: false\nz: 0\ns: ''\nfull: [1]\nt: x\nnull: ~\nmap: {a: 1}");
  EXPECT_FALSE(o.hasAndNotEmpty("missing"));
  EXPECT_FALSE(o.hasAndNotEmpty("list"));
  EXPECT_TRUE(o.hasAndNotEmpty("f"));
  EXPECT_TRUE(o.hasAndNotEmpty("z"));
  EXPECT_FALSE(o.hasAndNotEmpty("s"));
  EXPECT_TRUE(o.hasAndNotEmpty("full"));
  EXPECT_TRUE(o.hasAndNotEmpty("t"));
  EXPECT_EQ(fatalMessage([&] { o.hasAndNotEmpty("null"); }), "Wrong node type");
  EXPECT_EQ(fatalMessage([&] { o.hasAndNotEmpty("map"); }), "Wrong node type");
}

TEST_F(OptionsTest, CopiesAreDeep) {
  Options a;
  a.parse("nested: {x: 1}\nv: 1");
  // The writes go both ways, first to the copy and then to the source, so sharing in either
  // direction would be noticed.
  Options b(a);
  b.set("v", 2);
  EXPECT_EQ(a.get<int>("v"), 1);
  a.set("v", 3);
  EXPECT_EQ(b.get<int>("v"), 2);
  // Changes a nested value on purpose, since a copy of the top level alone would still share the
  // inner map.
  YAML::Node tree = a.cloneTree();
  tree["nested"]["x"] = 5;
  EXPECT_EQ(a.tree()["nested"]["x"].as<int>(), 1);
  // tree() hands out a copy too: writing through it reaches neither the tree nor the mirror.
  a.tree()["v"] = 42;
  a.tree()["added"] = 1;
  EXPECT_EQ(a.get<int>("v"), 3);
  EXPECT_FALSE(a.has("added"));
  EXPECT_EQ(a.cloneTree()["v"].as<int>(), 3);
  // cloneWith returns a new object with the pairs applied on top; the source keeps v at 3 and does
  // not gain w.
  auto c = a.cloneWith("v", 9, "w", "new");
  EXPECT_EQ(c->get<int>("v"), 9);
  EXPECT_EQ(c->get<std::string>("w"), "new");
  EXPECT_FALSE(a.has("w"));
  Options pairs("dim", 64, "prefix", "decoder");
  EXPECT_EQ(pairs.get<int>("dim"), 64);
  EXPECT_EQ(pairs.get<std::string>("prefix"), "decoder");
}

TEST_F(OptionsTest, SpecialAndLargeValuesRoundTrip) {
  const float inf = std::numeric_limits<float>::infinity();
  Options o;
  // Infinity and NaN have to be written in YAML's own spelling, with the leading dot, to be
  // readable again.
  o.set("pinf", inf, "ninf", -inf, "nan", std::nanf(""), "dinf", std::numeric_limits<double>::infinity());
  EXPECT_EQ(o.tree()["pinf"].Scalar(), ".inf");
  EXPECT_EQ(o.tree()["ninf"].Scalar(), "-.inf");
  EXPECT_EQ(o.tree()["nan"].Scalar(), ".nan");
  EXPECT_EQ(o.get<float>("pinf"), inf);
  EXPECT_EQ(o.get<float>("ninf"), -inf);
  EXPECT_TRUE(std::isnan(o.get<float>("nan")));
  EXPECT_EQ(o.get<float>("dinf"), inf);
  // Values on both sides of the largest signed 64-bit number, plus the largest size_t. A detour
  // through a signed integer would break the upper three, and one through double would round the
  // third, which is 2^63 + 1.
  const size_t sizes[] = {size_t(9223372036854775807ull), size_t(9223372036854775808ull),
                          size_t(9223372036854775809ull), std::numeric_limits<size_t>::max()};
  for(size_t v : sizes) {
    o.set("size", v);
    EXPECT_EQ(o.get<size_t>("size"), v);
    // List elements are converted separately from single values, so the same limits are tried
    // there too.
    o.set("list", std::vector<size_t>{v, 1});
    EXPECT_EQ(o.get<std::vector<size_t>>("list"), (std::vector<size_t>{v, 1}));
  }
}

TEST_F(OptionsTest, MessagesNameTheOption) {
  // The text before the colon names the option and the problem, and the text after it gives the
  // underlying reason. A default does not hide a bad value, as the "maybe" row shows, and a single
  // value is not accepted where a list is asked for.
  struct Case {
    const char* yaml;
    std::function<void(const Options&)> read;
    const char* message;
  } cases[] = {
      {"beam-size: twelve", [](const Options& o) { o.get<size_t>("beam-size"); },
       "Option 'beam-size' has value 'twelve', which cannot be read as size_t: Not implemented"},
      {"beam-size:", [](const Options& o) { o.get<size_t>("beam-size"); },
       "Option 'beam-size' has no value: Node is not a scalar node"},
      {"beam-size: [1, 2]", [](const Options& o) { o.get<int>("beam-size"); },
       "Option 'beam-size' holds a list, not a single value: Node is not a scalar node"},
      {"quiet: {a: 1}", [](const Options& o) { o.get<bool>("quiet"); },
       "Option 'quiet' holds a map, not a single value: Node is not a scalar node"},
      {"quiet: maybe", [](const Options& o) { o.get<bool>("quiet", false); },
       "Option 'quiet' has value 'maybe', which cannot be read as bool: Not implemented"},
      {"normalize: much", [](const Options& o) { o.get<float>("normalize"); },
       "Option 'normalize' has value 'much', which cannot be read as float: Not implemented"},
      {"devices: 0", [](const Options& o) { o.get<std::vector<size_t>>("devices"); },
       "Option 'devices' is not a list: Node is not a sequence node"},
      {"devices: [0, x]", [](const Options& o) { o.get<std::vector<int>>("devices"); },
       "Option 'devices' has value 'x', which cannot be read as int: Not implemented"},
  };
  for(const auto& c : cases) {
    Options o;
    o.parse(c.yaml);
    EXPECT_EQ(fatalMessage([&] { c.read(o); }), c.message) << c.yaml;
  }
}

// Seven anchored levels, each a list of ten aliases to the level below: about 10^7 nodes once
// the aliases are copied out, from a text of a few hundred bytes.
std::string aliasBomb() {
  std::string text = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level refers ten times to the one below, so l1 stands for 100 leaves and l6 for 10^7. The
  // text itself stays at 39 + 6 * 59 = 393 characters.
  for(int level = 1; level < 7; ++level) {
    std::string below = "*l" + std::to_string(level - 1);
    text += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
    for(int i = 0; i < 10; ++i)
      text += (i ? ", " : "") + below;
    text += "]\n";
  }
  return text;
}

TEST_F(OptionsTest, AliasesMayNotExpandBeyondTheCap) {
  const std::string message = "Option tree has more than 100000 nodes once its aliases are expanded";
  const std::string bomb = aliasBomb();
  ASSERT_LT(bomb.size(), 500u);
  Options o;
  // The first entry alone, with its ten leaves, would fit under the cap. That it is absent
  // afterwards shows that the whole text is counted before the first key is set.
  EXPECT_EQ(fatalMessage([&] { o.parse(bomb); }), message);
  EXPECT_FALSE(o.has("l0"));  // refused before anything was set
  // Nodes built elsewhere go through the same check (merge and set share it).
  EXPECT_EQ(fatalMessage([&] { o.set("x", YAML::Load(bomb)["l5"]); }), message);
  EXPECT_FALSE(o.has("x"));
  // Aliases within the cap are ordinary copies.
  o.parse("base: &b [1, 2]\nlist: [*b, *b]");
  EXPECT_EQ(o.tree()["list"].size(), 2u);
  EXPECT_EQ(o.get<std::vector<int>>("base"), (std::vector<int>{1, 2}));
}

TEST_F(OptionsTest, ManyKeysParseAndMerge) {
  // Keys are indexed once per call: a linear search per key took seconds here.
  const int n = 20000;
  std::string text;
  YAML::Node other(YAML::NodeType::Map);
  // The text holds k0 to k19999 and the other map k10000 to k29999, so half of the keys collide.
  // force_insert appends without searching for the key, which keeps building the map cheap.
  for(int i = 0; i < n; ++i) {
    text += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
    other.force_insert("k" + std::to_string(i + n / 2), -i);
  }
  Options o;
  o.parse(text);
  o.merge(other);
  EXPECT_EQ(o.get<int>("k0"), 0);
  // k19999 exists on both sides, as 19999 in the text and as -9999 in the other map; the first
  // stays.
  EXPECT_EQ(o.get<int>("k" + std::to_string(n - 1)), n - 1);             // kept: overwrite off
  // k20000 was inserted at i = 10000, so its value is -10000.
  EXPECT_EQ(o.get<int>("k" + std::to_string(n)), -n / 2);                // added
  EXPECT_EQ(o.get<int>("k" + std::to_string(n + n / 2 - 1)), -(n - 1));  // the last one
  EXPECT_FALSE(o.has("k" + std::to_string(n + n / 2)));
}

TEST_F(OptionsTest, KeysKeepTheirPlaces) {
  Options o;
  o.parse("b: 1\na: 2");
  // A replaced value stays where its key first appeared, and new keys go to the end: b remains
  // first and c comes after a. The merge then appends d and leaves a at 2.
  o.parse("c: 3\nb: 4");
  o.merge(YAML::Load("d: 5\na: 6"));
  YAML::Emitter out;
  out << YAML::Flow << o.tree();
  EXPECT_STREQ(out.c_str(), "{b: 4, a: 2, c: 3, d: 5}");
  // A bad key ends the parse; the pairs before it stay set.
  EXPECT_THROW(o.parse("e: 7\n[1]: x\nf: 8"), YAML::BadConversion);
  // Pairs are applied one by one in text order, so e precedes the bad key and f is never reached.
  EXPECT_EQ(o.get<int>("e"), 7);
  EXPECT_FALSE(o.has("f"));
}

TEST_F(OptionsTest, ConcurrentReadersOfStaleOptions) {
  // The first read after a change rebuilds the mirror, so each round needs new objects for the
  // threads to find it out of date.
  for(int round = 0; round < 20; ++round) {
    Options o;
    o.parse("a: 1\nb: [1, 2]\nc: text");
    auto clone = o.cloneWith("d", 4);
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for(int t = 0; t < 4; ++t) {
      readers.emplace_back([&] {
        for(int i = 0; i < 20; ++i) {
          // Mixes reads of the same object with reads of a clone, tree copies and whole-object
          // copies, since each of these may meet the first rebuild.
          bool ok = o.get<int>("a") == 1 && o.get<std::vector<int>>("b").size() == 2 && o.has("c")
                    && o.hasAndNotEmpty("c") && clone->get<int>("d") == 4 && o.tree()["a"].as<int>() == 1
                    && Options(o).get<std::string>("c") == "text";
          if(!ok)
            ++wrong;
        }
      });
    }
    // The threads use o, clone and wrong by reference, so they must finish before the round ends.
    for(auto& r : readers)
      r.join();
    EXPECT_EQ(wrong.load(), 0);
  }
}

TEST_F(OptionsTest, SortedEmission) {
  // Keys are inserted out of order at the top and inside a map held by a list; both levels must
  // come out sorted.
  YAML::Node n;
  n["c"] = 1;
  n["a"] = 2;
  n["b"] = YAML::Load("[{z: 1, y: 2}]");
  YAML::Emitter out;
  tavrin::emitYamlSorted(n, out);
  EXPECT_STREQ(out.c_str(), "a: 2\nb:\n  - y: 2\n    z: 1\nc: 1");
}

}  // namespace
