#pragma once

#include <string_view>

namespace tavrin::osmera {

/// Cuts an HTML or XML text into tokens: tags, attributes, text runs (character references
/// decoded), comments, processing instructions and the raw content of script-like elements.
/// Never copies and never checks nesting; every view points into the input (or, for a decoded
/// reference, into the scanner or a constant table) and lives until the next call. Must not
/// outlive its input; one scanner belongs to one thread.
class MarkupScanner {
public:
  enum TokenKind {
    Error = -1,            // malformed markup, a NUL byte, or a tag, comment or instruction left unfinished
    End = 0,               // end of the input (in text, or inside a raw-text element)
    TagStart = 1,          // an element opens; its attributes follow
    TagEnd = 2,            // an element closes (end tag, "/>", or the end of raw text)
    Attribute = 3,         // one attribute of the open start tag
    Text = 4,              // a text run or one character reference
    Data = 5,              // inside of a comment or instruction, or raw element content
    CommentStart = 6,      // "<!--"
    CommentEnd = 7,        // "-->"
    InstructionStart = 8,  // "<?"
    InstructionEnd = 9,    // "?>"
  };

  /// A scanner over the bytes [begin, end), starting in text.
  MarkupScanner(const char* begin, const char* end);

  /// Reads and returns the next token.
  TokenKind next();

  /// The text of a Text token, the value of an Attribute (no data when it has none), the
  /// content of a Data token.
  std::string_view value() const { return value_; }
  /// The element name of the last TagStart or TagEnd.
  std::string_view tagName() const { return tagName_; }
  /// The name of the last Attribute.
  std::string_view attributeName() const { return attributeName_; }
  /// Where the current token begins in the input.
  const char* tokenStart() const { return tokenStart_; }

private:
  using State = TokenKind (MarkupScanner::*)();

  TokenKind scanText();
  TokenKind scanTagOpen();
  TokenKind scanInTag();
  TokenKind scanEntity();
  TokenKind scanCommentBody();
  TokenKind scanInstructionBody();
  TokenKind scanRawText();
  TokenKind scanBody(std::string_view closing, TokenKind closingKind);
  TokenKind scanNumericReference();

  bool atEnd() const { return pos_ == end_; }
  /// End at the end of the input, Error at a NUL byte (nothing after it is ever read).
  TokenKind stop() const { return atEnd() ? End : Error; }
  bool atStop() const { return pos_ == end_ || *pos_ == '\0'; }

  std::string_view value_;
  std::string_view tagName_;
  std::string_view attributeName_;
  State state_;
  const char* pos_;
  const char* end_;
  const char* tokenStart_;
  bool tailPending_ = false;
  char decoded_[4] = {};  // the UTF-8 of the last numeric reference
};

}  // namespace tavrin::osmera
