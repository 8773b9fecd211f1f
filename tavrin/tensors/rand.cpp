/*
 * Fills CPU tensors with uniform or normal floats drawn from one Mersenne twister held in engine_.
 * Both fills check the tensor first, then turn raw twister outputs into unit floats through
 * canonical. Each draw advances the shared stream, so results depend on the seed and on the order
 * and sizes of earlier fills.
 */
#include "tavrin/tensors/rand.h"

#include <cmath>
#include <random>

#include "tavrin/common/logging.h"
#include "tavrin/tensors/tensor.h"

namespace tavrin {

struct StdlibRandomGenerator::Engine {
  std::mt19937 twister;
};

StdlibRandomGenerator::StdlibRandomGenerator(std::uint64_t seed)
    : RandomGenerator(seed), engine_(new Engine{std::mt19937(static_cast<std::uint32_t>(seed))}) {}

// Defined here, where Engine is complete, because unique_ptr needs the full type to delete it.
StdlibRandomGenerator::~StdlibRandomGenerator() = default;

// One twister output as a float in [0, 1]: the largest outputs round up to 1.
float StdlibRandomGenerator::canonical() {
  return static_cast<float>(engine_->twister()) / 4294967296.f;
}

void StdlibRandomGenerator::check(const TensorPtr& tensor) const {
  matchOrAbort<float>(tensor->type());
  ABORT_IF(tensor->getDeviceId().type != DeviceType::cpu, "StdlibRandomGenerator can only be used for CPU tensors");
}

void StdlibRandomGenerator::uniform(TensorPtr tensor, float a, float b) {
  check(tensor);
  // Written as separate single-precision steps; the unit is built without contraction.
  const float d = b - a;
  float* out = tensor->data<float>();
  const std::size_t n = tensor->size();
  for(std::size_t i = 0; i < n; ++i) {
    float r = canonical();
    float scaled = r * d;
    out[i] = scaled + a;
  }
}

void StdlibRandomGenerator::normal(TensorPtr tensor, float mean, float stddev) {
  check(tensor);
  float* out = tensor->data<float>();
  const std::size_t n = tensor->size();
  for(std::size_t i = 0; i < n; i += 2) {
    // The polar method: one accepted pair gives two values.
    float u, v, s;
    // Points outside the unit circle are redrawn, so the number of twister outputs used varies.
    // Rejecting zeros keeps s above 0 and the logarithm finite.
    do {
      u = 2.f * canonical() - 1.f;
      v = 2.f * canonical() - 1.f;
      s = u * u + v * v;
    } while(!(s < 1.f) || u == 0.f || v == 0.f);
    const float f = std::sqrt(-2.f * std::log(s) / s);
    out[i] = f * u * stddev + mean;
    // For an odd count the last pair's second value is dropped, not saved for the next call.
    if(i + 1 < n)
      out[i + 1] = f * v * stddev + mean;
  }
}

std::shared_ptr<RandomGenerator> createRandomGenerator(std::uint64_t seed, DeviceId deviceId) {
  ABORT_IF(deviceId.type != DeviceType::cpu, "StdlibRandomGenerator can only be used for CPU tensors");
  return std::make_shared<StdlibRandomGenerator>(seed);
}

}  // namespace tavrin
