/*
 * Paints the stored colour into a 16 by 16 icon and, on a click, lets the user replace it through
 * the colour dialog.
 */
#include "src/ColorWell.h"

#include <QColorDialog>

ColorWell::ColorWell(QWidget* parent) : QToolButton(parent), swatch_(16, 16) {
  updateSwatch(color_);
  connect(this, &QToolButton::clicked, this, &ColorWell::openColorDialog);
}

void ColorWell::setColor(const QColor& color) {
  color_ = color;
  updateSwatch(color_);
}

void ColorWell::openColorDialog() {
  updateColor(QColorDialog::getColor(color_, this, QString()));
}

void ColorWell::updateColor(QColor color) {
  // A cancelled dialog answers with an invalid colour: keep what was chosen before.
  if(!color.isValid())
    return;
  // Stored before the signal, so a receiver that calls color() already gets the new value.
  setColor(color);
  emit colorSelected(color_);
}

void ColorWell::updateSwatch(QColor color) {
  swatch_.fill(color);
  icon_ = QIcon(swatch_);
  setIcon(icon_);
}
