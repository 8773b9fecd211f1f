#include "src/Settings.h"
#include "tests/support/repository_server.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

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
    models << wrong << junk;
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

}  // namespace
