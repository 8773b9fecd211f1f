#include "tavrin/common/logging.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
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

// spdlog keeps the pattern in the sink, so each logger gets a standard-error sink of its own;
// all of them write under spdlog's one console mutex, so lines never interleave.
std::shared_ptr<spdlog::sinks::sink> stderrSink() {
  return std::make_shared<spdlog::sinks::stderr_sink_mt>();
}

// Two fatal checks must not interleave: they change the shared pattern of "general" and walk
// the stack. Recursive, so a check raised while one is being written cannot deadlock.
std::recursive_mutex& fatalMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

// Writes the fatal-check lines (message, place, call stack) on "general"; returns the stack.
std::string writeFatalLines(const std::string& message, const char* function, const char* file, int line) {
  Logger general = spdlog::get("general");
  if(!general)
    general = makeStderrLogger("general", kErrorPattern);
  else
    general->set_pattern(kErrorPattern);
  general->log(spdlog::level::critical, spdlog::string_view_t(message));
  logAtLevel("general", "critical", "Aborted from {} in {}:{}", function, file, line);
  general->set_pattern("%v");
  std::string stack = callStackText(0);
  general->log(spdlog::level::critical, spdlog::string_view_t(stack));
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
    sinks.push_back(stderrSink());
  for(const auto& file : files) {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_st>(file, false);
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
                    "unhandledException", __FILE__, __LINE__);
  } catch(...) {
    writeFatalLines("Unhandled exception", "unhandledException", __FILE__, __LINE__);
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

void fatal(const char* prettyFunction, const char* file, int line, const std::string& message) {
  std::string stack;
  {
    std::lock_guard<std::recursive_mutex> lock(fatalMutex());
    stack = writeFatalLines(message, qualifiedFunctionName(prettyFunction).c_str(), file, line);
  }
  if(throwOnAbort)
    throw TavrinRuntimeException(message, stack);
  std::abort();
}

std::string qualifiedFunctionName(const char* prettyFunction) {
  std::string s(prettyFunction);
  // Drop the " [with T = ...]" note of template instances.
  std::size_t with = s.find(" [with ");
  if(with != std::string::npos)
    s.resize(with);
  // The argument list is the last bracket pair that closes at depth 0.
  std::size_t close = s.rfind(')');
  if(close != std::string::npos) {
    int depth = 0;
    for(std::size_t i = close + 1; i-- > 0;) {
      if(s[i] == ')')
        ++depth;
      else if(s[i] == '(' && --depth == 0) {
        s.resize(i);
        break;
      }
    }
  }
  // The return type ends at the last blank outside template brackets.
  int angle = 0;
  for(std::size_t i = s.size(); i-- > 0;) {
    char c = s[i];
    if(c == '>')
      ++angle;
    else if(c == '<')
      --angle;
    else if(c == ' ' && angle == 0)
      return s.substr(i + 1);
  }
  return s;
}

}  // namespace detail

}  // namespace tavrin
