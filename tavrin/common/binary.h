#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tavrin/common/io_item.h"

namespace tavrin {
namespace io {
namespace binary {

/// One item's header in the binary model format.
struct Header {
  std::uint64_t nameLength;   // bytes of the name with its terminating zero
  std::uint64_t type;         // ElementType code
  std::uint64_t shapeLength;  // number of dimensions
  std::uint64_t dataLength;   // bytes of the data
};

/// Reads the items of a complete image of `length` bytes into `items`. Every count, name,
/// shape, length and offset is checked against the image first: a damaged image is a fatal
/// check naming `source` (the file name, or a description of the memory) and the item. Items
/// always own copies of their bytes; `mapped` changes nothing. Ridgemul weights come back
/// prepared for this processor, embeddings among them widened to float32.
void loadItems(const void* current, std::size_t length, std::vector<io::Item>& items, bool mapped = false,
               const std::string& source = "memory image");

/// Reads the whole file, then loadItems.
void loadItemsFromFile(const std::string& fileName, std::vector<io::Item>& items);

/// Writes the items in the binary format; fatal check for items whose bytes are prepared
/// ridgemul weights or do not match their shape and type.
void saveItems(const std::string& fileName, const std::vector<io::Item>& items);

/// Fills the item's bytes with the float32 values of stored 8-bit or 16-bit ridgemul data
/// (values times 1 / multiplier). `data` holds the values and the multiplier behind them.
void unquantizeEmbedding8(io::Item& item, const char* data);
void unquantizeEmbedding16(io::Item& item, const char* data);

/// Fills the item's bytes with stored 8-bit or 16-bit ridgemul weights in the layout that this
/// processor's integer products expect, followed by the multiplier.
void preparePackedWeights8(io::Item& item, const char* data);
void preparePackedWeights16(io::Item& item, const char* data);

}  // namespace binary
}  // namespace io
}  // namespace tavrin
