#include "src/Settings.h"

#include <QSettings>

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

QSettingsMap Settings::builtinRepositories() {
  const QString url = QStringLiteral(QN_BUILTIN_REPOSITORY);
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
