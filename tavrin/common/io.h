#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tavrin/common/io_item.h"

namespace tavrin {
namespace io {

/// True when the name has at least four characters and ends with ".npz" (case-sensitive).
bool hasNpzExtension(const std::string& fileName);
/// The same for ".bin".
bool hasBinExtension(const std::string& fileName);

/// The items of a ".npz" or ".bin" file; any other name is a fatal check.
std::vector<Item> loadItems(const std::string& fileName);

/// The items of a binary-format image of `length` bytes in memory, bounds-checked against it.
/// Items own copies of their bytes whatever `mapped` says.
std::vector<Item> loadItemsFromMemory(const void* ptr, std::size_t length);
std::vector<Item> loadItemsFromMemory(const void* ptr, std::size_t length, bool mapped);

/// The items with their data moved into one read-only block of memory, each item mapped onto its
/// part (256-byte aligned) with the block as owner. Copies of them share that block: inference
/// graphs loading them read the weights in place instead of holding a copy each.
std::vector<Item> shareItems(std::vector<Item> items);

/// Writes the items to a ".npz" or ".bin" file; any other name is a fatal check.
void saveItems(const std::string& fileName, const std::vector<Item>& items);

/// Appends the members of an npz archive as items, in member-name order, each with the element
/// type its header declares. Fatal check for damaged archives and types the engine lacks.
void loadItemsNpz(const std::string& fileName, std::vector<Item>& items);

/// Writes int8, int32, uint32, float32 and float64 items as an npz archive; fatal check for
/// other types. The destination is replaced atomically.
void saveItemsNpz(const std::string& fileName, const std::vector<Item>& items);

}  // namespace io
}  // namespace tavrin
