#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

/// Writes the browsers' native-messaging host manifests for a set of allowed clients. Holds no
/// state; runs on the caller's thread and needs the application object.
class NativeMsgManager : public QObject {
public:
  NativeMsgManager();
  ~NativeMsgManager() override;

  /// Writes the Firefox and the Chromium manifest into the application's configuration folder
  /// and into the folders where Firefox, Chrome and Chromium look for them. Returns false, after
  /// a critical log line, when a folder cannot be created or a file cannot be written (the
  /// configuration folder stops everything; the others are skipped one by one), else true.
  /// `unwritten`, when given, receives the paths of the manifests that were not written.
  bool registerManifests(QSet<QString> clients, QStringList* unwritten = nullptr);
};
