/*
 * Builds the translator's main window and links its widgets to the settings, the model list, the
 * downloads and the translation engine. Text goes from the input box through translate() to the
 * translator and comes back in showTranslation(), which keeps the result so that cursor moves can
 * ask the alignment worker which words to shade. The chosen model lives in
 * settings.translationModel alone: picking, downloading, removing or failing to load a model
 * changes that setting, and its bindings then update the model box and reset the translator. The
 * translate controls are disabled while a request runs, so each way a request can end here has to
 * enable them again.
 */
#include "src/MainWindow.h"

#include "src/AlignmentHighlighter.h"
#include "src/AlignmentWorker.h"
#include "src/TavrinInterface.h"
#include "src/cli/NativeMsgManager.h"
#include "src/desktop/icon_svg.h"

#include <QAction>
#include <QComboBox>
#include <QDateTime>
#include <QDebug>
#include <QFontDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QNetworkReply>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStandardItemModel>
#include <QStatusBar>
#include <QSvgRenderer>
#include <QTextBrowser>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>

namespace {

// Draws the SVG once at 1024 by 1024 pixels, leaving smaller sizes to be scaled down from it.
QIcon renderIcon() {
  QSvgRenderer renderer{QByteArray(kIconSvg)};
  QImage image(1024, 1024, QImage::Format_ARGB32);
  // A new QImage holds uninitialised pixels, so without this the parts the drawing leaves open
  // would show garbage.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  renderer.render(&painter);
  // Painting has to be finished before the image is read for the pixmap.
  painter.end();
  return QIcon(QPixmap::fromImage(image));
}

// The name the model box shows, or the short name when the description gives none.
QString shownName(const Model& model) {
  return model.modelName.isEmpty() ? model.shortName : model.modelName;
}

// A progress figure narrowed to the bar's 32-bit range by scaling both ends alike.
void narrow(qint64& received, qint64& total) {
  // With 3,000,000,000 of 6,000,000,000 bytes received, one halving leaves the total at
  // 3,000,000,000, still above INT_MAX (2,147,483,647); the second gives 750,000,000 of
  // 1,500,000,000, so the bar still stands at one half.
  while(total > INT_MAX || received > INT_MAX) {
    total >>= 1;
    received >>= 1;
  }
}

}  // namespace

/// The form's widgets and actions; all of them are children of the window.
struct MainWindow::Ui {
  // The object names given in setupUi equal these field names, and the on_..._ slots of the window
  // are found by them: renaming one means renaming its slot too.
  QAction* translateAction;
  QAction* fontAction;
  QAction* actionTranslator_Settings;
  QAction* actionTranslateImmediately;
  QAction* actionSplit_Horizontally;
  QAction* actionSplit_Vertically;
  QAction* actionShowAlignment;
  QAction* actionSyncScrolling;
  QWidget* centralwidget;
  QGridLayout* gridLayout;
  QWidget* widget;
  QVBoxLayout* verticalLayout_2;
  QSplitter* splitter;
  QPlainTextEdit* inputBox;
  QTextBrowser* outputBox;
  QProgressBar* pendingIndicator;
  QVBoxLayout* verticalLayout;
  QWidget* modelPane;
  QHBoxLayout* horizontalLayout;
  QComboBox* localModels;
  QPushButton* translateButton;
  QWidget* downloadPane;
  QHBoxLayout* horizontalLayout_2;
  QLabel* downloadLabel;
  QProgressBar* downloadProgress;
  QPushButton* cancelDownloadButton;
  QMenuBar* menubar;
  QMenu* menuEdit;
  QMenu* menuView;
  QStatusBar* statusbar;

  // Creates a child of the parent and names it in one step; the parent deletes it, so nothing here
  // is freed by hand.
  template <class W, class P>
  static W* make(P* parent, const char* name) {
    auto* w = new W(parent);
    w->setObjectName(QString::fromLatin1(name));
    return w;
  }

  void setupUi(QMainWindow* window) {
    if(window->objectName().isEmpty())
      window->setObjectName(QStringLiteral("MainWindow"));
    window->resize(500, 450);
    window->setMaximumSize(16777215, 16777215);
    translateAction = make<QAction>(window, "translateAction");
    fontAction = make<QAction>(window, "fontAction");
    actionTranslator_Settings = make<QAction>(window, "actionTranslator_Settings");
    actionTranslateImmediately = make<QAction>(window, "actionTranslateImmediately");
    actionTranslateImmediately->setCheckable(true);
    actionTranslateImmediately->setChecked(true);
    actionSplit_Horizontally = make<QAction>(window, "actionSplit_Horizontally");
    actionSplit_Horizontally->setCheckable(true);
    actionSplit_Vertically = make<QAction>(window, "actionSplit_Vertically");
    actionSplit_Vertically->setCheckable(true);
    actionShowAlignment = make<QAction>(window, "actionShowAlignment");
    actionShowAlignment->setCheckable(true);
    actionSyncScrolling = make<QAction>(window, "actionSyncScrolling");
    actionSyncScrolling->setCheckable(true);

    centralwidget = make<QWidget>(window, "centralwidget");
    gridLayout = make<QGridLayout>(centralwidget, "gridLayout");
    widget = make<QWidget>(centralwidget, "widget");
    verticalLayout_2 = make<QVBoxLayout>(widget, "verticalLayout_2");
    verticalLayout_2->setContentsMargins(0, 0, 0, 0);
    splitter = make<QSplitter>(widget, "splitter");
    splitter->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    splitter->setOrientation(Qt::Vertical);
    splitter->setChildrenCollapsible(false);
    inputBox = make<QPlainTextEdit>(splitter, "inputBox");
    inputBox->setMinimumSize(0, 0);
    inputBox->setTabChangesFocus(true);
    splitter->addWidget(inputBox);
    outputBox = make<QTextBrowser>(splitter, "outputBox");
    splitter->addWidget(outputBox);
    verticalLayout_2->addWidget(splitter);
    gridLayout->addWidget(widget, 1, 0, 1, 1);
    pendingIndicator = make<QProgressBar>(centralwidget, "pendingIndicator");
    pendingIndicator->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    pendingIndicator->setMaximumWidth(100);
    // An empty range turns the bar into a busy indicator, as the length of a translation is not
    // known ahead.
    pendingIndicator->setRange(0, 0);
    pendingIndicator->setValue(-1);
    gridLayout->addWidget(pendingIndicator, 2, 0, 1, 1);
    // Made without a parent because addLayout below hands it to the grid, which then owns it.
    verticalLayout = new QVBoxLayout();
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    modelPane = make<QWidget>(centralwidget, "modelPane");
    horizontalLayout = make<QHBoxLayout>(modelPane, "horizontalLayout");
    horizontalLayout->setContentsMargins(0, 0, 0, 0);
    localModels = make<QComboBox>(modelPane, "localModels");
    localModels->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    localModels->setMinimumWidth(196);
    horizontalLayout->addWidget(localModels);
    translateButton = make<QPushButton>(modelPane, "translateButton");
    horizontalLayout->addWidget(translateButton);
    verticalLayout->addWidget(modelPane);
    downloadPane = make<QWidget>(centralwidget, "downloadPane");
    horizontalLayout_2 = make<QHBoxLayout>(downloadPane, "horizontalLayout_2");
    horizontalLayout_2->setContentsMargins(0, 0, 0, 0);
    downloadLabel = make<QLabel>(downloadPane, "downloadLabel");
    horizontalLayout_2->addWidget(downloadLabel);
    downloadProgress = make<QProgressBar>(downloadPane, "downloadProgress");
    downloadProgress->setValue(24);
    horizontalLayout_2->addWidget(downloadProgress);
    cancelDownloadButton = make<QPushButton>(downloadPane, "cancelDownloadButton");
    horizontalLayout_2->addWidget(cancelDownloadButton);
    verticalLayout->addWidget(downloadPane);
    gridLayout->addLayout(verticalLayout, 0, 0, 1, 1);
    window->setCentralWidget(centralwidget);

    menubar = make<QMenuBar>(window, "menubar");
    menuEdit = make<QMenu>(menubar, "menuEdit");
    menuView = make<QMenu>(menubar, "menuView");
    window->setMenuBar(menubar);
    statusbar = make<QStatusBar>(window, "statusbar");
    window->setStatusBar(statusbar);
    menubar->addAction(menuEdit->menuAction());
    menubar->addAction(menuView->menuAction());
    menuEdit->addAction(actionTranslator_Settings);
    menuEdit->addAction(actionTranslateImmediately);
    menuEdit->addAction(translateAction);
    menuEdit->addSeparator();
    menuEdit->addAction(fontAction);
    menuView->addAction(actionSplit_Horizontally);
    menuView->addAction(actionSplit_Vertically);
    menuView->addSeparator();
    menuView->addAction(actionSyncScrolling);
    menuView->addAction(actionShowAlignment);

    retranslateUi(window);
    // Connects slots named on_object_signal, such as on_inputBox_textChanged and
    // on_localModels_activated, to the children with those names. It has to come last, since a
    // widget created or named after this call would stay unconnected.
    QMetaObject::connectSlotsByName(window);
  }

  void retranslateUi(QMainWindow* window) {
    // Looks the texts up in the translation context of MainWindow, since Ui is a plain struct
    // without a tr of its own.
    auto tr = [](const char* text) { return MainWindow::tr(text); };
    window->setWindowTitle(tr("Quillnest"));
    translateAction->setText(tr("Translate"));
    translateAction->setShortcut(QKeySequence(tr("Ctrl+Return")));
    fontAction->setText(tr("Set Font\u2026"));
    actionTranslator_Settings->setText(tr("Translator Settings.."));
    actionTranslateImmediately->setText(tr("Translate as I type"));
    actionSplit_Horizontally->setText(tr("Split Horizontally"));
    actionSplit_Horizontally->setShortcut(QKeySequence(tr("Ctrl+1")));
    actionSplit_Vertically->setText(tr("Split Vertically"));
    actionSplit_Vertically->setShortcut(QKeySequence(tr("Ctrl+2")));
    actionShowAlignment->setText(tr("Highlight translation"));
    actionSyncScrolling->setText(tr("Sync Scrolling"));
    inputBox->setPlaceholderText(tr("Enter text to be translated here..."));
    pendingIndicator->setToolTip(tr("Translating\u2026"));
    translateButton->setText(tr("Translate"));
    downloadLabel->setText(tr("Downloading [MODEL]\u2026"));
    cancelDownloadButton->setText(tr("Cancel"));
    menuEdit->setTitle(tr("Edit"));
    menuView->setTitle(tr("View"));
  }
};

// The order matters: the widgets exist first, then the model box is filled and the stored choice
// checked, then the signals are connected, and the bindings come last. The bindings act at once,
// and the one that resets the translator may already start a translation, so the translator's
// result and error signals must be connected by then.
MainWindow::MainWindow()
    : QMainWindow(nullptr),
      ui(std::make_unique<Ui>()),
      alignmentWorker(new AlignmentWorker(this)),
      translator(new TavrinInterface(this)),
      settings(this),
      modelManager(this, &settings),
      translatorSettingsDialog(this, &settings, &modelManager),
      network(this) {
  ui->setupUi(this);
  setWindowIcon(renderIcon());

  // Takes the indicator out of the grid, where setupUi put it, and into the status bar;
  // pendingChanged shows and hides it from then on.
  statusBar()->addPermanentWidget(ui->pendingIndicator, 0);
  ui->pendingIndicator->hide();
  showDownloadPane(false);
  translatorSettingsDialog.hide();
  updateLocalModels();

  // A stored choice that is no longer installed is dropped; with none, the first installed one.
  const QList<Model>& installed = modelManager.getInstalledModels();
  const QString chosen = settings.translationModel.value();
  if(!chosen.isEmpty()
     && std::none_of(installed.cbegin(), installed.cend(), [&](const Model& m) { return m.path == chosen; }))
    settings.translationModel.setValue(QString());
  if(settings.translationModel.value().isEmpty() && !installed.isEmpty())
    settings.translationModel.setValue(installed.first().path);

  connect(this, &MainWindow::launched, this, &MainWindow::registerNativeMessagingAppManifest);
  connect(&modelManager, &ModelManager::error, this, &MainWindow::popupError);
  connect(&modelManager, &ModelManager::localModelsChanged, this, &MainWindow::updateLocalModels);
  connect(&modelManager, &ModelManager::fetchingRemoteModels, this, &MainWindow::updateLocalModels);
  connect(&modelManager, &ModelManager::fetchedRemoteModels, this, &MainWindow::updateLocalModels);
  // The signal sent before the removal is needed, because the handler reads the rows to see
  // whether the chosen model is among them.
  connect(&modelManager, &QAbstractItemModel::rowsAboutToBeRemoved, this, &MainWindow::onModelsAboutToBeRemoved);
  connect(&modelManager, &ModelManager::modelsGone, this, &MainWindow::reportGoneModels);
  connect(&network, &Network::error, this, [this](QString message) { popupError(message); });
  connect(&network, &Network::progressBar, this, &MainWindow::updateDownloadProgress);
  connect(&network, &Network::downloadComplete, this, &MainWindow::handleDownload);
  connect(&translatorSettingsDialog, &TranslatorSettingsDialog::downloadModel, this,
          &MainWindow::downloadModelHelperSlot);
  connect(translator, &TavrinInterface::pendingChanged, ui->pendingIndicator, &QWidget::setVisible);
  connect(translator, &TavrinInterface::error, this, [this](QString message) {
    // The request that failed will not be shown: give the controls back.
    ui->translateAction->setEnabled(true);
    ui->translateButton->setEnabled(true);
    popupError(message);
  });
  connect(translator, &TavrinInterface::modelLoadFailed, this, &MainWindow::onModelLoadFailed);
  connect(translator, &TavrinInterface::translationReady, this, &MainWindow::showTranslation);
  connect(alignmentWorker, &AlignmentWorker::ready, this, &MainWindow::showAlignment);
  // Connected after updateLocalModels on the same signal: slots run in the order of connection, so
  // the list is rebuilt before it pops open.
  connect(&modelManager, &ModelManager::fetchedRemoteModels, this, &MainWindow::openModelListIfOffered);

  // Each binding: the control's write-back, the stored value applied now, then at every change.
  auto bind = [](Setting& setting, auto apply) {
    // The setting is also the context object, so the connection ends with it. Two bindings of one
    // setting run in the order they were made: a new translationModel first moves the selection in
    // the box, then resets the translator.
    apply();
    connect(&setting, &Setting::valueChanged, &setting, apply);
  };
  // The action writes to the setting and the setting's binding checks the action again. The circle
  // ends there, because setChecked emits no toggled when the state stays the same.
  connect(ui->actionTranslateImmediately, &QAction::toggled, ui->actionTranslateImmediately,
          [this](bool on) { settings.translateImmediately.setValue(on, Setting::IfChanged); });
  bind(settings.translateImmediately, [this] {
    const bool on = settings.translateImmediately.value();
    ui->actionTranslateImmediately->setChecked(on);
    ui->translateButton->setVisible(!on);
  });
  connect(ui->actionShowAlignment, &QAction::toggled, ui->actionShowAlignment,
          [this](bool on) { settings.showAlignment.setValue(on, Setting::IfChanged); });
  bind(settings.showAlignment, [this] { toggleAlignmentHighlighting(settings.showAlignment.value()); });
  // Needs no first application: a highlighter takes the stored color when it is created, and
  // without one there is nothing to recolor.
  connect(&settings.alignmentColor, &Setting::valueChanged, this, [this] {
    if(highlighter)
      highlighter->setColor(settings.alignmentColor.value());
  });
  connect(ui->actionSyncScrolling, &QAction::toggled, ui->actionSyncScrolling,
          [this](bool on) { settings.syncScrolling.setValue(on, Setting::IfChanged); });
  bind(settings.syncScrolling, [this] {
    const bool on = settings.syncScrolling.value();
    ui->actionSyncScrolling->setChecked(on);
    if(on)
      syncScrollPosition();
  });
  bind(settings.split, [this] {
    ui->splitter->setOrientation(settings.split.value());
    showSplitChecks();
  });
  // The counterpart of the saveGeometry in the destructor. When nothing usable is stored,
  // restoreGeometry changes nothing and the size from setupUi stands.
  restoreGeometry(settings.windowGeometry.value());
  bind(settings.translationModel, [this] { updateSelectedModel(); });
  // Connected without being applied at once, because the translationModel binding below does the
  // first reset, and resetTranslator reads the thread count and workspace itself.
  connect(&settings.cpuCores, &Setting::valueChanged, this, &MainWindow::resetTranslator);
  connect(&settings.workspace, &Setting::valueChanged, this, &MainWindow::resetTranslator);
  bind(settings.translationModel, [this] { resetTranslator(); });

  connect(ui->inputBox->verticalScrollBar(), &QAbstractSlider::valueChanged, this, [this] {
    if(settings.syncScrolling.value())
      syncScrollPosition();
  });
  // Queued, so the scroll position is read after control has returned to the event loop and the
  // edit or key press that moved the cursor is done with.
  connect(
      ui->inputBox, &QPlainTextEdit::cursorPositionChanged, this,
      [this] {
        if(settings.syncScrolling.value())
          syncScrollPosition();
      },
      Qt::QueuedConnection);

  emit launched();
}

MainWindow::~MainWindow() {
  // Done in the destructor's body, where the window and the settings member are both still whole.
  settings.windowGeometry.setValue(saveGeometry());
  // The highlighter goes before the documents it shades.
  delete highlighter.data();
}

void MainWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Queued because checkFirstRun can open a modal box: called directly, it would hold up the show
  // event until the user answered. It is asked for at each show, and returns at once when a model
  // is installed.
  QMetaObject::invokeMethod(this, &MainWindow::checkFirstRun, Qt::QueuedConnection);
}

void MainWindow::on_actionTranslator_Settings_triggered() {
  translatorSettingsDialog.setVisible(true);
}

// Translating ----------------------------------------------------------------------------------

void MainWindow::on_inputBox_textChanged() {
  if(settings.translateImmediately.value())
    translate();
}

void MainWindow::on_translateAction_triggered() {
  translate();
}

void MainWindow::on_translateButton_clicked() {
  translate();
}

// Sends the whole text of the input box, not the selection or the last edit; typing, the action,
// the button and a translator reset all come through here.
void MainWindow::translate() {
  translate(ui->inputBox->document()->toPlainText());
}

void MainWindow::translate(QString input) {
  if(translator->model().isEmpty()) {
    // Nothing starts, so nothing would give the controls back: they stay enabled.
    if(modelManager.getInstalledModels().isEmpty()) {
      checkFirstRun();
    } else {
      popupError(tr("You need to pick a translation model first. You can do that through the drop down menu on top."));
      ui->localModels->showPopup();
    }
    return;
  }
  // Enabled again by showTranslation, by the translator's error signal, by onModelLoadFailed, or
  // by resetTranslator when it starts no new request. The input box stays usable, so typing can
  // send a newer text while one is still being translated.
  ui->translateAction->setEnabled(false);
  ui->translateButton->setEnabled(false);
  translator->translate(input);
}

// Collects the engine settings afresh and hands them over with the chosen model. It runs when the
// model, the thread count or the workspace changes, and once from the constructor; an empty choice
// is passed on as it is.
void MainWindow::resetTranslator() {
  EngineSettings engine;
  engine.cpu_threads = settings.cpuCores.value();
  engine.workspace = settings.workspace.value();
  engine.cacheTranslations = settings.cacheTranslations.value();
  translator->setModel(settings.translationModel.value(), engine);
  // With immediate translation on, the text in the input box is sent again, so the output shown
  // comes from the new model or settings.
  if(!translator->model().isEmpty() && settings.translateImmediately.value()) {
    translate();
  } else {
    // A model change drops the running request unreported: give the controls back.
    ui->translateAction->setEnabled(true);
    ui->translateButton->setEnabled(true);
  }
}

void MainWindow::showTranslation(Translation t) {
  // Stored before the output text is replaced, because that can move the output cursor, whose
  // handler queries the stored translation.
  translation = t;
  {
    // Replacing the text moves the scroll bar, and those moves are not to be announced. The block
    // ends before syncScrollPosition, whose setValue reaches the view through the bar's own
    // valueChanged signal.
    const QSignalBlocker blocker(ui->outputBox->verticalScrollBar());
    ui->outputBox->setPlainText(t.translation() + QLatin1Char('\n'));
  }
  if(settings.syncScrolling.value())
    syncScrollPosition();
  ui->translateAction->setEnabled(true);
  ui->translateButton->setEnabled(true);
  // A speed of zero stands for no figure, and a message left from an earlier translation is then
  // removed.
  if(t.wordsPerSecond() != 0)
    ui->statusbar->showMessage(tr("Translation speed: %1 words per second.").arg(t.wordsPerSecond()));
  else
    ui->statusbar->clearMessage();
}

void MainWindow::popupError(QString error) {
  // exec runs a nested event loop, so translations, downloads and model changes go on arriving
  // while the box is open. Callers have to bring the window and the settings into order before
  // they call this.
  QMessageBox box(QMessageBox::Critical, tr("An error occurred"), error, QMessageBox::Ok, this);
  box.exec();
}

void MainWindow::popupWarning(QString warning) {
  QMessageBox box(QMessageBox::Warning, tr("Warning"), warning, QMessageBox::Ok, this);
  box.exec();
}

void MainWindow::on_actionSplit_Horizontally_triggered() {
  settings.split.setValue(Qt::Horizontal);
  // Triggering a checked action unchecks it, and an unchanged split runs no binding.
  showSplitChecks();
}

void MainWindow::on_actionSplit_Vertically_triggered() {
  settings.split.setValue(Qt::Vertical);
  showSplitChecks();
}

void MainWindow::showSplitChecks() {
  const Qt::Orientation orientation = settings.split.value();
  // setChecked emits toggled but not triggered, so setting the marks does not run the two split
  // slots again.
  ui->actionSplit_Horizontally->setChecked(orientation == Qt::Horizontal);
  ui->actionSplit_Vertically->setChecked(orientation == Qt::Vertical);
}

void MainWindow::on_fontAction_triggered() {
  bool ok = false;
  // When the user cancels, getFont returns the font passed in, so the call below sets the font the
  // window already has.
  const QFont font = QFontDialog::getFont(&ok, this->font(), nullptr);
  setFont(font);
}

// Moves the output to the same relative position as the input; the output's own scrolling never
// moves the input. With the input at 30 of 120 the ratio is 0.25, and an output with a maximum of
// 200 goes to 50.
void MainWindow::syncScrollPosition() {
  QScrollBar* source = ui->inputBox->verticalScrollBar();
  QScrollBar* target = ui->outputBox->verticalScrollBar();
  // A text that fits its box has a maximum of 0, which would make the ratio a division by zero;
  // the output goes to its top instead.
  if(source->maximum() == 0) {
    target->setValue(target->minimum());
    return;
  }
  const float ratio = static_cast<float>(source->value()) / static_cast<float>(source->maximum());
  target->setValue(static_cast<int>(static_cast<float>(target->maximum()) * ratio));
}

// Highlighting ---------------------------------------------------------------------------------

void MainWindow::on_inputBox_cursorPositionChanged() {
  if(!translation.hasResponse() || !highlighter)
    return;
  const QString text = ui->inputBox->document()->toPlainText();
  if(text.isEmpty()) {
    // The stored translation may still belong to the text just deleted, so an empty one is sent in
    // its place.
    alignmentWorker->query(Translation(), Translation::SourceToTarget, 0, 0);
    return;
  }
  // Qt counts UTF-16 units, the translation code points.
  const QTextCursor cursor = ui->inputBox->textCursor();
  // In a text of one emoji followed by the letter a, the end is position 3 for Qt but 2 in code
  // points. Without a selection, position and anchor are equal; in one made backwards, position is
  // the smaller, and the two are passed on unsorted.
  alignmentWorker->query(translation, Translation::SourceToTarget, codePointPosition(text, cursor.position()),
                         codePointPosition(text, cursor.anchor()));
}

void MainWindow::on_outputBox_cursorPositionChanged() {
  // The focus test leaves out moves the user did not make in this box, such as those caused by
  // showTranslation replacing the text while the user types in the input box.
  if(!translation.hasResponse() || !highlighter || !ui->outputBox->hasFocus())
    return;
  const QString text = ui->outputBox->document()->toPlainText();
  if(text.isEmpty()) {
    alignmentWorker->query(Translation(), Translation::TargetToSource, 0, 0);
    return;
  }
  const QTextCursor cursor = ui->outputBox->textCursor();
  alignmentWorker->query(translation, Translation::TargetToSource, codePointPosition(text, cursor.position()),
                         codePointPosition(text, cursor.anchor()));
}

void MainWindow::showAlignment(QVector<WordAlignment> alignments, Translation::Direction direction) {
  // The answer comes by signal after the query, and highlighting may have been switched off in
  // between.
  if(!highlighter)
    return;
  // The shading goes to the box opposite the cursor: a query from source to target, made in the
  // input box, shades the output.
  QWidget* box = direction == Translation::TargetToSource ? static_cast<QWidget*>(ui->inputBox)
                                                          : static_cast<QWidget*>(ui->outputBox);
  QTextDocument* document =
      direction == Translation::TargetToSource ? ui->inputBox->document() : ui->outputBox->document();
  // Shading a document can make its box emit textChanged. From the input box that would reach
  // on_inputBox_textChanged and start another translation.
  const QSignalBlocker blocker(box);
  highlighter->setDocument(document);
  // The way back from code points to Qt's UTF-16 positions, worked out against the text the box
  // holds now.
  highlighter->highlight(toUtf16Ranges(std::move(alignments), document->toPlainText()));
}

void MainWindow::toggleAlignmentHighlighting(bool on) {
  ui->actionShowAlignment->setChecked(on);
  if(on) {
    // The binding also runs when highlighting is already on, and a second highlighter would leave
    // the first without an owner to switch it off.
    if(highlighter)
      return;
    const QSignalBlocker blocker(ui->outputBox);
    highlighter = new AlignmentHighlighter(this);
    highlighter->setColor(settings.alignmentColor.value());
    // Asks for the current cursor at once; otherwise nothing would be shaded until the cursor next
    // moved.
    on_inputBox_cursorPositionChanged();
  } else if(highlighter) {
    // The object is deleted later by the event loop, but the pointer is cleared now, so the cursor
    // handlers and showAlignment see highlighting as off straight away.
    highlighter->deleteLater();
    highlighter = nullptr;
  }
}

// Models ---------------------------------------------------------------------------------------

void MainWindow::updateLocalModels() {
  // Rebuilds the box from nothing: installed models, then what can be downloaded or the state of
  // the fetch, then available updates. An entry carries a Model, the number FetchRemoteModels or
  // no data, and on_localModels_activated decides by that type what a click does.
  QComboBox* box = ui->localModels;
  // A combo box uses a QStandardItemModel unless given another; the cast gives null for any other,
  // and the entry then simply stays enabled.
  auto* items = qobject_cast<QStandardItemModel*>(box->model());
  auto addDisabled = [&](const QString& text) {
    box->addItem(text);
    if(items)
      items->item(box->count() - 1)->setEnabled(false);
  };
  box->clear();
  const QList<Model>& installed = modelManager.getInstalledModels();
  if(installed.isEmpty()) {
    addDisabled(tr("Press here to get started."));
  } else {
    for(const Model& model : installed)
      box->addItem((model.isOutdated() ? tr("%1 (outdated)") : QStringLiteral("%1")).arg(model.modelName),
                   QVariant::fromValue(model));
  }
  box->insertSeparator(box->count());
  const bool fetching = modelManager.isFetchingRemoteModels();
  // An empty remote list has two meanings, still being fetched or not fetched yet, and only the
  // second offers the download entry. A filled list without new models means that nothing is left
  // to add.
  if(modelManager.getRemoteModels().isEmpty() && fetching) {
    addDisabled(tr("Downloading model list\u2026"));
  } else if(modelManager.getRemoteModels().isEmpty()) {
    // Stored as a plain int because the click handler tests for QMetaType::Int, which a variant
    // holding the enum itself would not match.
    box->addItem(tr("Download models\u2026"), QVariant::fromValue(int(FetchRemoteModels)));
  } else if(modelManager.getNewModels().isEmpty()) {
    box->addItem(tr("No other models available online"));
  } else {
    for(const Model& model : modelManager.getNewModels()) {
      // A model whose repository is not found is labelled with the repository's URL instead of its
      // name.
      const auto repository = modelManager.getRepository(model);
      box->addItem(tr("%1 (from %2)").arg(model.modelName, repository ? repository->name : model.repositoryUrl),
                   QVariant::fromValue(model));
    }
    box->insertSeparator(box->count());
    box->addItem(tr("Download models\u2026"), QVariant::fromValue(int(FetchRemoteModels)));
  }
  if(!modelManager.getUpdatedModels().isEmpty()) {
    box->insertSeparator(box->count());
    for(const Model& model : modelManager.getUpdatedModels())
      box->addItem(tr("%1 (update available)").arg(model.modelName), QVariant::fromValue(model));
  }
  // clear() lost the selection, so it is looked up again from the setting.
  updateSelectedModel();
}

// Makes the box show the stored choice. It may be called at any time, since setCurrentIndex does
// not emit activated and so neither loads nor downloads a model.
void MainWindow::updateSelectedModel() {
  QComboBox* box = ui->localModels;
  const bool anyInstalled = !modelManager.getInstalledModels().isEmpty();
  const QString chosen = settings.translationModel.value();
  // The test for an empty choice is needed because models still to be downloaded have an empty
  // path too, and the first of them would match.
  if(anyInstalled && !chosen.isEmpty() && box->count() > 0) {
    for(int i = 0; i < box->count(); ++i) {
      const QVariant data = box->itemData(i);
      if(data.userType() == qMetaTypeId<Model>() && data.value<Model>().path == chosen) {
        box->setCurrentIndex(i);
        return;
      }
    }
  }
  // With models installed but none matching, -1 leaves the box blank rather than naming a model
  // that is not in use. With none installed, entry 0 is the hint to get started.
  box->setCurrentIndex(anyInstalled ? -1 : 0);
}

void MainWindow::on_localModels_activated(int index) {
  const QVariant data = ui->localModels->itemData(index);
  if(data.userType() == qMetaTypeId<Model>()) {
    const Model model = data.value<Model>();
    // A model without a path is not on disk: choosing it starts its download, and the setting
    // changes only once handleDownload has stored it.
    if(model.path.isEmpty()) {
      downloadModelHelperSlot(model);
      return;
    }
    // A model removed since the list was made is reported and taken off it, never loaded: the
    // rebuilt box shows the choice that stands.
    const QList<Model> gone = modelManager.dropMissingModels();
    if(std::any_of(gone.cbegin(), gone.cend(), [&](const Model& m) { return m.path == model.path; }))
      return;
    settings.translationModel.setValue(model.path, Setting::IfChanged);
  } else if(data.userType() == QMetaType::Int && data.toInt() == FetchRemoteModels) {
    modelManager.fetchRemoteModels(QVariant());
  } else {
    qDebug() << "Unknown option: " << data;
  }
}

void MainWindow::downloadModelHelperSlot(Model model) {
  ui->downloadLabel->setText(tr("Downloading %1\u2026").arg(model.modelName));
  ui->downloadProgress->setValue(0);
  ui->cancelDownloadButton->setEnabled(true);
  showDownloadPane(true);
  // Travels with the request as its extra data, so that handleDownload can record where the model
  // came from.
  ModelMeta meta;
  meta.modelUrl = model.url;
  meta.repositoryUrl = model.repositoryUrl;
  qDebug() << "Downloading:" << model;
  QNetworkReply* reply =
      network.downloadFile(QUrl(model.url, QUrl::TolerantMode), model.checksum, QVariant::fromValue(meta));
  if(reply) {
    connect(ui->cancelDownloadButton, &QAbstractButton::clicked, reply, &QNetworkReply::abort);
    // finished is also emitted after an abort or a network failure, so the pane closes however the
    // download ends.
    connect(reply, &QNetworkReply::finished, this, [this] { showDownloadPane(false); });
  } else {
    // Without a reply no finished signal will come, so the pane opened above is closed here.
    showDownloadPane(false);
  }
}

void MainWindow::showDownloadPane(bool visible) {
  // The box still shows the entry the user clicked to start the download; it goes back to the
  // stored choice before the pane is seen again.
  if(!visible)
    updateSelectedModel();
  ui->downloadPane->setVisible(visible);
  ui->modelPane->setVisible(!visible);
}

void MainWindow::updateDownloadProgress(qint64 received, qint64 total) {
  // The bar takes 32-bit figures: past 2^31 bytes both are scaled, not wrapped.
  narrow(received, total);
  ui->downloadProgress->setRange(0, static_cast<int>(total));
  ui->downloadProgress->setValue(static_cast<int>(received));
}

void MainWindow::handleDownload(QFile* file, QString filename, QVariant extradata) {
  // Extra data of another type gives an empty ModelMeta, so the model is still written, only
  // without its origin.
  ModelMeta meta = extradata.canConvert<ModelMeta>() ? extradata.value<ModelMeta>() : ModelMeta();
  meta.installedOn = QDateTime::currentDateTimeUtc();
  const std::optional<Model> model = modelManager.writeModel(file, meta, filename);
  // Uses Always where the other model changes use IfChanged: an update can land on the path
  // already chosen, and its new files still have to be loaded. When writeModel gives no model, the
  // choice stays as it was.
  if(model)
    settings.translationModel.setValue(model->path, Setting::Always);
}

void MainWindow::onModelsAboutToBeRemoved(const QModelIndex&, int first, int last) {
  const QString chosen = settings.translationModel.value();
  if(chosen.isEmpty())
    return;
  // Both ends are included, as Qt defines the range. Clearing the setting runs its bindings, which
  // blank the selection and reset the translator with no model.
  for(int row = first; row <= last; ++row) {
    const QVariant data = modelManager.data(modelManager.index(row, 0), Qt::UserRole);
    if(data.userType() == qMetaTypeId<Model>() && data.value<Model>().path == chosen) {
      settings.translationModel.setValue(QString(), Setting::IfChanged);
      return;
    }
  }
}

// Returns a copy, so the result stays valid when the list changes afterwards. An empty path finds
// nothing.
std::optional<Model> MainWindow::installedModel(const QString& path) const {
  for(const Model& model : modelManager.getInstalledModels())
    if(!path.isEmpty() && model.path == path)
      return model;
  return std::nullopt;
}

void MainWindow::onModelLoadFailed(const QString& directory, const QString& kept, const QString& message) {
  // The request that failed with it will not be shown: give the controls back.
  ui->translateAction->setEnabled(true);
  ui->translateButton->setEnabled(true);
  // A later choice is loaded next and answers for itself.
  if(directory != translator->model())
    return;
  // Both are looked up before dropMissingModels runs, because it can take them off the list and
  // their names would be lost to the message.
  const std::optional<Model> failed = installedModel(directory);
  const std::optional<Model> back = installedModel(kept);
  // Back to the model that is still loaded, or to none when the list no longer has it, before any
  // message box: its event loop would show that model's translations under the failed one's name.
  settings.translationModel.setValue(back ? kept : QString(), Setting::IfChanged);
  // A load that failed because the model's folder went is told as that.
  const QList<Model> gone = modelManager.dropMissingModels();
  if(std::any_of(gone.cbegin(), gone.cend(), [&](const Model& m) { return m.path == directory; }))
    return;
  // The two-argument arg fills both places in one pass, so a model name that itself contains %2 is
  // shown as it is.
  QString text = tr("The model %1 could not be loaded: %2").arg(failed ? shownName(*failed) : directory, message);
  // The kept model is the failed one when a reload of it went wrong, for instance after a change
  // of the thread count. If B fails while A is loaded, the text names B as failed and A as the one
  // that goes on.
  if(back && kept == directory)
    text += QStringLiteral("\n\n") + tr("It goes on translating as loaded before.");
  else if(back)
    text += QStringLiteral("\n\n") + tr("%1 goes on translating.").arg(shownName(*back));
  popupError(text);
}

void MainWindow::reportGoneModels(const QList<Model>& models) {
  // Gathers all the models into one message, so that the user answers a single box however many
  // are gone.
  QStringList lines;
  for(const Model& model : models)
    lines << tr("The model %1 is no longer installed in %2: it has been taken off the list of models.")
                 .arg(shownName(model), model.path);
  popupWarning(lines.join(QStringLiteral("\n\n")));
}

void MainWindow::openModelListIfOffered() {
  // Opens the list only when there is something new to pick, and not while the settings dialog is
  // open, where the popup would get in the way.
  if(!modelManager.getNewModels().isEmpty() && !translatorSettingsDialog.isVisible())
    ui->localModels->showPopup();
}

void MainWindow::checkFirstRun() {
  // Both callers, showEvent and translate, rely on this test: the question is put only while no
  // model is installed, and then again at each show or attempt to translate.
  if(!modelManager.getInstalledModels().isEmpty())
    return;
  QMessageBox box(QMessageBox::NoIcon, tr("First run"),
                  tr("Welcome to Quillnest, our privacy focussed machine translation system!\n\nIt looks like you "
                     "don't have any translation models currently installed.\n\nWould you like to connect to the "
                     "Internet to see a list of available translation models?"),
                  QMessageBox::Ok | QMessageBox::Cancel, this);
  // The model list is fetched from the network only after the user agrees; Cancel leaves
  // everything as it was.
  if(box.exec() == QMessageBox::Ok)
    modelManager.fetchRemoteModels(QVariant());
}

// Runs through the launched signal at the end of the constructor, which does not read the result,
// so a failed registration does not keep the window from opening.
bool MainWindow::registerNativeMessagingAppManifest() {
  NativeMsgManager manager;
  return manager.registerManifests(settings.nativeMessagingClients.value());
}
