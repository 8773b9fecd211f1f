#include "tavrin/translator/beam_search.h"

#include <algorithm>
#include <limits>

#include "tavrin/common/logging.h"
#include "tavrin/common/options.h"
#include "tavrin/data/factored_vocab.h"
#include "tavrin/data/vocab.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/expression_operators.h"
#include "tavrin/graph/node_initializers.h"
#include "tavrin/graph/node_operators_unary.h"
#include "tavrin/translator/nth_element.h"

namespace tavrin {

static_assert(BeamSearch::INVALID_PATH_SCORE == std::numeric_limits<float>::lowest(),
              "an invalid path scores the lowest float, which suppressWord writes");

namespace {

// The soft alignment of one new hypothesis: the attention of its row and beam position over the
// real source words of its sentence. The attention addresses the current rows, the mask the
// whole batch.
std::vector<float> collectHypothesisAlignment(const std::vector<float>& align, const data::CorpusBatch& batch,
                                              std::size_t beamPosition, std::size_t row, std::size_t sentence,
                                              std::size_t activeRows) {
  const std::size_t sentences = batch.sentenceCount();
  const std::size_t width = batch.maxLength();
  const auto& mask = batch.front()->mask();
  std::vector<float> result;
  for(std::size_t p = 0; p < width; ++p)
    if(mask[p * sentences + sentence] != 0.0f)
      result.push_back(align[(beamPosition * width + p) * activeRows + row]);
  return result;
}

// The number of real words of each sentence of the first stream.
std::vector<std::size_t> sourceLengths(const data::CorpusBatch& batch) {
  const auto& sub = *batch.front();
  std::vector<std::size_t> lengths(sub.sentences(), 0);
  for(std::size_t k = 0; k < sub.width(); ++k)
    for(std::size_t i = 0; i < sub.sentences(); ++i)
      lengths[i] += sub.mask()[sub.indexOf(i, k)] != 0.0f;
  return lengths;
}

// The steps of one search that run again instead of being built: once two steps in a row are the
// same computation (same beam and batch sizes; see linkSteps), they run in turns over the new
// inputs until the sizes change. Each kept step also keeps the scorer states it made and its
// summed scores.
class StepReplay {
public:
  struct Inputs {
    const std::vector<float>& pathScores;
    const std::vector<std::uint32_t>& hypIndices;
    const Words& words;
    std::size_t position;  // the search step
  };

  explicit StepReplay(ExpressionGraph& graph) : graph_(graph) {}
  StepReplay(const StepReplay&) = delete;
  StepReplay& operator=(const StepReplay&) = delete;
  ~StepReplay() {
    graph_.endStep();  // a step left open by a failure must not keep the graph's later nodes
    reset();
  }

  /// Whether two kept steps are joined: they are of this step's sizes, since a change of sizes lets
  /// them go (worthKeeping).
  bool ready() const { return linked_; }
  /// Whether this search step, of these sizes, is worth keeping (asked once per step): only after
  /// a step of the same sizes, since a step kept and never joined costs its memory for nothing;
  /// and only while small. A kept step holds every value it made at once, where a built one frees
  /// each as soon as it is read: kept steps of large batches crowd the caches out and grow the
  /// workspace. So only steps of few rows are kept, within a byte limit that the first step kept
  /// tells per row.
  bool worthKeeping(std::size_t beam, std::size_t rows) {
    const bool stable = beam == lastBeam_ && rows == lastRows_;
    lastBeam_ = beam;
    lastRows_ = rows;
    if(!stable)
      reset();  // the kept steps are of other sizes
    return stable && beam * rows <= kMaxRows && (bytesPerRow_ == 0 || beam * rows * bytesPerRow_ <= kMaxBytes);
  }

  /// A step just built and evaluated, under its sizes, which are those of the step kept before it
  /// (worthKeeping).
  void offer(std::shared_ptr<StepProgram> program, std::vector<std::shared_ptr<ScorerState>> states, NodePtr scores,
             std::size_t position, std::size_t beam, std::size_t rows) {
    Kept step{std::move(program), std::move(states), std::move(scores), position};
    const std::size_t bytes = valueBytes(*step.program);
    bytesPerRow_ = std::max<std::size_t>(1, bytes / (beam * rows));
    if(bytes > kMaxBytes) {
      release(step);
      reset();
      return;
    }
    if(previous_.program && linkSteps(*previous_.program, *step.program)) {
      // The earlier step now reads the later one's state: it runs next.
      turns_[0] = std::move(previous_);
      turns_[1] = std::move(step);
      previous_ = Kept();
      next_ = 0;
      linked_ = true;
      return;
    }
    release(previous_);
    previous_ = std::move(step);
  }

  /// Runs the next kept step over the inputs; its states become the search's, its scores returned.
  NodePtr run(const Inputs& in, std::vector<std::shared_ptr<ScorerState>>& states) {
    Kept& step = turns_[next_];
    next_ ^= 1;
    for(const auto& input : step.program->inputs)
      refill(input, in, step.position);
    graph_.replayStep(*step.program);
    for(const auto& state : step.states)
      state->replayed(in.position + 1);
    states = step.states;
    return step.scores;
  }

  void reset() {
    release(previous_);
    release(turns_[0]);
    release(turns_[1]);
    linked_ = false;
  }

private:
  struct Kept {
    std::shared_ptr<StepProgram> program;
    std::vector<std::shared_ptr<ScorerState>> states;
    NodePtr scores;
    std::size_t position = 0;
  };

  static constexpr std::size_t kMaxRows = 8;
  static constexpr std::size_t kMaxBytes = 2u << 20;

  // The bytes of the values the step's own operators hold (views hold their child's).
  static std::size_t valueBytes(const StepProgram& step) {
    std::size_t bytes = 0;
    for(const NodePtr& node : step.nodes)
      if(!node->children().empty() && !dynamic_cast<ViewNodeOp*>(node.get()))
        bytes += static_cast<std::size_t>(node->shape().elements()) * sizeOf(node->valueType());
    return bytes;
  }

  static void release(Kept& step) {
    if(step.program)
      releaseStep(*step.program);
    step = Kept();
  }

  template <typename T>
  static void copyInto(const NodePtr& node, const std::vector<T>& values) {
    ABORT_IF(static_cast<std::size_t>(node->shape().elements()) != values.size(),
             "A kept step's input of {} values was given {}", node->shape().elements(), values.size());
    node->val()->set(values.data(), values.data() + values.size());
  }

  static void refill(const StepProgram::Input& input, const Inputs& in, std::size_t builtAt) {
    switch(input.role) {
      case StepInput::pathScores:
        copyInto(input.node, in.pathScores);
        break;
      case StepInput::hypIndices:
        for(auto i : in.hypIndices)
          ABORT_IF(i >= static_cast<std::uint64_t>(input.value), "Hypothesis index {} out of range for {} rows", i,
                   input.value);
        copyInto(input.node, in.hypIndices);
        break;
      case StepInput::words: {
        std::vector<std::uint32_t> indices;
        indices.reserve(in.words.size());
        for(const Word& w : in.words)
          indices.push_back(w.toWordIndex());
        copyInto(input.node, indices);
        break;
      }
      case StepInput::position: {
        const auto start = input.value + static_cast<std::int64_t>(in.position) - static_cast<std::int64_t>(builtAt);
        auto* leaf = dynamic_cast<LeafNode*>(input.node.get());
        ABORT_IF(!leaf, "A kept step's position input is no constant");
        leaf->setInitializer(inits::sinusoidalPositionEmbeddings(static_cast<int>(start)));
        break;
      }
    }
  }

  ExpressionGraph& graph_;
  Kept previous_;  // the last step built, not joined yet
  Kept turns_[2];
  int next_ = 0;
  bool linked_ = false;
  std::size_t bytesPerRow_ = 0;
  std::size_t lastBeam_ = 0;
  std::size_t lastRows_ = 0;
};

}  // namespace

BeamSearch::BeamSearch(std::shared_ptr<Options> options, const std::vector<std::shared_ptr<Scorer>>& scorers,
                       std::shared_ptr<const Vocab> targetVocab)
    : options_(std::move(options)),
      scorers_(scorers),
      beamSize_(options_->get<std::uint64_t>("beam-size")),
      targetVocab_(std::move(targetVocab)) {}

Beams BeamSearch::toHyps(const std::vector<unsigned>& keys, const std::vector<float>& pathScores, std::size_t nBeam,
                         std::size_t vocabSize, const Beams& beams,
                         const std::vector<std::shared_ptr<ScorerState>>& states,
                         const std::shared_ptr<data::CorpusBatch>& batch,
                         const std::shared_ptr<FactoredVocab>& factored, std::size_t group,
                         const std::vector<bool>& emptySource, const std::vector<std::uint32_t>& positionMap) const {
  std::vector<float> align;
  if(group == 0 && options_->hasAndNotEmpty("alignment")) {
    // The state's own: a step that ran again is not the one the model built last.
    align = states[0]->getAlignment();
    if(align.empty())
      align = scorers_[0]->getAlignment();
  }
  const bool nbest = options_->get<bool>("n-best");
  const Word eos = targetVocab_->getEosId();

  Beams newBeams(beams.size());
  std::vector<std::uint32_t> reverse(positionMap.size());
  for(std::size_t i = 0; i < positionMap.size(); ++i)
    reverse[positionMap[i]] = static_cast<std::uint32_t>(i);
  std::size_t activeRows = 0;
  for(const auto& beam : beams)
    activeRows += !beam.empty();

  // A model that saved attention must have saved it for every row; checked once, not per word.
  if(!align.empty())
    ABORT_IF(align.size() < nBeam * batch->maxLength() * activeRows,
             "Alignment of {} values for {} beam positions, {} source positions and {} rows", align.size(), nBeam,
             batch->maxLength(), activeRows);

  const auto shortlist = scorers_[0]->getShortlist();
  for(std::size_t n = 0; n < keys.size(); ++n) {
    const std::size_t key = keys[n];
    std::size_t wordColumn = key % vocabSize;
    const std::size_t beamPosition = (key / vocabSize) % nBeam;
    const std::size_t row = (key / vocabSize) / nBeam;
    ABORT_IF(row >= reverse.size(), "Lost a batch entry??");
    const std::size_t sentence = reverse[row];

    // An empty source line translates into the end of sentence alone.
    const bool drop = emptySource[sentence] && group == 0;
    float score = pathScores[n];
    if(drop) {
      wordColumn = factored ? factored->getFactor(eos, 0) : eos.toWordIndex();
      score = 0.0f;
    }
    const Beam& beam = beams[sentence];
    Beam& newBeam = newBeams[sentence];
    if(newBeam.size() >= beam.size())
      continue;
    if(score == INVALID_PATH_SCORE)
      continue;
    ABORT_IF(score < INVALID_PATH_SCORE, "Actual pathScore ({}) is lower than INVALID_PATH_SCORE ({})??", score,
             INVALID_PATH_SCORE);
    ABORT_IF(beamPosition >= beam.size(), "Out of bounds beamHypIdx??");

    const HypothesisPtr& extended = beam[beamPosition];
    HypothesisPtr predecessor = extended;
    std::size_t backPointer = beamPosition;
    Word word;
    if(factored && group > 0) {
      ABORT_IF(!factored->wordHasFactorGroup(extended->getWord(), group),
               "A word without this factor snuck through to here??");
      word = factored->expandFactoredWord(extended->getWord(), group, wordColumn);
      // The whole word replaces its partial form, so that a traceback meets whole words only.
      backPointer = extended->getBackPointer();
      predecessor = extended->getPredecessor();
    } else {
      std::size_t index = wordColumn;
      if(!drop && shortlist)
        index = shortlist->wordAt(wordColumn);
      word = factored ? factored->lemma2word(index) : Word::fromWordIndex(static_cast<WordIndex>(index));
    }
    HypothesisPtr hyp = Hypothesis::create(predecessor, word, backPointer, score);

    if(nbest) {
      std::vector<float> breakdown = extended->getScorerScores();
      breakdown.resize(states.size(), 0.0f);
      // A later factor group reads the decoder row that produced the extended word: the logits
      // of this step are laid out by the previous beam.
      const std::size_t logitsPosition = group > 0 ? extended->getBackPointer() : beamPosition;
      for(std::size_t j = 0; j < states.size(); ++j) {
        const TensorPtr logits = states[j]->getLogProbs().getFactoredLogitsTensor(group);
        const int positions = group > 0 ? logits->shape()[0] : static_cast<int>(nBeam);
        const Shape full({positions, 1, static_cast<int>(activeRows), static_cast<int>(vocabSize)});
        const Shape single({1, 1, static_cast<int>(activeRows), static_cast<int>(vocabSize)});
        // A scorer may give one row of logits for all beam positions only at position 0.
        ABORT_IF(logits->shape() != full && !(logitsPosition == 0 && logits->shape() == single),
                 "Unexpected shape of logits?? {} != {}", logits->shape().toString(), full.toString());
        ABORT_IF(logitsPosition >= static_cast<std::size_t>(logits->shape()[0]), "Out of bounds beamHypIdx??");
        breakdown[j] += logits->get<float>((logitsPosition * activeRows + row) * vocabSize + wordColumn);
      }
      hyp->setScorerScores(breakdown);
    }

    if(align.empty())
      hyp->setAlignment(extended->getAlignment());
    else
      hyp->setAlignment(collectHypothesisAlignment(align, *batch, beamPosition, row, sentence, activeRows));
    newBeam.push_back(std::move(hyp));
  }

  // Hypotheses whose lemma lacks the group pass unchanged; each beam keeps its size.
  if(factored && group > 0) {
    for(std::size_t i = 0; i < beams.size(); ++i) {
      for(const auto& h : beams[i])
        if(!factored->wordHasFactorGroup(h->getWord(), group))
          newBeams[i].push_back(h);
      if(newBeams[i].size() > beams[i].size()) {
        std::nth_element(
            newBeams[i].begin(), newBeams[i].begin() + beams[i].size() - 1, newBeams[i].end(),
            [](const HypothesisPtr& a, const HypothesisPtr& b) { return a->getPathScore() > b->getPathScore(); });
        newBeams[i].resize(beams[i].size());
      }
    }
  }
  return newBeams;
}

Beams BeamSearch::dropFinished(const Beams& beams, const std::vector<bool>& atLimit,
                               std::vector<std::uint32_t>& positionMap) const {
  const Word eos = targetVocab_->getEosId();
  Beams kept(beams.size());
  for(std::size_t i = 0; i < beams.size(); ++i) {
    if(!atLimit[i])
      for(const auto& h : beams[i])
        if(h->getWord() != eos)
          kept[i].push_back(h);
    if(kept[i].empty() && !beams[i].empty())
      for(std::size_t j = i + 1; j < positionMap.size(); ++j)
        --positionMap[j];
  }
  return kept;
}

Histories BeamSearch::search(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<data::CorpusBatch> batch) {
  // A factored vocabulary of one group is a plain one; several groups need one pass per group,
  // which the search does not make yet.
  auto factored = targetVocab_->asFactoredVocab();
  if(factored && factored->getNumGroups() == 1)
    factored = nullptr;
  const std::size_t groups = factored ? factored->getNumGroups() : 1;
  ABORT_IF(scorers_.empty(), "Beam search without scorers");

  const std::size_t B = batch->sentenceCount();
  const Word eos = targetVocab_->getEosId();
  const Word unk = targetVocab_->getUnkId();
  auto getNBestList = createNBestListFunction();

  for(auto& scorer : scorers_)
    scorer->clear(graph);

  Histories histories;
  const auto& ids = batch->getSentenceIds();
  ABORT_IF(ids.size() != B, "Batch of {} sentences carries {} sentence ids", B, ids.size());
  for(std::size_t i = 0; i < B; ++i) {
    const float normalize = options_->get<float>("normalize");
    const float wordPenalty = options_->get<float>("word-penalty");
    histories.push_back(std::make_shared<History>(ids[i], normalize, wordPenalty));
  }
  if(B == 0)
    return histories;

  std::vector<std::shared_ptr<ScorerState>> states;
  for(auto& scorer : scorers_)
    states.push_back(scorer->startState(graph, batch));

  const HypothesisPtr start(new Hypothesis());
  Beams beams(B, Beam(beamSize_, start));

  // The length limit is per sentence: with the batch's width a translation would depend on its
  // neighbours, and the service caches translations per sentence.
  const float maxLengthFactor = options_->get<float>("max-length-factor");
  const std::vector<std::size_t> lengths = sourceLengths(*batch);

  const auto& source = *batch->front();
  const Word sourceEos = source.vocab() ? source.vocab()->getEosId() : Word::EOS_ID_DEFAULT;
  std::vector<std::uint32_t> positionMap(B);
  std::vector<bool> emptySource(B);
  for(std::size_t i = 0; i < B; ++i) {
    positionMap[i] = static_cast<std::uint32_t>(i);
    histories[i]->add(beams[i], eos);
    emptySource[i] = source.width() == 0 || source.wordIds()[i] == sourceEos;
  }

  int unkColumn = -1;
  const bool allowUnk = options_->has("allow-unk") && options_->get<bool>("allow-unk");
  if(unk != Word::NO_ID && !allowUnk) {
    unkColumn = static_cast<int>(factored ? factored->getFactor(unk, 0) : unk.toWordIndex());
    if(auto shortlist = scorers_[0]->getShortlist())
      unkColumn = static_cast<int>(shortlist->findPosition(static_cast<WordIndex>(unkColumn)));
  }

  std::vector<std::uint32_t> prevPositionMap = positionMap;
  std::size_t currentBatchSize = B;
  // Steps of one shape run again rather than being built anew, where every scorer allows it.
  bool replayable = groups == 1;
  for(const auto& scorer : scorers_)
    replayable = replayable && scorer->stepsReplayable();
  StepReplay replay(*graph);
  for(std::size_t t = 0;; ++t) {
    ABORT_IF(beams.size() != B, "Lost a batch entry??");
    std::size_t maxBeamSize = 0;
    for(const auto& beam : beams)
      maxBeamSize = std::max(maxBeamSize, beam.size());
    if(maxBeamSize == 0)
      break;

    for(std::size_t g = 0; g < groups; ++g) {
      std::vector<std::uint32_t> batchIndices, hypIndices;
      Words prevWords;
      std::vector<float> prevScores;
      NodePtr prevPathScores;
      const bool first = t == 0 && g == 0;
      if(first) {
        prevPathScores = graph->constant({1, 1, 1, 1}, inits::fromValue(0.0f));
        for(std::size_t i = 0; i < B; ++i)
          batchIndices.push_back(static_cast<std::uint32_t>(i));
      } else {
        if(g == 0)
          for(std::size_t i = 0; i < B; ++i)
            if(!beams[i].empty())
              batchIndices.push_back(prevPositionMap[i]);
        bool anyExtends = false;
        for(std::size_t k = 0; k < maxBeamSize; ++k) {
          for(std::size_t i = 0; i < B; ++i) {
            const Beam& beam = beams[i];
            if(k < beam.size()) {
              const HypothesisPtr& h = beam[k];
              const bool extends = !factored || factored->wordHasFactorGroup(h->getWord(), g);
              anyExtends = anyExtends || extends;
              const std::uint32_t row = g == 0 ? prevPositionMap[i] : positionMap[i];
              hypIndices.push_back(static_cast<std::uint32_t>(h->getBackPointer() * currentBatchSize + row));
              prevWords.push_back(h->getWord());
              prevScores.push_back(extends ? h->getPathScore() : INVALID_PATH_SCORE);
            } else if(!beam.empty()) {
              // A narrower beam is padded to the widest with paths that cannot be extended.
              hypIndices.push_back(0);
              prevWords.push_back(eos);
              prevScores.push_back(INVALID_PATH_SCORE);
            }
          }
        }
        if(g == 0)
          currentBatchSize = batchIndices.size();
        if(!anyExtends)
          continue;
      }
      if(g == 0) {
        // Rows follow the sentences that still search, in order: each row's choices are its
        // sentence's own shortlist candidates.
        std::vector<std::uint32_t> rowSentences;
        for(std::size_t i = 0; i < B; ++i)
          if(first || !beams[i].empty())
            rowSentences.push_back(static_cast<std::uint32_t>(i));
        for(const auto& scorer : scorers_)
          if(auto list = scorer->getShortlist())
            list->setRowSentences(rowSentences);
      }

      // Asked at the first step too, which tells the sizes the next one is compared with.
      const bool keep = replayable && replay.worthKeeping(maxBeamSize, currentBatchSize) && !first;
      NodePtr scores;
      if(keep && replay.ready()) {
        scores = replay.run({prevScores, hypIndices, prevWords, t}, states);
      } else {
        if(keep)
          graph->beginStep();
        if(!first) {
          prevPathScores = graph->constant({static_cast<int>(maxBeamSize), 1, static_cast<int>(currentBatchSize), 1},
                                           inits::fromVector(prevScores));
          graph->markStepInput(prevPathScores, StepInput::pathScores);
        }
        scores = prevPathScores;
        for(std::size_t s = 0; s < scorers_.size(); ++s) {
          NodePtr logProbs;
          if(g == 0) {
            states[s] =
                scorers_[s]->step(graph, states[s], hypIndices, prevWords, batchIndices, static_cast<int>(maxBeamSize));
            const Logits logits = states[s]->getLogProbs();
            logProbs = factored ? logits.getFactoredLogits(0, scorers_[s]->getShortlist(), {}, 0) : logits.getLogits();
          } else {
            logProbs = states[s]->getLogProbs().getFactoredLogits(g, nullptr, hypIndices, maxBeamSize);
          }
          const float weight = scorers_[s]->getWeight();
          scores = add(scores, weight == 1.0f ? logProbs : multiplyScalar(logProbs, weight));
        }
        scores = swapAxes(scores, 0, 2);  // [rows, 1, beam, V]: the candidates of a sentence together

        if(first)
          graph->forward();
        else
          graph->forwardPending();
        if(keep)
          replay.offer(graph->endStep(), states, scores, t, maxBeamSize, currentBatchSize);
      }

      if(unkColumn != -1 && g == 0)
        suppressWord(scores, static_cast<WordIndex>(unkColumn));
      for(auto& state : states)
        state->adjustScores(scores, batch);

      std::vector<float> outScores;
      std::vector<unsigned> outKeys;
      getNBestList(scores->val(), maxBeamSize, outScores, outKeys, first);
      beams = toHyps(outKeys, outScores, static_cast<std::size_t>(scores->shape()[-2]),
                     static_cast<std::size_t>(scores->shape()[-1]), beams, states, batch, factored, g, emptySource,
                     positionMap);
    }

    std::vector<bool> atLimit(B, false);
    for(std::size_t i = 0; i < B; ++i)
      atLimit[i] = !beams[i].empty()
                   && static_cast<float>(histories[i]->size()) >= maxLengthFactor * static_cast<float>(lengths[i]);
    prevPositionMap = positionMap;
    Beams purged = dropFinished(beams, atLimit, positionMap);
    for(std::size_t i = 0; i < B; ++i)
      if(!beams[i].empty())
        histories[i]->add(beams[i], eos, atLimit[i] || purged[i].empty());
    beams = std::move(purged);
  }
  return histories;
}

}  // namespace tavrin
