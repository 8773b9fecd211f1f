/*
 * Gives the item tests a scratch directory, whole-file reads and writes in binary mode, and copies
 * between typed values and an item's raw bytes. `makeItem` does not compare the values with the
 * shape, so tests can also build items that contradict themselves.
 */
#pragma once

#include <ftw.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tavrin/common/io_item.h"
#include "tavrin/common/logging.h"
#include "tests/support/capture_stderr.h"
#include "tests/support/fatal.h"

namespace qn::test {

/// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
public:
  TempDir() {
    char name[] = "/tmp/qn-io-XXXXXX";
    path_ = ::mkdtemp(name) ? name : "";
  }
  // FTW_DEPTH visits a directory after its contents, since `remove` fails on one that is not
  // empty; FTW_PHYS removes symbolic links themselves instead of following them.
  ~TempDir() {
    ::nftw(
        path_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

private:
  std::string path_;
};

inline std::string readFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& name, const std::string& content) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

/// An item with the given name, shape, type and the values' bytes.
template <typename T>
tavrin::io::Item makeItem(const std::string& name, tavrin::Shape shape, tavrin::ElementType type,
                          const std::vector<T>& values) {
  tavrin::io::Item item;
  item.name = name;
  item.shape = shape;
  item.type = type;
  // Sized by the values, not the shape: one float with Shape{4} gives 4 bytes, not 16.
  item.bytes.resize(values.size() * sizeof(T));
  if(!values.empty())
    std::memcpy(item.bytes.data(), values.data(), item.bytes.size());
  return item;
}

/// The item's owned bytes read as values of T.
template <typename T>
std::vector<T> valuesOf(const tavrin::io::Item& item) {
  // Integer division drops trailing bytes that do not fill a T: 7 bytes read as float give one
  // value.
  std::vector<T> out(item.bytes.size() / sizeof(T));
  if(!out.empty())
    std::memcpy(out.data(), item.bytes.data(), out.size() * sizeof(T));
  return out;
}

}  // namespace qn::test
