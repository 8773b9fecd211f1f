#include "src/MainWindow.h"
#include "src/RunMode.h"
#include "src/Settings.h"
#include "src/Translation.h"
#include "src/cli/CommandLineIface.h"
#include "src/cli/NativeMsgIface.h"

#include "tavrin/common/logging.h"
#include "tavrin/tensors/cpu/avx_check.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDebug>
#include <QLoggingCategory>
#include <QTimer>

#include <memory>

/// The process entry: prepares the engine and Qt's types, parses the command line and runs the
/// mode it asks for; returns that mode's exit code.
int main(int argc, char** argv) {
  tavrin::cpu::requireAvx();
  tavrin::enableThrowOnAbort();

  qRegisterMetaType<Translation>("Translation");
  qRegisterMetaType<QVector<WordAlignment>>("QVector<WordAlignment>");
  qRegisterMetaType<Translation::Direction>("Translation::Direction");
  registerSettingsTypes();

  auto app = std::make_unique<QCoreApplication>(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("Quillnest"));
  QCoreApplication::setApplicationVersion(QStringLiteral(QN_VERSION));

  auto parser = std::make_unique<QCommandLineParser>();
  setupCommandLine(*app, *parser);
  if(!parser->isSet(QStringLiteral("debug")))
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));

  switch(chooseRunMode(*parser)) {
    case RunMode::CommandLine: {
      auto cli = std::make_unique<CommandLineIface>();
      return cli->run(*parser);
    }
    case RunMode::NativeMessaging: {
      auto* host = new NativeMsgIface(app.get());  // the application owns it
      QObject::connect(host, &NativeMsgIface::finished, app.get(), &QCoreApplication::quit);
      QTimer::singleShot(0, host, &NativeMsgIface::run);
      return app->exec();
    }
    case RunMode::Gui: {
      // Exactly one application object at a time: the core one goes before the GUI one.
      parser.reset();
      app.reset();
      QApplication gui(argc, argv);
      QApplication::setApplicationName(QStringLiteral("Quillnest"));
      QApplication::setApplicationVersion(QStringLiteral(QN_VERSION));
      int result = 0;
      {
        MainWindow window;
        window.show();
        result = gui.exec();
      }
      return result;
    }
  }
  return 2;
}
