/*
 * Checks Translation against a two-sentence response built by hand, small enough for the expected
 * ranges and weights to be worked out on paper. makeResponse() supplies the texts, token
 * boundaries and weights; the parameterised test queries them in both directions, and the other
 * tests cover missing data, copies and the two index conversions. Positions in queries and results
 * count code points, while the stored texts are UTF-8 bytes.
 */
#include "src/Translation.h"

#include "osmera/translator/response.h"

#include <gtest/gtest.h>

#include <QVariant>

#include <vector>

namespace {

using tavrin::osmera::Response;
using tavrin::osmera::SpannedText;

// Source "Hello world.  Bye." (two blanks between the sentences), target "Hallo Welt. Tschüss.".
Response makeResponse(const char* trailing = "") {
  Response r;
  r.source.appendSentence("", {"Hello", " world", ".", ""});
  r.source.appendSentence("  ", {"Bye", ".", ""});
  r.source.text += trailing;
  // The last token start has to equal the text's length in bytes, so it moves along when trailing
  // text is added.
  r.source.index.tokenStarts.back() = r.source.text.size();
  r.target.appendSentence("", {"Hallo", " Welt", ".", ""});
  r.target.appendSentence(" ", {"Tsch\xc3\xbcss", ".", ""});
  // Rows are target tokens, columns source tokens. Row 1, column 0 is 0.1: " Welt" belongs to
  // "Hello" with that weight, hence {5, 10, 0.1} in OneSourceToken.
  r.alignments.push_back({{0.9f, 0.09999f, 0, 0}, {0.1f, 0.8f, 0, 0}, {0, 0, 0.95f, 0}, {0, 0, 0, 1.0f}});
  r.alignments.push_back({{0.7f, 0.3f, 0}, {0, 0.6f, 0}, {0, 0, 0.5f}});
  return r;
}

using Expected = std::vector<WordAlignment>;

struct AlignmentCase {
  const char* name;
  int direction;
  int a, b;
  Expected expected;
  const char* trailing = "";
};

class AlignmentTest : public ::testing::TestWithParam<AlignmentCase> {};

TEST_P(AlignmentTest, Matches) {
  const AlignmentCase& c = GetParam();
  const Translation t(makeResponse(c.trailing), 5);
  // The cast lets a case pass a number outside the enum, such as 7, which has to act like
  // TargetToSource.
  const QVector<WordAlignment> got = t.alignments(static_cast<Translation::Direction>(c.direction), c.a, c.b);
  // A size mismatch ends the test here, because the loop indexes both lists up to the expected
  // size.
  ASSERT_EQ(static_cast<std::size_t>(got.size()), c.expected.size());
  for(std::size_t i = 0; i < c.expected.size(); ++i) {
    EXPECT_EQ(got[i].begin, c.expected[i].begin) << i;
    EXPECT_EQ(got[i].end, c.expected[i].end) << i;
    EXPECT_EQ(got[i].prob, c.expected[i].prob) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Translation, AlignmentTest,
    ::testing::Values(
        // A weight of exactly 0.1 counts; 0.09999 does not.
        AlignmentCase{"OneSourceToken", 0, 0, 0, {{0, 5, 0.9f}, {5, 10, 0.1f}}},
        AlignmentCase{"Word", 0, 6, 8, {{5, 10, 0.8f}}}, AlignmentCase{"Swapped", 0, 8, 6, {{5, 10, 0.8f}}},
        AlignmentCase{"AcrossSentences", 0, 6, 15, {{5, 10, 0.8f}, {10, 11, 0.95f}, {11, 11, 1.0f}, {12, 19, 0.7f}}},
        // Equal begins: the heavier first.
        AlignmentCase{"EqualBegins", 0, 14, 18, {{12, 19, 0.7f}, {12, 19, 0.3f}, {19, 20, 0.6f}}},
        AlignmentCase{"InsideTheGap", 0, 13, 13, {{12, 19, 0.7f}}},
        AlignmentCase{"PastTheEnd", 0, 100, 100, {{12, 19, 0.3f}, {19, 20, 0.6f}}},
        AlignmentCase{"PastTheEndAfterTrailingBlanks", 0, 100, 100, {}, " "},
        AlignmentCase{"TargetToSource", 1, 6, 6, {{0, 5, 0.1f}, {5, 11, 0.8f}}},
        AlignmentCase{"TargetToSourceMultiByte", 1, 13, 13, {{14, 17, 0.7f}, {17, 18, 0.3f}}},
        AlignmentCase{"OtherValueIsTargetToSource", 7, 6, 6, {{0, 5, 0.1f}, {5, 11, 0.8f}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TranslationTest, DefaultAndEmptyResponses) {
  const Translation none;
  EXPECT_EQ(none.wordsPerSecond(), -1);
  EXPECT_FALSE(none.hasResponse());
  EXPECT_EQ(none.translation(), QString());
  EXPECT_TRUE(none.alignments(Translation::SourceToTarget, 0, 10).isEmpty());

  const Translation empty(Response{}, 0);
  EXPECT_EQ(empty.translation(), QString());
  for(int hi : {0, 1, 50})
    EXPECT_TRUE(empty.alignments(Translation::TargetToSource, 0, hi).isEmpty());

  // Both texts stay and only the weights go, so a query well inside the text must cope without
  // matrices.
  Response unaligned = makeResponse();
  unaligned.alignments.clear();
  EXPECT_TRUE(Translation(std::move(unaligned), 1).alignments(Translation::SourceToTarget, 0, 20).isEmpty());
}

TEST(TranslationTest, CopiesShareTheResponseAndTravelAsVariants) {
  const Translation t(makeResponse(), 24);
  const Translation copy = QVariant::fromValue(t).value<Translation>();
  EXPECT_EQ(copy.translation(), QString::fromUtf8("Hallo Welt. Tsch\xc3\xbcss."));
  EXPECT_EQ(copy.wordsPerSecond(), 24);
}

TEST(TranslationTest, CodePointsAndBytes) {
  const std::string text =
      "\xc3\xa9"
      "a";  // a two-byte character, then a one-byte one
  struct Case {
    long long index;
    std::size_t offset;
  };
  // The text has 2 code points in 3 bytes, so index 1 lies at byte 2. Indices below 0 or past the
  // end clamp to bytes 0 and 3.
  for(const Case& c : {Case{-3, 0}, Case{0, 0}, Case{1, 2}, Case{2, 3}, Case{9, 3}})
    EXPECT_EQ(byteOffsetForCharIndex(text, c.index), c.offset) << c.index;
  // Byte 1 is inside the two-byte character and gives index 1, as byte 2 does; byte 99 clamps to
  // index 2.
  for(const Case& c : {Case{0, 0}, Case{1, 1}, Case{1, 2}, Case{2, 3}, Case{2, 99}})
    EXPECT_EQ(charIndexForByteOffset(text, c.offset), static_cast<std::size_t>(c.index)) << c.offset;
}

}  // namespace
