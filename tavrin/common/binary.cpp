/*
 * Reads and writes the binary model image, laid out as version, item count, headers, all names,
 * all shapes, padding length, padding and then the data blocks. loadItems walks it in that order
 * with a Cursor and converts ridgemul data on the way: embeddings become float32, other weights
 * get the processor's layout. loadItemsFromFile supplies the image from disk, and saveItems writes
 * the same order, so a change to the layout has to be made on both sides.
 */
#include "tavrin/common/binary.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "ridgemul/ridgemul.h"
#include "tavrin/common/file_stream.h"
#include "tavrin/common/logging.h"
#include "tavrin/pathie/path.h"
#include "tavrin/tensors/device.h"

namespace tavrin {
namespace io {
namespace binary {

namespace {

constexpr std::uint64_t kVersion = 1;
// The data block starts at a multiple of this offset in the image; loadItemsFromFile also aligns
// its buffer to it, so that start is aligned in memory too.
constexpr std::size_t kDataAlignment = 256;

// Reads an image front to back; every read is checked against the bytes left.
class Cursor {
public:
  Cursor(const char* base, std::size_t length, const std::string& source)
      : base_(base), length_(length), source_(source) {}

  std::size_t offset() const { return offset_; }
  std::size_t left() const { return length_ - offset_; }

  // Compares against the bytes left instead of adding to the offset, since a huge 64-bit length
  // from the file could wrap the sum. offset_ never passes length_, so left() cannot underflow.
  void need(std::uint64_t bytes, const std::string& what) const {
    ABORT_IF(bytes > left(), "Binary model '{}' is damaged: {} needs {} bytes at offset {}, only {} are left", source_,
             what, bytes, offset_, left());
  }

  // The result points into the image, without a copy and with no promise of alignment.
  const char* take(std::uint64_t bytes, const std::string& what) {
    need(bytes, what);
    const char* at = base_ + offset_;
    offset_ += static_cast<std::size_t>(bytes);
    return at;
  }

  template <typename T>
  T read(const std::string& what) {
    // Copied bytewise because names of arbitrary length come before later fields, which may
    // therefore be misaligned.
    T value;
    std::memcpy(&value, take(sizeof(T), what), sizeof(T));
    return value;
  }

private:
  const char* base_;
  std::size_t length_;
  std::size_t offset_ = 0;
  // Held by reference, so the string must outlive the cursor.
  const std::string& source_;
};

// Scratch memory with the alignment the preparation routines want, from the CPU device.
struct AlignedBuffer {
  // A request for zero bytes becomes one of `alignment` bytes, so the allocator is not asked for
  // an empty block.
  AlignedBuffer(std::size_t alignment, std::size_t bytes)
      : data(static_cast<char*>(cpu::genericMalloc(alignment, bytes == 0 ? alignment : bytes))) {}
  ~AlignedBuffer() { cpu::genericFree(data); }
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  char* data;
};

// The multiplier lies directly behind the values: for 6 int8 values it starts at byte 6, which is
// no float boundary, hence the memcpy.
float readMultiplier(const io::Item& item, const char* data, std::size_t valueBytes) {
  float m;
  std::memcpy(&m, data + valueBytes, sizeof m);
  // Zero, negative, NaN, infinite or denormal multipliers turn the weights into zeros, infinities
  // or NaNs (the reciprocal of a denormal overflows).
  ABORT_IF(!(std::isnormal(m) && m > 0.f), "Item '{}' has an invalid quantisation multiplier {}", item.name, m);
  return m;
}

// Divides each stored integer by the multiplier: with multiplier 64, a stored 32 becomes 0.5. Only
// the bytes are replaced; loadItems sets the item's type to float32 itself.
template <typename T>
void unquantizeEmbedding(io::Item& item, const char* data) {
  const std::size_t n = static_cast<std::size_t>(item.shape.elements());
  const float inverse = 1.f / readMultiplier(item, data, n * sizeof(T));
  std::vector<char> out(n * sizeof(float));
  for(std::size_t i = 0; i < n; ++i) {
    T q;
    std::memcpy(&q, data + i * sizeof(T), sizeof q);
    float v = static_cast<float>(q) * inverse;
    std::memcpy(out.data() + i * sizeof(float), &v, sizeof v);
  }
  item.bytes = std::move(out);
}

// Treats the data as a matrix with the last dimension as columns and all others folded into rows,
// so the last dimension must not be zero. The result keeps the stored size: the rearranged values,
// then the multiplier.
template <typename T, typename Prepare>
void preparePackedWeights(io::Item& item, const char* data, Prepare prepare) {
  const std::size_t n = static_cast<std::size_t>(item.shape.elements());
  const std::size_t valueBytes = n * sizeof(T);
  // Called for its check alone; the returned value is not needed here.
  readMultiplier(item, data, valueBytes);
  const auto cols = static_cast<std::uint32_t>(item.shape.lastDim());
  const auto rows = static_cast<std::uint32_t>(n / cols);
  item.bytes.resize(valueBytes + sizeof(float));
  // Source and destination must both sit on 64-byte boundaries for the direct call. If either does
  // not, the values go through two aligned scratch buffers, at the cost of two extra copies.
  auto aligned = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 64 == 0; };
  if(aligned(item.bytes.data()) && aligned(data)) {
    prepare(reinterpret_cast<const T*>(data), reinterpret_cast<T*>(item.bytes.data()), rows, cols);
  } else {
    AlignedBuffer source(512, valueBytes), prepared(512, valueBytes);
    std::memcpy(source.data, data, valueBytes);
    prepare(reinterpret_cast<const T*>(source.data), reinterpret_cast<T*>(prepared.data), rows, cols);
    std::memcpy(item.bytes.data(), prepared.data, valueBytes);
  }
  std::memcpy(item.bytes.data() + valueBytes, data + valueBytes, sizeof(float));
  // The layout now depends on this processor; the flag makes saveItems refuse the item.
  item.prepared = true;
}

// Checks a ridgemul item's shape before its values are read as a K x N matrix.
void checkRidgemulShape(const io::Item& item, const std::string& source) {
  // The size is tested first, so that dim(-1) is not asked of a shape without dimensions.
  ABORT_IF(item.shape.size() == 0 || item.shape.dim(-1) <= 0, "Binary model '{}': ridgemul item '{}' has shape {}",
           source, item.name, item.shape);
}

// The products need whole register blocks of depth and whole groups of 8 columns. Without a
// kernel (block 0) the preparation itself throws ridgemul::UnsupportedCPU.
void checkPreparable(const io::Item& item, std::uint32_t block, const std::string& source) {
  const int cols = item.shape.dim(-1);
  // Folds the leading dimensions into the depth: shape {2, 32, 16} has 1024 elements and 16
  // columns, so depth 64. With a block of 32 that passes, while {48, 16} fails because 48 is no
  // multiple of 32.
  const int depth = item.shape.elements() / cols;
  ABORT_IF(block != 0 && (depth % block != 0 || cols % 8 != 0),
           "Binary model '{}': ridgemul item '{}' of shape {} cannot be prepared: depth {} must be a multiple of {} "
           "and columns {} of 8",
           source, item.name, item.shape, depth, block, cols);
}

}  // namespace

void unquantizeEmbedding8(io::Item& item, const char* data) {
  unquantizeEmbedding<std::int8_t>(item, data);
}

void unquantizeEmbedding16(io::Item& item, const char* data) {
  unquantizeEmbedding<std::int16_t>(item, data);
}

void preparePackedWeights8(io::Item& item, const char* data) {
  preparePackedWeights<std::int8_t>(item, data, ridgemul::packQuantizedTransposed8);
}

void preparePackedWeights16(io::Item& item, const char* data) {
  preparePackedWeights<std::int16_t>(item, data, ridgemul::packQuantizedTransposed16);
}

void loadItems(const void* current, std::size_t length, std::vector<io::Item>& items, bool /*mapped*/,
               const std::string& source) {
  // A null pointer with length 0 passes here and then fails at the version, which needs 8 bytes.
  ABORT_IF(current == nullptr && length != 0, "Binary model '{}' has no data", source);
  Cursor in(static_cast<const char*>(current), length, source);
  const auto version = in.read<std::uint64_t>("the format version");
  ABORT_IF(version != kVersion, "Binary file versions do not match: {} (file) != {} (expected)", version, kVersion);
  const auto count = in.read<std::uint64_t>("the item count");
  // Bounds the count before memory is allocated for it, and divides so that a huge count cannot
  // overflow a product. A header takes 32 bytes, so 100 bytes left allow at most 3 items.
  ABORT_IF(count > in.left() / sizeof(Header), "Binary model '{}' is damaged: {} item headers do not fit in {} bytes",
           source, count, in.left());
  std::vector<Header> headers(static_cast<std::size_t>(count));
  if(count > 0)
    std::memcpy(headers.data(), in.take(count * sizeof(Header), "the item headers"), count * sizeof(Header));

  // Items are built in a local vector and moved to the caller at the very end, after the last
  // check has passed.
  std::vector<io::Item> out(headers.size());
  // Names of all items come before the first shape, which is why names, shapes and data each have
  // their own loop.
  for(std::size_t i = 0; i < out.size(); ++i) {
    const Header& h = headers[i];
    ABORT_IF(!isKnownType(h.type), "Binary model '{}' is damaged: item {} has the unknown element type code {}", source,
             i, h.type);
    ABORT_IF(h.nameLength == 0, "Binary model '{}' is damaged: item {} has a name length of 0", source, i);
    const char* name = in.take(h.nameLength, fmt::format("the name of item {}", i));
    ABORT_IF(name[h.nameLength - 1] != '\0', "Binary model '{}' is damaged: the name of item {} is not terminated",
             source, i);
    out[i].type = static_cast<ElementType>(h.type);
    // The stored length includes the final zero, so "Wemb" has length 5. strnlen stops at the
    // first zero, so a zero inside the stored bytes shortens the name.
    out[i].name.assign(name, ::strnlen(name, static_cast<std::size_t>(h.nameLength)));
  }
  for(std::size_t i = 0; i < out.size(); ++i) {
    io::Item& item = out[i];
    const std::uint64_t dims = headers[i].shapeLength;
    const std::string what = fmt::format("the shape of item '{}'", item.name);
    ABORT_IF(dims > in.left() / sizeof(std::int32_t),
             "Binary model '{}' is damaged: {} needs {} dimensions, only {} "
             "bytes are left",
             source, what, dims, in.left());
    const char* at = in.take(dims * sizeof(std::int32_t), what);
    item.shape.resize(static_cast<std::size_t>(dims));
    // The running product is checked after each dimension. Both factors then fit in 31 bits, so
    // the 64-bit product cannot overflow. A negative dimension gives -1 and is rejected even after
    // a zero, zero dimensions are accepted, and a shape without dimensions counts as one element.
    std::int64_t elements = 1;
    for(std::size_t d = 0; d < dims; ++d) {
      std::int32_t v;
      std::memcpy(&v, at + d * sizeof v, sizeof v);
      item.shape.set(static_cast<int>(d), v);
      elements = v < 0 ? -1 : elements * v;
      ABORT_IF(elements < 0 || elements > std::numeric_limits<std::int32_t>::max(),
               "Binary model '{}' is damaged: item '{}' has the invalid shape {}", source, item.name, item.shape);
    }
  }
  const auto padding = in.read<std::uint64_t>("the padding length");
  ABORT_IF(padding < 1 || padding > kDataAlignment, "Binary model '{}' is damaged: padding length {} is not 1 to 256",
           source, padding);
  in.take(padding, "the padding");
  // Checks the position in the image, not the memory address.
  ABORT_IF(in.offset() % kDataAlignment != 0, "Binary model '{}' is damaged: the data block starts at offset {}",
           source, in.offset());

  for(std::size_t i = 0; i < out.size(); ++i) {
    io::Item& item = out[i];
    const std::uint64_t dataLength = headers[i].dataLength;
    // Computed from the stored type, before an embedding's type is changed to float32 below. The
    // lengths must match exactly, because the conversions take their element count from the shape
    // and not from dataLength.
    const std::uint64_t expected = requiredBytes(item.shape, item.type);
    ABORT_IF(dataLength != expected,
             "Binary model '{}' is damaged: item '{}' has {} data bytes, its shape {} and type "
             "{} need {}",
             source, item.name, dataLength, item.shape, item.type, expected);
    const char* data = in.take(dataLength, fmt::format("the data of item '{}'", item.name));
    item.mapped = false;
    // Matches "Wemb" anywhere in the name, so "encoder_Wemb" counts as an embedding too.
    const bool embedding = item.name.find("Wemb") != std::string::npos;
    if(item.type == ElementType::ridgemul8 || item.type == ElementType::ridgemul16) {
      // Has to come before checkPreparable and the preparation, which both divide by the last
      // dimension.
      checkRidgemulShape(item, source);
      const bool eight = item.type == ElementType::ridgemul8;
      if(embedding) {
        item.type = ElementType::float32;
        eight ? unquantizeEmbedding8(item, data) : unquantizeEmbedding16(item, data);
      } else if(eight) {
        checkPreparable(item, ridgemul::registerElements8(), source);
        preparePackedWeights8(item, data);
      } else {
        checkPreparable(item, ridgemul::registerElements16(), source);
        preparePackedWeights16(item, data);
      }
    } else {
      item.bytes.assign(data, data + dataLength);
    }
  }
  items = std::move(out);
}

namespace {

// The file's size from the path library, whose errors are no runtime errors and name no file.
std::int32_t modelFileSize(const std::string& fileName) {
  try {
    return Pathie::Path(fileName).fileSize();
  } catch(const Pathie::ErrnoError& e) {
    ABORT_IF(e.errorNumber() == EOVERFLOW, "Binary model '{}' is 2 GiB or larger, which cannot be read", fileName);
    ABORT("Error {} ('{}') opening file '{}'", e.errorNumber(), std::strerror(e.errorNumber()), fileName);
  }
}

}  // namespace

void loadItemsFromFile(const std::string& fileName, std::vector<io::Item>& items) {
  // The size arrives as a 32-bit integer, which is where the 2 GiB limit comes from.
  const std::int32_t size = modelFileSize(fileName);
  // Aligned like the service's buffers, so that prepared weights need no scratch copies.
  std::unique_ptr<char, decltype(&cpu::genericFree)> buffer(
      static_cast<char*>(
          cpu::genericMalloc(kDataAlignment, (static_cast<std::size_t>(size) / kDataAlignment + 1) * kDataAlignment)),
      &cpu::genericFree);
  std::memset(buffer.get(), 0, static_cast<std::size_t>(size));
  std::FILE* file = std::fopen(fileName.c_str(), "rb");
  if(file == nullptr) {
    int error = errno;
    ABORT("Error {} ('{}') opening file '{}'", error, std::strerror(error), fileName);
  }
  // Cleared so that a short read without a system error, such as a file that shrank after its size
  // was taken, does not report a stale code. The value is saved before fclose, which may change
  // errno.
  errno = 0;
  std::size_t got = std::fread(buffer.get(), 1, static_cast<std::size_t>(size), file);
  int error = errno;
  std::fclose(file);
  ABORT_IF(got != static_cast<std::size_t>(size), "Error {} ('{}') reading file '{}'", error, std::strerror(error),
           fileName);
  loadItems(buffer.get(), static_cast<std::size_t>(size), items, false, fileName);
}

void saveItems(const std::string& fileName, const std::vector<io::Item>& items) {
  // Every item is checked before the output stream is constructed, so a refused item stops the
  // save before any writing begins.
  for(const auto& item : items) {
    ABORT_IF(item.prepared, "Item '{}' holds ridgemul weights prepared for this processor and cannot be saved",
             item.name);
    ABORT_IF(item.available() != item.size(), "Item '{}' holds {} bytes, its shape {} and type {} need {}", item.name,
             item.available(), item.shape, item.type, item.size());
  }
  io::OutputFileStream out(fileName);
  std::uint64_t written = 0;
  written += out.write(&kVersion);
  std::vector<Header> headers;
  headers.reserve(items.size());
  // The name length counts the terminating zero, which the loader insists on.
  for(const auto& item : items)
    headers.push_back(
        Header{item.name.size() + 1, static_cast<std::uint64_t>(item.type), item.shape.size(), item.available()});
  const std::uint64_t count = headers.size();
  written += out.write(&count);
  if(!headers.empty())
    written += out.write(headers.data(), headers.size());
  for(const auto& item : items)
    written += out.write(item.name.c_str(), item.name.size() + 1);
  for(const auto& item : items)
    for(std::size_t d = 0; d < item.shape.size(); ++d)
      written += out.write(&item.shape.dim(static_cast<int>(d)));
  // The 8 accounts for the padding length field itself. With 300 bytes written, 308 % 256 is 52,
  // so padding is 204 and the data starts at 300 + 8 + 204 = 512. If the field already ends on a
  // boundary, a full 256 bytes follow, so the result stays within the 1 to 256 that loadItems
  // accepts.
  const std::uint64_t padding = kDataAlignment - ((written + 8) % kDataAlignment);
  out.write(&padding);
  const char zero = 0;
  for(std::uint64_t i = 0; i < padding; ++i)
    out.write(&zero);
  for(const auto& item : items)
    if(item.available() > 0)
      out.write(item.data(), item.available());
  out.close();
}

}  // namespace binary
}  // namespace io
}  // namespace tavrin
