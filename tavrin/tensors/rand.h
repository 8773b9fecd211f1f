#pragma once

#include <cstdint>
#include <memory>
#include <random>

#include "tavrin/common/intrusive_ptr.h"
#include "tavrin/common/types.h"

namespace tavrin {

class TensorBase;
typedef IntrusivePtr<TensorBase> TensorPtr;

/// Fills float32 tensors with random numbers from one seeded stream. Single-thread object.
class RandomGenerator {
public:
  explicit RandomGenerator(std::uint64_t seed) : seed_(seed) {}
  virtual ~RandomGenerator() = default;
  /// Every element becomes a uniform value between a and b (b itself can come out).
  virtual void uniform(TensorPtr tensor, float a, float b) = 0;
  /// Every element becomes a normal value of that mean and standard deviation.
  virtual void normal(TensorPtr tensor, float mean, float stddev) = 0;

protected:
  std::uint64_t seed_;
};

/// The CPU generator: a 32-bit Mersenne twister seeded with the low 32 bits of the seed; fills
/// continue one stream.
class StdlibRandomGenerator : public RandomGenerator {
public:
  explicit StdlibRandomGenerator(std::uint64_t seed)
      : RandomGenerator(seed), engine_(static_cast<std::uint32_t>(seed)) {}
  void uniform(TensorPtr tensor, float a, float b) override;
  void normal(TensorPtr tensor, float mean, float stddev) override;

private:
  float canonical() { return static_cast<float>(engine_()) / 4294967296.f; }
  void check(const TensorPtr& tensor) const;

  std::mt19937 engine_;
};

/// The generator of a device; fatal check for any device but the CPU.
std::shared_ptr<RandomGenerator> createRandomGenerator(std::uint64_t seed, DeviceId deviceId);

}  // namespace tavrin
