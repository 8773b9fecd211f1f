/*
 * Checks the SentencePiece vocabulary against the library it wraps. Ids and texts are compared
 * with what the library's command-line tools give for the same model, and byte ranges must point
 * into the text they describe. Small models are also built byte by byte, so that a single part of
 * a normalisation table can be damaged and the refusal at load checked word for word. A last group
 * covers per-stream options and compares sampled segmentations with their exact distribution. The
 * tools must be available to runProcess, and the model paths come from macros set by the build.
 */
#include <gtest/gtest.h>

#include <sentencepiece_processor.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "tavrin/common/options.h"
#include "tavrin/data/sentencepiece_vocab.h"
#include "tests/support/fatal.h"
#include "tests/support/run_process.h"
#include "tests/tavrin/io/io_test_util.h"

namespace {

using qn::test::fatalMessage;
using qn::test::readFile;
using qn::test::runProcess;
using qn::test::TempDir;
using qn::test::writeFile;
using tavrin::ByteRange;
using tavrin::Options;
using tavrin::SentencePieceVocab;
using tavrin::Word;
using tavrin::WordIndex;
using tavrin::Words;

// Lines with the normaliser's cases: runs of blanks, blanks at both ends, tabs, digits, accents,
// scripts and symbols outside the models' training text, and the empty line.
const std::vector<std::string> kLines = {
    "Hello world, this is a test.",
    "Das ist ein Häuschen über der Straße.",
    "  leading and trailing  ",
    "multiple   spaces\tand a tab",
    "Zahlen 12345 und 3,14 €",
    "日本語のテキスト 🙂 ünïcödé",
    "It's a \"quoted\" word — with dashes...",
    "a",
    "",
};

// A final newline adds no entry, while an empty line inside the text does. The empty last line of
// kLines therefore still counts, and the size checks against the tools' output hold.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for(std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

std::vector<std::string> idTexts(const Words& words) {
  std::vector<std::string> ids;
  for(Word w : words)
    ids.push_back(w.toString());
  return ids;
}

// Ids separated by single blanks, the form in which spm_encode prints them and spm_decode reads
// them.
std::string joined(const Words& words) {
  std::string out;
  for(const auto& id : idTexts(words))
    out += (out.empty() ? "" : " ") + id;
  return out;
}

// Every range lies inside `text`, and each starts where or after the one before it ends.
void expectRangesInOrderInside(const std::vector<ByteRange>& ranges, std::string_view text, const std::string& what) {
  // The ranges are compared by address, so `text` must view the very buffer they were made from;
  // an equal copy elsewhere would fail.
  const char* previousEnd = text.data();
  for(std::size_t i = 0; i < ranges.size(); ++i) {
    const ByteRange& r = ranges[i];
    EXPECT_GE(r.data(), text.data()) << what << " range " << i;
    EXPECT_LE(r.data() + r.size(), text.data() + text.size()) << what << " range " << i;
    EXPECT_GE(r.data(), previousEnd) << what << " range " << i << " overlaps the one before";
    previousEnd = r.data() + r.size();
  }
}

// Loads for stream 0, with empty options unless some are given. A fatal check in load passes
// through to the caller, so tests of refused models wrap this call in fatalMessage.
std::shared_ptr<SentencePieceVocab> loaded(const std::string& path, std::shared_ptr<Options> options = nullptr) {
  auto vocab = std::make_shared<SentencePieceVocab>(options ? options : std::make_shared<Options>(), 0);
  vocab->load(path);
  return vocab;
}

// The parameter is the path of a model file; every TEST_P below runs once for each model listed in
// the instantiation.
class SentencePieceModels : public ::testing::TestWithParam<std::string> {};

// The library's own command-line tools produce the reference ids and texts.
TEST_P(SentencePieceModels, IdsAndTextsEqualTheCommandLineTools) {
  const std::string model = GetParam();
  TempDir dir;
  std::string input;
  for(const auto& line : kLines)
    input += line + "\n";
  writeFile(dir / "lines.txt", input);
  std::string encoded;
  // One run of the tool encodes all lines, so its n-th output line belongs to the n-th entry of
  // kLines. The size check below protects this pairing.
  ASSERT_EQ(runProcess({"spm_encode", "--model=" + model, "--output_format=id", dir / "lines.txt"}, &encoded), 0);
  const auto expectedIds = splitLines(encoded);
  ASSERT_EQ(expectedIds.size(), kLines.size());

  auto vocab = loaded(model);
  std::string idLines;
  for(std::size_t i = 0; i < kLines.size(); ++i) {
    const std::string& line = kLines[i];
    EXPECT_EQ(joined(vocab->encode(line, false, true)), expectedIds[i]) << line;
    // Inference off permits sampling, but without a sampling factor in the options the best
    // segmentation must still come out.
    EXPECT_EQ(joined(vocab->encode(line, false, false)), expectedIds[i]) << "no sampling factor: " << line;

    std::vector<ByteRange> ranges;
    Words words = vocab->encodeWithByteRanges(line, ranges, false, true);
    EXPECT_EQ(joined(words), expectedIds[i]) << line;
    EXPECT_EQ(ranges.size(), words.size());
    expectRangesInOrderInside(ranges, line, line);
    // The vocabulary's own ids are collected for spm_decode, so that both sides decode the same
    // ids.
    idLines += joined(words) + "\n";
  }

  writeFile(dir / "ids.txt", idLines);
  std::string decoded;
  ASSERT_EQ(runProcess({"spm_decode", "--model=" + model, "--input_format=id", dir / "ids.txt"}, &decoded), 0);
  const auto expectedTexts = splitLines(decoded);
  ASSERT_EQ(expectedTexts.size(), kLines.size());
  for(std::size_t i = 0; i < kLines.size(); ++i) {
    const Words words = vocab->encode(kLines[i], false, true);
    EXPECT_EQ(vocab->decode(words), expectedTexts[i]);
    EXPECT_EQ(vocab->surfaceForm(words), expectedTexts[i]);

    // Old content shows that decoding replaces the string rather than appending to it.
    std::string out = "stale text";
    std::vector<ByteRange> ranges;
    // The last argument says whether the final id is an end of sentence to leave out of the
    // ranges. These words were encoded without one, so each id gets a range.
    vocab->decodeWithByteRanges(words, out, ranges, false);
    EXPECT_EQ(out, expectedTexts[i]);
    EXPECT_EQ(ranges.size(), words.size());
    expectRangesInOrderInside(ranges, out, "decoded " + kLines[i]);
  }
}

// The end of sentence gets an id but no range; ranges already in the list stay in front.
TEST_P(SentencePieceModels, EndOfSentenceHasNoRange) {
  auto vocab = loaded(GetParam());
  for(const std::string line : {"", "Hello world.", "über"}) {
    const std::string before = "kept";
    // The list starts with one foreign range. For n words including the end of sentence, n - 1
    // ranges are appended, which makes n in all, the same number as the words.
    std::vector<ByteRange> ranges = {before};
    Words words = vocab->encodeWithByteRanges(line, ranges, true, true);
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words.back(), vocab->getEosId());
    EXPECT_EQ(ranges.size(), words.size()) << "one range fewer than words, after the kept one";
    EXPECT_EQ(ranges.front().data(), before.data());
    // Reading index 0 of an empty std::string is defined and gives the terminator, so this picks
    // the empty line, which encodes to the end of sentence alone.
    if(line[0] == '\0') {
      EXPECT_EQ(words.size(), 1u);
    }

    // Decoding with the flag set leaves out the range of the final id.
    std::string out;
    std::vector<ByteRange> decodedRanges;
    vocab->decodeWithByteRanges(words, out, decodedRanges, true);
    EXPECT_EQ(decodedRanges.size(), words.size() - 1);
  }
  std::string out = "x";
  std::vector<ByteRange> ranges;
  // The flag announces a final end of sentence, but the list is empty: there is no last id to
  // skip, and the old text must still be cleared.
  vocab->decodeWithByteRanges({}, out, ranges, true);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(ranges.empty());
}

TEST_P(SentencePieceModels, FileAndBufferLoadsAgree) {
  const std::string model = GetParam();
  auto fromFile = loaded(model);
  // Loads the same bytes without a path; size, special ids, segmentation and piece texts must not
  // depend on the way the model came in.
  SentencePieceVocab fromBuffer(std::make_shared<Options>(), 0);
  const std::string bytes = readFile(model);
  EXPECT_EQ(fromBuffer.loadFromSerialized(bytes), fromFile->size());
  EXPECT_EQ(fromBuffer.size(), fromFile->size());
  EXPECT_EQ(fromBuffer.getEosId(), fromFile->getEosId());
  EXPECT_EQ(fromBuffer.getUnkId(), fromFile->getUnkId());
  for(const auto& line : kLines)
    EXPECT_EQ(fromBuffer.encode(line), fromFile->encode(line)) << line;
  for(WordIndex id : {0u, 1u, 2u, static_cast<WordIndex>(fromFile->size() - 1)})
    EXPECT_EQ(fromBuffer[Word::fromWordIndex(id)], (*fromFile)[Word::fromWordIndex(id)]);
}

TEST_P(SentencePieceModels, LookupsAndUnknownIds) {
  auto vocab = loaded(GetParam());
  const std::size_t size = vocab->size();
  EXPECT_EQ((*vocab)[(*vocab)[Word::fromWordIndex(5)]], Word::fromWordIndex(5));
  EXPECT_EQ((*vocab)["no such piece at all"], vocab->getUnkId());
  // The ids run from 0 to size - 1, so the size itself is the first one outside. Lookup, decode
  // and decoding with ranges must each refuse it with the same message, also when a good id comes
  // before it.
  const Word pastEnd = Word::fromWordIndex(static_cast<WordIndex>(size));
  const std::string message = "Unknown word id: " + std::to_string(size);
  EXPECT_EQ(fatalMessage([&] { (*vocab)[pastEnd]; }), message);
  EXPECT_EQ(fatalMessage([&] { vocab->decode({Word::fromWordIndex(3), pastEnd}); }), message);
  std::string out;
  std::vector<ByteRange> ranges;
  EXPECT_EQ(fatalMessage([&] { vocab->decodeWithByteRanges({pastEnd}, out, ranges, false); }), message);
}

// The test names must be unique: a third model would need a name of its own here, since every
// index after 0 now gives "en_de_tiny".
INSTANTIATE_TEST_SUITE_P(Models, SentencePieceModels, ::testing::Values(QN_MICRO_VOCAB, QN_TINY_VOCAB),
                         [](const auto& info) { return info.index == 0 ? std::string("micro") : "en_de_tiny"; });

// The missing file is reported by its own message before the library sees anything, and the loaded
// vocabulary still encodes as before.
TEST(SentencePieceVocab, FailedLoadsAreFatalAndKeepThePreviousModel) {
  auto vocab = loaded(QN_MICRO_VOCAB);
  const Words before = vocab->encode("Hello world");
  EXPECT_EQ(fatalMessage([&] { vocab->load("no/such/vocab.spm"); }),
            "SentencePiece vocabulary file no/such/vocab.spm does not exist");
  EXPECT_EQ(vocab->encode("Hello world"), before);

  TempDir dir;
  writeFile(dir / "bad.spm", "not a model");
  for(auto load : std::vector<std::function<void(SentencePieceVocab&)>>{
          [&](SentencePieceVocab& v) { v.load(dir / "bad.spm"); },
          [&](SentencePieceVocab& v) { v.loadFromSerialized("not a model"); },
          [&](SentencePieceVocab& v) { v.loadFromSerialized(std::string_view()); }}) {
    // A fresh object for each of the three loads, so that none can lean on a model loaded earlier.
    SentencePieceVocab fresh(std::make_shared<Options>(), 0);
    const std::string message = fatalMessage([&] { load(fresh); });
    // rfind with position 0 tests only the start of the string; what follows the prefix may differ
    // between the three loads.
    EXPECT_EQ(message.rfind("SentencePiece vocabulary error: ", 0), 0u) << message;
  }
}

// Cut and damaged models from memory either load and work or end in the library's error.
TEST(SentencePieceVocab, DamagedBuffersNeverCrash) {
  const std::string bytes = readFile(QN_MICRO_VOCAB);
  std::vector<std::string> damaged;
  for(std::size_t cut :
      {std::size_t(1), std::size_t(7), std::size_t(100), bytes.size() / 3, bytes.size() / 2, bytes.size() - 1})
    damaged.push_back(bytes.substr(0, cut));
  // Damage at the front hits the message framing and the first pieces, damage further back hits
  // later content. The XOR with a non-zero value guarantees that the byte changes.
  for(std::size_t at : {std::size_t(0), std::size_t(3), std::size_t(50), bytes.size() / 2, bytes.size() - 10}) {
    std::string flipped = bytes;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x5a);
    damaged.push_back(flipped);
  }
  for(std::size_t i = 0; i < damaged.size(); ++i) {
    SentencePieceVocab vocab(std::make_shared<Options>(), 0);
    // The whole use is inside the callable: a damaged model may pass the load, and then encoding
    // and decoding must work as well, with ranges still inside the line.
    const std::string message = fatalMessage([&] {
      vocab.loadFromSerialized(damaged[i]);
      std::vector<ByteRange> ranges;
      const std::string line = "Hello world, über alles.";
      Words words = vocab.encodeWithByteRanges(line, ranges, true, true);
      expectRangesInOrderInside(ranges, line, "damaged " + std::to_string(i));
      std::string out;
      vocab.decodeWithByteRanges(words, out, ranges, true);
    });
    if(message != "(no fatal check)") {
      EXPECT_EQ(message.rfind("SentencePiece vocabulary error: ", 0), 0u) << i << ": " << message;
    }
  }
}

// Protobuf wire format, enough to write small models.
std::string varint(std::uint64_t value) {
  std::string out;
  for(; value >= 0x80; value >>= 7)
    out += static_cast<char>((value & 0x7f) | 0x80);
  return out + static_cast<char>(value);
}
// The tag is the field number shifted by 3 with wire type 2 for length-prefixed bytes, so field 1
// gives the byte 0A. Nested messages are written the same way, as the bytes of a field.
std::string lengthField(int field, const std::string& bytes) {
  return varint(static_cast<std::uint64_t>(field) << 3 | 2) + varint(bytes.size()) + bytes;
}
// Wire type 0 leaves the low three bits of the tag clear: field 3 gives the byte 18, followed by
// the value.
std::string varintField(int field, std::uint64_t value) {
  return varint(static_cast<std::uint64_t>(field) << 3) + varint(value);
}
// One entry of the model's piece list: field 1 is the text, field 2 the score, field 3 the type (1
// normal, 2 unknown, 3 control). The score is a 32-bit float, tag 15 and then four little-endian
// bytes, here -0.5 for every piece. The explicit length 5 is needed because the literal holds NUL
// bytes.
std::string piece(const std::string& text, int type) {
  return lengthField(1, lengthField(1, text) + std::string("\x15\0\0\0\xbf", 5) + varintField(3, type));
}
// Writes the lowest byte first whatever the byte order of the machine, as the table format
// expects.
std::string le32(std::uint32_t value) {
  std::string out;
  for(int i = 0; i < 4; ++i)
    out += static_cast<char>((value >> (8 * i)) & 0xff);
  return out;
}

// A normalisation table that rewrites "a" as "b": a trie of one 256-unit block (unit 0 the root
// with its children at 0 XOR byte; 'a' with its leaf at unit 'a' XOR 1; unused units labelled to
// match no byte), then the strings.
struct Table {
  // The high bit is part of the label comparison, so a unit that holds only this bit equals no
  // byte and ends a lookup.
  std::vector<std::uint32_t> units = std::vector<std::uint32_t>(256, 0x80000000u);
  // Two strings, "x" at offset 0 and "b" at offset 2, each ended by a NUL: 4 bytes, the number
  // named in the messages below.
  std::string strings = std::string("x\0b\0", 4);
  Table() {
    units[0] = 0xff;                        // offset 0, a label no byte reaching unit 0 has
    // Bit 8 says that the unit has a leaf, and the offset starts at bit 10. The leaf is found at
    // the unit's own index XOR the offset: 97 XOR 1 = 96.
    units['a'] = 'a' | 1u << 8 | 1u << 10;  // label 'a', a leaf, offset 1
    units['a' ^ 1] = 0x80000000u | 2;       // the leaf: the string at offset 2
  }
  // Writes the trie's size in bytes, the units, then the strings. With 256 units the size is 1024
  // and 1028 bytes follow it. `extraTrieBytes` makes the stated size larger than the trie without
  // adding any data.
  std::string bytes(std::uint32_t extraTrieBytes = 0) const {
    std::string out = le32(static_cast<std::uint32_t>(4 * units.size()) + extraTrieBytes);
    for(std::uint32_t unit : units)
      out += le32(unit);
    return out + strings;
  }
};

// A unigram model with no dummy prefix, so that "a" alone is the whole normalised text; the table
// is the normaliser's, or with `denormaliser` the denormaliser's.
std::string modelWith(const std::vector<std::string>& pieces, const std::string& table, bool denormaliser = false) {
  // Fields of the model: 1 the pieces, 2 the trainer settings, whose field 3 set to 1 selects the
  // unigram type, 3 the normaliser and 5 the denormaliser. In both of the last two, field 1 is a
  // name, field 2 the table and field 3 the dummy prefix, switched off here.
  std::string model;
  for(const auto& p : pieces)
    model += p;
  model += lengthField(2, varintField(3, 1));
  const std::string rules = lengthField(1, "custom") + lengthField(2, table) + varintField(3, 0);
  model += lengthField(3, denormaliser ? lengthField(1, "identity") + varintField(3, 0) : rules);
  if(denormaliser)
    model += lengthField(5, rules);
  return model;
}

// Ids 0 to 4 in this order. A piece added behind them is therefore number 5, as the messages about
// bad pieces say.
const std::vector<std::string> kPieces = {piece("<unk>", 2), piece("<s>", 3), piece("</s>", 3), piece("a", 1),
                                          piece("b", 1)};

// The library reads a model's normalisation tables unchecked and throws on some pieces: a damaged
// model is refused at load with the file named, and a sound table works as the library reads it.
TEST(SentencePieceVocab, DamagedModelsAreRefusedNamingTheFile) {
  TempDir dir;
  writeFile(dir / "sound.spm", modelWith(kPieces, Table().bytes()));
  auto vocab = loaded(dir / "sound.spm");
  EXPECT_EQ(vocab->encode("a", false, true), vocab->encode("b", false, true)) << "the table rewrites a as b";
  // Without this check the line above would also hold if both letters came out as the unknown
  // piece.
  EXPECT_NE(vocab->encode("a", false, true), Words{vocab->getUnkId()});

  struct Case {
    std::string name, model, problem;  // problem: empty where only the start of the message is fixed
  };
  std::vector<Case> cases;
  const std::string normaliser = "damaged normalisation table: ";
  // Adds a case that differs from the sound model only by what `change` does to a fresh table, so
  // the expected message can be traced to that one change.
  auto damaged = [&](const std::string& name, const std::string& problem, auto change, std::uint32_t extraTrieBytes = 0,
                     bool denormaliser = false) {
    Table table;
    change(table);
    cases.push_back({name, modelWith(kPieces, table.bytes(extraTrieBytes), denormaliser), problem});
  };
  // The table is intact, only its stated trie size is 1024 + 5 = 1029, one byte more than the 1028
  // that follow.
  damaged(
      "trie_past_table", normaliser + "trie size 1029 exceeds the 1028 bytes after it", [](Table&) {}, 5);
  // A lookup reads the unit at offset XOR byte for any byte value, so the whole block of 256 must
  // exist. Offset 0x300 is 768, and the highest unit read is 768 + 255 = 1023.
  damaged("root_outside", normaliser + "a lookup reads units up to 1023, outside the trie of 256 units",
          [](Table& t) { t.units[0] = 0xff | 0x300u << 10; });
  // The offset 0x100 sends the leaf of unit 97 to 97 XOR 256 = 353.
  damaged("leaf_outside", normaliser + "unit 97 has its leaf at unit 353, outside the trie of 256 units",
          [](Table& t) { t.units['a'] = 'a' | 1u << 8 | 0x100u << 10; });
  // No leaf bit here, only children: 97 XOR 0x1c0 is 417, and XOR with any byte stays in the block
  // 256 to 511. The root alone is sound, so the check has to follow the trie past its first step.
  damaged("child_block_outside", normaliser + "a lookup reads units up to 511, outside the trie of 256 units",
          [](Table& t) { t.units['a'] = 'a' | 0x1c0u << 10; });
  damaged("string_outside",
          normaliser + "unit 96 points to a string at offset 4, not ending inside the 4 bytes of strings",
          [](Table& t) { t.units['a' ^ 1] = 0x80000000u | 4; });
  // Offset 2 lies inside the three bytes, but "b" has lost its NUL, and a reader looking for the
  // end would run past the table.
  damaged("string_unterminated",
          normaliser + "unit 96 points to a string at offset 2, not ending inside the 3 bytes of strings",
          [](Table& t) { t.strings = std::string("x\0b", 3); });
  damaged("no_units", normaliser + "the trie has no units", [](Table& t) { t.units.clear(); });
  damaged(
      "denormaliser",
      "damaged denormalisation table: unit 96 points to a string at offset 9, not ending inside the 4 bytes "
      "of strings",
      [](Table& t) { t.units['a' ^ 1] = 0x80000000u | 9; }, 0, true);
  cases.push_back({"table_too_short", modelWith(kPieces, std::string("\0\0\0", 3)),
                   normaliser + "3 bytes, too short for its trie size"});
  // An empty text, a NUL at the front and a NUL at the end. The explicit lengths keep the NUL
  // bytes, at which a string made from the plain literal would stop.
  for(const std::string& text : {std::string(), std::string("\0,>", 3), std::string("a\0", 2)}) {
    std::vector<std::string> pieces = kPieces;
    pieces.push_back(piece(text, 1));
    cases.push_back({"piece_" + std::to_string(cases.size()), modelWith(pieces, Table().bytes()),
                     "piece 5 is empty or holds a NUL byte"});
  }
  // What fuzzing found: two bytes changed in a real table, and a piece the library keys as empty.
  for(const std::string name : {"normalizer-oob-read", "empty-piece"})
    cases.push_back({name, readFile(std::string(QN_FUZZ_SPM_DIR) + "/" + name + ".spm"), ""});

  // Each model goes through three entries: a load by path, a load from memory and the check alone.
  // They must refuse it alike and differ only in the name they report: the path, "vocabulary in
  // memory", or the name passed in.
  for(const Case& c : cases) {
    const std::string path = dir / (c.name + ".spm");
    writeFile(path, c.model);
    const std::string prefix = "SentencePiece vocabulary error: " + path + ": ";
    const std::string message = fatalMessage([&] { loaded(path); });
    EXPECT_EQ(message.rfind(prefix, 0), 0u) << c.name << ": " << message;
    if(!c.problem.empty()) {
      EXPECT_EQ(message, prefix + c.problem) << c.name;
    }
    const std::string fromBuffer =
        fatalMessage([&] { SentencePieceVocab(std::make_shared<Options>(), 0).loadFromSerialized(c.model); });
    EXPECT_EQ(fromBuffer.rfind("SentencePiece vocabulary error: vocabulary in memory: ", 0), 0u)
        << c.name << ": " << fromBuffer;
    const std::string checked = fatalMessage([&] { tavrin::checkSentencePieceModel(c.model, "v.spm"); });
    EXPECT_EQ(checked.rfind("SentencePiece vocabulary error: v.spm: ", 0), 0u) << c.name << ": " << checked;
  }

  // A refused load keeps the model loaded before.
  const Words before = vocab->encode("ab");
  // Uses a file written by the loop above, so it must stay behind it.
  fatalMessage([&] { vocab->load(dir / "root_outside.spm"); });
  EXPECT_EQ(vocab->encode("ab"), before);
}

// Models the library's own trainer writes, with every normalisation it offers and with rule
// tables of the user's for the normaliser and the denormaliser, pass the check and segment and
// join as its command-line tools do.
TEST(SentencePieceVocab, TrainedModelsPassTheCheck) {
  TempDir dir;
  std::string corpus;
  for(int i = 0; i < 40; ++i)
    for(const auto& line : kLines)
      corpus += line + " ab xyz ba\n";
  writeFile(dir / "corpus.txt", corpus);
  // Code points in hexadecimal, source and target separated by a tab. With these rules "ab xyz ba"
  // is normalised to "bb zz bb", so the line reaches both the single-character and the
  // two-character rule.
  writeFile(dir / "norm.tsv", "61\t62\n78 79\t7A\n");  // a -> b, xy -> z
  writeFile(dir / "denorm.tsv", "62\t61\n");           // b -> a
  std::vector<std::vector<std::string>> rules = {
      {"--normalization_rule_name=nmt_nfkc"},
      {"--normalization_rule_name=nfkc"},
      {"--normalization_rule_name=nmt_nfkc_cf"},
      {"--normalization_rule_name=nfkc_cf"},
      {"--normalization_rule_name=identity"},
      {"--normalization_rule_tsv=" + dir / "norm.tsv", "--denormalization_rule_tsv=" + dir / "denorm.tsv"}};
  std::string input;
  for(const auto& line : kLines)
    input += line + "\n";
  input += "ab xyz ba\n";
  writeFile(dir / "lines.txt", input);
  for(std::size_t i = 0; i < rules.size(); ++i) {
    const std::string prefix = dir / ("m" + std::to_string(i));
    // The size 60 is an upper wish: without the hard limit the trainer may end with fewer pieces
    // instead of failing, whichever normalisation changes the text.
    std::vector<std::string> train = {"spm_train",       "--input=" + dir / "corpus.txt", "--model_prefix=" + prefix,
                                      "--vocab_size=60", "--hard_vocab_limit=false",      "--minloglevel=2"};
    train.insert(train.end(), rules[i].begin(), rules[i].end());
    std::string output;
    ASSERT_EQ(runProcess(train, &output), 0) << output;
    const std::string model = prefix + ".model";
    std::string encoded, decoded;
    ASSERT_EQ(runProcess({"spm_encode", "--model=" + model, "--output_format=id", dir / "lines.txt"}, &encoded), 0);
    // The tool's ids are decoded by the tool, so the reference texts do not depend on the class
    // under test.
    writeFile(dir / "ids.txt", encoded);
    ASSERT_EQ(runProcess({"spm_decode", "--model=" + model, "--input_format=id", dir / "ids.txt"}, &decoded), 0);
    const auto ids = splitLines(encoded);
    const auto texts = splitLines(decoded);
    const auto lines = splitLines(input);
    ASSERT_EQ(ids.size(), lines.size());
    ASSERT_EQ(texts.size(), lines.size());

    // The check runs by itself first, so a wrongly refused table is told apart from a failure
    // elsewhere in the load.
    EXPECT_EQ(fatalMessage([&] { tavrin::checkSentencePieceModel(readFile(model), model); }), "(no fatal check)");
    auto vocab = std::make_shared<SentencePieceVocab>(std::make_shared<Options>(), 0);
    EXPECT_EQ(fatalMessage([&] { vocab->load(model); }), "(no fatal check)") << rules[i][0];
    for(std::size_t k = 0; k < lines.size(); ++k) {
      const Words words = vocab->encode(lines[k], false, true);
      EXPECT_EQ(joined(words), ids[k]) << rules[i][0] << ": " << lines[k];
      EXPECT_EQ(vocab->decode(words), texts[k]) << rules[i][0] << ": " << lines[k];
    }
  }
}

TEST(SentencePieceVocab, OptionsPerStream) {
  // "no-spm-decode" joins the pieces with blanks, the end of sentence as its piece text.
  auto segmented = loaded(QN_MICRO_VOCAB, std::make_shared<Options>("no-spm-decode", true));
  // Encoded with the end of sentence, so the expected text closes with that id's piece text, which
  // ordinary decoding does not show.
  Words words = segmented->encode("Hello world", true, true);
  std::string expected;
  for(Word w : words)
    expected += (expected.empty() ? "" : " ") + (*segmented)[w];
  EXPECT_EQ(segmented->decode(words), expected);
  EXPECT_EQ(segmented->decode({}), "");
  std::string out;
  std::vector<ByteRange> ranges;
  segmented->decodeWithByteRanges(words, out, ranges, false);
  EXPECT_EQ(out, loaded(QN_MICRO_VOCAB)->decode(words)) << "decoding with ranges ignores the option";

  // A sampling factor samples only with inference off; every sample spells the same text.
  auto options = std::make_shared<Options>("sentencepiece-alphas", std::vector<float>{0.f, 0.5f});
  auto plain = loaded(QN_MICRO_VOCAB);
  const std::string line = "Understanding tokenization thoroughly";
  auto sampled = std::make_shared<SentencePieceVocab>(options, 1);
  sampled->load(QN_MICRO_VOCAB);
  EXPECT_EQ(sampled->encode(line, false, true), plain->encode(line, false, true));
  for(int i = 0; i < 8; ++i)
    EXPECT_EQ(sampled->decode(sampled->encode(line, false, false)), line);
  // Neither stream samples: stream 0 has the factor 0, and stream 5 lies past the end of the list
  // and must act as if it had none.
  auto stream0 = std::make_shared<SentencePieceVocab>(options, 0);
  auto stream5 = std::make_shared<SentencePieceVocab>(options, 5);
  stream0->load(QN_MICRO_VOCAB);
  stream5->load(QN_MICRO_VOCAB);
  for(int i = 0; i < 4; ++i) {
    EXPECT_EQ(stream0->encode(line, false, false), plain->encode(line, false, false));
    EXPECT_EQ(stream5->encode(line, false, false), plain->encode(line, false, false));
  }
}

// Sampled segmentations of one word against their exact distribution: the library draws a
// segmentation with probability proportional to exp(alpha x its summed piece scores), here
// computed by listing every segmentation of the normalised word into the model's pieces. A small
// factor spreads the draws, a large one concentrates them on the best segmentation, and inference
// or a factor of 0 always gives the best one.
TEST(SentencePieceVocab, SampledSegmentationsFollowTheFactor) {
  // The library is used directly for the piece scores, which the vocabulary class is not asked for
  // here.
  sentencepiece::SentencePieceProcessor model;
  ASSERT_TRUE(model.Load(QN_MICRO_VOCAB).ok());
  std::map<std::string, float> scores;
  // Control, unknown and unused pieces are left out, since they do not take part in splitting
  // ordinary text.
  for(int id = 0; id < model.GetPieceSize(); ++id)
    if(!model.IsControl(id) && !model.IsUnknown(id) && !model.IsUnused(id))
      scores[model.IdToPiece(id)] = model.GetScore(id);
  // The library puts U+2581, three bytes, before the word, so the string to split has 10 bytes.
  // Cuts inside that character are tried as well but match no piece.
  const std::string word = "stellen", normalised = "\xE2\x96\x81" + word;

  // Every segmentation (pieces joined by blanks) with its summed score.
  std::map<std::string, double> segmentations;
  // Depth-first search: from byte `at`, every piece that starts there is tried, and a complete
  // split is stored when the end is reached. It is a std::function captured by reference so that
  // it can call itself.
  std::function<void(std::size_t, std::string, double)> split = [&](std::size_t at, std::string pieces, double sum) {
    if(at == normalised.size()) {
      segmentations[pieces] = sum;
      return;
    }
    for(std::size_t n = 1; at + n <= normalised.size(); ++n) {
      auto piece = scores.find(normalised.substr(at, n));
      if(piece != scores.end())
        split(at + n, pieces.empty() ? piece->first : pieces + " " + piece->first, sum + piece->second);
    }
  };
  split(0, "", 0.0);
  ASSERT_GE(segmentations.size(), 20u) << "the word needs many segmentations";
  const auto best = std::max_element(segmentations.begin(), segmentations.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });

  struct Case {
    float alpha;
    bool inference;
  };
  // The first two rows must give the best segmentation every time, by a factor of 0 and by
  // inference despite a factor. The other three sample, from widely spread to concentrated.
  const std::vector<Case> cases = {{0.f, false}, {0.5f, true}, {0.05f, false}, {0.5f, false}, {3.f, false}};
  constexpr int kDraws = 400;
  for(const auto& c : cases) {
    std::map<std::string, int> counts;
    // The library's generator is per thread and seeded on first use: a fresh thread repeats.
    std::thread draws([&] {
      // Must come before the first draw in this thread, because the seed is read when the thread's
      // generator is made.
      sentencepiece::SetRandomGeneratorSeed(1234);
      auto vocab = std::make_shared<SentencePieceVocab>(
          std::make_shared<Options>("sentencepiece-alphas", std::vector<float>{c.alpha}), 0);
      vocab->load(QN_MICRO_VOCAB);
      for(int i = 0; i < kDraws; ++i) {
        std::string pieces;
        for(Word w : vocab->encode(word, false, c.inference))
          pieces += (pieces.empty() ? "" : " ") + (*vocab)[w];
        ++counts[pieces];
      }
    });
    draws.join();
    const std::string what = "alpha " + std::to_string(c.alpha) + (c.inference ? " inference" : "");
    for(const auto& [pieces, count] : counts)
      EXPECT_TRUE(segmentations.count(pieces)) << what << ": " << pieces;
    // No randomness is allowed here: all 400 draws fall on the one best segmentation, and the
    // statistics below do not apply.
    if(c.alpha == 0.f || c.inference) {
      EXPECT_EQ(counts, (std::map<std::string, int>{{best->first, kDraws}})) << what;
      continue;
    }
    double total = 0, meanPieces = 0;
    std::map<std::string, double> p;
    // The best score is subtracted before exp, so every weight is at most 1. The factor this adds
    // is common to all weights and cancels when they are divided by the total.
    for(const auto& [pieces, score] : segmentations)
      total += p[pieces] = std::exp(c.alpha * (score - best->second));
    std::size_t expectedDistinct = 0;
    for(auto& [pieces, q] : p) {
      q /= total;
      // Pieces are joined by blanks, so a segmentation has one piece more than it has blanks.
      meanPieces += q * (std::count(pieces.begin(), pieces.end(), ' ') + 1);
    }
    // Frequencies within five standard deviations (plus a little) of the exact probabilities,
    // and the mean piece count likewise.
    for(const auto& [pieces, q] : p) {
      const double freq = counts.count(pieces) ? double(counts.at(pieces)) / kDraws : 0.0;
      // The deviation of a frequency over 400 draws is sqrt(q(1 - q) / 400). For q = 0.5 that is
      // 0.025, so the tolerance is 5 x 0.025 + 0.01 = 0.135; the added 0.01 keeps it usable where
      // q is close to 0.
      EXPECT_NEAR(freq, q, 5 * std::sqrt(q * (1 - q) / kDraws) + 0.01) << what << ": " << pieces;
      // Counts the segmentations expected at least three times, which means q of 0.0075 or more.
      // Even those can be missed by chance, so only half their number is required below.
      expectedDistinct += q * kDraws >= 3;
    }
    double drawnPieces = 0;
    for(const auto& [pieces, count] : counts)
      drawnPieces += count * (std::count(pieces.begin(), pieces.end(), ' ') + 1);
    EXPECT_NEAR(drawnPieces / kDraws, meanPieces, 0.25) << what;
    EXPECT_GE(counts.size(), expectedDistinct / 2) << what;
    if(c.alpha >= 3.f) {
      // Stays behind the check of counts.size(): operator[] adds an entry for a segmentation that
      // was never drawn. A factor of 3 must put over 200 of the 400 draws on the best one, and
      // 0.05 fewer than 100.
      EXPECT_GT(counts[best->first], kDraws / 2) << what;
    }
    if(c.alpha <= 0.05f) {
      EXPECT_LT(counts[best->first], kDraws / 4) << what;
    }
  }
}

TEST(SentencePieceVocab, FixedAnswers) {
  // No model is loaded: none of these answers depends on one.
  SentencePieceVocab vocab(std::make_shared<Options>(), 0);
  EXPECT_EQ(vocab.type(), "SentencePieceVocab");
  EXPECT_EQ(vocab.canonicalSuffix(), ".spm");
  EXPECT_EQ(vocab.suffixes(), std::vector<std::string>{".spm"});
  EXPECT_EQ(fatalMessage([&] { vocab.createFake(); }), "[SentencePiece] Fake SentencePiece vocabulary not supported");
  // Upper case is mapped letter by letter: ü becomes Ü, and ß, which has no single capital in this
  // mapping, stays.
  EXPECT_EQ(vocab.toUpper("straße über"), "STRAßE ÜBER");
  // The ids stay as they are, since each piece has its own output column; a factored vocabulary
  // maps them to lemmas instead.
  WordIndex ids[] = {7, 3};
  vocab.toShortlistIdsInPlace(ids, 2);
  EXPECT_EQ(ids[0], 7u);
  EXPECT_EQ(ids[1], 3u);
}

TEST(SentencePieceVocab, CreatedOnlyForTheSuffix) {
  auto options = std::make_shared<Options>();
  struct Case {
    std::string path;
    bool made;
  };
  // The suffix is compared exactly, with its dot, in lower case and at the very end of the path.
  // None of the files exists, so making the object does not read the model.
  for(const Case& c : std::vector<Case>{{"vocab.spm", true},
                                        {"dir/sub/v.spm", true},
                                        {"vocab.SPM", false},
                                        {"vocab.spm.gz", false},
                                        {"spm", false},
                                        {"vocab.yml", false}})
    EXPECT_EQ(tavrin::newSentencePieceVocabForPath(c.path, options, 0) != nullptr, c.made) << c.path;
}

}  // namespace
