/*
 * Runs the sentence splitter from prefix text to finished sentences and compares the results with
 * literal lists. A splitter holds a map of protected prefixes, filled from a buffer, a file or
 * single lines. A stream then walks one text with that splitter in one of three modes and hands
 * out views until it returns false. Two helpers turn this loop into lists, with or without the
 * empty views. Loading tests need a temporary file and loggers set up first, and the last test
 * shares one splitter between threads.
 */
#include <gtest/gtest.h>
#include <pcre2.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "osmera/splitter/sentence_splitter.h"
#include "osmera/splitter/sentence_stream.h"
#include "osmera/splitter/splitter_regex.h"
#include "tavrin/common/options.h"
#include "tests/support/capture_stderr.h"
#include "tests/support/fatal.h"

namespace {

using tavrin::osmera::loadProtectedPrefixes;
using tavrin::osmera::PrefixType;
using tavrin::osmera::SentenceSplitter;
using tavrin::osmera::SentenceStream;
using tavrin::osmera::SplitMode;
using tavrin::osmera::string2splitmode;
using Sentences = std::vector<std::string>;

SentenceSplitter splitterWith(const std::string& prefixes) {
  SentenceSplitter splitter;
  splitter.loadFromBuffer(prefixes);
  return splitter;
}

// Every view the stream yields, empty ones included.
Sentences allViews(const std::string& text, const SentenceSplitter& splitter, SplitMode mode) {
  // The stream is read through views, so each one is copied into a string that stays valid after
  // the stream is gone.
  SentenceStream stream(text, splitter, mode);
  Sentences out;
  std::string_view s;
  // A text with a bad byte can end this loop at the first call, which looks the same as a text
  // without sentences. The error is not looked at here.
  while(stream.next(s))
    out.emplace_back(s);
  return out;
}

Sentences sentencesOf(const std::string& text, const SentenceSplitter& splitter, SplitMode mode) {
  Sentences out;
  // The list is a temporary, but the range-based loop keeps it alive until its end, so the
  // references to its elements stay valid.
  for(auto& s : allViews(text, splitter, mode))
    if(!s.empty())
      out.push_back(s);
  return out;
}

// One row: `prefixes` is newline-separated prefix text for loadFromBuffer, and `expected` holds
// the sentences without the empty views.
struct SplitCase {
  const char* text;
  const char* prefixes;
  SplitMode mode;
  Sentences expected;
};

TEST(SentenceSplitter, SplitsAsAReaderWould) {
  // Several rows come in pairs that differ in one point. With the prefix "Mr" the text "Mr. Smith"
  // stays whole, without it the text is cut after "Mr.". A plain prefix "no" does not hold before
  // the digit in "no. 5", a numeric one does. "Wait..." ends a sentence although "Wait" is a
  // prefix. The reference "[12]" stays with the sentence before it and lets the split happen,
  // while "[1]" prevents it.
  const SplitCase cases[] = {
      {"Hello world. Bye.", "", SplitMode::Paragraph, {"Hello world.", "Bye."}},
      {"It costs 3.5 dollars. Really.", "", SplitMode::Paragraph, {"It costs 3.5 dollars.", "Really."}},
      {"Made in the U.S.A. by hand.", "", SplitMode::Paragraph, {"Made in the U.S.A. by hand."}},
      {"He met Mr. Smith.", "Mr\n", SplitMode::Paragraph, {"He met Mr. Smith."}},
      {"He met Mr. Smith.", "", SplitMode::Paragraph, {"He met Mr.", "Smith."}},
      {"See no. 5 here.", "no\n", SplitMode::Paragraph, {"See no.", "5 here."}},
      {"See no. 5 here.", "no #NUMERIC_ONLY#\n", SplitMode::Paragraph, {"See no. 5 here."}},
      {"See no. Five here.", "no #NUMERIC_ONLY#\n", SplitMode::Paragraph, {"See no. Five here."}},
      {"Is it? yes it is.", "", SplitMode::Paragraph, {"Is it? yes it is."}},
      {"Is it?! Yes.", "", SplitMode::Paragraph, {"Is it?!", "Yes."}},
      {"Wait... Then go.", "Wait\n", SplitMode::Paragraph, {"Wait...", "Then go."}},
      {"He said \xE2\x80\x9Cstop.\xE2\x80\x9D Then left.",
       "",
       SplitMode::Paragraph,
       {"He said \xE2\x80\x9Cstop.\xE2\x80\x9D", "Then left."}},
      {"Known since 1990.[12] Next one.", "", SplitMode::Paragraph, {"Known since 1990.[12]", "Next one."}},
      {"Known since 1990.[1] Next one.", "", SplitMode::Paragraph, {"Known since 1990.[1] Next one."}},
      {"Text [...] \xE4\xB8\xAD\xE6\x96\x87", "", SplitMode::Paragraph, {"Text [...] \xE4\xB8\xAD\xE6\x96\x87"}},
      {"Text ... \xE4\xB8\xAD\xE6\x96\x87", "", SplitMode::Paragraph, {"Text ...", "\xE4\xB8\xAD\xE6\x96\x87"}},
      {"  Lead.  Trail.  ", "", SplitMode::Paragraph, {"Lead.", "Trail."}},
      // Paragraph mode never joins lines; wrapped text joins them up to a blank line.
      {"One. Two.\nThree", "", SplitMode::Paragraph, {"One.", "Two.", "Three"}},
      {"a\r\nb\r\n\r\nc", "", SplitMode::WrappedText, {"a\r\nb", "c"}},
      {"First. Second\ncontinues. Third.\n\n\nNext",
       "",
       SplitMode::WrappedText,
       {"First.", "Second\ncontinues.", "Third.", "Next"}},
      {"One. Two. Three.", "", SplitMode::Sentence, {"One. Two. Three."}},
      {"One. Two. Three.", "", SplitMode::Paragraph, {"One.", "Two.", "Three."}},
  };
  for(const auto& c : cases) {
    auto splitter = splitterWith(c.prefixes);
    // All rows share this one check, so the text and prefixes are printed to tell which row
    // failed.
    EXPECT_EQ(sentencesOf(c.text, splitter, c.mode), c.expected) << c.text << " with prefixes " << c.prefixes;
  }
}

// Covers what sentencesOf filters out. A blank line gives one empty view in sentence and wrapped
// mode but two in paragraph mode, as "x\n\ny" shows. A line break at the very end adds no view:
// "a\n" gives just "a".
TEST(SentenceSplitter, StreamYieldsEmptyViewsCallersSkip) {
  SentenceSplitter none;
  struct Case {
    const char* text;
    SplitMode mode;
    Sentences views;
  } cases[] = {
      {"a\r\nb\r\n\r\nc", SplitMode::Sentence, {"a", "b", "", "c"}},
      {"a\r\nb\r\n\r\nc", SplitMode::WrappedText, {"a\r\nb", "", "c"}},
      {"x\n\ny", SplitMode::Paragraph, {"x", "", "", "y"}},
      {"Hello. ", SplitMode::Paragraph, {"Hello."}},
      {"   ", SplitMode::Paragraph, {""}},
      {"a\n", SplitMode::Sentence, {"a"}},
      {"", SplitMode::Paragraph, {}},
      {"", SplitMode::Sentence, {}},
  };
  for(const auto& c : cases)
    EXPECT_EQ(allViews(c.text, none, c.mode), c.views) << c.text << " mode " << static_cast<int>(c.mode);

  // nextSentence cuts the sentence off the front of the view it is given. The space after "Hello."
  // goes with it, so no empty sentence is left to be found afterwards.
  std::string_view rest = "Hello. ";
  EXPECT_EQ(none.nextSentence(rest), "Hello.");
  EXPECT_TRUE(rest.empty());
}

TEST(SentenceSplitter, InvalidUtf8YieldsNothingAndSaysWhere) {
  SentenceSplitter none;
  for(auto mode : {SplitMode::Sentence, SplitMode::Paragraph, SplitMode::WrappedText}) {
    // 0x80 is a UTF-8 continuation byte with no lead byte before it. It stands after the five
    // letters and the space, hence position 6, counted from zero.
    std::string text = "Hello \x80 world.";
    SentenceStream stream(text, none, mode);
    std::string_view s;
    // Not even the text ahead of the bad byte comes out: the very first call fails, in each of the
    // three modes.
    EXPECT_FALSE(stream.next(s));
    // rfind with start 0 can match only at the beginning, so this tests for a leading text. The
    // next check asks for some explanation after it, without fixing its wording.
    EXPECT_EQ(stream.error().rfind("Invalid UTF at position 6: ", 0), 0u) << stream.error();
    EXPECT_GT(stream.error().size(), std::string("Invalid UTF at position 6: ").size());
  }
  SentenceStream valid(std::string_view("fine"), none, SplitMode::Paragraph);
  EXPECT_EQ(valid.error(), "");
}

// Covers the syntax of one prefix line. The word ends at a space or "#", and a dot belongs to it,
// so "Mr." is a different key from "Mr". The numeric marker may have spaces inside and text after
// it, while another comment leaves the prefix an ordinary one. Lines that start with a space or
// "#", or hold invalid UTF-8, add nothing.
TEST(SentenceSplitter, PrefixLines) {
  struct Case {
    const char* line;
    const char* word;  // null: the line adds nothing
    PrefixType type;
  } cases[] = {
      {"Mr", "Mr", PrefixType::NonBreaking},
      {"no #NUMERIC_ONLY#", "no", PrefixType::NumericOnly},
      {"Nr#  NUMERIC_ONLY #  and more", "Nr", PrefixType::NumericOnly},
      {"Mr.#NUMERIC_ONLY#", "Mr.", PrefixType::NumericOnly},
      {"Dr # a comment", "Dr", PrefixType::NonBreaking},
      {"#NUMERIC_ONLY#", nullptr, PrefixType::None},
      {" Mr", nullptr, PrefixType::None},
      {"", nullptr, PrefixType::None},
      {"# comment", nullptr, PrefixType::None},
      {"Bad\xFF", nullptr, PrefixType::None},
  };
  for(const auto& c : cases) {
    // A new splitter for each row, so the size of the map shows what this single line added.
    SentenceSplitter splitter;
    splitter.addPrefixLine(c.line);
    if(c.word == nullptr) {
      EXPECT_TRUE(splitter.prefixes().empty()) << c.line;
    } else {
      // Must be an ASSERT: the next line dereferences begin(), which is undefined for an empty
      // map.
      ASSERT_EQ(splitter.prefixes().size(), 1u) << c.line;
      EXPECT_EQ(splitter.prefixes().begin()->first, c.word);
      EXPECT_EQ(splitter.prefixTypeOf(c.word), c.type) << c.line;
    }
  }
  SentenceSplitter splitter = splitterWith("Mr\nMr #NUMERIC_ONLY#\nDr #NUMERIC_ONLY#\nDr\n");
  EXPECT_EQ(splitter.prefixTypeOf("Mr"), PrefixType::NumericOnly);  // the last line decides
  EXPECT_EQ(splitter.prefixTypeOf("Dr"), PrefixType::NonBreaking);
  EXPECT_EQ(splitter.prefixTypeOf("dr"), PrefixType::None);              // case-sensitive
  EXPECT_EQ(splitter.prefixTypeOf("said Mr"), PrefixType::NumericOnly);  // the last word counts
}

// Gives each test a prefix file on disk and newly created loggers, so that file loading and log
// output can be checked together.
class PrefixLoading : public ::testing::Test {
protected:
  void SetUp() override {
    // spdlog refuses to register a name twice, so loggers left by an earlier test have to go
    // before initLoggers.
    spdlog::drop_all();
    tavrin::enableThrowOnAbort();
    tavrin::initLoggers();
    // mkstemp overwrites the X characters in place and therefore needs a writable array, not a
    // pointer to a literal.
    char name[] = "/tmp/qn-prefixes-XXXXXX";
    int fd = ::mkstemp(name);
    ::close(fd);
    path_ = name;
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before a test opens it.
    std::ofstream(path_, std::ios::binary) << kPrefixes;
  }
  void TearDown() override {
    ::unlink(path_.c_str());
    spdlog::drop_all();
  }
  // Mixes both kinds of line ending with a blank line and a comment; three prefixes remain: "Mr",
  // "no" and "Dr".
  static constexpr const char* kPrefixes = "Mr\r\nno #NUMERIC_ONLY#\r\n\r\n# comment\nDr\n";
  std::string path_;
};

TEST_F(PrefixLoading, BufferAndFileGiveTheSameMap) {
  SentenceSplitter fromFile;
  fromFile.loadFromFile(path_);
  SentenceSplitter fromBuffer = splitterWith(kPrefixes);
  EXPECT_EQ(fromFile.prefixes(), fromBuffer.prefixes());
  EXPECT_EQ(fromBuffer.prefixes().size(), 3u);

  ::setenv("QN_PREFIX_TEST_FILE", path_.c_str(), 1);
  // The option holds the variable's name, not the path. Finding path_ in the log line below shows
  // that it was expanded before loading.
  tavrin::Options options("ssplit-prefix-file", "${QN_PREFIX_TEST_FILE}");
  qn::test::CaptureStderr err;
  SentenceSplitter viaOption = loadProtectedPrefixes(options);
  EXPECT_EQ(viaOption.prefixes(), fromBuffer.prefixes());
  EXPECT_NE(err.text().find("Loading protected prefixes for sentence splitting from " + path_ + "\n"),
            std::string::npos)
      << err.text();
  ::unsetenv("QN_PREFIX_TEST_FILE");
}

TEST_F(PrefixLoading, BufferFirstThenOptionElseWarning) {
  qn::test::CaptureStderr err;
  tavrin::Options options("ssplit-prefix-file", path_);
  // The buffer takes precedence over the option: one prefix comes back, whereas the file named by
  // the option holds three.
  EXPECT_EQ(loadProtectedPrefixes(options, "Xy\n").prefixes().size(), 1u);
  EXPECT_EQ(err.text(), "");

  EXPECT_TRUE(loadProtectedPrefixes(tavrin::Options()).prefixes().empty());
  EXPECT_NE(err.text().find("Missing list of protected prefixes for sentence splitting. Set with "
                            "--ssplit-prefix-file.\n"),
            std::string::npos)
      << err.text();

  // A file that cannot be opened gives an empty map and nothing beyond the info line.
  EXPECT_TRUE(loadProtectedPrefixes(tavrin::Options("ssplit-prefix-file", path_ + ".absent")).prefixes().empty());
}

TEST(SentenceSplitter, SplitModeNames) {
  EXPECT_EQ(string2splitmode("sentence"), SplitMode::Sentence);
  EXPECT_EQ(string2splitmode("paragraph"), SplitMode::Paragraph);
  EXPECT_EQ(string2splitmode("wrapped_text"), SplitMode::WrappedText);
  // Names must match exactly: another case, a leading space or a hyphen for the underscore is
  // fatal.
  for(const char* bad : {"Sentence", " sentence", "wrapped-text", ""})
    EXPECT_EQ(qn::test::fatalMessage([&] { string2splitmode(bad); }),
              std::string("Unknown ssplitmode ") + bad + ", Please choose one of {sentence,paragraph,wrapped_text}");
}

TEST(SentenceSplitter, PatternThatDoesNotCompileIsAFatalCheckNamingIt) {
  // The constructor compiles the pattern, so creating the object is enough. The missing
  // parenthesis is noticed only at the end of the three characters, hence offset 3.
  std::string message = qn::test::fatalMessage([] { tavrin::osmera::SplitterRegex regex("(ab", PCRE2_UTF); });
  EXPECT_NE(message.find("Sentence splitter pattern (ab does not compile at offset 3: "), std::string::npos) << message;
}

TEST(SentenceSplitter, ConcurrentStreamsOverOneSplitter) {
  auto splitter = splitterWith("Mr\nno #NUMERIC_ONLY#\n");
  std::string text;
  // Each pass adds three sentences: one ending in the day number, "See no. 5 here? yes." and the
  // one about the price. Neither "Mr." nor "no. 5" nor the lowercase "yes" causes a further cut,
  // so 200 passes give 600.
  for(int i = 0; i < 200; ++i)
    text += "He met Mr. Smith on day " + std::to_string(i) + ". See no. 5 here? yes.\n\nIt costs 3.5 dollars. ";
  const Sentences expected = sentencesOf(text, splitter, SplitMode::WrappedText);
  ASSERT_EQ(expected.size(), 600u);
  // Sized before the threads start and never resized, since each thread keeps a reference to its
  // own element and writes only there.
  std::vector<Sentences> results(4);
  std::vector<std::thread> threads;
  for(auto& result : results)
    threads.emplace_back([&] {
      for(int round = 0; round < 3; ++round)
        result = sentencesOf(text, splitter, SplitMode::WrappedText);
    });
  for(auto& t : threads)
    t.join();
  for(const auto& result : results)
    EXPECT_EQ(result, expected);
}

}  // namespace
