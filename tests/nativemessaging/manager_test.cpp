/*
 * Registers the host through NativeMsgManager and compares what lands on disk, byte for byte, with
 * manifests built here. The Manifests fixture points HOME and XDG_CONFIG_HOME into a temporary
 * folder, places() turns them into five paths, and manifest() gives the expected text. The order
 * of places() is shared by the tests: 0 and 1 take the Firefox manifest, 2 to 4 the Chromium one.
 * Other tests cover the Firefox id filter and how the browser folders follow the environment.
 */
#include "src/cli/NativeMsgManager.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <cstdlib>
#include <string>

#include "platform/browser_manifest_folders.h"
#include "src/RunMode.h"
#include "tests/support/full_disk.h"

#include <functional>
#include <iostream>
#include <memory>

namespace {

// QCoreApplication keeps references to argc and argv, so all three are static and live as long as
// it does. The first call creates the application; later calls return the same one.
QCoreApplication& application() {
  static int argc = 1;
  static char name[] = "nativemsg_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  // Qt puts this name into its per-application paths, and places() expects a folder called
  // Quillnest.
  QCoreApplication::setApplicationName("Quillnest");
  return app;
}

// The marker keeps a file that can't be opened apart from an empty one, which gives "".
std::string readFile(const QString& path) {
  QFile file(path);
  if(!file.open(QIODevice::ReadOnly))
    return "<missing>";
  return file.readAll().toStdString();
}

// Runs with HOME and XDG_CONFIG_HOME in a fresh temporary folder.
class Manifests : public ::testing::Test {
protected:
  void SetUp() override {
    application();
    ASSERT_TRUE(root.isValid());
    // Neither folder is created here; registration has to make the whole path itself.
    home = root.path() + "/home";
    config = root.path() + "/config";
    ::setenv("HOME", home.toLocal8Bit().constData(), 1);
    ::setenv("XDG_CONFIG_HOME", config.toLocal8Bit().constData(), 1);
  }

  // Built from home and config at each call, so a test that reassigns them gets the new paths.
  QStringList places() const {
    return {config + "/Quillnest/quillnest-firefox.json", home + "/.mozilla/native-messaging-hosts/quillnest.json",
            config + "/Quillnest/quillnest-chromium.json",
            config + "/google-chrome/NativeMessagingHosts/quillnest.json",
            config + "/chromium/NativeMessagingHosts/quillnest.json"};
  }

  QTemporaryDir root;
  QString home, config;
};

// `list` is inserted as finished JSON text, brackets and indentation included. The path is that of
// the running test program, so application() must have run before.
std::string manifest(const char* listName, const std::string& list) {
  return std::string("{\n    \"") + listName + "\": " + list
         + ",\n"
           "    \"description\": \"Fast and secure translation on your local machine, powered by tavrin and "
           "Osmera.\",\n"
           "    \"name\": \"quillnest\",\n"
           "    \"path\": \""
         + QCoreApplication::applicationFilePath().toStdString()
         + "\",\n"
           "    \"type\": \"stdio\"\n"
           "}\n";
}

TEST_F(Manifests, WritesBothObjectsInAllFivePlaces) {
  NativeMsgManager manager;
  // QSet has no fixed order, so the sorted lists below also show that the output doesn't depend on
  // hashing. "abcdefghij" is neither a braced GUID nor an address, so it is missing from the
  // Firefox list but present in the Chromium one.
  const QSet<QString> clients{"{4f1c2d3e-aaaa-bbbb-cccc-0123456789ab}", "name@example.org", "abcdefghij"};
  const std::string firefox = manifest("allowed_extensions",
                                       "[\n        \"name@example.org\",\n"
                                       "        \"{4f1c2d3e-aaaa-bbbb-cccc-0123456789ab}\"\n    ]");
  const std::string chromium =
      manifest("allowed_origins",
               "[\n        \"chrome-extension://abcdefghij/\",\n"
               "        \"chrome-extension://name@example.org/\",\n"
               "        \"chrome-extension://{4f1c2d3e-aaaa-bbbb-cccc-0123456789ab}/\"\n    ]");
  const std::string expected[] = {firefox, firefox, chromium, chromium, chromium};
  for(int run = 0; run < 2; ++run) {  // a second run rewrites the same bytes
    ASSERT_TRUE(manager.registerManifests(clients));
    for(int i = 0; i < 5; ++i)
      EXPECT_EQ(readFile(places()[i]), expected[i]) << places()[i].toStdString();
  }
}

TEST_F(Manifests, EmptySetGivesEmptyLists) {
  ASSERT_TRUE(NativeMsgManager().registerManifests({}));
  EXPECT_EQ(readFile(places()[1]), manifest("allowed_extensions", "[\n    ]"));
  EXPECT_EQ(readFile(places()[4]), manifest("allowed_origins", "[\n    ]"));
}

// hasMatch() accepts a match anywhere in the text, so refusing "name@exa mple" is up to the
// pattern itself. The third row fails because its last group has 11 digits, not 12; the part
// before the @ may be empty, the part after it may not.
TEST(FirefoxFilter, AcceptsBracedGuidsAndAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"{4F1C2D3E-AAAA-BBBB-CCCC-0123456789AB}", true},
      {"4f1c2d3e-aaaa-bbbb-cccc-0123456789ab", false},
      {"{4f1c2d3e-aaaa-bbbb-cccc-0123456789a}", false},
      {"@example.org", true},
      {"a.b_c-d@x.y", true},
      {"name@", false},
      {"name@exa mple", false},
      {"abcdefghij", false},
      {"", false},
  };
  for(const auto& [id, passes] : cases)
    EXPECT_EQ(firefoxExtensionIdPattern().match(id).hasMatch(), passes) << id;
}

TEST_F(Manifests, UncreatableConfigFolderWritesNothing) {
  QDir().mkpath(root.path());
  // A plain file where the config folder belongs makes creating anything below it fail, whatever
  // the user's permissions.
  QFile blocker(config);
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  EXPECT_FALSE(NativeMsgManager().registerManifests({"a@b"}));
  // This path lies under home, which could be created, so its absence shows that nothing was
  // written elsewhere either.
  EXPECT_FALSE(QFile::exists(places()[1]));
}

TEST_F(Manifests, UnwritableFileFailsButTheRestAreWritten) {
  // A folder where a manifest file belongs cannot be replaced by the file.
  ASSERT_TRUE(QDir().mkpath(places()[3]));
  EXPECT_FALSE(NativeMsgManager().registerManifests({"a@b"}));
  // Index 3 is the blocked place; the four others must exist despite the failure.
  for(int i : {0, 1, 2, 4})
    EXPECT_NE(readFile(places()[i]), "<missing>") << places()[i].toStdString();
}

// A disk that fills up keeps every manifest as it was (no browser loses the host) and fails,
// whether the disk is a full tmpfs or the writes fail at the size limit.
TEST_F(Manifests, FullDiskKeepsTheOldManifestsAndFails) {
  struct Case {
    const char* name;
    bool mount;
  };
  for(const Case& c : {Case{"full tmpfs", true}, Case{"file size limit", false}}) {
    const QString disk = root.path() + "/disk-" + (c.mount ? "tmpfs" : "limit");
    QDir().mkpath(disk);
    // Stays null in the size limit case, which later decides how the disk is made to fail.
    std::unique_ptr<qn::test::SmallTmpfs> tmpfs;
    if(c.mount) {
      tmpfs = std::make_unique<qn::test::SmallTmpfs>(disk.toStdString());
      if(!tmpfs->mounted()) {
        // GTEST_SKIP would return from the whole test and lose the second case, so the skip is
        // only printed.
        std::cout << "[ SKIPPED  ] " << c.name << ": " << tmpfs->why() << "\n";
        continue;
      }
    }
    // Set after the mount, so that the manifests are created inside the small file system.
    home = disk + "/home";
    config = disk + "/config";
    ::setenv("HOME", home.toLocal8Bit().constData(), 1);
    ::setenv("XDG_CONFIG_HOME", config.toLocal8Bit().constData(), 1);
    ASSERT_TRUE(NativeMsgManager().registerManifests({"old@example.org"}));
    std::vector<std::string> before;
    for(const QString& place : places())
      before.push_back(readFile(place));
    std::unique_ptr<qn::test::FileSizeLimit> limit;
    if(tmpfs) {
      ASSERT_TRUE(tmpfs->fill());
    } else {
      // 64 bytes is less than the description line alone, so no manifest can be written whole.
      limit = std::make_unique<qn::test::FileSizeLimit>(64);
    }
    EXPECT_FALSE(NativeMsgManager().registerManifests({"new@example.org", "other@example.org"})) << c.name;
    // Ends the limit before the checks; does nothing in the tmpfs case.
    limit.reset();
    for(int i = 0; i < 5; ++i) {
      EXPECT_EQ(readFile(places()[i]), before[static_cast<std::size_t>(i)]) << c.name << places()[i].toStdString();
      // Places 0 and 2 share the Quillnest folder, hence two files there and one elsewhere. Hidden
      // files are counted to catch leftover temporary ones.
      EXPECT_EQ(QDir(QFileInfo(places()[i]).path()).entryList(QDir::Files | QDir::Hidden).size(),
                (i == 0 || i == 2) ? 2 : 1)
          << c.name << ": nothing but the manifests is left in " << places()[i].toStdString();
    }
  }
}

TEST(BrowserManifestFolders, FollowTheEnvironment) {
  struct Case {
    const char* home;
    const char* xdg;  // nullptr: unset
    const char* firefox;
    const char* chrome;
    const char* chromium;
  };
  // A relative XDG_CONFIG_HOME counts as unset, and both fall back to .config under HOME. The
  // Firefox folder depends on HOME alone.
  const Case cases[] = {
      {"/h", "/c", "/h/.mozilla/native-messaging-hosts", "/c/google-chrome/NativeMessagingHosts",
       "/c/chromium/NativeMessagingHosts"},
      {"/h", nullptr, "/h/.mozilla/native-messaging-hosts", "/h/.config/google-chrome/NativeMessagingHosts",
       "/h/.config/chromium/NativeMessagingHosts"},
      {"/h", "relative", "/h/.mozilla/native-messaging-hosts", "/h/.config/google-chrome/NativeMessagingHosts",
       "/h/.config/chromium/NativeMessagingHosts"},
  };
  for(const Case& c : cases) {
    ::setenv("HOME", c.home, 1);
    // The variable has to be removed explicitly, since the row before has set it.
    if(c.xdg)
      ::setenv("XDG_CONFIG_HOME", c.xdg, 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
    const platform::BrowserManifestFolders folders = platform::browserManifestFolders();
    EXPECT_EQ(folders.firefox, c.firefox);
    EXPECT_EQ(folders.chromium, c.chromium);
    EXPECT_EQ(folders.chrome, c.chrome);
  }
}

}  // namespace
