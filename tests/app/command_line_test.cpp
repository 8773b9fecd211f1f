#include "src/RunMode.h"
#include "src/cli/CommandLineIface.h"
#include "tests/app/app_environment.h"
#include "tests/support/capture_stderr.h"
#include "tests/support/full_disk.h"

#include "osmera/translator/response.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using qn::test::modelFolder;

// The command-line mode over buffers, with an engine that upper-cases each chunk, answering at
// once or through the event loop, or failing on a chosen chunk.
class FakeEngineCli : public CommandLineIface {
public:
  using CommandLineIface::CommandLineIface;

  QStringList chunks;
  QList<QByteArray> writtenBefore;  // what the output held when each chunk was requested
  QString loadedDirectory;
  QByteArray* output = nullptr;
  bool answerAtOnce = false;
  int failOnChunk = -1;
  int requestedAtFailure = -1;
  // From the second chunk on, holds each answer until the next chunk has been asked for (or
  // `lastChunk` is), so that a reader that waits for each chunk's answer before reading the next
  // never gets on; a fallback answers anyway, so such a reader fails the test instead of hanging it.
  int lastChunk = -1;
  int mostInFlight = 0;
  // Holds the first answer this long, or until a second chunk is asked for.
  int holdFirstMs = -1;
  int requestedAtFirstAnswer = 0;
  // Reports the engine's queue drained this long after the first chunk is asked for.
  int drainAfterMs = -1;
  std::function<void()> afterOutput;

protected:
  void loadModel(const QString& directory, const EngineSettings&) override { loadedDirectory = directory; }
  void requestTranslation(const QString& chunk) override {
    chunks << chunk;
    writtenBefore << (output ? *output : QByteArray());
    if(drainAfterMs >= 0 && chunks.size() == 1)
      QTimer::singleShot(drainAfterMs, this, [this] { engineQueueDrained(); });
    mostInFlight = std::max(mostInFlight, static_cast<int>(chunks.size()) - answered);
    auto answer = [this, chunk, n = chunks.size() - 1] {
      if(answered == 0)
        requestedAtFirstAnswer = chunks.size();
      ++answered;
      if(n == failOnChunk) {
        requestedAtFailure = chunks.size();
        return outputError("the engine failed");
      }
      tavrin::osmera::Response response;
      response.target = tavrin::osmera::SpannedText(chunk.toUpper().toStdString());
      outputTranslation(Translation(std::move(response), 1));
      if(afterOutput)
        afterOutput();
    };
    if(holdFirstMs >= 0) {
      release();
      if(chunks.size() == 1) {
        held << answer;
        QTimer::singleShot(holdFirstMs, this, [this] { release(); });
        return;
      }
    }
    if(lastChunk >= 0 && chunks.size() > 1) {
      release();
      held << answer;
      if(chunks.size() - 1 == lastChunk)
        release();
      else
        QTimer::singleShot(3000, this, [this] { release(); });
      return;
    }
    if(answerAtOnce)
      answer();
    else
      QTimer::singleShot(0, this, answer);
  }

private:
  void release() {
    for(auto& answer : held)
      QTimer::singleShot(0, this, answer);
    held.clear();
  }
  QList<std::function<void()>> held;
  int answered = 0;
};

int runWith(CommandLineIface& cli, const QStringList& args) {
  QCommandLineParser parser;
  addCommandLineOptions(parser);
  EXPECT_TRUE(parser.parse(QStringList{"quillnest"} + args)) << parser.errorText().toStdString();
  return cli.run(parser);
}

QByteArray numberedLines(int n, bool finalNewline = true) {
  QByteArray text;
  for(int i = 0; i < n; ++i)
    text += "line " + QByteArray::number(i) + (i + 1 < n || finalNewline ? "\n" : "");
  return text;
}

class CommandLineTest : public ::testing::Test {
protected:
  void SetUp() override {
    QDir(modelFolder()).removeRecursively();
    modelDir = qn::test::writeModelDir(modelFolder(), "en-de-tiny-1", "en-de-tiny");
    input.setBuffer(&in);
    outputBuffer.setBuffer(&out);
    input.open(QIODevice::ReadOnly);
    outputBuffer.open(QIODevice::WriteOnly);
  }
  // The next run of a table reads `text` from its start into an empty output.
  void startOver(const QByteArray& text) {
    in = text;
    input.close();
    input.open(QIODevice::ReadOnly);
    out.clear();
    outputBuffer.seek(0);
  }
  QByteArray in, out;
  QBuffer input, outputBuffer;
  QString modelDir;
};

// The input goes to the engine in chunks of 320 lines, several of them in flight at once, and
// the output keeps the input's order, whether the engine answers at once, later, or only once the
// next chunk has been asked for.
TEST_F(CommandLineTest, ReadsChunksOf320LinesAheadAndWritesThemInOrder) {
  struct Case {
    const char* name;
    int lines;
    bool atOnce;
    bool holdUntilNext;
  };
  const Case cases[] = {
      {"held, 700 lines", 700, false, true},
      {"held, 1281 lines", 1281, false, true},
      {"later, 3200 lines", 3200, false, false},
      {"at once, 3201 lines", 3201, true, false},
  };
  for(const Case& c : cases) {
    startOver(numberedLines(c.lines));
    FakeEngineCli cli(&input, &outputBuffer);
    cli.output = &out;
    cli.answerAtOnce = c.atOnce;
    const int chunkCount = (c.lines + 319) / 320;
    if(c.holdUntilNext)
      cli.lastChunk = chunkCount - 1;
    EXPECT_EQ(runWith(cli, {"-m", "en-de-tiny"}), 0) << c.name;
    EXPECT_EQ(cli.loadedDirectory, modelDir);
    ASSERT_EQ(cli.chunks.size(), chunkCount) << c.name;
    for(int i = 0; i < chunkCount; ++i)
      EXPECT_EQ(cli.chunks[i].count('\n'), std::min(320, c.lines - 320 * i)) << c.name << " chunk " << i;
    EXPECT_EQ(out, numberedLines(c.lines).toUpper()) << c.name;
    if(c.holdUntilNext) {
      EXPECT_GE(cli.mostInFlight, 2) << c.name;
    }
  }
}

// The engine batches the shortest waiting sentences of every chunk it holds first, so the first
// chunk is asked for alone: its lines are written as early as with one chunk at a time. Once the
// engine has taken all its sentences, the next chunks go in without waiting for its answer.
TEST_F(CommandLineTest, AsksForTheFirstChunkAloneUntilTheEngineHasTakenIt) {
  for(bool drains : {false, true}) {
    SCOPED_TRACE(drains ? "the engine reports its queue drained" : "no report");
    startOver(numberedLines(1000));
    FakeEngineCli cli(&input, &outputBuffer);
    cli.output = &out;
    cli.holdFirstMs = 500;  // time enough for the reader to have the next chunks ready
    if(drains)
      cli.drainAfterMs = 100;
    EXPECT_EQ(runWith(cli, {"-m", "en-de-tiny"}), 0);
    if(drains) {
      EXPECT_GT(cli.requestedAtFirstAnswer, 1);
      EXPECT_TRUE(cli.writtenBefore.size() > 1 && cli.writtenBefore[1].isEmpty());
    } else {
      EXPECT_EQ(cli.requestedAtFirstAnswer, 1);
    }
    EXPECT_EQ(cli.chunks.size(), 4);
    EXPECT_EQ(out, numberedLines(1000).toUpper());
  }
}

// Standard input held open after some lines (a pipe whose writer waits for the first
// translation): what has been read is translated and written meanwhile.
TEST_F(CommandLineTest, WritesTheFirstChunksWhileTheInputIsHeldOpen) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const QByteArray lines = numberedLines(500);
  const int firstPart = lines.indexOf("line 400\n");
  ASSERT_EQ(::write(fds[1], lines.constData(), firstPart), firstPart);
  // Opened as standard input is, through a C stream.
  FILE* readEnd = ::fdopen(fds[0], "r");
  ASSERT_NE(readEnd, nullptr);
  QFile pipeInput;
  ASSERT_TRUE(pipeInput.open(readEnd, QIODevice::ReadOnly));
  std::atomic<bool> closed{false};
  auto closeInput = [&](const QByteArray& rest) {
    if(!closed.exchange(true)) {
      EXPECT_EQ(::write(fds[1], rest.constData(), rest.size()), rest.size());
      ::close(fds[1]);
    }
  };
  // Guards against a hang only: a mode that waits for the end of the input fails below.
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if(!done.wait_for(lock, std::chrono::minutes(2), [&] { return finished; }))
      closeInput("");
  });
  FakeEngineCli cli(&pipeInput, &outputBuffer);
  cli.output = &out;
  bool outputBeforeEnd = false;
  cli.afterOutput = [&] {
    if(!closed && !out.isEmpty()) {
      outputBeforeEnd = true;
      closeInput(lines.mid(firstPart));
    }
  };
  const int code = runWith(cli, {"-m", "en-de-tiny"});
  {
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
  }
  done.notify_one();
  watchdog.join();
  pipeInput.close();
  std::fclose(readEnd);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(outputBeforeEnd);
  EXPECT_EQ(out, lines.toUpper());
}

TEST_F(CommandLineTest, LinesKeepTheirCount) {
  struct Case {
    QByteArray input;
    QStringList chunks;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {"a\n"}},
      {"a\n\n\nb", {"a\n\n\nb\n"}},
      {"\n", {"\n"}},
      {"\xd0\x9c\xd0\xb8\xd1\x80\n\xe6\x97\xa5\xe6\x9c\xac\n\xce\x95\xce\xbb\n",
       {QString::fromUtf8("\xd0\x9c\xd0\xb8\xd1\x80\n\xe6\x97\xa5\xe6\x9c\xac\n\xce\x95\xce\xbb\n")}},
  };
  for(const Case& c : cases) {
    startOver(c.input);
    FakeEngineCli cli(&input, &outputBuffer);
    cli.answerAtOnce = true;
    EXPECT_EQ(runWith(cli, {"-m", "en-de-tiny"}), 0);
    EXPECT_EQ(cli.chunks, c.chunks) << c.input.toStdString();
  }
}

TEST_F(CommandLineTest, EngineErrorEndsWith22AndKeepsTheOldOutput) {
  const QString target = qn::test::dataHome() + "/out.txt";
  QFile old(target);
  ASSERT_TRUE(old.open(QIODevice::WriteOnly));
  old.write("old contents\n");
  old.close();
  for(bool atOnce : {false, true}) {
    in = numberedLines(700);
    input.close();
    input.open(QIODevice::ReadOnly);
    FakeEngineCli cli(&input, &outputBuffer);
    cli.failOnChunk = 1;
    cli.answerAtOnce = atOnce;
    EXPECT_EQ(runWith(cli, {"-m", "en-de-tiny", "-o", target}), 22);
    EXPECT_EQ(cli.chunks.size(), cli.requestedAtFailure);  // nothing is asked for after the failure
    ASSERT_TRUE(old.open(QIODevice::ReadOnly));
    EXPECT_EQ(old.readAll(), "old contents\n");
    old.close();
    EXPECT_EQ(QDir(qn::test::dataHome()).entryList(QDir::Files), QStringList{"out.txt"});
  }
}

TEST_F(CommandLineTest, OutputFileIsReplacedAfterTheLastChunk) {
  const QString source = qn::test::dataHome() + "/in.txt";
  const QString target = qn::test::dataHome() + "/out.txt";
  QFile file(source);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(numberedLines(330, false));
  file.close();
  FakeEngineCli cli(&input, &outputBuffer);
  EXPECT_EQ(runWith(cli, {"-m", "en-de-tiny", "-i", source, "-o", target}), 0);
  QFile result(target);
  ASSERT_TRUE(result.open(QIODevice::ReadOnly));
  EXPECT_EQ(result.readAll(), numberedLines(330).toUpper());
  EXPECT_TRUE(out.isEmpty());
}

QByteArray readFile(const QString& name) {
  QFile file(name);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
  return file.readAll();
}

void writeFile(const QString& name, const QByteArray& contents) {
  QFile file(name);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  ASSERT_EQ(file.write(contents), contents.size());
}

// A disk that fills up under the output: the old file stays whole, the failure is said and the
// exit code is 4, whether the disk is a full tmpfs or the writes fail at the size limit.
TEST_F(CommandLineTest, FullDiskKeepsTheOldOutputAndFails) {
  struct Case {
    const char* name;
    std::function<QString(std::unique_ptr<qn::test::SmallTmpfs>&, std::unique_ptr<qn::test::FileSizeLimit>&)> setUp;
  };
  const QString folder = qn::test::dataHome();
  const Case cases[] = {
      {"full tmpfs",
       [&](auto& disk, auto&) {
         disk = std::make_unique<qn::test::SmallTmpfs>((folder + "/disk").toStdString());
         if(!disk->mounted())
           return QString();
         writeFile(folder + "/disk/out.txt", "old contents\n");
         EXPECT_TRUE(disk->fill());
         return folder + "/disk";
       }},
      {"file size limit",
       [&](auto&, auto& limit) {
         QDir(folder).mkpath("limited");
         writeFile(folder + "/limited/out.txt", "old contents\n");
         limit = std::make_unique<qn::test::FileSizeLimit>(2048);
         return folder + "/limited";
       }},
  };
  for(const Case& c : cases) {
    std::unique_ptr<qn::test::SmallTmpfs> disk;
    std::unique_ptr<qn::test::FileSizeLimit> limit;
    const QString dir = c.setUp(disk, limit);
    if(dir.isEmpty()) {
      std::cout << "[ SKIPPED  ] " << c.name << ": " << disk->why() << "\n";
      continue;
    }
    in = numberedLines(700);
    input.close();
    input.open(QIODevice::ReadOnly);
    qn::test::CaptureStderr err;
    int code;
    {
      FakeEngineCli cli(&input, &outputBuffer);
      code = runWith(cli, {"-m", "en-de-tiny", "-o", dir + "/out.txt"});
    }
    limit.reset();
    EXPECT_EQ(code, 4) << c.name;
    EXPECT_NE(err.text().find("Couldn't write output file:"), std::string::npos) << c.name << ": " << err.text();
    EXPECT_EQ(readFile(dir + "/out.txt"), "old contents\n") << c.name;
    EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden), (QStringList{".fill", "out.txt"}).mid(disk ? 0 : 1))
        << c.name;
  }
}

// Devices and names that stand for a descriptor are written in place: a full device fails, and
// standard output appended to a file is appended to, not replaced.
TEST_F(CommandLineTest, DevicesAndDescriptorsAreWrittenInPlace) {
  in = "a\nb\n";
  {
    qn::test::CaptureStderr err;
    FakeEngineCli cli(&input, &outputBuffer);
    EXPECT_EQ(runWith(cli, {"-m", "en-de-tiny", "-o", "/dev/full"}), 4);
    EXPECT_NE(err.text().find("No space left on device"), std::string::npos) << err.text();
  }
  const QString appended = qn::test::dataHome() + "/appended.txt";
  writeFile(appended, "before\n");
  const int fd = ::open(appended.toLocal8Bit().constData(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  std::fflush(stdout);
  const int savedStdout = ::dup(1);
  ::dup2(fd, 1);
  ::close(fd);
  input.close();
  input.open(QIODevice::ReadOnly);
  int code;
  {
    FakeEngineCli cli(&input, &outputBuffer);
    code = runWith(cli, {"-m", "en-de-tiny", "-o", "/dev/stdout"});
  }
  std::fflush(stdout);
  ::dup2(savedStdout, 1);
  ::close(savedStdout);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(readFile(appended), "before\nA\nB\n");
}

TEST_F(CommandLineTest, ListsInstalledModels) {
  FakeEngineCli cli(&input, &outputBuffer);
  EXPECT_EQ(runWith(cli, {"-l", "-m", "en-de-tiny"}), 0);
  EXPECT_EQ(out, "English-German type: tiny version: 1; To invoke do -m en-de-tiny\n");
  EXPECT_TRUE(cli.chunks.isEmpty());
}

}  // namespace
