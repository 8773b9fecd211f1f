// The repository table model (under Qt's item-model tester) and the add-repository dialog.
#include "src/AddNewRepoDialog.h"
#include "src/RepositoryTableModel.h"
#include "tests/gui/gui_support.h"

#include <QAbstractItemModelTester>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>

// Checks a repository table model and an add-repository dialog through their public Qt interfaces.
// Model tests build a map of repositories from a list of URLs, load it, change the model, then
// compare the column text and the signals recorded by spies. Slots ending in _data fill a table of
// cases, and Qt Test runs the slot of the same name once per row with those values. The dialog
// tests inspect the child widgets by object name, then drive the modal loop with simulated keys.
// Each test builds its own model or dialog, so no state passes between them.
class RepositoriesTest : public QObject {
  Q_OBJECT
private slots:
  void loadAndData();
  void headers();
  void addKeepsUrlOrder_data();
  void addKeepsUrlOrder();
  void addDuplicateWarns();
  void remove_data();
  void remove();
  void dialogForm();
  void dialogTyping_data();
  void dialogTyping();
};

namespace {

using quillnest::Repository;

// The one URL that repositories() flags as builtin, and so the one that remove() expects to
// survive.
const QString builtinUrl = QStringLiteral("https://models.example.org/models.json");

// Keys the map by URL, so a repeated URL would collapse into one entry. The name is derived from
// the URL, so "a" gets the name "n:a" and a mix-up of the two columns shows in a comparison.
QSettingsMap repositories(const QStringList& urls) {
  QSettingsMap map;
  for(const QString& url : urls)
    map.insert(url, Repository{QStringLiteral("n:") + url, url, url == builtinUrl});
  return map;
}

// Reads one column from top to bottom using the default display role, which lets a test compare
// content and row order in one step.
QStringList column(const QAbstractItemModel& model, int column) {
  QStringList result;
  for(int r = 0; r < model.rowCount(); ++r)
    result << model.data(model.index(r, column)).toString();
  return result;
}

}  // namespace

void RepositoriesTest::loadAndData() {
  RepositoryTableModel model;
  // Watches the model's signals and structure during the changes below and reports any
  // inconsistency as a failure of the running test. It has to exist before load() to see that
  // change.
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
  QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  model.load(repositories({"c", "a", "b"}));
  QCOMPARE(column(model, 1), QStringList({"a", "b", "c"}));
  QCOMPARE(column(model, 0), QStringList({"n:a", "n:b", "n:c"}));
  // Loading into an empty model must not announce a removal, and the three rows must arrive as a
  // single insertion.
  QCOMPARE(removed.count(), 0);
  QCOMPARE(inserted.count(), 1);
  QCOMPARE(model.columnCount(), 2);
  QVERIFY(!model.data(model.index(0, 0), Qt::EditRole).isValid());
  QVERIFY(!model.data(QModelIndex()).isValid());
  QVERIFY(!(model.flags(model.index(0, 0)) & Qt::ItemIsEditable));
  // Loading an empty map clears the three rows with one removal. The insertion count stays at 1
  // because there is nothing to insert.
  model.load(QSettingsMap());
  QCOMPARE(model.rowCount(), 0);
  QCOMPARE(removed.count(), 1);
  QCOMPARE(inserted.count(), 1);
}

void RepositoriesTest::headers() {
  RepositoryTableModel model;
  QCOMPARE(model.headerData(0, Qt::Horizontal).toString(), QStringLiteral("Name"));
  QCOMPARE(model.headerData(1, Qt::Horizontal).toString(), QStringLiteral("Repository"));
  QVERIFY(!model.headerData(0, Qt::Vertical).isValid());
  QVERIFY(!model.headerData(0, Qt::Horizontal, Qt::ToolTipRole).isValid());
  // Valid sections are 0 and 1, so section 2 is just past the end.
  QVERIFY(!model.headerData(2, Qt::Horizontal).isValid());
}

// The model starts with "k" in row 0 and "x" in row 1, so "a" lands in row 0, "m" in row 1 between
// them, and "z" in row 2.
void RepositoriesTest::addKeepsUrlOrder_data() {
  QTest::addColumn<QString>("url");
  QTest::addColumn<int>("row");
  QTest::newRow("first") << "a" << 0;
  QTest::newRow("middle") << "m" << 1;
  QTest::newRow("last") << "z" << 2;
}

void RepositoriesTest::addKeepsUrlOrder() {
  QFETCH(QString, url);
  QFETCH(int, row);
  RepositoryTableModel model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
  model.load(repositories({"k", "x"}));
  QTableView view;
  view.setModel(&model);
  view.setSelectionBehavior(QAbstractItemView::SelectRows);
  // Selected before the insertion so that the selection has to follow its row: adding "a" or "m"
  // moves "x" from row 1 to row 2, while "z" leaves it in place.
  view.selectRow(1);  // "x"
  QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
  model.addRepository(QStringLiteral("new"), url);
  QCOMPARE(inserted.count(), 1);
  // Argument 1 of rowsInserted is the first new row; argument 0 is the parent index.
  QCOMPARE(inserted.at(0).at(1).toInt(), row);
  QCOMPARE(model.data(model.index(row, 1)).toString(), url);
  QCOMPARE(model.data(model.index(row, 0)).toString(), QStringLiteral("new"));
  QVERIFY(!model.repositories().value(url).builtin);
  // The selection still names the repository it named before.
  const QModelIndexList selected = view.selectionModel()->selectedRows(1);
  QCOMPARE(selected.size(), 1);
  QCOMPARE(selected.at(0).data().toString(), QStringLiteral("x"));
}

void RepositoriesTest::addDuplicateWarns() {
  RepositoryTableModel model;
  model.load(repositories({"a"}));
  QSignalSpy warnings(&model, &RepositoryTableModel::warning);
  model.addRepository(QStringLiteral("other name"), QStringLiteral("a"));
  QCOMPARE(warnings.count(), 1);
  QCOMPARE(warnings.at(0).at(0).toString(), QStringLiteral("This repository is already in the list."));
  // The rejected add must also leave the existing entry alone: its name stays "n:a" and does not
  // become "other name".
  QCOMPARE(model.repositories(), repositories({"a"}));
}

void RepositoriesTest::remove_data() {
  QTest::addColumn<QStringList>("urls");
  QTest::addColumn<QList<int>>("rows");
  QTest::addColumn<QStringList>("left");
  QTest::addColumn<int>("warnings");
  // Counts rowsRemoved signals, not rows, so a contiguous run counts once.
  QTest::addColumn<int>("removals");
  const QStringList four{"a", "b", "c", "d"};
  QTest::newRow("rows 0 and 2 of four") << four << QList<int>{0, 2} << QStringList{"b", "d"} << 0 << 2;
  // Rows are given in descending order to show that the order of selection does not matter: 2 and
  // 1 still form one run, leaving "a" and "d" after a single signal.
  QTest::newRow("adjacent rows go in one run") << four << QList<int>{2, 1} << QStringList{"a", "d"} << 0 << 1;
  // "a" sorts before the builtin URL, so it is row 0 and gets removed, while row 1 stays and
  // causes the one warning.
  QTest::newRow("builtin and another") << QStringList{"a", builtinUrl} << QList<int>{0, 1} << QStringList{builtinUrl}
                                       << 1 << 1;
  QTest::newRow("only builtin") << QStringList{builtinUrl} << QList<int>{0} << QStringList{builtinUrl} << 1 << 0;
  QTest::newRow("nothing selected") << four << QList<int>{} << four << 0 << 0;
}

void RepositoriesTest::remove() {
  QFETCH(QStringList, urls);
  QFETCH(QList<int>, rows);
  QFETCH(QStringList, left);
  QFETCH(int, warnings);
  QFETCH(int, removals);
  RepositoryTableModel model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
  model.load(repositories(urls));
  QTableView view;
  view.setModel(&model);
  QModelIndexList indexes;
  for(int r : rows)
    indexes << model.index(r, 0);
  // Runs before the removal, while the row numbers still match the loaded list.
  for(int r : rows)
    QCOMPARE(model.canRemove(model.index(r, 0)), model.data(model.index(r, 1)).toString() != builtinUrl);
  QSignalSpy warned(&model, &RepositoryTableModel::warning);
  QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
  model.removeRepository(indexes);
  QCOMPARE(column(model, 1), left);
  QCOMPARE(warned.count(), warnings);
  for(const auto& w : warned)
    QCOMPARE(w.at(0).toString(), QStringLiteral("Unable to remove the builtin repository."));
  QCOMPARE(removed.count(), removals);
  QCOMPARE(column(*view.model(), 1), left);
}

void RepositoriesTest::dialogForm() {
  AddNewRepoDialog dialog;
  QCOMPARE(dialog.objectName(), QStringLiteral("AddNewRepoDialog"));
  QCOMPARE(dialog.windowTitle(), QStringLiteral("Add new model"));
  QCOMPARE(dialog.size(), QSize(706, 214));
  // QVERIFY2 leaves the test when a label is missing, so the label lookups below can be
  // dereferenced.
  for(const char* name : {"Description", "URLLbl", "NameLbl"})
    QVERIFY2(dialog.findChild<QLabel*>(name), name);
  QCOMPARE(dialog.findChild<QLabel*>("URLLbl")->text(), QStringLiteral("URL:"));
  QCOMPARE(dialog.findChild<QLabel*>("NameLbl")->text(), QStringLiteral("Name:"));
  QVERIFY(dialog.findChild<QLabel*>("Description")->wordWrap());
  QVERIFY(dialog.findChild<QLineEdit*>("URLLine")->toolTip().contains("model.json"));
  auto* buttons = dialog.findChild<QDialogButtonBox*>("buttonBox");
  QCOMPARE(buttons->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
}

void RepositoriesTest::dialogTyping_data() {
  QTest::addColumn<int>("key");
  QTest::addColumn<int>("result");
  QTest::newRow("Enter accepts") << int(Qt::Key_Return) << int(QDialog::Accepted);
  QTest::newRow("Escape rejects") << int(Qt::Key_Escape) << int(QDialog::Rejected);
}

void RepositoriesTest::dialogTyping() {
  QFETCH(int, key);
  QFETCH(int, result);
  AddNewRepoDialog dialog;
  // Neither Accepted (1) nor Rejected (0), so it cannot pass for a real result.
  int outcome = -1;
  // Registered before exec(), which blocks until the dialog closes; the lambda does its typing
  // while that call is still running.
  qn::test::whenModalOpens([&](QWidget* modal) {
    QCOMPARE(modal, &dialog);
    QVERIFY(qn::test::showActive(modal));
    QVERIFY(QApplication::focusWidget());
    // Tab walks from the name to the URL.
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("Mine"));
    // The focus widget is looked up again for each step because Tab moves the focus to another
    // field.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("https://m.example.org/model.json"));
    // The screenshot has to come before the final key, which closes the dialog, and is taken for
    // the Enter case only.
    if(key == Qt::Key_Return)
      QVERIFY(qn::test::saveScreenshot(&dialog, QStringLiteral("add-repository-dialog")));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
  });
  outcome = dialog.exec();
  QCOMPARE(outcome, result);
  // Checked for both keys: the typed text stays readable after the dialog closes, even when it was
  // rejected.
  QCOMPARE(dialog.name(), QStringLiteral("Mine"));
  QCOMPARE(dialog.url(), QStringLiteral("https://m.example.org/model.json"));
}

// Supplies main() with the application object that widgets need. The moc include after it is
// required because the Q_OBJECT class is defined in a source file, not a header.
QTEST_MAIN(RepositoriesTest)
#include "repositories_test.moc"
