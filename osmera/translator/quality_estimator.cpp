/*
 * Scores translated words and sentences from the log-probabilities of their tokens. Both
 * estimators first group tokens into words, then score each word, by a plain mean or by a
 * regression over features, and average the word scores into the sentence score. The regression's
 * parameters come from a binary buffer that is checked before any value is used. Word ranges are
 * half-open and count tokens from the start of the sentence, so they index the log-probabilities
 * directly.
 */
#include "osmera/translator/quality_estimator.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "osmera/translator/byte_array_util.h"
#include "tavrin/common/logging.h"

namespace tavrin::osmera {

namespace {

constexpr std::uint64_t kQualityMagic = 0x78cc336f1d54b180ull;

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Assembles the value from the highest byte down, so the buffer is read as little-endian whatever
// the host's byte order. Bytes 01 02 followed by six zeros give 0x0201, or 513. The cast to
// unsigned char keeps bytes above 0x7f from being sign-extended over the higher bits.
std::uint64_t readU64(const char* p) {
  std::uint64_t v = 0;
  for(int i = 7; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

float readF32(const char* p) {
  std::uint32_t bits = 0;
  for(int i = 3; i >= 0; --i)
    bits = (bits << 8) | static_cast<unsigned char>(p[i]);
  float v;
  // Copying the bits reinterprets them without an aliasing violation: 0x3F800000 becomes 1.0.
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// Each word weighs the same, however many tokens it has. A one-token word at -1 and a three-token
// word at -0.2 give -0.6, while the mean over tokens would be -0.4.
float meanOfScores(const std::vector<float>& scores) {
  float sum = 0;
  for(float s : scores)
    sum += s;
  return sum / static_cast<float>(scores.size());
}

}  // namespace

std::vector<TokenRange> groupSubwordsIntoWords(const std::vector<float>& logProbs, const SpannedText& target,
                                               std::size_t sentenceIndex) {
  std::vector<TokenRange> words;
  const std::size_t n = logProbs.size();
  // With fewer than two entries there is nothing besides the end-of-sentence token, so no word
  // exists.
  if(n < 2 || target.numTokens(sentenceIndex) == 0)
    return words;
  // The entry at the gap index belongs to the text before the sentence; the sentence's first token
  // is the one after it.
  const std::uint64_t first = target.index.gaps[sentenceIndex] + 1;
  std::uint64_t begin = 0;
  // Stops before the last entry, the end-of-sentence token. For "Hel", "lo", " wor", "ld" and that
  // token, n is 5: the space at t = 2 closes {0, 2}, and the push after the loop adds {2, 4}.
  for(std::size_t t = 0; t + 1 < n; ++t) {
    const std::uint64_t pos = target.index.tokenStarts.at(first + t);
    if(pos >= target.text.size())
      throw std::out_of_range("invalid string position");
    // A leading space on the first token starts the first word there rather than an empty one.
    if(t > 0 && isAsciiSpace(target.text[pos])) {
      words.push_back({begin, t});
      begin = t;
    }
  }
  words.push_back({begin, n - 1});
  return words;
}

SentenceQuality UnsupervisedQualityEstimator::computeSentenceQuality(const std::vector<float>& logProbs,
                                                                     const SpannedText& target,
                                                                     std::size_t sentenceIndex) const {
  SentenceQuality quality;
  quality.wordRanges = groupSubwordsIntoWords(logProbs, target, sentenceIndex);
  for(const TokenRange& word : quality.wordRanges) {
    float sum = 0;
    for(std::uint64_t k = word.begin; k < word.end; ++k)
      sum += logProbs[k];
    // The grouping never yields an empty range, so the divisor is at least one.
    quality.wordScores.push_back(sum / static_cast<float>(word.end - word.begin));
  }
  quality.sentenceScore = meanOfScores(quality.wordScores);
  return quality;
}

LogisticRegressorQualityEstimator::LogisticRegressorQualityEstimator(const Array& stds, const Array& means,
                                                                     const Array& coefficients, float intercept)
    : stds_(stds), means_(means), coefficients_(coefficients), intercept_(intercept) {
  // Folds the standardisation into the weights, so that c * (x - m) / s becomes (c / s) * x - (c /
  // s) * m. With s = 2, m = 3 and c = 4 the scaled weight is 2 and the offset 6; x = 5 then gives
  // 10 - 6 = 4, the same as 4 * (5 - 3) / 2. No deviation may be zero.
  for(std::size_t i = 0; i < 4; ++i) {
    scaledCoefficients_[i] = coefficients_[i] / stds_[i];
    meanOffset_ = scaledCoefficients_[i] * means_[i] + meanOffset_;
  }
}

// The layout is an 8-byte magic, an 8-byte feature count n, then 4-byte floats: n deviations, n
// means, n coefficients and one intercept. That makes 20 + 12 * n bytes, or 68 for the four
// features accepted here.
LogisticRegressorQualityEstimator LogisticRegressorQualityEstimator::fromAlignedMemory(const AlignedVector& buffer) {
  LOG(info, "[data] Loading Quality Estimator model from buffer");
  const char* p = buffer.begin();
  const std::uint64_t size = buffer.size();
  // Must come first, as the two header reads below touch 16 bytes.
  ABORT_IF(size < 16, "Quality estimation file too small");
  ABORT_IF(readU64(p) != kQualityMagic, "Incorrect magic bytes for quality estimation file");
  const std::uint64_t dims = readU64(p + 8);
  ABORT_IF(dims == 0, "The number of lr parameter dimension cannot be equal or less than zero");
  // The expected size cannot wrap for any count that could match a block in memory.
  const std::uint64_t expected = dims > (std::numeric_limits<std::uint64_t>::max() - 20) / 12
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : 20 + 12 * dims;
  ABORT_IF(size != expected, "QE header claims file size should be {} bytes but file is {} bytes", expected, size);
  ABORT_IF(dims != 4, "Quality estimation file has {} features, expected 4", dims);
  Array stds, means, coefficients;
  const char* values = p + 16;
  for(std::size_t i = 0; i < 4; ++i) {
    stds[i] = readF32(values + 4 * i);
    // The constructor divides by each deviation, so a zero or non-finite one is refused here.
    ABORT_IF(stds[i] == 0.0f || !std::isfinite(stds[i]), "Invalid stds");
    means[i] = readF32(values + 4 * (4 + i));
    coefficients[i] = readF32(values + 4 * (8 + i));
  }
  return LogisticRegressorQualityEstimator(stds, means, coefficients, readF32(values + 4 * 12));
}

FeatureMatrix LogisticRegressorQualityEstimator::extractFeatures(const std::vector<TokenRange>& words,
                                                                 const std::vector<float>& logProbs) {
  FeatureMatrix features;
  if(words.empty())
    return features;
  features.rows = words.size();
  features.columns = 4;
  features.values.assign(features.rows * 4, 0.0f);
  float total = 0;
  std::size_t count = 0;
  for(std::size_t r = 0; r < words.size(); ++r) {
    const TokenRange& word = words[r];
    // An empty range keeps zeros in its first three columns and adds nothing to the totals.
    if(word.end <= word.begin)
      continue;
    float sum = 0;
    float smallest = std::numeric_limits<float>::max();
    for(std::uint64_t k = word.begin; k < word.end; ++k) {
      sum += logProbs[k];
      if(logProbs[k] < smallest)
        smallest = logProbs[k];
      total += logProbs[k];
      ++count;
    }
    float* row = &features.values[r * 4];
    // The column order must match that of the means, deviations and coefficients in the model.
    row[0] = sum / static_cast<float>(word.end - word.begin);
    row[1] = smallest;
    row[2] = static_cast<float>(word.end - word.begin);
  }
  if(count == 0)
    return FeatureMatrix();
  // For adjoining words that start at token 0, the last end equals the token count.
  // Log-probabilities -0.5, -1.5 and -1 in words {0, 2} and {2, 3} give a mean of -3 / 3 = -1, and
  // a first row of -1, -1.5, 2, -1.
  const float sentenceMean = total / static_cast<float>(words.back().end);
  for(std::size_t r = 0; r < features.rows; ++r)
    features.values[r * 4 + 3] = sentenceMean;
  return features;
}

std::vector<float> LogisticRegressorQualityEstimator::predict(const FeatureMatrix& features) const {
  std::vector<float> scores;
  scores.reserve(features.rows);
  for(std::size_t r = 0; r < features.rows; ++r) {
    float dot = 0;
    for(std::size_t c = 0; c < features.columns && c < 4; ++c)
      dot += scaledCoefficients_[c] * features.values[r * features.columns + c];
    const float z = (dot - meanOffset_) + intercept_;
    // A larger z gives a lower score: z = 0 yields log(0.5), about -0.69, and a strongly negative
    // z approaches 0.
    scores.push_back(std::log(1.0f - 1.0f / (std::exp(-z) + 1.0f)));
  }
  return scores;
}

SentenceQuality LogisticRegressorQualityEstimator::computeSentenceQuality(const std::vector<float>& logProbs,
                                                                          const SpannedText& target,
                                                                          std::size_t sentenceIndex) const {
  SentenceQuality quality;
  quality.wordRanges = groupSubwordsIntoWords(logProbs, target, sentenceIndex);
  quality.wordScores = predict(extractFeatures(quality.wordRanges, logProbs));
  quality.sentenceScore = meanOfScores(quality.wordScores);
  return quality;
}

std::shared_ptr<QualityEstimator> createQualityEstimator(const AlignedVector& bytes) {
  // Only an empty buffer selects the unsupervised estimator; a malformed one aborts in the loader
  // instead of falling back.
  if(!bytes.empty())
    return std::make_shared<LogisticRegressorQualityEstimator>(
        LogisticRegressorQualityEstimator::fromAlignedMemory(bytes));
  return std::make_shared<UnsupervisedQualityEstimator>();
}

}  // namespace tavrin::osmera
