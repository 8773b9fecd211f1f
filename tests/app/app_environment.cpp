#include "tests/app/app_environment.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <memory>

namespace qn::test {
namespace {

// Every test process gets its own settings, data and home folders before Qt reads any of them,
// and an offscreen application so that palettes and styles exist.
class AppEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    root = std::make_unique<QTemporaryDir>();
    ASSERT_TRUE(root->isValid());
    // A child process started by a test to read what its parent wrote keeps the parent's folders.
    if(qEnvironmentVariableIsSet("QN_TEST_PARENT_ROOT")) {
      rootPath = qEnvironmentVariable("QN_TEST_PARENT_ROOT");
    } else {
      rootPath = root->path();
      for(const char* name : {"config", "data", "home"})
        QDir(rootPath).mkpath(QString::fromLatin1(name));
      qputenv("XDG_CONFIG_HOME", (rootPath + "/config").toUtf8());
      qputenv("XDG_DATA_HOME", (rootPath + "/data").toUtf8());
      qputenv("HOME", (rootPath + "/home").toUtf8());
    }
    qputenv("QT_QPA_PLATFORM", "minimal");
    // The model inventory also lists the working directory's models.
    QDir::setCurrent(rootPath + "/home");
    static int argc = 1;
    static char name[] = "app_tests";
    static char* argv[] = {name, nullptr};
    app = std::make_unique<QApplication>(argc, argv);
  }
  void TearDown() override {
    app.reset();
    root.reset();
  }

  std::unique_ptr<QTemporaryDir> root;
  QString rootPath;
  std::unique_ptr<QApplication> app;
};

AppEnvironment* environment = static_cast<AppEnvironment*>(::testing::AddGlobalTestEnvironment(new AppEnvironment));

}  // namespace

QString testRoot() {
  return environment->rootPath;
}
QString configHome() {
  return testRoot() + "/config";
}
QString dataHome() {
  return testRoot() + "/data";
}
QString modelFolder() {
  return dataHome() + "/Quillnest";
}

QString writeModelDir(const QString& parent, const QString& name, const QString& shortName, const QString& extraJson) {
  const QString dir = parent + "/" + name;
  QDir().mkpath(dir);
  QFile file(dir + "/model_info.json");
  file.open(QIODevice::WriteOnly);
  file.write(QStringLiteral("{\"shortName\": \"%1\", \"src\": \"English\", \"trg\": \"German\", \"type\": \"tiny\", "
                            "\"version\": 1, \"API\": 1%2}")
                 .arg(shortName, extraJson.isEmpty() ? QString() : ", " + extraJson)
                 .toUtf8());
  return dir;
}

}  // namespace qn::test
