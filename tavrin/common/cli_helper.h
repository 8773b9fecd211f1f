#pragma once

#include <string>

namespace tavrin {
namespace cli {

/// Turns a configured file path into the path to open: on a cluster job (GAVRESH_JOB_ID,
/// GAVRESH_CLUSTER and GAVRESH_VC set) rewrites the storage prefix, then replaces every
/// ${VAR_NAME} by that environment variable's value, expanding references that values bring
/// in. "stdin" and "stdout" pass unchanged. Fails with a fatal check on an unclosed "${", an
/// unset variable, or more than a fixed number of substitutions (a variable that refers to
/// itself). Reads the environment only; thread-safe.
std::string interpolateEnvVars(std::string str);

}  // namespace cli
}  // namespace tavrin
