// The colour well and the filter table view, driven through their signals, slots and keys.
#include "src/ColorWell.h"
#include "src/FilterTableView.h"
#include "tests/gui/gui_support.h"

#include <QColorDialog>
#include <QFrame>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTest>

#include <functional>

// Each test builds its own widgets on the stack, so no state passes from one to the next. Slots
// that are not called directly are invoked by name through the meta-object.
class WidgetsTest : public QObject {
  Q_OBJECT
private slots:
  void colorWellSetColorIsSilent();
  void colorWellUpdateColor_data();
  void colorWellUpdateColor();
  void colorWellUpdateSwatchOnlyPaints();
  void colorWellDialog_data();
  void colorWellDialog();
  void filterEmissions();
  void filterKeys();
  void filterFramePlacement();
};

namespace {

// Reads the painted colour from the middle of the icon, away from any border. This checks what the
// user sees separately from what color() reports.
QColor swatchColour(const ColorWell& well) {
  return well.icon().pixmap(16, 16).toImage().pixelColor(8, 8);
}

QStringList texts(const QSignalSpy& spy) {
  QStringList result;
  for(const auto& arguments : spy)
    result << arguments.at(0).toString();
  return result;
}

}  // namespace

void WidgetsTest::colorWellSetColorIsSilent() {
  ColorWell well;
  QVERIFY(!well.color().isValid());
  QSignalSpy selected(&well, &ColorWell::colorSelected);
  // Setting a colour from code updates the value and the swatch but emits nothing, so loading a
  // stored colour cannot be taken for a choice by the user.
  well.setColor(QColor(237, 212, 0));
  QCOMPARE(well.color(), QColor(237, 212, 0));
  QCOMPARE(swatchColour(well), QColor(237, 212, 0));
  QCOMPARE(selected.count(), 0);
}

void WidgetsTest::colorWellUpdateColor_data() {
  QTest::addColumn<QColor>("offered");
  QTest::addColumn<QColor>("stored");
  QTest::addColumn<int>("emitted");
  QTest::newRow("valid") << QColor(10, 20, 30) << QColor(10, 20, 30) << 1;
  // The well starts out red, so an ignored offer shows as red in both the value and the swatch.
  QTest::newRow("invalid is ignored") << QColor() << QColor(Qt::red) << 0;
}

void WidgetsTest::colorWellUpdateColor() {
  QFETCH(QColor, offered);
  QFETCH(QColor, stored);
  QFETCH(int, emitted);
  ColorWell well;
  well.setColor(Qt::red);
  QSignalSpy selected(&well, &ColorWell::colorSelected);
  // Invoking by name also reaches slots that are not public.
  QVERIFY(QMetaObject::invokeMethod(&well, "updateColor", Q_ARG(QColor, offered)));
  QCOMPARE(well.color(), stored);
  QCOMPARE(swatchColour(well), stored);
  QCOMPARE(selected.count(), emitted);
  // Without a signal there is no first entry to read, so the argument is checked only when one is
  // expected.
  if(emitted)
    QCOMPARE(selected.at(0).at(0).value<QColor>(), stored);
}

void WidgetsTest::colorWellUpdateSwatchOnlyPaints() {
  ColorWell well;
  well.setColor(Qt::red);
  // Only the icon turns green; the stored colour stays red and must not be read back from the
  // swatch.
  QVERIFY(QMetaObject::invokeMethod(&well, "updateSwatch", Q_ARG(QColor, QColor(Qt::green))));
  QCOMPARE(swatchColour(well), QColor(Qt::green));
  QCOMPARE(well.color(), QColor(Qt::red));
}

void WidgetsTest::colorWellDialog_data() {
  QTest::addColumn<bool>("accept");
  QTest::addColumn<QColor>("expected");
  QTest::newRow("chosen") << true << QColor(1, 2, 3);
  QTest::newRow("cancelled") << false << QColor(Qt::red);
}

void WidgetsTest::colorWellDialog() {
  QFETCH(bool, accept);
  QFETCH(QColor, expected);
  ColorWell well;
  well.setColor(Qt::red);
  well.show();
  QVERIFY(QTest::qWaitForWindowExposed(&well));
  QSignalSpy selected(&well, &ColorWell::colorSelected);
  QColor seeded;
  // The lambda writes to locals of the test by reference, which is sound because it runs during
  // the click below.
  qn::test::whenModalOpens([&](QWidget* modal) {
    auto* dialog = qobject_cast<QColorDialog*>(modal);
    // Inside the lambda a failed QVERIFY leaves only the lambda, not the test. `seeded` then stays
    // invalid, and the comparison after the click fails too.
    QVERIFY(dialog);
    seeded = dialog->currentColor();
    if(accept) {
      dialog->setCurrentColor(QColor(1, 2, 3));
      dialog->accept();
    } else {
      dialog->reject();
    }
  });
  QTest::mouseClick(&well, Qt::LeftButton);
  // The dialog has to open on the well's present colour, not on a default.
  QCOMPARE(seeded, QColor(Qt::red));
  QCOMPARE(well.color(), expected);
  QCOMPARE(selected.count(), accept ? 1 : 0);
}

void WidgetsTest::filterEmissions() {
  FilterTableView view;
  auto* edit = view.findChild<QLineEdit*>();
  auto* frame = view.findChild<QFrame*>(QStringLiteral("filterFrame"));
  QVERIFY(edit && frame);
  QSignalSpy changes(&view, &FilterTableView::filterTextChanged);

  // One action with the filter texts it should emit, in order, and whether the frame is visible
  // afterwards. The steps build on each other, so their order matters.
  struct Step {
    const char* what;
    std::function<void()> act;
    QStringList emitted;
    bool shown;
  };
  // Typing "de" emits once per key: "d", then "de". Closing emits an empty text, which lifts the
  // filter, but the line edit keeps "de", so reopening emits "de" again. Opening with an empty
  // line emits nothing.
  const Step steps[] = {
      {"open empty", [&] { view.showFilterFrame(); }, {}, true},
      {"type", [&] { QTest::keyClicks(edit, QStringLiteral("de")); }, {"d", "de"}, true},
      {"close", [&] { view.hideFilterFrame(); }, {""}, false},
      {"reopen", [&] { view.showFilterFrame(); }, {"de"}, true},
      {"close by button", [&] { view.findChild<QPushButton*>()->click(); }, {""}, false},
  };
  // A child of a hidden window is not visible whatever its own state, so the view must be on
  // screen before the frame is checked.
  view.show();
  QVERIFY(QTest::qWaitForWindowExposed(&view));
  for(const Step& step : steps) {
    changes.clear();
    step.act();
    QVERIFY2(texts(changes) == step.emitted, step.what);
    QVERIFY2(frame->isVisible() == step.shown, step.what);
  }
  QCOMPARE(edit->text(), QStringLiteral("de"));
  view.showFilterFrame();
  // The kept text comes back selected, so the next key typed replaces it.
  QCOMPARE(edit->selectedText(), QStringLiteral("de"));
}

void WidgetsTest::filterKeys() {
  // Declared before the view, so that the view is destroyed first and does not outlive its model.
  QStandardItemModel model(3, 2);
  FilterTableView view;
  view.setModel(&model);
  QVERIFY(qn::test::showActive(&view));
  view.setFocus();
  auto* frame = view.findChild<QFrame*>(QStringLiteral("filterFrame"));
  auto* edit = view.findChild<QLineEdit*>();
  QSignalSpy changes(&view, &FilterTableView::filterTextChanged);

  QTest::keyClick(&view, Qt::Key_Escape);  // nothing to close
  QVERIFY(!frame->isVisible());
  QTest::keyClick(&view, Qt::Key_F, Qt::ControlModifier);
  QVERIFY(frame->isVisible());
  QVERIFY(edit->hasFocus());
  QTest::keyClicks(edit, QStringLiteral("x"));
  QTest::keyClick(edit, Qt::Key_Escape);
  QVERIFY(!frame->isVisible());
  // The first Escape and the opening with an empty line leave no trace here; only typing and
  // closing do.
  QCOMPARE(texts(changes), QStringList({"x", ""}));
}

void WidgetsTest::filterFramePlacement() {
  FilterTableView view;
  view.resize(300, 200);
  view.show();
  QVERIFY(QTest::qWaitForWindowExposed(&view));
  view.showFilterFrame();
  auto* frame = view.findChild<QFrame*>(QStringLiteral("filterFrame"));
  for(const QSize size : {QSize(300, 200), QSize(420, 260)}) {
    // The window system confirms the new size when it gets to it.
    view.resize(size);
    // The frame keeps 8 pixels from the left, right and bottom edges at its preferred height. With
    // a height of 30 in a 300 by 200 view it is placed at x 8, y 162, and is 284 wide.
    const int s = frame->sizeHint().height();
    QTRY_COMPARE(frame->geometry(), QRect(8, size.height() - s - 8, size.width() - 16, s));
  }
  QVERIFY(qn::test::saveScreenshot(&view, QStringLiteral("filter-table-view")));
}

QTEST_MAIN(WidgetsTest)
#include "widgets_test.moc"
