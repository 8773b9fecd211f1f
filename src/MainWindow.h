#pragma once

#include "src/Model.h"
#include "src/ModelManager.h"
#include "src/Network.h"
#include "src/Settings.h"
#include "src/Translation.h"
#include "src/TranslatorSettingsDialog.h"

#include <QFile>
#include <QMainWindow>
#include <QPointer>
#include <QVariant>
#include <QVector>

#include <memory>
#include <optional>

class AlignmentHighlighter;
class AlignmentWorker;
class TavrinInterface;
class QShowEvent;

/// The desktop window: the model box and download row, the source and translation boxes with
/// translation as the user types, alignment highlighting, and the settings dialog. GUI thread.
class MainWindow : public QMainWindow {
  Q_OBJECT
public:
  /// The item data of the model box's entries that fetch the repositories' lists.
  enum Action { FetchRemoteModels = 0 };
  Q_ENUM(Action)

  /// Builds the window, binds the settings to its controls and emits launched (which writes the
  /// browser manifests) before returning.
  MainWindow();
  /// Stores the window's geometry, then stops the workers.
  ~MainWindow() override;

signals:
  void launched();

public slots:
  /// Downloads and installs a model offered by a repository, showing the download row.
  void downloadModelHelperSlot(Model model);

private slots:
  void on_inputBox_textChanged();
  void on_inputBox_cursorPositionChanged();
  void on_outputBox_cursorPositionChanged();
  void on_translateAction_triggered();
  void on_translateButton_clicked();
  void on_fontAction_triggered();
  void on_actionTranslator_Settings_triggered();
  void on_localModels_activated(int index);
  void on_actionSplit_Horizontally_triggered();
  void on_actionSplit_Vertically_triggered();
  void popupError(QString error);
  void popupWarning(QString warning);
  void translate();
  void translate(QString input);
  void updateLocalModels();
  void updateSelectedModel();
  bool registerNativeMessagingAppManifest();
  void checkFirstRun();

protected:
  void showEvent(QShowEvent* event) override;

private:
  void resetTranslator();
  void showTranslation(Translation translation);
  void showAlignment(QVector<WordAlignment> alignments, Translation::Direction direction);
  void toggleAlignmentHighlighting(bool on);
  void syncScrollPosition();
  // Checks the split action of the stored orientation, and only that one.
  void showSplitChecks();
  void showDownloadPane(bool visible);
  void updateDownloadProgress(qint64 received, qint64 total);
  void handleDownload(QFile* file, QString filename, QVariant extradata);
  void onModelsAboutToBeRemoved(const QModelIndex& parent, int first, int last);
  void onModelLoadFailed(const QString& directory, const QString& kept, const QString& message);
  void reportGoneModels(const QList<Model>& models);
  // The installed model at the path, or nothing.
  std::optional<Model> installedModel(const QString& path) const;
  void openModelListIfOffered();

  struct Ui;
  std::unique_ptr<Ui> ui;
  QPointer<AlignmentWorker> alignmentWorker;
  QPointer<AlignmentHighlighter> highlighter;
  QPointer<TavrinInterface> translator;
  Translation translation;
  Settings settings;
  ModelManager modelManager;
  TranslatorSettingsDialog translatorSettingsDialog;
  Network network;

  Q_DISABLE_COPY(MainWindow)
};
