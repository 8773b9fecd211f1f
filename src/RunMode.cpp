/*
 * Turns the arguments of the process into one of three run modes. setupCommandLine has to run
 * first, because chooseRunMode asks the parser it filled. A browser launch is recognised from the
 * raw application arguments instead, and it takes precedence over the parsed options. The allowed
 * extension ids are read from the persistent settings at that moment.
 */
#include "src/RunMode.h"

#include "src/Settings.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDebug>
#include <QRegularExpression>

#include <cstdlib>

// An id is either a braced GUID or name@domain, in upper or lower case. The part before the @ may
// be empty, the part after it may not: "@example" matches, "addon@" does not. The pattern is built
// on the first call and shared afterwards.
const QRegularExpression& firefoxExtensionIdPattern() {
  static const QRegularExpression pattern(
      QStringLiteral(
          "^\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}$|^[a-z0-9-._]*@[a-z0-9-._]+$"),
      QRegularExpression::CaseInsensitiveOption);
  return pattern;
}

void addCommandLineOptions(QCommandLineParser& parser) {
  struct Entry {
    const char* name;
    const char* valueName;
    const char* description;
  };
  // The order matters: the first eight entries are paired by index with longNames, so entry 2,
  // "d", also answers to "download-model". A new option without a second name belongs after "p". A
  // null valueName makes a flag that takes no value.
  static const Entry entries[] = {
      {"l", nullptr, "List locally installed models."},
      {"a", nullptr,
       "Connect to the Internet and list available models. Only shows models that are NOT installed locally or have a "
       "new version available online."},
      {"d", "output", "Connect to the Internet and download a model."},
      {"r", "output", "Remove a model from the local machine. Only works for models managed with Quillnest."},
      {"m", "model", "Select model for translation."},
      {"i", "input", "Source translation file (or just used stdin)."},
      {"o", "output", "Target translation file (or just used stdout)."},
      {"p", nullptr, "Start native message server to use for a browser plugin."},
      {"allow-client", nullptr,
       "Add a native messaging client id that is allowed to use Native Messaging in the browser."},
      {"remove-client", nullptr, "Remove a native messaging client id."},
      {"list-clients", nullptr, "List allowed native messaging clients"},
      {"update-manifests", nullptr, "Register native messaging clients with user profile."},
      {"debug", nullptr, "Print debug messages"},
  };
  static const char* const longNames[] = {"list-models", "available-models", "download-model", "remove-model", "model",
                                          "input",       "output",           "plugin"};
  int i = 0;
  for(const Entry& e : entries) {
    QStringList names{QString::fromLatin1(e.name)};
    if(i < 8)
      names << QString::fromLatin1(longNames[i]);
    ++i;
    const QString description = QObject::tr(e.description);
    if(e.valueName)
      parser.addOption(QCommandLineOption(names, description, QString::fromLatin1(e.valueName)));
    else
      parser.addOption(QCommandLineOption(names, description));
  }
}

void setupCommandLine(QCoreApplication& app, QCommandLineParser& parser) {
  parser.setApplicationDescription(
      "A secure translation service that performs translations for you locally, on your own machine.");
  parser.addHelpOption();
  parser.addVersionOption();
  addCommandLineOptions(parser);
  parser.process(app);
}

QString detectBrowserLaunch() {
  const QStringList args = QCoreApplication::arguments();
  if(args.size() == 3 && args[1].endsWith(QLatin1String(".json")))
    return args[2];
  // Chrome and Chromium on Linux pass the origin alone; the window handle after it is Windows'.
  if(args.size() < 2)
    return {};
  static const QRegularExpression chrome(QStringLiteral("^chrome-extension://(.+?)/$"));
  const QRegularExpressionMatch match = chrome.match(args[1]);
  return match.hasMatch() ? match.captured(1) : QString();
}

RunMode chooseRunMode(const QCommandLineParser& parser) {
  const QString id = detectBrowserLaunch();
  if(!id.isEmpty()) {
    if(Settings().nativeMessagingClients.value().contains(id))
      return RunMode::NativeMessaging;
    qCritical() << "The command line args matched that of a browser trying to start a native messaging host, but the "
                   "extension id provided is not known to Quillnest. Did you register it using `Quillnest "
                   "--allow-client"
                << id << "`?";
    std::exit(128);
  }
  if(parser.isSet(QStringLiteral("p")))
    return RunMode::NativeMessaging;
  // "debug" is left out, so --debug alone still gives Gui. isSet knows an option by each of its
  // names, so "l" also covers --list-models.
  for(const char* name :
      {"l", "a", "d", "r", "m", "i", "o", "allow-client", "remove-client", "update-manifests", "list-clients"})
    if(parser.isSet(QString::fromLatin1(name)))
      return RunMode::CommandLine;
  return RunMode::Gui;
}
