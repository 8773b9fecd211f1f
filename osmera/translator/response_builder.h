#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "osmera/translator/response.h"

namespace tavrin {
class History;
}

namespace tavrin::osmera {

class QualityEstimator;
class Vocabs;

/// How translated sentences are joined: keeping the source's text between sentences, or with
/// single spaces. Other values are refused.
enum class ConcatStrategy : std::int32_t {
  Faithful = 0,
  Space = 1,
};

/// What a translation call asks for besides the text; copied wherever it travels.
struct ResponseOptions {
  bool withQuality = false;
  bool withAlignment = false;
  bool htmlMode = false;
  ConcatStrategy concatStrategy = ConcatStrategy::Faithful;
  /// When not 0: a request whose translated sentences alone come to more bytes than this fails
  /// as soon as they do (Response::overLimitBytes set), and the rest of it is not translated. A
  /// caller that can only pass on a bounded text stops paying for one it would refuse.
  std::size_t targetByteLimit = 0;
};

/// Receives a finished response once per request.
using CallbackType = std::function<void(Response&&)>;

/// The translations of one request's sentences, in sentence order.
using Translations = std::vector<std::shared_ptr<History>>;

/// Turns a request's finished translations into its response and hands it to the callback. Used
/// once, on whichever thread completes the request; only reads the translations.
class ResponseBuilder {
public:
  ResponseBuilder(ResponseOptions options, const Vocabs& vocabs, CallbackType callback, SpannedText source,
                  const QualityEstimator& qualityEstimator)
      : options_(options),
        vocabs_(&vocabs),
        callback_(std::move(callback)),
        source_(std::move(source)),
        qualityEstimator_(&qualityEstimator) {}

  /// Builds the response and calls back with it; fatal checks for a sentence-count mismatch
  /// and an unknown concat strategy (before the callback runs).
  void operator()(const Translations& translations) { deliver(build(translations)); }

  /// The response without calling back; the same fatal checks. Moves the source out.
  Response build(const Translations& translations);

  /// The response of a failed request: the source and the message only. Moves the source out.
  Response failure(const std::string& message);

  /// The bytes of one sentence's translation as it goes into the target text.
  std::size_t sentenceBytes(const History& translation) const;

  /// Hands a response to the callback ("bad function call" for an empty one).
  void deliver(Response&& response) { callback_(std::move(response)); }

  const SpannedText& source() const { return source_; }
  const ResponseOptions& options() const { return options_; }

private:
  void buildTranslatedText(const Translations& translations, Response& response) const;
  void collectAlignments(const Translations& translations, Response& response) const;

  ResponseOptions options_;
  const Vocabs* vocabs_;
  CallbackType callback_;
  SpannedText source_;
  const QualityEstimator* qualityEstimator_;
};

/// The fatal check for a concat strategy other than Faithful and Space.
void checkConcatStrategy(ConcatStrategy strategy);

/// Joins a pivot's two legs: the first's source, the second's target and quality, and
/// alignments chained through the pivot text when the first leg has them.
Response combineResponses(Response first, Response second);

/// Per sentence, the second leg's alignment carried back onto the first leg's source tokens.
std::vector<SoftAlignment> chainAlignments(const Response& first, const Response& second);

/// An alignment over the second tokenisation's spans (columns) moved onto the first's: equal
/// spans pass their weight, others share it by the bytes they have in common, and tokens past
/// the first's end spread it evenly.
SoftAlignment remapAlignment(const std::vector<ByteSpan>& first, const std::vector<ByteSpan>& second,
                             const SoftAlignment& alignment);

}  // namespace tavrin::osmera
