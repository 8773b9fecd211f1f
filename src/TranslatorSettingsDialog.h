#pragma once

#include "src/Model.h"
#include "src/RepositoryTableModel.h"

#include <QDialog>
#include <QSortFilterProxyModel>

#include <memory>

class ModelManager;
class Settings;
class QShowEvent;

/// The settings window: behaviour, presentation and resources, the installed and offered models,
/// and the repositories. It edits copies that OK writes back; model actions act at once. GUI thread.
class TranslatorSettingsDialog : public QDialog {
  Q_OBJECT
public:
  /// Builds the form over the settings and the model inventory (neither owned).
  TranslatorSettingsDialog(QWidget* parent, Settings* settings, ModelManager* modelManager);
  ~TranslatorSettingsDialog() override;

  /// The thread counts offered for `hardwareThreads`: h, h - 2, ... while at least 2, then 1.
  static QList<unsigned int> threadChoices(int hardwareThreads);

signals:
  void downloadModel(Model model);

private slots:
  void updateSettings();
  void applySettings();
  void revealSelectedModels();
  void deleteSelectedModels();
  void importModels();
  void updateModelActions();
  void updateRepoActions();
  void on_importRepo_clicked();
  void on_deleteRepo_clicked();
  void on_downloadButton_clicked();
  void on_getMoreButton_clicked();

protected:
  void showEvent(QShowEvent* event) override;

private:
  QList<Model> selectedModels() const;
  bool isDeletable(const Model& model) const;

  struct Ui;
  std::unique_ptr<Ui> ui;
  Settings* settings;
  ModelManager* modelManager;
  QSortFilterProxyModel proxy;
  RepositoryTableModel repositories;

  Q_DISABLE_COPY(TranslatorSettingsDialog)
};
