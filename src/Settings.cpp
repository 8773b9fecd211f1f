#include "src/Settings.h"

#include "platform/atomic_file.h"
#include "platform/temporary_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QUrl>

#include <algorithm>
#include <thread>

namespace quillnest {

bool operator==(const Repository& a, const Repository& b) {
  return a.name == b.name && a.url == b.url && a.builtin == b.builtin;
}

QDataStream& operator<<(QDataStream& out, const Repository& repository) {
  return out << repository.name << repository.url << QVariant(repository.builtin).toString();
}

QDataStream& operator>>(QDataStream& in, Repository& repository) {
  QString builtin;
  in >> repository.name >> repository.url >> builtin;
  repository.builtin = QVariant(builtin).toBool();
  return in;
}

}  // namespace quillnest

namespace {

bool plainKey(const QString& key) {
  if(key.isEmpty())
    return false;
  for(QChar c : key)
    if(!(c.isLetterOrNumber() && c.unicode() < 128) && c != '_' && c != '-' && c != '.')
      return false;
  return true;
}

// Whether the file holds every key of the store, one line each, as the store's format writes them
// (the keys of a group as their last part under the group's header): a file the disk cut short
// or left empty does not.
bool holdsEveryKey(const QSettings& store, const QByteArray& text) {
  const QStringList keys = store.allKeys();
  if(keys.isEmpty())
    return true;
  if(text.isEmpty() || !text.endsWith('\n'))
    return false;
  for(const QString& key : keys) {
    const QString line = key.section('/', -1);
    // Keys the format escapes are not looked for; the file's end and the others still are.
    if(!plainKey(line))
      continue;
    if(!text.contains("\n" + line.toLatin1() + "=") && !text.startsWith(line.toLatin1() + "="))
      return false;
  }
  return true;
}

}  // namespace

bool saveSettingsStore(QSettings& store, QString* reason) {
  // The store replaces its file with one it wrote beside it, and on a full disk that file can be
  // empty or cut while the store reports success. The old file is kept under a second name, so
  // that it can take its place again, without needing any space, when the new one is not whole.
  const QString fileName = store.fileName();
  const std::string file = QFile::encodeName(fileName).toStdString();
  const std::string aside = file + ".previous";
  platform::removeFile(aside);  // left by a save that was interrupted
  const bool kept = platform::linkFile(file, aside) == 0;
  store.sync();
  bool saved = store.status() == QSettings::NoError;
  QString why;
  if(!saved) {
    why = QStringLiteral("the settings file %1 cannot be written").arg(fileName);
  } else {
    QFile written(fileName);
    const bool readable = written.open(QIODevice::ReadOnly);
    if(!(readable ? holdsEveryKey(store, written.readAll()) : store.allKeys().isEmpty())) {
      saved = false;
      why = QStringLiteral("the settings file %1 could not be written whole (is the disk full?)").arg(fileName);
      // The old file comes back; without one, the cut file goes, so that no part of it is read.
      if(!(kept && platform::renameFile(aside, file) == 0))
        platform::removeFile(file);
    }
  }
  if(kept)
    platform::removeFile(aside);
  if(!saved && reason)
    *reason = why;
  return saved;
}

void registerSettingsTypes() {
  static const bool registered = [] {
    qRegisterMetaType<quillnest::Repository>("quillnest::Repository");
    qRegisterMetaTypeStreamOperators<quillnest::Repository>("quillnest::Repository");
    qRegisterMetaType<QSettingsMap>("QSettingsMap");
    qRegisterMetaType<QSettingsMap>("QMap<QString,quillnest::Repository>");
    qRegisterMetaTypeStreamOperators<QSettingsMap>("QSettingsMap");
    // The allowed clients are stored as a serialised set, which needs the set's stream operators.
    qRegisterMetaTypeStreamOperators<QSet<QString>>("QSet<QString>");
    return true;
  }();
  (void)registered;
}

QString Settings::builtinRepositoryUrl() {
  const QString configured = QStringLiteral(QN_BUILTIN_REPOSITORY);
  if(!configured.isEmpty())
    return configured;
  const QString list = QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/")
                                       + QStringLiteral(QN_REPOSITORY_FROM_PROGRAM) + QStringLiteral("/models.json"));
  return QUrl::fromLocalFile(list).toString();
}

QSettingsMap Settings::builtinRepositories() {
  const QString url = builtinRepositoryUrl();
  return QSettingsMap{{url, quillnest::Repository{QStringLiteral("Osmera"), url, true}}};
}

QSet<QString> Settings::builtinClients() {
  return QSet<QString>{QStringLiteral(QN_BUILTIN_CLIENT_1), QStringLiteral(QN_BUILTIN_CLIENT_2)};
}

Settings::Settings(QObject* parent)
    : QObject(parent),
      store(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Quillnest"), QStringLiteral("Quillnest")),
      translateImmediately(&store, QStringLiteral("translate_immediately"), true),
      translationModel(&store, QStringLiteral("translation_model"), QString()),
      cpuCores(&store, QStringLiteral("cpu_cores"), std::thread::hardware_concurrency()),
      workspace(&store, QStringLiteral("workspace"), 128u),
      split(&store, QStringLiteral("split"), Qt::Vertical),
      showAlignment(&store, QStringLiteral("show_alignment"), false),
      alignmentColor(&store, QStringLiteral("alignment_color"), QColor(237, 212, 0, 255)),
      syncScrolling(&store, QStringLiteral("sync_scrolling"), true),
      windowGeometry(&store, QStringLiteral("window_geometry"), QByteArray()),
      cacheTranslations(&store, QStringLiteral("cache_translations"), true),
      repositories(&store, QStringLiteral("newrepos"), builtinRepositories()),
      nativeMessagingClients(&store, QStringLiteral("native_messaging_clients"), builtinClients()) {
  registerSettingsTypes();
}

EngineSettings Settings::engineSettings() const {
  EngineSettings result;
  result.cpu_threads = std::max(1u, cpuCores.value());
  result.workspace = workspace.value();
  result.cacheTranslations = cacheTranslations.value();
  return result;
}
