/*
 * Builds a two-field form for a repository's name and URL, and hands back the text typed into it.
 * The constructor creates the widget struct and runs setupUi once, which makes and lays out the
 * widgets, fills in their texts through retranslateUi and wires the button box to accept and
 * reject. The accessors read the line edits directly and do not know how the dialog ended, so a
 * caller has to look at the result of exec() before using them.
 */
#include "src/AddNewRepoDialog.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>

/// The form's widgets; all of them are children of the dialog.
struct AddNewRepoDialog::Ui {
  QGridLayout* gridLayout;
  QLabel* Description;
  QDialogButtonBox* buttonBox;
  QLabel* URLLbl;
  QLabel* NameLbl;
  QLineEdit* nameLine;
  QLineEdit* URLLine;

  // Run once per dialog: Qt does not install a second layout on a widget that already has one.
  void setupUi(QDialog* dialog) {
    if(dialog->objectName().isEmpty())
      dialog->setObjectName(QStringLiteral("AddNewRepoDialog"));
    dialog->resize(706, 214);
    gridLayout = new QGridLayout(dialog);
    gridLayout->setObjectName(QStringLiteral("gridLayout"));
    Description = new QLabel(dialog);
    Description->setObjectName(QStringLiteral("Description"));
    Description->setWordWrap(true);
    // The numbers are row, column, row span and column span: the description covers both columns
    // of row 0, above the name, URL and button rows.
    gridLayout->addWidget(Description, 0, 0, 1, 2);
    buttonBox = new QDialogButtonBox(dialog);
    buttonBox->setObjectName(QStringLiteral("buttonBox"));
    buttonBox->setOrientation(Qt::Horizontal);
    buttonBox->setStandardButtons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    gridLayout->addWidget(buttonBox, 3, 1, 1, 1);
    URLLbl = new QLabel(dialog);
    URLLbl->setObjectName(QStringLiteral("URLLbl"));
    gridLayout->addWidget(URLLbl, 2, 0, 1, 1);
    NameLbl = new QLabel(dialog);
    NameLbl->setObjectName(QStringLiteral("NameLbl"));
    gridLayout->addWidget(NameLbl, 1, 0, 1, 1);
    nameLine = new QLineEdit(dialog);
    nameLine->setObjectName(QStringLiteral("nameLine"));
    gridLayout->addWidget(nameLine, 1, 1, 1, 1);
    URLLine = new QLineEdit(dialog);
    URLLine->setObjectName(QStringLiteral("URLLine"));
    gridLayout->addWidget(URLLine, 2, 1, 1, 1);

    // The fields come first for the keyboard, though the buttons were built before them.
    QWidget::setTabOrder(nameLine, URLLine);
    QWidget::setTabOrder(URLLine, buttonBox);
    nameLine->setFocus();

    // Comes after all the widgets exist, because it dereferences their pointers.
    retranslateUi(dialog);
    QObject::connect(buttonBox, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttonBox, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    // Matches slots to widgets by object name, so the names must be set by this point.
    QMetaObject::connectSlotsByName(dialog);
  }

  // Creates nothing, so it can be run again after a change of language.
  void retranslateUi(QDialog* dialog) {
    dialog->setWindowTitle(AddNewRepoDialog::tr("Add new model"));
    Description->setText(AddNewRepoDialog::tr(
        "<html><head/><body><p>Enter the name and URL to the external repository's models.json.</p><p>The new "
        "models will appear in the language selection drop-down.</p></body></html>"));
    URLLbl->setText(AddNewRepoDialog::tr("URL:"));
    NameLbl->setText(AddNewRepoDialog::tr("Name:"));
    nameLine->setToolTip(
        AddNewRepoDialog::tr("<html><head/><body><p>Enter the name to use for the new repository.</p></body></html>"));
    URLLine->setToolTip(AddNewRepoDialog::tr(
        "<html><head/><body><p>Enter the URL to the new repository.<br/>It usually has the format "
        "<span style=\" font-style:italic;\">https://models.example.org/model.json</span></p></body></html>"));
  }
};

AddNewRepoDialog::AddNewRepoDialog(QWidget* parent) : QDialog(parent), ui(std::make_unique<Ui>()) {
  ui->setupUi(this);
}

// Defined here, where Ui is complete, because unique_ptr must see the whole type to delete it.
AddNewRepoDialog::~AddNewRepoDialog() = default;

QString AddNewRepoDialog::name() const {
  return ui->nameLine->text();
}

QString AddNewRepoDialog::url() const {
  return ui->URLLine->text();
}
