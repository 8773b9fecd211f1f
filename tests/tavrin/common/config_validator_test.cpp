#include "tavrin/common/config_validator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "tavrin/common/config_parser.h"
#include "tavrin/common/logging.h"
#include "tests/support/fatal.h"

namespace {

namespace fs = std::filesystem;

class ConfigValidatorTest : public ::testing::Test {
protected:
  void SetUp() override {
    tavrin::enableThrowOnAbort();
    dir_ = fs::temp_directory_path() / ("qn-validator-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    for(const char* name : {"model.npz", "model.bin", "vocab.spm"})
      std::ofstream(dir_ / name) << "x";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const char* name) const { return (dir_ / name).string(); }

  // The translation-mode defaults with the given YAML laid over them.
  static YAML::Node config(const std::string& yaml) {
    tavrin::ConfigParser parser(tavrin::cli::mode::translation);
    YAML::Node tree = YAML::Clone(parser.getConfig());
    for(const auto& kv : YAML::Load(yaml))
      tree[kv.first.as<std::string>()] = kv.second;
    return tree;
  }

  // The defaults of another mode with the given YAML laid over them.
  static YAML::Node config(tavrin::cli::mode m, const std::string& yaml) {
    tavrin::ConfigParser parser(m);
    YAML::Node tree = YAML::Clone(parser.getConfig());
    for(const auto& kv : YAML::Load(yaml))
      tree[kv.first.as<std::string>()] = kv.second;
    return tree;
  }

  // The fatal check's message, or "" when the validation passes.
  template <typename F>
  static std::string outcome(F f) {
    std::string message = qn::test::fatalMessage(f);
    return message == "(no fatal check)" ? "" : message;
  }

  fs::path dir_;
};

TEST_F(ConfigValidatorTest, TranslationChecks) {
  const std::string model = path("model.npz"), vocab = path("vocab.spm"), missing = path("missing.bin");
  struct Case {
    std::string yaml;
    std::string message;
  } cases[] = {
      {"{}", "You need to provide at least one model file or a config file"},
      {"{config: [c.yml]}", "Translating, but vocabularies are not given"},
      {"{models: [" + model + "], vocabs: [" + vocab + "]}", ""},
      {"{models: [" + model + "], vocabs: [" + vocab + "], model-mmap: true, cpu-threads: 0}",
       "Model MMAP is CPU-only, please use --cpu-threads"},
      {"{models: [" + model + "], vocabs: [" + vocab + "], model-mmap: true, cpu-threads: 1}", ""},
      {"{models: [" + model + "], vocabs: [" + vocab + "], model-mmap: false, cpu-threads: 0}", ""},
      {"{models: [" + missing + "], vocabs: [" + vocab + "]}", "Model file does not exist: " + missing},
      {"{models: [" + dir_.string() + "], vocabs: [" + vocab + "]}", ""},  // existence only
      {"{models: [" + model + "], vocabs: [" + vocab + ", " + missing + "]}",
       "Vocabulary file does not exist: " + missing},
      // Values that do not convert name the option.
      {"{models: " + model + ", vocabs: [" + vocab + "]}",
       "Option 'models' has value '" + model + "', which cannot be read as a list of texts: bad conversion"},
      {"{models: [" + model + "], vocabs: [" + vocab + "], model-mmap: true, cpu-threads: -1}",
       "Option 'cpu-threads' has value '-1', which cannot be read as size_t: bad conversion"},
      {"{models: [" + model + "], vocabs: [" + vocab + "], model-mmap: [1]}",
       "Option 'model-mmap' has value '[1]', which cannot be read as bool: bad conversion"},
      // Errors of the file test are fatal checks too, and a NUL byte never reaches the system.
      {"{models: [" + model + "/x.bin], vocabs: [" + vocab + "]}",
       "Model file cannot be checked: " + model + "/x.bin (Errno 20: Not a directory)"},
      {"{models: [" + model + "], vocabs: [" + dir_.string() + "/" + std::string(300, 'v') + "]}",
       "Vocabulary file cannot be checked: " + dir_.string() + "/" + std::string(300, 'v')
           + " (Errno 36: File name too long)"},
      {"{models: [\"" + model + "\\0.txt\"], vocabs: [" + vocab + "]}",
       "Model file path holds a NUL byte: '" + model + "\\0.txt'"},
  };
  for(const auto& c : cases) {
    YAML::Node tree = config(c.yaml);
    EXPECT_EQ(outcome([&] { tavrin::ConfigValidator(tree).validateOptionsTranslation(); }), c.message) << c.yaml;
  }
}

TEST_F(ConfigValidatorTest, ModelExtensions) {
  struct Case {
    const char* model;
    bool ok;
  } cases[] = {{"model.npz", true},     {"model.bin", true}, {"model.NPZ", false},
               {"model.bin.gz", false}, {"model", false},    {"bin", false}};
  for(const auto& c : cases) {
    YAML::Node tree = config(std::string("{models: [") + c.model + "]}");
    std::string expected =
        c.ok ? ""
             : std::string("Unknown model format for file '") + c.model + "'. Supported file extensions: .npz, .bin";
    EXPECT_EQ(outcome([&] { tavrin::ConfigValidator(tree).validateModelExtension(); }), expected) << c.model;
  }
  YAML::Node empty = config("{models: []}");
  EXPECT_EQ(outcome([&] { tavrin::ConfigValidator(empty).validateModelExtension(); }), "");
}

TEST_F(ConfigValidatorTest, Devices) {
  struct Case {
    const char* devices;
    const char* joined;  // null: valid
  } cases[] = {
      {"['0']", nullptr},   {"['0 1 2 3']", nullptr}, {"['0', '1']", nullptr}, {"['0  1']", nullptr},
      {"[' 0 ']", nullptr}, {"['0,1']", "0,1"},       {"['0:0 1']", "0:0 1"},  {"[\"0\\t1\"]", "0\t1"},
      {"[]", ""},           {"['a']", "a"},           {"['0 ', 'x']", "0  x"},
  };
  for(const auto& c : cases) {
    YAML::Node tree = config(std::string("{devices: ") + c.devices + "}");
    std::string expected = c.joined ? std::string("the argument '") + c.joined
                                          + "' for option '--devices' is invalid. Supported formats: '0 1 2 3'"
                                    : "";
    EXPECT_EQ(outcome([&] { tavrin::ConfigValidator(tree).validateDevices(); }), expected) << c.devices;
  }
}

TEST_F(ConfigValidatorTest, LongDeviceValuesAreCheckedWithoutBacktracking) {
  std::string digits(100000, '7');
  std::string spaced;
  for(int i = 0; i < 50000; ++i)
    spaced += "1 ";
  spaced += "x";
  for(const std::string& value : {digits, spaced}) {
    YAML::Node tree = config("{}");
    tree["devices"] = std::vector<std::string>{value};
    // A backtracking matcher takes minutes here (ctest's timeout) or overflows the stack.
    std::string result = outcome([&] { tavrin::ConfigValidator(tree).validateDevices(); });
    EXPECT_EQ(result.empty(), value == digits);
  }
}

TEST_F(ConfigValidatorTest, ValidateOptionsRunsAllThree) {
  YAML::Node tree =
      config("{models: [" + path("model.bin") + "], vocabs: [" + path("vocab.spm") + "], devices: ['0,1']}");
  EXPECT_EQ(outcome([&] { tavrin::ConfigValidator(tree).validateOptions(); }),
            "the argument '0,1' for option '--devices' is invalid. Supported formats: '0 1 2 3'");
  tree["devices"] = std::vector<std::string>{"0"};
  EXPECT_EQ(outcome([&] { tavrin::ConfigValidator(tree).validateOptions(); }), "");
}

TEST_F(ConfigValidatorTest, TrainingAndScoringChecks) {
  using tavrin::ConfigValidator;
  using tavrin::cli::mode;
  using Check = void (ConfigValidator::*)() const;
  const Check data = &ConfigValidator::validateOptionsParallelData;
  const Check scoring = &ConfigValidator::validateOptionsScoring;
  const Check training = &ConfigValidator::validateOptionsTraining;
  const std::string model = path("model.npz"), vocab = path("vocab.spm"), missing = path("missing.npz");
  std::string backslashed = model;
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  const std::string scorable = "{model: '" + model + "', vocabs: ['" + vocab + "']}";
  const std::string validSets = "There should be as many validation files as training files";
  const std::string quantizeSync = "Model quantization only works with synchronous training (--sync-sgd)";
  const std::string ulr =
      "ULR enablign requires query and keys vectors specified with --ulr-query-vectors and "
      "--ulr-keys-vectors option";
  struct Case {
    Check check;
    std::string yaml;  // over the training defaults, or the scoring ones for the scoring check
    std::string message;
  } cases[] = {
      // Parallel data; a requested dump of the configuration needs none.
      {data, "{}", "No train sets given in config file or on command line"},
      {data, "{dump-config: full}", ""},
      {data, "{dump-config: ''}", "No train sets given in config file or on command line"},
      {data, "{dump-config: 'false'}", "No train sets given in config file or on command line"},
      {data, "{dump-config: 'False'}", ""},
      {data, "{dump-config: 'no'}", ""},
      {data, "{dump-config: full, train-sets: [a, b], tsv: true}", ""},
      {data, "{train-sets: [a, b], vocabs: [v]}", "There should be as many vocabularies as training files"},
      {data, "{train-sets: [a, b], vocabs: []}", ""},
      {data, "{train-sets: [a, b], vocabs: [v, w]}", ""},
      {data, "{train-sets: [corpus.tsv], vocabs: [v, w], tsv: true}", ""},
      {data, "{train-sets: [a, b], vocabs: [v, w], tsv: true}",
       "A single file must be provided with --train-sets (or stdin) for a tab-separated input"},
      {data, "{train-sets: [stdin]}", ""},
      {data, "{train-sets: ['-']}", ""},
      {data, "{train-sets: [stdin, corpus.en]}", "Only one 'stdin' or '-' in --train-sets is allowed"},
      {data, "{train-sets: [corpus.en, '-']}", "Only one 'stdin' or '-' in --train-sets is allowed"},
      {data, "{train-sets: [corpus.en, stdin2]}", ""},
      // Scoring: the missing model is named in the tidied form, vocabularies as written.
      {scoring, scorable, ""},
      {scoring, "{model: '" + backslashed + "', vocabs: ['" + vocab + "']}", ""},
      {scoring, "{model: '" + dir_.string() + "\\no\\\\such.npz/', vocabs: ['" + vocab + "']}",
       "Model file does not exist: " + dir_.string() + "/no/such.npz"},
      {scoring, "{model: '" + model + "', vocabs: []}", "Scoring, but vocabularies are not given"},
      {scoring, "{model: '" + model + "', vocabs: ['" + vocab + "', '" + missing + "//']}",
       "Vocabulary file does not exist: " + missing + "//"},
      // Training.
      {training, "{}", ""},
      {training, "{train-sets: [a, b], embedding-vectors: [e]}",
       "There should be as many embedding vector files as training files"},
      {training, "{train-sets: [a, b], embedding-vectors: [e, f]}", ""},
      {training, "{model: model.npz}", ""},  // no directory part: the current directory
      {training, "{model: '" + model + "'}", ""},
      {training, "{model: /no/such/dir/model.npz}", "Model directory does not exist"},
      {training, "{model: '" + model + "/model.npz'}", "Model directory does not exist"},  // a file
      {training, "{model: '" + model + "/sub/model.npz'}",
       "Model directory cannot be checked: " + model + "/sub (Errno 20: Not a directory)"},
      {training, "{train-sets: [a, b], valid-sets: [v]}", validSets},
      {training, "{train-sets: [a, b], valid-sets: []}", ""},
      {training, "{train-sets: [a], tsv: true, valid-sets: [v, w]}",
       validSets + ". If the training set is in the TSV format, validation sets have to also be a single TSV file"},
      {training, "{lr-decay: 1.0}", ""},
      {training, "{lr-decay: 1.01}", "Learning rate decay factor greater than 1.0 is unusual"},
      {training, "{lr-decay-strategy: epoch+stalled, lr-decay-start: [10, 1]}", ""},
      {training, "{lr-decay-strategy: epoch+stalled, lr-decay-start: [10]}",
       "Decay strategies 'epoch+batches' and 'epoch+stalled' require two values specified with --lr-decay-start "
       "option"},
      {training, "{lr-decay-strategy: epoch+batches, lr-decay-start: [1, 2, 3]}",
       "Decay strategies 'epoch+batches' and 'epoch+stalled' require two values specified with --lr-decay-start "
       "option"},
      {training, "{lr-decay-strategy: stalled, lr-decay-start: [10, 1]}",
       "Single decay strategies require only one value specified with --lr-decay-start option"},
      {training, "{lr-decay-strategy: batches, lr-decay-start: [10]}", ""},
      {training, "{lr-decay-strategy: '', lr-decay-start: [1, 2, 3]}", ""},
      {training, "{ulr: true, ulr-query-vectors: q.npy}", ulr},
      {training, "{ulr: true, ulr-keys-vectors: k.npy}", ulr},
      {training, "{ulr: true, ulr-query-vectors: q.npy, ulr-keys-vectors: k.npy}", ""},
      {training, "{ulr: false, ulr-query-vectors: q.npy}", ""},
      {training, "{quantize-bits: 32, sync-sgd: true}", ""},
      {training, "{quantize-bits: 33, sync-sgd: true}", "Invalid quantization bits. Must be from 0 to 32 bits"},
      {training, "{quantize-bits: 8}", quantizeSync},
      {training, "{quantize-bits: 0}", ""},
  };
  const YAML::Node trainingDefaults = config(mode::training, "{}"), scoringDefaults = config(mode::scoring, "{}");
  for(const auto& c : cases) {
    YAML::Node tree = YAML::Clone(c.check == scoring ? scoringDefaults : trainingDefaults);
    for(const auto& kv : YAML::Load(c.yaml))
      tree[kv.first.as<std::string>()] = kv.second;
    EXPECT_EQ(outcome([&] { (ConfigValidator(tree).*c.check)(); }), c.message) << c.yaml;
  }
  // Options that a check tests for presence may be missing altogether.
  YAML::Node tree = config(mode::training, "{train-sets: [a, b]}");
  tree.remove("embedding-vectors");
  tree.remove("valid-sets");
  tree.remove("ulr");
  EXPECT_EQ(outcome([&] { ConfigValidator(tree).validateOptionsTraining(); }), "");
}

}  // namespace
