// Fuzz target: npz archives. The reader works on files, so each input goes through one.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tavrin/common/io.h"
#include "tests/tavrin/io/fuzz/fuzz_setup.h"

namespace {

// Creates the file on the first call only; later calls return the same name, so each input
// overwrites the one before.
const std::string& scratchFile() {
  static const std::string name = [] {
    const char* dir = std::getenv("TMPDIR");
    std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/qn-npz-fuzz-XXXXXX";
    int fd = ::mkstemp(pattern.data());
    if(fd < 0)
      std::abort();
    ::close(fd);
    std::atexit([] { std::remove(scratchFile().c_str()); });
    return pattern;
  }();
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qn::fuzz::quietFatalChecks();
  std::FILE* f = std::fopen(scratchFile().c_str(), "wb");
  // A zero size skips `fwrite` and leaves an empty file, which still goes to the reader. `fclose`
  // is checked because buffered bytes may fail to reach the file only there; aborting keeps a
  // truncated file from passing for the input.
  if(f == nullptr || (size > 0 && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0)
    std::abort();
  try {
    std::vector<tavrin::io::Item> items;
    tavrin::io::loadItemsNpz(scratchFile(), items);
    for(const auto& item : items)
      if(item.bytes.size() != item.size())
        __builtin_trap();
  } catch(const tavrin::TavrinRuntimeException&) {
  }
  return 0;
}
