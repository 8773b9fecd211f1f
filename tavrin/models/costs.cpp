/*
 * Turns a model's output on one batch into the losses that training minimizes. Each cost casts the
 * generic model and batch to the kinds it needs, runs the model to extend the graph, and adds
 * RationalLoss parts, each a loss node with its label count, to a multi-loss. The encoder-decoder
 * cost can add a guided-alignment part computed from the attention that the same decoder run left
 * behind. The classifier cost adds one part per head, and the rank cost builds a single margin
 * loss from three score tensors.
 */
#include "tavrin/models/costs.h"

#include <vector>

#include "tavrin/common/logging.h"
#include "tavrin/common/options.h"
#include "tavrin/data/corpus_base.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/expression_operators.h"
#include "tavrin/models/classifier.h"
#include "tavrin/models/encoder_decoder.h"
#include "tavrin/models/pooler.h"

namespace tavrin {

namespace {

// Where source position s, sentence b, target position t sits in the batch's alignment list.
std::size_t locateInGuidedAlignments(const data::CorpusBatch& batch, std::size_t s, std::size_t b, std::size_t t) {
  // The list runs over source position, then sentence, then target position, with the target
  // fastest. With 2 sentences and a target length of 3, s=1, b=0, t=2 gives (1 * 2 + 0) * 3 + 2 =
  // 8.
  return (s * batch.sentenceCount() + b) * batch.targetMaxLength() + t;
}

}  // namespace

// Attention axes are read from the end: target -1, sentences -2, source -3 and beam -4. The graph
// argument is unused because nodes are made from the attention node itself.
RationalLoss guidedAlignmentCost(std::shared_ptr<ExpressionGraph> /*graph*/, std::shared_ptr<data::CorpusBatch> batch,
                                 std::shared_ptr<Options> options, NodePtr attention) {
  const auto type = options->get<std::string>("guided-alignment-cost");
  const auto weight = options->get<float>("guided-alignment-weight");
  const Shape& shape = attention->shape();

  NodePtr loss;
  float labels = 0.f;
  if(type == "ce") {
    const int B = shape[-2], T = shape[-1], S = shape[-3];
    // A beam axis is accepted only with size 1, since the batch holds one alignment per sentence
    // and not one per hypothesis.
    ABORT_IF(shape.size() >= 4 && shape[-4] != 1, "Guided alignments with beam??");
    std::vector<float> alignment = batch->getGuidedAlignment();
    // These checks come before the loops because the loops index the alignment and the source mask
    // by the attention's sizes.
    ABORT_IF(alignment.size() != static_cast<std::size_t>(shape.elements()),
             "Attention-matrix and alignment shapes differ??");
    ABORT_IF(static_cast<std::size_t>(B) != batch->sentenceCount()
                 || static_cast<std::size_t>(T) != batch->targetMaxLength()
                 || static_cast<std::size_t>(S) != batch->front()->width(),
             "Attention-matrix and batch shapes differ??");
    const auto& srcMask = batch->front()->mask();
    for(int b = 0; b < B; ++b)
      for(int t = 0; t < T; ++t) {
        // Two source words marked 1 for one target word give a total of 2 and become 0.5 each. A
        // total of 0 means an unaligned target word: its zeros stay, which avoids a division by
        // zero and adds nothing to the loss.
        float total = 0.f;
        for(int s = 0; s < S; ++s) {
          const std::size_t flat = (static_cast<std::size_t>(s) * B + b) * T + t;
          ABORT_IF(flat != locateInGuidedAlignments(*batch, s, b, t),
                   "locate() and locateInGuidedAlignments() differ??");
          total += alignment[flat] * srcMask[data::SubBatch::indexOf(b, s, B)];
        }
        // Each target word's alignment becomes a distribution over its real source words.
        if(total != 0.f && total != 1.f)
          for(int s = 0; s < S; ++s)
            alignment[(static_cast<std::size_t>(s) * B + b) * T + t] /= total;
      }
    NodePtr aligned = constantOfSameShape(attention, inits::fromVector(alignment));
    // The small constant keeps the logarithm finite where attention is 0: log(1e-6) is about
    // -13.8. Flattening first makes the sum a single value for the whole batch.
    loss = negate(sum(flatten(multiply(aligned, log(addScalar(attention, 1e-6f)))), 0));
    // The count is of target words and not of matrix cells, so it can be at most sentences times
    // target length, which is elements / S.
    labels = static_cast<float>(batch->back()->words());
    ABORT_IF(labels > static_cast<float>(shape.elements() / S), "Num labels of guided alignment cost is off??");
  } else {
    // These two types compare against the alignments as the batch gives them, without the per-word
    // normalization of "ce". Their label count is the number of matrix cells.
    NodePtr aligned = constantOfSameShape(attention, inits::fromVector(batch->getGuidedAlignment()));
    if(type == "mse")
      loss = multiplyScalar(sum(flatten(square(subtract(attention, aligned))), 0), 0.5f);
    else if(type == "mult")
      loss = negate(log(addScalar(sum(flatten(multiply(attention, aligned)), 0), 1e-6f)));
    else
      ABORT("Unknown alignment cost type: {}", type);
    labels = static_cast<float>(shape.elements());
  }

  const auto multiType = options->get<std::string>("multi-loss-type", "sum");
  NodePtr weighted = weight == 1.f ? loss : multiplyScalar(loss, weight);
  // Under "sum" the weight scales loss and count alike, so the part's own ratio stays the same. A
  // loss of 20 over 50 labels with weight 0.1 becomes 2 over 5, still 0.4; under the other types
  // it becomes 2 over 50, or 0.04.
  if(multiType == "sum")
    return RationalLoss(weighted, labels * weight);
  return RationalLoss(weighted, labels);
}

namespace models {

// Members are initialized in declaration order, so loss_ can rely on options_ and inference_. The
// weighter stays null unless weighting is on, and apply tests the same flag before using it.
EncoderDecoderCECost::EncoderDecoderCECost(std::shared_ptr<Options> options)
    : options_(std::move(options)),
      inference_(options_->get<bool>("inference", false)),
      toBeWeighted_(options_->hasAndNotEmpty("data-weighting")),
      loss_(newLoss(options_, inference_)) {
  if(toBeWeighted_)
    weighter_ = std::make_shared<DataWeighting>(options_->get<std::string>("data-weighting-type", "sentence"));
}

std::shared_ptr<MultiRationalLoss> EncoderDecoderCECost::apply(std::shared_ptr<IModel> model,
                                                               std::shared_ptr<ExpressionGraph> graph,
                                                               std::shared_ptr<data::Batch> batch, bool clearGraph) {
  auto encdec = std::dynamic_pointer_cast<EncoderDecoder>(model);
  ABORT_IF(!encdec, "The cross-entropy cost needs an encoder-decoder model");
  auto corpusBatch = std::dynamic_pointer_cast<data::CorpusBatch>(batch);
  ABORT_IF(!corpusBatch, "The cross-entropy cost needs a corpus batch");

  // This run must come first: it builds the logits, target words and mask used below, and also the
  // attention that getAlignments returns.
  auto state = encdec->runDecoderOnBatch(graph, corpusBatch, clearGraph);
  NodePtr weights;
  // Without data weighting the null node is passed on to the loss.
  if(toBeWeighted_)
    weights = weighter_->getWeights(graph, corpusBatch);

  auto multi = newMultiLoss(options_);
  multi->add(loss_->apply(state->getLogProbs(), state->getTargetWords(), state->getTargetMask(), weights));

  if(options_->get<std::string>("guided-alignment", "none") != "none" && !inference_) {
    auto alignments = encdec->getDecoders().at(0)->getAlignments(0);
    ABORT_IF(alignments.empty(), "Model does not seem to support alignments");
    // The alignment pieces are joined along the target axis, giving the one matrix that
    // guidedAlignmentCost expects.
    NodePtr attention = concatenate(alignments, -1);
    multi->add(guidedAlignmentCost(graph, corpusBatch, options_, attention));
  }
  return multi;
}

// options_ is declared before loss_, so it is already set when newLoss reads it; the parameter
// itself has been moved from.
EncoderClassifierCECost::EncoderClassifierCECost(std::shared_ptr<Options> options)
    : options_(std::move(options)), loss_(newLoss(options_, options_->get<bool>("inference", false))) {}

std::shared_ptr<MultiRationalLoss> EncoderClassifierCECost::apply(std::shared_ptr<IModel> model,
                                                                  std::shared_ptr<ExpressionGraph> graph,
                                                                  std::shared_ptr<data::Batch> batch, bool clearGraph) {
  auto classifier = std::dynamic_pointer_cast<EncoderClassifierBase>(model);
  ABORT_IF(!classifier, "The classifier cost needs an encoder-classifier model");
  auto corpusBatch = std::dynamic_pointer_cast<data::CorpusBatch>(batch);
  ABORT_IF(!corpusBatch, "The classifier cost needs a corpus batch");

  auto states = classifier->apply(graph, corpusBatch, clearGraph);
  auto multi = newMultiLoss(options_);
  // Heads get neither a mask nor data weights, so both arguments are null.
  for(const auto& state : states)
    multi->add(loss_->apply(Logits(state->getLogProbs()), state->getTargetWords(), nullptr, nullptr));
  return multi;
}

EncoderPoolerRankCost::EncoderPoolerRankCost(std::shared_ptr<Options> options)
    : inference_(options->get<bool>("inference", false)), margin_(0.3f), normalizer_(0.f) {
  // The values are positional: a single value sets only the margin and leaves the normalizer at 0.
  const auto values = options->get<std::vector<float>>("train-embedder-rank", {});
  if(!values.empty())
    margin_ = values[0];
  if(values.size() > 1)
    normalizer_ = values[1];
}

std::shared_ptr<MultiRationalLoss> EncoderPoolerRankCost::apply(std::shared_ptr<IModel> model,
                                                                std::shared_ptr<ExpressionGraph> graph,
                                                                std::shared_ptr<data::Batch> batch, bool clearGraph) {
  auto pooler = std::dynamic_pointer_cast<EncoderPoolerBase>(model);
  ABORT_IF(!pooler, "The rank cost needs an encoder-pooler model");
  auto corpusBatch = std::dynamic_pointer_cast<data::CorpusBatch>(batch);
  ABORT_IF(!corpusBatch, "The rank cost needs a corpus batch");

  auto scores = pooler->apply(graph, corpusBatch, clearGraph);
  auto multi = std::make_shared<SumMultiRationalLoss>();
  ABORT_IF(inference_, "Rank training does not work in inference mode");
  // The first tensor holds the true pairs, the other two the wrong pairs of each direction.
  ABORT_IF(scores.size() != 3, "Three dot products required for margin loss");
  const int dimBatch = scores[0]->shape()[-2];

  // Every score is shifted by its row's largest, so that exp never overflows.
  NodePtr top = max(concatenate(scores, -1), -1);
  // The true score gets the same shift as the wrong ones, so the shift cancels in the loss. The
  // margin is then subtracted from the true score alone, which must beat the wrong ones by that
  // much for the same loss.
  NodePtr positive = subtract(scores[0], top);
  if(margin_ != 0.f)
    positive = addScalar(positive, -margin_);
  NodePtr e = exp(positive);

  NodePtr perRow;
  for(int k = 1; k <= 2; ++k) {
    NodePtr shifted = exp(subtract(scores[k], top));
    NodePtr negatives;
    // A normalizer of 0 sums the wrong pairs, so more of them weigh more. Otherwise their mean is
    // scaled: four terms of 0.5 give 2 when summed, 0.5 with normalizer 1 and 5 with normalizer
    // 10.
    if(normalizer_ == 0.f) {
      negatives = sum(shifted, -1);
    } else {
      negatives = mean(shifted, -1);
      if(normalizer_ != 1.f)
        negatives = multiplyScalar(negatives, normalizer_);
    }
    // This is the negative log of the true pair's share, e / (e + negatives). With a true score of
    // 0.9, one wrong score of 0.5 and margin 0.3, positive is -0.3, e is 0.741, the wrong term is
    // 0.670, and the side is log(1.411) + 0.3, about 0.64.
    NodePtr side = subtract(log(add(e, negatives)), positive);
    perRow = perRow ? add(perRow, side) : side;
  }
  // Both directions are summed over the batch, but the count is the number of rows, so each row
  // counts once.
  multi->add(RationalLoss(sum(perRow, -2), static_cast<float>(dimBatch)));
  return multi;
}

}  // namespace models
}  // namespace tavrin
