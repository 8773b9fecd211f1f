/*
 * Takes each fragment through stripping, a word-for-word response and restoring, once with the
 * words in order and once reversed. Every run leaves the fragment, the restored source and the
 * restored target as files in a temporary directory. A Python program then gets that directory,
 * and its exit code and output decide the test.
 */
#include <ftw.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <string>

#include "osmera/translator/html.h"
#include "tests/osmera/response_helpers.h"
#include "tests/support/run_process.h"

namespace {

using tavrin::osmera::HTML;

// Fragments as pages hold them, not only in a browser's serialised form.
const char* const kFragments[] = {
    "<p>Open the <b>file</b></p><p>Show hidden files</p>",
    "<div class=note><p>First <i>one</i>, then <b>two <em>nested</em></b>.</p><p>Next.</p></div>",
    "<a href='/x?a=1&amp;b=2' title=\"T\">link text</a> after",
    "<a title='x\" onclick=\"alert(1)'>t</a>",
    "<a title='say \"hi\"' data-x=y>t</a>",
    "<UL><LI>One item</li><LI>x</LI></UL>",
    "<p>Line<br>break and <img src=\"i.png\" alt=\"\"> image</p>",
    "see <code>f(x) &lt; <i>1</i></code> and <kbd>Ctrl</kbd> keys",
    "<p>x</p><script>if (a < b) go();</script><style>p{}</style><p>y</p>",
    "<!-- lead --><p>Text &amp; more &copy; &#39;quoted&#39;</p><?pi data?>",
    "<table><tr><td>Cell one</td><td>Cell <sup>2</sup> two</td></tr></table>",
    "<span>He<b>llo</b> wor<wbr>ld</span>",
    "<input disabled><label for=a>Name</label>",
    "No markup at all. Two sentences.",
};

class HtmlPython : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X in place, so this has to be a writable array.
    char name[] = "/tmp/qn-html-XXXXXX";
    dir_ = ::mkdtemp(name) ? name : "";
    ASSERT_FALSE(dir_.empty());
  }
  // FTW_DEPTH visits contents before the directory that holds them, as remove() deletes a
  // directory only when it is empty.
  void TearDown() override {
    ::nftw(
        dir_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 8,
        FTW_DEPTH | FTW_PHYS);
  }
  void write(const std::string& name, const std::string& text) {
    // The stream is a temporary, so the file is closed when the statement ends, before the checker
    // reads it.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
  }
  std::string dir_;
};

TEST_F(HtmlPython, RestoredPagesParseAsTheInput) {
  ASSERT_STRNE(QN_HTML_PYTHON, "") << "no python3 found (run scripts/install-deps)";
  int n = 0;
  for(const char* fragment : kFragments) {
    for(bool reversed : {false, true}) {
      std::string text = fragment;
      HTML html(text, true);
      auto response = qn::test::wordForWordResponse(text, reversed);
      html.restore(response);
      std::string name = std::to_string(n++);
      write(name + ".in", fragment);
      write(name + ".src", response.source.text);
      write(name + ".tgt", response.target.text);
    }
  }
  std::string out;
  EXPECT_EQ(qn::test::runProcess({QN_HTML_PYTHON, QN_HTML_CHECKER, dir_}, &out), 0) << out;
  // 14 fragments in two orders make n 28; a checker that passed over some files would fail here
  // despite exit code 0.
  EXPECT_EQ(out, "checked " + std::to_string(n) + "\n");
}

}  // namespace
