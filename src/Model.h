#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QDebug>
#include <QJsonObject>
#include <QJsonValue>
#include <QMetaType>
#include <QString>
#include <QVariantMap>

#include <optional>

/// Where an installed model came from: its directory, download URL, repository and install time.
struct ModelMeta {
  QString path;
  QString modelUrl;
  QString repositoryUrl;
  QDateTime installedOn;
};

/// One model of the inventory, installed or published by a repository. A plain value.
struct Model : ModelMeta {
  QString repository;
  QString shortName;
  QString modelName;
  QString url;
  QString src;
  QString trg;
  QVariantMap srcTags;
  QString trgTag;
  QString type;
  QByteArray checksum;
  int localversion = -1;
  int localAPI = -1;
  int remoteversion = -1;
  int remoteAPI = -1;

  /// The short name followed by the decimal hash of the repository URL.
  QString id() const;
  /// Same id.
  bool isSameModel(const Model& other) const { return id() == other.id(); }
  /// Same id, and this path and url are empty or equal the other's (only the left side's
  /// emptiness counts).
  bool operator==(const Model& other) const;
  /// By short name.
  bool operator<(const Model& other) const { return shortName < other.shortName; }
  /// True when an installed version and API are recorded and either is below the offered one.
  bool isOutdated() const;

  /// Stores a string member by its JSON key ("checksum" from hexadecimal).
  void set(const QString& key, const QString& value);
  /// Stores a version or API member ("localversion", "localAPI", "remoteversion", "remoteAPI").
  void set(const QString& key, int value);
  /// Stores "srcTags".
  void set(const QString& key, const QJsonObject& value);
};

QDebug operator<<(QDebug debug, const Model& model);

/// Reads "<directory>/model_info.json"; an empty object and the reason on failure.
QJsonObject readModelInfoFile(const QString& directory, QString* reason = nullptr);
/// The model a description holds; `local` picks the installed version pair. Nothing and the reason
/// when required keys are missing.
std::optional<Model> parseModelInfo(const QJsonObject& info, bool local, QString* reason = nullptr);
/// Fills the metadata of a model from "<directory>/modelMeta.json"; false (model unchanged) when
/// it is missing or invalid.
bool readModelMeta(Model& model, const QString& directory);
/// Writes "<directory>/modelMeta.json"; false when the file cannot be opened or written whole.
bool writeModelMeta(const ModelMeta& meta, const QString& directory);

Q_DECLARE_METATYPE(ModelMeta)
Q_DECLARE_METATYPE(Model)
