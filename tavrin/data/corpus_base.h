#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "tavrin/data/vocab_base.h"

namespace tavrin {
class Vocab;
}

namespace tavrin::data {

/// One input stream of a batch: word ids of several sentences padded to the longest, position
/// major (sentence i, position k at i + k * size), and a mask of 1 for words and 0 for padding.
/// Filled by one builder, then only read.
class SubBatch {
public:
  /// size * width ids, all the vocabulary's end-of-sentence id (index 0 without one), mask 0.
  SubBatch(std::size_t size, std::size_t width, const std::shared_ptr<Vocab>& vocab);

  Words& wordIds() { return indices_; }
  const Words& wordIds() const { return indices_; }
  std::vector<float>& mask() { return mask_; }
  const std::vector<float>& mask() const { return mask_; }

  /// Number of sentences.
  std::size_t sentences() const { return size_; }
  /// Number of word positions (the longest sentence).
  std::size_t width() const { return width_; }
  /// Number of real words, as the builder set it.
  std::size_t words() const { return words_; }
  const std::shared_ptr<Vocab>& vocab() const { return vocab_; }

  void setWords(std::size_t words) { words_ = words; }

  /// Where sentence `sentence`, position `position` sits in the id and mask lists.
  std::size_t indexOf(std::size_t sentence, std::size_t position) const { return sentence + position * size_; }
  static std::size_t indexOf(std::size_t sentence, std::size_t position, std::size_t size) {
    return sentence + position * size;
  }

private:
  Words indices_;
  std::vector<float> mask_;
  std::size_t size_;
  std::size_t width_;
  std::size_t words_ = 0;
  std::shared_ptr<Vocab> vocab_;
};

}  // namespace tavrin::data
