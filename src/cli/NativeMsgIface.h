#pragma once

#include <QByteArray>
#include <QFile>
#include <QObject>
#include <QString>
#include <QVariant>
#include <iosfwd>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include "src/Model.h"
#include "src/ModelManager.h"
#include "src/Network.h"
#include "src/Settings.h"
#include "src/cli/NativeMsgChannel.h"
#include "src/cli/NativeMsgRequest.h"

namespace tavrin::osmera {
class AsyncService;
class TranslationModel;
}  // namespace tavrin::osmera

/// One model translating directly.
struct SingleModel {
  QString modelId;
  std::shared_ptr<tavrin::osmera::TranslationModel> model;
};

/// Source to "en" (modelId), then "en" to target (pivotId).
struct PivotModels {
  QString modelId;
  QString pivotId;
  std::shared_ptr<tavrin::osmera::TranslationModel> first;
  std::shared_ptr<tavrin::osmera::TranslationModel> second;
};

/// The model or model pair kept loaded between Translate requests.
using LoadedModels = std::variant<SingleModel, PivotModels>;

/// The browser native-messaging host: reads framed JSON requests from standard input on a
/// thread of its own, handles them on the thread it lives on (translations run on the service's
/// workers, lists and downloads on the event loop) and writes framed replies from whichever
/// thread finishes them. Emits finished once input has ended and every request is answered.
class NativeMsgIface : public QObject {
  Q_OBJECT
public:
  /// A host over the process's standard streams.
  explicit NativeMsgIface(QObject* parent = nullptr);
  /// A host over the given streams (not owned; they must outlive the host).
  NativeMsgIface(std::istream& in, std::ostream& out, std::ostream& err, QObject* parent = nullptr);
  ~NativeMsgIface() override;

signals:
  /// Input has ended and no request is pending; emitted once, on the reader thread.
  void finished();
  /// One message body read; emitted on the reader thread.
  void emitJson(QByteArray input);

public slots:
  /// Prepares the standard streams and starts the reader thread; called once.
  void run();

private slots:
  void processJson(QByteArray input);

private:
  void handleTranslate(TranslationRequest request);
  bool resolveModels(TranslationRequest& request);
  bool ensureModelsLoaded(const TranslationRequest& request);
  std::shared_ptr<tavrin::osmera::TranslationModel> loadModel(const Model& model);
  void handleListModels(ListRequest request);
  void handleDownloadModel(DownloadRequest request);
  void onDownloadComplete(QFile* file, QString filename, QVariant extradata);
  void onNetworkError(QString message, QVariant extradata);
  void onModelManagerError(QString message);
  // Whether a request must first wait for the repositories' lists; if so, re-runs it after.
  template <class R>
  bool waitForRemoteLists(const R& request, void (NativeMsgIface::*handler)(R));

  bool standardStreams;
  std::thread reader;
  NativeMsgChannel channel;
  std::shared_ptr<tavrin::osmera::AsyncService> service;
  Settings settings;
  Network network;
  ModelManager modelManager;
  std::optional<LoadedModels> loadedModels;
  bool fetchedRemoteLists = false;  // once one fetch completed, requests go on with the lists as they stand
  bool installing = false;          // a writeModel call is running; its errors are kept
  QString installError;
};

/// The description of a model in ListModels and DownloadModel replies.
QJsonObject modelToJson(const Model& model);
