/*
 * Checks how DefaultVocab loads a vocabulary from a text file, one word per line, or from a
 * YAML/JSON mapping, and how it then encodes and decodes. The tests write a file into a temporary
 * directory, load it through loadInto, and look at the resulting ids or at the text of the fatal
 * check. Loading has to settle the ids of </s> and <unk> before encoding can use them. ClassVocab
 * shares the loader but needs neither word and refuses labels it does not know. The rest covers
 * the interface's default answers, random words and the log lines.
 */
#include <gtest/gtest.h>

#include "tavrin/data/default_vocab.h"
#include "tests/support/capture_stderr.h"
#include "tests/support/fatal.h"
#include "tests/tavrin/io/io_test_util.h"

namespace {

using qn::test::CaptureStderr;
using qn::test::fatalMessage;
using qn::test::TempDir;
using qn::test::writeFile;
using tavrin::ClassVocab;
using tavrin::DefaultVocab;
using tavrin::Word;
using tavrin::Words;

Word w(tavrin::WordIndex id) {
  return Word::fromWordIndex(id);
}

// Writes `content` as `name` in the directory and loads it; the fatal message or "".
std::string loadInto(DefaultVocab& vocab, const TempDir& dir, const std::string& name, const std::string& content,
                     std::size_t maxSize = 0, std::size_t* result = nullptr) {
  writeFile(dir / name, content);
  // Stays 0 if the load stops at a fatal check, since the assignment is then never reached.
  std::size_t returned = 0;
  std::string message = fatalMessage([&] { returned = vocab.load(dir / name, maxSize); });
  if(result)
    *result = returned;
  // fatalMessage answers with this marker when the call ran to its end, so success becomes an
  // empty string and can be compared like any message.
  return message == "(no fatal check)" ? "" : message;
}

// The same three lines read as text give three entries; read as YAML they are one scalar,
// which holds no entry.
TEST(DefaultVocab, FormChosenByTheEndOfThePath) {
  // Only the end of the path counts, and its case matters: "v.JSON" and "v.yml.bak" are read as
  // text.
  struct Case {
    std::string name;
    bool yaml;
  };
  const std::vector<Case> cases = {{"v.yml", true},       {"v.yaml", true},     {"v.json", true},
                                   {"v.de.en.yml", true}, {"v.JSON", false},    {"v.json.gz", false},
                                   {"v.txt", false},      {"v.yml.bak", false}, {"vocab", false}};
  for(const auto& c : cases) {
    TempDir dir;
    DefaultVocab vocab;
    std::string message = loadInto(vocab, dir, c.name, "</s>\n<unk>\nhello\n");
    // The YAML reading finds no entry and fails, while the text reading numbers the lines from 0,
    // which makes "hello" word 2. The outcome therefore shows which form was used.
    if(c.yaml) {
      EXPECT_EQ(message, "Empty vocabulary: " + (dir / c.name)) << c.name;
    } else {
      EXPECT_EQ(message, "") << c.name;
      EXPECT_EQ(vocab.size(), 3u) << c.name;
      EXPECT_EQ(vocab["hello"], w(2)) << c.name;
    }
  }
}

TEST(DefaultVocab, SpecialWords) {
  const auto NO_ID = Word::NO_ID;
  // Rows with a missing word check just the message. Their eos and unk columns are not compared.
  struct Case {
    std::string name, content;
    Word eos, unk;
    std::string missing;  // the special word the load fails for
  };
  // A mapping may leave out a special word if its usual id, 0 for </s> or 1 for <unk>, is free. In
  // the fifth row "hello" already holds 0, so the load fails for </s>. The names "eos" and "UNK"
  // are accepted too, and a special word that is listed keeps its own id, such as 7.
  const std::vector<Case> cases = {
      {"v.yml", "{\"</s>\": 0, \"<unk>\": 1, \"a\": 5}", w(0), w(1), ""},
      {"v.yml", "{\"<unk>\": 1, \"a\": 2}", w(0), w(1), ""},  // unclaimed id 0
      {"v.json", "{\"eos\": 0, \"UNK\": 1, \"a\": 2}", w(0), w(1), ""},
      {"v.yml", "{\"hello\": 0, \"</s>\": 7, \"<unk>\": 1}", w(7), w(1), ""},
      {"v.yml", "{\"hello\": 0, \"world\": 1}", NO_ID, NO_ID, "</s>"},
      {"v.yml", "{\"</s>\": 3, \"hello\": 0, \"world\": 1}", NO_ID, NO_ID, "<unk>"},
      {"v.txt", "<unk>\n</s>\nx\n", w(1), w(0), ""},
      {"v.txt", "a\nb\n", NO_ID, NO_ID, "</s>"},
      {"v.txt", "</s>\na\n", NO_ID, NO_ID, "<unk>"},
      {"v.txt", "x\n<unk>\n", NO_ID, NO_ID, "</s>"},  // text files get no unclaimed ids
  };
  for(const auto& c : cases) {
    // A new directory and vocabulary for each row, so no row sees the entries of an earlier one.
    TempDir dir;
    DefaultVocab vocab;
    std::string message = loadInto(vocab, dir, c.name, c.content);
    if(!c.missing.empty()) {
      EXPECT_EQ(message,
                "DefaultVocabulary file " + (dir / c.name) + " is expected to contain an entry for " + c.missing)
          << c.content;
      continue;
    }
    EXPECT_EQ(message, "") << c.content;
    EXPECT_EQ(vocab.getEosId(), c.eos) << c.content;
    EXPECT_EQ(vocab.getUnkId(), c.unk) << c.content;
  }
}

TEST(DefaultVocab, MaximumSize) {
  std::string tenLines = "</s>\n<unk>\n";
  // Eight letters, a to h, after the two special words make ten lines.
  for(char c = 'a'; c < 'i'; ++c)
    tenLines += std::string(1, c) + "\n";
  struct Case {
    std::string name, content;
    // The limit passed to load, the entries afterwards, and the value load returns. A limit of 0
    // means no limit. Otherwise the limit itself is returned, even when the file is shorter: 20
    // for ten lines.
    std::size_t maxSize, size, returned;
  };
  // For a mapping the size is the highest kept id plus one, not the number of entries. With a
  // limit of 6 the word "b" at 9 is dropped and "a" at 5 gives size 6; without a limit "b" makes
  // it 10.
  const std::vector<Case> cases = {
      {"v.txt", tenLines, 0, 10, 10},
      {"v.txt", tenLines, 3, 3, 3},
      {"v.txt", tenLines, 20, 10, 20},
      {"v.yml", "{\"</s>\": 0, \"<unk>\": 1, \"a\": 5, \"b\": 9}", 6, 6, 6},
      {"v.yml", "{\"</s>\": 0, \"<unk>\": 1, \"a\": 5, \"b\": 9}", 0, 10, 10},
      // An id far above the entry count is dropped by the maximum size before it is checked.
      {"v.yml", "{\"</s>\": 0, \"<unk>\": 1, \"far\": 4000000000}", 2, 2, 2},
  };
  for(const auto& c : cases) {
    TempDir dir;
    DefaultVocab vocab;
    std::size_t returned = 0;
    EXPECT_EQ(loadInto(vocab, dir, c.name, c.content, c.maxSize, &returned), "") << c.maxSize;
    EXPECT_EQ(vocab.size(), c.size) << c.content << " " << c.maxSize;
    EXPECT_EQ(returned, c.returned) << c.content << " " << c.maxSize;
  }
}

TEST(DefaultVocab, BadFilesAreFatal) {
  enum Form { AfterPath, Whole, PathLast };  // "DefaultVocabulary file <path> " + text, text, text + path
  struct Case {
    std::string name, content;
    std::size_t maxSize;
    Form form;
    std::string text;
    // Set when the message goes on with text that the test does not fix.
    bool prefixOnly = false;
  };
  const std::string notANumber = "gives '<unk>' an id that is not a 32-bit unsigned number";
  // Ids must fit in 32 unsigned bits: 4294967296 is one too many, and -1 and a list are refused
  // with the same message. The id 4000000000 does fit, but is refused for being far beyond what
  // three entries need.
  const std::vector<Case> cases = {
      {"v.txt", "</s>\n<unk>\n\na\n", 0, AfterPath, "must not contain empty lines"},
      {"v.txt", "</s>\n<unk>\na\n\n", 2, AfterPath, "must not contain empty lines"},  // after the kept lines
      {"v.txt", "</s>\n<unk>\na\na\n", 0, Whole, "Duplicate vocabulary entry a"},
      {"v.txt", "", 0, PathLast, "Empty vocabulary: "},
      {"v.yml", "", 0, PathLast, "Empty vocabulary: "},
      {"v.yml", "~", 0, PathLast, "Empty vocabulary: "},
      {"v.yml", "just a scalar", 0, PathLast, "Empty vocabulary: "},
      {"v.yml", "[\"</s>\", \"<unk>\"]", 0, AfterPath, "must hold a mapping from words to ids"},
      {"v.yml", "{\"</s>\": 0, \"<unk>\": -1}", 0, AfterPath, notANumber},
      {"v.yml", "{\"</s>\": 0, \"<unk>\": 4294967296}", 0, AfterPath, notANumber},
      {"v.yml", "{\"</s>\": 0, \"<unk>\": [1]}", 0, AfterPath, notANumber},
      {"v.yml", "{[1]: 0}", 0, AfterPath, "has a key that is not a word"},
      {"v.yml", "{\"</s>\": 0, \"<unk>\": 1", 0, AfterPath, "is not valid YAML/JSON: ", true},
      {"v.yml", "{\"</s>\": 0, \"<unk>\": 1, \"far\": 4000000000}", 0, AfterPath,
       "gives 'far' the id 4000000000, far above its 3 entries"},
  };
  // The path differs from run to run, so the expected message is put together inside the loop.
  for(const auto& c : cases) {
    TempDir dir;
    DefaultVocab vocab;
    const std::string path = dir / c.name;
    const std::string message = loadInto(vocab, dir, c.name, c.content, c.maxSize);
    const std::string expected = c.form == AfterPath ? "DefaultVocabulary file " + path + " " + c.text
                                 : c.form == Whole   ? c.text
                                                     : c.text + path;
    if(c.prefixOnly) {
      // rfind with start 0 can match only at the very beginning, which makes it a prefix test.
      EXPECT_EQ(message.rfind(expected, 0), 0u) << c.content << ": " << message;
    } else {
      EXPECT_EQ(message, expected) << c.content;
    }
    EXPECT_EQ(vocab.size(), 0u) << "a failed load stores nothing: " << c.content;
  }
  // The path is missing altogether, so the load must stop before it tries to parse anything.
  DefaultVocab vocab;
  EXPECT_EQ(fatalMessage([&] { vocab.load("no/such/vocab.yml"); }),
            "DefaultVocabulary file no/such/vocab.yml does not exist");
}

TEST(DefaultVocab, CarriageReturnsAndGapsAndSharedIds) {
  TempDir dir;
  DefaultVocab crlf, lf;
  ASSERT_EQ(loadInto(crlf, dir, "crlf.txt", "</s>\r\n<unk>\r\nword\r\n"), "");
  ASSERT_EQ(loadInto(lf, dir, "lf.txt", "</s>\n<unk>\nword\n"), "");
  // Had the carriage return stayed in the words, the entries of the two files would differ.
  for(Word id : {w(0), w(1), w(2)})
    EXPECT_EQ(crlf[id], lf[id]);

  DefaultVocab gaps;
  ASSERT_EQ(loadInto(gaps, dir, "gaps.yml", "{\"</s>\": 0, \"<unk>\": 1, \"a\": 5}"), "");
  EXPECT_EQ(gaps.size(), 6u);
  // Ids 2 to 4 were never given a word and decode as empty text, so three of them leave just the
  // two joining spaces.
  EXPECT_EQ(gaps.decode({w(2), w(3), w(4)}, false), "  ");
  // Size 6 makes 5 the last valid id. The line below puts the bad id after a good one, so decode
  // has to check more than the first.
  EXPECT_EQ(fatalMessage([&] { gaps[w(6)]; }), "Unknown word id: 6");
  EXPECT_EQ(fatalMessage([&] { gaps.decode({w(5), w(4294967295u)}); }), "Unknown word id: 4294967295");

  // Of two words with one id, the byte-wise greater is that id's text; both encode to it.
  DefaultVocab shared;
  ASSERT_EQ(loadInto(shared, dir, "shared.yml", "{\"</s>\": 0, \"<unk>\": 1, \"beta\": 2, \"alpha\": 2}"), "");
  EXPECT_EQ(shared.encode("alpha beta", false), (Words{w(2), w(2)}));
  EXPECT_EQ(shared[w(2)], "beta");
}

TEST(DefaultVocab, EncodeAndDecode) {
  TempDir dir;
  DefaultVocab vocab;
  // The last line holds a tab, which is part of the word: it loads as the single entry 4.
  ASSERT_EQ(loadInto(vocab, dir, "v.txt", "</s>\n<unk>\na\nb\nc\td\n"), "");
  struct Case {
    std::string line;
    bool addEOS;
    Words words;
  };
  // Only spaces separate words, and runs of them give no empty words. A word not in the file
  // becomes <unk>, here 1: "c\td c" gives 4, then 1, because "c" alone has no entry. With addEOS
  // even an empty line yields one word.
  const std::vector<Case> cases = {
      {"a  b ", true, {w(2), w(3), w(0)}},
      {"  a", false, {w(2)}},
      {"a zz b", false, {w(2), w(1), w(3)}},
      {"", false, {}},
      {"", true, {w(0)}},
      {"c\td c", false, {w(4), w(1)}},
  };
  for(const auto& c : cases)
    EXPECT_EQ(vocab.encode(c.line, c.addEOS), c.words) << "'" << c.line << "'";

  const Words sentence = {w(2), w(0), w(3), w(0)};
  // Ignoring </s> removes it in the middle of the sentence as well as at the end, and surfaceForm
  // gives the same text.
  EXPECT_EQ(vocab.decode(sentence, true), "a b");
  EXPECT_EQ(vocab.decode(sentence, false), "a </s> b </s>");
  EXPECT_EQ(vocab.surfaceForm(sentence), "a b");
  EXPECT_EQ(vocab.decode({}), "");
}

TEST(DefaultVocab, FakeAndFixedAnswers) {
  DefaultVocab vocab;
  // Before anything is loaded there are no special ids, so NO_ID is the answer to expect from a
  // new vocabulary.
  EXPECT_EQ(vocab.getEosId(), Word::NO_ID);
  vocab.createFake();
  EXPECT_EQ(vocab.size(), 2u);
  EXPECT_EQ(vocab[w(0)], "</s>");
  EXPECT_EQ(vocab[w(1)], "<unk>");
  EXPECT_EQ(vocab.getEosId(), w(0));
  EXPECT_EQ(vocab.getUnkId(), w(1));
  EXPECT_EQ(vocab.type(), "DefaultVocab");
  EXPECT_EQ(vocab.canonicalSuffix(), ".yml");
  EXPECT_EQ(vocab.suffixes(), (std::vector<std::string>{".yml", ".yaml", ".json"}));

  // The interface's own bodies.
  EXPECT_EQ(vocab.toUpper("abc"), "abc");
  EXPECT_EQ(vocab.toEnglishTitleCase("the abc"), "the abc");
  std::vector<tavrin::ByteRange> ranges;
  std::string line;
  EXPECT_EQ(fatalMessage([&] { vocab.encodeWithByteRanges("a", ranges, true, true); }),
            "encodeWithByteRanges(...) is not implemented for this VocabType.");
  EXPECT_EQ(fatalMessage([&] { vocab.decodeWithByteRanges({w(0)}, line, ranges, true); }),
            "decodeWithByteRanges(...) is not implemented for this VocabType.");
  EXPECT_EQ(fatalMessage([&] { vocab.loadFromSerialized("x"); }),
            "loadFromSerialized(...) is not implemented for this VocabType.");
  // Creation reads its training files before it writes anything.
  EXPECT_EQ(fatalMessage([&] { vocab.create("out.yml", std::vector<std::string>{"train.txt"}, 0); }),
            "File 'train.txt' does not exist");
}

TEST(DefaultVocab, RandomWordsStayInTheVocabulary) {
  TempDir dir;
  DefaultVocab vocab;
  ASSERT_EQ(loadInto(vocab, dir, "v.txt", "</s>\n<unk>\na\n"), "");
  // The valid ids are 0 to 2. A hundred draws make it likely that an id past the end would show
  // up.
  for(int i = 0; i < 100; ++i)
    EXPECT_LT(vocab.randWord().toWordIndex(), 3u);
  DefaultVocab empty;
  // An empty vocabulary has no valid id to return, so drawing from it is fatal.
  EXPECT_EQ(fatalMessage([&] { empty.randWord(); }), "Cannot draw a random word from an empty vocabulary");
}

TEST(ClassVocab, NeedsNoSpecialWordsAndRefusesUnknownLabels) {
  TempDir dir;
  // Both forms must give the same ids, "neg" 0 and "pos" 1. One directory serves both, as the file
  // names differ.
  for(const std::string name : {"labels.txt", "labels.yml"}) {
    ClassVocab vocab;
    const std::string content = name == "labels.txt" ? "neg\npos\n" : "{\"neg\": 0, \"pos\": 1}";
    ASSERT_EQ(loadInto(vocab, dir, name, content), "") << name;
    // The labels take ids 0 and 1, and neither is treated as a special word.
    EXPECT_EQ(vocab.getEosId(), Word::NO_ID);
    EXPECT_EQ(vocab.getUnkId(), Word::NO_ID);
    EXPECT_EQ(vocab.encode("pos neg pos", false), (Words{w(1), w(0), w(1)}));
    EXPECT_EQ(vocab.type(), "DefaultVocab");
    // A plain DefaultVocab would encode an unlisted word as <unk>. Without that word, an unknown
    // label has to be fatal.
    EXPECT_EQ(fatalMessage([&] { vocab.encode("pos neutral", false); }),
              "Unknown class label 'neutral' (not in the class vocabulary)");
  }
}

TEST(DefaultVocab, LoadLogsTheForm) {
  TempDir dir;
  // The mapping leaves out </s> and keeps id 0 free, so that the load also logs which id it
  // picked.
  writeFile(dir / "v.json", "{\"<unk>\": 1, \"a\": 2}");
  tavrin::initLoggers();
  DefaultVocab vocab;
  // Capturing has to begin before the load, or its log lines would be missed.
  CaptureStderr captured;
  vocab.load(dir / "v.json");
  const std::string text = captured.text();
  EXPECT_NE(text.find("[data] Loading vocabulary from JSON/Yaml file " + (dir / "v.json")), std::string::npos) << text;
  EXPECT_NE(text.find("[data] Using unused word id 0 for </s>"), std::string::npos) << text;
}

}  // namespace
