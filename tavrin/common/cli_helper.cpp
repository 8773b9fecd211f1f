#include "tavrin/common/cli_helper.h"

#include <cstdlib>
#include <utility>

#include "tavrin/common/logging.h"

namespace tavrin {
namespace cli {

namespace {

// Far more references than any real path holds; reaching it means a variable leads back to
// itself, which would otherwise expand forever.
constexpr int kMaxSubstitutions = 100;

// The environment value of `name`, or null. A name holding "=" or a NUL byte is never a
// variable; the C lookup would otherwise answer with part of another variable.
const char* lookUp(const std::string& name) {
  if(name.find('=') != std::string::npos || name.find('\0') != std::string::npos)
    return nullptr;
  return std::getenv(name.c_str());
}

}  // namespace

std::string interpolateEnvVars(std::string str) {
  if(str == "stdin" || str == "stdout")
    return str;

  if(std::getenv("GAVRESH_JOB_ID")) {
    const char* cluster = std::getenv("GAVRESH_CLUSTER");
    const char* vc = std::getenv("GAVRESH_VC");
    if(cluster && vc) {
      // Fixed by the first call that gets here, as the job's storage layout does not move.
      static const std::pair<std::string, std::string> prefixes{std::string("/gfs/") + cluster + "/" + vc + "/",
                                                                std::string("/hdfs/") + cluster + "/" + vc + "/"};
      std::string replacement = std::string("/hdfs/") + vc + "/";
      if(str.compare(0, prefixes.first.size(), prefixes.first) == 0)
        str.replace(0, prefixes.first.size(), replacement);
      else if(str.compare(0, prefixes.second.size(), prefixes.second) == 0)
        str.replace(0, prefixes.second.size(), replacement);
    }
  }

  const std::string original = str;
  for(int substitutions = 0;; ++substitutions) {
    std::size_t open = str.find("${");
    if(open == std::string::npos)
      return str;
    std::size_t close = str.find('}', open + 2);
    if(close == std::string::npos)
      ABORT("interpolate-env-vars option: ${{ without matching }} in '{}'", str);
    ABORT_IF(substitutions == kMaxSubstitutions,
             "interpolate-env-vars option: more than {} substitutions in '{}'; does a variable refer to itself?",
             kMaxSubstitutions, original);
    std::string name = str.substr(open + 2, close - open - 2);
    const char* value = lookUp(name);
    if(!value)
      ABORT("interpolate-env-vars option: environment variable '{}' not defined in '{}'", name, str);
    str.replace(open, close - open + 1, value);
  }
}

}  // namespace cli
}  // namespace tavrin
