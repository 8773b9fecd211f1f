#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "tavrin/translator/history.h"
#include "tests/support/fatal.h"

namespace {

using tavrin::Beam;
using tavrin::History;
using tavrin::Hypothesis;
using tavrin::HypothesisPtr;
using tavrin::Word;
using tavrin::Words;

const Word kEos = Word::fromWordIndex(0);
Word w(unsigned i) {
  return Word::fromWordIndex(i);
}

HypothesisPtr start() {
  return HypothesisPtr(new Hypothesis());
}

TEST(Hypothesis, WalksAlongThePath) {
  HypothesisPtr s = start();
  auto a = Hypothesis::create(s, w(5), 0, -1.0f);
  a->setAlignment({0.25f, 0.75f});
  auto b = Hypothesis::create(a, w(7), 2, -1.5f);
  b->setAlignment({0.5f, 0.5f});
  auto c = Hypothesis::create(b, kEos, 1, -3.5f);
  EXPECT_EQ(c->wordsAlongPath(), (Words{w(5), w(7), kEos}));
  EXPECT_EQ(c->wordScoresAlongPath(), (std::vector<float>{-1.0f, -0.5f, -2.0f}));
  EXPECT_EQ(c->alignmentsAlongPath(), (std::vector<std::vector<float>>{{0.25f, 0.75f}, {0.5f, 0.5f}, {}}));
  EXPECT_EQ(a->wordsAlongPath(), (Words{w(5)}));
  EXPECT_TRUE(s->wordsAlongPath().empty());
  EXPECT_EQ(s->getWord(), w(0));
  EXPECT_EQ(b->getBackPointer(), 2u);
  // The chain is held by its leaf alone once the other handles go.
  a.reset();
  b.reset();
  EXPECT_EQ(c->getPredecessor()->getPredecessor()->getWord(), w(5));
}

TEST(History, RecordsFinalHypothesesWithNormalisedScores) {
  struct Case {
    float normalize, penalty;
    float expected;  // normalised score of the 2-word path scoring -3
  };
  const Case cases[] = {
      {0.0f, 0.0f, -3.0f}, {1.0f, 0.0f, -1.5f}, {1.0f, 0.5f, -2.0f}, {0.6f, 1.0f, -5.0f / std::pow(2.0f, 0.6f)}};
  for(const auto& c : cases) {
    History h(7, c.normalize, c.penalty);
    HypothesisPtr s = start();
    h.add({s, s}, kEos, true);  // the start beam never gives finals, even when last
    EXPECT_TRUE(h.nBestList(5).empty());
    auto a = Hypothesis::create(s, w(3), 0, -1.0f);
    auto e1 = Hypothesis::create(s, kEos, 1, -2.0f);
    h.add({a, e1}, kEos);
    auto e2 = Hypothesis::create(a, kEos, 0, -3.0f);
    h.add({e2}, kEos);
    EXPECT_EQ(h.size(), 3u);
    auto list = h.nBestList(5);
    ASSERT_EQ(list.size(), 2u);
    // The one-word output scores (path - penalty) / 1.
    const float one = -2.0f - c.penalty;
    const float best = std::max(one, c.expected), other = std::min(one, c.expected);
    EXPECT_FLOAT_EQ(std::get<2>(list[0]), best);
    EXPECT_FLOAT_EQ(std::get<2>(list[1]), other);
    EXPECT_FLOAT_EQ(std::get<2>(h.top()), best);
    EXPECT_EQ(h.getSentenceId(), 7u);
  }
}

TEST(History, LastMarksEveryHypothesisOnceAndTopNeedsOne) {
  History h(0, 1.0f, 0.0f);
  HypothesisPtr s = start();
  h.add({s}, kEos);
  auto a = Hypothesis::create(s, w(3), 0, -1.0f);
  h.add({a, Hypothesis::create(s, w(4), 0, -2.0f)}, kEos);
  EXPECT_TRUE(h.nBestList(3).empty());
  EXPECT_EQ(qn::test::fatalMessage([&] { h.top(); }), "No hypotheses in n-best list??");
  h.add({Hypothesis::create(a, kEos, 0, -2.0f), Hypothesis::create(a, w(9), 0, -4.0f)}, kEos, true);
  auto list = h.nBestList(10);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(std::get<0>(list[0]), (Words{w(3), kEos}));
  EXPECT_EQ(std::get<0>(list[1]), (Words{w(3), w(9)}));
  EXPECT_EQ(h.nBestList(1).size(), 1u);
}

TEST(History, EqualScoresAreBothKept) {
  History h(0, 0.0f, 0.0f);
  HypothesisPtr s = start();
  h.add({s, s}, kEos);
  h.add({Hypothesis::create(s, kEos, 0, -1.0f), Hypothesis::create(s, kEos, 1, -1.0f)}, kEos);
  auto list = h.nBestList(2);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_NE(std::get<1>(list[0]), std::get<1>(list[1]));
  EXPECT_EQ(std::get<2>(list[0]), std::get<2>(list[1]));
}

// A history holds the finished paths only: what left the beam unfinished goes as the search
// moves on, so that a sentence waiting for the rest of its request, or kept in the cache, holds
// one path rather than every beam of its search.
TEST(History, HoldsTheFinishedPathsNotEveryBeam) {
  struct Case {
    std::size_t steps, width;
  };
  const Case cases[] = {{1, 4}, {30, 4}, {200, 8}};
  for(const Case& c : cases) {
    // Each step extends the best hypothesis `width` ways; the last step ends the best alone.
    auto search = [&](std::size_t width, std::vector<HypothesisPtr>& leftBehind) {
      auto h = std::make_shared<History>(0, 1.0f, 0.0f);
      HypothesisPtr best = start();
      h->add(Beam(width, best), kEos);
      for(std::size_t t = 0; t < c.steps; ++t) {
        Beam beam;
        for(std::size_t j = 0; j < width; ++j) {
          beam.push_back(Hypothesis::create(best, w(static_cast<unsigned>(2 + j)), 0, -static_cast<float>(t + j)));
          beam.back()->setAlignment(std::vector<float>(40, 0.025f));
        }
        h->add(beam, kEos);
        if(width > 1)
          leftBehind.push_back(beam[1]);
        best = beam[0];
      }
      h->add({Hypothesis::create(best, kEos, 0, -static_cast<float>(c.steps + 1))}, kEos);
      return h;
    };
    std::vector<HypothesisPtr> leftBehind, none;
    const auto wide = search(c.width, leftBehind);
    const auto narrow = search(1, none);
    EXPECT_EQ(wide->size(), c.steps + 2);
    EXPECT_EQ(std::get<0>(wide->top()), std::get<0>(narrow->top()));
    EXPECT_EQ(std::get<0>(wide->top()).size(), c.steps + 1);
    // What this test holds is all that holds the hypotheses that left the beam.
    for(const HypothesisPtr& h : leftBehind)
      EXPECT_EQ(intrusivePtrUseCount(h.get()), 1u) << c.steps << " steps";
    EXPECT_EQ(wide->memoryBytes(), narrow->memoryBytes()) << c.steps << " steps of width " << c.width;
  }
}

// Cached histories are read by several service workers at once; ThreadSanitizer watches the
// hypotheses' counts while the readers copy and drop handles.
TEST(History, SeveralThreadsReadOneHistory) {
  auto h = std::make_shared<History>(0, 1.0f, 0.0f);
  HypothesisPtr s = start();
  h->add({s, s, s}, kEos);
  Beam beam;
  for(unsigned i = 0; i < 3; ++i)
    beam.push_back(Hypothesis::create(s, w(10 + i), i, -static_cast<float>(i)));
  h->add(beam, kEos);
  Beam last;
  for(unsigned i = 0; i < 3; ++i)
    last.push_back(Hypothesis::create(beam[i], kEos, i, -1.0f - static_cast<float>(i)));
  h->add(last, kEos);
  beam.clear();
  last.clear();
  s.reset();

  std::vector<std::thread> readers;
  std::vector<int> good(4, 0);
  for(int t = 0; t < 4; ++t)
    readers.emplace_back([&, t] {
      for(int i = 0; i < 200; ++i) {
        auto top = h->top();
        auto n = h->nBestList(3);
        HypothesisPtr hyp = std::get<1>(top);
        if(std::get<0>(top) == Words{w(10), kEos} && n.size() == 3 && hyp->wordScoresAlongPath().size() == 2)
          ++good[t];
      }
    });
  for(auto& r : readers)
    r.join();
  EXPECT_EQ(good, std::vector<int>(4, 200));
}

}  // namespace
