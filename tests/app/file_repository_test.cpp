// A repository that is a folder of files, reached through file: URLs as the one installed with the
// program is: its lists and archives take the same way as those of a server, with the same
// checks and messages, each naming the file.
#include "src/ModelManager.h"
#include "src/Network.h"
#include "src/Settings.h"
#include "tests/app/app_environment.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <memory>
#include <optional>

namespace {

QByteArray readFile(const QString& path) {
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
  return file.readAll();
}

void writeFile(const QString& path, const QByteArray& content) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
  file.write(content);
}

// en-de-tiny's entry in the repository fixture's list.
QJsonObject fixtureEntry() {
  const QJsonArray models =
      QJsonDocument::fromJson(readFile(QN_REPOSITORY_FIXTURE "/models.json")).object().value("models").toArray();
  for(const QJsonValue& model : models)
    if(model.toObject().value("shortName") == QLatin1String("en-de-tiny"))
      return model.toObject();
  ADD_FAILURE() << "the repository fixture lists no en-de-tiny";
  return {};
}

class FileRepositoryTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(folder.isValid());
    QDir(qn::test::modelFolder()).removeRecursively();
    QDir().mkpath(qn::test::modelFolder());
    archive = readFile(QN_REPOSITORY_FIXTURE "/en-de-tiny.tar.gz");
    ASSERT_FALSE(archive.isEmpty());
    writeFile(path("en-de-tiny.tar.gz"), archive);
    QByteArray damaged = archive;
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x5a);
    writeFile(path("damaged.tar.gz"), damaged);
    // The archive named relative to the list, as the installed repository names its archives.
    QJsonObject entry = fixtureEntry();
    entry.insert("url", "en-de-tiny.tar.gz");
    writeFile(path("models.json"), QJsonDocument(QJsonObject{{"models", QJsonArray{entry}}}).toJson());
    writeFile(path("broken.json"), "{\"models\": [");
    QDir(folder.path()).mkdir("folder.json");
  }

  QString path(const QString& name) const { return folder.path() + "/" + name; }
  QString url(const QString& name) const { return QUrl::fromLocalFile(path(name)).toString(); }

  QTemporaryDir folder;
  QByteArray archive;
};

// Runs one fetch of the list at `name` as the only repository; the errors it gave.
QStringList fetch(ModelManager& manager, Settings& settings, const QString& listUrl) {
  settings.repositories.setValue(QSettingsMap{{listUrl, quillnest::Repository{"Folder", listUrl, false}}});
  QStringList errors;
  QEventLoop loop;
  QObject context;
  QObject::connect(&manager, &ModelManager::error, &context, [&](const QString& e) { errors << e; });
  QObject::connect(&manager, &ModelManager::fetchedRemoteModels, &context, [&] { loop.quit(); });
  manager.fetchRemoteModels();
  QTimer::singleShot(120000, &loop, &QEventLoop::quit);  // a guard against a hang only
  loop.exec();
  return errors;
}

TEST_F(FileRepositoryTest, Lists) {
  struct Case {
    const char* list;
    const char* error;  // the start of the one error; null for none
    bool namesThePath;  // the error holds the file's local path as well
  };
  const Case cases[] = {
      {"models.json", nullptr, false},
      {"missing.json", "Error fetching remote repository: ", true},
      {"folder.json", "Error fetching remote repository: ", true},
      {"broken.json", "No models found in the repository at ", false},
  };
  for(const Case& c : cases) {
    SCOPED_TRACE(c.list);
    Settings settings;
    ModelManager manager(nullptr, &settings);
    const QStringList errors = fetch(manager, settings, url(c.list));
    if(!c.error) {
      EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
      ASSERT_EQ(manager.getRemoteModels().size(), 1);
      // The relative archive address is the archive beside the list.
      EXPECT_EQ(manager.getRemoteModels().first().url, url("en-de-tiny.tar.gz"));
      EXPECT_EQ(manager.getRemoteModels().first().repositoryUrl, url(c.list));
      continue;
    }
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].startsWith(c.error + url(c.list))) << errors[0].toStdString();
    if(c.namesThePath)
      EXPECT_TRUE(errors[0].contains(path(c.list))) << errors[0].toStdString();
    EXPECT_TRUE(manager.getRemoteModels().isEmpty());
  }
}

TEST_F(FileRepositoryTest, Archives) {
  const QByteArray checksum = QByteArray::fromHex(fixtureEntry().value("checksum").toString().toLatin1());
  struct Case {
    const char* archive;
    const char* error;  // the start of the one error, followed by the archive's URL; null for none
    bool namesThePath;
  };
  const Case cases[] = {
      {"en-de-tiny.tar.gz", nullptr, false},
      {"missing.tar.gz", "An error occurred while downloading ", true},
      {"damaged.tar.gz", "The cryptographic hash of ", false},
  };
  for(const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    QDir(qn::test::modelFolder()).removeRecursively();
    QDir().mkpath(qn::test::modelFolder());
    Settings settings;
    ModelManager manager(nullptr, &settings);
    Network network;
    QStringList errors;
    QList<qint64> received;
    std::optional<Model> installed;
    QEventLoop loop;
    QObject::connect(&network, &Network::error, [&](const QString& e) {
      errors << e;
      loop.quit();
    });
    QObject::connect(&network, &Network::progressBar, [&](qint64 done, qint64) { received << done; });
    QObject::connect(&network, &Network::downloadComplete, [&](QFile* file, const QString& name) {
      EXPECT_EQ(name, c.archive);
      installed = manager.writeModel(file, ModelMeta(), name);
      loop.quit();
    });
    ASSERT_NE(network.downloadFile(QUrl(url(c.archive)), checksum), nullptr);
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);  // a guard against a hang only
    loop.exec();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if(!c.error) {
      EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
      ASSERT_TRUE(installed);
      EXPECT_EQ(installed->shortName, "en-de-tiny");
      EXPECT_TRUE(manager.isManagedModel(installed->path));
      ASSERT_FALSE(received.isEmpty());
      EXPECT_EQ(received.last(), archive.size());
      continue;
    }
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors[0].startsWith(c.error + url(c.archive))) << errors[0].toStdString();
    if(c.namesThePath)
      EXPECT_TRUE(errors[0].contains(path(c.archive))) << errors[0].toStdString();
    EXPECT_FALSE(installed);
    EXPECT_TRUE(manager.getInstalledModels().isEmpty());
  }
}

}  // namespace
