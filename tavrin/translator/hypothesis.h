#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tavrin/common/intrusive_ptr.h"
#include "tavrin/data/vocab_base.h"

namespace tavrin {

class Hypothesis;
/// A counted handle of a hypothesis; the count is atomic, so finished histories can be read by
/// several threads at once.
using HypothesisPtr = IntrusivePtr<Hypothesis>;

/// One node of the search tree: a word appended to a predecessor, with the path's score. Never
/// changed once the search has placed it in a beam; safe to read from several threads.
class Hypothesis {
public:
  /// The start hypothesis: no predecessor, word index 0, score 0.
  Hypothesis() : word_(Word::fromWordIndex(0)) {}
  /// A hypothesis appending `word` to the predecessor at `backPointer` of the previous beam.
  Hypothesis(const HypothesisPtr& predecessor, Word word, std::size_t backPointer, float pathScore)
      : predecessor_(predecessor), backPointer_(backPointer), word_(word), pathScore_(pathScore) {}

  Hypothesis(const Hypothesis&) = delete;
  Hypothesis& operator=(const Hypothesis&) = delete;

  /// A new hypothesis behind a handle.
  static HypothesisPtr create(const HypothesisPtr& predecessor, Word word, std::size_t backPointer, float pathScore) {
    return HypothesisPtr(new Hypothesis(predecessor, word, backPointer, pathScore));
  }

  const HypothesisPtr& getPredecessor() const { return predecessor_; }
  std::size_t getBackPointer() const { return backPointer_; }
  Word getWord() const { return word_; }
  float getPathScore() const { return pathScore_; }

  /// One accumulated, unweighted log-probability per scorer (empty unless n-best is on).
  const std::vector<float>& getScorerScores() const { return scorerScores_; }
  void setScorerScores(const std::vector<float>& scores) { scorerScores_ = scores; }

  /// The soft alignment of this word over the real source positions (empty when off).
  const std::vector<float>& getAlignment() const { return alignment_; }
  void setAlignment(const std::vector<float>& alignment) { alignment_ = alignment; }

  /// The words from the first after the start hypothesis to this one.
  Words wordsAlongPath() const;
  /// Per word of the path, the score it added to the path.
  std::vector<float> wordScoresAlongPath() const;
  /// Per word of the path, its soft alignment.
  std::vector<std::vector<float>> alignmentsAlongPath() const;

private:
  friend void intrusivePtrAddRef(Hypothesis* h) { h->referenceCount_.fetch_add(1, std::memory_order_relaxed); }
  friend void intrusivePtrRelease(Hypothesis* h) {
    if(h->referenceCount_.fetch_sub(1, std::memory_order_acq_rel) == 1)
      delete h;
  }
  friend std::size_t intrusivePtrUseCount(const Hypothesis* h) {
    return h->referenceCount_.load(std::memory_order_relaxed);
  }

  HypothesisPtr predecessor_;
  std::size_t backPointer_ = 0;
  Word word_;
  float pathScore_ = 0.0f;
  std::vector<float> scorerScores_;
  std::vector<float> alignment_;
  std::atomic<std::size_t> referenceCount_{0};
};

/// The hypotheses of one sentence at one step.
using Beam = std::vector<HypothesisPtr>;
/// One beam per sentence of a batch.
using Beams = std::vector<Beam>;

}  // namespace tavrin
