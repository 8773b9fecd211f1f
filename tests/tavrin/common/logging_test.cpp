/*
 * Checks the logging helpers by what reaches stderr and what a fatal check throws. Loggers live in
 * spdlog's process-wide registry, so the main fixture empties it around each test, and a test then
 * makes the loggers it needs, captures stderr, logs, and compares the captured text. The same
 * fixture turns on throwing for fatal checks, which lets a test catch the exception and compare
 * its message and call stack with the lines written. The death tests at the end use a separate
 * fixture that leaves this switch alone, because they need the process to end.
 */
#include "tavrin/common/logging.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/capture_stderr.h"

// Exported (not in the anonymous namespace), so that the call stack can name them.
namespace qn_stack_probe {
// Stays out of line so that it has a frame of its own, which the call-stack test expects to be
// skipped. Since it is marked as never returning, the compiler need not emit anything after a call
// to it.
[[noreturn]] __attribute__((noinline)) void failingCheck() {
  ABORT("probe");
}
// Ends with the call of a function that never returns: its return address is the first byte
// of the function after it.
__attribute__((noinline)) void callerOfCheck() {
  failingCheck();
}
// Nothing calls this function; it is here to occupy the address right after callerOfCheck. The
// empty asm statement gives it a body that the optimizer must keep.
__attribute__((noinline)) void placedAfterCaller() {
  asm volatile("");
}
}  // namespace qn_stack_probe

namespace {

using qn::test::CaptureStderr;

// Matches the shape of a time stamp in square brackets and the one space after it, with any
// digits. The text that follows in a pattern must therefore start without a space.
const char* const kStamp = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] )";

class LoggingTest : public ::testing::Test {
protected:
  // Dropping the registered loggers first lets each test create "general" again; a name left over
  // from an earlier test would make makeStderrLogger throw. The switch makes ABORT raise
  // TavrinRuntimeException instead of ending the test program.
  void SetUp() override {
    spdlog::drop_all();
    tavrin::enableThrowOnAbort();
  }
  void TearDown() override { spdlog::drop_all(); }
};

// Wraps the check in a function with a known name, which the tests look for in the "Aborted from"
// line. The value is formatted into the message, giving "Unseen key 42".
[[noreturn]] void failWith42() {
  ABORT("Unseen key {}", 42);
}

TEST_F(LoggingTest, InitLoggersMakesGeneralAndValidOnStderr) {
  auto loggers = tavrin::initLoggers();
  ASSERT_EQ(loggers.size(), 2u);
  EXPECT_EQ(loggers[0]->name(), "general");
  EXPECT_EQ(loggers[1]->name(), "valid");
  EXPECT_EQ(loggers[0]->level(), spdlog::level::info);
  // The whole captured text has to match, so the debug line would fail the test if it got through
  // the info level. Lines of "valid" carry the logger's name after the stamp, those of "general"
  // do not.
  CaptureStderr err;
  tavrin::logAtLevel("valid", "info", "score {}", 3);
  tavrin::logAtLevel("general", "info", "hello");
  tavrin::logAtLevel("general", "debug", "hidden");
  EXPECT_TRUE(
      std::regex_match(err.text(), std::regex(std::string(kStamp) + R"(\[valid\] score 3\n)" + kStamp + "hello\n")))
      << err.text();
}

TEST_F(LoggingTest, InitLoggersReusesGeneralMadeByAFatalCheck) {
  {
    // The registry is empty here, so the check has to make "general" itself. The inner scope ends
    // this capture before the next one starts.
    CaptureStderr err;
    EXPECT_THROW(failWith42(), tavrin::TavrinRuntimeException);
  }
  auto loggers = tavrin::initLoggers();
  // Compares pointers: initLoggers must hand back the registered logger, not a second one of the
  // same name.
  EXPECT_EQ(loggers[0], spdlog::get("general"));
  CaptureStderr err;
  LOG(info, "after");
  // The pattern is the standard one again, not the fatal check's "%v".
  EXPECT_TRUE(std::regex_match(err.text(), std::regex(std::string(kStamp) + "after\n"))) << err.text();
}

TEST_F(LoggingTest, MakeStderrLoggerRefusesDuplicateNames) {
  tavrin::makeStderrLogger("x", "%v");
  try {
    // The name is taken from the moment of the first call, even though its returned logger was not
    // kept, because the registry holds it.
    tavrin::makeStderrLogger("x", "%v");
    FAIL() << "no error";
  } catch(const spdlog::spdlog_ex& e) {
    EXPECT_STREQ(e.what(), "logger with name 'x' already exists");
  }
}

TEST_F(LoggingTest, QuietLoggerWithoutFilesWritesNowhere) {
  // With no files in the third argument and quiet set by the fourth, the logger has no place to
  // write to, so even a critical message leaves stderr empty.
  auto logger = tavrin::makeStderrLogger("q", "%v", {}, true);
  CaptureStderr err;
  tavrin::logAtLevel("q", "critical", "nothing");
  EXPECT_EQ(err.text(), "");
}

TEST_F(LoggingTest, SetLoggerLevelTable) {
  auto logger = tavrin::makeStderrLogger("t", "%v");
  // Each accepted name with the spdlog level it selects. "err" and "error" are two names for the
  // same level.
  struct Case {
    const char* name;
    bool known;
    spdlog::level::level_enum level;
  } cases[] = {{"trace", true, spdlog::level::trace},       {"debug", true, spdlog::level::debug},
               {"info", true, spdlog::level::info},         {"warn", true, spdlog::level::warn},
               {"err", true, spdlog::level::err},           {"error", true, spdlog::level::err},
               {"critical", true, spdlog::level::critical}, {"off", true, spdlog::level::off}};
  for(const auto& c : cases) {
    EXPECT_EQ(tavrin::setLoggerLevel(logger, c.name), c.known) << c.name;
    EXPECT_EQ(logger->level(), c.level) << c.name;
  }
  // The complaint about an unknown name goes through the logger itself as a warning, so the level
  // must be warn or lower for it to show. Names are case-sensitive: "INFO" is refused, and the
  // level stays at warn.
  tavrin::setLoggerLevel(logger, "warn");
  {
    CaptureStderr err;
    EXPECT_FALSE(tavrin::setLoggerLevel(logger, "INFO"));
    EXPECT_EQ(logger->level(), spdlog::level::warn);
    EXPECT_EQ(err.text(), "Unknown log level 'INFO' for logger 't'\n");
  }
  tavrin::setLoggerLevel(logger, "err");
  CaptureStderr err;
  EXPECT_FALSE(tavrin::setLoggerLevel(logger, "verbose"));
  EXPECT_EQ(err.text(), "");  // the warning itself is filtered at err
}

TEST_F(LoggingTest, LogCallLevelNames) {
  // Printing the level before the message shows which level a line was really logged at. spdlog
  // prints "warning" for the level that callers select with "warn".
  tavrin::makeStderrLogger("general", "%l|%v");
  // An unknown level name loses the message and logs a warning about the name in its place. The
  // accepted names differ from those of setLoggerLevel: "err" and "off" can set a level, but here
  // they are unknown.
  struct Case {
    const char* level;
    const char* expected;
  } cases[] = {
      {"trace", ""},  // below info
      {"info", "info|m 1\n"},
      {"warn", "warning|m 1\n"},
      {"error", "error|m 1\n"},
      {"critical", "critical|m 1\n"},
      {"err", "warning|Unknown log level 'err' for logger 'general'\n"},
      {"off", "warning|Unknown log level 'off' for logger 'general'\n"},
      {"WARN", "warning|Unknown log level 'WARN' for logger 'general'\n"},
      {"warning", "warning|Unknown log level 'warning' for logger 'general'\n"},
      {"", "warning|Unknown log level '' for logger 'general'\n"},
  };
  for(const auto& c : cases) {
    // A new capture for each row keeps the output of earlier rows out of the comparison.
    CaptureStderr err;
    tavrin::logAtLevel("general", c.level, "m {}", 1);
    EXPECT_EQ(err.text(), c.expected) << "level '" << c.level << "'";
  }
}

TEST_F(LoggingTest, LogCallEdgeCases) {
  auto logger = tavrin::makeStderrLogger("general", "%v");
  {
    CaptureStderr err;
    // No logger has this name, so the message is dropped without an error, and the expected text
    // starts with the next line.
    tavrin::logAtLevel("nobody", "critical", "lost");
    // Without values the text is not treated as a format string; as one, the single open brace
    // would be malformed.
    tavrin::logAtLevel("general", "info", "braces {} and { stay");
    tavrin::logAtLevel("general", "info", std::string("{}"));
    // Surplus values are ignored: the 3 has no placeholder and does not appear.
    tavrin::logAtLevel("general", "info", "{} and {}", 1, 2, 3);
    EXPECT_EQ(err.text(), "braces {} and { stay\n{}\n1 and 2\n");
  }
  tavrin::setLoggerLevel(logger, "err");
  {
    CaptureStderr err;
    // "warning" is not an accepted name, so this produces the complaint at warn, which a logger at
    // err filters out.
    tavrin::logAtLevel("general", "warning", "x");
    EXPECT_EQ(err.text(), "");
  }
  tavrin::setLoggerLevel(logger, "off");
  CaptureStderr err;
  tavrin::logAtLevel("general", "critical", "x");
  EXPECT_EQ(err.text(), "");
}

TEST_F(LoggingTest, FatalCheckThrowsBareMessageAndWritesThreeThings) {
  CaptureStderr err;
  try {
    failWith42();
    FAIL() << "no exception";
  } catch(const tavrin::TavrinRuntimeException& e) {
    EXPECT_STREQ(e.what(), "Unseen key 42");
    // The match results point into this string, so it must be a named variable that outlives them,
    // not the temporary returned by text().
    std::string text = err.text();
    std::smatch m;
    // The anonymous namespace as GCC and as clang spell it.
    const std::string anonymous = R"((?:\{anonymous\}|\(anonymous namespace\)))";
    // Matches everything written: the stamped message, the stamped place of the check, and the
    // rest as group 1. That group uses [\s\S] because a dot does not match a line break in this
    // regex grammar. ASSERT stops the test on a mismatch, since the group would then be empty.
    ASSERT_TRUE(
        std::regex_match(text, m,
                         std::regex(std::string(kStamp) + R"(Error: Unseen key 42\n)" + kStamp + "Error: Aborted from "
                                    + anonymous + R"(::failWith42 in )" + R"(\S*logging_test\.cpp:\d+\n([\s\S]*))")))
        << text;
    // The call-stack text follows without prefix and is the one the exception carries.
    EXPECT_EQ(m[1].str(), e.callStack() + "\n");
    // Searching backwards from position 0 can succeed only at the start, so this tests a prefix.
    // The text opens with a line break, which leaves an empty line before the heading.
    EXPECT_EQ(e.callStack().rfind("\n[CALL STACK]\n", 0), 0u);
  }
  auto general = spdlog::get("general");
  ASSERT_TRUE(general);
  CaptureStderr after;
  LOG(info, "plain");
  // The check made "general" with the ordinary pattern, and its own lines changed nothing.
  EXPECT_TRUE(std::regex_match(after.text(), std::regex(std::string(kStamp) + "plain\n"))) << after.text();
}

TEST_F(LoggingTest, FatalCheckLeavesThePatternAlone) {
  tavrin::makeStderrLogger("general", "%l|%v");
  CaptureStderr err;
  EXPECT_THROW(failWith42(), tavrin::TavrinRuntimeException);
  LOG(info, "after");
  std::string text = err.text();
  // The fatal lines bring their own stamp even though this logger's pattern has none.
  EXPECT_TRUE(std::regex_search(text, std::regex(std::string("^") + kStamp + "Error: Unseen key 42\n"))) << text;
  // The line break in front proves that the ordinary line starts with the logger's own "%l|" form,
  // with no stamp left over from the check.
  EXPECT_NE(text.find("\ninfo|after\n"), std::string::npos) << text;
}

TEST_F(LoggingTest, CallStackOfAFatalCheckStartsWithTheCallerOfTheFailingFunction) {
  CaptureStderr err;
  try {
    // A lookup by the plain return address would name placedAfterCaller, since that address may
    // already lie past the end of callerOfCheck. The expected frame shows that the address is
    // resolved to the calling function.
    qn_stack_probe::callerOfCheck();
    FAIL() << "no exception";
  } catch(const tavrin::TavrinRuntimeException& e) {
    std::istringstream lines(e.callStack());
    std::string line, first;
    // Keeps the first line that begins with the frame marker, skipping the empty line and the
    // heading before it.
    while(std::getline(lines, line) && first.empty())
      if(line.rfind("    > ", 0) == 0)
        first = line;
    // Neither the check's own frames nor the function placed after the caller.
    EXPECT_EQ(first, "    > qn_stack_probe::  callerOfCheck  ()") << e.callStack();
  }
}

// Ordinary lines logged while fatal checks run on another thread keep their own form.
TEST_F(LoggingTest, FatalChecksOnOneThreadDoNotChangeLinesOfAnother) {
  tavrin::initLoggers();
  CaptureStderr err;
  std::atomic<bool> done{false};
  std::thread checks([&] {
    // Each exception is caught inside the loop, because one that escaped the thread function would
    // call std::terminate.
    for(int i = 0; i < 200; ++i) {
      try {
        ABORT("check {}", i);
      } catch(const tavrin::TavrinRuntimeException&) {
      }
    }
    done = true;
  });
  int logged = 0;
  // Logs for as long as the checks run, and at least 200 lines in any case. The final count relies
  // on LOG evaluating logged++ exactly once per call.
  while(!done || logged < 200)
    LOG(info, "ordinary {}", logged++);
  // Join before reading, so that no check is still writing and the variables captured by reference
  // outlive the thread.
  checks.join();
  std::istringstream lines(err.text());
  const std::regex ordinary(std::string(kStamp) + R"(ordinary \d+)");
  int seen = 0, wrong = 0;
  for(std::string line; std::getline(lines, line);) {
    if(line.find("ordinary") == std::string::npos)
      continue;
    ++seen;
    // Each malformed line is counted, but only the first three are reported. For a well-formed
    // line the right side is not evaluated, so the count stays put.
    if(!std::regex_match(line, ordinary) && wrong++ < 3)
      ADD_FAILURE() << line;
  }
  EXPECT_EQ(seen, logged);
  EXPECT_EQ(wrong, 0);
}

// The lines of one fatal check stay together when several threads fail at once.
TEST_F(LoggingTest, ConcurrentFatalChecksKeepTheirLinesTogether) {
  tavrin::initLoggers();
  CaptureStderr err;
  std::vector<std::thread> threads;
  for(int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for(int i = 0; i < 50; ++i) {
        try {
          ABORT("thread {} check {}", t, i);
        } catch(const tavrin::TavrinRuntimeException&) {
        }
      }
    });
  }
  for(auto& thread : threads)
    thread.join();
  std::vector<std::string> lines;
  std::istringstream in(err.text());
  for(std::string line; std::getline(in, line);)
    lines.push_back(line);
  int checks = 0;
  // A check's block starts with its message, then the place, an empty line and the heading; the
  // last two come from the start of the call-stack text. A line of another thread in between would
  // shift one of them.
  for(std::size_t i = 0; i < lines.size(); ++i) {
    if(lines[i].find("Error: thread ") == std::string::npos)
      continue;
    ++checks;
    // Has to be an ASSERT, because the next checks index up to i + 3.
    ASSERT_LT(i + 3, lines.size());
    EXPECT_NE(lines[i + 1].find("Error: Aborted from "), std::string::npos) << lines[i] << "\n" << lines[i + 1];
    EXPECT_EQ(lines[i + 2], "");
    EXPECT_EQ(lines[i + 3], "[CALL STACK]");
  }
  EXPECT_EQ(checks, 200);
}

TEST_F(LoggingTest, FatalCheckWithGeneralOffStillCarriesEverything) {
  auto general = tavrin::makeStderrLogger("general", "%v");
  // Turning the logger off silences the output only; the exception still carries the message and
  // the call stack.
  tavrin::setLoggerLevel(general, "off");
  CaptureStderr err;
  try {
    ABORT("no {} here", "values");
  } catch(const tavrin::TavrinRuntimeException& e) {
    EXPECT_STREQ(e.what(), "no values here");
    EXPECT_FALSE(e.callStack().empty());
  }
  EXPECT_EQ(err.text(), "");
}

TEST_F(LoggingTest, FatalCheckWithoutValuesKeepsBraces) {
  CaptureStderr err;
  try {
    // As with logAtLevel, a message without values is taken literally, so its braces survive.
    ABORT("literal {} brace");
  } catch(const std::runtime_error& e) {  // callers catch the standard error
    EXPECT_STREQ(e.what(), "literal {} brace");
  }
  EXPECT_NE(err.text().find("Error: literal {} brace\n"), std::string::npos);
}

TEST_F(LoggingTest, ConditionalCheck) {
  EXPECT_NO_THROW(ABORT_IF(1 > 2, "never"));
  CaptureStderr err;
  EXPECT_THROW(ABORT_IF(2 > 1, "always"), tavrin::TavrinRuntimeException);
}

TEST_F(LoggingTest, QualifiedFunctionNames) {
  using tavrin::detail::qualifiedFunctionName;
  // The return type, the parameter list, a trailing const and GCC's "[with ...]" note are all cut
  // off. Spaces and commas inside template arguments or parameters must not be taken for the end
  // of a part.
  EXPECT_EQ(qualifiedFunctionName("bool tavrin::Options::hasAndNotEmpty(const char*) const"),
            "tavrin::Options::hasAndNotEmpty");
  EXPECT_EQ(qualifiedFunctionName("T tavrin::Options::get(const char*) [with T = int]"), "tavrin::Options::get");
  EXPECT_EQ(qualifiedFunctionName("std::vector<int> ns::f(std::pair<int, int>)"), "ns::f");
  EXPECT_EQ(qualifiedFunctionName("void {anonymous}::g()"), "{anonymous}::g");
  // Rows where simple cutting at spaces, brackets or parentheses would go wrong. Lambdas keep the
  // parameter lists in their names, conversion operators keep the target type with its own
  // brackets, and the symbols of operators such as < or () belong to the name. "operatorLike"
  // merely begins with the keyword and is an ordinary name.
  struct Case {
    const char* pretty;
    const char* name;
  } cases[] = {
      {"main(int, char**)::<lambda()>", "main(int, char**)::<lambda()>"},
      {"void ns::C::f(int) const::<lambda(int)>", "ns::C::f(int) const::<lambda(int)>"},
      {"tavrin::X::operator int() const", "tavrin::X::operator int"},
      {"S::operator std::vector<int>() const", "S::operator std::vector<int>"},
      {"bool S::operator<(const S&) const", "S::operator<"},
      {"bool S::operator<=(const S&) const", "S::operator<="},
      {"S& S::operator<<(int)", "S::operator<<"},
      {"bool ns::operator==(const A&, const A&)", "ns::operator=="},
      {"void S::operator()(int)", "S::operator()"},
      {"int& S::operator[](std::size_t)", "S::operator[]"},
      {"static void* S::operator new(std::size_t)", "S::operator new"},
      {"S* S::operator->()", "S::operator->"},
      {"int main()", "main"},
      {"const char* f()", "f"},
      {"unsigned int ns::count()", "ns::count"},
      {"std::function<void(int)> ns::make()", "ns::make"},
      {"ns::S::S()", "ns::S::S"},
      {"ns::S::~S()", "ns::S::~S"},
      {"void ns::Tpl<T>::run() [with T = int]", "ns::Tpl<T>::run"},
      {"void ns::operatorLike()", "ns::operatorLike"},
  };
  for(const auto& c : cases)
    EXPECT_EQ(qualifiedFunctionName(c.pretty), c.name) << c.pretty;
  // What the compiler gives for a lambda and for operators.
  auto lambda = [] { return qualifiedFunctionName(__PRETTY_FUNCTION__); };
#ifdef __clang__
  const std::string lambdaName = "::(anonymous class)::operator()";
#else
  const std::string lambdaName = "::<lambda()>";
#endif
  // The name must end with the expected suffix: its last occurrence has to start exactly one
  // suffix length before the end.
  EXPECT_EQ(lambda().rfind(lambdaName), lambda().size() - lambdaName.size()) << lambda();
}

// Death tests re-execute the binary for just one test, so the throw switch starts off there.
class LoggingDeathTest : public ::testing::Test {
protected:
  // This fixture must not derive from LoggingTest, whose SetUp would make ABORT throw in the child
  // process instead of ending it.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LoggingDeathTest, SwitchOffAbortsAfterWritingTheMessages) {
  EXPECT_DEATH({ ABORT("gone {}", 7); }, "Error: gone 7\n.*Error: Aborted from .*\n\\[CALL STACK\\]\n");
}

TEST_F(LoggingDeathTest, TerminateHandler) {
  // Without an exception in flight the handler has nothing to report, and the pattern accepts only
  // empty output.
  EXPECT_DEATH(
      {
        tavrin::installTerminateHandler();
        std::terminate();
      },
      "^$");
  // Calling terminate inside the catch block keeps the exception current, so the handler can still
  // read its type and message.
  EXPECT_DEATH(
      {
        tavrin::installTerminateHandler();
        try {
          throw std::runtime_error("boom");
        } catch(...) {
          std::terminate();
        }
      },
      "Error: Unhandled exception of type 'std::runtime_error': boom\n.*Error: Aborted from unhandledException in");
  // An int has no what(), so the line ends right after the word "exception", with neither type nor
  // text.
  EXPECT_DEATH(
      {
        tavrin::installTerminateHandler();
        try {
          throw 5;
        } catch(...) {
          std::terminate();
        }
      },
      "Error: Unhandled exception\n");
}

}  // namespace
