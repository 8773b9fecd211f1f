#pragma once

#include <fmt/ostream.h>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace tavrin {

class Shape;

/// Class bits of an element type; the low byte (`sizeMask`) is the element size in bytes.
enum class TypeClass : std::uint64_t {
  signedInt = 0x100,
  unsignedInt = 0x200,
  floatingPoint = 0x400,
  packed = 0x800,
  avx2 = 0x1000,
  avx512 = 0x2000,
  ridgemul = 0x4000,
  sizeMask = 0xff,
};

/// The engine's element types. The codes are stored in model files and must never change.
enum class ElementType : std::uint64_t {
  int8 = 0x101,
  int16 = 0x102,
  int32 = 0x104,
  int64 = 0x108,
  uint8 = 0x201,
  uint16 = 0x202,
  uint32 = 0x204,
  uint64 = 0x208,
  float16 = 0x402,
  float32 = 0x404,
  float64 = 0x408,
  packed16 = 0x802,
  packed8avx2 = 0x1801,
  packed8avx512 = 0x2801,
  ridgemul8 = 0x4101,  // ridgemul types are signed integers too
  ridgemul16 = 0x4102,
};

/// Element size in bytes: the code's low byte.
std::size_t sizeOf(ElementType type);
/// The bitwise and of the type's code and the class mask.
std::uint64_t hasClass(ElementType type, TypeClass mask);
bool isRidgemul(ElementType type);
/// Bytes of a Shape's elements, plus the 32-bit multiplier that ends ridgemul data.
std::uint64_t requiredBytes(const Shape& shape, ElementType type);
/// True when the code is one of the element types above.
bool isKnownType(std::uint64_t code);
/// The type's name ("float32"); empty for a code that is no element type.
std::string typeName(ElementType type);
/// The type of that exact name; fatal check "Unknown type {}" otherwise.
ElementType typeFromString(const std::string& name);
std::ostream& operator<<(std::ostream& out, ElementType type);

/// A 16-bit IEEE binary16 value that only stores and converts. From float it truncates (never
/// rounds up); every NaN becomes a NaN with mantissa 1.
struct float16 {
  std::uint16_t bits = 0;

  float16() = default;
  explicit float16(float value);
  /// Exact widening.
  operator float() const;
  static float16 fromBits(std::uint16_t bits) {
    float16 h;
    h.bits = bits;
    return h;
  }
};

/// Float16 order: false when either is NaN, else the numeric order.
bool float16Less(float16 a, float16 b);
/// Float16 sum with its magnitude truncated toward zero (subnormals included); +0 for an exact 0,
/// infinity past 65504; NaN in, or infinities of both signs, give the NaN 0x7C01; one infinity
/// gives itself.
float16 float16AddTruncated(float16 a, float16 b);

/// The element type that stands for a host value type: typeId<float>() is float32.
template <typename T>
constexpr ElementType typeId();
template <>
constexpr ElementType typeId<std::int8_t>() {
  return ElementType::int8;
}
template <>
constexpr ElementType typeId<std::int16_t>() {
  return ElementType::int16;
}
template <>
constexpr ElementType typeId<std::int32_t>() {
  return ElementType::int32;
}
template <>
constexpr ElementType typeId<std::int64_t>() {
  return ElementType::int64;
}
template <>
constexpr ElementType typeId<std::uint8_t>() {
  return ElementType::uint8;
}
template <>
constexpr ElementType typeId<std::uint16_t>() {
  return ElementType::uint16;
}
template <>
constexpr ElementType typeId<std::uint32_t>() {
  return ElementType::uint32;
}
template <>
constexpr ElementType typeId<std::uint64_t>() {
  return ElementType::uint64;
}
template <>
constexpr ElementType typeId<float16>() {
  return ElementType::float16;
}
template <>
constexpr ElementType typeId<float>() {
  return ElementType::float32;
}
template <>
constexpr ElementType typeId<double>() {
  return ElementType::float64;
}

/// The name of the element type that stands for a host value type ("float32" for float).
template <typename T>
std::string typeName() {
  return typeName(typeId<T>());
}

/// Fatal check "Requested type ({}) and underlying type ({}) do not match" unless equal.
void matchOrAbort(ElementType requested, ElementType given);
template <typename T>
void matchOrAbort(ElementType given) {
  matchOrAbort(typeId<T>(), given);
}

enum class DeviceType : std::uint64_t { gpu = 0, cpu = 1 };

/// A device number and kind; the CPU device 0 prints as cpu0.
struct DeviceId {
  std::uint64_t no = 0;
  DeviceType type = DeviceType::cpu;

  bool operator==(const DeviceId& other) const { return no == other.no && type == other.type; }
  bool operator!=(const DeviceId& other) const { return !(*this == other); }
};

std::ostream& operator<<(std::ostream& out, DeviceId device);

}  // namespace tavrin

template <>
struct fmt::formatter<tavrin::ElementType> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<tavrin::DeviceId> : fmt::ostream_formatter {};
