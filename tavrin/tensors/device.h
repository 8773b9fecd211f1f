#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tavrin/common/types.h"

namespace tavrin {

/// One contiguous byte buffer of a fixed alignment that can only grow. The allocator over it
/// cuts it into pieces. Single-thread object: a device belongs to one graph.
class Device {
public:
  Device(DeviceId deviceId, std::size_t alignment) : deviceId_(deviceId), alignment_(alignment) {}
  virtual ~Device() = default;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  /// Makes the buffer at least `bytes` long (rounded up to the alignment), keeping its content.
  /// The buffer moves on every successful call.
  virtual void reserve(std::size_t bytes) = 0;
  /// Lets the system take back the whole pages within [offset, offset + bytes) of the buffer,
  /// which stays as it is otherwise; what those pages held is lost. Returns the bytes given back
  /// (none by default).
  virtual std::size_t releasePages(std::size_t /*offset*/, std::size_t /*bytes*/) { return 0; }
  virtual std::uint8_t* data() { return data_; }
  virtual std::size_t size() { return size_; }
  virtual DeviceId getDeviceId() { return deviceId_; }

protected:
  DeviceId deviceId_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t alignment_;
};

/// A new device of the identifier's kind; only the CPU kind exists, any other is a fatal check.
std::shared_ptr<Device> DispatchDevice(DeviceId deviceId, std::size_t alignment = 256);

namespace cpu {

/// The CPU device: its buffer lives in aligned heap memory. Single-thread object.
class Device : public tavrin::Device {
public:
  Device(DeviceId deviceId, std::size_t alignment) : tavrin::Device(deviceId, alignment) {}
  ~Device() override;
  void reserve(std::size_t bytes) override;
  std::size_t releasePages(std::size_t offset, std::size_t bytes) override;
};

/// `bytes` of heap memory starting at a multiple of `alignment` (a power of two); fatal check
/// when the memory cannot be had. Release it with genericFree. Thread-safe.
void* genericMalloc(std::size_t alignment, std::size_t bytes);
/// Releases memory from genericMalloc; null is ignored.
void genericFree(void* ptr);

}  // namespace cpu
}  // namespace tavrin
