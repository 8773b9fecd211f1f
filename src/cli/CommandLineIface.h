#pragma once

#include "src/ModelManager.h"
#include "src/Network.h"
#include "src/Settings.h"
#include "src/TavrinInterface.h"
#include "src/Translation.h"

#include <QEventLoop>
#include <QFile>
#include <QObject>
#include <QPointer>
#include <QTextStream>

#include <memory>
#include <optional>

class QCommandLineParser;
class AtomicOutputFile;
struct ChunkInput;

/// Shows the share of a download received as a bar of 60 columns on standard output, rewritten
/// in place; the bytes received when the total is unknown.
void printProgressBar(qint64 received, qint64 total);

/// The command-line mode: runs one action of the parsed command line (list the installed or the
/// downloadable models, download, install or remove a model, translate a file or standard input
/// into a file or standard output, manage the allowed browser clients and their manifests) and
/// gives its exit code.
/// Lives on the main thread; each wait runs a local event loop.
class CommandLineIface : public QObject {
  Q_OBJECT
public:
  /// Reads standard input and writes standard output.
  explicit CommandLineIface(QObject* parent = nullptr);
  /// Reads `input` and writes `output` in place of the standard streams (not owned).
  CommandLineIface(QIODevice* input, QIODevice* output, QObject* parent = nullptr);
  ~CommandLineIface() override;

  /// Runs the first action the command line asks for; blocks until it is done. Returns 0 on
  /// success, 1 for an unknown model or a client change that could not be stored, 2 with nothing
  /// to do, 3 and 4 for input and output files that cannot be opened (4 also for an output that
  /// could not be written whole), 22 for an error of the engine.
  int run(QCommandLineParser& parser);

  /// Changes the transfer timeout of model downloads (tests shorten it).
  void setTransferTimeout(int milliseconds) { network.setTransferTimeout(milliseconds); }

public slots:
  /// Logs the error and ends the running action with exit code 22.
  void outputError(QString error);
  /// Writes the oldest chunk still waiting for its translation; ends the translation after the
  /// last one.
  void outputTranslation(Translation output);
  /// Lists the downloadable and the updated models and ends the wait for the repositories.
  void printRemoteModels();

protected:
  /// Hands the model directory to the engine; a failure arrives through outputError.
  virtual void loadModel(const QString& directory, const EngineSettings& settings);
  /// Starts translating one chunk behind those already started; the results arrive through
  /// outputTranslation (in the order requested) or outputError.
  virtual void requestTranslation(const QString& chunk);
  /// The engine has taken every sentence asked for so far: the chunks read behind the first go
  /// in now rather than when the first is written, so that no worker waits meanwhile.
  void engineQueueDrained();

private:
  QString repositoryField(const Model& model) const;
  /// False when the listing could not be written.
  bool printLocalModels();
  int listRemoteModels();
  int downloadRemoteModel(const QString& id);
  std::optional<Model> findRemoteModel(const QString& id);
  void onDownloadComplete(QFile* file, const QString& filename, const QString& id, const Model& remote);
  int removeLocalModel(const QString& id);
  int addNativeMessagingClients(const QStringList& ids);
  int removeNativeMessagingClients(const QStringList& ids);
  int storeNativeMessagingClients(const QSet<QString>& clients);
  void printNativeMessagingClients();
  int updateManifests();
  int translate(QCommandLineParser& parser);
  bool translateInput(int chunksAhead);
  /// Hands the chunks the reader has read to the engine.
  void takeInputChunks();
  /// Ends the wait once the input has ended and every chunk is written.
  void finishWhenWritten();
  /// Stops the reader; a read that may block on standard input or a file is left to end alone.
  void stopReader();
  /// Ends the translation with exit code 4 after a failed write of the output.
  void outputWriteFailed(const QString& reason);

  QEventLoop eventLoop;
  Network network;
  Settings settings;
  ModelManager modelManager;
  QPointer<TavrinInterface> translator;
  std::shared_ptr<ChunkInput> input;        // the input's file and stream, shared with the reader
  std::unique_ptr<QIODevice> outputFile;    // an AtomicOutputFile for regular files, else a QFile
  AtomicOutputFile* replacement = nullptr;  // outputFile when it replaces a file at the end
  QString outputName;
  QFile stdoutFile;
  QIODevice* outputDevice;  // where listings go: standard output or the given device
  QTextStream outputStream;
  int errorCode = 0;
  int managerErrors = 0;
  int chunksRequested = 0;
  int chunksWritten = 0;
  bool firstChunkTaken = false;  // the engine took all of the first chunk's sentences
  bool inputEnded = false;
  bool translating = false;
  bool installing = false;  // a download is being installed: an interrupt waits for its end
};
