/*
 * Answers browser requests with translations, model lists and downloads. The reader thread emits
 * each body as a signal, which is queued to the object's own thread, where processJson parses it
 * and picks a handler. A handler may answer at once, hand the text to the service, or leave the
 * answer to a later signal from the network or the model manager. Whichever path is taken, the
 * request has to be ended exactly once through sendSuccess or sendError, because the reader waits
 * for the count of open requests to reach zero before it emits finished.
 */
#include "src/cli/NativeMsgIface.h"

#include <QDateTime>
#include <QJsonArray>
#include <QNetworkReply>
#include <QtDebug>
#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "osmera/translator/service.h"
#include "osmera/translator/translation_model.h"
#include "src/EngineSettings.h"

namespace {

const QString kPivotLanguage = QStringLiteral("en");

}  // namespace

// A model counts as local once it has a path, so the same function describes both an installed
// model and one that is merely offered.
QJsonObject modelToJson(const Model& model) {
  return QJsonObject{{"id", model.id()},
                     {"shortname", model.shortName},
                     {"modelName", model.modelName},
                     {"local", !model.path.isEmpty()},
                     {"src", model.src},
                     {"trg", model.trg},
                     {"srcTags", QJsonObject::fromVariantMap(model.srcTags)},
                     {"trgTag", model.trgTag},
                     {"type", model.type},
                     {"repositoryUrl", model.repositoryUrl}};
}

// The flag is set here alone, so that run leaves the process-wide stream and signal settings
// untouched for a host built over other streams.
NativeMsgIface::NativeMsgIface(QObject* parent) : NativeMsgIface(std::cin, std::cout, std::cerr, parent) {
  standardStreams = true;
}

NativeMsgIface::NativeMsgIface(std::istream& in, std::ostream& out, std::ostream& err, QObject* parent)
    : QObject(parent),
      standardStreams(false),
      channel(in, out, err),
      settings(this),
      network(this),
      modelManager(this, &settings) {
  qRegisterMetaType<Request>("Request");
  qRegisterMetaType<DownloadRequest>("DownloadRequest");
  const EngineSettings engine = settings.engineSettings();  // at least one thread
  tavrin::osmera::ServiceConfig config;
  config.workerCount = static_cast<std::size_t>(engine.cpu_threads);
  config.cacheSlots = engine.cacheTranslations ? 65536 : 0;
  config.logLevel = "off";
  service = std::make_shared<tavrin::osmera::AsyncService>(config);

  connect(&network, &Network::error, this, &NativeMsgIface::onNetworkError);
  connect(&network, &Network::downloadComplete, this, &NativeMsgIface::onDownloadComplete);
  connect(&modelManager, &ModelManager::error, this, &NativeMsgIface::onModelManagerError);
  // Emitter and receiver are the same object, but the signal is emitted on the reader thread, so
  // Qt's automatic connection queues the call to the thread the object lives on. The handlers can
  // therefore use the models and settings without locks.
  connect(this, &NativeMsgIface::emitJson, this, &NativeMsgIface::processJson);
}

// Destroying a joinable std::thread would end the process, so the reader is joined first; it is
// not joinable when run was never called. The join lasts until input has ended and the open
// requests are answered. The channel is declared before the service and so is destroyed after it,
// which matters because translation callbacks hold a plain pointer to the channel.
NativeMsgIface::~NativeMsgIface() {
  if(reader.joinable())
    reader.join();
  loadedModels.reset();
}

void NativeMsgIface::run() {
  if(standardStreams)
    NativeMsgChannel::prepareStandardStreams();  // binary mode is the only mode here
  reader = std::thread([this] {
    channel.readerLoop([this](std::string&& body) { emit emitJson(QByteArray::fromStdString(body)); },
                       [this] { emit finished(); });
  });
}

void NativeMsgIface::processJson(QByteArray input) {
  const ParsedRequest parsed = parseRequest(input);
  if(const auto* request = std::get_if<TranslationRequest>(&parsed))
    handleTranslate(*request);
  else if(const auto* request = std::get_if<ListRequest>(&parsed))
    handleListModels(*request);
  else if(const auto* request = std::get_if<DownloadRequest>(&parsed))
    handleDownloadModel(*request);
  else if(const auto* request = std::get_if<MalformedRequest>(&parsed))
    sendError(channel, request->id, request->error);
}

// Goes from cheap checks to expensive ones: the size of the text, the choice of models, loading
// them, then the hand-over to the service. Each early return has sent an error first, which also
// ends the request.
void NativeMsgIface::handleTranslate(TranslationRequest request) {
  // A reply over the browser's limit is refused: a text longer than any such reply can carry
  // before models are even loaded (a 10 MiB text costs minutes and gigabytes), and one whose
  // translation grows past it as soon as it does.
  QByteArray source = request.text.toUtf8();
  const QJsonObject emptyTarget{{"target", QJsonObject{{"text", QString()}}}};
  // The room is the limit less the size of a complete reply with an empty text. If that envelope
  // took 100 bytes, 1048476 would remain, and a source of 1048477 bytes would be refused here.
  const int room =
      static_cast<int>(NativeMsgChannel::kMaxReply) - replyText(successReply(request.id, emptyTarget)).size();
  if(source.size() > room) {
    sendError(channel, request.id,
              QStringLiteral("The text of %1 bytes is too long to translate: a reply within the browser's limit of "
                             "1048576 bytes holds at most %2 bytes of translation")
                  .arg(source.size())
                  .arg(room));
    return;
  }
  if(!resolveModels(request)) {
    sendError(channel, request.id, "Could not find the necessary translation models.");
    return;
  }
  try {
    if(!ensureModelsLoaded(request)) {
      sendError(channel, request.id, "Failed to load the necessary translation models.");
      return;
    }
  } catch(const std::exception& e) {
    sendError(channel, request.id, QString::fromUtf8(e.what()));
    return;
  }

  tavrin::osmera::ResponseOptions options;
  options.withQuality = false;
  options.withAlignment = false;
  options.htmlMode = request.html;
  options.targetByteLimit = static_cast<std::size_t>(room);
  // Recovers the envelope's size from the room, so that the callback can add it to the
  // translation's size and name the length of the whole reply.
  const int envelope = static_cast<int>(NativeMsgChannel::kMaxReply) - room;
  // Runs on a service worker (or here, when the cache had everything): the reply path only.
  NativeMsgChannel* replies = &channel;
  const qint32 id = request.id;
  // Captures values and the channel pointer but not the host, because it may run on a worker while
  // the host's own thread is changing loadedModels.
  auto callback = [replies, id, envelope](tavrin::osmera::Response&& response) {
    if(response.overLimitBytes > 0) {
      // The reply would have been at least this long; the text is the one a finished reply gets.
      sendError(*replies, id,
                QStringLiteral("Reply of %1 bytes exceeds the browser's limit of 1048576 bytes")
                    .arg(static_cast<qulonglong>(envelope) + static_cast<qulonglong>(response.overLimitBytes)));
      return;
    }
    if(!response.error.empty()) {
      sendError(*replies, id, QString::fromStdString(response.error));
      return;
    }
    const QString text = QString::fromUtf8(response.target.text.data(), static_cast<int>(response.target.text.size()));
    sendSuccess(*replies, id, QJsonObject{{"target", QJsonObject{{"text", text}}}});
  };
  std::string bytes = source.toStdString();
  // Drops the first UTF-8 copy before the engine starts, so that a long text is not held twice
  // during the translation.
  source.clear();
  try {
    if(const auto* single = std::get_if<SingleModel>(&*loadedModels))
      service->translate(single->model, std::move(bytes), callback, options);
    else {
      const auto& pair = std::get<PivotModels>(*loadedModels);
      service->pivot(pair.first, pair.second, std::move(bytes), callback, options);
    }
  } catch(const std::exception& e) {
    sendError(channel, request.id, QString::fromUtf8(e.what()));
  }
}

// Fills in the model ids that ensureModelsLoaded compares and loads. A model named by the client
// is kept as it is, without checking here that it exists; otherwise a direct model is preferred to
// a pair.
bool NativeMsgIface::resolveModels(TranslationRequest& request) {
  if(!request.model.isEmpty())
    return true;
  if(const auto model = modelManager.getModelForLanguagePair(request.src, request.trg)) {
    request.model = model->id();
    return true;
  }
  // For de to fr this asks for a de-en model and an en-fr model; the first becomes `model` and the
  // second `pivot`.
  if(const auto pair = modelManager.getModelPairForLanguagePair(request.src, request.trg, kPivotLanguage)) {
    request.model = pair->first.id();
    request.pivot = pair->second.id();
    return true;
  }
  return false;
}

// Reuses the loaded models when their ids match the request, else replaces them. Returns false for
// a model that is unknown or not installed; an exception from loading passes through to
// handleTranslate, which answers with its text.
bool NativeMsgIface::ensureModelsLoaded(const TranslationRequest& request) {
  if(loadedModels) {
    // The pivot must be empty as well: a request for the same first model with a pivot needs the
    // pair, not this single model.
    if(const auto* single = std::get_if<SingleModel>(&*loadedModels);
       single && single->modelId == request.model && request.pivot.isEmpty())
      return true;
    if(const auto* pair = std::get_if<PivotModels>(&*loadedModels);
       pair && pair->modelId == request.model && pair->pivotId == request.pivot)
      return true;
  }
  if(request.model.isEmpty())
    return false;
  const auto first = modelManager.getModel(request.model);
  if(!first || first->path.isEmpty())
    return false;
  if(!request.pivot.isEmpty()) {
    const auto second = modelManager.getModel(request.pivot);
    if(!second || second->path.isEmpty())
      return false;
    // Both models are loaded into locals before the assignment, so if the second load throws,
    // loadedModels still holds the earlier, complete set.
    auto firstModel = loadModel(*first);
    auto secondModel = loadModel(*second);
    loadedModels = PivotModels{request.model, request.pivot, std::move(firstModel), std::move(secondModel)};
    return true;
  }
  loadedModels = SingleModel{request.model, loadModel(*first)};
  return true;
}

std::shared_ptr<tavrin::osmera::TranslationModel> NativeMsgIface::loadModel(const Model& model) {
  const EngineSettings engine = settings.engineSettings();
  auto options = makeEngineOptions(model.path.toStdString(), engine);
  // Debug output goes to standard error, so standard output stays whole frames.
  qDebug().noquote() << "Loading translation model" << model.id();
  return std::make_shared<tavrin::osmera::TranslationModel>(options, static_cast<std::size_t>(engine.cpu_threads));
}

// Returns false when the handler can go on at once. Otherwise it stores a copy of the request,
// starts a fetch and returns true, and the handler must then return without answering, since it is
// called again from the start when the lists arrive.
template <class R>
bool NativeMsgIface::waitForRemoteLists(const R& request, void (NativeMsgIface::*handler)(R)) {
  if(fetchedRemoteLists || !modelManager.getRemoteModels().isEmpty())
    return false;
  // The lambda needs the handle of its own connection, which exists only after connect has
  // returned; the shared pointer lets it be filled in afterwards.
  auto connection = std::make_shared<QMetaObject::Connection>();
  *connection = connect(&modelManager, &ModelManager::fetchedRemoteModels, this, [this, request, handler, connection] {
    // Disconnecting makes this a one-time call; a later fetch would otherwise run the handler
    // again and answer the same request twice.
    disconnect(*connection);
    // Set before the handler runs again, so that a fetch that brought no models does not lead to
    // another wait and an endless round of fetches.
    fetchedRemoteLists = true;
    (this->*handler)(request);
  });
  // Started after the connection is made, so that a signal emitted during this very call is not
  // missed.
  modelManager.fetchRemoteModels();
  return true;
}

void NativeMsgIface::handleListModels(ListRequest request) {
  if(request.includeRemote && waitForRemoteLists(request, &NativeMsgIface::handleListModels))
    return;
  QJsonArray models;
  for(const Model& model : modelManager.getInstalledModels())
    models.append(modelToJson(model));
  // The offered models follow the installed ones in the same array; the `local` field tells them
  // apart.
  if(request.includeRemote)
    for(const Model& model : modelManager.getNewModels())
      models.append(modelToJson(model));
  sendSuccess(channel, request.id, models);
}

// Answers at once for an unknown or already installed model. Otherwise the request travels with
// the download as its extra data and comes back in onDownloadComplete or onNetworkError, which
// send the final reply.
void NativeMsgIface::handleDownloadModel(DownloadRequest request) {
  if(waitForRemoteLists(request, &NativeMsgIface::handleDownloadModel))
    return;
  const auto model = modelManager.getModel(request.modelID);
  if(!model) {
    sendError(channel, request.id, "Model not found");
    return;
  }
  if(!model->path.isEmpty()) {
    sendSuccess(channel, request.id, QJsonObject{{"modelID", model->id()}});
    return;
  }
  // Without a reply Network has already answered through its error signal.
  QNetworkReply* reply = network.downloadFile(QUrl(model->url), model->checksum, QVariant::fromValue(request));
  if(reply == nullptr)
    return;
  // The progress signals arrive after this function has returned, so the lambda keeps its own
  // copies of the model and the request. Each update leaves the request open.
  const Model offered = *model;
  connect(reply, &QNetworkReply::downloadProgress, this, [this, offered, request](qint64 read, qint64 size) {
    sendUpdate(channel, request.id,
               QJsonObject{{"read", read}, {"size", size}, {"url", offered.url}, {"id", offered.id()}});
  });
}

// Installs the finished download and sends the request's final reply. Data of another type carries
// no id to answer under, so that case is logged and left.
void NativeMsgIface::onDownloadComplete(QFile* file, QString filename, QVariant extradata) {
  if(!extradata.canConvert<DownloadRequest>()) {
    qCritical() << "Model download completed without DownloadRequest data";
    return;
  }
  const auto request = extradata.value<DownloadRequest>();
  // The offered record's origin goes with the install, so the installed copy keeps its id.
  ModelMeta meta;
  if(const auto offered = modelManager.getModel(request.modelID)) {
    meta.modelUrl = offered->url;
    meta.repositoryUrl = offered->repositoryUrl;
  }
  meta.installedOn = QDateTime::currentDateTime();
  installing = true;
  // Clears the message of an earlier install, which would otherwise be given as the reason for
  // this one.
  installError.clear();
  const auto installed = modelManager.writeModel(file, meta, filename);
  installing = false;
  if(installed)
    sendSuccess(channel, request.id, modelToJson(*installed));
  else
    sendError(channel, request.id,
              installError.isEmpty() ? QStringLiteral("Could not install the downloaded model.") : installError);
}

// The type of the extra data tells which request failed and so which id the error goes to; without
// either type there is nobody to answer, and the message is logged.
void NativeMsgIface::onNetworkError(QString message, QVariant extradata) {
  if(extradata.canConvert<DownloadRequest>())
    sendError(channel, extradata.value<DownloadRequest>().id, message);
  else if(extradata.canConvert<Request>())
    sendError(channel, extradata.value<Request>().id, message);
  else
    qCritical() << "Network error without request data:" << message;
}

void NativeMsgIface::onModelManagerError(QString message) {
  // Keeps the first error raised while writeModel runs, and onDownloadComplete sends it as the
  // reason. Errors at other times belong to no request and are logged alone.
  if(installing && installError.isEmpty())
    installError = message;
  qCritical() << "Error from model manager:" << message;
}
