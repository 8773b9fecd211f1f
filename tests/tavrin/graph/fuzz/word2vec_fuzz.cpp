// Fuzz target: embedding files. The first byte is the vocabulary size (0 to 31, plus 32 for a
// gzip-compressed file), the second the vector length (0 to 15), the rest the file. Every row of
// what the reader returns must be finite; anything but a fatal check is a finding.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tavrin/graph/word2vec_reader.h"
#include "tests/tavrin/io/fuzz/fuzz_setup.h"
#include "tests/tavrin/io/fuzz/scratch_file.h"

namespace {

using qn::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qn::fuzz::quietFatalChecks();
  if(size < 2)
    return 0;
  static const qn::fuzz::ScratchFile plain(".txt");
  static const qn::fuzz::ScratchFile compressed(".txt.gz");
  const int dimVoc = data[0] & 31, dimEmb = data[1] & 15;
  const auto& file = (data[0] & 32) ? compressed : plain;
  try {
    const auto embs = tavrin::Word2VecReader().read(file.write(data + 2, size - 2), dimVoc, dimEmb);
    check(embs.size() == static_cast<std::size_t>(dimVoc) * dimEmb);
    for(float value : embs)
      check(std::isfinite(value));
  } catch(const tavrin::TavrinRuntimeException&) {
  }
  return 0;
}
