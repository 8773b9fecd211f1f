#include "tavrin/common/config_parser.h"

#include <gtest/gtest.h>
#include <CLI/CLI.hpp>

#include "tavrin/common/config.h"
#include "tavrin/common/logging.h"
#include "tavrin/common/options.h"
#include "tests/support/capture_stderr.h"

namespace {

using tavrin::ConfigParser;
using tavrin::cli::mode;

// Transcribed by hand from the option tables, in declaration order: the translation-mode tree of
// defaults. Written independently of the code on purpose: a wrong default silently changes every
// translation.
const char* const kTranslationDefaults = R"(
authors: false
cite: false
build-info: ""
config: []
workspace: 512
log: ""
log-level: info
log-time-zone: ""
quiet: false
quiet-translation: false
seed: 0
clip-gemm: 0
interpolate-env-vars: false
relative-paths: false
dump-config: ""
models: []
model-mmap: false
ignore-model-config: false
type: tolvar
dim-vocabs: [0, 0]
dim-emb: 512
lemma-dim-emb: 0
dim-rnn: 1024
enc-type: bidirectional
enc-cell: gru
enc-cell-depth: 1
enc-depth: 1
dec-cell: gru
dec-cell-base-depth: 2
dec-cell-high-depth: 1
dec-depth: 1
skip: false
layer-normalization: false
right-left: false
input-types: []
best-deep: false
tied-embeddings: false
tied-embeddings-src: false
tied-embeddings-all: false
output-omit-bias: false
transformer-heads: 8
transformer-no-projection: false
transformer-pool: false
transformer-dim-ffn: 2048
transformer-ffn-depth: 2
transformer-ffn-activation: swish
transformer-dim-aan: 2048
transformer-aan-depth: 2
transformer-aan-activation: swish
transformer-aan-nogate: false
transformer-decoder-autoreg: self-attention
transformer-tied-layers: []
transformer-guided-alignment-layer: last
transformer-preprocess: ""
transformer-postprocess-emb: d
transformer-postprocess: dan
transformer-postprocess-top: ""
transformer-train-position-embeddings: false
transformer-depth-scaling: false
bert-mask-symbol: "[MASK]"
bert-sep-symbol: "[SEP]"
bert-class-symbol: "[CLS]"
bert-masking-fraction: 0.15
bert-train-type-embeddings: true
bert-type-vocab-size: 2
input: [stdin]
output: stdout
vocabs: []
beam-size: 12
normalize: 0
max-length-factor: 3
word-penalty: 0
allow-unk: false
n-best: false
alignment: ""
word-scores: false
no-spm-decode: false
max-length: 1000
max-length-crop: false
tsv: false
tsv-fields: 0
devices: ["0"]
num-devices: 0
cpu-threads: 1
mini-batch: 1
mini-batch-words: 0
maxi-batch: 1
maxi-batch-sort: none
int16: false
optimize: false
int8: false
int8Alpha: false
int8shift: false
int8shiftAlpha: false
int8shiftAll: false
int8shiftAlphaAll: false
gemm-precision: float32
dump-quantmult: false
use-legacy-batching: false
skip-cost: false
fp16: false
precision: [float32]
shortlist: []
weights: []
output-sampling: false
output-approx-knn: []
)";

std::string show(const YAML::Node& n) {
  YAML::Emitter out;
  out << YAML::Flow << n;
  return out.c_str();
}

class ConfigParserTest : public ::testing::Test {
protected:
  void SetUp() override { tavrin::enableThrowOnAbort(); }
};

TEST_F(ConfigParserTest, TranslationDefaultsMatchTheTables) {
  ConfigParser parser(mode::translation);
  const YAML::Node& tree = parser.getConfig();
  YAML::Node expected = YAML::Load(kTranslationDefaults);
  std::vector<std::string> expectedKeys, actualKeys;
  for(const auto& kv : expected)
    expectedKeys.push_back(kv.first.as<std::string>());
  for(const auto& kv : tree)
    actualKeys.push_back(kv.first.as<std::string>());
  EXPECT_EQ(actualKeys, expectedKeys);  // the same keys, in declaration order
  for(const auto& key : expectedKeys) {
    ASSERT_TRUE(tree[key].IsDefined()) << key;
    EXPECT_EQ(show(tree[key]), show(expected[key])) << key;
    EXPECT_EQ(tree[key].Type(), expected[key].Type()) << key;
  }
  for(const char* absent : {"sigterm", "mini-batch-fit", "ulr", "quantize-bits", "port", "model", "help", "version"})
    EXPECT_FALSE(tree[absent].IsDefined()) << absent;
}

TEST_F(ConfigParserTest, TypedReadsOfTheDefaults) {
  ConfigParser parser(mode::translation);
  tavrin::Options o;
  o.merge(parser.getConfig());
  EXPECT_EQ(o.get<size_t>("beam-size"), 12u);
  EXPECT_EQ(o.get<float>("normalize"), 0.f);
  EXPECT_EQ(o.get<float>("max-length-factor"), 3.f);
  EXPECT_EQ(o.get<float>("bert-masking-fraction"), 0.15f);
  EXPECT_EQ(o.get<size_t>("workspace"), 512u);
  EXPECT_EQ(o.get<std::vector<std::string>>("devices"), std::vector<std::string>{"0"});
  EXPECT_EQ(o.get<std::string>("alignment"), "");
  EXPECT_FALSE(o.hasAndNotEmpty("shortlist"));
}

TEST_F(ConfigParserTest, ImplicitValuesDefaultTextsAndGroups) {
  ConfigParser parser(mode::translation);
  auto& cli = parser.wrapper();
  struct Case {
    const char* key;
    const char* implicit;  // null: none
    const char* defaultText;
    const char* group;
  } cases[] = {
      {"normalize", "1", "0", "Translator options"},
      {"alignment", "1", "", "Translator options"},
      {"output-approx-knn", "100 1024", "", "Translator options"},
      {"build-info", "basic", "", "General options"},
      {"dump-config", "full", "", "General options"},
      {"allow-unk", "true", "", "Translator options"},
      {"output-sampling", "true", "false", "Translator options"},
      {"beam-size", nullptr, "12", "Translator options"},
      {"input", nullptr, "stdin", "Translator options"},
      {"max-length-factor", nullptr, "3", "Translator options"},
      {"precision", nullptr, "float32", "Translator options"},
      {"word-penalty", nullptr, "", "Translator options"},
      {"devices", nullptr, "0", "Translator options"},  // sub-groups join the group that includes them
      {"gemm-precision", nullptr, "float32", "Translator options"},
      {"max-length", nullptr, "1000", "Translator options"},
      {"input-types", nullptr, "", "Model options"},
      {"dim-vocabs", nullptr, "0,0", "Model options"},
      {"bert-masking-fraction", nullptr, "0.15", "Model options"},
      {"workspace", nullptr, "512", "General options"},
  };
  for(const auto& c : cases) {
    const auto* rec = cli.record(c.key);
    ASSERT_TRUE(rec) << c.key;
    EXPECT_EQ(rec->hasImplicit, c.implicit != nullptr) << c.key;
    if(c.implicit) {
      EXPECT_EQ(rec->implicit, c.implicit) << c.key;
    }
    EXPECT_EQ(rec->option->get_default_str(), c.defaultText) << c.key;
    EXPECT_EQ(rec->option->get_group(), c.group) << c.key;
  }
  EXPECT_EQ(cli.record("workspace")->option->get_type_name(), "UINT");
  EXPECT_EQ(cli.currentGroupTitle(), "General options");
  EXPECT_LT(cli.record("authors")->index, cli.record("output-approx-knn")->index);
}

TEST_F(ConfigParserTest, ServiceGroup) {
  ConfigParser parser(mode::translation);
  parser
      .addGroupedOption<size_t>("--max-length-break", "Osmera Options",
                                "Maximum input tokens to be processed in a single sentence.", 128)
      .addGroupedOption<std::string>("--ssplit-prefix-file", "Osmera Options",
                                     "File with nonbreaking prefixes for sentence splitting.")
      .addGroupedOption<std::string>("--ssplit-mode", "Osmera Options", "[paragraph, sentence, wrapped_text]",
                                     "paragraph")
      .addGroupedOption<std::string>("--quality", "Osmera Options", "File considering Quality Estimation model");
  const YAML::Node& tree = parser.getConfig();
  EXPECT_EQ(tree["max-length-break"].as<int>(), 128);
  EXPECT_EQ(tree["ssplit-mode"].as<std::string>(), "paragraph");
  EXPECT_EQ(tree["ssplit-prefix-file"].as<std::string>(), "");
  EXPECT_EQ(tree["quality"].as<std::string>(), "");
  EXPECT_EQ(parser.wrapper().record("quality")->option->get_group(), "Osmera Options");
  EXPECT_EQ(parser.wrapper().currentGroupTitle(), "General options");
}

TEST_F(ConfigParserTest, Aliases) {
  ConfigParser parser(mode::translation);
  const auto& aliases = parser.wrapper().aliases();
  const char* expected[][2] = {{"fp16", ""},
                               {"int16", "int16"},
                               {"optimize", "int16"},
                               {"int8", "int8"},
                               {"int8Alpha", "int8Alpha"},
                               {"int8shift", "int8shift"},
                               {"int8shiftAlpha", "int8shiftAlpha"},
                               {"int8shiftAll", "int8shiftAll"},
                               {"int8shiftAlphaAll", "int8shiftAlphaAll"}};
  ASSERT_EQ(aliases.size(), 9u);
  for(size_t i = 0; i < aliases.size(); ++i) {
    EXPECT_EQ(aliases[i].triggerKey, expected[i][0]);
    EXPECT_EQ(aliases[i].triggerValue, "true");
    if(i > 0) {
      EXPECT_EQ(aliases[i].optionValues.size(), 1u);
      EXPECT_EQ(aliases[i].optionValues["gemm-precision"].as<std::string>(), expected[i][1]);
    }
  }
  EXPECT_EQ(show(aliases[0].optionValues), "{precision: [float16]}");
  // Aliases are never expanded: a configuration setting a trigger changes that key alone.
  tavrin::Options o;
  o.merge(parser.getConfig());
  o.parse("int8shiftAlphaAll: true\nfp16: true");
  EXPECT_TRUE(o.get<bool>("int8shiftAlphaAll"));
  EXPECT_EQ(o.get<std::string>("gemm-precision"), "float32");
  EXPECT_EQ(o.get<std::vector<std::string>>("precision"), std::vector<std::string>{"float32"});
}

TEST_F(ConfigParserTest, AliasOfUndeclaredOptionIsFatal) {
  ConfigParser parser(mode::translation);
  qn::test::CaptureStderr quiet;
  try {
    parser.wrapper().alias("no-such-option", "true", [](YAML::Node&) {});
    FAIL() << "no fatal check";
  } catch(const tavrin::TavrinRuntimeException& e) {
    EXPECT_STREQ(e.what(), "Option 'no-such-option' is not defined so alias can not be created");
  }
  EXPECT_EQ(parser.wrapper().aliases().size(), 9u);
}

TEST_F(ConfigParserTest, WrongModeIsFatal) {
  qn::test::CaptureStderr quiet;
  try {
    ConfigParser parser(static_cast<mode>(3));
    FAIL() << "no fatal check";
  } catch(const tavrin::TavrinRuntimeException& e) {
    EXPECT_STREQ(e.what(), "wrong CLI mode");
  }
}

TEST_F(ConfigParserTest, SeedIsTheStartTimeWhateverTheOption) {
  uint64_t seed = tavrin::Config::seed;
  EXPECT_GT(seed, 1700000000u);
  tavrin::Options o;
  o.parse("seed: 1234");
  ConfigParser parser(mode::translation);
  EXPECT_EQ(tavrin::Config::seed, seed);
}

}  // namespace
