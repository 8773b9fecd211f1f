#pragma once

#include <cstdint>
#include <memory>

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
  explicit StdlibRandomGenerator(std::uint64_t seed);
  ~StdlibRandomGenerator() override;
  void uniform(TensorPtr tensor, float a, float b) override;
  void normal(TensorPtr tensor, float mean, float stddev) override;

private:
  struct Engine;
  float canonical();
  void check(const TensorPtr& tensor) const;

  // Behind a pointer, so that the header stays free of the standard random library.
  std::unique_ptr<Engine> engine_;
};

/// The generator of a device; fatal check for any device but the CPU.
std::shared_ptr<RandomGenerator> createRandomGenerator(std::uint64_t seed, DeviceId deviceId);

}  // namespace tavrin
