// The command-line mode translating a file of generated lines, beside the in-process service fed
// the same 320-line chunks, in one run; the model load is timed on its own, since the program
// pays it once per run. Arguments: --lines=N (default 2000), then the benchmark library's own.

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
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
    line += " " + std::to_string(i) + ".";
    lines.push_back(line);
  }
  return lines;
}

struct Fixture {
  QTemporaryDir root;
  QString modelDir, input, output;
  std::vector<std::string> chunks;
  EngineSettings settings{std::max(1u, std::thread::hardware_concurrency()), 128, false};

  explicit Fixture(int lineCount) {
    modelDir = root.path() + "/data/Quillnest/en-de-tiny";
    QDir().mkpath(modelDir);
    QDir().mkpath(root.path() + "/home");
    QDir().mkpath(root.path() + "/config/Quillnest");
    for(const char* file :
        {"config.ridgemul8bitalpha.yml", "model.ridgemul8.bin", "vocab.spm", "lex.s2t.bin", "model_info.json"})
      QFile::copy(QStringLiteral(QN_MODEL_DIR "/") + file, modelDir + "/" + file);
    // The program reads the same engine settings as the in-process peer: no cache.
    QFile conf(root.path() + "/config/Quillnest/Quillnest.conf");
    conf.open(QIODevice::WriteOnly);
    conf.write(QStringLiteral("[General]\ncache_translations=false\ncpu_cores=%1\nworkspace=128\n")
                   .arg(settings.cpu_threads)
                   .toUtf8());
    conf.close();

    const std::vector<std::string> lines = makeLines(lineCount);
    input = root.path() + "/in.txt";
    output = root.path() + "/out.txt";
    QFile in(input);
    in.open(QIODevice::WriteOnly);
    for(std::size_t i = 0; i < lines.size(); ++i) {
      if(i % 320 == 0)
        chunks.emplace_back();
      chunks.back() += lines[i] + "\n";
      in.write(lines[i].data(), static_cast<qint64>(lines[i].size()));
      in.write("\n");
    }
  }
};

std::unique_ptr<Fixture> fixture;

std::shared_ptr<TranslationModel> loadModel() {
  auto options = makeEngineOptions(fixture->modelDir.toStdString(), fixture->settings);
  return std::make_shared<TranslationModel>(options, fixture->settings.cpu_threads);
}

void translateChunks(AsyncService& service, const std::shared_ptr<TranslationModel>& model, std::size_t& bytes) {
  tavrin::osmera::ResponseOptions options;
  options.withAlignment = true;
  for(const std::string& chunk : fixture->chunks) {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    service.translate(
        model, chunk,
        [&](Response&& response) {
          std::lock_guard<std::mutex> lock(mutex);
          bytes += response.target.text.size();
          finished = true;
          done.notify_one();
        },
        options);
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [&] { return finished; });
  }
}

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

}  // namespace

int main(int argc, char** argv) {
  int lines = 2000;
  std::vector<char*> rest{argv[0]};
  for(int i = 1; i < argc; ++i) {
    if(std::strncmp(argv[i], "--lines=", 8) == 0)
      lines = std::max(1, std::atoi(argv[i] + 8));
    else
      rest.push_back(argv[i]);
  }
  int restCount = static_cast<int>(rest.size());
  tavrin::enableThrowOnAbort();
  fixture = std::make_unique<Fixture>(lines);

  benchmark::RegisterBenchmark("model/load",
                               [](benchmark::State& state) {
                                 for(auto _ : state)
                                   benchmark::DoNotOptimize(loadModel());
                               })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  benchmark::RegisterBenchmark("service/chunks",
                               [](benchmark::State& state) {
                                 auto model = loadModel();
                                 tavrin::osmera::ServiceConfig config;
                                 config.workerCount = fixture->settings.cpu_threads;
                                 AsyncService service(config);
                                 std::size_t bytes = 0;
                                 for(auto _ : state)
                                   translateChunks(service, model, bytes);
                                 state.counters["out_bytes"] =
                                     static_cast<double>(bytes) / static_cast<double>(state.iterations());
                               })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  benchmark::RegisterBenchmark(
      "cli/file",
      [](benchmark::State& state) {
        for(auto _ : state) {
          QProcess process;
          QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
          env.insert("XDG_CONFIG_HOME", fixture->root.path() + "/config");
          env.insert("XDG_DATA_HOME", fixture->root.path() + "/data");
          env.insert("HOME", fixture->root.path() + "/home");
          process.setProcessEnvironment(env);
          process.setWorkingDirectory(fixture->root.path() + "/home");
          process.start(QN_QUILLNEST_BINARY, {"-m", "en-de-tiny", "-i", fixture->input, "-o", fixture->output});
          if(!process.waitForFinished(-1) || process.exitCode() != 0)
            state.SkipWithError("the program failed");
        }
        state.counters["out_bytes"] = static_cast<double>(QFile(fixture->output).size());
      })
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);

  benchmark::Initialize(&restCount, rest.data());
  PeerReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto& t = reporter.times;
  if(t.count("cli/file") && t.count("service/chunks") && t.count("model/load")) {
    const double peer = t["service/chunks"] + t["model/load"];
    std::printf("\n%d lines: cli %.1f ms, service %.1f ms + load %.1f ms = %.1f ms, cli / peer %.2f\n", lines,
                t["cli/file"], t["service/chunks"], t["model/load"], peer, t["cli/file"] / peer);
  }
  fixture.reset();
  return 0;
}
