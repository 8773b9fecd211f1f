#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "tavrin/translator/nth_element.h"
#include "tests/support/fatal.h"
#include "tests/tavrin/tensors/tensor_test_util.h"

namespace {

using tavrin::Shape;

// The N best (key, score) pairs of each row by a full sort: the plain reference.
void reference(const std::vector<float>& s, int rows, int perRow, std::size_t N, std::vector<float>& scores,
               std::vector<unsigned>& keys) {
  for(int r = 0; r < rows; ++r) {
    std::vector<int> idx(perRow);
    std::iota(idx.begin(), idx.end(), 0);
    std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) { return s[r * perRow + a] > s[r * perRow + b]; });
    for(std::size_t n = 0; n < N; ++n) {
      keys.push_back(static_cast<unsigned>(r * perRow + idx[n]));
      scores.push_back(s[r * perRow + idx[n]]);
    }
  }
}

TEST(NthElement, MatchesAFullSortOnRandomScores) {
  qn::test::Workspace ws;
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> dist(-20.0f, 0.0f);
  struct Case {
    int rows, beam, V;
    std::size_t N;
    bool first;
  };
  const Case cases[] = {
      {1, 1, 17, 1, true}, {3, 1, 40, 4, true}, {5, 4, 33, 4, false}, {2, 1, 8, 8, true}, {4, 2, 100, 2, false}};
  auto select = tavrin::createNBestListFunction();
  for(const auto& c : cases) {
    std::vector<float> s(static_cast<std::size_t>(c.rows * c.beam * c.V));
    for(auto& x : s)
      x = dist(rng);  // distinct with certainty in practice: the order is fixed
    auto t = ws.make<float>(Shape({c.rows, 1, c.beam, c.V}), s);
    std::vector<float> scores, wantScores;
    std::vector<unsigned> keys, wantKeys;
    select(t, c.N, scores, keys, c.first);
    reference(s, c.rows, c.beam * c.V, c.N, wantScores, wantKeys);
    EXPECT_EQ(keys, wantKeys) << c.rows << "x" << c.beam << "x" << c.V;
    EXPECT_EQ(scores, wantScores);
  }
}

// The selection as a heap partial sort over one candidate order, 0, 1, 2, ... at the first row and
// carried from row to row as each row's sort leaves it: which of equal scores are kept, and in
// what order, is what this gives, and the search's outputs depend on it.
void heapSelection(const std::vector<float>& s, int rows, int perRow, std::size_t N, std::vector<float>& scores,
                   std::vector<unsigned>& keys) {
  std::vector<int> order(static_cast<std::size_t>(perRow));
  std::iota(order.begin(), order.end(), 0);
  for(int r = 0; r < rows; ++r) {
    const float* row = s.data() + static_cast<std::size_t>(r) * perRow;
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(N), order.end(),
                      [row](int a, int b) { return row[a] > row[b]; });
    for(std::size_t n = 0; n < N; ++n) {
      keys.push_back(static_cast<unsigned>(r * perRow + order[n]));
      scores.push_back(row[order[n]]);
    }
  }
}

// Scores drawn from a few values (many ties, both zeros, the lowest float a suppressed word gets),
// rising runs (every candidate enters the heap) and NaNs at a few places, over several rows and
// beams: the same keys, in the same order, and the same score bits as the heap selection.
TEST(NthElement, KeepsTheHeapSelectionsTiesAcrossRows) {
  qn::test::Workspace ws;
  std::mt19937 rng(5);
  const float lowest = std::numeric_limits<float>::lowest();
  const float few[] = {-1.f, -2.f, -0.5f, 0.f, -0.f, lowest, -3.f};
  struct Case {
    int rows, beam, V;
    std::size_t N;
    bool first;
    int kind;  // 0 few values, 1 rising, 2 falling, 3 ties and NaNs
  };
  const Case cases[] = {{6, 4, 37, 4, false, 0}, {3, 1, 200, 4, true, 0}, {5, 2, 64, 2, false, 0},
                        {4, 4, 50, 4, false, 1}, {3, 3, 40, 3, false, 2}, {4, 4, 33, 4, false, 3},
                        {2, 1, 5, 5, true, 0},   {7, 8, 19, 8, false, 0}, {3, 1, 1000, 1, true, 3},
                        {40, 1, 12, 3, true, 3}, {30, 3, 9, 3, false, 3}};
  for(const auto& c : cases) {
    const int perRow = c.beam * c.V;
    std::vector<float> s(static_cast<std::size_t>(c.rows * perRow));
    std::uniform_real_distribution<float> dist(-10.f, 0.f);
    for(std::size_t i = 0; i < s.size(); ++i) {
      const int p = static_cast<int>(i % static_cast<std::size_t>(perRow));
      switch(c.kind) {
        case 0:
          s[i] = few[rng() % 7];
          break;
        case 1:
          s[i] = static_cast<float>(p) * 0.25f - static_cast<float>(rng() % 3);
          break;
        case 2:
          s[i] = -static_cast<float>(p) + static_cast<float>(rng() % 2);
          break;
        default:
          s[i] = rng() % 5 == 0 ? std::nanf("") : rng() % 2 == 0 ? -static_cast<float>(rng() % 4) : dist(rng);
      }
    }
    auto t = ws.make<float>(Shape({c.rows, 1, c.beam, c.V}), s);
    std::vector<float> scores, wantScores;
    std::vector<unsigned> keys, wantKeys;
    tavrin::NthElementCPU selector;
    selector.getNBestList(t, c.N, scores, keys, c.first);
    heapSelection(s, c.rows, perRow, c.N, wantScores, wantKeys);
    EXPECT_EQ(keys, wantKeys) << c.rows << "x" << c.beam << "x" << c.V << " kind " << c.kind;
    ASSERT_EQ(scores.size(), wantScores.size());
    EXPECT_EQ(0, std::memcmp(scores.data(), wantScores.data(), scores.size() * sizeof(float)));
    // The selector starts afresh at every call.
    std::vector<float> again;
    std::vector<unsigned> againKeys;
    selector.getNBestList(t, c.N, again, againKeys, c.first);
    EXPECT_EQ(againKeys, wantKeys);
  }
}

TEST(NthElement, AppendsAndKeepsTies) {
  qn::test::Workspace ws;
  tavrin::NthElementCPU selector;
  auto t = ws.make<float>(Shape({1, 1, 1, 4}), std::vector<float>{-1.0f, -0.5f, -0.5f, -3.0f});
  std::vector<float> scores{9.0f};
  std::vector<unsigned> keys{99};
  selector.getNBestList(t, 2, scores, keys, true);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0], 99u);
  EXPECT_EQ(std::min(keys[1], keys[2]), 1u);
  EXPECT_EQ(std::max(keys[1], keys[2]), 2u);
  EXPECT_EQ(scores, (std::vector<float>{9.0f, -0.5f, -0.5f}));
}

TEST(NthElement, RefusesAWrongBeamAxisOrTooManyCandidates) {
  qn::test::Workspace ws;
  tavrin::NthElementCPU selector;
  auto t = ws.make<float>(Shape({2, 1, 3, 4}), std::vector<float>(24, 0.0f));
  std::vector<float> scores;
  std::vector<unsigned> keys;
  struct Case {
    std::size_t N;
    bool first;
    const char* message;
  };
  const Case cases[] = {{3, true, "Input tensor has wrong beam dim??"},
                        {2, false, "Input tensor has wrong beam dim??"},
                        {3, false, "(no fatal check)"}};
  for(const auto& c : cases)
    EXPECT_EQ(qn::test::fatalMessage([&] { selector.getNBestList(t, c.N, scores, keys, c.first); }), c.message);
  auto narrow = ws.make<float>(Shape({1, 1, 1, 3}), std::vector<float>(3, 0.0f));
  EXPECT_EQ(qn::test::fatalMessage([&] { selector.getNBestList(narrow, 4, scores, keys, true); }),
            "Asked for the 4 best of 3 candidates per row");
}

TEST(SuppressWord, WritesTheLowestFloatIntoEveryRow) {
  qn::test::Workspace ws;
  auto t = ws.make<float>(Shape({2, 1, 2, 3}), std::vector<float>(12, 1.0f));
  tavrin::cpu::fillColumn(t, 1, std::numeric_limits<float>::lowest());
  std::vector<float> v;
  t->get(v);
  for(std::size_t i = 0; i < v.size(); ++i)
    EXPECT_EQ(v[i], i % 3 == 1 ? -3.4028234663852886e38f : 1.0f) << i;
  EXPECT_EQ(qn::test::fatalMessage([&] { tavrin::cpu::fillColumn(t, 3, 0.0f); }),
            "Column 3 outside a tensor of 3 columns");
}

}  // namespace
