#include "tavrin/data/corpus_base.h"

#include "tavrin/data/vocab.h"

namespace tavrin::data {

SubBatch::SubBatch(std::size_t size, std::size_t width, const std::shared_ptr<Vocab>& vocab)
    : indices_(size * width, vocab ? vocab->getEosId() : Word::fromWordIndex(0)),
      mask_(size * width, 0.0f),
      size_(size),
      width_(width),
      vocab_(vocab) {}

}  // namespace tavrin::data
