/*
 * Turns a model's YAML text into validated engine options. The file reader hands its bytes to the
 * parser, which layers registered defaults, the configuration's keys and absolute paths in that
 * order, then runs the validator on the result. Paths are resolved before validation, so the
 * checks see the final locations.
 */
#include "osmera/translator/model_config.h"

#include <cstddef>
#include <fstream>
#include <iterator>
#include <set>

#include "tavrin/common/cli_helper.h"
#include "tavrin/common/config_parser.h"
#include "tavrin/common/config_validator.h"
#include "tavrin/common/options.h"

namespace tavrin::osmera {

namespace {

// The option keys whose values are file paths, resolved against the configuration's directory.
const std::set<std::string>& pathKeys() {
  // The engine's path options, and the two files only the service reads.
  static const std::set<std::string> keys = [] {
    // This is a copy, so the two added names stay out of the shared engine set.
    std::set<std::string> k = cli::pathOptionNames;
    k.insert({"ssplit-prefix-file", "quality"});
    return k;
  }();
  return keys;
}

}  // namespace

std::shared_ptr<Options> readModelConfigFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Stream buffer iterators skip no white space, so the line breaks and indentation that YAML
  // depends on survive.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parseModelConfig(text, path);
}

std::shared_ptr<Options> parseModelConfig(const std::string& config, const std::string& path) {
  Options options;
  ConfigParser parser(cli::mode::translation);
  const std::string group = "Osmera Options";
  parser
      .addGroupedOption<std::size_t>("--max-length-break", group,
                                     "Maximum input tokens to be processed in a single sentence.", 128)
      .addGroupedOption<std::string>("--ssplit-prefix-file", group,
                                     "File with nonbreaking prefixes for sentence splitting.")
      .addGroupedOption<std::string>("--ssplit-mode", group, "[paragraph, sentence, wrapped_text]", "paragraph")
      .addGroupedOption<std::string>("--quality", group, "File considering Quality Estimation model");
  options.merge(parser.getConfig(), /*overwrite=*/false);
  options.parse(config);

  if(!path.empty()) {
    YAML::Node tree = options.cloneTree();
    cli::makePathsAbsolute(tree, path, pathKeys());
    // The keys already exist with their values as written, so overwriting is what lets the
    // absolute paths replace them.
    options.merge(tree, /*overwrite=*/true);
  }

  YAML::Node copy = options.cloneTree();
  ConfigValidator validator(copy);
  validator.validateOptionsTranslation();
  validator.validateModelExtension();
  validator.validateDevices();
  return std::make_shared<Options>(options);
}

}  // namespace tavrin::osmera
