#include "tavrin/common/io.h"

#include <limits>

#include "tavrin/cnpy/cnpy.h"
#include "tavrin/common/binary.h"
#include "tavrin/common/logging.h"

namespace tavrin {
namespace io {

namespace {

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
      longAxes += d > 1 ? 1 : 0;
      elements *= d;
      ABORT_IF(elements > std::numeric_limits<std::int32_t>::max(),
               "npz member '{}' of '{}' has more than 2147483647 elements", name, fileName);
      dims.push_back(static_cast<int>(d));
    }
    // Column-major data read as row-major would be silently transposed weights.
    ABORT_IF(array->fortranOrder && longAxes > 1, "npz member '{}' of '{}' is stored in Fortran order", name, fileName);
    item.shape = dims.size() == 1 ? Shape{1, dims[0]} : Shape(dims);
    item.bytes = std::move(array->bytes);
    loaded.push_back(std::move(item));
  }
  for(auto& item : loaded)
    items.push_back(std::move(item));
}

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
    entry.wordSize = static_cast<unsigned>(sizeOf(item.type));
    entry.bytes = item.bytes;
    entries.push_back(std::move(entry));
  }
  cnpy::npz_save(fileName, entries);
}

}  // namespace io
}  // namespace tavrin
