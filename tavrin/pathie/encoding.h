#pragma once

#include <string>

namespace Pathie {

/// The UTF-16 form of a UTF-8 text; each invalid sequence becomes U+FFFD. Thread-safe.
std::u16string utf8ToUtf16(const std::string& text);

/// The UTF-8 form of a UTF-16 text; each unpaired surrogate becomes U+FFFD. Thread-safe.
std::string utf16ToUtf8(const std::u16string& text);

}  // namespace Pathie
