#include <gtest/gtest.h>

#include <algorithm>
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
