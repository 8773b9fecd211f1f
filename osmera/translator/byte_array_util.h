#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavrin {
class Options;
}

namespace tavrin::osmera {

/// An owning byte block with a chosen power-of-two alignment; move-only, empty when default.
class AlignedVector {
public:
  AlignedVector() = default;
  /// A block of `size` uninitialised bytes; std::bad_alloc when there is no memory. With an
  /// offset, the block starts that many bytes after an aligned address (a chosen misalignment).
  AlignedVector(std::size_t size, std::size_t alignment, std::size_t offset = 0);
  AlignedVector(AlignedVector&& other) noexcept : base_(other.base_), begin_(other.begin_), size_(other.size_) {
    other.base_ = nullptr;
    other.begin_ = nullptr;
    other.size_ = 0;
  }
  AlignedVector& operator=(AlignedVector&& other) noexcept;
  AlignedVector(const AlignedVector&) = delete;
  AlignedVector& operator=(const AlignedVector&) = delete;
  ~AlignedVector();

  char* begin() { return begin_; }
  const char* begin() const { return begin_; }
  std::size_t size() const { return size_; }
  bool empty() const { return begin_ == nullptr || size_ == 0; }

private:
  char* base_ = nullptr;  // what the allocator gave
  char* begin_ = nullptr;
  std::size_t size_ = 0;
};

/// Every file of one model read into memory before the model is built, then moved into it.
struct ModelBuffers {
  AlignedVector model;                                 // 256-aligned; empty for an ".npz" model
  AlignedVector shortlist;                             // binary shortlist, or empty
  std::vector<std::shared_ptr<AlignedVector>> vocabs;  // one per "vocabs" entry; equal paths share
  AlignedVector prefixFile;                            // nonbreaking prefixes, or empty
  AlignedVector qualityModel;                          // quality-estimation model, or empty
};

/// The whole file in a block of the given alignment (64-bit sizes). The path library's error for a
/// file that cannot be examined; fatal checks when it cannot be opened or read in full.
AlignedVector loadFileToMemory(const std::string& path, std::size_t alignment);

/// The single ".bin" model of "models" (256-aligned), or an empty block for an ".npz" model.
AlignedVector getModelMemoryFromConfig(const std::shared_ptr<Options>& options);
/// The binary shortlist named first in "shortlist", or an empty block when the list is empty.
AlignedVector getShortlistMemoryFromConfig(const std::shared_ptr<Options>& options);
/// One shared block per entry of "vocabs" (SentencePiece files only); equal paths share a block.
void getVocabsMemoryFromConfig(const std::shared_ptr<Options>& options,
                               std::vector<std::shared_ptr<AlignedVector>>& vocabs);
/// The file named by "quality", or an empty block when the option is empty.
AlignedVector getQualityModelMemoryFromConfig(const std::shared_ptr<Options>& options);
/// The file named by "ssplit-prefix-file" as written, or an empty block when the option is empty.
AlignedVector getPrefixFileMemoryFromConfig(const std::shared_ptr<Options>& options);
/// The buffers' quality block moved out when it holds bytes, else the "quality" file.
AlignedVector takeQualityModelMemory(ModelBuffers& buffers, const std::shared_ptr<Options>& options);

/// Reads every file of a model into memory; blocks read so far are freed on failure.
ModelBuffers collectModelBuffers(const std::shared_ptr<Options>& options);

/// Whether a block holds the whole binary model its header describes. Reads only the header
/// count, the item headers and the padding length, never past the block; never fails.
bool checkBinaryModelSize(const void* start, std::uint64_t size);

}  // namespace tavrin::osmera
