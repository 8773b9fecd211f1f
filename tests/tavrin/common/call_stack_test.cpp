#include "tavrin/call_stack/call_stack.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

namespace {

// Internal linkage: the dynamic symbol table does not know these frames, the file's own does.
__attribute__((noinline)) std::string stackFromHiddenFrame() {
  std::string text = tavrin::callStackText(0);
  asm volatile("");
  return text;
}

__attribute__((noinline)) std::string hiddenCaller() {
  std::string text = stackFromHiddenFrame();
  asm volatile("");
  return text;
}

TEST(CallStack, TextFormat) {
  std::string text = hiddenCaller();
  ASSERT_EQ(text.rfind("\n[CALL STACK]\n", 0), 0u) << text;
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n");  // last frame line, then the closing line feed
  std::istringstream lines(text.substr(14, text.size() - 15));
  std::string line;
  std::size_t count = 0;
  const std::regex frame(R"(    [>-] (.+))");
  const std::regex unknown(R"(0x[0-9a-f]+ \(SymFromAddr\(\) error\))");
  bool inProgram = true;  // up to main: the C library's start-up frames past it may lack names
  while(std::getline(lines, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, frame)) << line;
    EXPECT_EQ(line[4], count == 0 ? '>' : '-') << line;
    if(count == 0)  // the caller of the function that asked, internal to this file, is named
      EXPECT_NE(m[1].str().find("hiddenCaller"), std::string::npos) << line;
    if(inProgram)
      EXPECT_FALSE(std::regex_match(m[1].str(), unknown)) << "a frame of this program unnamed:\n" << text;
    inProgram = inProgram && m[1].str() != "main";
    ++count;
  }
  EXPECT_GE(count, 1u);
  EXPECT_LE(count, 16u);
}

TEST(CallStack, TooFewFramesGiveHeaderOnly) {
  EXPECT_EQ(tavrin::callStackText(1000), "\n[CALL STACK]\n\n");
}

TEST(CallStack, ExceptionWithCallStackKeepsBoth) {
  ExceptionWithCallStack<std::invalid_argument> e("bad", "stack");
  EXPECT_STREQ(e.what(), "bad");
  EXPECT_STREQ(static_cast<const IExceptionWithCallStackBase&>(e).callStack(), "stack");
}

TEST(CallStack, EmphasizeFunctionName) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"tavrin::Options::get", "tavrin::Options::  get"},
      {"ns::Cls::fn(int, float) const", "ns::Cls::  fn  (int,  float) const"},
      {"std::vector<int,std::allocator<int> >::push_back", "std::vector<int,std::allocator<int>>::  push_back"},
      {"main", "main"},
      {"unhandledException", "unhandledException"},
      {"", ""},
      {"f(a, g(b, c))", "f  (a,  g(b,c))"},
  };
  for(const auto& c : cases)
    EXPECT_EQ(emphasizeFunctionName(c.in), c.out) << c.in;
}

}  // namespace
