#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/data/vocab_base.h"

namespace tavrin {

class Options;
class FactoredVocab;

/// One vocabulary of a model: creates its implementation on the first load (by file name, or
/// SentencePiece for a buffer) and forwards to it. Only the loads change it; once loaded it is
/// read from several threads without lock.
class Vocab {
public:
  Vocab(std::shared_ptr<Options> options, std::size_t streamIndex);

  /// Creates the implementation for the path when there is none yet, then loads the path.
  std::size_t load(const std::string& path);
  /// Creates a SentencePiece implementation when there is none yet, then loads the buffer.
  std::size_t loadFromSerialized(std::string_view serialized);

  Word operator[](const std::string& word) const { return (*impl())[word]; }
  const std::string& operator[](Word word) const { return (*impl())[word]; }

  /// Encodes without an end-of-sentence id, deterministically; one range per piece.
  Words encodeWithByteRanges(std::string_view line, std::vector<ByteRange>& byteRanges) const {
    return impl()->encodeWithByteRanges(line, byteRanges, /*addEOS=*/false, /*inference=*/true);
  }
  /// Decodes into `line`, with a range for every id, the final one included.
  void decodeWithByteRanges(const Words& sentence, std::string& line, std::vector<ByteRange>& byteRanges) const {
    impl()->decodeWithByteRanges(sentence, line, byteRanges, /*ignoreEOS=*/false);
  }

  std::size_t size() const { return impl()->size(); }
  Word getEosId() const { return impl()->getEosId(); }
  Word getUnkId() const { return impl()->getUnkId(); }

  /// The implementation when it is a factored vocabulary, else null.
  std::shared_ptr<FactoredVocab> asFactoredVocab() const;

private:
  /// The implementation; fatal before the first load.
  const IVocab* impl() const;

  std::shared_ptr<IVocab> impl_;
  std::shared_ptr<Options> options_;
  std::size_t streamIndex_;
};

/// A vocabulary for the path, not loaded by this call: SentencePiece for ".spm", the shared
/// factored vocabulary of the path for ".fsv" and ".fm" (possibly loaded before), otherwise a
/// class vocabulary when the stream's entry of "input-types" is "class", else a plain one.
std::shared_ptr<IVocab> createVocab(const std::string& path, std::shared_ptr<Options> options, std::size_t streamIndex);

/// The loaded, shared factored vocabulary of a path, or null for an empty path and any other kind
/// of vocabulary.
std::shared_ptr<FactoredVocab> createFactoredVocab(const std::string& path);

}  // namespace tavrin
