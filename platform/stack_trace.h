#pragma once

#include <cstddef>
#include <string>

namespace platform {

/// Captures at most `max` return addresses of the calling thread into `out`, the caller's
/// own frame first (this function's frame is not included). Returns the number captured.
/// Thread-safe.
std::size_t captureReturnAddresses(void** out, std::size_t max);

/// Looks up the demangled symbol name of a code address, cut to at most `maxLength` characters.
/// Returns false when the address belongs to no known symbol. Thread-safe.
bool symbolName(void* address, std::string& name, std::size_t maxLength);

/// The readable form of a mangled type or symbol name; the name itself when it is not mangled.
std::string demangle(const char* name);

}  // namespace platform
