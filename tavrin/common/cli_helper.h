#pragma once

#include <yaml-cpp/yaml.h>

#include <functional>
#include <set>
#include <string>

#include "tavrin/pathie/path.h"

namespace tavrin {
namespace cli {

/// Turns a configured file path into the path to open: on a cluster job (GAVRESH_JOB_ID,
/// GAVRESH_CLUSTER and GAVRESH_VC set) rewrites the storage prefix, then replaces every
/// ${VAR_NAME} by that environment variable's value, expanding references that values bring
/// in. "stdin" and "stdout" pass unchanged. Fails with a fatal check on an unclosed "${", an
/// unset variable, or more than a fixed number of substitutions (a variable that refers to
/// itself). Reads the environment only; thread-safe.
std::string interpolateEnvVars(std::string str);

/// The engine's path-valued option names.
extern const std::set<std::string> pathOptionNames;

/// Replaces, anywhere in the tree, each non-empty scalar under a key of `keys` (and each element
/// of a sequence under such a key; of "shortlist" only the first) by `f` of it. Outside callers
/// pass pathFlag false and an empty enclosingKey. Changes the tree in place.
void applyToPathOptions(YAML::Node& node, const std::function<std::string(const std::string&)>& f,
                        const std::set<std::string>& keys, bool pathFlag = false, const std::string& enclosingKey = "");

/// Makes every path-valued value of the tree absolute, resolving relative ones against the
/// directory of the configuration file. "stdin" and "stdout" stay. Reads no file.
void makePathsAbsolute(YAML::Node& config, const std::string& configPath, const std::set<std::string>& keys);

/// The path made absolute: joined under `baseDirectory` when relative, then dots folded and a
/// leading "~" expanded.
std::string resolvePath(const std::string& baseDirectory, const Pathie::Path& path);

}  // namespace cli
}  // namespace tavrin
