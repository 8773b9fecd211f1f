#pragma once

#include <cstddef>
#include <memory>
#include <utility>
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

  /// Cuts the first min(size, sizeLimit) sentences into n pieces of ceil(total / n) sentences,
  /// each only as wide as its longest sentence; fatal for an empty sub-batch.
  std::vector<std::shared_ptr<SubBatch>> split(std::size_t n, std::size_t sizeLimit) const;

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

/// A batch of sentences as the engine passes it around, with the sentence ids its builder sets.
class Batch {
public:
  virtual ~Batch() = default;

  /// The number of sentences.
  virtual std::size_t sentenceCount() const = 0;
  /// The real words of a stream (negative counts from the back).
  virtual std::size_t wordCount(int /*stream*/) const { return 0; }
  /// The width of the first stream.
  virtual std::size_t maxLength() const { return 0; }
  virtual std::size_t targetSentenceCount() const { return 0; }
  virtual std::size_t targetWordCount() const { return 0; }
  virtual std::size_t targetMaxLength() const { return 0; }
  /// Writes the batch to standard output, words as ids or texts.
  virtual void print(bool /*printIndices*/ = false) const {}
  /// Cuts the batch into n pieces, leaving out the sentences beyond the size limit.
  virtual std::vector<std::shared_ptr<Batch>> split(std::size_t n, std::size_t sizeLimit) = 0;
  virtual void setGuidedAlignment(std::vector<float>&& alignment) = 0;
  virtual void setDataWeights(const std::vector<float>& weights) = 0;

  const std::vector<std::size_t>& getSentenceIds() const { return sentenceIds_; }
  void setSentenceIds(const std::vector<std::size_t>& ids) { sentenceIds_ = ids; }

protected:
  std::vector<std::size_t> sentenceIds_;
};

/// The sub-batches of every input stream of one batch (the source first, the target last),
/// with optional guided-alignment and data-weight lists. Filled once, then only read; one thread.
class CorpusBatch : public Batch {
public:
  /// Copies the list of shared sub-batches.
  explicit CorpusBatch(const std::vector<std::shared_ptr<SubBatch>>& subBatches) : subBatches_(subBatches) {}

  /// The sub-batch of a stream; fatal past the last stream.
  const std::shared_ptr<SubBatch>& operator[](std::size_t stream) const;
  const std::shared_ptr<SubBatch>& front() const { return (*this)[0]; }
  const std::shared_ptr<SubBatch>& back() const { return (*this)[subBatches_.size() - 1]; }
  std::size_t streamCount() const { return subBatches_.size(); }

  std::size_t sentenceCount() const override { return front()->sentences(); }
  std::size_t wordCount(int stream) const override;
  std::size_t maxLength() const override { return front()->width(); }
  std::size_t targetSentenceCount() const override { return back()->sentences(); }
  std::size_t targetWordCount() const override { return back()->words(); }
  std::size_t targetMaxLength() const override { return back()->width(); }
  void print(bool printIndices = false) const override;
  std::vector<std::shared_ptr<Batch>> split(std::size_t n, std::size_t sizeLimit) override;

  const std::vector<float>& getGuidedAlignment() const { return guidedAlignment_; }
  void setGuidedAlignment(std::vector<float>&& alignment) override {
    if(&alignment != &guidedAlignment_)
      guidedAlignment_ = std::move(alignment);
  }
  const std::vector<float>& getDataWeights() const { return dataWeights_; }
  void setDataWeights(const std::vector<float>& weights) override { dataWeights_ = weights; }

private:
  std::vector<std::shared_ptr<SubBatch>> subBatches_;
  std::vector<float> guidedAlignment_;
  std::vector<float> dataWeights_;
};

}  // namespace tavrin::data
