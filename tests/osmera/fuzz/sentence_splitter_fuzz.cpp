// Fuzz target: the sentence splitter over a prefix file and a text. The input is one byte of split
// mode, the prefix file up to the first NUL, then the text. Every sentence must be a stretch of
// the text, after the one before it, with no white space at either end where the splitter cut it;
// a text the stream calls invalid yields nothing. Anything but a fatal check is a finding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "osmera/splitter/sentence_splitter.h"
#include "osmera/splitter/sentence_stream.h"
#include "tests/tavrin/io/fuzz/fuzz_setup.h"

namespace {

using qn::fuzz::check;

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qn::fuzz::quietFatalChecks();
  if(size == 0)
    return 0;
  const auto mode = static_cast<tavrin::osmera::SplitMode>(data[0] % 3);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = std::min(rest.find('\0'), rest.size());
  // Copies of exactly their size, so that a read past either end is seen.
  const std::string prefixes(rest.substr(0, cut));
  const std::string text(rest.substr(std::min(cut + 1, rest.size())));
  try {
    tavrin::osmera::SentenceSplitter splitter;
    splitter.loadFromBuffer(prefixes);
    tavrin::osmera::SentenceStream stream(text, splitter, mode);
    const char* previousEnd = text.data();
    std::string_view sentence;
    while(stream.next(sentence)) {
      if(sentence.empty())
        continue;
      check(sentence.data() >= previousEnd && sentence.data() + sentence.size() <= text.data() + text.size());
      // Lines stand as they are in the sentence mode; the splitter trims what it cuts.
      if(mode != tavrin::osmera::SplitMode::Sentence) {
        check(!isBlank(sentence.front()) && !isBlank(sentence.back()));
      }
      previousEnd = sentence.data() + sentence.size();
    }
    check(stream.error().empty() || previousEnd == text.data());
  } catch(const tavrin::TavrinRuntimeException&) {
  }
  return 0;
}
