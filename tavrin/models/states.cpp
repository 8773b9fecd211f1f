/*
 * Builds a new decoder state for the surviving hypotheses, picking layer states by hypothesis
 * index and encoder states by batch index.
 */
#include "tavrin/models/states.h"

#include "tavrin/common/new_shared.h"
#include "tavrin/graph/expression_operators.h"

namespace tavrin {

std::shared_ptr<EncoderState> EncoderState::select(const std::vector<std::uint32_t>& batchIndices) const {
  auto selected =
      newShared<EncoderState>(index_select(context_, -2, batchIndices), index_select(mask_, -2, batchIndices), batch_);
  // Records one step back only: after two selects the entries index the batch axis of the
  // intermediate context, not the first one.
  selected->selectedFrom_ = context_.get();
  selected->selectedEntries_ = batchIndices;
  return selected;
}

std::vector<std::shared_ptr<EncoderState>> DecoderState::selectEncoderStates(
    const std::vector<std::uint32_t>& batchIndices) const {
  std::vector<std::shared_ptr<EncoderState>> selected;
  selected.reserve(encStates_.size());
  for(const auto& es : encStates_) {
    // Equal length is taken to mean nothing was dropped, so the indices must not be a mere
    // reordering. With 4 entries, {0, 2} narrows to 2, while {0, 1, 2, 3} shares the state along
    // with its earlier selection record.
    if(static_cast<std::size_t>(es->getContext()->shape()[-2]) == batchIndices.size())
      selected.push_back(es);
    else
      selected.push_back(es->select(batchIndices));
  }
  return selected;
}

std::shared_ptr<DecoderState> DecoderState::select(const std::vector<std::uint32_t>& hypIndices,
                                                   const std::vector<std::uint32_t>& batchIndices, int beamSize) const {
  auto selected = newShared<DecoderState>(states_.select(hypIndices, beamSize, /*batchMajor=*/false), logProbs_,
                                          selectEncoderStates(batchIndices), batch_);
  // A new state starts at position 0, so the count must be carried over. The scores above are
  // passed on without being narrowed.
  selected->setTargetPosition(targetPosition_);
  return selected;
}

std::shared_ptr<DecoderState> TransformerState::select(const std::vector<std::uint32_t>& hypIndices,
                                                       const std::vector<std::uint32_t>& batchIndices,
                                                       int beamSize) const {
  // Must create a TransformerState again: a plain DecoderState would treat the batch-major layer
  // states as beam-major at the next select.
  auto selected = newShared<TransformerState>(states_.select(hypIndices, beamSize, /*batchMajor=*/true), logProbs_,
                                              selectEncoderStates(batchIndices), batch_);
  selected->setTargetPosition(targetPosition_);
  return selected;
}

}  // namespace tavrin
