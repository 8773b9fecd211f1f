/*
 * Helpers for tests that drive real windows: they wait for a window to be exposed or active, save
 * its picture, answer modal dialogs from a timer and collect warnings. The recorder keeps its
 * messages and the handler it replaced in variables of this file, so one recorder may live at a
 * time, and its destructor puts the former handler back.
 */
#include "tests/gui/gui_support.h"

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace qn::test {

bool saveScreenshot(QWidget* widget, const QString& name) {
  QWidget* window = widget->window();
  window->raise();
  if(!QTest::qWaitForWindowExposed(window))
    return false;
  // Let pending layout and paint events land before the server is asked for the pixels.
  QTest::qWait(50);
  QScreen* screen = window->screen();
  if(!screen)
    return false;
  const QPixmap picture = screen->grabWindow(window->winId());
  QDir().mkpath(QStringLiteral(QN_GUI_ARTEFACTS));
  return picture.save(QStringLiteral(QN_GUI_ARTEFACTS "/%1.png").arg(name), "PNG");
}

bool showActive(QWidget* widget) {
  QWidget* window = widget->window();
  window->show();
  if(!QTest::qWaitForWindowExposed(window))
    return false;
  window->activateWindow();
  QApplication::setActiveWindow(window);
  return QTest::qWaitForWindowActive(window);
}

void whenModalOpens(std::function<void(QWidget*)> act) {
  auto* timer = new QTimer(qApp);
  timer->setInterval(10);
  // The callback is captured by value, because it runs after this function has returned.
  QObject::connect(timer, &QTimer::timeout, [timer, act]() {
    QWidget* modal = QApplication::activeModalWidget();
    if(!modal || !modal->isVisible())
      return;
    // Stopped before the callback, which may run an event loop of its own; a further tick would
    // call it again for the same dialog.
    timer->stop();
    timer->deleteLater();
    act(modal);
  });
  timer->start();
}

namespace {

QStringList recorded;
QtMessageHandler previous = nullptr;

void record(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if(type != QtDebugMsg && type != QtInfoMsg)
    recorded << message;
  // Passes the message on, so recorded warnings still reach the test's log.
  if(previous)
    previous(type, context, message);
}

}  // namespace

WarningRecorder::WarningRecorder() {
  recorded.clear();
  previous = qInstallMessageHandler(record);
}

WarningRecorder::~WarningRecorder() {
  qInstallMessageHandler(previous);
}

QString WarningRecorder::text() const {
  return recorded.join(QLatin1Char('\n'));
}

}  // namespace qn::test
