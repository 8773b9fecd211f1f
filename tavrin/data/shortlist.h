#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/common/memory_mapped_file.h"

#include "tavrin/data/vocab_base.h"

namespace tavrin {
class Options;
class Vocab;
}  // namespace tavrin

namespace tavrin::data {

/// The target word ids one batch is restricted to, ascending without duplicates, and optionally
/// each sentence's own part of them: the batch shares one output product over the union, while
/// each sentence chooses only among its own candidates, so that its translation is the one it
/// gets alone. The ids and parts are built once and never changed; the row map is written only by
/// the one search that decodes the batch, between its steps.
class Shortlist {
public:
  /// Takes a copy of the ascending, duplicate-free ids.
  explicit Shortlist(const std::vector<WordIndex>& indices) : indices_(indices) {}
  /// The ids and, per sentence of the batch, the ascending positions in them of its own candidates.
  Shortlist(std::vector<WordIndex> indices, std::vector<std::vector<std::uint32_t>> sentencePositions);
  virtual ~Shortlist() = default;

  /// The ordered id list.
  const std::vector<WordIndex>& indices() const { return indices_; }
  /// The id at a position below the list's length.
  WordIndex wordAt(std::size_t position) const { return indices_[position]; }
  /// The position of an id, or 4294967295 when the list does not hold it.
  WordIndex findPosition(WordIndex word) const;

  /// Whether some sentence's own candidates are fewer than the whole list.
  bool restrictsSentences() const { return restricts_; }
  /// The positions of a sentence's own candidates (all positions when the list has no parts).
  const std::vector<std::uint32_t>& sentencePositions(std::size_t sentence) const;
  /// Which sentence each row of the current step's scores belongs to: set by the search as
  /// sentences finish, row i is sentence i before.
  void setRowSentences(std::vector<std::uint32_t> rows) const { rowSentences_ = std::move(rows); }
  const std::vector<std::uint32_t>& rowSentences() const { return rowSentences_; }

private:
  std::vector<WordIndex> indices_;
  std::vector<std::vector<std::uint32_t>> sentencePositions_;
  bool restricts_ = false;
  mutable std::vector<std::uint32_t> rowSentences_;
};

class CorpusBatch;

/// Makes the shortlist of a batch. Generating does not change the generator, so one generator
/// serves several threads at once.
class ShortlistGenerator {
public:
  virtual ~ShortlistGenerator() = default;
  /// The shortlist of the batch.
  virtual std::shared_ptr<Shortlist> generate(std::shared_ptr<CorpusBatch> batch) const = 0;
  /// Writes the generator's data to a file; fatal unless a generator has data of its own.
  virtual void dump(const std::string& path) const;
};

/// The first 48 bytes of a binary shortlist: six little-endian 64-bit words.
struct BinaryShortlistHeader {
  std::uint64_t magic;
  std::uint64_t checksum;
  std::uint64_t firstNum;
  std::uint64_t bestNum;
  std::uint64_t offsetCount;
  std::uint64_t idCount;
};

/// The binary shortlist's magic number.
inline constexpr std::uint64_t BINARY_SHORTLIST_MAGIC = 0xF11A48D5013417F5ull;

/// Whether a file starts with the binary shortlist's magic number (read through a stream that
/// decompresses ".gz" names).
bool hasBinaryShortlistMagic(const std::string& path);

/// The binary shortlist's checksum over `count` 64-bit little-endian words.
std::uint64_t shortlistChecksum(const void* words, std::size_t count);

/// A shortlist generator over a binary shortlist: a mapped file, a caller's buffer (which must
/// outlive the generator) or the image of an imported text table. Read-only once built; generate
/// is safe on several threads.
class BinaryShortlistGenerator : public ShortlistGenerator {
public:
  /// Reads the option "shortlist": a binary file (path, check flag) or a text table (path,
  /// firstNum, bestNum, threshold).
  BinaryShortlistGenerator(std::shared_ptr<Options> options, std::shared_ptr<const Vocab> srcVocab,
                           std::shared_ptr<const Vocab> trgVocab, std::size_t srcIdx = 0, std::size_t trgIdx = 1,
                           bool shared = false);
  /// Loads a binary shortlist in the caller's buffer; `check` decides the checksum.
  BinaryShortlistGenerator(const void* pointer, std::size_t size, std::shared_ptr<const Vocab> srcVocab,
                           std::shared_ptr<const Vocab> trgVocab, std::size_t srcIdx = 0, std::size_t trgIdx = 1,
                           bool shared = false, bool check = true);

  /// Each sentence's list as it would be alone (the firstNum most frequent words, the table's
  /// candidates of its words, the words themselves under a shared vocabulary, padded to a
  /// multiple of 8), and the batch's list: their union, padded again.
  std::shared_ptr<Shortlist> generate(std::shared_ptr<CorpusBatch> batch) const override;
  void dump(const std::string& path) const override;

  std::uint64_t firstNum() const { return firstNum_; }
  std::uint64_t bestNum() const { return bestNum_; }
  std::uint64_t offsetCount() const { return offsetCount_; }
  std::uint64_t idCount() const { return idCount_; }

private:
  void load(const std::string& path, bool check);
  void load(const void* pointer, std::size_t size, bool check);
  void contentCheck() const;
  void importText(const std::string& path, float threshold);

  std::uint64_t offsetAt(std::size_t i) const;
  std::uint32_t idAt(std::size_t i) const;

  std::shared_ptr<Options> options_;
  std::shared_ptr<const Vocab> srcVocab_;
  std::shared_ptr<const Vocab> trgVocab_;
  std::size_t srcIdx_;
  bool shared_;
  std::uint64_t firstNum_ = 100;
  std::uint64_t bestNum_ = 100;
  io::MemoryMappedFile mmap_;
  std::uint64_t offsetCount_ = 0;
  std::uint64_t idCount_ = 0;
  const unsigned char* offsets_ = nullptr;  // read through memcpy: a caller's buffer need not be aligned
  const unsigned char* ids_ = nullptr;
  std::vector<std::uint64_t> image_;  // 64-bit words, so the imported tables are aligned
  std::size_t imageBytes_ = 0;
};

}  // namespace tavrin::data
