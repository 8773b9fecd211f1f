#include "tavrin/call_stack/call_stack.h"

#include <cstdio>

#include "platform/stack_trace.h"

template class ExceptionWithCallStack<std::runtime_error>;
template class ExceptionWithCallStack<std::logic_error>;
template class ExceptionWithCallStack<std::invalid_argument>;

namespace {
constexpr std::size_t kMaxCaptured = 62;
constexpr std::size_t kMaxListed = 20;
constexpr std::size_t kMaxSymbolLength = 255;
}  // namespace

// The three collector frames must stay real frames: the skip counts below count them.
__attribute__((noinline)) void collectCallStack(std::uint64_t skipLevels,
                                                const std::function<void(const std::string&)>& write) {
  write("\n[CALL STACK]\n");
  void* frames[kMaxCaptured];
  std::size_t captured = platform::captureReturnAddresses(frames, kMaxCaptured);
  std::size_t end = captured < kMaxListed ? captured : kMaxListed;
  std::string name;
  for(std::size_t i = skipLevels + 1; i < end; ++i) {
    std::string line = (i == skipLevels + 1) ? "    > " : "    - ";
    // A return address points behind its call, which is past the end of the function when the
    // callee never returns; the byte before it lies in the calling instruction.
    void* inCall = static_cast<char*>(frames[i]) - 1;
    if(platform::symbolName(inCall, name, kMaxSymbolLength)) {
      line += emphasizeFunctionName(name);
      line += '\n';
    } else {
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "%p", frames[i]);
      line += buffer;
      line += " (SymFromAddr() error)\n";
    }
    write(line);
  }
  write("\n");
}

__attribute__((noinline)) std::string collectCallStackText(std::uint64_t skipLevels) {
  try {
    std::string text;
    collectCallStack(skipLevels + 1, [&text](const std::string& piece) { text += piece; });
    return text;
  } catch(...) {
    return std::string();
  }
}

namespace tavrin {
__attribute__((noinline)) std::string callStackText(std::uint64_t skipLevels) {
  std::string text = collectCallStackText(skipLevels + 2);
  asm volatile("");  // keeps this frame from becoming a tail call
  return text;
}
}  // namespace tavrin

std::string emphasizeFunctionName(std::string name) {
  // The tail (trailing lower-case letters and blanks, such as " const") is set aside.
  std::string tail;
  std::size_t last = name.find_last_not_of(" abcdefghijklmnopqrstuvwxyz");
  if(last != std::string::npos) {
    tail = name.substr(last + 1);
    name.resize(last + 1);
  }
  std::string& w = name;
  bool hitEnd = !(!w.empty() && w.back() == ')');
  bool hitStart = false;
  int angle = 0, paren = 0;
  for(std::ptrdiff_t i = static_cast<std::ptrdiff_t>(w.size()) - 1; i >= 0; --i) {
    std::size_t u = static_cast<std::size_t>(i);
    char c = w[u];
    if(c == '>')
      ++angle;
    else if(c == '<')
      --angle;
    else if(c == ')')
      ++paren;
    else if(c == '(')
      --paren;
    if(c == ' ' && u + 1 < w.size() && w[u + 1] == '>') {
      w.erase(u, 1);
      c = w[u];
    }
    if(c == ',') {
      if(u + 1 < w.size() && w[u + 1] == ' ')
        w.erase(u + 1, 1);
      if(!hitEnd && angle == 0 && paren == 1)
        w.insert(u + 1, "  ");
    }
    if((c == '(' || c == '<') && paren == 0 && angle == 0 && (u == 0 || w[u - 1] != '>') && !hitEnd && !hitStart) {
      hitEnd = true;
      w.insert(u, "  ");
      continue;
    }
    if((c == ' ' || c == ':' || c == '>') && hitEnd && !hitStart && u > 0) {
      w.insert(u + 1, c == ' ' ? " " : "  ");
      hitStart = true;
    }
  }
  return w + tail;
}
