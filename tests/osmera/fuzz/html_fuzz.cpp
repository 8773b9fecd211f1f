// Fuzz target: HTML is stripped, then restored into a word-for-word translation with identity
// alignments. A fatal check (one of the stripping messages) is an answer; anything else that
// stops the run is a finding. (The target may differ from the source: parts of one word share
// one source token's markup.)
#include <cstddef>
#include <cstdint>
#include <string>

#include "osmera/translator/html.h"
#include "tests/osmera/response_helpers.h"
#include "tests/tavrin/io/fuzz/fuzz_setup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qn::fuzz::quietFatalChecks();
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    tavrin::osmera::HTML html(text, true);
    auto response = qn::test::wordForWordResponse(text);
    html.restore(response);
  } catch(const tavrin::TavrinRuntimeException&) {
  }
  return 0;
}
