/*
 * Maps a selection on one side of a translation to the aligned tokens on the other side. The
 * selected code points become byte offsets, then (sentence, token) pairs, which pick cells of each
 * sentence's weight matrix; tokens with enough weight are converted back to code-point ranges.
 * Both conversions walk the text from its start, because a UTF-8 offset cannot be computed from an
 * index alone.
 */
#include "src/Translation.h"

#include "osmera/translator/response.h"

#include <algorithm>

using tavrin::osmera::Response;
using tavrin::osmera::SpannedText;

namespace {

// UTF-8 continuation bytes are 0x80 to 0xBF; any other byte starts a code point, so "é" (C3 A9)
// counts once.
bool beginsCodePoint(unsigned char byte) {
  return byte < 0x80 || byte > 0xBF;
}

}  // namespace

// An offset inside a character already counts it: in "éa" (C3 A9 61) offsets 1 and 2 both give 1,
// and 3 gives 2.
std::size_t charIndexForByteOffset(std::string_view text, std::size_t offset) {
  std::size_t count = 0;
  const std::size_t n = std::min(offset, text.size());
  for(std::size_t i = 0; i < n; ++i)
    count += beginsCodePoint(static_cast<unsigned char>(text[i]));
  return count;
}

// In "éa" index 1 gives byte 2 and index 2 gives the size, 3. A negative index stops at the first
// code point.
std::size_t byteOffsetForCharIndex(std::string_view text, long long index) {
  long long passed = 0;
  for(std::size_t i = 0; i < text.size(); ++i) {
    if(beginsCodePoint(static_cast<unsigned char>(text[i]))) {
      if(passed >= index)
        return i;
      ++passed;
    }
  }
  return text.size();
}

// gaps[s] is the position in tokenStarts of the gap before sentence s, so token t spans
// starts[gaps[s] + t + 1] to starts[gaps[s] + t + 2]. With gaps {0, 3} and starts {0, 0, 5, 11}, x
// = 5 gives (0, 0) and x = 6 gives (0, 1).
std::optional<std::pair<std::size_t, std::size_t>> findTokenAt(const SpannedText& text, std::uint64_t x) {
  const auto& starts = text.index.tokenStarts;
  const auto& gaps = text.index.gaps;
  for(std::size_t s = 0; s + 1 < gaps.size(); ++s) {
    if(starts[gaps[s + 1]] < x)
      continue;
    const std::size_t tokens = gaps[s + 1] - gaps[s] - 1;
    for(std::size_t t = 0; t < tokens; ++t)
      if(starts[gaps[s] + t + 2] >= x)
        return std::make_pair(s, t);
    return std::nullopt;
  }
  return std::nullopt;
}

Translation::Translation() = default;

Translation::Translation(Response&& response, int wordsPerSecond)
    : response_(std::make_shared<const Response>(std::move(response))), speed_(wordsPerSecond) {}

QString Translation::translation() const {
  // A default-constructed translation (the meta type's empty value) has no response.
  return response_ ? QString::fromStdString(response_->target.text) : QString();
}

// Dereferences the response unchecked, so callers must first know there is one.
const SpannedText& Translation::selectedSide(Direction direction) const {
  return direction == SourceToTarget ? response_->source : response_->target;
}

const SpannedText& Translation::otherSide(Direction direction) const {
  return direction == SourceToTarget ? response_->target : response_->source;
}

// A token of the other side appears once per selected token it aligns with, so ranges can repeat
// with different weights.
QVector<WordAlignment> Translation::alignments(Direction direction, int a, int b) const {
  QVector<WordAlignment> result;
  if(!response_)
    return result;
  const int lo = std::min(a, b), hi = std::max(a, b);
  const SpannedText& selected = selectedSide(direction);
  const SpannedText& other = otherSide(direction);
  const auto first = findTokenAt(selected, byteOffsetForCharIndex(selected.text, lo));
  if(!first)
    return result;
  const auto last = findTokenAt(selected, byteOffsetForCharIndex(selected.text, hi));
  if(!last)
    return result;

  auto append = [&](std::size_t sentence, std::size_t token, float prob) {
    const auto& starts = other.index.tokenStarts;
    const std::size_t k = other.index.gaps[sentence] + token + 1;
    result.push_back({static_cast<std::uint32_t>(charIndexForByteOffset(other.text, starts[k])),
                      static_cast<std::uint32_t>(charIndexForByteOffset(other.text, starts[k + 1])), prob});
  };

  const bool toTarget = direction == SourceToTarget;
  const SpannedText& target = response_->target;
  const SpannedText& source = response_->source;
  // From (0, 3) to (2, 1) this takes sentence 0 from token 3, all of sentence 1, and tokens 0 and
  // 1 of sentence 2.
  for(std::size_t j = first->first; j <= last->first; ++j) {
    const std::size_t from = j == first->first ? first->second : 0;
    const std::size_t to = j == last->first ? last->second : selected.numTokens(j) - 1;
    if(j >= response_->alignments.size() || response_->alignments[j].empty())
      continue;
    // The alignment comes from the service; rows or columns it lacks are skipped, not read.
    if(j >= target.numSentences() || j >= source.numSentences())
      continue;
    // Rows are target tokens and columns are source tokens, so the selection limits columns in one
    // direction and rows in the other.
    const auto& A = response_->alignments[j];
    const std::size_t rows = std::min(A.size(), target.numTokens(j));
    if(toTarget) {
      for(std::size_t l = 0; l < rows; ++l)
        for(std::size_t k = from; k <= to && k < A[l].size(); ++k)
          if(A[l][k] >= 0.1f)
            append(j, l, A[l][k]);
    } else {
      const std::size_t columns = source.numTokens(j);
      for(std::size_t l = from; l <= to && l < rows; ++l)
        for(std::size_t m = 0; m < columns && m < A[l].size(); ++m)
          if(A[l][m] >= 0.1f)
            append(j, m, A[l][m]);
    }
  }
  // Begin ascending, then weight descending: a strict weak order, unlike "not after and heavier".
  std::stable_sort(result.begin(), result.end(), [](const WordAlignment& x, const WordAlignment& y) {
    if(x.begin != y.begin)
      return x.begin < y.begin;
    return x.prob > y.prob;
  });
  return result;
}
