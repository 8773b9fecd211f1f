// The command-line mode translating a file of generated lines with 1 and 8 workers, beside the
// in-process service fed the same 320-line chunks one after another (the flow of a command line
// that waits for each chunk) and beside the rule-based translator of the distribution run once
// over the same file, in one run; the model load is timed on its own, since the program pays it
// once per run. Each also gives the time to its first output. Arguments: --lines=N (default
// 2000), --workers=A,B,... (default 1,8), --text=FILE (the first N lines of a file of real text
// in place of the generated ones), then the benchmark library's own.

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "osmera/translator/response.h"
#include "osmera/translator/response_builder.h"
#include "osmera/translator/service.h"
#include "osmera/translator/translation_model.h"
#include "src/EngineSettings.h"
#include "tavrin/common/logging.h"

namespace {

using tavrin::osmera::AsyncService;
using tavrin::osmera::Response;
using tavrin::osmera::TranslationModel;

const char* const kWords[] = {"open", "the",    "file",  "save", "a",     "copy",  "of",   "this", "window",
                              "show", "hidden", "items", "in",   "menu",  "close", "all",  "new",  "folder",
                              "name", "is",     "not",   "set",  "error", "while", "read", "data"};

// Distinct lines of a few words each, so no translation comes from a cache.
std::vector<std::string> makeLines(int count) {
  std::vector<std::string> lines;
  unsigned state = 12345;
  for(int i = 0; i < count; ++i) {
    std::string line;
    const int words = 3 + static_cast<int>(i % 7);
    for(int w = 0; w < words; ++w) {
      state = state * 1103515245u + 12345u;
      line += (w ? " " : "") + std::string(kWords[(state >> 16) % std::size(kWords)]);
    }
    // The index is what makes every line distinct, since the random words alone could repeat.
    line += " " + std::to_string(i) + ".";
    lines.push_back(line);
  }
  return lines;
}

// The first `count` non-empty lines of a file.
std::vector<std::string> fileLines(const char* path, int count) {
  QFile file(QString::fromLocal8Bit(path));
  if(!file.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "cli_bench: cannot read %s\n", path);
    std::exit(2);
  }
  std::vector<std::string> lines;
  while(static_cast<int>(lines.size()) < count && !file.atEnd()) {
    const QByteArray line = file.readLine().trimmed();
    if(!line.isEmpty())
      lines.push_back(line.toStdString());
  }
  return lines;
}

// The temporary folder tree and the input that the benchmarks share. The same lines are written to
// in.txt for the external programs and kept in `chunks` for the in-process service, so that all of
// them translate the same text.
struct Fixture {
  QTemporaryDir root;
  QString modelDir, input;
  std::vector<std::string> chunks;
  int lineCount;
  // main replaces cpu_threads with the last worker count before any benchmark runs.
  EngineSettings settings{8, 128, false};

  Fixture(int count, const std::vector<unsigned>& workerCounts, const char* textFile) : lineCount(count) {
    // The programs are started with XDG_DATA_HOME set to root/data, so this path must stay in step
    // with that variable. QN_MODEL_NAME has to be a string literal, as it is joined to the path by
    // the preprocessor's literal concatenation.
    modelDir = root.path() + "/data/Quillnest/" QN_MODEL_NAME;
    QDir().mkpath(modelDir);
    QDir().mkpath(root.path() + "/home");
    for(const char* file :
        {"config.ridgemul8bitalpha.yml", "model.ridgemul8.bin", "vocab.spm", "lex.s2t.bin", "model_info.json"})
      QFile::copy(QStringLiteral(QN_MODEL_DIR "/") + file, modelDir + "/" + file);
    // One settings folder per worker count; the program reads the same engine settings as the
    // in-process peer: no cache.
    for(unsigned workers : workerCounts) {
      // Must match the XDG_CONFIG_HOME that the cli benchmark passes, which is why both take the
      // folder from configHome.
      const QString folder = configHome(workers) + "/Quillnest";
      QDir().mkpath(folder);
      QFile conf(folder + "/Quillnest.conf");
      conf.open(QIODevice::WriteOnly);
      conf.write(
          QStringLiteral("[General]\ncache_translations=false\ncpu_cores=%1\nworkspace=128\n").arg(workers).toUtf8());
    }

    const std::vector<std::string> lines = textFile ? fileLines(textFile, count) : makeLines(count);
    // The number of lines really obtained, which can be below the requested count for a text file;
    // setLinesPerSecond divides by it.
    lineCount = static_cast<int>(lines.size());
    input = root.path() + "/in.txt";
    QFile in(input);
    in.open(QIODevice::WriteOnly);
    for(std::size_t i = 0; i < lines.size(); ++i) {
      // Starts a new chunk every 320 lines. 2000 lines give 7 chunks: six full ones (1920 lines)
      // and a last one of 80.
      if(i % 320 == 0)
        chunks.emplace_back();
      chunks.back() += lines[i] + "\n";
      in.write(lines[i].data(), static_cast<qint64>(lines[i].size()));
      in.write("\n");
    }
  }
  QString configHome(unsigned workers) const { return root.path() + "/config-" + QString::number(workers); }
};

// Global because the benchmark bodies and the helpers read it without receiving it as an argument.
// main must fill it before the benchmarks run.
std::unique_ptr<Fixture> fixture;

// Builds a new model on each call from the fixture's current settings, so the thread count has to
// be set beforehand. The service benchmark takes its worker count from the same cpu_threads, which
// keeps the two equal.
std::shared_ptr<TranslationModel> loadModel() {
  auto options = makeEngineOptions(fixture->modelDir.toStdString(), fixture->settings);
  return std::make_shared<TranslationModel>(options, fixture->settings.cpu_threads);
}

// Returns the seconds until the first chunk was translated.
double translateChunks(AsyncService& service, const std::shared_ptr<TranslationModel>& model, std::size_t& bytes) {
  tavrin::osmera::ResponseOptions options;
  options.withAlignment = true;
  const auto start = std::chrono::steady_clock::now();
  double first = 0;
  for(const std::string& chunk : fixture->chunks) {
    // These three live for one chunk and the callback holds references to them, so the wait below
    // must not be left before the callback has signalled.
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    service.translate(
        model, chunk,
        [&](Response&& response) {
          std::lock_guard<std::mutex> lock(mutex);
          bytes += response.target.text.size();
          finished = true;
          // Notifying with the lock still held keeps the waiter from waking, leaving the loop body
          // and destroying `done` before this call is made.
          done.notify_one();
        },
        options);
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers a callback that finished before the wait began, as well as spurious
    // wakeups.
    done.wait(lock, [&] { return finished; });
    // Zero means that no chunk has finished yet, so only the first one sets the time; without
    // chunks the result stays 0.
    if(first == 0)
      first = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  return first;
}

// Runs a program to its end, its standard output into `output`; false when it cannot start or
// fails. `firstOutput`: the seconds from the start to its first output.
bool runProgram(const QString& program, const QStringList& arguments, const QProcessEnvironment& env,
                QByteArray& output, double* firstOutput = nullptr) {
  QProcess process;
  process.setProcessEnvironment(env);
  process.setWorkingDirectory(fixture->root.path() + "/home");
  process.setReadChannel(QProcess::StandardOutput);
  // Taken before the start, so that the time to first output includes launching the process.
  const auto start = std::chrono::steady_clock::now();
  process.start(program, arguments);
  if(!process.waitForStarted(-1))
    return false;
  // The -1 turns off Qt's default limit of 30 seconds, which a long translation could exceed. The
  // loop ends when no more output can arrive, normally because the process has finished.
  while(process.waitForReadyRead(-1)) {
    if(firstOutput && output.isEmpty())
      *firstOutput = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    output += process.readAllStandardOutput();
  }
  process.waitForFinished(-1);
  // Collects whatever was still buffered when the loop ended.
  output += process.readAllStandardOutput();
  // Both checks are needed: the exit code means nothing after a crash.
  return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

void setLinesPerSecond(benchmark::State& state, double seconds) {
  state.counters["lines_per_s"] = seconds > 0 ? fixture->lineCount / seconds : 0;
}

// Prints as the console reporter does and also keeps each benchmark's wall time by name for the
// summary at the end of main. Runs that ended in an error are left out, so a missing name means
// failed or not run.
class PeerReporter : public benchmark::ConsoleReporter {
public:
  std::map<std::string, double> times;
  void ReportRuns(const std::vector<Run>& runs) override {
    for(const Run& run : runs)
      if(!run.error_occurred && run.run_type == Run::RT_Iteration)
        times[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

// Reads the number at the start of each comma-separated field and drops those that are not
// positive: "1,x,8" gives 1 and 8. The result can be empty, for which main falls back to its
// default.
std::vector<unsigned> parseWorkers(const char* list) {
  std::vector<unsigned> counts;
  for(const char* p = list; *p;) {
    const int n = std::atoi(p);
    if(n > 0)
      counts.push_back(static_cast<unsigned>(n));
    p = std::strchr(p, ',');
    if(!p)
      break;
    ++p;
  }
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  int lines = 2000;
  std::vector<unsigned> workerCounts{1, 8};
  const char* textFile = nullptr;
  // The arguments not consumed here, passed on to the benchmark library. The program name stays
  // first because the library expects the layout of argv.
  std::vector<char*> rest{argv[0]};
  for(int i = 1; i < argc; ++i) {
    if(std::strncmp(argv[i], "--lines=", 8) == 0)
      lines = std::max(1, std::atoi(argv[i] + 8));
    else if(std::strncmp(argv[i], "--workers=", 10) == 0)
      workerCounts = parseWorkers(argv[i] + 10);
    else if(std::strncmp(argv[i], "--text=", 7) == 0)
      textFile = argv[i] + 7;
    else
      rest.push_back(argv[i]);
  }
  if(workerCounts.empty())
    workerCounts = {1, 8};
  int restCount = static_cast<int>(rest.size());
  tavrin::enableThrowOnAbort();
  fixture = std::make_unique<Fixture>(lines, workerCounts, textFile);
  // The in-process service is measured with the last count of the list, so its peer is the last
  // cli row: "--workers=8,1" compares both at 1 worker.
  fixture->settings.cpu_threads = workerCounts.back();

  benchmark::RegisterBenchmark("model/load",
                               [](benchmark::State& state) {
                                 // The returned pointer is dropped inside the loop, so the time
                                 // covers giving up the model as well as loading it.
                                 for(auto _ : state)
                                   benchmark::DoNotOptimize(loadModel());
                               })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  const std::string peerName = "service/chunks one at a time, " + std::to_string(workerCounts.back()) + " workers";
  benchmark::RegisterBenchmark(peerName.c_str(),
                               [](benchmark::State& state) {
                                 // Loading happens before the timed loop, so this row has no load
                                 // time in it, while each cli row includes it. The service is
                                 // declared after the model and is therefore destroyed first.
                                 auto model = loadModel();
                                 tavrin::osmera::ServiceConfig config;
                                 config.workerCount = fixture->settings.cpu_threads;
                                 AsyncService service(config);
                                 std::size_t bytes = 0;
                                 double seconds = 0, first = 0;
                                 for(auto _ : state) {
                                   const auto start = std::chrono::steady_clock::now();
                                   first = translateChunks(service, model, bytes);
                                   seconds =
                                       std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                                 }
                                 setLinesPerSecond(state, seconds);
                                 state.counters["first_output_ms"] = first * 1000;
                               })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->UseRealTime();
  std::vector<std::string> cliNames;
  for(unsigned workers : workerCounts) {
    cliNames.push_back("cli/file, " + std::to_string(workers) + " worker" + (workers == 1 ? "" : "s"));
    benchmark::RegisterBenchmark(
        cliNames.back().c_str(),
        [workers](benchmark::State& state) {
          QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
          // Own config, data and home folders make the program use the fixture's settings and
          // model instead of the user's.
          env.insert("XDG_CONFIG_HOME", fixture->configHome(workers));
          env.insert("XDG_DATA_HOME", fixture->root.path() + "/data");
          env.insert("HOME", fixture->root.path() + "/home");
          double seconds = 0, first = 0;
          QByteArray output;
          for(auto _ : state) {
            output.clear();
            const auto start = std::chrono::steady_clock::now();
            if(!runProgram(QN_QUILLNEST_BINARY, {"-m", QN_MODEL_NAME, "-i", fixture->input}, env, output, &first))
              state.SkipWithError("the program failed");
            seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          }
          setLinesPerSecond(state, seconds);
          state.counters["first_output_ms"] = first * 1000;
          state.counters["out_bytes"] = static_cast<double>(output.size());
        })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->UseRealTime();
  }
  // The distribution's rule-based translator, one process over the whole file.
  benchmark::RegisterBenchmark(
      "rule-based eng-spa, one run",
      [](benchmark::State& state) {
        double seconds = 0;
        for(auto _ : state) {
          const auto start = std::chrono::steady_clock::now();
          QByteArray output;
          if(!runProgram("apertium", {"eng-spa", fixture->input}, QProcessEnvironment::systemEnvironment(), output))
            state.SkipWithError("the rule-based translator is not installed or failed");
          seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        setLinesPerSecond(state, seconds);
      })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->UseRealTime();

  // Removes the options it recognises from `rest` and has to come before the benchmarks run.
  benchmark::Initialize(&restCount, rest.data());
  PeerReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto& t = reporter.times;
  // Times are in milliseconds, as every benchmark above sets that unit: 2000 lines in 4000 ms give
  // 500 lines/s. The count check gives 0 for a failed or filtered-out benchmark and avoids
  // inserting an empty entry.
  auto perSecond = [&](const std::string& name) { return t.count(name) ? lines / (t[name] / 1000.0) : 0.0; };
  std::printf("\n%d lines, lines/s:\n", lines);
  for(const std::string& name : cliNames)
    std::printf("  %-44s %10.1f\n", name.c_str(), perSecond(name));
  std::printf("  %-44s %10.1f\n", peerName.c_str(), perSecond(peerName));
  std::printf("  %-44s %10.1f\n", "rule-based eng-spa, one run", perSecond("rule-based eng-spa, one run"));
  // A ratio needs two different rows and a divisor above zero, so it is left out when the first
  // cli run has no time.
  if(cliNames.size() > 1 && perSecond(cliNames.front()) > 0)
    std::printf("  %s / %s: %.2fx\n", cliNames.back().c_str(), cliNames.front().c_str(),
                perSecond(cliNames.back()) / perSecond(cliNames.front()));
  if(perSecond("rule-based eng-spa, one run") > 0)
    std::printf("  %s / rule-based: %.2fx\n", cliNames.back().c_str(),
                perSecond(cliNames.back()) / perSecond("rule-based eng-spa, one run"));
  // Deletes the temporary folder while main is still running instead of during static destruction.
  fixture.reset();
  return 0;
}
