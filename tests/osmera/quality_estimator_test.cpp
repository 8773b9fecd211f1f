/*
 * Checks translation quality scoring from the binary parameter file to word and sentence scores.
 * Small builders assemble a parameter file in memory, which is then damaged in one place per case
 * to reach each load error in turn. A valid file written by a Python reference script is loaded
 * and its scores compared with those the script prints. The remaining tests group subword tokens
 * into words, average their log probabilities, and derive the four features per word that the
 * regressor takes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "osmera/translator/byte_array_util.h"
#include "osmera/translator/quality_estimator.h"
#include "tests/osmera/response_helpers.h"
#include "tests/osmera/temp_dir.h"
#include "tests/support/fatal.h"
#include "tests/support/run_process.h"

namespace {

using qn::test::fatalMessage;
using tavrin::osmera::AlignedVector;
using tavrin::osmera::groupSubwordsIntoWords;
using tavrin::osmera::LogisticRegressorQualityEstimator;
using tavrin::osmera::TokenRange;
using tavrin::osmera::UnsupervisedQualityEstimator;

// Copies the bytes into a block aligned to 64, the form fromAlignedMemory takes.
AlignedVector blockOf(const std::string& bytes) {
  AlignedVector block(bytes.size(), 64);
  std::memcpy(block.begin(), bytes.data(), bytes.size());
  return block;
}

std::string u64(std::uint64_t v) {
  std::string s;
  for(int i = 0; i < 8; ++i)
    s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return s;
}

// Copies the floats as they lie in memory, so the result has the host's byte order, unlike u64,
// which fixes the lowest byte first.
std::string f32s(std::vector<float> values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
}

const std::uint64_t kMagic = 0x78cc336f1d54b180ull;

// After the 16-byte header come `dims` stds, `dims` values of 0.5, `dims` of 1 and a single 0.25.
// For 4 dimensions that is 16 + 3 * 16 + 4 = 68 bytes. `stds` must hold `dims` values for the size
// to agree with the header.
std::string qualityFile(std::uint64_t dims, std::vector<float> stds) {
  std::string s = u64(kMagic) + u64(dims) + f32s(stds);
  s += f32s(std::vector<float>(dims, 0.5f)) + f32s(std::vector<float>(dims, 1.0f)) + f32s({0.25f});
  return s;
}

TEST(QualityFile, Messages) {
  std::string badMagic = qualityFile(4, {1, 1, 1, 1});
  badMagic[0] = 0x7f;
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  };
  // Each case passes the checks ahead of its own: "D 0" still has 68 bytes, and "D 5" has the 80
  // bytes its header calls for. In "huge D", 12 * D + 20 comes to 3 * 2^64 + 8, which would wrap
  // to 8; the message shows the largest 64-bit value instead. "(no fatal check)" is what
  // fatalMessage gives when nothing fails.
  const Case cases[] = {
      {"15 bytes", std::string(15, '\0'), "Quality estimation file too small"},
      {"bad magic", badMagic, "Incorrect magic bytes for quality estimation file"},
      {"D 0", u64(kMagic) + u64(0) + std::string(52, '\0'),
       "The number of lr parameter dimension cannot be equal or less than zero"},
      {"72 bytes", qualityFile(4, {1, 1, 1, 1}) + "pad!",
       "QE header claims file size should be 68 bytes but file is 72 bytes"},
      {"huge D", u64(kMagic) + u64(~0ull / 4) + std::string(52, '\0'),
       "QE header claims file size should be 18446744073709551615 bytes but file is 68 bytes"},
      {"D 5", qualityFile(5, {1, 1, 1, 1, 1}), "Quality estimation file has 5 features, expected 4"},
      {"std 0", qualityFile(4, {1, 0, 1, 1}), "Invalid stds"},
      {"std NaN", qualityFile(4, {1, 1, NAN, 1}), "Invalid stds"},
      {"std infinite", qualityFile(4, {1, 1, 1, INFINITY}), "Invalid stds"},
      {"valid", qualityFile(4, {1, 2, 3, 4}), "(no fatal check)"},
  };
  for(const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AlignedVector block = blockOf(c.bytes);
    EXPECT_EQ(fatalMessage([&] { LogisticRegressorQualityEstimator::fromAlignedMemory(block); }), c.message);
  }
}

TEST(QualityFile, ScoresMatchFloat32Numpy) {
  const std::vector<float> rows = {-0.5f, -0.9f, 2, -1.1f,  -2.25f, -3.5f, 1, -1.1f,
                                   0,     0,     0, -0.01f, -12.0f, -15.f, 7, -4.0f};
  qn::test::TempDir dir;
  // The script gets the output path and the 16 feature values; it writes the parameter file there
  // and prints the scores to compare with.
  std::vector<std::string> argv = {QN_PYTHON, QN_QE_REFERENCE, dir.file("qe.bin")};
  for(float v : rows) {
    std::ostringstream text;
    // Nine significant digits are enough for a 32-bit float to survive the trip through text
    // unchanged.
    text.precision(9);
    text << v;
    argv.push_back(text.str());
  }
  std::string out;
  ASSERT_EQ(qn::test::runProcess(argv, &out), 0);
  std::ifstream in(dir.file("qe.bin"), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 68u);
  auto estimator = LogisticRegressorQualityEstimator::fromAlignedMemory(blockOf(bytes));
  tavrin::osmera::FeatureMatrix features{rows.size() / 4, 4, rows};
  std::vector<float> scores = estimator.predict(features);
  std::istringstream expected(out);
  for(float score : scores) {
    double reference = 0;
    ASSERT_TRUE(expected >> reference);
    // The tolerance is absolute up to a magnitude of 1 and relative above it: a reference of -20
    // allows 2e-5.
    EXPECT_NEAR(score, reference, 1e-6 * std::max(1.0, std::fabs(reference)));
  }
  // The loop runs over the returned scores, so it would not notice missing ones; this does.
  EXPECT_EQ(scores.size(), 4u);
}

// Target sentence 0 of the given token texts (the last, empty one is the end of sentence).
tavrin::osmera::SpannedText target(const std::vector<std::string>& tokens) {
  // Drops the last entry, so `tokens` must hold at least one. The callers' log probabilities still
  // cover the end of sentence.
  return qn::test::spanned({"", ""}, {std::vector<std::string>(tokens.begin(), tokens.end() - 1)});
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs(const std::vector<TokenRange>& ranges) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for(auto& r : ranges)
    out.emplace_back(r.begin, r.end);
  return out;
}

TEST(QualityWords, GroupingAndScores) {
  using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  struct Case {
    std::vector<std::string> tokens;
    Pairs words;
  };
  // Word ranges exclude their end, and the end-of-sentence token belongs to no word. A tab starts
  // a word just as a space does. The literal before "c" is split because a hex escape would
  // otherwise take in the c as another digit.
  const Case cases[] = {
      {{"Ha", " llo", "!", ""}, {{0, 1}, {1, 3}}},
      {{" Ha", "llo", " Welt", ""}, {{0, 2}, {2, 3}}},  // a leading space starts no empty word
      {{"a", "\tb",
        "\xc2\xa0"
        "c",
        ""},
       {{0, 1}, {1, 3}}},  // bytes above 127 are no space
      {{""}, {}},
      {{"x", ""}, {{0, 1}}},
  };
  UnsupervisedQualityEstimator unsupervised;
  for(const Case& c : cases) {
    auto text = target(c.tokens);
    std::vector<float> logProbs;
    for(std::size_t k = 0; k < c.tokens.size(); ++k)
      logProbs.push_back(-0.5f * static_cast<float>(k + 1));
    auto words = groupSubwordsIntoWords(logProbs, text, 0);
    EXPECT_EQ(pairs(words), c.words) << c.tokens.size();
    auto quality = unsupervised.computeSentenceQuality(logProbs, text, 0);
    ASSERT_EQ(quality.wordScores.size(), c.words.size());
    // With no words there is nothing to average, and the sentence score is NaN, not 0.
    if(c.words.empty()) {
      EXPECT_TRUE(std::isnan(quality.sentenceScore));
    }
  }
  // One-token words score their token; the sentence averages the words.
  auto quality = unsupervised.computeSentenceQuality({-1.0f, -2.0f, -4.0f, -0.1f}, target({"a", " b", "c", ""}), 0);
  EXPECT_EQ(quality.wordScores, (std::vector<float>{-1.0f, -3.0f}));
  EXPECT_FLOAT_EQ(quality.sentenceScore, -2.0f);
}

TEST(QualityWords, Features) {
  std::vector<float> p = {-1.0f, -3.0f, -2.0f, -0.5f};
  // Columns are the word's mean, minimum, token count and the mean over all word tokens. That last
  // one is (-1 - 3 - 2) / 3 = -2, weighted by tokens, with the end token's -0.5 left out. The
  // empty range {1, 1} still gets a row, with zeros in its first three columns.
  auto features = LogisticRegressorQualityEstimator::extractFeatures({{0, 1}, {1, 1}, {1, 3}}, p);
  ASSERT_EQ(features.rows, 3u);
  ASSERT_EQ(features.columns, 4u);
  const float mean = -6.0f / 3.0f;
  EXPECT_EQ(features.values, (std::vector<float>{-1, -1, 1, mean, 0, 0, 0, mean, -2.5f, -3, 2, mean}));
  EXPECT_EQ(LogisticRegressorQualityEstimator::extractFeatures({}, p).rows, 0u);
  // With no token in any range the overall mean has no divisor, so the result has no rows, even
  // though a range was given.
  EXPECT_EQ(LogisticRegressorQualityEstimator::extractFeatures({{0, 0}}, p).rows, 0u);
}

}  // namespace
