/*
 * Checks the containers that carry training data: the shortlist's lookup from word id to position,
 * and the batches, whose sentences lie side by side with one row per position. A CorpusBatch holds
 * one SubBatch per stream, the last being the target, and splitting it has to cut the ids, weights
 * and alignments along with the words. The helper subBatch gives each word an id that tells its
 * sentence and position, so a misplaced word shows up in the comparison. Fatal checks are read as
 * text through fatalMessage.
 */
#include <gtest/gtest.h>

#include "tavrin/data/corpus_base.h"
#include "tavrin/data/shortlist.h"
#include "tests/support/fatal.h"

namespace {

using tavrin::Word;
using tavrin::WordIndex;
using tavrin::data::CorpusBatch;
using tavrin::data::Shortlist;
using tavrin::data::SubBatch;

// A sub-batch of the given sentence lengths; word ids are 10 * sentence + position + 1.
std::shared_ptr<SubBatch> subBatch(const std::vector<std::size_t>& lengths) {
  // The longest sentence sets the width. Shorter ones keep the word 0 and mask 0 that a new
  // SubBatch starts with.
  std::size_t width = 0;
  for(auto l : lengths)
    width = std::max(width, l);
  auto sub = std::make_shared<SubBatch>(lengths.size(), width, nullptr);
  std::size_t words = 0;
  for(std::size_t i = 0; i < lengths.size(); ++i)
    for(std::size_t k = 0; k < lengths[i]; ++k) {
      sub->wordIds()[sub->indexOf(i, k)] = Word::fromWordIndex(static_cast<WordIndex>(10 * i + k + 1));
      sub->mask()[sub->indexOf(i, k)] = 1.0f;
      ++words;
    }
  // The word count is stored separately from the mask, so it has to be set by hand to agree with
  // it.
  sub->setWords(words);
  return sub;
}

// A word outside the list gives 0xFFFFFFFF, so a position has to be compared with that value
// before use. The cases cover gaps between ids, an id past the end and the marker value itself.
// For listed words findPosition and wordAt undo each other.
TEST(Shortlist, PositionsOfIds) {
  const Shortlist shortlist({0, 2, 3, 7, 100});
  struct Case {
    WordIndex word;
    WordIndex position;
  };
  const Case cases[] = {{0, 0},
                        {2, 1},
                        {3, 2},
                        {7, 3},
                        {100, 4},
                        {1, 0xFFFFFFFFu},
                        {8, 0xFFFFFFFFu},
                        {101, 0xFFFFFFFFu},
                        {0xFFFFFFFFu, 0xFFFFFFFFu}};
  for(const auto& c : cases)
    EXPECT_EQ(shortlist.findPosition(c.word), c.position) << "word " << c.word;
  for(std::size_t i = 0; i < shortlist.indices().size(); ++i)
    EXPECT_EQ(shortlist.findPosition(shortlist.wordAt(i)), i);
  EXPECT_EQ(Shortlist({}).findPosition(0), 0xFFFFFFFFu);
}

// Index is sentence + position * sentences, so the words of one position are adjacent.
TEST(SubBatch, StartsPaddedAndPositionMajor) {
  SubBatch batch(3, 2, nullptr);
  EXPECT_EQ(batch.sentences(), 3u);
  EXPECT_EQ(batch.width(), 2u);
  EXPECT_EQ(batch.words(), 0u);
  ASSERT_EQ(batch.wordIds().size(), 6u);
  for(const Word& w : batch.wordIds())
    EXPECT_EQ(w, Word::fromWordIndex(0));
  EXPECT_EQ(batch.mask(), std::vector<float>(6, 0.0f));
  // Sentence 1, position 1 of three sentences sits at 1 + 1 * 3.
  EXPECT_EQ(batch.indexOf(1, 1), 4u);
  EXPECT_EQ(SubBatch::indexOf(2, 1, 3), 5u);
}

TEST(SubBatch, SplitsIntoNarrowPieces) {
  struct Case {
    std::vector<std::size_t> lengths;
    // The number of pieces asked for, and a cap on how many sentences are used in total.
    std::size_t n, limit;
    std::vector<std::size_t> sizes, widths, words;
  };
  // In the first row, 10 sentences in 3 pieces take 4 each, rounded up, leaving 2 for the last.
  // Each piece is as wide as its own longest sentence, and the word counts are 1+2+3+4 = 10, 26
  // and 19. A limit of 0 gives no pieces at all.
  const Case cases[] = {
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 3, 100, {4, 4, 2}, {4, 8, 10}, {10, 26, 19}},
      {{3, 1, 0, 2}, 2, 100, {2, 2}, {3, 2}, {4, 2}},
      {{0, 0, 2}, 3, 2, {1, 1}, {0, 0}, {0, 0}},  // all padding: width 0; the third is past the limit
      {{2, 2}, 1, 0, {}, {}, {}},
  };
  for(const auto& c : cases) {
    auto pieces = subBatch(c.lengths)->split(c.n, c.limit);
    std::vector<std::size_t> sizes, widths, words;
    for(const auto& p : pieces) {
      sizes.push_back(p->sentences());
      widths.push_back(p->width());
      words.push_back(p->words());
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(widths, c.widths);
    EXPECT_EQ(words, c.words);
  }
  // Sentence 5 (length 6) is sentence 1 of the second piece, position 5 intact.
  auto pieces = subBatch({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})->split(3, 100);
  EXPECT_EQ(pieces[1]->wordIds()[pieces[1]->indexOf(1, 5)], Word::fromWordIndex(56));
  // Sentence 4 has five words, so position 5 is padding in this piece of width 8.
  EXPECT_EQ(pieces[1]->mask()[pieces[1]->indexOf(0, 5)], 0.0f);
  EXPECT_EQ(qn::test::fatalMessage([] { SubBatch(0, 3, nullptr).split(2, 10); }), "Encountered sub-batch size of 0");
}

TEST(CorpusBatch, AnswersFromItsStreamsAndSplitsTheirLists) {
  // The source stream has lengths 2 and 1, the target 3 and 3. The batch takes its length and
  // default counts from stream 0, and -1 selects the last stream.
  CorpusBatch batch({subBatch({2, 1}), subBatch({3, 3})});
  EXPECT_EQ(batch.sentenceCount(), 2u);
  EXPECT_EQ(batch.maxLength(), 2u);
  EXPECT_EQ(batch.wordCount(0), 3u);
  EXPECT_EQ(batch.wordCount(-1), batch.targetWordCount());
  EXPECT_EQ(batch.targetMaxLength(), 3u);
  EXPECT_EQ(batch.streamCount(), 2u);
  batch.setSentenceIds({7, 9});
  // Six weights are 3 target positions times 2 sentences. Sentence 0 owns every second value from
  // index 0, hence {0, 2, 4} after the split.
  batch.setDataWeights({0, 1, 2, 3, 4, 5});  // word level: [target position, sentence]
  // Index is (source position * 2 + sentence) * 3 + target position, so sentence 1 at source
  // position 0 holds 3, 4 and 5.
  std::vector<float> alignment(2 * 2 * 3);
  for(std::size_t i = 0; i < alignment.size(); ++i)
    alignment[i] = static_cast<float>(i);
  batch.setGuidedAlignment(std::move(alignment));
  auto pieces = batch.split(2, 100);
  ASSERT_EQ(pieces.size(), 2u);
  auto& second = dynamic_cast<CorpusBatch&>(*pieces[1]);
  EXPECT_EQ(pieces[0]->getSentenceIds(), std::vector<std::size_t>{7});
  EXPECT_EQ(second.getSentenceIds(), std::vector<std::size_t>{9});
  EXPECT_EQ(dynamic_cast<CorpusBatch&>(*pieces[0]).getDataWeights(), (std::vector<float>{0, 2, 4}));
  EXPECT_EQ(second.getDataWeights(), (std::vector<float>{1, 3, 5}));
  // [source position, sentence, target position]: sentence 1 is one word wide.
  EXPECT_EQ(second.getGuidedAlignment(), (std::vector<float>{3, 4, 5}));
  EXPECT_EQ(second.maxLength(), 1u);

  CorpusBatch one({subBatch({2, 1})});
  // Two weights for two sentences mean one each, and the split hands them out by sentence.
  one.setDataWeights({0.5f, 2.0f});  // sentence level
  auto halves = one.split(2, 100);
  EXPECT_EQ(dynamic_cast<CorpusBatch&>(*halves[1]).getDataWeights(), std::vector<float>{2.0f});
  // With a single stream, the source is also the target.
  EXPECT_EQ(one.targetWordCount(), one.wordCount(0));

  CorpusBatch empty({std::make_shared<SubBatch>(0, 0, nullptr)});
  EXPECT_EQ(qn::test::fatalMessage([&] { empty.split(1, 10); }), "Encoutered batch size of 0");
  EXPECT_EQ(qn::test::fatalMessage([&] { batch.wordCount(2); }), "Batch has no stream 2 (it has 2)");
}

TEST(CorpusBatch, PrintsItsStreams) {
  CorpusBatch batch({subBatch({2, 1})});
  batch.setSentenceIds({4, 5});
  batch.setDataWeights({0.5f, 1});
  // Capturing has to start before print, which writes straight to standard output. Each "w:" line
  // is one position across the sentences, and the 0 in the second is padding.
  testing::internal::CaptureStdout();
  batch.print();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "batches: 1\nindices: 4 5 \nstream 0: \n\t w: 1 11 \n\t w: 2 0 \nweights: 0.5 1 \n");
}

}  // namespace
