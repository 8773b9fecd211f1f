#pragma once

#include "src/Settings.h"

#include <QAbstractTableModel>
#include <QMap>
#include <QModelIndexList>
#include <QString>

/// The settings dialog's edited copy of the repository list, one row per repository in URL order
/// (name, URL). Changes stay in the copy until the dialog writes repositories() back. GUI thread.
class RepositoryTableModel : public QAbstractTableModel {
  Q_OBJECT
public:
  enum Column { Name = 0, URL = 1 };
  Q_ENUM(Column)

  /// An empty table.
  explicit RepositoryTableModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

  /// Replaces the whole list, announcing the old rows removed and the new ones inserted.
  void load(const QSettingsMap& repositories);
  /// A copy of the list.
  QSettingsMap repositories() const { return repos; }
  /// False only for the built-in repository of the index's row.
  bool canRemove(const QModelIndex& index) const;
  /// Adds a repository at the row its URL takes; a URL already listed only warns.
  void addRepository(const QString& name, const QString& url);
  /// Removes the rows of the indexes that are not built in; each built-in one warns.
  void removeRepository(const QModelIndexList& indexes);

signals:
  void warning(QString warn);

private:
  QSettingsMap repos;

  Q_DISABLE_COPY(RepositoryTableModel)
};
