/*
 * Loads and saves named tensors, choosing the npz or the binary format by file extension, and can
 * move loaded items into shared memory. The npz side is translated here between cnpy arrays and
 * items, while the binary side is handed to the binary namespace. shareItems is a separate step on
 * items already loaded: it copies them into one block, makes that read-only and gives every item a
 * share in its ownership.
 */
#include "tavrin/common/io.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "tavrin/cnpy/cnpy.h"
#include "tavrin/common/binary.h"
#include "tavrin/common/logging.h"

namespace tavrin {
namespace io {

namespace {

// Compares the last four characters, so the extension passed in has to be four long. The match is
// case-sensitive: "model.NPZ" does not count as npz.
bool hasExtension(const std::string& name, const char* extension) {
  return name.size() >= 4 && name.compare(name.size() - 4, 4, extension) == 0;
}

// The engine's element type for an npy kind and word size.
bool npyType(char kind, unsigned wordSize, ElementType& type) {
  static const struct {
    char kind;
    unsigned size;
    ElementType type;
  } table[] = {
      {'f', 2, ElementType::float16}, {'f', 4, ElementType::float32}, {'f', 8, ElementType::float64},
      {'i', 1, ElementType::int8},    {'i', 2, ElementType::int16},   {'i', 4, ElementType::int32},
      {'i', 8, ElementType::int64},   {'u', 1, ElementType::uint8},   {'u', 2, ElementType::uint16},
      {'u', 4, ElementType::uint32},  {'u', 8, ElementType::uint64},
  };
  // A pair without a row, such as 'f' with 16 bytes, returns false and leaves type untouched.
  for(const auto& row : table) {
    if(row.kind == kind && row.size == wordSize) {
      type = row.type;
      return true;
    }
  }
  return false;
}

}  // namespace

bool hasNpzExtension(const std::string& fileName) {
  return hasExtension(fileName, ".npz");
}

bool hasBinExtension(const std::string& fileName) {
  return hasExtension(fileName, ".bin");
}

std::vector<Item> loadItems(const std::string& fileName) {
  std::vector<Item> items;
  if(hasNpzExtension(fileName))
    loadItemsNpz(fileName, items);
  else if(hasBinExtension(fileName))
    binary::loadItemsFromFile(fileName, items);
  else
    ABORT("Unknown model file format for file {}", fileName);
  return items;
}

std::vector<Item> loadItemsFromMemory(const void* ptr, std::size_t length) {
  return loadItemsFromMemory(ptr, length, false);
}

std::vector<Item> loadItemsFromMemory(const void* ptr, std::size_t length, bool mapped) {
  std::vector<Item> items;
  binary::loadItems(ptr, length, items, mapped);
  return items;
}

namespace {

// Anonymous pages, made read-only once filled: a stray write into shared weights faults at once
// instead of changing what every other reader computes.
class ReadOnlyBlock {
public:
  // mmap refuses a length of 0, so an empty block still takes one byte. Anonymous pages start
  // zeroed, which is what fills the gaps between items.
  explicit ReadOnlyBlock(std::size_t size) : size_(std::max<std::size_t>(size, 1)) {
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if(p == MAP_FAILED)
      throw std::bad_alloc();
    data_ = static_cast<char*>(p);
  }
  ~ReadOnlyBlock() { ::munmap(data_, size_); }
  ReadOnlyBlock(const ReadOnlyBlock&) = delete;
  ReadOnlyBlock& operator=(const ReadOnlyBlock&) = delete;
  char* data() const { return data_; }
  // Call after the last write into the block, since a write after it faults. The destructor can
  // still unmap sealed pages.
  void seal() {
    const int failed = ::mprotect(data_, size_, PROT_READ);
    ABORT_IF(failed != 0, "Cannot make the shared weights read-only: {}", std::strerror(errno));
  }

private:
  char* data_ = nullptr;
  std::size_t size_;
};

constexpr std::size_t kSharedAlignment = 256;

// Rounds up to a multiple of 256: 0 stays 0, 1 and 256 give 256, and 257 gives 512.
std::size_t alignedUp(std::size_t n) {
  return (n + kSharedAlignment - 1) / kSharedAlignment * kSharedAlignment;
}

}  // namespace

// Two items of 100 and 300 bytes get parts of 256 and 512, so the block has 768 bytes and the
// items start at offsets 0 and 256. The block begins on a page boundary, so every item is aligned
// to 256 bytes.
std::vector<Item> shareItems(std::vector<Item> items) {
  // Room for what the shape implies even where fewer bytes are present (the rest stays zero), so
  // that the mapped item never claims bytes beyond its part.
  const auto room = [](const Item& item) { return alignedUp(std::max(item.available(), item.size())); };
  std::size_t total = 0;
  for(const auto& item : items)
    total += room(item);
  auto block = std::make_shared<ReadOnlyBlock>(total);
  std::size_t offset = 0;
  for(auto& item : items) {
    const std::size_t bytes = item.available();
    const std::size_t part = room(item);
    if(bytes > 0)
      std::memcpy(block->data() + offset, item.data(), bytes);
    // Comes after the copy, because data() may point into this vector. Assigning a new vector
    // frees the memory, where clear() would keep its capacity.
    item.bytes = std::vector<char>();
    item.ptr = block->data() + offset;
    item.mapped = true;
    offset += part;
  }
  // Every copy is done by now; sealing inside the loop would make the next memcpy fault.
  block->seal();
  // Points at the data but shares the block's reference count, so the pages are unmapped when the
  // last item or copy of an item lets go.
  const std::shared_ptr<const void> owner(block, block->data());
  for(auto& item : items)
    item.owner = owner;
  return items;
}

void saveItems(const std::string& fileName, const std::vector<Item>& items) {
  if(hasNpzExtension(fileName))
    saveItemsNpz(fileName, items);
  else if(hasBinExtension(fileName))
    binary::saveItems(fileName, items);
  else
    ABORT("Unknown file format for file {}", fileName);
}

void loadItemsNpz(const std::string& fileName, std::vector<Item>& items) {
  auto arrays = cnpy::npz_load(fileName);
  // Every member is checked before the first item is appended.
  std::vector<Item> loaded;
  for(auto& [name, array] : arrays) {
    Item item;
    item.name = name;
    item.mapped = false;
    ABORT_IF(!npyType(array->typeChar, array->wordSize, item.type),
             "npz member '{}' of '{}' has the element type '{}{}', for which the engine has no element type", name,
             fileName, array->typeChar, array->wordSize);
    std::size_t longAxes = 0;
    std::int64_t elements = 1;
    std::vector<int> dims;
    for(unsigned d : array->shape) {
      // An array without elements can still name any extent; the engine's dimensions are ints.
      ABORT_IF(d > static_cast<unsigned>(std::numeric_limits<std::int32_t>::max()),
               "npz member '{}' of '{}' has the extent {}, more than 2147483647", name, fileName, d);
      // Counts the axes where storage order matters. A {1, 5} array has the same layout in either
      // order and is accepted from Fortran order; {2, 3} is not.
      longAxes += d > 1 ? 1 : 0;
      // Cannot overflow: both factors are at most 2147483647 here, as the product is tested after
      // every axis. An extent of 0 makes the product 0 for good.
      elements *= d;
      ABORT_IF(elements > std::numeric_limits<std::int32_t>::max(),
               "npz member '{}' of '{}' has more than 2147483647 elements", name, fileName);
      dims.push_back(static_cast<int>(d));
    }
    // Column-major data read as row-major would be silently transposed weights.
    ABORT_IF(array->fortranOrder && longAxes > 1, "npz member '{}' of '{}' is stored in Fortran order", name, fileName);
    // A one-dimensional array becomes a single row: {5} turns into {1, 5}. Other ranks keep their
    // dimensions.
    item.shape = dims.size() == 1 ? Shape{1, dims[0]} : Shape(dims);
    item.bytes = std::move(array->bytes);
    loaded.push_back(std::move(item));
  }
  for(auto& item : loaded)
    items.push_back(std::move(item));
}

// Accepts fewer element types than loading does: int8, int32, uint32, float32 and float64.
void saveItemsNpz(const std::string& fileName, const std::vector<Item>& items) {
  std::vector<cnpy::NpzEntry> entries;
  entries.reserve(items.size());
  for(const auto& item : items) {
    cnpy::NpzEntry entry;
    switch(item.type) {
      case ElementType::int8:
      case ElementType::int32:
        entry.typeChar = 'i';
        break;
      case ElementType::uint32:
        entry.typeChar = 'u';
        break;
      case ElementType::float32:
      case ElementType::float64:
        entry.typeChar = 'f';
        break;
      default:
        ABORT("Other types not supported yet");
    }
    entry.name = item.name;
    for(std::size_t d = 0; d < item.shape.size(); ++d)
      entry.shape.push_back(static_cast<unsigned>(item.shape.dim(static_cast<int>(d))));
    // Together with the kind letter this forms the npy type, for example 'f' and 4 for float32,
    // the same pair that npyType looks up when loading.
    entry.wordSize = static_cast<unsigned>(sizeOf(item.type));
    entry.bytes = item.bytes;
    entries.push_back(std::move(entry));
  }
  // Runs once every item has been converted, so an unsupported type aborts before anything is
  // written.
  cnpy::npz_save(fileName, entries);
}

}  // namespace io
}  // namespace tavrin
