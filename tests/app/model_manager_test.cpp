/*
 * Checks how models are described, found on disk, merged with published lists and shown as table
 * rows. Tests on a plain Model cover ids, parsing, versions and the stored origin; the fixture's
 * tests write model folders first and then construct a ModelManager, which scans them as it
 * starts. That order matters: a folder written later is not part of the first scan. Signal spies
 * can only be attached after construction, so errors of the first scan are provoked a second time.
 * Where another program has to act, a second manager with its own Settings plays its part on the
 * same folders.
 */
#include "src/ModelManager.h"
#include "tests/app/app_environment.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSignalSpy>

#include <unistd.h>

namespace {

using qn::test::modelFolder;
using qn::test::writeModelDir;

// Malformed text gives an empty object here and no error, so a slip in a test's JSON shows up as
// missing keys.
QJsonObject json(const char* text) {
  return QJsonDocument::fromJson(text).object();
}

// Starts each test with an empty model folder and no folders in the working directory. Both places
// need it, because a manager lists models from either.
class ModelManagerTest : public ::testing::Test {
protected:
  void SetUp() override {
    QDir(modelFolder()).removeRecursively();
    QDir(qn::test::dataHome()).mkpath("Quillnest");
    // The working directory itself stays: the process keeps it.
    for(const QString& entry : QDir::current().entryList(QDir::AllEntries | QDir::NoDotAndDotDot))
      QDir(QDir::current().filePath(entry)).removeRecursively();
  }
  // Managers get a pointer to this object. As a member of the fixture it outlives the managers
  // local to a test body.
  Settings settings;
};

// The id is the short name followed by a hash of the repository address, built as hash * 31 +
// character from 0. No address therefore gives x0, "a" gives 97 and "ab" gives 97 * 31 + 98 =
// 3105.
TEST(ModelTest, IdHashesTheRepositoryUrl) {
  Model m;
  m.shortName = "x";
  EXPECT_EQ(m.id(), "x0");
  m.repositoryUrl = "a";
  EXPECT_EQ(m.id(), "x97");
  m.repositoryUrl = "ab";
  EXPECT_EQ(m.id(), QString("x%1").arg(97 * 31 + 98));
  // The hash wraps at 32 bits.
  m.repositoryUrl = QString(40, QChar('z'));
  // Unsigned and exactly 32 bits wide, so the overflow of the 40 steps below is defined and wraps
  // as the id must.
  std::uint32_t hash = 0;
  for(int i = 0; i < 40; ++i)
    hash = hash * 31u + 'z';
  EXPECT_EQ(m.id(), "x" + QString::number(hash));
}

// Tags missing from the description are taken from a short name of three parts: en-de-tiny gives
// en and de, while en-de gives neither. Tags that are given win over the name. A version that is
// absent reads as -1, one that is not a number as 0, and a url is demanded only of models that are
// not local.
TEST(ModelTest, ParseModelInfo) {
  struct Case {
    const char* json;
    bool local;
    const char* reason;  // null when it parses
    // Null when the model must have no source tags at all. For cases with a reason, the tags and
    // the version are not looked at.
    const char* srcTag;
    const char* trgTag;
    int version;
  };
  const Case cases[] = {
      {R"({"shortName": "en-de-tiny", "src": "English"})", true, nullptr, "en", "de", -1},
      {R"({"shortName": "en-de", "src": "English"})", true, nullptr, nullptr, "", -1},
      {R"({"shortName": "en--tiny", "src": "English"})", true, nullptr, "en", "", -1},
      {R"({"shortName": "en-de-tiny", "srcTags": {"xx": "X"}, "trgTag": "yy"})", true, nullptr, "xx", "yy", -1},
      {R"({"shortName": "a-b-c", "version": "3"})", true, nullptr, "a", "b", 0},
      {R"({"shortName": "a-b-c", "version": 3})", true, nullptr, "a", "b", 3},
      {R"({"shortName": "a-b-c", "version": 3})", false, "Model info is missing keys: url", nullptr, nullptr, 0},
      {R"({"modelName": "m"})", false, "Model info is missing keys: shortName url", nullptr, nullptr, 0},
      {R"({"shortName": 5})", true, "Model info is missing keys: shortName", nullptr, nullptr, 0},
  };
  for(const Case& c : cases) {
    SCOPED_TRACE(c.json);
    QString reason;
    const std::optional<Model> model = parseModelInfo(json(c.json), c.local, &reason);
    if(c.reason) {
      EXPECT_FALSE(model);
      EXPECT_EQ(reason, c.reason);
      // A refused description has no model to look into, so the checks below would dereference an
      // empty optional.
      continue;
    }
    ASSERT_TRUE(model);
    if(c.srcTag) {
      ASSERT_EQ(model->srcTags.size(), 1);
      EXPECT_TRUE(model->srcTags.contains(c.srcTag));
    } else {
      EXPECT_TRUE(model->srcTags.isEmpty());
    }
    EXPECT_EQ(model->trgTag, c.trgTag);
    // The one version key of the JSON lands in a different field depending on where the
    // description came from.
    EXPECT_EQ(c.local ? model->localversion : model->remoteversion, c.version);
  }
  const auto remote =
      parseModelInfo(json(R"({"shortName": "a", "url": "u", "version": 2, "API": 4, "checksum": "00ff10"})"), false);
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->remoteversion, 2);
  EXPECT_EQ(remote->remoteAPI, 4);
  // A published description says nothing of an installed copy, so the local version keeps its -1.
  EXPECT_EQ(remote->localversion, -1);
  // The hexadecimal text is stored as raw bytes. The length is given because the first byte is
  // zero, which would end a plain C string at once.
  EXPECT_EQ(remote->checksum, QByteArray("\x00\xff\x10", 3));
}

// A model is outdated when either its version or its API is behind the published one, as in 3
// against 2 with API 1 against 5. If a local number is -1, it never is, however high the published
// numbers are.
TEST(ModelTest, Outdated) {
  struct Case {
    int localVersion, localApi, remoteVersion, remoteApi;
    bool outdated;
  };
  for(const Case& c : {Case{2, 1, 3, 1, true}, Case{3, 1, 2, 5, true}, Case{-1, 1, 9, 9, false},
                       Case{1, -1, 9, 9, false}, Case{3, 1, 3, 1, false}, Case{3, 2, 2, 1, false}}) {
    Model m;
    m.localversion = c.localVersion;
    m.localAPI = c.localApi;
    m.remoteversion = c.remoteVersion;
    m.remoteAPI = c.remoteApi;
    EXPECT_EQ(m.isOutdated(), c.outdated) << c.localVersion << " " << c.localApi;
  }
}

TEST(ModelTest, MetaRoundTrip) {
  const QString dir = qn::test::dataHome() + "/meta";
  QDir().mkpath(dir);
  ModelMeta meta;
  meta.modelUrl = "https://m.invalid/a.tar.gz";
  meta.repositoryUrl = "a";
  meta.installedOn = QDateTime::fromString("2026-01-02T03:04:05Z", Qt::ISODate);
  ASSERT_TRUE(writeModelMeta(meta, dir));
  Model m;
  m.shortName = "x";
  ASSERT_TRUE(readModelMeta(m, dir));
  EXPECT_EQ(m.modelUrl, meta.modelUrl);
  EXPECT_EQ(m.installedOn, meta.installedOn);
  // Checks the repository address through the id: only "a" hashes to 97.
  EXPECT_EQ(m.id(), "x97");
  Model untouched;
  // A folder without the file is refused, and the model passed in keeps its empty address.
  EXPECT_FALSE(readModelMeta(untouched, dir + "/missing"));
  EXPECT_TRUE(untouched.modelUrl.isEmpty());
}

// The folders are written out of order, so the sorted names must come from the manager. It looks
// one level below the model folder and the working directory, and clears away leftovers of
// interrupted work when it starts.
TEST_F(ModelManagerTest, ScanListsModelsInShortNameOrder) {
  writeModelDir(modelFolder(), "b", "fr-en-tiny");
  writeModelDir(modelFolder(), "a", "en-de-tiny");
  // The folders of installs and removals, never models (and gone once the manager has started).
  writeModelDir(modelFolder(), ".extracting-x.y1234", "de-en-tiny");
  // Shares its first word with a real model below that must survive. Telling the two apart by that
  // prefix alone would delete an installed model.
  writeModelDir(modelFolder(), "extracting-Ab3dE9z", "de-en-base");
  writeModelDir(modelFolder(), ".removing-123", "de-en-large");
  // A model installed from a download named "extracting-....tar.gz".
  writeModelDir(modelFolder(), "extracting-x-1766912345", "it-en-tiny");
  QDir(modelFolder()).mkpath("empty");
  // A description in the scanned folder itself or its parent is not a model.
  writeModelDir(qn::test::dataHome(), "Quillnest", "self-self-tiny");
  writeModelDir(qn::test::testRoot(), "data", "parent-parent-tiny");
  // Models below the working directory are listed too, but they do not count as managed.
  writeModelDir(QDir::currentPath(), "here", "cs-en-tiny");

  ModelManager manager(nullptr, &settings);
  QStringList names;
  for(const Model& m : manager.getInstalledModels())
    names << m.shortName;
  EXPECT_EQ(names, (QStringList{"cs-en-tiny", "en-de-tiny", "fr-en-tiny", "it-en-tiny"}));
  for(const Model& m : manager.getInstalledModels()) {
    // A path ending this way would mean that the scan had followed the entry for the folder itself
    // or for its parent.
    EXPECT_FALSE(m.path.endsWith("/.") || m.path.endsWith("/..")) << m.path.toStdString();
    EXPECT_EQ(manager.isManagedModel(m.path), m.shortName != "cs-en-tiny") << m.path.toStdString();
  }
  EXPECT_EQ(QDir(modelFolder()).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot),
            (QStringList{"a", "b", "empty", "extracting-x-1766912345"}));
}

TEST_F(ModelManagerTest, InvalidDescriptionIsReported) {
  writeModelDir(modelFolder(), "bad", "");
  ModelManager manager(nullptr, &settings);
  EXPECT_TRUE(manager.getInstalledModels().isEmpty());
  QSignalSpy errors(&manager, &ModelManager::error);
  // The scan of the constructor has already reported this fault, before a spy could listen;
  // scanning again makes the report visible.
  manager.scanForModels(modelFolder());
  ASSERT_EQ(errors.count(), 1);
  EXPECT_EQ(errors[0][0].toString(),
            "Invalid json file: " + modelFolder() + "/bad/model_info.json: Model info is missing keys: shortName");
  EXPECT_FALSE(manager.validateModel(modelFolder() + "/bad"));
  EXPECT_FALSE(manager.validateModel(modelFolder() + "/none"));
  EXPECT_EQ(errors.last()[0].toString(), "File " + modelFolder() + "/none/model_info.json does not exist");
}

TEST_F(ModelManagerTest, ADescriptionRepeatingAKeyAfterAnObjectIsNotAModel) {
  // Qt's parser would read it and never free the first "srcTags"; it is refused unread.
  const QString dir = writeModelDir(modelFolder(), "repeated", "en-de-tiny",
                                    R"("srcTags": {"en": "English"}, "srcTags": {"en": "English"})");
  ModelManager manager(nullptr, &settings);
  EXPECT_TRUE(manager.getInstalledModels().isEmpty());
  QSignalSpy errors(&manager, &ModelManager::error);
  EXPECT_FALSE(manager.validateModel(dir));
  ASSERT_EQ(errors.count(), 1);
  // The offset counts the whole description as writeModelDir writes it, so changing that helper's
  // text moves the 161.
  EXPECT_EQ(errors[0][0].toString(),
            "the key \"srcTags\" is repeated after an array or object value in the object "
            "that ends at byte 161 in file "
                + dir + "/model_info.json");
}

// Managed means that the path, once links and dots are resolved, lies below the model folder. The
// folder itself, its parents and paths that do not exist are not managed.
TEST_F(ModelManagerTest, IsManagedModelIsStrictlyInside) {
  const QString inside = writeModelDir(modelFolder(), "child", "en-de-tiny");
  // The sibling's path begins with the same characters as the model folder's, so comparing bare
  // prefixes would accept it.
  const QString sibling = writeModelDir(qn::test::dataHome() + "/Quillnest-old", "x", "en-de-tiny");
  // A link inside the model folder that leads out to its parent: judged by its target, not by
  // where it sits.
  ASSERT_EQ(symlink(qPrintable(qn::test::dataHome()), qPrintable(modelFolder() + "/out")), 0);
  ModelManager manager(nullptr, &settings);
  struct Case {
    QString path;
    bool managed;
  };
  for(const Case& c : {Case{inside, true}, Case{modelFolder() + "/child/", true}, Case{modelFolder(), false},
                       Case{modelFolder() + "/", false}, Case{modelFolder() + "/..", false},
                       Case{modelFolder() + "/child/../..", false}, Case{sibling, false},
                       Case{modelFolder() + "/out", false}, Case{modelFolder() + "/missing", false}, Case{"", false}})
    EXPECT_EQ(manager.isManagedModel(c.path), c.managed) << c.path.toStdString();
}

// insertLocalModel returns true for a new row and false when a model with the same id was
// replaced. Of two models for the same languages, the tiny one is chosen, even though the base one
// was inserted first.
TEST_F(ModelManagerTest, InsertReplacesTheSameIdAndPrefersTiny) {
  ModelManager manager(nullptr, &settings);
  Model base;
  base.shortName = "en-de-base";
  base.srcTags = {{"en", "English"}};
  base.trgTag = "de";
  base.type = "base";
  Model tiny = base;
  tiny.shortName = "en-de-tiny";
  tiny.type = "tiny";
  EXPECT_TRUE(manager.insertLocalModel(base));
  EXPECT_TRUE(manager.insertLocalModel(tiny));
  EXPECT_EQ(manager.getModelForLanguagePair("en", "de")->shortName, "en-de-tiny");
  EXPECT_FALSE(manager.getModelForLanguagePair("de", "en"));
  EXPECT_FALSE(manager.getModelPairForLanguagePair("en", "fr", "de"));

  QSignalSpy inserted(&manager, &QAbstractItemModel::rowsInserted);
  QSignalSpy changed(&manager, &QAbstractItemModel::dataChanged);
  // The same short name and repository mean the same id, so the new path must update the existing
  // row: one dataChanged and no inserted row.
  Model again = base;
  again.path = "/elsewhere";
  EXPECT_FALSE(manager.insertLocalModel(again));
  EXPECT_EQ(inserted.count(), 0);
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(manager.getInstalledModels().size(), 2);
  EXPECT_EQ(manager.getModel("en-de-base0")->path, "/elsewhere");
  // A short name alone is not an id; the hash is part of it even when it is 0.
  EXPECT_FALSE(manager.getModel("en-de-base"));

  // An empty list of published models announces no removal or insertion of rows.
  QSignalSpy removed(&manager, &QAbstractItemModel::rowsRemoved);
  QSignalSpy listed(&manager, &ModelManager::localModelsChanged);
  manager.updateAvailableModels();
  // Row signals for an empty range would be invalid to attached views, yet the list's own change
  // signal must still come once.
  EXPECT_EQ(removed.count() + inserted.count(), 0);
  EXPECT_EQ(listed.count(), 1);
}

// The published base model has the installed one's id and so shares its row, leaving two rows: the
// installed model, marked as outdated, and the tiny one on offer.
TEST_F(ModelManagerTest, InstalledModelsWinAndOutdatedOnesShow) {
  writeModelDir(modelFolder(), "a", "en-de-base", R"("srcTags": {"en": "English"}, "trgTag": "de", "type": "base")");
  ModelManager manager(nullptr, &settings);
  manager.parseRepositoryList(QJsonDocument::fromJson(R"({"models": [
      {"shortName": "en-de-tiny", "url": "u1", "srcTags": {"en": "English"}, "trgTag": "de", "type": "tiny"},
      {"shortName": "en-de-base", "url": "u2", "srcTags": {"en": "English"}, "trgTag": "de", "type": "base",
       "version": 2, "API": 1}]})")
                                  .object(),
                              "");
  // The installed base model, not the published tiny one; the published one is the next row.
  EXPECT_EQ(manager.getModelForLanguagePair("en", "de")->shortName, "en-de-base");
  ASSERT_EQ(manager.getNewModels().size(), 1);
  EXPECT_EQ(manager.getNewModels()[0].shortName, "en-de-tiny");
  EXPECT_EQ(manager.rowCount(), 2);
  // Installed version 1 against the offered 2: outdated, drawn in the mixed red.
  ASSERT_EQ(manager.getUpdatedModels().size(), 1);
  const QColor foreground = manager.data(manager.index(0, 0), Qt::ForegroundRole).value<QColor>();
  EXPECT_TRUE(foreground.isValid());
  EXPECT_EQ(foreground.hsvHue(), 0);
  EXPECT_EQ(manager.data(manager.index(0, 5)), QVariant());  // the installed copy has no url
  // The published tiny model names no version, so the column shows the -1 of an unknown one.
  EXPECT_EQ(manager.data(manager.index(1, 5)).toInt(), -1);
  EXPECT_FALSE(manager.data(manager.index(1, 0), Qt::BackgroundRole).isValid());
}

// A relative archive address is completed from the address of its list. An archive on the local
// disk is offered only if the list itself was read from there; in a list from the network that
// entry is dropped.
TEST_F(ModelManagerTest, ArchivesResolveAgainstTheirListAndRemoteListsNameNoLocalFile) {
  const QByteArray list = R"({"models": [
      {"shortName": "en-de-tiny", "url": "en-de-tiny.tar.gz", "srcTags": {"en": "English"}, "trgTag": "de", "type": "tiny"},
      {"shortName": "en-es-tiny", "url": "file:///etc/hostname", "srcTags": {"en": "English"}, "trgTag": "es", "type": "tiny"}]})";
  struct Case {
    const char* repository;
    std::vector<std::pair<QString, QString>> offered;  // short name, archive address
  };
  for(const Case& c :
      {Case{"https://h/r/models.json", {{"en-de-tiny", "https://h/r/en-de-tiny.tar.gz"}}},
       Case{"file:///opt/q/models.json",
            {{"en-de-tiny", "file:///opt/q/en-de-tiny.tar.gz"}, {"en-es-tiny", "file:///etc/hostname"}}}}) {
    ModelManager manager(nullptr, &settings);
    manager.parseRepositoryList(QJsonDocument::fromJson(list).object(), c.repository);
    std::vector<std::pair<QString, QString>> offered;
    for(const Model& m : manager.getNewModels())
      offered.emplace_back(m.shortName, m.url);
    EXPECT_EQ(offered, c.offered) << c.repository;
  }
}

// Covers one installed, current model: it has a green background but no foreground colour. Rows,
// sections and roles outside the table give invalid values.
TEST_F(ModelManagerTest, TableColumnsAndRoles) {
  writeModelDir(modelFolder(), "a", "en-de-tiny");
  ModelManager manager(nullptr, &settings);
  ASSERT_EQ(manager.rowCount(), 1);
  EXPECT_EQ(manager.columnCount(), 6);
  struct Case {
    int column;
    QVariant display;
    QVariant alignment;
  };
  for(const Case& c : {Case{0, "English", {}}, Case{1, "German", {}}, Case{2, "tiny", {}}, Case{3, "", {}},
                       Case{4, 1, 132}, Case{5, {}, 132}}) {
    const QModelIndex index = manager.index(0, c.column);
    EXPECT_EQ(manager.data(index, Qt::DisplayRole), c.display) << c.column;
    EXPECT_EQ(manager.data(index, Qt::TextAlignmentRole), c.alignment) << c.column;
    EXPECT_TRUE(manager.data(index, Qt::BackgroundRole).value<QColor>().isValid());
    EXPECT_FALSE(manager.data(index, Qt::ForegroundRole).isValid());
    EXPECT_FALSE(manager.data(index, Qt::ToolTipRole).isValid());
  }
  const QColor background = manager.data(manager.index(0, 0), Qt::BackgroundRole).value<QColor>();
  EXPECT_EQ(background.hsvHue(), 120);
  EXPECT_EQ(manager.data(manager.index(0, 0), Qt::UserRole).value<Model>().shortName, "en-de-tiny");
  EXPECT_FALSE(manager.data(manager.index(1, 0), Qt::DisplayRole).isValid());

  const char* headers[] = {"Source", "Target", "Type", "Repository", "Version", "Available"};
  for(int section = 0; section < 6; ++section)
    EXPECT_EQ(manager.headerData(section, Qt::Horizontal).toString(), headers[section]);
  EXPECT_FALSE(manager.headerData(6, Qt::Horizontal).isValid());
  EXPECT_FALSE(manager.headerData(0, Qt::Vertical).isValid());
  EXPECT_FALSE(manager.headerData(0, Qt::Horizontal, Qt::ToolTipRole).isValid());

  // The mix takes the hue of the second colour and the alpha of the first, and averages the rest
  // in whole numbers: (100 + 255) / 2 = 177 and (200 + 255) / 2 = 227.
  const QColor mixed = ModelManager::mixColours(QColor::fromHsv(10, 100, 200, 77), QColor::fromHsv(240, 255, 255));
  EXPECT_EQ(mixed.hsvHue(), 240);
  EXPECT_EQ(mixed.hsvSaturation(), 177);
  EXPECT_EQ(mixed.value(), 227);
  EXPECT_EQ(mixed.alpha(), 77);
}

TEST_F(ModelManagerTest, RepositoryNameComesFromTheSettings) {
  const QString dir = writeModelDir(modelFolder(), "a", "en-de-tiny");
  ModelMeta meta;
  meta.repositoryUrl = Settings::builtinRepositories().firstKey();
  // Written before the manager exists, since it reads the origin together with the model.
  ASSERT_TRUE(writeModelMeta(meta, dir));
  ModelManager manager(nullptr, &settings);
  EXPECT_EQ(manager.data(manager.index(0, 3)).toString(), "Osmera");
  EXPECT_EQ(manager.getRepository(manager.getInstalledModels().first())->name, "Osmera");
}

// Another program's removal (the command line's: moved aside, then deleted) and a deletion in
// place both take the model off a running manager's list, by themselves.
TEST_F(ModelManagerTest, AModelRemovedElsewhereGoesFromTheList) {
  for(const bool asAnotherProgram : {true, false}) {
    SCOPED_TRACE(asAnotherProgram ? "removed by another program" : "deleted in place");
    // SetUp runs once for the whole test, so the second pass has to clear the first one's folders
    // itself.
    QDir(modelFolder()).removeRecursively();
    writeModelDir(modelFolder(), "a", "en-de-tiny");
    const QString gone = writeModelDir(modelFolder(), "b", "en-es-tiny");
    ModelManager manager(nullptr, &settings);
    ASSERT_EQ(manager.getInstalledModels().size(), 2);
    QSignalSpy removed(&manager, &QAbstractItemModel::rowsRemoved);
    if(asAnotherProgram) {
      Settings other;
      ModelManager elsewhere(nullptr, &other);
      Model model;
      for(const Model& m : elsewhere.getInstalledModels())
        if(m.path == gone)
          model = m;
      ASSERT_TRUE(elsewhere.removeModel(model));
    } else {
      ASSERT_TRUE(QDir(gone).removeRecursively());
    }
    // Waiting runs the event loop, without which the manager could not learn of the change. Nobody
    // asks it to scan.
    EXPECT_TRUE(removed.wait(10000));
    ASSERT_EQ(manager.getInstalledModels().size(), 1);
    EXPECT_EQ(manager.getInstalledModels().first().shortName, "en-de-tiny");
  }
}

// Installing a model that is listed already, from a file or its repository, whether its folder is
// still there or has gone behind the manager's back, leaves one record of it: the new copy, with
// the origin the listed one had when the file names none.
TEST_F(ModelManagerTest, InstallingAListedModelAgainListsItOnce) {
  const QString repository = "http://127.0.0.1:1/models.json";
  struct Case {
    const char* name;
    QString firstOrigin;   // the repository of the listed copy
    bool folderGone;       // removed by another program before the install
    QString secondOrigin;  // the repository given to the install, empty for an import
  };
  for(const Case& c : {Case{"an import over a repository's copy", repository, false, ""},
                       Case{"an import over a repository's copy that went", repository, true, ""},
                       Case{"the repository's copy again after it went", repository, true, repository},
                       Case{"an import over an import that went", "", true, ""}}) {
    SCOPED_TRACE(c.name);
    // Each case needs a folder without the copies of the one before, or the single record checked
    // below would prove nothing.
    QDir(modelFolder()).removeRecursively();
    QDir().mkpath(modelFolder());
    ModelManager manager(nullptr, &settings);
    QStringList errors;
    QObject::connect(&manager, &ModelManager::error, [&](const QString& e) { errors << e; });
    QFile first(QN_REPOSITORY_FIXTURE "/en-es-tiny.tar.gz");
    ModelMeta meta;
    meta.repositoryUrl = c.firstOrigin;
    const std::optional<Model> listed = manager.writeModel(&first, meta);
    ASSERT_TRUE(listed);
    if(c.folderGone) {
      Settings other;
      ModelManager elsewhere(nullptr, &other);
      // The first manager's event loop does not run between this removal and the next install
      // call, so that call starts while the vanished model may still be listed.
      ASSERT_TRUE(elsewhere.removeModel(elsewhere.getInstalledModels().value(0)));
    }
    QFile second(QN_REPOSITORY_FIXTURE "/en-es-tiny.tar.gz");
    meta.repositoryUrl = c.secondOrigin;
    const std::optional<Model> installed = manager.writeModel(&second, meta);
    ASSERT_TRUE(installed);
    EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
    ASSERT_EQ(manager.getInstalledModels().size(), 1);
    EXPECT_EQ(manager.getInstalledModels().first().path, installed->path);
    // An import brings no origin and inherits the listed copy's; where neither has one, it stays
    // empty.
    EXPECT_EQ(installed->repositoryUrl, c.firstOrigin);
    // Hidden folders are included, so an old copy or a work folder left behind would show up here.
    EXPECT_EQ(QDir(modelFolder()).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{QFileInfo(installed->path).fileName()});
    // The next start reads the same.
    Settings again;
    ModelManager restarted(nullptr, &again);
    ASSERT_EQ(restarted.getInstalledModels().size(), 1);
    // Equal ids mean that the origin was written to disk as well, since the id hashes it.
    EXPECT_EQ(restarted.getInstalledModels().first().id(), installed->id());
  }
}

}  // namespace
