#include "src/ModelManager.h"

#include <QApplication>
#include <QDirIterator>
#include <QFileInfo>
#include <QPalette>
#include <QStandardPaths>
#include <QStyle>

#include <iostream>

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

// The base colour of the style's standard palette; the command-line mode has no style to ask.
QColor baseColour() {
  if(!qobject_cast<QApplication*>(QCoreApplication::instance()))
    return QColor(Qt::white);
  return QApplication::style()->standardPalette().color(QPalette::Base);
}

}  // namespace

ModelManager::ModelManager(QObject* parent, Settings* settings) : QAbstractTableModel(parent), settings(settings) {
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
  scanForModels(configDir.absolutePath());
  scanForModels(QDir::currentPath());
}

void ModelManager::scanForModels(const QString& path) {
  // "." and ".." would list the scanned folder or its parent as a model.
  QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  while(it.hasNext()) {
    const QString entry = it.next();
    const QFileInfo info = it.fileInfo();
    if(!info.isDir() || info.baseName().startsWith(QLatin1String("extracting-")))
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
        case Repo: {
          auto repository = getRepository(*model);
          return repository ? repository->name : model->repository;
        }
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
