/*
 * Splits markup into tokens, one per next() call, by running the member function that state_
 * points to. Text is the base state; a start tag leads to its attributes, while comments,
 * instructions and raw-text elements lead to a body that comes out as Data, followed by an end
 * token. Names and most values are views into the input, which must stay unchanged during the
 * scan. A decoded numeric reference lies in decoded_, which the next one overwrites, so a reader
 * must use or copy it first.
 */
#include "osmera/translator/markup_scanner.h"

#include <cstdint>
#include <cstring>

#include "osmera/translator/html_entities.h"

namespace tavrin::osmera {

namespace {

// ASCII tests, never the locale's: the application sets a locale, and bytes of UTF-8
// characters must never count as letters or white space.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
bool isLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
int hexValue(char c) {
  if(isDigit(c))
    return c - '0';
  if(c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if(c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
bool equalsNoCase(std::string_view a, std::string_view b) {
  if(a.size() != b.size())
    return false;
  for(std::size_t i = 0; i < a.size(); ++i)
    if(lower(a[i]) != lower(b[i]))
      return false;
  return true;
}

// scanInTag sends these elements to scanRawText, so a "<b>" or "&amp;" in a script is plain data
// and not a token.
bool isRawTextElement(std::string_view name) {
  for(const char* raw : {"script", "style", "textarea", "iframe", "noembed", "noscript", "noframes"})
    if(equalsNoCase(name, raw))
      return true;
  return false;
}

// Returns the number of bytes written, at most 4, for which out needs room. U+00E9 becomes C3 A9:
// 0xE9 >> 6 is 3, and the low six bits are 0x29. Surrogates and values above 0x10FFFF must be
// replaced beforehand.
std::size_t encodeUtf8(std::uint32_t c, char* out) {
  if(c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if(c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if(c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

}  // namespace

MarkupScanner::MarkupScanner(const char* begin, const char* end)
    : state_(&MarkupScanner::scanText), pos_(begin), end_(end), tokenStart_(begin) {}

MarkupScanner::TokenKind MarkupScanner::next() {
  return (this->*state_)();
}

MarkupScanner::TokenKind MarkupScanner::scanText() {
  value_ = std::string_view(pos_, 0);
  tokenStart_ = pos_;
  if(atStop())
    return stop();
  if(*pos_ == '&')
    return scanEntity();
  if(*pos_ == '<')
    return scanTagOpen();
  const char* begin = pos_;
  // Stops at '&' as well as '<', so "a&amp;b" arrives as three Text tokens, "a", "&" and "b",
  // which the reader must join.
  while(!atStop() && *pos_ != '&' && *pos_ != '<')
    ++pos_;
  value_ = std::string_view(begin, static_cast<std::size_t>(pos_ - begin));
  return Text;
}

// Without the semicolon, or with an unknown name, the bytes read are handed out as they stand, so
// no input is lost; even a lone '&' advances by one byte.
MarkupScanner::TokenKind MarkupScanner::scanEntity() {
  tokenStart_ = pos_;
  const char* begin = pos_++;
  if(!atEnd() && *pos_ == '#')
    return scanNumericReference();
  // Names of the reference table hold letters and digits ("frac12").
  while(!atEnd() && (isLetter(*pos_) || isDigit(*pos_)))
    ++pos_;
  if(atEnd() || *pos_ != ';') {
    value_ = std::string_view(begin, static_cast<std::size_t>(pos_ - begin));
    return Text;
  }
  std::string_view name(begin + 1, static_cast<std::size_t>(pos_ - begin - 1));
  ++pos_;
  // A non-breaking space becomes a plain one: the vocabularies treat it as a word separator.
  std::string_view text = name == "nbsp" ? std::string_view(" ") : namedReferenceText(name);
  value_ = text.empty() ? std::string_view(begin, static_cast<std::size_t>(pos_ - begin)) : text;
  return Text;
}

// Entered with pos_ on the '#', hence the step back to the '&' for the raw form. "&#x41;" gives 4
// * 16 + 1 = 65, an "A"; without digits or a semicolon the text is returned undecoded.
MarkupScanner::TokenKind MarkupScanner::scanNumericReference() {
  const char* begin = pos_ - 1;
  ++pos_;  // '#'
  bool hex = !atEnd() && (*pos_ == 'x' || *pos_ == 'X');
  if(hex)
    ++pos_;
  const char* digits = pos_;
  // 32 bits suffice: the largest value reached is 0x10FFFF * 16 + 15, after which it stands still.
  std::uint32_t code = 0;
  while(!atEnd() && (hex ? hexValue(*pos_) >= 0 : isDigit(*pos_))) {
    // Saturates above the last code point; such a reference decodes to U+FFFD anyway.
    code = code > 0x10FFFF ? code : code * (hex ? 16 : 10) + static_cast<std::uint32_t>(hexValue(*pos_));
    ++pos_;
  }
  if(pos_ == digits || atEnd() || *pos_ != ';') {
    value_ = std::string_view(begin, static_cast<std::size_t>(pos_ - begin));
    return Text;
  }
  ++pos_;
  // Replacing these keeps the decoded text valid UTF-8 and free of zero bytes.
  if(code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
    code = 0xFFFD;
  value_ = std::string_view(decoded_, encodeUtf8(code, decoded_));
  return Text;
}

MarkupScanner::TokenKind MarkupScanner::scanTagOpen() {
  tokenStart_ = pos_;
  ++pos_;  // '<'
  bool endTag = !atEnd() && *pos_ == '/';
  if(endTag)
    ++pos_;
  const char* name = pos_;
  tagName_ = std::string_view(name, 0);
  while(!atStop()) {
    if(isSpace(*pos_)) {
      while(!atEnd() && isSpace(*pos_))
        ++pos_;
      break;
    }
    if(*pos_ == '/' || *pos_ == '>')
      break;
    ++pos_;
    tagName_ = std::string_view(name, static_cast<std::size_t>(pos_ - name));
    // Tested after each byte, because the body may follow without a blank: in "<!--x" the name
    // must end at "!--".
    if(tagName_ == "!--") {
      state_ = &MarkupScanner::scanCommentBody;
      return CommentStart;
    }
    if(tagName_ == "?") {
      state_ = &MarkupScanner::scanInstructionBody;
      return InstructionStart;
    }
  }
  if(atStop())
    return Error;  // a tag cut off by the end of the input
  // An end tag takes no attributes: after its name and optional white space, '>' must follow.
  // state_ is still scanText, from which this was called.
  if(endTag)
    return *pos_++ == '>' ? TagEnd : Error;
  state_ = &MarkupScanner::scanInTag;
  return TagStart;
}

MarkupScanner::TokenKind MarkupScanner::scanInTag() {
  while(!atEnd() && isSpace(*pos_))
    ++pos_;
  tokenStart_ = pos_;
  if(atStop())
    return Error;
  // "<br/>" gives a TagStart and then this TagEnd, with tagName_ still "br".
  if(*pos_ == '/') {
    ++pos_;
    if(atEnd() || *pos_ != '>')
      return Error;
    ++pos_;
    state_ = &MarkupScanner::scanText;
    return TagEnd;
  }
  // The '>' makes no token of its own; the first token of the content is returned at once.
  // consumeIgnoredTag relies on this to find where the content begins.
  if(*pos_ == '>') {
    ++pos_;
    if(isRawTextElement(tagName_)) {
      state_ = &MarkupScanner::scanRawText;
      return scanRawText();
    }
    state_ = &MarkupScanner::scanText;
    return scanText();
  }
  const char* name = pos_;
  attributeName_ = std::string_view(name, 0);
  // Stays empty for a name without a value, such as disabled.
  value_ = std::string_view();
  for(;;) {
    if(atStop())
      return Error;
    if(*pos_ == '=')
      break;
    if(*pos_ == '<')
      return Error;
    // The '>' stays unread, so the next call ends the tag.
    if(*pos_ == '>')
      return Attribute;
    if(isSpace(*pos_)) {
      while(!atEnd() && isSpace(*pos_))
        ++pos_;
      if(atEnd())
        return Error;
      if(*pos_ != '=')
        return Attribute;
      break;
    }
    ++pos_;
    attributeName_ = std::string_view(name, static_cast<std::size_t>(pos_ - name));
  }
  ++pos_;  // '='
  while(!atEnd() && isSpace(*pos_))
    ++pos_;
  if(atStop())
    return Error;  // the value runs to the end of the input
  if(*pos_ == '"' || *pos_ == '\'') {
    const char quote = *pos_++;
    const char* begin = pos_;
    while(!atStop() && *pos_ != quote)
      ++pos_;
    if(atStop())
      return Error;
    value_ = std::string_view(begin, static_cast<std::size_t>(pos_ - begin));
    ++pos_;
    return Attribute;
  }
  const char* begin = pos_;
  // An unquoted value does not end at '/', so href=/a/b keeps its slashes.
  while(!atStop() && !isSpace(*pos_) && *pos_ != '>')
    ++pos_;
  if(atStop())
    return Error;
  value_ = std::string_view(begin, static_cast<std::size_t>(pos_ - begin));
  return Attribute;
}

// Takes two calls: the first returns the body as Data and sets tailPending_, the second returns
// the end token with tokenStart_ back on the closing text. state_ must stay on the calling state
// in between.
MarkupScanner::TokenKind MarkupScanner::scanBody(std::string_view closing, TokenKind closingKind) {
  if(tailPending_) {
    tailPending_ = false;
    tokenStart_ = pos_ - closing.size();
    state_ = &MarkupScanner::scanText;
    return closingKind;
  }
  tokenStart_ = pos_;
  const char* begin = pos_;
  for(;;) {
    if(atStop())
      return Error;  // a comment or instruction cut off by the end of the input
    ++pos_;
    std::size_t taken = static_cast<std::size_t>(pos_ - begin);
    // The length test looks for the closing text inside the body alone: in "<!-->" the dashes
    // belong to the opening, so that '>' does not end the comment.
    if(taken >= closing.size() && std::string_view(pos_ - closing.size(), closing.size()) == closing)
      break;
  }
  value_ = std::string_view(begin, static_cast<std::size_t>(pos_ - begin) - closing.size());
  tailPending_ = true;
  return Data;
}

MarkupScanner::TokenKind MarkupScanner::scanCommentBody() {
  return scanBody("-->", CommentEnd);
}

MarkupScanner::TokenKind MarkupScanner::scanInstructionBody() {
  return scanBody("?>", InstructionEnd);
}

MarkupScanner::TokenKind MarkupScanner::scanRawText() {
  // Length of "</", the name and ">": 9 for script. tagName_ is still that of the start tag, and
  // the end tag may differ from it in letter case.
  const std::size_t closingLength = tagName_.size() + 3;
  if(tailPending_) {
    tailPending_ = false;
    tokenStart_ = pos_ - closingLength;
    state_ = &MarkupScanner::scanText;
    return TagEnd;
  }
  tokenStart_ = pos_;
  const char* begin = pos_;
  for(;;) {
    // At the end the element is left open, which the reader reports as an unclosed element.
    if(atStop())
      return stop();
    ++pos_;
    std::size_t taken = static_cast<std::size_t>(pos_ - begin);
    // The length test keeps close from pointing before the body.
    if(pos_[-1] == '>' && taken >= closingLength) {
      const char* close = pos_ - closingLength;
      if(close[0] == '<' && close[1] == '/' && equalsNoCase(std::string_view(close + 2, tagName_.size()), tagName_))
        break;
    }
  }
  value_ = std::string_view(begin, static_cast<std::size_t>(pos_ - begin) - closingLength);
  tailPending_ = true;
  return Data;
}

}  // namespace tavrin::osmera
