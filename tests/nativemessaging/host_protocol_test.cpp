// The host as a browser sees it: the real program in plugin mode, fed frames through a pipe, with
// its own home, settings and model folders and, for the remote lists, a loopback repository.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <cstdlib>
#include <memory>

#include "src/Settings.h"
#include "tests/support/pipe_client.h"
#include "tests/support/repository_server.h"

namespace {

using qn::test::nativeFrame;
using qn::test::PipeRun;
using qn::test::PipeSession;
using qn::test::runPipeClient;

// This is the whole reply expected to the body {}, which carries no id, so the reply has no "id"
// field either. The indentation and the closing newline are part of the comparison.
const char kGolden[] = "{\n    \"error\": \"ID field in message cannot be null!\",\n    \"success\": false\n}\n";
const char kSizeError[] = "Invalid message size. Shutting down.\n";

// Builds a prefix that need not match what follows, so a case can announce a length its body does
// not have. The least significant byte comes first: 10485760 (0xA00000) becomes the bytes 00 00 A0
// 00.
std::string lengthOnly(std::uint32_t length) {
  return std::string{char(length & 0xFF), char(length >> 8 & 0xFF), char(length >> 16 & 0xFF),
                     char(length >> 24 & 0xFF)};
}

std::string list(int id, bool remote = false) {
  return nativeFrame("{\"id\":" + std::to_string(id)
                     + ",\"command\":\"ListModels\",\"data\":{\"includeRemote\":" + (remote ? "true" : "false") + "}}");
}

// The data goes into the message as raw JSON, so callers must pass a complete object and do their
// own escaping.
std::string translate(int id, const std::string& data) {
  return nativeFrame("{\"id\":" + std::to_string(id) + ",\"command\":\"Translate\",\"data\":" + data + "}");
}

// Text that is not a JSON object comes out as an empty object instead of an error, and collect
// reports that as a failure.
QJsonObject parse(const std::string& frame) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(frame)).object();
}

// The final reply to each id (updates kept apart), checking every frame is a JSON object.
struct Replies {
  // Replies without an id are filed under -1.
  std::map<int, QJsonObject> finals;
  // Updates stay in the order they arrived, which the download test needs to check that progress
  // never goes backwards.
  std::map<int, std::vector<QJsonObject>> updates;
  // Counts every final reply, also a second one to the same id, so it exceeds the size of finals
  // when a request is answered twice.
  int count = 0;
};

// Uses EXPECT rather than ASSERT, so one bad frame is reported and the remaining ones are still
// sorted. Callers should check count before they rely on particular ids.
Replies collect(const PipeRun& run) {
  Replies replies;
  for(const std::string& frame : run.frames) {
    const QJsonObject reply = parse(frame);
    EXPECT_FALSE(reply.isEmpty()) << frame;
    EXPECT_EQ(frame.back(), '\n');
    const int id = reply.contains("id") ? reply.value("id").toInt() : -1;
    if(reply.contains("update")) {
      replies.updates[id].push_back(reply);
    } else {
      // This has to come before the assignment below, which would otherwise silently replace the
      // first reply.
      EXPECT_EQ(replies.finals.count(id), 0u) << "a second final reply to " << id;
      replies.finals[id] = reply;
      ++replies.count;
    }
  }
  return replies;
}

// Gives each test its own folder tree and points the host at it through the environment. The usual
// order is to install models or set repositories first, then call run and sort its frames with
// collect.
class HostProtocol : public ::testing::Test {
protected:
  // A failed ASSERT here keeps the test body from running, so tests can take the folders for
  // granted. The models folder lies under "data", which environment passes as XDG_DATA_HOME.
  void SetUp() override {
    ASSERT_TRUE(root.isValid());
    for(const char* folder : {"home", "config", "data/Quillnest", "work"})
      ASSERT_TRUE(QDir().mkpath(root.path() + "/" + folder));
  }

  // Installs a copy of a model directory under a name, with its description changed; the float
  // model and the references stay behind, as in an installed archive.
  void install(const QString& from, const QString& name, const QJsonObject& changes = QJsonObject()) {
    const QString to = root.path() + "/data/Quillnest/" + name;
    ASSERT_TRUE(QDir().mkpath(to));
    for(const QString& file : QDir(from).entryList(QDir::Files)) {
      if(file == "model_info.json" || file == "model.npz" || file == "reference.json")
        continue;
      // QFile::copy does not overwrite, so installing the same name twice in one test fails here.
      ASSERT_TRUE(QFile::copy(from + "/" + file, to + "/" + file));
    }
    QFile info(from + "/model_info.json");
    ASSERT_TRUE(info.open(QIODevice::ReadOnly));
    QJsonObject description = QJsonDocument::fromJson(info.readAll()).object();
    // Each change replaces a whole top-level value: a new srcTags object drops all the former
    // source languages instead of adding to them.
    for(auto it = changes.begin(); it != changes.end(); ++it)
      description.insert(it.key(), it.value());
    QFile out(to + "/model_info.json");
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(QJsonDocument(description).toJson());
  }

  // Stores the repositories the host fetches from (none: an empty map) in this test's settings.
  void setRepositories(const QStringList& urls) {
    ::setenv("XDG_CONFIG_HOME", path("config").c_str(), 1);
    // QCoreApplication keeps references to argc and argv, so they must live as long as it does.
    // All are static because a process may hold only one application object while this function
    // can run several times.
    static int argc = 1;
    static char name[] = "nativemsg_host_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    Settings settings;
    QSettingsMap map;
    for(const QString& url : urls)
      map.insert(url, quillnest::Repository{QStringLiteral("Test"), url, false});
    settings.repositories.setValue(map);
    // The host is a separate process that reads these settings from disk, so they must be written
    // out before run starts it.
    settings.store.sync();
  }

  // Every call starts a new host on the same folders. Models and settings therefore carry over
  // between the runs of one test, while anything the host kept in memory does not.
  PipeRun run(const std::string& input, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{QN_QUILLNEST_BINARY, "--plugin"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    PipeRun r = runPipeClient(argv, environment(), path("work"), input);
    EXPECT_TRUE(r.wholeFrames) << "standard output is not whole frames";
    return r;
  }

  std::map<std::string, std::string> environment() const {
    return {{"HOME", path("home")}, {"XDG_CONFIG_HOME", path("config")}, {"XDG_DATA_HOME", path("data")}};
  }

  std::string path(const char* name) const { return (root.path() + "/" + name).toStdString(); }

  // The folder is deleted together with the fixture object, after each test.
  QTemporaryDir root;
};

// One input stream with the exact replies it must produce. An empty err means that no shutdown
// message may appear at all.
struct FrameCase {
  const char* name;
  std::string input;
  std::vector<std::string> replies;  // bodies in order
  std::string err;                   // standard error holds this
};

// Most cases begin with a good {} frame, which shows that a message read before the bad one is
// still answered. Even a refused length has to end in exit code 0.
TEST_F(HostProtocol, FramesEndTheConnectionAsBrowsersDo) {
  std::string largest = "{\"id\":\"x\",\"pad\":\"";
  // Two bytes are left for the closing quote and brace, so the body is exactly 10485759 bytes, one
  // below the length refused in the ten_mib case. Its id is a string, and the expected reply
  // carries id 0.
  largest.resize(10485759 - 2, ' ');
  largest += "\"}";
  const std::string golden = kGolden;
  // The accepted lengths are bracketed from both sides: 0 and 1 are refused and 2 is answered,
  // 10485759 is answered and 10485760 is refused. In ten_mib a valid frame follows the refused
  // prefix and must stay unanswered, because reading stops there.
  const FrameCase cases[] = {
      {"empty", "", {}, ""},
      {"zero", nativeFrame("{}") + lengthOnly(0), {golden}, kSizeError},
      {"one", nativeFrame("{}") + lengthOnly(1) + "{", {golden}, kSizeError},
      {"negative", nativeFrame("{}") + lengthOnly(0xFFFFFFFF) + "{}", {golden}, kSizeError},
      {"int_max", nativeFrame("{}") + lengthOnly(0x7FFFFFFF), {golden}, kSizeError},
      {"ten_mib", nativeFrame("{}") + lengthOnly(10485760) + "{}" + nativeFrame("{}"), {golden}, kSizeError},
      {"two", nativeFrame("{}"), {golden}, ""},
      {"largest",
       nativeFrame(largest),
       {"{\n    \"error\": \"command field in message cannot be null!\",\n"
        "    \"id\": 0,\n    \"success\": false\n}\n"},
       ""},
      {"end_in_prefix", nativeFrame("{}") + lengthOnly(9).substr(0, 2), {golden}, ""},
      {"end_in_body",
       nativeFrame("{}") + lengthOnly(9) + "{\"id\"",
       {golden},
       "Error while reading input message of length 9. Shutting down.\n"},
  };
  for(const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PipeRun r = run(c.input);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Compares the complete list, so an extra, missing or reordered reply fails as well as a wrong
    // one.
    EXPECT_EQ(r.frames, c.replies);
    if(c.err.empty())
      EXPECT_EQ(r.err.find("Shutting down"), std::string::npos) << r.err;
    else
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

TEST_F(HostProtocol, ManyRequestsAreEachAnsweredOnce) {
  install(QN_MODEL_DIR, "en-de-tiny");
  std::string input;
  // Each round sends a list request, a translation and a request that must fail. The id ranges 0,
  // 1000 and 2000 upwards do not overlap, so a reply's id tells its kind, and 40 rounds make 120
  // final replies.
  for(int i = 0; i < 40; ++i) {
    input += list(i);
    input += translate(1000 + i,
                       "{\"src\":\"en\",\"trg\":\"de\",\"text\":\"Open the file number " + std::to_string(i) + ".\"}");
    input += nativeFrame("{\"id\":" + std::to_string(2000 + i) + ",\"command\":\"translate\",\"data\":{}}");
  }
  const PipeRun r = run(input, {"--debug"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const Replies replies = collect(r);
  EXPECT_EQ(replies.count, 120);
  for(int i = 0; i < 40; ++i) {
    // One model is installed, hence one entry. Looking up with at() throws on a missing id, which
    // fails the test instead of inserting an empty reply.
    EXPECT_EQ(replies.finals.at(i).value("data").toArray().size(), 1);
    EXPECT_TRUE(replies.finals.at(1000 + i).value("success").toBool())
        << QJsonDocument(replies.finals.at(1000 + i)).toJson().toStdString();
    EXPECT_FALSE(replies.finals.at(2000 + i).value("success").toBool());
  }
}

struct TranslateCase {
  const char* name;
  std::string data;
  bool success;
  // Checked only for failures, as a part of the error. When left empty there, any error text is
  // accepted.
  std::string text;  // the target text, or the error
};

TEST_F(HostProtocol, TranslatesAndReportsFailures) {
  install(QN_MODEL_DIR, "en-de-tiny");
  // The other language pairs are the same model files under changed tags. They exercise how the
  // host picks and chains models, not what the translation says.
  install(QN_MODEL_DIR, "de-en-tiny",
          {{"shortName", "de-en-tiny"}, {"srcTags", QJsonObject{{"de", "German"}}}, {"trgTag", "en"}});
  install(QN_MODEL_DIR, "en-es-tiny", {{"shortName", "en-es-tiny"}, {"trgTag", "es"}});
  // A model whose configuration does not load.
  install(QN_MODEL_DIR, "en-fr-tiny", {{"shortName", "en-fr-tiny"}, {"trgTag", "fr"}});
  QFile broken(root.path() + "/data/Quillnest/en-fr-tiny/config.ridgemul8bitalpha.yml");
  // A copy takes over the permissions of its source, so a read-only model file could not be opened
  // for writing. Removing it first lets the next line create a fresh one.
  ASSERT_TRUE(broken.remove());
  ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
  // An unclosed YAML list: the model is still found by its description, but its configuration
  // cannot be parsed.
  broken.write("models: [\n");
  broken.close();

  // A text well within a reply whose reply is not: every control character is six bytes escaped.
  std::string bigAttribute;
  // Six characters a round give 1200000 bytes of JSON, above the reply limit of 1048576, though
  // they decode to only 200000 characters.
  for(int i = 0; i < 200000; ++i)
    bigAttribute += "\\u0001";
  // Model ids here are the short name followed by 0. No installed model goes from de to es, so the
  // pivot case can succeed only by way of de-en and en-es.
  const TranslateCase cases[] = {
      {"plain", "{\"src\":\"en\",\"trg\":\"de\",\"text\":\"Open the file.\"}", true, ""},
      {"empty", "{\"src\":\"en\",\"trg\":\"de\",\"text\":\"\"}", true, ""},
      {"unclosed", "{\"src\":\"en\",\"trg\":\"de\",\"html\":true,\"text\":\"<b>Open\"}", false,
       "Not all tags were closed: <b>"},
      {"pivot", "{\"src\":\"de\",\"trg\":\"es\",\"text\":\"Datei\"}", true, ""},
      {"sent_pivot", "{\"model\":\"en-de-tiny0\",\"pivot\":\"de-en-tiny0\",\"text\":\"Open the file.\"}", true, ""},
      {"pair_and_pivot", "{\"src\":\"en\",\"trg\":\"de\",\"pivot\":\"de-en-tiny0\",\"text\":\"Open.\"}", true, ""},
      {"pivot_not_installed", "{\"model\":\"en-de-tiny0\",\"pivot\":\"xx0\",\"text\":\"Open.\"}", false,
       "Failed to load the necessary translation models."},
      {"no_model", "{\"src\":\"de\",\"trg\":\"xx\",\"text\":\"Datei\"}", false,
       "Could not find the necessary translation models."},
      {"unknown_id", "{\"model\":\"nothing0\",\"text\":\"x\"}", false,
       "Failed to load the necessary translation models."},
      {"broken", "{\"src\":\"en\",\"trg\":\"fr\",\"text\":\"Open\"}", false, ""},
      {"too_large",
       "{\"src\":\"en\",\"trg\":\"de\",\"html\":true,\"text\":\"<a title='" + bigAttribute + "'>Open</a>\"}", false,
       "exceeds the browser's limit of 1048576 bytes"},
  };
  std::string input;
  int id = 0;
  for(const TranslateCase& c : cases)
    input += translate(id++, c.data);
  const PipeRun r = run(input, {"--debug"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const Replies replies = collect(r);
  // The ids are the positions in cases, and the loop below walks the same order again. Stopping
  // here on a wrong count keeps it from looking up replies that never came.
  ASSERT_EQ(replies.count, id);
  id = 0;
  for(const TranslateCase& c : cases) {
    SCOPED_TRACE(c.name);
    const QJsonObject reply = replies.finals.at(id++);
    EXPECT_EQ(reply.value("success").toBool(), c.success) << QJsonDocument(reply).toJson().toStdString();
    if(c.success) {
      // A missing level in this chain yields an empty string, so a success reply of the wrong
      // shape fails the next check, except in the "empty" case.
      const QString text = reply.value("data").toObject().value("target").toObject().value("text").toString();
      EXPECT_EQ(text.isEmpty(), std::string(c.name) == "empty");
    } else {
      EXPECT_NE(reply.value("error").toString().toStdString().find(c.text), std::string::npos)
          << reply.value("error").toString().toStdString();
    }
  }
}

// Occurrences of a whole line in a text.
int countLines(const std::string& text, const std::string& line) {
  int count = 0;
  // A hit counts only at the start of the text or after a newline, and the search includes the
  // closing newline. For the line "a", the text "a, ba, a" with one item per line gives 2, since
  // the hit inside "ba" is skipped.
  for(std::size_t at = text.find(line + "\n"); at != std::string::npos; at = text.find(line + "\n", at + 1))
    if(at == 0 || text[at - 1] == '\n')
      ++count;
  return count;
}

// Requests 3 and 4 name a pair without a model, so their errors show which check ran first. At the
// bound the lookup fails; one byte above it the length is reported, though the model is missing
// too.
TEST_F(HostProtocol, RefusesATextTooLongForAReplyBeforeTranslating) {
  install(QN_MODEL_DIR, "en-de-tiny");
  // The success reply around a translation has 111 bytes of its own for a one-digit id.
  const int room = 1048576 - 111;
  // The 100 bytes left free hold the JSON around the text, which takes 71, so the frame stays
  // below the largest accepted length and is refused for its text, not its size.
  std::string largest(10485759 - 100, 'a');
  const std::string input =
      translate(1, "{\"src\":\"en\",\"trg\":\"de\",\"text\":\"" + largest + "\"}")
      + translate(2, "{\"src\":\"en\",\"trg\":\"de\",\"text\":\"" + std::string(room + 1, 'a') + "\"}")
      // At the bound the text goes on to the model lookup (none for this pair).
      + translate(3, "{\"src\":\"xx\",\"trg\":\"yy\",\"text\":\"" + std::string(room, 'a') + "\"}")
      + translate(4, "{\"src\":\"xx\",\"trg\":\"yy\",\"text\":\"" + std::string(room + 1, 'a') + "\"}");
  const PipeRun r = run(input, {"--debug"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  Replies replies = collect(r);
  ASSERT_EQ(replies.count, 4);
  const std::string tooLong =
      "bytes is too long to translate: a reply within the browser's limit of 1048576 bytes holds "
      "at most 1048465 bytes of translation";
  // Indexing a missing id inserts an empty object, so the comparison fails with an empty error
  // instead of throwing.
  auto error = [&replies](int id) { return replies.finals[id].value("error").toString().toStdString(); };
  EXPECT_EQ(error(1), "The text of 10485659 " + tooLong);
  EXPECT_EQ(error(2), "The text of 1048466 " + tooLong);
  EXPECT_EQ(error(3), "Could not find the necessary translation models.");
  EXPECT_EQ(error(4), "The text of 1048466 " + tooLong);
  // Nothing was loaded, let alone translated.
  EXPECT_EQ(r.err.find("Loading translation model"), std::string::npos) << r.err;
}

// Five requests over two language pairs may cause only two loads, one for each model, in the same
// host process.
TEST_F(HostProtocol, LoadsEachPairOnceForItsRequests) {
  install(QN_MODEL_DIR, "en-de-tiny");
  install(QN_MODEL_DIR, "en-es-tiny", {{"shortName", "en-es-tiny"}, {"trgTag", "es"}});
  const char* const targets[] = {"de", "de", "de", "es", "es"};
  std::string input;
  int id = 0;
  for(const char* target : targets)
    input += translate(id++, std::string("{\"src\":\"en\",\"trg\":\"") + target + "\",\"text\":\"Open the file.\"}");
  const PipeRun r = run(input, {"--debug"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const Replies replies = collect(r);
  ASSERT_EQ(replies.count, id);
  for(const auto& [replyId, reply] : replies.finals)
    EXPECT_TRUE(reply.value("success").toBool()) << replyId;
  EXPECT_EQ(countLines(r.err, "Loading translation model en-de-tiny0"), 1) << r.err;
  EXPECT_EQ(countLines(r.err, "Loading translation model en-es-tiny0"), 1) << r.err;
  // Standard output carries the frames, so log lines must go to standard error only.
  EXPECT_EQ(r.out.find("Loading translation model"), std::string::npos);
}

TEST_F(HostProtocol, ListsAndDownloadsFromTheRepository) {
  QTemporaryDir served;
  for(const char* name : {"en-de-tiny.tar.gz", "models.json"})
    ASSERT_TRUE(QFile::copy(QStringLiteral(QN_REPOSITORY_FIXTURE "/") + name, served.path() + "/" + name));
  qn::test::RepositoryServer server(served.path());
  ASSERT_NE(server.port(), 0);
  // The same list with a checksum that does not match the archive.
  QFile listFile(served.path() + "/models.json");
  ASSERT_TRUE(listFile.open(QIODevice::ReadOnly));
  // Despite its name this first holds the correct list, cut to one model and written back to
  // models.json. Only after that are the name and checksum changed for wrong.json, so the order of
  // these steps matters.
  QJsonObject wrong = QJsonDocument::fromJson(listFile.readAll()).object();
  listFile.close();
  // Only the fixture's first model (en-de-tiny), whose archive is served.
  QJsonArray models{wrong.value("models").toArray().first()};
  wrong.insert("models", models);
  ASSERT_TRUE(listFile.open(QIODevice::WriteOnly | QIODevice::Truncate));
  listFile.write(QJsonDocument(wrong).toJson());
  listFile.close();
  QJsonObject model = models[0].toObject();
  model.insert("shortName", "de-en-tiny");
  model.insert("checksum", QString(64, '0'));
  // Both entries lead to the same served archive, so the second download can run to its end and
  // fail on the checksum alone.
  model.insert("url", server.url("/en-de-tiny.tar.gz"));
  models[0] = model;
  wrong.insert("models", models);
  QFile wrongList(served.path() + "/wrong.json");
  ASSERT_TRUE(wrongList.open(QIODevice::WriteOnly));
  wrongList.write(QJsonDocument(wrong).toJson());
  wrongList.close();

  const QString listUrl = server.url("/models.json");
  setRepositories({listUrl, server.url("/wrong.json")});

  // The ids the host will report: short name and the hash of the list's URL.
  std::string input = list(1) + list(2, true) + list(3, true);
  input += nativeFrame("{\"id\":4,\"command\":\"DownloadModel\",\"data\":{\"modelID\":\"nothing\"}}");
  const PipeRun first = run(input);
  EXPECT_EQ(first.exitCode, 0) << first.err;
  Replies replies = collect(first);
  ASSERT_EQ(replies.count, 4);
  // Without includeRemote only installed models count, and there are none yet. The next request
  // sees one model from each of the two lists.
  EXPECT_EQ(replies.finals[1].value("data").toArray().size(), 0);
  const QJsonArray offered = replies.finals[2].value("data").toArray();
  ASSERT_EQ(offered.size(), 2);
  EXPECT_EQ(replies.finals[3].value("data").toArray(), offered);
  EXPECT_EQ(replies.finals[4].value("error").toString(), "Model not found");
  int fetches = 0;
  for(const auto& request : server.requests())
    fetches += request.first == "/models.json";
  // Two remote lists and a download request in one run must share a single fetch of the repository
  // list.
  EXPECT_EQ(fetches, 1);

  QString good, bad;
  // The entries are told apart by short name, so their order does not matter. The host's replies
  // spell this key "shortname", while the model description files use "shortName".
  for(const QJsonValue& entry : offered) {
    const QJsonObject description = entry.toObject();
    EXPECT_FALSE(description.value("local").toBool());
    (description.value("shortname") == "en-de-tiny" ? good : bad) = description.value("id").toString();
  }
  const std::string download =
      "{\"id\":5,\"command\":\"DownloadModel\",\"data\":{\"modelID\":\"" + good.toStdString() + "\"}}";
  const std::string mismatch =
      "{\"id\":6,\"command\":\"DownloadModel\",\"data\":{\"modelID\":\"" + bad.toStdString() + "\"}}";
  // Input closes while the downloads and a translation still run: all are answered.
  install(QN_MODEL_DIR, "en-es-tiny", {{"shortName", "en-es-tiny"}, {"trgTag", "es"}});
  const PipeRun second = run(nativeFrame(download) + nativeFrame(mismatch)
                             + translate(8, "{\"src\":\"en\",\"trg\":\"es\",\"text\":\"Open the file.\"}"));
  EXPECT_EQ(second.exitCode, 0) << second.err;
  replies = collect(second);
  ASSERT_EQ(replies.count, 3);
  EXPECT_TRUE(replies.finals[8].value("success").toBool());
  EXPECT_TRUE(replies.finals[5].value("success").toBool()) << second.err;
  EXPECT_TRUE(replies.finals[5].value("data").toObject().value("local").toBool());
  EXPECT_EQ(replies.finals[5].value("data").toObject().value("id").toString(), good);
  // Progress is required, not optional: without a single update the loop below would check
  // nothing.
  ASSERT_FALSE(replies.updates[5].empty());
  // Starting below zero lets a first update that reports 0 bytes pass.
  qint64 read = -1;
  for(const QJsonObject& update : replies.updates[5]) {
    const QJsonObject data = update.value("data").toObject();
    EXPECT_GE(data.value("read").toDouble(), read);
    read = static_cast<qint64>(data.value("read").toDouble());
    EXPECT_EQ(data.value("id").toString(), good);
  }
  // The last update must report the full size of the archive, so progress may not stop short of
  // the end.
  EXPECT_EQ(read, QFileInfo(served.path() + "/en-de-tiny.tar.gz").size());
  EXPECT_NE(replies.finals[6].value("error").toString().indexOf("does not match the provided hash"), -1)
      << QJsonDocument(replies.finals[6]).toJson().toStdString();

  // Installed now: answered at once, and listed as installed.
  const PipeRun third = run(nativeFrame(download) + list(7));
  replies = collect(third);
  // A model that is already installed is answered with its id alone, unlike the full description
  // returned after a real download.
  EXPECT_EQ(replies.finals[5].value("data").toObject(), (QJsonObject{{"modelID", good}}));
  // These are the downloaded en-de-tiny and the en-es-tiny copied in above. The model with the
  // wrong checksum must not have been left installed.
  EXPECT_EQ(replies.finals[7].value("data").toArray().size(), 2);
}

TEST_F(HostProtocol, UnreachableOrMissingRepositoriesStillAnswer) {
  // Covers having no repository at all and having one at a loopback port where nothing is expected
  // to listen. Both must end in ordinary replies and exit code 0.
  for(const QStringList& repositories : {QStringList(), QStringList{"http://127.0.0.1:9/models.json"}}) {
    setRepositories(repositories);
    const PipeRun r = run(list(1, true) + list(2, true)
                          + nativeFrame("{\"id\":3,\"command\":\"DownloadModel\",\"data\":{\"modelID\":\"x\"}}"));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const Replies replies = collect(r);
    EXPECT_EQ(replies.count, 3);
    EXPECT_EQ(replies.finals.at(3).value("error").toString(), "Model not found");
  }
}

// The resident memory of a running process, in kB; -1 when unreadable.
long residentKb(int pid) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if(!status.open(QIODevice::ReadOnly))
    return -1;
  // A line such as "VmRSS:   12345 kB" loses its first six characters and the surrounding blanks,
  // and the first word left is 12345.
  for(const QByteArray& line : status.readAll().split('\n'))
    if(line.startsWith("VmRSS:"))
      return line.mid(6).trimmed().split(' ').first().toLong();
  return -1;
}

TEST_F(HostProtocol, MemoryStaysFlatOverMessagesThatRepeatAKey) {
  // Each message repeats a key after a large array, which Qt's JSON parser never frees: about
  // 1.6 MB kept per message, 480 MB over the measured batches, when it reaches the parser.
  std::string array = "[";
  for(int i = 0; i < 100000; ++i)
    array += "0,";
  // Turns the last comma into the closing bracket, which makes a valid array of 100000 zeros in
  // 200001 bytes.
  array.back() = ']';
  // Builds 100 messages with the ids first to first + 99, so batches that start at 0, 100, 200 and
  // 300 cover 0 to 399 without overlap.
  auto batch = [&array](int first) {
    std::string input;
    for(int id = first; id < first + 100; ++id)
      input += nativeFrame("{\"id\":" + std::to_string(id) + R"(,"command":"ListModels","data":{},"pad":)" + array
                           + R"(,"pad":0})");
    return input;
  };
  // The local variable hides the member function of the same name, hence the explicit this.
  std::map<std::string, std::string> environment = this->environment();
  // The sanitizer's quarantine holds freed memory back for a while by design; without it the
  // resident size shows what is kept.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // The options are appended so that they override earlier settings of the same names, while the
  // caller's other options stay in force.
  environment["ASAN_OPTIONS"] =
      std::string(asan ? asan : "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  // A session is used instead of run because the host must stay alive between batches for its
  // memory to be read.
  PipeSession host({QN_QUILLNEST_BINARY, "--plugin"}, environment, path("work"));
  ASSERT_GT(host.pid(), 0);
  // The first batch settles the allocator's pools; the next three must not add to them.
  ASSERT_TRUE(host.send(batch(0)));
  // The number is a running total since the start, so the loop below waits for 200, 300 and 400.
  // Memory is measured only once the replies to a batch have arrived.
  ASSERT_TRUE(host.waitForFrames(100));
  const long settled = residentKb(host.pid());
  for(int first = 100; first < 400; first += 100) {
    ASSERT_TRUE(host.send(batch(first)));
    ASSERT_TRUE(host.waitForFrames(first + 100));
  }
  const long after = residentKb(host.pid());
  // Rejects the -1 of an unreadable status, which would make the difference below meaningless.
  ASSERT_GT(settled, 0);
  // The bound is 48 MB, a tenth of the 480 MB that 300 leaking messages would add, which leaves
  // room for ordinary variation.
  EXPECT_LT(after - settled, 48 * 1024) << "resident " << settled << " kB after 100 messages, " << after
                                        << " kB after 400";
  const PipeRun r = host.finish();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const Replies replies = collect(r);
  ASSERT_EQ(replies.count, 400);
  // Refused, each with its id.
  for(const auto& [id, reply] : replies.finals) {
    EXPECT_FALSE(reply.value("success").toBool()) << id;
    EXPECT_TRUE(reply.value("error").toString().contains("\"pad\" is repeated")) << id;
  }
  EXPECT_EQ(replies.finals.begin()->first, 0);
  // With 400 final replies, no id answered twice and the ids running from 0 to 399, every message
  // was answered exactly once.
  EXPECT_EQ(replies.finals.rbegin()->first, 399);
}

}  // namespace
