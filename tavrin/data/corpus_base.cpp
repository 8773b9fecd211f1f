#include "tavrin/data/corpus_base.h"

#include "tavrin/common/logging.h"
#include "tavrin/data/vocab.h"

namespace tavrin::data {

SubBatch::SubBatch(std::size_t size, std::size_t width, const std::shared_ptr<Vocab>& vocab)
    : indices_(size * width, vocab ? vocab->getEosId() : Word::fromWordIndex(0)),
      mask_(size * width, 0.0f),
      size_(size),
      width_(width),
      vocab_(vocab) {}

const std::shared_ptr<SubBatch>& CorpusBatch::operator[](std::size_t stream) const {
  ABORT_IF(stream >= subBatches_.size(), "Batch has no stream {} (it has {})", stream, subBatches_.size());
  return subBatches_[stream];
}

std::size_t CorpusBatch::wordCount(int stream) const {
  const int n = static_cast<int>(subBatches_.size());
  const int i = stream < 0 ? n + stream : stream;
  ABORT_IF(i < 0 || i >= n, "Batch has no stream {} (it has {})", stream, n);
  return subBatches_[i]->words();
}

}  // namespace tavrin::data
