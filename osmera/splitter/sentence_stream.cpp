/*
 * Walks a text line by line or paragraph by paragraph and passes each chunk to the splitter one
 * sentence at a time. The cursor marks where the next chunk starts and chunk_ holds what is left
 * of the current one; the text is used up when both are spent.
 */
#include "osmera/splitter/sentence_stream.h"

#include <pcre2.h>

#include <cstring>

#include "osmera/splitter/splitter_patterns.h"
#include "tavrin/common/logging.h"

namespace tavrin::osmera {

SplitMode string2splitmode(const std::string& mode) {
  if(mode == "sentence")
    return SplitMode::Sentence;
  if(mode == "paragraph")
    return SplitMode::Paragraph;
  if(mode == "wrapped_text")
    return SplitMode::WrappedText;
  ABORT("Unknown ssplitmode {}, Please choose one of {{sentence,paragraph,wrapped_text}}", mode);
}

SentenceStream::SentenceStream(const char* text, std::size_t size, const SentenceSplitter& splitter, SplitMode mode)
    : cursor_(text), end_(text + size), mode_(mode), splitter_(&splitter) {
  // The text is checked once here; every later match skips the check.
  RegexMatch& match = patterns::validUtf8Match();
  // Not matching is a normal outcome; any other negative result means the text could not be
  // checked as UTF-8. The stored error then makes next() return false from the first call.
  if(patterns::validUtf8().find(std::string_view(text, size), match, 0) < 0 && match.result() != PCRE2_ERROR_NOMATCH) {
    error_ = "Invalid UTF at position " + std::to_string(match.startChar()) + ": " + match.errorMessage();
    return;
  }
  // Loading the first chunk here lets next() start with a sentence instead of an empty view.
  // Sentence mode needs no chunk, as next() reads its lines directly.
  if(mode_ == SplitMode::Paragraph)
    chunk_ = nextLine();
  else if(mode_ == SplitMode::WrappedText)
    chunk_ = nextParagraph();
}

std::string_view SentenceStream::nextLine() {
  if(cursor_ == end_)
    return {};
  const char* begin = cursor_;
  const char* newline = static_cast<const char*>(std::memchr(begin, '\n', static_cast<std::size_t>(end_ - begin)));
  const char* stop = newline ? newline : end_;
  cursor_ = newline ? newline + 1 : end_;
  while(stop > begin && stop[-1] == '\r')
    --stop;
  return std::string_view(begin, static_cast<std::size_t>(stop - begin));
}

std::string_view SentenceStream::nextParagraph() {
  if(cursor_ == end_)
    return {};
  const char* begin = cursor_;
  const char* stop = end_;
  const char* after = end_;
  for(const char* p = begin; p < end_;) {
    const char* newline = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end_ - p)));
    if(newline == nullptr)
      break;
    const char* following = newline + 1;
    // In "a\nb\r\n\r\nc" the first newline is followed by "b" and is kept; the second is followed
    // by a carriage return, so the paragraph is "a\nb" and the cursor moves to "c". The end test
    // comes first so that nothing past the text is read.
    if(following == end_ || *following == '\n' || *following == '\r') {
      stop = newline;
      after = following;
      while(after < end_ && (*after == '\n' || *after == '\r'))
        ++after;
      break;
    }
    p = following;
  }
  cursor_ = after;
  while(stop > begin && stop[-1] == '\r')
    --stop;
  return std::string_view(begin, static_cast<std::size_t>(stop - begin));
}

bool SentenceStream::next(std::string_view& sentence) {
  if(!error_.empty())
    return false;
  // Both conditions are needed: the last chunk may still hold sentences when the cursor is at the
  // end.
  if(chunk_.empty() && cursor_ == end_)
    return false;
  if(mode_ == SplitMode::Sentence) {
    sentence = nextLine();
    return true;
  }
  if(!chunk_.empty()) {
    sentence = splitter_->nextSentence(chunk_);
    return true;
  }
  // Taken before the next chunk is loaded, since loading moves the cursor. In paragraph mode "One.
  // Two.\nThree." gives "One.", "Two.", an empty view and "Three."
  sentence = std::string_view(cursor_, 0);
  chunk_ = mode_ == SplitMode::Paragraph ? nextLine() : nextParagraph();
  return true;
}

}  // namespace tavrin::osmera
