#include "osmera/translator/html.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include "osmera/translator/markup_scanner.h"
#include "tavrin/common/logging.h"

namespace tavrin::osmera {

namespace {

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

bool endsWithBreak(const std::string& text) {
  return text.size() >= 2 && text[text.size() - 1] == '\n' && text[text.size() - 2] == '\n';
}

/// The text with "&", "<" and ">" written as references; every other byte unchanged.
std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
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
  return out;
}

/// Replaces each "{}" of the pattern, left to right, by the next value as an output stream
/// writes it (floats with six significant digits).
template <typename... Args>
std::string formatPlaceholders(std::string_view pattern, const Args&... args) {
  std::ostringstream out;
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

  std::string text;
  std::size_t inserted = 0;
  std::size_t closingLength = 0;
  std::size_t leadingSpace = 0;
  bool atStart = true;
};

/// Writes the tags that close A and open B into the writer: closing tags before the token's
/// leading white space (while nothing was opened in it), opening tags after it.
void writeTagChanges(TagTextWriter& w, const TagStack& a, const TagStack& b) {
  std::size_t k = 0;
  while(k < a.size() && k < b.size() && a[k] == b[k])
    ++k;
  for(std::size_t i = a.size(); i > k; --i) {
    const MarkupTag* tag = a[i - 1];
    if(tag->type != MarkupTag::Element)
      continue;
    std::string closing = "</" + tag->name + ">";
    w.text.insert((w.atStart ? 0 : w.leadingSpace) + w.inserted, closing);
    w.inserted += closing.size();
    if(w.atStart)
      w.closingLength += closing.size();
  }
  for(std::size_t i = k; i < b.size(); ++i) {
    const MarkupTag* tag = b[i];
    std::string opening;
    switch(tag->type) {
      case MarkupTag::Element:
      case MarkupTag::VoidElement:
        opening = "<" + tag->name + tag->attributes + ">" + tag->data;
        break;
      case MarkupTag::Comment:
        opening = "<!--" + tag->data + "-->";
        break;
      case MarkupTag::ProcessingInstruction:
        opening = "<?" + tag->data + "?>";
        break;
      case MarkupTag::InsertedSpace: {
        // The paragraph break that stripping put here goes again.
        std::size_t at = w.text.find("\n\n", w.closingLength);
        if(at != std::string::npos && at < w.closingLength + w.leadingSpace) {
          w.text.erase(at, 2);
          w.leadingSpace -= 2;
        }
        break;
      }
    }
    if(opening.empty())
      continue;
    w.text.insert(w.leadingSpace + w.inserted, opening);
    w.inserted += opening.size();
    w.atStart = false;
  }
}

bool isPrefix(const TagStack& a, const TagStack& b) {
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

std::vector<std::string_view> viewsOf(const std::vector<std::string>& texts) {
  return std::vector<std::string_view>(texts.begin(), texts.end());
}

}  // namespace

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

std::string tagStackText(const TagStack& stack) {
  std::string out;
  for(const MarkupTag* tag : stack) {
    if(!out.empty())
      out += ' ';
    out += tagText(*tag);
  }
  return out;
}

MarkupTag* HTML::newTag(MarkupTag::Type type, std::string_view name) {
  pool_.emplace_front();
  MarkupTag& tag = pool_.front();
  tag.type = type;
  tag.name = std::string(name);
  return &tag;
}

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
  const std::string markup = std::move(source);
  source.clear();
  std::string& out = source;
  out.reserve(markup.size());
  MarkupScanner scanner(markup.data(), markup.data() + markup.size());
  pushSpan(0, 0, {});
  TagStack open;
  bool addBreak = false;
  bool addSpace = false;
  MarkupTag* current = nullptr;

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
        open.push_back(tag);
        current = tag;
        if(isVoid) {
          pushSpan(out.size(), out.size(), open);
          open.pop_back();
        } else if(contains(options_.ignoredElements, name)) {
          consumeIgnoredTag(scanner, tag, name);
          pushSpan(out.size(), out.size(), open);
          open.pop_back();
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
        if(contains(options_.voidElements, name))
          break;
        ABORT_IF(open.empty(), "Encountered more closing tags ({}) than opening tags", scanner.tagName());
        ABORT_IF(lowerCase(open.back()->name) != name, "Encountered unexpected closing tag </{}>, stack is {}",
                 scanner.tagName(), tagStackText(open));
        const TagStack& last = spans_.back().tags;
        if(std::find(last.begin(), last.end(), open.back()) == last.end())
          pushSpan(out.size(), out.size(), open);
        open.pop_back();
        setFlags(name);
        break;
      }
      case MarkupScanner::Text: {
        std::string_view text = scanner.value();
        if(addBreak) {
          // Block boundaries always separate words, whatever stood before them.
          if(!out.empty() && !endsWithBreak(out)) {
            open.push_back(newTag(MarkupTag::InsertedSpace));
            pushSpan(out.size(), out.size(), open);
            out += "\n\n";
            open.pop_back();
          }
          addBreak = false;
        }
        if(addSpace) {
          const std::string& delimiters = options_.wordDelimiters;
          if(options_.spaceForInlineElements && !delimiters.empty() && !out.empty() && !text.empty()
             && delimiters.find(text.front()) == std::string::npos && delimiters.find(out.back()) == std::string::npos)
            out += ' ';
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
        open.push_back(tag);
        pushSpan(out.size(), out.size(), open);
        open.pop_back();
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
        pushSpan(out.size(), out.size(), {});
        return;
    }
  }
}

void HTML::consumeIgnoredTag(MarkupScanner& scanner, MarkupTag* tag, const std::string& name) {
  MarkupScanner::TokenKind token;
  for(;;) {
    token = scanner.next();
    if(token == MarkupScanner::Attribute)
      appendAttribute(tag, scanner.attributeName(), scanner.value());
    else
      break;
  }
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
  std::vector<std::size_t> sourceTokenSpans;
  SpannedText source = restoreSource(response.source, sourceTokenSpans);
  auto mapping = mapTargetTokens(response, sourceTokenSpans);
  auto targetTokenSpans = copyTagStacks(response, sourceTokenSpans, mapping);
  auto targetTagStacks = annotateQuality(response, targetTokenSpans);
  SpannedText target = restoreTarget(response.target, targetTokenSpans, targetTagStacks);
  response.source = std::move(source);
  response.target = std::move(target);
}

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

SpannedText HTML::restoreSource(const SpannedText& source, std::vector<std::size_t>& sourceTokenSpans) {
  const auto& starts = source.index.tokenStarts;
  const auto& gaps = source.index.gaps;
  sourceTokenSpans.assign(starts.size() - 1, 0);
  std::size_t lastWritten = 0;
  std::size_t current = 0;
  auto writeEntry = [&](std::size_t k) {
    TagTextWriter w(source.token(k));
    writeTagChanges(w, spans_[lastWritten].tags, spans_[current].tags);
    lastWritten = current;
    while(current + 1 < spans_.size() && spans_[current + 1].begin < starts[k + 1]) {
      ++current;
      writeTagChanges(w, spans_[lastWritten].tags, spans_[current].tags);
      lastWritten = current;
    }
    sourceTokenSpans[k] = lastWritten;
    return std::move(w.text);
  };

  SpannedText out;
  std::vector<std::string> tokens;
  for(std::size_t s = 0; s < source.numSentences(); ++s) {
    std::string gap = writeEntry(gaps[s]);
    tokens.clear();
    for(std::size_t k = gaps[s] + 1; k < gaps[s + 1]; ++k)
      tokens.push_back(writeEntry(k));
    out.appendSentence(gap, viewsOf(tokens));
  }
  const std::size_t trailing = gaps.back();
  TagTextWriter w(source.token(trailing));
  writeTagChanges(w, spans_[lastWritten].tags, spans_[current].tags);
  lastWritten = current;
  while(current + 1 < spans_.size()) {
    ++current;
    writeTagChanges(w, spans_[lastWritten].tags, spans_[current].tags);
    lastWritten = current;
  }
  sourceTokenSpans[trailing] = lastWritten;
  out.text += w.text;
  out.index.tokenStarts.back() = out.text.size();
  return out;
}

bool HTML::continuesWord(std::string_view earlier, std::string_view token) const {
  const std::string& delimiters = options_.wordDelimiters;
  return !delimiters.empty() && !earlier.empty() && !token.empty()
         && delimiters.find(token.front()) == std::string::npos && delimiters.find(earlier.back()) == std::string::npos;
}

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
      if(isPrefix(tags(m[t - 1]), tags(m[t])) || alignment[t][m[t]] >= alignment[t - 1][m[t - 1]]) {
        for(std::size_t k = t; k > 0 && continuesWord(token(k - 1), token(k)); --k)
          m[k - 1] = m[t];
      } else {
        m[t] = m[t - 1];
      }
    }
    m[targetTokens - 1] = sourceTokens - 1;
  }
  return mapping;
}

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

std::vector<TagStack> HTML::annotateQuality(const Response& response,
                                            const std::vector<std::size_t>& targetTokenSpans) {
  std::vector<TagStack> stacks;
  stacks.reserve(targetTokenSpans.size());
  for(std::size_t span : targetTokenSpans)
    stacks.push_back(spans_[span].tags);
  const SpannedText& target = response.target;
  const std::size_t sentences = std::min(response.quality.size(), target.numSentences());
  for(std::size_t i = 0; i < sentences; ++i) {
    const SentenceQuality& quality = response.quality[i];
    const std::size_t first = target.index.gaps[i] + 1;
    const std::size_t count = target.numTokens(i);
    MarkupTag* sentence = newTag(MarkupTag::Element, "font");
    sentence->attributes =
        formatPlaceholders(" x-osmera-sentence-index=\"{}\" x-osmera-sentence-score=\"{}\"", i, quality.sentenceScore);
    for(std::size_t t = 0; t < count; ++t)
      stacks[first + t].push_back(sentence);
    const std::size_t words = std::min(quality.wordScores.size(), quality.wordRanges.size());
    for(std::size_t w = 0; w < words; ++w) {
      MarkupTag* word = newTag(MarkupTag::Element, "font");
      word->attributes =
          formatPlaceholders(" x-osmera-word-index=\"{}\" x-osmera-word-score=\"{}\"", w, quality.wordScores[w]);
      const TokenRange& range = quality.wordRanges[w];
      for(std::uint64_t t = range.begin; t < range.end && t < count; ++t)
        stacks[first + t].push_back(word);
    }
  }
  return stacks;
}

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
      writeTagChanges(w, current, {});
      current.clear();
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
