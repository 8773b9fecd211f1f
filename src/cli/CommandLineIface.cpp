#include "src/cli/CommandLineIface.h"

#include "src/cli/NativeMsgManager.h"

#include <QCommandLineParser>
#include <QDebug>
#include <QFileInfo>
#include <QSaveFile>

#include <cstdio>
#include <utility>

namespace {

constexpr int kChunkLines = 320;

// A note for users of sandboxed builds, whose files may be out of reach.
void printSandboxHint(const QCommandLineParser& parser) {
  if(!qEnvironmentVariableIsSet("APP_SANDBOX_CONTAINER_ID"))
    return;
  QString command = QStringLiteral("Quillnest");
  if(parser.isSet(QStringLiteral("m")))
    command += QStringLiteral(" -m %1").arg(parser.value(QStringLiteral("m")));
  if(parser.isSet(QStringLiteral("i")))
    command += QStringLiteral(" < \"%1\"").arg(parser.value(QStringLiteral("i")));
  if(parser.isSet(QStringLiteral("o")))
    command += QStringLiteral(" > \"%1\"").arg(parser.value(QStringLiteral("o")));
  qCritical().noquote().nospace() << "Hint: "
                                  << "Files might not be accessible by Quillnest because it is running inside Apple's "
                                     "sandbox. "
                                  << "Try piping the file into Quillnest:\n"
                                  << "\n  " << command << "\n";
}

}  // namespace

CommandLineIface::CommandLineIface(QObject* parent) : CommandLineIface(nullptr, nullptr, parent) {}

CommandLineIface::CommandLineIface(QIODevice* input, QIODevice* output, QObject* parent)
    : QObject(parent), eventLoop(this), settings(this), modelManager(this, &settings) {
  if(!input) {
    stdinFile.open(stdin, QIODevice::ReadOnly);
    input = &stdinFile;
  }
  if(!output) {
    stdoutFile.open(stdout, QIODevice::WriteOnly);
    output = &stdoutFile;
  }
  outputDevice = output;
  inputStream.setDevice(input);
  outputStream.setDevice(output);
  for(QTextStream* stream : {&inputStream, &outputStream}) {
    stream->setCodec("UTF-8");
    stream->setAutoDetectUnicode(true);
  }
}

CommandLineIface::~CommandLineIface() = default;

int CommandLineIface::run(QCommandLineParser& parser) {
  if(parser.isSet(QStringLiteral("l"))) {
    printLocalModels();
    return 0;
  }
  // Actions whose code is not part of this build yet.
  static const std::pair<const char*, const char*> heldBack[] = {
      {"a", "--available-models"}, {"d", "--download-model"}, {"r", "--remove-model"}};
  for(const auto& [name, option] : heldBack) {
    if(parser.isSet(QString::fromLatin1(name))) {
      qCritical().noquote()
          << QStringLiteral("%1 is not available in this build yet.").arg(QString::fromLatin1(option));
      return 2;
    }
  }
  if(parser.isSet(QStringLiteral("m")))
    return translate(parser);
  if(parser.isSet(QStringLiteral("allow-client")))
    return addNativeMessagingClients(parser.positionalArguments());
  if(parser.isSet(QStringLiteral("remove-client")))
    return removeNativeMessagingClients(parser.positionalArguments());
  if(parser.isSet(QStringLiteral("list-clients"))) {
    printNativeMessagingClients();
    return 0;
  }
  if(parser.isSet(QStringLiteral("update-manifests")))
    return updateManifests();
  qCritical() << "We are in command line mode, but there's nothing for us to do. Some control flow mistake maybe?";
  return 2;
}

int CommandLineIface::addNativeMessagingClients(const QStringList& ids) {
  if(ids.isEmpty()) {
    qCritical().noquote() << "No client ids specified";
    return 1;
  }
  QSet<QString> clients = settings.nativeMessagingClients.value();
  for(const QString& id : ids)
    clients.insert(id);
  settings.nativeMessagingClients.setValue(clients);
  return updateManifests();
}

int CommandLineIface::removeNativeMessagingClients(const QStringList& ids) {
  if(ids.isEmpty()) {
    qCritical().noquote() << "No client ids specified";
    return 1;
  }
  QSet<QString> clients = settings.nativeMessagingClients.value();
  for(const QString& id : ids)
    clients.remove(id);
  settings.nativeMessagingClients.setValue(clients);
  return updateManifests();
}

void CommandLineIface::printNativeMessagingClients() {
  QTextStream out(outputDevice);
  for(const QString& id : settings.nativeMessagingClients.value())
    out << id << "\n";
}

int CommandLineIface::updateManifests() {
  NativeMsgManager manager;
  return manager.registerManifests(settings.nativeMessagingClients.value()) ? 0 : 1;
}

void CommandLineIface::printLocalModels() {
  QTextStream out(outputDevice);
  for(const Model& model : modelManager.getInstalledModels())
    out << model.src << "-" << model.trg << " type: " << model.type << " version: " << model.localversion
        << "; To invoke do -m " << model.shortName << "\n";
  out.flush();
}

int CommandLineIface::translate(QCommandLineParser& parser) {
  if(parser.isSet(QStringLiteral("i"))) {
    inputFile.setFileName(parser.value(QStringLiteral("i")));
    if(!inputFile.open(QIODevice::ReadOnly)) {
      printSandboxHint(parser);
      qCritical() << QStringLiteral("Couldn't open input file:") + inputFile.fileName();
      return 3;
    }
    inputStream.setDevice(&inputFile);
  }
  if(parser.isSet(QStringLiteral("o"))) {
    const QString name = parser.value(QStringLiteral("o"));
    const QFileInfo info(name);
    // Pipes and devices cannot be replaced by a renamed file: those are written directly.
    if(info.exists() && !info.isFile())
      outputFile = std::make_unique<QFile>(name);
    else
      outputFile = std::make_unique<QSaveFile>(name);
    if(!outputFile->open(QIODevice::WriteOnly)) {
      printSandboxHint(parser);
      qCritical() << QStringLiteral("Couldn't open output file:") + name;
      return 4;
    }
    outputStream.setDevice(outputFile.get());
  }

  const QString id = parser.value(QStringLiteral("m"));
  QString directory;
  for(const Model& model : modelManager.getInstalledModels())
    if(model.shortName == id)
      directory = model.path;
  if(directory.isEmpty()) {
    qCritical() << "We could not find a model identified as:" << id
                << ". Use Quillnest -l to list available models or use the GUI to download some from the internet.";
    return 1;
  }

  loadModel(directory, settings.engineSettings());
  if(!translateInput())
    return errorCode;
  // The output file replaces the old one only once every chunk is written.
  if(auto* save = dynamic_cast<QSaveFile*>(outputFile.get())) {
    if(!save->commit()) {
      qCritical() << QStringLiteral("Couldn't write output file:") + save->fileName();
      return 4;
    }
  }
  return 0;
}

bool CommandLineIface::translateInput() {
  for(;;) {
    const QString chunk = readInputChunk();
    if(chunk.isEmpty())
      return true;
    chunkDone = false;
    requestTranslation(chunk);
    // An answer given at once has already ended the wait, which exec() would not see.
    if(!chunkDone)
      eventLoop.exec();
    if(errorCode != 0)
      return false;
  }
}

QString CommandLineIface::readInputChunk() {
  QString chunk;
  for(int lines = 0; lines < kChunkLines && !inputStream.atEnd(); ++lines) {
    chunk += inputStream.readLine();
    chunk += QLatin1Char('\n');
  }
  return chunk;
}

void CommandLineIface::outputTranslation(Translation output) {
  outputStream << output.translation();
  outputStream.flush();
  chunkDone = true;
  eventLoop.exit(0);
}

void CommandLineIface::outputError(QString error) {
  qCritical().noquote() << error;
  // The action ends with 22 after the normal teardown, which joins the engine's thread.
  errorCode = 22;
  chunkDone = true;
  eventLoop.exit(22);
}

void CommandLineIface::loadModel(const QString&, const EngineSettings&) {}

void CommandLineIface::requestTranslation(const QString&) {
  outputError(tr("Translation is not available in this build yet."));
}
