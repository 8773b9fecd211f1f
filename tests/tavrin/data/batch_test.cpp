#include <gtest/gtest.h>

#include "tavrin/data/corpus_base.h"
#include "tavrin/data/shortlist.h"

namespace {

using tavrin::Word;
using tavrin::WordIndex;
using tavrin::data::Shortlist;
using tavrin::data::SubBatch;

TEST(Shortlist, PositionsOfIds) {
  const Shortlist shortlist({0, 2, 3, 7, 100});
  struct Case {
    WordIndex word;
    WordIndex position;
  };
  const Case cases[] = {{0, 0}, {2, 1}, {3, 2}, {7, 3}, {100, 4},
                        {1, 0xFFFFFFFFu}, {8, 0xFFFFFFFFu}, {101, 0xFFFFFFFFu}, {0xFFFFFFFFu, 0xFFFFFFFFu}};
  for(const auto& c : cases)
    EXPECT_EQ(shortlist.findPosition(c.word), c.position) << "word " << c.word;
  for(std::size_t i = 0; i < shortlist.indices().size(); ++i)
    EXPECT_EQ(shortlist.findPosition(shortlist.wordAt(i)), i);
  EXPECT_EQ(Shortlist({}).findPosition(0), 0xFFFFFFFFu);
}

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

}  // namespace
