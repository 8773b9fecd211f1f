#pragma once

#include <QTableView>

class QFrame;
class QLineEdit;
class QPushButton;

/// A table view with a filter line that floats over its lower edge: Ctrl+F shows it, Escape or
/// its close button hides it, and filterTextChanged carries the filter in force. GUI thread only.
class FilterTableView : public QTableView {
  Q_OBJECT
public:
  /// Builds the hidden filter frame and its two shortcuts.
  explicit FilterTableView(QWidget* parent = nullptr);

signals:
  void filterTextChanged(QString text);

public slots:
  /// Shows the filter and focuses it; a text typed earlier is selected and applies again.
  void showFilterFrame();
  /// Hides the filter; when it holds text, announces the empty filter (the text is kept).
  void hideFilterFrame();

protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

private:
  void placeFilterFrame();

  QFrame* filterFrame;
  QLineEdit* filterEdit;
  QPushButton* filterCloseButton;

  Q_DISABLE_COPY(FilterTableView)
};
