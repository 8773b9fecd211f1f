#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/common/intrusive_ptr.h"
#include "tavrin/common/shape.h"
#include "tavrin/common/types.h"
#include "tavrin/tensors/backend.h"
#include "tavrin/tensors/memory_piece.h"

namespace tavrin {

namespace io {
struct Item;
}

class TensorBase;
typedef IntrusivePtr<TensorBase> TensorPtr;

/// A typed, shaped view of one memory piece on one device, shared through counted handles
/// (TensorPtr). It reads the piece's address afresh on every access, so it follows when the
/// allocator moves its buffer; dropping a tensor never frees its bytes. Single-thread object:
/// the counts are not atomic.
class TensorBase {
public:
  TensorBase(MemoryPiece::PtrType memory, Shape shape, ElementType type, std::shared_ptr<Backend> backend)
      : memory_(std::move(memory)), shape_(std::move(shape)), type_(type), backend_(std::move(backend)) {}
  virtual ~TensorBase() = default;
  TensorBase(const TensorBase&) = delete;
  TensorBase& operator=(const TensorBase&) = delete;
  // One per node value of every build.
  static void* operator new(std::size_t bytes) { return SmallObjectPool::allocate(bytes); }
  static void operator delete(void* p, std::size_t bytes) noexcept { SmallObjectPool::deallocate(p, bytes); }

  virtual void setMemory(MemoryPiece::PtrType memory) { memory_ = std::move(memory); }
  virtual MemoryPiece::PtrType memory() { return memory_; }
  virtual ElementType type() { return type_; }
  virtual Shape& shape() { return shape_; }
  /// The first byte of the data (the piece's current address).
  virtual void* data() { return memory_->data(); }
  template <typename T>
  T* data() {
    return reinterpret_cast<T*>(data());
  }
  /// The element count: the shape's signed 32-bit product, sign-extended.
  virtual std::size_t size() { return static_cast<std::size_t>(static_cast<std::int64_t>(shape_.elements())); }
  /// The value of a one-element numeric tensor as a float.
  virtual float scalar();

  std::shared_ptr<Backend> getBackend() { return backend_; }
  DeviceId getDeviceId() { return backend_->getDeviceId(); }

  /// Element i converted to T (one of the ten numeric host types); fatal check for float16 and
  /// packed tensors. The index must be below size().
  template <typename T>
  T get(std::size_t i);
  /// Every element into v, which is resized to size(); T must stand for the stored type.
  template <typename T>
  void get(std::vector<T>& v);
  /// Element 0 converted to T; fatal check "Tensor is not a scalar" unless size() is 1.
  template <typename T>
  T scalar();

  /// Sets every element to the value, converted to the stored type.
  void set(std::int8_t value);
  void set(std::int16_t value);
  void set(std::int32_t value);
  void set(std::int64_t value);
  void set(std::uint8_t value);
  void set(std::uint16_t value);
  void set(std::uint32_t value);
  void set(std::uint64_t value);
  void set(float value);
  void set(double value);
  /// Copies exactly size() values, without conversion, into a tensor of the same type.
  void set(const float* first, const float* last);
  void set(const float16* first, const float16* last);
  void set(const std::uint32_t* first, const std::uint32_t* last);
  /// Copies an item of the same type and shape.
  void set(const io::Item& item);
  /// Writes values[i] at float32 element indices[i]; other elements are kept.
  void setSparse(const std::vector<std::size_t>& indices, const std::vector<float>& values);

  /// Copies the bytes of a tensor of the same shape and type.
  void copyFrom(TensorPtr source);
  template <typename T>
  void copyFrom(TensorPtr source);
  /// Copies the tensor, with the whole memory piece, into the item of that name.
  void fillItem(io::Item& item, const std::string& name);

  /// Several lines for a developer: header, statistics and the (elided) elements.
  std::string debug();

private:
  template <typename T>
  void setValue(T value);
  template <typename T>
  void setRange(const T* first, const T* last);
  template <typename T>
  std::string debugAs();
  bool onCpu() { return getDeviceId().type == DeviceType::cpu; }

  MemoryPiece::PtrType memory_;
  Shape shape_;
  ElementType type_;
  std::shared_ptr<Backend> backend_;
  std::uint64_t references_ = 0;

  friend void intrusivePtrAddRef(TensorBase* tensor) { ++tensor->references_; }
  friend void intrusivePtrRelease(TensorBase* tensor) {
    if(--tensor->references_ == 0)
      delete tensor;
  }
  friend std::uint64_t intrusivePtrUseCount(const TensorBase* tensor) { return tensor->references_; }
};

}  // namespace tavrin
