/*
 * Builds one JSON manifest text for Firefox and one for the Chromium family from a shared base,
 * then walks a fixed table of five destinations and writes the matching text to each. Failures are
 * collected along the way, so one browser's missing folder does not keep the others from being
 * served. The exception is the configuration folder, whose failed creation ends the walk.
 */
#include "src/cli/NativeMsgManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStringList>
#include <QtDebug>
#include <algorithm>
#include <iterator>

#include "platform/atomic_file.h"
#include "platform/browser_manifest_folders.h"
#include "src/RunMode.h"

namespace {

const QString kHostName = QStringLiteral("quillnest");

// mkpath also creates missing parents, so a browser that has never made its manifest folder still
// gets one.
bool makeFolder(const QString& folder) {
  const QString absolute = QFileInfo(folder).absoluteFilePath();
  if(QDir(absolute).exists() || QDir().mkpath(absolute))
    return true;
  qCritical() << "Cannot create directory:" << absolute;
  return false;
}

// A manifest is replaced whole or not at all: a browser never finds a cut or empty one.
bool writeManifest(const QString& path, const QByteArray& text) {
  std::string reason;
  if(platform::writeFileAtomically(QFile::encodeName(path).toStdString(), text.toStdString(), reason))
    return true;
  qCritical() << "Cannot write manifest:" << path << QString::fromLocal8Bit(reason.c_str());
  return false;
}

QString fromLocal(const std::string& path) {
  return QString::fromStdString(path);
}

}  // namespace

NativeMsgManager::NativeMsgManager() : QObject(nullptr) {}

NativeMsgManager::~NativeMsgManager() = default;

bool NativeMsgManager::registerManifests(QSet<QString> clients, QStringList* unwritten) {
  // Sorted, so that the files do not change from one run to the next with the same set.
  QStringList ids(clients.begin(), clients.end());
  std::sort(ids.begin(), ids.end());

  // The executable's own path goes into the manifest, so the manifests must be written again after
  // the program has moved.
  const QJsonObject base{
      {"name", kHostName},
      {"description", "Fast and secure translation on your local machine, powered by tavrin and Osmera."},
      {"type", "stdio"},
      {"path", QCoreApplication::applicationFilePath()}};
  QJsonArray extensions, origins;
  for(const QString& id : ids) {
    // Ids that do not have the form of a Firefox extension id are left out of the Firefox list.
    if(firefoxExtensionIdPattern().match(id).hasMatch())
      extensions.append(id);
    origins.append(QStringLiteral("chrome-extension://%1/").arg(id));
  }
  QJsonObject firefox = base, chromium = base;
  firefox.insert("allowed_extensions", extensions);
  chromium.insert("allowed_origins", origins);
  const QByteArray firefoxText = QJsonDocument(firefox).toJson(QJsonDocument::Indented);
  const QByteArray chromiumText = QJsonDocument(chromium).toJson(QJsonDocument::Indented);

  // The browsers' folders take the place of the registry keys that point at the two files.
  const platform::BrowserManifestFolders browsers = platform::browserManifestFolders();
  const QString config = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
  struct Target {
    QString folder, file;
    const QByteArray* text;
    bool stopsAll;
  };
  // The order matters, because a stop reports the current entry and those after it. If the
  // configuration folder cannot be created at the first entry, all five count as unwritten and
  // nothing is written. `stopsAll` concerns creating the folder; a failed write there is recorded
  // and the walk goes on.
  const Target targets[] = {
      {config, QStringLiteral("%1-firefox.json").arg(kHostName), &firefoxText, true},
      {fromLocal(browsers.firefox), kHostName + ".json", &firefoxText, false},
      {config, QStringLiteral("%1-chromium.json").arg(kHostName), &chromiumText, true},
      {fromLocal(browsers.chrome), kHostName + ".json", &chromiumText, false},
      {fromLocal(browsers.chromium), kHostName + ".json", &chromiumText, false},
  };
  bool complete = true;
  // Records a failure for the result and, when the caller asked for it, for the list. Without a
  // folder there is no full path to give, so the bare file name is listed.
  auto notWritten = [&](const Target& target) {
    complete = false;
    if(unwritten)
      *unwritten << (target.folder.isEmpty() ? target.file : QDir(target.folder).absoluteFilePath(target.file));
  };
  for(std::size_t i = 0; i < std::size(targets); ++i) {
    const Target& target = targets[i];
    // Tested before makeFolder because Qt takes an empty path for the current directory, and the
    // manifest would land wherever the program was started.
    if(target.folder.isEmpty()) {
      qCritical() << "Cannot write manifest:" << target.file << "(no home folder)";
      notWritten(target);
      continue;
    }
    if(!makeFolder(target.folder)) {
      if(target.stopsAll) {
        for(std::size_t rest = i; rest < std::size(targets); ++rest)
          notWritten(targets[rest]);
        return false;
      }
      notWritten(target);
      continue;
    }
    if(!writeManifest(QDir(target.folder).absoluteFilePath(target.file), *target.text))
      notWritten(target);
  }
  return complete;
}
