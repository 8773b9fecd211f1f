/*
 * Cuts sentences off the front of a text by stepping through the matches of a boundary pattern and
 * passing over those that the following word or a known abbreviation rules out. Prefix lines from
 * a file or a buffer go through addPrefixLine into one map, which nextSentence consults through
 * prefixTypeOf. The sentences are views into the caller's text, so that text must outlive them.
 */
#include "osmera/splitter/sentence_splitter.h"

#include <pcre2.h>

#include <fstream>

#include "osmera/splitter/splitter_patterns.h"
#include "tavrin/common/cli_helper.h"
#include "tavrin/common/logging.h"
#include "tavrin/common/options.h"

namespace tavrin::osmera {

using patterns::isSpace;

namespace {

std::string_view skipLeadingSpace(std::string_view v) {
  std::size_t i = 0;
  while(i < v.size() && isSpace(v[i]))
    ++i;
  return v.substr(i);
}

std::string_view trimTrailingSpace(std::string_view v) {
  std::size_t n = v.size();
  while(n > 0 && isSpace(v[n - 1]))
    --n;
  return n == 0 ? v : v.substr(0, n);  // a run of white space only stays as it is
}

// Anchored, so the pattern must match at the first byte of the word and not somewhere inside it.
// An empty word matches nothing.
bool startsWith(const SplitterRegex& regex, RegexMatch& match, std::string_view word) {
  return !word.empty() && regex.find(word, match, PCRE2_ANCHORED | PCRE2_NO_UTF_CHECK) >= 0;
}

}  // namespace

void SentenceSplitter::loadFromFile(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while(std::getline(in, line))
    addPrefixLine(line);
}

void SentenceSplitter::loadFromBuffer(std::string_view buffer) {
  while(!buffer.empty()) {
    std::size_t newline = buffer.find('\n');
    std::string_view line = buffer.substr(0, newline);
    // The last line may lack a newline; then the whole buffer is used up, which ends the loop.
    buffer.remove_prefix(newline == std::string_view::npos ? buffer.size() : newline + 1);
    while(!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    addPrefixLine(line);
  }
}

void SentenceSplitter::addPrefixLine(std::string_view line) {
  RegexMatch& match = patterns::prefixLineMatch();
  // Matched with the UTF check on: a line that is not UTF-8 gives a negative result.
  if(patterns::prefixLine().find(line, match, 0) < 0)
    return;
  // The word must start at the first byte of the line, so an indented line adds nothing.
  std::string_view word = match.group(1);
  if(word.empty() || word.data() != line.data())
    return;
  prefixes_[std::string(word)] = match.matched(2) ? PrefixType::NumericOnly : PrefixType::NonBreaking;
}

// "said Mr" is looked up as "Mr". A view that ends in white space leaves an empty key, which
// addPrefixLine never stores, so the answer is None.
PrefixType SentenceSplitter::prefixTypeOf(std::string_view word) const {
  // Only the text after the last white space counts.
  for(std::size_t i = word.size(); i > 0; --i) {
    if(isSpace(word[i - 1])) {
      word.remove_prefix(i);
      break;
    }
  }
  auto found = prefixes_.find(word);
  return found == prefixes_.end() ? PrefixType::None : found->second;
}

std::string_view SentenceSplitter::nextSentence(std::string_view& rest) const {
  rest = skipLeadingSpace(rest);
  // Stays put while the loop moves rest forward, so text before a rejected boundary remains part
  // of the sentence. With "Mr" as a prefix, "Mr. Smith left. He" passes over the first full stop
  // and returns "Mr. Smith left."
  const char* start = rest.data();
  const char* end = rest.data() + rest.size();
  RegexMatch& match = patterns::boundaryMatch();
  for(;;) {
    // Taken before consume moves rest; it bounds the look at the byte before the punctuation
    // further down.
    const char* matchStart = rest.data();
    if(patterns::boundary().consume(rest, match, PCRE2_NO_UTF_CHECK) < 0) {
      // No boundary left (or a text too long for the library's limits): the rest is one sentence.
      rest = std::string_view();
      return trimTrailingSpace(std::string_view(start, static_cast<std::size_t>(end - start)));
    }
    std::string_view prefix = match.group(1);
    std::string_view punctuation = match.group(2);
    std::string_view closing = match.group(3);
    std::string_view gap = match.group(4);
    std::string_view next = match.group(6);

    // Punctuation without white space after it (as in "3.5" or "U.S.A.") ends nothing.
    if(gap.empty())
      continue;
    // Tested before the punctuation is looked at, so a lower-case word continues the sentence even
    // after "?" or "!".
    if(startsWith(patterns::lowerStart(), patterns::lowerStartMatch(), next))
      continue;
    // The order of the tests matters: the omission rule in the last branch is reached only when
    // none of the three start patterns matches the next word, or when that word is empty.
    bool boundary = true;
    if(startsWith(patterns::upperStart(), patterns::upperStartMatch(), next)) {
      // Either prefix type holds the boundary back, but only after a single full stop; "Mr?" still
      // ends a sentence.
      boundary = !(punctuation == "." && prefixTypeOf(prefix) != PrefixType::None);
    } else if(startsWith(patterns::digitStart(), patterns::digitStartMatch(), next)) {
      // Only a numeric prefix counts here: with "no" marked so, "no. 5" stays together, while "Mr.
      // 5" is cut.
      boundary = !(punctuation == "." && prefixTypeOf(prefix) == PrefixType::NumericOnly);
    } else {
      // "[...]" marks an omission inside a sentence, not its end.
      boundary = !(punctuation == "..." && closing == "]" && punctuation.data() >= matchStart + 2
                   && punctuation.data()[-1] == '[');
    }
    // The cut falls where the gap begins, so closing quotes or brackets stay with the sentence and
    // the white space does not.
    if(boundary)
      return std::string_view(start, static_cast<std::size_t>(gap.data() - start));
  }
}

SentenceSplitter loadProtectedPrefixes(const Options& options, std::string_view prefixBuffer) {
  SentenceSplitter splitter;
  if(!prefixBuffer.empty()) {
    splitter.loadFromBuffer(prefixBuffer);
    return splitter;
  }
  std::string path = options.get<std::string>("ssplit-prefix-file", "");
  // Splitting still works with an empty map, but "Mr. Smith" is then cut after "Mr."
  if(path.empty()) {
    LOG(warn, "Missing list of protected prefixes for sentence splitting. Set with --ssplit-prefix-file.");
    return splitter;
  }
  path = cli::interpolateEnvVars(path);
  LOG(info, "Loading protected prefixes for sentence splitting from {}", path);
  splitter.loadFromFile(path);
  return splitter;
}

}  // namespace tavrin::osmera
