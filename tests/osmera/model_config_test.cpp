#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "osmera/translator/byte_array_util.h"
#include "osmera/translator/model_config.h"
#include "tavrin/common/options.h"
#include "tavrin/pathie/errors.h"
#include "tests/osmera/temp_dir.h"
#include "tests/support/fatal.h"

namespace {

using qn::test::fatalMessage;
using qn::test::TempDir;
using tavrin::Options;
using tavrin::osmera::AlignedVector;
using tavrin::osmera::checkBinaryModelSize;
using tavrin::osmera::parseModelConfig;
using tavrin::osmera::readModelConfigFile;
using Strings = std::vector<std::string>;

// A model directory with the files a configuration names (contents do not matter here).
class ModelDir : public ::testing::Test {
protected:
  void SetUp() override {
    // The five bytes of "bytes" are what later size checks count. model.BIN and model.pt exist on
    // disk so that their cases fail on the extension and not on a missing file.
    for(const char* name : {"model.bin", "model.npz", "model.BIN", "model.pt", "vocab.spm", "vocab.yml", "lex.bin"})
      dir.write(name, "bytes");
    // Gives the case `sub/../prefixes.txt` a real directory to step into and out of.
    std::filesystem::create_directory(dir.file("sub"));
  }
  // Only the directory part of `file` matters here: most tests never write config.yml, and the
  // YAML comes from the string. An empty `file` passes an empty path, which turns path resolution
  // off.
  std::shared_ptr<Options> parse(const std::string& yaml, const std::string& file = "config.yml") {
    return parseModelConfig(yaml, file.empty() ? "" : dir.file(file));
  }
  TempDir dir;
};

TEST_F(ModelDir, DefaultsAndUnknownKeys) {
  // The one key here that the checks below do not treat as a default is `check-bytearray`, which
  // has to come through parsing with its value intact.
  auto options = parse("models: [model.bin]\nvocabs: [vocab.spm, vocab.spm]\ncheck-bytearray: true\n");
  EXPECT_EQ(options->get<std::size_t>("max-length-break"), 128u);
  EXPECT_EQ(options->get<std::string>("ssplit-mode"), "paragraph");
  EXPECT_EQ(options->get<std::string>("ssplit-prefix-file"), "");
  EXPECT_EQ(options->get<std::string>("quality"), "");
  EXPECT_EQ(options->get<std::size_t>("beam-size"), 12u);  // an engine default of translation mode
  EXPECT_TRUE(options->get<bool>("check-bytearray"));
}

TEST_F(ModelDir, PathsResolveAgainstTheConfigurationsDirectory) {
  const std::string d = dir.path();
  struct Case {
    const char* yaml;  // added to a valid configuration
    const char* key;
    Strings expected;
  };
  // The cases separate values that are joined to the directory from those that stay as written:
  // absolute paths, `stdin`, the word `false` inside a shortlist, and an empty value. The `sub/..`
  // case also expects the path to be normalised, although prefixes.txt does not exist.
  const Case cases[] = {
      {"", "models", {d + "/model.bin"}},
      {"", "vocabs", {d + "/vocab.spm", d + "/vocab.spm"}},
      {"ssplit-prefix-file: sub/../prefixes.txt\n", "ssplit-prefix-file", {d + "/prefixes.txt"}},
      {"quality: /abs/qe.bin\n", "quality", {"/abs/qe.bin"}},
      {"input: [stdin]\n", "input", {"stdin"}},
      {"shortlist: [lex.bin, false]\n", "shortlist", {d + "/lex.bin", "false"}},
      {"quality: ''\n", "quality", {""}},
  };
  for(const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto options = parse(std::string("models: [model.bin]\nvocabs: [vocab.spm, vocab.spm]\n") + c.yaml);
    // Reads the raw tree because the keys differ in shape. A scalar becomes a list of one, so both
    // shapes compare against the same `expected` type.
    YAML::Node node = options->cloneTree()[c.key];
    Strings got;
    if(node.IsSequence())
      for(auto v : node)
        got.push_back(v.as<std::string>());
    else
      got.push_back(node.as<std::string>());
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(ModelDir, AnEmptyPathLeavesValuesAsWritten) {
  // The model and vocabularies need full paths here, since validation looks for them and there is
  // no directory to resolve against. The relative qe.bin does not exist and still passes, so its
  // presence is not part of validation.
  const std::string model = dir.file("model.bin");
  auto options = parse("models: [" + model + "]\nvocabs: [" + dir.file("vocab.spm") + ", " + dir.file("vocab.spm")
                           + "]\nquality: qe.bin\n",
                       "");
  EXPECT_EQ(options->get<std::string>("quality"), "qe.bin");
}

TEST_F(ModelDir, ValidationMessages) {
  const std::string d = dir.path();
  struct Case {
    const char* yaml;
    std::string message;
  };
  // Each case gets past the checks before its own: model.pt exists but has the wrong extension,
  // missing.bin has a good extension but no file, and the last has a valid model and lacks just
  // the vocabularies.
  const Case cases[] = {
      {"", "You need to provide at least one model file or a config file"},
      {"models: [model.pt]\nvocabs: [vocab.spm, vocab.spm]\n",
       "Unknown model format for file '" + d + "/model.pt'. Supported file extensions: .npz, .bin"},
      {"models: [missing.bin]\nvocabs: [vocab.spm, vocab.spm]\n", "Model file does not exist: " + d + "/missing.bin"},
      {"models: [model.bin]\n", "Translating, but vocabularies are not given"},
  };
  for(const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(fatalMessage([&] { parse(c.yaml); }), c.message);
  }
  // A configuration file that cannot be found ends in the same message as an empty configuration.
  EXPECT_EQ(fatalMessage([&] { readModelConfigFile(dir.file("no-such-config.yml")); }),
            "You need to provide at least one model file or a config file");
}

TEST_F(ModelDir, ReadsTheFile) {
  // Here the configuration is really on disk, and the relative model name must resolve against the
  // directory of that file.
  dir.write("config.yml", "models: [model.npz]\nvocabs: [vocab.spm, vocab.spm]\nssplit-mode: sentence\n");
  auto options = readModelConfigFile(dir.file("config.yml"));
  EXPECT_EQ(options->get<Strings>("models"), Strings{dir.file("model.npz")});
  EXPECT_EQ(options->get<std::string>("ssplit-mode"), "sentence");
}

// --- model buffers

std::shared_ptr<Options> optionsOf(const std::string& yaml) {
  // Bypasses parseModelConfig, so there are no defaults, no path resolution and no validation.
  // Keys left out of the YAML are absent from the options, which the `has` calls further down
  // depend on.
  auto options = std::make_shared<Options>();
  options->parse(yaml);
  return options;
}

bool aligned(const AlignedVector& block, std::uintptr_t alignment) {
  // Tests the address itself: a block at address 512 is aligned to 256 and to 64, one at 576 to 64
  // alone.
  return reinterpret_cast<std::uintptr_t>(block.begin()) % alignment == 0;
}

TEST_F(ModelDir, ModelAndShortlistBlocks) {
  using namespace tavrin::osmera;
  // The model block needs the stricter alignment of 256, while the shortlist and vocabulary blocks
  // are checked against 64.
  auto model = getModelMemoryFromConfig(optionsOf("models: [" + dir.file("model.bin") + "]"));
  EXPECT_EQ(model.size(), 5u);
  EXPECT_TRUE(aligned(model, 256));
  EXPECT_EQ(std::string(model.begin(), model.size()), "bytes");
  // An .npz model gives an empty block without its file being read, which is why a name that does
  // not exist causes no error.
  EXPECT_TRUE(getModelMemoryFromConfig(optionsOf("models: [absent.npz]")).empty());
  EXPECT_TRUE(getShortlistMemoryFromConfig(optionsOf("shortlist: []")).empty());

  // The length is passed explicitly, so the string holds exactly eight bytes. With the four of
  // "rest" the file has 12, and the block keeps them all, leading bytes included.
  std::string magic("\xF5\x17\x34\x01\xD5\x48\x1A\xF1", 8);
  dir.write("lex.s2t.bin", magic + "rest");
  auto shortlist = getShortlistMemoryFromConfig(optionsOf("shortlist: [" + dir.file("lex.s2t.bin") + ", false]"));
  EXPECT_EQ(shortlist.size(), 12u);
  EXPECT_TRUE(aligned(shortlist, 64));

  // An empty file is a valid read of size 0. A missing one throws instead, as the end of this test
  // checks.
  dir.write("empty.bin", "");
  EXPECT_EQ(loadFileToMemory(dir.file("empty.bin"), 64).size(), 0u);

  struct Case {
    std::string yaml;
    std::string message;
  };
  // The two-model case names files that do not exist, so the count is checked before anything is
  // opened; an empty list fails the same check. model.BIN shows that the extension comparison is
  // case-sensitive.
  const Case cases[] = {
      {"models: [" + dir.file("model.BIN") + "]",
       "Unknown extension for model: " + dir.file("model.BIN") + ", should be one of `.bin` or `.npz`"},
      {"models: [a.bin, b.bin]", "Loading multiple binary models is not supported for now as it is not necessary."},
      {"models: []", "Loading multiple binary models is not supported for now as it is not necessary."},
      {"shortlist: [" + dir.file("vocab.yml") + "]", "Loading non-binary shortlist file into memory is not supported"},
      {"vocabs: [" + dir.file("vocab.spm") + "]", "Insufficient number of vocabularies."},
      {"vocabs: [" + dir.file("vocab.spm") + ", " + dir.file("vocab.yml") + "]",
       "Loading non-SentencePiece vocab files into memory is not supported"},
  };
  for(const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(fatalMessage([&] {
                auto options = optionsOf(c.yaml);
                // Each YAML holds a single key, so just the loader under test runs and the message
                // can come from nowhere else.
                if(options->has("models"))
                  getModelMemoryFromConfig(options);
                if(options->has("shortlist"))
                  getShortlistMemoryFromConfig(options);
                std::vector<std::shared_ptr<AlignedVector>> vocabs;
                if(options->has("vocabs"))
                  getVocabsMemoryFromConfig(options, vocabs);
              }),
              c.message);
  }
  EXPECT_THROW(loadFileToMemory(dir.file("missing"), 64), Pathie::PathieError);
}

// A damaged vocabulary is refused as it is read, while its file is still known by name.
TEST_F(ModelDir, DamagedVocabularyNamesItsFile) {
  // Copies the corpus file under a name in the temporary directory, so the expected message can be
  // built from a known path.
  std::ifstream damaged(QN_FUZZ_CORPUS_DIR "/spm_vocab/normalizer-oob-read.spm", std::ios::binary);
  dir.write("damaged.spm", std::string(std::istreambuf_iterator<char>(damaged), std::istreambuf_iterator<char>()));
  std::vector<std::shared_ptr<AlignedVector>> vocabs;
  const std::string message = fatalMessage([&] {
    // The intact-looking first entry makes sure that the message names the file at fault and not
    // simply the first in the list.
    tavrin::osmera::getVocabsMemoryFromConfig(
        optionsOf("vocabs: [" + dir.file("vocab.spm") + ", " + dir.file("damaged.spm") + "]"), vocabs);
  });
  const std::string expected =
      "SentencePiece vocabulary error: " + dir.file("damaged.spm") + ": damaged normalisation table: ";
  // `rfind(expected, 0) == 0` is a prefix test: it looks for a match at position 0 alone. The
  // detail after the prefix is left open.
  EXPECT_EQ(message.rfind(expected, 0), 0u) << message;
}

TEST_F(ModelDir, VocabularyListsAndOptionalBlocks) {
  using namespace tavrin::osmera;
  dir.write("other.spm", "other");
  std::vector<std::shared_ptr<AlignedVector>> vocabs;
  // The list has the form A, B, A. The comparisons below are between shared pointers, so a
  // repeated path must share one block, not hold an equal copy.
  getVocabsMemoryFromConfig(optionsOf("vocabs: [" + dir.file("vocab.spm") + ", " + dir.file("other.spm") + ", "
                                      + dir.file("vocab.spm") + "]"),
                            vocabs);
  ASSERT_EQ(vocabs.size(), 3u);
  EXPECT_EQ(vocabs[0], vocabs[2]);
  EXPECT_NE(vocabs[0], vocabs[1]);
  EXPECT_EQ(std::string(vocabs[1]->begin(), vocabs[1]->size()), "other");
  EXPECT_TRUE(aligned(*vocabs[0], 64));

  auto empty = optionsOf("quality: ''\nssplit-prefix-file: ''\n");
  EXPECT_TRUE(getQualityModelMemoryFromConfig(empty).empty());
  EXPECT_TRUE(getPrefixFileMemoryFromConfig(empty).empty());

  auto named = optionsOf("quality: " + dir.file("model.pt") + "\n");
  ModelBuffers buffers;
  // Three bytes in memory against five in the file: the size tells which source was used. The
  // first take moves the buffer out and leaves it empty, so the second falls back to loading the
  // file named by `quality`.
  buffers.qualityModel = AlignedVector(3, 64);
  EXPECT_EQ(takeQualityModelMemory(buffers, named).size(), 3u);
  EXPECT_TRUE(buffers.qualityModel.empty());
  EXPECT_EQ(takeQualityModelMemory(buffers, named).size(), 5u);

  dir.write("config.yml", "models: [model.bin]\nvocabs: [vocab.spm, vocab.spm]\nshortlist: []\n");
  ModelBuffers all = collectModelBuffers(readModelConfigFile(dir.file("config.yml")));
  EXPECT_EQ(all.model.size(), 5u);
  EXPECT_TRUE(all.shortlist.empty());
  ASSERT_EQ(all.vocabs.size(), 2u);
  EXPECT_EQ(all.vocabs[0], all.vocabs[1]);
  // Moving must leave the source's model block empty, so that the bytes have one owner.
  ModelBuffers moved = std::move(all);
  EXPECT_TRUE(all.model.empty());
  EXPECT_EQ(moved.model.size(), 5u);
}

// --- the binary model's size check

void putU64(std::string& s, std::uint64_t v) {
  // Writes the lowest byte first whatever the host's byte order: 770 becomes 02 03 followed by six
  // zero bytes.
  for(int i = 0; i < 8; ++i)
    s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A binary model image: version 1, items of (name, shape, data bytes), padding p.
std::string binaryImage(const std::vector<std::pair<std::string, std::uint64_t>>& items, std::uint64_t padding) {
  std::string s;
  putU64(s, 1);
  putU64(s, items.size());
  // Four 64-bit fields make a 32-byte header per item. The third field, 2, agrees with the two
  // four-byte shape entries written per item below. Names, shapes and data follow in separate
  // runs, in item order.
  for(auto& item : items) {
    putU64(s, item.first.size());
    putU64(s, 1028);
    putU64(s, 2);
    putU64(s, item.second);
  }
  for(auto& item : items)
    s += item.first;
  for(std::size_t i = 0; i < items.size() * 2; ++i)
    s.append(4, '\1');
  putU64(s, padding);
  s.append(padding, '\0');
  for(auto& item : items)
    s.append(item.second, 'd');
  return s;
}

// The check over a heap copy of exactly the given bytes, so that a read past them is caught.
bool check(const std::string& bytes) {
  std::vector<char> block(bytes.begin(), bytes.end());
  return checkBinaryModelSize(block.data(), block.size());
}

TEST(CheckBinaryModelSize, Table) {
  const std::string image = binaryImage({{"a", 16}, {"bb", 8}}, 5);
  // 16 bytes for version and count, 64 for two headers, 3 for the names "a" and "bb", 16 for four
  // shape entries: 99. The padding length (8), padding (5) and data (24) bring the whole image to
  // 136.
  const std::size_t afterShapes = 16 + 2 * 32 + 3 + 4 * 4;
  std::string hugeCount = image;
  hugeCount[9] = '\x03';  // header count 770: its headers would reach past the block
  // The count fills bytes 8 to 15, so this sets it to 2^64 - 1. Multiplied by 32 it no longer fits
  // in 64 bits, and a bound computed from the plain product would be wrong.
  std::string wrappingCount = image;
  for(int i = 8; i < 16; ++i)
    wrappingCount[i] = '\xff';
  struct Case {
    const char* what;
    std::string bytes;
    bool expected;
  };
  // Bytes after the data are accepted, missing ones are not. The cuts fall at the field borders:
  // 15 bytes is one short of version and count, and 99 + 7 leaves the padding length one byte
  // short. An image without items is complete at 24 bytes.
  const Case cases[] = {
      {"15 bytes", image.substr(0, 15), false},
      {"complete", image, true},
      {"one byte short", image.substr(0, image.size() - 1), false},
      {"one byte more", image + "x", true},
      {"header count past the end", hugeCount, false},
      {"header count that wraps", wrappingCount, false},
      {"ends where the padding length stands", image.substr(0, afterShapes), false},
      {"ends inside the padding length", image.substr(0, afterShapes + 7), false},
      {"no items", binaryImage({}, 0), true},
  };
  for(const Case& c : cases)
    EXPECT_EQ(check(c.bytes), c.expected) << c.what;

  std::ifstream in(QN_MICRO_MODEL_DIR "/model.ridgemul8.bin", std::ios::binary);
  std::string model((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that failed to open reads as an empty string; stopping here reports that before the
  // checks on its contents.
  ASSERT_FALSE(model.empty());
  EXPECT_TRUE(check(model));
  // Losing a single byte must be noticed, so the computed size has to match the end of a real
  // model exactly.
  EXPECT_FALSE(check(model.substr(0, model.size() - 1)));
}

}  // namespace
