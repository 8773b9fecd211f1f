#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include <cstdlib>

#include "tavrin/common/logging.h"

namespace qn::fuzz {

/// Once per process, as the program starts: engine checks that throw, fresh settings, data and
/// home folders in a temporary folder (removed at exit), the working directory inside it, and a
/// core application. Returns that folder. The working directory moves: give these targets their
/// corpus folders as absolute paths.
inline const QString& appFolders() {
  static QTemporaryDir root;
  static const QString path = [] {
    if(!root.isValid())
      std::abort();
    tavrin::enableThrowOnAbort();
    for(const char* name : {"config", "data", "home"})
      QDir(root.path()).mkpath(QString::fromLatin1(name));
    qputenv("XDG_CONFIG_HOME", (root.path() + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (root.path() + "/data").toUtf8());
    qputenv("HOME", (root.path() + "/home").toUtf8());
    QDir::setCurrent(root.path() + "/home");
    static int argc = 1;
    static char name[] = "fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return root.path();
  }();
  return path;
}

}  // namespace qn::fuzz
