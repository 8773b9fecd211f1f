/*
 * Reads the files a model needs into aligned, owned memory blocks and checks that a binary model
 * block is as long as its headers claim. The options name the files; each getter applies its own
 * format check and then loads through one shared routine, with an empty block standing for a file
 * that is not to be loaded. The collected blocks travel together and change owner by move, so the
 * bytes are not copied.
 */
#include "osmera/translator/byte_array_util.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <utility>

#include "platform/file_system.h"
#include "tavrin/common/file_stream.h"
#include "tavrin/common/options.h"
#include "tavrin/common/utils.h"
#include "tavrin/data/sentencepiece_vocab.h"
#include "tavrin/data/shortlist.h"
#include "tavrin/pathie/errors.h"
#include "tavrin/pathie/path.h"

namespace tavrin::osmera {

namespace {

// Little-endian unsigned 64-bit number at an offset the caller has checked.
std::uint64_t readU64(const unsigned char* p) {
  // Builds the value from the highest byte down, so the result does not depend on the host's byte
  // order or on the pointer's alignment. Bytes 01 02 followed by six zeros give 0x0201, or 513.
  std::uint64_t v = 0;
  for(int i = 7; i >= 0; --i)
    v = (v << 8) | p[i];
  return v;
}

// a + b, or false when the sum does not fit.
bool addChecked(std::uint64_t& a, std::uint64_t b) {
  // On overflow the wrapped sum is still written to a, so a caller must stop using it once this
  // returns false.
  return !__builtin_add_overflow(a, b, &a);
}

std::string textOption(const std::shared_ptr<Options>& options, const char* key) {
  return options->get<std::string>(key, std::string());
}

}  // namespace

AlignedVector::AlignedVector(std::size_t size, std::size_t alignment, std::size_t offset) {
  void* p = nullptr;
  // posix_memalign wants a multiple of the pointer size; 0 bytes still gives a freeable pointer.
  if(size + offset < size
     || posix_memalign(&p, alignment < sizeof(void*) ? sizeof(void*) : alignment,
                       size + offset == 0 ? 1 : size + offset))
    throw std::bad_alloc();
  // Both pointers are kept because only the allocator's own address may be freed, and begin_
  // differs from it when there is an offset.
  base_ = static_cast<char*>(p);
  begin_ = base_ + offset;
  size_ = size;
}

AlignedVector& AlignedVector::operator=(AlignedVector&& other) noexcept {
  if(this != &other) {
    // The old block is freed before the new one is taken over, which is why self-assignment is
    // excluded above. The source ends up null with size 0, so its destructor frees nothing.
    std::free(base_);
    base_ = std::exchange(other.base_, nullptr);
    begin_ = std::exchange(other.begin_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

AlignedVector::~AlignedVector() {
  std::free(base_);
}

AlignedVector loadFileToMemory(const std::string& path, std::size_t alignment) {
  platform::FileStatus status;
  if(int error = platform::fileStatus(path, status))
    throw Pathie::ErrnoError(error);
  io::InputFileStream in(path);
  ABORT_IF(in.bad(), "Failed opening file stream: {}", path);
  AlignedVector block(static_cast<std::size_t>(status.size), alignment);
  in.read(block.begin(), static_cast<std::streamsize>(block.size()));
  // The block was sized from the earlier status call, so a file that has shrunk since then, or a
  // read that stops early, shows up as a smaller count here.
  ABORT_IF(static_cast<std::uint64_t>(in.gcount()) != status.size, "Error reading file {}", path);
  return block;
}

AlignedVector getModelMemoryFromConfig(const std::shared_ptr<Options>& options) {
  auto models = options->get<std::vector<std::string>>("models");
  ABORT_IF(models.size() != 1, "Loading multiple binary models is not supported for now as it is not necessary.");
  const std::string& model = models[0];
  if(utils::endsWith(model, ".bin"))
    return loadFileToMemory(model, 256);
  if(utils::endsWith(model, ".npz"))
    return AlignedVector();
  ABORT("Unknown extension for model: {}, should be one of `.bin` or `.npz`", model);
}

AlignedVector getShortlistMemoryFromConfig(const std::shared_ptr<Options>& options) {
  auto shortlist = options->get<std::vector<std::string>>("shortlist");
  if(shortlist.empty())
    return AlignedVector();
  // The format is checked through the path before the whole file is loaded. Only the first entry
  // of the list is used.
  ABORT_IF(!data::hasBinaryShortlistMagic(shortlist[0]),
           "Loading non-binary shortlist file into memory is not supported");
  return loadFileToMemory(shortlist[0], 64);
}

void getVocabsMemoryFromConfig(const std::shared_ptr<Options>& options,
                               std::vector<std::shared_ptr<AlignedVector>>& vocabs) {
  auto paths = options->get<std::vector<std::string>>("vocabs");
  ABORT_IF(paths.size() < 2, "Insufficient number of vocabularies.");
  vocabs.resize(paths.size());
  // Keyed by the path text as written: two equal entries cause one load and one check and end up
  // as two pointers to the same block, while two spellings of one file are loaded separately.
  std::map<std::string, std::shared_ptr<AlignedVector>> byPath;
  for(std::size_t i = 0; i < paths.size(); ++i) {
    ABORT_IF(Pathie::Path(paths[i]).extension() != ".spm",
             "Loading non-SentencePiece vocab files into memory is not supported");
    auto& block = byPath[paths[i]];
    if(!block) {
      block = std::make_shared<AlignedVector>(loadFileToMemory(paths[i], 64));
      // Checked here, where the file is still known by name, before the library sees the bytes.
      checkSentencePieceModel(std::string_view(block->begin(), block->size()), paths[i]);
    }
    vocabs[i] = block;
  }
}

AlignedVector getQualityModelMemoryFromConfig(const std::shared_ptr<Options>& options) {
  std::string path = textOption(options, "quality");
  return path.empty() ? AlignedVector() : loadFileToMemory(path, 64);
}

AlignedVector getPrefixFileMemoryFromConfig(const std::shared_ptr<Options>& options) {
  std::string path = textOption(options, "ssplit-prefix-file");
  return path.empty() ? AlignedVector() : loadFileToMemory(path, 64);
}

AlignedVector takeQualityModelMemory(ModelBuffers& buffers, const std::shared_ptr<Options>& options) {
  // Moving the block out leaves the buffers' member empty, so a second call with the same buffers
  // falls through to the file.
  if(!buffers.qualityModel.empty())
    return std::move(buffers.qualityModel);
  return getQualityModelMemoryFromConfig(options);
}

ModelBuffers collectModelBuffers(const std::shared_ptr<Options>& options) {
  ModelBuffers buffers;
  buffers.model = getModelMemoryFromConfig(options);
  buffers.shortlist = getShortlistMemoryFromConfig(options);
  getVocabsMemoryFromConfig(options, buffers.vocabs);
  buffers.prefixFile = getPrefixFileMemoryFromConfig(options);
  buffers.qualityModel = getQualityModelMemoryFromConfig(options);
  return buffers;
}

bool checkBinaryModelSize(const void* start, std::uint64_t size) {
  const auto* bytes = static_cast<const unsigned char*>(start);
  if(size < 16)
    return false;
  const std::uint64_t count = readU64(bytes + 8);
  // Running total of the bytes the layout requires: 16 fixed bytes, 32 per item header, the
  // variable parts the headers describe, an 8-byte padding length, the padding and the data. Each
  // addition is checked, since a wrapped total could look small enough to pass.
  std::uint64_t needed = 16;
  std::uint64_t headerBytes = 0;
  if(__builtin_mul_overflow(count, std::uint64_t(32), &headerBytes) || !addChecked(needed, headerBytes)
     || size < needed)
    return false;
  // Every header lies inside the block now, so reading them is safe.
  std::uint64_t dataBytes = 0;
  // The data sizes are summed apart because the data comes after the padding, whose length is
  // found only once the other parts are added up.
  for(std::uint64_t i = 0; i < count; ++i) {
    const unsigned char* header = bytes + 16 + 32 * i;
    std::uint64_t shapeBytes = 0;
    if(!addChecked(needed, readU64(header))
       || __builtin_mul_overflow(readU64(header + 16), std::uint64_t(4), &shapeBytes) || !addChecked(needed, shapeBytes)
       || !addChecked(dataBytes, readU64(header + 24)))
      return false;
  }
  if(size < needed)
    return false;
  // A copy is advanced so that needed remains the offset of the padding length, which may be read
  // only when its 8 bytes lie inside the block.
  std::uint64_t afterPadding = needed;
  if(!addChecked(afterPadding, 8) || size < afterPadding)
    return false;
  const std::uint64_t padding = readU64(bytes + needed);
  if(!addChecked(needed, padding) || !addChecked(needed, 8) || !addChecked(needed, dataBytes))
    return false;
  // For one item whose header holds 8, 2 and 256 in its first, third and fourth numbers, the total
  // is 16 + 32 + 8 + 2 x 4 = 64. With a padding of 184 it becomes 64 + 184 + 8 + 256 = 512, so 512
  // bytes or more pass.
  return size >= needed;
}

}  // namespace tavrin::osmera
