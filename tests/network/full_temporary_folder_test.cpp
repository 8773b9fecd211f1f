// The real program downloading a model into a temporary folder on a small file system that fills
// during the download. The file system is a tmpfs mounted in a private mount namespace of the
// program alone; where no such namespace can be made, the test is skipped.
#include "src/Settings.h"
#include "tests/support/repository_server.h"
#include "tests/support/run_process.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <memory>

namespace {

TEST(FullTemporaryFolder, ADownloadThatFillsItSaysWritingTheDownloadFailed) {
  QTemporaryDir mountPoint;
  ASSERT_TRUE(mountPoint.isValid());
  if(qn::test::runProcess(
         {"unshare", "-rm", "sh", "-c", "mount -t tmpfs -o size=64k tmpfs \"$0\"", mountPoint.path().toStdString()})
     != 0)
    GTEST_SKIP() << "no private mount namespace with a tmpfs can be made here";
  QTemporaryDir served;
  ASSERT_TRUE(served.isValid());
  ASSERT_TRUE(QFile::copy(QN_REPOSITORY_FIXTURE "/en-de-tiny.tar.gz", served.path() + "/en-de-tiny.tar.gz"));
  QFile fixture(QN_REPOSITORY_FIXTURE "/models.json");
  ASSERT_TRUE(fixture.open(QIODevice::ReadOnly));
  // Sent in parts far larger than Qt's file buffer, so that one write meets the end of the space.
  QByteArray list = fixture.readAll();
  list.replace("http://127.0.0.1/", "http://127.0.0.1/paced/");
  QFile listFile(served.path() + "/models.json");
  ASSERT_TRUE(listFile.open(QIODevice::WriteOnly));
  listFile.write(list);
  listFile.close();
  qn::test::RepositoryServer server(served.path());
  ASSERT_NE(server.port(), 0);
  Settings settings;
  settings.repositories.setValue({{server.url("/models.json"), {"Test", server.url("/models.json"), false}}});
  settings.store.sync();

  // A 1 MiB temporary folder for an archive of almost 6 MB.
  QProcess process;
  process.start("unshare",
                {"-rm", "sh", "-c", "mount -t tmpfs -o size=1m tmpfs \"$1\" && TMPDIR=\"$1\" exec \"$0\" -d en-de-tiny",
                 QN_QUILLNEST_BINARY, mountPoint.path()});
  ASSERT_TRUE(process.waitForStarted());
  process.closeWriteChannel();
  ASSERT_TRUE(process.waitForFinished(300000));
  const QByteArray err = process.readAllStandardError();
  EXPECT_EQ(process.exitCode(), 22) << err.toStdString();
  EXPECT_TRUE(err.contains("An error occurred while writing the downloaded data to disk: No space left on device"))
      << err.toStdString();
  EXPECT_FALSE(err.contains("Unknown error")) << err.toStdString();
  const QString models = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/Quillnest";
  EXPECT_TRUE(QDir(models).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

}  // namespace
