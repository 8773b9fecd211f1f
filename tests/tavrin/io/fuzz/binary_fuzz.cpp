// Fuzz target: binary model images in memory. Anything but a fatal check (or the products'
// missing-processor error) is a finding.
#include <cstddef>
#include <cstdint>

#include "ridgemul/ridgemul.h"
#include "tavrin/common/io.h"
#include "tests/tavrin/io/fuzz/fuzz_setup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qn::fuzz::quietFatalChecks();
  try {
    auto items = tavrin::io::loadItemsFromMemory(data, size);
    for(const auto& item : items)
      if(!item.prepared && item.bytes.size() != item.size())
        __builtin_trap();  // an item whose bytes disagree with its shape got through
  } catch(const tavrin::TavrinRuntimeException&) {
  } catch(const ridgemul::UnsupportedCPU&) {
  }
  return 0;
}
