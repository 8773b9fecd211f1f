#pragma once

#include <QString>

class QCommandLineParser;
class QCoreApplication;

/// The three ways the program runs; chosen once at start-up.
enum class RunMode { CommandLine = 0, Gui = 1, NativeMessaging = 2 };

/// Adds the program's thirteen options to the parser.
void addCommandLineOptions(QCommandLineParser& parser);

/// Fills the parser with the description, help, version and the program's options, then lets it
/// process the application's arguments (help, version and parse errors end the process there).
void setupCommandLine(QCoreApplication& app, QCommandLineParser& parser);

/// The extension id of a browser's native-messaging launch in the application's arguments, or an
/// empty string.
QString detectBrowserLaunch();

/// The run mode the parsed command line asks for; ends the process with code 128 for a browser
/// launch by an extension that is not among the allowed clients.
RunMode chooseRunMode(const QCommandLineParser& parser);

/// The process-wide pattern of the extension ids that go into the Firefox manifest.
const class QRegularExpression& firefoxExtensionIdPattern();
