// The translator settings dialog over a real settings store and model inventory in the test's
// temporary XDG folders.
#include "src/FilterTableView.h"
#include "src/ModelManager.h"
#include "src/Settings.h"
#include "src/TranslatorSettingsDialog.h"
#include "tests/gui/gui_support.h"

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QTest>

#include <memory>

// Qt Test runs the private slots in order and calls init() before each of them, and before each
// data row, so a test starts from new settings, manager and dialog objects. Tests set stored
// values and install models first, then show the dialog, work its widgets by object name, and
// check the store, the manager or the recorded URLs.
class SettingsDialogTest : public QObject {
  Q_OBJECT
private slots:
  void initTestCase();
  void init();
  void threadChoices_data();
  void threadChoices();
  void onlyChangedSettingsAreWritten();
  void cancelDiscards();
  void unofferedValuesAreKept();
  void deleteGuard_data();
  void deleteGuard();
  void revealAndDeleteFollowTheView();
  void importThroughFileDialog();
  void repositoriesTab();
  void keyboard();
  void downloadButton_data();
  void downloadButton();

public slots:
  // Stands in for the desktop's file manager: file URLs land in `opened`. It has to be a slot
  // because the handler is called by name, and it is public because the test runner would take a
  // private slot for a test.
  void openUrl(const QUrl& url) { opened << url; }

private:
  Model installModel(const QString& shortName, const QString& directory,
                     const QString& src = QStringLiteral("English"));

  // The manager is given a raw pointer to the settings, and the dialog raw pointers to both.
  // Members are destroyed in reverse order, so this order takes the dialog down first and the
  // settings last.
  std::unique_ptr<Settings> settings;
  std::unique_ptr<ModelManager> manager;
  std::unique_ptr<TranslatorSettingsDialog> dialog;
  QList<QUrl> opened;
};

namespace {

// Looks a widget or action up by type and object name. A missing child aborts the whole run with
// its name, so callers use the result without a null check.
template <class W>
W* child(QObject* parent, const char* name) {
  W* w = parent->findChild<W*>(QString::fromLatin1(name));
  if(!w)
    qFatal("no child %s", name);
  return w;
}

// Answers the next message box with the button and returns its text through `text`.
void answerBox(QMessageBox::StandardButton button, QString* text = nullptr) {
  // Callers arm this before the click that opens the box, since the checks after the click rely on
  // the answer having been given. The string behind `text` must live until then.
  qn::test::whenModalOpens([button, text](QWidget* modal) {
    // A modal of some other type is left alone, and `text` stays as it was.
    auto* box = qobject_cast<QMessageBox*>(modal);
    if(!box)
      return;
    if(text)
      *text = box->text();
    box->button(button)->click();
  });
}

// Keys come out grouped by spy, in the order of the list, not in the order in which the signals
// were emitted. An expected list has to follow the order of the spies.
QStringList emittedKeys(const QList<std::shared_ptr<QSignalSpy>>& spies) {
  QStringList keys;
  for(const auto& spy : spies)
    for(const auto& arguments : *spy)
      keys << arguments.at(0).toString();
  return keys;
}

}  // namespace

void SettingsDialogTest::initTestCase() {
  registerSettingsTypes();
  // QSignalSpy stores signal arguments as QVariant, so the type must be registered before
  // downloadButton() can read a Model back from the downloadModel signal.
  qRegisterMetaType<Model>("Model");
  // Without this handler, revealing a model would open a real file manager window and leave the
  // test nothing to compare.
  QDesktopServices::setUrlHandler(QStringLiteral("file"), this, "openUrl");
}

void SettingsDialogTest::init() {
  // Users go before what they point to. Assigning new settings straight away would destroy the old
  // ones while the old manager and dialog still held pointers to them.
  dialog.reset();
  manager.reset();
  settings.reset();
  settings = std::make_unique<Settings>();
  // The store outlives the Settings object, so values written by an earlier test are cleared here.
  // Several tests count on defaults, such as 128 in the memory box.
  settings->store.clear();
  // No repository: nothing here may reach the network.
  settings->repositories.setValue(QSettingsMap(), Setting::Always);
  // Models left on disk by an earlier test are removed before the new manager is built.
  QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Quillnest"))
      .removeRecursively();
  manager = std::make_unique<ModelManager>(nullptr, settings.get());
  dialog = std::make_unique<TranslatorSettingsDialog>(nullptr, settings.get(), manager.get());
  opened.clear();
}

// Creates a folder with a stub model_info.json and registers a matching record with the manager.
// The record's fields are set by hand, not read from the file. The directory may lie outside the
// models folder, which deleteGuard() needs. The returned copy lets a test compare paths, or change
// the record and insert it again.
Model SettingsDialogTest::installModel(const QString& shortName, const QString& directory, const QString& src) {
  QDir().mkpath(directory);
  QFile info(directory + QStringLiteral("/model_info.json"));
  if(!info.open(QIODevice::WriteOnly))
    qFatal("cannot write %s", qPrintable(info.fileName()));
  info.write("{}");
  Model model;
  model.shortName = shortName;
  model.modelName = shortName;
  model.path = directory;
  model.src = src;
  model.trg = QStringLiteral("German");
  model.type = QStringLiteral("tiny");
  manager->insertLocalModel(model);
  return model;
}

void SettingsDialogTest::threadChoices_data() {
  QTest::addColumn<int>("hardware");
  QTest::addColumn<QList<unsigned int>>("choices");
  // The choices go down in steps of two from the hardware count and end in 1. From 8 the steps
  // give 8, 6, 4, 2, and 1 is added; from 5 they reach 1 by themselves, so it is not repeated.
  QTest::newRow("8") << 8 << QList<unsigned int>{8, 6, 4, 2, 1};
  QTest::newRow("5") << 5 << QList<unsigned int>{5, 3, 1};
  QTest::newRow("2") << 2 << QList<unsigned int>{2, 1};
  QTest::newRow("1") << 1 << QList<unsigned int>{1};
  // A count of 0 still has to offer one thread, so that the list is not empty.
  QTest::newRow("0 (unknown)") << 0 << QList<unsigned int>{1};
}

void SettingsDialogTest::threadChoices() {
  QFETCH(int, hardware);
  QFETCH(QList<unsigned int>, choices);
  // The function takes the count as an argument, so the result does not depend on the machine
  // running the test.
  QCOMPARE(TranslatorSettingsDialog::threadChoices(hardware), choices);
}

void SettingsDialogTest::onlyChangedSettingsAreWritten() {
  // QSignalSpy cannot be copied, hence the shared pointers. The spies exist before the dialog is
  // shown, so a write caused merely by opening it would be caught as well.
  QList<std::shared_ptr<QSignalSpy>> spies;
  for(Setting* s : std::initializer_list<Setting*>{
          &settings->cpuCores, &settings->workspace, &settings->translateImmediately, &settings->showAlignment,
          &settings->alignmentColor, &settings->syncScrolling, &settings->cacheTranslations, &settings->repositories})
    spies << std::make_shared<QSignalSpy>(s, &Setting::valueChanged);
  dialog->show();
  QVERIFY(QTest::qWaitForWindowExposed(dialog.get()));
  QVERIFY(child<QCheckBox>(dialog.get(), "translateImmediatelyCheckbox")->isChecked());
  child<QCheckBox>(dialog.get(), "showAligmentsCheckbox")->click();
  auto* memory = child<QComboBox>(dialog.get(), "memoryBox");
  QCOMPARE(memory->currentText(), QStringLiteral("128"));
  // findText() gives -1 for a text that is not offered. That would clear the selection, and the
  // check for 1762 below would fail.
  memory->setCurrentIndex(memory->findText(QStringLiteral("1762")));
  QVERIFY(qn::test::saveScreenshot(dialog.get(), QStringLiteral("settings-behaviour")));
  child<QDialogButtonBox>(dialog.get(), "buttonBox")->button(QDialogButtonBox::Ok)->click();
  QVERIFY(!dialog->isVisible());
  // The check box was clicked before the memory box was changed, yet workspace comes first,
  // because its spy is second in the list and that of showAlignment fourth. The other six settings
  // must stay silent.
  QCOMPARE(emittedKeys(spies), QStringList({"workspace", "show_alignment"}));
  // A second Settings object is used so that the check rests on what reached the store, not on the
  // state of the object the dialog was given.
  QCOMPARE(Settings().workspace.value(), 1762u);
  QCOMPARE(Settings().showAlignment.value(), true);
}

void SettingsDialogTest::cancelDiscards() {
  QSignalSpy changes(&settings->syncScrolling, &Setting::valueChanged);
  dialog->show();
  auto* sync = child<QCheckBox>(dialog.get(), "syncScrollingCheckbox");
  QVERIFY(sync->isChecked());
  sync->click();
  dialog->reject();
  QCOMPARE(changes.count(), 0);
  // The same dialog object is shown again, so `sync` is still valid. Its widgets have to be
  // reloaded from the settings, or the discarded click would still show.
  dialog->show();
  QVERIFY(sync->isChecked());
}

void SettingsDialogTest::unofferedValuesAreKept() {
  // Neither 1000 threads nor a workspace of 100 is among the choices. Both are stored before the
  // dialog is shown, since showing it is what loads the values.
  settings->cpuCores.setValue(1000);
  settings->workspace.setValue(100);
  dialog->show();
  // An index of -1 is how QComboBox says that nothing is selected. Accepting in this state must
  // not turn the empty selection into a stored value.
  QCOMPARE(child<QComboBox>(dialog.get(), "coresBox")->currentIndex(), -1);
  QCOMPARE(child<QComboBox>(dialog.get(), "memoryBox")->currentIndex(), -1);
  dialog->accept();
  QCOMPARE(settings->cpuCores.value(), 1000u);
  QCOMPARE(settings->workspace.value(), 100u);
}

void SettingsDialogTest::deleteGuard_data() {
  QTest::addColumn<QString>("relative");
  QTest::addColumn<bool>("deletable");
  // The text is appended to the models folder as it stands, so each row brings its own slash. With
  // a folder of /data/models the rows give /data/models/m, /data/models-x/m and /data/models/../x.
  // All three begin with the folder's text, but the second lies beside it and the third resolves
  // to /data/x, so comparing prefixes is not enough.
  QTest::newRow("inside the models folder") << "/m" << true;
  QTest::newRow("a sibling sharing the prefix") << "-x/m" << false;
  QTest::newRow("up and out") << "/../x" << false;
}

void SettingsDialogTest::deleteGuard() {
  QFETCH(QString, relative);
  QFETCH(bool, deletable);
  const QString folder = manager->modelDirectory().absolutePath();
  installModel(QStringLiteral("guarded"), folder + relative);
  dialog->show();
  auto* table = child<QTableView>(dialog.get(), "localModelTable");
  // init() emptied the inventory, so the one model just installed is row 0.
  table->selectRow(0);
  QCOMPARE(child<QPushButton>(dialog.get(), "deleteModelButton")->isEnabled(), deletable);
  // The button and the action are two ways to the same deletion, so both must follow the guard.
  // Revealing does no damage and stays enabled for any of the three locations.
  QCOMPARE(child<QAction>(dialog.get(), "actionDeleteModel")->isEnabled(), deletable);
  QVERIFY(child<QAction>(dialog.get(), "actionRevealModel")->isEnabled());
  if(deletable) {
    // The answer is armed before the click because the deletion asks for confirmation first.
    answerBox(QMessageBox::Yes);
    child<QPushButton>(dialog.get(), "deleteModelButton")->click();
    QVERIFY(manager->getInstalledModels().isEmpty());
  } else {
    QVERIFY(QFileInfo::exists(folder + relative));
  }
}

void SettingsDialogTest::revealAndDeleteFollowTheView() {
  const QString folder = manager->modelDirectory().absolutePath();
  // The folder names hold a space, #, ? and %, which have a meaning of their own in URLs. Pasted
  // into a URL unescaped, "#1" would become a fragment and the path would be cut short. The source
  // languages make the sorted order the reverse of the order of installation.
  const Model a = installModel(QStringLiteral("a"), folder + QStringLiteral("/a #1"), QStringLiteral("Czech"));
  const Model b = installModel(QStringLiteral("b"), folder + QStringLiteral("/b?%"), QStringLiteral("Basque"));
  const Model c = installModel(QStringLiteral("c"), folder + QStringLiteral("/c"), QStringLiteral("Afrikaans"));
  QVERIFY(qn::test::showActive(dialog.get()));
  child<QTabWidget>(dialog.get(), "tabWidget")->setCurrentIndex(1);
  auto* table = child<FilterTableView>(dialog.get(), "localModelTable");
  table->sortByColumn(ModelManager::Source, Qt::AscendingOrder);  // c, b, a
  table->selectRow(0);
  // Select without Clear keeps row 0 selected, so the selection is the first and third rows with a
  // gap between them.
  table->selectionModel()->select(table->model()->index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  child<QAction>(dialog.get(), "actionRevealModel")->trigger();
  // Rows 0 and 2 of the sorted view are c and a. Taking the selection as positions in the order of
  // installation would give a and then c.
  QCOMPARE(opened, (QList<QUrl>{QUrl::fromLocalFile(c.path), QUrl::fromLocalFile(a.path)}));
  QCOMPARE(opened.at(1).toLocalFile(), a.path);

  // The filter narrows the rows; a deletion acts on the one row seen.
  table->setFocus();
  QTest::keyClick(table, Qt::Key_F, Qt::ControlModifier);
  auto* filter = table->findChild<QLineEdit*>();
  QVERIFY(filter->isVisible());
  // Lower-case "basq" must find "Basque", so this also covers matching without regard to case.
  QTest::keyClicks(filter, QStringLiteral("basq"));
  QCOMPARE(table->model()->rowCount(), 1);
  QVERIFY(qn::test::saveScreenshot(dialog.get(), QStringLiteral("settings-languages-filter")));
  // Row 0 of the filtered view is b, while row 0 of the sorted table without the filter is c. A
  // deletion that skipped the filter when mapping rows would remove the wrong model, which the
  // check on b's folder below would show.
  table->selectRow(0);
  QString question;
  answerBox(QMessageBox::Yes, &question);
  child<QPushButton>(dialog.get(), "deleteModelButton")->click();
  QCOMPARE(question, QStringLiteral("Are you sure you want to delete 1 language model(s)?"));
  QCOMPARE(manager->getInstalledModels().size(), 2);
  QVERIFY(!QFileInfo::exists(b.path));
  // The message box was the active window in the meantime. The dialog is activated again so that
  // the filter can take the keyboard focus.
  QVERIFY(qn::test::showActive(dialog.get()));
  filter->setFocus();
  QTest::keyClick(filter, Qt::Key_Escape);
  // Closing the filter brings back the rows it hid: three models were installed and one was
  // deleted, which leaves two.
  QCOMPARE(table->model()->rowCount(), 2);
}

void SettingsDialogTest::importThroughFileDialog() {
  QSignalSpy changed(manager.get(), &ModelManager::localModelsChanged);
  qn::test::whenModalOpens([](QWidget* modal) {
    auto* files = qobject_cast<QFileDialog*>(modal);
    if(!files)
      return;
    // The fixture macro must expand to a string literal, because it is joined with the file name
    // at compile time.
    files->selectFile(QStringLiteral(QN_REPOSITORY_FIXTURE "/en-de-tiny.tar.gz"));
    // QFileDialog declares accept() as protected, so it is called by name through the meta-object.
    QMetaObject::invokeMethod(files, "accept");
  });
  dialog->show();
  child<QPushButton>(dialog.get(), "importModelButton")->click();
  // The check follows the click directly, so the import has to be complete by the time the click
  // returns.
  QCOMPARE(manager->getInstalledModels().size(), 1);
  QCOMPARE(manager->getInstalledModels().first().shortName, QStringLiteral("en-de-tiny"));
  // The archive lies outside the models folder, but the imported model must end up in a place the
  // manager counts as its own.
  QVERIFY(manager->isManagedModel(manager->getInstalledModels().first().path));
}

void SettingsDialogTest::repositoriesTab() {
  QSettingsMap stored = Settings::builtinRepositories();
  // init() stored an empty map, so the built-in repository is put back before the dialog is shown.
  settings->repositories.setValue(stored);
  QVERIFY(qn::test::showActive(dialog.get()));
  child<QTabWidget>(dialog.get(), "tabWidget")->setCurrentIndex(2);
  auto* table = child<QTableView>(dialog.get(), "repoTable");
  QCOMPARE(table->model()->rowCount(), 1);
  table->selectRow(0);
  // The row is selected, so the button is disabled because of what the row is, not for want of a
  // selection.
  QVERIFY(!child<QPushButton>(dialog.get(), "deleteRepo")->isEnabled());

  qn::test::whenModalOpens([](QWidget* modal) {
    QTest::keyClicks(modal->findChild<QLineEdit*>("nameLine"), QStringLiteral("Local"));
    // The address is on the loopback interface, so nothing leaves the machine even if it is
    // requested.
    QTest::keyClicks(modal->findChild<QLineEdit*>("URLLine"), QStringLiteral("http://127.0.0.1:1/models.json"));
    qobject_cast<QDialog*>(modal)->accept();
  });
  child<QPushButton>(dialog.get(), "importRepo")->click();
  QCOMPARE(table->model()->rowCount(), 2);
  QVERIFY(qn::test::saveScreenshot(dialog.get(), QStringLiteral("settings-repositories")));
  // The added row so far exists only in the dialog. Rejecting drops it, and the next show goes
  // back to the one stored repository.
  dialog->reject();
  dialog->show();
  QCOMPARE(table->model()->rowCount(), 1);

  // Escape in the add dialog adds nothing.
  qn::test::whenModalOpens([](QWidget* modal) { QTest::keyClick(modal, Qt::Key_Escape); });
  child<QPushButton>(dialog.get(), "importRepo")->click();
  QCOMPARE(table->model()->rowCount(), 1);
  // OK stores the added repository.
  qn::test::whenModalOpens([](QWidget* modal) {
    // Only the URL is filled in this time, so a repository without a name must be accepted too.
    modal->findChild<QLineEdit*>("URLLine")->setText(QStringLiteral("http://127.0.0.1:1/models.json"));
    qobject_cast<QDialog*>(modal)->accept();
  });
  child<QPushButton>(dialog.get(), "importRepo")->click();
  dialog->accept();
  // contains() looks at the map's keys, so repositories are stored under their URL.
  QVERIFY(Settings().repositories.value().contains(QStringLiteral("http://127.0.0.1:1/models.json")));
}

void SettingsDialogTest::keyboard() {
  QVERIFY(qn::test::showActive(dialog.get()));
  // Tab reaches every enabled control of each tab, and the buttons under them.
  const QList<QStringList> controls{
      {"qt_tabwidget_tabbar", "translateImmediatelyCheckbox", "showAligmentsCheckbox", "alignmentColorButton",
       "syncScrollingCheckbox", "coresBox", "memoryBox", "cacheTranslationsCheckbox"},
      {"localModelTable", "importModelButton", "getMoreButton"},
      {"repoTable", "importRepo"}};
  auto* tabs = child<QTabWidget>(dialog.get(), "tabWidget");
  for(int tab = 0; tab < controls.size(); ++tab) {
    tabs->setCurrentIndex(tab);
    // Each round starts at the tab bar, so what is reached does not depend on where the previous
    // tab left the focus.
    tabs->tabBar()->setFocus();
    QSet<QString> reached;
    // The longest list names eight controls, so 30 presses leave ample room to go once round the
    // focus chain. Passing a widget twice does no harm, as the names are kept in a set.
    for(int i = 0; i < 30; ++i) {
      QWidget* focus = QApplication::focusWidget();
      // focusWidget() is null when no window of the application is active, which is why the dialog
      // is activated at the top.
      QVERIFY(focus);
      reached << focus->objectName();
      QTest::keyClick(focus, Qt::Key_Tab);
    }
    // Only missing names fail the test; other widgets met on the way are ignored. The name
    // qt_tabwidget_tabbar is the one Qt itself gives to the bar of a QTabWidget.
    for(const QString& name : controls[tab])
      QVERIFY2(reached.contains(name), qPrintable(name));
    QVERIFY(qn::test::saveScreenshot(dialog.get(), QStringLiteral("settings-tab-%1").arg(tab)));
  }
  // The check box sits on the first tab and cannot take the focus while another tab is in front.
  tabs->setCurrentIndex(0);
  // Space works a check box; Escape cancels.
  auto* cache = child<QCheckBox>(dialog.get(), "cacheTranslationsCheckbox");
  cache->setFocus();
  QTest::keyClick(cache, Qt::Key_Space);
  QVERIFY(!cache->isChecked());
  // The key is sent to the check box, which has no use for Escape, so it passes up to the dialog.
  QTest::keyClick(cache, Qt::Key_Escape);
  QVERIFY(!dialog->isVisible());
  QCOMPARE(settings->cacheTranslations.value(), true);
  // Enter accepts.
  QVERIFY(qn::test::showActive(dialog.get()));
  cache->setFocus();
  // Escape threw the earlier change away, so the box is checked again on reopening and Space
  // clears it once more. This time the value must be stored.
  QTest::keyClick(cache, Qt::Key_Space);
  QTest::keyClick(cache, Qt::Key_Return);
  QVERIFY(!dialog->isVisible());
  QCOMPARE(settings->cacheTranslations.value(), false);
}

// A row names the models to select and what the button should do with them. When the button is
// enabled, exactly one of `emitted` and `warning` is filled; when it is disabled, both are empty.
void SettingsDialogTest::downloadButton_data() {
  QTest::addColumn<QStringList>("selected");  // short names
  QTest::addColumn<bool>("enabled");
  QTest::addColumn<QString>("emitted");  // the short name and version downloaded, or empty
  QTest::addColumn<QString>("warning");  // "title: text" of the warning shown, or empty
  QTest::newRow("an offered model") << QStringList{"xx-new"} << true << "xx-new 1"
                                    << "";
  QTest::newRow("an installed model with an update") << QStringList{"xx-old"} << true << "xx-old 2"
                                                     << "";
  // xx-new could be downloaded by itself, so the warning here comes from the number of rows alone.
  QTest::newRow("two rows") << QStringList{"xx-plain", "xx-new"} << true << ""
                            << "Warning: Can only download one model at a time for now. Please select just one model.";
  QTest::newRow("an installed model no update is found for")
      << QStringList{"xx-plain"} << true << ""
      << "Error: Seems like we can't find a model to update. Submit a bug please :(.";
  QTest::newRow("an installed model, nothing to download") << QStringList{"xx-local"} << false << ""
                                                           << "";
}

void SettingsDialogTest::downloadButton() {
  QFETCH(QStringList, selected);
  QFETCH(bool, enabled);
  QFETCH(QString, emitted);
  QFETCH(QString, warning);
  const QString repository = QStringLiteral("http://127.0.0.1:1/models.json");
  const QString folder = manager->modelDirectory().absolutePath();
  // Installed: one with an address of its own but no update, one at version 1 that the
  // repository offers at version 2, and one with neither.
  Model plain = installModel(QStringLiteral("xx-plain"), folder + QStringLiteral("/plain"));
  plain.url = QStringLiteral("http://127.0.0.1:1/plain.tar.gz");
  // This must replace the record inserted by the helper. If it added a second xx-plain row, more
  // rows would be selected than names given, and the size check below would fail.
  manager->insertLocalModel(plain);
  // (Its id includes the repository, so it replaces nothing the helper inserted: written here.)
  Model old = plain;
  old.shortName = old.modelName = QStringLiteral("xx-old");
  old.path = folder + QStringLiteral("/old");
  // The copy took over the address of xx-plain, which would give this model a download source of
  // its own.
  old.url.clear();
  // The same string is passed to parseRepositoryList() below, which lets the installed record and
  // the offer be matched.
  old.repositoryUrl = repository;
  old.localversion = 1;
  old.localAPI = 1;
  // The folder has to be made first, since QFile::copy() does not create directories.
  QDir().mkpath(old.path);
  QFile(plain.path + QStringLiteral("/model_info.json")).copy(old.path + QStringLiteral("/model_info.json"));
  manager->insertLocalModel(old);
  installModel(QStringLiteral("xx-local"), folder + QStringLiteral("/local"));
  QJsonArray offers;
  for(const auto& [name, version] : {std::pair<const char*, int>{"xx-old", 2}, {"xx-new", 1}})
    offers.append(QJsonObject{{"shortName", name},
                              {"modelName", name},
                              {"src", "English"},
                              {"trg", "German"},
                              {"type", "tiny"},
                              {"version", version},
                              {"API", 1},
                              {"url", QStringLiteral("http://127.0.0.1:1/%1.tar.gz").arg(QLatin1String(name))}});
  // The list is handed over as parsed JSON, so no request is needed to fill the repository.
  manager->parseRepositoryList(QJsonObject{{"models", offers}}, repository);
  // Only xx-old counts: it is installed at version 1 and offered at 2. xx-new is not installed,
  // and the other two are not on offer.
  QCOMPARE(manager->getUpdatedModels().size(), 1);

  QVERIFY(qn::test::showActive(dialog.get()));
  child<QTabWidget>(dialog.get(), "tabWidget")->setCurrentIndex(1);
  auto* table = child<QTableView>(dialog.get(), "localModelTable");
  for(int row = 0; row < table->model()->rowCount(); ++row) {
    // The models are found through the record behind each row, so the test does not depend on how
    // the view sorts them.
    const Model model = table->model()->index(row, 0).data(Qt::UserRole).value<Model>();
    if(selected.contains(model.shortName))
      table->selectionModel()->select(table->model()->index(row, 0),
                                      QItemSelectionModel::Select | QItemSelectionModel::Rows);
  }
  // Fails early if a name from the data row is not in the table, or is there twice.
  QCOMPARE(table->selectionModel()->selectedRows().size(), selected.size());
  auto* button = child<QPushButton>(dialog.get(), "downloadButton");
  QCOMPARE(button->isEnabled(), enabled);
  if(!enabled)
    return;
  QSignalSpy downloads(dialog.get(), &TranslatorSettingsDialog::downloadModel);
  QString shown;
  // The handler takes its captures by reference; `shown` is still in scope when the click below
  // opens the box.
  if(!warning.isEmpty())
    qn::test::whenModalOpens([&](QWidget* modal) {
      auto* box = qobject_cast<QMessageBox*>(modal);
      if(!box)
        return;
      shown = box->windowTitle() + QStringLiteral(": ") + box->text();
      box->button(QMessageBox::Ok)->click();
    });
  button->click();
  QCOMPARE(shown, warning);
  if(emitted.isEmpty()) {
    QCOMPARE(downloads.count(), 0);
    // After a warning the dialog stays open, so the user can correct the selection.
    QVERIFY(dialog->isVisible());
    return;
  }
  // The offered record goes out, not the installed one; the dialog hides without applying.
  QCOMPARE(downloads.count(), 1);
  const Model model = downloads.at(0).at(0).value<Model>();
  // For xx-old this gives "xx-old 2". The version is the remote one, so the installed record with
  // its local version 1 would not match.
  QCOMPARE(QStringLiteral("%1 %2").arg(model.shortName).arg(model.remoteversion), emitted);
  // Installed records carry a folder, so an empty path shows that this one came from the
  // repository.
  QVERIFY(model.path.isEmpty());
  QCOMPARE(model.url, QStringLiteral("http://127.0.0.1:1/%1.tar.gz").arg(model.shortName));
  QVERIFY(!dialog->isVisible());
}

QTEST_MAIN(SettingsDialogTest)
#include "settings_dialog_test.moc"
