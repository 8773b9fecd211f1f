/*
 * Moves values in and out of a tensor's memory and renders them as text. The element type is known
 * only at run time, so the untyped entry points switch on type_ and hand over to a template for
 * the matching host type. Single-element reads and fills convert between types through
 * convertValue, while whole-range copies demand an exact type match and use memcpy. Element reads,
 * fills and range copies touch memory just when onCpu() holds; on another device they run their
 * checks and leave the data alone.
 */
#include "tavrin/tensors/tensor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <limits>
#include <sstream>
#include <type_traits>

#include "tavrin/common/io_item.h"
#include "tavrin/common/logging.h"

namespace tavrin {

namespace {

// Truncation toward zero; values outside the intermediate's range (and NaN) give its lowest value,
// as the processor's own conversion does, instead of undefined behaviour.
std::int32_t truncateToInt32(double v) {
  // The lower bound lies one below the smallest int32 and is exclusive because the fraction is
  // dropped: -2147483648.5 still truncates to -2147483648. NaN fails the comparisons and takes the
  // fallback.
  return (v > -2147483649.0 && v < 2147483648.0) ? static_cast<std::int32_t>(v)
                                                 : std::numeric_limits<std::int32_t>::min();
}
std::int64_t truncateToInt64(double v) {
  // Here the lower bound is inclusive: doubles of this size have no fractional part, so nothing
  // below -2^63 could truncate into range.
  return (v >= -9223372036854775808.0 && v < 9223372036854775808.0) ? static_cast<std::int64_t>(v)
                                                                    : std::numeric_limits<std::int64_t>::min();
}

// One value of host type U as host type T: integers wrap, integers to floats round to nearest,
// floats to integers truncate through a 32- or 64-bit intermediate.
template <typename T, typename U>
T convertValue(U u) {
  if constexpr(std::is_same_v<T, U>) {
    return u;
  } else if constexpr(std::is_integral_v<U> || std::is_floating_point_v<T>) {
    // Integer to narrower integer keeps the low bits, so int32 300 becomes int8 44.
    return static_cast<T>(u);
  } else if constexpr(std::is_same_v<T, std::int64_t>) {
    return truncateToInt64(u);
  } else if constexpr(std::is_same_v<T, std::uint32_t>) {
    // The 64-bit intermediate covers the whole uint32 range, which int32 could not: 3e9 survives,
    // and -1.0 wraps to 4294967295.
    return static_cast<std::uint32_t>(truncateToInt64(u));
  } else if constexpr(std::is_same_v<T, std::uint64_t>) {
    const double two63 = 9223372036854775808.0;
    const double d = u;
    if(d < two63)
      return static_cast<std::uint64_t>(truncateToInt64(d));
    // Values from 2^63 up do not fit int64, so 2^63 is taken off before truncation and added back
    // as an integer. For 1e19 the remainder is 776627963145224192, and the sum is
    // 10000000000000000000 again.
    return static_cast<std::uint64_t>(truncateToInt64(d - two63)) + (std::uint64_t(1) << 63);
  } else {
    // Narrow types go through int32 and then wrap: 300.7 gives 300, which as uint8 is 44.
    return static_cast<T>(truncateToInt32(u));
  }
}

}  // namespace

// Returns element i converted to T. When T is not the stored type, the switch calls get again with
// the stored type, so the recursion is one level deep and the range check in the matching branch
// covers both routes. Off the CPU an in-range read gives zero.
template <typename T>
T TensorBase::get(std::size_t i) {
  if(type_ == typeId<T>()) {
    // Indices come from search results and attention positions: one past the end would read
    // outside the tensor's memory.
    ABORT_IF(i >= size(), "Element {} is out of range for a tensor of {} elements", i, size());
    T result{};
    if(onCpu())
      std::memcpy(&result, static_cast<const char*>(data()) + i * sizeof(T), sizeof(T));
    return result;
  }
  switch(type_) {
    case ElementType::int8:
      return convertValue<T>(get<std::int8_t>(i));
    case ElementType::int16:
      return convertValue<T>(get<std::int16_t>(i));
    case ElementType::int32:
      return convertValue<T>(get<std::int32_t>(i));
    case ElementType::int64:
      return convertValue<T>(get<std::int64_t>(i));
    case ElementType::uint8:
      return convertValue<T>(get<std::uint8_t>(i));
    case ElementType::uint16:
      return convertValue<T>(get<std::uint16_t>(i));
    case ElementType::uint32:
      return convertValue<T>(get<std::uint32_t>(i));
    case ElementType::uint64:
      return convertValue<T>(get<std::uint64_t>(i));
    case ElementType::float32:
      return convertValue<T>(get<float>(i));
    case ElementType::float64:
      return convertValue<T>(get<double>(i));
    case ElementType::float16:
      ABORT("Broken type {}", type_);
    default:
      ABORT("Unknown type {}", type_);
  }
}

// Copies the whole tensor without conversion, so T must be the stored type. The vector is resized
// to the element count; an empty one skips memcpy because its data pointer may be null.
template <typename T>
void TensorBase::get(std::vector<T>& v) {
  matchOrAbort<T>(type_);
  v.resize(size());
  if(onCpu() && !v.empty())
    std::memcpy(static_cast<void*>(v.data()), data(), v.size() * sizeof(T));
}

template <typename T>
T TensorBase::scalar() {
  // Only the element count matters, not the rank: shape {1, 1} passes, and an empty tensor aborts
  // just as one with several elements does.
  ABORT_IF(size() != 1, "Tensor is not a scalar");
  return get<T>(0);
}

// Reads in the stored type and then casts to float, so integers beyond 2^24 may be rounded:
// 16777217 comes back as 16777216.
float TensorBase::scalar() {
  switch(type_) {
    case ElementType::float32:
      return scalar<float>();
    case ElementType::float64:
      return static_cast<float>(scalar<double>());
    case ElementType::int8:
      return static_cast<float>(scalar<std::int8_t>());
    case ElementType::int16:
      return static_cast<float>(scalar<std::int16_t>());
    case ElementType::int32:
      return static_cast<float>(scalar<std::int32_t>());
    case ElementType::int64:
      return static_cast<float>(scalar<std::int64_t>());
    case ElementType::uint8:
      return static_cast<float>(scalar<std::uint8_t>());
    case ElementType::uint16:
      return static_cast<float>(scalar<std::uint16_t>());
    case ElementType::uint32:
      return static_cast<float>(scalar<std::uint32_t>());
    case ElementType::uint64:
      return static_cast<float>(scalar<std::uint64_t>());
    case ElementType::float16:
      ABORT("Broken type {}", type_);
    default:
      ABORT("Unknown type {}", type_);
  }
}

// The template bodies live in this source file, so a type that other files read with has to be
// instantiated here or linking fails. float16 gets just the vector read, which copies without
// converting.
#define TAVRIN_TENSOR_READS(T)                       \
  template T TensorBase::get<T>(std::size_t);        \
  template void TensorBase::get<T>(std::vector<T>&); \
  template T TensorBase::scalar<T>();
TAVRIN_TENSOR_READS(std::int8_t)
TAVRIN_TENSOR_READS(std::int16_t)
TAVRIN_TENSOR_READS(std::int32_t)
TAVRIN_TENSOR_READS(std::int64_t)
TAVRIN_TENSOR_READS(std::uint8_t)
TAVRIN_TENSOR_READS(std::uint16_t)
TAVRIN_TENSOR_READS(std::uint32_t)
TAVRIN_TENSOR_READS(std::uint64_t)
TAVRIN_TENSOR_READS(float)
TAVRIN_TENSOR_READS(double)
#undef TAVRIN_TENSOR_READS
template void TensorBase::get<float16>(std::vector<float16>&);

// Fills the tensor with one value. On a type mismatch the value is converted once and setValue is
// called again with the stored type, which then takes the first branch. Setting 3.7 on an int32
// tensor therefore fills it with 3.
template <typename T>
void TensorBase::setValue(T value) {
  if(type_ == typeId<T>()) {
    if(onCpu())
      std::fill_n(data<T>(), size(), value);
    return;
  }
  switch(type_) {
    case ElementType::int8:
      return setValue(convertValue<std::int8_t>(value));
    case ElementType::int16:
      return setValue(convertValue<std::int16_t>(value));
    case ElementType::int32:
      return setValue(convertValue<std::int32_t>(value));
    case ElementType::int64:
      return setValue(convertValue<std::int64_t>(value));
    case ElementType::uint8:
      return setValue(convertValue<std::uint8_t>(value));
    case ElementType::uint16:
      return setValue(convertValue<std::uint16_t>(value));
    case ElementType::uint32:
      return setValue(convertValue<std::uint32_t>(value));
    case ElementType::uint64:
      return setValue(convertValue<std::uint64_t>(value));
    case ElementType::float32:
      return setValue(convertValue<float>(value));
    case ElementType::float64:
      return setValue(convertValue<double>(value));
    case ElementType::float16:
      ABORT("Broken type {}", type_);
    default:
      ABORT("Unknown type {}", type_);
  }
}

// The scalar overloads share setValue, so the argument's type need not match the tensor's, unlike
// the pointer-range overloads further down.
void TensorBase::set(std::int8_t value) {
  setValue(value);
}
void TensorBase::set(std::int16_t value) {
  setValue(value);
}
void TensorBase::set(std::int32_t value) {
  setValue(value);
}
void TensorBase::set(std::int64_t value) {
  setValue(value);
}
void TensorBase::set(std::uint8_t value) {
  setValue(value);
}
void TensorBase::set(std::uint16_t value) {
  setValue(value);
}
void TensorBase::set(std::uint32_t value) {
  setValue(value);
}
void TensorBase::set(std::uint64_t value) {
  setValue(value);
}
void TensorBase::set(float value) {
  setValue(value);
}
void TensorBase::set(double value) {
  setValue(value);
}

// Replaces the whole contents from [first, last). The range must hold exactly as many elements as
// the shape, so partial writes are refused, and T must be the stored type.
template <typename T>
void TensorBase::setRange(const T* first, const T* last) {
  const std::size_t count = static_cast<std::size_t>(last - first);
  ABORT_IF(static_cast<std::int64_t>(count) != static_cast<std::int64_t>(shape_.elements()),
           "Vector size ({}) and underlying shape ({}, {}) do not match", count, shape_, memory_->size());
  matchOrAbort<T>(type_);
  if(onCpu() && count > 0)
    std::memcpy(data(), static_cast<const void*>(first), count * sizeof(T));
}

void TensorBase::set(const float* first, const float* last) {
  setRange(first, last);
}
void TensorBase::set(const float16* first, const float16* last) {
  setRange(first, last);
}
void TensorBase::set(const std::uint32_t* first, const std::uint32_t* last) {
  setRange(first, last);
}

// Loads an item of the same type and shape. The size limit is the memory piece, not the element
// count, so an item may carry trailing bytes beyond its elements; if it holds fewer bytes than the
// piece, the remainder keeps its old content.
void TensorBase::set(const io::Item& item) {
  ABORT_IF(type_ != item.type, "Tensor type {} and item type {} do not match", type_, item.type);
  ABORT_IF(shape_ != item.shape, "Tensor shape {} and item shape {} do not match", shape_, item.shape);
  ABORT_IF(item.bytes.size() > memory_->size(), "Item data size {} too large for memory {}", item.bytes.size(),
           memory_->size());
  if(!item.bytes.empty())
    std::memcpy(data(), item.bytes.data(), item.bytes.size());
}

// Writes values[i] to flat position indices[i] and leaves the other elements as they were. Surplus
// values are ignored, and for a repeated index the last value wins: indices {2, 2} with values {5,
// 7} leave 7 at position 2.
void TensorBase::setSparse(const std::vector<std::size_t>& indices, const std::vector<float>& values) {
  matchOrAbort<float>(type_);
  // The positions come from initialiser arguments: checked, so a bad one cannot write past the data.
  ABORT_IF(values.size() < indices.size(), "Sparse values ({}) are fewer than indices ({})", values.size(),
           indices.size());
  const std::size_t n = size();
  // All indices are checked before the first write, so a bad one is caught while the tensor is
  // still unchanged. The checks run on every device.
  for(std::size_t index : indices)
    ABORT_IF(index >= n, "Sparse index {} out of range for tensor of {} elements", index, n);
  if(!onCpu())
    return;
  float* out = data<float>();
  for(std::size_t i = 0; i < indices.size(); ++i)
    out[indices[i]] = values[i];
}

// Picks the typed copy from this tensor's own type; the source's type is compared there.
void TensorBase::copyFrom(TensorPtr source) {
  switch(type_) {
    case ElementType::int8:
      return copyFrom<std::int8_t>(source);
    case ElementType::int16:
      return copyFrom<std::int16_t>(source);
    case ElementType::int32:
      return copyFrom<std::int32_t>(source);
    case ElementType::int64:
      return copyFrom<std::int64_t>(source);
    case ElementType::uint8:
      return copyFrom<std::uint8_t>(source);
    case ElementType::uint16:
      return copyFrom<std::uint16_t>(source);
    case ElementType::uint32:
      return copyFrom<std::uint32_t>(source);
    case ElementType::uint64:
      return copyFrom<std::uint64_t>(source);
    case ElementType::float32:
      return copyFrom<float>(source);
    case ElementType::float64:
      return copyFrom<double>(source);
    case ElementType::float16:
      ABORT("Broken type {}", type_);
    default:
      ABORT("Unknown type {}", type_);
  }
}

// Repeats the type check against T because the instantiations below let other files call this
// version directly, without the switch above. Shapes must be equal, not just element counts: {2,
// 3} into {3, 2} aborts.
template <typename T>
void TensorBase::copyFrom(TensorPtr source) {
  ABORT_IF(source->shape() != shape_, "Can only copy tensors with equal shapes ({} != {})", source->shape(), shape_);
  ABORT_IF(source->type() != type_, "Can only copy tensors with equal types ({} != {})", source->type(), type_);
  matchOrAbort<T>(type_);
  if(source->getDeviceId().type == DeviceType::cpu && onCpu() && source->size() > 0)
    std::memcpy(data(), source->data(), source->size() * sizeof(T));
}

template void TensorBase::copyFrom<std::int8_t>(TensorPtr);
template void TensorBase::copyFrom<std::int16_t>(TensorPtr);
template void TensorBase::copyFrom<std::int32_t>(TensorPtr);
template void TensorBase::copyFrom<std::int64_t>(TensorPtr);
template void TensorBase::copyFrom<std::uint8_t>(TensorPtr);
template void TensorBase::copyFrom<std::uint16_t>(TensorPtr);
template void TensorBase::copyFrom<std::uint32_t>(TensorPtr);
template void TensorBase::copyFrom<std::uint64_t>(TensorPtr);
template void TensorBase::copyFrom<float>(TensorPtr);
template void TensorBase::copyFrom<double>(TensorPtr);

// Overwrites the item's description and bytes with this tensor's. The item gets its own copy, so
// later changes to the tensor do not reach it.
void TensorBase::fillItem(io::Item& item, const std::string& name) {
  item.name = name;
  item.shape = shape_;
  item.type = type_;
  // The item now owns its bytes; a mapped item would otherwise still read its old memory.
  item.mapped = false;
  item.ptr = nullptr;
  // Sized by the memory piece rather than by the elements, matching the limit in set(item), so the
  // result can be loaded into a tensor of equal type, shape and piece size.
  item.bytes.resize(memory_->size());
  if(!item.bytes.empty())
    std::memcpy(item.bytes.data(), data(), item.bytes.size());
}

namespace {

// The value of one element in the statistics, and as it is written.
template <typename T>
double statValue(T v) {
  if constexpr(std::is_same_v<T, float16>)
    return static_cast<double>(static_cast<float>(v));
  else
    return static_cast<double>(v);
}

// Integers are widened before printing because a stream writes int8 and uint8 as characters: the
// value 65 would come out as the letter A.
template <typename T>
void writeElement(std::ostream& out, T v) {
  if constexpr(std::is_same_v<T, float16> || std::is_floating_point_v<T>)
    out << statValue(v);
  else if constexpr(std::is_signed_v<T>)
    out << static_cast<std::int64_t>(v);
  else
    out << static_cast<std::uint64_t>(v);
}

}  // namespace

// Writes a header line, a statistics line over all elements, then the elements in nested brackets
// with the middle of long axes left out. T must be the stored type, which debug ensures.
template <typename T>
std::string TensorBase::debugAs() {
  constexpr int kEnd = 5;          // positions shown at each end of an axis
  // Has to stay twice kEnd: at length 10 the two ends just meet, and at 11 position 5 is the first
  // to be hidden.
  constexpr int kElideAbove = 10;  // axes longer than this are elided
  std::vector<T> values;
  get(values);

  std::stringstream out;
  out << shape_.toString() << " type=" << type_ << " device=" << getDeviceId()
      << " ptr=" << reinterpret_cast<std::uintptr_t>(memory_->data()) << " bytes=" << memory_->size() << std::endl;

  const bool floating = std::is_same_v<T, float16> || std::is_floating_point_v<T>;
  // The precision also governs the statistics, which are doubles even for integer tensors: the
  // integers 1 and 1 have norm 1.41, printed as 1.
  out << std::fixed << std::setprecision(floating ? 8 : 0) << std::setfill(' ');

  // Starting from the opposite extremes lets the first ordinary value replace both; an empty
  // tensor prints these starting values. NaN loses both comparisons, so it leaves min and max
  // alone but turns the norm into NaN.
  double maxv = std::numeric_limits<double>::lowest();
  double minv = std::numeric_limits<double>::max();
  double sum = 0;
  for(const T& v : values) {
    double x = statValue(v);
    if(maxv < x)
      maxv = x;
    if(x < minv)
      minv = x;
    sum += x * x;
  }
  out << "min: " << minv << " max: " << maxv << " l2-norm: " << std::sqrt(sum) << std::endl;

  const int r = static_cast<int>(shape_.size());
  std::vector<int> c;
  // A shape without dimensions has no rows to write.
  for(std::size_t i = 0; r > 0 && i < values.size(); ++i) {
    // Turns the flat index into one coordinate per axis; the bracket and elision logic below works
    // from these coordinates alone.
    shape_.dims(static_cast<int>(i), c);
    bool shown = true;
    // An element is shown only if it lies near an end of every axis. On an axis of 12, positions 0
    // to 4 and 7 to 11 pass. The first and last positions pass on any axis, so rows that are shown
    // still get their brackets.
    for(int k = 0; k < r; ++k)
      if(!(c[k] < kEnd || c[k] >= shape_[k] - kEnd))
        shown = false;
    if(!shown)
      continue;

    // A row begins. An axis opens a bracket when its own and all inner coordinates are zero,
    // otherwise a space keeps the columns aligned. For shape {2, 3} the first row starts with two
    // brackets, the second with a space and one bracket.
    if(c[r - 1] == 0) {
      for(int k = 0; k < r; ++k) {
        bool innerZero = true;
        for(int j = k; j < r; ++j)
          innerZero = innerZero && c[j] == 0;
        out << (innerZero ? "[" : " ");
      }
      out << " ";
    }
    // The width lasts for a single insertion, and writeElement makes exactly one.
    out << std::setw(12);
    writeElement(out, values[i]);
    out << " ";
    // A row ends. Brackets close from the innermost axis outward until one is not at its last
    // position: for shape {2, 3}, one after (0, 2) and two after (1, 2).
    if(c[r - 1] + 1 == shape_[r - 1]) {
      for(int k = r - 1; k >= 0 && c[k] + 1 == shape_[k]; --k)
        out << "]";
      out << std::endl;
    }
    // The mark for hidden positions of axis k may follow only once its fifth position is fully
    // written, so every axis inside k must be at its end. Shape {20, 3} gets it after element (4,
    // 2), on a line of its own; on the last axis it stays within the row.
    for(int k = r - 1; k >= 0; --k) {
      bool innerAtEnd = true;
      for(int j = k + 1; j < r; ++j)
        innerAtEnd = innerAtEnd && c[j] + 1 == shape_[j];
      if(!innerAtEnd)
        break;
      if(c[k] == kEnd - 1 && shape_[k] > kElideAbove) {
        if(k < r - 1)
          out << std::string(static_cast<std::size_t>(k + 1), ' ');
        out << "... ";
        if(k < r - 1)
          out << std::endl;
        break;
      }
    }
  }
  out << std::endl;
  return out.str();
}

// Unlike the element reads, fills and copyFrom, this accepts float16, since debugAs needs only the
// vector read and statValue.
std::string TensorBase::debug() {
  switch(type_) {
    case ElementType::int8:
      return debugAs<std::int8_t>();
    case ElementType::int16:
      return debugAs<std::int16_t>();
    case ElementType::int32:
      return debugAs<std::int32_t>();
    case ElementType::int64:
      return debugAs<std::int64_t>();
    case ElementType::uint8:
      return debugAs<std::uint8_t>();
    case ElementType::uint16:
      return debugAs<std::uint16_t>();
    case ElementType::uint32:
      return debugAs<std::uint32_t>();
    case ElementType::uint64:
      return debugAs<std::uint64_t>();
    case ElementType::float16:
      return debugAs<float16>();
    case ElementType::float32:
      return debugAs<float>();
    case ElementType::float64:
      return debugAs<double>();
    default:
      ABORT("Unknown type {}", type_);
  }
}

}  // namespace tavrin
