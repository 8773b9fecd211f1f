/*
 * Checks the plain text and the spans that building an HTML object makes of markup. The
 * constructor rewrites its string argument to the plain text and records spans, each a range of
 * that text with the stack of tags open over it. Tests read the spans through describeSpans() or
 * by following the tag nodes, which link an inner tag to its parent. For malformed input the
 * message of the fatal check is compared, and the argument must be left as it was.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "osmera/translator/html.h"
#include "tests/support/fatal.h"

namespace {

using tavrin::osmera::HTML;
using tavrin::osmera::MarkupTag;

// The spans as "begin-end[tag tag]", tags by name (comments "!", breaks "^").
std::string describeSpans(const HTML& html) {
  // Offsets are bytes of the plain text, and tags run from the outermost inwards. For the
  // paragraphs Hello and World the break span is 5-5[p ^] and the next one starts at 7, so the two
  // inserted line feeds belong to no span. An empty span without tags opens and closes the list.
  std::string out;
  for(const auto& span : html.spans()) {
    if(!out.empty())
      out += ' ';
    out += std::to_string(span.begin) + "-" + std::to_string(span.end) + "[";
    for(std::size_t i = 0; i < span.tags.size(); ++i) {
      const MarkupTag* tag = span.tags[i];
      out += i ? " " : "";
      out += tag->type == MarkupTag::Comment                 ? "!"
             : tag->type == MarkupTag::ProcessingInstruction ? "?"
             : tag->type == MarkupTag::InsertedSpace         ? "^"
                                                             : tag->name;
    }
    out += "]";
  }
  return out;
}

// A b element between letters inserts a space, while wbr, comments and instructions let them join.
// A block boundary, br or code between texts gives two line feeds, and none are added where the
// text already has them. In the code case "see " takes 0 to 4 and the break 4 to 6, so " now"
// begins at 6. A decoded reference has a span of its own, such as 2-3 for the first one.
TEST(HtmlStrip, PlainTextAndSpans) {
  const struct {
    const char* markup;
    const char* plain;
    const char* spans;  // null: not checked
  } cases[] = {
      {"<p>Hello</p><p>World</p>", "Hello\n\nWorld", "0-0[] 0-5[p] 5-5[p ^] 7-12[p] 12-12[]"},
      // A block boundary always separates words, however short the text before it.
      {"<p>A</p><p>B</p>", "A\n\nB", "0-0[] 0-1[p] 1-1[p ^] 3-4[p] 4-4[]"},
      {"a<br>b", "a\n\nb", "0-0[] 0-1[] 1-1[br] 1-1[^] 3-4[] 4-4[]"},
      {"ab<br>cd", "ab\n\ncd", nullptr},
      {"x\n\n<p>y</p>", "x\n\ny", nullptr},
      {"<b>Hello</b>world", "Hello world", nullptr},
      {"<b>Hello</b> world", "Hello world", nullptr},
      {"Hel<b>lo</b>", "Hel lo", nullptr},
      {"Hel<wbr>lo", "Hello", nullptr},
      {"<b>xx</b><p>y</p>", "xx\n\ny", nullptr},
      {"<b>x</b><p>y</p>", "x\n\ny", nullptr},
      {"x &lt;y&gt; z", "x <y> z", "0-0[] 0-2[] 2-3[] 3-4[] 4-5[] 5-7[] 7-7[]"},
      {"<b></b>", "", "0-0[] 0-0[b] 0-0[]"},
      {"see <code>f(x) &lt; 1</code> now", "see \n\n now", "0-0[] 0-4[] 4-4[code] 4-4[^] 6-10[] 10-10[]"},
      {"<B>x</b>", "x", "0-0[] 0-1[B] 1-1[]"},
      {"a<!-- c -->b<?pi x?>c", "abc", "0-0[] 0-1[] 1-1[!] 1-2[] 2-2[?] 2-3[] 3-3[]"},
      {"<script>if(a<b)x()</script>t", "t", "0-0[] 0-0[script] 0-1[] 1-1[]"},
      {"&copy; &#169;&nbsp;&#x2019;", "\xC2\xA9 \xC2\xA9 \xE2\x80\x99", nullptr},
      {"", "", "0-0[] 0-0[]"},
  };
  for(const auto& c : cases) {
    std::string text = c.markup;
    HTML html(text, true);
    EXPECT_EQ(text, c.plain) << c.markup;
    if(c.spans) {
      EXPECT_EQ(describeSpans(html), c.spans) << c.markup;
    }
  }
}

TEST(HtmlStrip, TagsKeepWhatRestoringWrites) {
  std::string text =
      "<a href=x title='say \"hi\"' data-v=\"a&amp;b\" hidden><img src=i.png>"
      "<code class=k>f(x) &lt; <b>1</b></code></a>";
  HTML html(text, true);
  const auto& spans = html.spans();
  // This must end the test on failure, because the lines below index the spans: 1 holds a with
  // img, 2 holds a with code.
  ASSERT_EQ(spans.size(), 4u);
  const MarkupTag* a = spans[1].tags.at(0);
  EXPECT_EQ(a->attributes, " href=\"x\" title=\"say &quot;hi&quot;\" data-v=\"a&amp;b\" hidden=\"\"");
  // tagText() ends an img with a slash, whereas restored pages write it without one.
  EXPECT_EQ(tavrin::osmera::tagText(*spans[1].tags.at(1)), "<img src=\"i.png\"/>");
  const MarkupTag* code = spans[2].tags.at(1);
  EXPECT_EQ(code->attributes, " class=\"k\"");
  // Content of a code element is kept as written, its reference undecoded, since restoring writes
  // it verbatim.
  EXPECT_EQ(code->data, "f(x) &lt; <b>1</b>");
}

TEST(HtmlStrip, StructuralErrors) {
  const struct {
    // A std::string, because a plain pointer would end the case with the NUL byte after its first
    // letter.
    std::string markup;
    const char* message;
  } cases[] = {
      {"</p>", "Encountered more closing tags (p) than opening tags"},
      {"<b><i>x</b></i>", "Encountered unexpected closing tag </b>, stack is <b> <i>"},
      {"<b>x", "Not all tags were closed: <b>"},
      {"<!DOCTYPE html><p>x</p>", "Not all tags were closed: <!DOCTYPE html=\"\">"},
      {"<code>x", "Did not find closing tag </code>"},
      {"<code x='y", "HTML parse error"},
      {"<p a=\"b>", "HTML parse error"},
      {std::string("a\0b", 3), "HTML parse error"},
      {"<a b=c", "HTML parse error"},
      // A tag, comment or instruction cut off by the end of the input.
      {"a<b", "HTML parse error"},
      {"a<", "HTML parse error"},
      {"a<br x", "HTML parse error"},
      {"a<img src=\"i\"", "HTML parse error"},
      {"<b>x</b", "HTML parse error"},
      {"a<!-- x", "HTML parse error"},
      {"a<?x", "HTML parse error"},
      {"<p>x</p>ab<!--", "HTML parse error"},
      {"<script>x", "Not all tags were closed: <script>"},
  };
  for(const auto& c : cases) {
    std::string text = c.markup;
    EXPECT_EQ(qn::test::fatalMessage([&] { HTML html(text, true); }), c.message) << c.markup;
    EXPECT_EQ(text, c.markup) << "the caller's text is kept on failure";
  }
}

// Nesting depth costs one node per tag, not one copy of the stack per span.
std::size_t distinctTagNodes(const HTML& html) {
  // The walk goes from the innermost tag outwards and stops at the first node already in the set,
  // whose parents are in it too. The cost therefore follows the number of nodes and spans, not
  // depth times spans.
  std::set<const tavrin::osmera::TagNode*> seen;
  for(const auto& span : html.spans())
    for(const tavrin::osmera::TagNode* node = span.tags.top(); node && seen.insert(node).second; node = node->parent) {
    }
  return seen.size();
}

std::string repeated(const std::string& part, int times) {
  std::string out;
  for(int i = 0; i < times; ++i)
    out += part;
  return out;
}

TEST(HtmlStrip, DeepNestingSharesTagNodes) {
  // This depth gives 2000 div nodes and 1999 breaks, so 3999 nodes, and 2000 texts, 1999 breaks
  // and two end spans, so 4001 spans. Copied stacks would take over two million entries for the
  // texts alone.
  const int depth = 2000;
  std::string text = repeated("<div>x", depth) + repeated("</div>", depth);
  HTML html(text, true);
  EXPECT_EQ(text, "x" + repeated("\n\nx", depth - 1));
  // One node per div and per inserted break; spans: first, each text, each break, last.
  EXPECT_EQ(distinctTagNodes(html), 2u * depth - 1);
  ASSERT_EQ(html.spans().size(), 2u * depth + 1);
  // Texts stand at the odd indexes from 1 to 3999, so this is the deepest one.
  const auto& innermost = html.spans()[2 * depth - 1].tags;
  ASSERT_EQ(innermost.size(), static_cast<std::size_t>(depth));
  // Compares pointers: the first and the deepest text refer to the same outermost tag object.
  EXPECT_EQ(innermost[0], html.spans()[1].tags[0]);

  // Unclosed, twenty thousand deep (120 KB): the message names every open element.
  const int deep = 20000;
  std::string unclosed = repeated("<div>x", deep);
  const std::string input = unclosed;
  std::string expected = "Not all tags were closed: <div>" + repeated(" <div>", deep - 1);
  EXPECT_EQ(qn::test::fatalMessage([&] { HTML failing(unclosed, true); }), expected);
  EXPECT_EQ(unclosed, input);
}

TEST(HtmlStrip, WithoutProcessingNothingChanges) {
  // The closing tag is cut off, which is a parse error when processing is on.
  std::string text = "<b>x</b";
  HTML html(text, false);
  EXPECT_EQ(text, "<b>x</b");
  EXPECT_TRUE(html.spans().empty());
}

}  // namespace
