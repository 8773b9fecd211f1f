#pragma once

#include <type_traits>

#include "src/EngineSettings.h"

#include <QColor>
#include <QDataStream>
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QSet>
#include <QSettings>
#include <QString>
#include <QVariant>

#include <cstdint>

namespace quillnest {

/// One model repository: a display name, the URL of its model list, and whether it is built in.
struct Repository {
  QString name;
  QString url;
  bool builtin = false;
};

bool operator==(const Repository& a, const Repository& b);
inline bool operator!=(const Repository& a, const Repository& b) {
  return !(a == b);
}

/// Writes name, url and builtin (as "true" or "false") as three strings.
QDataStream& operator<<(QDataStream& out, const Repository& repository);
/// Reads the three strings back; builtin is the third converted through QVariant to bool.
QDataStream& operator>>(QDataStream& in, Repository& repository);

}  // namespace quillnest

/// The stored repositories, keyed by their URL.
using QSettingsMap = QMap<QString, quillnest::Repository>;

Q_DECLARE_METATYPE(quillnest::Repository)
Q_DECLARE_METATYPE(QSettingsMap)

/// Registers the repository record, the repository map (under its own name and its alias) and
/// the client-id set with Qt's meta types and stream operators. Idempotent; call on one thread.
void registerSettingsTypes();

/// Writes the store's changes to its file and checks that the file holds them whole; false, with
/// the reason, when it could not be written (read-only) or was not written whole (a full disk),
/// in which case the file is left as it was before. Blocks; on the store's thread.
bool saveSettingsStore(QSettings& store, QString* reason = nullptr);

/// One persistent setting; announces every write through valueChanged. Lives on one thread.
class Setting : public QObject {
  Q_OBJECT
public:
  /// Always rewrites and announces even an unchanged value; IfChanged skips an equal value.
  enum WriteMode : std::int32_t { Always = 0, IfChanged = 1 };

  /// Why the last write could not be saved; empty when it was.
  const QString& writeError() const { return failure; }

signals:
  void valueChanged(QString name, QVariant value);

protected:
  void emitValueChanged(const QString& key, const QVariant& value) { emit valueChanged(key, value); }

  QString failure;
};

/// A typed setting over a key of a settings store it does not own; every read goes to the store.
template <class T>
class SettingImpl : public Setting {
public:
  /// Binds the setting to the store and key, with the value read when the store has none.
  SettingImpl(QSettings* settings, QString key, T defaultValue)
      : settings(settings), key(std::move(key)), defaultValue(stored(defaultValue)) {}

  /// The stored value; the default when the key is missing; T's zero value when the stored one
  /// does not convert to T.
  T value() const {
    QVariant v = settings->value(key, defaultValue);
    if constexpr(std::is_enum_v<T>) {
      bool ok = false;
      const int i = v.toInt(&ok);
      return ok ? static_cast<T>(i) : T();
    }
    if(v.userType() == qMetaTypeId<T>())
      return v.value<T>();
    if(v.convert(qMetaTypeId<T>()))
      return v.value<T>();
    return T();
  }

  /// Stores the value, saves the store and announces the value as read back from the store;
  /// with IfChanged an equal value changes nothing. False, with writeError(), when the store's
  /// file could not be saved; the file then keeps what it held.
  bool setValue(const T& v, WriteMode mode = IfChanged) {
    if(mode == IfChanged && v == value())
      return true;
    settings->setValue(key, stored(v));
    failure.clear();
    const bool saved = saveSettingsStore(*settings, &failure);
    emitValueChanged(key, std::is_enum_v<T> ? QVariant::fromValue(value()) : settings->value(key));
    return saved;
  }

private:
  // Enumerations are stored as their numbers: the store's file format cannot write enum variants,
  // and the value would be lost when the program ends.
  static QVariant stored(const T& v) {
    if constexpr(std::is_enum_v<T>)
      return QVariant(static_cast<int>(v));
    else
      return QVariant::fromValue(v);
  }

  QSettings* settings;
  QString key;
  QVariant defaultValue;
};

/// The application's persistent settings in the platform's native store (organisation and
/// application "Quillnest"). Caches nothing; belongs to the thread that built it.
class Settings : public QObject {
  Q_OBJECT
public:
  /// Opens the store and binds the twelve settings; reads nothing yet.
  explicit Settings(QObject* parent = nullptr);

  /// The engine settings of a model load; at least one thread, since a stored 0 or a text in
  /// "cpu_cores" would leave nothing translating.
  EngineSettings engineSettings() const;

  /// The URL of the built-in repository's list: the address the build was given, or else the
  /// list installed with the program, as a file: URL found from the program's folder. Needs the
  /// application object.
  static QString builtinRepositoryUrl();
  /// The built-in repository map: the one repository of the build.
  static QSettingsMap builtinRepositories();
  /// The browser extensions allowed by default (build settings).
  static QSet<QString> builtinClients();

  QSettings store;
  SettingImpl<bool> translateImmediately;
  SettingImpl<QString> translationModel;
  SettingImpl<unsigned int> cpuCores;
  SettingImpl<unsigned int> workspace;
  SettingImpl<Qt::Orientation> split;
  SettingImpl<bool> showAlignment;
  SettingImpl<QColor> alignmentColor;
  SettingImpl<bool> syncScrolling;
  SettingImpl<QByteArray> windowGeometry;
  SettingImpl<bool> cacheTranslations;
  SettingImpl<QSettingsMap> repositories;
  SettingImpl<QSet<QString>> nativeMessagingClients;

private:
  Q_DISABLE_COPY(Settings)
};
