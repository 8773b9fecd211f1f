#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tavrin/common/options.h"
#include "tavrin/data/vocab.h"
#include "tavrin/translator/history.h"

namespace qn::test {

/// A finished history with one hypothesis path: the words (end of sentence last), each with its
/// log-probability and (when given) its soft alignment.
inline std::shared_ptr<tavrin::History> historyOf(const tavrin::Words& words, const std::vector<float>& logProbs = {},
                                                  const std::vector<std::vector<float>>& alignments = {}) {
  auto history = std::make_shared<tavrin::History>(0, 1.0f, 0.0f);
  tavrin::HypothesisPtr h(new tavrin::Hypothesis());
  const tavrin::Word eos = words.empty() ? tavrin::Word::fromWordIndex(0) : words.back();
  history->add({h}, eos);
  float score = 0;
  for(std::size_t i = 0; i < words.size(); ++i) {
    score += i < logProbs.size() ? logProbs[i] : -1.0f;
    h = tavrin::Hypothesis::create(h, words[i], 0, score);
    if(i < alignments.size())
      h->setAlignment(alignments[i]);
    history->add({h}, eos, i + 1 == words.size());
  }
  return history;
}

/// The micro model's SentencePiece vocabulary (ids: "</s>" 0, "<unk>" 1).
inline std::shared_ptr<tavrin::Vocab> microVocab() {
  static auto vocab = [] {
    auto v = std::make_shared<tavrin::Vocab>(std::make_shared<tavrin::Options>(), 0);
    v->load(QN_MICRO_MODEL_DIR "/vocab.spm");
    return v;
  }();
  return vocab;
}

/// The micro vocabulary's ids of a text, end of sentence appended.
inline tavrin::Words idsOf(const std::string& text) {
  std::vector<tavrin::ByteRange> ranges;
  tavrin::Words words = microVocab()->encodeWithByteRanges(text, ranges);
  words.push_back(microVocab()->getEosId());
  return words;
}

}  // namespace qn::test
