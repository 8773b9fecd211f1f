// Fuzz target: SentencePiece models from memory. A model that loads must encode and decode any
// text without reading outside what it holds (the sanitizers watch the library's reads); anything
// but a fatal check is a finding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/common/options.h"
#include "tavrin/data/sentencepiece_vocab.h"
#include "tests/tavrin/io/fuzz/fuzz_setup.h"

namespace {

// Texts that reach far into a normalisation table: ASCII, blanks, composed and compatibility
// characters, and every byte value (also the ones that are no UTF-8).
std::vector<std::string> texts() {
  std::vector<std::string> lines = {"Hello  world, this is a test.", " a ab b\tba ",
                                    "Stra\xc3\x9f"
                                    "e \xef\xac\x81 \xe2\x91\xa0 \xe2\x85\xab \xef\xbc\xa1 \xe3\x8d\xbf",
                                    "\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x99\x82"};
  std::string bytes;
  for(int c = 1; c < 256; ++c)
    bytes += static_cast<char>(c);
  lines.push_back(bytes);
  return lines;
}

using qn::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qn::fuzz::quietFatalChecks();
  static const std::vector<std::string> lines = texts();
  const std::string_view model(reinterpret_cast<const char*>(data), size);
  try {
    tavrin::SentencePieceVocab vocab(std::make_shared<tavrin::Options>(), 0);
    vocab.loadFromSerialized(model);
    for(const std::string& line : lines) {
      std::vector<tavrin::ByteRange> ranges;
      const tavrin::Words words = vocab.encodeWithByteRanges(line, ranges, true, true);
      for(const tavrin::ByteRange& range : ranges)
        check(range.data() >= line.data() && range.data() + range.size() <= line.data() + line.size());
      std::string out;
      ranges.clear();
      vocab.decodeWithByteRanges(words, out, ranges, true);
      for(const tavrin::ByteRange& range : ranges)
        check(range.data() >= out.data() && range.data() + range.size() <= out.data() + out.size());
      vocab.decode(vocab.encode(line, false, true));
    }
  } catch(const tavrin::TavrinRuntimeException&) {
  }
  return 0;
}
