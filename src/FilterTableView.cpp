/*
 * Lays a filter line over the bottom of a table view and reports its text through
 * filterTextChanged; the filtering itself is left to whoever connects to that signal. Typing,
 * showing and hiding the line all report through it. The frame sits in no layout of the view, so
 * its place is worked out again whenever it is shown and at each resize and paint.
 */
#include "src/FilterTableView.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QStyle>

FilterTableView::FilterTableView(QWidget* parent)
    : QTableView(parent),
      filterFrame(new QFrame(this)),
      filterEdit(new QLineEdit(filterFrame)),
      filterCloseButton(new QPushButton(filterFrame)) {
  filterFrame->setFrameShape(QFrame::Box);
  filterFrame->setAutoFillBackground(true);
  filterFrame->setObjectName(QStringLiteral("filterFrame"));
  filterEdit->setObjectName(QStringLiteral("filterEdit"));
  filterCloseButton->setObjectName(QStringLiteral("filterCloseButton"));

  connect(filterEdit, &QLineEdit::textChanged, this, &FilterTableView::filterTextChanged);
  filterCloseButton->setIcon(style()->standardIcon(QStyle::SP_DialogCloseButton));
  connect(filterCloseButton, &QPushButton::clicked, this, &FilterTableView::hideFilterFrame);

  auto* layout = new QHBoxLayout(filterFrame);
  layout->setContentsMargins(2, 2, 2, 2);
  layout->addWidget(filterEdit, 1);
  layout->addWidget(filterCloseButton, 0);

  auto* find = new QShortcut(QKeySequence::Find, this);
  find->setContext(Qt::WindowShortcut);
  connect(find, &QShortcut::activated, this, &FilterTableView::showFilterFrame);
  // Parented to the frame, so it is active only while the filter is shown.
  auto* cancel = new QShortcut(QKeySequence::Cancel, filterFrame);
  cancel->setContext(Qt::WindowShortcut);
  connect(cancel, &QShortcut::activated, this, &FilterTableView::hideFilterFrame);

  filterFrame->hide();
}

void FilterTableView::showFilterFrame() {
  placeFilterFrame();
  filterFrame->show();
  filterFrame->raise();
  filterEdit->setFocus(Qt::PopupFocusReason);
  // Hiding announced an empty filter but kept the text, and showing the line again fires no
  // textChanged, so the kept text is announced by hand.
  if(!filterEdit->text().isEmpty()) {
    filterEdit->selectAll();
    emit filterTextChanged(filterEdit->text());
  }
}

void FilterTableView::hideFilterFrame() {
  filterFrame->hide();
  if(!filterEdit->text().isEmpty())
    emit filterTextChanged(QString());
}

void FilterTableView::paintEvent(QPaintEvent* event) {
  QTableView::paintEvent(event);
  placeFilterFrame();
}

void FilterTableView::resizeEvent(QResizeEvent* event) {
  QTableView::resizeEvent(event);
  placeFilterFrame();
}

void FilterTableView::placeFilterFrame() {
  // 8 pixels in from the left, right and bottom edges, as tall as the frame wants to be.
  const int s = filterFrame->sizeHint().height();
  // In a view 400 wide and 300 high with a frame 30 high, this gives x 8, y 262 and width 384.
  filterFrame->setGeometry(8, height() - s - 8, width() - 16, s);
}
