/*
 * Byte-wise text helpers, strict UTF-8 conversion, table-driven case mapping and the version text.
 * The split, join, trim and replace functions work on bytes and know nothing of encodings. The
 * Unicode functions go through decodeOne and encodeOne, so malformed input ends in the same
 * std::range_error wherever it is met. Case mapping decodes the text to code points, looks each
 * one up in tables built on first use, and encodes the result again. englishTitleCase stays apart
 * from this: it reads and changes ASCII letters directly in the bytes.
 */
#include "tavrin/common/utils.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "tavrin/common/logging.h"
#include "tavrin/pathie/encoding.h"

#ifndef TAVRIN_SOURCE_REVISION
// Fallback for builds that pass no revision: buildVersion still compiles and shows seven zeros in
// its place.
#define TAVRIN_SOURCE_REVISION "0000000"
#endif

namespace tavrin {
namespace utils {

// Walks from delimiter to delimiter, keeping the text between them. With "a  b" and " ", the first
// match at 1 gives "a", the next at 2 gives an empty piece that is dropped, and the last search
// fails, so the rest, "b", is added. `line` must not be an element of `pieces`, since the clear
// would destroy it before it is read.
void split(const std::string& line, std::vector<std::string>& pieces, const std::string& del, bool anyOf) {
  pieces.clear();
  // An empty delimiter would match everywhere without moving on; it splits nothing instead.
  if(del.empty()) {
    if(!line.empty())
      pieces.push_back(line);
    return;
  }
  // A match of the whole delimiter is skipped in full; with anyOf the match is a single byte,
  // however many bytes `del` lists.
  std::size_t step = anyOf ? 1 : del.size();
  std::size_t begin = 0;
  for(;;) {
    std::size_t pos = anyOf ? line.find_first_of(del, begin) : line.find(del, begin);
    std::size_t end = pos == std::string::npos ? line.size() : pos;
    // Leading, trailing and neighbouring delimiters make begin equal to end; this test is what
    // drops those empty pieces.
    if(end > begin)
      pieces.push_back(line.substr(begin, end - begin));
    if(pos == std::string::npos)
      return;
    // This may reach line.size() when the text ends in a delimiter. The next search then fails
    // with end equal to begin, and the loop returns without adding a piece.
    begin = pos + step;
  }
}

std::vector<std::string> split(const std::string& line, const std::string& del, bool anyOf) {
  std::vector<std::string> pieces;
  split(line, pieces, del, anyOf);
  return pieces;
}

void splitAtAnyOf(const std::string& line, std::vector<std::string>& pieces, const std::string& del) {
  split(line, pieces, del, true);
}

std::vector<std::string> splitAtAnyOf(const std::string& line, const std::string& del) {
  return split(line, del, true);
}

std::string join(const std::vector<std::string>& words, const std::string& del) {
  std::string out;
  for(std::size_t i = 0; i < words.size(); ++i) {
    if(i > 0)
      out += del;
    out += words[i];
  }
  return out;
}

std::string& trimLeading(std::string& s, const std::string& t) {
  // When each byte is in `t`, the search returns npos; the min turns that into the full length, so
  // the text becomes empty.
  s.erase(0, std::min(s.find_first_not_of(t), s.size()));
  return s;
}

std::string& trimTrailing(std::string& s, const std::string& t) {
  std::size_t last = s.find_last_not_of(t);
  // Without a byte to keep, the erase starts at 0 and empties the text. Otherwise it starts one
  // past the last kept byte: "ab  " has last = 1 and is cut at 2.
  s.erase(last == std::string::npos ? 0 : last + 1);
  return s;
}

std::string& trim(std::string& s, const std::string& t) {
  // The order does not change the result, but with the tail gone first the erase at the front has
  // fewer bytes to move.
  return trimLeading(trimTrailing(s, t), t);
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix) {
  // The size test must come first: for a suffix longer than the text, the unsigned subtraction
  // would wrap to a huge position and compare would throw.
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string withThousandsSeparators(std::uint64_t number) {
  std::string digits = std::to_string(number);
  // Inserting from the right keeps the positions further left valid. For "1234567" i is 4, then 1,
  // giving "1234,567" and "1,234,567"; at -2 the loop ends. The index is signed so that it can
  // drop below zero, and i > 0 keeps "123" from getting a leading comma.
  for(std::ptrdiff_t i = static_cast<std::ptrdiff_t>(digits.size()) - 3; i > 0; i -= 3)
    digits.insert(static_cast<std::size_t>(i), ",");
  return digits;
}

std::string replaceAll(std::string text, const std::string& what, const std::string& withWhat) {
  // An empty text is found at every position, so the loop below would keep inserting.
  if(what.empty())
    return text;
  // The search resumes behind the inserted text, so a replacement that contains `what` cannot loop
  // forever: "aa" with "a" replaced by "aa" becomes "aaa", then the search from 2 gives "aaaa" and
  // stops.
  for(std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + withWhat.size()))
    text.replace(pos, what.size(), withWhat);
  return text;
}

namespace {

// The noreturn mark tells the compiler that a failed branch ends here, so decodeOne may leave its
// length, value and minimum unset in the branch that rejects the lead byte.
[[noreturn]] void badConversion() {
  throw std::range_error("bad conversion");
}

// Decodes the code point that starts at `pos` and moves `pos` behind it. Strict: no overlong
// forms, no encoded surrogates, nothing above U+10FFFF, no truncated sequences.
char32_t decodeOne(const std::string& text, std::size_t& pos) {
  // Plain char may be signed, which would make bytes from 0x80 up negative and let them pass the
  // ASCII test below.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // The caller must make sure that pos is inside the text; the loops in this document test it
  // before each call.
  unsigned char lead = byte(pos);
  if(lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t length;
  char32_t cp;
  // The smallest code point that needs this sequence length. A smaller result means an overlong
  // form: the bytes C0 80 decode to 0, which is below 0x80.
  char32_t min;
  if((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    // Continuation bytes (0x80 to 0xBF) in lead position and bytes from 0xF8 up end here.
    badConversion();
  }
  // Tested before the continuation bytes are read, so the loop stays inside the text. As pos is
  // below the size, the subtraction cannot wrap.
  if(text.size() - pos < length)
    badConversion();
  for(std::size_t i = 1; i < length; ++i) {
    unsigned char next = byte(pos + i);
    if((next & 0xC0) != 0x80)
      badConversion();
    // Each continuation byte adds six low bits: C3 A9 starts with 3, and (3 << 6) | 0x29 gives
    // 0xE9.
    cp = (cp << 6) | (next & 0x3F);
  }
  if(cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    badConversion();
  // Moved after the last check, so a sequence that throws leaves pos at its lead byte.
  pos += length;
  return cp;
}

void encodeOne(char32_t cp, std::string& out) {
  // Can be true for input from codePointsToUtf8; a 16-bit unit from wideToUtf8 is at most 0xFFFF.
  if(cp > 0x10FFFF)
    badConversion();
  Pathie::appendUtf8(out, cp);
}

}  // namespace

std::u32string utf8ToCodePoints(const std::string& text) {
  std::u32string out;
  // The loop has no step of its own: decodeOne moves pos by at least one byte or throws, so it
  // ends.
  for(std::size_t pos = 0; pos < text.size();)
    out += decodeOne(text, pos);
  return out;
}

std::string codePointsToUtf8(const std::u32string& codePoints) {
  std::string out;
  for(char32_t cp : codePoints)
    encodeOne(cp, out);
  return out;
}

std::u16string utf8ToWide(const std::string& text) {
  std::u16string out;
  for(std::size_t pos = 0; pos < text.size();) {
    char32_t cp = decodeOne(text, pos);
    // The cast below would silently drop the high bits, turning 0x1F600 into 0xF600.
    if(cp > 0xFFFF)
      badConversion();
    out += static_cast<char16_t>(cp);
  }
  return out;
}

std::string wideToUtf8(const std::u16string& wide) {
  std::string out;
  for(char16_t unit : wide)
    encodeOne(unit, out);
  return out;
}

namespace {

// Lower-case letters with their simple upper-case mappings; where two lower-case letters share
// an upper-case one (i and ı, σ and ς), the first listed is the lower-case mapping.
// clang-format off
const std::pair<const char*, const char*> kCasePairs[] = {
    // Latin
    {"ɒ", "Ɒ"}, {"a", "A"}, {"á", "Á"}, {"à", "À"}, {"ắ", "Ắ"}, {"ằ", "Ằ"}, {"ẵ", "Ẵ"}, {"ẳ", "Ẳ"},
    {"ặ", "Ặ"}, {"ă", "Ă"}, {"ấ", "Ấ"}, {"ầ", "Ầ"}, {"ẫ", "Ẫ"}, {"ẩ", "Ẩ"}, {"ậ", "Ậ"}, {"â", "Â"},
    {"ǎ", "Ǎ"}, {"ǻ", "Ǻ"}, {"å", "Å"}, {"ǟ", "Ǟ"}, {"ä", "Ä"}, {"ã", "Ã"}, {"ą", "Ą"}, {"ā", "Ā"},
    {"ả", "Ả"}, {"ȃ", "Ȃ"}, {"ạ", "Ạ"}, {"ǣ", "Ǣ"}, {"æ", "Æ"}, {"b", "B"}, {"ḇ", "Ḇ"}, {"c", "C"},
    {"ć", "Ć"}, {"ĉ", "Ĉ"}, {"č", "Č"}, {"ċ", "Ċ"}, {"ç", "Ç"}, {"d", "D"}, {"ď", "Ď"}, {"đ", "Đ"},
    {"ḑ", "Ḑ"}, {"ḍ", "Ḍ"}, {"ḏ", "Ḏ"}, {"ð", "Ð"}, {"e", "E"}, {"é", "É"}, {"è", "È"}, {"ĕ", "Ĕ"},
    {"ế", "Ế"}, {"ề", "Ề"}, {"ễ", "Ễ"}, {"ể", "Ể"}, {"ệ", "Ệ"}, {"ê", "Ê"}, {"ě", "Ě"}, {"ë", "Ë"},
    {"ẽ", "Ẽ"}, {"ė", "Ė"}, {"ę", "Ę"}, {"ḗ", "Ḗ"}, {"ē", "Ē"}, {"ẻ", "Ẻ"}, {"ȇ", "Ȇ"}, {"ẹ", "Ẹ"},
    {"ǝ", "Ǝ"}, {"f", "F"}, {"g", "G"}, {"ǵ", "Ǵ"}, {"ğ", "Ğ"}, {"ĝ", "Ĝ"}, {"ǧ", "Ǧ"}, {"ġ", "Ġ"},
    {"ģ", "Ģ"}, {"ɠ", "Ɠ"}, {"h", "H"}, {"ĥ", "Ĥ"}, {"ħ", "Ħ"}, {"ḩ", "Ḩ"}, {"ḥ", "Ḥ"}, {"ḫ", "Ḫ"},
    {"i", "I"}, {"ı", "I"}, {"í", "Í"}, {"ì", "Ì"}, {"ĭ", "Ĭ"}, {"î", "Î"}, {"ǐ", "Ǐ"}, {"ï", "Ï"},
    {"ĩ", "Ĩ"}, {"į", "Į"}, {"ī", "Ī"}, {"ỉ", "Ỉ"}, {"ȋ", "Ȋ"}, {"ị", "Ị"}, {"j", "J"}, {"ĵ", "Ĵ"},
    {"k", "K"}, {"ḱ", "Ḱ"}, {"ķ", "Ķ"}, {"ḳ", "Ḳ"}, {"ƙ", "Ƙ"}, {"l", "L"}, {"ĺ", "Ĺ"}, {"ľ", "Ľ"},
    {"ł", "Ł"}, {"ļ", "Ļ"}, {"ḷ", "Ḷ"}, {"m", "M"}, {"ḿ", "Ḿ"}, {"ṃ", "Ṃ"}, {"ŋ", "Ŋ"}, {"n", "N"},
    {"ń", "Ń"}, {"ň", "Ň"}, {"ñ", "Ñ"}, {"ṅ", "Ṅ"}, {"ņ", "Ņ"}, {"ṇ", "Ṇ"}, {"ṉ", "Ṉ"}, {"œ", "Œ"},
    {"o", "O"}, {"ó", "Ó"}, {"ò", "Ò"}, {"ŏ", "Ŏ"}, {"ố", "Ố"}, {"ồ", "Ồ"}, {"ổ", "Ổ"}, {"ộ", "Ộ"},
    {"ô", "Ô"}, {"ǒ", "Ǒ"}, {"ö", "Ö"}, {"ő", "Ő"}, {"õ", "Õ"}, {"ø", "Ø"}, {"ǫ", "Ǫ"}, {"ō", "Ō"},
    {"ỏ", "Ỏ"}, {"ȏ", "Ȏ"}, {"ọ", "Ọ"}, {"ớ", "Ớ"}, {"ờ", "Ờ"}, {"ỡ", "Ỡ"}, {"ở", "Ở"}, {"ợ", "Ợ"},
    {"ơ", "Ơ"}, {"ɔ", "Ɔ"}, {"p", "P"}, {"ṕ", "Ṕ"}, {"q", "Q"}, {"r", "R"}, {"ŕ", "Ŕ"}, {"ř", "Ř"},
    {"ŗ", "Ŗ"}, {"ṛ", "Ṛ"}, {"ṟ", "Ṟ"}, {"s", "S"}, {"ś", "Ś"}, {"ŝ", "Ŝ"}, {"š", "Š"}, {"ş", "Ş"},
    {"ṣ", "Ṣ"}, {"t", "T"}, {"ť", "Ť"}, {"ţ", "Ţ"}, {"ṭ", "Ṭ"}, {"ṯ", "Ṯ"}, {"ȕ", "Ȕ"}, {"u", "U"},
    {"ú", "Ú"}, {"ù", "Ù"}, {"ŭ", "Ŭ"}, {"û", "Û"}, {"ǔ", "Ǔ"}, {"ů", "Ů"}, {"ǘ", "Ǘ"}, {"ǜ", "Ǜ"},
    {"ü", "Ü"}, {"ű", "Ű"}, {"ũ", "Ũ"}, {"ų", "Ų"}, {"ū", "Ū"}, {"ủ", "Ủ"}, {"ụ", "Ụ"}, {"ṳ", "Ṳ"},
    {"ứ", "Ứ"}, {"ừ", "Ừ"}, {"ữ", "Ữ"}, {"ử", "Ử"}, {"ự", "Ự"}, {"ư", "Ư"}, {"v", "V"}, {"w", "W"},
    {"ŵ", "Ŵ"}, {"x", "X"}, {"ẋ", "Ẋ"}, {"y", "Y"}, {"ý", "Ý"}, {"ỳ", "Ỳ"}, {"ŷ", "Ŷ"}, {"ÿ", "Ÿ"},
    {"ỹ", "Ỹ"}, {"z", "Z"}, {"ź", "Ź"}, {"ž", "Ž"}, {"ż", "Ż"}, {"ƶ", "Ƶ"}, {"ẓ", "Ẓ"}, {"ẕ", "Ẕ"},
    {"ȥ", "Ȥ"}, {"þ", "Þ"}, {"ʒ", "Ʒ"},
    // Greek
    {"α", "Α"}, {"ά", "Ά"}, {"β", "Β"}, {"γ", "Γ"}, {"δ", "Δ"}, {"ε", "Ε"}, {"έ", "Έ"}, {"ζ", "Ζ"},
    {"η", "Η"}, {"ή", "Ή"}, {"θ", "Θ"}, {"ι", "Ι"}, {"ί", "Ί"}, {"ϊ", "Ϊ"}, {"κ", "Κ"}, {"λ", "Λ"},
    {"μ", "Μ"}, {"ν", "Ν"}, {"ξ", "Ξ"}, {"ο", "Ο"}, {"ό", "Ό"}, {"π", "Π"}, {"σ", "Σ"}, {"ς", "Σ"},
    {"τ", "Τ"}, {"υ", "Υ"}, {"ύ", "Ύ"}, {"ϋ", "Ϋ"}, {"φ", "Φ"}, {"χ", "Χ"}, {"ψ", "Ψ"}, {"ω", "Ω"},
    {"ώ", "Ώ"},
    // Cyrillic
    {"а", "А"}, {"ӓ", "Ӓ"}, {"ӕ", "Ӕ"}, {"б", "Б"}, {"в", "В"}, {"г", "Г"}, {"ғ", "Ғ"}, {"ґ", "Ґ"},
    {"д", "Д"}, {"ѓ", "Ѓ"}, {"ђ", "Ђ"}, {"е", "Е"}, {"ѐ", "Ѐ"}, {"ә", "Ә"}, {"є", "Є"}, {"ё", "Ё"},
    {"ж", "Ж"}, {"з", "З"}, {"ҙ", "Ҙ"}, {"ѕ", "Ѕ"}, {"и", "И"}, {"ӣ", "Ӣ"}, {"і", "І"}, {"ї", "Ї"},
    {"й", "Й"}, {"ј", "Ј"}, {"к", "К"}, {"қ", "Қ"}, {"ӄ", "Ӄ"}, {"ҡ", "Ҡ"}, {"л", "Л"}, {"љ", "Љ"},
    {"м", "М"}, {"н", "Н"}, {"ң", "Ң"}, {"њ", "Њ"}, {"о", "О"}, {"ӧ", "Ӧ"}, {"ө", "Ө"}, {"п", "П"},
    {"р", "Р"}, {"с", "С"}, {"ҫ", "Ҫ"}, {"т", "Т"}, {"ќ", "Ќ"}, {"ћ", "Ћ"}, {"у", "У"}, {"ӱ", "Ӱ"},
    {"ұ", "Ұ"}, {"ү", "Ү"}, {"ў", "Ў"}, {"ф", "Ф"}, {"х", "Х"}, {"ҳ", "Ҳ"}, {"һ", "Һ"}, {"ц", "Ц"},
    {"ч", "Ч"}, {"џ", "Џ"}, {"ш", "Ш"}, {"щ", "Щ"}, {"ъ", "Ъ"}, {"ы", "Ы"}, {"ь", "Ь"}, {"э", "Э"},
    {"ю", "Ю"}, {"я", "Я"},
    // Armenian
    {"ա", "Ա"}, {"գ", "Գ"}, {"ե", "Ե"}, {"ի", "Ի"}, {"լ", "Լ"}, {"ղ", "Ղ"}, {"ո", "Ո"}, {"ս", "Ս"},
    {"վ", "Վ"}, {"տ", "Տ"}, {"ր", "Ր"}, {"ց", "Ց"},
};
// clang-format on

}  // namespace

UTF8Mapper::UTF8Mapper() {
  for(const auto& [lower, upper] : kCasePairs) {
    std::u32string l = utf8ToCodePoints(lower);
    std::u32string u = utf8ToCodePoints(upper);
    // Each table text must be exactly one code point. A letter stored as base plus combining mark
    // would give two, and the maps hold single code points.
    ABORT_IF(l.size() != 1 || u.size() != 1, "Incorrect character encoding??");
    upperTable.emplace(l[0], u[0]);
    lowerTable.emplace(u[0], l[0]);
  }
}

const UTF8Mapper& UTF8Mapper::instance() {
  static const UTF8Mapper mapper;
  return mapper;
}

char32_t UTF8Mapper::mapCodePoint(char32_t c, bool toLower) const {
  const auto& table = toLower ? lowerTable : upperTable;
  auto it = table.find(c);
  // A letter already in the wanted case, such as A when mapping to upper case, has no entry and
  // comes back as it is.
  return it == table.end() ? c : it->second;
}

std::string utf8MapCase(const std::string& text, bool toLower, bool capitalize) {
  const UTF8Mapper& mapper = UTF8Mapper::instance();
  std::u32string codePoints = utf8ToCodePoints(text);
  // With capitalize, toLower serves as the loop's state: the first code point is mapped as asked,
  // then the flag flips for the rest, so "ÉCOLE" becomes "École". The flip must follow the
  // mapping. It happens after the first code point even if that is no letter, so "1ABC" gives
  // "1abc".
  for(char32_t& c : codePoints) {
    c = mapper.mapCodePoint(c, toLower);
    if(capitalize)
      toLower = true;
  }
  // The number of code points stays the same but the byte length may not: "ı" takes two bytes and
  // its upper case "I" one.
  return codePointsToUtf8(codePoints);
}

std::string utf8Upper(const std::string& text) {
  return utf8MapCase(text, false, false);
}

std::string utf8Lower(const std::string& text) {
  return utf8MapCase(text, true, false);
}

std::string utf8Capitalize(const std::string& text) {
  return utf8MapCase(text, false, true);
}

// Finds each run of ASCII letters and apostrophes and raises its first letter unless it is a stop
// word. "the state-of-the-art" becomes "the State-of-the-Art": a stop word stays lower case even
// at the start of the text.
std::string englishTitleCase(const std::string& text) {
  static const std::string kWordStart = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // The apostrophe continues a word but cannot start one, so "don't" is one word and its t is left
  // alone.
  static const std::string kWordChars = kWordStart + "'";
  static const std::string kBoundary = " \"'-";
  static const char* const kStopWords[] = {
      "a",      "after", "against", "and",   "any",  "as", "at",  "be",   "because", "between", "by",
      "during", "for",   "from",    "his",   "in",   "is", "its", "last", "not",     "of",      "off",
      "on",     "than",  "the",     "their", "this", "to", "was", "were", "which",   "will",    "with"};
  std::string out = text;
  std::size_t pos = 0;
  for(;;) {
    std::size_t start = out.find_first_of(kWordStart, pos);
    if(start == std::string::npos)
      return out;
    std::size_t end = out.find_first_not_of(kWordChars, start + 1);
    if(end == std::string::npos)
      end = out.size();
    char first = out[start];
    // Letters after other bytes are not treated as word starts: "3rd" stays, and so does "école",
    // where "cole" follows a byte of the "é".
    bool afterBoundary = start == 0 || kBoundary.find(out[start - 1]) != std::string::npos;
    if(first >= 'a' && first <= 'z' && afterBoundary) {
      std::string word = out.substr(start, end - start);
      // The comparison is exact. A word that already begins with a capital does not get here and
      // keeps it.
      bool stop = std::any_of(std::begin(kStopWords), std::end(kStopWords), [&](const char* w) { return word == w; });
      if(!stop)
        out[start] = static_cast<char>(first - 32);
    }
    // end lies at least one past start, so every round moves forward.
    pos = end;
  }
}

}  // namespace utils

std::string buildVersion() {
  return std::string("v1.9.56 ") + TAVRIN_SOURCE_REVISION + " 2022-05-18 14:26:01 +0100";
}

}  // namespace tavrin
