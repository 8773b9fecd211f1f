/*
 * Creates padded sentence batches and cuts them into smaller ones. Each SubBatch holds one stream,
 * and CorpusBatch splits its streams one by one, then regroups the pieces so that every new batch
 * gets the matching piece of each stream. A running sentence offset then selects the sentence ids,
 * guided alignment and data weights that belong to each new batch. The pieces are copies, so the
 * batch being split keeps its contents.
 */
#include "tavrin/data/corpus_base.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "tavrin/common/logging.h"
#include "tavrin/data/vocab.h"

namespace tavrin::data {

// The lists are sized from the parameters because size_ and width_ are declared after them and are
// not set yet at that point.
SubBatch::SubBatch(std::size_t size, std::size_t width, const std::shared_ptr<Vocab>& vocab)
    : indices_(size * width, vocab ? vocab->getEosId() : Word::fromWordIndex(0)),
      mask_(size * width, 0.0f),
      size_(size),
      width_(width),
      vocab_(vocab) {}

std::vector<std::shared_ptr<SubBatch>> SubBatch::split(std::size_t n, std::size_t sizeLimit) const {
  ABORT_IF(size_ == 0, "Encountered sub-batch size of 0");
  ABORT_IF(n == 0, "Cannot split a sub-batch into 0 pieces");
  const std::size_t total = std::min(size_, sizeLimit);
  // Rounding up may give fewer than n pieces: 10 sentences in 4 parts give a size of 3 and pieces
  // of 3, 3, 3 and 1, but 5 sentences in 4 parts give a size of 2 and just 2, 2 and 1.
  const auto pieceSize = static_cast<std::size_t>(std::ceil(static_cast<float>(total) / static_cast<float>(n)));
  std::vector<std::shared_ptr<SubBatch>> pieces;
  // Reached with a sizeLimit of 0: no sentence is left to hand out, so the list is empty.
  if(pieceSize == 0)
    return pieces;
  for(std::size_t p = 0; p < total; p += pieceSize) {
    const std::size_t count = std::min(pieceSize, total - p);
    // Positions are visited in rising order, so the last one with a real word in some sentence
    // sets the width. A piece of pure padding gets width 0.
    std::size_t pieceWidth = 0;
    for(std::size_t k = 0; k < width_; ++k)
      for(std::size_t j = 0; j < count; ++j)
        if(mask_[indexOf(p + j, k)] != 0.0f)
          pieceWidth = k + 1;
    auto piece = std::make_shared<SubBatch>(count, pieceWidth, vocab_);
    std::size_t words = 0;
    for(std::size_t k = 0; k < pieceWidth; ++k) {
      for(std::size_t j = 0; j < count; ++j) {
        // Source and piece have different strides, so each index needs its own object's indexOf.
        // In a piece of 3 sentences cut at p = 3 from 10, sentence 1 at position 2 goes from 4 + 2
        // * 10 = 24 to 1 + 2 * 3 = 7.
        piece->indices_[piece->indexOf(j, k)] = indices_[indexOf(p + j, k)];
        piece->mask_[piece->indexOf(j, k)] = mask_[indexOf(p + j, k)];
        words += mask_[indexOf(p + j, k)] != 0.0f;
      }
    }
    piece->setWords(words);
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

const std::shared_ptr<SubBatch>& CorpusBatch::operator[](std::size_t stream) const {
  ABORT_IF(stream >= subBatches_.size(), "Batch has no stream {} (it has {})", stream, subBatches_.size());
  return subBatches_[stream];
}

std::size_t CorpusBatch::wordCount(int stream) const {
  const int n = static_cast<int>(subBatches_.size());
  // Negative streams count from the back: -1 with three streams is stream 2.
  const int i = stream < 0 ? n + stream : stream;
  ABORT_IF(i < 0 || i >= n, "Batch has no stream {} (it has {})", stream, n);
  return subBatches_[i]->words();
}

std::vector<std::shared_ptr<Batch>> CorpusBatch::split(std::size_t n, std::size_t sizeLimit) {
  ABORT_IF(sentenceCount() == 0, "Encoutered batch size of 0");
  std::vector<std::vector<std::shared_ptr<SubBatch>>> groups;
  for(const auto& sub : subBatches_) {
    auto pieces = sub->split(n, sizeLimit);
    // Turns pieces per stream into streams per piece. This relies on the streams having equal
    // sentence counts; only then does every group hold one piece of each stream, in stream order.
    if(groups.size() < pieces.size())
      groups.resize(pieces.size());
    for(std::size_t k = 0; k < pieces.size(); ++k)
      groups[k].push_back(std::move(pieces[k]));
  }

  // The lists of this batch are laid out with the old sizes, so reading them needs these as
  // strides even though the new batches are narrower.
  const std::size_t oldSize = sentenceCount();
  const std::size_t oldTargetWidth = back()->width();
  const std::size_t oldSourceWidth = front()->width();
  std::vector<std::shared_ptr<Batch>> batches;
  std::size_t pos = 0;
  for(auto& group : groups) {
    auto batch = std::make_shared<CorpusBatch>(group);
    const std::size_t size = batch->sentenceCount();
    if(!sentenceIds_.empty()) {
      // Having more ids than sentences used is fine, as a size limit drops the sentences at the
      // end.
      ABORT_IF(pos + size > sentenceIds_.size(), "Batch of {} sentences carries {} sentence ids", oldSize,
               sentenceIds_.size());
      batch->setSentenceIds({sentenceIds_.begin() + pos, sentenceIds_.begin() + pos + size});
    }
    if(!guidedAlignment_.empty()) {
      const std::size_t sourceWidth = batch->front()->width();
      const std::size_t targetWidth = batch->back()->width();
      ABORT_IF(guidedAlignment_.size() != oldSourceWidth * oldSize * oldTargetWidth,
               "Guided alignment of {} values for a batch of {} x {} x {}", guidedAlignment_.size(), oldSourceWidth,
               oldSize, oldTargetWidth);
      std::vector<float> alignment(sourceWidth * size * targetWidth, 0.0f);
      // The layout is source position, then sentence, then target position. With 10 sentences,
      // target width 5 and pos = 3, the value for s = 1, b = 0, t = 2 is read at 50 + 15 + 2 = 67.
      // Positions beyond the piece's widths are padding and are left behind.
      for(std::size_t s = 0; s < sourceWidth; ++s)
        for(std::size_t b = 0; b < size; ++b)
          for(std::size_t t = 0; t < targetWidth; ++t)
            alignment[s * size * targetWidth + b * targetWidth + t] =
                guidedAlignment_[s * oldSize * oldTargetWidth + (pos + b) * oldTargetWidth + t];
      batch->setGuidedAlignment(std::move(alignment));
    }
    if(!dataWeights_.empty()) {
      // As many weights as sentences means one per sentence; otherwise there is one per target
      // position and sentence, position major like the word ids.
      const std::size_t w = dataWeights_.size() == oldSize ? 1 : batch->back()->width();
      ABORT_IF(w > 1 && dataWeights_.size() != oldTargetWidth * oldSize,
               "Data weights of {} values for a batch of {} sentences and target width {}", dataWeights_.size(),
               oldSize, oldTargetWidth);
      std::vector<float> weights(w * size, 1.0f);
      for(std::size_t s = 0; s < w; ++s)
        for(std::size_t b = 0; b < size; ++b)
          weights[b + s * size] = dataWeights_[(pos + b) + s * oldSize];
      batch->setDataWeights(weights);
    }
    pos += size;
    batches.push_back(std::move(batch));
  }
  return batches;
}

void CorpusBatch::print(bool printIndices) const {
  std::cout << "batches: " << subBatches_.size() << std::endl;
  if(!sentenceIds_.empty()) {
    std::cout << "indices: ";
    for(std::size_t id : sentenceIds_)
      std::cout << id << " ";
    std::cout << std::endl;
  }
  for(std::size_t k = 0; k < subBatches_.size(); ++k) {
    const SubBatch& sub = *subBatches_[k];
    std::cout << "stream " << k << ": " << std::endl;
    // Each output row is one word position across the sentences, so a sentence reads downwards.
    for(std::size_t j = 0; j < sub.width(); ++j) {
      std::cout << "\t w: ";
      for(std::size_t i = 0; i < sub.sentences(); ++i) {
        const Word word = sub.wordIds()[sub.indexOf(i, j)];
        if(!sub.vocab() || printIndices)
          std::cout << word.toWordIndex() << " ";
        else
          std::cout << (*sub.vocab())[word] << " ";
      }
      std::cout << std::endl;
    }
  }
  if(!dataWeights_.empty()) {
    std::cout << "weights: ";
    for(float w : dataWeights_)
      std::cout << w << " ";
    std::cout << std::endl;
  }
}

}  // namespace tavrin::data
