// Writing vocabularies from training text: plain and class vocabularies ordered by frequency, and
// SentencePiece models trained through the library, loaded back and checked against its tools.
#include <gtest/gtest.h>

#include <dirent.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tavrin/common/logging.h"
#include "tavrin/common/options.h"
#include "tavrin/data/default_vocab.h"
#include "tavrin/data/sentencepiece_vocab.h"
#include "tests/support/capture_stderr.h"
#include "tests/support/fatal.h"
#include "tests/support/run_process.h"
#include "tests/tavrin/io/io_test_util.h"

namespace {

using qn::test::CaptureStderr;
using qn::test::fatalMessage;
using qn::test::readFile;
using qn::test::TempDir;
using qn::test::writeFile;
using tavrin::ClassVocab;
using tavrin::DefaultVocab;
using tavrin::Options;
using tavrin::SentencePieceVocab;
using tavrin::Word;
using tavrin::Words;
using Paths = std::vector<std::string>;

const std::string kCorpus = QN_VOCAB_CORPUS;

Word w(tavrin::WordIndex id) {
  return Word::fromWordIndex(id);
}

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  if(DIR* d = ::opendir(dir.c_str())) {
    while(dirent* e = ::readdir(d))
      if(std::string(e->d_name) != "." && std::string(e->d_name) != "..")
        names.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Counts: a 3, b 2, and B, c, d once each; equal counts go in byte order (B before c).
const std::string kTokens = "a b  a c\na b B d \n";

TEST(DefaultVocabCreate, WritesByFrequency) {
  struct Case {
    std::size_t maxSize;
    std::vector<std::string> words;  // ids 2, 3, ... after "</s>" and "<unk>"
  };
  const Case cases[] = {
      {0, {"a", "b", "B", "c", "d"}}, {1, {"a", "b", "B", "c", "d"}}, {2, {}},
      {5, {"a", "b", "B"}},           {9, {"a", "b", "B", "c", "d"}},
  };
  for(const Case& k : cases) {
    SCOPED_TRACE(k.maxSize);
    TempDir dir;
    writeFile(dir / "train.txt", kTokens);
    CaptureStderr quiet;
    DefaultVocab().create(dir / "vocab.yml", Paths{dir / "train.txt"}, k.maxSize);
    DefaultVocab back;
    back.load(dir / "vocab.yml");
    ASSERT_EQ(back.size(), k.words.size() + 2);
    EXPECT_EQ(back["</s>"], w(0));
    EXPECT_EQ(back["<unk>"], w(1));
    EXPECT_EQ(back.getEosId(), w(0));
    EXPECT_EQ(back.getUnkId(), w(1));
    for(std::size_t i = 0; i < k.words.size(); ++i)
      EXPECT_EQ(back[w(static_cast<tavrin::WordIndex>(i + 2))], k.words[i]);
  }
}

TEST(DefaultVocabCreate, TokensAsTheyStand) {
  TempDir dir;
  // Several files add up; a carriage return stays on its token; the special words repeat their
  // keys and the first (their own id) wins on loading.
  writeFile(dir / "one.txt", "x y\r\nx </s>\n");
  writeFile(dir / "two.txt", "y x\n");
  CaptureStderr quiet;
  DefaultVocab().create(dir / "vocab.yml", Paths{dir / "one.txt", dir / "two.txt"}, 0);
  const std::string text = readFile(dir / "vocab.yml");
  EXPECT_NE(text.find("</s>"), text.rfind("</s>"));  // written twice
  DefaultVocab back;
  back.load(dir / "vocab.yml");
  EXPECT_EQ(back["x"], w(2));
  EXPECT_EQ(back["y"], w(4));  // once, like "</s>" (3) before it in byte order
  EXPECT_EQ(back["y\r"], w(5));
  EXPECT_EQ(back.getEosId(), w(0));
}

TEST(DefaultVocabCreate, Refusals) {
  TempDir dir;
  writeFile(dir / "train.txt", kTokens);
  writeFile(dir / "taken.yml", "{}");
  struct Case {
    std::string vocabPath;
    std::string message;
  };
  const Case cases[] = {
      {dir / "taken.yml", "Vocabulary file '" + (dir / "taken.yml") + "' exists. Not overwriting"},
      {dir / "missing/vocab.yml", "Specified vocab directory " + (dir / "missing") + " does not exist"},
  };
  for(const Case& k : cases)
    EXPECT_EQ(fatalMessage([&] { DefaultVocab().create(k.vocabPath, Paths{dir / "train.txt"}, 0); }), k.message);
  EXPECT_EQ(readFile(dir / "taken.yml"), "{}");
}

TEST(ClassVocabCreate, NumbersLabelsFromZero) {
  TempDir dir;
  writeFile(dir / "labels.txt", "neg\npos\npos\nneutral pos\n");
  {
    CaptureStderr quiet;
    ClassVocab().create(dir / "classes.yml", Paths{dir / "labels.txt"}, 0);
  }
  ClassVocab back;
  {
    CaptureStderr quiet;
    back.load(dir / "classes.yml");
  }
  EXPECT_EQ(back.size(), 3u);
  EXPECT_EQ(back["pos"], w(0));
  EXPECT_EQ(back["neg"], w(1));
  EXPECT_EQ(back["neutral"], w(2));
  EXPECT_EQ(back.getEosId(), Word::NO_ID);

  EXPECT_EQ(fatalMessage([&] { ClassVocab().create(dir / "other.yml", Paths{dir / "labels.txt"}, 3); }),
            "(no fatal check)");
  EXPECT_EQ(fatalMessage([&] { ClassVocab().create(dir / "four.yml", Paths{dir / "labels.txt"}, 4); }),
            "Class vocab maxSize given (4) has to match class vocab size (3)");
}

std::shared_ptr<Options> trainingOptions(const std::string& tempDir, std::size_t maxLines) {
  // One trainer thread: the tests share the machine.
  return std::make_shared<Options>("sentencepiece-max-lines", maxLines, "tempdir", tempDir, "sentencepiece-options",
                                   "--num_threads=1");
}

// Trains on the fixture corpus (read four times: the trainer wants more than 100 lines) and the
// extra file; the fatal message or "".
std::string train(const TempDir& dir, std::size_t maxLines, const std::string& extra, std::size_t pieces = 64,
                  std::string* log = nullptr) {
  writeFile(dir / "extra.txt", extra);
  SentencePieceVocab vocab(trainingOptions(dir.path(), maxLines), 0);
  tavrin::initLoggers();
  tavrin::enableThrowOnAbort();
  CaptureStderr capture;
  std::string message;
  try {
    vocab.create(dir / "vocab.spm", Paths{kCorpus, kCorpus, dir / "extra.txt", kCorpus, kCorpus}, pieces);
  } catch(const tavrin::TavrinRuntimeException& e) {
    message = e.what();
  }
  if(log)
    *log = capture.text();
  return message;
}

std::unique_ptr<SentencePieceVocab> loadModel(const std::string& path) {
  auto vocab = std::make_unique<SentencePieceVocab>(std::make_shared<Options>(), 0);
  CaptureStderr quiet;
  vocab->load(path);
  return vocab;
}

TEST(SentencePieceCreate, TrainsAModelThatLoadsBack) {
  TempDir dir;
  std::string log;
  ASSERT_EQ(train(dir, 0, "", 64, &log), "");
  EXPECT_NE(log.find("[SentencePiece] Selected 120 lines"), std::string::npos);
  // Only the model is left: no piece list, no trainer output name, no temporary file.
  EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"extra.txt", "vocab.spm"}));

  auto vocab = loadModel(dir / "vocab.spm");
  EXPECT_EQ(vocab->size(), 64u);
  EXPECT_EQ(vocab->getEosId(), w(0));
  EXPECT_EQ(vocab->getUnkId(), w(1));
  EXPECT_EQ((*vocab)["<s>"], w(1));  // no begin-of-sentence piece

  // Every corpus line encodes to the ids of the library's own tool and decodes back unchanged.
  const std::string corpus = readFile(kCorpus);
  std::string ids;
  ASSERT_EQ(qn::test::runProcess({"sh", "-c", "spm_encode --model=\"$0\" --output_format=id < \"$1\" 2>/dev/null",
                                  dir / "vocab.spm", kCorpus},
                                 &ids),
            0);
  std::istringstream lines(corpus), reference(ids);
  std::string line, idLine;
  int n = 0;
  while(std::getline(lines, line) && std::getline(reference, idLine)) {
    SCOPED_TRACE(line);
    const Words words = vocab->encode(line, true, true);
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words.back(), w(0));
    std::string ours;
    for(std::size_t i = 0; i + 1 < words.size(); ++i)
      ours += (i ? " " : "") + std::to_string(words[i].toWordIndex());
    EXPECT_EQ(ours, idLine);
    EXPECT_EQ(vocab->decode(words, true), line);
    ++n;
  }
  EXPECT_EQ(n, 30);
}

// A character seen only in one long line is in the model exactly when that line was used.
TEST(SentencePieceCreate, LineLimits) {
  const std::string seven(2047, '7'), eight(2048, '8');
  struct Case {
    const char* name;
    std::size_t maxLines;
    std::string extra;
    bool sevenKnown, eightKnown;
    const char* selected;
  };
  const Case cases[] = {
      {"all lines: 2047 bytes in, 2048 out", 0, seven + "\n" + eight + "\n\n", true, false, "Selected 121 lines"},
      {"all lines: a carriage return is dropped first", 0, seven + "\r\n" + eight + "\r\n", true, false,
       "Selected 121 lines"},
      {"sampled: 2047 bytes in, 2048 out", 1000, seven + "\n" + eight + "\n\n", true, false, "Selected 121 lines"},
      {"sampled: a carriage return counts", 1000, seven + "\r\n" + std::string(2046, '8') + "\r\n", false, true,
       "Selected 121 lines"},
  };
  for(const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    std::string log;
    ASSERT_EQ(train(dir, k.maxLines, k.extra, 64, &log), "");
    EXPECT_NE(log.find(k.selected), std::string::npos);
    auto vocab = loadModel(dir / "vocab.spm");
    auto known = [&](const std::string& text) {
      for(Word word : vocab->encode(text, false, true))
        if(word == vocab->getUnkId())
          return false;
      return true;
    };
    EXPECT_EQ(known("7"), k.sevenKnown);
    EXPECT_EQ(known("8"), k.eightKnown);
  }
}

TEST(SentencePieceCreate, Failures) {
  TempDir dir;
  std::string log;
  // The sample keeps exactly one line, too few for the trainer; the temporary file goes anyway.
  const std::string tooFew = train(dir, 1, "", 64, &log);
  EXPECT_EQ(tooFew.rfind("SentencePiece vocabulary error: ", 0), 0u) << tooFew;
  EXPECT_NE(log.find("[SentencePiece] Selected 1 lines"), std::string::npos);
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"extra.txt"});

  // Size 0 asks for 32000 pieces, more than this corpus has.
  const std::string tooMany = train(dir, 0, "", 0, &log);
  EXPECT_EQ(tooMany.rfind("SentencePiece vocabulary error: ", 0), 0u) << tooMany;
  EXPECT_NE(log.find("setting to 32000"), std::string::npos);
  EXPECT_NE(log.find("vocab_size: 32000"), std::string::npos) << log;

  EXPECT_EQ(fatalMessage([&] {
              SentencePieceVocab vocab(std::make_shared<Options>("tempdir", dir.path()), 0);
              vocab.create(dir / "vocab.spm", Paths{kCorpus}, 64);
            }),
            "Required option 'sentencepiece-max-lines' has not been set");
  EXPECT_EQ(fatalMessage([&] { SentencePieceVocab(nullptr, 0).create(dir / "vocab.spm", Paths{kCorpus}, 64); }),
            "SentencePiece vocabulary " + (dir / "vocab.spm") + " cannot be trained without options");
}

}  // namespace
