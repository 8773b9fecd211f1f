#pragma once

#include <fmt/format.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace spdlog {
class logger;
}

namespace tavrin {

using Logger = std::shared_ptr<spdlog::logger>;

/// The exception every fatal check throws: the bare message plus the call stack of the check.
class TavrinRuntimeException : public std::runtime_error {
public:
  TavrinRuntimeException(const std::string& message, const std::string& callStack)
      : std::runtime_error(message), callStack_(callStack) {}
  const std::string& callStack() const noexcept { return callStack_; }

private:
  std::string callStack_;
};

/// Makes fatal checks throw TavrinRuntimeException instead of aborting. Call once, first thing,
/// before other threads exist.
void enableThrowOnAbort();
bool throwOnAbortEnabled();

/// Makes, registers and returns a logger on standard error (unless quiet) and the given files.
/// Throws the logging library's error when the name is taken.
Logger makeStderrLogger(const std::string& name, const std::string& pattern, const std::vector<std::string>& files = {},
                        bool quiet = false);

/// Sets a logger's level from its name ("trace" ... "off"); false and a warning for other names.
bool setLoggerLevel(const Logger& logger, const std::string& levelName);

/// Registers the loggers "general" and "valid" (reusing ones already registered) and installs
/// the terminate handler. Returns them in that order.
std::vector<Logger> initLoggers();

/// Installs unhandledException as the process's terminate handler.
void installTerminateHandler();

/// The terminate handler: logs an uncaught exception like a fatal check, then aborts.
[[noreturn]] void unhandledException();

namespace detail {

/// Looks up the logger and maps the level name. Returns the logger when a message at that level
/// passes its filter; writes the unknown-level warning itself and returns null otherwise.
Logger loggerFor(const std::string& loggerName, const std::string& levelName, int& level);
void write(const Logger& logger, int level, std::string_view text);

/// Writes the fatal-check lines and throws or aborts.
[[noreturn]] void fatal(const char* prettyFunction, const char* file, int line, const std::string& message);

// Out of line, as the fatal check skips a fixed number of frames of its own.
template <typename... Args>
[[noreturn]] __attribute__((noinline)) void fatalFormat(const char* prettyFunction, const char* file, int line,
                                                        std::string_view format, Args&&... args) {
  if constexpr(sizeof...(Args) == 0)
    fatal(prettyFunction, file, line, std::string(format));
  else
    fatal(prettyFunction, file, line, fmt::format(fmt::runtime(format), std::forward<Args>(args)...));
}

/// The qualified function name out of the compiler's pretty function signature.
std::string qualifiedFunctionName(const char* prettyFunction);

}  // namespace detail

/// Writes one message on a named logger at a named level. Without values the message is written
/// verbatim (braces are not placeholders); with values it is a fmt format text. Messages below
/// the logger's level are never formatted. Thread-safe.
template <typename... Args>
void logAtLevel(const std::string& loggerName, const std::string& levelName, std::string_view message, Args&&... args) {
  int level = 0;
  Logger logger = detail::loggerFor(loggerName, levelName, level);
  if(!logger)
    return;
  if constexpr(sizeof...(Args) == 0)
    detail::write(logger, level, message);
  else
    detail::write(logger, level, fmt::format(fmt::runtime(message), std::forward<Args>(args)...));
}

}  // namespace tavrin

/// The fatal check: logs the message, its place and the call stack on "general", then throws
/// tavrin::TavrinRuntimeException (or aborts when throwing is off). Never returns.
#define ABORT(...) ::tavrin::detail::fatalFormat(__PRETTY_FUNCTION__, __FILE__, __LINE__, __VA_ARGS__)

#define ABORT_IF(condition, ...)                          \
  do {                                                    \
    if(__builtin_expect(static_cast<bool>(condition), 0)) \
      ABORT(__VA_ARGS__);                                 \
  } while(0)

/// Logs on "general" at a level given by name: LOG(info, "Loaded {} items", n).
#define LOG(level, ...) ::tavrin::logAtLevel("general", #level, __VA_ARGS__)
