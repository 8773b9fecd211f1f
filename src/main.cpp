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

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// The exit code of a start that asks for the window where none can open.
constexpr int kNoWindowExitCode = 1;

// What a start that cannot open the window says: why, and how to use the program without one.
// `files` are the arguments the window would have ignored (quillnest file.txt).
QString noWindowText(const QString& why, const QStringList& files) {
  QString text = QStringLiteral(
                     "Quillnest cannot open its window: %1.\n"
                     "Without a window, use the command line:\n"
                     "  quillnest -a                  lists the models that can be downloaded\n"
                     "  quillnest -d en-de-tiny       downloads and installs one\n"
                     "  quillnest -l                  lists the installed models\n"
                     "  quillnest -m en-de-tiny       translates standard input to standard output\n"
                     "  quillnest -m en-de-tiny -i in.txt -o out.txt   translates a file\n")
                     .arg(why);
  for(const QString& file : files)
    text += QStringLiteral("To translate %1: quillnest -m MODEL -i %1\n").arg(file);
  return text + QStringLiteral("quillnest --help lists every option.\n");
}

// Whether a window can be tried: a platform was chosen, or a display server is named. On other
// systems the desktop is always there.
bool displayNamed() {
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
  return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("DISPLAY")
         || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
#else
  return true;
#endif
}

QtMessageHandler qtHandler = nullptr;
QStringList ignoredFiles;

// Installed while the GUI application starts: Qt ends the process when no platform can start (a
// display that does not answer), with advice that does not fit; this says what to do instead.
void startupMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if(type != QtFatalMsg) {
    qtHandler(type, context, message);
    return;
  }
  const QString display = qEnvironmentVariable("DISPLAY", qEnvironmentVariable("WAYLAND_DISPLAY"));
  const QString why =
      display.isEmpty()
          ? QStringLiteral("the platform \"%1\" could not start").arg(qEnvironmentVariable("QT_QPA_PLATFORM"))
          : QStringLiteral("the display %1 does not answer").arg(display);
  std::fputs(noWindowText(why, ignoredFiles).toLocal8Bit().constData(), stderr);
  std::fflush(stderr);
  std::_Exit(kNoWindowExitCode);
}

}  // namespace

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
      ignoredFiles = parser->positionalArguments();
      if(!displayNamed()) {
        std::fputs(noWindowText(QStringLiteral("no display was found (neither DISPLAY nor WAYLAND_DISPLAY is set)"),
                                ignoredFiles)
                       .toLocal8Bit()
                       .constData(),
                   stderr);
        return kNoWindowExitCode;
      }
      // Exactly one application object at a time: the core one goes before the GUI one.
      parser.reset();
      app.reset();
      qtHandler = qInstallMessageHandler(startupMessageHandler);
      QApplication gui(argc, argv);
      qInstallMessageHandler(qtHandler);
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
