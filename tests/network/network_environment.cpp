#include "tavrin/common/logging.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <memory>

namespace {

// Every test process gets its own settings, data, home and temporary folders before Qt reads
// any of them, and a core application named like the real one.
class NetworkEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    // As the application has them: a model's configuration is checked at install.
    tavrin::enableThrowOnAbort();
    ASSERT_TRUE(root.isValid());
    for(const char* name : {"config", "data", "home", "tmp"}) {
      QDir(root.path()).mkpath(QString::fromLatin1(name));
      const QByteArray variable = name == QByteArray("tmp")    ? "TMPDIR"
                                  : name == QByteArray("home") ? "HOME"
                                  : name == QByteArray("data") ? "XDG_DATA_HOME"
                                                               : "XDG_CONFIG_HOME";
      qputenv(variable.constData(), (root.path() + "/" + name).toUtf8());
    }
    static int argc = 1;
    static char name[] = "network_tests";
    static char* argv[] = {name, nullptr};
    app = std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Quillnest"));
    QCoreApplication::setApplicationVersion(QStringLiteral("v0.0.2+test"));
  }
  void TearDown() override { app.reset(); }

  QTemporaryDir root;
  std::unique_ptr<QCoreApplication> app;
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new NetworkEnvironment);

}  // namespace
