/*
 * Checks how a text is cut into segments of vocabulary ids while its sentences and gaps are
 * recorded over the unchanged text. A fixture builds options, vocabularies and segmenter for one
 * length limit and splitting mode. Plain text goes through segment, which may wrap long sentences,
 * and text with known sentences through segmentAnnotated, which keeps them whole.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "osmera/translator/text_processor.h"
#include "tavrin/common/options.h"
#include "tavrin/data/vocab.h"
#include "tests/osmera/response_helpers.h"
#include "tests/support/capture_stderr.h"
#include "tests/support/fatal.h"

namespace {

using qn::test::fatalMessage;
using tavrin::Options;
using tavrin::osmera::InputSegmenter;
using tavrin::osmera::Segments;
using tavrin::osmera::SpannedText;
using tavrin::osmera::Vocabs;

const std::string kVocab = QN_MICRO_MODEL_DIR "/vocab.spm";

std::shared_ptr<Options> segmenterOptions(std::size_t maxLengthBreak, const std::string& mode = "sentence") {
  auto options = std::make_shared<Options>();
  options->set("max-length-break", maxLengthBreak, "ssplit-mode", mode);
  options->set("vocabs", std::vector<std::string>{kVocab, kVocab});
  return options;
}

// Members are initialised in the order they are declared, and that order matters: the vocabularies
// read the options, and the capture has to be in place before the segmenter is constructed and
// warns.
struct Fixture {
  explicit Fixture(std::size_t maxLengthBreak, const std::string& mode = "sentence")
      : options(segmenterOptions(maxLengthBreak, mode)), vocabs(options, {}), segmenter(options, vocabs, "") {}
  std::shared_ptr<Options> options;
  Vocabs vocabs;
  qn::test::CaptureStderr quiet;  // the missing-prefixes warning
  InputSegmenter segmenter;
};

TEST(Vocabs, SharedPathsShareOneVocabulary) {
  auto options = segmenterOptions(0);
  Vocabs two(options, {});
  EXPECT_EQ(two.sources().size(), 1u);
  // The two paths are equal, so source and target must be the same object and not two loaded
  // copies.
  EXPECT_EQ(two.sources()[0], two.target());
  EXPECT_EQ(fatalMessage([] {
              auto one = std::make_shared<Options>();
              one->set("vocabs", std::vector<std::string>{kVocab});
              Vocabs vocabs(one, {});
            }),
            "Insufficient number of vocabularies.");
  EXPECT_EQ(fatalMessage([] { Vocabs vocabs(std::make_shared<Options>(), {}); }),
            "Required option 'vocabs' has not been set");
}

std::vector<std::size_t> segmentSizes(const Segments& segments) {
  std::vector<std::size_t> sizes;
  for(const auto& s : segments)
    sizes.push_back(s.size());
  return sizes;
}

TEST(InputSegmenter, WrapsLongSentences) {
  // "Open the file." is 7 pieces of the micro vocabulary.
  struct Case {
    std::size_t maxLengthBreak;
    std::string text;
    std::vector<std::size_t> sizes;
  };
  // The limit counts the end of sentence too: with 4, a segment holds at most 3 pieces, so 7
  // pieces go as 3, 3 and 1. With 8 the 7 pieces and their end just fit, and 0 sets no limit.
  const Case cases[] = {
      {4, "Open the file.", {4, 4, 2}},  // 3 + 1, 3 + 1, 1 + 1
      {0, "Open the file.", {8}},
      {8, "Open the file.", {8}},
      {4, "a b c", {4}},  // exactly 3 pieces
      {4, "", {}},
      {4, "\n\n", {}},
  };
  for(const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.maxLengthBreak));
    Fixture f(c.maxLengthBreak);
    SpannedText source;
    Segments segments;
    f.segmenter.segment(c.text, source, segments);
    EXPECT_EQ(segmentSizes(segments), c.sizes);
    ASSERT_EQ(source.numSentences(), c.sizes.size());
    EXPECT_EQ(source.text, c.text);
    EXPECT_EQ(source.index.tokenStarts.back(), c.text.size());
    std::string joined;
    for(std::size_t s = 0; s < source.numSentences(); ++s) {
      EXPECT_EQ(source.numTokens(s), c.sizes[s]);
      EXPECT_EQ(segments[s].back(), f.vocabs.sources()[0]->getEosId());
      joined += std::string(source.sentence(s));
    }
    // Wrapping leaves nothing between the parts, so they join to the full text. Text of line
    // breaks only has no sentence; it is all gap, and the join would be empty.
    if(!c.sizes.empty()) {
      EXPECT_EQ(joined, c.text);
    }
  }
  // A limit of 1 would be used up by the end of sentence and leave no room for a piece.
  EXPECT_EQ(fatalMessage([] { Fixture f(1); }), "max-length-break must be 0 or at least 2");
  EXPECT_EQ(fatalMessage([] { Fixture f(4, "Sentence"); }),
            "Unknown ssplitmode Sentence, Please choose one of {sentence,paragraph,wrapped_text}");
}

TEST(InputSegmenter, ModesAndInvalidText) {
  Fixture sentence(0, "sentence"), paragraph(0, "paragraph");
  SpannedText source;
  Segments segments;
  // In this mode the first line is split into three sentences, which makes 4 with the last. The
  // other mode below takes each line as one sentence and finds 2.
  paragraph.segmenter.segment("Open it. Show it. Close it.\n\nNext one.", source, segments);
  EXPECT_EQ(source.numSentences(), 4u);
  EXPECT_EQ(source.sentence(1), "Show it.");
  EXPECT_EQ(source.gap(3), "\n\n");
  segments.clear();
  // The same source object is passed again and must be replaced, not extended: 2 sentences and not
  // 6.
  sentence.segmenter.segment("Open it. Show it. Close it.\n\nNext one.", source, segments);
  EXPECT_EQ(source.numSentences(), 2u);
  // The position is a byte offset: "Hello " fills bytes 0 to 5.
  EXPECT_EQ(fatalMessage([&] { sentence.segmenter.segment("Hello \xff", source, segments); }),
            "Invalid UTF at position 6: UTF-8 error: illegal byte (0xfe or 0xff)");
}

TEST(InputSegmenter, AnnotatedTextKeepsItsSentences) {
  // The limit of 4 is there to show that it is not applied: the first sentence has 7 pieces and
  // would be wrapped by segment.
  Fixture f(4);
  // Sentences of the first leg: a long one, one of spaces only.
  SpannedText text = qn::test::spanned({"", " ", "\n"}, {{"Open", " the", " file", "."}, {"   "}});
  Segments segments;
  f.segmenter.segmentAnnotated(text, segments);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].size(), 8u);  // never cut
  EXPECT_EQ(segments[1].size(), 1u);  // the end of sentence alone
  EXPECT_EQ(text.text, "Open the file.    \n");
  EXPECT_EQ(text.sentence(0), "Open the file.");
  EXPECT_EQ(text.sentence(1), "");  // no token: the spaces join the gap before it
  EXPECT_EQ(text.gap(1), "    ");
  auto spans = tavrin::osmera::sentenceTokenSpans(text, 1);
  ASSERT_EQ(spans.size(), 1u);
  // "Open the file." is 14 bytes, then come one space of gap and three of the sentence, which puts
  // the empty end token at 18, before the line break.
  EXPECT_EQ(spans[0].begin, 18u);
  EXPECT_EQ(spans[0].end, 18u);
}

}  // namespace
