#include "tavrin/translator/history.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "tavrin/common/logging.h"

namespace tavrin {

namespace {

// Walks from a hypothesis back to the start hypothesis, calling f on each one that has a
// predecessor. Raw pointers: the walk holds the leaf, which holds the path, and copying handles
// would only touch shared counts.
template <class F>
void walkBack(const Hypothesis* h, F&& f) {
  for(; h->getPredecessor(); h = h->getPredecessor().get())
    f(*h);
}

}  // namespace

Words Hypothesis::wordsAlongPath() const {
  Words words;
  walkBack(this, [&](const Hypothesis& h) { words.push_back(h.getWord()); });
  std::reverse(words.begin(), words.end());
  return words;
}

std::vector<float> Hypothesis::wordScoresAlongPath() const {
  std::vector<float> scores;
  walkBack(this, [&](const Hypothesis& h) { scores.push_back(h.getPathScore() - h.getPredecessor()->getPathScore()); });
  std::reverse(scores.begin(), scores.end());
  return scores;
}

std::vector<std::vector<float>> Hypothesis::alignmentsAlongPath() const {
  std::vector<std::vector<float>> alignments;
  walkBack(this, [&](const Hypothesis& h) { alignments.push_back(h.getAlignment()); });
  std::reverse(alignments.begin(), alignments.end());
  return alignments;
}

bool History::lowerScore(const Final& a, const Final& b) {
  return a.score < b.score;
}

float History::lengthPenalty(std::size_t length) const {
  return std::pow(static_cast<float>(length), normalize_);
}

void History::add(const Beam& beam, Word eos, bool last) {
  if(!beam.empty() && beam.back()->getPredecessor()) {
    for(std::size_t j = 0; j < beam.size(); ++j) {
      if(beam[j]->getWord() == eos || last) {
        const std::size_t length = size();
        const float score =
            (beam[j]->getPathScore() - wordPenalty_ * static_cast<float>(length)) / lengthPenalty(length);
        finals_.push_back({beam[j], score});
        std::push_heap(finals_.begin(), finals_.end(), lowerScore);
      }
    }
  }
  ++steps_;
}

NBestList History::nBestList(std::size_t n) const {
  NBestList list;
  std::vector<Final> heap = finals_;
  while(list.size() < n && !heap.empty()) {
    const Final& best = heap.front();
    list.emplace_back(best.hypothesis->wordsAlongPath(), best.hypothesis, best.score);
    std::pop_heap(heap.begin(), heap.end(), lowerScore);
    heap.pop_back();
  }
  return list;
}

NBestEntry History::top() const {
  ABORT_IF(finals_.empty(), "No hypotheses in n-best list??");
  // The heap's front: what nBestList(1) gives, without copying the heap.
  const Final& best = finals_.front();
  return {best.hypothesis->wordsAlongPath(), best.hypothesis, best.score};
}

std::size_t History::memoryBytes() const {
  // What a general-purpose allocator adds to each block: its header, rounded.
  constexpr std::size_t kBlock = 16;
  auto vectorBytes = [](std::size_t capacity, std::size_t element) {
    return capacity == 0 ? 0 : capacity * element + kBlock;
  };
  std::size_t bytes = sizeof(History) + kBlock + vectorBytes(finals_.capacity(), sizeof(Final));
  // Paths share their beginnings: each hypothesis counts once.
  std::unordered_set<const Hypothesis*> counted;
  for(const Final& final : finals_)
    for(const Hypothesis* h = final.hypothesis.get(); h && counted.insert(h).second; h = h->getPredecessor().get())
      bytes += sizeof(Hypothesis) + kBlock + vectorBytes(h->getAlignment().capacity(), sizeof(float))
               + vectorBytes(h->getScorerScores().capacity(), sizeof(float));
  return bytes;
}

}  // namespace tavrin
