#include "src/RepositoryTableModel.h"

#include <QSet>

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

RepositoryTableModel::RepositoryTableModel(QObject* parent) : QAbstractTableModel(parent) {
  load(QSettingsMap());
}

int RepositoryTableModel::rowCount(const QModelIndex& parent) const {
  // A table: the rows hang off the root only (the item-model tester insists).
  return parent.isValid() ? 0 : repos.size();
}

int RepositoryTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : 2;
}

QVariant RepositoryTableModel::data(const QModelIndex& index, int role) const {
  if(!index.isValid() || index.model() != this || index.row() < 0 || index.row() >= repos.size()
     || role != Qt::DisplayRole)
    return QVariant();
  const quillnest::Repository& repository = *std::next(repos.cbegin(), index.row());
  switch(index.column()) {
    case Name:
      return repository.name;
    case URL:
      return repository.url;
    default:
      return QVariant();
  }
}

QVariant RepositoryTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if(role != Qt::DisplayRole || orientation != Qt::Horizontal)
    return QVariant();
  switch(section) {
    case Name:
      return tr("Name", "name of the repository");
    case URL:
      return tr("Repository", "url to the repository's model.json");
    default:
      return QVariant();
  }
}

void RepositoryTableModel::load(const QSettingsMap& repositories) {
  if(!repos.isEmpty()) {
    beginRemoveRows(QModelIndex(), 0, repos.size() - 1);
    repos.clear();
    endRemoveRows();
  }
  if(!repositories.isEmpty()) {
    beginInsertRows(QModelIndex(), 0, repositories.size() - 1);
    repos = repositories;
    endInsertRows();
  }
}

bool RepositoryTableModel::canRemove(const QModelIndex& index) const {
  const QString url = data(this->index(index.row(), URL), Qt::DisplayRole).toString();
  return !repos.value(url).builtin;
}

void RepositoryTableModel::addRepository(const QString& name, const QString& url) {
  if(repos.contains(url)) {
    emit warning(QStringLiteral("This repository is already in the list."));
    return;
  }
  // Announce the row the URL will take in URL order: views keep selections by row, and a row
  // announced at the end would leave them pointing at the wrong repositories.
  const int row = static_cast<int>(std::distance(repos.cbegin(), std::as_const(repos).lowerBound(url)));
  beginInsertRows(QModelIndex(), row, row);
  repos.insert(url, quillnest::Repository{name, url, false});
  endInsertRows();
}

void RepositoryTableModel::removeRepository(const QModelIndexList& indexes) {
  QSet<QString> urls;
  for(const QModelIndex& index : indexes) {
    if(canRemove(index))
      urls.insert(data(this->index(index.row(), URL), Qt::DisplayRole).toString());
    else
      emit warning(QStringLiteral("Unable to remove the builtin repository."));
  }
  std::vector<int> rows;
  for(const QString& url : urls) {
    auto it = repos.constFind(url);
    if(it != repos.cend())
      rows.push_back(static_cast<int>(std::distance(repos.cbegin(), it)));
  }
  // Remove from the last row up, one announcement per run of adjacent rows, so earlier rows
  // keep their numbers while later runs go.
  std::sort(rows.begin(), rows.end());
  while(!rows.empty()) {
    int first = rows.back();
    const int last = first;
    rows.pop_back();
    while(!rows.empty() && rows.back() == first - 1) {
      first = rows.back();
      rows.pop_back();
    }
    beginRemoveRows(QModelIndex(), first, last);
    auto it = std::next(repos.begin(), first);
    for(int r = first; r <= last; ++r)
      it = repos.erase(it);
    endRemoveRows();
  }
}
