#include "tavrin/common/options.h"

#include <gtest/gtest.h>

#include "tavrin/common/logging.h"
#include "tests/support/capture_stderr.h"
#include "tests/support/fatal.h"

namespace {

using qn::test::fatalMessage;
using tavrin::Options;

class OptionsTest : public ::testing::Test {
protected:
  void SetUp() override { tavrin::enableThrowOnAbort(); }
};

TEST_F(OptionsTest, GetSetAndDefaults) {
  Options o;
  EXPECT_EQ(fatalMessage([&] { o.get<int>("beam-size"); }), "Required option 'beam-size' has not been set");
  EXPECT_EQ(o.get<int>("beam-size", 5), 5);
  EXPECT_FALSE(o.has("beam-size"));  // a default is not stored
  o.set("beam-size", 4);
  EXPECT_EQ(o.get<int>("beam-size"), 4);
  EXPECT_EQ(o.get<int>("beam-size", 5), 4);
  o.set("name", "enc", "dim", size_t(512), "flag", true, "rate", 0.0001f, "list", std::vector<int>{1, 2});
  EXPECT_EQ(o.get<std::string>("name"), "enc");
  EXPECT_EQ(o.get<size_t>("dim"), 512u);
  EXPECT_TRUE(o.get<bool>("flag"));
  EXPECT_EQ(o.get<float>("rate"), 0.0001f);
  EXPECT_EQ(o.get<std::vector<int>>("list"), (std::vector<int>{1, 2}));
  // Floats keep their short form in the tree.
  EXPECT_EQ(o.tree()["rate"].Scalar(), "0.0001");
  o.set("d", 0.1);
  EXPECT_EQ(o.tree()["d"].Scalar(), "0.1");
  EXPECT_EQ(o.get<std::string>("flag"), "1");  // a bool read as text
  o.set("k", 1, "k", 2);
  EXPECT_EQ(o.get<int>("k"), 2);
}

TEST_F(OptionsTest, NegativeSizeNamesTheKey) {
  Options o;
  o.parse("workspace: -1");
  EXPECT_EQ(fatalMessage([&] { o.get<size_t>("workspace"); }),
            "Option 'workspace' has value -1, which is out of range for size_t");
  o.parse("devices: [0, -2]");
  EXPECT_EQ(fatalMessage([&] { o.get<std::vector<size_t>>("devices"); }),
            "Option 'devices' has value -2, which is out of range for size_t");
}

TEST_F(OptionsTest, MissingKeyNamesGet) {
  Options o;
  qn::test::CaptureStderr err;
  EXPECT_THROW(o.get<int>("x"), tavrin::TavrinRuntimeException);
  EXPECT_NE(err.text().find("Aborted from tavrin::Options::get in "), std::string::npos) << err.text();
}

TEST_F(OptionsTest, MergeAndParse) {
  Options o;
  o.parse("a: 1\nb: [x, y]\nn: ~");
  YAML::Node other = YAML::Load("a: 2\nc: 3\nn: 5");
  o.merge(other);
  EXPECT_EQ(o.get<int>("a"), 1);
  EXPECT_EQ(o.get<int>("c"), 3);
  EXPECT_TRUE(o.has("n"));                                                         // a null value counts as present...
  EXPECT_EQ(fatalMessage([&] { o.get<int>("n"); }), "Node is not a scalar node");  // ...and is not read as a default
  o.merge(other, true);
  EXPECT_EQ(o.get<int>("a"), 2);
  EXPECT_EQ(o.get<int>("n"), 5);
  // Merged values are copies: changing the source afterwards does not reach the options.
  other["c"] = 99;
  EXPECT_EQ(o.get<int>("c"), 3);

  o.parse("a: 7\na: 8");
  EXPECT_EQ(o.get<int>("a"), 8);
  o.parse("");
  o.parse("just a scalar");
  EXPECT_EQ(o.get<int>("a"), 8);
  EXPECT_THROW(o.parse("a: [unclosed"), YAML::Exception);
  EXPECT_EQ(o.get<int>("a"), 8);
  EXPECT_THROW(o.parse("- 1\n- 2"), YAML::Exception);

  auto shared = std::make_shared<Options>();
  shared->set("a", 100);
  shared->set("z", 26);
  o.merge(shared);
  EXPECT_EQ(o.get<int>("a"), 8);
  EXPECT_EQ(o.get<int>("z"), 26);
}

TEST_F(OptionsTest, HasAndNotEmpty) {
  Options o;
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
  Options b(a);
  b.set("v", 2);
  EXPECT_EQ(a.get<int>("v"), 1);
  a.set("v", 3);
  EXPECT_EQ(b.get<int>("v"), 2);
  YAML::Node tree = a.cloneTree();
  tree["nested"]["x"] = 5;
  EXPECT_EQ(a.tree()["nested"]["x"].as<int>(), 1);
  auto c = a.cloneWith("v", 9, "w", "new");
  EXPECT_EQ(c->get<int>("v"), 9);
  EXPECT_EQ(c->get<std::string>("w"), "new");
  EXPECT_FALSE(a.has("w"));
  Options pairs("dim", 64, "prefix", "decoder");
  EXPECT_EQ(pairs.get<int>("dim"), 64);
  EXPECT_EQ(pairs.get<std::string>("prefix"), "decoder");
}

TEST_F(OptionsTest, SortedEmission) {
  YAML::Node n;
  n["c"] = 1;
  n["a"] = 2;
  n["b"] = YAML::Load("[{z: 1, y: 2}]");
  YAML::Emitter out;
  tavrin::emitYamlSorted(n, out);
  EXPECT_STREQ(out.c_str(), "a: 2\nb:\n  - y: 2\n    z: 1\nc: 1");
}

}  // namespace
