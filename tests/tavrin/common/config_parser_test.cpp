/*
 * Checks the option defaults that a ConfigParser holds right after construction in each of four
 * modes, and the aliases it registers. The expected trees are YAML texts that the tests load and
 * compare with the parser's tree, first by key order and then key by key. Other tables look at the
 * wrapper's records: implicit value, default text, group and help. Presets are compared through
 * `expectPreset`, which weighs numbers by value. The fixture makes fatal checks throw, so a bad
 * alias or mode can be tested by its message.
 */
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

// Gives one line of text per node, so that values from the parser and from the loaded YAML can be
// compared as strings.
std::string show(const YAML::Node& n) {
  YAML::Emitter out;
  out << YAML::Flow << n;
  return out.c_str();
}

// Shared fixture for the tests of all four modes. It holds no parser; each test builds its own, so
// that aliases and options declared in one test do not reach another.
class ConfigParserTest : public ::testing::Test {
protected:
  // Without this, the fatal checks provoked below could not be caught as TavrinRuntimeException.
  void SetUp() override { tavrin::enableThrowOnAbort(); }
};

TEST_F(ConfigParserTest, TranslationDefaultsMatchTheTables) {
  // Construction alone declares the options and fills the tree; no arguments are parsed in these
  // tests.
  ConfigParser parser(mode::translation);
  const YAML::Node& tree = parser.getConfig();
  YAML::Node expected = YAML::Load(kTranslationDefaults);
  // Keys are collected in two vectors because iteration over a YAML map follows insertion order,
  // and a vector comparison then catches a missing, extra or moved key at once.
  std::vector<std::string> expectedKeys, actualKeys;
  for(const auto& kv : expected)
    expectedKeys.push_back(kv.first.as<std::string>());
  for(const auto& kv : tree)
    actualKeys.push_back(kv.first.as<std::string>());
  EXPECT_EQ(actualKeys, expectedKeys);  // the same keys, in declaration order
  for(const auto& key : expectedKeys) {
    // The tree is a const reference, so looking up a missing key does not create it. The assertion
    // stops the test before `show` would be given an undefined node.
    ASSERT_TRUE(tree[key].IsDefined()) << key;
    EXPECT_EQ(show(tree[key]), show(expected[key])) << key;
    // The node kind is checked besides the text, so a scalar, a list and a null are told apart.
    EXPECT_EQ(tree[key].Type(), expected[key].Type()) << key;
  }
  // These keys are declared in other modes or not offered here, so a new option that leaks into
  // translation mode is caught by name. Note "model", which is distinct from the "models" list
  // that this mode does have.
  for(const char* absent : {"sigterm", "mini-batch-fit", "ulr", "quantize-bits", "port", "model", "help", "version"})
    EXPECT_FALSE(tree[absent].IsDefined()) << absent;
}

TEST_F(ConfigParserTest, TypedReadsOfTheDefaults) {
  ConfigParser parser(mode::translation);
  // The same tree is now read through Options, whose typed `get` converts the stored scalar:
  // `normalize: 0` is an integer in the text but must read as the float 0.
  tavrin::Options o;
  o.merge(parser.getConfig());
  EXPECT_EQ(o.get<size_t>("beam-size"), 12u);
  EXPECT_EQ(o.get<float>("normalize"), 0.f);
  EXPECT_EQ(o.get<float>("max-length-factor"), 3.f);
  // Compared with the float literal 0.15f, since the value is read in single precision; the double
  // 0.15 would not be equal.
  EXPECT_EQ(o.get<float>("bert-masking-fraction"), 0.15f);
  EXPECT_EQ(o.get<size_t>("workspace"), 512u);
  EXPECT_EQ(o.get<std::vector<std::string>>("devices"), std::vector<std::string>{"0"});
  EXPECT_EQ(o.get<std::string>("alignment"), "");
  // The key exists with an empty list, and that counts as empty, so code that tests for a
  // shortlist this way sees none.
  EXPECT_FALSE(o.hasAndNotEmpty("shortlist"));
}

TEST_F(ConfigParserTest, ImplicitValuesDefaultTextsAndGroups) {
  ConfigParser parser(mode::translation);
  auto& cli = parser.wrapper();
  // One row per option, chosen to cover options with and without an implicit value, with and
  // without a declared default, and from three groups.
  struct Case {
    const char* key;
    const char* implicit;  // null: none
    // The text shown in the help, not the tree's value. "allow-unk" and "output-sampling" are both
    // false in the tree, yet only the second has the text "false"; "word-penalty" likewise has 0
    // in the tree and no text.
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
    // `record` is asserted first because the checks below dereference the pointer.
    ASSERT_TRUE(rec) << c.key;
    EXPECT_EQ(rec->hasImplicit, c.implicit != nullptr) << c.key;
    // The row's pointer may be null, and comparing a std::string with a null character pointer is
    // undefined, so the text is compared just when there is one.
    if(c.implicit) {
      EXPECT_EQ(rec->implicit, c.implicit) << c.key;
    }
    EXPECT_EQ(rec->option->get_default_str(), c.defaultText) << c.key;
    EXPECT_EQ(rec->option->get_group(), c.group) << c.key;
  }
  EXPECT_EQ(cli.record("workspace")->option->get_type_name(), "UINT");
  // Declaring the model and translator groups must leave the general group selected again; options
  // added later would otherwise land in the wrong group.
  EXPECT_EQ(cli.currentGroupTitle(), "General options");
  // The index grows in order of declaration: "authors" opens the translation tree and
  // "output-approx-knn" closes it.
  EXPECT_LT(cli.record("authors")->index, cli.record("output-approx-knn")->index);
}

TEST_F(ConfigParserTest, ServiceGroup) {
  ConfigParser parser(mode::translation);
  // The calls can be chained on one parser. Each adds an option to the named group after
  // construction, and the two without a fourth argument get an empty string in the tree.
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
  // addGroupedOption selects its group only for the one option, so the general group is current
  // again after four calls.
  EXPECT_EQ(parser.wrapper().currentGroupTitle(), "General options");
}

TEST_F(ConfigParserTest, Aliases) {
  ConfigParser parser(mode::translation);
  // This refers to the list inside the parser's wrapper, so the parser must outlive it.
  const auto& aliases = parser.wrapper().aliases();
  // Pairs of trigger key and the gemm-precision it sets, in order of registration. "optimize" is a
  // second trigger for int16. The fp16 row has an empty second field because that alias sets
  // another option.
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
    // Entry 0 is fp16, which has no gemm-precision to read; its values are compared as a whole
    // after the loop.
    if(i > 0) {
      EXPECT_EQ(aliases[i].optionValues.size(), 1u);
      EXPECT_EQ(aliases[i].optionValues["gemm-precision"].as<std::string>(), expected[i][1]);
    }
  }
  EXPECT_EQ(show(aliases[0].optionValues), "{precision: [float16]}");
  // Aliases are never expanded: a configuration setting a trigger changes that key alone.
  tavrin::Options o;
  // The defaults go in first, so that the later reads find gemm-precision and precision at float32
  // and can show that the two triggers did not change them.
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
    // The callback does nothing, because the check on the trigger's key must fire whatever the
    // alias would set.
    parser.wrapper().alias("no-such-option", "true", [](YAML::Node&) {});
    // Reached only if `alias` returns normally, which would make the test pass without having
    // checked a message.
    FAIL() << "no fatal check";
  } catch(const tavrin::TavrinRuntimeException& e) {
    EXPECT_STREQ(e.what(), "Option 'no-such-option' is not defined so alias can not be created");
  }
  // The refused alias must not be left half registered: the count is still the nine of translation
  // mode.
  EXPECT_EQ(parser.wrapper().aliases().size(), 9u);
}

TEST_F(ConfigParserTest, WrongModeIsFatal) {
  qn::test::CaptureStderr quiet;
  try {
    // The cast yields a mode value the constructor refuses. The check fires during construction,
    // so no parser object ever comes to exist here.
    ConfigParser parser(static_cast<mode>(3));
    FAIL() << "no fatal check";
  } catch(const tavrin::TavrinRuntimeException& e) {
    EXPECT_STREQ(e.what(), "wrong CLI mode");
  }
}

TEST_F(ConfigParserTest, SeedIsTheStartTimeWhateverTheOption) {
  // A copy of the static value is taken before anything else, so that the last line can show it
  // unchanged.
  uint64_t seed = tavrin::Config::seed;
  // A zero or small fixed seed would fail this bound, while a clock reading in seconds since 1970
  // passes it.
  EXPECT_GT(seed, 1700000000u);
  tavrin::Options o;
  o.parse("seed: 1234");
  // Neither a `seed` read into Options nor a new parser, whose tree declares `seed: 0`, may write
  // to the static seed.
  ConfigParser parser(mode::translation);
  EXPECT_EQ(tavrin::Config::seed, seed);
}

}  // namespace

namespace {

// The other modes' trees, transcribed by hand from the option tables in declaration order and
// assembled from the parts that the modes share.
const std::string kGeneral = R"(
authors: false
cite: false
build-info: ""
config: []
workspace: 2048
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
)";

// The model options from "ignore-model-config" to "bert-type-vocab-size", identical in the three
// modes built from these parts. What comes before them differs: training adds "pretrained-model",
// the others just "model". Each part ends in a line feed, so that the next can be joined to it
// without running two keys together.
const std::string kModelShared = R"(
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
)";

// Built while the program starts, from strings defined above it. Initialisation within one source
// file follows the order of definition, so kGeneral and kModelShared must stay above this line.
// Quoted values such as "0" in `mini-batch-warmup` mark texts; unquoted ones such as `0e` are also
// texts, since they are not plain numbers.
const std::string kTrainingTree =
    kGeneral + "sigterm: save-and-exit\nmodel: model.npz\npretrained-model: \"\"\n" + kModelShared + R"(
dropout-rnn: 0
dropout-src: 0
dropout-trg: 0
grad-dropping-rate: 0
grad-dropping-momentum: 0
grad-dropping-warmup: 100
transformer-dropout: 0
transformer-dropout-attention: 0
transformer-dropout-ffn: 0
cost-type: ce-sum
multi-loss-type: sum
unlikelihood-loss: false
overwrite: false
no-reload: false
train-sets: []
vocabs: []
sentencepiece-alphas: []
sentencepiece-options: ""
sentencepiece-max-lines: 2000000
after-epochs: 0
after-batches: 0
after: 0e
disp-freq: 1000u
disp-first: 0
disp-label-counts: true
save-freq: 10000u
logical-epoch: [1e, "0"]
max-length: 50
max-length-crop: false
tsv: false
tsv-fields: 0
shuffle: data
no-shuffle: false
no-restore-corpus: false
tempdir: /tmp
sqlite: ""
sqlite-drop: false
devices: ["0"]
num-devices: 0
cpu-threads: 1
mini-batch: 64
mini-batch-words: 0
mini-batch-fit: false
mini-batch-fit-step: 10
gradient-checkpointing: false
maxi-batch: 100
maxi-batch-sort: trg
shuffle-in-ram: false
all-caps-every: 0
english-title-case-every: 0
mini-batch-words-ref: 0
mini-batch-warmup: "0"
mini-batch-track-lr: false
optimizer: adam
optimizer-params: []
optimizer-delay: 1
sync-sgd: false
learn-rate: 0.0001
lr-report: false
lr-decay: 0
lr-decay-strategy: epoch+stalled
lr-decay-start: [10, 1]
lr-decay-freq: 50000
lr-decay-reset-optimizer: false
lr-decay-repeat-warmup: false
lr-decay-inv-sqrt: ["0"]
lr-warmup: "0"
lr-warmup-start-rate: 0
lr-warmup-cycle: false
lr-warmup-at-reload: false
label-smoothing: 0
factor-weight: 1
clip-norm: 1
exponential-smoothing: 0
guided-alignment: none
guided-alignment-cost: mse
guided-alignment-weight: 0.1
data-weighting: ""
data-weighting-type: sentence
embedding-vectors: []
embedding-normalization: false
embedding-fix-src: false
embedding-fix-trg: false
fp16: false
precision: [float32, float32, float32]
cost-scaling: []
normalize-gradient: false
train-embedder-rank: []
multi-node: false
multi-node-overlap: true
quantize-bits: 0
quantize-optimization-steps: 0
quantize-log-based: false
quantize-biases: false
ulr: false
ulr-query-vectors: ""
ulr-keys-vectors: ""
ulr-trainable-transformation: false
ulr-dim-emb: 0
ulr-dropout: 0
ulr-softmax-temperature: 1
task: []
valid-sets: []
valid-freq: 10000u
valid-metrics: [cross-entropy]
valid-reset-stalled: false
early-stopping: 10
beam-size: 12
normalize: 0
max-length-factor: 3
word-penalty: 0
allow-unk: false
n-best: false
word-scores: false
valid-mini-batch: 32
valid-max-length: 1000
valid-script-path: ""
valid-script-args: []
valid-translation-output: ""
keep-best: false
valid-log: ""
)";

// The five sub-groups as the scoring and embedding groups include them.
const std::string kScorerSubGroups = R"(
max-length: 1000
max-length-crop: false
tsv: false
tsv-fields: 0
devices: ["0"]
num-devices: 0
cpu-threads: 1
mini-batch: 64
mini-batch-words: 0
maxi-batch: 100
maxi-batch-sort: trg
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
fp16: false
precision: [float32]
)";

// Here `normalize` is a bool, whereas the same key is a number in the training and translation
// trees. Options of the group itself come before the shared sub-groups, because the key order is
// compared too.
const std::string kScoringTree = kGeneral + "model: model.npz\n" + kModelShared + R"(
no-reload: false
train-sets: []
output: stdout
vocabs: []
n-best: false
n-best-feature: Score
normalize: false
summary: ""
alignment: ""
word-scores: false
)" + kScorerSubGroups;

// Shares its head and its sub-groups with the scoring tree; the two differ just in the group's own
// options, where "compute-similarity" and "binary" replace the scoring outputs.
const std::string kEmbeddingTree = kGeneral + "model: model.npz\n" + kModelShared + R"(
no-reload: false
train-sets: []
output: stdout
vocabs: []
compute-similarity: false
binary: false
)" + kScorerSubGroups;

// Repeats the translation test for the remaining modes, with the expected tree and the forbidden
// keys taken from a table.
TEST_F(ConfigParserTest, OtherModesDefaultsMatchTheTables) {
  struct Case {
    mode m;
    // A reference to a string at namespace scope, which outlives the table, so the long YAML texts
    // are not copied.
    const std::string& yaml;
    // Keys that belong to other modes. The key comparison would already catch them; naming them
    // gives a clearer failure.
    std::vector<const char*> absent;
  } cases[] = {
      {mode::training, kTrainingTree, {"models", "model-mmap", "gemm-precision", "int8", "port", "summary"}},
      {mode::scoring,
       kScoringTree,
       {"models", "sigterm", "pretrained-model", "mini-batch-fit", "dropout-rnn", "ulr", "quantize-bits", "port"}},
      {mode::embedding,
       kEmbeddingTree,
       {"normalize", "n-best", "summary", "alignment", "word-scores", "sigterm", "grad-dropping-warmup", "port"}},
  };
  for(const auto& c : cases) {
    // Adds the mode's number to each failure message in this round, since a key alone would not
    // tell which mode failed.
    SCOPED_TRACE(static_cast<int>(c.m));
    ConfigParser parser(c.m);
    const YAML::Node& tree = parser.getConfig();
    YAML::Node expected = YAML::Load(c.yaml);
    std::vector<std::string> expectedKeys, actualKeys;
    for(const auto& kv : expected)
      expectedKeys.push_back(kv.first.as<std::string>());
    for(const auto& kv : tree)
      actualKeys.push_back(kv.first.as<std::string>());
    EXPECT_EQ(actualKeys, expectedKeys);  // the same keys, in declaration order
    for(const auto& key : expectedKeys) {
      // A failed assertion leaves the whole test, so modes later in the table are then not
      // checked.
      ASSERT_TRUE(tree[key].IsDefined()) << key;
      EXPECT_EQ(show(tree[key]), show(expected[key])) << key;
      EXPECT_EQ(tree[key].Type(), expected[key].Type()) << key;
    }
    for(const char* key : c.absent)
      EXPECT_FALSE(tree[key].IsDefined()) << key;
    // Checked in each mode because each declares a different set of groups, and all must end with
    // the general one selected.
    EXPECT_EQ(parser.wrapper().currentGroupTitle(), "General options");
  }
}

TEST_F(ConfigParserTest, OtherModesTypedReads) {
  ConfigParser training(mode::training);
  tavrin::Options o;
  o.merge(training.getConfig());
  // The text 0.0001 must read back as exactly the nearest float.
  EXPECT_EQ(o.get<float>("learn-rate"), 0.0001f);
  const YAML::Node& tree = training.getConfig();
  // The float 0.1f widened to double is about 0.1000000015 and would fail this exact comparison.
  EXPECT_EQ(tree["guided-alignment-weight"].as<double>(), 0.1);  // a double, not a widened float
  EXPECT_EQ(tree["factor-weight"].as<double>(), 1.0);
  EXPECT_EQ(tree["label-smoothing"].as<double>(), 0.0);
  // Both lists have two entries but different element types: [10, 1] reads as numbers, while "1e"
  // in logical-epoch is no number and forces a list of strings.
  EXPECT_EQ(o.get<std::vector<size_t>>("lr-decay-start"), (std::vector<size_t>{10, 1}));
  EXPECT_EQ(o.get<std::vector<std::string>>("logical-epoch"), (std::vector<std::string>{"1e", "0"}));
  EXPECT_EQ(o.get<size_t>("max-length"), 50u);
  EXPECT_EQ(o.get<int>("mini-batch"), 64);
  ConfigParser scoring(mode::scoring);
  tavrin::Options s;
  s.merge(scoring.getConfig());
  // In scoring mode the same key reads as a bool, and max-length is 1000 where training has 50, so
  // a default cannot be carried from one mode to another.
  EXPECT_FALSE(s.get<bool>("normalize"));
  EXPECT_EQ(s.get<size_t>("max-length"), 1000u);
}

// The table holds rows whose values differ between modes or are easily lost. "mini-batch" appears
// three times: its help speaks of batched scoring in scoring mode and of update in training and
// embedding.
TEST_F(ConfigParserTest, OtherModesImplicitValuesDefaultTextsGroupsAndHelp) {
  struct Case {
    mode m;
    const char* key;
    // Kept as raw text in the record: the implicit value of cost-scaling is the string "7.f 2000
    // 2.f 0.05f 10 1.f", not a list of numbers.
    const char* implicit;  // null: none
    const char* defaultText;
    const char* group;
    const char* help;  // null: not checked
  } cases[] = {
      {mode::training, "sigterm", nullptr, "save-and-exit", "General options",
       "What to do with SIGTERM: save-and-exit or exit-immediately."},
      {mode::training, "model", nullptr, "model.npz", "Model options", nullptr},
      {mode::training, "sqlite", "temporary", "", "Training options",
       "Use disk-based sqlite3 database for training corpus storage, default is temporary with path creates "
       "persistent storage"},
      {mode::training, "exponential-smoothing", "1e-4", "0", "Training options", nullptr},
      {mode::training, "cost-scaling", "7.f 2000 2.f 0.05f 10 1.f", "", "Training options", nullptr},
      {mode::training, "train-embedder-rank", "0.3f 0.0f", "", "Training options", nullptr},
      {mode::training, "sentencepiece-alphas", nullptr, "", "Training options", nullptr},
      {mode::training, "optimizer-params", nullptr, "", "Training options", nullptr},
      {mode::training, "disp-label-counts", "true", "true", "Training options", nullptr},
      {mode::training, "logical-epoch", nullptr, "1e,0", "Training options", nullptr},
      {mode::training, "lr-decay-start", nullptr, "10,1", "Training options", nullptr},
      {mode::training, "max-length", nullptr, "50", "Training options", nullptr},
      {mode::training, "tsv-fields", nullptr, "", "Training options", nullptr},
      {mode::training, "devices", nullptr, "0", "Training options", nullptr},
      {mode::training, "mini-batch", nullptr, "64", "Training options", "Size of mini-batch used during update"},
      {mode::training, "mini-batch-fit-step", nullptr, "10", "Training options", nullptr},
      {mode::training, "quantize-bits", nullptr, "0", "Training options", nullptr},
      {mode::training, "ulr-softmax-temperature", nullptr, "1", "Training options", nullptr},
      {mode::training, "task", nullptr, "", "Training options",
       "Use predefined set of options. Possible values: transformer, transformer-big"},
      {mode::training, "valid-metrics", nullptr, "cross-entropy", "Validation set options", nullptr},
      {mode::training, "normalize", "1", "0", "Validation set options", nullptr},
      {mode::training, "beam-size", nullptr, "12", "Validation set options", nullptr},
      {mode::scoring, "summary", "cross-entropy", "", "Scorer options", nullptr},
      {mode::scoring, "alignment", "1", "", "Scorer options",
       "Return word alignments. Possible values: 0.0-1.0, hard, soft"},
      {mode::scoring, "normalize", "true", "", "Scorer options", "Divide translation score by translation length"},
      {mode::scoring, "n-best-feature", nullptr, "Score", "Scorer options", nullptr},
      {mode::scoring, "mini-batch", nullptr, "64", "Scorer options", "Size of mini-batch used during batched scoring"},
      {mode::scoring, "gemm-precision", nullptr, "float32", "Scorer options", nullptr},
      {mode::scoring, "vocabs", nullptr, "", "Scorer options",
       "Paths to vocabulary files have to correspond to --train-sets. If this parameter is not supplied we look for "
       "vocabulary files source.{yml,json} and target.{yml,json}. If these files do not exists they are created"},
      {mode::embedding, "mini-batch", nullptr, "64", "Scorer options", "Size of mini-batch used during update"},
      {mode::embedding, "maxi-batch-sort", nullptr, "trg", "Scorer options", nullptr},
      {mode::embedding, "precision", nullptr, "float32", "Scorer options", nullptr},
      {mode::embedding, "binary", "true", "", "Scorer options", "Output vectors as binary floats"},
  };
  for(const auto& c : cases) {
    // Each row names its own mode, so each gets a fresh parser.
    ConfigParser parser(c.m);
    const auto* rec = parser.wrapper().record(c.key);
    ASSERT_TRUE(rec) << c.key;
    // Having an implicit value is checked apart from its text, so an unexpected one is reported
    // for the rows with null as well.
    EXPECT_EQ(rec->hasImplicit, c.implicit != nullptr) << c.key;
    if(c.implicit) {
      EXPECT_EQ(rec->implicit, c.implicit) << c.key;
    }
    EXPECT_EQ(rec->option->get_default_str(), c.defaultText) << c.key;
    EXPECT_EQ(rec->option->get_group(), c.group) << c.key;
    // A null help means the row makes no claim about the description, so it is skipped here and
    // not compared with an empty text.
    if(c.help) {
      EXPECT_EQ(rec->option->get_description(), c.help) << c.key;
    }
  }
}

// Values compared by meaning: numbers as numbers (a real preset value is a double, a list of
// floats single precision), everything else as text.
void expectPreset(const YAML::Node& actual, const std::string& expectedYaml, const std::string& name) {
  // The expected text may be a flow map, as for best-deep, or one "key: value" per line, as
  // transformerPreset writes it; both load to a map in written order.
  YAML::Node expected = YAML::Load(expectedYaml);
  std::vector<std::string> expectedKeys, actualKeys;
  for(const auto& kv : expected)
    expectedKeys.push_back(kv.first.as<std::string>());
  for(const auto& kv : actual)
    actualKeys.push_back(kv.first.as<std::string>());
  // The order in which a preset writes its keys is part of the check. This does not stop the
  // function, so the loop can still report the values.
  EXPECT_EQ(actualKeys, expectedKeys) << name;
  for(const auto& key : expectedKeys) {
    // The const lookup returns a temporary node, which the reference keeps alive until the end of
    // the round.
    const YAML::Node& a = actual[key];
    const YAML::Node& e = expected[key];
    if(e.IsSequence()) {
      // An assertion that fails here leaves this function alone; the calling test goes on with its
      // next preset.
      ASSERT_TRUE(a.IsSequence()) << name << " " << key;
      // These parameters are stored in single precision, so both sides are read as floats: 0.98
      // and 0.98f would differ as doubles.
      if(key == "optimizer-params") {
        EXPECT_EQ(a.as<std::vector<float>>(), e.as<std::vector<float>>()) << name << " " << key;
      } else {
        EXPECT_EQ(a.as<std::vector<std::string>>(), e.as<std::vector<std::string>>()) << name << " " << key;
      }
      continue;
    }
    double ad = 0, ed = 0;
    // Whether a value is a number is decided by the expected side. "1.0" decodes, so an actual "1"
    // is equal to it; "relu" and "true" do not decode and are compared as text. An empty string is
    // kept out of the numeric branch.
    if(YAML::convert<double>::decode(e, ed) && e.Scalar() != "") {
      // If the expected value is a number, the actual one must decode too, or ad would keep its 0
      // and could match an expected 0 by accident.
      ASSERT_TRUE(YAML::convert<double>::decode(a, ad)) << name << " " << key << ": " << a.Scalar();
      // An exact comparison of doubles, so a preset value stored as the float 0.1f would not equal
      // the expected 0.1.
      EXPECT_EQ(ad, ed) << name << " " << key;
    } else {
      EXPECT_EQ(a.as<std::string>(), e.as<std::string>()) << name << " " << key;
    }
  }
}

// The transformer presets' table, one column per preset (base, big, base-prenorm, big-prenorm);
// null: the preset does not write the key.
const char* const kTransformerPresets[][5] = {
    {"type", "transformer", "transformer", "transformer", "transformer"},
    {"enc-depth", "6", "6", "6", "6"},
    {"dec-depth", "6", "6", "6", "6"},
    {"dim-emb", "512", "1024", "512", "1024"},
    {"tied-embeddings-all", "true", "true", "true", "true"},
    {"transformer-dim-ffn", "2048", "4096", "2048", "4096"},
    {"transformer-heads", "8", "16", "8", "16"},
    {"transformer-postprocess", "dan", "dan", "da", "da"},
    {"transformer-preprocess", "''", "''", "n", "n"},
    {"transformer-postprocess-top", nullptr, nullptr, "n", "n"},
    {"transformer-ffn-activation", "relu", "relu", "relu", "relu"},
    {"transformer-dropout", "0.1", "0.1", "0.1", "0.1"},
    {"learn-rate", "0.0003", "0.0002", "0.0003", "0.0002"},
    {"cost-type", "ce-mean-words", "ce-mean-words", "ce-mean-words", "ce-mean-words"},
    {"lr-warmup", "16000", "8000", "16000", "8000"},
    {"lr-decay-inv-sqrt", "16000", "8000", "16000", "8000"},
    {"label-smoothing", "0.1", "0.1", "0.1", "0.1"},
    {"clip-norm", "0", "0", "0", "0"},
    {"sync-sgd", "true", "true", "true", "true"},
    {"exponential-smoothing", "0.0001", "0.0001", "0.0001", "0.0001"},
    {"max-length", "100", "100", "100", "100"},
    {"mini-batch-fit", "true", "true", "true", "true"},
    {"mini-batch", "1000", "1000", "1000", "1000"},
    {"maxi-batch", "1000", "1000", "1000", "1000"},
    {"workspace", "9500", "13000", "9500", "13000"},
    {"optimizer-params", "[0.9, 0.98, 1e-09]", "[0.9, 0.998, 1e-09]", "[0.9, 0.98, 1e-09]", "[0.9, 0.998, 1e-09]"},
    {"beam-size", "8", "8", "8", "8"},
    {"valid-mini-batch", "16", "8", "16", "8"},
    {"normalize", "1.0", "1.0", "1.0", "1.0"},
};

// Turns one column of the table into YAML text. `column` runs from 1 to 4, because column 0 holds
// the keys; column 1 begins "type: transformer", "enc-depth: 6". A null cell is left out
// altogether, which differs from the cell '': that one writes the key with an empty string.
std::string transformerPreset(int column) {
  std::string yaml;
  for(const auto& row : kTransformerPresets)
    if(row[column])
      yaml += std::string(row[0]) + ": " + row[column] + "\n";
  return yaml;
}

TEST_F(ConfigParserTest, TrainingAliasesAndPresets) {
  ConfigParser parser(mode::training);
  const auto& aliases = parser.wrapper().aliases();
  // Pairs of trigger key and trigger value. Four presets share the key "task" and differ by value,
  // so a trigger is identified by the two together.
  const char* expected[][2] = {{"fp16", "true"},
                               {"no-shuffle", "true"},
                               {"best-deep", "true"},
                               {"task", "transformer-base"},
                               {"task", "transformer-big"},
                               {"task", "transformer-base-prenorm"},
                               {"task", "transformer-big-prenorm"}};
  // The loops below index by position, so the count is asserted before they run.
  ASSERT_EQ(aliases.size(), 7u);
  for(size_t i = 0; i < aliases.size(); ++i) {
    EXPECT_EQ(aliases[i].triggerKey, expected[i][0]) << i;
    EXPECT_EQ(aliases[i].triggerValue, expected[i][1]) << i;
  }
  // The numbers match the implicit text of --cost-scaling, here as a real list, and precision has
  // three entries, as its default has in training.
  EXPECT_EQ(show(aliases[0].optionValues),
            "{precision: [float16, float32, float32], cost-scaling: [7, 2000, 2, 0.05, 10, 1]}");
  EXPECT_EQ(show(aliases[1].optionValues), "{shuffle: none}");
  expectPreset(aliases[2].optionValues,
               "{layer-normalization: true, tied-embeddings: true, enc-type: alternating, enc-cell-depth: 2, "
               "enc-depth: 4, dec-cell-base-depth: 4, dec-cell-high-depth: 2, dec-depth: 4, skip: true, "
               "learn-rate: 0.0003, cost-type: ce-mean-words, lr-decay-inv-sqrt: 16000, label-smoothing: 0.1, "
               "clip-norm: 0, sync-sgd: true, exponential-smoothing: 0.0001, mini-batch-fit: true, mini-batch: 1000, "
               "maxi-batch: 1000}",
               "best-deep");
  // The presets follow the three earlier aliases, so column 1 belongs to aliases[3],
  // transformer-base, and column 4 to aliases[6], transformer-big-prenorm.
  for(int column = 1; column <= 4; ++column)
    expectPreset(aliases[2 + column].optionValues, transformerPreset(column), aliases[2 + column].triggerValue);
  // Base against big, spelled out: the preset rows that tell them apart.
  const YAML::Node& base = aliases[3].optionValues;
  // With aliases[3] as base, entry 4 is the big preset; the checks on their differing values fail
  // if the two are swapped.
  const YAML::Node& big = aliases[4].optionValues;
  EXPECT_EQ(base["dim-emb"].as<int>(), 512);
  EXPECT_EQ(big["dim-emb"].as<int>(), 1024);
  EXPECT_EQ(base["workspace"].as<int>(), 9500);
  EXPECT_EQ(big["workspace"].as<int>(), 13000);
  // Index 1 is the second of the three parameters, the one in which the presets differ: 0.98 for
  // base and 0.998 for big.
  EXPECT_EQ(base["optimizer-params"].as<std::vector<float>>()[1], 0.98f);
  EXPECT_EQ(big["optimizer-params"].as<std::vector<float>>()[1], 0.998f);
  EXPECT_EQ(base["learn-rate"].as<double>(), 0.0003);
  EXPECT_EQ(big["learn-rate"].as<double>(), 0.0002);
  // A value that base and big share, compared between the presets themselves and not with a
  // literal.
  EXPECT_EQ(base["beam-size"].as<int>(), big["beam-size"].as<int>());
  // Registering presets leaves the tree at its declared defaults.
  EXPECT_EQ(parser.getConfig()["shuffle"].as<std::string>(), "data");
  // The task presets hold `type: transformer` and no-shuffle holds `shuffle: none`, yet the tree
  // keeps tolvar and data.
  EXPECT_EQ(parser.getConfig()["type"].as<std::string>(), "tolvar");
}

TEST_F(ConfigParserTest, ScoringAndEmbeddingAliases) {
  // The two modes must register the same nine aliases in the same order, so one body serves both.
  for(mode m : {mode::scoring, mode::embedding}) {
    ConfigParser parser(m);
    const auto& aliases = parser.wrapper().aliases();
    std::vector<std::string> keys;
    for(const auto& a : aliases)
      keys.push_back(a.triggerKey);
    EXPECT_EQ(keys, (std::vector<std::string>{"fp16", "int16", "optimize", "int8", "int8Alpha", "int8shift",
                                              "int8shiftAlpha", "int8shiftAll", "int8shiftAlphaAll"}));
    // One precision here, where the training alias sets three, in line with the single default
    // entry of these modes.
    EXPECT_EQ(show(aliases[0].optionValues), "{precision: [float16]}");
    // Entry 2 is "optimize", which must set int16 and not a value named after itself.
    EXPECT_EQ(show(aliases[2].optionValues), "{gemm-precision: int16}");
  }
}

}  // namespace
