// Fuzz target: quality-estimation model files in memory, as the service takes them. A file that
// loads must score words; a fatal check is the answer to a bad file; anything else that stops the
// run is a finding.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "osmera/translator/byte_array_util.h"
#include "osmera/translator/quality_estimator.h"
#include "osmera/translator/response.h"
#include "tests/tavrin/io/fuzz/fuzz_setup.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qn::fuzz::quietFatalChecks();
  using tavrin::osmera::LogisticRegressorQualityEstimator;
  // Aligned as the service reads files, and of exactly the input's size.
  tavrin::osmera::AlignedVector bytes(size, 64);
  if(size > 0)
    std::memcpy(bytes.begin(), data, size);
  try {
    const auto estimator = tavrin::osmera::createQualityEstimator(bytes);
    const auto* regressor = dynamic_cast<const LogisticRegressorQualityEstimator*>(estimator.get());
    if(regressor != nullptr) {
      const std::vector<float> logProbs = {-0.5f, -2.0f, -0.1f, -7.5f};
      const auto features = LogisticRegressorQualityEstimator::extractFeatures({{0, 1}, {1, 3}, {3, 4}}, logProbs);
      if(regressor->predict(features).size() != 3)
        __builtin_trap();
    }
  } catch(const tavrin::TavrinRuntimeException&) {
  }
  return 0;
}
