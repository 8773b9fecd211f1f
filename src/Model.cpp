/*
 * Turns model descriptions and install metadata between JSON and Model values, and gives models
 * the identity and version tests that the manager's lists rely on. Reading an installed model
 * takes two steps: readModelInfoFile and parseModelInfo produce the Model from model_info.json,
 * then readModelMeta adds its origin from modelMeta.json. The order matters for identity, because
 * id() hashes the repository URL, which parseModelInfo does not fill. For a published model the
 * caller sets that URL itself after parsing.
 */
#include "src/Model.h"

#include <QFile>
#include <QJsonDocument>

#include "src/JsonReader.h"

#include <cstdint>

QString Model::id() const {
  // Unsigned arithmetic, so a long URL wraps modulo 2^32 instead of overflowing. The URL "ab"
  // gives 97 * 31 + 98 = 3105, and an empty URL gives 0, so a model of unknown origin has its
  // short name plus "0" as id.
  std::uint32_t hash = 0;
  for(QChar c : repositoryUrl)
    hash = hash * 31u + c.unicode();
  return shortName + QString::number(hash);
}

bool Model::operator==(const Model& other) const {
  return id() == other.id() && (path.isEmpty() || path == other.path) && (url.isEmpty() || url == other.url);
}

bool Model::isOutdated() const {
  // Either number alone is enough: local version 2 and API 1 against remote version 2 and API 2 is
  // outdated. Without a recorded offer the remote values stay -1, and an installed 1 is not below
  // that.
  return localversion != -1 && localAPI != -1 && (localversion < remoteversion || localAPI < remoteAPI);
}

// The checksum is kept as raw bytes, half as long as its hexadecimal text. An unknown key is only
// logged and changes nothing.
void Model::set(const QString& key, const QString& value) {
  if(key == QLatin1String("shortName"))
    shortName = value;
  else if(key == QLatin1String("modelName"))
    modelName = value;
  else if(key == QLatin1String("url"))
    url = value;
  else if(key == QLatin1String("repository"))
    repository = value;
  else if(key == QLatin1String("src"))
    src = value;
  else if(key == QLatin1String("trg"))
    trg = value;
  else if(key == QLatin1String("trgTag"))
    trgTag = value;
  else if(key == QLatin1String("type"))
    type = value;
  else if(key == QLatin1String("checksum"))
    checksum = QByteArray::fromHex(value.toUtf8());
  else
    qDebug() << "Model::set() was called with an unknown key type for key" << key;
}

void Model::set(const QString& key, int value) {
  if(key == QLatin1String("localversion"))
    localversion = value;
  else if(key == QLatin1String("localAPI"))
    localAPI = value;
  else if(key == QLatin1String("remoteversion"))
    remoteversion = value;
  else if(key == QLatin1String("remoteAPI"))
    remoteAPI = value;
  else
    qDebug() << "Model::set() was called with an unknown key type for key" << key;
}

void Model::set(const QString& key, const QJsonObject& value) {
  if(key == QLatin1String("srcTags"))
    srcTags = value.toVariantMap();
  else
    qDebug() << "Model::set() was called with an unknown key type for key" << key;
}

QDebug operator<<(QDebug debug, const Model& model) {
  debug << "modelName:" << model.modelName << "\nshortName:" << model.shortName << "\nurl:" << model.url
        << "\nReported repo:" << model.repository << "\npath:" << model.path << "\nsrc:" << model.src
        << "\ntrg:" << model.trg << "\ntype:" << model.type << "\nlocalversion" << model.localversion << "\nlocalAPI"
        << model.localAPI << "\nremoteversion:" << model.remoteversion << "\nremoteAPI" << model.remoteAPI << "\nID"
        << model.id() << "\nRepository URL" << model.repositoryUrl << "\nDownload URL" << model.modelUrl
        << "\nInstalled ON" << model.installedOn << "\n";
  return debug;
}

QJsonObject readModelInfoFile(const QString& directory, QString* reason) {
  const QString path = directory + QStringLiteral("/model_info.json");
  QFile file(path);
  if(!file.exists()) {
    if(reason)
      *reason = QObject::tr("File %1 does not exist").arg(path);
    return {};
  }
  if(!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
    if(reason)
      *reason = QObject::tr("File %1 cannot be opened for reading").arg(path);
    return {};
  }
  QString error;
  const QJsonDocument document = readJson(file.readAll(), &error);
  if(document.isNull()) {
    if(reason)
      *reason = QObject::tr("%1 in file %2").arg(error, path);
    return {};
  }
  // A document whose top level is an array yields an empty object too, so callers test the result
  // with isEmpty().
  return document.object();
}

std::optional<Model> parseModelInfo(const QJsonObject& info, bool local, QString* reason) {
  Model model;
  for(const char* key : {"shortName", "modelName", "src", "trg", "trgTag", "type", "url", "repository", "checksum"}) {
    const QString name = QString::fromLatin1(key);
    // Absent keys are skipped so that the member keeps its default; a value that is not a string
    // becomes an empty one.
    if(info.contains(name))
      model.set(name, info.value(name).toString());
  }
  // The prefix completes the member's key: "version" becomes "localversion" for an installed model
  // and "remoteversion" for a published one. The other pair stays -1.
  const QString prefix = local ? QStringLiteral("local") : QStringLiteral("remote");
  for(const char* key : {"version", "API"}) {
    const QString name = QString::fromLatin1(key);
    if(info.contains(name))
      model.set(prefix + name, info.value(name).toInt());
  }
  if(info.contains(QStringLiteral("srcTags")))
    model.set(QStringLiteral("srcTags"), info.value(QStringLiteral("srcTags")).toObject());

  // Fallback for descriptions without language tags, which the search by language pair needs.
  // "en-de-tiny" splits into three parts, giving the source tag "en" and the target tag "de";
  // "en-de" has only two and adds none. It runs after the explicit tags are stored, so those win.
  const QStringList parts = model.shortName.split(QLatin1Char('-'));
  if(parts.size() > 2) {
    if(model.srcTags.isEmpty())
      model.srcTags.insert(parts[0], model.src);
    if(model.trgTag.isEmpty())
      model.trgTag = parts[1];
  }

  QStringList missing;
  if(info.value(QStringLiteral("shortName")).toString().isEmpty())
    missing << QStringLiteral("shortName");
  // Only a published model needs a download address; an installed one is already on disk.
  if(!local && info.value(QStringLiteral("url")).toString().isEmpty())
    missing << QStringLiteral("url");
  if(missing.isEmpty())
    return model;
  if(reason)
    *reason = QObject::tr("Model info is missing keys: %1").arg(missing.join(QLatin1Char(' ')));
  return std::nullopt;
}

bool readModelMeta(Model& model, const QString& directory) {
  QFile file(directory + QStringLiteral("/modelMeta.json"));
  if(!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
    qDebug() << "Could not parse model meta file" << file.fileName() << ": file cannot be opened for reading.\n"
             << "The model is either in the current working directory or downloaded before metadata was added to "
                "Quillnest.";
    // Callers may go on without metadata: the model then keeps an empty repository URL.
    return false;
  }
  QString error;
  const QJsonDocument document = readJson(file.readAll(), &error);
  if(document.isNull()) {
    qDebug() << "Could not parse model meta file" << file.fileName() << ":" << error;
    return false;
  }
  const QJsonObject meta = document.object();
  // Keys absent from a readable file overwrite the members with empty strings, and an absent time
  // becomes an invalid QDateTime. The path is not stored here and remains the caller's to set.
  model.modelUrl = meta.value(QStringLiteral("modelUrl")).toString();
  model.repositoryUrl = meta.value(QStringLiteral("repositoryUrl")).toString();
  model.installedOn = QDateTime::fromString(meta.value(QStringLiteral("installedOn")).toString(), Qt::ISODate);
  return true;
}

bool writeModelMeta(const ModelMeta& meta, const QString& directory) {
  // The path is left out because an install writes this file before moving the folder to its final
  // place. ISO format drops the milliseconds.
  QJsonObject object;
  object.insert(QStringLiteral("modelUrl"), meta.modelUrl);
  object.insert(QStringLiteral("repositoryUrl"), meta.repositoryUrl);
  object.insert(QStringLiteral("installedOn"), meta.installedOn.toString(Qt::ISODate));
  QFile file(directory + QStringLiteral("/modelMeta.json"));
  if(!file.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Truncate)) {
    qDebug() << "Could not write model meta file" << file.fileName() << ": file cannot be opened for writing";
    return false;
  }
  const QByteArray document = QJsonDocument(object).toJson(QJsonDocument::Indented);
  // A full disk shows in the write, the flush or the close.
  const bool written = file.write(document) == document.size() && file.flush();
  file.close();
  // A failure can leave a partial file behind; an install writes into its extraction folder, which
  // it removes when this returns false.
  if(!written || file.error() != QFileDevice::NoError) {
    qDebug() << "Could not write model meta file" << file.fileName() << ":" << file.errorString();
    return false;
  }
  return true;
}
