/*
 * Checks how translated sentences are laid out as a response, with token ids and scores made by
 * hand instead of by a model. A builder is run once per response and its callback's result is
 * compared with texts decoded from the same ids, so only the layout is under test. The tests
 * further down need no builder: they check how alignments are moved between two tokenisations of
 * one text, how two responses are chained, and which rules the index of sentences and gaps keeps.
 */
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "osmera/translator/quality_estimator.h"
#include "osmera/translator/response_builder.h"
#include "osmera/translator/text_processor.h"
#include "tavrin/common/options.h"
#include "tests/osmera/history_helpers.h"
#include "tests/osmera/response_helpers.h"
#include "tests/support/fatal.h"

namespace {

using namespace tavrin::osmera;
using qn::test::fatalMessage;
using qn::test::historyOf;
using qn::test::idsOf;
using qn::test::spanned;

// Both objects are function statics, so the vocabulary file is loaded at the first call and reused
// by the later ones. Source and target name the same path.
const Vocabs& microVocabs() {
  static auto options = [] {
    auto o = std::make_shared<tavrin::Options>();
    o->set("vocabs", std::vector<std::string>{QN_MICRO_MODEL_DIR "/vocab.spm", QN_MICRO_MODEL_DIR "/vocab.spm"});
    return o;
  }();
  static Vocabs vocabs(options, {});
  return vocabs;
}

// Expected texts are made by decoding the ids instead of being written out, so they hold even
// where the pieces do not give back the exact input. The ranges are needed for the call only.
std::string decoded(const std::string& text) {
  std::string line;
  std::vector<tavrin::ByteRange> ranges;
  microVocabs().target()->decodeWithByteRanges(idsOf(text), line, ranges);
  return line;
}

// The callback writes to a local by reference, so this relies on the builder calling it before
// builder(translations) returns. Without a call the default response would come back.
Response build(const SpannedText& source, const Translations& translations, ResponseOptions options) {
  static UnsupervisedQualityEstimator estimator;
  Response got;
  ResponseBuilder builder(
      options, microVocabs(), [&](Response&& r) { got = std::move(r); }, source, estimator);
  builder(translations);
  return got;
}

ResponseOptions withStrategy(ConcatStrategy strategy) {
  ResponseOptions options;
  options.concatStrategy = strategy;
  return options;
}

TEST(ResponseBuilder, FaithfulAndSpaceLayouts) {
  const std::string a = decoded("Open the file"), b = decoded("Show hidden files");
  struct Case {
    const char* what;
    std::vector<std::string> gaps;
    std::size_t sentences;
    std::string faithful;
    std::string space;
  };
  // A case has one more gap than sentences. In the first, Faithful keeps the three gaps as they
  // are, while Space drops the leading and trailing ones and puts a single space between the two
  // sentences. With no sentence, Faithful still gives the lone gap and Space gives nothing.
  const Case cases[] = {
      {"leading, blank line, trailing", {"  ", "\n\n", " \n"}, 2, "  " + a + "\n\n" + b + " \n", a + " " + b},
      {"one sentence", {"", ""}, 1, a, a},
      {"white space only", {" \n \n"}, 0, " \n \n", ""},
      {"empty", {""}, 0, "", ""},
  };
  for(const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The source words are a mere "x": the expected targets take only the gaps from the source,
    // and their words from the histories.
    std::vector<std::vector<std::string>> words(c.sentences, std::vector<std::string>{"x"});
    SpannedText source = spanned(c.gaps, words);
    Translations translations;
    for(std::size_t s = 0; s < c.sentences; ++s)
      translations.push_back(historyOf(idsOf(s == 0 ? "Open the file" : "Show hidden files")));
    Response faithful = build(source, translations, withStrategy(ConcatStrategy::Faithful));
    Response space = build(source, translations, withStrategy(ConcatStrategy::Space));
    EXPECT_EQ(faithful.target.text, c.faithful);
    EXPECT_EQ(space.target.text, c.space);
    for(const Response* r : {&faithful, &space}) {
      EXPECT_EQ(r->target.numSentences(), c.sentences);
      // The last token start is the end of the text, and must stay so after a trailing gap is
      // added.
      EXPECT_EQ(r->target.index.tokenStarts.back(), r->target.text.size());
      EXPECT_EQ(r->source.text, source.text);
      EXPECT_TRUE(r->quality.empty());
      EXPECT_TRUE(r->alignments.empty());
    }
    if(c.sentences > 0) {
      EXPECT_EQ(faithful.target.sentence(0), a);
    }
    // This covers the gap before each sentence. The trailing gap is covered by the comparison of
    // the whole text above.
    for(std::size_t s = 0; s < c.sentences; ++s)
      EXPECT_EQ(faithful.target.gap(s), c.gaps[s]);
  }
}

TEST(ResponseBuilder, AlignmentsAndQualityOnlyWhenAsked) {
  const auto ids = idsOf("Open the file");
  // One row per target token and two weights per row, as the source sentence has the token "w" and
  // its empty end-of-sentence token.
  std::vector<std::vector<float>> rows(ids.size(), std::vector<float>{0.25f, 0.75f});
  SpannedText source = spanned({"", ""}, {{"w"}});
  // With the same score for every token, a mean is -0.5 for any number of tokens and a sum is not,
  // so the check below tells the two apart.
  Translations translations{historyOf(ids, std::vector<float>(ids.size(), -0.5f), rows)};
  struct Case {
    bool quality, alignment, html;
    std::size_t qualities, alignments;
  };
  // The last case asks for HTML alone and still expects alignments, so either of the two options
  // brings them.
  const Case cases[] = {
      {false, false, false, 0, 0}, {true, false, false, 1, 0}, {false, true, false, 0, 1}, {false, false, true, 0, 1}};
  for(const Case& c : cases) {
    ResponseOptions options;
    options.withQuality = c.quality;
    options.withAlignment = c.alignment;
    options.htmlMode = c.html;
    Response r = build(source, translations, options);
    EXPECT_EQ(r.quality.size(), c.qualities);
    // An assertion that stops the test, because the next check reads the first alignment.
    ASSERT_EQ(r.alignments.size(), c.alignments);
    if(c.alignments) {
      EXPECT_EQ(r.alignments[0], rows);
    }
    if(c.qualities) {
      EXPECT_FLOAT_EQ(r.quality[0].sentenceScore, -0.5f);
    }
  }
}

TEST(ResponseBuilder, Checks) {
  // Two sentences, so that the single history in the first check is one too few. The second check
  // passes two histories, which leaves the strategy as the only thing to refuse.
  SpannedText two = spanned({"", " ", ""}, {{"a"}, {"b"}});
  EXPECT_EQ(fatalMessage([&] { build(two, {historyOf(idsOf("a"))}, {}); }),
            "Mismatch in source and translated sentences");
  EXPECT_EQ(fatalMessage([&] {
              build(two, {historyOf(idsOf("a")), historyOf(idsOf("b"))}, withStrategy(static_cast<ConcatStrategy>(2)));
            }),
            "Unknown concat-strategy");
  // Here the value lies below the known strategies, where the check above goes past them.
  EXPECT_EQ(fatalMessage([] { checkConcatStrategy(static_cast<ConcatStrategy>(-1)); }), "Unknown concat-strategy");
}

using Spans = std::vector<ByteSpan>;

TEST(RemapAlignment, Cases) {
  struct Case {
    const char* what;
    Spans first, second;
    SoftAlignment weights, expected;
  };
  // Weights over the second spans move to the first spans by shared bytes. In the second case 0.5
  // over 5 bytes is 0.1 a byte, so 2 and 3 bytes get 0.2 and 0.3, and the empty token at 5 passes
  // its 0.5 to the empty token there. In the third the empty token at 2 has no counterpart, so the
  // token around it collects 0.1 + 0.2 + 0.3 = 0.6.
  const Case cases[] = {
      {"identity", {{0, 3}, {3, 5}, {5, 5}}, {{0, 3}, {3, 5}, {5, 5}}, {{0.2f, 0.3f, 0.5f}}, {{0.2f, 0.3f, 0.5f}}},
      {"one token over 2 + 3 bytes", {{0, 2}, {2, 5}, {5, 5}}, {{0, 5}, {5, 5}}, {{0.5f, 0.5f}}, {{0.2f, 0.3f, 0.5f}}},
      {"unmatched empty token",
       {{0, 4}, {4, 4}},
       {{0, 2}, {2, 2}, {2, 4}, {4, 4}},
       {{0.1f, 0.2f, 0.3f, 0.4f}},
       {{0.6f, 0.4f}}},
      {"past the end spreads", {{0, 2}}, {{0, 2}, {2, 4}}, {{0.5f, 0.5f}}, {{1.0f}}},
      {"no first tokens", {}, {{0, 2}}, {{1.0f}}, {{}}},
  };
  for(const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SoftAlignment got = remapAlignment(c.first, c.second, c.weights);
    // The number of rows follows the weights and not the spans: without first tokens there is
    // still one row, an empty one.
    ASSERT_EQ(got.size(), c.expected.size());
    for(std::size_t r = 0; r < got.size(); ++r) {
      ASSERT_EQ(got[r].size(), c.expected[r].size());
      for(std::size_t k = 0; k < got[r].size(); ++k)
        EXPECT_NEAR(got[r][k], c.expected[r][k], 1e-6);
    }
  }
}

TEST(CombineResponses, ChainsThroughThePivotText) {
  Response first, second;
  first.source = spanned({"", ""}, {{"a", "b"}});             // 3 source tokens
  first.target = spanned({"", ""}, {{"pi", "vot", " x"}});    // 4 pivot tokens
  second.source = spanned({"", ""}, {{"pivot", " x"}});       // 3 pivot tokens, read otherwise
  second.target = spanned({"", ""}, {{"t", "u", "v", "w"}});  // 5 target tokens
  // Rows are pivot tokens and columns source tokens: "pi" comes from "a", "vot" from "b", " x"
  // from both by halves, and the end of sentence from its own kind.
  first.alignments = {{{1, 0, 0}, {0, 1, 0}, {0.5f, 0.5f, 0}, {0, 0, 1}}};
  // All five target tokens attend alike, so one set of expected numbers serves for every combined
  // row.
  second.alignments = {SoftAlignment(5, std::vector<float>{0.6f, 0.3f, 0.1f})};
  second.quality.resize(1);
  Response combined = combineResponses(first, second);
  EXPECT_EQ(combined.source.text, "ab");
  EXPECT_EQ(combined.target.text, "tuvw");
  EXPECT_EQ(combined.quality.size(), 1u);
  ASSERT_EQ(combined.alignments.size(), 1u);
  ASSERT_EQ(combined.alignments[0].size(), 5u);
  for(const auto& row : combined.alignments[0]) {
    ASSERT_EQ(row.size(), 3u);
    EXPECT_NEAR(std::accumulate(row.begin(), row.end(), 0.0f), 1.0f, 1e-6);
    // "pi" is 2 of the 5 bytes of "pivot", so the weight on "a" is 0.24 + 0.15 = 0.39. "b" gets
    // 0.36 + 0.15 = 0.51 and the end of sentence 0.1, which sums to 1.
    EXPECT_NEAR(row[0], 0.6f * 2 / 5 + 0.3f * 0.5f, 1e-6);  // "pi" and half of " x"
    EXPECT_NEAR(row[2], 0.1f, 1e-6);
  }
  // One leg without alignments is enough to leave the combined response without any.
  first.alignments.clear();
  EXPECT_TRUE(combineResponses(first, second).alignments.empty());
}

TEST(SpannedText, InvariantsOnRandomLayouts) {
  // The fixed seed gives the same layouts on every run, so a failing round can be repeated.
  std::mt19937 random(7);
  for(int round = 0; round < 200; ++round) {
    std::size_t sentences = random() % 4;
    std::vector<std::string> gaps;
    std::vector<std::vector<std::string>> words(sentences);
    for(std::size_t s = 0; s <= sentences; ++s)
      gaps.push_back(std::string(random() % 3, ' '));
    // Sentences get 0 to 3 words of 0 to 2 letters, so empty sentences and empty tokens turn up
    // too. The letter follows the countdown: with k at 3 the first word is made of "d".
    for(auto& sentence : words)
      for(std::size_t k = random() % 4; k > 0; --k)
        sentence.push_back(std::string(random() % 3, 'a' + static_cast<char>(k)));
    SpannedText text = spanned(gaps, words);
    const auto& starts = text.index.tokenStarts;
    ASSERT_EQ(text.numSentences(), sentences);
    EXPECT_EQ(text.index.gaps.front(), 0u);
    EXPECT_EQ(starts.back(), text.text.size());
    EXPECT_TRUE(std::is_sorted(starts.begin(), starts.end()));
    std::string joined;
    // Gaps are entries of the token index like the words, so joining all the entries must give
    // back the whole text with nothing lost or doubled.
    for(std::size_t k = 0; k + 1 < starts.size(); ++k)
      joined += std::string(text.token(k));
    EXPECT_EQ(joined, text.text);
    for(std::size_t s = 0; s < sentences; ++s) {
      EXPECT_EQ(text.numTokens(s), words[s].size() + 1);
      EXPECT_EQ(text.gap(s), gaps[s]);
      auto spans = sentenceTokenSpans(text, s);
      EXPECT_EQ(spans.back().begin, spans.back().end);  // the end of sentence is empty
    }
    // Re-recording the same sentences over the text gives the same index.
    SpannedText again(text.text);
    for(std::size_t s = 0; s < sentences; ++s) {
      std::vector<std::string_view> views;
      // The views are cut from the new object's own text, because ranges are recorded from where
      // the views point. Views into the first text would point to another buffer.
      for(const auto& span : sentenceTokenSpans(text, s))
        views.push_back(std::string_view(again.text).substr(span.begin, span.end - span.begin));
      // The entry at gaps[s] is the gap itself, so the sentence's first token is the one after it.
      again.addSentenceRanges(views, again.text.data() + text.index.tokenStarts[text.index.gaps[s] + 1]);
    }
    EXPECT_EQ(again.index.tokenStarts, text.index.tokenStarts);
    EXPECT_EQ(again.index.gaps, text.index.gaps);
  }
}

}  // namespace
