#include "src/EngineSettings.h"

#include "osmera/translator/model_config.h"
#include "tavrin/common/logging.h"
#include "tavrin/common/options.h"

#include <filesystem>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The configuration comes from a downloaded archive: each file it names must be a regular file
// within the model's own directory, links resolved.
void checkInside(const fs::path& directory, const std::string& file, const std::string& modelDir) {
  if(file.empty())
    return;
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(fs::path(file), ec);
  const fs::path relative = resolved.lexically_relative(directory);
  const bool inside = !ec && !relative.empty() && *relative.begin() != ".." && relative != ".";
  const fs::file_status status = fs::status(resolved, ec);
  const bool usable = inside && (status.type() == fs::file_type::regular || status.type() == fs::file_type::not_found);
  ABORT_IF(!usable, "Model file {} lies outside the model directory {}", file, modelDir);
}

}  // namespace

std::shared_ptr<tavrin::Options> makeEngineOptions(const std::string& modelDir, const EngineSettings& settings) {
  auto options = tavrin::osmera::readModelConfigFile(modelDir + "/config.ridgemul8bitalpha.yml");

  std::error_code ec;
  const fs::path directory = fs::weakly_canonical(fs::path(modelDir), ec);
  std::vector<std::string> files;
  for(const char* key : {"models", "vocabs"})
    for(const std::string& file : options->get<std::vector<std::string>>(key, {}))
      files.push_back(file);
  const auto shortlist = options->get<std::vector<std::string>>("shortlist", {});
  if(!shortlist.empty())
    files.push_back(shortlist.front());
  for(const char* key : {"quality", "ssplit-prefix-file"})
    files.push_back(options->get<std::string>(key, ""));
  for(const std::string& file : files)
    checkInside(directory, file, modelDir);

  options->set("cpu-threads", settings.cpu_threads);
  options->set("workspace", settings.workspace);
  options->set("mini-batch-words", 1000);
  options->set("alignment", std::string("soft"));
  options->set("quiet", true);
  return options;
}

std::string modelDirectoryProblem(const std::string& modelDir) {
  const std::string configName = "config.ridgemul8bitalpha.yml";
  std::error_code ec;
  if(!fs::is_regular_file(fs::symlink_status(fs::path(modelDir) / configName, ec)))
    return configName + " is missing";
  std::shared_ptr<tavrin::Options> options;
  try {
    options = makeEngineOptions(modelDir, EngineSettings());
  } catch(const std::exception& e) {
    return e.what();
  }
  const fs::path directory = fs::weakly_canonical(fs::path(modelDir), ec);
  std::vector<std::string> files;
  for(const char* key : {"models", "vocabs"}) {
    const auto named = options->get<std::vector<std::string>>(key, {});
    if(named.empty())
      return configName + " names no " + (key == std::string("models") ? "model file" : "vocabulary");
    files.insert(files.end(), named.begin(), named.end());
  }
  const auto shortlist = options->get<std::vector<std::string>>("shortlist", {});
  if(!shortlist.empty())
    files.push_back(shortlist.front());
  for(const char* key : {"quality", "ssplit-prefix-file"})
    files.push_back(options->get<std::string>(key, ""));
  for(const std::string& file : files) {
    if(file.empty())
      continue;
    // makeEngineOptions has refused names outside the folder; what is left may still be missing.
    const fs::path resolved = fs::weakly_canonical(fs::path(file), ec);
    if(ec || !fs::is_regular_file(resolved, ec))
      return resolved.lexically_relative(directory).string() + " (named in " + configName + ") is missing";
  }
  return std::string();
}

int countWords(std::string text) {
  int words = 0;
  bool inGap = true;
  for(char c : text) {
    // ASCII white space only: the user's locale must not change the count.
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    if(!space && inGap)
      ++words;
    inGap = space;
  }
  return words;
}
