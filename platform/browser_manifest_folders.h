#pragma once

#include <string>

namespace platform {

/// The per-user folders in which browsers look for native-messaging host manifests. An empty
/// string means the home folder could not be found.
struct BrowserManifestFolders {
  std::string firefox;   ///< $HOME/.mozilla/native-messaging-hosts
  std::string chrome;    ///< $XDG_CONFIG_HOME/google-chrome/NativeMessagingHosts
  std::string chromium;  ///< $XDG_CONFIG_HOME/chromium/NativeMessagingHosts
};

/// The manifest folders from the environment as it is now: HOME (else the user database) and
/// XDG_CONFIG_HOME, which counts only when absolute and otherwise is $HOME/.config. Creates
/// nothing; thread-safe while nobody changes the environment.
BrowserManifestFolders browserManifestFolders();

}  // namespace platform
