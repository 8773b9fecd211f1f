#pragma once

#include <QString>
#include <QStringList>

#include <ostream>

/// Readable texts in test failures.
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList& list, std::ostream* os) {
  *os << list.join(", ").toStdString();
}

namespace qn::test {

/// The folder holding the three below; a child test process started with QN_TEST_PARENT_ROOT set
/// to it shares them.
QString testRoot();
/// The fresh folders this test process got: settings, data (the model folder's parent) and home.
QString configHome();
QString dataHome();
/// The model folder inside the data folder.
QString modelFolder();

/// Writes a model directory `name` under `parent` with a model_info.json of that short name.
QString writeModelDir(const QString& parent, const QString& name, const QString& shortName,
                      const QString& extraJson = QString());

}  // namespace qn::test
