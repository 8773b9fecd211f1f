#pragma once

#include <QDialog>
#include <QString>

#include <memory>

class QDialogButtonBox;
class QGridLayout;
class QLabel;
class QLineEdit;

/// The modal dialog in which the user types a new repository's name and URL; it checks nothing.
class AddNewRepoDialog : public QDialog {
  Q_OBJECT
public:
  /// Builds the form; run it with exec().
  explicit AddNewRepoDialog(QWidget* parent = nullptr);
  ~AddNewRepoDialog() override;

  /// The name typed.
  QString name() const;
  /// The URL typed.
  QString url() const;

private:
  struct Ui;
  std::unique_ptr<Ui> ui;

  Q_DISABLE_COPY(AddNewRepoDialog)
};
