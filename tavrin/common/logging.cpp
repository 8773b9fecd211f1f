#include "tavrin/common/logging.h"

#include <spdlog/details/file_helper.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <typeinfo>

#include "platform/stack_trace.h"
#include "tavrin/call_stack/call_stack.h"

namespace tavrin {

namespace {

bool throwOnAbort = false;

constexpr const char* kGeneralPattern = "[%Y-%m-%d %T] %v";
constexpr const char* kValidPattern = "[%Y-%m-%d %T] [valid] %v";
constexpr const char* kErrorPattern = "[%Y-%m-%d %T] Error: %v";

// Records of the fatal check carry this file name in their source place; sinks format them with
// a formatter of their own, so the check never touches the pattern other threads log with.
const char kFatalTag[] = "fatal check";
constexpr int kFatalPrefixed = 1;  // message and place: time stamp and "Error:"
constexpr int kFatalVerbatim = 2;  // the call-stack text as it is

// A sink whose records are formatted by the logger's pattern, except the fatal check's.
class FatalAwareSink : public spdlog::sinks::base_sink<std::mutex> {
protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t text;
    if(msg.source.filename == kFatalTag && msg.source.line == kFatalVerbatim) {
      text.append(msg.payload.begin(), msg.payload.end());
      text.push_back('\n');
    } else if(msg.source.filename == kFatalTag) {
      fatalFormatter_.format(msg, text);
    } else {
      formatter_->format(msg, text);
    }
    write(text);
  }
  virtual void write(const spdlog::memory_buf_t& text) = 0;

private:
  spdlog::pattern_formatter fatalFormatter_{kErrorPattern};  // used under the sink's lock only
};

// Standard error. Each logger has a sink of its own (the pattern lives in the sink); one
// process-wide lock keeps the lines of all of them whole.
class StderrSink final : public FatalAwareSink {
protected:
  void write(const spdlog::memory_buf_t& text) override {
    static std::mutex stderrMutex;
    std::lock_guard<std::mutex> lock(stderrMutex);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
  void flush_() override { std::fflush(stderr); }
};

// A log file, appended to.
class FileSink final : public FatalAwareSink {
public:
  explicit FileSink(const std::string& name) { file_.open(name, false); }

protected:
  void write(const spdlog::memory_buf_t& text) override { file_.write(text); }
  void flush_() override { file_.flush(); }

private:
  spdlog::details::file_helper file_;
};

// Two fatal checks must not interleave their lines, and the stack walk is serialised.
// Recursive, so a check raised while one is being written cannot deadlock.
std::recursive_mutex& fatalMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

// Writes the fatal-check lines (message, place, call stack) on "general"; returns the stack.
// `skipFrames` are the frames between this function's caller and the frame the stack should
// start with. Out of line, so that the frame counts hold.
__attribute__((noinline)) std::string writeFatalLines(const std::string& message, const char* function,
                                                      const char* file, int line, std::uint64_t skipFrames) {
  Logger general = spdlog::get("general");
  if(!general)
    general = makeStderrLogger("general", kGeneralPattern);
  const spdlog::source_loc prefixed{kFatalTag, kFatalPrefixed, ""};
  general->log(prefixed, spdlog::level::critical, spdlog::string_view_t(message));
  general->log(prefixed, spdlog::level::critical,
               spdlog::string_view_t(fmt::format("Aborted from {} in {}:{}", function, file, line)));
  std::string stack = callStackText(skipFrames);
  general->log(spdlog::source_loc{kFatalTag, kFatalVerbatim, ""}, spdlog::level::critical,
               spdlog::string_view_t(stack));
  asm volatile("");  // keeps the frame
  return stack;
}

Logger getOrMake(const std::string& name, const std::string& pattern) {
  if(Logger existing = spdlog::get(name)) {
    existing->set_pattern(pattern);
    return existing;
  }
  return makeStderrLogger(name, pattern);
}

}  // namespace

void enableThrowOnAbort() {
  throwOnAbort = true;
}
bool throwOnAbortEnabled() {
  return throwOnAbort;
}

Logger makeStderrLogger(const std::string& name, const std::string& pattern, const std::vector<std::string>& files,
                        bool quiet) {
  std::vector<spdlog::sink_ptr> sinks;
  if(!quiet)
    sinks.push_back(std::make_shared<StderrSink>());
  for(const auto& file : files) {
    auto sink = std::make_shared<FileSink>(file);
    sink->set_level(spdlog::level::trace);
    sinks.push_back(sink);
  }
  auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
  if(!files.empty())
    logger->flush_on(spdlog::level::trace);
  spdlog::register_logger(logger);
  logger->set_pattern(pattern);
  return logger;
}

bool setLoggerLevel(const Logger& logger, const std::string& levelName) {
  static const std::pair<const char*, spdlog::level::level_enum> table[] = {
      {"trace", spdlog::level::trace},       {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},         {"err", spdlog::level::err},     {"error", spdlog::level::err},
      {"critical", spdlog::level::critical}, {"off", spdlog::level::off}};
  for(const auto& [name, level] : table) {
    if(levelName == name) {
      logger->set_level(level);
      return true;
    }
  }
  logger->warn(fmt::runtime("Unknown log level '{}' for logger '{}'"), levelName, logger->name());
  return false;
}

std::vector<Logger> initLoggers() {
  // A fatal check may have registered "general" already; reuse it rather than fail.
  std::vector<Logger> loggers{getOrMake("general", kGeneralPattern), getOrMake("valid", kValidPattern)};
  installTerminateHandler();
  return loggers;
}

void installTerminateHandler() {
  std::set_terminate(unhandledException);
}

void unhandledException() {
  std::exception_ptr current = std::current_exception();
  if(!current)
    std::abort();
  std::lock_guard<std::recursive_mutex> lock(fatalMutex());
  try {
    std::rethrow_exception(current);
  } catch(const std::exception& e) {
    writeFatalLines(fmt::format("Unhandled exception of type '{}': {}", platform::demangle(typeid(e).name()), e.what()),
                    "unhandledException", __FILE__, __LINE__, 1);
  } catch(...) {
    writeFatalLines("Unhandled exception", "unhandledException", __FILE__, __LINE__, 1);
  }
  std::abort();
}

namespace detail {

Logger loggerFor(const std::string& loggerName, const std::string& levelName, int& level) {
  Logger logger = spdlog::get(loggerName);
  if(!logger)
    return nullptr;
  static const std::pair<const char*, spdlog::level::level_enum> table[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},   {"error", spdlog::level::err},   {"critical", spdlog::level::critical}};
  for(const auto& [name, value] : table) {
    if(levelName == name) {
      if(!logger->should_log(value))
        return nullptr;
      level = value;
      return logger;
    }
  }
  logger->warn(fmt::runtime("Unknown log level '{}' for logger '{}'"), levelName, loggerName);
  return nullptr;
}

void write(const Logger& logger, int level, std::string_view text) {
  logger->log(static_cast<spdlog::level::level_enum>(level), spdlog::string_view_t(text.data(), text.size()));
}

__attribute__((noinline)) void fatal(const char* prettyFunction, const char* file, int line,
                                     const std::string& message) {
  std::string stack;
  {
    std::lock_guard<std::recursive_mutex> lock(fatalMutex());
    // The stack starts with the caller of the failing function: below writeFatalLines lie this
    // function, fatalFormat and the failing function itself.
    stack = writeFatalLines(message, qualifiedFunctionName(prettyFunction).c_str(), file, line, 3);
  }
  if(throwOnAbort)
    throw TavrinRuntimeException(message, stack);
  std::abort();
}

namespace {

bool isIdentifierChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The end of the operator spelling that starts at `i` (just behind the word "operator"):
// a symbol ("<", "<<=", "()", "[]", "->"), or a word with what follows it up to the argument
// list ("new", "delete[]", a conversion type such as "int" or "std::vector<int>").
std::size_t operatorEnd(const std::string& s, std::size_t i) {
  const std::size_t n = s.size();
  while(i < n && s[i] == ' ')
    ++i;
  if(s.compare(i, 2, "()") == 0 || s.compare(i, 2, "[]") == 0)
    return i + 2;
  static const std::string symbols = "+-*/%^&|~!=<>,";
  if(i < n && symbols.find(s[i]) != std::string::npos) {
    while(i < n && symbols.find(s[i]) != std::string::npos)
      ++i;
    return i;
  }
  int angle = 0;
  for(; i < n; ++i) {
    if(s[i] == '<')
      ++angle;
    else if(s[i] == '>')
      --angle;
    else if(s[i] == '(' && angle == 0)
      break;
  }
  while(i > 0 && s[i - 1] == ' ')
    --i;
  return i;
}

// The position of the bracket that closes the one opened at `open`, or npos.
std::size_t closingBracket(const std::string& s, std::size_t open) {
  int depth = 0;
  for(std::size_t i = open; i < s.size(); ++i) {
    if(s[i] == '(' || s[i] == '<' || s[i] == '[')
      ++depth;
    else if((s[i] == ')' || s[i] == '>' || s[i] == ']') && --depth == 0)
      return i;
  }
  return std::string::npos;
}

// Behind the qualifiers (" const", " &&", ...) that may follow an argument list at `i`.
std::size_t qualifiersEnd(const std::string& s, std::size_t i) {
  static const char* const qualifiers[] = {" const", " volatile", " &&", " &", " noexcept"};
  for(bool found = true; found;) {
    found = false;
    for(const char* q : qualifiers) {
      std::size_t length = std::char_traits<char>::length(q);
      if(s.compare(i, length, q) == 0) {
        i += length;
        found = true;
      }
    }
  }
  return i;
}

}  // namespace

std::string qualifiedFunctionName(const char* prettyFunction) {
  std::string s(prettyFunction);
  // Drop the " [with T = ...]" note of template instances.
  std::size_t with = s.find(" [with ");
  if(with != std::string::npos)
    s.resize(with);
  // Left to right at bracket depth 0: the name starts behind the last blank before it (the
  // return type ends there) and ends at the argument list. An argument list followed by "::"
  // belongs to the scope of a local entity ("main(int, char**)::<lambda()>"), and operator
  // names are taken whole, so that "<" in "operator<" opens no template list.
  std::size_t start = 0, end = s.size();
  for(std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if(s.compare(i, 8, "operator") == 0 && (i == 0 || !isIdentifierChar(s[i - 1]))
       && (i + 8 == s.size() || !isIdentifierChar(s[i + 8]))) {
      i = operatorEnd(s, i + 8);
      continue;
    }
    if(c == '<' || c == '[') {
      std::size_t close = closingBracket(s, i);
      if(close == std::string::npos)
        break;
      i = close + 1;
      continue;
    }
    if(c == '(') {
      std::size_t close = closingBracket(s, i);
      std::size_t next = close == std::string::npos ? close : qualifiersEnd(s, close + 1);
      if(next == std::string::npos || s.compare(next, 2, "::") != 0) {
        end = i;
        break;
      }
      i = next;
      continue;
    }
    if(c == ' ')
      start = i + 1;
    ++i;
  }
  return s.substr(start, end - start);
}

}  // namespace detail

}  // namespace tavrin
