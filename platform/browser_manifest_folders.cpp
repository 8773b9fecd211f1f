/*
 * Joins fixed suffixes to two bases, the home folder and the configuration folder. Each path stays
 * empty when its own base is unknown, so an absolute XDG_CONFIG_HOME still gives the chrome and
 * chromium paths where no home folder is found.
 */
#include "platform/browser_manifest_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace platform {

namespace {

std::string homeFolder() {
  if(const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with found left null when the user has no entry, so both are tested
  // before pw_dir is read.
  if(::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr
     && found->pw_dir != nullptr && found->pw_dir[0] == '/')
    return found->pw_dir;
  return std::string();
}

}  // namespace

BrowserManifestFolders browserManifestFolders() {
  const std::string home = homeFolder();
  std::string config;
  // The base directory rules: a relative value is invalid and ignored.
  if(const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/')
    config = xdg;
  else if(!home.empty())
    config = home + "/.config";
  BrowserManifestFolders folders;
  if(!home.empty())
    folders.firefox = home + "/.mozilla/native-messaging-hosts";
  if(!config.empty()) {
    folders.chrome = config + "/google-chrome/NativeMessagingHosts";
    folders.chromium = config + "/chromium/NativeMessagingHosts";
  }
  return folders;
}

}  // namespace platform
