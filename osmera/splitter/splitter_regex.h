#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The library's own types, declared here so that callers need not see its header.
struct pcre2_real_code_8;
struct pcre2_real_match_data_8;

namespace tavrin::osmera {

class RegexMatch;

/// One compiled pattern of the 8-bit regular-expression library, JIT-compiled when the library
/// offers it. Immutable after construction, so any number of threads may match with it at once,
/// each with its own RegexMatch.
class SplitterRegex {
public:
  /// Compiles the pattern (a zero-terminated UTF-8 text) with the library's compile options.
  /// A pattern that does not compile is a fatal check naming it and the library's reason.
  SplitterRegex(const char* pattern, std::uint32_t options);
  ~SplitterRegex();
  SplitterRegex(const SplitterRegex&) = delete;
  SplitterRegex& operator=(const SplitterRegex&) = delete;

  /// Matches at the start of the view; on success advances the view past the match. Returns the
  /// library's result code (negative when nothing matched) and records it in the match state.
  int consume(std::string_view& view, RegexMatch& match, std::uint32_t matchOptions) const;

  /// Matches anywhere in the view (unless the options anchor it). Returns the result code and
  /// records it and the subject in the match state.
  int find(std::string_view view, RegexMatch& match, std::uint32_t matchOptions) const;

  const std::string& pattern() const { return pattern_; }
  pcre2_real_code_8* code() const { return code_; }

private:
  std::string pattern_;
  std::size_t errorOffset_ = 0;
  int errorCode_ = 0;
  pcre2_real_code_8* code_ = nullptr;
  bool compiledAnchored_ = false;
};

/// The match state of one pattern: the library's match data, the subject of the last successful
/// match and the last result code. Belongs to one thread at a time.
class RegexMatch {
public:
  explicit RegexMatch(const SplitterRegex& regex);
  ~RegexMatch();
  RegexMatch(const RegexMatch&) = delete;
  RegexMatch& operator=(const RegexMatch&) = delete;

  /// Capture group i of the last successful match as a view into its subject; an empty view with
  /// no data when the group did not take part.
  std::string_view group(int i) const;

  /// True when group i took part in the last successful match.
  bool matched(int i) const;

  int result() const { return result_; }

  /// The offset in the subject where the last failed UTF check or match stopped.
  std::size_t startChar() const;

  /// The library's message for the last result code.
  std::string errorMessage() const;

private:
  friend class SplitterRegex;
  pcre2_real_match_data_8* data_ = nullptr;
  const char* subject_ = nullptr;
  int result_ = 0;
};

}  // namespace tavrin::osmera
