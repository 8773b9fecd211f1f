/*
 * Assembles the response of a request from its finished translations, and joins the two responses
 * of a pivot. build moves the stored source into the response, writes the target text, and only
 * then adds the quality scores, which are computed against that text, and the alignments. For a
 * pivot, combineResponses has chainAlignments line up the two tokenisations of the pivot text
 * through remapAlignment and multiply the weights of the legs. A sentence keeps the same index in
 * the source, the translations, the target and the per-sentence vectors.
 */
#include "osmera/translator/response_builder.h"

#include <algorithm>
#include <string>
#include <utility>

#include "osmera/translator/quality_estimator.h"
#include "osmera/translator/text_processor.h"
#include "tavrin/common/logging.h"
#include "tavrin/data/vocab.h"
#include "tavrin/translator/history.h"

namespace tavrin::osmera {

// The enum has a fixed underlying type, so any number cast to it, such as 2, is a value that can
// arrive here. AsyncService runs this check before queuing, so a bad option fails in the caller's
// own call.
void checkConcatStrategy(ConcatStrategy strategy) {
  ABORT_IF(strategy != ConcatStrategy::Faithful && strategy != ConcatStrategy::Space, "Unknown concat-strategy");
}

// Sentence i of response.target must already be translation i, so buildTranslatedText has to run
// first.
void QualityEstimator::estimateQuality(const Translations& translations, Response& response) const {
  for(std::size_t i = 0; i < translations.size(); ++i) {
    const HypothesisPtr best = std::get<1>(translations[i]->top());
    response.quality.push_back(computeSentenceQuality(best->wordScoresAlongPath(), response.target, i));
  }
}

Response ResponseBuilder::build(const Translations& translations) {
  // A text has one gap more than it has sentences: three translations need four gaps. The check
  // comes before the move, so a mismatch leaves source_ in place.
  ABORT_IF(source_.index.gaps.size() != translations.size() + 1, "Mismatch in source and translated sentences");
  Response response;
  response.source = std::move(source_);
  try {
    buildTranslatedText(translations, response);
    if(options_.withQuality)
      qualityEstimator_->estimateQuality(translations, response);
    if(options_.withAlignment || options_.htmlMode)
      collectAlignments(translations, response);
  } catch(...) {
    // An error response still carries the source.
    source_ = std::move(response.source);
    throw;
  }
  return response;
}

// Empties source_, so it has no source left to give after a build that succeeded.
Response ResponseBuilder::failure(const std::string& message) {
  Response response;
  response.source = std::move(source_);
  response.error = message;
  return response;
}

// Decodes the best hypothesis as buildTranslatedText does, but counts neither gaps nor joining
// spaces.
std::size_t ResponseBuilder::sentenceBytes(const History& translation) const {
  std::string decoded;
  std::vector<ByteRange> views;
  vocabs_->target()->decodeWithByteRanges(std::get<0>(translation.top()), decoded, views);
  return decoded.size();
}

void ResponseBuilder::buildTranslatedText(const Translations& translations, Response& response) const {
  const SpannedText& source = response.source;
  SpannedText& target = response.target;
  if(translations.empty()) {
    // Keep a text without sentences (blank lines, white space) as it was.
    if(options_.concatStrategy == ConcatStrategy::Faithful)
      target = SpannedText(source.text);
    return;
  }
  target.text.reserve(source.text.size());
  for(std::size_t i = 0; i < translations.size(); ++i) {
    const Words words = std::get<0>(translations[i]->top());
    // The views point into this string, so it has to live until appendSentence has read them.
    std::string decoded;
    std::vector<ByteRange> views;
    vocabs_->target()->decodeWithByteRanges(words, decoded, views);
    switch(options_.concatStrategy) {
      case ConcatStrategy::Faithful:
        target.appendSentence(source.gap(i), views);
        // appendSentence writes only the gap before a sentence, so the source's trailing gap is
        // added after the last one. Moving the final token start along makes those bytes part of
        // the target's final gap: with 20 bytes of text and a trailing gap of 1 byte, the entry
        // goes from 20 to 21.
        if(i + 1 == translations.size()) {
          target.text.append(source.gap(i + 1));
          target.index.tokenStarts.back() = target.text.size();
        }
        break;
      case ConcatStrategy::Space:
        target.appendSentence(i == 0 ? "" : " ", views);
        break;
      default:
        ABORT("Unknown concat-strategy");
    }
  }
}

void ResponseBuilder::collectAlignments(const Translations& translations, Response& response) const {
  for(const auto& translation : translations)
    response.alignments.push_back(std::get<1>(translation->top())->alignmentsAlongPath());
}

Response combineResponses(Response first, Response second) {
  Response combined;
  // Has to precede the moves below, which take away the source and target that chainAlignments
  // reads.
  if(!first.alignments.empty())
    combined.alignments = chainAlignments(first, second);
  combined.source = std::move(first.source);
  combined.target = std::move(second.target);
  combined.quality = std::move(second.quality);
  return combined;
}

// Sentence s must be the same pivot text in first.target and second.source. A leg with fewer
// alignments than sentences makes at() throw.
std::vector<SoftAlignment> chainAlignments(const Response& first, const Response& second) {
  std::vector<SoftAlignment> chained;
  const std::size_t sentences = first.source.numSentences();
  for(std::size_t s = 0; s < sentences; ++s) {
    const std::vector<ByteSpan> a = sentenceTokenSpans(first.target, s);
    const std::vector<ByteSpan> b = sentenceTokenSpans(second.source, s);
    const SoftAlignment m = remapAlignment(a, b, second.alignments.at(s));
    const SoftAlignment& firstAlignment = first.alignments.at(s);
    const std::size_t n = first.source.numTokens(s);
    const std::size_t rows = second.target.numTokens(s);
    SoftAlignment c(rows, std::vector<float>(n, 0.0f));
    // A matrix product over the pivot tokens k: a row {0.5, 0.5} of m with first-leg rows {1, 0}
    // and {0.2, 0.8} gives {0.6, 0.4}. Rows that m lacks stay zero.
    for(std::size_t j = 0; j < rows && j < m.size(); ++j)
      for(std::size_t k = 0; k < a.size(); ++k)
        for(std::size_t q = 0; q < n; ++q)
          c[j][q] += m[j][k] * firstAlignment.at(k).at(q);
    chained.push_back(std::move(c));
  }
  return chained;
}

SoftAlignment remapAlignment(const std::vector<ByteSpan>& first, const std::vector<ByteSpan>& second,
                             const SoftAlignment& alignment) {
  SoftAlignment remapped(alignment.size(), std::vector<float>(first.size(), 0.0f));
  auto addColumn = [&](std::size_t to, std::size_t from, float factor) {
    for(std::size_t r = 0; r < alignment.size(); ++r)
      remapped[r][to] += factor * alignment[r].at(from);
  };
  // Walks both lists in text order, like a merge. With first [0,2) [2,6) and second [0,4) [4,6),
  // column 0 gives half its weight to each first token, and column 1 gives all of its weight to
  // the second.
  std::size_t a = 0, b = 0;
  // With no first tokens there is no column to fill, and first[a] and the division by first.size()
  // would be invalid.
  if(!first.empty()) {
    while(b < second.size()) {
      const ByteSpan& x = first[a];
      const ByteSpan& y = second[b];
      if(x.begin == y.begin && x.end == y.end) {
        addColumn(a, b, 1.0f);
        ++a;
        ++b;
      } else {
        const std::uint64_t lo = std::max(x.begin, y.begin), hi = std::min(x.end, y.end);
        // The offsets are unsigned, so subtracting for disjoint spans would wrap to a huge
        // overlap.
        const std::uint64_t shared = hi > lo ? hi - lo : 0;
        const std::uint64_t length = y.end - y.begin;
        if(length == 0) {
          // An empty token that matches nothing passes its whole weight to the token it meets.
          addColumn(a, b, 1.0f);
        } else if(shared > 0) {
          for(std::size_t r = 0; r < alignment.size(); ++r)
            remapped[r][a] += static_cast<float>(shared) * alignment[r].at(b) / static_cast<float>(length);
        }
        if(x.end == y.end) {
          ++a;
          ++b;
        } else if(y.end < x.end) {
          ++b;
        } else {
          ++a;
        }
      }
      if(a == first.size())
        break;
    }
    for(; b < second.size(); ++b)
      for(std::size_t r = 0; r < alignment.size(); ++r)
        for(std::size_t q = 0; q < first.size(); ++q)
          remapped[r][q] += alignment[r].at(b) / static_cast<float>(first.size());
  }
  return remapped;
}

}  // namespace tavrin::osmera
