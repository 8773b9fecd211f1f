/*
 * Maintains a text together with a flat index of token and gap boundaries. A sentence's tokens lie
 * between two gap entries, and a closing gap runs to the end of the text. Sentences are either
 * appended with their bytes or marked inside a text that is already complete.
 */
#include "osmera/translator/response.h"

#include <utility>

namespace tavrin::osmera {

SpannedText::SpannedText(std::string t) : text(std::move(t)) {
  index.tokenStarts.back() = text.size();
}

// The prefix extends the closing gap. From a 5-byte text, a 1-byte prefix and tokens of 3 and 2
// bytes turn the last boundary into 6 and add 9, 11 and 11; the new gap is the empty span between
// the last two.
void SpannedText::appendSentence(std::string_view prefix, const std::vector<std::string_view>& tokens) {
  text.append(prefix);
  index.tokenStarts.back() = text.size();
  std::uint64_t p = text.size();
  for(std::string_view token : tokens) {
    p += token.size();
    index.tokenStarts.push_back(p);
  }
  // Tokens may come from separate strings (restored markup), so each is copied on its own.
  for(std::string_view token : tokens)
    text.append(token);
  index.gaps.push_back(index.tokenStarts.size() - 1);
  index.tokenStarts.push_back(p);
}

// The tokens, and the fallback when there are none, must point into this text, since offsets come
// from pointer differences.
void SpannedText::addSentenceRanges(const std::vector<std::string_view>& tokens, const char* fallback) {
  index.tokenStarts.pop_back();
  for(std::string_view token : tokens)
    index.tokenStarts.push_back(static_cast<std::uint64_t>(token.data() - text.data()));
  index.gaps.push_back(index.tokenStarts.size());
  const char* sentenceEnd = tokens.empty() ? fallback : tokens.back().data() + tokens.back().size();
  index.tokenStarts.push_back(static_cast<std::uint64_t>(sentenceEnd - text.data()));
  index.tokenStarts.push_back(text.size());
}

std::string_view SpannedText::sentence(std::size_t s) const {
  std::uint64_t begin = index.tokenStarts[index.gaps[s] + 1];
  std::uint64_t end = index.tokenStarts[index.gaps[s + 1]];
  return std::string_view(text).substr(begin, end - begin);
}

std::vector<ByteSpan> sentenceTokenSpans(const SpannedText& text, std::size_t s) {
  std::vector<ByteSpan> spans;
  const auto& starts = text.index.tokenStarts;
  for(std::size_t k = text.index.gaps[s] + 1; k < text.index.gaps[s + 1]; ++k)
    spans.push_back({starts[k], starts[k + 1]});
  return spans;
}

}  // namespace tavrin::osmera
