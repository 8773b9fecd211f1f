/*
 * Checks which vocabulary implementation a path and input type select, and how the Vocab wrapper
 * passes loading, encoding and decoding on to the one it holds. The selection tests compare the
 * dynamic type of the returned object, or the fatal message when none comes back. The wrapper
 * tests use a directly loaded SentencePieceVocab as reference, so both sides must read the same
 * model for their ids to be comparable. A wrapper has to be loaded before it is queried, and its
 * first load settles the implementation for the later ones.
 */
#include <gtest/gtest.h>

#include "tavrin/common/options.h"
#include "tavrin/common/utils.h"
#include "tavrin/data/default_vocab.h"
#include "tavrin/data/factored_vocab.h"
#include "tavrin/data/sentencepiece_vocab.h"
#include "tavrin/data/vocab.h"
#include "tests/support/fatal.h"
#include "tests/tavrin/io/io_test_util.h"

namespace {

using qn::test::fatalMessage;
using qn::test::readFile;
using qn::test::TempDir;
using qn::test::writeFile;
using tavrin::ByteRange;
using tavrin::Options;
using tavrin::Vocab;
using tavrin::Word;
using tavrin::Words;
namespace utils = tavrin::utils;

// The kind createVocab makes, or the fatal message.
std::string kindFor(const std::string& path, const std::vector<std::string>& inputTypes, std::size_t stream) {
  auto options = std::make_shared<Options>();
  // An empty list leaves the option unset, so rows with {} cover a missing "input-types" rather
  // than an empty one.
  if(!inputTypes.empty())
    options->set("input-types", inputTypes);
  std::string kind;
  const std::string message = fatalMessage([&] {
    auto vocab = tavrin::createVocab(path, options, stream);
    // ClassVocab is tried before DefaultVocab, so an object that casts to both is still reported
    // as the class kind.
    if(std::dynamic_pointer_cast<tavrin::FactoredVocab>(vocab))
      kind = "FactoredVocab";
    else if(std::dynamic_pointer_cast<tavrin::SentencePieceVocab>(vocab))
      kind = "SentencePieceVocab";
    else if(std::dynamic_pointer_cast<tavrin::ClassVocab>(vocab))
      kind = "ClassVocab";
    else if(std::dynamic_pointer_cast<tavrin::DefaultVocab>(vocab))
      kind = "DefaultVocab";
  });
  return kind.empty() ? message : kind;
}

TEST(VocabFactory, KindByPathAndInputType) {
  struct Case {
    std::string path;
    std::vector<std::string> inputTypes;
    std::size_t stream;
    std::string kind;
  };
  // A lower-case .spm, .fsv or .fm suffix wins over the input type. Otherwise the stream indexes
  // the type list: with {"sequence", "class"}, stream 1 gives ClassVocab, while 0 and the
  // out-of-range 2 give DefaultVocab. Both suffix and type are case-sensitive.
  const std::vector<Case> cases = {
      {"models/en-de/vocab.spm", {}, 0, "SentencePieceVocab"},
      {"vocab.SPM", {}, 0, "DefaultVocab"},
      {"vocab.spm", {"class"}, 0, "SentencePieceVocab"},
      {"vocab.yml", {"sequence", "class"}, 0, "DefaultVocab"},
      {"vocab.yml", {"sequence", "class"}, 1, "ClassVocab"},
      {"vocab.yml", {"sequence", "class"}, 2, "DefaultVocab"},
      {"vocab.yml", {"Class"}, 0, "DefaultVocab"},
      {"vocab.yml", {"alignment", "weight", ""}, 2, "DefaultVocab"},
      {"labels.txt", {"class"}, 0, "ClassVocab"},
      {"vocab.fsv", {}, 0, "FactoredVocab"},
      {"dir/vocab.fm", {"class"}, 0, "FactoredVocab"},
      {"vocab.FSV", {}, 0, "DefaultVocab"},
  };
  for(const auto& c : cases)
    EXPECT_EQ(kindFor(c.path, c.inputTypes, c.stream), c.kind) << c.path << " stream " << c.stream;
}

TEST(VocabFactory, FactoredVocabularies) {
  // Other suffixes yield a null pointer, not a fatal error.
  EXPECT_EQ(tavrin::createFactoredVocab(""), nullptr);
  EXPECT_EQ(tavrin::createFactoredVocab("vocab.spm"), nullptr);
  EXPECT_EQ(tavrin::createFactoredVocab("vocab.yml"), nullptr);
  // For .fm the message names a sibling file whose last letter is swapped: "missing/b.fm" is
  // reported as "missing/b.fl". The .fsv path is reported unchanged.
  for(const std::string path : {"missing/vocab.fsv", "missing/b.fm"})
    EXPECT_EQ(
        fatalMessage([&] { tavrin::createFactoredVocab(path); }),
        "File '" + (utils::endsWith(path, ".fm") ? path.substr(0, path.size() - 1) + "l" : path) + "' does not exist");
}

TEST(VocabWrapper, ForwardsWithTheServiceFlags) {
  Vocab vocab(std::make_shared<Options>(), 0);
  // This must run before the load below, since the error depends on no implementation existing
  // yet.
  EXPECT_EQ(fatalMessage([&] { vocab.size(); }), "Vocabulary used before it was loaded");
  const std::size_t loaded = vocab.load(QN_MICRO_VOCAB);
  EXPECT_EQ(loaded, vocab.size());
  EXPECT_EQ(vocab.asFactoredVocab(), nullptr);
  tavrin::SentencePieceVocab direct(std::make_shared<Options>(), 0);
  direct.load(QN_MICRO_VOCAB);

  const std::string line = "Hello world.";
  std::vector<ByteRange> ranges;
  Words words = vocab.encodeWithByteRanges(line, ranges);
  EXPECT_EQ(words, direct.encode(line, false, true)) << "no end of sentence, no sampling";
  EXPECT_EQ(ranges.size(), words.size());

  // Encoding left the end id off, so it is added here to show that decoding gives it a range but
  // no text.
  words.push_back(vocab.getEosId());
  std::string out;
  std::vector<ByteRange> decoded;
  vocab.decodeWithByteRanges(words, out, decoded);
  EXPECT_EQ(out, "Hello world.");
  EXPECT_EQ(decoded.size(), words.size()) << "the final id keeps its range";

  // The inner lookup turns id 7 into its piece and the outer one turns that piece back into an id.
  EXPECT_EQ(vocab[vocab[Word::fromWordIndex(7)]], Word::fromWordIndex(7));
  EXPECT_EQ(vocab.getUnkId(), direct.getUnkId());
}

TEST(VocabWrapper, BufferLoadsAreSentencePieceWhateverTheInputType) {
  // The class type would choose ClassVocab for a .yml path, but a buffer load has no path and must
  // ignore it.
  Vocab vocab(std::make_shared<Options>("input-types", std::vector<std::string>{"class"}), 0);
  const std::string bytes = readFile(QN_MICRO_VOCAB);
  tavrin::SentencePieceVocab direct(std::make_shared<Options>(), 0);
  EXPECT_EQ(vocab.loadFromSerialized(bytes), direct.load(QN_MICRO_VOCAB));
  std::vector<ByteRange> ranges;
  EXPECT_EQ(vocab.encodeWithByteRanges("Hallo Welt", ranges), direct.encode("Hallo Welt", false, true));
}

// The implementation is made by the first load and kept: later loads go to it.
TEST(VocabWrapper, KeepsTheFirstImplementation) {
  TempDir dir;
  writeFile(dir / "a.yml", "{\"</s>\": 0, \"<unk>\": 1, \"a\": 2}");
  // Ids here follow line position, so "c" on the fourth line gets 3, and "b" gets 2, the id "a"
  // already has.
  writeFile(dir / "b.txt", "</s>\n<unk>\nb\nc\n");
  Vocab vocab(std::make_shared<Options>(), 0);
  EXPECT_EQ(vocab.load(dir / "a.yml"), 3u);
  EXPECT_EQ(vocab.load(dir / "b.txt"), 4u);
  EXPECT_EQ(vocab["a"], Word::fromWordIndex(2)) << "entries of the first load remain";
  EXPECT_EQ(vocab["c"], Word::fromWordIndex(3));
  // The implementation kept from a.yml rejects the buffer, although a fresh wrapper accepts the
  // same bytes.
  EXPECT_EQ(fatalMessage([&] { vocab.loadFromSerialized(readFile(QN_MICRO_VOCAB)); }),
            "loadFromSerialized(...) is not implemented for this VocabType.");
}

}  // namespace
