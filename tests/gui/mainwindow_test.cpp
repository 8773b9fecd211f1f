// The main window over the real engine bridge, settings store and model inventory in the test's
// temporary XDG folders, with the micro model installed where a test needs one.
#include "src/MainWindow.h"
#include "src/AlignmentHighlighter.h"
#include "src/ColorWell.h"
#include "src/TavrinInterface.h"
#include "tests/gui/gui_support.h"
#include "tests/osmera/response_helpers.h"
#include "tests/support/repository_server.h"

#include "tavrin/common/logging.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QFileDialog>
#include <QFontDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QNetworkReply>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSet>
#include <QSettings>
#include <QSignalSpy>
#include <QSplitter>
#include <QStandardItemModel>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextLayout>

#include <climits>
#include <functional>
#include <memory>

// Each test builds its own window on a store and a models folder that init() has emptied. What a
// test wants in place at the start, such as models, settings or a repository, it puts there before
// makeWindow(), because the window reads them when it is built.
class MainWindowTest : public QObject {
  Q_OBJECT
private slots:
  void initTestCase();
  void init();
  void cleanup();
  void firstStart();
  void startChoosesAnInstalledModel_data();
  void startChoosesAnInstalledModel();
  void settingsPersist();
  void typingTranslates();
  void immediateOffNeedsCtrlReturn();
  void speedAndLockOut();
  void highlighting_data();
  void highlighting();
  void removingTheChosenModelClearsIt();
  void downloadFromRepository_data();
  void downloadFromRepository();
  void firstRunInstallsFromTheBuiltInRepository();
  void cancelDownload();
  void progressBeyond32Bits_data();
  void progressBeyond32Bits();
  void splitShortcuts();
  void syncScrolling();
  void fontDialog();
  void menuBarByKeyboard();
  void modelBox_data();
  void modelBox();
  void chooseAndUpdateByKeyboard();
  void downloadFromSettingsDialog();
  void chooseInstalledByKeyboard();
  void tabReachesEveryControl();
  void modelRemovedElsewhere_data();
  void modelRemovedElsewhere();
  void failedLoadKeepsTheShownModel();
  void importingTheChosenModelListsItOnce();

private:
  // init() deletes this folder with all it holds, so the tests must run with XDG folders of their
  // own and not with a user's.
  QString modelsFolder() const {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Quillnest");
  }
  // Copies the micro model into the models folder; with a repository URL it is that
  // repository's model, and `unversioned` drops its version.
  QString installMicro(const QString& name = QStringLiteral("micro"), const QString& repositoryUrl = QString(),
                       bool unversioned = false);
  // Builds the window without showing it. A test without a model has to arrange an answer to the
  // first-run question before it shows the window.
  std::unique_ptr<MainWindow> makeWindow();
  // Installs repository fixture archives as a download from a repository does; their folders by
  // short name.
  QMap<QString, QString> installArchives(const QStringList& shortNames);
  // Returns the newest translation the spy holds, or an empty one after 60 seconds, so callers
  // check hasResponse().
  Translation waitForTranslation(QSignalSpy& ready);
  // Waits until the window shows `text` as the translation, with the controls given back.
  static bool waitUntilShown(MainWindow& window, const QString& text);
  static std::unique_ptr<QSignalSpy> spyOnTranslations(MainWindow& window);
  // Serves a copy of the repository fixture, its list changed by `edit`, and stores it as the
  // only repository ("Loopback").
  std::unique_ptr<qn::test::RepositoryServer> serveRepository(const QString& name,
                                                              std::function<void(QByteArray&)> edit,
                                                              const QString& listPath = QStringLiteral("/models.json"));
  // Waits until the box offers a model of the repository (the loopback one unless named) and
  // returns that entry's index (-1 if none); with a short name, that model's entry.
  int waitForOffer(QComboBox* box, const QString& repository = QStringLiteral("Loopback"),
                   const QString& shortName = QString());

  // Lives from init() to cleanup(), so it also hears warnings given while a window is built.
  std::unique_ptr<qn::test::WarningRecorder> warnings;
};

namespace {

template <class W>
W* child(QObject* parent, const char* name) {
  // Finds a child by object name and type. A missing one aborts the run with its name, so callers
  // can use the result without checking for null.
  W* w = parent->findChild<W*>(QString::fromLatin1(name));
  if(!w)
    qFatal("no child %s", name);
  return w;
}

QStringList entries(QComboBox* box) {
  // Separators are entries with empty text, which is why the expected lists contain empty strings.
  QStringList texts;
  for(int i = 0; i < box->count(); ++i)
    texts << box->itemText(i);
  return texts;
}

void answerNextBox(QMessageBox::StandardButton button, QString* text = nullptr, QWidget* screenshotOf = nullptr,
                   const QString& name = QString()) {
  // Everything is captured by value, the pointers included, so the string and the window behind
  // them have to live until the box has been answered. A modal that is not a message box uses up
  // the hook without being closed.
  qn::test::whenModalOpens([=](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    if(!box)
      return;
    if(text)
      *text = box->text();
    if(screenshotOf)
      qn::test::saveScreenshot(screenshotOf, name);
    // Clicked last: the click ends the box, and by then the text must be stored and the picture
    // taken.
    box->button(button)->click();
  });
}

struct Shade {
  int position;
  int length;
  int alpha;
};

QList<QPair<int, int>> shadedRanges(QTextDocument* document) {
  // A format's start counts within its block. Adding the block's position gives places in the
  // whole document, comparable with converted alignment ranges.
  QList<QPair<int, int>> ranges;
  for(QTextBlock b = document->begin(); b.isValid(); b = b.next())
    for(const auto& f : b.layout()->formats())
      ranges << qMakePair(b.position() + f.start, f.length);
  return ranges;
}

}  // namespace

void MainWindowTest::initTestCase() {
  // As the program does: engine failures become errors the bridge reports.
  tavrin::enableThrowOnAbort();
  QCoreApplication::setApplicationName(QStringLiteral("Quillnest"));
  // The tests emit the bridge's signals by name through queued calls, which copy their arguments.
  // Qt can do that only for types registered under the very name that Q_ARG uses.
  qRegisterMetaType<Translation>("Translation");
  qRegisterMetaType<QVector<WordAlignment>>("QVector<WordAlignment>");
  qRegisterMetaType<Translation::Direction>("Translation::Direction");
  qRegisterMetaType<Model>("Model");
  registerSettingsTypes();
}

void MainWindowTest::init() {
  Settings settings;
  // Emptied first, so that no choice, split or window geometry of an earlier test reaches this
  // one.
  settings.store.clear();
  // Every test starts without repositories: nothing reaches the network.
  settings.repositories.setValue(QSettingsMap(), Setting::Always);
  settings.store.sync();
  QDir(modelsFolder()).removeRecursively();
  warnings = std::make_unique<qn::test::WarningRecorder>();
}

void MainWindowTest::cleanup() {
  // The window's slots such as on_localModels_activated are connected by their names. Qt only
  // warns when a name matches no object, so a renamed control would otherwise lose its slot
  // unnoticed.
  QVERIFY2(!warnings->text().contains(QLatin1String("connectSlotsByName")), qPrintable(warnings->text()));
  warnings.reset();
}

QString MainWindowTest::installMicro(const QString& name, const QString& repositoryUrl, bool unversioned) {
  const QString target = modelsFolder() + QLatin1Char('/') + name;
  // The folder must exist before the copying, since QFile::copy creates no folders.
  QDir().mkpath(target);
  QDirIterator it(QStringLiteral(QN_MICRO_MODEL), QDir::Files);
  while(it.hasNext()) {
    const QString file = it.next();
    QFile::copy(file, target + QLatin1Char('/') + it.fileName());
  }
  if(unversioned) {
    QFile info(target + QStringLiteral("/model_info.json"));
    // A copy takes over the permissions of its source, which may be read-only, and the file is
    // rewritten below.
    QFile::setPermissions(info.fileName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if(!info.open(QIODevice::ReadWrite))
      qFatal("cannot rewrite %s", qPrintable(info.fileName()));
    QJsonObject object = QJsonDocument::fromJson(info.readAll()).object();
    object.remove(QStringLiteral("version"));
    // Reading has left the position at the end. resize(0) empties the file and moves the position
    // back to 0, so the new text starts at the beginning and no old bytes remain.
    info.resize(0);
    info.write(QJsonDocument(object).toJson());
  }
  // The repository is kept beside the model and not in it. It is how the window matches an
  // installed model with an offer, and it tells apart two copies of the same model.
  if(!repositoryUrl.isEmpty()) {
    ModelMeta meta;
    meta.repositoryUrl = repositoryUrl;
    writeModelMeta(meta, target);
  }
  return target;
}

std::unique_ptr<MainWindow> MainWindowTest::makeWindow() {
  return std::make_unique<MainWindow>();
}

QMap<QString, QString> MainWindowTest::installArchives(const QStringList& shortNames) {
  Settings settings;
  // Declared after the settings it points to, so it is destroyed before them.
  ModelManager installer(nullptr, &settings);
  QMap<QString, QString> folders;
  for(const QString& name : shortNames) {
    QFile archive(QStringLiteral(QN_REPOSITORY_FIXTURE "/%1.tar.gz").arg(name));
    ModelMeta meta;
    meta.repositoryUrl = QStringLiteral("http://127.0.0.1:1/models.json");
    const std::optional<Model> model = installer.writeModel(&archive, meta);
    if(!model)
      qFatal("cannot install %s", qPrintable(name));
    // The installer picks the folder itself, so the path is taken from the model it returns.
    folders.insert(name, model->path);
  }
  return folders;
}

// The spy must exist before the action that translates: the bridge's worker may emit before
// the action returns.
std::unique_ptr<QSignalSpy> MainWindowTest::spyOnTranslations(MainWindow& window) {
  return std::make_unique<QSignalSpy>(window.findChild<TavrinInterface*>(), &TavrinInterface::translationReady);
}

Translation MainWindowTest::waitForTranslation(QSignalSpy& ready) {
  // Polled: the bridge emits on its own thread, so the signal may come before a wait() begins.
  if(!QTest::qWaitFor([&] { return !ready.isEmpty(); }, 60000))
    return Translation();
  // Let the queued display run.
  QCoreApplication::processEvents();
  return ready.last().at(0).value<Translation>();
}

// What the user sees, so that a result delivered before the caller started waiting counts too:
// the output box holds the text and its line feed, and Translate works again (it stays disabled
// from the request until a result is shown).
bool MainWindowTest::waitUntilShown(MainWindow& window, const QString& text) {
  auto* output = child<QTextBrowser>(&window, "outputBox");
  auto* action = child<QAction>(&window, "translateAction");
  return QTest::qWaitFor([&] { return output->toPlainText() == text + QLatin1Char('\n') && action->isEnabled(); },
                         60000);
}

void MainWindowTest::firstStart() {
  auto window = makeWindow();
  QCOMPARE(window->windowTitle(), QStringLiteral("Quillnest"));
  QVERIFY(!window->windowIcon().isNull());
  auto* box = child<QComboBox>(window.get(), "localModels");
  // With nothing installed the box holds a prompt, a separator and the entry that fetches the
  // lists.
  QCOMPARE(entries(box), QStringList({"Press here to get started.", "", "Download models\u2026"}));
  QCOMPARE(box->currentIndex(), 0);
  // The window is not shown yet, so isVisible() would be false whatever the button's state.
  // isVisibleTo() asks whether it would appear together with the window; with immediate
  // translation on it stays hidden.
  QVERIFY(!child<QPushButton>(window.get(), "translateButton")->isVisibleTo(window.get()));
  QVERIFY(child<QAction>(window.get(), "actionSplit_Vertically")->isChecked());
  QVERIFY(!child<QAction>(window.get(), "actionSplit_Horizontally")->isChecked());
  QVERIFY(child<QAction>(window.get(), "actionSyncScrolling")->isChecked());
  QVERIFY(!child<QAction>(window.get(), "actionShowAlignment")->isChecked());
  // The highlighter exists only once alignment is switched on.
  QVERIFY(!window->findChild<AlignmentHighlighter*>());
  // The browser manifests are written before the window is shown.
  QVERIFY(QDir(QDir::homePath() + QStringLiteral("/.mozilla/native-messaging-hosts"))
              .entryList({QStringLiteral("*.json")})
              .size()
          == 1);

  QString question;
  // Arranged before show(), because the question then opens by itself and waits for an answer.
  answerNextBox(QMessageBox::Cancel, &question, window.get(), QStringLiteral("first-start"));
  window->show();
  QTRY_VERIFY(!question.isEmpty());
  QVERIFY(question.startsWith(QStringLiteral("Welcome to Quillnest, our privacy focussed machine translation")));
  // After Cancel the box still has its three entries: no list was fetched.
  QCOMPARE(entries(box).size(), 3);
}

void MainWindowTest::startChoosesAnInstalledModel_data() {
  QTest::addColumn<QString>("stored");
  QTest::addColumn<bool>("installed");
  QTest::addColumn<QString>("chosen");
  // In the "stored" and "chosen" columns "micro" stands for the model's path, which is known only
  // once the test has installed it.
  QTest::newRow("nothing installed, nothing stored") << "" << false << "";
  // "/gone" is a path to no model. Such a choice has to be dropped, or replaced by a model that is
  // installed.
  QTest::newRow("nothing installed, a stale choice") << "/gone" << false << "";
  QTest::newRow("installed, nothing stored") << "" << true << "micro";
  QTest::newRow("installed, a stale choice") << "/gone" << true << "micro";
  QTest::newRow("installed and stored") << "micro" << true << "micro";
}

void MainWindowTest::startChoosesAnInstalledModel() {
  QFETCH(QString, stored);
  QFETCH(bool, installed);
  QFETCH(QString, chosen);
  const QString micro = installed ? installMicro() : QString();
  {
    Settings settings;
    // Stored before the window exists, since the window settles on its model while it is being
    // built.
    settings.translationModel.setValue(stored == QLatin1String("micro") ? micro : stored);
  }
  auto window = makeWindow();
  Settings settings;
  QCOMPARE(settings.translationModel.value(), chosen.isEmpty() ? QString() : micro);
  // The bridge has to hold the same path as the store; otherwise the model shown and the model
  // translating would differ.
  QCOMPARE(window->findChild<TavrinInterface*>()->model(), settings.translationModel.value());
  auto* box = child<QComboBox>(window.get(), "localModels");
  if(installed)
    QCOMPARE(box->currentData().value<Model>().path, micro);
}

namespace {
const QColor kColour(10, 120, 200, 255);
const QString kMirror = QStringLiteral("http://127.0.0.1:1/mirror.json");
}  // namespace

void MainWindowTest::settingsPersist() {
  installMicro();
  QByteArray geometry;
  {
    // The window lives only in this block. The values are read back after it has gone, so whatever
    // it saves while closing counts too.
    auto window = makeWindow();
    QVERIFY(qn::test::showActive(window.get()));
    window->resize(640, 520);
    // Ctrl+1 splits horizontally. The default is vertical, so the value read back later cannot be
    // the default.
    QTest::keyClick(window.get(), Qt::Key_1, Qt::ControlModifier);
    QCOMPARE(child<QSplitter>(window.get(), "splitter")->orientation(), Qt::Horizontal);
    QVERIFY(qn::test::saveScreenshot(window.get(), QStringLiteral("horizontal-split")));
    child<QAction>(window.get(), "actionShowAlignment")->trigger();
    child<QAction>(window.get(), "actionSyncScrolling")->trigger();
    QVERIFY(window->findChild<AlignmentHighlighter*>());
    // A colour and a repository through the settings dialog.
    child<QAction>(window.get(), "actionTranslator_Settings")->trigger();
    auto* dialog = window->findChild<TranslatorSettingsDialog*>();
    QVERIFY(dialog->isVisible());
    child<ColorWell>(dialog, "alignmentColorButton")->setColor(kColour);
    // Arranged before the click, which does not return until the dialog has closed.
    qn::test::whenModalOpens([](QWidget* modal) {
      modal->findChild<QLineEdit*>("nameLine")->setText(QStringLiteral("Mirror"));
      modal->findChild<QLineEdit*>("URLLine")->setText(kMirror);
      qobject_cast<QDialog*>(modal)->accept();
    });
    child<QPushButton>(dialog, "importRepo")->click();
    // Accepting the settings dialog stores the colour and the repository together.
    dialog->accept();
    // Taken last, after the resize and with the dialog closed, so that it equals the geometry
    // stored when the window closes.
    geometry = window->saveGeometry();
  }
  // A fresh store reads them from the file.
  const Settings stored;
  QVERIFY(stored.store.fileName().endsWith(QLatin1String("Quillnest/Quillnest.conf")));
  QCOMPARE(stored.split.value(), Qt::Horizontal);
  QCOMPARE(stored.showAlignment.value(), true);
  QCOMPARE(stored.syncScrolling.value(), false);
  QCOMPARE(stored.windowGeometry.value(), geometry);
  QCOMPARE(stored.alignmentColor.value(), kColour);
  // The map is keyed by URL; the name is part of the entry.
  QCOMPARE(stored.repositories.value().value(kMirror).name, QStringLiteral("Mirror"));

  // The values must not only be in the store: a new window has to show them in its controls.
  auto second = makeWindow();
  QCOMPARE(child<QSplitter>(second.get(), "splitter")->orientation(), Qt::Horizontal);
  QVERIFY(child<QAction>(second.get(), "actionSplit_Horizontally")->isChecked());
  QVERIFY(!child<QAction>(second.get(), "actionSplit_Vertically")->isChecked());
  QVERIFY(child<QAction>(second.get(), "actionShowAlignment")->isChecked());
  QVERIFY(!child<QAction>(second.get(), "actionSyncScrolling")->isChecked());
  QCOMPARE(second->size(), QSize(640, 520));
  child<QAction>(second.get(), "actionTranslator_Settings")->trigger();
  auto* dialog = second->findChild<TranslatorSettingsDialog*>();
  QCOMPARE(child<ColorWell>(dialog, "alignmentColorButton")->color(), kColour);
  QAbstractItemModel* repositories = child<QTableView>(dialog, "repoTable")->model();
  QStringList names;
  for(int row = 0; row < repositories->rowCount(); ++row)
    names << repositories->index(row, 0).data().toString();
  QVERIFY2(names.contains(QStringLiteral("Mirror")), qPrintable(names.join(QLatin1Char(','))));
}

void MainWindowTest::typingTranslates() {
  const QString micro = installMicro();
  const QString text = QStringLiteral("the house is small");
  // The final text's translation, from a bridge of the test's own.
  QString expected;
  {
    const Settings settings;
    TavrinInterface reference;
    QSignalSpy done(&reference, &TavrinInterface::translationReady);
    // Same model, core count and workspace as the window will use, so that both bridges should
    // give the same text.
    reference.setModel(micro, EngineSettings{settings.cpuCores.value(), settings.workspace.value(), false});
    reference.translate(text);
    // The spy was made before translate(), so even an answer that comes at once is caught.
    const Translation translation = waitForTranslation(done);
    QVERIFY(translation.hasResponse());
    expected = translation.translation();
  }
  // Else the start's empty translation would pass for it.
  QVERIFY(!expected.isEmpty());
  auto window = makeWindow();
  QVERIFY(qn::test::showActive(window.get()));
  // The start's translation of the empty input is shown before typing begins.
  QVERIFY(waitUntilShown(*window, QString()));
  auto* bridge = window->findChild<TavrinInterface*>();
  QSignalSpy ready(bridge, &TavrinInterface::translationReady);
  auto* input = child<QPlainTextEdit>(window.get(), "inputBox");
  auto* output = child<QTextBrowser>(window.get(), "outputBox");
  QTest::keyClicks(input, text);
  // The bridge keeps one text waiting: results come until the final text's has been shown.
  QVERIFY(waitUntilShown(*window, expected));
  // Eighteen keystrokes must give fewer than eighteen results: a text that is still waiting is
  // replaced by the next one.
  QVERIFY(ready.count() < text.size());
  const QString shown = output->toPlainText();
  QVERIFY(shown.endsWith(QLatin1Char('\n')));
  // The last shown is the final text's: translating it again gives the same.
  auto againSpy = spyOnTranslations(*window);
  // Ctrl+Return translates the unchanged input once more, so the same text must come back.
  QTest::keyClick(input, Qt::Key_Return, Qt::ControlModifier);
  const Translation again = waitForTranslation(*againSpy);
  QVERIFY(again.hasResponse());
  QCOMPARE(again.translation() + QLatin1Char('\n'), shown);
  QVERIFY(qn::test::saveScreenshot(window.get(), QStringLiteral("translation-and-speed")));
}

void MainWindowTest::immediateOffNeedsCtrlReturn() {
  installMicro();
  {
    Settings settings;
    // Switching off immediate translation also makes the Translate button visible, which the next
    // checks use.
    settings.translateImmediately.setValue(false);
  }
  auto window = makeWindow();
  QVERIFY(qn::test::showActive(window.get()));
  auto* bridge = window->findChild<TavrinInterface*>();
  QSignalSpy ready(bridge, &TavrinInterface::translationReady);
  auto* input = child<QPlainTextEdit>(window.get(), "inputBox");
  auto* button = child<QPushButton>(window.get(), "translateButton");
  QVERIFY(button->isVisible());
  // A request would have disabled the button at once.
  QTest::keyClicks(input, QStringLiteral("hello"));
  QVERIFY(button->isEnabled());
  // Checked together with the button: the count alone could be zero because an answer was still
  // under way.
  QCOMPARE(ready.count(), 0);
  QTest::keyClick(input, Qt::Key_Return, Qt::ControlModifier);
  // Checked without waiting: the request disables the button before the key event returns, which
  // prevents a second request in the meantime.
  QVERIFY(!button->isEnabled());
  QVERIFY(waitForTranslation(ready).hasResponse());
  QTRY_VERIFY(button->isEnabled());
}

void MainWindowTest::speedAndLockOut() {
  auto window = makeWindow();  // no model installed
  // Arranged before the window is shown, because without a model the first-run question opens and
  // would hold up the test.
  answerNextBox(QMessageBox::Cancel);
  QVERIFY(qn::test::showActive(window.get()));
  auto* bridge = window->findChild<TavrinInterface*>();
  auto* action = child<QAction>(window.get(), "translateAction");
  auto* button = child<QPushButton>(window.get(), "translateButton");
  auto* status = window->statusBar();
  for(int speed : {42, 0}) {
    // Each pass has its own text. With the same text the second comparison would succeed on the
    // first result, before the new one had arrived.
    const std::string text = speed ? "a b." : "c d.";
    // Emits the bridge's own signal by name, so the window handles a made-up result as it would
    // handle one from the engine, with a speed the test chooses.
    QMetaObject::invokeMethod(bridge, "translationReady", Qt::QueuedConnection,
                              Q_ARG(Translation, Translation(qn::test::wordForWordResponse(text), speed)));
    QTRY_COMPARE(child<QTextBrowser>(window.get(), "outputBox")->toPlainText(),
                 QString::fromStdString(text) + QLatin1Char('\n'));
    // A speed of 0 clears the status line, so the 42 of the first pass must not remain.
    QCOMPARE(status->currentMessage(), speed ? QStringLiteral("Translation speed: 42 words per second.") : QString());
  }
  // With no model installed Ctrl+Return asks the first-run question and locks nothing.
  QString question;
  answerNextBox(QMessageBox::Cancel, &question);
  QTest::keyClick(child<QPlainTextEdit>(window.get(), "inputBox"), Qt::Key_Return, Qt::ControlModifier);
  // Read straight after the key press: the question runs inside the key event and has been
  // answered when keyClick() returns.
  QVERIFY(question.startsWith(QStringLiteral("Welcome")));
  QVERIFY(action->isEnabled());
  QVERIFY(button->isEnabled());
  // An error from the bridge gives the controls back.
  action->setEnabled(false);
  QString error;
  // The box is answered from the event loop while QTRY_COMPARE waits, so this has to be in place
  // before the error is delivered.
  answerNextBox(QMessageBox::Ok, &error);
  QMetaObject::invokeMethod(bridge, "error", Qt::QueuedConnection, Q_ARG(QString, QStringLiteral("broken")));
  QTRY_COMPARE(error, QStringLiteral("broken"));
  QVERIFY(action->isEnabled());
}

void MainWindowTest::highlighting_data() {
  QTest::addColumn<QString>("source");
  QTest::addColumn<QString>("word");
  QTest::newRow("plain") << "one two three."
                         << "two";
  // The emoji is one code point but two UTF-16 units. "two" starts at Qt position 7 and the cursor
  // goes to 8, while the alignment has to be asked for code point 7.
  QTest::newRow("after an emoji") << QString::fromUtf8("\xF0\x9F\x98\x80 one two three.") << "two";
}

void MainWindowTest::highlighting() {
  QFETCH(QString, source);
  QFETCH(QString, word);
  {
    Settings settings;
    settings.showAlignment.setValue(true);
    // Off, so that setting the input asks for no real translation, which would replace the made-up
    // one.
    settings.translateImmediately.setValue(false);
  }
  installMicro();
  auto window = makeWindow();
  QVERIFY(qn::test::showActive(window.get()));
  auto* input = child<QPlainTextEdit>(window.get(), "inputBox");
  auto* output = child<QTextBrowser>(window.get(), "outputBox");
  input->setPlainText(source);
  // The target has the words in reverse order, so shading at the source's own position would miss
  // the word.
  const Translation translation(qn::test::wordForWordResponse(source.toStdString(), true), 1);
  QMetaObject::invokeMethod(window->findChild<TavrinInterface*>(), "translationReady", Qt::QueuedConnection,
                            Q_ARG(Translation, translation));
  QTRY_VERIFY(!output->toPlainText().isEmpty());
  QTextCursor cursor = input->textCursor();
  cursor.setPosition(source.indexOf(word) + 1);
  input->setTextCursor(cursor);
  const int index = codePointPosition(source, cursor.position());
  // Repeats the way the window goes: cursor to code points, query, then ranges converted by the
  // text of the output box.
  const QVector<WordAlignment> expected =
      toUtf16Ranges(translation.alignments(Translation::SourceToTarget, index, index), output->toPlainText());
  QList<QPair<int, int>> want;
  for(const WordAlignment& a : expected)
    want << qMakePair(int(a.begin), int(a.end - a.begin));
  // Polled, because the alignment worker answers from its own thread.
  QTRY_COMPARE(shadedRanges(output->document()), want);
  // The ranges above come from the functions the window uses too. This check is independent of
  // them: the first range must really cover the word.
  QVERIFY(output->toPlainText().mid(want[0].first, want[0].second).contains(word));
  QVERIFY(qn::test::saveScreenshot(window.get(), QStringLiteral("highlighting")));

  // Switching it off clears the shading.
  child<QAction>(window.get(), "actionShowAlignment")->trigger();
  QTRY_VERIFY(shadedRanges(output->document()).isEmpty());
}

void MainWindowTest::removingTheChosenModelClearsIt() {
  const QString micro = installMicro();
  auto window = makeWindow();
  Settings settings;
  QCOMPARE(settings.translationModel.value(), micro);
  // The model is loaded (a translation came back) before its files go.
  auto loaded = spyOnTranslations(*window);
  QTest::keyClicks(child<QPlainTextEdit>(window.get(), "inputBox"), QStringLiteral("a"));
  QVERIFY(waitForTranslation(*loaded).hasResponse());
  auto* manager = window->findChild<ModelManager*>();
  QVERIFY(manager);
  // The window's own manager removes the model, so the choice is cleared within this call and the
  // checks below need no waiting.
  QVERIFY(manager->removeModel(manager->getInstalledModels().first()));
  QCOMPARE(settings.translationModel.value(), QString());
  QCOMPARE(window->findChild<TavrinInterface*>()->model(), QString());
  QCOMPARE(entries(child<QComboBox>(window.get(), "localModels")).first(),
           QStringLiteral("Press here to get started."));
}

// en-de-tiny's entry in the repository fixture's list.
QJsonObject fixtureEntry() {
  QFile in(QStringLiteral(QN_REPOSITORY_FIXTURE "/models.json"));
  if(!in.open(QIODevice::ReadOnly))
    qFatal("cannot read the repository fixture");
  // Taken from the fixture rather than written out here, so the entry keeps the checksum that
  // belongs to the archive.
  for(const QJsonValue& entry : QJsonDocument::fromJson(in.readAll()).object().value("models").toArray())
    if(entry.toObject().value("shortName") == QLatin1String("en-de-tiny"))
      return entry.toObject();
  qFatal("the repository fixture lists no en-de-tiny");
}

std::unique_ptr<qn::test::RepositoryServer> MainWindowTest::serveRepository(const QString& name,
                                                                            std::function<void(QByteArray&)> edit,
                                                                            const QString& listPath) {
  const QString root = QDir::homePath() + QStringLiteral("/repository-") + name;
  // A folder left by an earlier run would keep its archive, and QFile::copy does not overwrite a
  // file.
  QDir(root).removeRecursively();
  QDir().mkpath(root);
  QFile::copy(QStringLiteral(QN_REPOSITORY_FIXTURE "/en-de-tiny.tar.gz"), root + QStringLiteral("/en-de-tiny.tar.gz"));
  QFile out(root + QStringLiteral("/models.json"));
  if(!out.open(QIODevice::WriteOnly))
    qFatal("cannot copy the repository fixture");
  // The list offers the one model whose archive is served.
  QByteArray list = QJsonDocument(QJsonObject{{"models", QJsonArray{fixtureEntry()}}}).toJson();
  // An empty function means that the list is served unchanged.
  if(edit)
    edit(list);
  out.write(list);
  out.close();
  // The port is known only once the server runs, so the repository's URL can be built and stored
  // only after this. Callers do this before they create the window and keep the server while lists
  // or archives are being fetched.
  auto server = std::make_unique<qn::test::RepositoryServer>(root);
  if(server->port() == 0)
    qFatal("the repository server did not start");
  const QString url = server->url(listPath);
  Settings settings;
  QSettingsMap repositories;
  // The map's key and the repository's URL have to be the same string, as entries are looked up by
  // URL.
  repositories.insert(url, quillnest::Repository{QStringLiteral("Loopback"), url, false});
  settings.repositories.setValue(repositories, Setting::Always);
  return server;
}

int MainWindowTest::waitForOffer(QComboBox* box, const QString& repository, const QString& shortName) {
  // The box adds this ending to offers, so an installed copy of the same model is not taken for
  // one.
  const QString from = QStringLiteral("(from %1)").arg(repository);
  auto find = [&] {
    for(int i = 0; i < box->count(); ++i)
      if(box->itemText(i).endsWith(from)
         && (shortName.isEmpty() || box->itemData(i).value<Model>().shortName == shortName))
        return i;
    return -1;
  };
  const bool offered = QTest::qWaitFor([&] { return find() >= 0; }, 30000);
  // The window opens the list when offers arrive. Left open, the popup would take the keys and
  // clicks of the test that follows.
  box->hidePopup();
  // Searched again, because the box may have been rebuilt since and an old index could point to
  // another entry.
  return offered ? find() : -1;
}

void MainWindowTest::downloadFromRepository_data() {
  QTest::addColumn<QString>("outcome");
  QTest::newRow("installed") << "installed";
  QTest::newRow("wrong checksum") << "checksum";
}

void MainWindowTest::downloadFromRepository() {
  QFETCH(QString, outcome);
  // The archive comes in paced parts, so that the progress is seen growing; the checksum is
  // spoilt where the row asks.
  auto server = serveRepository(outcome, [&](QByteArray& list) {
    // Applied to the served list only. The fixture's own files stay unchanged for other tests.
    list.replace("http://127.0.0.1/", "http://127.0.0.1/paced/");
    // Only the checksum is changed, so the download itself succeeds and the failure must come from
    // the check afterwards.
    if(outcome == QLatin1String("checksum"))
      list.replace(fixtureEntry().value("checksum").toString().toLatin1(), QByteArray(64, '0'));
  });
  auto window = makeWindow();
  auto* box = child<QComboBox>(window.get(), "localModels");
  // First run: OK fetches the lists, which then fill the box.
  answerNextBox(QMessageBox::Ok, nullptr, window.get(), QStringLiteral("first-start-question"));
  window->show();
  const int offered = waitForOffer(box);
  QVERIFY(offered >= 0);

  // Direct children only, so that the window's own Network is observed and not one belonging to
  // its parts.
  const auto networks = window->findChildren<Network*>(QString(), Qt::FindDirectChildrenOnly);
  QCOMPARE(networks.size(), 1);
  QList<qint64> received;
  connect(networks.first(), &Network::progressBar, this, [&](qint64 done, qint64) {
    // Three values have been recorded at this point, so the picture is taken at the fourth report,
    // with the bar partly filled.
    if(received.size() == 3 && outcome == QLatin1String("installed"))
      qn::test::saveScreenshot(window.get(), QStringLiteral("download-row"));
    received << done;
  });
  QString message;
  // The message box is expected only in this row. In the other one an unasked message would stay
  // unanswered and make the test fail.
  if(outcome == QLatin1String("checksum"))
    answerNextBox(QMessageBox::Ok, &message);
  auto* manager = window->findChild<ModelManager*>();
  auto translated = spyOnTranslations(*window);
  // Calls the slot by name with the index, as choosing the entry in the list would.
  QVERIFY(QMetaObject::invokeMethod(window.get(), "on_localModels_activated", Q_ARG(int, offered)));
  QVERIFY(child<QWidget>(window.get(), "downloadPane")->isVisible());
  if(outcome != QLatin1String("installed")) {
    // After the failure the model row must return, the message appear, and neither a model nor a
    // choice be left behind.
    QTRY_VERIFY_WITH_TIMEOUT(child<QWidget>(window.get(), "modelPane")->isVisible(), 60000);
    QTRY_VERIFY(message.startsWith(QLatin1String("The cryptographic hash of")));
    QVERIFY(manager->getInstalledModels().isEmpty());
    QCOMPARE(Settings().translationModel.value(), QString());
    return;
  }
  QTRY_VERIFY_WITH_TIMEOUT(manager->getInstalledModels().size() == 1, 60000);
  // The bar grew through several steps.
  QVERIFY(std::is_sorted(received.cbegin(), received.cend()));
  QVERIFY(QSet<qint64>(received.cbegin(), received.cend()).size() > 3);
  QTRY_VERIFY(child<QWidget>(window.get(), "modelPane")->isVisible());
  const QString path = manager->getInstalledModels().first().path;
  // The new model is chosen by itself, in the store and in the box, and translates without another
  // action.
  QCOMPARE(Settings().translationModel.value(), path);
  QCOMPARE(box->currentData().value<Model>().path, path);
  QVERIFY(waitForTranslation(*translated).hasResponse());
  // The installed model at work, for the picture.
  auto sentence = spyOnTranslations(*window);
  QTest::keyClicks(child<QPlainTextEdit>(window.get(), "inputBox"), QStringLiteral("The file could not be opened."));
  // The spy may hold results for unfinished input. The wait ends when nothing is pending and the
  // box shows exactly the last result with its line feed.
  QTRY_VERIFY_WITH_TIMEOUT(!sentence->isEmpty() && !child<QProgressBar>(window.get(), "pendingIndicator")->isVisible()
                               && child<QTextBrowser>(window.get(), "outputBox")->toPlainText()
                                      == sentence->last().at(0).value<Translation>().translation() + QLatin1Char('\n'),
                           60000);
  QVERIFY(qn::test::saveScreenshot(window.get(), QStringLiteral("translation-en-de-tiny")));
}

// A first start as a new user makes it: nothing installed, no repository chosen, no network. OK
// in the first-run question lists the models of the repository installed with the program; one
// of them is installed and translates.
void MainWindowTest::firstRunInstallsFromTheBuiltInRepository() {
  {
    Settings settings;
    // Undoes the empty map that init() stored, so the setting falls back to the built-in
    // repositories.
    settings.store.clear();
    settings.store.sync();
    QCOMPARE(settings.repositories.value(), Settings::builtinRepositories());
  }
  auto window = makeWindow();
  auto* box = child<QComboBox>(window.get(), "localModels");
  answerNextBox(QMessageBox::Ok);
  QVERIFY(qn::test::showActive(window.get()));
  const int offered = waitForOffer(box, QStringLiteral("Osmera"), QStringLiteral("en-de-tiny"));
  // On failure the message lists all that the box offered, separated by bars.
  QVERIFY2(offered >= 0, qPrintable(entries(box).join(QLatin1Char('|'))));
  auto* manager = window->findChild<ModelManager*>();
  QVERIFY(QMetaObject::invokeMethod(window.get(), "on_localModels_activated", Q_ARG(int, offered)));
  QTRY_VERIFY_WITH_TIMEOUT(manager->getInstalledModels().size() == 1, 60000);
  const Model installed = manager->getInstalledModels().first();
  QCOMPARE(installed.shortName, QStringLiteral("en-de-tiny"));
  // Polled, as the model counts as installed before the window has necessarily chosen it.
  QTRY_COMPARE(Settings().translationModel.value(), installed.path);
  QTRY_VERIFY(child<QWidget>(window.get(), "modelPane")->isVisible());

  auto sentence = spyOnTranslations(*window);
  QTest::keyClicks(child<QPlainTextEdit>(window.get(), "inputBox"), QStringLiteral("Open the file"));
  // The result must not be empty: the start's translation of the empty input would also match an
  // output box with nothing but a line feed.
  QTRY_VERIFY_WITH_TIMEOUT(!sentence->isEmpty() && sentence->last().at(0).value<Translation>().hasResponse()
                               && !sentence->last().at(0).value<Translation>().translation().isEmpty()
                               && child<QTextBrowser>(window.get(), "outputBox")->toPlainText()
                                      == sentence->last().at(0).value<Translation>().translation() + QLatin1Char('\n'),
                           60000);
  QVERIFY(qn::test::saveScreenshot(window.get(), QStringLiteral("first-run-built-in-repository")));
}

void MainWindowTest::cancelDownload() {
  // The paced address makes the archive arrive in parts, which leaves time to cancel in the
  // middle.
  auto server = serveRepository(QStringLiteral("cancel"),
                                [](QByteArray& list) { list.replace("http://127.0.0.1/", "http://127.0.0.1/paced/"); });
  // Noted before the window exists and compared at the end, so an unfinished archive left behind
  // would show as an extra entry.
  const QStringList temporaryBefore = QDir(QDir::tempPath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
  auto window = makeWindow();
  auto* box = child<QComboBox>(window.get(), "localModels");
  answerNextBox(QMessageBox::Ok);
  QVERIFY(qn::test::showActive(window.get()));
  const int offered = waitForOffer(box);
  QVERIFY(offered >= 0);
  // The box as it was before the download, to be found unchanged after the cancel.
  const QStringList idle = entries(box);

  // value(0) gives null for an empty list, which the next line reports; first() would need the
  // list to be non-empty.
  auto* network = window->findChildren<Network*>(QString(), Qt::FindDirectChildrenOnly).value(0);
  QVERIFY(network);
  // Both spies must stay empty: cancelling counts neither as a failure nor as a completed
  // download.
  QSignalSpy errors(network, &Network::error);
  QSignalSpy completions(network, &Network::downloadComplete);
  QVERIFY(QMetaObject::invokeMethod(window.get(), "on_localModels_activated", Q_ARG(int, offered)));
  auto* progress = child<QProgressBar>(window.get(), "downloadProgress");
  auto* cancel = child<QPushButton>(window.get(), "cancelDownloadButton");
  QVERIFY(child<QLabel>(window.get(), "downloadLabel")->text().startsWith(QLatin1String("Downloading English-German")));
  // Part of the archive has arrived, the rest is still on its way.
  QTRY_VERIFY_WITH_TIMEOUT(progress->value() > 0, 30000);
  QVERIFY(progress->value() < progress->maximum());
  QVERIFY(qn::test::saveScreenshot(window.get(), QStringLiteral("download-cancel")));
  // A second download of it, started from the settings dialog, shares the one Cancel button.
  QVERIFY(QMetaObject::invokeMethod(window->findChild<TranslatorSettingsDialog*>(), "downloadModel",
                                    Q_ARG(Model, box->itemData(offered).value<Model>())));
  // Guarded pointers, since cancelling may delete the replies. Each becomes null when its reply
  // goes, so the check below does not touch a deleted object.
  QList<QPointer<QNetworkReply>> replies;
  for(QNetworkReply* reply : network->findChildren<QNetworkReply*>())
    replies << reply;
  // Both downloads are running, so one click has to end two replies.
  QCOMPARE(replies.size(), 2);
  QTest::mouseClick(cancel, Qt::LeftButton);
  // Checked right after the click: a reply is either gone already or has finished.
  for(const auto& reply : replies)
    QVERIFY(!reply || reply->isFinished());

  // The model row is back; no message, nothing installed, nothing left in the temporary folder.
  QTRY_VERIFY(child<QWidget>(window.get(), "modelPane")->isVisible());
  QVERIFY(!child<QWidget>(window.get(), "downloadPane")->isVisible());
  // Gives a late error box or completion the time to appear before the test claims that there is
  // none.
  QTest::qWait(300);
  QCOMPARE(QApplication::activeModalWidget(), nullptr);
  QCOMPARE(errors.count(), 0);
  QCOMPARE(completions.count(), 0);
  auto* manager = window->findChild<ModelManager*>();
  QVERIFY(manager->getInstalledModels().isEmpty());
  QCOMPARE(QDir(modelsFolder()).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList());
  QCOMPARE(QDir(QDir::tempPath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), temporaryBefore);
  QCOMPARE(Settings().translationModel.value(), QString());
  // The controls are idle again: the same box, its first entry current, translating possible.
  QCOMPARE(entries(box), idle);
  QCOMPARE(box->currentIndex(), 0);
  QVERIFY(box->isEnabled());
  QVERIFY(child<QAction>(window.get(), "translateAction")->isEnabled());
}

void MainWindowTest::progressBeyond32Bits_data() {
  QTest::addColumn<qint64>("received");
  QTest::addColumn<qint64>("total");
  // 2^30, so 2 * g is 2^31, one more than the largest int and the first total that the bar cannot
  // hold directly.
  const qint64 g = qint64(1) << 30;
  QTest::newRow("small") << qint64(10) << qint64(100);
  QTest::newRow("the largest 32-bit size") << qint64(INT_MAX) - 7 << qint64(INT_MAX);
  QTest::newRow("2^31") << g << 2 * g;
  QTest::newRow("4 GiB, three quarters in") << 3 * g << 4 * g;
  // Both numbers are above the 32-bit limit: 2147483649 received of 5000000000, a fraction of
  // about 0.43.
  QTest::newRow("past 2^31 received, a 5 GB total") << 2 * g + 1 << qint64(5000000000);
  QTest::newRow("2^41") << (qint64(1) << 40) + 12345 << (qint64(1) << 41);
  // Guards the scaling itself: multiplying 2^62 by the bar's maximum before dividing would
  // overflow 64 bits.
  QTest::newRow("all of 2^62") << (qint64(1) << 62) << (qint64(1) << 62);
  QTest::newRow("unknown size") << 3 * g << qint64(-1);
}

void MainWindowTest::progressBeyond32Bits() {
  QFETCH(qint64, received);
  QFETCH(qint64, total);
  auto window = makeWindow();
  auto* network = window->findChildren<Network*>(QString(), Qt::FindDirectChildrenOnly).value(0);
  QVERIFY(network);
  // Emits the signal by name, so no download of such a size is needed.
  QVERIFY(QMetaObject::invokeMethod(network, "progressBar", Q_ARG(qint64, received), Q_ARG(qint64, total)));
  auto* bar = child<QProgressBar>(window.get(), "downloadProgress");
  QCOMPARE(bar->minimum(), 0);
  if(total < 0) {
    // Qt's "unknown": the bar shows that it is busy.
    QCOMPARE(bar->maximum(), 0);
    return;
  }
  // Totals that fit an int are passed on exactly, up to and including INT_MAX.
  if(total <= INT_MAX) {
    QCOMPARE(qint64(bar->maximum()), total);
    QCOMPARE(qint64(bar->value()), received);
    return;
  }
  // Scaled, not wrapped: the same fraction, with the bar's resolution kept.
  QVERIFY(bar->maximum() > INT_MAX / 2);
  QVERIFY(bar->value() >= 0 && bar->value() <= bar->maximum());
  // Compares fractions, not values: 3 GiB of 4 GiB has to show as 0.75 whatever the maximum
  // chosen.
  QVERIFY(std::abs(double(bar->value()) / bar->maximum() - double(received) / double(total)) < 1e-6);
}

void MainWindowTest::splitShortcuts() {
  auto window = makeWindow();
  answerNextBox(QMessageBox::Cancel);
  QVERIFY(qn::test::showActive(window.get()));
  auto* settings = window->findChild<Settings*>();
  QVERIFY(settings);
  // Watches the window's own settings object, since a separate one would not emit for a change
  // made by the window.
  QSignalSpy changes(&settings->split, &Setting::valueChanged);
  auto* splitter = child<QSplitter>(window.get(), "splitter");
  auto* horizontal = child<QAction>(window.get(), "actionSplit_Horizontally");
  auto* vertical = child<QAction>(window.get(), "actionSplit_Vertically");
  // The same split again stores nothing.
  const struct {
    Qt::Key key;
    Qt::Orientation orientation;
    // The number of changes since the start of the test, not for this step alone. The first Ctrl+2
    // asks for the default split and leaves it at 0; repeating Ctrl+1 leaves it at 1.
    int changes;
  } steps[] = {{Qt::Key_2, Qt::Vertical, 0},
               {Qt::Key_1, Qt::Horizontal, 1},
               {Qt::Key_1, Qt::Horizontal, 1},
               {Qt::Key_2, Qt::Vertical, 2},
               {Qt::Key_2, Qt::Vertical, 2}};
  for(const auto& step : steps) {
    // Sent to the input box, so the shortcuts are shown to work while the user is typing there.
    QTest::keyClick(child<QPlainTextEdit>(window.get(), "inputBox"), step.key, Qt::ControlModifier);
    QCOMPARE(splitter->orientation(), step.orientation);
    QCOMPARE(horizontal->isChecked(), step.orientation == Qt::Horizontal);
    QCOMPARE(vertical->isChecked(), step.orientation == Qt::Vertical);
    QCOMPARE(changes.count(), step.changes);
  }
  QCOMPARE(Settings().split.value(), Qt::Vertical);
}

void MainWindowTest::syncScrolling() {
  {
    Settings settings;
    // Filling the input must not ask for a translation here, as no model is installed.
    settings.translateImmediately.setValue(false);
  }
  auto window = makeWindow();
  answerNextBox(QMessageBox::Cancel);
  QVERIFY(qn::test::showActive(window.get()));
  auto* input = child<QPlainTextEdit>(window.get(), "inputBox");
  auto* output = child<QTextBrowser>(window.get(), "outputBox");
  QStringList lines;
  // The input gets 200 of these as separate lines, the output all 300 as one wrapped text. The two
  // scroll ranges are thus computed from different content, and positions can be compared by ratio
  // only.
  for(int i = 0; i < 300; ++i)
    lines << QStringLiteral("line %1.").arg(i);
  input->setPlainText(lines.mid(0, 200).join(QLatin1Char('\n')));
  QMetaObject::invokeMethod(
      window->findChild<TavrinInterface*>(), "translationReady", Qt::QueuedConnection,
      Q_ARG(Translation, Translation(qn::test::wordForWordResponse(lines.join(QLatin1Char(' ')).toStdString()), 1)));
  QTRY_VERIFY(output->verticalScrollBar()->maximum() > 0);
  QScrollBar* source = input->verticalScrollBar();
  QScrollBar* target = output->verticalScrollBar();
  QVERIFY(source->maximum() > 0);
  auto follows = [&] {
    // The output goes to the same fraction of its own range, rounded down. An input at 50 of 200
    // puts an output with a maximum of 80 at int(80 * 0.25) = 20. The float arithmetic matters, as
    // other rounding could be off by one.
    const float ratio = float(source->value()) / float(source->maximum());
    return target->value() == int(float(target->maximum()) * ratio);
  };
  // The output follows the input to the middle, and to the end.
  for(int value : {source->maximum() / 2, source->maximum(), 1}) {
    source->setValue(value);
    QVERIFY2(follows(), qPrintable(QStringLiteral("%1 of %2 gave %3 of %4")
                                       .arg(value)
                                       .arg(source->maximum())
                                       .arg(target->value())
                                       .arg(target->maximum())));
  }
  // Scrolling the output moves nothing.
  target->setValue(target->maximum() / 3);
  QCOMPARE(source->value(), 1);
  // An input too short to scroll sends the output to its top.
  input->setPlainText(QStringLiteral("short"));
  // A short input has a scroll maximum of 0, for which no ratio can be computed; the output must
  // go to its top instead.
  QTRY_COMPARE(target->value(), target->minimum());
  // Switched off, the output stays where it is.
  input->setPlainText(lines.mid(0, 200).join(QLatin1Char('\n')));
  child<QAction>(window.get(), "actionSyncScrolling")->trigger();
  QVERIFY(!Settings().syncScrolling.value());
  // 5 is a place that neither following nor a jump to the top would give once the input stands at
  // its end.
  target->setValue(5);
  source->setValue(source->maximum());
  QCoreApplication::processEvents();
  QCOMPARE(target->value(), 5);
}

void MainWindowTest::fontDialog() {
  auto window = makeWindow();
  answerNextBox(QMessageBox::Cancel);
  QVERIFY(qn::test::showActive(window.get()));
  const QFont initial = window->font();
  QFont chosen(QStringLiteral("DejaVu Sans"));
  // Seven points more, so that the chosen size cannot be mistaken for the initial one.
  chosen.setPointSize(initial.pointSize() + 7);
  auto* action = child<QAction>(window.get(), "fontAction");
  // Cancel keeps the font; OK sets the chosen one on the whole window.
  for(const bool accept : {false, true}) {
    QFont seen;
    // The lambda may refer to local variables, because trigger() below does not return until the
    // dialog has closed.
    qn::test::whenModalOpens([&](QWidget* modal) {
      auto* dialog = qobject_cast<QFontDialog*>(modal);
      if(!dialog)
        return;
      seen = dialog->currentFont();
      dialog->setCurrentFont(chosen);
      if(accept)
        dialog->accept();
      else
        dialog->reject();
    });
    action->trigger();
    // Both rounds open with the initial size: the first was cancelled, so its choice must not come
    // back in the second.
    QCOMPARE(seen.pointSize(), initial.pointSize());
    QCOMPARE(window->font().pointSize(), accept ? chosen.pointSize() : initial.pointSize());
  }
  // The size is set on the window and has to reach the boxes; a control with a font of its own
  // would keep the old size.
  QCOMPARE(child<QPlainTextEdit>(window.get(), "inputBox")->font().pointSize(), chosen.pointSize());
  QCOMPARE(child<QTextBrowser>(window.get(), "outputBox")->font().pointSize(), chosen.pointSize());
  QCOMPARE(child<QComboBox>(window.get(), "localModels")->font().pointSize(), chosen.pointSize());
  // The font is not kept: the next window has the default one.
  window.reset();
  auto second = makeWindow();
  QCOMPARE(second->font().pointSize(), initial.pointSize());
}

void MainWindowTest::menuBarByKeyboard() {
  auto window = makeWindow();
  answerNextBox(QMessageBox::Cancel);
  QVERIFY(qn::test::showActive(window.get()));
  auto* input = child<QPlainTextEdit>(window.get(), "inputBox");
  input->setFocus();
  auto* bar = child<QMenuBar>(window.get(), "menubar");
  auto* edit = child<QMenu>(window.get(), "menuEdit");
  auto* view = child<QMenu>(window.get(), "menuView");
  // The titles carry no mnemonic; Alt alone still moves into the bar.
  QCOMPARE(edit->title(), QStringLiteral("Edit"));
  QCOMPARE(view->title(), QStringLiteral("View"));
  // Alt pressed and released with no other key in between is what moves the focus into the menu
  // bar.
  QTest::keyPress(input, Qt::Key_Alt, Qt::AltModifier);
  QTest::keyRelease(input, Qt::Key_Alt);
  // Polled, as the bar may become active only after the release has been handled.
  QTRY_COMPARE(bar->activeAction(), edit->menuAction());
  QTest::keyClick(bar, Qt::Key_Right);
  QCOMPARE(bar->activeAction(), view->menuAction());
  QTest::keyClick(bar, Qt::Key_Down);
  QTRY_VERIFY(view->isVisible());
  // The menu opens on its first entry, "Split Horizontally"; Enter works it.
  QCOMPARE(view->activeAction(), child<QAction>(window.get(), "actionSplit_Horizontally"));
  QTest::keyClick(view, Qt::Key_Return);
  QTRY_VERIFY(!view->isVisible());
  QCOMPARE(child<QSplitter>(window.get(), "splitter")->orientation(), Qt::Horizontal);
}

namespace {

// Has to equal the name in the installed micro model's own file, since the box shows that name for
// the installed copy and the list's name for an offer.
const char kMicro[] = "English-German micro (Quillnest, trained on gettext catalogues)";
const char kTiny[] = "English-German tiny (Quillnest, trained on gettext catalogues)";

// A repository list: "micro" or "tiny" at a version, e.g. {{"micro", 2}, {"tiny", 1}}.
QByteArray listOf(const QList<QPair<QString, int>>& offers) {
  QJsonArray models;
  for(const auto& offer : offers) {
    // Anything other than "micro" is listed as the tiny model.
    const bool micro = offer.first == QLatin1String("micro");
    // Both kinds name the same archive and checksum, so these lists suit tests that look at the
    // offers and download nothing.
    QJsonObject model{{"shortName", micro ? "en-de-micro" : "en-de-tiny"},
                      {"modelName", micro ? kMicro : kTiny},
                      {"src", "English"},
                      {"trg", "German"},
                      {"type", offer.first},
                      {"repository", "Quillnest"},
                      {"version", offer.second},
                      {"API", 1},
                      {"url", "http://127.0.0.1/en-de-tiny.tar.gz"},
                      {"checksum", "6638dc4cfba23e5fb2b99c35fb2be0fe383065f5bee95d6e88570fc193bccf8a"}};
    models.append(model);
  }
  return QJsonDocument(QJsonObject{{"models", models}}).toJson();
}

QStringList disabledEntries(QComboBox* box) {
  QStringList texts;
  // A combo box uses a QStandardItemModel unless given another model; only its items tell whether
  // an entry is enabled.
  auto* items = qobject_cast<QStandardItemModel*>(box->model());
  // Separators are disabled as well and are left out by their empty text.
  for(int i = 0; i < box->count(); ++i)
    if(!box->itemText(i).isEmpty() && !items->item(i)->isEnabled())
      texts << box->itemText(i);
  return texts;
}

}  // namespace

void MainWindowTest::modelBox_data() {
  // Each row combines what is installed, what the repository does and the entries, disabled
  // entries and current entry that must follow.
  QTest::addColumn<QString>("installed");  // "", "micro" or "micro, unversioned"
  QTest::addColumn<QString>("list");       // "none", "stalled", or the offers (and what follows)
  QTest::addColumn<QByteArray>("offers");
  QTest::addColumn<QStringList>("expected");  // M: the micro model's name, T: the tiny one's
  QTest::addColumn<QStringList>("disabled");
  QTest::addColumn<QString>("current");
  QTest::newRow("nothing installed, no list")
      << ""
      << "none" << QByteArray() << QStringList{"Press here to get started.", "", "Download models…"}
      << QStringList{"Press here to get started."} << "Press here to get started.";
  // The list is asked for but does not arrive, so the entry that would start a fetch is replaced
  // by a disabled one.
  QTest::newRow("nothing installed, the first fetch running")
      << ""
      << "stalled" << QByteArray() << QStringList{"Press here to get started.", "", "Downloading model list…"}
      << QStringList{"Press here to get started.", "Downloading model list…"} << "Press here to get started.";
  // An offer at the installed version is not repeated in the box. With nothing else on offer the
  // last entry says so, and it is not disabled.
  QTest::newRow("everything offered is installed")
      << "micro"
      << "offers" << listOf({{"micro", 1}}) << QStringList{"M", "", "No other models available online"} << QStringList()
      << "M";
  QTest::newRow("a new model offered") << "micro"
                                       << "offers" << listOf({{"tiny", 1}})
                                       << QStringList{"M", "", "T (from Loopback)", "", "Download models…"}
                                       << QStringList() << "M";
  // The installed copy is version 1 and the list offers 2. The same model then appears twice:
  // marked outdated at the top, and as an update at the end, after the new models.
  QTest::newRow("an update offered") << "micro"
                                     << "offers" << listOf({{"micro", 2}, {"tiny", 1}})
                                     << QStringList{"M (outdated)",     "", "T (from Loopback)",   "",
                                                    "Download models…", "", "M (update available)"}
                                     << QStringList() << "M (outdated)";
  // While another fetch runs, the offers already known stay in the box and can still be chosen.
  QTest::newRow("a second fetch running keeps the known offers")
      << "micro"
      << "offers, then a fetch that stalls" << listOf({{"tiny", 1}})
      << QStringList{"M", "", "T (from Loopback)", "", "Download models…"} << QStringList() << "M";
  // Without a version of its own the installed copy cannot be compared, so version 2 counts
  // neither as an update nor as a new model.
  QTest::newRow("no installed version, never outdated")
      << "micro, unversioned"
      << "offers" << listOf({{"micro", 2}}) << QStringList{"M", "", "No other models available online"} << QStringList()
      << "M";
}

void MainWindowTest::modelBox() {
  QFETCH(QString, installed);
  QFETCH(QString, list);
  QFETCH(QByteArray, offers);
  QFETCH(QStringList, expected);
  QFETCH(QStringList, disabled);
  QFETCH(QString, current);
  std::unique_ptr<qn::test::RepositoryServer> server;
  // Without a server the empty repository map stored by init() stays in force.
  if(list != QLatin1String("none"))
    server = serveRepository(
        QStringLiteral("box"),
        [&](QByteArray& fixture) {
          if(!offers.isEmpty())
            fixture = offers;
        },
        list == QLatin1String("stalled") ? QStringLiteral("/stalled/models.json") : QStringLiteral("/models.json"));
  // Installed as coming from this very repository, since an update is recognised only for a model
  // of the same origin. The rows with a model have a server, so the pointer is set here.
  if(!installed.isEmpty())
    installMicro(QStringLiteral("micro"), server->url(QStringLiteral("/models.json")),
                 installed.endsWith(QLatin1String("unversioned")));
  auto window = makeWindow();
  // The first-run question comes only when nothing is installed. An answer arranged without need
  // would wait for some later dialog.
  if(installed.isEmpty())
    answerNextBox(QMessageBox::Cancel);
  QVERIFY(qn::test::showActive(window.get()));
  auto* box = child<QComboBox>(window.get(), "localModels");
  auto* manager = window->findChild<ModelManager*>();
  if(server) {
    QSignalSpy fetched(manager, &ModelManager::fetchedRemoteModels);
    manager->fetchRemoteModels();
    // A stalled fetch does not finish, so the test waits for its start; the other rows wait for
    // its end.
    if(list == QLatin1String("stalled"))
      QTRY_VERIFY(manager->isFetchingRemoteModels());
    else
      QTRY_VERIFY_WITH_TIMEOUT(!fetched.isEmpty(), 30000);
    box->hidePopup();
  }
  if(list.endsWith(QLatin1String("then a fetch that stalls"))) {
    auto* settings = window->findChild<Settings*>();
    // The quick repository stays in the map and the stalled one is added, so a single fetch asks
    // both.
    QSettingsMap repositories = settings->repositories.value();
    const QString stalled = server->url(QStringLiteral("/stalled/models.json"));
    repositories.insert(stalled, quillnest::Repository{QStringLiteral("Stalled"), stalled, false});
    settings->repositories.setValue(repositories);
    manager->fetchRemoteModels();
    QTRY_VERIFY(manager->isFetchingRemoteModels());
    // The quick repository's answer has been taken in (its reply is gone once read) while the
    // other one is still out.
    QCOMPARE(manager->findChildren<QNetworkReply*>().size(), 2);
    // One reply fewer means that the quick list has been read; the stalled one keeps the fetch
    // running.
    QTRY_COMPARE_WITH_TIMEOUT(manager->findChildren<QNetworkReply*>().size(), 1, 30000);
    QVERIFY(manager->isFetchingRemoteModels());
    box->hidePopup();
  }
  // The rows use M and T for the long names. T is replaced only together with the bracket that
  // follows, and no other entry text has a capital M.
  for(QString& text : expected)
    text.replace(QLatin1String("M"), QLatin1String(kMicro))
        .replace(QLatin1String("T ("), QLatin1String(kTiny) + QStringLiteral(" ("));
  current.replace(QLatin1String("M"), QLatin1String(kMicro));
  QCOMPARE(entries(box), expected);
  QCOMPARE(disabledEntries(box), disabled);
  QCOMPARE(box->currentText(), current);
}

void MainWindowTest::chooseAndUpdateByKeyboard() {
  // The tiny model, installed from the repository that now offers its version 2.
  auto server = serveRepository(QStringLiteral("update"),
                                [](QByteArray& list) { list.replace("\"version\": 1", "\"version\": 2"); });
  const QString url = server->url(QStringLiteral("/models.json"));
  {
    Settings settings;
    ModelManager installer(nullptr, &settings);
    QFile archive(QStringLiteral(QN_REPOSITORY_FIXTURE "/en-de-tiny.tar.gz"));
    ModelMeta meta;
    // Has to be the address the list will come from, or the offer would count as a model of
    // another origin and not as an update.
    meta.repositoryUrl = url;
    QVERIFY(installer.writeModel(&archive, meta).has_value());
  }
  auto window = makeWindow();
  // The start translates the empty input with the chosen model.
  QVERIFY(waitUntilShown(*window, QString()));
  QVERIFY(qn::test::showActive(window.get()));
  auto* box = child<QComboBox>(window.get(), "localModels");
  auto* manager = window->findChild<ModelManager*>();
  auto* settings = window->findChild<Settings*>();
  const QString before = settings->translationModel.value();
  QVERIFY(!before.isEmpty());
  QSignalSpy fetched(manager, &ModelManager::fetchedRemoteModels);
  manager->fetchRemoteModels();
  QTRY_VERIFY_WITH_TIMEOUT(!fetched.isEmpty(), 30000);
  const QString tiny = QLatin1String(kTiny);
  QCOMPARE(entries(box), (QStringList{tiny + " (outdated)", "", "No other models available online", "",
                                      tiny + " (update available)"}));
  // Counts changes of the choice from here on; the start's own choice is already made.
  QSignalSpy choices(&settings->translationModel, &Setting::valueChanged);
  auto translated = spyOnTranslations(*window);
  box->setFocus();

  // Escape closes the opened list without choosing.
  QTest::keyClick(box, Qt::Key_F4);
  QTRY_VERIFY(box->view()->isVisible());
  QTest::keyClick(box->view(), Qt::Key_Escape);
  QTRY_VERIFY(!box->view()->isVisible());
  // Down skips the separator to an entry that does nothing; Up back to the model already chosen
  // stores nothing and rebuilds nothing.
  QTest::keyClick(box, Qt::Key_Down);
  QCOMPARE(box->currentText(), QStringLiteral("No other models available online"));
  QTest::keyClick(box, Qt::Key_Up);
  // Moving through the closed box activates entries as it goes, so coming back to the chosen model
  // must be recognised as no change.
  QCOMPARE(box->currentIndex(), 0);
  QCOMPARE(choices.count(), 0);
  // A rebuild would have started a translation, which disables Translate at once.
  QVERIFY(child<QAction>(window.get(), "translateAction")->isEnabled());
  QCOMPARE(translated->count(), 0);
  QVERIFY(!child<QWidget>(window.get(), "downloadPane")->isVisible());

  // The update, chosen from the opened list, downloads and replaces the installed copy.
  QTest::keyClick(box, Qt::Key_Down, Qt::AltModifier);
  QTRY_VERIFY(box->view()->isVisible());
  // The update is the last entry, so End reaches it without counting the entries.
  QTest::keyClick(box->view(), Qt::Key_End);
  QTest::keyClick(box->view(), Qt::Key_Return);
  QVERIFY(child<QWidget>(window.get(), "downloadPane")->isVisible());
  // Two changes are due, one for the removal of the old copy and one for the choice of the new.
  QTRY_VERIFY_WITH_TIMEOUT(choices.count() == 2, 60000);
  QTRY_VERIFY(child<QWidget>(window.get(), "modelPane")->isVisible());
  QCOMPARE(manager->getInstalledModels().size(), 1);
  const QString after = manager->getInstalledModels().first().path;
  // The update goes into a folder of its own, so the old path has to be gone and not merely
  // reused.
  QVERIFY(!QFileInfo::exists(before));
  // The older copy's removal clears the choice, the installation then chooses the new copy.
  QCOMPARE(choices.at(0).at(1).toString(), QString());
  QCOMPARE(choices.at(1).at(1).toString(), after);
  QCOMPARE(settings->translationModel.value(), after);
  QCOMPARE(box->currentData().value<Model>().path, after);
  QVERIFY(waitForTranslation(*translated).hasResponse());

  // Del in the settings dialog, opened from the Edit menu by keyboard, removes the chosen model
  // and clears the choice; Escape closes the dialog.
  QTest::keyPress(box, Qt::Key_Alt, Qt::AltModifier);
  QTest::keyRelease(box, Qt::Key_Alt);
  // Polled until the bar has taken the focus; Down sent earlier would have no menu to open.
  QTRY_VERIFY(child<QMenuBar>(window.get(), "menubar")->activeAction());
  QTest::keyClick(child<QMenuBar>(window.get(), "menubar"), Qt::Key_Down);
  auto* edit = child<QMenu>(window.get(), "menuEdit");
  QTRY_VERIFY(edit->isVisible());
  QCOMPARE(edit->activeAction(), child<QAction>(window.get(), "actionTranslator_Settings"));
  QTest::keyClick(edit, Qt::Key_Return);
  auto* dialog = window->findChild<TranslatorSettingsDialog*>();
  QTRY_VERIFY(dialog->isVisible());
  // The dialog is a window of its own and has to be active before it receives keys.
  QVERIFY(qn::test::showActive(dialog));
  child<QTabWidget>(dialog, "tabWidget")->setCurrentIndex(1);
  auto* table = child<QTableView>(dialog, "localModelTable");
  table->setFocus();
  table->selectRow(0);
  QString question;
  // Arranged before Del is pressed, as the question is asked inside that key event.
  answerNextBox(QMessageBox::Yes, &question);
  QTest::keyClick(table, Qt::Key_Delete);
  QCOMPARE(question, QStringLiteral("Are you sure you want to delete 1 language model(s)?"));
  QVERIFY(manager->getInstalledModels().isEmpty());
  QCOMPARE(settings->translationModel.value(), QString());
  QCOMPARE(box->currentText(), QStringLiteral("Press here to get started."));
  QTest::keyClick(table, Qt::Key_Escape);
  // Checked without waiting: Escape hides the dialog at once.
  QVERIFY(!dialog->isVisible());
}

void MainWindowTest::downloadFromSettingsDialog() {
  auto server = serveRepository(QStringLiteral("dialog"), nullptr);
  auto window = makeWindow();
  // Cancel leaves the lists unfetched, so the dialog's own button is the first to ask for them.
  answerNextBox(QMessageBox::Cancel);
  QVERIFY(qn::test::showActive(window.get()));
  auto* box = child<QComboBox>(window.get(), "localModels");
  auto* manager = window->findChild<ModelManager*>();
  child<QAction>(window.get(), "actionTranslator_Settings")->trigger();
  auto* dialog = window->findChild<TranslatorSettingsDialog*>();
  QVERIFY(qn::test::showActive(dialog));
  child<QTabWidget>(dialog, "tabWidget")->setCurrentIndex(1);
  auto* table = child<QTableView>(dialog, "localModelTable");
  auto* getMore = child<QPushButton>(dialog, "getMoreButton");
  // The column for the offered version stays hidden until there are offers to show.
  QVERIFY(table->isColumnHidden(ModelManager::RemoteVer));

  // The lists arrive while the dialog is open: the window's box is rebuilt but not opened.
  QSignalSpy fetched(manager, &ModelManager::fetchedRemoteModels);
  getMore->click();
  // Disabled while the fetch runs, so that a second click cannot start another; it returns with
  // the answer.
  QVERIFY(!getMore->isEnabled());
  QTRY_VERIFY_WITH_TIMEOUT(!fetched.isEmpty(), 30000);
  QVERIFY(getMore->isEnabled());
  QVERIFY(!table->isColumnHidden(ModelManager::RemoteVer));
  QVERIFY(entries(box).join(QLatin1Char('|')).contains(QLatin1String("(from Loopback)")));
  // The window hears of the lists before the spy does, and opens its list there and then if at all.
  QVERIFY(!box->view()->isVisible());

  // Nothing is installed, so the single row is the offered model.
  QCOMPARE(table->model()->rowCount(), 1);
  table->selectRow(0);
  auto* download = child<QPushButton>(dialog, "downloadButton");
  QVERIFY(download->isEnabled());
  // Made before the click: the installed model is chosen and starts translating without further
  // action.
  auto translated = spyOnTranslations(*window);
  download->click();
  // The dialog closes at once and the main window shows the progress from then on.
  QVERIFY(!dialog->isVisible());
  QVERIFY(child<QWidget>(window.get(), "downloadPane")->isVisible());
  QVERIFY(child<QLabel>(window.get(), "downloadLabel")
              ->text()
              .startsWith(QLatin1String("Downloading English-German tiny")));
  QTRY_VERIFY_WITH_TIMEOUT(manager->getInstalledModels().size() == 1, 60000);
  QTRY_VERIFY(child<QWidget>(window.get(), "modelPane")->isVisible());
  const QString path = manager->getInstalledModels().first().path;
  QCOMPARE(Settings().translationModel.value(), path);
  QCOMPARE(box->currentData().value<Model>().path, path);
  QVERIFY(waitForTranslation(*translated).hasResponse());
}

void MainWindowTest::chooseInstalledByKeyboard() {
  // Two installed models (the second from another repository, so another id).
  const QString first = installMicro(QStringLiteral("micro"));
  const QString second = installMicro(QStringLiteral("micro2"), QStringLiteral("http://127.0.0.1:1/other.json"));
  auto window = makeWindow();
  QVERIFY(waitUntilShown(*window, QString()));
  QVERIFY(qn::test::showActive(window.get()));
  auto* box = child<QComboBox>(window.get(), "localModels");
  auto* settings = window->findChild<Settings*>();
  // Which of the two the start picks is not laid down here, so the test reads the choice and works
  // out the other.
  const QString chosen = settings->translationModel.value();
  QCOMPARE(box->currentData().value<Model>().path, chosen);
  const QString other = chosen == first ? second : first;
  // The two installed models are the first two entries, so the other one is at index 1 or 0.
  QCOMPARE(box->itemData(box->currentIndex() == 0 ? 1 : 0).value<Model>().path, other);
  box->setFocus();
  auto translated = spyOnTranslations(*window);
  // Down or Up, whichever leads to the other model: it is chosen and translates at once.
  QTest::keyClick(box, box->currentIndex() == 0 ? Qt::Key_Down : Qt::Key_Up);
  // Holds as soon as the key event returns; only the translation has to be waited for.
  QCOMPARE(settings->translationModel.value(), other);
  QCOMPARE(box->currentData().value<Model>().path, other);
  QCOMPARE(window->findChild<TavrinInterface*>()->model(), other);
  QVERIFY(waitForTranslation(*translated).hasResponse());
}

void MainWindowTest::tabReachesEveryControl() {
  installMicro();
  {
    Settings settings;
    // The Translate button is hidden while translation is immediate, and a hidden button cannot
    // take the focus.
    settings.translateImmediately.setValue(false);
  }
  auto window = makeWindow();
  QVERIFY(qn::test::showActive(window.get()));
  auto* input = child<QPlainTextEdit>(window.get(), "inputBox");
  input->setFocus();
  QSet<QString> reached;
  // Twelve steps are more than the four controls looked for. The two text boxes must pass Tab on:
  // a box that inserted it would keep the focus, and the others would not be reached.
  for(int i = 0; i < 12; ++i) {
    QWidget* focus = QApplication::focusWidget();
    QVERIFY(focus);
    // A set, because the focus comes round to the same controls again.
    reached << focus->objectName();
    QTest::keyClick(focus, Qt::Key_Tab);
  }
  for(const char* name : {"localModels", "translateButton", "inputBox", "outputBox"})
    QVERIFY2(reached.contains(QLatin1String(name)), name);
  // Space works the Translate button.
  input->setPlainText(QStringLiteral("hello"));
  auto* button = child<QPushButton>(window.get(), "translateButton");
  button->setFocus();
  auto translated = spyOnTranslations(*window);
  QTest::keyClick(button, Qt::Key_Space);
  QVERIFY(waitForTranslation(*translated).hasResponse());
  QCOMPARE(child<QTextBrowser>(window.get(), "outputBox")->toPlainText(),
           translated->last().at(0).value<Translation>().translation() + QLatin1Char('\n'));
}

namespace {

// findText() looks for the whole text by default, so both names have to match those in the fixture
// archives exactly.
const char kSpanish[] = "English-Spanish tiny (Quillnest, trained on gettext catalogues)";
const char kGerman[] = "English-German tiny (Quillnest, trained on gettext catalogues)";

// Removes an installed model as another program does (the command line's -r): its folder is moved
// aside, then deleted.
void removeElsewhere(const QString& path) {
  // A store and manager apart from the window's own, so the window gets no signal from them. It
  // has to notice the removal through the folder or when the model is chosen.
  Settings settings;
  ModelManager elsewhere(nullptr, &settings);
  // Returns as soon as the removal has succeeded, so the list is not read further after it. No
  // matching model, or a failed removal, ends in the fatal message.
  for(const Model& model : elsewhere.getInstalledModels())
    if(model.path == path && elsewhere.removeModel(model))
      return;
  qFatal("cannot remove %s", qPrintable(path));
}

// Settings, Languages, "Import model…" of the archive, as the user does it.
void importThroughSettings(MainWindow& window, const QString& archive) {
  child<QAction>(&window, "actionTranslator_Settings")->trigger();
  auto* dialog = window.findChild<TranslatorSettingsDialog*>();
  child<QTabWidget>(dialog, "tabWidget")->setCurrentIndex(1);
  // The file dialog blocks the click on the import button, so the answer is arranged first.
  qn::test::whenModalOpens([archive](QWidget* modal) {
    // The cast succeeds only for Qt's own file dialog, which the test can operate.
    auto* files = qobject_cast<QFileDialog*>(modal);
    if(!files)
      return;
    files->selectFile(archive);
    // accept() is protected in QFileDialog, so it is called through the meta-object.
    QMetaObject::invokeMethod(files, "accept");
  });
  child<QPushButton>(dialog, "importModelButton")->click();
  dialog->reject();
}

// Chooses the entry as the list does: it becomes current, then it is activated.
void choose(MainWindow& window, int index) {
  // setCurrentIndex() by itself does not emit activated(), which Qt keeps for choices made by the
  // user; the slot is therefore called separately.
  child<QComboBox>(&window, "localModels")->setCurrentIndex(index);
  if(!QMetaObject::invokeMethod(&window, "on_localModels_activated", Q_ARG(int, index)))
    qFatal("cannot choose entry %d", index);
}

}  // namespace

void MainWindowTest::modelRemovedElsewhere_data() {
  QTest::addColumn<bool>("chosenAtOnce");
  QTest::newRow("noticed by the watch on the models folder") << false;
  QTest::newRow("noticed when chosen, before the watch") << true;
}

// A model removed from the command line while the window runs: the window says so by name and
// lists it no more; the choice stays with the model in use. Imported again, it is listed once and
// translates.
void MainWindowTest::modelRemovedElsewhere() {
  QFETCH(bool, chosenAtOnce);
  const QMap<QString, QString> folders = installArchives({"en-de-tiny", "en-es-tiny"});
  {
    Settings settings;
    // Fixes the model in use, so that the one removed later is certain to be the other.
    settings.translationModel.setValue(folders["en-de-tiny"]);
  }
  auto window = makeWindow();
  QVERIFY(qn::test::showActive(window.get()));
  QVERIFY(waitUntilShown(*window, QString()));
  auto* box = child<QComboBox>(window.get(), "localModels");
  auto* bridge = window->findChild<TavrinInterface*>();
  auto* settings = window->findChild<Settings*>();
  const int spanish = box->findText(QLatin1String(kSpanish));
  QVERIFY(spanish >= 0);
  QString warning;
  answerNextBox(QMessageBox::Ok, &warning);
  removeElsewhere(folders["en-es-tiny"]);
  // No events are processed between the removal and this choice, so the window meets the missing
  // folder here before the watch can report it.
  if(chosenAtOnce)
    choose(*window, spanish);
  QTRY_VERIFY_WITH_TIMEOUT(!warning.isEmpty(), 10000);
  // The message gives both the name and the folder, so the user can tell which copy has gone.
  QCOMPARE(warning,
           QStringLiteral("The model %1 is no longer installed in %2: it has been taken off the list of models.")
               .arg(QLatin1String(kSpanish), folders["en-es-tiny"]));
  QVERIFY(!entries(box).contains(QLatin1String(kSpanish)));
  QCOMPARE(box->currentText(), QLatin1String(kGerman));
  QCOMPARE(settings->translationModel.value(), folders["en-de-tiny"]);
  QCOMPARE(bridge->model(), folders["en-de-tiny"]);
  // Said once: the watch finds nothing more to say after the choice did.
  QTest::qWait(300);
  QCOMPARE(QApplication::activeModalWidget(), nullptr);

  importThroughSettings(*window, QStringLiteral(QN_REPOSITORY_FIXTURE "/en-es-tiny.tar.gz"));
  QCOMPARE(entries(box).count(QLatin1String(kSpanish)), 1);
  const int imported = box->findText(QLatin1String(kSpanish));
  // Read from the box: the import may use another folder than the first installation did.
  const QString path = box->itemData(imported).value<Model>().path;
  QVERIFY(QFileInfo::exists(path));
  auto translated = spyOnTranslations(*window);
  choose(*window, imported);
  // Holds at once, as choosing passes the path to the bridge straight away; the translation
  // follows later.
  QCOMPARE(bridge->model(), path);
  QVERIFY(waitForTranslation(*translated).hasResponse());
  QCOMPARE(box->currentText(), QLatin1String(kSpanish));
}

// A chosen model that cannot load: the window says which and goes back to the model still loaded,
// which translates under its own name, never under the failed one's.
void MainWindowTest::failedLoadKeepsTheShownModel() {
  const QString micro = installMicro();
  // The other repository gives this copy an id of its own, so both copies are listed.
  const QString broken = installMicro(QStringLiteral("broken"), QStringLiteral("http://127.0.0.1:1/other.json"));
  {
    QFile info(broken + QStringLiteral("/model_info.json"));
    QVERIFY(info.open(QIODevice::ReadWrite));
    QJsonObject object = QJsonDocument::fromJson(info.readAll()).object();
    // Without a name of its own the copy would look like the working one in the box, and neither
    // findText() nor the message could tell them apart.
    object.insert(QStringLiteral("modelName"), QStringLiteral("Broken micro"));
    info.resize(0);
    info.write(QJsonDocument(object).toJson());
  }
  // Listed, but without its configuration it cannot load.
  QVERIFY(QFile::remove(broken + QStringLiteral("/config.ridgemul8bitalpha.yml")));
  {
    Settings settings;
    settings.translationModel.setValue(micro);
  }
  auto window = makeWindow();
  QVERIFY(qn::test::showActive(window.get()));
  QVERIFY(waitUntilShown(*window, QString()));
  auto* box = child<QComboBox>(window.get(), "localModels");
  auto* output = child<QTextBrowser>(window.get(), "outputBox");
  auto* bridge = window->findChild<TavrinInterface*>();
  auto* settings = window->findChild<Settings*>();
  auto translated = spyOnTranslations(*window);
  child<QPlainTextEdit>(window.get(), "inputBox")->setPlainText(QStringLiteral("the house is small"));
  // The working model's result. After the failure the same text has to be shown again.
  const Translation first = waitForTranslation(*translated);
  QVERIFY(first.hasResponse());
  QVERIFY(waitUntilShown(*window, first.translation()));

  QStringList shownUnder;
  // Notes, at each change of the output, which model the box names at that moment. A result shown
  // while the box still named the broken model would leave that model's path in the list.
  const QMetaObject::Connection watch =
      connect(output, &QTextBrowser::textChanged, this, [&] { shownUnder << box->currentData().value<Model>().path; });
  QString message;
  answerNextBox(QMessageBox::Ok, &message);
  choose(*window, box->findText(QStringLiteral("Broken micro")));
  // Polled: loading happens on the bridge's thread, so the failure is reported after the choice
  // has returned.
  QTRY_VERIFY_WITH_TIMEOUT(!message.isEmpty(), 30000);
  QVERIFY2(message.startsWith(QLatin1String("The model Broken micro could not be loaded: ")), qPrintable(message));
  QVERIFY2(message.endsWith(QLatin1String(kMicro) + QStringLiteral(" goes on translating.")), qPrintable(message));
  // Store, box and bridge must all be back at the working model; any one left behind would name a
  // model that is not translating.
  QCOMPARE(settings->translationModel.value(), micro);
  QCOMPARE(box->currentData().value<Model>().path, micro);
  QCOMPARE(bridge->model(), micro);
  QVERIFY(waitUntilShown(*window, first.translation()));
  // Ends the recording before the list is read.
  disconnect(watch);
  for(const QString& path : shownUnder)
    QCOMPARE(path, micro);
}

// The chosen model imported again from its archive: one entry, the new copy, still chosen.
void MainWindowTest::importingTheChosenModelListsItOnce() {
  const QMap<QString, QString> folders = installArchives({"en-es-tiny"});
  auto window = makeWindow();
  QVERIFY(qn::test::showActive(window.get()));
  QVERIFY(waitUntilShown(*window, QString()));
  auto* box = child<QComboBox>(window.get(), "localModels");
  auto* settings = window->findChild<Settings*>();
  // Being the only installed model, it is chosen at the start without a stored setting.
  QCOMPARE(settings->translationModel.value(), folders["en-es-tiny"]);
  auto translated = spyOnTranslations(*window);
  importThroughSettings(*window, QStringLiteral(QN_REPOSITORY_FIXTURE "/en-es-tiny.tar.gz"));
  // The count looks for an exact text, so a second entry of the same name would show as 2.
  QCOMPARE(entries(box).count(QLatin1String(kSpanish)), 1);
  auto* manager = window->findChild<ModelManager*>();
  QCOMPARE(manager->getInstalledModels().size(), 1);
  const QString path = manager->getInstalledModels().first().path;
  // The new copy has another folder and the old one is deleted, so a choice left at the old path
  // would point to nothing.
  QVERIFY(!QFileInfo::exists(folders["en-es-tiny"]));
  QCOMPARE(settings->translationModel.value(), path);
  QCOMPARE(box->currentData().value<Model>().path, path);
  QCOMPARE(window->findChild<TavrinInterface*>()->model(), path);
  // A translation has to come back without another action, which shows that the new copy has
  // really been loaded.
  QVERIFY(waitForTranslation(*translated).hasResponse());
}

// Supplies main() with the application object that widgets need. The moc output is included after
// it, because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(MainWindowTest)
#include "mainwindow_test.moc"
