/*
 * Rewrites path values taken from a configuration. interpolateEnvVars expands ${NAME} references
 * in one string, while applyToPathOptions walks a YAML tree and replaces the scalars found under
 * path keys with the result of a given function. makePathsAbsolute combines that walk with
 * resolvePath to anchor relative paths at the configuration file's directory. The words "stdin"
 * and "stdout" name streams and pass through both kinds of rewriting unchanged.
 */
#include "tavrin/common/cli_helper.h"

#include <cstdlib>
#include <iostream>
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
  // Messages quote the value as given: an expanded value may hold a secret.
  const std::string original = str;

  // Applies only when all three variables are set. With cluster "c1" and vc "v1", both
  // "/gfs/c1/v1/m.npz" and "/hdfs/c1/v1/m.npz" become "/hdfs/v1/m.npz". This runs before the
  // expansion below, so a prefix that comes out of a ${NAME} reference is not rewritten.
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

  // Each round replaces the first reference and searches again from the start, so references
  // inside values are expanded as well: with A = "${B}" and B = "/d", "${A}/x" becomes "${B}/x"
  // and then "/d/x".
  for(int substitutions = 0;; ++substitutions) {
    std::size_t open = str.find("${");
    if(open == std::string::npos)
      return str;
    std::size_t close = str.find('}', open + 2);
    // The doubled braces are format escapes and print as single ones.
    if(close == std::string::npos)
      ABORT("interpolate-env-vars option: ${{ without matching }} in '{}'", original);
    // Tested only once another reference has been found, so exactly 100 substitutions still
    // succeed.
    ABORT_IF(substitutions == kMaxSubstitutions,
             "interpolate-env-vars option: more than {} substitutions in '{}'; does a variable refer to itself?",
             kMaxSubstitutions, original);
    std::string name = str.substr(open + 2, close - open - 2);
    const char* value = lookUp(name);
    // An undefined variable is fatal, whereas one set to an empty value simply removes the
    // reference.
    if(!value)
      ABORT("interpolate-env-vars option: environment variable '{}' not defined in '{}'", name, original);
    str.replace(open, close - open + 1, value);
  }
}

const std::set<std::string> pathOptionNames = {"model",
                                               "models",
                                               "train-sets",
                                               "vocabs",
                                               "embedding-vectors",
                                               "valid-sets",
                                               "valid-script-path",
                                               "valid-script-args",
                                               "valid-log",
                                               "valid-translation-output",
                                               "input",
                                               "output",
                                               "pretrained-model",
                                               "data-weighting",
                                               "log",
                                               "sqlite",
                                               "shortlist"};

// pathFlag tells whether the node lies under one of `keys`; the map branch sets it for each entry
// and sequences pass it on. YAML nodes are handles to shared data, so assigning to `node` or to a
// loop element changes the caller's tree. In {model: a.npz, dim-emb: 512} only "a.npz" reaches
// `f`.
void applyToPathOptions(YAML::Node& node, const std::function<std::string(const std::string&)>& f,
                        const std::set<std::string>& keys, bool pathFlag, const std::string& enclosingKey) {
  if(pathFlag && node.IsScalar()) {
    std::string value = node.as<std::string>();
    // An empty value means no path; resolving it would turn it into the base directory.
    if(!value.empty())
      node = f(value);
  } else if(node.IsSequence()) {
    for(auto element : node) {
      // The empty key limits the shortlist rule to the list directly under that key: [lex.bin,
      // 100, 100] has only its first element rewritten.
      applyToPathOptions(element, f, keys, pathFlag, "");
      // A shortlist is a path followed by numbers.
      if(pathFlag && enclosingKey == "shortlist")
        break;
    }
  } else if(node.IsMap() && !pathFlag) {
    for(auto entry : node) {
      std::string key = entry.first.as<std::string>();
      // "temporary" is a keyword for this option, not a file name.
      if(key == "sqlite" && entry.second.as<std::string>() == "temporary")
        continue;
      applyToPathOptions(entry.second, f, keys, keys.count(key) > 0, key);
    }
  }
}

// An absolute path ignores baseDirectory. Errors from the path library pass to the caller.
std::string resolvePath(const std::string& baseDirectory, const Pathie::Path& path) {
  Pathie::Path joined = path.isAbsolute() ? path : Pathie::Path(baseDirectory) / path;
  return joined.absolute().text();
}

void makePathsAbsolute(YAML::Node& config, const std::string& configPath, const std::set<std::string>& keys) {
  const std::string directory = Pathie::Path(configPath).parent().text();
  auto makeAbsolute = [&directory](const std::string& value) -> std::string {
    if(value == "stdin" || value == "stdout")
      return value;
    Pathie::Path path(value);
    try {
      return resolvePath(directory, path);
    } catch(const Pathie::PathieError& e) {
      // When the full path cannot be resolved, the message is printed and only the parent is
      // resolved, with the last component appended as given. A second failure, on the parent, is
      // not caught here and ends the walk, with the values visited earlier already rewritten.
      std::cerr << e.what() << std::endl;
      return (Pathie::Path(resolvePath(directory, path.parent())) / path.basename()).text();
    }
  };
  applyToPathOptions(config, makeAbsolute, keys);
}

}  // namespace cli
}  // namespace tavrin
