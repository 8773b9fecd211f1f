#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <forward_list>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "osmera/translator/response.h"

namespace tavrin::osmera {

class MarkupScanner;

/// Which elements are void, inline, inside words or left untranslated, and what separates words.
struct HtmlOptions {
  std::set<std::string> voidElements{"area", "base",  "basefont", "bgsound", "br",   "col",   "embed",  "frame", "hr",
                                     "img",  "input", "keygen",   "link",    "meta", "param", "source", "track", "wbr"};
  std::set<std::string> inlineElements{"abbr",   "a", "b",    "em",    "i",    "kbd",    "mark", "math",
                                       "output", "q", "ruby", "small", "span", "strong", "sub",  "sup",
                                       "time",   "u", "var",  "wbr",   "ins",  "del",    "img"};
  std::set<std::string> inWordElements{"wbr"};
  std::set<std::string> ignoredElements{"code", "kbd", "samp", "var", "dir", "acronym", "math"};
  std::string wordDelimiters = "\n ,.(){}[]";
  bool spaceForInlineElements = true;
};

/// One item of markup taken out of the text: an element, a comment, an instruction, or a
/// paragraph break that stripping inserted.
struct MarkupTag {
  enum Type : std::int32_t {
    Element = 0,
    VoidElement = 1,
    Comment = 2,
    ProcessingInstruction = 3,
    InsertedSpace = 4,
  };
  Type type = Element;
  std::string name;        // as written in the source; empty for the other types
  std::string attributes;  // each as ` name="value"`, in source order
  std::string data;        // comment or instruction text, raw or verbatim element content
};

/// One level of a tag stack: its innermost tag and the stack it stands on. Spans inside the same
/// elements share their nodes, so deep nesting costs one node per tag, not a stack copy per span.
struct TagNode {
  MarkupTag* tag;
  const TagNode* parent;  // null for the outermost tag
  std::size_t depth;      // the number of tags on the stack, this one included
};

/// The elements in effect at a point of the text, outermost first: a view of its innermost node
/// (none for the empty stack). Stacks compare by node, and equal stacks share their node.
/// Indexing walks the nodes from the innermost one.
class TagStack {
public:
  TagStack() = default;
  explicit TagStack(const TagNode* top) : top_(top) {}

  const TagNode* top() const { return top_; }
  std::size_t size() const { return top_ ? top_->depth : 0; }
  bool empty() const { return top_ == nullptr; }
  /// The tag at position i, counting from the outermost.
  MarkupTag* operator[](std::size_t i) const;
  /// As [], with a std::out_of_range exception for a position past the end.
  MarkupTag* at(std::size_t i) const;
  bool operator==(TagStack other) const { return top_ == other.top_; }
  bool operator!=(TagStack other) const { return top_ != other.top_; }

private:
  const TagNode* top_ = nullptr;
};

/// The text form of a tag and of a tag stack, as messages show them.
std::string tagText(const MarkupTag& tag);
std::string tagStackText(const TagStack& stack);

/// The markup of one request in HTML mode. Construction strips the markup from the text and
/// records, for every stretch of the plain text, the elements it stood in; `restore` puts it back
/// into the source and, through the alignments, into the translation. Not thread-safe; built on
/// one thread, restored on another, never both at once.
class HTML {
public:
  /// One stretch [begin, end) of the plain text and the tags in effect there; empty spans carry
  /// tags that own no text (void and ignored elements, comments, empty elements, breaks). The
  /// stack's nodes belong to the `HTML` object.
  struct Span {
    std::size_t begin;
    std::size_t end;
    TagStack tags;
  };

  /// With `process` set, replaces the text by its plain text and records the markup; a fatal
  /// check for markup that does not parse or nest, which leaves the text as it was. Without it,
  /// leaves the text alone.
  HTML(std::string& source, bool process, HtmlOptions options);
  HTML(std::string& source, bool process) : HTML(source, process, HtmlOptions()) {}
  HTML(const HTML&) = delete;
  HTML& operator=(const HTML&) = delete;

  /// Writes the markup back into the response's source and translation (adding quality
  /// annotations when the response has scores). Needs the response's alignments: a fatal check
  /// without them. Does nothing for an object built without processing.
  void restore(Response& response);

  const std::vector<Span>& spans() const { return spans_; }
  const HtmlOptions& options() const { return options_; }

private:
  /// A stretch of the plain text that stripping inserted (a word space or a paragraph break).
  struct Insertion {
    std::size_t begin;
    std::size_t length;
  };

  MarkupTag* newTag(MarkupTag::Type type, std::string_view name = {});
  TagStack push(TagStack stack, MarkupTag* tag);
  void pushSpan(std::size_t begin, std::size_t end, TagStack stack) { spans_.push_back({begin, end, stack}); }
  void consumeIgnoredTag(MarkupScanner& scanner, MarkupTag* tag, const std::string& name);
  void appendAttribute(MarkupTag* tag, std::string_view name, std::string_view value);

  bool hasMatchingAlignments(const Response& response) const;
  SpannedText restoreSource(const SpannedText& source, std::vector<std::size_t>& sourceTokenSpans);
  std::vector<std::vector<std::size_t>> mapTargetTokens(const Response& response,
                                                        const std::vector<std::size_t>& sourceTokenSpans) const;
  std::vector<std::size_t> copyTagStacks(const Response& response, const std::vector<std::size_t>& sourceTokenSpans,
                                         const std::vector<std::vector<std::size_t>>& mapping) const;
  std::vector<TagStack> annotateQuality(const Response& response, const std::vector<std::size_t>& targetTokenSpans);
  SpannedText restoreTarget(const SpannedText& target, const std::vector<std::size_t>& targetTokenSpans,
                            const std::vector<TagStack>& targetTagStacks) const;
  bool continuesWord(std::string_view earlier, std::string_view token) const;

  HtmlOptions options_;
  std::vector<Span> spans_;
  std::vector<Insertion> insertions_;
  std::forward_list<MarkupTag> pool_;
  std::deque<TagNode> nodes_;
};

}  // namespace tavrin::osmera
