// Runs of the real program as browsers and users start it: client management from the command
// line, the manifests it writes, and which launches reach the host.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <memory>

#include "tests/support/pipe_client.h"

namespace {

using qn::test::PipeRun;
using qn::test::runPipeClient;

const char kUnknownClient[] = "is not known to Quillnest";

class HostRun : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(root.isValid());
    for(const char* folder : {"home", "config", "data", "work"})
      ASSERT_TRUE(QDir().mkpath(root.path() + "/" + folder));
  }

  PipeRun run(const std::vector<std::string>& args, const std::string& input = std::string()) {
    std::vector<std::string> argv{QN_QUILLNEST_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return runPipeClient(argv, environment(), path("work"), input);
  }

  std::map<std::string, std::string> environment() const {
    return {{"HOME", path("home")}, {"XDG_CONFIG_HOME", path("config")}, {"XDG_DATA_HOME", path("data")}};
  }

  std::string path(const char* name) const { return (root.path() + "/" + name).toStdString(); }

  static std::string read(const std::string& file) {
    QFile f(QString::fromStdString(file));
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : "<missing>";
  }

  QTemporaryDir root;
};

TEST_F(HostRun, AllowedClientsReachTheHostAndRemovedOnesAreRefused) {
  const std::string chromeId = "abcdefghijklmnopabcdefghijklmnop";
  const std::string firefoxId = "tester@example.org";
  PipeRun r = run({"--allow-client", chromeId, firefoxId});
  ASSERT_EQ(r.exitCode, 0) << r.err;

  const std::string places[] = {
      path("config") + "/Quillnest/quillnest-firefox.json",
      path("home") + "/.mozilla/native-messaging-hosts/quillnest.json",
      path("config") + "/Quillnest/quillnest-chromium.json",
      path("config") + "/google-chrome/NativeMessagingHosts/quillnest.json",
      path("config") + "/chromium/NativeMessagingHosts/quillnest.json",
  };
  for(int i = 0; i < 5; ++i) {
    const std::string manifest = read(places[i]);
    SCOPED_TRACE(places[i]);
    EXPECT_NE(manifest.find("\"path\": \"" QN_QUILLNEST_BINARY "\""), std::string::npos) << manifest;
    const bool chromium = i >= 2;
    EXPECT_EQ(manifest.find("chrome-extension://" + chromeId + "/") != std::string::npos, chromium);
    EXPECT_NE(manifest.find(firefoxId), std::string::npos);
    EXPECT_EQ(manifest.find("\"" + chromeId + "\"") != std::string::npos, false);
  }
  EXPECT_EQ(read(places[0]), read(places[1]));
  EXPECT_EQ(read(places[2]), read(places[4]));

  r = run({"--list-clients"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find(chromeId + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(firefoxId + "\n"), std::string::npos) << r.out;

  // Both launch forms of Linux browsers: Chromium's origin alone, Firefox's manifest and id.
  const std::vector<std::string> launches[] = {{"chrome-extension://" + chromeId + "/"}, {places[1], firefoxId}};
  for(const auto& launch : launches) {
    r = run(launch);
    EXPECT_NE(r.exitCode, 128) << r.err;
    EXPECT_EQ(r.err.find(kUnknownClient), std::string::npos) << r.err;
  }

  r = run({"--remove-client", chromeId});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(read(places[4]).find(chromeId), std::string::npos);
  r = run(launches[0]);
  EXPECT_EQ(r.exitCode, 128);
  EXPECT_NE(r.err.find(kUnknownClient), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty());
}

TEST_F(HostRun, UpdateManifestsFailsOnAnUncreatableFolder) {
  QFile blocker(root.path() + "/config/Quillnest");
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  // Settings live in that folder too, so they cannot be stored either; the manifests still fail.
  const PipeRun r = run({"--update-manifests"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Cannot create directory:"), std::string::npos) << r.err;
  EXPECT_EQ(read(path("home") + "/.mozilla/native-messaging-hosts/quillnest.json"), "<missing>");
}

// A manifest that cannot be written after the client was stored: the client stays allowed, and
// the message says so and names the manifest that lags behind.
TEST_F(HostRun, AManifestNotWrittenIsNamedAndTheClientStaysStored) {
  const std::string chrome = path("config") + "/google-chrome/NativeMessagingHosts/quillnest.json";
  // A folder where the manifest file belongs cannot be replaced by the file.
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(chrome)));
  const PipeRun r = run({"--allow-client", "tester@example.org"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("The native messaging clients were stored, but these browser manifests were not written: " +
                       chrome + ". Run Quillnest --update-manifests to write them again."),
            std::string::npos)
      << r.err;
  EXPECT_NE(run({"--list-clients"}).out.find("tester@example.org\n"), std::string::npos);
  EXPECT_NE(read(path("home") + "/.mozilla/native-messaging-hosts/quillnest.json").find("tester@example.org"),
            std::string::npos);
}

}  // namespace
