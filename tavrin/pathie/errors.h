#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace Pathie {

/// The path library's base error: a message, "Unknown pathie exception." unless a derived class
/// sets its own.
class PathieError : public std::exception {
public:
  PathieError() : message_("Unknown pathie exception.") {}
  ~PathieError() override;
  const char* what() const noexcept override;

protected:
  explicit PathieError(std::string message) : message_(std::move(message)) {}

private:
  std::string message_;
};

/// A failed C library call: keeps its error number; the message is "Errno N: " and the C
/// library's text for N.
class ErrnoError : public PathieError {
public:
  explicit ErrnoError(int errorNumber);
  ~ErrnoError() override;
  int errorNumber() const noexcept { return errorNumber_; }

private:
  int errorNumber_;
};

/// A failed Windows call: keeps its error code; the message is "Windows Error Code N: " and the
/// system's text for N (none on systems without a Windows message table).
class WindowsError : public PathieError {
public:
  explicit WindowsError(std::uint32_t code);
  ~WindowsError() override;
  std::uint32_t code() const noexcept { return code_; }

private:
  std::uint32_t code_;
};

/// A failed Windows COM call: keeps its HRESULT.
class WindowsHresultError : public PathieError {
public:
  explicit WindowsHresultError(std::int32_t hresult);
  ~WindowsHresultError() override;
  std::int32_t hresult() const noexcept { return hresult_; }

private:
  std::int32_t hresult_;
};

}  // namespace Pathie
