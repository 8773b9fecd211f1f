/*
 * Turns one decoder step's logits into log-probabilities, plain or with sampling noise, and
 * rejects whole-batch builds.
 */
#include "tavrin/models/stepwise.h"

#include "tavrin/common/logging.h"
#include "tavrin/graph/expression_operators.h"

namespace tavrin::models {

std::shared_ptr<DecoderState> LogSoftmaxStep::apply(std::shared_ptr<DecoderState> state,
                                                    const std::shared_ptr<data::Shortlist>& shortlist) {
  // getLogProbs returns a copy, which this reference keeps alive, so replacing the state's scores
  // below does not disturb it.
  const Logits& logits = state->getLogProbs();
  // Several factor groups, no shortlist, or one shared by all sentences fall through to the
  // log-softmax over every column.
  if(shortlist && shortlist->restrictsSentences() && logits.getNumFactorGroups() == 1) {
    // The rows' sentences are read when the step runs: the search sets them before each step.
    std::shared_ptr<const data::Shortlist> list = shortlist;
    // Captures the shared pointer by value because the lookup runs after this method has returned.
    // With row sentences {0, 0, 1}, row 2 is normalised over the columns of sentence 1.
    auto columns = [list](std::size_t row) -> const std::vector<std::uint32_t>* {
      const auto& rows = list->rowSentences();
      ABORT_IF(row >= rows.size(), "Score row {} outside the {} rows the search named", row, rows.size());
      return &list->sentencePositions(rows[row]);
    };
    state->setLogProbs(logits.applyUnaryFunction([&](NodePtr x) { return logsoftmaxOnColumns(x, columns); }));
    return state;
  }
  state->setLogProbs(logits.applyUnaryFunction([](NodePtr x) { return logsoftmax(x); }));
  return state;
}

namespace {

// Adding Gumbel noise makes the highest-scoring entry a random draw from the softmax distribution;
// the log-softmax afterwards shifts each row by a constant and so keeps that order.
NodePtr gumbelLogSoftmax(NodePtr logits) {
  NodePtr noise = constantOfSameShape(logits, inits::gumbel(1e-5f));
  return logsoftmax(add(logits, noise));
}

}  // namespace

// The shortlist is ignored, so normalisation here is never limited to a sentence's own columns.
std::shared_ptr<DecoderState> GumbelSoftmaxStep::apply(std::shared_ptr<DecoderState> state,
                                                       const std::shared_ptr<data::Shortlist>& /*shortlist*/) {
  state->setLogProbs(
      state->getLogProbs().applyUnaryFunctions(gumbelLogSoftmax, [](NodePtr x) { return logsoftmax(x); }));
  return state;
}

Logits Stepwise::build(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<data::Batch> batch, bool clearGraph) {
  // A batch of another type becomes null here, which is harmless as the overload aborts without
  // reading it.
  return build(graph, std::dynamic_pointer_cast<data::CorpusBatch>(batch), clearGraph);
}

Logits Stepwise::build(std::shared_ptr<ExpressionGraph> /*graph*/, std::shared_ptr<data::CorpusBatch> /*batch*/,
                       bool /*clearGraph*/) {
  ABORT("Wrong wrapper. Use models::Trainer or models::Scorer");
}

}  // namespace tavrin::models
