#pragma once

#include <cstddef>
#include <memory>
#include <tuple>
#include <vector>

#include "tavrin/translator/hypothesis.h"

namespace tavrin {

/// Target words, the final hypothesis and its normalised score.
using NBestEntry = std::tuple<Words, HypothesisPtr, float>;
/// Entries best first.
using NBestList = std::vector<NBestEntry>;

/// The finished hypotheses of one sentence's search, ordered by normalised score, and the number
/// of steps recorded. Only the finished ones are held (each holds its path): a hypothesis that
/// left the beam unfinished goes as soon as no later one extends it, so that a sentence waiting
/// for the rest of its request, or kept by the cache, holds a few paths rather than every beam of
/// its search. Written by one search, then read-only: the reading operations are safe for
/// several threads at once.
class History {
public:
  History(std::size_t sentenceId, float normalize, float wordPenalty)
      : sentenceId_(sentenceId), normalize_(normalize), wordPenalty_(wordPenalty) {}

  /// Records a step's beam; its hypotheses ending in `eos` (all of them when `last`) become final.
  void add(const Beam& beam, Word eos, bool last = false);

  /// The number of recorded steps, the start beam included.
  std::size_t size() const { return steps_; }
  std::size_t getSentenceId() const { return sentenceId_; }

  float lengthPenalty(std::size_t length) const;
  float totalWordPenalty(std::size_t length) const { return wordPenalty_ * static_cast<float>(length); }

  /// The heap bytes this history holds (itself, its finished hypotheses and their paths, each
  /// hypothesis once), with each block's allocator overhead; a hypothesis shared with another
  /// history counts here too.
  std::size_t memoryBytes() const;

  /// At most n final entries, best first.
  NBestList nBestList(std::size_t n) const;
  /// The best final entry; fatal when there is none.
  NBestEntry top() const;

private:
  struct Final {
    HypothesisPtr hypothesis;
    float score;
  };
  // The heap's order: the normalised score alone, so equal scores never pass each other.
  static bool lowerScore(const Final& a, const Final& b);

  std::size_t steps_ = 0;
  std::vector<Final> finals_;  // a max-heap on score
  std::size_t sentenceId_;
  float normalize_;
  float wordPenalty_;
};

/// One history per sentence of a batch, in batch order.
using Histories = std::vector<std::shared_ptr<History>>;

}  // namespace tavrin
