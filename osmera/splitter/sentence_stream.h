#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "osmera/splitter/sentence_splitter.h"

namespace tavrin::osmera {

/// How a text is cut into the chunks that the splitter splits.
enum class SplitMode {
  Sentence = 0,     // "sentence": every line is one sentence
  Paragraph = 1,    // "paragraph": every line is split into sentences
  WrappedText = 2,  // "wrapped_text": blank lines separate paragraphs, each split into sentences
};

/// The mode named by an "ssplit-mode" value (exact, case-sensitive); a fatal check for others.
SplitMode string2splitmode(const std::string& mode);

/// Yields the sentences of one text as views into it, in order. It may yield empty views (blank
/// lines, and one at each move to the next line or paragraph), which callers skip. A text that
/// is not valid UTF-8 yields nothing and sets the error text. Reads the text and the splitter,
/// which must outlive it; one stream belongs to one thread.
class SentenceStream {
public:
  SentenceStream(const char* text, std::size_t size, const SentenceSplitter& splitter, SplitMode mode);
  SentenceStream(std::string_view text, const SentenceSplitter& splitter, SplitMode mode)
      : SentenceStream(text.data(), text.size(), splitter, mode) {}

  /// Sets the next sentence; false when the text is used up (or not valid UTF-8).
  bool next(std::string_view& sentence);

  /// The next blank-line-separated paragraph, its inner line breaks kept; moves the cursor
  /// past it and the blank lines after it. Empty at the end of the text.
  std::string_view nextParagraph();

  /// "Invalid UTF at position {offset}: {reason}" for a text that is not UTF-8; else empty.
  const std::string& error() const { return error_; }

private:
  std::string_view nextLine();

  const char* cursor_;
  const char* end_;
  std::string_view chunk_;
  SplitMode mode_;
  const SentenceSplitter* splitter_;
  std::string error_;
};

}  // namespace tavrin::osmera
