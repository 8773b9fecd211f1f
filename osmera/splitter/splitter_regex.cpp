#include "osmera/splitter/splitter_regex.h"

#include <pcre2.h>

#include "tavrin/common/logging.h"

namespace tavrin::osmera {

namespace {

bool jitAvailable() {
  static const bool available = [] {
    std::uint32_t jit = 0;
    return pcre2_config(PCRE2_CONFIG_JIT, &jit) >= 0 && jit != 0;
  }();
  return available;
}

std::string messageFor(int code) {
  PCRE2_UCHAR buffer[256];
  int length = pcre2_get_error_message(code, buffer, sizeof(buffer));
  if(length < 0)
    return "unknown error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

}  // namespace

SplitterRegex::SplitterRegex(const char* pattern, std::uint32_t options) : pattern_(pattern) {
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, options, &errorCode_, &offset,
                        nullptr);
  errorOffset_ = offset;
  compiledAnchored_ = (options & PCRE2_ANCHORED) != 0;
  // A library built without Unicode support refuses the patterns; a null pattern would crash later.
  ABORT_IF(code_ == nullptr, "Sentence splitter pattern {} does not compile at offset {}: {}", pattern_, errorOffset_,
           messageFor(errorCode_));
  // A JIT failure (for example no executable memory) leaves the interpreter, which gives the same results.
  if(jitAvailable())
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
}

SplitterRegex::~SplitterRegex() {
  pcre2_code_free(code_);
}

int SplitterRegex::consume(std::string_view& view, RegexMatch& match, std::uint32_t matchOptions) const {
  int rc = find(view, match, matchOptions | PCRE2_ANCHORED);
  if(rc >= 0) {
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.data_);
    view.remove_prefix(ovector[1]);
  }
  return rc;
}

int SplitterRegex::find(std::string_view view, RegexMatch& match, std::uint32_t matchOptions) const {
  // A pattern compiled anchored stays anchored; passing the option again at match time would keep
  // the match off the JIT code, which takes no anchoring at match time.
  if(compiledAnchored_)
    matchOptions &= ~static_cast<std::uint32_t>(PCRE2_ANCHORED);
  // An empty view may have no data; the library wants a valid pointer even for length 0.
  static const char empty = 0;
  const char* subject = view.data() ? view.data() : &empty;
  int rc =
      pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject), view.size(), 0, matchOptions, match.data_, nullptr);
  match.result_ = rc;
  match.subject_ = rc >= 0 ? subject : nullptr;
  return rc;
}

RegexMatch::RegexMatch(const SplitterRegex& regex)
    : data_(pcre2_match_data_create_from_pattern(regex.code(), nullptr)) {
  ABORT_IF(data_ == nullptr, "Out of memory for the match data of pattern {}", regex.pattern());
}

RegexMatch::~RegexMatch() {
  pcre2_match_data_free(data_);
}

bool RegexMatch::matched(int i) const {
  if(subject_ == nullptr || i < 0 || static_cast<std::uint32_t>(i) >= pcre2_get_ovector_count(data_))
    return false;
  // A result of 0 means the ovector was too small; every group then counts as set by the library.
  if(result_ > 0 && i >= result_)
    return false;
  return pcre2_get_ovector_pointer(data_)[2 * i] != PCRE2_UNSET;
}

std::string_view RegexMatch::group(int i) const {
  if(!matched(i))
    return {};
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data_);
  return std::string_view(subject_ + ovector[2 * i], ovector[2 * i + 1] - ovector[2 * i]);
}

std::size_t RegexMatch::startChar() const {
  return pcre2_get_startchar(data_);
}

std::string RegexMatch::errorMessage() const {
  return messageFor(result_);
}

}  // namespace tavrin::osmera
