#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::osmera {

/// Where the tokens of a text start (plus one final entry, the text's end) and which tokens are
/// the gaps between sentences (one more gap than there are sentences).
struct SpanIndex {
  std::vector<std::uint64_t> tokenStarts{0, 0};
  std::vector<std::uint64_t> gaps{0};
};

/// A byte range [begin, end) of a text.
struct ByteSpan {
  std::uint64_t begin;
  std::uint64_t end;
};

/// A UTF-8 text cut into gap tokens and sentence tokens. Sentence s is tokens gaps[s] + 1 to
/// gaps[s + 1] - 1; the last token of a sentence is its empty end-of-sentence token. A plain value.
class SpannedText {
public:
  /// The empty text: no sentence, one empty gap.
  SpannedText() = default;
  /// A text with no sentence: one gap covering all of it.
  explicit SpannedText(std::string text);

  /// Appends the prefix to the final gap, then one sentence made of the token texts (in order);
  /// the sentence ends in a new, empty final gap.
  void appendSentence(std::string_view prefix, const std::vector<std::string_view>& tokens);

  /// Records one more sentence over text already present: the tokens are views into this
  /// object's own text, in order; `fallback` places the sentence's end when there is none.
  void addSentenceRanges(const std::vector<std::string_view>& tokens, const char* fallback);

  std::size_t numSentences() const { return index.gaps.size() - 1; }

  /// The number of tokens of sentence s, its end-of-sentence token included.
  std::size_t numTokens(std::size_t s) const { return index.gaps[s + 1] - index.gaps[s] - 1; }

  /// Bytes of token k (any token: gaps included).
  std::string_view token(std::size_t k) const {
    return std::string_view(text).substr(index.tokenStarts[k], index.tokenStarts[k + 1] - index.tokenStarts[k]);
  }

  /// Bytes of sentence s, and of the gap before it (s = numSentences() is the trailing gap).
  std::string_view sentence(std::size_t s) const;
  std::string_view gap(std::size_t s) const { return token(index.gaps[s]); }

  std::string text;
  SpanIndex index;
};

/// The byte ranges of the tokens of sentence s, in order.
std::vector<ByteSpan> sentenceTokenSpans(const SpannedText& text, std::size_t s);

/// The alignment of one sentence: per target token (end of sentence included) one weight per
/// source token (end of sentence included).
using SoftAlignment = std::vector<std::vector<float>>;

/// A half-open range of token indexes within one sentence.
struct TokenRange {
  std::uint64_t begin;
  std::uint64_t end;
};

/// The quality scores of one translated sentence.
struct SentenceQuality {
  std::vector<float> wordScores;
  std::vector<TokenRange> wordRanges;  // per word, its tokens in the target sentence
  float sentenceScore = 0;
};

/// A finished translation: the source as translated, the translation, and per sentence the
/// quality scores and soft alignments when they were asked for. A failed translation carries
/// only its message in `error` (empty on success). A plain value.
struct Response {
  SpannedText source;
  SpannedText target;
  std::vector<SentenceQuality> quality;
  std::vector<SoftAlignment> alignments;
  std::string error;
  /// Set with `error` when the target byte limit stopped the request: the bytes its translated
  /// sentences had come to (more than the limit; the whole text would have had at least these).
  std::size_t overLimitBytes = 0;
};

}  // namespace tavrin::osmera
