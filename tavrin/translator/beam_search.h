#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tavrin/data/corpus_base.h"
#include "tavrin/translator/history.h"
#include "tavrin/translator/scorers.h"

namespace tavrin {

class FactoredVocab;

class ExpressionGraph;
class Options;
class Vocab;

/// The decoder's search: translates one batch with an ensemble of scorers into one history per
/// sentence. Built for one batch on one worker thread, with that worker's graph and scorers.
class BeamSearch {
public:
  /// Reads "beam-size" (required).
  BeamSearch(std::shared_ptr<Options> options, const std::vector<std::shared_ptr<Scorer>>& scorers,
             std::shared_ptr<const Vocab> targetVocab);

  /// The histories of the batch's sentences, in batch order.
  Histories search(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<data::CorpusBatch> batch);

  /// The score of a path that must not be extended: the lowest finite float.
  static constexpr float INVALID_PATH_SCORE = -3.4028234663852886e38f;

private:
  Beams toHyps(const std::vector<unsigned>& keys, const std::vector<float>& pathScores, std::size_t nBeam,
               std::size_t vocabSize, const Beams& beams, const std::vector<std::shared_ptr<ScorerState>>& states,
               const std::shared_ptr<data::CorpusBatch>& batch, const std::shared_ptr<FactoredVocab>& factored,
               std::size_t group, const std::vector<bool>& emptySource,
               const std::vector<std::uint32_t>& positionMap) const;
  Beams dropFinished(const Beams& beams, const std::vector<bool>& atLimit,
                     std::vector<std::uint32_t>& positionMap) const;

  std::shared_ptr<Options> options_;
  std::vector<std::shared_ptr<Scorer>> scorers_;
  std::size_t beamSize_;
  std::shared_ptr<const Vocab> targetVocab_;
};

}  // namespace tavrin
