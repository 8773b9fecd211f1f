#pragma once

#include <cstdint>
#include <string>

namespace Pathie {

/// The UTF-16 form of a UTF-8 text; each invalid sequence becomes U+FFFD. Thread-safe.
std::u16string utf8ToUtf16(const std::string& text);

/// Appends the UTF-8 bytes of one code point, which must be at most U+10FFFF. Thread-safe.
void appendUtf8(std::string& out, std::uint32_t cp);

/// The UTF-8 form of a UTF-16 text; each unpaired surrogate becomes U+FFFD. Thread-safe.
std::string utf16ToUtf8(const std::u16string& text);

}  // namespace Pathie
