/*
 * Exercises the settings layer against a real configuration file in the test folder: defaults,
 * when a write is stored and signalled, how typed values are read back, and what a failed save
 * leaves behind. The fixture empties the shared store before its tests, which then often write
 * through one Settings object and read through another or straight from the file. The stream test
 * works in memory only. The last two tests form a pair, in which one stores a map and starts this
 * same executable again so that the other can read it.
 */
#include "src/Settings.h"
#include "tests/app/app_environment.h"
#include "tests/support/full_disk.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QDataStream>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>

#include <QDir>

#include <unistd.h>

#include <iostream>
#include <memory>
#include <thread>

namespace {

// Each key repeats the url of its entry. The entries differ in the builtin flag, and one name
// holds quotes, so a lost flag or bad escaping shows up when maps are compared.
const QSettingsMap kWrittenMap{
    {"https://a.invalid/models.json", {"First", "https://a.invalid/models.json", false}},
    {"https://b.invalid/models.json", {"Second \"quoted\"", "https://b.invalid/models.json", true}},
};

class SettingsTest : public ::testing::Test {
protected:
  // The tests share one file, so values left by an earlier test would otherwise hide the defaults.
  void SetUp() override { Settings().store.clear(); }
};

TEST_F(SettingsTest, FreshStoreReadsTheDefaults) {
  Settings settings;
  EXPECT_TRUE(settings.translateImmediately.value());
  EXPECT_EQ(settings.translationModel.value(), QString());
  EXPECT_EQ(settings.cpuCores.value(), std::thread::hardware_concurrency());
  EXPECT_EQ(settings.workspace.value(), 128u);
  EXPECT_EQ(settings.split.value(), Qt::Vertical);
  EXPECT_FALSE(settings.showAlignment.value());
  EXPECT_EQ(settings.alignmentColor.value(), QColor(237, 212, 0));
  EXPECT_TRUE(settings.syncScrolling.value());
  EXPECT_TRUE(settings.windowGeometry.value().isEmpty());
  EXPECT_TRUE(settings.cacheTranslations.value());
  const QSettingsMap repositories = settings.repositories.value();
  // Fatal on failure, because first() below must not be called on an empty map.
  ASSERT_EQ(repositories.size(), 1);
  EXPECT_EQ(repositories.first().name, "Osmera");
  EXPECT_EQ(repositories.first().url, repositories.firstKey());
  EXPECT_TRUE(repositories.first().url.endsWith("/models.json"));
  EXPECT_TRUE(repositories.first().builtin);
  EXPECT_EQ(settings.nativeMessagingClients.value().size(), 2);
  // The store lives where the platform layer puts it.
  EXPECT_EQ(settings.store.fileName(), qn::test::configHome() + "/Quillnest/Quillnest.conf");
}

TEST_F(SettingsTest, WriteModes) {
  Settings settings;
  QSignalSpy spy(&settings.workspace, &Setting::valueChanged);
  // 128 is the default, so IfChanged compares with the value a reader would get, not with the
  // presence of the key: nothing is signalled and no key appears.
  settings.workspace.setValue(128, Setting::IfChanged);
  EXPECT_EQ(spy.count(), 0);
  EXPECT_FALSE(settings.store.contains("workspace"));
  // Always stores and signals even an equal value. The signal carries the key and the new value.
  settings.workspace.setValue(128, Setting::Always);
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy[0][0].toString(), "workspace");
  EXPECT_EQ(spy[0][1].toUInt(), 128u);
  settings.workspace.setValue(256, Setting::IfChanged);
  ASSERT_EQ(spy.count(), 2);
  EXPECT_EQ(Settings().workspace.value(), 256u);  // another object sees it through the store
}

TEST_F(SettingsTest, EqualClientSetIsNotRewritten) {
  Settings settings;
  settings.nativeMessagingClients.setValue({"a@b", "c@d", "e@f"});
  QSignalSpy spy(&settings.nativeMessagingClients, &Setting::valueChanged);
  // The same three members in another order make an equal set, so no signal follows.
  settings.nativeMessagingClients.setValue({"e@f", "a@b", "c@d"});
  EXPECT_EQ(spy.count(), 0);
  settings.nativeMessagingClients.setValue({"a@b"});
  EXPECT_EQ(spy.count(), 1);
  EXPECT_EQ(Settings().nativeMessagingClients.value(), QSet<QString>{"a@b"});
}

TEST_F(SettingsTest, RepositoryMapEqualityGoesEntryByEntry) {
  Settings settings;
  settings.repositories.setValue(kWrittenMap);
  QSignalSpy spy(&settings.repositories, &Setting::valueChanged);
  settings.repositories.setValue(kWrittenMap);
  EXPECT_EQ(spy.count(), 0);
  QSettingsMap changed = kWrittenMap;
  // The first entry had builtin false. Flipping it leaves the size and the keys alone, so only a
  // comparison of the entries themselves can notice the change.
  changed.first().builtin = true;
  settings.repositories.setValue(changed);
  EXPECT_EQ(spy.count(), 1);
  EXPECT_EQ(settings.repositories.value(), changed);
}

TEST_F(SettingsTest, TypedValuesSurviveTheStore) {
  {
    // The block destroys this writer before the file is opened, so the checks below cannot lean on
    // values held in the object.
    Settings settings;
    settings.split.setValue(Qt::Horizontal);
    settings.alignmentColor.setValue(QColor(1, 2, 3, 4));
    // The explicit length is needed because the first byte is zero; without it the array would be
    // empty.
    settings.windowGeometry.setValue(QByteArray("\x00\x01\xff", 3));
  }
  // The file itself holds the orientation (a later process reads only the file).
  QFile conf(qn::test::configHome() + "/Quillnest/Quillnest.conf");
  ASSERT_TRUE(conf.open(QIODevice::ReadOnly));
  // Qt::Horizontal has the value 1, and it differs from the vertical default, so a lost write
  // would show.
  EXPECT_TRUE(conf.readAll().contains("split=1"));
  Settings settings;
  EXPECT_EQ(settings.split.value(), Qt::Horizontal);
  EXPECT_EQ(settings.alignmentColor.value(), QColor(1, 2, 3, 4));
  EXPECT_EQ(settings.windowGeometry.value(), QByteArray("\x00\x01\xff", 3));
}

TEST_F(SettingsTest, TextInCpuCoresGivesOneWorker) {
  Settings settings;
  // Goes straight to the store, since the typed setting takes only numbers.
  settings.store.setValue("cpu_cores", "many");
  EXPECT_EQ(settings.cpuCores.value(), 0u);  // a failed conversion is the zero value, not the default
  EXPECT_EQ(settings.engineSettings().cpu_threads, 1u);
  // A stored zero ends the same way as unreadable text: engineSettings() raises it to one thread,
  // while 3 below passes through unchanged.
  settings.store.setValue("cpu_cores", 0);
  EXPECT_EQ(settings.engineSettings().cpu_threads, 1u);
  settings.cpuCores.setValue(3);
  settings.workspace.setValue(64);
  settings.cacheTranslations.setValue(false);
  const EngineSettings engine = settings.engineSettings();
  EXPECT_EQ(engine.cpu_threads, 3u);
  EXPECT_EQ(engine.workspace, 64u);
  EXPECT_FALSE(engine.cacheTranslations);
}

TEST(RepositoryStream, RoundTripAndBuiltinTexts) {
  QByteArray bytes;
  {
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << kWrittenMap;
  }
  QSettingsMap back;
  QDataStream in(bytes);
  in >> back;
  EXPECT_EQ(back, kWrittenMap);

  struct Case {
    const char* text;
    bool builtin;
  };
  for(const Case& c : {Case{"true", true}, Case{"false", false}, Case{"FALSE", false}, Case{"", false},
                       Case{"0", false}, Case{"yes", true}, Case{"1", true}}) {
    QByteArray record;
    {
      QDataStream out(&record, QIODevice::WriteOnly);
      // Builds by hand the layout the reader expects: name, url, then the flag as text. Empty
      // text, "0" and "false" in either case give false; other words, such as "yes", give true.
      out << QString("n") << QString("u") << QString::fromLatin1(c.text);
    }
    quillnest::Repository repository;
    QDataStream recordIn(record);
    recordIn >> repository;
    EXPECT_EQ(repository.name, "n");
    EXPECT_EQ(repository.url, "u");
    EXPECT_EQ(repository.builtin, c.builtin) << "builtin text '" << c.text << "'";
  }
}

QByteArray readConf() {
  QFile conf(qn::test::configHome() + "/Quillnest/Quillnest.conf");
  // The marker keeps a missing file distinct from an empty one when two readings are compared.
  return conf.open(QIODevice::ReadOnly) ? conf.readAll() : QByteArray("<missing>");
}

// A store that cannot be written whole keeps the file as it was, and the write says it failed:
// on a disk that fills up (a full tmpfs; writes failing at the size limit) and on a read-only
// file.
TEST_F(SettingsTest, FailedSaveKeepsTheStoredSettings) {
  // The values also feed the write below, which tries 512, 513 and 514, all different from the
  // default of 128.
  enum Fault { FullTmpfs, SizeLimit, ReadOnly };
  const QString folder = qn::test::configHome() + "/Quillnest";
  for(Fault fault : {FullTmpfs, SizeLimit, ReadOnly}) {
    SCOPED_TRACE(fault);
    // Declared at loop level so that it outlives both Settings blocks and the final checks of the
    // folder.
    std::unique_ptr<qn::test::SmallTmpfs> disk;
    if(fault == FullTmpfs) {
      disk = std::make_unique<qn::test::SmallTmpfs>(folder.toStdString());
      if(!disk->mounted()) {
        std::cout << "[ SKIPPED  ] full tmpfs: " << disk->why() << "\n";
        // Moves on to the next fault; GTEST_SKIP would end the whole test.
        continue;
      }
    }
    {
      Settings settings;
      settings.store.clear();
      // Larger than a page, so that the lock file fits in the space left and the settings do not.
      ASSERT_TRUE(settings.windowGeometry.setValue(QByteArray(6000, 'g')));
      ASSERT_TRUE(settings.cpuCores.setValue(3));
      ASSERT_TRUE(settings.repositories.setValue(kWrittenMap));
    }
    const QByteArray before = readConf();
    // Proves that the baseline reached the file. Otherwise two "<missing>" readings would compare
    // equal at the end.
    ASSERT_TRUE(before.contains("cpu_cores=3"));
    std::unique_ptr<qn::test::FileSizeLimit> limit;
    std::unique_ptr<qn::test::ReadOnlyFile> readOnly;
    if(fault == FullTmpfs) {
      ASSERT_TRUE(disk->fill(static_cast<unsigned long>(::sysconf(_SC_PAGESIZE))));
    }
    // The geometry alone takes 6000 bytes, so rewriting the whole file must pass the limit of
    // 4096. The limit comes after the baseline, which could not be saved under it.
    if(fault == SizeLimit)
      limit = std::make_unique<qn::test::FileSizeLimit>(4096);
    if(fault == ReadOnly) {
      readOnly = std::make_unique<qn::test::ReadOnlyFile>((folder + "/Quillnest.conf").toStdString());
      if(!readOnly->active()) {
        std::cout << "[ SKIPPED  ] read-only file: " << readOnly->why() << "\n";
        continue;
      }
    }
    {
      Settings settings;
      EXPECT_FALSE(settings.workspace.setValue(512 + fault));
      // A read-only file is reported as not writable at all, the other two faults as an incomplete
      // write. Only the start of the message is compared, so further detail may follow.
      const QString expected = fault == ReadOnly ? "the settings file %1 cannot be written"
                                                 : "the settings file %1 could not be written whole";
      EXPECT_TRUE(settings.workspace.writeError().startsWith(expected.arg(folder + "/Quillnest.conf")))
          << settings.workspace.writeError().toStdString();
    }
    // Lifts the faults before the file is read again; resetting an empty pointer does nothing. The
    // small disk stays, because the file is on it.
    limit.reset();
    readOnly.reset();
    EXPECT_EQ(readConf(), before);
    // Hidden files are listed too, so that a leftover lock or temporary file is noticed.
    QStringList left = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    left.removeAll(".fill");
    EXPECT_EQ(left, QStringList{"Quillnest.conf"});
  }
}

// Run by the test below in a second process that shares this one's folders.
TEST(SettingsChild, ReadsTheMapWrittenByTheParent) {
  // The parent sets this variable. A plain TEST is used because the fixture would clear the store
  // and erase the map before it is read.
  if(!qEnvironmentVariableIsSet("QN_TEST_PARENT_ROOT"))
    GTEST_SKIP() << "runs only as the child of MapWrittenByOneProcessIsReadByAnother";
  EXPECT_EQ(Settings().repositories.value(), kWrittenMap);
}

TEST_F(SettingsTest, MapWrittenByOneProcessIsReadByAnother) {
  {
    Settings settings;
    settings.repositories.setValue(kWrittenMap);
  }
  // Stored as a serialised variant that names its type.
  QFile conf(qn::test::configHome() + "/Quillnest/Quillnest.conf");
  ASSERT_TRUE(conf.open(QIODevice::ReadOnly));
  EXPECT_TRUE(conf.readAll().contains("QSettingsMap"));

  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Both enables the child's test and hands it the root folder of this process.
  env.insert("QN_TEST_PARENT_ROOT", qn::test::testRoot());
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::ForwardedChannels);
  child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=SettingsChild.*"});
  // Waits up to two minutes, and is also false if the child never started.
  ASSERT_TRUE(child.waitForFinished(120000));
  // The exit code means something only after a normal exit, so the status is checked as well.
  EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(child.exitCode(), 0);
}

}  // namespace
