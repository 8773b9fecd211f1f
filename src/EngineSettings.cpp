/*
 * Turns a model directory's configuration into engine options, and judges whether such a directory
 * can be installed. makeEngineOptions reads the configuration, checks where its files lie and then
 * sets the run-time options. modelDirectoryProblem makes its own checks first, so that it can
 * describe a problem in words, then calls makeEngineOptions and finally loads the vocabularies and
 * models. countWords stands apart and needs neither.
 */
#include "src/EngineSettings.h"

#include "osmera/translator/model_config.h"
#include "tavrin/common/logging.h"
#include "tavrin/common/io.h"
#include "tavrin/common/options.h"
#include "tavrin/data/vocab.h"

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The configuration comes from a downloaded archive: each file it names must be a regular file
// within the model's own directory, links resolved.
void checkInside(const fs::path& directory, const std::string& file, const std::string& modelDir) {
  // Optional keys that are absent arrive here as empty strings.
  if(file.empty())
    return;
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(fs::path(file), ec);
  const fs::path relative = resolved.lexically_relative(directory);
  // For directory /m/a, the file /m/a/x.bin gives x.bin and passes, /m/ab/x.bin gives ../ab/x.bin
  // and fails, and the directory itself gives a single dot and fails. Computed before the next
  // call, which writes to the same ec.
  const bool inside = !ec && !relative.empty() && *relative.begin() != ".." && relative != ".";
  const fs::file_status status = fs::status(resolved, ec);
  // A file that does not exist passes, as this check concerns only place and type;
  // modelDirectoryProblem reports missing files itself.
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
  // Only the first shortlist entry is treated as a file name.
  const auto shortlist = options->get<std::vector<std::string>>("shortlist", {});
  if(!shortlist.empty())
    files.push_back(shortlist.front());
  for(const char* key : {"quality", "ssplit-prefix-file"})
    files.push_back(options->get<std::string>(key, ""));
  for(const std::string& file : files)
    checkInside(directory, file, modelDir);

  // Set after the file is read, so these values replace any the configuration gives for the same
  // keys.
  options->set("cpu-threads", settings.cpu_threads);
  options->set("workspace", settings.workspace);
  options->set("mini-batch-words", 1000);
  options->set("alignment", std::string("soft"));
  options->set("quiet", true);
  return options;
}

// Returns the first problem found as a message, or an empty string when there is none. The cheap
// checks of names and places come before the loading of whole files, and an exception that escapes
// a step inside the try becomes a message that starts with the configuration's name.
std::string modelDirectoryProblem(const std::string& modelDir) {
  const std::string configName = "config.ridgemul8bitalpha.yml";
  std::error_code ec;
  const fs::path configPath = fs::path(modelDir) / configName;
  // symlink_status does not follow links, so a link in place of the configuration counts as
  // missing.
  if(!fs::is_regular_file(fs::symlink_status(configPath, ec)))
    return configName + " is missing";
  try {
    // The names as the configuration writes them, relative to the folder, so that a message can
    // name them so.
    std::ifstream in(configPath, std::ios::binary);
    tavrin::Options config;
    config.parse(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    std::vector<std::string> files;
    for(const char* key : {"models", "vocabs"}) {
      // At least one model and one vocabulary are required; the shortlist, quality and prefix
      // files may be absent.
      const auto named = config.get<std::vector<std::string>>(key, {});
      if(named.empty())
        return configName + " names no " + (key == std::string("models") ? "model file" : "vocabulary");
      files.insert(files.end(), named.begin(), named.end());
    }
    const auto shortlist = config.get<std::vector<std::string>>("shortlist", {});
    if(!shortlist.empty())
      files.push_back(shortlist.front());
    for(const char* key : {"quality", "ssplit-prefix-file"})
      files.push_back(config.get<std::string>(key, ""));
    const fs::path directory = fs::weakly_canonical(fs::path(modelDir), ec);
    for(const std::string& file : files) {
      if(file.empty())
        continue;
      const fs::path resolved = fs::weakly_canonical(directory / file, ec);
      const fs::path relative = resolved.lexically_relative(directory);
      // Absolute names are refused even if they point into the folder, because the slash operator
      // would drop directory in front of them. ec is tested here, before is_regular_file
      // overwrites it.
      if(ec || fs::path(file).is_absolute() || relative.empty() || *relative.begin() == "..")
        return file + " (named in " + configName + ") lies outside the model folder";
      if(!fs::is_regular_file(resolved, ec))
        return file + " (named in " + configName + ") is missing";
    }
    // Whatever else the engine would refuse at the load.
    const auto options = makeEngineOptions(modelDir, EngineSettings());
    // A vocabulary or model file cut short (a broken download) fails at its first use: read them
    // now, so that a model is installed only when it loads.
    const auto readable = [&](const std::string& file, const std::function<void(const std::string&)>& read) {
      // Caught here rather than by the outer handler, so that the message names the file at fault
      // and not just the configuration.
      try {
        read((directory / file).string());
      } catch(const std::exception& e) {
        return file + " (named in " + configName + ") cannot be read: " + e.what();
      }
      return std::string();
    };
    const auto vocabs = config.get<std::vector<std::string>>("vocabs", {});
    for(std::size_t i = 0; i < vocabs.size(); ++i) {
      const std::string problem = readable(vocabs[i], [&](const std::string& path) {
        // The loaded vocabulary is dropped at once; what counts is whether loading throws.
        tavrin::createVocab(path, options, i)->load(path);
      });
      if(!problem.empty())
        return problem;
    }
    for(const auto& model : config.get<std::vector<std::string>>("models", {})) {
      const std::string problem = readable(model, [](const std::string& path) { tavrin::io::loadItems(path); });
      if(!problem.empty())
        return problem;
    }
  } catch(const std::exception& e) {
    return configName + ": " + e.what();
  }
  return std::string();
}

// Counts the steps from a gap into a word. inGap starts true so that a word at the very start
// counts: two spaces, "one", a space and "two" give 2. Bytes outside ASCII count as word
// characters, so text written without spaces is one word.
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
