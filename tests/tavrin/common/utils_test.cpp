/*
 * Checks the string helpers of tavrin::utils: splitting, joining, trimming, replacing, number
 * formatting, UTF-8 conversion and case mapping. Most tests are tables of inputs and exact outputs
 * run through one loop, with the input printed on a mismatch. The conversion tests also fix the
 * error contract, a std::range_error with a set text. The case mapping is checked three ways: on
 * the mapper's tables, against the C library, and through the string functions built on top. The C
 * library check switches the process locale and restores it afterwards.
 */
#include "tavrin/common/utils.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cwctype>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace tavrin::utils;
using Pieces = std::vector<std::string>;

// Empty pieces are dropped at the ends and in the middle. With anyOf false the whole delimiter has
// to match, scanning from the left: "a---b" at "--" uses up the first two dashes and leaves "-b".
// An empty delimiter never matches, so the text comes back as one piece.
TEST(Utils, Split) {
  struct Case {
    const char* text;
    const char* del;
    bool anyOf;
    Pieces expected;
  } cases[] = {
      {"", ",", false, {}},
      {",a,,b,", ",", false, {"a", "b"}},
      {"a,,b,", ",", false, {"a", "b"}},
      {"a;b,c", ";,", true, {"a", "b", "c"}},
      {"a;b,c", ";,", false, {"a;b,c"}},
      {"a--b", "--", false, {"a", "b"}},
      {"a---b", "--", false, {"a", "-b"}},
      {"--", "--", false, {}},
      {"one two", " ", false, {"one", "two"}},
      {"abc", "", false, {"abc"}},
      {"abc", "", true, {"abc"}},
  };
  for(const auto& c : cases) {
    // The old element shows that split replaces the contents of the output vector and does not
    // append to them.
    Pieces pieces{"stale"};
    split(c.text, pieces, c.del, c.anyOf);
    EXPECT_EQ(pieces, c.expected) << c.text << " at " << c.del;
    EXPECT_EQ(split(c.text, c.del, c.anyOf), c.expected) << c.text << " at " << c.del;
    if(c.anyOf) {
      EXPECT_EQ(splitAtAnyOf(c.text, c.del), c.expected) << c.text;
      splitAtAnyOf(c.text, pieces, c.del);
      EXPECT_EQ(pieces, c.expected) << c.text;
    }
  }
}

// Unlike split, join keeps empty pieces, so "a, , b" does not split back into the same three. The
// separator defaults to one space.
TEST(Utils, Join) {
  EXPECT_EQ(join({}, ", "), "");
  EXPECT_EQ(join({"a"}, ", "), "a");
  EXPECT_EQ(join({"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(join({"cpu0", "cpu1"}), "cpu0 cpu1");
}

TEST(Utils, Trim) {
  struct Case {
    const char* text;
    // A set of single characters in no particular order, not a string to match as a whole. An
    // empty set trims nothing.
    const char* set;
    const char* both;
    const char* leading;
    const char* trailing;
  } cases[] = {
      {" \tx\r\n", " \t\n", "x\r", "x\r\n", " \tx\r"},
      {"  ", " \t\n", "", "", ""},
      {"", " \t\n", "", "", ""},
      {"xyax", "xy", "a", "ax", "xya"},
      {"abc", "", "abc", "abc", "abc"},
  };
  for(const auto& c : cases) {
    // Trimming changes its argument in place, so each variant needs a fresh copy of the text.
    std::string both = c.text, leading = c.text, trailing = c.text;
    // The returned reference must be the argument itself, which lets calls be chained without a
    // copy.
    EXPECT_EQ(&trim(both, c.set), &both);
    EXPECT_EQ(both, c.both) << c.text;
    EXPECT_EQ(trimLeading(leading, c.set), c.leading) << c.text;
    EXPECT_EQ(trimTrailing(trailing, c.set), c.trailing) << c.text;
  }
  // The default set lacks the carriage return: the newline goes, then trimming stops at "\r".
  std::string withDefault = " \tx\r\n";
  EXPECT_EQ(trim(withDefault), "x\r");
}

// An empty part matches any text, the empty one included. A part longer than the text must give
// false.
TEST(Utils, StartsWithEndsWith) {
  struct Case {
    const char* text;
    const char* part;
    bool starts;
    bool ends;
  } cases[] = {
      {"abc", "ab", true, false}, {"abc", "bc", false, true}, {"ab", "abc", false, false},
      {"abc", "", true, true},    {"", "", true, true},       {"abc", "abc", true, true},
  };
  for(const auto& c : cases) {
    EXPECT_EQ(startsWith(c.text, c.part), c.starts) << c.text << " / " << c.part;
    EXPECT_EQ(endsWith(c.text, c.part), c.ends) << c.text << " / " << c.part;
  }
}

// Groups are counted from the right, and a comma needs a digit before it: 100000 gives "100,000",
// not ",100,000". The last row is the largest 64-bit value.
TEST(Utils, WithThousandsSeparators) {
  struct Case {
    std::uint64_t number;
    const char* text;
  } cases[] = {{0, "0"},
               {100, "100"},
               {999, "999"},
               {1000, "1,000"},
               {100000, "100,000"},
               {1234567, "1,234,567"},
               {UINT64_MAX, "18,446,744,073,709,551,615"}};
  for(const auto& c : cases)
    EXPECT_EQ(withThousandsSeparators(c.number), c.text);
}

// Inserted text is not searched again, so replacing "a" by "aa" in "aa" ends at "aaaa". Matches
// are taken from the left without overlap: "aaa" with "aa" to "b" gives "ba". An empty search
// string changes nothing.
TEST(Utils, ReplaceAll) {
  struct Case {
    const char* text;
    const char* what;
    const char* with;
    const char* expected;
  } cases[] = {
      {"aa", "a", "aa", "aaaa"}, {"a.b.c", ".", "", "abc"}, {"xyz", "q", "r", "xyz"}, {"abab", "ab", "b", "bb"},
      {"", "a", "b", ""},        {"aaa", "aa", "b", "ba"},  {"abc", "", "x", "abc"},
  };
  for(const auto& c : cases)
    EXPECT_EQ(replaceAll(c.text, c.what, c.with), c.expected) << c.text;
}

TEST(Utils, Utf8Conversions) {
  // One-, two-, three- and four-byte sequences.
  const std::string text = "a\u00e9\u2c70\U0001F600";
  const std::u32string codePoints = {0x61, 0xE9, 0x2C70, 0x1F600};
  EXPECT_EQ(utf8ToCodePoints(text), codePoints);
  EXPECT_EQ(codePointsToUtf8(codePoints), text);
  // U+10FFFF is the highest code point, so this is the upper edge of what can be encoded.
  EXPECT_EQ(codePointsToUtf8({0x10FFFF}), "\xF4\x8F\xBF\xBF");
  EXPECT_EQ(utf8ToWide("a\u00e9\u2c70"), (std::u16string{0x61, 0xE9, 0x2C70}));
  EXPECT_EQ(wideToUtf8({0x61, 0xE9, 0x2C70}), "a\u00e9\u2c70");
  // Surrogate halves stay separate three-byte sequences.
  EXPECT_EQ(wideToUtf8({0xD83D, 0xDE00}), "\xED\xA0\xBD\xED\xB8\x80");
  EXPECT_EQ(utf8ToCodePoints(""), U"");
}

TEST(Utils, Utf8ConversionErrors) {
  const char* bad[] = {
      "\x80",              // continuation byte without a lead
      "a\xC3",             // truncated two-byte sequence
      "\xE2\x82",          // truncated three-byte sequence
      "\xC3(",             // lead followed by a non-continuation byte
      "\xC0\x80",          // overlong NUL
      "\xE0\x80\xAF",      // overlong '/'
      "\xED\xA0\x80",      // encoded surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xFF",
  };
  // ADD_FAILURE is reached when the call returns normally. An exception of another type is not
  // caught here and fails the test through the framework.
  auto expectBad = [](auto&& call, const std::string& what) {
    try {
      call();
      ADD_FAILURE() << "no error for " << what;
    } catch(const std::range_error& e) {
      EXPECT_STREQ(e.what(), "bad conversion") << what;
    }
  };
  // Case mapping gets the same bad input as the two converters, since it must report the error too
  // and not pass the bytes through.
  for(const char* text : bad) {
    expectBad([&] { utf8ToCodePoints(text); }, text);
    expectBad([&] { utf8ToWide(text); }, text);
    expectBad([&] { utf8Upper(text); }, text);
  }
  // The valid first code point shows that one bad element fails the whole conversion.
  expectBad([] { codePointsToUtf8({0x61, 0x110000}); }, "U+110000");
  // Valid UTF-8, but 0x1F600 does not fit in 16 bits. The conversion reports an error and builds
  // no surrogate pair.
  expectBad([] { utf8ToWide("\U0001F600"); }, "U+1F600 to 16 bits");
}

TEST(Utils, CaseMapperTables) {
  const UTF8Mapper& mapper = UTF8Mapper::instance();
  // Equal addresses mean both calls give the same shared mapper.
  EXPECT_EQ(&mapper, &UTF8Mapper::instance());
  EXPECT_EQ(mapper.upperTable.size(), 322u);
  EXPECT_EQ(mapper.lowerTable.size(), 320u);
  struct Row {
    char32_t lower, upper;
  } rows[] = {{U'a', U'A'}, {U'ɒ', 0x2C70}, {U'ǝ', U'Ǝ'}, {U'ʒ', U'Ʒ'}, {U'ä', U'Ä'}, {U'ա', U'Ա'}, {U'я', U'Я'}};
  for(const auto& r : rows) {
    // The flag selects the direction: false maps to upper case, true to lower case.
    EXPECT_EQ(mapper.mapCodePoint(r.lower, false), r.upper);
    EXPECT_EQ(mapper.mapCodePoint(r.upper, true), r.lower);
  }
  // The first pair of a shared upper-case letter wins the lower-case direction.
  EXPECT_EQ(mapper.mapCodePoint(U'ı', false), U'I');
  EXPECT_EQ(mapper.mapCodePoint(U'I', true), U'i');
  EXPECT_EQ(mapper.mapCodePoint(U'ς', false), U'Σ');
  EXPECT_EQ(mapper.mapCodePoint(U'Σ', true), U'σ');
  // Unlisted letters map to themselves in both directions.
  for(char32_t c : {U'ß', U'բ', U'Բ', U'1', U'ǅ'}) {
    EXPECT_EQ(mapper.mapCodePoint(c, false), c);
    EXPECT_EQ(mapper.mapCodePoint(c, true), c);
  }
}

// Every pair must be a simple case mapping of the Unicode database; the C library's copy of it
// is an independent check of the table's transcription.
TEST(Utils, CaseMapperAgreesWithCLibrary) {
  // A null locale only queries the current setting. The text is copied because a later setlocale
  // call may overwrite it.
  const char* previous = std::setlocale(LC_CTYPE, nullptr);
  std::string saved = previous ? previous : "C";
  // A failed setlocale leaves the locale unchanged, so the early exit has nothing to restore.
  if(!std::setlocale(LC_CTYPE, "C.UTF-8"))
    GTEST_SKIP() << "no C.UTF-8 locale";
  const UTF8Mapper& mapper = UTF8Mapper::instance();
  // towupper and towlower follow LC_CTYPE, so these loops have to run while C.UTF-8 is set.
  for(const auto& [lower, upper] : mapper.upperTable)
    EXPECT_EQ(static_cast<char32_t>(std::towupper(static_cast<wint_t>(lower))), upper) << std::hex << lower;
  for(const auto& [upper, lower] : mapper.lowerTable)
    EXPECT_EQ(static_cast<char32_t>(std::towlower(static_cast<wint_t>(upper))), lower) << std::hex << upper;
  std::setlocale(LC_CTYPE, saved.c_str());
}

// One code point maps to one code point, so ß has no capital here and stays. The mapping can lose
// information: "ςας" goes up to "ΣΑΣ", which comes down as "σασ", with no special form at the end
// of a word. Capitalizing also lowers everything after the first code point.
TEST(Utils, CaseMapping) {
  struct Case {
    const char* text;
    const char* upper;
    const char* lower;
    const char* capitalized;
  } cases[] = {
      {"", "", "", ""},
      {"straße", "STRAßE", "straße", "Straße"},
      {"ΣΑΣ", "ΣΑΣ", "σασ", "Σασ"},
      {"ςας", "ΣΑΣ", "ςας", "Σας"},
      {"hELLO wORLD", "HELLO WORLD", "hello world", "Hello world"},
      {"բարեւ", "բԱՐԵւ", "բարեւ", "բարեւ"},
      {"ıi", "II", "ıi", "Ii"},
      {"ɒʒ", "\u2C70Ʒ", "ɒʒ", "\u2C70ʒ"},
      {"мир 42!", "МИР 42!", "мир 42!", "Мир 42!"},
  };
  for(const auto& c : cases) {
    EXPECT_EQ(utf8Upper(c.text), c.upper) << c.text;
    EXPECT_EQ(utf8Lower(c.text), c.lower) << c.text;
    EXPECT_EQ(utf8Capitalize(c.text), c.capitalized) << c.text;
  }
  // Capitalising with toLower already set lowers the first code point too.
  EXPECT_EQ(utf8MapCase("ABC", true, true), "abc");
}

// A space, a hyphen or a quote before a letter can start a word, while a tab or a dot does not:
// "mr.smith\tjones" changes only its first letter. Small words such as "of" and "the" keep their
// form even at the start of the text. They are matched by exact case, so "thE" becomes "ThE". A
// non-ASCII first letter is left alone.
TEST(Utils, EnglishTitleCase) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"", ""},
      {"the", "the"},
      {"The", "The"},
      {"the last of the mohicans", "the last of the Mohicans"},
      {"rock 'n' roll", "Rock 'N' Roll"},
      {"x-ray vision", "X-Ray Vision"},
      {"don't stop", "Don't Stop"},
      {"e.g. this", "E.g. this"},
      {"élan", "élan"},
      {"say \"hello\" now", "Say \"Hello\" Now"},
      {"3rd time", "3rd Time"},
      {"war and peace", "War and Peace"},
      {"thE one", "ThE One"},
      {"the-end", "the-End"},
      {"mr.smith\tjones", "Mr.smith\tjones"},
  };
  for(const auto& c : cases)
    EXPECT_EQ(englishTitleCase(c.text), c.expected) << c.text;
}

TEST(Utils, BuildVersion) {
  // regex_match has to cover the whole string. Just the seven hex digits may vary; the rest is
  // fixed text.
  EXPECT_TRUE(
      std::regex_match(tavrin::buildVersion(), std::regex(R"(v1\.9\.56 [0-9a-f]{7} 2022-05-18 14:26:01 \+0100)")))
      << tavrin::buildVersion();
}

}  // namespace
