/*
 * Default bodies for the vocabulary interface: loading from memory and the byte-range calls abort
 * unless overridden, while randWord needs only size().
 */
#include "tavrin/data/vocab_base.h"

#include <cstdint>
#include <cstdlib>

#include "tavrin/common/logging.h"

namespace tavrin {

std::size_t IVocab::loadFromSerialized(std::string_view /*serialized*/) {
  ABORT("loadFromSerialized(...) is not implemented for this VocabType.");
}

Words IVocab::encodeWithByteRanges(std::string_view /*line*/, std::vector<ByteRange>& /*byteRanges*/, bool /*addEOS*/,
                                   bool /*inference*/) const {
  ABORT("encodeWithByteRanges(...) is not implemented for this VocabType.");
}

void IVocab::decodeWithByteRanges(const Words& /*sentence*/, std::string& /*line*/,
                                  std::vector<ByteRange>& /*byteRanges*/, bool /*ignoreEOS*/) const {
  ABORT("decodeWithByteRanges(...) is not implemented for this VocabType.");
}

Word IVocab::randWord() const {
  const std::uint64_t entries = size();
  // Must come before the modulo, which would otherwise divide by zero.
  ABORT_IF(entries == 0, "Cannot draw a random word from an empty vocabulary");
  const std::uint64_t r = static_cast<std::uint64_t>(std::rand());
  // The remainder keeps the index below the entry count: a draw of 12 with 5 entries gives word 2.
  return Word::fromWordIndex(static_cast<WordIndex>(r % entries));
}

}  // namespace tavrin
