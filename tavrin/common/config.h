#pragma once

#include <cstdint>

namespace tavrin {

/// Process-wide engine settings.
struct Config {
  /// The random seed: the calendar time in seconds at start-up. The option "seed" is not
  /// applied to it.
  static uint64_t seed;
};

}  // namespace tavrin
