/*
 * Exercises ModelManager from repository lists to files on disk: merging and fetching lists,
 * choosing among offers, installing archives, replacing and removing models, and clearing
 * leftovers at a start. RepositoryTest prepares a served folder, a canary tree and a local server
 * once, then empties the model folder and stores the server's list as the repository before each
 * test. A test typically makes a Settings and a ModelManager on top of it, calls the manager
 * directly or through fetch(), and judges it by its signals, its model lists and snapshots of the
 * disk. A second ModelManager on the same folder plays the part of a restarted program.
 */
#include "platform/file_system.h"
#include "src/ModelManager.h"
#include "src/Settings.h"
#include "tests/support/repository_server.h"
#include "tests/support/run_process.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Worked out anew at each call, so it follows a change of XDG_DATA_HOME made during a test.
QString modelFolder() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/Quillnest";
}

// Every file under a folder with its content, for byte-for-byte comparisons.
std::map<QString, QByteArray> snapshot(const QString& root) {
  std::map<QString, QByteArray> files;
  // Hidden is needed because the manager's work folders can start with a dot; System adds special
  // files and broken links, so that whatever a hostile archive plants shows up in a comparison.
  QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                  QDirIterator::Subdirectories);
  while(it.hasNext()) {
    const QString path = it.next();
    QFile file(path);
    // A folder gets a fixed marker in place of content, so an empty folder that appears or
    // vanishes also makes two snapshots differ. A file that cannot be opened is kept as "?" and
    // not left out.
    files[path] = it.fileInfo().isDir() ? QByteArray("<dir>") : (file.open(QIODevice::ReadOnly) ? file.readAll() : "?");
  }
  return files;
}

// The id alone does not tell two copies of one model apart, so the URL and the path are joined to
// it.
QStringList ids(const QList<Model>& models) {
  QStringList result;
  for(const Model& model : models)
    result << model.id() + "@" + model.url + "@" + model.path;
  return result;
}

// Replaces the stored repositories. The map is keyed by URL, so a URL given twice is kept once,
// and an empty list stores no repository at all. Call it before making the Settings that a test
// hands to its manager.
void setRepositories(const QStringList& urls) {
  Settings settings;
  QSettingsMap map;
  for(const QString& url : urls)
    map.insert(url, quillnest::Repository{QStringLiteral("Test"), url, false});
  settings.repositories.setValue(map);
  settings.store.sync();
}

// The served folder (the fixture archive and list, the hostile archives, further lists), the
// canary tree beside the model folder, and the server; made once per process.
class RepositoryTest : public ::testing::Test {
protected:
  // The order matters: the script that makes the hostile archives is given the canary's path, so
  // the canary comes first, and the server starts when the folder it serves is complete.
  static void SetUpTestSuite() {
    served = std::make_unique<QTemporaryDir>();
    // The X's are replaced by random characters, which is why the expected errors name this folder
    // through placeholders.
    canary = std::make_unique<QTemporaryDir>(QDir::tempPath() + "/canary-XXXXXX");
    QDir(canary->path()).mkpath("inner");
    writeFile(canary->path() + "/file", "canary");
    writeFile(canary->path() + "/inner/deep", "deep canary");
    for(const char* name : {"en-de-tiny.tar.gz", "de-en-tiny.tar.gz", "en-es-tiny.tar.gz", "models.json"})
      QFile::copy(QStringLiteral(QN_REPOSITORY_FIXTURE "/") + name, served->path() + "/" + name);
    ASSERT_EQ(
        qn::test::runProcess({"python3", QN_MAKE_ARCHIVES, served->path().toStdString(), canary->path().toStdString()}),
        0);
    server = std::make_unique<qn::test::RepositoryServer>(served->path());
  }
  // The server goes before the folder it serves; resetting a QTemporaryDir deletes its folder from
  // the disk.
  static void TearDownTestSuite() {
    server.reset();
    served.reset();
    canary.reset();
  }
  // Tests share one model folder, so what an earlier test installed is deleted here, and a
  // repository list that a test replaced is put back.
  void SetUp() override {
    ASSERT_NE(server->port(), 0);
    QDir(modelFolder()).removeRecursively();
    setRepositories({server->url("/models.json")});
  }

  static void writeFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    // ASSERT returns from this function alone, so a failed open marks the test as failed but the
    // caller continues. Leaving the function closes the file, which flushes the content.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
  }

  // Runs one fetch to its end; the errors it gave.
  static QStringList fetch(ModelManager& manager, const QVariant& extradata = QVariant(),
                           QVariant* received = nullptr) {
    QStringList errors;
    QEventLoop loop;
    QObject context;
    // An error does not end the loop: several repositories can fail in one fetch, and
    // fetchedRemoteModels still follows.
    QObject::connect(&manager, &ModelManager::error, &context, [&](const QString& e) { errors << e; });
    QObject::connect(&manager, &ModelManager::fetchedRemoteModels, &context, [&](const QVariant& extra) {
      if(received)
        *received = extra;
      loop.quit();
    });
    // The fetch is started before the loop runs. That works because the end signal arrives through
    // the event loop even with no repository to ask; a signal sent during this call would quit a
    // loop not yet started and leave it waiting for the guard.
    manager.fetchRemoteModels(extradata);
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);  // a guard against a hang only
    loop.exec();
    return errors;
  }

  static std::unique_ptr<QTemporaryDir> served, canary;
  static std::unique_ptr<qn::test::RepositoryServer> server;
};
std::unique_ptr<QTemporaryDir> RepositoryTest::served, RepositoryTest::canary;
std::unique_ptr<qn::test::RepositoryServer> RepositoryTest::server;

TEST_F(RepositoryTest, ListsAreMergedWithoutDuplicatesAndSorted) {
  Settings settings;
  ModelManager manager(nullptr, &settings);
  // Four entries, of which two are usable and distinct: the third repeats the first, and the
  // fourth lacks the required fields. "de-en-tiny" comes second here but must be first after
  // sorting.
  const QByteArray list = R"({"models": [
      {"shortName": "fr-en-tiny", "url": "http://h/fr.tar.gz", "checksum": "00ff"},
      {"shortName": "de-en-tiny", "url": "http://h/de.tar.gz"},
      {"shortName": "fr-en-tiny", "url": "http://h/fr.tar.gz", "checksum": "00ff"},
      {"modelName": "lacks its short name and url"}]})";
  manager.parseRepositoryList(QJsonDocument::fromJson(list).object(), "http://h/models.json");
  // Reading the same list again must add nothing, so the count stays at 2.
  manager.parseRepositoryList(QJsonDocument::fromJson(list).object(), "http://h/models.json");
  ASSERT_EQ(manager.getRemoteModels().size(), 2);
  EXPECT_EQ(manager.getRemoteModels()[0].shortName, "de-en-tiny");
  EXPECT_EQ(manager.getRemoteModels()[1].shortName, "fr-en-tiny");
  // The checksum is hex text in the list and raw bytes in the model: "00ff" becomes two bytes.
  EXPECT_EQ(manager.getRemoteModels()[1].checksum, QByteArray::fromHex("00ff"));
  EXPECT_EQ(manager.getRemoteModels()[1].repositoryUrl, "http://h/models.json");
  // A changed "url" is another entry with the same id.
  manager.parseRepositoryList(
      QJsonDocument::fromJson(R"({"models": [{"shortName": "fr-en-tiny", "url": "http://h/fr2.tar.gz"}]})").object(),
      "http://h/models.json");
  ASSERT_EQ(manager.getRemoteModels().size(), 3);
  // The two "fr-en-tiny" entries differ in their URLs, so both are kept, side by side in the
  // sorted list.
  EXPECT_EQ(manager.getRemoteModels()[1].id(), manager.getRemoteModels()[2].id());
}

// Of several offers of one model, the newest version (then interface level) is chosen in any
// order of arrival; equal offers go by their repositories' URLs.
TEST_F(RepositoryTest, TheNewestOfferIsChosenInAnyOrderOfArrival) {
  struct Offer {
    const char* repository;
    int version, api;
  };
  const Offer offers[] = {{"http://c/models.json", 2, 1},
                          {"http://a/models.json", 1, 5},
                          {"http://d/models.json", 2, 3},
                          {"http://b/models.json", 2, 3}};
  // next_permutation has to start from the sorted order to go through all 24 arrangements. The
  // do-while form tests that first arrangement too.
  std::vector<int> order{0, 1, 2, 3};
  do {
    Settings settings;
    ModelManager manager(nullptr, &settings);
    for(int i : order) {
      // The index in the URL keeps the four offers separate entries. The second model has version
      // 9, higher than the offers, so a choice that ignored the requested id would be noticed.
      const QString list = QStringLiteral(R"({"models": [{"shortName": "en-de-tiny", "url": "http://h/%1.tar.gz",
          "version": %2, "API": %3}, {"shortName": "en-fr-tiny", "url": "http://h/f.tar.gz", "version": 9}]})")
                               .arg(i)
                               .arg(offers[i].version)
                               .arg(offers[i].api);
      manager.parseRepositoryList(QJsonDocument::fromJson(list.toUtf8()).object(), offers[i].repository);
    }
    const std::optional<Model> newest = manager.newestRemoteModel("en-de-tiny");
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->repositoryUrl, "http://b/models.json");
    EXPECT_EQ(newest->remoteversion, 2);
    EXPECT_EQ(newest->remoteAPI, 3);
  } while(std::next_permutation(order.begin(), order.end()));
  Settings settings;
  // A manager that has read no list has nothing to offer and returns an empty optional.
  EXPECT_FALSE(ModelManager(nullptr, &settings).newestRemoteModel("en-de-tiny"));
}

TEST_F(RepositoryTest, FetchesFromTheServer) {
  Settings settings;
  ModelManager manager(nullptr, &settings);
  QVariant extra;
  // The value passed to the fetch must come back with the end signal, which lets a caller
  // recognise its own request.
  EXPECT_TRUE(fetch(manager, QStringLiteral("mine"), &extra).isEmpty());
  EXPECT_EQ(extra, QVariant(QStringLiteral("mine")));
  EXPECT_TRUE(fetch(manager).isEmpty());
  ASSERT_EQ(manager.getRemoteModels().size(), 3);  // two fetches, an entry per listed model
  const auto models = manager.getRemoteModels();
  const auto model =
      std::find_if(models.begin(), models.end(), [](const Model& m) { return m.shortName == "en-de-tiny"; });
  ASSERT_NE(model, models.end());
  EXPECT_EQ(model->url, server->url("/en-de-tiny.tar.gz"));
  EXPECT_EQ(model->repositoryUrl, server->url("/models.json"));
  // Nothing is installed yet, so the models on offer are the whole list.
  EXPECT_EQ(manager.getNewModels().size(), 3);
}

TEST_F(RepositoryTest, FetchFailures) {
  const QString garbage = server->url("/garbage");
  // Starting a server and stopping it again yields an address with a real port on which nobody
  // listens, so the connection is refused at once.
  qn::test::RepositoryServer dead(served->path());
  const QString deadUrl = dead.url("/models.json");
  dead.stop();
  setRepositories({garbage, deadUrl});
  Settings settings;
  ModelManager manager(nullptr, &settings);
  QStringList errors = fetch(manager);
  // The two answers can come in either order. Sorting puts "Error fetching" before "No models
  // found", which fixes the indexes used below.
  errors.sort();
  ASSERT_EQ(errors.size(), 2);
  EXPECT_EQ(errors[0].toStdString(),
            ("Error fetching remote repository: " + deadUrl
             + "\nError code: Connection refused\nPlease double check that the address is reachable.")
                .toStdString());
  EXPECT_EQ(errors[1], "No models found in the repository at " + garbage
                           + ". Please double check that the repository address is correct.");
  EXPECT_TRUE(manager.getRemoteModels().isEmpty());
}

TEST_F(RepositoryTest, AStalledListSaysItTimedOut) {
  const QString stalled = server->url("/stalled/models.json");
  setRepositories({stalled});
  Settings settings;
  ModelManager manager(nullptr, &settings);
  // The manager keeps its Network as a child object, so the timeout can be shortened from outside.
  // This must happen before the fetch starts; the 500 milliseconds appear as "0.5 seconds" in the
  // message.
  Network* network = manager.findChild<Network*>();
  ASSERT_NE(network, nullptr);
  network->setTransferTimeout(500);
  EXPECT_EQ(fetch(manager), QStringList{"Error fetching remote repository: " + stalled
                                        + "\nError code: Timed out: no data arrived for 0.5 seconds\nPlease double "
                                          "check that the address is reachable."});
}

TEST_F(RepositoryTest, AListRepeatingAKeyAfterAnObjectListsNothing) {
  // Qt's parser would read it (the last value counts) and never free the first "srcTags"; the
  // list is refused unread instead, and LeakSanitizer sees nothing kept.
  writeFile(served->path() + "/repeated.json",
            R"({"models": [{"shortName": "en-de-tiny", "url": "http://h/en-de.tar.gz",)"
            R"( "srcTags": {"en": "English"}, "srcTags": {"en": "English"}}]})");
  const QString url = server->url("/repeated.json");
  setRepositories({url});
  Settings settings;
  ModelManager manager(nullptr, &settings);
  const QStringList errors = fetch(manager);
  EXPECT_EQ(errors, QStringList{"No models found in the repository at " + url
                                + ". Please double check that the repository address is correct."});
  EXPECT_TRUE(manager.getRemoteModels().isEmpty());
}

TEST_F(RepositoryTest, NoRepositoryStillEndsTheFetchThroughTheEventLoop) {
  setRepositories({});
  Settings settings;
  ModelManager manager(nullptr, &settings);
  int delivered = 0;
  QObject::connect(&manager, &ModelManager::fetchedRemoteModels, [&] { ++delivered; });
  // With no repository there is no reply to wait for, yet the signal must not be sent within this
  // call: a caller that starts its loop afterwards, as fetch() does, would miss it.
  manager.fetchRemoteModels();
  EXPECT_EQ(delivered, 0);  // a caller connects and then waits
  QCoreApplication::processEvents();
  EXPECT_EQ(delivered, 1);
}

// One archive given to writeModel: whether it installs and the exact errors, where {canary} is the
// canary folder and {tmp} the extraction folder.
struct InstallCase {
  // The name of an archive in the served folder; the same archive may appear in several rows under
  // different file names.
  const char* archive;
  // The name under which the archive is installed, percent-encoded here and decoded before it
  // reaches writeModel.
  const char* filename;
  // True does not mean free of errors: a single refused entry, such as a symbolic link, is
  // reported and skipped while the rest of the archive is installed.
  bool installs;
  QStringList errors;
};

// Must stay above the table that uses it, since objects in one source file are initialised in the
// order of their definition.
const QString kTrouble = "Trouble while extracting language model after call to ";

// Some rows stop at a limit: 16777216 bytes, which is 16 MiB, for the extracted size, and 4096 for
// the number of entries. The last three rows install one harmless archive under names that try to
// leave the folder or to be hidden.
const InstallCase kInstallCases[] = {
    {"absolute.tar.gz",
     "absolute.tar.gz",
     true,
     {kTrouble + "archive_write_header(): {canary}/planted: Path is absolute"}},
    {"dotdot.tar.gz",
     "dotdot.tar.gz",
     true,
     {kTrouble + "archive_write_header(): model/../../{canaryname}/planted: Path contains '..'"}},
    {"symlink.tar.gz",
     "symlink.tar.gz",
     true,
     {kTrouble + "archive_write_header(): model/out: Symbolic links are not extracted"}},
    {"hardlink.tar.gz",
     "hardlink.tar.gz",
     true,
     {kTrouble + "archive_write_header(): model/linked: Hard links are not extracted"}},
    {"device.tar.gz",
     "device.tar.gz",
     true,
     {kTrouble + "archive_write_header(): model/null: Devices are not extracted"}},
    {"fifo.tar.gz", "fifo.tar.gz", true, {kTrouble + "archive_write_header(): model/pipe: FIFOs are not extracted"}},
    {"two-dirs.tar.gz", "two-dirs.tar.gz", false, {"File {tmp}/model_info.json does not exist"}},
    {"top-files.tar.gz", "top-files.tar.gz", true, {}},
    {"dot-prefix.tar.gz", "dot-prefix.tar.gz", true, {}},
    {"missing.tar.gz", "missing.tar.gz", false, {kTrouble + "QIODevice::open(): No such file or directory"}},
    {"empty.tar.gz", "empty.tar.gz", false, {"Did not extract any files from the model archive."}},
    {"truncated.tar.gz", "truncated.tar.gz", false, {kTrouble + "archive_read_open_filename(): truncated gzip input"}},
    {"text.tar.gz", "text.tar.gz", false, {kTrouble + "archive_read_open_filename(): Unrecognized archive format"}},
    {"model.zip", "model.zip", false, {kTrouble + "archive_read_open_filename(): Unrecognized archive format"}},
    {"garbage.tar.gz",
     "garbage.tar.gz",
     false,
     {kTrouble + "archive_read_open_filename(): Unrecognized archive format"}},
    {"bomb.tar.gz",
     "bomb.tar.gz",
     false,
     {kTrouble + "archive_write_header(): model/zeros: The archive extracts to more than 16777216 bytes, more than any "
                 "model or than the free space"}},
    {"many-entries.tar.gz",
     "many-entries.tar.gz",
     false,
     {kTrouble + "archive_write_header(): model/e04091: The archive holds more than 4096 entries, more than any model"}},
    {"no-config.tar.gz",
     "no-config.tar.gz",
     false,
     {"The archive no-config.tar.gz holds no complete model: config.ridgemul8bitalpha.yml is missing"}},
    {"no-vocab.tar.gz",
     "no-vocab.tar.gz",
     false,
     {"The archive no-vocab.tar.gz holds no complete model: vocab.spm (named in config.ridgemul8bitalpha.yml) is "
      "missing"}},
    {"outside.tar.gz",
     "outside.tar.gz",
     false,
     {"The archive outside.tar.gz holds no complete model: ../../{canaryname}/file (named in "
      "config.ridgemul8bitalpha.yml) lies outside the model folder"}},
    {"top-files.tar.gz", "%2F..%2F", true, {}},
    {"top-files.tar.gz", "../../escaped.tar.gz", true, {}},
    {"top-files.tar.gz", ".hidden.tar.gz", true, {}},
};

TEST_F(RepositoryTest, HostileAndBrokenArchives) {
  // Compared again after each row, so a file planted, changed or deleted in the canary tree is
  // blamed on the archive that did it.
  const auto canaryBefore = snapshot(canary->path());
  const QString parent = QFileInfo(modelFolder()).absolutePath();
  for(const InstallCase& c : kInstallCases) {
    // Adds the archive and its file name to failure messages, which would otherwise not tell the
    // rows apart.
    SCOPED_TRACE(std::string(c.archive) + " as " + c.filename);
    // Emptied before the manager is made, so that a row does not start with the model installed by
    // the row before it.
    QDir(modelFolder()).removeRecursively();
    Settings settings;
    ModelManager manager(nullptr, &settings);
    // The manager may also list models outside the model folder, so a failed install is compared
    // with this list and not with an empty one.
    const QStringList before = ids(manager.getInstalledModels());
    const QStringList siblingsBefore = QDir(parent).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    QStringList errors;
    QObject::connect(&manager, &ModelManager::error, [&](const QString& e) { errors << e; });
    QFile archive(served->path() + "/" + c.archive);
    const std::optional<Model> model = manager.writeModel(&archive, ModelMeta(), QUrl::fromPercentEncoding(c.filename));
    EXPECT_EQ(model.has_value(), c.installs);
    ASSERT_EQ(errors.size(), c.errors.size()) << errors.join("\n").toStdString();
    for(int i = 0; i < errors.size(); ++i) {
      // The expected text is escaped as a whole first, braces included, so the placeholders have
      // to be looked up in their escaped form. The folder names are escaped again when put in,
      // while {tmp} becomes a real pattern, as the extraction folder ends in seven characters that
      // vary.
      QString pattern = QRegularExpression::escape(c.errors[i]);
      pattern.replace(QRegularExpression::escape("{canary}"), QRegularExpression::escape(canary->path()))
          .replace(QRegularExpression::escape("{canaryname}"),
                   QRegularExpression::escape(QFileInfo(canary->path()).fileName()))
          .replace(QRegularExpression::escape("{tmp}"), ".*/\\.extracting-[^/]{7}");
      EXPECT_TRUE(QRegularExpression("^" + pattern + "$").match(errors[i]).hasMatch()) << errors[i].toStdString();
    }
    EXPECT_EQ(snapshot(canary->path()), canaryBefore);
    // The folder that holds the model folder must have the same entries as before, which shows
    // that a name with ".." did not create a sibling.
    EXPECT_EQ(QDir(parent).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), siblingsBefore);
    const QStringList left = QDir(modelFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    // Neither extraction nor removal may leave its work folder behind, whether or not the install
    // succeeded.
    for(const QString& name : left)
      EXPECT_FALSE(name.contains("extracting-") || name.startsWith(".removing-")) << name.toStdString();
    if(model) {
      // A direct child of the model folder, named after the archive's last component.
      ASSERT_EQ(left.size(), 1);
      EXPECT_EQ(QFileInfo(model->path).absolutePath(), QDir(modelFolder()).absolutePath());
      EXPECT_TRUE(QFile::exists(model->path + "/model_info.json"));
      EXPECT_TRUE(QFile::exists(model->path + "/modelMeta.json"));
      EXPECT_EQ(manager.getInstalledModels().size(), 1);
      const QString base = QFileInfo(QUrl::fromPercentEncoding(c.filename)).fileName();
      // "../../escaped.tar.gz" gives the base "escaped.tar.gz" and so "escaped", followed by a
      // dash and digits. "%2F..%2F" decodes to "/../", whose last component is empty, and
      // ".hidden.tar.gz" starts with a dot; both fall back to "model".
      const QString expected = base.isEmpty() || base.startsWith('.') ? "model" : base.left(base.indexOf(".tar.gz"));
      EXPECT_TRUE(
          QRegularExpression("^" + QRegularExpression::escape(expected) + "-[0-9]+$").match(left.first()).hasMatch())
          << left.first().toStdString();
    } else {
      // A failed install must leave the folder empty and the manager's list as it was.
      EXPECT_TRUE(left.isEmpty());
      EXPECT_EQ(ids(manager.getInstalledModels()), before);
    }
  }
}

TEST_F(RepositoryTest, DownloadedNameWithEncodedSlashesStaysInTheModelFolder) {
  Settings settings;
  ModelManager manager(nullptr, &settings);
  Network network;
  std::optional<Model> installed;
  QEventLoop loop;
  QObject::connect(&network, &Network::downloadComplete, [&](QFile* file, const QString& name) {
    // Installed inside the handler because the file is the download's temporary one, which does
    // not outlast its reply.
    installed = manager.writeModel(file, ModelMeta(), name);
    loop.quit();
  });
  QObject::connect(&network, &Network::error, [&](const QString& e) {
    ADD_FAILURE() << e.toStdString();
    loop.quit();
  });
  QFile top(served->path() + "/top-files.tar.gz");
  ASSERT_TRUE(top.open(QIODevice::ReadOnly));
  // Network refuses a download without a checksum and rejects one that does not match, so the
  // digest is that of the archive actually served.
  const QByteArray digest = QCryptographicHash::hash(top.readAll(), QCryptographicHash::Sha256);
  // The part after the question mark picks the served file, while the encoded path supplies the
  // hostile name: decoded, it would climb three folders up.
  ASSERT_NE(network.downloadFile(QUrl(server->url("/as/x%2F..%2F..%2F..%2Fescaped.tar.gz?top-files.tar.gz")), digest),
            nullptr);
  loop.exec();
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(QFileInfo(installed->path).absolutePath(), QDir(modelFolder()).absolutePath());
}

TEST_F(RepositoryTest, InstallKeepsTheWorkingDirectoryAndReplacesTheOlderCopy) {
  Settings settings;
  ModelManager manager(nullptr, &settings);
  ModelMeta meta;
  meta.modelUrl = server->url("/en-de-tiny.tar.gz");
  meta.repositoryUrl = server->url("/models.json");
  meta.installedOn = QDateTime::currentDateTime();

  char before[4096];
  ASSERT_NE(::getcwd(before, sizeof before), nullptr);
  // The watcher and the test run on different threads and share these two, hence the atomics. The
  // working directory belongs to the whole process, so a change made during the extraction is
  // visible to the watcher; it samples, so a very short change could still pass unnoticed.
  std::atomic<bool> done{false};
  std::atomic<int> changes{0};
  std::thread watcher([&] {
    char now[4096];
    while(!done)
      if(::getcwd(now, sizeof now) == nullptr || std::string(now) != before)
        ++changes;
  });
  QFile first(served->path() + "/en-de-tiny.tar.gz");
  const std::optional<Model> a = manager.writeModel(&first, meta, "en-de-tiny.tar.gz");
  // The watcher is stopped and joined before its count is read, which also lets it use the local
  // buffer throughout.
  done = true;
  watcher.join();
  EXPECT_EQ(changes, 0);
  ASSERT_TRUE(a.has_value());
  // The metadata handed to writeModel must come back in the model, since later matching against
  // the repository's offers depends on it.
  EXPECT_EQ(a->repositoryUrl, meta.repositoryUrl);
  EXPECT_EQ(a->modelUrl, meta.modelUrl);

  // The same model again (same id) under another archive name: the older managed copy goes.
  QFile second(served->path() + "/en-de-tiny.tar.gz");
  const std::optional<Model> b = manager.writeModel(&second, meta, "en-de-tiny-again.tar.gz");
  ASSERT_TRUE(b.has_value());
  // Asking for the path on the disk, not just the list, shows that the older folder was really
  // deleted.
  EXPECT_FALSE(QFile::exists(a->path));
  EXPECT_TRUE(QFile::exists(b->path + "/model.ridgemul8.bin"));
  ASSERT_EQ(manager.getInstalledModels().size(), 1);
  EXPECT_EQ(manager.getInstalledModels().first().path, b->path);
  // And once more under the same name within the second: a folder of its own, the older one goes.
  QFile third(served->path() + "/en-de-tiny.tar.gz");
  const std::optional<Model> c = manager.writeModel(&third, meta, "en-de-tiny-again.tar.gz");
  ASSERT_TRUE(c.has_value());
  EXPECT_NE(c->path, b->path);
  EXPECT_FALSE(QFile::exists(b->path));
  ASSERT_EQ(manager.getInstalledModels().size(), 1);
  EXPECT_EQ(manager.getInstalledModels().first().path, c->path);
  // Installed from the repository's own record, it is no longer offered; the other two still are.
  fetch(manager);
  // The server lists three models and one of them is installed, which leaves two.
  EXPECT_EQ(manager.getNewModels().size(), 2);
  for(const Model& offered : manager.getNewModels())
    EXPECT_NE(offered.shortName, "en-de-tiny");
}

TEST_F(RepositoryTest, RemovesOnlyManagedModels) {
  // A model in the working directory is listed but never deleted.
  QTemporaryDir work;
  QDir(work.path()).mkpath("local");
  writeFile(work.path() + "/local/model_info.json", R"({"shortName": "zz-ww-tiny"})");
  const QString previous = QDir::currentPath();
  // The working directory is changed just while the manager is constructed, which is when it finds
  // the local model. It is put back at once because it is shared by the tests that follow.
  ASSERT_TRUE(QDir::setCurrent(work.path()));
  Settings settings;
  ModelManager manager(nullptr, &settings);
  QDir::setCurrent(previous);
  QFile archive(served->path() + "/top-files.tar.gz");
  const std::optional<Model> managed = manager.writeModel(&archive, ModelMeta(), "top-files.tar.gz");
  ASSERT_TRUE(managed.has_value());
  // One model from the working directory and one from the model folder.
  ASSERT_EQ(manager.getInstalledModels().size(), 2);

  Model local;
  // The local model is found by elimination: it is the one whose path is not that of the managed
  // model.
  for(const Model& m : manager.getInstalledModels())
    if(m.path != managed->path)
      local = m;
  const auto workBefore = snapshot(work.path());
  // The refusal has to show both in the return value and on the disk, so the folder is compared
  // byte for byte.
  EXPECT_FALSE(manager.removeModel(local));
  EXPECT_EQ(snapshot(work.path()), workBefore);

  // The model folder's parent is never touched, whatever a record says.
  const QString parent = QFileInfo(modelFolder()).absolutePath();
  const auto parentBefore = snapshot(parent);
  // A copy of a genuine record in which the path alone is altered, first to the parent of the
  // model folder and then to the folder itself. Deleting either would take more than one model, so
  // both must be refused.
  Model above = *managed;
  above.path = modelFolder() + "/..";
  EXPECT_FALSE(manager.removeModel(above));
  above.path = modelFolder();
  EXPECT_FALSE(manager.removeModel(above));
  EXPECT_EQ(snapshot(parent), parentBefore);

  // The unaltered record is removed, which shows that the refusals above came from the path and
  // not from the rest of the record.
  EXPECT_TRUE(manager.removeModel(*managed));
  EXPECT_FALSE(QFile::exists(managed->path));
  ASSERT_EQ(manager.getInstalledModels().size(), 1);
  EXPECT_EQ(manager.getInstalledModels().first().shortName, "zz-ww-tiny");
}

// The prefix is made of whole path components: "a/bc" and "a/bd" share "a", not "a/b". A single
// file gives its folder, a path with a trailing slash counts as a folder itself, and an empty list
// gives an empty string.
TEST(CommonPathPrefix, Table) {
  const std::pair<QStringList, QString> cases[] = {
      {{}, ""},           {{"a/b/x", "a/b/y"}, "a/b"},           {{"a/bc", "a/bd"}, "a"},
      {{"a/b/c"}, "a/b"}, {{"d/m/", "d/m/x", "d/m/s/y"}, "d/m"}, {{"d/x", "d/y"}, "d"},
      {{"x", "y"}, ""},
  };
  for(const auto& [paths, prefix] : cases)
    EXPECT_EQ(commonPathPrefix(paths), prefix) << paths.join(',').toStdString();
}

}  // namespace

namespace {

// A data folder reached through a symbolic link still installs: only links inside the archive
// are refused.
TEST_F(RepositoryTest, InstallsThroughALinkedDataFolder) {
  // Saved for the end of the test. Between the change and the restoring line there is no ASSERT,
  // because an early return there would leave the later tests with the altered data folder.
  const QByteArray saved = qgetenv("XDG_DATA_HOME");
  QTemporaryDir other;
  QDir(other.path()).mkpath("real");
  ASSERT_TRUE(QFile::link(other.path() + "/real", other.path() + "/linked"));
  qputenv("XDG_DATA_HOME", (other.path() + "/linked").toUtf8());
  {
    // The block makes sure that the manager is gone before the variable is set back.
    Settings settings;
    ModelManager manager(nullptr, &settings);
    QStringList errors;
    QObject::connect(&manager, &ModelManager::error, [&](const QString& e) { errors << e; });
    QFile archive(served->path() + "/en-de-tiny.tar.gz");
    const std::optional<Model> model = manager.writeModel(&archive, ModelMeta(), "en-de-tiny.tar.gz");
    EXPECT_TRUE(model.has_value()) << errors.join('\n').toStdString();
    EXPECT_TRUE(errors.isEmpty());
    // Looks through the real folder and not the link, to show where the files ended up.
    EXPECT_EQ(QDir(other.path() + "/real/Quillnest").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1);
    if(model) {
      EXPECT_TRUE(manager.removeModel(*model));
    }
  }
  qputenv("XDG_DATA_HOME", saved);
}

}  // namespace

namespace {

// Includes hidden entries, so that a work folder starting with a dot is seen too.
QStringList folderEntries() {
  return QDir(modelFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
}

// A write that passes the file size limit fails at once (EFBIG), as on a full disk; the limit holds
// for this process only, so the test runs anywhere.
class FileSizeLimit {
public:
  // Lowers the limit for the whole process for as long as the object lives, so keep its scope
  // around the one call that should fail; other writes in that time are limited too.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // By default SIGXFSZ ends the process. Ignoring it makes the write return an error instead,
    // and it has to be ignored before the limit is lowered.
    previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved;
    // Lowering the soft limit and leaving the hard one alone allows the destructor to raise it
    // again without privileges.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Undone in reverse: the limit is lifted first, then the signal gets its earlier handler back.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
  }

private:
  rlimit saved{};
  void (*previous)(int) = nullptr;
};

TEST_F(RepositoryTest, AFailedWriteDuringAnUpdateKeepsTheOldCopy) {
  Settings settings;
  ModelManager manager(nullptr, &settings);
  ModelMeta meta;
  meta.repositoryUrl = server->url("/models.json");
  QFile first(served->path() + "/en-de-tiny.tar.gz");
  const std::optional<Model> old = manager.writeModel(&first, meta, "en-de-tiny.tar.gz");
  ASSERT_TRUE(old.has_value());
  // Taken with the first copy in place, so that a half-written update or a damaged old copy would
  // show as a difference.
  const auto before = snapshot(modelFolder());

  QStringList errors;
  QObject::connect(&manager, &ModelManager::error, [&](const QString& e) { errors << e; });
  std::optional<Model> update;
  {
    // 1 << 20 is 1048576 bytes. The archive holds a larger file, so the install fails in the
    // middle of extracting it and not at its start.
    const FileSizeLimit limit(1 << 20);
    QFile second(served->path() + "/en-de-tiny.tar.gz");
    update = manager.writeModel(&second, meta, "en-de-tiny.tar.gz");
  }
  EXPECT_FALSE(update.has_value());
  ASSERT_EQ(errors.size(), 1) << errors.join('\n').toStdString();
  EXPECT_TRUE(errors[0].startsWith(kTrouble + "archive_write_data_block(): en-de-tiny/")) << errors[0].toStdString();
  EXPECT_TRUE(errors[0].endsWith(": File too large")) << errors[0].toStdString();
  // Nothing of the update stays; the old copy is whole and the only one listed.
  EXPECT_EQ(snapshot(modelFolder()), before);
  ASSERT_EQ(manager.getInstalledModels().size(), 1);
  EXPECT_EQ(manager.getInstalledModels().first().path, old->path);
  // The manager above could be right in memory alone; a new one reads the folder afresh and must
  // find the same single copy.
  Settings again;
  ModelManager restarted(nullptr, &again);
  ASSERT_EQ(restarted.getInstalledModels().size(), 1);
  EXPECT_EQ(restarted.getInstalledModels().first().path, old->path);
}

// What an interrupted install or removal left goes at the next start, unless an install still
// holds it; a model whose name starts like the work folders stays.
TEST_F(RepositoryTest, LeftoversGoAtTheNextStartAndModelsStay) {
  QDir(modelFolder()).mkpath(".");
  // Work folders of an extraction, with and without the leading dot, and of a removal. Each
  // contains a model_info.json, so one that stayed could be mistaken for a model.
  for(const char* leftover : {".extracting-Ab3dE9z/model", "extracting-Xy7Qw2e/model", ".removing-1x2y3z/deep"}) {
    QDir(modelFolder()).mkpath(leftover);
    writeFile(modelFolder() + "/" + leftover + "/model_info.json", R"({"shortName": "left-over-tiny"})");
  }
  QDir(modelFolder()).mkpath(".extracting-Running");
  // The held lock stands for an install still running in another process, whose folder a start
  // must leave alone. A result below zero would mean that no lock was obtained.
  const int held = platform::lockDirectory(QFile::encodeName(modelFolder() + "/.extracting-Running").toStdString());
  ASSERT_GE(held, 0);
  // A download named "extracting-x.tar.gz".
  QFile archive(served->path() + "/top-files.tar.gz");
  {
    // This manager is gone at the end of the block, so the next one finds the model by reading the
    // folder.
    Settings settings;
    ModelManager manager(nullptr, &settings);
    ASSERT_TRUE(manager.writeModel(&archive, ModelMeta(), "extracting-x.tar.gz").has_value());
  }
  Settings settings;
  ModelManager restarted(nullptr, &settings);
  // Released after the new manager has done its clearing; released earlier, the folder would count
  // as a leftover.
  platform::unlockDirectory(held);
  const QStringList left = folderEntries();
  // The locked folder and the installed model remain. The dot sorts before the letter, so the
  // locked one comes first.
  ASSERT_EQ(left.size(), 2) << left.join(' ').toStdString();
  EXPECT_EQ(left[0], ".extracting-Running");
  EXPECT_TRUE(left[1].startsWith("extracting-x-")) << left[1].toStdString();
  ASSERT_EQ(restarted.getInstalledModels().size(), 1);
  EXPECT_EQ(restarted.getInstalledModels().first().shortName, "xx-yy-tiny");
  EXPECT_EQ(QFileInfo(restarted.getInstalledModels().first().path).fileName(), left[1]);
}

// Paths deeper than the system resolves whole (PATH_MAX): a failed install leaves none, and a
// removal takes them away.
TEST_F(RepositoryTest, PathsOfAnyDepthAreRemoved) {
  Settings settings;
  ModelManager manager(nullptr, &settings);
  QStringList errors;
  QObject::connect(&manager, &ModelManager::error, [&](const QString& e) { errors << e; });
  // The folders are made; the file at their end cannot be written by its name.
  for(const char* name : {"deep-incomplete.tar.gz", "deep.tar.gz"}) {
    SCOPED_TRACE(name);
    QFile archive(served->path() + "/" + name);
    EXPECT_FALSE(manager.writeModel(&archive, ModelMeta(), name).has_value());
    ASSERT_EQ(errors.size(), 1);
    // The failing path is thousands of characters long, so a failure message shows just its last
    // 80.
    EXPECT_TRUE(errors[0].endsWith("/f: File name too long")) << errors[0].right(80).toStdString();
    EXPECT_TRUE(folderEntries().isEmpty()) << folderEntries().join(' ').toStdString();
    // Cleared for the next name, which again must give exactly one error.
    errors.clear();
  }

  QFile archive(served->path() + "/top-files.tar.gz");
  const std::optional<Model> model = manager.writeModel(&archive, ModelMeta(), "deep.tar.gz");
  ASSERT_TRUE(model.has_value());
  // From here the tree is built through folder descriptors, one level at a time: 30 names of 200
  // characters with their slashes make 6030 characters, more than the 4096 that Linux takes in one
  // path.
  int fd = ::open(QFile::encodeName(model->path).constData(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const std::string part(200, 'd');
  for(int level = 0; level < 30; ++level) {
    ASSERT_EQ(::mkdirat(fd, part.c_str(), 0755), 0);
    // The parent is closed before the result is checked, so a failed open does not leak it; the
    // child then becomes the parent of the next level.
    const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  ::close(::openat(fd, "f", O_WRONLY | O_CREAT, 0644));
  ::close(fd);
  EXPECT_TRUE(manager.removeModel(*model));
  EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
  EXPECT_TRUE(folderEntries().isEmpty()) << folderEntries().join(' ').toStdString();
  EXPECT_TRUE(manager.getInstalledModels().isEmpty());
}

// A removal that cannot finish (a file system mounted inside the model, where this process may
// mount one) says so, and leaves only what the next start removes.
TEST_F(RepositoryTest, AFailedRemovalSaysSoAndLeavesNoUnlistedModel) {
  Settings settings;
  ModelManager manager(nullptr, &settings);
  QFile archive(served->path() + "/top-files.tar.gz");
  const std::optional<Model> model = manager.writeModel(&archive, ModelMeta(), "busy.tar.gz");
  ASSERT_TRUE(model.has_value());
  QDir(model->path).mkpath("busy");
  const QByteArray busy = QFile::encodeName(model->path + "/busy");
  // Mounting needs a privilege that the test process may not have, in which case the test is
  // skipped. A folder on which a file system is mounted cannot be deleted, which is what makes the
  // removal fail.
  if(::mount("tmpfs", busy.constData(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a file system here: " << std::strerror(errno);
  QStringList errors;
  QObject::connect(&manager, &ModelManager::error, [&](const QString& e) { errors << e; });
  // The result is kept and checked after the unmounting below, so that the mount is detached
  // whatever the checks find.
  const bool removed = manager.removeModel(*model);
  // The mount moved with the folder.
  for(const QString& name : folderEntries())
    ::umount2(QFile::encodeName(modelFolder() + "/" + name + "/busy").constData(), MNT_DETACH);
  EXPECT_FALSE(removed);
  ASSERT_EQ(errors.size(), 1);
  EXPECT_TRUE(errors[0].startsWith("Could not completely remove the model directory " + model->path))
      << errors[0].toStdString();
  // The model leaves the list although part of it is still on the disk.
  EXPECT_TRUE(manager.getInstalledModels().isEmpty());
  const QStringList left = folderEntries();
  ASSERT_EQ(left.size(), 1);
  // The folder was renamed before its content was deleted, so what is left carries the name of a
  // removal and not that of a model.
  EXPECT_TRUE(left[0].startsWith(".removing-")) << left[0].toStdString();
  Settings again;
  // With the mount gone, a new start can delete the remains.
  ModelManager restarted(nullptr, &again);
  EXPECT_TRUE(folderEntries().isEmpty()) << folderEntries().join(' ').toStdString();
}

}  // namespace
