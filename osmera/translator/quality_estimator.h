#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include "osmera/translator/response.h"

namespace tavrin {
class History;
}

namespace tavrin::osmera {

class AlignedVector;

/// A model's scorer of translated words and sentences. Only read after construction: any number
/// of threads may estimate at once.
class QualityEstimator {
public:
  virtual ~QualityEstimator() = default;

  /// Appends one SentenceQuality per translation (in order) to the response, whose target must
  /// be built. Fatal for a history without hypotheses.
  void estimateQuality(const std::vector<std::shared_ptr<History>>& translations, Response& response) const;

  /// The quality of sentence i of the target from its per-token log-probabilities.
  virtual SentenceQuality computeSentenceQuality(const std::vector<float>& logProbs, const SpannedText& target,
                                                 std::size_t sentenceIndex) const = 0;
};

/// Scores a word by the mean log-probability of its tokens.
class UnsupervisedQualityEstimator : public QualityEstimator {
public:
  SentenceQuality computeSentenceQuality(const std::vector<float>& logProbs, const SpannedText& target,
                                         std::size_t sentenceIndex) const override;
};

/// Rows of word features, stored row by row.
struct FeatureMatrix {
  std::size_t rows = 0;
  std::size_t columns = 0;
  std::vector<float> values;
};

/// Scores a word with a logistic regression over four features of its tokens' log-probabilities.
class LogisticRegressorQualityEstimator : public QualityEstimator {
public:
  using Array = std::array<float, 4>;

  /// Standardisation (stds, means), coefficients and intercept; derives the scaled terms.
  LogisticRegressorQualityEstimator(const Array& stds, const Array& means, const Array& coefficients, float intercept);

  /// Reads a quality-estimation model file from memory; fatal checks on a malformed one.
  static LogisticRegressorQualityEstimator fromAlignedMemory(const AlignedVector& buffer);

  /// Per word: mean and minimum of its tokens' log-probabilities, its token count, and the
  /// sentence's mean; 0 x 0 when there is no word or no token.
  static FeatureMatrix extractFeatures(const std::vector<TokenRange>& words, const std::vector<float>& logProbs);

  /// One score per feature row: the log of one minus the logistic of the regression.
  std::vector<float> predict(const FeatureMatrix& features) const;

  SentenceQuality computeSentenceQuality(const std::vector<float>& logProbs, const SpannedText& target,
                                         std::size_t sentenceIndex) const override;

private:
  Array stds_;
  Array means_;
  Array coefficients_;
  float intercept_;
  Array scaledCoefficients_;
  float meanOffset_ = 0;
};

/// The words of target sentence i as token ranges: a word starts at each token that begins with
/// ASCII white space; the end-of-sentence token is left out.
std::vector<TokenRange> groupSubwordsIntoWords(const std::vector<float>& logProbs, const SpannedText& target,
                                               std::size_t sentenceIndex);

/// The logistic estimator for a quality file's bytes, else the unsupervised one.
std::shared_ptr<QualityEstimator> createQualityEstimator(const AlignedVector& bytes);

}  // namespace tavrin::osmera
