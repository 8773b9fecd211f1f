/*
 * Builds the settings dialog and moves values between its widgets and the stored settings. Showing
 * the dialog copies the settings into the widgets and accepting it copies them back, so cancelled
 * edits are gone at the next show. Models take another path: deletions and imports go to the model
 * manager at once, whatever button closes the dialog later, and a download is handed out as a
 * signal. Selection changes in the two tables decide which actions are enabled, and the handlers
 * read the selection again when they run.
 */
#include "src/TranslatorSettingsDialog.h"

#include "src/AddNewRepoDialog.h"
#include "src/ColorWell.h"
#include "src/FilterTableView.h"
#include "src/ModelManager.h"
#include "src/Settings.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QShowEvent>
#include <QSpacerItem>
#include <QTabWidget>
#include <QTableView>
#include <QUrl>
#include <QVBoxLayout>

#include <thread>

/// The form's widgets; all of them are children of the dialog.
struct TranslatorSettingsDialog::Ui {
  // The three actions form the context menus of the tables they are added to at the end of
  // setupUi.
  QAction* actionRevealModel;
  QAction* actionDeleteModel;
  QAction* actionDeleteRepo;
  QVBoxLayout* verticalLayout;
  QTabWidget* tabWidget;
  QWidget* behaviorTab;
  QVBoxLayout* verticalLayout_1;
  QGroupBox* behaviourGroup;
  QVBoxLayout* verticalLayout_2;
  QCheckBox* translateImmediatelyCheckbox;
  QGroupBox* presentationGroup;
  QVBoxLayout* verticalLayout_4;
  QHBoxLayout* horizontalLayout_2;
  QCheckBox* showAligmentsCheckbox;
  ColorWell* alignmentColorButton;
  QCheckBox* syncScrollingCheckbox;
  QGroupBox* resourceGroup;
  QFormLayout* formLayout_2;
  QLabel* coresLbl;
  // Both combo boxes keep the number as item data; the text is for display, and loading and saving
  // go through the data.
  QComboBox* memoryBox;
  QComboBox* coresBox;
  QLabel* memoryLbl;
  QCheckBox* cacheTranslationsCheckbox;
  QWidget* modelsTab;
  QVBoxLayout* verticalLayout_3;
  // Shows the filtering proxy, not the model manager itself, so its row numbers are proxy rows.
  FilterTableView* localModelTable;
  QHBoxLayout* horizontalLayout;
  QPushButton* importModelButton;
  QPushButton* deleteModelButton;
  QPushButton* downloadButton;
  QPushButton* getMoreButton;
  QWidget* reposTab;
  QVBoxLayout* verticalLayout_6;
  QTableView* repoTable;
  QHBoxLayout* horizontalLayout_3;
  QPushButton* importRepo;
  QPushButton* deleteRepo;
  QDialogButtonBox* buttonBox;

  // Creates a child and names it. The name is more than a label: connectSlotsByName finds the
  // sender of an on_<name>_<signal> slot by it, so renaming a button here without its slot leaves
  // the button without a handler.
  template <class W, class P>
  static W* make(P* parent, const char* name) {
    auto* w = new W(parent);
    w->setObjectName(QString::fromLatin1(name));
    return w;
  }

  // ActionsContextMenu builds the right-click menu from the actions added to the table. Selecting
  // whole rows matters to the handlers, because selectedRows() reports a row only when all of its
  // columns are selected.
  static void tableLook(QTableView* table) {
    table->setContextMenuPolicy(Qt::ActionsContextMenu);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setShowGrid(false);
    table->verticalHeader()->setVisible(false);
  }

  // Builds the widgets from the outside in, then sets the texts, then connects. The last two steps
  // rely on the finished tree: tab titles are set by looking up pages already added, and slots are
  // connected by searching for existing children.
  void setupUi(QDialog* dialog) {
    if(dialog->objectName().isEmpty())
      dialog->setObjectName(QStringLiteral("TranslatorSettingsDialog"));
    dialog->resize(622, 647);
    actionRevealModel = make<QAction>(dialog, "actionRevealModel");
    actionDeleteModel = make<QAction>(dialog, "actionDeleteModel");
    // Starts disabled, as nothing is selected yet; updateModelActions takes over from there.
    actionDeleteModel->setEnabled(false);
    actionDeleteRepo = make<QAction>(dialog, "actionDeleteRepo");
    // A layout constructed with a widget as its parent is installed as that widget's layout, so no
    // setLayout call is needed.
    verticalLayout = make<QVBoxLayout>(dialog, "verticalLayout");
    tabWidget = make<QTabWidget>(dialog, "tabWidget");

    // Pages are created without a parent, since addTab gives them to the tab widget. The cast is
    // needed because the parent type of make is deduced, and a bare nullptr would not give a
    // pointer to a widget.
    behaviorTab = make<QWidget>(static_cast<QWidget*>(nullptr), "behaviorTab");
    verticalLayout_1 = make<QVBoxLayout>(behaviorTab, "verticalLayout_1");
    verticalLayout_1->setContentsMargins(8, 8, 8, 8);
    behaviourGroup = make<QGroupBox>(behaviorTab, "behaviourGroup");
    verticalLayout_2 = make<QVBoxLayout>(behaviourGroup, "verticalLayout_2");
    translateImmediatelyCheckbox = make<QCheckBox>(behaviourGroup, "translateImmediatelyCheckbox");
    verticalLayout_2->addWidget(translateImmediatelyCheckbox, 0, Qt::AlignTop);
    verticalLayout_1->addWidget(behaviourGroup);
    presentationGroup = make<QGroupBox>(behaviorTab, "presentationGroup");
    verticalLayout_4 = make<QVBoxLayout>(presentationGroup, "verticalLayout_4");
    verticalLayout_4->setContentsMargins(10, 8, 10, 8);
    // A nested layout starts without a parent; addLayout gives it one below. Constructing it with
    // the group box would try to install a second layout on that box.
    horizontalLayout_2 = new QHBoxLayout();
    horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
    showAligmentsCheckbox = make<QCheckBox>(presentationGroup, "showAligmentsCheckbox");
    horizontalLayout_2->addWidget(showAligmentsCheckbox);
    alignmentColorButton = make<ColorWell>(presentationGroup, "alignmentColorButton");
    alignmentColorButton->setMinimumSize(20, 20);
    horizontalLayout_2->addWidget(alignmentColorButton);
    verticalLayout_4->addLayout(horizontalLayout_2);
    syncScrollingCheckbox = make<QCheckBox>(presentationGroup, "syncScrollingCheckbox");
    verticalLayout_4->addWidget(syncScrollingCheckbox);
    verticalLayout_1->addWidget(presentationGroup);
    resourceGroup = make<QGroupBox>(behaviorTab, "resourceGroup");
    formLayout_2 = make<QFormLayout>(resourceGroup, "formLayout_2");
    coresLbl = make<QLabel>(resourceGroup, "coresLbl");
    formLayout_2->setWidget(0, QFormLayout::LabelRole, coresLbl);
    memoryBox = make<QComboBox>(resourceGroup, "memoryBox");
    // Rows are given explicitly, so the order of creation does not matter: threads are row 0,
    // memory row 1 and the cache checkbox row 2.
    formLayout_2->setWidget(1, QFormLayout::FieldRole, memoryBox);
    coresBox = make<QComboBox>(resourceGroup, "coresBox");
    formLayout_2->setWidget(0, QFormLayout::FieldRole, coresBox);
    memoryLbl = make<QLabel>(resourceGroup, "memoryLbl");
    formLayout_2->setWidget(1, QFormLayout::LabelRole, memoryLbl);
    cacheTranslationsCheckbox = make<QCheckBox>(resourceGroup, "cacheTranslationsCheckbox");
    formLayout_2->setWidget(2, QFormLayout::FieldRole, cacheTranslationsCheckbox);
    verticalLayout_1->addWidget(resourceGroup);
    // Takes up the spare height, which keeps the groups together at the top of the tab.
    verticalLayout_1->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    // The title stays empty until retranslateUi fills it in.
    tabWidget->addTab(behaviorTab, QString());

    modelsTab = make<QWidget>(static_cast<QWidget*>(nullptr), "modelsTab");
    verticalLayout_3 = make<QVBoxLayout>(modelsTab, "verticalLayout_3");
    verticalLayout_3->setContentsMargins(8, 8, 8, 8);
    localModelTable = make<FilterTableView>(modelsTab, "localModelTable");
    tableLook(localModelTable);
    verticalLayout_3->addWidget(localModelTable);
    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    importModelButton = make<QPushButton>(modelsTab, "importModelButton");
    horizontalLayout->addWidget(importModelButton);
    deleteModelButton = make<QPushButton>(modelsTab, "deleteModelButton");
    deleteModelButton->setEnabled(false);
    horizontalLayout->addWidget(deleteModelButton);
    downloadButton = make<QPushButton>(modelsTab, "downloadButton");
    downloadButton->setEnabled(false);
    horizontalLayout->addWidget(downloadButton);
    getMoreButton = make<QPushButton>(modelsTab, "getMoreButton");
    horizontalLayout->addWidget(getMoreButton);
    // Takes up the spare width, so the buttons stay on the left.
    horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    verticalLayout_3->addLayout(horizontalLayout);
    tabWidget->addTab(modelsTab, QString());

    reposTab = make<QWidget>(static_cast<QWidget*>(nullptr), "reposTab");
    verticalLayout_6 = make<QVBoxLayout>(reposTab, "verticalLayout_6");
    verticalLayout_6->setContentsMargins(8, 8, 8, 8);
    repoTable = make<QTableView>(reposTab, "repoTable");
    tableLook(repoTable);
    verticalLayout_6->addWidget(repoTable);
    horizontalLayout_3 = new QHBoxLayout();
    horizontalLayout_3->setObjectName(QStringLiteral("horizontalLayout_3"));
    importRepo = make<QPushButton>(reposTab, "importRepo");
    horizontalLayout_3->addWidget(importRepo);
    deleteRepo = make<QPushButton>(reposTab, "deleteRepo");
    horizontalLayout_3->addWidget(deleteRepo);
    horizontalLayout_3->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    verticalLayout_6->addLayout(horizontalLayout_3);
    tabWidget->addTab(reposTab, QString());

    verticalLayout->addWidget(tabWidget);
    buttonBox = make<QDialogButtonBox>(dialog, "buttonBox");
    buttonBox->setOrientation(Qt::Horizontal);
    buttonBox->setStandardButtons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    verticalLayout->addWidget(buttonBox);

    // Adding an action to a table puts it in that table's context menu and also makes its shortcut
    // work there.
    localModelTable->addAction(actionRevealModel);
    localModelTable->addAction(actionDeleteModel);
    repoTable->addAction(actionDeleteRepo);
    coresLbl->setBuddy(coresBox);
    memoryLbl->setBuddy(memoryBox);
    tabWidget->setCurrentIndex(0);

    retranslateUi(dialog);
    // OK ends in the accepted signal of the dialog, which the constructor connects to
    // applySettings; Cancel ends in rejected, which stores nothing.
    QObject::connect(buttonBox, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttonBox, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    // Connects the import, delete, download and get-more buttons to their on_..._clicked slots.
    // Those have no explicit connect, and adding one would run the handler twice per click.
    QMetaObject::connectSlotsByName(dialog);
  }

  // Sets the visible texts in one place, separate from building the widgets, so it can run again
  // without creating anything.
  void retranslateUi(QDialog* dialog) {
    // Calls the dialog's own tr, so the strings are looked up in the translation context of
    // TranslatorSettingsDialog; this struct has no context of its own.
    auto tr = [](const char* text) { return TranslatorSettingsDialog::tr(text); };
    dialog->setWindowTitle(tr("Settings"));
    actionRevealModel->setText(tr("Reveal folder"));
    actionDeleteModel->setText(tr("Delete"));
    actionDeleteModel->setShortcut(QKeySequence(tr("Del")));
    actionDeleteRepo->setText(tr("Delete"));
    actionDeleteRepo->setToolTip(tr("Delete the selected Repo"));
    actionDeleteRepo->setShortcut(QKeySequence(tr("Del")));
    behaviourGroup->setTitle(tr("Behaviour"));
    translateImmediatelyCheckbox->setText(tr("Translate as I type"));
    presentationGroup->setTitle(tr("Presentation"));
    showAligmentsCheckbox->setText(tr("Highlight matching words in translation"));
    syncScrollingCheckbox->setText(tr("Scroll text input and translation simultaneously"));
    resourceGroup->setTitle(tr("Resource usage"));
    coresLbl->setText(tr("Threads"));
    memoryLbl->setText(tr("Memory per thread"));
    cacheTranslationsCheckbox->setText(tr("Use translation cache"));
    cacheTranslationsCheckbox->setToolTip(
        tr("When enabled, translations of sentences are \nremembered while the program is running to\nspeed up "
           "re-translation at the cost of a bit\nof memory."));
    // Finds the tab by its page instead of a fixed number, so the titles stay right if the tabs
    // are reordered. A page not yet added would give -1 and no title.
    tabWidget->setTabText(tabWidget->indexOf(behaviorTab), tr("Behaviour"));
    importModelButton->setText(tr("Import model\u2026"));
    deleteModelButton->setText(tr("Delete"));
    downloadButton->setText(tr("Download"));
    getMoreButton->setText(tr("Get more..."));
    getMoreButton->setToolTip(
        tr("Connect to the Internet to get a list of remote models from available repositories."));
    tabWidget->setTabText(tabWidget->indexOf(modelsTab), tr("Languages"));
    importRepo->setText(tr("Import repository\u2026"));
    deleteRepo->setText(tr("Delete"));
    tabWidget->setTabText(tabWidget->indexOf(reposTab), tr("Repositories"));
  }
};

// Counts down in steps of two and always ends with a single 1: 8 gives 8, 6, 4, 2, 1 and 5 gives
// 5, 3, 1. The loop stops before 1, so 1 is not listed twice. An input of 0, which
// hardware_concurrency may return when it cannot tell, gives just 1.
QList<unsigned int> TranslatorSettingsDialog::threadChoices(int hardwareThreads) {
  QList<unsigned int> choices;
  for(int h = hardwareThreads; h >= 2; h -= 2)
    choices << static_cast<unsigned int>(h);
  choices << 1u;
  return choices;
}

// The order matters in places: the widgets must exist before anything is connected, and each table
// needs its model before its selection model is used. Values are not loaded here but when the
// dialog is shown.
TranslatorSettingsDialog::TranslatorSettingsDialog(QWidget* parent, Settings* settings, ModelManager* modelManager)
    : QDialog(parent),
      ui(std::make_unique<Ui>()),
      settings(settings),
      modelManager(modelManager),
      proxy(this),
      repositories(this) {
  ui->setupUi(this);

  proxy.setSourceModel(modelManager);
  // Column -1 makes the filter look at all columns, so a typed text can match a language as well
  // as a repository.
  proxy.setFilterKeyColumn(-1);
  proxy.setFilterCaseSensitivity(Qt::CaseInsensitive);

  // The data is stored as unsigned int, the type applySettings reads back with toUInt and
  // updateSettings searches for.
  for(unsigned int megabytes : {64u, 128u, 256u, 512u, 768u, 1024u, 1280u, 1536u, 1762u, 2048u})
    ui->memoryBox->addItem(QString::number(megabytes), QVariant::fromValue(megabytes));
  for(unsigned int threads : threadChoices(static_cast<int>(std::thread::hardware_concurrency())))
    ui->coresBox->addItem(QString::number(threads), QVariant::fromValue(threads));

  ui->localModelTable->setModel(&proxy);
  ui->localModelTable->setSortingEnabled(true);
  QHeaderView* header = ui->localModelTable->horizontalHeader();
  // These columns take the width of their contents, and the type column stretches over what is
  // left.
  for(int column :
      {ModelManager::Source, ModelManager::Target, ModelManager::Repo, ModelManager::LocalVer, ModelManager::RemoteVer})
    header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
  header->setSectionResizeMode(ModelManager::Type, QHeaderView::Stretch);
  // The filter text is taken as a wildcard pattern, so * and ? have their special meaning.
  connect(ui->localModelTable, &FilterTableView::filterTextChanged, &proxy, &QSortFilterProxyModel::setFilterWildcard);

  ui->repoTable->setModel(&repositories);
  ui->repoTable->horizontalHeader()->setSectionResizeMode(RepositoryTableModel::Name, QHeaderView::ResizeToContents);
  ui->repoTable->horizontalHeader()->setSectionResizeMode(RepositoryTableModel::URL, QHeaderView::Stretch);
  // The repository table has no window of its own to report in, so its warnings are shown here as
  // message boxes.
  connect(&repositories, &RepositoryTableModel::warning, this,
          [this](QString warning) { QMessageBox::warning(this, tr("Warning"), warning, QMessageBox::Ok); });

  // setModel gives the view a new selection model, so this connection must follow it. Calling
  // setModel again later would leave the actions following the old selection.
  connect(ui->localModelTable->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &TranslatorSettingsDialog::updateModelActions);
  connect(ui->actionRevealModel, &QAction::triggered, this, &TranslatorSettingsDialog::revealSelectedModels);
  connect(ui->actionDeleteModel, &QAction::triggered, this, &TranslatorSettingsDialog::deleteSelectedModels);
  connect(ui->deleteModelButton, &QPushButton::clicked, this, &TranslatorSettingsDialog::deleteSelectedModels);
  connect(ui->importModelButton, &QPushButton::clicked, this, &TranslatorSettingsDialog::importModels);
  // The context menu action shares the button's handler, so both ask the same question.
  connect(ui->actionDeleteRepo, &QAction::triggered, this, &TranslatorSettingsDialog::on_deleteRepo_clicked);
  connect(ui->repoTable->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &TranslatorSettingsDialog::updateRepoActions);

  // The remote version column stays hidden while there are no remote models to compare with, and
  // appears once a list has been fetched.
  if(modelManager->getRemoteModels().isEmpty())
    ui->localModelTable->hideColumn(ModelManager::RemoteVer);
  connect(modelManager, &ModelManager::fetchedRemoteModels, this, [this]() {
    ui->localModelTable->showColumn(ModelManager::RemoteVer);
    ui->getMoreButton->setEnabled(true);
  });
  // Relies on the accepted signal, so closing the dialog with hide() or Cancel does not store the
  // edits.
  connect(this, &QDialog::accepted, this, &TranslatorSettingsDialog::applySettings);

  // No selection signal has come yet, so the enabled states are set once by hand.
  updateModelActions();
  updateRepoActions();
}

// Defined here because destroying the owned Ui needs its complete type, which exists only in this
// source.
TranslatorSettingsDialog::~TranslatorSettingsDialog() = default;

// Reloading at each show makes the dialog start from the stored values even though the same object
// is reused after a cancel.
void TranslatorSettingsDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  updateSettings();
}

// findData returns -1 for a value that is not offered, which leaves the box without a selection.
// With 8 hardware threads the choices are 8, 6, 4, 2 and 1, so a stored 3 shows an empty box, and
// applySettings then leaves the 3 alone.
void TranslatorSettingsDialog::updateSettings() {
  ui->coresBox->setCurrentIndex(ui->coresBox->findData(QVariant::fromValue(settings->cpuCores.value()), Qt::UserRole));
  ui->memoryBox->setCurrentIndex(
      ui->memoryBox->findData(QVariant::fromValue(settings->workspace.value()), Qt::UserRole));
  ui->translateImmediatelyCheckbox->setChecked(settings->translateImmediately.value());
  ui->showAligmentsCheckbox->setChecked(settings->showAlignment.value());
  ui->alignmentColorButton->setColor(settings->alignmentColor.value());
  ui->syncScrollingCheckbox->setChecked(settings->syncScrolling.value());
  ui->cacheTranslationsCheckbox->setChecked(settings->cacheTranslations.value());
  // Replaces the table's working copy, including additions and removals that were never accepted.
  repositories.load(settings->repositories.value());
}

// The counterpart of updateSettings: a new setting needs a line in both, or its widget will not
// show or not store the value.
void TranslatorSettingsDialog::applySettings() {
  // A box without a selection (the stored value is not offered) keeps the stored value: its
  // empty item data would read as 0, and 0 threads would stop translation.
  const QVariant cores = ui->coresBox->currentData(Qt::UserRole);
  if(cores.isValid())
    settings->cpuCores.setValue(cores.toUInt());
  const QVariant memory = ui->memoryBox->currentData(Qt::UserRole);
  if(memory.isValid())
    settings->workspace.setValue(memory.toUInt());
  settings->translateImmediately.setValue(ui->translateImmediatelyCheckbox->isChecked());
  settings->showAlignment.setValue(ui->showAligmentsCheckbox->isChecked());
  settings->alignmentColor.setValue(ui->alignmentColorButton->color());
  settings->syncScrolling.setValue(ui->syncScrollingCheckbox->isChecked());
  settings->cacheTranslations.setValue(ui->cacheTranslationsCheckbox->isChecked());
  // Repository changes live only in the table model until this point.
  settings->repositories.setValue(repositories.repositories());
}

// Returns copies, so the result stays usable after the table or the selection changes. The whole
// Model is read from column 0 under UserRole, whichever cell was clicked.
QList<Model> TranslatorSettingsDialog::selectedModels() const {
  // Through the proxy: its rows are the sorted, filtered ones the user sees.
  QList<Model> models;
  for(const QModelIndex& row : ui->localModelTable->selectionModel()->selectedRows())
    models << proxy.data(proxy.index(row.row(), 0), Qt::UserRole).value<Model>();
  return models;
}

bool TranslatorSettingsDialog::isDeletable(const Model& model) const {
  // Inside the models folder itself, not merely sharing its prefix: "<folder>-x" or
  // "<folder>/../x" would otherwise be deleted recursively.
  return !model.path.isEmpty() && modelManager->isManagedModel(model.path);
}

// One suitable model in the selection is enough to enable an action, so the handlers must filter
// again. With one managed model and one outside the models folder selected, Delete is enabled but
// removes just the first.
void TranslatorSettingsDialog::updateModelActions() {
  bool installed = false, deletable = false, downloadable = false;
  for(const Model& model : selectedModels()) {
    installed |= !model.path.isEmpty();
    deletable |= isDeletable(model);
    // An installed model may be downloadable too, when it is outdated; on_downloadButton_clicked
    // then looks up its update.
    downloadable |= !model.url.isEmpty() || model.isOutdated();
  }
  ui->actionRevealModel->setEnabled(installed);
  ui->actionDeleteModel->setEnabled(deletable);
  ui->deleteModelButton->setEnabled(deletable);
  ui->downloadButton->setEnabled(downloadable);
}

// Opens the folder of each selected model through the desktop; models without a local path are
// skipped.
void TranslatorSettingsDialog::revealSelectedModels() {
  for(const Model& model : selectedModels())
    if(!model.path.isEmpty())
      QDesktopServices::openUrl(QUrl::fromLocalFile(model.path));
}

// The list is filtered before the question, so the number shown is the number of models that will
// be removed.
void TranslatorSettingsDialog::deleteSelectedModels() {
  QList<Model> doomed;
  for(const Model& model : selectedModels())
    if(isDeletable(model))
      doomed << model;
  if(QMessageBox::question(this, tr("Delete models"),
                           tr("Are you sure you want to delete %n language model(s)?", "", doomed.size()),
                           QMessageBox::Yes | QMessageBox::No)
     != QMessageBox::Yes)
    return;
  // Works on the copies collected above, because removing a model can change the table's rows and
  // its selection.
  for(const Model& model : doomed)
    modelManager->removeModel(model);
}

// Imports the chosen archives one after another; cancelling the file dialog gives an empty list
// and nothing happens.
void TranslatorSettingsDialog::importModels() {
  const QStringList files = QFileDialog::getOpenFileNames(this, tr("Open Translation model"), QString(),
                                                          tr("Packaged translation model (*.tar.gz)"));
  for(const QString& name : files) {
    QFile file(name);
    // Must be read before writeModel, which can clear the setting, and again for each file, as the
    // previous import may have changed it.
    const QString chosen = settings->translationModel.value();
    // An empty result means the import failed, and the choice is then left as it is. A choice that
    // still has a value after the import also stays.
    const std::optional<Model> model = modelManager->writeModel(&file, ModelMeta(), QString());
    // The import took the place of the chosen copy, whose removal cleared the choice: it follows.
    if(model && !chosen.isEmpty() && settings->translationModel.value().isEmpty())
      settings->translationModel.setValue(model->path);
  }
}

// Enables removal as soon as canRemove accepts one of the selected rows.
void TranslatorSettingsDialog::updateRepoActions() {
  bool removable = false;
  for(const QModelIndex& row : ui->repoTable->selectionModel()->selectedRows())
    removable |= repositories.canRemove(row);
  ui->actionDeleteRepo->setEnabled(removable);
  ui->deleteRepo->setEnabled(removable);
}

// exec blocks until the small dialog closes. An accepted entry with an empty URL is ignored; any
// other goes into the table and is stored when the settings are accepted.
void TranslatorSettingsDialog::on_importRepo_clicked() {
  AddNewRepoDialog dialog(this);
  if(dialog.exec() == QDialog::Accepted && !dialog.url().isEmpty())
    repositories.addRepository(dialog.name(), dialog.url());
}

// The rows are read once, so the question counts the same rows that are passed on for removal.
void TranslatorSettingsDialog::on_deleteRepo_clicked() {
  const QModelIndexList rows = ui->repoTable->selectionModel()->selectedRows();
  if(QMessageBox::question(this, tr("Remove repo"),
                           tr("Are you sure you want to remove %n selected repo(s)?", "", rows.size()),
                           QMessageBox::Yes | QMessageBox::No)
     == QMessageBox::Yes)
    repositories.removeRepository(rows);
}

// Passes exactly one model on for download. The row count is checked first, which also guarantees
// that first() below has an element.
void TranslatorSettingsDialog::on_downloadButton_clicked() {
  if(ui->localModelTable->selectionModel()->selectedRows().size() != 1) {
    QMessageBox::warning(this, tr("Warning"),
                         QStringLiteral("Can only download one model at a time for now. Please select just one model."),
                         QMessageBox::Ok);
    return;
  }
  Model model = selectedModels().first();
  // An installed model is replaced by the entry with the same id() from the updated models, so the
  // signal carries the update and not the local copy. A model that is not installed is passed on
  // unchanged.
  if(!model.path.isEmpty()) {
    bool found = false;
    for(const Model& update : modelManager->getUpdatedModels()) {
      if(update.id() == model.id()) {
        model = update;
        found = true;
        break;
      }
    }
    if(!found) {
      QMessageBox::warning(this, tr("Error"),
                           QStringLiteral("Seems like we can't find a model to update. Submit a bug please :(."),
                           QMessageBox::Ok);
      // Leaves the dialog open and emits nothing.
      return;
    }
  }
  emit downloadModel(model);
  // Hiding is not accepting: applySettings does not run, and the next show loads the stored values
  // again.
  hide();
}

// The button is disabled while the list is being fetched, so a second click cannot start another
// fetch; the fetchedRemoteModels handler in the constructor enables it again.
void TranslatorSettingsDialog::on_getMoreButton_clicked() {
  modelManager->fetchRemoteModels(QVariant());
  ui->getMoreButton->setEnabled(false);
}
