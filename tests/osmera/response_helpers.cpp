/*
 * Makes texts with known sentence and token ranges, and whole responses from them, without a
 * vocabulary or a model. One way marks ranges over a text that already exists; the other appends
 * gap and tokens sentence by sentence and closes with the last gap. In both, a sentence ends with
 * an empty token, which has its own row and column in the alignments.
 */
#include "tests/osmera/response_helpers.h"

#include <cstring>
#include <utility>

#include "osmera/splitter/sentence_stream.h"

namespace qn::test {

using tavrin::osmera::Response;
using tavrin::osmera::SentenceSplitter;
using tavrin::osmera::SentenceStream;
using tavrin::osmera::SoftAlignment;
using tavrin::osmera::SpannedText;
using tavrin::osmera::SplitMode;

// The sentence views point into out.text, so the stream is opened only after the move and the text
// stays unchanged while ranges are added. "Open the file." gives "Open", " the", " file", "." and
// the empty end token.
SpannedText segmentWords(std::string text) {
  SpannedText out(std::move(text));
  static const SentenceSplitter none;
  SentenceStream stream(out.text, none, SplitMode::Paragraph);
  std::string_view sentence;
  while(stream.next(sentence)) {
    if(sentence.empty())
      continue;
    std::vector<std::string_view> tokens;
    std::size_t begin = 0;
    // strchr also finds the terminating null of the list, so a null character in the text has to
    // be ruled out by itself.
    auto isPunctuation = [](char c) { return std::strchr(".,;:!?()", c) != nullptr && c != '\0'; };
    for(std::size_t i = 1; i <= sentence.size(); ++i) {
      // A token starts at a word after white space, and punctuation stands alone, as with the
      // subword vocabularies.
      bool starts = false;
      // No token starts right after a space, which keeps a run of spaces with what follows: "a  b"
      // is cut into "a" and "  b".
      if(i < sentence.size() && sentence[i - 1] != ' ')
        starts = sentence[i] == ' ' || isPunctuation(sentence[i]) || isPunctuation(sentence[i - 1]);
      if(i == sentence.size() || starts) {
        tokens.push_back(sentence.substr(begin, i - begin));
        begin = i;
      }
    }
    // An empty view at the sentence's end, and not a default one, so that it still has a position
    // in the text.
    tokens.push_back(sentence.substr(sentence.size(), 0));
    out.addSentenceRanges(tokens, sentence.data() + sentence.size());
  }
  return out;
}

SpannedText spanned(const std::vector<std::string>& gaps, const std::vector<std::vector<std::string>>& sentences) {
  SpannedText out;
  for(std::size_t s = 0; s < sentences.size(); ++s) {
    std::vector<std::string_view> tokens(sentences[s].begin(), sentences[s].end());
    tokens.emplace_back();
    out.appendSentence(gaps[s], tokens);
  }
  out.text += gaps.back();
  // The last token start must follow the end of the text, which has just moved by the trailing
  // gap.
  out.index.tokenStarts.back() = out.text.size();
  return out;
}

std::vector<SoftAlignment> identityAlignments(const SpannedText& source) {
  std::vector<SoftAlignment> alignments;
  for(std::size_t s = 0; s < source.numSentences(); ++s) {
    std::size_t n = source.numTokens(s);
    SoftAlignment a(n, std::vector<float>(n, 0.0f));
    for(std::size_t t = 0; t < n; ++t)
      a[t][t] = 1.0f;
    alignments.push_back(std::move(a));
  }
  return alignments;
}

Response wordForWordResponse(std::string plain, bool reversed) {
  Response response;
  response.source = segmentWords(std::move(plain));
  const SpannedText& source = response.source;
  for(std::size_t s = 0; s < source.numSentences(); ++s) {
    std::size_t n = source.numTokens(s);
    std::vector<std::string_view> tokens;
    SoftAlignment a(n, std::vector<float>(n, 0.0f));
    for(std::size_t t = 0; t < n; ++t) {
      // Only the words are mirrored. With n = 4, targets 0, 1, 2 take source tokens 2, 1, 0, and
      // the end token at 3 stays last.
      std::size_t from = reversed && t + 1 < n ? n - 2 - t : t;
      tokens.push_back(source.token(source.index.gaps[s] + 1 + from));
      a[t][from] = 1.0f;
    }
    response.target.appendSentence(source.gap(s), tokens);
    response.alignments.push_back(std::move(a));
  }
  response.target.text += source.gap(source.numSentences());
  response.target.index.tokenStarts.back() = response.target.text.size();
  return response;
}

}  // namespace qn::test
