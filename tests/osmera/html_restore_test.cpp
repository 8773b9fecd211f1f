/*
 * Checks how markup taken out of a text is put back into a response's source and target. The
 * helper restored() does a whole round: HTML strips its text in place, a callback builds a
 * response over the plain text, and restore() rewrites both sides. Round trips use the
 * word-for-word response, while other tests set tokens, alignments or quality scores by hand to
 * decide where markup must land. One HTML object has to do both steps, as it holds the spans that
 * stripping recorded.
 */
#include <gtest/gtest.h>

#include <string>

#include "osmera/translator/html.h"
#include "tests/osmera/response_helpers.h"
#include "tests/support/fatal.h"

namespace {

using qn::test::identityAlignments;
using qn::test::spanned;
using qn::test::wordForWordResponse;
using tavrin::osmera::HTML;
using tavrin::osmera::Response;
using tavrin::osmera::SoftAlignment;

// Strips the markup, hands the plain text to `build` for a response, restores and returns it.
template <typename Build>
Response restored(const std::string& markup, Build build) {
  // HTML rewrites its argument into the plain text, so it works on a copy.
  std::string text = markup;
  HTML html(text, true);
  Response response = build(text);
  EXPECT_EQ(response.source.text, text) << "the response's source must be the plain text";
  html.restore(response);
  return response;
}

Response wordForWord(const std::string& markup, bool reversed = false) {
  return restored(markup, [&](const std::string& plain) { return wordForWordResponse(plain, reversed); });
}

// These fragments are already in the form restoring writes: attributes in double quotes,
// ampersands and angle brackets as references. Only so can equal bytes be asked for; an apostrophe
// written as a numeric reference would come back as the bare character.
TEST(HtmlRestore, BrowserFormFragmentsComeBackByteForByte) {
  const char* fragments[] = {
      "<p>Open the <b>file</b></p><p>Show hidden files</p>",
      "<p>Hello</p><p>World</p>",
      "<b>Hello</b> world",
      "<div class=\"note\"><span title=\"a &amp; b\">One.</span> Two <em>three</em>.</div>",
      "<ul><li>First item</li><li>Second <a href=\"/x?a=1&amp;b=2\">item</a></li></ul>",
      "a &lt; b &amp;&amp; c &gt; d",
      "<p>Line one<br>Line two</p>",
      "<!-- note --><p>Text.</p>",
      "<p>x</p><script>if (a < b) go();</script><p>y</p>",
      "<table><tr><td>Cell one</td><td>Cell two</td></tr></table>",
      "Plain text without markup.",
      "<p>One two.</p>\n<p>Three <b>four</b>.</p>\n",
      "",
  };
  for(const char* fragment : fragments) {
    Response response = wordForWord(fragment);
    EXPECT_EQ(response.source.text, fragment);
    EXPECT_EQ(response.target.text, fragment);  // the words kept, so the markup comes back the same
  }
}

TEST(HtmlRestore, WordKeepsItsSpaceOutsideTheMarkup) {
  // Each word carries the space before it. Token 0 is the gap before the sentence, which makes the
  // first word token 1.
  Response response = restored("<b>Hello</b> world", [](const std::string& plain) {
    Response r;
    r.source = spanned({"", ""}, {{"Hello", " world"}});
    r.target = spanned({"", ""}, {{"Hallo", " Welt"}});
    r.alignments = identityAlignments(r.source);
    EXPECT_EQ(r.source.text, plain);
    return r;
  });
  EXPECT_EQ(response.source.text, "<b>Hello</b> world");
  EXPECT_EQ(response.target.text, "<b>Hallo</b> Welt");
  // Token i of the restored texts is token i of the plain ones.
  EXPECT_EQ(response.target.token(1), "<b>Hallo");
  // The b element closes before the space, since the space belongs to the unmarked word.
  EXPECT_EQ(response.target.token(2), "</b> Welt");
}

TEST(HtmlRestore, DeepNestingComesBack) {
  std::string markup;
  for(int i = 0; i < 2000; ++i)
    markup += i % 2 ? "<p>x" : "<div>x";
  // The condition also decrements, so the body sees 1999 down to 0 and the closing tags mirror the
  // opening ones: p for odd numbers, div for even.
  for(int i = 2000; i-- > 0;)
    markup += i % 2 ? "</p>" : "</div>";
  Response response = wordForWord(markup);
  // EXPECT_TRUE keeps a failure from printing both long texts.
  EXPECT_TRUE(response.source.text == markup);
  EXPECT_TRUE(response.target.text == markup);
}

// Each alignment row is a target token and each column a source token, with end of sentence last.
// The first row puts "three" on source token 2, so the walk has passed both the comment and the
// image before it writes a word. The two words after it lie further back and bring no more markup.
TEST(HtmlRestore, CommentsAndImagesGoWhereTheWalkReachesThem) {
  Response response = restored("one <!-- c --> two <img src=\"x\"> three", [](const std::string& plain) {
    Response r;
    r.source = spanned({"", ""}, {{"one", "  two", "  three"}});
    EXPECT_EQ(r.source.text, plain);
    r.target = spanned({"", ""}, {{"three", " two", " one"}});
    r.alignments = {SoftAlignment{{0, 0, 1, 0}, {0, 1, 0, 0}, {1, 0, 0, 0}, {0, 0, 0, 1}}};
    return r;
  });
  // Both come before the first target word whose source lies after them.
  EXPECT_EQ(response.target.text, "<!-- c --><img src=\"x\">three two one");
  // In the source each goes back between the spaces it stood between.
  EXPECT_EQ(response.source.text, "one <!-- c --> two <img src=\"x\"> three");
}

// Stripping may insert white space, and the two sides treat it differently. "He" followed by "llo"
// in a b element becomes "He llo" as plain text: the source drops the inserted space and gets its
// exact bytes back, while the target keeps it as the space before a word. Inserted line breaks
// vanish from both, as the br case without spaces shows.
TEST(HtmlRestore, SourceKeepsItsBytesAroundMarkup) {
  const struct {
    const char* markup;
    const char* target;  // the words kept: markup goes where the target's rules put it
  } cases[] = {
      {"see <code>x</code> now", "see  <code>x</code>now"},
      {"a <!-- c --> b", "a  <!-- c -->b"},
      {"see <img src=\"x\"> now", "see  <img src=\"x\">now"},
      {"x <br> y", "x  <br>y"},
      {"one<br>two", "one<br>two"},
      {"<b>Hello </b>world", "<b>Hello</b> world"},
      {"<b>Hello</b>world", "<b>Hello</b> world"},
      {"He<b>llo</b>", "He <b>llo</b>"},
      {"<p>a &amp; <b>b</b> &lt;c&gt;</p>", "<p>a &amp; <b>b</b> &lt;c&gt;</p>"},
      {"<i>x</i>, <b>y</b> <!--1--><!--2--> z", "<i>x</i>, <b>y</b>  <!--1--><!--2-->z"},
  };
  for(const auto& c : cases) {
    Response response = wordForWord(c.markup);
    EXPECT_EQ(response.source.text, c.markup);
    EXPECT_EQ(response.target.text, c.target) << c.markup;
  }
}

// The element has to come through in one unbroken stretch, its reference still undecoded and its
// inner i element untouched.
TEST(HtmlRestore, IgnoredContentIsWrittenVerbatim) {
  Response response = wordForWord("see <code>a &lt; <i>b</i></code> now", /*reversed=*/true);
  for(const std::string* text : {&response.source.text, &response.target.text})
    EXPECT_NE(text->find("<code>a &lt; <i>b</i></code>"), std::string::npos) << *text;
}

TEST(HtmlRestore, PartsOfOneWordShareTheirMarkup) {
  const struct {
    const char* markup;
    float firstWeight, secondWeight;
    const char* target;
  } cases[] = {
      // The second part's markup holds the first's: the word goes inside.
      {"He<b>llo</b>", 0.9f, 0.6f, "<b>Hallo</b>"},
      // Otherwise the heavier part decides; a tie goes to the later part. An element whose text
      // no target token took stays, empty, where the walk meets it.
      {"<b>He</b>llo", 0.9f, 0.6f, "<b>Hallo</b>"},
      {"<b>He</b>llo", 0.6f, 0.6f, "<b></b>Hallo"},
      {"<b>He</b>llo", 0.6f, 0.9f, "<b></b>Hallo"},
  };
  // In the first case the 0.6 part wins over the 0.9 one, because its b element encloses the other
  // part's empty markup.
  for(const auto& c : cases) {
    // The target's "llo" has no space before it, so it continues the word "Ha". Weights 0.9 and
    // 0.6 give the rows {0.9, 0.1, 0} and {0.4, 0.6, 0}: "Ha" leans on "He" and "llo" on " llo".
    // All weights in the table exceed 0.5, so this pairing holds in each case and only the choice
    // between the parts changes.
    Response response = restored(c.markup, [&](const std::string& plain) {
      Response r;
      r.source = spanned({"", ""}, {{"He", " llo"}});
      EXPECT_EQ(r.source.text, plain);
      r.target = spanned({"", ""}, {{"Ha", "llo"}});
      r.alignments = {
          SoftAlignment{{c.firstWeight, 1 - c.firstWeight, 0}, {1 - c.secondWeight, c.secondWeight, 0}, {0, 0, 1}}};
      return r;
    });
    EXPECT_EQ(response.target.text, c.target) << c.markup << " " << c.firstWeight << "/" << c.secondWeight;
  }
}

TEST(HtmlRestore, QualityScoresBecomeFontElements) {
  // The quality entry holds the word scores, each word's token range with its end excluded, and
  // the sentence score. Range {0, 2} joins "Hal" and "lo" under one font element; {2, 3} covers "
  // Welt". The scores are exact as binary floats, so they print without rounding digits.
  Response response = restored("Hello big world", [](const std::string&) {
    Response r;
    r.source = spanned({"", ""}, {{"Hello", " big", " world"}});
    r.target = spanned({"", ""}, {{"Hal", "lo", " Welt"}});
    r.alignments = identityAlignments(r.source);
    r.quality = {{{-1.25f, -0.125f}, {{0, 2}, {2, 3}}, -0.5f}};
    return r;
  });
  const std::string sentence = "<font x-osmera-sentence-index=\"0\" x-osmera-sentence-score=\"-0.5\">";
  // A word's space stays outside its own font element but inside the sentence's.
  EXPECT_EQ(response.target.text,
            sentence + "<font x-osmera-word-index=\"0\" x-osmera-word-score=\"-1.25\">Hallo</font>"
                + " <font x-osmera-word-index=\"1\" x-osmera-word-score=\"-0.125\">Welt</font>" + "</font>");
  // Scores mark the target alone; the source gets no font elements.
  EXPECT_EQ(response.source.text, "Hello big world");
  EXPECT_EQ(response.target.token(4), "</font>");  // the word closes at the end of sentence,
  EXPECT_EQ(response.target.token(5), "</font>");  // the sentence in the gap after it
}

TEST(HtmlRestore, AlignmentsAreRequired) {
  const std::string message =
      "Response object does not contain alignments. TranslationModel or ResponseOptions is misconfigured?";
  // Builds a complete response first and then swaps its alignments, so that they alone cause the
  // failure.
  auto withAlignments = [](std::vector<SoftAlignment> alignments) {
    return [alignments](const std::string& plain) {
      Response r = wordForWordResponse(plain);
      r.alignments = alignments;
      return r;
    };
  };
  // The first text has no tag at all: alignments are demanded of processed text even when there is
  // no element to place.
  for(const char* markup : {"Hello world", "<b>Hello</b> world"}) {
    EXPECT_EQ(qn::test::fatalMessage([&] { restored(markup, withAlignments({})); }), message);
    // A table with a single row, too few for a target of two words, gets the same message as no
    // table.
    EXPECT_EQ(qn::test::fatalMessage([&] { restored(markup, withAlignments({SoftAlignment{{1, 0, 0}}})); }), message);
  }
  // Without processing there is nothing to restore, so nothing is needed.
  std::string text = "<b>x</b>";
  HTML html(text, false);
  Response response = wordForWordResponse(text);
  // Cleared so that the call below would fail if restore() asked for alignments here.
  response.alignments.clear();
  html.restore(response);
  EXPECT_EQ(response.source.text, "<b>x</b>");
}

TEST(HtmlRestore, ReferencesAndAttributes) {
  const struct {
    const char* markup;
    const char* restored;
  } cases[] = {
      {"x &#39;y&#x2019; &copy; &unknown; &amp; &quot;&nbsp;&lt;",
       "x 'y\xE2\x80\x99 \xC2\xA9 &amp;unknown; &amp; \" &lt;"},
      {"<a title='say \"hi\"' href=x data-q=\"a&amp;b\">link</a>",
       "<a title=\"say &quot;hi&quot;\" href=\"x\" data-q=\"a&amp;b\">link</a>"},
      {"<a title='x\" onclick=\"alert(1)'>t</a>", "<a title=\"x&quot; onclick=&quot;alert(1)\">t</a>"},
      {"<p><input disabled>box</p>", "<p><input disabled=\"\">box</p>"},
  };
  for(const auto& c : cases) {
    Response response = wordForWord(c.markup);
    EXPECT_EQ(response.source.text, c.restored) << c.markup;
    EXPECT_EQ(response.target.text, c.restored) << c.markup;
  }
}

}  // namespace
