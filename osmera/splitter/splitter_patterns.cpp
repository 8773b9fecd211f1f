#include "osmera/splitter/splitter_patterns.h"

#include <pcre2.h>

namespace tavrin::osmera::patterns {

namespace {

// The end of a sentence: punctuation, closing quotes and brackets (with an optional bracketed
// reference such as "[12]"), the white space after it, and a look at what follows. 170 bytes.
constexpr char kBoundary[] =
    R"re(\s*[^.?!]*?(\p{Xan}*)([.?!]++)(['")\]’”\p{Pf}]*(?:\[[\p{Nd}]+[\p{Nd},\s]*[\p{Nd}]\])?['")\]’”\p{Pf}]*)(\s*)(?=([^\s\p{L}\p{N}\p{M}\p{S}]*)\s*([\p{L}\p{M}\p{N}]*)))re";
static_assert(sizeof(kBoundary) == 171, "the boundary pattern is 170 bytes of UTF-8");

// Anchored patterns are compiled anchored, which is what lets the JIT code run them.
constexpr std::uint32_t kAnchored = PCRE2_ANCHORED;

}  // namespace

const SplitterRegex& prefixLine() {
  static const SplitterRegex regex(R"re(([^#\s]*)\s*(?:(#\s*NUMERIC_ONLY\s*#))?)re", PCRE2_UTF);
  return regex;
}

const SplitterRegex& boundary() {
  static const SplitterRegex regex(kBoundary, PCRE2_UTF | PCRE2_DOTALL | kAnchored);
  return regex;
}

const SplitterRegex& lowerStart() {
  static const SplitterRegex regex(R"re(\p{M}*\p{Ll})re", PCRE2_UTF | PCRE2_NO_UTF_CHECK | kAnchored);
  return regex;
}

const SplitterRegex& upperStart() {
  static const SplitterRegex regex(R"re(\p{M}*[\p{Lu}\p{Lt}])re", PCRE2_UTF | PCRE2_NO_UTF_CHECK | kAnchored);
  return regex;
}

const SplitterRegex& digitStart() {
  static const SplitterRegex regex(R"re([\p{Nd}\p{Nl}])re", PCRE2_UTF | PCRE2_NO_UTF_CHECK | kAnchored);
  return regex;
}

const SplitterRegex& validUtf8() {
  static const SplitterRegex regex(".*", PCRE2_UTF);
  return regex;
}

RegexMatch& prefixLineMatch() {
  thread_local RegexMatch match(prefixLine());
  return match;
}

RegexMatch& boundaryMatch() {
  thread_local RegexMatch match(boundary());
  return match;
}

RegexMatch& lowerStartMatch() {
  thread_local RegexMatch match(lowerStart());
  return match;
}

RegexMatch& upperStartMatch() {
  thread_local RegexMatch match(upperStart());
  return match;
}

RegexMatch& digitStartMatch() {
  thread_local RegexMatch match(digitStart());
  return match;
}

RegexMatch& validUtf8Match() {
  thread_local RegexMatch match(validUtf8());
  return match;
}

}  // namespace tavrin::osmera::patterns
