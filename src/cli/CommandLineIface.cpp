#include "src/cli/CommandLineIface.h"

#include <fcntl.h>
#include <unistd.h>

#include "src/cli/NativeMsgManager.h"

#include "platform/atomic_file.h"
#include "platform/interrupts.h"

#include <QCommandLineParser>
#include <QDebug>

#include <QDateTime>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSocketNotifier>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>

namespace {

constexpr int kChunkLines = 320;

// At most 320 lines, each with one line feed; empty only at the end of the input. A read that
// finds nothing, not atEnd(), ends the input: a pipe or FIFO that is empty for the moment can
// look at its end while its writer is still there.
QString readInputChunk(QTextStream& stream) {
  QString chunk;
  QString line;
  for(int lines = 0; lines < kChunkLines && stream.readLineInto(&line); ++lines) {
    chunk += line;
    chunk += QLatin1Char('\n');
  }
  return chunk;
}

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

/// The input and the reader that cuts it into chunks on a thread of its own, a bounded number of
/// chunks ahead of those written, so that an input that is slow or held open never holds back a
/// finished chunk. Shared by the command-line object and the reader, so that a reader left
/// blocked on standard input or a file at the end still reads from living objects.
struct ChunkInput {
  QFile stdinFile;
  QFile file;
  bool ownedDevice = false;  // stdinFile or file: may block, and lives as long as the reader
  QTextStream stream;

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<QString> chunks;  // read, not yet handed to the engine
  int ahead = 0;               // read and not yet written
  int chunksAhead = 1;
  bool ended = false;  // every chunk has been read
  bool stop = false;
  bool finished = false;  // the reader has left
  std::thread thread;

  void setDevice(QIODevice* input, bool owned) {
    ownedDevice = owned;
    stream.setDevice(input);
  }
};

namespace {

void readChunks(const std::shared_ptr<ChunkInput>& in, QObject* receiver, std::function<void()> takeChunks) {
  for(;;) {
    {
      std::unique_lock<std::mutex> lock(in->mutex);
      in->wake.wait(lock, [&] { return in->stop || in->ahead < in->chunksAhead; });
      if(in->stop)
        break;
    }
    QString chunk = readInputChunk(in->stream);
    std::lock_guard<std::mutex> lock(in->mutex);
    if(in->stop)
      break;
    if(chunk.isEmpty())
      in->ended = true;
    else {
      in->chunks.push_back(std::move(chunk));
      ++in->ahead;
    }
    // Posted under the lock: once stop is set the receiver may go, and nothing more is posted.
    QMetaObject::invokeMethod(receiver, takeChunks, Qt::QueuedConnection);
    if(in->ended)
      break;
  }
  std::lock_guard<std::mutex> lock(in->mutex);
  in->finished = true;
}

}  // namespace

/// The output file that replaces the old one only when all of it has been written: every write
/// is checked and commit renames the finished file over the old. Write-only and sequential.
class AtomicOutputFile : public QIODevice {
public:
  explicit AtomicOutputFile(const QString& name) : writer(QFile::encodeName(name).toStdString()) {}

  bool open(OpenMode mode) override {
    if(!writer.open()) {
      setErrorString(QString::fromLocal8Bit(writer.error().c_str()));
      return false;
    }
    return QIODevice::open(mode | QIODevice::Unbuffered);
  }
  bool isSequential() const override { return true; }
  /// Renames the finished file over the old one; false, the old file kept, when anything failed.
  bool commit() {
    close();
    if(writer.commit())
      return true;
    setErrorString(QString::fromLocal8Bit(writer.error().c_str()));
    return false;
  }

protected:
  qint64 readData(char*, qint64) override { return -1; }
  qint64 writeData(const char* data, qint64 size) override {
    if(writer.write(data, static_cast<std::size_t>(size)))
      return size;
    setErrorString(QString::fromLocal8Bit(writer.error().c_str()));
    return -1;
  }

private:
  platform::AtomicFileWriter writer;
};

CommandLineIface::CommandLineIface(QObject* parent) : CommandLineIface(nullptr, nullptr, parent) {}

CommandLineIface::CommandLineIface(QIODevice* input, QIODevice* output, QObject* parent)
    : QObject(parent),
      eventLoop(this),
      network(this),
      settings(this),
      modelManager(this, &settings),
      translator(new TavrinInterface(this)) {
  connect(translator, &TavrinInterface::error, this, &CommandLineIface::outputError);
  connect(translator, &TavrinInterface::modelLoadFailed, this,
          [this](QString, QString, QString message) { outputError(message); });
  connect(translator, &TavrinInterface::translationReady, this, &CommandLineIface::outputTranslation);
  connect(translator, &TavrinInterface::queueDrained, this, &CommandLineIface::engineQueueDrained);
  connect(&network, &Network::error, this, &CommandLineIface::outputError);
  // The manager's failures are shown, and counted, without ending the action.
  connect(&modelManager, &ModelManager::error, this, [this](const QString& message) {
    qCritical().noquote() << message;
    ++managerErrors;
  });
  this->input = std::make_shared<ChunkInput>();
  if(input)
    this->input->setDevice(input, false);
  else {
    this->input->stdinFile.open(stdin, QIODevice::ReadOnly);
    this->input->setDevice(&this->input->stdinFile, true);
  }
  if(!output) {
    stdoutFile.open(stdout, QIODevice::WriteOnly);
    output = &stdoutFile;
  }
  outputDevice = output;
  outputStream.setDevice(output);
  for(QTextStream* stream : {&this->input->stream, &outputStream}) {
    stream->setCodec("UTF-8");
    stream->setAutoDetectUnicode(true);
  }
}

CommandLineIface::~CommandLineIface() {
  stopReader();
  // The bridge's worker ends before the members its signals reach go away.
  delete translator;
}

int CommandLineIface::run(QCommandLineParser& parser) {
  if(parser.isSet(QStringLiteral("l"))) {
    if(!printLocalModels()) {
      outputWriteFailed(outputDevice->errorString());
      return errorCode;
    }
    return 0;
  }
  if(parser.isSet(QStringLiteral("a")))
    return listRemoteModels();
  if(parser.isSet(QStringLiteral("d")))
    return downloadRemoteModel(parser.value(QStringLiteral("d")));
  if(parser.isSet(QStringLiteral("r")))
    return removeLocalModel(parser.value(QStringLiteral("r")));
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

namespace {

// A Chromium extension may be named by its origin, as manifests write it: the id is what is kept,
// or the manifest would name the origin twice over.
QString clientId(const QString& given) {
  static const QRegularExpression origin(QStringLiteral("^chrome-extension://([^/]+)/?$"));
  const QRegularExpressionMatch match = origin.match(given);
  return match.hasMatch() ? match.captured(1) : given;
}

}  // namespace

int CommandLineIface::addNativeMessagingClients(const QStringList& ids) {
  if(ids.isEmpty()) {
    qCritical().noquote() << "No client ids specified";
    return 1;
  }
  QSet<QString> clients = settings.nativeMessagingClients.value();
  for(const QString& id : ids)
    clients.insert(clientId(id));
  return storeNativeMessagingClients(clients);
}

int CommandLineIface::removeNativeMessagingClients(const QStringList& ids) {
  if(ids.isEmpty()) {
    qCritical().noquote() << "No client ids specified";
    return 1;
  }
  QSet<QString> clients = settings.nativeMessagingClients.value();
  for(const QString& id : ids)
    clients.remove(clientId(id));
  return storeNativeMessagingClients(clients);
}

int CommandLineIface::storeNativeMessagingClients(const QSet<QString>& clients) {
  // The manifests follow the stored set only: a browser must not be told of a client that the
  // start-up check, reading the settings, would turn away (or the other way round).
  if(!settings.nativeMessagingClients.setValue(clients)) {
    qCritical().noquote() << QStringLiteral(
                                 "Could not store the native messaging clients: %1. The browser manifests "
                                 "were left as they were.")
                                 .arg(settings.nativeMessagingClients.writeError());
    return 1;
  }
  QStringList unwritten;
  if(NativeMsgManager().registerManifests(settings.nativeMessagingClients.value(), &unwritten))
    return 0;
  // The clients are stored; only the browsers' copies lag behind, which the next update mends.
  qCritical().noquote() << QStringLiteral(
                               "The native messaging clients were stored, but these browser manifests were not "
                               "written: %1. Run Quillnest --update-manifests to write them again.")
                               .arg(unwritten.join(QStringLiteral(", ")));
  return 1;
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

QString CommandLineIface::repositoryField(const Model& model) const {
  // Copies of one model from different repositories would otherwise give identical lines.
  const QString name = modelManager.repositoryName(model);
  return name.isEmpty() ? QString() : QStringLiteral(" repository: ") + name;
}

bool CommandLineIface::printLocalModels() {
  QTextStream out(outputDevice);
  for(const Model& model : modelManager.getInstalledModels())
    out << model.src << "-" << model.trg << " type: " << model.type << " version: " << model.localversion
        << repositoryField(model) << "; To invoke do -m " << model.shortName << "\n";
  out.flush();
  return out.status() == QTextStream::Ok;
}

int CommandLineIface::translate(QCommandLineParser& parser) {
  if(parser.isSet(QStringLiteral("i"))) {
    QFile& inputFile = input->file;
    inputFile.setFileName(parser.value(QStringLiteral("i")));
    if(!inputFile.open(QIODevice::ReadOnly)) {
      printSandboxHint(parser);
      qCritical() << QStringLiteral("Couldn't open input file:") + inputFile.fileName();
      return 3;
    }
    input->setDevice(&inputFile, true);
  }
  if(parser.isSet(QStringLiteral("o"))) {
    outputName = parser.value(QStringLiteral("o"));
    // A file is replaced only once all of the translation is written. Devices, pipes and names
    // that stand for a descriptor (/dev/stdout) cannot be replaced: they are written in place,
    // appending, so that a shell's ">>" behind /dev/stdout keeps what the file held.
    QIODevice::OpenMode mode = QIODevice::WriteOnly;
    if(platform::replacedByRename(QFile::encodeName(outputName).toStdString())) {
      // Ctrl-C while it is written leaves the old file, and no half-written new one beside it.
      platform::removeNewFilesOnInterrupt();
      auto file = std::make_unique<AtomicOutputFile>(outputName);
      replacement = file.get();
      outputFile = std::move(file);
    } else {
      // Opened by descriptor with O_APPEND: QFile's own append mode seeks, which a device or a
      // pipe refuses with a warning of its own.
      auto file = std::make_unique<QFile>(outputName);
      const int fd = ::open(QFile::encodeName(outputName).constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
      if(fd >= 0 && !file->open(fd, mode | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle))
        ::close(fd);
      outputFile = std::move(file);
    }
    if(!outputFile->isOpen() && !outputFile->open(mode)) {
      printSandboxHint(parser);
      qCritical() << QStringLiteral("Couldn't open output file:") + outputName;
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

  const EngineSettings engine = settings.engineSettings();
  loadModel(directory, engine);
  // Enough chunks ahead that the workers never wait for the next one while the oldest finishes.
  if(!translateInput(2 + static_cast<int>(engine.cpu_threads / 2)))
    return errorCode;
  // The output file replaces the old one only once every chunk is written.
  if(replacement && !replacement->commit()) {
    outputWriteFailed(replacement->errorString());
    return errorCode;
  }
  return 0;
}

bool CommandLineIface::translateInput(int chunksAhead) {
  input->chunksAhead = std::max(1, chunksAhead);
  translating = true;
  firstChunkTaken = false;
  input->thread = std::thread(readChunks, input, this, [this] { takeInputChunks(); });
  eventLoop.exec();
  translating = false;
  stopReader();
  return errorCode == 0;
}

void CommandLineIface::takeInputChunks() {
  if(!translating || errorCode != 0)
    return;
  std::deque<QString> chunks;
  {
    std::lock_guard<std::mutex> lock(input->mutex);
    // The first chunk goes alone until the engine has taken all its sentences: the engine takes
    // the shortest waiting sentences of every chunk it holds first, so with later chunks beside
    // it the first lines would be written much later.
    if(chunksWritten > 0 || firstChunkTaken)
      chunks.swap(input->chunks);
    else if(chunksRequested == 0 && !input->chunks.empty()) {
      chunks.push_back(std::move(input->chunks.front()));
      input->chunks.pop_front();
    }
    inputEnded = input->ended && input->chunks.empty();
  }
  for(const QString& chunk : chunks) {
    ++chunksRequested;
    requestTranslation(chunk);
    // An engine that answers at once may already have failed.
    if(errorCode != 0)
      return;
  }
  finishWhenWritten();
}

void CommandLineIface::engineQueueDrained() {
  if(!translating || errorCode != 0 || chunksRequested == 0 || firstChunkTaken)
    return;
  firstChunkTaken = true;
  takeInputChunks();
}

void CommandLineIface::finishWhenWritten() {
  if(inputEnded && chunksWritten == chunksRequested)
    eventLoop.exit(0);
}

void CommandLineIface::stopReader() {
  if(!input || !input->thread.joinable())
    return;
  bool finished;
  {
    std::lock_guard<std::mutex> lock(input->mutex);
    input->stop = true;
    finished = input->finished;
  }
  input->wake.notify_one();
  // A read of standard input or a file may wait for lines that never come; it holds its own
  // share of what it reads and posts nothing once stopped.
  if(!finished && input->ownedDevice)
    input->thread.detach();
  else
    input->thread.join();
}

void CommandLineIface::outputTranslation(Translation output) {
  if(!translating || errorCode != 0 || chunksWritten == chunksRequested)
    return;
  outputStream << output.translation();
  outputStream.flush();
  ++chunksWritten;
  {
    std::lock_guard<std::mutex> lock(input->mutex);
    --input->ahead;
  }
  input->wake.notify_one();
  // Standard output too: a full disk or a closed pipe behind it loses the translation.
  if(outputStream.status() != QTextStream::Ok) {
    outputWriteFailed(outputStream.device()->errorString());
    return;
  }
  if(chunksWritten == 1)
    takeInputChunks();  // the chunks read while the first was translated
  else
    finishWhenWritten();
}

void CommandLineIface::outputWriteFailed(const QString& reason) {
  QString text = outputFile ? QStringLiteral("Couldn't write output file:") + outputName + ": " + reason
                            : QStringLiteral("Couldn't write to standard output: ") + reason;
  if(replacement)
    text += QStringLiteral(". The file was left as it was.");
  qCritical().noquote() << text;
  errorCode = 4;
  eventLoop.exit(4);
}

void CommandLineIface::outputError(QString error) {
  qCritical().noquote() << error;
  // The action ends with 22 after the normal teardown, which joins the engine's thread.
  errorCode = 22;
  eventLoop.exit(22);
}

void CommandLineIface::loadModel(const QString& directory, const EngineSettings& settings) {
  translator->setModel(directory, settings);
}

void CommandLineIface::requestTranslation(const QString& chunk) {
  translator->enqueue(chunk);
}

void printProgressBar(qint64 received, qint64 total) {
  // Without a known total the bar has no meaning; the bytes so far still show progress.
  if(total <= 0) {
    std::printf("\r%lld bytes", static_cast<long long>(received));
    std::fflush(stdout);
    return;
  }
  static const char kHashes[] = "############################################################";
  const double x = static_cast<double>(received) / static_cast<double>(total);
  const int bar = std::clamp(static_cast<int>(x * 60), 0, 60);
  std::printf("\r%3d%% [%.*s%*s]", static_cast<int>(x * 100), bar, kHashes, 60 - bar, "");
  std::fflush(stdout);
}

void CommandLineIface::printRemoteModels() {
  QTextStream out(outputDevice);
  for(const Model& model : modelManager.getNewModels())
    out << model.src << "-" << model.trg << " type: " << model.type << " version: " << model.remoteversion
        << repositoryField(model) << "; To download do -d " << model.shortName << "\n";
  for(const Model& model : modelManager.getUpdatedModels()) {
    // The published record carries no installed version; the installed copy with its id does.
    int localVersion = model.localversion;
    for(const Model& installed : modelManager.getInstalledModels())
      if(installed.isSameModel(model))
        localVersion = installed.localversion;
    out << model.src << "-" << model.trg << " type: " << model.type << " version: " << model.remoteversion
        << " localVersion: " << localVersion << repositoryField(model) << "; To download do -d " << model.shortName
        << "\n";
  }
  out.flush();
  if(out.status() != QTextStream::Ok) {
    outputWriteFailed(outputDevice->errorString());
    return;
  }
  eventLoop.exit(0);
}

int CommandLineIface::listRemoteModels() {
  connect(&modelManager, &ModelManager::fetchedRemoteModels, this, &CommandLineIface::printRemoteModels);
  managerErrors = 0;
  modelManager.fetchRemoteModels();
  eventLoop.exec();
  if(errorCode != 0)
    return errorCode;  // the listing could not be written
  // What the reachable repositories gave is listed; a repository that gave nothing still fails.
  return managerErrors > 0 ? 22 : 0;
}

std::optional<Model> CommandLineIface::findRemoteModel(const QString& id) {
  // Several repositories may offer the model: the newest offer is installed.
  if(std::optional<Model> newest = modelManager.newestRemoteModel(id))
    return newest;
  QString text = QStringLiteral("Unable to find '%1' in the list of available models. Available models:\n").arg(id);
  for(const Model& model : modelManager.getRemoteModels())
    text += model.src + "-" + model.trg + " type: " + model.type + "; To download do -d " + model.shortName + "\n";
  outputError(text);
  return std::nullopt;
}

int CommandLineIface::downloadRemoteModel(const QString& id) {
  // An interrupt stops the download with nothing installed. Once the install has begun it is
  // finished first, so that the exit never says "interrupted" of a model that is in place.
  QEventLoop fetch;
  QPointer<QNetworkReply> reply;
  std::unique_ptr<QSocketNotifier> interrupts;
  const int interruptPipe = platform::deferInterrupts();
  if(interruptPipe >= 0) {
    interrupts = std::make_unique<QSocketNotifier>(interruptPipe, QSocketNotifier::Read);
    connect(interrupts.get(), &QSocketNotifier::activated, this, [this, &fetch, &reply, &interrupts] {
      interrupts->setEnabled(false);
      if(installing)
        return;  // onDownloadComplete takes it
      const int sig = platform::takeInterrupt();
      if(sig == 0) {
        interrupts->setEnabled(true);
        return;
      }
      std::cout << std::endl;
      qCritical().noquote() << "Interrupted: the download was stopped and nothing was installed.";
      errorCode = 128 + sig;
      if(reply)
        reply->abort();  // its temporary file goes with it
      fetch.exit(errorCode);
      eventLoop.exit(errorCode);
    });
  }
  connect(&modelManager, &ModelManager::fetchedRemoteModels, &fetch, [&fetch]() { fetch.exit(0); });
  modelManager.fetchRemoteModels();
  fetch.exec();
  if(errorCode != 0)
    return errorCode;
  const std::optional<Model> model = findRemoteModel(id);
  if(!model)
    return errorCode;
  {
    QTextStream out(outputDevice);
    out << "Downloading " << model->src << "-" << model->trg << " type " << model->type << "...\n";
    out.flush();
  }
  connect(&network, &Network::progressBar, this, &printProgressBar);
  connect(&network, &Network::downloadComplete, this,
          [this, id, remote = *model](QFile* file, const QString& filename) {
            onDownloadComplete(file, filename, id, remote);
          });
  reply = network.downloadFile(QUrl(model->url), model->checksum);
  if(reply == nullptr) {
    // A refusal the network already reported needs no second message.
    if(errorCode == 0)
      outputError(QStringLiteral("Could not connect to the internet and download: ") + model->url);
    return errorCode;
  }
  eventLoop.exec();
  return errorCode;
}

void CommandLineIface::onDownloadComplete(QFile* file, const QString& filename, const QString& id,
                                          const Model& remote) {
  if(errorCode != 0)
    return;
  // The installed copy keeps where it came from, so that it keeps the published model's id.
  ModelMeta meta;
  meta.modelUrl = remote.url;
  meta.repositoryUrl = remote.repositoryUrl;
  meta.installedOn = QDateTime::currentDateTime();
  installing = true;
  if(!modelManager.writeModel(file, meta, filename)) {
    // The manager has said why.
    errorCode = 22;
    eventLoop.exit(22);
    return;
  }
  std::cout << "\nModel downloaded successfully! You can now invoke it with -m " << id.toStdString() << std::endl;
  if(platform::takeInterrupt() != 0)
    std::cout << "Interrupted after the download: the install was finished first, and the model is installed."
              << std::endl;
  eventLoop.exit(0);
}

int CommandLineIface::removeLocalModel(const QString& id) {
  QString notFound = QStringLiteral("Unable to find '%1' in the list of available models. Available models:\n").arg(id);
  QString success;
  bool found = false;
  bool removed = true;
  managerErrors = 0;
  const QList<Model> installed = modelManager.getInstalledModels();
  for(const Model& model : installed) {
    notFound += model.src + "-" + model.trg + " type " + model.type + "; To remove do -r " + model.shortName + "\n";
    if(model.shortName == id) {
      found = true;
      success = "Model " + model.src + "-" + model.trg + " type " + model.type + " successfully removed.\n";
      // One copy that stays, or stays in part, fails the whole removal.
      removed = modelManager.removeModel(model) && removed;
    }
  }
  if(!found) {
    qCritical().noquote() << notFound;
    return 6;
  }
  if(!removed) {
    // A managed model whose removal failed has had its reason shown; only a refused one is a guess.
    if(managerErrors > 0)
      qCritical().noquote() << "Unable to remove model " << id << " from the local machine.";
    else
      qCritical().noquote() << "Unable to remove model " << id
                            << " from the local machine. Perhaps it is not managed by Quillnest?";
    return 7;
  }
  QTextStream out(outputDevice);
  out << success;
  out.flush();
  return 0;
}
