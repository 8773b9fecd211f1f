/*
 * Checks three things: how engine options are built from a model folder plus settings, how a
 * broken folder is described, and how words are counted. The folder tests build real directories
 * under the test data home from copies of the micro model, then damage one thing in each.
 * makeEngineOptions reports a bad folder by throwing, while modelDirectoryProblem returns a text
 * that is empty for a complete model. The folders share one parent, so the tests keep their names
 * distinct.
 */
#include "src/EngineSettings.h"
#include "tests/app/app_environment.h"

#include "tavrin/common/logging.h"
#include "tavrin/common/options.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// A model directory with the micro model's configuration, its files as regular files, and the
// configuration's model entry replaced by `modelEntry`.
QString modelDirWith(const QString& name, const QString& modelEntry) {
  const QString dir = qn::test::dataHome() + "/" + name;
  // QFile::copy does not overwrite, so files left from an earlier run would make the copies below
  // fail.
  QDir(dir).removeRecursively();
  QDir().mkpath(dir);
  // Copies rather than links, so a test can delete or shorten them without touching the micro
  // model itself.
  for(const char* file : {"model.ridgemul8.bin", "vocab.spm", "lex.s2t.bin"})
    EXPECT_TRUE(QFile::copy(QStringLiteral(QN_MICRO_MODEL_DIR "/") + file, dir + "/" + file));
  QFile config(dir + "/config.ridgemul8bitalpha.yml");
  EXPECT_TRUE(config.open(QIODevice::WriteOnly));
  config.write(QStringLiteral("models:\n  - %1\nvocabs:\n  - vocab.spm\n  - vocab.spm\nshortlist:\n  - lex.s2t.bin\n"
                              "beam-size: 1\ngemm-precision: int8shiftAlphaAll\n")
                   .arg(modelEntry)
                   .toUtf8());
  return dir;
}

class EngineOptionsTest : public ::testing::Test {
protected:
  // The tests catch std::runtime_error, so a failure inside the engine library has to arrive as an
  // exception.
  void SetUp() override { tavrin::enableThrowOnAbort(); }
};

TEST_F(EngineOptionsTest, OverridesTheConfiguration) {
  const QString dir = modelDirWith("good", "model.ridgemul8.bin");
  const auto options = makeEngineOptions(dir.toStdString(), EngineSettings{3, 64, false});
  EXPECT_EQ(options->get<std::size_t>("cpu-threads"), 3u);
  EXPECT_EQ(options->get<std::size_t>("workspace"), 64u);
  // The configuration that modelDirWith writes has no entry for this option or the next two.
  EXPECT_EQ(options->get<std::size_t>("mini-batch-words"), 1000u);
  EXPECT_EQ(options->get<std::string>("alignment"), "soft");
  EXPECT_TRUE(options->get<bool>("quiet"));
  // The configuration names the model relative to its folder; the option must hold the full path.
  EXPECT_EQ(options->get<std::vector<std::string>>("models").at(0), (dir + "/model.ridgemul8.bin").toStdString());
}

TEST_F(EngineOptionsTest, RefusesFilesOutsideTheDirectory) {
  const QString outside = qn::test::dataHome() + "/outside.bin";
  // The target is a real model file, so a refusal comes from where it lies, not from its absence.
  // If it is already there, the copy leaves it as it is.
  QFile::copy(QN_MICRO_MODEL_DIR "/model.ridgemul8.bin", outside);
  const QString fifoDir = modelDirWith("fifo", "pipe.bin");
  // A pipe is inside the folder by name but is no regular file, and opening one to read would
  // block until a writer came. It must be refused with the same message as the others.
  ASSERT_EQ(mkfifo(qPrintable(fifoDir + "/pipe.bin"), 0600), 0);
  const QString linkDir = modelDirWith("link", "link.bin");
  // The entry is a plain name inside the folder; only following the link shows that it leads
  // outside.
  ASSERT_EQ(symlink(qPrintable(outside), qPrintable(linkDir + "/link.bin")), 0);
  struct Case {
    const char* name;
    QString dir;
  };
  for(const Case& c :
      {Case{"dot-dot", modelDirWith("up", "../outside.bin")}, Case{"absolute", modelDirWith("absolute", outside)},
       Case{"link", linkDir}, Case{"fifo", fifoDir}}) {
    try {
      makeEngineOptions(c.dir.toStdString(), EngineSettings{});
      ADD_FAILURE() << c.name << ": accepted";
    } catch(const std::runtime_error& e) {
      EXPECT_TRUE(QString(e.what()).contains("lies outside the model directory " + c.dir))
          << c.name << ": " << e.what();
    }
  }
}

TEST_F(EngineOptionsTest, MissingConfiguration) {
  const QString dir = qn::test::dataHome() + "/empty";
  QDir().mkpath(dir);
  try {
    makeEngineOptions(dir.toStdString(), EngineSettings{});
    ADD_FAILURE() << "accepted";
  } catch(const std::runtime_error& e) {
    EXPECT_TRUE(QString(e.what()).contains("You need to provide at least one model file or a config file")) << e.what();
  }
}

// What an install checks of a model folder: its files in place, and its vocabularies and model
// files readable (a download cut short must not install).
TEST_F(EngineOptionsTest, ModelDirectoryProblems) {
  const QString outside = qn::test::dataHome() + "/outside.bin";
  QFile::copy(QN_MICRO_MODEL_DIR "/model.ridgemul8.bin", outside);
  const QString linkDir = modelDirWith("problem-link", "link.bin");
  ASSERT_EQ(symlink(qPrintable(outside), qPrintable(linkDir + "/link.bin")), 0);
  const QString noConfig = modelDirWith("problem-no-config", "model.ridgemul8.bin");
  QFile::remove(noConfig + "/config.ridgemul8bitalpha.yml");
  const QString noShortlist = modelDirWith("problem-no-shortlist", "model.ridgemul8.bin");
  QFile::remove(noShortlist + "/lex.s2t.bin");
  const QString broken = modelDirWith("problem-yaml", "model.ridgemul8.bin");
  QFile config(broken + "/config.ridgemul8bitalpha.yml");
  ASSERT_TRUE(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
  config.write("models: [model.ridgemul8.bin\n");
  // Closing flushes the text to disk. The QFile lives until the test ends, so without this the
  // check below could read an empty file.
  config.close();
  // A list option given as a map (what fuzzing found): the engine's type check, not an abort.
  const QString map = modelDirWith("problem-map", "model.ridgemul8.bin");
  QFile mapConfig(map + "/config.ridgemul8bitalpha.yml");
  ASSERT_TRUE(mapConfig.open(QIODevice::WriteOnly | QIODevice::Truncate));
  mapConfig.write("models: {model.ridgemul8.bin: 1}\nvocabs: [vocab.spm, vocab.spm]\n");
  mapConfig.close();
  const std::string named = " (named in config.ridgemul8bitalpha.yml)";
  // Leaves the first third of the file and returns the folder, so the call can wrap modelDirWith.
  const auto cutShort = [](const QString& dir, const char* file) {
    QFile f(dir + "/" + file);
    EXPECT_TRUE(f.resize(f.size() / 3)) << file;
    return dir;
  };
  const QString shortVocab = cutShort(modelDirWith("problem-short-vocab", "model.ridgemul8.bin"), "vocab.spm");
  const QString shortModel = cutShort(modelDirWith("problem-short-model", "model.ridgemul8.bin"), "model.ridgemul8.bin");
  struct Case {
    QString dir;
    std::string problem;  // the start of the reason; empty for a complete model
  };
  // All the folders are built before the first check runs, and modelDirWith wipes a folder of the
  // same name, so each case needs its own.
  for(const Case& c : {
          Case{modelDirWith("problem-none", "model.ridgemul8.bin"), ""},
          Case{modelDirWith("problem-missing", "missing.bin"), "missing.bin" + named + " is missing"},
          Case{noShortlist, "lex.s2t.bin" + named + " is missing"},
          Case{noConfig, "config.ridgemul8bitalpha.yml is missing"},
          Case{modelDirWith("problem-up", "../outside.bin"), "../outside.bin" + named + " lies outside the model folder"},
          Case{modelDirWith("problem-absolute", outside), outside.toStdString() + named + " lies outside the model folder"},
          Case{linkDir, "link.bin" + named + " lies outside the model folder"},
          Case{broken, "config.ridgemul8bitalpha.yml: "},
          Case{map, "config.ridgemul8bitalpha.yml: "},
          Case{shortVocab, "vocab.spm" + named + " cannot be read: "},
          Case{shortModel, "model.ridgemul8.bin" + named + " cannot be read: "},
      }) {
    const std::string problem = modelDirectoryProblem(c.dir.toStdString());
    if(c.problem.empty()) {
      EXPECT_EQ(problem, "") << c.dir.toStdString();
    } else {
      // Compares only the start, since the parser's or loader's own words may follow. An empty
      // expectation would match any text this way, hence the exact comparison above.
      EXPECT_EQ(problem.substr(0, c.problem.size()), c.problem) << c.dir.toStdString() << ": " << problem;
    }
  }
}

TEST(CountWords, AsciiWhiteSpaceSeparates) {
  struct Case {
    const char* text;
    int words;
  };
  // Runs of separators count once, and those at the ends add nothing. Other Unicode spaces are
  // ordinary characters: the em space between two ASCII spaces is a word itself, giving 3, and a
  // no-break space joins a and b into 1. The last literal is split because b would otherwise be
  // read as another hex digit of the escape.
  for(const Case& c : {Case{"", 0}, Case{"   ", 0}, Case{"one", 1}, Case{" one  two\tthree\nfour\r\v\ffive ", 5},
                       Case{"\xc3\xa9t\xc3\xa9 \xe2\x80\x83 x", 3},
                       Case{"a\xc2\xa0"
                            "b",
                            1}})
    EXPECT_EQ(countWords(c.text), c.words) << c.text;
}

}  // namespace
