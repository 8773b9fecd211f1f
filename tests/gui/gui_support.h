#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace qn::test {

/// Writes a picture of the widget's window, as the X server shows it, to
/// test-artefacts/gui/<name>.png in the build tree; returns false when it could not.
bool saveScreenshot(QWidget* widget, const QString& name);

/// Shows the widget's window and makes it the active one, so that keys and shortcuts reach it
/// (Xvfb runs without a window manager); false when it did not become active.
bool showActive(QWidget* widget);

/// Runs `act` on the next modal dialog that opens (from the event loop, while the dialog runs),
/// polling until it appears; for the static dialogs of Qt that a slot opens and waits for.
void whenModalOpens(std::function<void(QWidget*)> act);

/// Installs a message handler that records every warning (and worse) while the object lives.
class WarningRecorder {
public:
  WarningRecorder();
  ~WarningRecorder();
  /// The warnings recorded so far, one per line.
  QString text() const;
};

}  // namespace qn::test
