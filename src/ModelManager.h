#pragma once

#include "src/Model.h"
#include "src/Network.h"
#include "src/Settings.h"

#include <QAbstractTableModel>
#include <QColor>
#include <QDir>
#include <QFileSystemWatcher>
#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <QVariant>

#include <optional>
#include <utility>

/// The model inventory: the installed models of the model folder and of the working directory,
/// the models the repositories publish, lookups by id and language pair, the table the window
/// shows, and the installation and removal of models. It watches the model folder, so that a model
/// removed by another program goes from the list. Single-threaded: everything runs on the thread
/// that owns it.
class ModelManager : public QAbstractTableModel {
  Q_OBJECT
public:
  enum Column { Source = 0, Target = 1, Type = 2, Repo = 3, LocalVer = 4, RemoteVer = 5, Installed = 6 };
  Q_ENUM(Column)

  /// Finds (or creates) the model folder, scans it and the working directory, and watches the
  /// model folder.
  ModelManager(QObject* parent, Settings* settings);

  /// The installed model with this id, else the published one, else nothing.
  std::optional<Model> getModel(const QString& id) const;
  /// The model for a language pair: installed first, a "tiny" one preferred within each list.
  std::optional<Model> getModelForLanguagePair(const QString& src, const QString& trg) const;
  /// Two models through a pivot language, each half preferring installed models.
  std::optional<std::pair<Model, Model>> getModelPairForLanguagePair(const QString& src, const QString& trg,
                                                                     const QString& pivot) const;
  /// The stored repository whose URL is the model's repository URL.
  std::optional<quillnest::Repository> getRepository(const Model& model) const;
  /// Where a model comes from: its stored repository's name, else the one its description gives.
  QString repositoryName(const Model& model) const;
  /// Of the published models with this short name, the one offered in the newest version (then
  /// interface level); equal offers go by their repositories' URLs. Nothing when none has it.
  std::optional<Model> newestRemoteModel(const QString& shortName) const;

  /// True for a path strictly inside the model folder (canonical paths, links resolved).
  bool isManagedModel(const QString& path) const;
  /// True when the directory holds a valid model description; emits error otherwise.
  bool validateModel(const QString& path);
  /// Replaces the installed model with the same id (false), or inserts it in short-name order.
  bool insertLocalModel(const Model& model);
  /// Lists the models in the directory's sub-directories.
  void scanForModels(const QString& path);
  /// Rebuilds the available and updated lists from the published models.
  void updateAvailableModels();

  /// Merges one repository list into the published models: new entries only, sorted by short name.
  void parseRepositoryList(const QJsonObject& list, const QString& url);
  /// Installs a model archive (open at its start, or closed) as a new folder directly under the
  /// model folder, replacing an older managed copy of the same model; records of the same short
  /// name whose folder is gone go from the list. An archive installed without an origin (an import
  /// from a file) takes that of an installed copy of the same short name, so that it replaces that
  /// copy rather than listing the model twice. Only a complete model installs
  /// (modelDirectoryProblem), within the extraction limits of the archive's size and the free
  /// space, with every write checked. Blocks while extracting; emits error and changes
  /// nothing on failure: the archive is extracted into a locked work folder that the next start
  /// removes when an interruption left it.
  std::optional<Model> writeModel(QFile* file, const ModelMeta& meta = ModelMeta(),
                                  const QString& filename = QString());
  /// Deletes a managed model from disk and the list; false, deleting nothing, for any other. Also
  /// false, after an error, when the folder cannot be removed completely: the model is then gone
  /// from its place and the list, and what is left of it goes at the next start.
  bool removeModel(const Model& model);
  /// Takes the installed models whose folder no longer holds them (removed by another program, or
  /// by hand) off the list, then emits modelsGone with them when there are any; returns them.
  QList<Model> dropMissingModels();
  /// Extracts the archive into a folder, appending the extracted paths; the process's working
  /// directory is never changed.
  bool extractArchive(QFile* file, const QDir& dir, QStringList& paths);

  const QList<Model>& getInstalledModels() const { return localModels; }
  const QList<Model>& getRemoteModels() const { return remoteModels; }
  const QList<Model>& getNewModels() const { return availableModels; }
  const QList<Model>& getUpdatedModels() const { return updatedModels; }
  /// True while repository lists are being fetched.
  bool isFetchingRemoteModels() const { return fetching; }
  /// The model folder.
  const QDir& modelDirectory() const { return configDir; }

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

  /// The colour of the second's hue, the mean saturation and value, and the first's alpha.
  static QColor mixColours(const QColor& first, const QColor& second);

public slots:
  /// Fetches every repository's list; fetchedRemoteModels comes once all have answered (through
  /// the event loop when there is no repository). Ignored while a fetch runs.
  void fetchRemoteModels(QVariant extradata = QVariant());

signals:
  void fetchingRemoteModels();
  void fetchedRemoteModels(QVariant extradata = QVariant());
  void localModelsChanged();
  void error(QString message);
  /// Installed models found gone from their folders; they are no longer listed.
  void modelsGone(QList<Model> models);

private:
  // Takes the record off the list, leaving the disk alone; false when it is not listed.
  bool forgetModel(const Model& model);

  QDir configDir;
  QFileSystemWatcher watcher;
  bool dropping = false;
  QList<Model> localModels;
  QList<Model> remoteModels;
  QList<Model> availableModels;
  QList<Model> updatedModels;
  Network* network;
  Settings* settings;
  bool fetching = false;
};

/// The longest common prefix of the paths, cut back to before its last "/"; empty for no paths.
QString commonPathPrefix(const QStringList& paths);
