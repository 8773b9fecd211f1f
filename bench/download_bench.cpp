// Downloading and installing the en-de-tiny archive over loopback, beside its peer from the same
// run: `tar -xzf` of the same file. The archive is streamed, so the process's peak memory stays
// close to its idle size; the rise is reported as a counter.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <memory>

#include "src/ModelManager.h"
#include "src/Network.h"
#include "src/Settings.h"

// Declared outside the unnamed namespace, where it would name a separate variable instead of the C
// library's.
extern char** environ;

namespace {

const char kArchive[] = QN_BENCH_REPOSITORY "/en-de-tiny.tar.gz";

// The loopback server of the tests, serving the fixture folder.
class Server {
public:
  Server() {
    // Only standard error goes through to the terminal; standard output stays readable here, as
    // the port number arrives on it.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral("python3"),
                  {QStringLiteral(QN_BENCH_SERVER), QStringLiteral(QN_BENCH_REPOSITORY), QStringLiteral("1000000")});
    process.waitForStarted();
    // Waits for a complete line, up to 30 seconds for each piece of output. If none comes, the
    // empty text converts to port 0, which the benchmark treats as a failed start.
    while(!process.canReadLine() && process.waitForReadyRead(30000)) {
    }
    port = process.readLine().trimmed().toInt();
  }
  ~Server() {
    // Closes the server's standard input, then waits up to Qt's default 30 seconds; QProcess's
    // destructor kills a process that is still running.
    process.closeWriteChannel();
    process.waitForFinished();
  }
  QProcess process;
  int port = 0;
};

// The highest resident size so far, which Linux gives in kilobytes. It never falls, and it
// excludes child processes such as the server.
long peakKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_DownloadAndInstall(benchmark::State& state) {
  Server server;
  if(server.port == 0) {
    state.SkipWithError("the loopback server did not start");
    return;
  }
  QFile archive(kArchive);
  archive.open(QIODevice::ReadOnly);
  const QByteArray digest = QCryptographicHash::hash(archive.readAll(), QCryptographicHash::Sha256);
  const QUrl url(QStringLiteral("http://127.0.0.1:%1/en-de-tiny.tar.gz").arg(server.port));
  Settings settings;
  ModelManager manager(nullptr, &settings);
  Network network;
  const long idle = peakKilobytes();
  for(auto _ : state) {
    QEventLoop loop;
    std::optional<Model> installed;
    // Owns this iteration's connections. Its destruction disconnects them; otherwise later
    // downloads would also call old handlers, whose `loop` and `installed` no longer exist.
    QObject context;
    QObject::connect(&network, &Network::downloadComplete, &context, [&](QFile* file, const QString& name) {
      installed = manager.writeModel(file, ModelMeta(), name);
      loop.quit();
    });
    QObject::connect(&network, &Network::error, &context, [&](const QString& error) {
      state.SkipWithError(error.toUtf8().constData());
      loop.quit();
    });
    network.downloadFile(url, digest);
    loop.exec();
    // No event loop runs between iterations, so objects queued with deleteLater are deleted here
    // and do not pile up.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if(!installed)
      break;
    // Removal is not timed, and it lets the next iteration install afresh.
    state.PauseTiming();
    manager.removeModel(*installed);
    state.ResumeTiming();
  }
  state.counters["peak_MB_above_idle"] = static_cast<double>(peakKilobytes() - idle) / 1024.0;
  // Counts the compressed size, as the tar benchmark does, so the two rates compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * archive.size());
}
BENCHMARK(BM_DownloadAndInstall)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TarExtract(benchmark::State& state) {
  QTemporaryDir into;
  const QByteArray target = into.path().toUtf8();
  for(auto _ : state) {
    const char* argv[] = {"tar", "-xzf", kArchive, "-C", target.constData(), nullptr};
    pid_t pid = 0;
    int status = 0;
    // A nonzero status covers both a failing exit code and death by a signal.
    if(posix_spawnp(&pid, "tar", nullptr, nullptr, const_cast<char**>(argv), environ) != 0
       || waitpid(pid, &status, 0) != pid || status != 0) {
      state.SkipWithError("tar failed");
      break;
    }
    state.PauseTiming();
    // Each extraction must create its files anew instead of replacing the previous ones.
    QDir(into.path() + "/en-de-tiny").removeRecursively();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * QFile(kArchive).size());
}
BENCHMARK(BM_TarExtract)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // A model folder of its own, so that no installed model is touched.
  QTemporaryDir home;
  // Set before the application object and the benchmarks exist, so that the standard paths resolve
  // inside the temporary folder from the start.
  qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
  qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("Quillnest"));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
