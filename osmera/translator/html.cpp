/*
 * Strips the markup from a text and writes it back after translation. The constructor turns
 * scanner tokens into plain text and records spans, each holding the tag stack in effect there,
 * plus the separators it inserted. restore() rebuilds the source first, which gives each source
 * token and gap a span index; the alignments carry those indices to the target, quality elements
 * are pushed on top, and the target is written last. Spans and insertions are byte offsets into
 * the plain text, so the response's source must still be that text. Stacks point into pool_ and
 * nodes_.
 */
#include "osmera/translator/html.h"

#include <algorithm>
#include <map>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "osmera/translator/markup_scanner.h"
#include "tavrin/common/logging.h"

namespace tavrin::osmera {

namespace {

// Changes ASCII letters only, whatever the locale, so bytes of UTF-8 characters pass through. The
// option sets are searched with this form, so their names must be in lower case to match: "BR" is
// looked up as "br".
std::string lowerCase(std::string_view name) {
  std::string out(name);
  for(char& c : out)
    if(c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool contains(const std::set<std::string>& set, const std::string& name) {
  return set.find(name) != set.end();
}

// Keeps the constructor from inserting a second break where the text already ends in two newlines.
bool endsWithBreak(const std::string& text) {
  return text.size() >= 2 && text[text.size() - 1] == '\n' && text[text.size() - 2] == '\n';
}

/// Appends the text with "&", "<" and ">" written as references; every other byte unchanged.
void appendEscaped(std::string& out, std::string_view text) {
  for(char c : text) {
    switch(c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
}

std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text);
  return out;
}

/// The innermost node two stacks share; null when they share none.
const TagNode* commonTop(const TagNode* a, const TagNode* b) {
  auto depth = [](const TagNode* n) { return n ? n->depth : 0; };
  // The first two loops bring the deeper stack to the depth of the other; from equal depth,
  // stepping in pairs meets at the shared node, or at null. With p>b>i and p>u sharing p, i is
  // dropped, b and u differ, and the next step lands on p.
  while(depth(a) > depth(b))
    a = a->parent;
  while(depth(b) > depth(a))
    b = b->parent;
  // Nodes are compared by address, so two separate <b> elements count as different and yield a
  // close and an open.
  while(a != b) {
    a = a->parent;
    b = b->parent;
  }
  return a;
}

/// Calls close(tag) for every tag of A above what A and B share, innermost first, then
/// open(tag) for every tag of B above it, outermost first.
template <typename Close, typename Open>
void forEachTagChange(TagStack a, TagStack b, Close close, Open open) {
  const TagNode* common = commonTop(a.top(), b.top());
  for(const TagNode* n = a.top(); n != common; n = n->parent)
    close(*n->tag);
  // Parent links lead outward, so the opened tags are gathered first and replayed backwards; this
  // return spares the vector when there is nothing to open.
  if(b.top() == common)
    return;
  std::vector<const MarkupTag*> opened;
  for(const TagNode* n = b.top(); n != common; n = n->parent)
    opened.push_back(n->tag);
  for(auto it = opened.rbegin(); it != opened.rend(); ++it)
    open(**it);
}

/// The text that stands for a tag where it opens (empty for an inserted break).
std::string openingText(const MarkupTag& tag) {
  switch(tag.type) {
    case MarkupTag::Element:
    case MarkupTag::VoidElement:
      // Data goes out unescaped, since it holds raw source bytes, and follows the start tag
      // directly because it is part of no span's text. A void element comes back as <br>, without
      // a slash.
      return "<" + tag.name + tag.attributes + ">" + tag.data;
    case MarkupTag::Comment:
      return "<!--" + tag.data + "-->";
    case MarkupTag::ProcessingInstruction:
      return "<?" + tag.data + "?>";
    case MarkupTag::InsertedSpace:
      break;
  }
  return {};
}

/// The text that stands for a tag where it closes: only elements with an end tag have one.
std::string closingText(const MarkupTag& tag) {
  return tag.type == MarkupTag::Element ? "</" + tag.name + ">" : std::string();
}

/// Replaces each "{}" of the pattern, left to right, by the next value as an output stream
/// writes it (floats with six significant digits).
template <typename... Args>
std::string formatPlaceholders(std::string_view pattern, const Args&... args) {
  std::ostringstream out;
  // Consumes the pattern as it goes: with the values 2 and 0.5, "a={} b={}" gives "a=2 b=0.5". A
  // value without a placeholder is dropped, and the emptied pattern keeps the remainder from being
  // written twice.
  auto writeNext = [&](const auto& value) {
    std::size_t at = pattern.find("{}");
    out << pattern.substr(0, at);
    if(at == std::string_view::npos) {
      pattern = {};
      return;
    }
    out << value;
    pattern.remove_prefix(at + 2);
  };
  (writeNext(args), ...);
  out << pattern;
  return out.str();
}

bool isWriterSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/// One token or gap being written: its escaped bytes with tags inserted into them.
struct TagTextWriter {
  explicit TagTextWriter(std::string_view token) : text(escapeHtml(token)) {
    while(leadingSpace < text.size() && isWriterSpace(text[leadingSpace]))
      ++leadingSpace;
  }

  // Layout while tags go in: closing tags, leading white space, further tags, the rest of the
  // token.
  std::string text;
  // Bytes of tag text put in so far, on both sides of the white space.
  std::size_t inserted = 0;
  // The part of them that stands before the white space, hence the offset where that space begins.
  std::size_t closingLength = 0;
  // Bytes of white space at the front of the token; shrinks when an inserted break is taken out.
  std::size_t leadingSpace = 0;
  // Turns false with the first opening tag written; closing tags from then on must follow it.
  bool atStart = true;
};

/// Writes the tags that close A and open B into the writer: closing tags before the token's
/// leading white space (while nothing was opened in it), opening tags after it.
void writeTagChanges(TagTextWriter& w, TagStack a, TagStack b) {
  // For " world" leaving <b> and entering <i>, the closing tag goes to offset 0 and inserted
  // becomes 4, then the opening tag goes to 1 + 4, giving "</b> <i>world". Once something was
  // opened, closing tags go to the same point as opening ones, so an empty element comes out as
  // <u></u>.
  auto close = [&](const MarkupTag& tag) {
    std::string closing = closingText(tag);
    if(closing.empty())
      return;
    w.text.insert((w.atStart ? 0 : w.leadingSpace) + w.inserted, closing);
    w.inserted += closing.size();
    if(w.atStart)
      w.closingLength += closing.size();
  };
  auto open = [&](const MarkupTag& tag) {
    if(tag.type == MarkupTag::InsertedSpace) {
      // The paragraph break that stripping put here goes again.
      std::size_t at = w.text.find("\n\n", w.closingLength);
      // The search begins after the closing tags, and a match counts only inside the leading white
      // space, so line breaks further into the token stay.
      if(at != std::string::npos && at < w.closingLength + w.leadingSpace) {
        w.text.erase(at, 2);
        w.leadingSpace -= 2;
      }
      return;
    }
    std::string opening = openingText(tag);
    if(opening.empty())
      return;
    w.text.insert(w.leadingSpace + w.inserted, opening);
    w.inserted += opening.size();
    w.atStart = false;
  };
  forEachTagChange(a, b, close, open);
}

/// Appends the tags that close A and open B, at the point of the text where the change happens.
void appendTagChanges(std::string& out, TagStack a, TagStack b) {
  // Tags need no placing around white space here, unlike in writeTagChanges: the caller has copied
  // the source up to the exact byte where they stood.
  forEachTagChange(
      a, b, [&](const MarkupTag& tag) { out += closingText(tag); },
      [&](const MarkupTag& tag) { out += openingText(tag); });
}

// True if the tags of a are the outermost tags of b. b is cut down to the depth of a and the nodes
// are compared; an empty a is a prefix of any stack, since the walk then ends at null, while a
// deeper a is not.
bool isPrefix(TagStack a, TagStack b) {
  const TagNode* n = b.top();
  while(n && n->depth > a.size())
    n = n->parent;
  return n == a.top();
}

std::vector<std::string_view> viewsOf(const std::vector<std::string>& texts) {
  return std::vector<std::string_view>(texts.begin(), texts.end());
}

}  // namespace

// Differs from openingText: the data of an element, which can be a whole script, is left out, a
// void element shows as <br/>, and an inserted break has a visible name.
std::string tagText(const MarkupTag& tag) {
  switch(tag.type) {
    case MarkupTag::Element:
      return "<" + tag.name + tag.attributes + ">";
    case MarkupTag::VoidElement:
      return "<" + tag.name + tag.attributes + "/>";
    case MarkupTag::Comment:
      return "<!--" + tag.data + "-->";
    case MarkupTag::ProcessingInstruction:
      return "<?" + tag.data + "?>";
    case MarkupTag::InsertedSpace:
      return "[inserted space]";
  }
  return "";
}

// Parent links run outward, so the tags are collected innermost first and written in reverse,
// giving "<div> <b>" for a <b> inside a <div>.
std::string tagStackText(const TagStack& stack) {
  std::vector<const MarkupTag*> tags;
  for(const TagNode* n = stack.top(); n; n = n->parent)
    tags.push_back(n->tag);
  std::string out;
  for(auto it = tags.rbegin(); it != tags.rend(); ++it) {
    if(!out.empty())
      out += ' ';
    out += tagText(**it);
  }
  return out;
}

// Walks size() - 1 - i links up from the innermost node: with three tags, position 0 takes two
// steps. i must be below size(), which at() checks.
MarkupTag* TagStack::operator[](std::size_t i) const {
  const TagNode* n = top_;
  for(std::size_t depth = size(); depth > i + 1; --depth)
    n = n->parent;
  return n->tag;
}

MarkupTag* TagStack::at(std::size_t i) const {
  if(i >= size())
    throw std::out_of_range("tag stack position " + std::to_string(i) + " past its " + std::to_string(size())
                            + " tags");
  return (*this)[i];
}

// nodes_ is a deque, and appending at its end leaves existing elements in place, so the address
// taken here stays good as more tags are pushed. The given stack is not changed, which lets
// several stacks share it as their base.
TagStack HTML::push(TagStack stack, MarkupTag* tag) {
  nodes_.push_back({tag, stack.top(), stack.size() + 1});
  return TagStack(&nodes_.back());
}

// A forward_list element does not move when others are added, so stack nodes can keep the pointer.
// The name is copied, since the scanner's view points into a text that the constructor replaces at
// its end.
MarkupTag* HTML::newTag(MarkupTag::Type type, std::string_view name) {
  pool_.emplace_front();
  MarkupTag& tag = pool_.front();
  tag.type = type;
  tag.name = std::string(name);
  return &tag;
}

// The leading blank lets the result follow the element name directly. title='a "b"' is stored as
// title="a &quot;b&quot;", and a name without a value as disabled="".
void HTML::appendAttribute(MarkupTag* tag, std::string_view name, std::string_view value) {
  // Always double-quoted: a '"' inside a value (single-quoted or unquoted in the source) must
  // not end the attribute in the restored page. Values are never decoded, so '&' stays as read.
  tag->attributes += ' ';
  tag->attributes.append(name);
  tag->attributes += "=\"";
  for(char c : value) {
    if(c == '"')
      tag->attributes += "&quot;";
    else
      tag->attributes += c;
  }
  tag->attributes += '"';
}

HTML::HTML(std::string& source, bool process, HtmlOptions options) : options_(std::move(options)) {
  if(!process)
    return;
  // The caller's text is replaced only once all of it has parsed: a fatal check leaves it as is.
  const std::string& markup = source;
  std::string out;
  out.reserve(markup.size());
  MarkupScanner scanner(markup.data(), markup.data() + markup.size());
  // An empty span without tags comes first: restoreSource starts from it with nothing open, and a
  // non-empty spans_ tells restore() that the text was processed.
  pushSpan(0, 0, {});
  TagStack open;
  // Per open element, the span count when it opened: every later span has it on its stack.
  std::vector<std::size_t> spansAtOpen;
  // Separators are decided at tags but written when the next text arrives, so a run of tags yields
  // at most one break, and none is inserted at the end of the text.
  bool addBreak = false;
  bool addSpace = false;
  MarkupTag* current = nullptr;

  // Moves the handle to the parent; the node stays in nodes_ for the spans that refer to it.
  auto pop = [&] { open = TagStack(open.top()->parent); };
  // Called at start tags and at the end tags that close an open element. With the default options,
  // p asks for a break, b for a space, and wbr for neither, as it may stand inside a word.
  auto setFlags = [&](const std::string& name) {
    if(!contains(options_.inlineElements, name))
      addBreak = true;
    else if(!contains(options_.inWordElements, name))
      addSpace = true;
  };

  for(;;) {
    switch(scanner.next()) {
      case MarkupScanner::TagStart: {
        std::string name = lowerCase(scanner.tagName());
        bool isVoid = contains(options_.voidElements, name);
        MarkupTag* tag = newTag(isVoid ? MarkupTag::VoidElement : MarkupTag::Element, scanner.tagName());
        open = push(open, tag);
        // Attributes follow as separate tokens, and the body of a raw-text element such as script
        // arrives as Data, so the tag must stay reachable after its start.
        current = tag;
        if(isVoid) {
          // The span is recorded while the tag is on the stack and the tag is then taken off, so
          // it does not cover later text.
          pushSpan(out.size(), out.size(), open);
          pop();
        } else if(contains(options_.ignoredElements, name)) {
          // Reads through the matching end tag, so no TagEnd for this element reaches the loop and
          // spansAtOpen gets no entry.
          consumeIgnoredTag(scanner, tag, name);
          pushSpan(out.size(), out.size(), open);
          pop();
        } else {
          spansAtOpen.push_back(spans_.size());
        }
        setFlags(name);
        break;
      }
      case MarkupScanner::Attribute:
        if(current != nullptr)
          appendAttribute(current, scanner.attributeName(), scanner.value());
        break;
      case MarkupScanner::TagEnd: {
        std::string name = lowerCase(scanner.tagName());
        // The scanner reports <br/> as a start and an end; void elements are not left open, so
        // their end has nothing to close.
        if(contains(options_.voidElements, name))
          break;
        ABORT_IF(open.empty(), "Encountered more closing tags ({}) than opening tags", scanner.tagName());
        ABORT_IF(lowerCase(open.top()->tag->name) != name, "Encountered unexpected closing tag </{}>, stack is {}",
                 scanner.tagName(), tagStackText(open));
        // An element without any span inside it gets one of its own.
        if(spans_.size() == spansAtOpen.back())
          pushSpan(out.size(), out.size(), open);
        spansAtOpen.pop_back();
        pop();
        setFlags(name);
        break;
      }
      case MarkupScanner::Text: {
        std::string_view text = scanner.value();
        // For <p>One</p><p>Two</p> the first break is dropped because nothing precedes it; the
        // second goes in at offset 3, giving "One\n\nTwo" with "Two" at 5. The InsertedSpace span
        // lets restoreTarget take the break out of the translation, while insertions_ lets
        // restoreSource skip it in the source.
        if(addBreak) {
          // Block boundaries always separate words, whatever stood before them.
          if(!out.empty() && !endsWithBreak(out)) {
            open = push(open, newTag(MarkupTag::InsertedSpace));
            pushSpan(out.size(), out.size(), open);
            insertions_.push_back({out.size(), 2});
            out += "\n\n";
            pop();
          }
          addBreak = false;
        }
        // Comes after the break, whose newline is a default delimiter and so prevents an extra
        // space. "Hello<b>world</b>" becomes "Hello world" with an insertion of length 1 at 5.
        // Such a space has no tag, so it is removed from the source but not from the translation.
        if(addSpace) {
          const std::string& delimiters = options_.wordDelimiters;
          if(options_.spaceForInlineElements && !delimiters.empty() && !out.empty() && !text.empty()
             && delimiters.find(text.front()) == std::string::npos
             && delimiters.find(out.back()) == std::string::npos) {
            insertions_.push_back({out.size(), 1});
            out += ' ';
          }
          addSpace = false;
        }
        std::size_t begin = out.size();
        out.append(text);
        pushSpan(begin, out.size(), open);
        break;
      }
      case MarkupScanner::CommentStart:
      case MarkupScanner::InstructionStart: {
        bool comment = scanner.tagName() == "!--";
        MarkupTag* tag = newTag(comment ? MarkupTag::Comment : MarkupTag::ProcessingInstruction);
        open = push(open, tag);
        pushSpan(out.size(), out.size(), open);
        pop();
        current = tag;
        break;
      }
      case MarkupScanner::Data:
        if(current != nullptr)
          current->data = std::string(scanner.value());
        break;
      case MarkupScanner::CommentEnd:
      case MarkupScanner::InstructionEnd:
        current = nullptr;
        break;
      case MarkupScanner::Error:
        ABORT("HTML parse error");
      case MarkupScanner::End:
        ABORT_IF(!open.empty(), "Not all tags were closed: {}", tagStackText(open));
        // A tagless span ends the list: moving to it in restoreSource writes the last closing
        // tags, and the trailing gap of the target takes its index.
        pushSpan(out.size(), out.size(), {});
        // The scanner's views point into the text replaced here, so nothing may be read from it
        // afterwards.
        source = std::move(out);
        return;
    }
  }
}

// Keeps the element's content as raw source bytes. Elements of the same name are counted: in
// <code>a<code>b</code></code> the depth goes 1, 2, 1, 0 and the data is "a<code>b</code>". Other
// tags inside are not checked for nesting. The name must be in lower case, as it is compared with
// lowered ones.
void HTML::consumeIgnoredTag(MarkupScanner& scanner, MarkupTag* tag, const std::string& name) {
  MarkupScanner::TokenKind token;
  for(;;) {
    token = scanner.next();
    if(token == MarkupScanner::Attribute)
      appendAttribute(tag, scanner.attributeName(), scanner.value());
    else
      break;
  }
  // The first token that is not an attribute begins right behind the start tag's '>', or at the
  // "/>" of a self-closed element, whose data is then empty.
  const char* start = scanner.tokenStart();
  for(int depth = 1;; token = scanner.next()) {
    switch(token) {
      case MarkupScanner::Error:
        ABORT("HTML parse error");
      case MarkupScanner::End:
        ABORT("Did not find closing tag </{}>", name);
      case MarkupScanner::TagStart:
        if(lowerCase(scanner.tagName()) == name)
          ++depth;
        break;
      case MarkupScanner::TagEnd:
        if(lowerCase(scanner.tagName()) == name && --depth == 0) {
          tag->data.assign(start, scanner.tokenStart());
          return;
        }
        break;
      default:
        break;
    }
  }
}

void HTML::restore(Response& response) {
  if(spans_.empty())
    return;
  ABORT_IF(!hasMatchingAlignments(response),
           "Response object does not contain alignments. TranslationModel or ResponseOptions is misconfigured?");
  // The order is fixed: restoreSource fills sourceTokenSpans, which the mapping and the tag copy
  // read, and the response is overwritten last because the steps before need its plain texts and
  // token offsets.
  std::vector<std::size_t> sourceTokenSpans;
  SpannedText source = restoreSource(response.source, sourceTokenSpans);
  auto mapping = mapTargetTokens(response, sourceTokenSpans);
  auto targetTokenSpans = copyTagStacks(response, sourceTokenSpans, mapping);
  auto targetTagStacks = annotateQuality(response, targetTokenSpans);
  SpannedText target = restoreTarget(response.target, targetTokenSpans, targetTagStacks);
  response.source = std::move(source);
  response.target = std::move(target);
}

// Checks the shape that the later steps index without looking: no more target than source
// sentences, and for each target sentence one row per target token with one weight per source
// token. Extra source sentences and extra alignments are allowed.
bool HTML::hasMatchingAlignments(const Response& response) const {
  const SpannedText& source = response.source;
  const SpannedText& target = response.target;
  if(target.numSentences() > source.numSentences() || response.alignments.size() < target.numSentences())
    return false;
  for(std::size_t i = 0; i < target.numSentences(); ++i) {
    const SoftAlignment& alignment = response.alignments[i];
    std::size_t sourceTokens = source.numTokens(i);
    if(alignment.size() != target.numTokens(i))
      return false;
    // A target token needs a source token to take its markup from.
    if(sourceTokens == 0 && !alignment.empty())
      return false;
    for(const auto& row : alignment)
      if(row.size() != sourceTokens)
        return false;
  }
  return true;
}

// Writes gaps and tokens alike as entries, in order; the current span and the read position carry
// over from one to the next. sourceTokenSpans receives the span reached at the end of each entry,
// so a token crossing a tag takes the tags at its end.
SpannedText HTML::restoreSource(const SpannedText& source, std::vector<std::size_t>& sourceTokenSpans) {
  // Each tag goes back at the offset where stripping took it out, and the spaces and breaks that
  // stripping inserted go again, so the source keeps its own bytes around the markup.
  const std::string_view plain = source.text;
  const auto& starts = source.index.tokenStarts;
  const auto& gaps = source.index.gaps;
  sourceTokenSpans.assign(starts.size() - 1, 0);
  std::size_t current = 0;
  std::size_t at = 0;         // the next plain byte to write
  std::size_t insertion = 0;  // the first insertion that does not end before it
  std::string text;
  // With a one-byte insertion at 5, copyTo(11) on "Hello world" writes "Hello", jumps from 5 to 6
  // and writes "world". An insertion reaching past the limit is skipped up to there, and the next
  // call skips the rest.
  auto copyTo = [&](std::size_t to) {
    while(at < to) {
      while(insertion < insertions_.size() && insertions_[insertion].begin + insertions_[insertion].length <= at)
        ++insertion;
      std::size_t stop = to;
      if(insertion < insertions_.size()) {
        const Insertion& inserted = insertions_[insertion];
        if(inserted.begin <= at) {
          at = std::min(to, inserted.begin + inserted.length);
          continue;
        }
        stop = std::min(to, inserted.begin);
      }
      appendEscaped(text, plain.substr(at, stop - at));
      at = stop;
    }
  };
  // An entry takes the spans that begin inside it; the trailing gap takes all that remain.
  auto writeEntry = [&](std::size_t k, bool trailing) {
    text.clear();
    const std::size_t end = starts[k + 1];
    // A span that begins exactly at the end of the entry is left to the next one, so a tag between
    // two tokens is written in front of the second.
    while(current + 1 < spans_.size() && (trailing || spans_[current + 1].begin < end)) {
      copyTo(std::min(spans_[current + 1].begin, end));
      appendTagChanges(text, spans_[current].tags, spans_[current + 1].tags);
      ++current;
    }
    copyTo(end);
    sourceTokenSpans[k] = current;
    return text;
  };

  SpannedText out;
  std::vector<std::string> tokens;
  for(std::size_t s = 0; s < source.numSentences(); ++s) {
    std::string gap = writeEntry(gaps[s], false);
    tokens.clear();
    for(std::size_t k = gaps[s] + 1; k < gaps[s + 1]; ++k)
      tokens.push_back(writeEntry(k, false));
    out.appendSentence(gap, viewsOf(tokens));
  }
  // The text behind the last sentence is added by hand, so the last index position must be moved
  // to the new end.
  out.text += writeEntry(gaps.back(), true);
  out.index.tokenStarts.back() = out.text.size();
  return out;
}

// Two tokens join when neither byte at their seam is a delimiter: "un" and "likely" do, "un" and "
// likely" do not. With an empty delimiter list nothing joins.
bool HTML::continuesWord(std::string_view earlier, std::string_view token) const {
  const std::string& delimiters = options_.wordDelimiters;
  return !delimiters.empty() && !earlier.empty() && !token.empty()
         && delimiters.find(token.front()) == std::string::npos && delimiters.find(earlier.back()) == std::string::npos;
}

// Picks for each target token the source token whose tags it takes. The largest weight decides,
// the first one on a tie; pieces of one word are then brought to a common choice, and the last
// token takes the last source token whatever its weights.
std::vector<std::vector<std::size_t>> HTML::mapTargetTokens(const Response& response,
                                                            const std::vector<std::size_t>& sourceTokenSpans) const {
  const SpannedText& target = response.target;
  std::vector<std::vector<std::size_t>> mapping(target.numSentences());
  for(std::size_t i = 0; i < target.numSentences(); ++i) {
    const SoftAlignment& alignment = response.alignments[i];
    const std::size_t targetTokens = target.numTokens(i);
    const std::size_t sourceTokens = response.source.numTokens(i);
    const std::size_t firstTarget = target.index.gaps[i] + 1;
    const std::size_t firstSource = response.source.index.gaps[i] + 1;
    auto& m = mapping[i];
    m.assign(targetTokens, 0);
    if(targetTokens == 0)
      continue;
    for(std::size_t t = 0; t + 1 < targetTokens; ++t) {
      const auto& row = alignment[t];
      m[t] = static_cast<std::size_t>(std::max_element(row.begin(), row.end()) - row.begin());
    }
    auto token = [&](std::size_t t) { return target.token(firstTarget + t); };
    auto tags = [&](std::size_t s) -> const TagStack& { return spans_[sourceTokenSpans[firstSource + s]].tags; };
    for(std::size_t t = 1; t + 1 < targetTokens; ++t) {
      if(!continuesWord(token(t - 1), token(t)))
        continue;
      // The later piece wins if its stack equals or extends the earlier one's, which keeps the
      // deeper markup, or if its weight is at least as high: with 0.6 for "un" and 0.8 for
      // "likely", both take the choice of "likely". That choice is copied back to the start of the
      // word; otherwise the later piece inherits the earlier choice.
      if(isPrefix(tags(m[t - 1]), tags(m[t])) || alignment[t][m[t]] >= alignment[t - 1][m[t - 1]]) {
        for(std::size_t k = t; k > 0 && continuesWord(token(k - 1), token(k)); --k)
          m[k - 1] = m[t];
      } else {
        m[t] = m[t - 1];
      }
    }
    // Cannot wrap below zero: hasMatchingAlignments refuses target tokens without source tokens,
    // and an empty target sentence was skipped above.
    m[targetTokens - 1] = sourceTokens - 1;
  }
  return mapping;
}

// Tokens follow the mapping, and the gap before a sentence follows the source gap before the same
// sentence. The trailing gap takes the source's trailing one, which stands at the final span, so
// restoreTarget passes the spans of source sentences that have no target.
std::vector<std::size_t> HTML::copyTagStacks(const Response& response, const std::vector<std::size_t>& sourceTokenSpans,
                                             const std::vector<std::vector<std::size_t>>& mapping) const {
  const auto& sourceGaps = response.source.index.gaps;
  const auto& targetGaps = response.target.index.gaps;
  std::vector<std::size_t> spans(response.target.index.tokenStarts.size() - 1, 0);
  for(std::size_t i = 0; i < response.target.numSentences(); ++i) {
    spans[targetGaps[i]] = sourceTokenSpans[sourceGaps[i]];
    for(std::size_t t = 0; t < mapping[i].size(); ++t)
      spans[targetGaps[i] + 1 + t] = sourceTokenSpans[sourceGaps[i] + 1 + mapping[i][t]];
  }
  spans[targetGaps.back()] = sourceTokenSpans[sourceGaps.back()];
  return spans;
}

// Puts a font element for the sentence, then one for the word, on top of the copied stacks, so
// they are innermost. Gaps get none, so a sentence's element closes before the next gap. The tags
// and nodes are added to this object, which must outlive the returned stacks.
std::vector<TagStack> HTML::annotateQuality(const Response& response,
                                            const std::vector<std::size_t>& targetTokenSpans) {
  std::vector<TagStack> stacks;
  stacks.reserve(targetTokenSpans.size());
  for(std::size_t span : targetTokenSpans)
    stacks.push_back(spans_[span].tags);
  // Tokens that stand in the same elements share one node per quality tag, so that equal stacks
  // stay one node and a font element spans every token it covers.
  std::map<std::pair<const TagNode*, const MarkupTag*>, TagStack> pushed;
  auto pushShared = [&](TagStack stack, MarkupTag* tag) {
    auto found = pushed.try_emplace({stack.top(), tag});
    if(found.second)
      found.first->second = push(stack, tag);
    return found.first->second;
  };
  const SpannedText& target = response.target;
  const std::size_t sentences = std::min(response.quality.size(), target.numSentences());
  for(std::size_t i = 0; i < sentences; ++i) {
    const SentenceQuality& quality = response.quality[i];
    const std::size_t first = target.index.gaps[i] + 1;
    const std::size_t count = target.numTokens(i);
    MarkupTag* sentence = newTag(MarkupTag::Element, "font");
    // Index 0 and score -0.25 give x-osmera-sentence-index="0" x-osmera-sentence-score="-0.25",
    // with a leading blank as in appendAttribute.
    sentence->attributes =
        formatPlaceholders(" x-osmera-sentence-index=\"{}\" x-osmera-sentence-score=\"{}\"", i, quality.sentenceScore);
    for(std::size_t t = 0; t < count; ++t)
      stacks[first + t] = pushShared(stacks[first + t], sentence);
    const std::size_t words = std::min(quality.wordScores.size(), quality.wordRanges.size());
    for(std::size_t w = 0; w < words; ++w) {
      MarkupTag* word = newTag(MarkupTag::Element, "font");
      word->attributes =
          formatPlaceholders(" x-osmera-word-index=\"{}\" x-osmera-word-score=\"{}\"", w, quality.wordScores[w]);
      // Word ranges count from the sentence's first token; whatever lies beyond the sentence is
      // cut off.
      const TokenRange& range = quality.wordRanges[w];
      for(std::uint64_t t = range.begin; t < range.end && t < count; ++t)
        stacks[first + t] = pushShared(stacks[first + t], word);
    }
  }
  return stacks;
}

// Walks the spans in source order alongside the target entries, so that tags without a token of
// their own are still written. The cursor does not go back: when a token's span lies before it,
// just the change to that token's stack is written.
SpannedText HTML::restoreTarget(const SpannedText& target, const std::vector<std::size_t>& targetTokenSpans,
                                const std::vector<TagStack>& targetTagStacks) const {
  // Spans whose text some target token took are written with that token, not on the way.
  std::vector<bool> taken(spans_.size(), false);
  for(std::size_t span : targetTokenSpans)
    taken[span] = true;
  std::size_t cursor = 0;
  TagStack current;
  auto writeEntry = [&](std::size_t k, bool trailing) {
    TagTextWriter w(target.token(k));
    // Passing an empty span writes its tags, such as a <br>. A span whose text no entry took
    // passes the same way and can leave an empty <b></b>. Taken ones are skipped, or their element
    // could open an extra time ahead of its token.
    for(; cursor < targetTokenSpans[k]; ++cursor) {
      const Span& span = spans_[cursor];
      if(span.begin < span.end && taken[cursor])
        continue;
      writeTagChanges(w, current, span.tags);
      current = span.tags;
    }
    writeTagChanges(w, current, targetTagStacks[k]);
    current = targetTagStacks[k];
    if(trailing) {
      writeTagChanges(w, current, TagStack());
      current = TagStack();
    }
    return std::move(w.text);
  };

  const auto& gaps = target.index.gaps;
  SpannedText out;
  std::vector<std::string> tokens;
  for(std::size_t s = 0; s < target.numSentences(); ++s) {
    std::string gap = writeEntry(gaps[s], false);
    tokens.clear();
    for(std::size_t k = gaps[s] + 1; k < gaps[s + 1]; ++k)
      tokens.push_back(writeEntry(k, false));
    out.appendSentence(gap, viewsOf(tokens));
  }
  out.text += writeEntry(gaps.back(), true);
  out.index.tokenStarts.back() = out.text.size();
  return out;
}

}  // namespace tavrin::osmera
