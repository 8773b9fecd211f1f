/*
 * Runs MarkupScanner over short texts and compares what it reports. Each call of next() moves to
 * one token and returns its kind; tagName(), attributeName(), value() and tokenStart() then
 * describe that token. tokensOf() turns this into strings until End or Error, so one table case
 * states a whole scan. The remaining tests check where tokens start in the input and look up named
 * character references.
 */
#include "osmera/translator/markup_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "osmera/translator/html_entities.h"

namespace {

using tavrin::osmera::MarkupScanner;

// The tokens of a text as "Kind:detail", up to and including End or Error.
std::vector<std::string> tokensOf(const std::string& text) {
  // The range is given by two pointers, so a NUL byte inside it is input and not its end.
  MarkupScanner scanner(text.data(), text.data() + text.size());
  std::vector<std::string> out;
  // Bounds a scanner that never reaches End or Error: after 1000 tokens the list ends in "(no
  // end)", which matches no case, instead of the test hanging.
  for(int guard = 0; guard < 1000; ++guard) {
    switch(scanner.next()) {
      case MarkupScanner::Error:
        out.push_back("Error");
        return out;
      case MarkupScanner::End:
        out.push_back("End");
        return out;
      case MarkupScanner::TagStart:
        out.push_back("TagStart:" + std::string(scanner.tagName()));
        break;
      case MarkupScanner::TagEnd:
        out.push_back("TagEnd:" + std::string(scanner.tagName()));
        break;
      case MarkupScanner::Attribute:
        // A null data pointer marks an attribute written without a value, which an empty value
        // must not be confused with: only a non-null one adds the equals sign.
        out.push_back("Attribute:" + std::string(scanner.attributeName())
                      + (scanner.value().data() ? "=" + std::string(scanner.value()) : ""));
        break;
      case MarkupScanner::Text:
        // A decoded reference is a token of its own, so text around it arrives in pieces: "a &amp;
        // b" gives three.
        out.push_back("Text:" + std::string(scanner.value()));
        break;
      case MarkupScanner::Data:
        // Stands between the start and end of a comment, instruction, script or style. An empty
        // one still gives a token with nothing in it, but a script left open goes straight to End
        // without one.
        out.push_back("Data:" + std::string(scanner.value()));
        break;
      case MarkupScanner::CommentStart:
        out.push_back("CommentStart");
        break;
      case MarkupScanner::CommentEnd:
        out.push_back("CommentEnd");
        break;
      case MarkupScanner::InstructionStart:
        out.push_back("InstructionStart");
        break;
      case MarkupScanner::InstructionEnd:
        out.push_back("InstructionEnd");
        break;
    }
  }
  out.push_back("(no end)");
  return out;
}

using Tokens = std::vector<std::string>;

// Numeric references to 0, to the surrogate D800, to 1114112 (one past the last code point,
// 10FFFF) or to a number too large for 32 bits become U+FFFD, the bytes EF BF BD. A reference
// without its semicolon stays as written, and those in attribute values are left undecoded. A
// self-closing br gives a TagEnd at once but input gives none, so the caller has to know which
// elements have no content. An attribute is reported only once complete: in an unfinished tag,
// Error can follow TagStart directly.
TEST(MarkupScanner, Tokens) {
  const struct {
    std::string text;
    Tokens tokens;
  } cases[] = {
      {"a &amp; b", {"Text:a ", "Text:&", "Text: b", "End"}},
      {"&lt;&gt;&quot;&apos;&nbsp;", {"Text:<", "Text:>", "Text:\"", "Text:'", "Text: ", "End"}},
      // Every named reference of HTML5 written with ';' is decoded; unknown names stay as written.
      {"&copy;&AMP;&frac12;", {"Text:\xC2\xA9", "Text:&", "Text:\xC2\xBD", "End"}},
      {"&nosuch; &amp", {"Text:&nosuch;", "Text: ", "Text:&amp", "End"}},
      {"&#39;&#x2019;&#X41;&#0;&#xD800;&#1114112;&#99999999999;",
       {"Text:'", "Text:\xE2\x80\x99", "Text:A", "Text:\xEF\xBF\xBD", "Text:\xEF\xBF\xBD", "Text:\xEF\xBF\xBD",
        "Text:\xEF\xBF\xBD", "End"}},
      {"&#39 &#x; &#", {"Text:&#39", "Text: ", "Text:&#x", "Text:; ", "Text:&#", "End"}},
      {"<br/>", {"TagStart:br", "TagEnd:br", "End"}},
      {"<br />", {"TagStart:br", "TagEnd:br", "End"}},
      {"<a href=x title='y z'>t</a>",
       {"TagStart:a", "Attribute:href=x", "Attribute:title=y z", "Text:t", "TagEnd:a", "End"}},
      {"<input disabled>", {"TagStart:input", "Attribute:disabled", "End"}},
      {"<input disabled x=1>", {"TagStart:input", "Attribute:disabled", "Attribute:x=1", "End"}},
      {"<a b = \"c&amp;\">", {"TagStart:a", "Attribute:b=c&amp;", "End"}},
      {"<p a=\"b>", {"TagStart:p", "Error"}},
      {"<!---->", {"CommentStart", "Data:", "CommentEnd", "End"}},
      {"<!-- a -- b -->x", {"CommentStart", "Data: a -- b ", "CommentEnd", "Text:x", "End"}},
      {"<?xml version=\"1.0\"?>", {"InstructionStart", "Data:xml version=\"1.0\"", "InstructionEnd", "End"}},
      {"<SCRIPT>if (a<b) x();</Script>", {"TagStart:SCRIPT", "Data:if (a<b) x();", "TagEnd:SCRIPT", "End"}},
      {"<style></style>", {"TagStart:style", "Data:", "TagEnd:style", "End"}},
      {"</b >", {"TagEnd:b", "End"}},
      {"</b x>", {"Error"}},
      {"< b>", {"TagStart:", "Attribute:b", "End"}},
      {"<!DOCTYPE html>", {"TagStart:!DOCTYPE", "Attribute:html", "End"}},
      {"<a/b>", {"TagStart:a", "Error"}},
      {"<a <b>", {"TagStart:a", "Error"}},
      // A NUL byte is malformed input wherever it stands; nothing after it is read.
      {std::string("ab\0cd", 5), {"Text:ab", "Error"}},
      {std::string("<a b='\0'>", 9), {"TagStart:a", "Error"}},
      {std::string("<a b=c\0>", 8), {"TagStart:a", "Error"}},
      {std::string("<!-- \0 -->", 10), {"CommentStart", "Error"}},
      // An unquoted value that runs to the end of the input ends the scan as malformed.
      {"<a b=c", {"TagStart:a", "Error"}},
      {"<a b=", {"TagStart:a", "Error"}},
      // So is any tag, comment or instruction the input leaves unfinished; a raw-text element
      // left open ends the input, for the reader to report it unclosed.
      {"<a b", {"TagStart:a", "Error"}},
      {"<a b ", {"TagStart:a", "Error"}},
      {"<a b='c' ", {"TagStart:a", "Attribute:b=c", "Error"}},
      {"a<b", {"Text:a", "Error"}},
      {"</b", {"Error"}},
      {"<!-- open", {"CommentStart", "Error"}},
      {"<?pi", {"InstructionStart", "Error"}},
      {"x<", {"Text:x", "Error"}},
      {"<script>x", {"TagStart:script", "End"}},
  };
  for(const auto& c : cases)
    EXPECT_EQ(tokensOf(c.text), c.tokens) << c.text;
}

TEST(MarkupScanner, TokenStartsLetIgnoredContentBeCopied) {
  const std::string text = "x<!--c--><script>s</script>&amp;";
  MarkupScanner scanner(text.data(), text.data() + text.size());
  std::vector<std::pair<int, std::size_t>> seen;
  // End and Error leave the loop unrecorded, so an early Error shows as a shorter list.
  for(auto kind = scanner.next(); kind != MarkupScanner::End && kind != MarkupScanner::Error; kind = scanner.next())
    seen.emplace_back(kind, static_cast<std::size_t>(scanner.tokenStart() - text.data()));
  // A token starts at its first byte in the input, before decoding, so the reference is reported
  // at its ampersand, 27. Bytes between two starts can thus be copied as written: 17 to 18 is the
  // script's content, and 9 to 18 adds its opening tag.
  const std::vector<std::pair<int, std::size_t>> expected = {
      {MarkupScanner::Text, 0},       {MarkupScanner::CommentStart, 1}, {MarkupScanner::Data, 5},
      {MarkupScanner::CommentEnd, 6}, {MarkupScanner::TagStart, 9},     {MarkupScanner::Data, 17},
      {MarkupScanner::TagEnd, 18},    {MarkupScanner::Text, 27}};
  EXPECT_EQ(seen, expected);
}

TEST(MarkupScanner, ReferenceTableFromHtml5) {
  // A lower bound, so a table that lost many names fails while its exact size stays free.
  EXPECT_GT(tavrin::osmera::namedReferenceCount(), 2000u);
  EXPECT_EQ(tavrin::osmera::namedReferenceText("amp"), "&");
  EXPECT_EQ(tavrin::osmera::namedReferenceText("NotEqualTilde"), "\xE2\x89\x82\xCC\xB8");  // two code points
  // Names are case-sensitive: amp and AMP are both known, this spelling is not. An unknown name
  // gives an empty text.
  EXPECT_EQ(tavrin::osmera::namedReferenceText("Amp"), "");
}

}  // namespace
