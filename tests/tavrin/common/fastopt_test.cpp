#include "tavrin/common/fastopt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tavrin/common/logging.h"
#include "tests/support/fatal.h"

namespace {

using tavrin::FastOpt;
using Kind = FastOpt::Kind;

class FastOptTest : public ::testing::Test {
protected:
  void SetUp() override { tavrin::enableThrowOnAbort(); }

  // Runs f, expecting the fatal check with exactly this message.
  template <typename F>
  static void expectFatal(F f, const std::string& message) {
    EXPECT_EQ(qn::test::fatalMessage(f), message);
  }

  // The mirror of the value of "v" in the YAML text "v: <value>".
  static FastOpt scalarOf(const std::string& value) { return FastOpt(YAML::Load("v: " + value)["v"]); }
};

TEST_F(FastOptTest, KeyHashIsFnv1a) {
  EXPECT_EQ(FastOpt::keyHash(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(FastOpt::keyHash("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(FastOpt::keyHash("\xE9"), 0xaf64644c8602d3a4ull);
  const char withNul[] = {'a', '\0', 'b', '\0'};
  EXPECT_EQ(FastOpt::keyHash(withNul), FastOpt::keyHash("a"));
}

TEST_F(FastOptTest, ScalarTyping) {
  struct Case {
    const char* yaml;
    Kind kind;
    const char* asText;  // the value read as text
  } cases[] = {
      {"1", Kind::Int64, "1"},
      {"1.0", Kind::Float64, "1.000000"},
      {"yes", Kind::Bool, "1"},
      {"Yes", Kind::Bool, "1"},
      {"YES", Kind::Bool, "1"},
      {"on", Kind::Bool, "1"},
      {"True", Kind::Bool, "1"},
      {"FALSE", Kind::Bool, "0"},
      {"off", Kind::Bool, "0"},
      {"yEs", Kind::String, "yEs"},
      {"tRUE", Kind::String, "tRUE"},
      {"oN", Kind::String, "oN"},
      {"y", Kind::String, "y"},
      {"N", Kind::String, "N"},
      {"t", Kind::String, "t"},
      {"f", Kind::String, "f"},
      {"1e3", Kind::Float64, "1000.000000"},
      {".5", Kind::Float64, "0.500000"},
      {"0x1A", Kind::Int64, "26"},
      {"010", Kind::Int64, "8"},
      {"08", Kind::Float64, "8.000000"},
      {"+7", Kind::Int64, "7"},
      {"9223372036854775807", Kind::Int64, "9223372036854775807"},
      // Above the signed range, integers stay exact.
      {"9223372036854775808", Kind::UInt64, "9223372036854775808"},
      {"18446744073709551615", Kind::UInt64, "18446744073709551615"},
      {"18446744073709551616", Kind::Float64, "18446744073709551616.000000"},
      {"-9223372036854775809", Kind::Float64, "-9223372036854775808.000000"},
      {"inf", Kind::String, "inf"},
      {"nan", Kind::String, "nan"},
      {"NaN", Kind::String, "NaN"},
      {"'5 '", Kind::Int64, "5"},
      {"' 5'", Kind::String, " 5"},
      {"'1'", Kind::Int64, "1"},
      {"'yes'", Kind::Bool, "1"},
      {"''", Kind::String, ""},
  };
  for(const auto& c : cases) {
    FastOpt node = scalarOf(c.yaml);
    EXPECT_EQ(node.kind(), c.kind) << c.yaml;
    EXPECT_EQ(node.as<std::string>(), c.asText) << c.yaml;
    EXPECT_TRUE(node.isScalar()) << c.yaml;
  }
  EXPECT_EQ(scalarOf(".inf").value<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(scalarOf("+.Inf").value<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(scalarOf("-.INF").value<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(scalarOf(".NaN").value<double>()));
  EXPECT_TRUE(scalarOf(".NaN").as<bool>());
  EXPECT_EQ(scalarOf("1").as<bool>(), true);
  EXPECT_EQ(scalarOf("1.0").as<int>(), 1);
  EXPECT_EQ(scalarOf("yes").as<int>(), 1);
  EXPECT_EQ(scalarOf("off").as<int>(), 0);
  for(const char* nullish : {"", "~", "null"}) {
    FastOpt node = scalarOf(nullish);
    EXPECT_EQ(node.kind(), Kind::Null) << nullish;
    expectFatal([&] { node.as<std::string>(); }, "Node is not a scalar node");
  }
}

TEST_F(FastOptTest, NumericReads) {
  EXPECT_EQ(scalarOf("3.9").as<int>(), 3);
  EXPECT_EQ(scalarOf("-3.9").as<int>(), -3);
  EXPECT_EQ(scalarOf("0.1").as<std::string>(), "0.100000");
  EXPECT_EQ(scalarOf("2.5").as<float>(), 2.5f);
  EXPECT_EQ(scalarOf("7").as<size_t>(), 7u);
  EXPECT_EQ(scalarOf("-7").as<std::string>(), "-7");
  expectFatal([] { scalarOf("y").as<bool>(); }, "Not implemented");
  expectFatal([] { scalarOf("abc").as<int>(); }, "Not implemented");
  expectFatal([] { scalarOf("abc").as<float>(); }, "Not implemented");
  expectFatal([] { scalarOf("abc").as<size_t>(); }, "Not implemented");
}

TEST_F(FastOptTest, OutOfRangeNumbersAreRefusedNotWrapped) {
  expectFatal([] { scalarOf("-1").as<size_t>(); }, "Value -1 is out of range for size_t");
  expectFatal([] { scalarOf("4294967297").as<int>(); }, "Value 4294967297 is out of range for int");
  expectFatal([] { scalarOf("-2.5").as<size_t>(); }, "Value -2.5 is out of range for size_t");
  expectFatal([] { scalarOf("1e300").as<float>(); }, "Value 1e+300 is out of range for float");
  expectFatal([] { scalarOf(".nan").as<int>(); }, "Value nan is out of range for int");
  expectFatal([] { scalarOf("3e9").as<int>(); }, "Value 3000000000 is out of range for int");
  expectFatal([] { tavrin::fastopt_helpers::As<size_t>::apply(scalarOf("-1"), "workspace"); },
              "Option 'workspace' has value -1, which is out of range for size_t");
  EXPECT_EQ(scalarOf("-0.5").as<size_t>(), 0u);
  // The int range ends exactly at its limits, for integer and floating values alike.
  EXPECT_EQ(scalarOf("2147483647").as<int>(), 2147483647);
  EXPECT_EQ(scalarOf("-2147483648").as<int>(), -2147483647 - 1);
  EXPECT_EQ(scalarOf("2147483647.9").as<int>(), 2147483647);
  EXPECT_EQ(scalarOf("-2147483648.9").as<int>(), -2147483647 - 1);
  expectFatal([] { scalarOf("2147483648").as<int>(); }, "Value 2147483648 is out of range for int");
  expectFatal([] { scalarOf("-2147483649").as<int>(); }, "Value -2147483649 is out of range for int");
  expectFatal([] { scalarOf("2147483648.0").as<int>(); }, "Value 2147483648 is out of range for int");
  expectFatal([] { scalarOf("-2147483649.0").as<int>(); }, "Value -2147483649 is out of range for int");
  expectFatal([] { scalarOf("9223372036854775808").as<int>(); }, "Value 9223372036854775808 is out of range for int");
  EXPECT_EQ(scalarOf("18446744073709551615").as<size_t>(), 18446744073709551615ull);
  EXPECT_EQ(scalarOf("9223372036854775809").as<size_t>(), 9223372036854775809ull);
  EXPECT_EQ(scalarOf("18446744073709551615").as<float>(), 18446744073709551615.0f);
  EXPECT_TRUE(scalarOf("9223372036854775808").as<bool>());
}

TEST_F(FastOptTest, Sequences) {
  FastOpt seq(YAML::Load("[1, 2.5, a]"));
  ASSERT_TRUE(seq.isSequence());
  EXPECT_EQ(seq.size(), 3u);
  EXPECT_EQ(seq[0].kind(), Kind::Int64);
  EXPECT_EQ(seq[1].kind(), Kind::Float64);
  EXPECT_EQ(seq[2].kind(), Kind::String);
  EXPECT_EQ(seq[2].id(), 2u);
  EXPECT_EQ(seq.as<std::vector<std::string>>(), (std::vector<std::string>{"1", "2.500000", "a"}));
  expectFatal([&] { seq.as<std::vector<float>>(); }, "Not implemented");
  expectFatal([&] { seq[3]; }, "Unseen key 3");
  EXPECT_FALSE(seq.has("a"));
  FastOpt empty(YAML::Load("[]"));
  EXPECT_TRUE(empty.isSequence());
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_TRUE(empty.as<std::vector<int>>().empty());
  EXPECT_EQ(FastOpt(YAML::Load("[1, 2]")).as<std::vector<size_t>>(), (std::vector<size_t>{1, 2}));
  expectFatal([] { scalarOf("1").as<std::vector<int>>(); }, "Node is not a sequence node");
  expectFatal([] { FastOpt(YAML::Load("{a: 1}")).as<std::vector<int>>(); }, "Node is not a sequence node");
  FastOpt mixed(YAML::Load("[1, [2, 3], {k: v}]"));
  EXPECT_EQ(mixed[1].size(), 2u);
  EXPECT_EQ(mixed[2]["k"].as<std::string>(), "v");
}

TEST_F(FastOptTest, Maps) {
  FastOpt map(YAML::Load("{a: 1}"));
  EXPECT_TRUE(map.isMap());
  EXPECT_TRUE(map.has("a"));
  EXPECT_FALSE(map.has("b"));
  EXPECT_EQ(map["a"].id(), FastOpt::keyHash("a"));
  expectFatal([&] { map["b"]; }, "Unseen key " + std::to_string(FastOpt::keyHash("b")));

  FastOpt emptyMap(YAML::Load("{}"));
  EXPECT_TRUE(emptyMap.isMap());
  EXPECT_EQ(emptyMap.size(), 0u);
  EXPECT_FALSE(emptyMap.has("a"));
  expectFatal([&] { emptyMap["a"]; }, "Unseen key " + std::to_string(FastOpt::keyHash("a")));

  FastOpt repeated(YAML::Load("{a: 1, a: 2}"));
  EXPECT_EQ(repeated.size(), 1u);
  EXPECT_EQ(repeated["a"].as<int>(), 2);

  FastOpt scalar = scalarOf("1");
  EXPECT_FALSE(scalar.has("a"));
  expectFatal([&] { scalar["a"]; }, "Not a sequence or map node");
  FastOpt null(YAML::Node{});
  expectFatal([&] { null[0]; }, "Not a sequence or map node");

  EXPECT_THROW(FastOpt(YAML::Load("{[1, 2]: x}")), YAML::BadConversion);

  // Many keys: every one found, with its own value.
  std::string text = "{";
  for(int i = 0; i < 300; ++i)
    text += "k" + std::to_string(i) + ": " + std::to_string(i) + ", ";
  text += "}";
  FastOpt big(YAML::Load(text));
  EXPECT_EQ(big.size(), 300u);
  for(int i = 0; i < 300; ++i)
    EXPECT_EQ(big[("k" + std::to_string(i)).c_str()].as<int>(), i);
  EXPECT_FALSE(big.has("k300"));
}

TEST_F(FastOptTest, SwapKeepsIds) {
  FastOpt a(YAML::Load("{x: 1}"), 0);
  FastOpt b(YAML::Load("[5]"), 7);
  a.swap(b);
  EXPECT_TRUE(a.isSequence());
  EXPECT_TRUE(b.isMap());
  EXPECT_EQ(a.id(), 0u);
  EXPECT_EQ(b.id(), 7u);
  EXPECT_EQ(a[0].as<int>(), 5);
  EXPECT_EQ(b["x"].as<int>(), 1);
}

}  // namespace
