#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QToolButton>

/// A tool button showing a colour swatch; a click opens the colour dialog and a chosen colour is
/// announced through colorSelected. GUI thread only.
class ColorWell : public QToolButton {
  Q_OBJECT
public:
  /// Shows the swatch of the (not yet valid) colour and opens the dialog on click.
  explicit ColorWell(QWidget* parent = nullptr);

  /// Stores the colour and shows it, without announcing it.
  void setColor(const QColor& color);
  /// The stored colour.
  QColor color() const { return color_; }

signals:
  void colorSelected(QColor color);

private slots:
  void openColorDialog();
  void updateColor(QColor color);
  void updateSwatch(QColor color);

private:
  QColor color_;
  QIcon icon_;
  QPixmap swatch_;

  Q_DISABLE_COPY(ColorWell)
};
