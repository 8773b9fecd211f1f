#pragma once

#include <string>
#include <utility>

#include "tavrin/common/logging.h"
#include "tests/support/capture_stderr.h"

namespace qn::test {

/// Runs f with fatal checks throwing and standard error captured. Returns the message of the
/// fatal check that f raises, or "(no fatal check)" when f returns normally.
template <typename F>
std::string fatalMessage(F&& f) {
  tavrin::enableThrowOnAbort();
  CaptureStderr quiet;
  try {
    std::forward<F>(f)();
  } catch(const tavrin::TavrinRuntimeException& e) {
    return e.what();
  }
  return "(no fatal check)";
}

}  // namespace qn::test
