#include "platform/stack_trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <vector>

namespace platform {

__attribute__((noinline)) std::size_t captureReturnAddresses(void** out, std::size_t max) {
  // Room for our own frame and for a sanitizer's interceptor frame, neither of which the
  // caller wants to see.
  std::vector<void*> frames(max + 4);
  int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  std::size_t total = n > 0 ? static_cast<std::size_t>(n) : 0;
  std::size_t first = total > 0 ? 1 : 0;
  for(std::size_t i = 0; i < total && i < 4; ++i) {
    Dl_info info{};
    if(::dladdr(frames[i], &info) != 0 && info.dli_saddr == reinterpret_cast<void*>(&captureReturnAddresses)) {
      first = i + 1;
      break;
    }
  }
  std::size_t count = 0;
  for(std::size_t i = first; i < total && count < max; ++i)
    out[count++] = frames[i];
  return count;
}

bool symbolName(void* address, std::string& name, std::size_t maxLength) {
  Dl_info info{};
  if(::dladdr(address, &info) == 0 || info.dli_sname == nullptr)
    return false;
  name = demangle(info.dli_sname);
  if(name.size() > maxLength)
    name.resize(maxLength);
  return true;
}

std::string demangle(const char* name) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = (status == 0 && demangled) ? demangled : name;
  std::free(demangled);
  return result;
}

}  // namespace platform
