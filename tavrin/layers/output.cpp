/*
 * Turns hidden states into scores over the output classes, as one product for a plain vocabulary
 * or one per factor group for a factored one. applyAsLogits is the entry: it creates the
 * parameters at the first input, cuts the weights down once per shortlist, and then scores. With
 * factors, group 0 holds the lemmas and is scored first, since its scores can condition the later
 * groups. The parameters stay with the object, while the shortlisted copies belong to the current
 * shortlist and go with clear(). A tied weight has to be set before the first input, and a
 * different shortlist only after clear().
 */
#include "tavrin/layers/output.h"

#include <mutex>

#include "tavrin/common/logging.h"
#include "tavrin/data/factored_vocab.h"
#include "tavrin/data/shortlist.h"
#include "tavrin/data/vocab.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/expression_operators.h"
#include "tavrin/graph/node_initializers.h"
#include "tavrin/layers/lsh.h"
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
    // Passing the same node again is accepted, so a caller may repeat the call at each step.
    ABORT_IF(tied != tiedWeight_, "Tied output projection cannot be changed once weights have been created");
    return;
  }
  tiedWeight_ = std::move(tied);
}

void Output::setShortlist(std::shared_ptr<data::Shortlist> shortlist) {
  if(!currentShortlist_) {
    // The cached parameters carry no mark of the shortlist they were cut for. Leftovers would be
    // used for the new one, because applyAsLogits rebuilds them only when shortWeight_ is empty.
    ABORT_IF(shortWeight_ || shortBias_ || shortLemmaEmbedding_, "No shortlist but cached parameters??");
    currentShortlist_ = std::move(shortlist);
  } else {
    ABORT_IF(shortlist != currentShortlist_, "Output shortlist cannot be changed except after clear()");
  }
}

// The full parameters and the LSH index are kept, so the next input does not construct them again.
void Output::clear() {
  currentShortlist_ = nullptr;
  shortWeight_ = nullptr;
  shortBias_ = nullptr;
  shortLemmaEmbedding_ = nullptr;
}

void Output::lazyConstruct(int inputDim) {
  // weight_ doubles as the mark that construction is done; the width of the first input thus fixes
  // the parameter shapes.
  if(weight_)
    return;

  if(!lshIndex_ && options_->hasAndNotEmpty("output-approx-knn")) {
    const auto knn = opt<std::vector<int>>("output-approx-knn");
    ABORT_IF(knn.size() < 2, "Option 'output-approx-knn' needs k and a number of hash bits, got {} value(s)",
             knn.size());
    lshIndex_ = std::make_shared<LSH>(knn[0], knn[1]);
  }

  const auto prefix = opt<std::string>("prefix");

  int classes = opt<int>("dim");

  // Null for a plain vocabulary; a factored one scores every factor unit.
  outputVocab_ = createFactoredVocab(opt<std::string>("vocab", ""));
  if(outputVocab_) {
    classes = static_cast<int>(outputVocab_->factorVocabSize());
    static std::once_flag logged;
    std::call_once(logged, [] { LOG(info, "[embedding] Factored outputs enabled"); });
  }

  // A tied weight wins over a stored one. It has to hold one row per class, since this branch does
  // not set legacyUntransposed_.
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
  if(lemmaDimEmb > 0) {
    // The lowest bit is a flag that lemmaStep reads, not part of the width: 512 and 513 both give
    // 512. Negative settings choose conditioning modes that need no embedding matrix.
    const int dim = lemmaDimEmb & ~1;
    const auto lemmas = outputVocab_->getGroupRange(0);
    lemmaEmbedding_ = graph_->param(prefix + "_lemmaEt", {dim, static_cast<int>(lemmas.second - lemmas.first)},
                                    inits::glorotUniform(true, false, 1.0f));
  }
}

NodePtr Output::projectFirstGroup(NodePtr x, NodePtr W, NodePtr b) const {
  if(!lshIndex_)
    return project(x, W, b);
  // The index searches rows, and a legacy weight has its classes in columns.
  ABORT_IF(legacyUntransposed_, "Untransposed indexed matrix not supported for LSH");
  return lshIndex_->apply(x, W, b);
}

NodePtr Output::project(NodePtr x, NodePtr W, NodePtr b) const {
  // A transposed weight (one row per class) multiplies from the right as its transpose.
  const bool transB = !legacyUntransposed_;
  if(b)
    return affine(x, W, b, false, transB, 1.0f);
  return dot(x, W, false, transB, 1.0f);
}

// Position i of the cut weight and bias stands for class indices[i]: with indices 0, 7, 42 the
// second score belongs to class 7. The integer branches pick columns because the prepared matrix
// is addressed by class column.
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
    // With precomputed alphas the bias may be replaced by one derived from B, alpha and multB. It
    // is computed from the full matrix and cut afterwards with the same indices, so the two stay
    // aligned. The fake bias yields a shortBias_ even when useBias_ is false.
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
  // This has to come first: the shortlist cut and the choice of the factored path read members
  // that it sets.
  lazyConstruct(input->shape()[-1]);
  if(currentShortlist_ && !shortWeight_)
    buildShortlistedWeights();
  if(outputVocab_)
    return applyFactored(input);
  if(currentShortlist_)
    return Logits(projectFirstGroup(input, shortWeight_, shortBias_));
  return Logits(projectFirstGroup(input, weight_, bias_));
}

namespace {

void logOnce(std::once_flag& flag, const std::string& message) {
  std::call_once(flag, [&] { LOG(info, "{}", message); });
}

}  // namespace

Logits Output::applyFactored(NodePtr input) {
  // Slices of a weight packed for integer products are no weight rows.
  ABORT_IF(isRidgemul(weight_->valueType()), "Factored outputs need an output weight of type float32, not {}",
           weight_->valueType());
  const std::size_t groups = outputVocab_->getNumGroups();
  // Sized up front so that an entry's index equals its group's index; an empty group leaves a null
  // entry in its place.
  std::vector<std::shared_ptr<RationalLoss>> entries(groups);
  NodePtr x = input, lemmaProbs, expectedLemma;
  for(std::size_t g = 0; g < groups; ++g) {
    const auto range = outputVocab_->getGroupRange(g);
    if(g > 0) {
      if(range.first == range.second)
        continue;
      // Ranges are half-open, so after the lemmas [0, 1000) the next group has to start at 1000,
      // as in [1000, 1003).
      ABORT_IF(range.first != outputVocab_->getGroupRange(g - 1).second,
               "Factor groups must be consecutive (group {} vs predecessor)", g);
    }
    NodePtr W, b;
    // The shortlist narrows the lemmas alone; later groups use their full slice of the weight.
    if(g == 0 && currentShortlist_) {
      W = shortWeight_;
      b = shortBias_;
    } else {
      const Slice rows(static_cast<int>(range.first), static_cast<int>(range.second));
      W = slice(weight_, legacyUntransposed_ ? -1 : 0, rows);
      if(useBias_)
        b = slice(bias_, -1, rows);
    }
    const int mode = opt<int>("lemma-dim-emb", 0);
    // The gate starts from the unchanged input for each group, whereas a re-embedding made by
    // lemmaStep stays in x for all later groups.
    if(g > 0 && (mode == -2 || mode == -3))
      x = lemmaGate(input, expectedLemma, g);
    NodePtr scores = g == 0 ? projectFirstGroup(x, W, b) : project(x, W, b);
    if(g > 0 && lemmaProbs)
      scores = lemmaBias(lemmaProbs, scores, g);
    entries[g] = std::make_shared<RationalLoss>(scores, NodePtr());
    // Runs after the lemma scores exist, because it derives from them what the later groups are
    // conditioned on.
    if(g == 0)
      lemmaStep(mode, scores, W, x, lemmaProbs, expectedLemma);
  }
  return Logits(std::move(entries), outputVocab_);
}

void Output::lemmaStep(int mode, NodePtr lemmaScores, NodePtr lemmaWeight, NodePtr& x, NodePtr& lemmaProbs,
                       NodePtr& expectedLemma) {
  static std::once_flag softGate, hardGate, bias, reembed, hardmax;
  if(mode == -2) {
    logOnce(softGate, "[embedding] using lemma conditioning with gate, soft-max version");
    // The expected weight row of the lemma: probabilities 0.75 and 0.25 give 0.75 times row 0 plus
    // 0.25 times row 1. The transpose flag is the opposite of the one in project, since this
    // product leads from lemmas back to the hidden width.
    expectedLemma = dot(exp(logsoftmax(lemmaScores)), lemmaWeight, false, legacyUntransposed_, 1.0f);
  } else if(mode == -3) {
    logOnce(hardGate, "[embedding] using lemma conditioning with gate, hard-max version");
    // The comparison gives 1 at the highest score and 0 elsewhere, so the product picks that
    // lemma's row; tied lemmas would have their rows added.
    expectedLemma = dot(eq(lemmaScores, max(lemmaScores, -1)), lemmaWeight, false, legacyUntransposed_, 1.0f);
  } else if(mode == -1) {
    // The bias matrices take their lemma count from the probabilities, and a shortlist would
    // change that count.
    ABORT_IF(currentShortlist_, "Lemma-dependent bias with short list is not yet implemented");
    logOnce(bias, "[embedding] using lemma-dependent bias");
    lemmaProbs = exp(logsoftmax(lemmaScores));
  } else if(mode > 0) {
    std::call_once(reembed, [&] { LOG(info, "[embedding] enabled re-embedding of lemma, at dim {}", mode); });
    NodePtr probs = exp(logsoftmax(lemmaScores));
    int dim = mode;
    if(mode & 1) {
      // An odd width selects the most probable lemma instead of the expectation.
      dim = mode & ~1;
      std::call_once(hardmax, [&] { LOG(info, "[embedding] HARDMAX_HACK enabled. Actual dim is {}", dim); });
      probs = eq(probs, max(probs, -1));
    }
    // The columns must match the shortlisted probabilities one to one; the cut is cached until
    // clear().
    if(currentShortlist_ && !shortLemmaEmbedding_)
      shortLemmaEmbedding_ = index_select(lemmaEmbedding_, -1, currentShortlist_->indices());
    NodePtr embedded = dot(probs, shortLemmaEmbedding_ ? shortLemmaEmbedding_ : lemmaEmbedding_, false, true, 1.0f);
    const int width = x->shape()[-1];
    if(width != dim) {
      // Used transposed, this maps the embedding to the hidden width so that it can be added to x:
      // for width 1024 and dim 512, a {1024, 512} matrix turns 512 values into 1024.
      NodePtr toHidden = graph_->param(opt<std::string>("prefix") + "_lemmaWt", {width, dim},
                                       inits::glorotUniform(false, false, 1.0f));
      embedded = dot(embedded, toHidden, false, true, 1.0f);
    }
    x = add(x, embedded);
  }
}

NodePtr Output::lemmaBias(NodePtr lemmaProbs, NodePtr scores, std::size_t g) {
  const int lemmas = lemmaProbs->shape()[-1];
  const int units = scores->shape()[-1];
  // One bias per unit and lemma, averaged by the lemma probabilities: 0.75 and 0.25 with biases 2
  // and -2 add 1 to the unit's score. Starting from zero, it leaves the scores unchanged until
  // trained.
  NodePtr bias = graph_->param(opt<std::string>("prefix") + "_lemmaBt_" + std::to_string(g), {units, lemmas},
                               inits::fromValue(0.0f));
  return add(scores, dot(lemmaProbs, bias, false, true, 1.0f));
}

// Blends the input with the expected lemma through a gate per head, then applies a two-layer
// feed-forward step; both stages add a residual and normalise. The parameter names contain g,
// which gives each group its own set.
NodePtr Output::lemmaGate(NodePtr input, NodePtr expectedLemma, std::size_t g) {
  static std::once_flag gate;
  logOnce(gate, "[embedding] using lemma conditioning with gate");
  ABORT_IF(!expectedLemma, "Lemma conditioning gate without an expected lemma embedding");
  const int dim = input->shape()[-1];
  const std::string q = opt<std::string>("prefix") + "_factor" + std::to_string(g);
  auto param = [&](const std::string& name, const Shape& shape, std::shared_ptr<inits::NodeInitializer> init) {
    return graph_->param(q + name, shape, std::move(init));
  };
  NodePtr Wq = param("_Wq", {dim, dim}, inits::glorotUniform(false, false, 1.0f));
  NodePtr Wk = param("_Wk", {dim, dim}, inits::glorotUniform(false, false, 1.0f));
  NodePtr Wv = param("_Wv", {dim, dim}, inits::glorotUniform(false, false, 1.0f));

  constexpr int kHeads = 8;
  auto heads = [&](NodePtr y) {
    const int width = y->shape()[-1];
    ABORT_IF(width % kHeads != 0, "inputDim ({}) must be multiple of number of heads ({})", width, kHeads);
    // Each position becomes its own batch entry with a single row per head: {1, 5, 512} turns into
    // {5, 8, 1, 64}. The product of Q and K then yields one number per head and position, not
    // attention across positions.
    return reshape(y, {y->shape().elements() / width, kHeads, 1, width / kHeads});
  };
  auto normalise = [&](NodePtr y, const std::string& name) {
    const int width = y->shape()[-1];
    NodePtr gain = graph_->param(name + "_ln_scale", {1, width}, inits::fromValue(1.0f));
    NodePtr shift = graph_->param(name + "_ln_bias", {1, width}, inits::fromValue(0.0f));
    return layerNorm(y, gain, shift, 1e-6f);
  };
  auto dense = [&](NodePtr y, const std::string& t, int width, bool withRelu, float dropProb) {
    NodePtr W = param("_ffn_W" + t, {y->shape()[-1], width}, inits::glorotUniform(false, false, 1.0f));
    NodePtr b = param("_ffn_b" + t, {1, width}, inits::fromValue(0.0f));
    NodePtr z = affine(y, W, b, false, false, 1.0f);
    if(withRelu)
      z = relu(z);
    // Translation must not depend on a random mask: the gate drops units only in training.
    if(dropProb != 0.0f && !graph_->isInference())
      z = dropout(z, dropProb, z->shape());
    return z;
  };

  NodePtr x = expectedLemma;
  NodePtr Q = heads(dot(x, Wq));
  NodePtr K = heads(dot(subtract(x, input), Wk));
  NodePtr Ve = heads(dot(x, Wv));
  // Both values go through the same matrix, so the gate mixes vectors from one space.
  NodePtr Vi = heads(dot(input, Wv));
  NodePtr gateValues = sigmoid(bdot(Q, K, false, true, 1.0f));
  // Interpolates between the two values: a gate of 1 gives Ve, 0 gives Vi, and 0.25 gives 0.25 Ve
  // + 0.75 Vi. The reshape joins the heads again for the residual sum.
  NodePtr mixed = reshape(add(multiply(gateValues, subtract(Ve, Vi)), Vi), input->shape());
  x = normalise(add(mixed, x), q + "_att");
  NodePtr ffn = dense(x, "1", 2 * dim, true, 0.1f);
  ffn = dense(ffn, "2", dim, false, 0.0f);
  return normalise(add(ffn, x), q + "_ffn");
}

}  // namespace tavrin::mlp
