#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tavrin {
namespace utils {

/// Splits `line` at the delimiter text (with `anyOf`, at any of its bytes) into `pieces`, which is
/// cleared first. Empty pieces are dropped. An empty delimiter gives the whole text as one piece.
void split(const std::string& line, std::vector<std::string>& pieces, const std::string& del = " ", bool anyOf = false);
std::vector<std::string> split(const std::string& line, const std::string& del = " ", bool anyOf = false);

/// `split` at any of the delimiter bytes.
void splitAtAnyOf(const std::string& line, std::vector<std::string>& pieces, const std::string& del = " ");
std::vector<std::string> splitAtAnyOf(const std::string& line, const std::string& del = " ");

/// The texts with `del` between neighbours; the empty text for an empty list.
std::string join(const std::vector<std::string>& words, const std::string& del = " ");

/// Remove the leading and/or trailing run of bytes that occur in `t`, in place; return `s`.
std::string& trim(std::string& s, const std::string& t = " \t\n");
std::string& trimLeading(std::string& s, const std::string& t = " \t\n");
std::string& trimTrailing(std::string& s, const std::string& t = " \t\n");

/// Byte-wise prefix and suffix tests; the empty text is a prefix and suffix of every text.
bool startsWith(const std::string& text, const std::string& prefix);
bool endsWith(const std::string& text, const std::string& suffix);

/// Decimal digits with "," between groups of three from the right: 1234567 gives "1,234,567".
std::string withThousandsSeparators(std::uint64_t number);

/// Every occurrence of `what` replaced left to right; replacements are never searched again.
/// An empty `what` leaves the text unchanged.
std::string replaceAll(std::string text, const std::string& what, const std::string& withWhat);

/// UTF-8 conversions. Invalid input (bad or overlong sequences, encoded surrogates, code points
/// above U+10FFFF) throws std::range_error("bad conversion").
std::u32string utf8ToCodePoints(const std::string& text);
std::string codePointsToUtf8(const std::u32string& codePoints);

/// UTF-8 to 16-bit units, one unit per code point; a code point above U+FFFF does not fit and
/// throws std::range_error("bad conversion").
std::u16string utf8ToWide(const std::string& text);
/// Each 16-bit unit encoded as one code point (surrogate halves are not combined).
std::string wideToUtf8(const std::u16string& wide);

/// Case mapping over a fixed table of letter pairs (Latin, Greek, Cyrillic, Armenian); letters
/// outside the table are unchanged. Built once on first use, then read-only and thread-safe.
class UTF8Mapper {
public:
  /// The process's one mapper.
  static const UTF8Mapper& instance();

  /// The mapped code point, or `c` itself when the table has no entry for it.
  char32_t mapCodePoint(char32_t c, bool toLower) const;

  std::map<char32_t, char32_t> upperTable;  // lower-case letter -> upper-case letter
  std::map<char32_t, char32_t> lowerTable;  // upper-case letter -> lower-case letter

private:
  UTF8Mapper();
};

/// Maps every code point (lower with `toLower`, else upper); with `capitalize`, every code point
/// after the first is mapped to lower case.
std::string utf8MapCase(const std::string& text, bool toLower, bool capitalize = false);
std::string utf8Upper(const std::string& text);
std::string utf8Lower(const std::string& text);
std::string utf8Capitalize(const std::string& text);

/// English title case: capitalises ASCII words that start the text or follow a space, quote,
/// apostrophe or hyphen, except short function words ("the", "of", ...).
std::string englishTitleCase(const std::string& text);

}  // namespace utils

/// The engine's version text: version, source revision and build timestamp.
std::string buildVersion();

}  // namespace tavrin
