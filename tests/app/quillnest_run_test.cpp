/*
 * Starts the built program as a child process and judges it from outside, by exit code, output
 * streams and the files it leaves. SetUp makes a temporary root with separate settings, data and
 * home folders, environment() points the program at them, and run() feeds standard input and
 * collects the result. Only a model's description is installed at first; tests that translate must
 * call installModel() before they run the program. State lives in that root, so several runs
 * within a test build on one another, as when a client is allowed by one run and listed by the
 * next. One test also translates inside this process, to have the service's own answer for
 * comparison.
 */
#include "tests/app/app_environment.h"
#include "tests/support/full_disk.h"

#include <gtest/gtest.h>

#include "src/EngineSettings.h"

#include "osmera/translator/response.h"
#include "osmera/translator/response_builder.h"
#include "osmera/translator/service.h"
#include "osmera/translator/translation_model.h"
#include "tavrin/common/logging.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QThread>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace {

// One run of the real program with its own settings, data and home folders, the tiny model's
// description installed in the model folder, and the given standard input.
struct RunResult {
  // Stays -1 unless the program ended by itself, so a crash can never look like one of its exit
  // codes.
  int exitCode = -1;
  QByteArray out, err;
};

// Each test gets its own root folder, which vanishes with the fixture. Helpers use EXPECT and go
// on after a failure, because ASSERT cannot be used in functions that return a value.
class QuillnestRun : public ::testing::Test {
protected:
  void SetUp() override {
    // Assigning a new folder also deletes an earlier one with all it holds. A test that repeats
    // itself under other conditions relies on this when it calls SetUp again.
    root = std::make_unique<QTemporaryDir>();
    ASSERT_TRUE(root->isValid());
    const QString models = root->path() + "/data/Quillnest/en-de-tiny";
    QDir().mkpath(models);
    QDir().mkpath(root->path() + "/config");
    QDir().mkpath(root->path() + "/home");
    // The description is enough for the program to list and name the model, but not to translate
    // with it.
    ASSERT_TRUE(QFile::copy(QN_MODEL_DIR "/model_info.json", models + "/model_info.json"));
  }

  // The whole model, as regular files, for runs that translate.
  QString installModel() {
    const QString models = root->path() + "/data/Quillnest/en-de-tiny";
    // QFile::copy does not overwrite, so these files must not be there yet: call this once per
    // root folder.
    for(const char* name : {"config.ridgemul8bitalpha.yml", "model.ridgemul8.bin", "vocab.spm", "lex.s2t.bin"})
      EXPECT_TRUE(QFile::copy(QStringLiteral(QN_MODEL_DIR "/") + name, models + "/" + name));
    return models;
  }

  // The program's settings, data and home folders, all in the test's own folder.
  QProcessEnvironment environment() const {
    // Starts from the environment of the test run, so the program still finds its libraries and
    // locale; the entries below replace just the folders.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", root->path() + "/config");
    env.insert("XDG_DATA_HOME", root->path() + "/data");
    env.insert("HOME", root->path() + "/home");
    return env;
  }

  // Runs the program to its end with the given arguments and standard input. The environment can
  // be edited last, so a test may override even the folders set here. A nonzero exit is not a
  // failure at this point; the caller judges the code.
  RunResult run(const QStringList& args, const QByteArray& input = QByteArray(),
                const std::function<void(QProcessEnvironment&)>& editEnvironment = {}) {
    QProcess process;
    QProcessEnvironment env = environment();
    if(editEnvironment)
      editEnvironment(env);
    process.setProcessEnvironment(env);
    // Relative names in the arguments, such as missing.txt, are looked up here and not in the
    // folder the tests were started from.
    process.setWorkingDirectory(root->path() + "/home");
    process.start(QN_QUILLNEST_BINARY, args);
    EXPECT_TRUE(process.waitForStarted());
    process.write(input);
    // Without the end of input, a program that reads its standard input to the end would wait
    // until the time limit.
    process.closeWriteChannel();
    // The limit is five minutes, given in milliseconds.
    EXPECT_TRUE(process.waitForFinished(300000));
    RunResult result;
    // After a crash Qt's exit code has no meaning, so it is replaced by -1.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
  }

  // Writes a file into the root folder and returns its absolute path, which the program needs
  // because it runs in the home folder. The contents are on disk when this returns, since the
  // local QFile closes itself.
  QString file(const QString& name, const QByteArray& contents) {
    const QString path = root->path() + "/" + name;
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(contents);
    return path;
  }
  // A file that cannot be opened fails the test and reads as empty, so checks that a text is
  // absent would still pass after it.
  QByteArray read(const QString& path) {
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll();
  }

  std::unique_ptr<QTemporaryDir> root;
};

struct ExitCase {
  const char* name;
  QStringList args;
  int exitCode;
  // An empty text is contained in everything, so such cases check the exit code alone.
  const char* err;  // a line the standard error must hold
};

class QuillnestExit : public QuillnestRun, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(QuillnestExit, CodeAndMessage) {
  const ExitCase& c = GetParam();
  const RunResult r = run(c.args);
  EXPECT_EQ(r.exitCode, c.exitCode) << r.err.toStdString();
  EXPECT_TRUE(r.err.contains(c.err)) << r.err.toStdString();
}

// The codes also pin down the order of the steps. An unknown model with an output that cannot be
// opened ends with 4 and not 1, so files are opened before the model is looked up; with a missing
// input as well it ends with 3, so the input comes first. The names become parts of test names and
// must be unique, of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Quillnest, QuillnestExit,
    ::testing::Values(
        ExitCase{"NothingToDo",
                 {"-i", "in.txt"},
                 2,
                 "We are in command line mode, but there's nothing for us to do. Some control flow mistake maybe?"},
        ExitCase{"OutputWithoutModel", {"-o", "out.txt"}, 2, "there's nothing for us to do"},
        ExitCase{"UnknownOption", {"--frobnicate", "-l"}, 1, "Unknown option 'frobnicate'."},
        ExitCase{"MissingValue", {"-m"}, 1, "Missing value after '-m'."},
        ExitCase{"UnknownModel",
                 {"-m", "xx-yy-tiny"},
                 1,
                 "We could not find a model identified as: \"xx-yy-tiny\" . Use Quillnest -l to list available "
                 "models or use the GUI to download some from the internet."},
        ExitCase{"BadInput", {"-m", "en-de-tiny", "-i", "missing.txt"}, 3, "\"Couldn't open input file:missing.txt\""},
        ExitCase{"BadOutput",
                 {"-m", "xx", "-o", "no/such/dir/out.txt"},
                 4,
                 "\"Couldn't open output file:no/such/dir/out.txt\""},
        ExitCase{"BadInputBeforeBadOutput",
                 {"-m", "xx", "-i", "missing.txt", "-o", "no/such/dir/out.txt"},
                 3,
                 "Couldn't open input file"},
        ExitCase{"UnknownFirefoxClient",
                 {"manifest.json", "someone@example.org"},
                 128,
                 "`Quillnest --allow-client \"someone@example.org\" `?"},
        ExitCase{"UnknownChromeClient",
                 {"chrome-extension://abcdef/", "--debug"},
                 128,
                 "`Quillnest --allow-client \"abcdef\" `?"},
        // Launches that are not a browser's open the desktop window: the gui tests run those.
        ExitCase{"ChromeOriginAlone", {"chrome-extension://abcdef/"}, 128, "`Quillnest --allow-client \"abcdef\" `?"},
        // The host, with nothing on its standard input, finishes at once.
        ExitCase{"AllowedClient", {"manifest.json", QN_BUILTIN_CLIENT}, 0, ""},
        ExitCase{"Plugin", {"-p", "-m", "en-de-tiny"}, 0, ""},
        // The built-in repository is the one installed with the program.
        ExitCase{"AvailableModels", {"-a"}, 0, ""},
        ExitCase{"DownloadUnknown",
                 {"-d", "xx-yy-tiny"},
                 22,
                 "Unable to find 'xx-yy-tiny' in the list of available models. Available models:\n"},
        ExitCase{"RemoveUnknown",
                 {"-r", "xx-yy-tiny"},
                 6,
                 "Unable to find 'xx-yy-tiny' in the list of available models. Available models:\nEnglish-German "
                 "type tiny; To remove do -r en-de-tiny\n"},
        ExitCase{"AllowClient", {"--allow-client", "a@b"}, 0, ""},
        ExitCase{"AllowNoClient", {"--allow-client"}, 1, "No client ids specified"},
        ExitCase{"RemoveClient", {"--remove-client", "a@b"}, 0, ""},
        ExitCase{"RemoveNoClient", {"--remove-client"}, 1, "No client ids specified"},
        ExitCase{"ListClients", {"--list-clients"}, 0, ""}, ExitCase{"UpdateManifests", {"--update-manifests"}, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The short names the repository installed with the program lists, in its order.
QStringList builtinRepositoryModels() {
  QFile file(QN_REPOSITORY_FIXTURE "/models.json");
  EXPECT_TRUE(file.open(QIODevice::ReadOnly));
  QStringList names;
  for(const QJsonValue& model : QJsonDocument::fromJson(file.readAll()).object().value("models").toArray())
    names << model.toObject().value("shortName").toString();
  return names;
}

// A first use with nothing installed, and no network: the built-in repository offers every model
// it holds, one is downloaded and installed with -d and translates.
TEST_F(QuillnestRun, TheBuiltInRepositoryServesItsModels) {
  // Takes away the description that SetUp installed, because an installed model would not be
  // offered for download.
  QDir(root->path() + "/data/Quillnest").removeRecursively();
  const QStringList names = builtinRepositoryModels();
  // Guards the fixture: with an empty or changed list, the comparisons below could agree without
  // testing much.
  ASSERT_EQ(names.size(), 3);
  ASSERT_TRUE(names.contains("en-de-tiny"));
  // Picks the names on offer out of a listing by the command hint at the end of each line. The
  // hint is 20 characters long, so the name starts 20 after its position. Sorting leaves the order
  // of the listing out of the comparison.
  auto offered = [](const QByteArray& listing) {
    QStringList found;
    for(const QByteArray& line : listing.split('\n')) {
      const int at = line.indexOf("; To download do -d ");
      if(at >= 0)
        found << QString::fromUtf8(line.mid(at + 20));
    }
    found.sort();
    return found;
  };
  const RunResult available = run({"-a"});
  ASSERT_EQ(available.exitCode, 0) << available.err.toStdString();
  QStringList sorted = names;
  sorted.sort();
  EXPECT_EQ(offered(available.out), sorted) << available.out.toStdString();

  const RunResult download = run({"-d", "en-de-tiny"});
  ASSERT_EQ(download.exitCode, 0) << download.err.toStdString();
  // The finished progress bar is 60 signs wide.
  EXPECT_TRUE(download.out.contains("100% [" + QByteArray(60, '#') + "]")) << download.out.toStdString();
  EXPECT_TRUE(download.out.contains("Model downloaded successfully! You can now invoke it with -m en-de-tiny"));
  EXPECT_TRUE(run({"-l"}).out.contains("; To invoke do -m en-de-tiny\n"));
  // What has been installed is no longer offered, while the rest of the list must stay.
  sorted.removeAll("en-de-tiny");
  EXPECT_EQ(offered(run({"-a"}).out), sorted);

  const RunResult translated = run({"-m", "en-de-tiny"}, "Open the file\n");
  ASSERT_EQ(translated.exitCode, 0) << translated.err.toStdString();
  // One line goes in and one line comes out. The wording is left open here; another test compares
  // translations with the service.
  EXPECT_EQ(translated.out.count('\n'), 1);
  EXPECT_GT(translated.out.trimmed().size(), 0);
}

// Asking for the window where none can open ends with a message on how to use the command line,
// not with Qt's abort.
TEST_F(QuillnestRun, NoDisplayPointsToTheCommandLine) {
  struct Case {
    const char* name;
    QStringList args;
    const char* display;  // null: none set; empty: none, and a platform Qt does not have
    const char* why;
  };
  const Case cases[] = {
      {"no display", {}, nullptr, "no display was found (neither DISPLAY nor WAYLAND_DISPLAY is set)"},
      {"a file argument", {"file.txt"}, nullptr, "To translate file.txt: quillnest -m MODEL -i file.txt\n"},
      {"debug", {"--debug"}, nullptr, "no display was found"},
      {"a display that does not answer", {}, ":7391", "the display :7391 does not answer"},
      {"a platform that does not exist", {}, "", "the platform \"nowhere\" could not start"},
  };
  for(const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = run(c.args, QByteArray(), [&](QProcessEnvironment& env) {
      // The variables of the desktop the tests run on must go first, or the program would simply
      // open its window there.
      for(const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(name);
      // Three cases in one field: a name becomes the display to try, an empty text selects a
      // platform that cannot be loaded, and null leaves all three variables unset.
      if(c.display && *c.display)
        env.insert("DISPLAY", c.display);
      else if(c.display)
        env.insert("QT_QPA_PLATFORM", "nowhere");
    });
    EXPECT_EQ(r.exitCode, 1) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains("Quillnest cannot open its window: ")) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(c.why)) << r.err.toStdString();
    for(const char* usage : {"quillnest -a ", "quillnest -d en-de-tiny ",
                             "quillnest -m en-de-tiny -i in.txt -o out.txt", "quillnest --help lists every option."})
      EXPECT_TRUE(r.err.contains(usage)) << usage;
    // The advice goes to standard error only, so a script that reads the output never takes it for
    // a translation.
    EXPECT_TRUE(r.out.isEmpty());
  }
}

TEST_F(QuillnestRun, FailuresLeaveAnExistingOutputWhole) {
  const QString out = file("out.txt", "keep me\n");
  // The output can be opened in this run, so the unknown model decides the code. The old contents
  // show that opening the output does not empty it.
  EXPECT_EQ(run({"-m", "xx-yy-tiny", "-o", out}).exitCode, 1);
  EXPECT_EQ(read(out), "keep me\n");
  EXPECT_EQ(run({"-m", "en-de-tiny", "-i", "missing.txt", "-o", out}).exitCode, 3);
  EXPECT_EQ(read(out), "keep me\n");
  EXPECT_EQ(QDir(root->path()).entryList(QDir::Files), QStringList{"out.txt"});  // no temporary left
}

// A client change that cannot be stored (a read-only settings file, a disk that fills up) is
// said, ends with 1, and leaves the manifests as they were, so that they never allow a client
// that the settings, and with them the start-up check, do not (or the other way round).
TEST_F(QuillnestRun, ClientChangesThatCannotBeStoredLeaveTheManifests) {
  // The two ways to make storing fail: the settings file refuses to be written, or the file system
  // beneath it has no room left.
  enum Fault { ReadOnly, FullTmpfs };
  for(Fault fault : {ReadOnly, FullTmpfs}) {
    SCOPED_TRACE(fault);
    // Gives each fault its own fresh folders, since the first pass leaves clients and manifests
    // behind.
    SetUp();
    // Declared inside the loop, so it is gone before the next SetUp deletes the folder it was
    // mounted on.
    std::unique_ptr<qn::test::SmallTmpfs> disk;
    if(fault == FullTmpfs) {
      disk = std::make_unique<qn::test::SmallTmpfs>((root->path() + "/config").toStdString());
      if(!disk->mounted()) {
        std::cout << "[ SKIPPED  ] full tmpfs: " << disk->why() << "\n";
        // Only this fault is passed over. GTEST_SKIP would return from the test and drop the other
        // one too.
        continue;
      }
    }
    // Stores one client while all is still well. Without it there would be neither settings nor
    // manifests whose survival could be checked.
    ASSERT_EQ(run({"--allow-client", "first@example.org"}).exitCode, 0);
    const QString conf = root->path() + "/config/Quillnest/Quillnest.conf";
    // The places a client change writes to: Firefox's folder, Chrome's folder and the program's
    // own settings folder. Each of them must keep agreeing with the settings file.
    const QStringList manifests{root->path() + "/home/.mozilla/native-messaging-hosts/quillnest.json",
                                root->path() + "/config/google-chrome/NativeMessagingHosts/quillnest.json",
                                root->path() + "/config/Quillnest/quillnest-firefox.json"};
    const QByteArray settingsBefore = read(conf);
    ASSERT_TRUE(read(manifests[0]).contains("first@example.org"));
    std::unique_ptr<qn::test::ReadOnlyFile> readOnly;
    if(fault == ReadOnly) {
      readOnly = std::make_unique<qn::test::ReadOnlyFile>(conf.toStdString());
      if(!readOnly->active()) {
        std::cout << "[ SKIPPED  ] read-only settings: " << readOnly->why() << "\n";
        continue;
      }
    } else {
      // Filled only now, because the first client still needed room for its settings and
      // manifests.
      ASSERT_TRUE(disk->fill(static_cast<unsigned long>(::sysconf(_SC_PAGESIZE))));
    }
    // Adding and removing are both tried against the same state. Since each must fail without
    // effect, the first client stays in every manifest and the second never appears.
    for(const QStringList& args :
        {QStringList{"--allow-client", "second@example.org"}, QStringList{"--remove-client", "first@example.org"}}) {
      const RunResult r = run(args);
      EXPECT_EQ(r.exitCode, 1) << args.join(' ').toStdString();
      EXPECT_TRUE(r.err.contains("Could not store the native messaging clients: the settings file"))
          << r.err.toStdString();
      for(const QString& manifest : manifests) {
        const QByteArray text = read(manifest);
        EXPECT_TRUE(text.contains("first@example.org")) << manifest.toStdString();
        EXPECT_FALSE(text.contains("second@example.org")) << manifest.toStdString();
      }
    }
    // Ends the read-only state before the final comparison and listing. In the pass with the full
    // disk there is nothing to release, and the listing has to work although the disk is still
    // full.
    readOnly.reset();
    EXPECT_EQ(read(conf), settingsBefore);
    const RunResult list = run({"--list-clients"});
    EXPECT_TRUE(list.out.contains("first@example.org"));
    EXPECT_FALSE(list.out.contains("second@example.org"));
  }
}

// An extension named by its origin, as manifests write it, is stored and written by its id.
TEST_F(QuillnestRun, AClientGivenAsAnOriginIsStoredByItsId) {
  // One origin ends with a slash and the other does not; both must be reduced to the bare id
  // between the scheme and the slash.
  ASSERT_EQ(run({"--allow-client", "chrome-extension://abcdefghijklmnop/", "chrome-extension://qrstuvwx"}).exitCode, 0);
  const QByteArray manifest = read(root->path() + "/config/google-chrome/NativeMessagingHosts/quillnest.json");
  EXPECT_TRUE(manifest.contains("\"chrome-extension://abcdefghijklmnop/\"")) << manifest.toStdString();
  EXPECT_TRUE(manifest.contains("\"chrome-extension://qrstuvwx/\"")) << manifest.toStdString();
  // This doubled prefix is what would appear if an origin were stored as given and then wrapped as
  // an id again.
  EXPECT_FALSE(manifest.contains("chrome-extension://chrome-extension:")) << manifest.toStdString();
  const RunResult list = run({"--list-clients"});
  EXPECT_TRUE(list.out.contains("abcdefghijklmnop\n")) << list.out.toStdString();
  EXPECT_FALSE(list.out.contains("chrome-extension:")) << list.out.toStdString();
  // Removed by either form.
  ASSERT_EQ(run({"--remove-client", "chrome-extension://abcdefghijklmnop/", "qrstuvwx"}).exitCode, 0);
  // The removal named one client by its origin and the other by its id, so both forms must lead to
  // the same stored entry.
  const QByteArray after = read(root->path() + "/config/google-chrome/NativeMessagingHosts/quillnest.json");
  EXPECT_FALSE(after.contains("abcdefghijklmnop") || after.contains("qrstuvwx")) << after.toStdString();
}

TEST_F(QuillnestRun, VersionAndHelp) {
  const RunResult version = run({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  // Compares only the beginning, so whatever follows the plus sign may differ from build to build.
  EXPECT_TRUE(version.out.startsWith("Quillnest v0.0.2+")) << version.out.toStdString();
  const RunResult help = run({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  for(const char* text : {"A secure translation service that performs translations for you locally, on your own "
                          "machine.",
                          "-l, --list-models", "-d, --download-model <output>", "-m, --model <model>",
                          "--update-manifests", "Print debug messages"})
    EXPECT_TRUE(help.out.contains(text)) << text;
}

TEST_F(QuillnestRun, ListsInstalledModels) {
  const QByteArray listing = "English-German type: tiny version: 1 repository: Quillnest; To invoke do -m en-de-tiny\n";
  // Listing takes precedence over translating: with both options given, the waiting input is
  // ignored and the output is the listing alone.
  const RunResult withModel = run({"-l", "-m", "en-de-tiny"}, "Hello\n");
  EXPECT_EQ(withModel.exitCode, 0);
  EXPECT_EQ(withModel.out, listing);
  // The model has no modelMeta.json: the debug line shows only with --debug.
  const RunResult plain = run({"-l"});
  EXPECT_EQ(plain.out, listing);
  // The missing file is normal for a model that came without one, so an ordinary listing does not
  // mention it.
  EXPECT_FALSE(plain.err.contains("Could not parse model meta file"));
  const RunResult debug = run({"-l", "--debug"});
  EXPECT_EQ(debug.out, listing);
  EXPECT_TRUE(debug.err.contains("Could not parse model meta file")) << debug.err.toStdString();
}

// Reads the source texts of the model's reference sentences, in file order. A missing or malformed
// file gives an empty list, which the caller catches by checking the count.
QStringList referenceInputs() {
  QFile file(QN_MODEL_DIR "/reference.json");
  EXPECT_TRUE(file.open(QIODevice::ReadOnly));
  QStringList texts;
  for(const QJsonValue& sentence : QJsonDocument::fromJson(file.readAll()).object().value("sentences").toArray())
    texts << sentence.toObject().value("text").toString();
  return texts;
}

// The translation of one chunk by the service in this process, with the program's settings.
std::string serviceTranslation(const QString& modelDir, const std::string& chunk) {
  // Makes a failed engine check throw, so that it fails this one test and does not end the whole
  // test binary.
  tavrin::enableThrowOnAbort();
  // hardware_concurrency may return 0 when the number is unknown, and the service needs at least
  // one worker.
  const EngineSettings settings{std::max(1u, std::thread::hardware_concurrency()), 128, true};
  auto options = makeEngineOptions(modelDir.toStdString(), settings);
  auto model = std::make_shared<tavrin::osmera::TranslationModel>(options, settings.cpu_threads);
  tavrin::osmera::ServiceConfig config;
  config.workerCount = settings.cpu_threads;
  config.cacheSlots = 65536;
  tavrin::osmera::AsyncService service(config);
  // The response may arrive on another thread, so the result is shared under this lock. The
  // callback refers to these locals, which is sound only because the function does not return
  // before the response is in.
  std::mutex mutex;
  std::condition_variable cv;
  // Empty until the response arrives, which keeps an empty translation apart from one that is
  // still missing.
  std::optional<std::string> result;
  tavrin::osmera::ResponseOptions responseOptions;
  responseOptions.withAlignment = true;
  service.translate(
      model, chunk,
      [&](tavrin::osmera::Response&& response) {
        std::lock_guard<std::mutex> lock(mutex);
        result = response.target.text;
        // Notified while the lock is held: the waiting function cannot return and destroy the
        // condition variable before this call is done.
        cv.notify_one();
      },
      responseOptions);
  std::unique_lock<std::mutex> lock(mutex);
  // The condition covers a response that arrives before the wait begins, as well as wake-ups
  // without cause.
  cv.wait(lock, [&] { return result.has_value(); });
  return *result;
}

// The same text goes three ways: from file to file, through the pipes, and through the service in
// this process. All three must agree, so the command line adds or changes nothing of its own.
TEST_F(QuillnestRun, TranslatesTheReferenceInputsLikeTheService) {
  const QString modelDir = installModel();
  const QStringList inputs = referenceInputs();
  ASSERT_EQ(inputs.size(), 30);
  // Thirty lines with a line feed after each, the last included. Splitting the output at line
  // feeds thus gives 31 parts, the last one empty.
  const QByteArray text = (inputs.join('\n') + '\n').toUtf8();
  const QString in = file("in.txt", text);
  const QString out = root->path() + "/out.txt";
  const RunResult fromFile = run({"-m", "en-de-tiny", "-i", in, "-o", out});
  ASSERT_EQ(fromFile.exitCode, 0) << fromFile.err.toStdString();
  // With an output file named, nothing may go to standard output.
  EXPECT_TRUE(fromFile.out.isEmpty());
  const RunResult piped = run({"-m", "en-de-tiny"}, text);
  ASSERT_EQ(piped.exitCode, 0) << piped.err.toStdString();
  EXPECT_EQ(read(out), piped.out);

  const QList<QByteArray> got = piped.out.split('\n');
  const QList<QByteArray> expected =
      QByteArray::fromStdString(serviceTranslation(modelDir, text.toStdString())).split('\n');
  ASSERT_EQ(got.size(), 31);
  ASSERT_EQ(got.size(), expected.size());
  // Compared line by line, so a difference is reported with the sentence that caused it.
  for(int i = 0; i < got.size(); ++i)
    EXPECT_EQ(got[i].toStdString(), expected[i].toStdString()) << "line " << i << ": " << inputs.value(i).toStdString();
}

// The same file translated with eight workers and with one gives the same file: the
// lines that share a batch depend on timing and on the worker count, a line's translation must not.
// The fixture's lines come twice, in two chunks of the input, among other lines made of their words.
TEST_F(QuillnestRun, TheSameFileTranslatesTheSameEveryTime) {
  installModel();
  QFile fixtureLines(QN_MIXED_LINES);
  ASSERT_TRUE(fixtureLines.open(QIODevice::ReadOnly));
  // Trimmed first, or the final line feed would add an empty line to the list.
  const QList<QByteArray> lines = fixtureLines.readAll().trimmed().split('\n');
  QList<QByteArray> words;
  for(const QByteArray& line : lines)
    words += line.split(' ');
  // A fixed start value makes the filler the same in every run, so a failure can be repeated.
  unsigned state = 12345;
  // Makes a line of words drawn from the fixture's own. The sequence is a linear congruential one
  // that wraps as unsigned numbers do; its upper bits are used because the lowest ones repeat
  // after a few steps.
  auto filler = [&] {
    QByteArrayList out;
    state = state * 1103515245u + 12345u;
    // From 3 to 14 words: the remainder runs from 0 to 11.
    const unsigned count = 3 + (state >> 16) % 12;
    for(unsigned w = 0; w < count; ++w) {
      state = state * 1103515245u + 12345u;
      out << words[static_cast<int>((state >> 16) % static_cast<unsigned>(words.size()))];
    }
    return out.join(' ');
  };
  // Chunks are 320 lines: the fixture first in the first, then between other lines in the second.
  QByteArrayList text = lines;
  // Pads the first chunk to exactly 320 lines, so the next line added opens the second one. This
  // holds as long as the fixture itself has no more than 320 lines.
  while(text.size() < 320)
    text << filler();
  // Each fixture line follows a filler line, which puts fixture line n at index 320 + 2 * n + 1:
  // the first at 321, the second at 323.
  for(const QByteArray& line : lines)
    text << filler() << line;
  const QString in = file("in.txt", text.join('\n') + "\n");
  const QString conf = root->path() + "/config/Quillnest/Quillnest.conf";
  QDir().mkpath(root->path() + "/config/Quillnest");
  std::vector<QByteArray> outputs;
  for(int workers : {8, 1}) {
    QFile settings(conf);
    ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
    // The cache is off because the fixture's lines occur twice; a second occurrence answered from
    // memory would hide a difference between batches.
    settings.write(QStringLiteral("[General]\ncpu_cores=%1\ncache_translations=false\n").arg(workers).toUtf8());
    // Closed so that the settings are on disk before the program starts and reads them.
    settings.close();
    const QString out = root->path() + "/out.txt";
    const RunResult r = run({"-m", "en-de-tiny", "-i", in, "-o", out});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // Kept in memory, since the next pass writes to the same file. Index 0 holds the eight
    // workers' text and index 1 the single worker's.
    outputs.push_back(read(out));
  }
  EXPECT_EQ(outputs[1], outputs[0]) << "one worker against eight";
  // The fixture's lines by themselves: other neighbours again.
  const QString alone = file("alone.txt", lines.join('\n') + "\n");
  const RunResult r = run({"-m", "en-de-tiny", "-i", alone, "-o", root->path() + "/alone-out.txt"});
  ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
  const QList<QByteArray> own = read(root->path() + "/alone-out.txt").split('\n');
  const QList<QByteArray> got = outputs[0].split('\n');
  // One more than the lines sent, for the empty part after the final line feed. The index
  // arithmetic below depends on no line having been lost or added.
  ASSERT_EQ(got.size(), text.size() + 1);
  ASSERT_EQ(own.size(), lines.size() + 1);
  for(int line = 0; line < static_cast<int>(lines.size()); ++line) {
    // Each line is held against its translation without the filler, so a result that depends on
    // its neighbours shows up even if both worker counts agree.
    EXPECT_EQ(got[320 + 2 * line + 1].toStdString(), own[line].toStdString())
        << "among other lines: " << lines[line].toStdString();
    EXPECT_EQ(got[line].toStdString(), own[line].toStdString()) << "in the first chunk: " << lines[line].toStdString();
  }
}

// Standard output on a full disk loses what is written to it: said, and a failing exit, for the
// translation and for the model listing alike.
TEST_F(QuillnestRun, AFullStandardOutputFails) {
  // The device reports a full disk on every write. It belongs to Linux, so elsewhere the test is
  // skipped.
  if(!QFile::exists("/dev/full"))
    GTEST_SKIP() << "no /dev/full here";
  installModel();
  const QString in = file("in.txt", "Open the file\nShow hidden files\n");
  for(const QStringList& args : {QStringList{"-m", "en-de-tiny", "-i", in}, QStringList{"-l"}}) {
    SCOPED_TRACE(args.join(' ').toStdString());
    QProcess process;
    process.setProcessEnvironment(environment());
    // This is why run() is not used here: it collects standard output through a pipe, which would
    // never be full.
    process.setStandardOutputFile("/dev/full");
    process.start(QN_QUILLNEST_BINARY, args);
    ASSERT_TRUE(process.waitForFinished(300000));
    const QByteArray err = process.readAllStandardError();
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    // The same code as for an output file that cannot be opened.
    EXPECT_EQ(process.exitCode(), 4) << err.toStdString();
    EXPECT_TRUE(err.contains("Couldn't write to standard output: ")) << err.toStdString();
  }
  // Devices named with -o are written in place, with no warning of the file layer's own.
  const RunResult null = run({"-m", "en-de-tiny", "-i", in, "-o", "/dev/null"});
  // A device cannot be replaced by a new file the way a regular output is, so this also shows that
  // the program treats it differently.
  EXPECT_EQ(null.exitCode, 0) << null.err.toStdString();
  EXPECT_FALSE(null.err.contains("QIODevice")) << null.err.toStdString();
  const RunResult full = run({"-m", "en-de-tiny", "-i", in, "-o", "/dev/full"});
  EXPECT_EQ(full.exitCode, 4) << full.err.toStdString();
  EXPECT_TRUE(full.err.contains("Couldn't write output file:/dev/full")) << full.err.toStdString();
  EXPECT_FALSE(full.err.contains("QIODevice")) << full.err.toStdString();
}

// Interrupted while it writes a file, the program leaves the old file as it was and no hidden new
// one beside it.
TEST_F(QuillnestRun, AnInterruptLeavesNoNewFileBehind) {
  installModel();
  QByteArray text;
  // Enough lines that the program should still be translating when its new file is noticed. Each
  // line has its own number, so no two are alike.
  for(int i = 0; i < 4000; ++i)
    text += "Open the file number " + QByteArray::number(i) + " and show the hidden files.\n";
  const QString in = file("in.txt", text);
  // Serves both signals: the first pass must leave it untouched for the second to start from the
  // same state.
  const QString out = file("out.txt", "the old translation\n");
  for(int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    QProcess process;
    process.setProcessEnvironment(environment());
    process.start(QN_QUILLNEST_BINARY, {"-m", "en-de-tiny", "-i", in, "-o", out});
    ASSERT_TRUE(process.waitForStarted());
    // Wait for the new file to appear, then interrupt.
    QStringList hidden;
    // Looks every 10 milliseconds, up to 3000 times, which is about half a minute. The signal must
    // not be sent earlier, or there would be no new file whose removal could be checked.
    for(int wait = 0; wait < 3000 && hidden.isEmpty(); ++wait) {
      hidden = QDir(root->path()).entryList({".out.txt.*"}, QDir::Files | QDir::Hidden);
      if(hidden.isEmpty())
        QThread::msleep(10);
    }
    ASSERT_FALSE(hidden.isEmpty()) << "no new file was seen";
    ::kill(static_cast<pid_t>(process.processId()), sig);
    ASSERT_TRUE(process.waitForFinished(60000));
    // Qt reports an end by signal as a crash. The program must still die of the signal after
    // cleaning up, so that a calling shell sees the interruption.
    EXPECT_EQ(process.exitStatus(), QProcess::CrashExit) << "ended by the signal";
    EXPECT_EQ(QDir(root->path()).entryList({".out.txt.*"}, QDir::Files | QDir::Hidden), QStringList());
    EXPECT_EQ(read(out), "the old translation\n");
  }
}

// A recurrent s2s model (the micro one, trained to copy its input) installed beside the tiny
// one translates from a file like any other model.
TEST_F(QuillnestRun, TranslatesWithARecurrentModel) {
  const QString modelDir = root->path() + "/data/Quillnest/en-de-micro-s2s";
  QDir().mkpath(modelDir);
  // This model keeps its weights in an npz file and has no shortlist, unlike the files
  // installModel copies.
  for(const char* name : {"config.ridgemul8bitalpha.yml", "model.npz", "vocab.spm", "model_info.json"})
    ASSERT_TRUE(QFile::copy(QStringLiteral(QN_MICRO_S2S_DIR "/") + name, modelDir + "/" + name)) << name;
  const QString in = file("in.txt", "Open the file\nShow hidden files\n");
  const QString out = root->path() + "/out.txt";
  const RunResult r = run({"-m", "en-de-micro-s2s", "-i", in, "-o", out});
  ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
  // The model repeats its input, so the right output is known word for word.
  EXPECT_EQ(read(out), "Open the file\nShow hidden files\n");
}

// Counts line feeds and does not judge the translations: blank lines stay where they are, and a
// last line without a line feed gets one. Two lines with one line feed between them thus come out
// with two.
TEST_F(QuillnestRun, KeepsTheLinesAndTheirScripts) {
  installModel();
  struct Case {
    const char* name;
    QByteArray input;
    int lines;
  };
  const Case cases[] = {
      {"blank lines", "Open the file\n\n\nSave the file\n", 4},
      {"no final line feed", "Open the file\nSave the file", 2},
      {"scripts",
       "\xd0\x9e\xd1\x82\xd0\xba\xd1\x80\xd1\x8b\xd1\x82\xd1\x8c \xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb\n"
       "\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab\xe3\x82\x92\xe9\x96\x8b\xe3\x81\x8f\n"
       "\xce\x86\xce\xbd\xce\xbf\xce\xb9\xce\xb3\xce\xbc\xce\xb1 "
       "\xce\xb1\xcf\x81\xcf\x87\xce\xb5\xce\xaf\xce\xbf\xcf\x85\n",
       3},
  };
  for(const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = run({"-m", "en-de-tiny"}, c.input);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_EQ(r.out.count('\n'), c.lines) << r.out.toStdString();
    EXPECT_TRUE(r.out.endsWith('\n'));
    // Decoding through a state object counts the invalid bytes, which a plain conversion would
    // silently replace. A character cut apart on its way through the program would show here.
    QTextCodec::ConverterState state;
    QTextCodec::codecForName("UTF-8")->toUnicode(r.out.constData(), r.out.size(), &state);
    EXPECT_EQ(state.invalidChars, 0);
  }
}

// A model that cannot be loaded ends the run with 22 before the existing output is touched. The
// cases share one model folder and run in order, each changing what the one before left.
TEST_F(QuillnestRun, BrokenModelsEndWith22AndLeaveTheOutput) {
  const QString modelDir = installModel();
  const QString out = file("out.txt", "keep me\n");
  struct Case {
    const char* name;
    std::function<void()> breakModel;
    const char* message;
  };
  const Case cases[] = {
      {"no configuration", [&] { QFile::remove(modelDir + "/config.ridgemul8bitalpha.yml"); },
       "You need to provide at least one model file or a config file"},
      {"truncated model",
       [&] {
         // Puts back the configuration that the first case removed, so that the weights are the
         // only thing wrong this time.
         QFile::copy(QN_MODEL_DIR "/config.ridgemul8bitalpha.yml", modelDir + "/config.ridgemul8bitalpha.yml");
         QFile bin(modelDir + "/model.ridgemul8.bin");
         // Keeps the first third of the file, so the weights break off before their end.
         bin.resize(bin.size() / 3);
       },
       ""},
  };
  for(const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.breakModel();
    const RunResult r = run({"-m", "en-de-tiny", "-o", out}, "Open the file\n");
    EXPECT_EQ(r.exitCode, 22) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(c.message)) << r.err.toStdString();
    EXPECT_EQ(read(out), "keep me\n");
  }
  // Empty input asks for no translation: the broken model is never reported.
  EXPECT_EQ(run({"-m", "en-de-tiny"}).exitCode, 0);
}

// Downloaded models whose stored configuration or weights were crafted: a head count the width
// cannot be split into, and weights of width 0. Each run ends with a message and code 22, not
// a signal, and leaves the output as it was.
TEST_F(QuillnestRun, CraftedModelsEndWith22) {
  // Fails and does not skip: without the interpreter these cases could not be built, and that
  // should not pass unnoticed.
  ASSERT_FALSE(QString(QN_NUMPY_PYTHON).isEmpty()) << "no python3 with numpy was found at configuration";
  const QString in = file("in.txt", "Open the file\n");
  const QString out = file("out.txt", "keep me\n");
  struct Case {
    const char* change;
    const char* message;
    // The defaults serve the cases that give only a change and a message; those for the recurrent
    // model name their own source and folder.
    const char* from = QN_MICRO_MODEL_DIR;
    const char* model = "en-de-micro";
  };
  // The head counts cover each half of the rule. 3 leaves a remainder in 64, while -4 divides it
  // evenly and is caught only by the demand for at least 1.
  const Case cases[] = {
      {"heads=0", "Option 'transformer-heads' (0) must be at least 1 and divide 'dim-emb' (64)"},
      {"heads=-4", "Option 'transformer-heads' (-4) must be at least 1 and divide 'dim-emb' (64)"},
      {"heads=3", "Option 'transformer-heads' (3) must be at least 1 and divide 'dim-emb' (64)"},
      {"zero-width", "Position embeddings need rows of at least 3 values"},
      {"rnn-zero-width", "Option 'dim-rnn' (0) must be at least 1", QN_MICRO_S2S_DIR, "en-de-micro-s2s"},
      // Layer counts far past the file's layers: refused at the first missing one, not built first.
      {"set:enc-depth=1000000",
       "Option 'enc-depth' (1000000) asks for layer 'encoder_bi_l2_cell1', which the model file does not hold",
       QN_MICRO_S2S_DIR, "en-de-micro-s2s"},
      // A language model's type over a translation model: it would decode without its input.
      {"set:type=lm",
       "Model type 'lm' reads no source, but the model file holds encoder weights (encoder_Wemb, encoder_bi_U, "
       "encoder_bi_Ux and 10 more)",
       QN_MICRO_S2S_DIR, "en-de-micro-s2s"},
      {"set:enc-cell-depth=100000",
       "Option 'enc-cell-depth' (100000) asks for layer 'encoder_bi_cell2', which the model file does not hold",
       QN_MICRO_S2S_DIR, "en-de-micro-s2s"},
  };
  for(const Case& c : cases) {
    SCOPED_TRACE(c.change);
    const QString modelDir = root->path() + "/data/Quillnest/" + c.model;
    // Clears the result of the previous case, since several cases write to the same folder.
    QDir(modelDir).removeRecursively();
    QProcess craft;
    // The script takes the source folder, the target folder and the change to make, and so leaves
    // the original fixture as it is.
    craft.start(QN_NUMPY_PYTHON, {QN_CRAFT_MICRO_MODEL, c.from, modelDir, c.change});
    ASSERT_TRUE(craft.waitForFinished(60000));
    // A failed script would leave no model to test, and the run would then fail for the wrong
    // reason.
    ASSERT_EQ(craft.exitCode(), 0) << craft.readAllStandardError().toStdString();
    const RunResult r = run({"-m", c.model, "-i", in, "-o", out});
    EXPECT_EQ(r.exitCode, 22) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(c.message)) << r.err.toStdString();
    // Opening the output comes before loading the model, so the old contents survive only because
    // they are not replaced until a translation succeeds.
    EXPECT_EQ(read(out), "keep me\n");
  }
}

}  // namespace
