#include "src/Settings.h"
#include "tests/support/full_disk.h"
#include "tests/support/repository_server.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/statvfs.h>

#include <csignal>
#include <cerrno>
#include <cstring>
#include <algorithm>
#include <functional>
#include <memory>

namespace {

struct RunResult {
  int exitCode = -1;
  QByteArray out, err;
};

QString modelFolder() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/Quillnest";
}

QStringList installed() {
  return QDir(modelFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
}

// The real program against a loopback repository listing the fixture model, the fixture archive
// under a wrong checksum, and an archive of garbage under its own checksum.
class DownloadRun : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(served.isValid());
    QDir(modelFolder()).removeRecursively();
    QFile::copy(QN_REPOSITORY_FIXTURE "/en-de-tiny.tar.gz", served.path() + "/en-de-tiny.tar.gz");
    QByteArray garbage;
    for(int i = 0; i < 4096; ++i)
      garbage.append(static_cast<char>((i * 7919 + 13) % 251));
    write(served.path() + "/garbage.tar.gz", garbage);
    QFile fixture(QN_REPOSITORY_FIXTURE "/models.json");
    ASSERT_TRUE(fixture.open(QIODevice::ReadOnly));
    QJsonObject list = QJsonDocument::fromJson(fixture.readAll()).object();
    QJsonArray models = list["models"].toArray();
    QJsonObject wrong = models[0].toObject();
    wrong["shortName"] = "xx-badsum-tiny";
    wrong["checksum"] = QString(64, '0');
    QJsonObject junk = wrong;
    junk["shortName"] = "xx-garbage-tiny";
    junk["url"] = "http://127.0.0.1/garbage.tar.gz";
    junk["checksum"] = QString::fromLatin1(QCryptographicHash::hash(garbage, QCryptographicHash::Sha256).toHex());
    QJsonObject stalled = models[0].toObject();
    stalled["shortName"] = "xx-stalled-tiny";
    stalled["url"] = "http://127.0.0.1/stalled/en-de-tiny.tar.gz";
    models << wrong << junk << stalled;
    list["models"] = models;
    write(served.path() + "/models.json", QJsonDocument(list).toJson());
    server = std::make_unique<qn::test::RepositoryServer>(served.path());
    ASSERT_NE(server->port(), 0);
    Settings settings;
    settings.repositories.setValue({{server->url("/models.json"), {"Test", server->url("/models.json"), false}}});
    settings.store.sync();
  }

  static void write(const QString& path, const QByteArray& content) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
  }

  static RunResult run(const QStringList& args, const QString& workingDirectory = QDir::tempPath(),
                       const QByteArray& input = QByteArray()) {
    QProcess process;
    process.setWorkingDirectory(workingDirectory);
    process.start(QN_QUILLNEST_BINARY, args);
    EXPECT_TRUE(process.waitForStarted());
    process.write(input);
    process.closeWriteChannel();
    EXPECT_TRUE(process.waitForFinished(300000));
    RunResult result;
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
  }

  QTemporaryDir served;
  std::unique_ptr<qn::test::RepositoryServer> server;
};

TEST_F(DownloadRun, ListDownloadReinstallAndRemove) {
  const QByteArray offer = "English-German type: tiny version: 1 repository: Test; To download do -d en-de-tiny\n";
  const RunResult list = run({"-a"});
  EXPECT_EQ(list.exitCode, 0) << list.err.toStdString();
  EXPECT_TRUE(list.out.contains(offer)) << list.out.toStdString();

  const RunResult download = run({"-d", "en-de-tiny"});
  EXPECT_EQ(download.exitCode, 0) << download.err.toStdString();
  EXPECT_TRUE(download.out.startsWith("Downloading English-German type tiny...\n")) << download.out.toStdString();
  const int full = download.out.indexOf("\r100% [" + QByteArray(60, '#') + "]");
  const int success =
      download.out.indexOf("\nModel downloaded successfully! You can now invoke it with -m en-de-tiny\n");
  EXPECT_GT(full, 0);
  EXPECT_GT(success, full);
  ASSERT_EQ(installed().size(), 1);
  EXPECT_TRUE(installed().first().startsWith("en-de-tiny-"));
  EXPECT_TRUE(server->requests().last().second.startsWith("Quillnest/v0.0.2+"));

  EXPECT_EQ(run({"-l"}).out, "English-German type: tiny version: 1 repository: Test; To invoke do -m en-de-tiny\n");
  // The installed model translates, in a build whose command line translates at all.
  const RunResult translated = run({"-m", "en-de-tiny"}, QDir::tempPath(), "Hello world.\n");
  if(!translated.err.contains("is not available in this build yet")) {
    EXPECT_EQ(translated.exitCode, 0) << translated.err.toStdString();
    EXPECT_FALSE(translated.out.trimmed().isEmpty());
  }
  const RunResult after = run({"-a"});
  EXPECT_EQ(after.exitCode, 0);
  EXPECT_FALSE(after.out.contains(offer)) << after.out.toStdString();

  // A second installation in a later second replaces the first.
  const QString first = installed().first();
  const qint64 second = QDateTime::currentSecsSinceEpoch();
  while(QDateTime::currentSecsSinceEpoch() == second)
    QThread::msleep(20);
  EXPECT_EQ(run({"-d", "en-de-tiny"}).exitCode, 0);
  ASSERT_EQ(installed().size(), 1);
  EXPECT_NE(installed().first(), first);

  const RunResult removed = run({"-r", "en-de-tiny"});
  EXPECT_EQ(removed.exitCode, 0) << removed.err.toStdString();
  EXPECT_EQ(removed.out, "Model English-German type tiny successfully removed.\n");
  EXPECT_TRUE(installed().isEmpty());
  EXPECT_EQ(run({"-r", "en-de-tiny"}).exitCode, 6);
}

// Two repositories offering the same model: the newest version is installed, even when its list
// arrives last, and every listing line names the repository it comes from.
TEST_F(DownloadRun, TheNewestOfferIsInstalledAndLinesNameTheirRepository) {
  QFile fixture(QN_REPOSITORY_FIXTURE "/models.json");
  ASSERT_TRUE(fixture.open(QIODevice::ReadOnly));
  QJsonObject entry = QJsonDocument::fromJson(fixture.readAll()).object()["models"].toArray()[0].toObject();
  entry["version"] = 2;
  entry["url"] = server->url("/en-de-tiny.tar.gz");
  write(served.path() + "/newer.json", QJsonDocument(QJsonObject{{"models", QJsonArray{entry}}}).toJson());
  // Paced, so that the newer offer's list arrives after the older one's.
  const QString older = server->url("/models.json"), newer = server->url("/paced/newer.json");
  {
    Settings settings;
    ASSERT_TRUE(settings.repositories.setValue({{older, {"Test", older, false}}, {newer, {"Newer", newer, false}}}));
  }
  const RunResult list = run({"-a"});
  EXPECT_EQ(list.exitCode, 0) << list.err.toStdString();
  for(const char* line : {"English-German type: tiny version: 1 repository: Test; To download do -d en-de-tiny\n",
                          "English-German type: tiny version: 2 repository: Newer; To download do -d en-de-tiny\n"})
    EXPECT_TRUE(list.out.contains(line)) << line << " in:\n" << list.out.toStdString();

  const RunResult download = run({"-d", "en-de-tiny"});
  EXPECT_EQ(download.exitCode, 0) << download.err.toStdString();
  ASSERT_EQ(installed().size(), 1);
  QFile meta(modelFolder() + "/" + installed().first() + "/modelMeta.json");
  ASSERT_TRUE(meta.open(QIODevice::ReadOnly));
  EXPECT_EQ(QJsonDocument::fromJson(meta.readAll()).object()["repositoryUrl"].toString(), newer);
  // The archive's own description says version 1.
  EXPECT_EQ(run({"-l"}).out, "English-German type: tiny version: 1 repository: Newer; To invoke do -m en-de-tiny\n");
}

TEST_F(DownloadRun, AWorkingDirectoryModelIsNotRemoved) {
  QTemporaryDir work;
  QDir(work.path()).mkpath("local");
  write(work.path() + "/local/model_info.json", R"({"shortName": "zz-ww-tiny", "src": "Z", "trg": "W"})");
  const RunResult r = run({"-r", "zz-ww-tiny"}, work.path());
  EXPECT_EQ(r.exitCode, 7);
  EXPECT_TRUE(r.err.contains(
      "Unable to remove model  zz-ww-tiny  from the local machine. Perhaps it is not managed by Quillnest?"))
      << r.err.toStdString();
  EXPECT_TRUE(QFile::exists(work.path() + "/local/model_info.json"));
}

TEST_F(DownloadRun, FailuresInstallNothing) {
  struct Case {
    const char* id;
    const char* message;
    bool stopServer;
  };
  const Case cases[] = {
      {"xx-badsum-tiny", "The cryptographic hash of", false},
      {"xx-garbage-tiny",
       "Trouble while extracting language model after call to archive_read_open_filename(): Unrecognized archive "
       "format",
       false},
      {"en-de-tiny", "Error fetching remote repository: ", true},
  };
  for(const Case& c : cases) {
    SCOPED_TRACE(c.id);
    if(c.stopServer)
      server->stop();
    const RunResult r = run({"-d", c.id});
    EXPECT_EQ(r.exitCode, 22);
    EXPECT_TRUE(r.err.contains(c.message)) << r.err.toStdString();
    EXPECT_FALSE(r.out.contains("Model downloaded successfully!")) << r.out.toStdString();
    EXPECT_TRUE(installed().isEmpty()) << installed().join(' ').toStdString();
  }
  // The list of a repository that cannot be reached fails too.
  EXPECT_EQ(run({"-a"}).exitCode, 22);
}

// Fills the model folder's file system up to `free` bytes left, with a file that is no model.
void leaveFree(qint64 free) {
  QFile filler(modelFolder() + "/filler");
  ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Truncate));
  struct statvfs status {};
  ASSERT_EQ(::statvfs(QFile::encodeName(modelFolder()).constData(), &status), 0);
  const qint64 available = static_cast<qint64>(status.f_bavail) * static_cast<qint64>(status.f_frsize);
  ASSERT_GT(available, free);
  ASSERT_TRUE(filler.resize(0));
  const QByteArray block(1 << 16, 'f');
  for(qint64 left = available - free; left > 0; left -= block.size())
    ASSERT_EQ(filler.write(block.constData(), std::min<qint64>(left, block.size())), std::min<qint64>(left, block.size()));
  ASSERT_TRUE(filler.flush());
}

TEST_F(DownloadRun, AFullDiskInstallsNothingAndKeepsTheOldCopy) {
  // A small memory file system as the model folder, where this process may mount one.
  QDir().mkpath(modelFolder());
  const qn::test::SmallTmpfs small(QFile::encodeName(modelFolder()).toStdString(), 20 << 20);
  if(!small.mounted())
    GTEST_SKIP() << small.why();
  // Room for all of the model but the end of its last file.
  const qint64 almostEnough = 6900 << 10;
  leaveFree(almostEnough);
  const RunResult r = run({"-d", "en-de-tiny"});
  EXPECT_EQ(r.exitCode, 22);
  EXPECT_FALSE(r.out.contains("Model downloaded successfully!")) << r.out.toStdString();
  EXPECT_TRUE(r.err.contains("Trouble while extracting language model")) << r.err.toStdString();
  EXPECT_EQ(installed(), QStringList{"filler"});

  // An update on a disk that fills up fails, and the installed copy stays, the only one listed.
  ASSERT_TRUE(QFile::remove(modelFolder() + "/filler"));
  ASSERT_EQ(run({"-d", "en-de-tiny"}).exitCode, 0);
  ASSERT_EQ(installed().size(), 1);
  const QString first = installed().first();
  leaveFree(almostEnough);
  const RunResult update = run({"-d", "en-de-tiny"});
  EXPECT_EQ(update.exitCode, 22);
  EXPECT_FALSE(update.out.contains("Model downloaded successfully!")) << update.out.toStdString();
  EXPECT_EQ(installed(), (QStringList{first, "filler"}));
  EXPECT_EQ(run({"-l"}).out, "English-German type: tiny version: 1 repository: Test; To invoke do -m en-de-tiny\n");
  QFile vocabulary(modelFolder() + "/" + first + "/vocab.spm");
  QFile original(QN_REPOSITORY_FIXTURE "/../../../models/en-de-tiny/vocab.spm");
  ASSERT_TRUE(vocabulary.open(QIODevice::ReadOnly));
  ASSERT_TRUE(original.open(QIODevice::ReadOnly));
  EXPECT_TRUE(vocabulary.readAll() == original.readAll());
}

// A removal that cannot finish (a file system mounted inside the model) fails with exit code 7 and
// no success; what is left is gone at the next start.
TEST_F(DownloadRun, AFailedRemovalExitsWithSeven) {
  ASSERT_EQ(run({"-d", "en-de-tiny"}).exitCode, 0);
  ASSERT_EQ(installed().size(), 1);
  const QString busy = modelFolder() + "/" + installed().first() + "/busy";
  QDir().mkpath(busy);
  if(::mount("tmpfs", QFile::encodeName(busy).constData(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a file system here: " << std::strerror(errno);
  const RunResult r = run({"-r", "en-de-tiny"});
  for(const QString& name : installed())
    ::umount2(QFile::encodeName(modelFolder() + "/" + name + "/busy").constData(), MNT_DETACH);
  EXPECT_EQ(r.exitCode, 7);
  EXPECT_TRUE(r.err.contains("Could not completely remove the model directory")) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains("Unable to remove model  en-de-tiny  from the local machine.")) << r.err.toStdString();
  EXPECT_FALSE(r.err.contains("Perhaps it is not managed")) << r.err.toStdString();
  EXPECT_FALSE(r.out.contains("successfully removed")) << r.out.toStdString();
  EXPECT_EQ(run({"-l"}).out, "");
  EXPECT_TRUE(installed().isEmpty()) << installed().join(' ').toStdString();
}

bool hasWorkFolder() {
  const QStringList names = installed();
  return std::any_of(names.begin(), names.end(), [](const QString& name) { return name.contains("extracting-"); });
}

// Starts `quillnest -d en-de-tiny` with no model installed and, once its install has begun (its
// work folder is there), interrupts it with `interrupt`; then waits for its end.
void interruptTheInstall(QProcess& process, const std::function<void(QProcess&)>& interrupt) {
  QDir(modelFolder()).removeRecursively();
  process.setWorkingDirectory(QDir::tempPath());
  process.start(QN_QUILLNEST_BINARY, {"-d", "en-de-tiny"});
  ASSERT_TRUE(process.waitForStarted());
  while(!process.waitForFinished(1))
    if(hasWorkFolder()) {
      interrupt(process);
      ASSERT_TRUE(process.waitForFinished(60000));
      break;
    }
}

// A kill in the middle of an install leaves its work folder; the next start removes it.
TEST_F(DownloadRun, AKilledInstallLeavesNothingAfterTheNextStart) {
  bool leftover = false;
  // The kill has to come while the archive is being extracted; an install that ends first is
  // tried again.
  for(int attempt = 0; attempt < 10 && !leftover; ++attempt) {
    QProcess process;
    interruptTheInstall(process, [](QProcess& running) { running.kill(); });
    leftover = hasWorkFolder();
  }
  if(!leftover)
    GTEST_SKIP() << "every install ended before it could be interrupted";
  EXPECT_EQ(run({"-l"}).out, "");
  EXPECT_FALSE(hasWorkFolder()) << installed().join(' ').toStdString();
}

// Sent while the archive comes, an interrupt stops the download: exit 128 + the signal, nothing
// installed, no temporary file left. Sent once the install has begun, it lets the install finish,
// which the program says, and the exit is 0.
TEST_F(DownloadRun, AnInterruptEitherInstallsNothingOrSaysTheInstallFinished) {
  for(int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    QProcess process;
    process.setWorkingDirectory(QDir::tempPath());
    process.start(QN_QUILLNEST_BINARY, {"-d", "xx-stalled-tiny"});
    ASSERT_TRUE(process.waitForStarted());
    // Half the archive comes at once, into the download's temporary file; the other half never
    // does.
    auto temporaryFiles = [this] {
      QStringList names = QDir(QDir::tempPath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
      names.removeAll(QFileInfo(served.path()).fileName());
      return names;
    };
    // The file may have no name yet (an unnamed temporary file): it is found among the program's
    // open files, by the names the download's temporary file takes (a sanitizer keeps files of its
    // own there).
    auto isDownloadFile = [](const char* target) {
      const QString name = QFileInfo(QFile::decodeName(target)).fileName();
      return name.startsWith('#') || name.startsWith(QStringLiteral("Quillnest."));
    };
    auto halfThere = [&] {
      // Not before the program runs: until then the process holds the test's own files.
      if(QFileInfo(QStringLiteral("/proc/%1/exe").arg(process.processId())).canonicalFilePath() !=
         QFileInfo(QN_QUILLNEST_BINARY).canonicalFilePath())
        return false;
      const QString fds = QStringLiteral("/proc/%1/fd").arg(process.processId());
      for(const QString& fd : QDir(fds).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
        const QByteArray path = QFile::encodeName(fds + "/" + fd);
        char target[4096] = {};
        const ssize_t n = ::readlink(path.constData(), target, sizeof target - 1);
        struct stat st {};
        if(n > 0 && QFile::decodeName(QByteArray(target, static_cast<int>(n))).startsWith(QDir::tempPath()) &&
           ::stat(path.constData(), &st) == 0 && st.st_size > 0 && isDownloadFile(target))
          return true;
      }
      return false;
    };
    for(int wait = 0; wait < 3000 && !halfThere(); ++wait)
      QThread::msleep(10);
    ASSERT_TRUE(halfThere()) << "no part of the archive arrived";
    ::kill(static_cast<pid_t>(process.processId()), sig);
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 128 + sig);
    EXPECT_TRUE(process.readAllStandardError().contains(
        "Interrupted: the download was stopped and nothing was installed."));
    EXPECT_TRUE(installed().isEmpty()) << installed().join(' ').toStdString();
    EXPECT_EQ(temporaryFiles(), QStringList());
  }

  bool interruptedInstall = false;
  // The interrupt has to come while the archive is being extracted; an install that ends first is
  // tried again.
  for(int attempt = 0; attempt < 10 && !interruptedInstall; ++attempt) {
    QProcess process;
    interruptTheInstall(process, [](QProcess& running) { ::kill(static_cast<pid_t>(running.processId()), SIGINT); });
    ASSERT_EQ(process.exitStatus(), QProcess::NormalExit);
    ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    const QByteArray out = process.readAllStandardOutput();
    EXPECT_TRUE(out.contains("Model downloaded successfully!")) << out.toStdString();
    ASSERT_EQ(installed().size(), 1) << installed().join(' ').toStdString();
    interruptedInstall = out.contains("Interrupted after the download: the install was finished first, and the "
                                      "model is installed.");
  }
  if(!interruptedInstall)
    GTEST_SKIP() << "every install ended before it could be interrupted";
  EXPECT_TRUE(run({"-l"}).out.contains("; To invoke do -m en-de-tiny\n"));
}

}  // namespace
