#pragma once

#include "tavrin/common/logging.h"

namespace qn::fuzz {

/// Fatal checks throw, and their log lines go nowhere: the fuzzers hit them all the time.
inline bool quietFatalChecks() {
  static const bool done = [] {
    tavrin::enableThrowOnAbort();
    tavrin::makeStderrLogger("general", "%v", {}, /*quiet=*/true);
    return true;
  }();
  return done;
}

/// A property of the input's result that must hold: a crash the fuzzer reports, when it does not.
inline void check(bool condition) {
  if(!condition)
    __builtin_trap();
}

}  // namespace qn::fuzz
