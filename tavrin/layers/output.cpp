#include "tavrin/layers/output.h"

#include "tavrin/common/logging.h"
#include "tavrin/data/factored_vocab.h"
#include "tavrin/data/shortlist.h"
#include "tavrin/data/vocab.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/expression_operators.h"
#include "tavrin/graph/node_initializers.h"
#include "tavrin/tensors/backend.h"
#include "tavrin/tensors/cpu/integer.h"

namespace tavrin::mlp {

namespace {

constexpr float kClip = -1000.0f;

}  // namespace

Output::Output(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
    : LayerBase(std::move(graph), std::move(options)), useBias_(!opt<bool>("output-omit-bias", false)) {
  clear();
}

Output::~Output() = default;

void Output::tieTransposed(NodePtr tied) {
  if(weight_) {
    ABORT_IF(tied != tiedWeight_, "Tied output projection cannot be changed once weights have been created");
    return;
  }
  tiedWeight_ = std::move(tied);
}

void Output::setShortlist(std::shared_ptr<data::Shortlist> shortlist) {
  if(!currentShortlist_) {
    ABORT_IF(shortWeight_ || shortBias_ || shortLemmaEmbedding_, "No shortlist but cached parameters??");
    currentShortlist_ = std::move(shortlist);
  } else {
    ABORT_IF(shortlist != currentShortlist_, "Output shortlist cannot be changed except after clear()");
  }
}

void Output::clear() {
  currentShortlist_ = nullptr;
  shortWeight_ = nullptr;
  shortBias_ = nullptr;
  shortLemmaEmbedding_ = nullptr;
}

void Output::lazyConstruct(int inputDim) {
  if(weight_)
    return;

  // The LSH search brings its own index library, which the engine does not use yet.
  ABORT_IF(options_->hasAndNotEmpty("output-approx-knn"), "Approximate output search is not supported yet: {}",
           "output-approx-knn");

  const auto prefix = opt<std::string>("prefix");
  const int classes = opt<int>("dim");

  // The factored output (one score group per factor group) is not built yet.
  const auto vocab = opt<std::string>("vocab", "");
  ABORT_IF(isFactoredVocabPath(vocab), "Factored vocabularies are not supported yet: {}", vocab);
  outputVocab_ = createFactoredVocab(vocab);

  if(tiedWeight_) {
    weight_ = tiedWeight_;
  } else if(graph_->get(prefix + "_W")) {
    // Older models store the projection untransposed under this name.
    weight_ = graph_->param(prefix + "_W", {inputDim, classes}, inits::glorotUniform(true, false, 1.0f));
    legacyUntransposed_ = true;
  } else {
    weight_ = graph_->param(prefix + "_Wt", {classes, inputDim}, inits::glorotUniform(false, true, 1.0f));
  }

  if(useBias_)
    bias_ = graph_->param(prefix + "_b", {1, classes}, inits::fromValue(0.0f));

  const int lemmaDimEmb = opt<int>("lemma-dim-emb", 0);
  ABORT_IF(lemmaDimEmb != 0 && !outputVocab_, "--lemma-dim-emb requires a factored vocabulary");
}

NodePtr Output::project(NodePtr x, NodePtr W, NodePtr b) const {
  // A transposed weight (one row per class) multiplies from the right as its transpose.
  const bool transB = !legacyUntransposed_;
  if(b)
    return affine(x, W, b, false, transB, 1.0f);
  return dot(x, W, false, transB, 1.0f);
}

void Output::buildShortlistedWeights() {
  const std::vector<std::uint32_t>& indices = currentShortlist_->indices();
  auto backend = graph_->backend();
  const bool onCpu = backend->getDeviceId().type == DeviceType::cpu;
  const ElementType weightType = weight_->valueType();
  const bool prepacked = isRidgemul(weightType);
  const bool transposed = !legacyUntransposed_;

  NodePtr preparedBias;
  if((backend->isInt8() || weightType == ElementType::ridgemul8) && onCpu) {
    using namespace cpu::integer;
    NodePtr multB = quantMult<257>(weight_, false, "");
    NodePtr B = prepacked ? weight_ : prepareB<257>(weight_, multB, kClip, transposed);
    if(backend->isPrecomputedAlpha()) {
      NodePtr alpha = fetchAlpha(B);
      if(useBias_ && backend->isShifted())
        preparedBias = prepareBias(bias_, B, alpha, multB);
      else if(backend->isShiftedAll())
        preparedBias = prepareFakeBias(B, alpha, multB);
    }
    shortWeight_ = selectColumnsB<257>(B, indices, kClip);
  } else if((backend->isInt16() || weightType == ElementType::ridgemul16) && onCpu) {
    using namespace cpu::integer;
    NodePtr B = prepacked ? weight_ : prepareB<258>(weight_, quantMult<258>(weight_, false, ""), kClip, transposed);
    shortWeight_ = selectColumnsB<258>(B, indices, kClip);
  } else {
    // Rows of the transposed weight, columns of a legacy one.
    shortWeight_ = index_select(weight_, legacyUntransposed_ ? -1 : 0, indices);
  }

  if(preparedBias)
    shortBias_ = index_select(preparedBias, -1, indices);
  else if(useBias_)
    shortBias_ = index_select(bias_, -1, indices);
}

Logits Output::applyAsLogits(NodePtr input) {
  lazyConstruct(input->shape()[-1]);
  if(currentShortlist_ && !shortWeight_)
    buildShortlistedWeights();
  if(currentShortlist_)
    return Logits(project(input, shortWeight_, shortBias_));
  return Logits(project(input, weight_, bias_));
}

}  // namespace tavrin::mlp
