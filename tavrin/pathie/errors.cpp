#include "tavrin/pathie/errors.h"

#include <cstdio>
#include <cstring>

namespace Pathie {

namespace {

std::string errnoText(int errorNumber) {
  char buffer[256];
  // The GNU form returns the text, which may or may not live in the buffer.
  const char* text = ::strerror_r(errorNumber, buffer, sizeof buffer);
  return text != nullptr ? text : "";
}

std::string hresultText(std::int32_t hresult) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "HRESULT 0x%08X", static_cast<unsigned>(hresult));
  return buffer;
}

}  // namespace

PathieError::~PathieError() = default;

const char* PathieError::what() const noexcept {
  return message_.c_str();
}

ErrnoError::ErrnoError(int errorNumber)
    : PathieError("Errno " + std::to_string(errorNumber) + ": " + errnoText(errorNumber)), errorNumber_(errorNumber) {}

ErrnoError::~ErrnoError() = default;

// This system has no Windows message table, so the text after the code is empty.
WindowsError::WindowsError(std::uint32_t code)
    : PathieError("Windows Error Code " + std::to_string(code) + ": "), code_(code) {}

WindowsError::~WindowsError() = default;

WindowsHresultError::WindowsHresultError(std::int32_t hresult) : PathieError(hresultText(hresult)), hresult_(hresult) {}

WindowsHresultError::~WindowsHresultError() = default;

}  // namespace Pathie
