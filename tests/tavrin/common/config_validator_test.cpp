#include "tavrin/common/config_validator.h"

#include <gtest/gtest.h>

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

}  // namespace
