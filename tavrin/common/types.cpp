/*
 * Answers questions about element types from their numeric codes and does half-precision
 * arithmetic in software. Size and class tests mask bits of the code itself, while names and
 * validity checks scan one table, so a new type needs a row there to be printed, parsed or
 * recognised. Half conversions work on raw bit patterns; comparison and addition widen their
 * operands with the same conversion, and addition narrows its result through the float
 * constructor. Apart from that constant table nothing is shared between calls.
 */
#include "tavrin/common/types.h"

#include <cmath>
#include <cstring>
#include <ostream>

#include "tavrin/common/logging.h"
#include "tavrin/common/shape.h"

namespace tavrin {

namespace {

// Names in the order that parsing compares them.
const std::pair<const char*, ElementType> kTypes[] = {
    {"int8", ElementType::int8},
    {"int16", ElementType::int16},
    {"int32", ElementType::int32},
    {"int64", ElementType::int64},
    {"uint8", ElementType::uint8},
    {"uint16", ElementType::uint16},
    {"uint32", ElementType::uint32},
    {"uint64", ElementType::uint64},
    {"float16", ElementType::float16},
    {"float32", ElementType::float32},
    {"float64", ElementType::float64},
    {"packed16", ElementType::packed16},
    {"packed8avx2", ElementType::packed8avx2},
    {"packed8avx512", ElementType::packed8avx512},
    {"ridgemul8", ElementType::ridgemul8},
    {"ridgemul16", ElementType::ridgemul16},
};

// Copying the bytes reads the representation without breaking the aliasing rules, as a pointer
// cast would.
std::uint32_t floatBits(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

float bitsFloat(std::uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

}  // namespace

std::size_t sizeOf(ElementType type) {
  return static_cast<std::size_t>(static_cast<std::uint64_t>(type) & static_cast<std::uint64_t>(TypeClass::sizeMask));
}

std::uint64_t hasClass(ElementType type, TypeClass mask) {
  // With a mask of several bits, a nonzero result means that at least one matches, not all of
  // them.
  return static_cast<std::uint64_t>(type) & static_cast<std::uint64_t>(mask);
}

bool isRidgemul(ElementType type) {
  return hasClass(type, TypeClass::ridgemul) != 0;
}

std::uint64_t requiredBytes(const Shape& shape, ElementType type) {
  // The count is the 32-bit product from elements(), sign-extended before the multiplication. A
  // 2x3 shape of ridgemul8 needs 6 * 1 + 4 = 10 bytes.
  std::uint64_t bytes = static_cast<std::uint64_t>(static_cast<std::int64_t>(shape.elements())) * sizeOf(type);
  return isRidgemul(type) ? bytes + sizeof(float) : bytes;
}

bool isKnownType(std::uint64_t code) {
  for(const auto& entry : kTypes)
    if(static_cast<std::uint64_t>(entry.second) == code)
      return true;
  return false;
}

std::string typeName(ElementType type) {
  for(const auto& entry : kTypes)
    if(entry.second == type)
      return entry.first;
  return "";
}

ElementType typeFromString(const std::string& name) {
  for(const auto& entry : kTypes)
    if(name == entry.first)
      return entry.second;
  ABORT("Unknown type {}", name);
}

std::ostream& operator<<(std::ostream& out, ElementType type) {
  return out << typeName(type);
}

// Splits the float into sign, exponent and mantissa and picks the half encoding by the unbiased
// exponent e. The branch order matters: the exponent fields 0 and 255 are special and must be
// handled before e is used as a number.
float16::float16(float value) {
  const std::uint32_t u = floatBits(value);
  const std::uint16_t sign = static_cast<std::uint16_t>((u >> 16) & 0x8000);
  const std::uint32_t exponentField = (u >> 23) & 0xff;
  const std::uint32_t mantissa = u & 0x7fffff;
  const int e = static_cast<int>(exponentField) - 127;
  if(exponentField == 0) {
    bits = sign;  // zero and every float subnormal
  } else if(exponentField == 255) {
    bits = static_cast<std::uint16_t>(sign | (mantissa == 0 ? 0x7c00 : 0x7c01));
  } else if(e < -24) {
    bits = sign;
  } else if(e <= -15) {
    // Half subnormal: the implicit 1 lands on mantissa bit e + 24, truncated below.
    const std::uint32_t full = mantissa | 0x800000;
    // For 2^-15, e is -15, so 0x800000 shifts right by 14 to 0x200, and 512 x 2^-24 is 2^-15
    // again.
    bits = static_cast<std::uint16_t>(sign | (full >> (23 - (e + 24))));
  } else if(e > 15) {
    // Reached from 65536 upward; 65535 still has e = 15 and truncates to 65504 below.
    bits = static_cast<std::uint16_t>(sign | 0x7c00);
  } else {
    // 1.5 has e = 0 and mantissa 0x400000, giving 0x3c00 | 0x200 = 0x3e00.
    bits = static_cast<std::uint16_t>(sign | ((e + 15) << 10) | (mantissa >> 13));
  }
}

float16::operator float() const {
  const std::uint32_t sign = static_cast<std::uint32_t>(bits & 0x8000) << 16;
  const std::uint32_t x = (bits >> 10) & 0x1f;
  const std::uint32_t m = bits & 0x3ff;
  if(x == 0) {
    const float magnitude = static_cast<float>(m) * 5.9604644775390625e-8f;  // m x 2^-24, exact
    // Negating, rather than multiplying by a sign, keeps -0.
    return sign ? -magnitude : magnitude;
  }
  if(x == 31)
    return bitsFloat(sign | 0x7f800000 | (m != 0 ? 1 : 0));
  // 112 is the difference of the exponent biases, 127 - 15.
  return bitsFloat(sign | ((x + 112) << 23) | (m << 13));
}

namespace {

bool isNaN16(float16 h) {
  return (h.bits & 0x7c00) == 0x7c00 && (h.bits & 0x3ff) != 0;
}

bool isInf16(float16 h) {
  return (h.bits & 0x7fff) == 0x7c00;
}

}  // namespace

bool float16Less(float16 a, float16 b) {
  if(isNaN16(a) || isNaN16(b))
    return false;
  // Both zeros compare equal, so neither is less than the other.
  return static_cast<float>(a) < static_cast<float>(b);
}

float16 float16AddTruncated(float16 a, float16 b) {
  if(isNaN16(a) || isNaN16(b))
    return float16::fromBits(0x7c01);
  // An infinity keeps its own sign against a finite value; opposite infinities have no sum.
  if(isInf16(a) && isInf16(b) && a.bits != b.bits)
    return float16::fromBits(0x7c01);
  // Two infinities that get here have the same sign, so returning either is right.
  if(isInf16(a))
    return a;
  if(isInf16(b))
    return b;
  // Two halves differ by at most 40 binary places, so their sum is exact in double.
  const double sum = static_cast<double>(static_cast<float>(a)) + static_cast<double>(static_cast<float>(b));
  if(sum == 0.0)
    return float16::fromBits(0);
  const double magnitude = std::fabs(sum);
  int exponent = 0;
  std::frexp(magnitude, &exponent);  // magnitude in [2^(exponent-1), 2^exponent)
  // 11 significant bits for normal halves, a fixed step of 2^-24 below 2^-14.
  const int ulpExponent = exponent - 1 >= -14 ? exponent - 11 : -24;
  // Scales so that one half step becomes 1, drops the fraction and scales back. For 1 + 2^-11 the
  // step is 2^-10: 1024.5 becomes 1024, hence 1.
  const double truncated = std::ldexp(std::floor(std::ldexp(magnitude, -ulpExponent)), ulpExponent);
  const std::uint16_t sign = sum < 0.0 ? 0x8000 : 0;
  // A sum of 65520 was already truncated to 65504 and stays finite; 65536 is the first to become
  // infinite.
  if(truncated > 65504.0)
    return float16::fromBits(static_cast<std::uint16_t>(sign | 0x7c00));
  float16 result(static_cast<float>(truncated));  // exact: the value sits on the half grid
  result.bits = static_cast<std::uint16_t>(result.bits | sign);
  return result;
}

std::ostream& operator<<(std::ostream& out, DeviceId device) {
  return out << (device.type == DeviceType::gpu ? "gpu" : "cpu") << device.no;
}

void matchOrAbort(ElementType requested, ElementType given) {
  ABORT_IF(requested != given, "Requested type ({}) and underlying type ({}) do not match", requested, given);
}

}  // namespace tavrin
