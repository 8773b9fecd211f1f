#include "src/ModelManager.h"

#include "platform/archive_extraction.h"
#include "platform/file_system.h"
#include "src/EngineSettings.h"
#include "src/JsonReader.h"

#include <QApplication>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QPalette>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QStyle>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <memory>

namespace {

std::optional<Model> findModelForPair(const QList<Model>& models, const QString& src, const QString& trg) {
  std::optional<Model> found;
  for(const Model& model : models) {
    if(!model.srcTags.contains(src) || model.trgTag != trg)
      continue;
    if(!found)
      found = model;
    else if(found->type != QLatin1String("tiny") && model.type == QLatin1String("tiny"))
      found = model;
  }
  return found;
}

// The folders an install extracts into and a removal empties: their leading "." keeps them apart
// from every model folder, whose name never starts with one.
const QLatin1String kExtractingPrefix(".extracting-");
const QLatin1String kRemovingPrefix(".removing-");

// A folder of an install or removal in progress, or left by an interrupted one; older versions
// extracted into "extracting-" and seven random characters, a name no model folder takes (theirs
// end in a dash and the ten digits of the time).
bool isWorkFolderName(const QString& name) {
  return name.startsWith(kExtractingPrefix) || name.startsWith(kRemovingPrefix)
         || (name.size() == 18 && name.startsWith(QLatin1String("extracting-")));
}

// Removes what interrupted installs and removals left in the model folder. A running install holds
// a lock on its folder, so only a folder nobody holds goes.
void removeLeftovers(const QDir& folder) {
  for(const QString& name : folder.entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)) {
    if(!isWorkFolderName(name))
      continue;
    const std::string path = QFile::encodeName(folder.absoluteFilePath(name)).toStdString();
    const int lock = platform::lockDirectory(path);
    if(lock < 0)
      continue;
    platform::removeTree(path);
    platform::unlockDirectory(lock);
  }
}

// True while the folder holds a model description: a model removed by another program (its folder
// moved aside, then deleted) or by hand no longer does.
bool holdsModel(const QString& path) {
  return !path.isEmpty() && QFileInfo::exists(path + QStringLiteral("/model_info.json"));
}

// The base colour of the style's standard palette; the command-line mode has no style to ask.
QColor baseColour() {
  if(!qobject_cast<QApplication*>(QCoreApplication::instance()))
    return QColor(Qt::white);
  return QApplication::style()->standardPalette().color(QPalette::Base);
}

}  // namespace

ModelManager::ModelManager(QObject* parent, Settings* settings)
    : QAbstractTableModel(parent), network(new Network(this)), settings(settings) {
  configDir =
      QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Quillnest"));
  if(!configDir.exists()) {
    if(QFileInfo::exists(configDir.absolutePath())) {
      std::cerr << "We want to store data at a directory at: " << configDir.absolutePath().toStdString()
                << " but a file with the same name exists." << std::endl;
    } else {
      QDir().mkpath(configDir.absolutePath());
    }
  }
  connect(&settings->repositories, &Setting::valueChanged, this, [this] {
    remoteModels.clear();
    updateAvailableModels();
  });
  removeLeftovers(configDir);
  scanForModels(configDir.absolutePath());
  scanForModels(QDir::currentPath());
  // Queued, so that what a change leads to (a message box, say) runs outside the watcher's own
  // reading of the change.
  connect(
      &watcher, &QFileSystemWatcher::directoryChanged, this, [this] { dropMissingModels(); }, Qt::QueuedConnection);
  if(configDir.exists())
    watcher.addPath(configDir.absolutePath());
}

QList<Model> ModelManager::dropMissingModels() {
  QList<Model> gone;
  // A check started by a slot of the rows' removal leaves them to the one running.
  if(dropping)
    return gone;
  dropping = true;
  for(int row = localModels.size() - 1; row >= 0; --row) {
    if(holdsModel(localModels[row].path))
      continue;
    gone.prepend(localModels[row]);
    beginRemoveRows(QModelIndex(), row, row);
    localModels.removeAt(row);
    endRemoveRows();
  }
  dropping = false;
  if(gone.isEmpty())
    return gone;
  // A published model that is gone from this machine is offered again.
  updateAvailableModels();
  emit modelsGone(gone);
  return gone;
}

bool ModelManager::forgetModel(const Model& model) {
  const int row = localModels.indexOf(model);
  if(row < 0)
    return false;
  beginRemoveRows(QModelIndex(), row, row);
  localModels.removeAt(row);
  endRemoveRows();
  return true;
}

void ModelManager::scanForModels(const QString& path) {
  // "." and ".." would list the scanned folder or its parent as a model.
  QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  while(it.hasNext()) {
    const QString entry = it.next();
    const QFileInfo info = it.fileInfo();
    if(!info.isDir() || isWorkFolderName(info.fileName()))
      continue;
    QString reason;
    const QJsonObject description = readModelInfoFile(entry, &reason);
    if(description.isEmpty())
      continue;
    std::optional<Model> model = parseModelInfo(description, true, &reason);
    if(!model) {
      emit error(tr("Invalid json file: %1/model_info.json: %2").arg(entry, reason));
      continue;
    }
    model->path = entry;
    readModelMeta(*model, entry);
    insertLocalModel(*model);
  }
  updateAvailableModels();
}

bool ModelManager::isManagedModel(const QString& path) const {
  if(path.isEmpty())
    return false;
  const QString folder = QFileInfo(configDir.absolutePath()).canonicalFilePath();
  const QString target = QFileInfo(path).canonicalFilePath();
  // Strictly inside: the folder itself, its parent and a sibling sharing the prefix are not.
  return !folder.isEmpty() && !target.isEmpty() && target.startsWith(folder + QLatin1Char('/'));
}

bool ModelManager::validateModel(const QString& path) {
  QString reason;
  const QJsonObject description = readModelInfoFile(path, &reason);
  if(description.isEmpty()) {
    emit error(reason);
    return false;
  }
  if(!parseModelInfo(description, true, &reason)) {
    emit error(tr("The model_info.json in %1 contains errors: %2").arg(path, reason));
    return false;
  }
  return true;
}

bool ModelManager::insertLocalModel(const Model& model) {
  int position = 0;
  for(int i = 0; i < localModels.size(); ++i) {
    if(localModels[i].isSameModel(model)) {
      localModels[i] = model;
      emit dataChanged(index(i, 0), index(i, columnCount() - 1));
      return false;
    }
    if(localModels[i].shortName < model.shortName)
      position = i + 1;
  }
  beginInsertRows(QModelIndex(), position, position);
  localModels.insert(position, model);
  endInsertRows();
  return true;
}

void ModelManager::updateAvailableModels() {
  if(!availableModels.isEmpty()) {
    beginRemoveRows(QModelIndex(), localModels.size(), localModels.size() + availableModels.size() - 1);
    availableModels.clear();
    endRemoveRows();
  }
  updatedModels.clear();
  for(const Model& remote : remoteModels) {
    bool installed = false;
    for(int i = 0; i < localModels.size(); ++i) {
      Model& local = localModels[i];
      if(!local.isSameModel(remote))
        continue;
      local.remoteversion = remote.remoteversion;
      local.remoteAPI = remote.remoteAPI;
      emit dataChanged(index(i, 0), index(i, columnCount() - 1));
      if(local.isOutdated())
        updatedModels.append(remote);
      installed = true;
      break;
    }
    if(!installed)
      availableModels.append(remote);
  }
  if(!availableModels.isEmpty()) {
    beginInsertRows(QModelIndex(), localModels.size(), localModels.size() + availableModels.size() - 1);
    endInsertRows();
  }
  emit localModelsChanged();
}

std::optional<Model> ModelManager::getModel(const QString& id) const {
  for(const QList<Model>* list : {&localModels, &remoteModels})
    for(const Model& model : *list)
      if(model.id() == id)
        return model;
  return std::nullopt;
}

std::optional<Model> ModelManager::getModelForLanguagePair(const QString& src, const QString& trg) const {
  if(auto local = findModelForPair(localModels, src, trg))
    return local;
  return findModelForPair(remoteModels, src, trg);
}

std::optional<std::pair<Model, Model>> ModelManager::getModelPairForLanguagePair(const QString& src, const QString& trg,
                                                                                 const QString& pivot) const {
  auto first = getModelForLanguagePair(src, pivot);
  if(!first)
    return std::nullopt;
  auto second = getModelForLanguagePair(pivot, trg);
  if(!second)
    return std::nullopt;
  return std::make_pair(*first, *second);
}

std::optional<quillnest::Repository> ModelManager::getRepository(const Model& model) const {
  const QSettingsMap repositories = settings->repositories.value();
  auto it = repositories.find(model.repositoryUrl);
  if(it == repositories.end())
    return std::nullopt;
  return *it;
}

QString ModelManager::repositoryName(const Model& model) const {
  const std::optional<quillnest::Repository> repository = getRepository(model);
  return repository ? repository->name : model.repository;
}

std::optional<Model> ModelManager::newestRemoteModel(const QString& shortName) const {
  // Lists arrive in any order, so equal offers are told apart by their repositories' order.
  auto offer = [](const Model& model) { return std::make_pair(model.remoteversion, model.remoteAPI); };
  const Model* newest = nullptr;
  for(const Model& model : remoteModels) {
    if(model.shortName != shortName)
      continue;
    if(!newest || offer(model) > offer(*newest)
       || (offer(model) == offer(*newest) && model.repositoryUrl < newest->repositoryUrl))
      newest = &model;
  }
  if(!newest)
    return std::nullopt;
  return *newest;
}

int ModelManager::rowCount(const QModelIndex&) const {
  return localModels.size() + availableModels.size();
}

int ModelManager::columnCount(const QModelIndex&) const {
  return 6;
}

QColor ModelManager::mixColours(const QColor& first, const QColor& second) {
  return QColor::fromHsv(second.hsvHue(), (first.hsvSaturation() + second.hsvSaturation()) / 2,
                         (first.value() + second.value()) / 2, first.alpha());
}

QVariant ModelManager::data(const QModelIndex& index, int role) const {
  const int row = index.row();
  const Model* model = nullptr;
  if(row >= 0 && row < localModels.size())
    model = &localModels[row];
  else if(row >= localModels.size() && row < rowCount())
    model = &availableModels[row - localModels.size()];
  if(!model)
    return {};
  switch(role) {
    case Qt::DisplayRole:
      switch(index.column()) {
        case Source:
          return model->src;
        case Target:
          return model->trg;
        case Type:
          return model->type;
        case Repo:
          return repositoryName(*model);
        case LocalVer:
          if(!model->path.isEmpty())
            return model->localversion;
          return {};
        case RemoteVer:
          if(!model->url.isEmpty())
            return model->remoteversion;
          return {};
        default:
          return {};
      }
    case Qt::TextAlignmentRole:
      if(index.column() == LocalVer || index.column() == RemoteVer)
        return static_cast<int>(Qt::AlignCenter);
      return {};
    case Qt::BackgroundRole:
      if(!model->path.isEmpty())
        return mixColours(baseColour(), QColor(0, 255, 0));
      return {};
    case Qt::ForegroundRole:
      if(model->isOutdated())
        return mixColours(baseColour(), QColor(255, 0, 0));
      return {};
    case Qt::UserRole:
      return QVariant::fromValue(*model);
    default:
      return {};
  }
}

QVariant ModelManager::headerData(int section, Qt::Orientation orientation, int role) const {
  if(role != Qt::DisplayRole || orientation != Qt::Horizontal)
    return {};
  switch(section) {
    case Source:
      return tr("Source", "Source language for the translation model.");
    case Target:
      return tr("Target", "Target language for the translation model.");
    case Type:
      return tr("Type", "The model type, affects speed.");
    case Repo:
      return tr("Repository", "repository from which the translation model originated.");
    case LocalVer:
      return tr("Version", "Version of the locally installed model.");
    case RemoteVer:
      return tr("Available", "Version of the model that is available for download.");
    default:
      return {};
  }
}

// ---- Repositories, installation and removal ----

QString commonPathPrefix(const QStringList& paths) {
  if(paths.isEmpty())
    return QString();
  QString prefix = paths.first();
  for(const QString& path : paths) {
    int n = 0;
    const int limit = std::min(prefix.size(), path.size());
    while(n < limit && prefix.at(n) == path.at(n))
      ++n;
    prefix.truncate(n);
  }
  const int slash = prefix.lastIndexOf(QLatin1Char('/'));
  return slash < 0 ? QString() : prefix.left(slash);
}

namespace {

// The name an archive's directory is made from: its last path component, or "model" when that
// would name no plain child of the model folder.
QString archiveBaseName(const QString& filename) {
  const QString last = filename.mid(filename.lastIndexOf(QLatin1Char('/')) + 1);
  if(last.isEmpty() || last.startsWith(QLatin1Char('.')) || last.contains(QChar(0)))
    return QStringLiteral("model");
  return last;
}

}  // namespace

void ModelManager::fetchRemoteModels(QVariant extradata) {
  if(fetching)
    return;
  const QSettingsMap repositories = settings->repositories.value();
  if(repositories.isEmpty()) {
    // Nothing is sent, yet whoever waits for the end of the fetch learns of it once it waits.
    QMetaObject::invokeMethod(
        this, [this, extradata]() { emit fetchedRemoteModels(extradata); }, Qt::QueuedConnection);
    return;
  }
  auto pending = std::make_shared<int>(repositories.size());
  for(auto it = repositories.cbegin(); it != repositories.cend(); ++it) {
    const QString url = it.key();
    fetching = true;
    emit fetchingRemoteModels();
    QNetworkReply* reply = network->get(QNetworkRequest(QUrl(url, QUrl::TolerantMode)));
    connect(reply, &QNetworkReply::finished, this, [this, reply, url, pending, extradata]() {
      if(reply->error() != QNetworkReply::NoError) {
        emit error(QStringLiteral("Error fetching remote repository: ") + url + QStringLiteral("\nError code: ")
                   + Network::errorText(reply)
                   + QStringLiteral("\nPlease double check that the address is reachable."));
      } else {
        // An unreadable list lists nothing, which is reported below.
        QString fault;
        const QJsonDocument list = readJson(reply->readAll(), &fault);
        if(list.isNull())
          qDebug().noquote() << QStringLiteral("Repository list %1 is not readable: %2").arg(url, fault);
        parseRepositoryList(list.object(), url);
      }
      reply->deleteLater();
      if(--*pending == 0) {
        fetching = false;
        emit fetchedRemoteModels(extradata);
      }
    });
  }
}

void ModelManager::parseRepositoryList(const QJsonObject& list, const QString& url) {
  const QJsonArray models = list.value(QStringLiteral("models")).toArray();
  int position = 0;
  for(const QJsonValue& entry : models) {
    ++position;
    QString reason;
    std::optional<Model> model = parseModelInfo(entry.toObject(), false, &reason);
    if(!model) {
      qDebug().noquote() << QStringLiteral("Error while parsing model %1 of %2: %3").arg(position).arg(url, reason);
      continue;
    }
    model->repositoryUrl = url;
    // An archive named relative to the list (a repository that is a folder of files, as the one
    // installed with the program) lies beside the list.
    const QUrl archive(model->url, QUrl::TolerantMode);
    const QUrl list(url, QUrl::TolerantMode);
    if(archive.isRelative())
      model->url = list.resolved(archive).toString();
    // A list from a server must not make the program copy files of this machine.
    else if(archive.isLocalFile() && !list.isLocalFile()) {
      qDebug().noquote() << QStringLiteral("Error while parsing model %1 of %2: a remote list cannot name the local "
                                           "archive %3")
                                .arg(position)
                                .arg(url, model->url);
      continue;
    }
    if(!remoteModels.contains(*model))
      remoteModels.append(*model);
  }
  if(models.isEmpty())
    emit error(
        tr("No models found in the repository at %1. Please double check that the repository address is correct.")
            .arg(url));
  std::stable_sort(remoteModels.begin(), remoteModels.end());
  updateAvailableModels();
}

bool ModelManager::extractArchive(QFile* file, const QDir& dir, QStringList& paths) {
  auto report = [this](const QString& call, const QString& text) {
    emit error(tr("Trouble while extracting language model after call to %1: %2").arg(call, text));
  };
  // A download's temporary file is still open at its start; a closed archive is opened here.
  if(!file->isOpen() && !file->open(QIODevice::ReadOnly)) {
    report(QStringLiteral("QIODevice::open()"), file->errorString());
    return false;
  }
  // The canonical folder, so that a link above it cannot trip the library's link check.
  const QString base = dir.canonicalPath();
  std::vector<std::string> entries;
  const std::string folder = QFile::encodeName(base).toStdString();
  const qint64 size = file->size();
  const platform::ExtractionLimits limits =
      platform::installLimits(size > 0 ? static_cast<std::uint64_t>(size) : 0, platform::freeSpace(folder));
  const bool ok = platform::extractTarGz(
      file->handle(), folder, entries,
      [&](const std::string& call, const std::string& text) {
        report(QString::fromStdString(call), QString::fromUtf8(text.c_str()));
      },
      limits);
  for(const std::string& entry : entries) {
    const QString name = QString::fromUtf8(entry.c_str());
    const QString path = QDir::cleanPath(base + QLatin1Char('/') + name);
    // An entry for the folder itself ("./", as `tar -C folder .` writes) says nothing of where
    // the model lies in it.
    if(path == QDir::cleanPath(base))
      continue;
    // A folder keeps its final "/", so that the common prefix of a single folder is that folder.
    paths.append(path + (name.endsWith(QLatin1Char('/')) ? "/" : ""));
  }
  return ok;
}

std::optional<Model> ModelManager::writeModel(QFile* file, const ModelMeta& meta, const QString& filename) {
  const QString archive = archiveBaseName(filename.isEmpty() ? QFileInfo(file->fileName()).fileName() : filename);
  QTemporaryDir extraction(configDir.filePath(kExtractingPrefix + QStringLiteral("XXXXXXX")));
  if(!extraction.isValid()) {
    emit error(tr("Could not create temporary directory in %1 to extract the model archive to.").arg(configDir.path()));
    return std::nullopt;
  }
  extraction.setAutoRemove(false);
  // Removed at any depth when the install ends, unless it became the model; the lock is held until
  // then, so the next start of any instance removes the folder only when an interruption (a kill,
  // a crash) has released it.
  struct WorkFolder {
    std::string path;
    int lock;
    bool keep = false;
    ~WorkFolder() {
      if(!keep)
        platform::removeTree(path);
      platform::unlockDirectory(lock);
    }
  };
  const std::string workPath = QFile::encodeName(extraction.path()).toStdString();
  WorkFolder work{workPath, platform::lockDirectory(workPath)};
  QStringList paths;
  if(!extractArchive(file, QDir(extraction.path()), paths))
    return std::nullopt;
  if(paths.isEmpty()) {
    emit error(tr("Did not extract any files from the model archive."));
    return std::nullopt;
  }
  const QString prefix = commonPathPrefix(paths);
  if(prefix.isEmpty()) {
    emit error(tr("Could not determine prefix path of extracted model."));
    return std::nullopt;
  }
  if(!validateModel(prefix))
    return std::nullopt;
  const std::string problem = modelDirectoryProblem(QFile::encodeName(prefix).toStdString());
  if(!problem.empty()) {
    emit error(tr("The archive %1 holds no complete model: %2").arg(archive, QString::fromStdString(problem)));
    return std::nullopt;
  }
  // An import from a file says nothing of where the model comes from: an installed copy of it lends
  // its origin (a copy without one, else one still in place), so that the import takes that copy's
  // place in the list instead of listing the model twice.
  ModelMeta origin = meta;
  const std::optional<Model> described = parseModelInfo(readModelInfoFile(prefix), true);
  if(described && origin.repositoryUrl.isEmpty() && origin.modelUrl.isEmpty()) {
    auto rank = [](const Model& m) { return m.repositoryUrl.isEmpty() ? 2 : holdsModel(m.path) ? 1 : 0; };
    const Model* copy = nullptr;
    for(const Model& installed : localModels)
      if(installed.shortName == described->shortName && (!copy || rank(installed) > rank(*copy)))
        copy = &installed;
    if(copy) {
      origin.repositoryUrl = copy->repositoryUrl;
      origin.modelUrl = copy->modelUrl;
    }
  }
  // Written before the move, so that a model in place always has its metadata (and so its id).
  if(!writeModelMeta(origin, prefix)) {
    emit error(tr("Could not write the model's metadata to %1/modelMeta.json.").arg(prefix));
    return std::nullopt;
  }
  const int cut = archive.indexOf(QStringLiteral(".tar.gz"));
  const QString name = QStringLiteral("%1-%2")
                           .arg(cut < 0 ? archive : archive.left(cut))
                           .arg(QDateTime::currentMSecsSinceEpoch() / 1000);
  QString destination = configDir.absoluteFilePath(name);
  // The same archive installed again within the second (an update right after an install) would
  // meet the older folder, which makes way only once the new one is in place.
  for(int n = 2; QFileInfo::exists(destination); ++n)
    destination = configDir.absoluteFilePath(QStringLiteral("%1-%2").arg(name).arg(n));
  // Only a direct child of the model folder is ever written.
  if(QFileInfo(destination).absolutePath() != configDir.absolutePath() || !QDir().rename(prefix, destination)) {
    emit error(tr("Could not move extracted model from %1 to %2.").arg(extraction.path(), destination));
    return std::nullopt;
  }
  if(prefix == QDir(extraction.path()).canonicalPath())
    work.keep = true;

  std::optional<Model> model = parseModelInfo(readModelInfoFile(destination), true);
  if(!model)
    return std::nullopt;
  model->path = destination;
  readModelMeta(*model, destination);
  // An older installation of the same model from the same repository makes way, and so does a
  // record of the same short name whose folder is gone: the model is here again, nothing to report.
  // A gone folder's name can be the new copy's own (the same archive within the same second).
  const QList<Model> installed = localModels;
  for(const Model& older : installed) {
    if(older.shortName != model->shortName)
      continue;
    if(older.path == destination || !holdsModel(older.path))
      forgetModel(older);
    else if(older.isSameModel(*model) && isManagedModel(older.path))
      removeModel(older);
  }
  insertLocalModel(*model);
  updateAvailableModels();
  return model;
}

bool ModelManager::removeModel(const Model& model) {
  if(!isManagedModel(model.path))
    return false;
  // Moved aside first, in one step: the model is gone from its place at once, and whatever a failed
  // removal leaves is a leftover that the next start removes, never a folder nobody lists.
  QString aside;
  for(int attempt = 0; aside.isEmpty() && attempt < 16; ++attempt) {
    const QString name = kRemovingPrefix + QString::number(QRandomGenerator::global()->generate64(), 36);
    if(!QFileInfo::exists(configDir.absoluteFilePath(name)))
      aside = configDir.absoluteFilePath(name);
  }
  if(aside.isEmpty() || !QDir().rename(model.path, aside)) {
    emit error(tr("Could not remove the model directory %1").arg(model.path));
    return false;
  }
  // Held while removing, so that another instance starting meanwhile leaves the folder alone.
  const std::string asidePath = QFile::encodeName(aside).toStdString();
  const int lock = platform::lockDirectory(asidePath);
  const int failure = platform::removeTree(asidePath);
  platform::unlockDirectory(lock);
  // Off the list before any message: the event loop of a message box would otherwise find the
  // folder gone and report the model as removed by another program.
  const bool listed = forgetModel(model);
  if(listed)
    updateAvailableModels();
  if(failure != 0)
    emit error(tr("Could not completely remove the model directory %1: %2. What is left of it, in %3, is removed "
                  "at the next start.")
                   .arg(model.path, QString::fromLocal8Bit(std::strerror(failure)), aside));
  return failure == 0 && listed;
}
