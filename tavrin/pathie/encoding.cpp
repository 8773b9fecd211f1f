/*
 * Converts text between UTF-8 and UTF-16 in both directions, replacing malformed input with U+FFFD
 * instead of failing. Decoding checks each byte sequence while gathering its code point, then
 * writes one or two UTF-16 units. Encoding joins surrogate pairs into code points and passes them
 * to the same byte writer that other callers can use. No state is kept between calls.
 */
#include "tavrin/pathie/encoding.h"

#include <cstdint>

namespace Pathie {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

bool isContinuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

void appendUtf16(std::u16string& out, std::uint32_t cp) {
  if(cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    // The 20 bits left after the subtraction are split in half: U+1F600 leaves 0xF600, giving
    // 0xD83D and 0xDE00.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

}  // namespace

// Surrogates are not rejected here, so callers must replace them first.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if(cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if(cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if(cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::u16string utf8ToUtf16(const std::string& text) {
  std::u16string out;
  // Enough for any input, since no unit is written without consuming at least one byte.
  out.reserve(text.size());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while(i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if(c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    // Length and the allowed range of the second byte, which rules out overlong forms,
    // surrogates and values above U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    std::uint32_t cp = 0;
    if(c >= 0xC2 && c <= 0xDF) {
      length = 2;
      cp = c & 0x1F;
    } else if(c >= 0xE0 && c <= 0xEF) {
      length = 3;
      cp = c & 0x0F;
      if(c == 0xE0)
        low = 0xA0;
      else if(c == 0xED)
        high = 0x9F;
    } else if(c >= 0xF0 && c <= 0xF4) {
      length = 4;
      cp = c & 0x07;
      if(c == 0xF0)
        low = 0x90;
      else if(c == 0xF4)
        high = 0x8F;
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    // A broken sequence gives one replacement for its valid start; the byte that broke it is
    // read again as a new start.
    std::size_t used = 1;
    bool ok = true;
    for(; used < length; ++used) {
      if(i + used >= n) {
        ok = false;
        break;
      }
      unsigned char d = static_cast<unsigned char>(text[i + used]);
      // Only the second byte has a narrowed range. ED A0 80, an encoded surrogate, fails at A0,
      // and A0 and 80 are then each replaced as bad starts, giving three U+FFFD.
      if(used == 1 ? (d < low || d > high) : !isContinuation(d)) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (d & 0x3F);
    }
    if(ok)
      appendUtf16(out, cp);
    else
      out.push_back(kReplacement);
    // Counts only the accepted bytes, at least one, so the loop advances: E2 82 41 gives one
    // U+FFFD, then "A".
    i += used;
  }
  return out;
}

std::string utf16ToUtf8(const std::u16string& text) {
  std::string out;
  // A lower bound only, as one unit can need three bytes.
  out.reserve(text.size());
  const std::size_t n = text.size();
  for(std::size_t i = 0; i < n; ++i) {
    std::uint32_t u = text[i];
    // A high surrogate at the very end has no partner and falls through to the replacement branch.
    if(u >= 0xD800 && u <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      appendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00u));
      ++i;
    } else if(u >= 0xD800 && u <= 0xDFFF) {
      appendUtf8(out, kReplacement);
    } else {
      appendUtf8(out, u);
    }
  }
  return out;
}

}  // namespace Pathie
