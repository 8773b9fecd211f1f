/*
 * Checks the factored vocabulary, which packs a lemma and one value per factor group into a single
 * integer word index. Definition files, written to temporary directories or taken from one example
 * fixture, are loaded; words then go from text to index to factors and back, and the results are
 * compared with numbers worked out by hand. Failures run inside fatalMessage, which returns the
 * message of a fatal check or a fixed text when none fired, so one table can hold accepted and
 * refused inputs. Vocabularies from createFactoredVocab are shared per path string, while parser
 * tests build a fresh object for each file.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/common/options.h"
#include "tavrin/data/factored_vocab.h"
#include "tavrin/data/shortlist.h"
#include "tavrin/data/vocab.h"
#include "tests/support/fatal.h"
#include "tests/tavrin/io/io_test_util.h"

namespace {

using qn::test::fatalMessage;
using qn::test::TempDir;
using qn::test::writeFile;
using tavrin::FactoredVocab;
using tavrin::Word;
using tavrin::WordIndex;
using tavrin::Words;

// Both markers pack into the same slot, the one after a group's last value. Which of them that
// slot reads back as depends on the lemma: NA when it lacks the group, UNSPEC when it carries the
// group but no value is chosen.
constexpr std::size_t NA = FactoredVocab::FACTOR_NA;
constexpr std::size_t UNSPEC = FactoredVocab::FACTOR_UNSPECIFIED;

const std::string kExample = std::string(QN_FACTORED_FIXTURES) + "/example.fsv";

// Wraps a raw packed index without checking it, so tests can also build words that no valid
// combination gives, such as w(6) or w(47).
Word w(WordIndex index) {
  return Word::fromWordIndex(index);
}

// Goes through the per-path cache, so callers may hold one shared object: read it, do not change
// it.
std::shared_ptr<FactoredVocab> example() {
  return tavrin::createFactoredVocab(kExample);
}

// Three lemmas (</s>, hi, <unk>), a group of two values (ca, ci) that hi carries and a group of
// one value (wbn) that no lemma carries: shape {4, 3, 2}, strides {6, 2, 1}.
TEST(FactoredVocab, ExampleShapeWordsAndSpecialIds) {
  auto vocab = example();
  ASSERT_NE(vocab, nullptr);
  EXPECT_EQ(vocab->type(), "FactoredVocab");
  EXPECT_EQ(vocab->getNumGroups(), 3u);
  // Units are numbered lemmas first, then group by group: lemmas 0 to 2, ca 3, ci 4, wbn 5. The
  // ranges below are half-open over this numbering, so (3, 5) is ca and ci.
  EXPECT_EQ(vocab->factorVocabSize(), 6u);
  // A group's size in the shape is its number of values plus one slot for "no value", hence 4 x 3
  // x 2 = 24 indices, most of which are not valid words.
  EXPECT_EQ(vocab->virtualSize(), 24);
  EXPECT_EQ(vocab->getGroupRange(0), std::make_pair(std::size_t(0), std::size_t(3)));
  EXPECT_EQ(vocab->getGroupRange(1), std::make_pair(std::size_t(3), std::size_t(5)));
  EXPECT_EQ(vocab->getGroupRange(2), std::make_pair(std::size_t(5), std::size_t(6)));
  EXPECT_EQ(vocab->size(), 4u) << "</s>, hi|ca, hi|ci, <unk>";
  // The end of sentence carries no factors, so both groups sit in their last slot: 0 + 4 + 1 = 5.
  // <unk> is lemma 2 and gives 12 + 4 + 1 = 17 the same way.
  EXPECT_EQ(vocab->getEosId(), w(0 * 6 + 2 * 2 + 1));
  EXPECT_EQ(vocab->getUnkId(), w(2 * 6 + 2 * 2 + 1));
  EXPECT_EQ((*vocab)["hi|ca"], w(7)) << "lemma 1, first value of group 1, no factor of group 2";
  EXPECT_EQ((*vocab)["hi|ci"], w(9));
  EXPECT_EQ((*vocab)[w(7)], "hi|ca");
  EXPECT_EQ(vocab->load(kExample), 4u) << "a second load returns at once";

  std::vector<std::size_t> factors;
  vocab->word2factors(w(7), factors);
  // Factors are positions inside their group, not unit numbers: ca is 0 here although its unit is
  // 3.
  EXPECT_EQ(factors, (std::vector<std::size_t>{1, 0, NA}));
  vocab->word2factors(vocab->getEosId(), factors);
  EXPECT_EQ(factors, (std::vector<std::size_t>{0, NA, NA}));
  EXPECT_TRUE(vocab->wordHasFactorGroup(w(7), 1));
  EXPECT_FALSE(vocab->wordHasFactorGroup(w(7), 2));
  EXPECT_EQ(vocab->canonicalSuffix(), ".fsv");
  EXPECT_EQ(vocab->suffixes(), (std::vector<std::string>{".fsv", ".fm"}));
}

TEST(FactoredVocab, NewObjectIsEmpty) {
  FactoredVocab vocab;
  EXPECT_EQ(vocab.size(), 0u);
  EXPECT_EQ(vocab.factorVocabSize(), 0u);
  EXPECT_EQ(vocab.getNumGroups(), 0u);
  // With no groups the product of the group sizes is the empty product, 1, even though the
  // vocabulary holds no words.
  EXPECT_EQ(vocab.virtualSize(), 1);
  EXPECT_EQ(vocab.getEosId(), Word::NO_ID);
  EXPECT_EQ(vocab.getUnkId(), Word::NO_ID);
  EXPECT_EQ(fatalMessage([&] { vocab.createFake(); }), "[data] Fake FactoredVocab vocabulary not supported");
  EXPECT_EQ(fatalMessage([&] { vocab.create("v.fsv", {}, 0); }), "Factored vocab cannot be created on the fly");
  // The markers lie at the top end of std::size_t; -4 converted to that type still counts as a
  // real index, the markers do not.
  EXPECT_TRUE(FactoredVocab::isFactorValid(std::size_t(-4)));
  for(std::size_t marker : {UNSPEC, NA, std::size_t(-1)})
    EXPECT_FALSE(FactoredVocab::isFactorValid(marker)) << marker;
}

TEST(FactoredVocab, WordAndFactorMapping) {
  auto vocab = example();
  // What fatalMessage returns when its callable ends normally. It has to equal the helper's text
  // exactly, or the accepted rows would compare this text with a packed index.
  const std::string fatal = "(no fatal check)";
  struct Case {
    std::vector<std::size_t> factors;
    std::string result;  // the packed index, or the fatal message
  };
  // Entries are in group order: lemma, |c, |wb. A marker packs as the top slot, so {1, UNSPEC, NA}
  // gives 6 + 4 + 1 = 11. The markers are still told apart on input: for a group the lemma
  // carries, UNSPEC is accepted and NA is refused. A value is out of range from the group's value
  // count on, which is 2 for |c and 3 for the lemmas.
  const std::vector<Case> cases = {
      {{1, 0, NA}, "7"},
      {{1, 1, NA}, "9"},
      {{UNSPEC, UNSPEC, UNSPEC}, "23"},  // every group at its top value, unchecked
      {{1, UNSPEC, NA}, "11"},
      {{1, 0}, "Factor indices array size must be same as number of factor groups"},
      {{UNSPEC, 0, NA}, "Without lemma, no other factor may be specified"},
      {{1, NA, NA}, "Lemma 'hi' needs factor group '|c'"},
      {{0, 1, NA}, "Lemma '</s>' does not have factor group '|c'"},
      {{1, 0, 0}, "Lemma 'hi' does not have factor group '|wb'"},
      {{1, 2, NA}, "Factor index out of range"},
      {{3, NA, NA}, "Factor index out of range"},
  };
  for(const auto& c : cases) {
    // Filled only if factors2word returns; after a fatal check the message is compared instead.
    std::string result;
    std::string message = fatalMessage([&] { result = vocab->factors2word(c.factors).toString(); });
    EXPECT_EQ(message == fatal ? result : message, c.result) << testing::PrintToString(c.factors);
  }

  // lemma2word leaves the groups that the lemma carries unspecified, which for hi gives 6 + 2 x 2
  // + 1 = 11. Such a partial word has a text, "hi?", but is no vocabulary entry, so looking it up
  // with operator[] further down is fatal.
  const Word partial = vocab->lemma2word(1);
  EXPECT_EQ(partial, w(11));
  EXPECT_EQ(vocab->getFactor(partial, 1), UNSPEC);
  EXPECT_EQ(vocab->getFactor(partial, 2), NA);
  EXPECT_EQ(vocab->word2string(partial), "hi?");
  // Choosing ci moves group 1 from slot 2 to value 1, so the index drops by one stride of 2, from
  // 11 to 9. Expansion takes only a real value, for a group other than the lemma's, that the lemma
  // carries and that is still unspecified. The next four calls break one of these conditions each.
  const Word full = vocab->expandFactoredWord(partial, 1, 1);
  EXPECT_EQ(full, w(9));
  EXPECT_EQ(fatalMessage([&] { vocab->expandFactoredWord(full, 1, 0); }),
            "Cannot modify a specified factor in a partial Word");
  EXPECT_EQ(fatalMessage([&] { vocab->expandFactoredWord(partial, 2, 0); }),
            "Cannot add a factor that the lemma does not have");
  EXPECT_EQ(fatalMessage([&] { vocab->expandFactoredWord(partial, 0, 0); }),
            "Cannot add or change lemma in a partial Word");
  EXPECT_EQ(fatalMessage([&] { vocab->expandFactoredWord(partial, 1, UNSPEC); }),
            "Cannot add unspecified or n/a factor to a partial Word");
  EXPECT_EQ(fatalMessage([&] { (*vocab)[partial]; }), "Invalid factor combination hi?");
  // A real value in a group the lemma lacks reads as unspecified and does not round-trip.
  EXPECT_EQ(vocab->getFactor(w(6), 2), UNSPEC);
  // word2factors verifies itself by packing its result again. Index 6 is hi|ca with wbn in group
  // 2; since hi lacks that group, the factor is not kept and repacking gives 7, which differs from
  // 6.
  EXPECT_EQ(fatalMessage([&] {
              std::vector<std::size_t> f;
              vocab->word2factors(w(6), f);
            }),
            "Word <-> factor conversion broken?? 7 vs6, 'hi|ca' vs. 'hi|ca|wbn'");
  // Index 19 has the lemma in its top slot 3, meaning no lemma, while group 1 holds the real value
  // 0.
  EXPECT_EQ(fatalMessage([&] { vocab->getFactor(w(3 * 6 + 0 * 2 + 1), 1); }),
            "Word has specified factor but no lemma??");
  // Index 47 lies beyond the 24 virtual indices. word2string still returns a text, one mark for
  // each of the three groups, without a fatal check, so it can be used when building messages.
  EXPECT_EQ(vocab->word2string(w(47)), "(lemma oob)(lemma oob)(lemma oob)");

  // Text to word: factors in any order, doubled separators, the last of one group wins; unknown
  // parts and texts without parts are the unknown word.
  EXPECT_EQ((*vocab)["hi||ca"], w(7));
  EXPECT_EQ((*vocab)["hi|ci|ca"], w(7));
  EXPECT_EQ((*vocab)["hi|cx"], vocab->getUnkId());
  EXPECT_EQ((*vocab)["bye|ca"], vocab->getUnkId());
  EXPECT_EQ((*vocab)["||"], vocab->getUnkId());
  // A known lemma without a factor it needs is fatal, unlike the unknown parts above, which turn
  // into the unknown word.
  EXPECT_EQ(fatalMessage([&] { (*vocab)["hi"]; }), "Lemma 'hi' needs factor group '|c'");

  // Shortlist ids are lemma indices, the packed index divided by the lemma stride 6: 7 and 9 both
  // become 1, and 5 becomes 0. Words that differ only in factors therefore share an id.
  WordIndex ids[] = {7, 9, 5};
  vocab->toShortlistIdsInPlace(ids, 3);
  EXPECT_EQ(ids[0], 1u);
  EXPECT_EQ(ids[1], 1u);
  EXPECT_EQ(ids[2], 0u);
  // Each drawn word must survive the way to its text and back. An index with an invalid factor
  // combination would fail here, since the lookup by index is fatal for those.
  for(int i = 0; i < 20; ++i) {
    const Word word = vocab->randWord();
    EXPECT_EQ((*vocab)[(*vocab)[word]], word);
  }
}

// Every word's row lists its lemma and factor units; unknown indices give empty rows.
TEST(FactoredVocab, CsrRows) {
  auto vocab = example();
  // Index 3 would be </s> with ci, a factor that lemma lacks, so its row is empty and the offset 3
  // appears twice. The other rows hold units 1 and 3 for hi|ca, 0 for </s>, and 1 and 4 for hi|ci.
  // The six columns are the units.
  auto rows = vocab->csr_rows({7, 5, 3, 9});
  EXPECT_EQ(rows.shape, tavrin::Shape({4, 6}));
  EXPECT_EQ(rows.offsets, (std::vector<std::uint32_t>{0, 2, 3, 3, 5}));
  EXPECT_EQ(rows.indices, (std::vector<std::uint32_t>{1, 3, 0, 1, 4}));
  EXPECT_EQ(rows.values, (std::vector<float>(5, 1.0f)));
  // A row list has one offset more than it has rows, so the leading 0 stays even when no words are
  // given.
  auto none = vocab->csr_rows({});
  EXPECT_EQ(none.shape, tavrin::Shape({0, 6}));
  EXPECT_EQ(none.offsets, (std::vector<std::uint32_t>{0}));
}

// Each case replaces one line of a valid factor definition file.
TEST(FactoredVocab, FactorSpecParserMessages) {
  // Loads as it stands. The lemmas come last in the file but are still numbered first: </s>, hi
  // and <unk> are 0 to 2, then ca 3, ci 4 and wbn 5. The indices in the duplicate-entry messages
  // below rest on this numbering.
  const std::vector<std::string> base = {
      "_lemma",
      "_c",
      "ca : _c",
      "ci : _c",
      "_has_c",
      "_lemma <->",
      "_c <-> _has_c",
      "_wb",
      "wbn : _wb",
      "</s> : _lemma",
      "hi : _lemma _has_c",
      "<unk> : _lemma",
      "# comment",
      "",
  };
  struct Case {
    std::string line, replacement, message;
  };
  // Some rows fail for an indirect reason. Replacing wbn by hey leaves _wb without values, which
  // is why its trait is refused. "xi" does not start with its group's name c, so it is taken as a
  // lemma at unit 4, behind ca at 3, and the lemmas are no longer consecutive. The last row turns
  // the _has_c line into a comment and still loads, so a trait need not be declared before it is
  // used.
  const std::vector<Case> cases = {
      {"_lemma", "_c", "First factor must be _lemma"},
      {"_lemma", "x : _lemma", "Unknown factor name in 'x : _lemma'"},
      {"_c", "_c extra", "Extraneous characters after factor declaration: '_c extra'"},
      {"_c", "_lemma", "Factor declared twice: '_lemma'"},
      {"_has_c", "_has_q", "Factor trait '_has_q' requires a factor named 'q' to exist"},
      {"_has_c", "_has_c\tx", "Extraneous characters after factor trait: '_has_c\tx'"},
      {"_lemma <->", "_lemma <-> _has_c", "Lemma factor distribution cannot be conditioned: '_lemma <-> _has_c'"},
      {"_c <-> _has_c", "_c <-> _has_wb",
       "Factor distribution can only be conditioned on nothing or on _has_c: '_c <-> _has_wb'"},
      {"_wb", "_c", "Factor declared twice: '_c'"},
      {"ci : _c", "ci _c",
       "Factor-lemma declaration should have the form LEMMA : _FACTOR, _has_FACTOR, _has_FACTOR... in 'ci _c'"},
      {"ci : _c", "ci :",
       "Factor-lemma declaration should have the form LEMMA : _FACTOR, _has_FACTOR, "
       "_has_FACTOR... in 'ci :'"},
      {"ci : _c", "ci : c", "Factor name should begin with _ in 'ci : c'"},
      {"ci : _c", "ci : _has_c", "The first factor after : must not begin with _has_ in 'ci : _has_c'"},
      {"ci : _c", "ci : _q", "Unknown factor name in 'ci : _q'"},
      {"ci : _c", "ca : _c", "Factor declared twice: 'ca : _c'"},
      {"ci : _c", "ci : _c _has_c",
       "Factor associations are only allowed when factor type is _lemma: 'ci : _c _has_c', line"},
      {"hi : _lemma _has_c", "hi : _lemma c", "Factor associations must use the form _has_X in 'hi : _lemma c'"},
      {"hi : _lemma _has_c", "hi : _lemma _has_q",
       "Invalid factor association _has_q, no such factor: 'hi : _lemma _has_q'"},
      {"wbn : _wb", "hey : _lemma _has_wb",
       "Factor association _has_wb refers to empty factor type: 'hey : _lemma _has_wb'"},
      {"<unk> : _lemma", "hi : _lemma", "Duplicate vocab entry for 'hi', new index 2 vs. existing index 1"},
      {"<unk> : _lemma", "bye : _lemma", "Token '<unk>' not found in vocabulary"},
      {"wbn : _wb", "ca : _wb", "Duplicate vocab entry for '|ca', new index 5 vs. existing index 3"},
      {"ci : _c", "xi : _c", "Factor group '(lemma)' members should be consecutive in the factor vocabulary"},
      {"wbn : _wb", "wbn : _wb", "(no fatal check)"},
      {"# comment", "  \t ", "(no fatal check)"},
      {"_has_c", "#_has_q", "(no fatal check)"},
  };
  for(const auto& c : cases) {
    std::string text;
    bool replaced = false;
    for(const auto& line : base) {
      const bool hit = !replaced && line == c.line;
      replaced = replaced || hit;
      text += (hit ? c.replacement : line) + "\n";
    }
    // Guards the table itself: a row whose line is not in the base would otherwise load the
    // unchanged file.
    ASSERT_TRUE(replaced) << c.line;
    TempDir dir;
    writeFile(dir / "v.fsv", text);
    // A fresh object for each row, because load returns at once on a vocabulary that is already
    // loaded.
    FactoredVocab vocab;
    EXPECT_EQ(fatalMessage([&] { vocab.load(dir / "v.fsv"); }), c.message) << c.replacement;
  }
}

// The two variation-selector lines with a word-boundary trait stand for both glue traits; a
// trait order other than the declaration order still loads under the canonical name.
TEST(FactoredVocab, FactorSpecSpecialLines) {
  TempDir dir;
  writeFile(dir / "v.fsv",
            "_lemma\n_gl\ngl+ : _gl\ngl- : _gl\n_gr\ngr+ : _gr\ngr- : _gr\n_wb\n</s> : _lemma\n<unk> : _lemma\n"
            "\xEF\xB8\x8F : _lemma _has_wb\n\xEF\xB8\x8E : _lemma _has_wb\nx : _lemma _has_gr _has_gl\n");
  FactoredVocab vocab;
  ASSERT_EQ(fatalMessage([&] { vocab.load(dir / "v.fsv"); }), "(no fatal check)");
  // </s> and <unk> give one word each; the other three lemmas carry two groups of two values, so
  // four words each: 2 + 12 = 14.
  EXPECT_EQ(vocab.size(), 2u + 3 * 4);
  // Five lemmas take units 0 to 4, the gl values 5 and 6, the gr values 7 and 8, so _wb, which has
  // no values, begins and ends at 9. On an ordinary lemma a trait for such a group is fatal.
  EXPECT_EQ(vocab.getGroupRange(3), std::make_pair(std::size_t(9), std::size_t(9))) << "an empty group";
  for(const std::string word : {"\xEF\xB8\x8F|gl+|gr-", "\xEF\xB8\x8E|gl-|gr+", "x|gl+|gr+"})
    EXPECT_EQ(vocab[vocab[word]], word);
}

TEST(FactoredVocab, LegacyFactorMap) {
  struct Case {
    std::string units, map, message;
  };
  // Units are numbered in the order of this list: three lemmas, then @CA 3, @CI 4 and @CB 5. The
  // map gives one word a line, followed by its lemma and factors.
  const std::string units = "</s>\n<unk>\nhi\n@CA\n@CI\n@CB\n";
  const std::string map = "</s> </s>\n<unk> <unk>\nhi@CA hi @CA\n";
  // The first word that uses a lemma fixes its factor groups: hi@CA ties hi to the @C group, so hi
  // with @CB alone is inconsistent while hi with @CI fits. The third row also shows a tab accepted
  // between fields. In the duplicate row, 13 is 2 x 6 + 0 x 2 + 1: lemma 2, @CA, and no @CB.
  const std::vector<Case> cases = {
      {units, map, "(no fatal check)"},
      {units, map + "\n", "Factor map must have at least one factor per word"},
      {units, map + "hi@CI\thi @CI\n", "(no fatal check)"},
      {units, map + "hi@CB hi @CB\n", "Inconsistent factor groups used for word hi@CB"},
      {units, map + "@CA @CA\n", "Factor map does not specify a lemma (factor of first group) for word @CA"},
      {units, map + "hi@CA hi @CA\n", "Duplicate vocab entry for 'hi@CA', new index 13 vs. existing index 13"},
      {units, map + "hi@CX hi @CX\n", "Token '@CX' not found in vocabulary"},
      {"</s>\n\n<unk>\n", "</s> </s>\n", "Attempted to add the empty word to a dictionary"},
      {"</s>\n<unk>\n</s>\n", "</s> </s>\n", "Duplicate vocab entry for '</s>', new index 2 vs. existing index 0"},
  };
  for(const auto& c : cases) {
    TempDir dir;
    // Only the .fm path is passed to load; the unit list is found beside it under the same stem,
    // so both files must be written first.
    writeFile(dir / "v.fl", c.units);
    writeFile(dir / "v.fm", c.map);
    FactoredVocab vocab;
    EXPECT_EQ(fatalMessage([&] { vocab.load(dir / "v.fm"); }), c.message) << c.map;
  }
  TempDir dir;
  writeFile(dir / "v.fl", units);
  writeFile(dir / "v.fm", map);
  FactoredVocab vocab;
  vocab.load(dir / "v.fm");
  // @C is group 1 and @CB is group 5; the groups between them exist but have no units in this
  // list.
  EXPECT_EQ(vocab.getNumGroups(), 6u);
  EXPECT_EQ(vocab.getGroupRange(1), std::make_pair(std::size_t(3), std::size_t(5)));
  EXPECT_EQ(vocab.getGroupRange(5), std::make_pair(std::size_t(5), std::size_t(6))) << "@CB is not in @C";
  // The words are </s>, <unk>, hi@CA and hi@CI. The last is not in the map: a lemma gets every
  // value of the groups it carries, which is why hi@CI can be encoded below.
  EXPECT_EQ(vocab.size(), 4u);
  EXPECT_EQ(vocab.decode(vocab.encode("hi@CI hi@CA")), "hi@CI hi@CA");
  EXPECT_EQ(vocab.surfaceForm(vocab.encode("hi@CI")), "hi@CI") << "no '|', so the whole token is the lemma";
}

// A virtual index space must stay below 2^32: 2048 x 2048 x 1024 is refused, one lemma fewer loads.
TEST(FactoredVocab, VirtualSpaceLimit) {
  // Each size includes the extra "no value" slot: 2047 + 1 and 1023 + 1 for the two groups, and 2
  // + 2044 + 1 = 2047 for the lemmas. One lemma more makes that 2048, and 2^11 x 2^11 x 2^10 is
  // exactly 2^32. No lemma carries a group, so the number of words stays small and only the index
  // space is tested.
  for(const bool tooLarge : {false, true}) {
    std::string text = "_lemma\n_f\n";
    for(int i = 0; i < 2047; ++i)
      text += "f" + std::to_string(i) + " : _f\n";
    text += "_g\n";
    for(int i = 0; i < 1023; ++i)
      text += "g" + std::to_string(i) + " : _g\n";
    text += "</s> : _lemma\n<unk> : _lemma\n";
    for(int i = 0; i < 2044 + (tooLarge ? 1 : 0); ++i)
      text += "w" + std::to_string(i) + " : _lemma\n";
    TempDir dir;
    writeFile(dir / "v.fsv", text);
    FactoredVocab vocab;
    const std::string message = fatalMessage([&] { vocab.load(dir / "v.fsv"); });
    if(tooLarge) {
      EXPECT_EQ(message, "Too many factors, virtual index space 4,294,967,296 exceeds the bit limit of WordIndex type");
    } else {
      EXPECT_EQ(message, "(no fatal check)");
      EXPECT_EQ(vocab.virtualSize(), 2047LL * 2048 * 1024);
    }
  }
}

// The valid combinations are counted before any is made, against the 2^24-word cap and against
// 256 words for each declared lemma and factor value: 21 lemmas carrying two groups of 32 values
// make 21,506 words from 87 units and load, one lemma more is refused.
TEST(FactoredVocab, ExpansionLimit) {
  struct Case {
    int carriers;                 // lemmas besides </s> and <unk>, each carrying every group
    std::vector<int> groupSizes;  // values of each factor group
    std::string message;          // after "Factored vocabulary PATH", or the word count when it loads
  };
  // With one group of 4096 values, 4097 carriers give 4097 x 4096 + 2 = 16,781,314 words, and the
  // fixed cap is reported although the per-unit limit is exceeded as well. For 22 carriers, 22 x
  // 1024 + 2 = 22,530 is just over 256 x 88 = 22,528. In the last row no lemma carries the two
  // large groups, so their million combinations do not count.
  const std::vector<Case> cases = {
      {2, {4096}, "8194"},
      {4097, {4096}, " expands to 16,781,314 words, more than the 16,777,216 it may hold"},
      {21, {32, 32}, "21506"},
      {22, {32, 32}, " expands to 22,530 words, more than 256 for each of the 88 lemmas and factor values it declares"},
      {0, {1000, 1000}, "2"},
  };
  for(const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::string text = "_lemma\n", traits;
    for(std::size_t g = 0; g < c.groupSizes.size(); ++g) {
      const std::string name = "g" + std::to_string(g);
      text += "_" + name + "\n";
      for(int i = 0; i < c.groupSizes[g]; ++i)
        text += name + "v" + std::to_string(i) + " : _" + name + "\n";
      traits += " _has_" + name;
    }
    text += "</s> : _lemma\n<unk> : _lemma\n";
    for(int i = 0; i < c.carriers; ++i)
      text += "w" + std::to_string(i) + " : _lemma" + traits + "\n";
    TempDir dir;
    writeFile(dir / "v.fsv", text);
    FactoredVocab vocab;
    const std::string message = fatalMessage([&] { vocab.load(dir / "v.fsv"); });
    // A leading blank marks a refusal, whose full message holds the temporary path and so is put
    // together here; other rows hold the word count.
    if(c.message[0] == ' ')
      EXPECT_EQ(message, "Factored vocabulary " + (dir / "v.fsv") + c.message);
    else
      EXPECT_EQ(message == "(no fatal check)" ? std::to_string(vocab.size()) : message, c.message);
  }
}

TEST(FactoredVocab, CacheSharesOneObjectPerPath) {
  TempDir dir;
  EXPECT_EQ(tavrin::newFactoredVocabForPath(dir / "v.yml"), nullptr);
  EXPECT_EQ(tavrin::createFactoredVocab(""), nullptr);
  // The file does not exist yet: making the shared object reads nothing, only a load does.
  auto first = tavrin::newFactoredVocabForPath(dir / "v.fsv");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->size(), 0u) << "returned unloaded";
  EXPECT_EQ(tavrin::newFactoredVocabForPath(dir / "v.fsv"), first);
  EXPECT_NE(tavrin::newFactoredVocabForPath(dir / "./v.fsv"), first) << "keyed by the exact string";

  // A failed load leaves the shared object unloaded: the next load reads the file again.
  writeFile(dir / "v.fsv", "_lemma\n</s> : _lemma\n");
  EXPECT_EQ(fatalMessage([&] { tavrin::createFactoredVocab(dir / "v.fsv"); }), "Token '<unk>' not found in vocabulary");
  // The failed load must leave no partly read lemmas or groups behind, or the retry through the
  // same object would start from them.
  EXPECT_EQ(first->size(), 0u);
  EXPECT_EQ(first->getNumGroups(), 0u);
  writeFile(dir / "v.fsv", "_lemma\n</s> : _lemma\n<unk> : _lemma\n");
  EXPECT_EQ(tavrin::createFactoredVocab(dir / "v.fsv"), first);
  EXPECT_EQ(first->size(), 2u);

  // The factory and the wrapper reach the same object.
  auto options = std::make_shared<tavrin::Options>();
  EXPECT_EQ(tavrin::createVocab(dir / "v.fsv", options, 0), first);
  tavrin::Vocab wrapper(options, 0);
  EXPECT_EQ(wrapper.load(dir / "v.fsv"), 2u);
  EXPECT_EQ(wrapper.asFactoredVocab(), first);
}

// A lexical shortlist's ids are surface words, a factored output layer's columns lemmas: the pair
// is refused before any table is read, rather than picking wrong rows.
TEST(FactoredVocab, RefusesALexicalShortlist) {
  auto vocab = std::make_shared<tavrin::Vocab>(std::make_shared<tavrin::Options>(), 0);
  vocab->load(kExample);
  const std::uint64_t image[8] = {};
  // The generator is only constructed, never asked for a shortlist, so the refusal has to come
  // from its constructor.
  EXPECT_EQ(fatalMessage([&] {
              tavrin::data::BinaryShortlistGenerator(image, sizeof image, vocab, vocab, 0, 1, true, true);
            }),
            "A lexical shortlist cannot restrict a factored target vocabulary: remove the option 'shortlist'");
}

// Factored lines through the interface: glue, casing, the lemma marker and escapes.
TEST(FactoredVocab, TextAndSurfaceForms) {
  TempDir dir;
  // The lemma hELLO has mixed case on purpose of the check: ca, ci and cn each give a text that
  // differs from the lemma, so a casing factor that is ignored shows up.
  writeFile(dir / "v.fsv",
            "_lemma\n_c\nca : _c\nci : _c\ncn : _c\n_gl\ngl+ : _gl\ngl- : _gl\n_gr\ngr+ : _gr\ngr- : _gr\n"
            "</s> : _lemma\n<unk> : _lemma\n"
            "hELLO : _lemma _has_c _has_gl _has_gr\n"
            ", : _lemma _has_gl _has_gr\n"
            "\xE2\x96\x81w\xC3\xA9lt : _lemma _has_c _has_gl _has_gr\n"
            "\xE2\x96\x81\xE2\x96\x81x : _lemma\n"
            "\\u2581y\\x5cn : _lemma\n"
            "a\\x41b : _lemma _has_c\n"
            "7 : _lemma _has_c\n");
  auto vocab = tavrin::createFactoredVocab(dir / "v.fsv");
  struct Case {
    std::string line, surface;
  };
  // A blank is left out when either neighbour asks for it, gr+ on the left word or gl+ on the
  // right one. One leading U+2581 of a lemma is dropped, also when it is written as an escape, and
  // a second one stays. Escapes are resolved before casing: a\x41b becomes aAb and then aab or
  // Aab. The surface text ends at </s>, while decode keeps the whole line.
  const std::vector<Case> cases = {
      {"", ""},
      {"hELLO|ci|gl-|gr-", "Hello"},
      {"hELLO|ca|gl-|gr- ,|gl+|gr- hELLO|cn|gl-|gr-", "HELLO, hello"},
      {"hELLO|ci|gl-|gr+ ,|gl-|gr- hELLO|cn|gl+|gr-", "Hello,hello"},
      {"\xE2\x96\x81w\xC3\xA9lt|ca|gl-|gr-", "W\xC3\x89LT"},
      {"\xE2\x96\x81\xE2\x96\x81x", "\xE2\x96\x81x"},
      {"\\u2581y\\x5cn", "y\\n"},
      {"a\\x41b|cn a\\x41b|ci", "aab Aab"},
      {"7|ca 7|ci", "7 7"},
      {"hELLO|ci|gl-|gr- </s> hELLO|ca|gl-|gr-", "Hello"},
  };
  for(const auto& c : cases) {
    const Words words = vocab->encode(c.line, false);
    EXPECT_EQ(vocab->surfaceForm(words), c.surface) << c.line;
    EXPECT_EQ(vocab->decode(words, false), c.line) << c.line;
  }
  // Runs of blanks and blanks at the ends make no empty words: two words and the end of sentence
  // remain.
  const Words words = vocab->encode("  7|ca   7|ci ", true);
  EXPECT_EQ(words.size(), 3u);
  EXPECT_EQ(words.back(), vocab->getEosId());
  EXPECT_EQ(vocab->decode(words, false), "7|ca 7|ci </s>");
  EXPECT_EQ(vocab->encode("7|ca\t7|ci", false), Words{vocab->getUnkId()}) << "a tab is no separator";

  // Both rewrites work on plain text and need no vocabulary entry. The title form looks for a word
  // start written after the casing factor and matches it as a prefix, so |cn|wbn changes like
  // |cn|wb, while c|cn alone stays.
  EXPECT_EQ(vocab->toUpper("a|cn|wb b|scl c|ci x@CN@WB"), "a|ca|wb b|scu c|ca x@CA@WB");
  EXPECT_EQ(vocab->toEnglishTitleCase("a|cn|wb b|cn|wbn c|cn d|scl e@CN@GL-"), "a|ci|wb b|ci|wbn c|cn d|scu e@CI@GL-");
}

// Casing factors in separate groups, so that one word can carry several (a group's name is the
// prefix of its values; each group also has a value without effect): the first present of ci, ca,
// cn, scu, scl acts, whatever the others. And the replacements of the casing rewrites, the "@"
// forms of older vocabularies included.
TEST(FactoredVocab, CasingPrecedenceAndRewrites) {
  const std::vector<std::string> casings = {"ca", "ci", "cn", "scu", "scl"};
  std::string definition = "_lemma\n", traits;
  for(const auto& name : casings) {
    // Declares one group per casing with two values, for example _ca with ca and cax. Both start
    // with the group's name, which ties them to it, and the one ending in x has no casing effect.
    definition += "_" + name + "\n" + name + " : _" + name + "\n" + name + "x : _" + name + "\n";
    traits += " _has_" + name;
  }
  TempDir dir;
  writeFile(dir / "v.fsv", definition + "</s> : _lemma\n<unk> : _lemma\nwORd : _lemma" + traits + "\n");
  auto vocab = tavrin::createFactoredVocab(dir / "v.fsv");
  // The token of wORd with the named casing factors set, in group order.
  auto token = [&](const std::set<std::string>& on) {
    // wORd carries all five groups, so a token must name a value for each; a casing that is not
    // wanted gets its x value rather than being left out.
    std::string t = "wORd";
    for(const auto& name : casings)
      t += "|" + name + (on.count(name) ? "" : "x");
    return t;
  };
  struct Case {
    std::set<std::string> factors;
    std::string surface;
  };
  const std::vector<Case> cases = {
      {{}, "wORd"},
      {{"ca"}, "WORD"},
      {{"ci"}, "Word"},
      {{"cn"}, "word"},
      {{"scu"}, "WORD"},
      {{"scl"}, "word"},
      {{"ca", "ci"}, "Word"},
      {{"ci", "cn", "scu"}, "Word"},
      {{"ca", "cn"}, "WORD"},
      {{"ca", "scl"}, "WORD"},
      {{"cn", "scl"}, "word"},
      {{"cn", "scu"}, "word"},  // cn comes first
      {{"scu", "scl"}, "WORD"},
      {{"ca", "ci", "cn", "scu", "scl"}, "Word"},
  };
  for(const auto& c : cases) {
    const std::string line = token(c.factors);
    const Words words = vocab->encode(line, false);
    // Stops if the token did not load as intended, since the surface text would then say nothing
    // about precedence.
    ASSERT_EQ(vocab->decode(words, false), line);
    EXPECT_EQ(vocab->surfaceForm(words), c.surface) << line;
  }

  struct Rewrite {
    std::string text, upper, title;
  };
  // toUpper turns every ci and cn into ca; the title form turns cn into ci only before a word
  // start, wb or gl-, so gl+ blocks it. Both turn scl into scu. The match is case-sensitive: "|"
  // goes with lower case and "@" with upper case, so the mixed forms a@cn@wb and a|CN|WB stay as
  // they are.
  const std::vector<Rewrite> rewrites = {
      {"a|scl", "a|scu", "a|scu"},
      {"a|ci", "a|ca", "a|ci"},
      {"a|cn", "a|ca", "a|cn"},
      {"a|cn|wb", "a|ca|wb", "a|ci|wb"},
      {"a|cn|gl-", "a|ca|gl-", "a|ci|gl-"},
      {"a|cn|gl+", "a|ca|gl+", "a|cn|gl+"},
      {"a|ca|wb", "a|ca|wb", "a|ca|wb"},
      {"a@CI", "a@CA", "a@CI"},
      {"a@CN", "a@CA", "a@CN"},
      {"a@CN@WB", "a@CA@WB", "a@CI@WB"},
      {"a@CN@GL-", "a@CA@GL-", "a@CI@GL-"},
      {"a@CN@GL+", "a@CA@GL+", "a@CN@GL+"},
      {"a@CA@WB", "a@CA@WB", "a@CA@WB"},
      {"a@cn@wb a|CN|WB", "a@cn@wb a|CN|WB", "a@cn@wb a|CN|WB"},
      {"x@CI@WB y|cn|wb z@CN@GL-", "x@CA@WB y|ca|wb z@CA@GL-", "x@CI@WB y|ci|wb z@CI@GL-"},
  };
  for(const auto& r : rewrites) {
    EXPECT_EQ(vocab->toUpper(r.text), r.upper) << r.text;
    EXPECT_EQ(vocab->toEnglishTitleCase(r.text), r.title) << r.text;
  }
}

TEST(FactoredVocab, UnescapeHexEscapes) {
  const std::string malformed = "Malformed escape in factored encoding: ";
  struct Case {
    std::string text, result;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain", "plain"},
      {"a\\x41b", "aAb"},
      {"\\u00e9", "\xC3\xA9"},
      {"\\x5cx41", "\\x41"},  // the written backslash starts no escape
      {"\\u2581\\x41",
       "\xE2\x96\x81"
       "A"},
      {"\\xzz", "Escape of the NUL character in factored encoding: \\xzz"},
      {"a\\x00", "Escape of the NUL character in factored encoding: a\\x00"},
      {"\\u0000b", "Escape of the NUL character in factored encoding: \\u0000b"},
      {"a\\n", malformed + "a\\n"},
      {"a\\", malformed + "a\\"},
      {"a\\x4", malformed + "a\\x4"},
      {"\\u123", malformed + "\\u123"},
  };
  for(const auto& c : cases) {
    // The function changes its argument in place, so it gets a copy and the row stays intact for
    // the failure output.
    std::string text = c.text;
    const std::string message = fatalMessage([&] { tavrin::unescapeHexEscapes(text); });
    EXPECT_EQ(message == "(no fatal check)" ? text : message, c.result) << c.text;
  }
}

}  // namespace
