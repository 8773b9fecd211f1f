/*
 * Feeds BinaryShortlistGenerator with small hand-built tables and checks the ids it selects, the
 * images it dumps and the fatal messages it raises. Tables reach it in two ways: as raw bytes from
 * image(), or as a file named in the "shortlist" option, which may hold a binary image or a text
 * table to import. Vocabularies come from plainVocab(), where the word "wN" has id N, so table
 * rows and expected ids can be read against each other. batchOf() turns id lists into the batch
 * that generate() takes, and each test writes its files into the fixture's temporary directory.
 */
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/common/options.h"
#include "tavrin/data/corpus_base.h"
#include "tavrin/data/shortlist.h"
#include "tavrin/data/vocab.h"
#include "tests/support/fatal.h"
#include "tests/tavrin/io/io_test_util.h"

namespace {

using qn::test::fatalMessage;
using qn::test::TempDir;
using qn::test::writeFile;
using tavrin::Options;
using tavrin::Vocab;
using tavrin::Word;
using tavrin::WordIndex;
using tavrin::data::BinaryShortlistGenerator;
using tavrin::data::CorpusBatch;
using tavrin::data::SubBatch;

// A plain vocabulary of n words: "</s>", "<unk>", then "w2", "w3", ...
std::shared_ptr<Vocab> plainVocab(const TempDir& dir, std::size_t n) {
  // Both special words are written whatever n is, so the smallest vocabulary has two words. "w2"
  // lands on the third line and gets id 2.
  std::string text = "</s>\n<unk>\n";
  for(std::size_t i = 2; i < n; ++i)
    text += "w" + std::to_string(i) + "\n";
  // The size is part of the file name, so one test can build several vocabularies in the same
  // directory without one replacing another of a different size.
  const std::string path = dir / ("v" + std::to_string(n) + ".txt");
  writeFile(path, text);
  auto vocab = std::make_shared<Vocab>(std::make_shared<Options>(), 0);
  vocab->load(path);
  return vocab;
}

// Appends the eight bytes in host order. The hand-written count in LoadErrors is little-endian, so
// the tests rely on a little-endian host.
void put64(std::string& s, std::uint64_t v) {
  s.append(reinterpret_cast<const char*>(&v), 8);
}

// A binary shortlist image with a correct checksum.
std::string image(std::uint64_t firstNum, std::uint64_t bestNum, const std::vector<std::uint64_t>& offsets,
                  const std::vector<std::uint32_t>& ids) {
  std::string s;
  put64(s, tavrin::data::BINARY_SHORTLIST_MAGIC);
  // Placeholder for the checksum at bytes 8 to 15. It can only be computed once everything after
  // it is in place.
  put64(s, 0);
  put64(s, firstNum);
  put64(s, bestNum);
  put64(s, offsets.size());
  put64(s, ids.size());
  for(auto o : offsets)
    put64(s, o);
  for(auto i : ids)
    s.append(reinterpret_cast<const char*>(&i), 4);
  // The sum starts at byte 16, after the magic and the checksum itself, and covers whole 8-byte
  // words. The division rounds down, so an odd number of 4-byte ids leaves the last one out: for
  // 84 bytes, 68 / 8 gives 8 words, which end at byte 80.
  const std::uint64_t sum = tavrin::data::shortlistChecksum(s.data() + 16, (s.size() - 16) / 8);
  std::memcpy(&s[8], &sum, 8);
  return s;
}

// The 84-byte example: firstNum 100, bestNum 100, three offsets, three ids.
std::string example() {
  // Source word 0 owns ids[0..2), which is 5 and 7, and word 1 owns ids[2..3), which is 4. Two
  // source words therefore need three offsets, the last equal to the id count.
  return image(100, 100, {0, 2, 3}, {5, 7, 4});
}

// Packs the sentences into one rectangular sub-batch as wide as the longest sentence. Positions
// past the end of a shorter sentence are left as SubBatch created them, and generate() sees word 0
// there, which one case in GeneratePadsToAMultipleOfEight depends on.
std::shared_ptr<CorpusBatch> batchOf(const std::vector<std::vector<WordIndex>>& sentences) {
  std::size_t width = 0;
  for(const auto& s : sentences)
    width = std::max(width, s.size());
  auto sub = std::make_shared<SubBatch>(sentences.size(), width, nullptr);
  for(std::size_t i = 0; i < sentences.size(); ++i)
    for(std::size_t k = 0; k < sentences[i].size(); ++k) {
      sub->wordIds()[sub->indexOf(i, k)] = Word::fromWordIndex(sentences[i][k]);
      sub->mask()[sub->indexOf(i, k)] = 1.0f;
    }
  return std::make_shared<CorpusBatch>(std::vector<std::shared_ptr<SubBatch>>{sub});
}

// Half-open: range(0, 3) gives 0, 1, 2, and the result is empty when from is not below to.
std::vector<WordIndex> range(WordIndex from, WordIndex to) {
  std::vector<WordIndex> v;
  for(WordIndex i = from; i < to; ++i)
    v.push_back(i);
  return v;
}

// googletest constructs a new fixture for each test, so files written by one test are not seen by
// another. The constructor turns on throwing so that a failed check can be caught by
// fatalMessage() and compared as text.
struct Fixture : ::testing::Test {
  Fixture() { tavrin::enableThrowOnAbort(); }
  TempDir dir;
  qn::test::CaptureStderr quiet;
};

using Shortlists = Fixture;

TEST_F(Shortlists, ChecksumOfTheExample) {
  std::string s = example();
  ASSERT_EQ(s.size(), 84u);
  std::uint64_t stored;
  std::memcpy(&stored, &s[8], 8);
  // image() computes the checksum with the same function that the loader's tests use, so a changed
  // algorithm would still agree with itself. The literal pins the value and makes such a change
  // visible.
  EXPECT_EQ(stored, 0xB9E34088049A6A55ull);
  // The odd id count leaves the last id outside the checksum.
  s[80] = 9;
  EXPECT_EQ(tavrin::data::shortlistChecksum(s.data() + 16, (s.size() - 16) / 8), 0xB9E34088049A6A55ull);
}

// Each image goes through the memory constructor and then through a file, and both must give the
// same message. The text "(no fatal check)" is what fatalMessage() returns when construction
// succeeds.
TEST_F(Shortlists, LoadErrors) {
  auto src2 = plainVocab(dir, 2), trg8 = plainVocab(dir, 8), trg6 = plainVocab(dir, 6), src3 = plainVocab(dir, 3);
  const std::string bounds = "Error: shortlist indices are out of bounds";
  std::string badSum = example();
  badSum[20] ^= 1;  // firstNum, inside the checksum
  std::string lastId = example();
  lastId[80] = 8;  // outside the checksum: only the bounds check sees it
  // check turns checksum verification on or off. The bounds checks run either way, which is why
  // several broken tables expect the bounds message with check false. shared says that source and
  // target use one vocabulary.
  struct Case {
    std::string name, bytes;
    bool check;
    std::shared_ptr<Vocab> src, trg;
    bool shared;
    std::string message;
  };
  // In "counts that wrap" the offset count is replaced by 2^61 + 1. The claimed size is then 48 +
  // 8 * (2^61 + 1) = 2^64 + 56, which in 64 bits would wrap to 56, the real file size, and pass.
  // The message must show the unwrapped number. "short offset table" has three offsets where three
  // source words need four. In the last case source id 2 does not exist in a target vocabulary of
  // two words, and a shared vocabulary would put source ids into the list.
  const std::vector<Case> cases = {
      {"valid", example(), true, src2, trg8, false, "(no fatal check)"},
      {"47 bytes", example().substr(0, 47), true, src2, trg8, false, "Shortlist length 47 too short to have a header"},
      {"magic", "x" + example().substr(1), true, src2, trg8, false, "Incorrect magic in binary shortlist"},
      {"one byte more", example() + "!", true, src2, trg8, false,
       "Shortlist header claims file size should be 84 but file is 85"},
      {"counts that wrap",
       image(0, 0, {0}, {}).substr(0, 32) + std::string("\x01\0\0\0\0\0\0\x20", 8) + std::string(16, '\0'), false, src2,
       trg8, false, "Shortlist header claims file size should be 18446744073709551672 but file is 56"},
      {"checksum", badSum, true, src2, trg8, false, "checksum check failed: this binary shortlist is corrupted"},
      {"checksum unchecked", badSum, false, src2, trg8, false, "(no fatal check)"},
      {"id at vocab size", example(), true, src2, trg6, false, bounds},
      {"id at vocab size unchecked", example(), false, src2, trg6, false, bounds},
      {"last id outside checksum", lastId, true, src2, trg8, false, bounds},
      {"last offset", image(0, 0, {0, 2, 2}, {5, 7, 4}), true, src2, trg8, false, bounds},
      {"offset past ids", image(0, 0, {0, 4, 3}, {5, 7, 4}), false, src2, trg8, false, bounds},
      {"decreasing", image(0, 0, {2, 1, 3}, {5, 7, 4}), false, src2, trg8, false, bounds},
      {"empty offset table", image(0, 0, {}, {}), false, src2, trg8, false, bounds},
      {"short offset table", example(), false, src3, trg8, false, bounds},
      {"trailing words without ids", image(0, 0, {0, 3, 3}, {4, 5, 7}), true, src2, trg8, false, "(no fatal check)"},
      {"shared, source larger", image(0, 0, {0, 0, 0, 0}, {}), true, src3, plainVocab(dir, 2), true, bounds},
  };
  for(const auto& c : cases) {
    EXPECT_EQ(fatalMessage([&] {
                BinaryShortlistGenerator(c.bytes.data(), c.bytes.size(), c.src, c.trg, 0, 1, c.shared, c.check);
              }),
              c.message)
        << c.name;
    // The mapped file gives the same verdict.
    const std::string path = dir / "s.bin";
    writeFile(path, c.bytes);
    if(c.name != "magic") {  // a file without the magic is a text table
      // For a binary file the entry after the path is the checksum switch, so it carries the same
      // choice as the check argument above.
      auto options = std::make_shared<Options>("shortlist", std::vector<std::string>{path, c.check ? "1" : "0"});
      EXPECT_EQ(fatalMessage([&] { BinaryShortlistGenerator(options, c.src, c.trg, 0, 1, c.shared); }), c.message)
          << c.name << " (file)";
    }
  }
}

// The file has a bad checksum, so the outcome reveals how the second entry was read: the
// corruption message means checking was on, no message means it was off.
TEST_F(Shortlists, OptionEntries) {
  auto src2 = plainVocab(dir, 2), trg8 = plainVocab(dir, 8);
  std::string badSum = example();
  badSum[20] ^= 1;
  const std::string path = dir / "bad.bin";
  writeFile(path, badSum);
  const std::string corrupt = "checksum check failed: this binary shortlist is corrupted";
  struct Case {
    std::vector<std::string> entries;
    std::string message;
  };
  // Checking is on when the entry is absent. " -3x" counts as a number because leading space and
  // trailing text are accepted, and any of these non-zero values enables the check. "x1" has no
  // leading digits and 99999999999 does not fit in 32 bits, so both are refused. A third entry is
  // ignored for binary files.
  const std::vector<Case> cases = {
      {{path}, corrupt},
      {{path, "1"}, corrupt},
      {{path, " -3x"}, corrupt},
      {{path, "0"}, "(no fatal check)"},
      {{path, "0", "junk"}, "(no fatal check)"},
      {{path, "x1"}, "Entry 2 of option 'shortlist' is not a number: 'x1'"},
      {{path, "99999999999"}, "Entry 2 of option 'shortlist' is not a number: '99999999999'"},
      {{}, "No path to shortlist file given"},
      {{dir / "missing.bin"}, "File '" + (dir / "missing.bin") + "' does not exist"},
  };
  for(const auto& c : cases) {
    auto options = std::make_shared<Options>("shortlist", c.entries);
    EXPECT_EQ(fatalMessage([&] { BinaryShortlistGenerator(options, src2, trg8); }), c.message)
        << (c.entries.empty() ? "" : c.entries.back());
  }
  // A gzip-compressed binary shortlist reads as binary through the stream but cannot be mapped.
  writeFile(dir / "s.bin", example());
  // Needs a gzip program on the path. ASSERT stops the test here, since the checks below would be
  // meaningless without the compressed file.
  ASSERT_EQ(std::system(("gzip -c " + (dir / "s.bin") + " > " + (dir / "s.bin.gz")).c_str()), 0);
  EXPECT_TRUE(tavrin::data::hasBinaryShortlistMagic(dir / "s.bin.gz"));
  auto gz = std::make_shared<Options>("shortlist", std::vector<std::string>{dir / "s.bin.gz"});
  // Mapping exposes the raw compressed bytes, which start with the gzip header instead of the
  // magic.
  EXPECT_EQ(fatalMessage([&] { BinaryShortlistGenerator(gz, src2, trg8); }), "Incorrect magic in binary shortlist");
  // Seven bytes are fewer than the 8-byte magic, so the answer must be false and not an error.
  writeFile(dir / "short", "1234567");
  EXPECT_FALSE(tavrin::data::hasBinaryShortlistMagic(dir / "short"));
}

TEST_F(Shortlists, GeneratePadsToAMultipleOfEight) {
  // Source vocabulary 4 (offsets 5), target vocabulary 200.
  auto src = plainVocab(dir, 4), trg = plainVocab(dir, 200);
  std::vector<std::uint32_t> ids = {101, 103, 150, 151, 199, 3, 110};  // words 0: 101 103; 1: 150 151 199; 2: 3 110
  // Word 3 has equal start and end offsets, 7 and 7, and so contributes no ids.
  const std::string bytes = image(100, 100, {0, 2, 5, 7, 7}, ids);
  struct Case {
    std::uint64_t firstNum;
    bool shared;
    std::vector<std::vector<WordIndex>> sentences;
    std::vector<WordIndex> expected;
  };
  auto firstHundred = range(0, 100);
  // Expected lists must be ascending and without duplicates, as generate() returns them. The
  // vector is taken by value, so firstHundred stays unchanged for the next case.
  auto with = [](std::vector<WordIndex> v, std::vector<WordIndex> more) {
    v.insert(v.end(), more.begin(), more.end());
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
  };
  // With firstNum 0, word 2 yields 3 and 110, and the lowest unused ids 0, 1, 2, 4, 5, 6 fill the
  // list up to eight. With a shared vocabulary the source words themselves join the list: {3}
  // alone yields id 3 and is padded to 0..7, while without sharing it stays empty. A firstNum of
  // 500 is limited to the 200 words that exist.
  const std::vector<Case> cases = {
      // 100 + 101 103 150 151 199 = 105 ids: the seven free ids from 100 up make 112.
      {100, false, {{0, 1}, {1, 0}}, with(firstHundred, {100, 101, 102, 103, 104, 105, 106, 107, 108, 150, 151, 199})},
      // The end-of-sentence padding of the shorter sentence adds word 0's group too: 106 + 6.
      {100, false, {{2, 1}, {1}}, with(firstHundred, {100, 101, 102, 103, 104, 105, 106, 107, 110, 150, 151, 199})},
      // Nothing selected is a multiple of 8 already.
      {0, false, {{3}}, {}},
      {0, false, {{2}}, {0, 1, 2, 3, 4, 5, 6, 110}},
      {0, true, {{3, 2}}, {0, 1, 2, 3, 4, 5, 6, 110}},
      {0, true, {{3}}, {0, 1, 2, 3, 4, 5, 6, 7}},
      {200, false, {{0}}, range(0, 200)},
      {500, false, {{1}}, range(0, 200)},
  };
  for(const auto& c : cases) {
    std::string b = bytes;
    // Overwrites firstNum at byte 16 of a fresh copy. This leaves the stored checksum stale, so
    // the generator below must be built with the check off.
    std::memcpy(&b[16], &c.firstNum, 8);
    BinaryShortlistGenerator gen(b.data(), b.size(), src, trg, 0, 1, c.shared, /*check=*/false);
    EXPECT_EQ(gen.generate(batchOf(c.sentences))->indices(), c.expected) << c.firstNum;
  }
  // Not a multiple of 8 when nothing is left to add.
  auto trg13 = plainVocab(dir, 13);
  // firstNum 20 exceeds the 13 target words, so the whole vocabulary is taken and no id remains to
  // pad 13 up to 16.
  const std::string small = image(20, 1, {0, 0, 0, 0, 0}, {});
  BinaryShortlistGenerator gen(small.data(), small.size(), src, trg13, 0, 1, false, true);
  EXPECT_EQ(gen.generate(batchOf({{1}}))->indices().size(), 13u);
  // A batch id outside the source vocabulary is refused, not read past the table.
  EXPECT_EQ(fatalMessage([&] { gen.generate(batchOf({{4}})); }),
            "Source word id 4 outside the shortlist's 4 source words");
}

// Writes a text table, imports it and returns the generator.
std::unique_ptr<BinaryShortlistGenerator> importTable(const TempDir& dir, const std::string& table,
                                                      std::vector<std::string> extra, const std::shared_ptr<Vocab>& src,
                                                      const std::shared_ptr<Vocab>& trg, const char* name = "lex.txt") {
  writeFile(dir / name, table);
  // The path must be the first entry. For a text table the following ones are firstNum, bestNum
  // and the probability threshold, in that order.
  extra.insert(extra.begin(), dir / name);
  auto options = std::make_shared<Options>("shortlist", extra);
  return std::make_unique<BinaryShortlistGenerator>(options, src, trg);
}

// The id groups of every source word, read back from the dumped image.
std::vector<std::vector<WordIndex>> groupsOf(const BinaryShortlistGenerator& gen, const TempDir& dir) {
  // Works only for a generator imported from text, because one loaded from a binary image refuses
  // to dump.
  gen.dump(dir / "groups.bin");
  const std::string b = qn::test::readFile(dir / "groups.bin");
  // There is one offset more than there are source words, so the last offset closes the last
  // group.
  std::vector<std::vector<WordIndex>> groups(gen.offsetCount() - 1);
  // The header is six 8-byte fields, 48 bytes, followed by the 8-byte offsets and then the 4-byte
  // ids. Values are copied out with memcpy because the buffer is only a char array.
  const char* offsets = b.data() + 48;
  const char* ids = offsets + 8 * gen.offsetCount();
  for(std::size_t s = 0; s + 1 < gen.offsetCount(); ++s) {
    std::uint64_t from, to;
    std::memcpy(&from, offsets + 8 * s, 8);
    std::memcpy(&to, offsets + 8 * (s + 1), 8);
    for(std::uint64_t k = from; k < to; ++k) {
      WordIndex id;
      std::memcpy(&id, ids + 4 * k, 4);
      groups[s].push_back(id);
    }
  }
  return groups;
}

TEST_F(Shortlists, ImportText) {
  // Rows read target word, source word, probability, so "w5 w2 0.5" offers id 5 to source word 2.
  auto src = plainVocab(dir, 4), trg = plainVocab(dir, 20);
  const std::string table =
      "w5 w2 0.2\nw5 w2 0.5\nw6 w2 0.5\nw7 w2 0.5\nw8 w2 0.4\n"  // ties at 0.5: larger ids first
      "NULL w3 0.9\nw9 NULL 0.9\nw10 w3 -0.5\nw11 w3 0.05\n";
  struct Case {
    std::vector<std::string> options;
    std::vector<std::vector<WordIndex>> groups;  // per source word 0..3
  };
  // With bestNum 2, ids 5, 6 and 7 tie at 0.5 for word 2. The larger ids 7 and 6 win and are
  // stored ascending. The repeated w5 row yields one id, with the 0.5 row keeping it in the group.
  // Rows with NULL on either side add nothing. Without a threshold even -0.5 is kept; a threshold
  // of 0.1 drops both ids of word 3.
  const std::vector<Case> cases = {
      {{"0", "2"}, {{}, {}, {6, 7}, {10, 11}}},
      {{"0", "3", "0.1"}, {{}, {}, {5, 6, 7}, {}}},
      {{"0", "100"}, {{}, {}, {5, 6, 7, 8}, {10, 11}}},
      {{"0", "0"}, {{}, {}, {}, {}}},
  };
  for(const auto& c : cases) {
    auto gen = importTable(dir, table, c.options, src, trg);
    EXPECT_EQ(gen->offsetCount(), 5u);
    EXPECT_EQ(groupsOf(*gen, dir), c.groups) << c.options[1];
  }
  // A probability that is not a number ends the import there.
  auto cut = importTable(dir, "w5 w2 0.5\nw6 w2 oops\nw7 w2 0.9\n", {"0"}, src, trg);
  // Only the w5 row counts: the w7 row after the bad one is never reached, despite its valid
  // probability.
  EXPECT_EQ(cut->idCount(), 1u);
  // Defaults: firstNum and bestNum 100.
  auto defaults = importTable(dir, "", {}, src, trg);
  EXPECT_EQ(defaults->firstNum(), 100u);
  EXPECT_EQ(defaults->bestNum(), 100u);
  // The default firstNum of 100 covers all 20 target words, so the list is the full vocabulary
  // and, at 20, not a multiple of 8.
  EXPECT_EQ(defaults->generate(batchOf({{2}}))->indices(), range(0, 20));
}

// One table is loaded in four ways: as plain text, as gzip text, as a dumped file and as that
// file's bytes in memory. Each must select the same ids for the same batches.
TEST_F(Shortlists, GzipTableDumpAndLoadAgree) {
  auto src = plainVocab(dir, 4), trg = plainVocab(dir, 20);
  const std::string table = "w5 w2 0.5\nw6 w2 0.25\nw12 w3 0.5\nw13 w3 0.5\nw14 w1 0.7\n";
  writeFile(dir / "lex.txt", table);
  ASSERT_EQ(std::system(("gzip -c " + (dir / "lex.txt") + " > " + (dir / "lex.txt.gz")).c_str()), 0);
  auto plain = importTable(dir, table, {"2", "1"}, src, trg);
  auto gz = std::make_shared<Options>("shortlist", std::vector<std::string>{dir / "lex.txt.gz", "2", "1"});
  BinaryShortlistGenerator fromGz(gz, src, trg);

  plain->dump(dir / "dump.bin");
  auto reload = std::make_shared<Options>("shortlist", std::vector<std::string>{dir / "dump.bin"});
  BinaryShortlistGenerator loaded(reload, src, trg);  // checksum and bounds checks on
  const std::string bytes = qn::test::readFile(dir / "dump.bin");
  BinaryShortlistGenerator buffer(bytes.data(), bytes.size(), src, trg, 0, 1, false, true);
  // Counted in 4-byte units: 12 for the header, two for each of the five offsets, and one for each
  // of three ids, 100 bytes in total. With bestNum 1, word 3 keeps only w13 of its two tied
  // entries.
  EXPECT_EQ(bytes.size(), 4u * (12 + 2 * 5 + 3));
  for(const auto& sentences : std::vector<std::vector<std::vector<WordIndex>>>{{{2}}, {{3, 1}}, {{1, 2, 3}, {0}}}) {
    const auto expected = plain->generate(batchOf(sentences))->indices();
    EXPECT_EQ(fromGz.generate(batchOf(sentences))->indices(), expected);
    EXPECT_EQ(loaded.generate(batchOf(sentences))->indices(), expected);
    EXPECT_EQ(buffer.generate(batchOf(sentences))->indices(), expected);
  }
  // firstNum 2 gives 0 and 1, word 2 adds 5, and the padding takes 2, 3, 4, 6 and 7.
  EXPECT_EQ(plain->generate(batchOf({{2}}))->indices(), (std::vector<WordIndex>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(fatalMessage([&] { loaded.dump(dir / "again.bin"); }), "No need to dump again");
  EXPECT_EQ(fatalMessage([&] { buffer.dump(dir / "again.bin"); }), "No need to dump again");
}

// The model pipeline wrote the fixture's shortlist and recorded each sentence's shortlist size.
TEST_F(Shortlists, FixtureShortlistMatchesTheReference) {
  const std::string modelDir = QN_MICRO_MODEL_DIR;
  auto vocab = std::make_shared<Vocab>(std::make_shared<Options>(), 0);
  vocab->load(modelDir + "/vocab.spm");
  auto options = std::make_shared<Options>("shortlist", std::vector<std::string>{modelDir + "/lex.s2t.bin"});
  // One vocabulary object serves as both source and target, with shared set to true to match.
  BinaryShortlistGenerator mapped(options, vocab, vocab, 0, 1, true);
  const std::string bytes = qn::test::readFile(modelDir + "/lex.s2t.bin");
  BinaryShortlistGenerator buffer(bytes.data(), bytes.size(), vocab, vocab, 0, 1, true, true);
  EXPECT_EQ(mapped.firstNum(), 100u);
  EXPECT_EQ(mapped.bestNum(), 50u);

  const YAML::Node ref = YAML::LoadFile(modelDir + "/reference.json");
  std::vector<std::vector<WordIndex>> sources;
  for(const auto& sentence : ref["sentences"]) {
    // Kept in file order, because the batches below refer to sentences by their index in this
    // list.
    sources.push_back(sentence["source_ids"].as<std::vector<WordIndex>>());
    const auto list = mapped.generate(batchOf({sources.back()}));
    EXPECT_EQ(list->indices().size(), sentence["shortlist_size"].as<std::size_t>())
        << sentence["text"].as<std::string>();
    EXPECT_EQ(buffer.generate(batchOf({sources.back()}))->indices(), list->indices());
  }
  for(const auto& batch : ref["batched"]["batches"]) {
    std::vector<std::vector<WordIndex>> members;
    for(const auto& i : batch["sentences"])
      members.push_back(sources[i.as<std::size_t>()]);
    auto b = batchOf(members);
    // The width decides which sentences get padding, and padding brings in word 0's group. A
    // different width could change the list size, so the test stops before comparing it.
    ASSERT_EQ(b->maxLength(), batch["width"].as<std::size_t>());
    const auto list = mapped.generate(b);
    EXPECT_EQ(list->indices().size(), batch["shortlist_size"].as<std::size_t>());
    // Each member's part of the batch's list is the list it gets alone.
    for(std::size_t k = 0; k < members.size(); ++k) {
      // sentencePositions() gives positions within the batch's list, not word ids, so wordAt()
      // translates each one before the comparison.
      std::vector<WordIndex> own;
      for(std::uint32_t p : list->sentencePositions(k))
        own.push_back(list->wordAt(p));
      EXPECT_EQ(own, mapped.generate(batchOf({members[k]}))->indices()) << "member " << k;
    }
  }
}

}  // namespace
