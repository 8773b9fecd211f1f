#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

/// Interface of exceptions that carry the call stack of the place that raised them.
class IExceptionWithCallStackBase {
public:
  virtual const char* callStack() const = 0;
  virtual ~IExceptionWithCallStackBase() noexcept = default;
};

/// A standard exception type E together with a call-stack text.
template <class E>
class ExceptionWithCallStack : public E, public IExceptionWithCallStackBase {
public:
  ExceptionWithCallStack(const std::string& message, std::string callStack)
      : E(message), callStack_(std::move(callStack)) {}
  const char* callStack() const override { return callStack_.c_str(); }

private:
  std::string callStack_;
};

extern template class ExceptionWithCallStack<std::runtime_error>;
extern template class ExceptionWithCallStack<std::logic_error>;
extern template class ExceptionWithCallStack<std::invalid_argument>;

/// Writes the call-stack text of the calling thread piece by piece to `write`, leaving out
/// the innermost `skipLevels` + 1 frames. Not thread-safe with itself: callers serialise.
void collectCallStack(std::uint64_t skipLevels, const std::function<void(const std::string&)>& write);

/// The call-stack text as one string; empty when collecting failed.
std::string collectCallStackText(std::uint64_t skipLevels);

/// Sets a symbol's bare function name and argument list apart with spaces, for reading.
std::string emphasizeFunctionName(std::string name);

namespace tavrin {
/// The call-stack text of the calling thread; with 0, the first listed frame is the caller of
/// the function that asks.
std::string callStackText(std::uint64_t skipLevels);
}  // namespace tavrin
