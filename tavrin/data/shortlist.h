#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "tavrin/data/vocab_base.h"

namespace tavrin::data {

/// The target word ids one batch is restricted to, ascending without duplicates. Built once,
/// shared, never changed: read by several threads without lock.
class Shortlist {
public:
  /// Takes a copy of the ascending, duplicate-free ids.
  explicit Shortlist(const std::vector<WordIndex>& indices) : indices_(indices) {}
  virtual ~Shortlist() = default;

  /// The ordered id list.
  const std::vector<WordIndex>& indices() const { return indices_; }
  /// The id at a position below the list's length.
  WordIndex wordAt(std::size_t position) const { return indices_[position]; }
  /// The position of an id, or 4294967295 when the list does not hold it.
  WordIndex findPosition(WordIndex word) const;

private:
  std::vector<WordIndex> indices_;
};

class CorpusBatch;

/// Makes the shortlist of a batch; generating does not change the generator.
class ShortlistGenerator {
public:
  virtual ~ShortlistGenerator() = default;
  /// The shortlist of the batch's target words.
  virtual std::shared_ptr<Shortlist> generate(std::shared_ptr<CorpusBatch> batch) const = 0;
};

}  // namespace tavrin::data
