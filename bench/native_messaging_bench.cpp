// Taking in one 10 MiB browser message, beside its peer from the same run: a plain echo host of
// a few lines of C stdio that reads the frame and writes it back. Also the request parser over
// the same body. The message lives in a temporary file, so both read through the kernel.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/temporary_file.h"
#include "src/cli/NativeMsgChannel.h"
#include "src/cli/NativeMsgRequest.h"

namespace {

// Set by main when it creates the file and read by the benchmark lambdas, which capture nothing,
// so it must keep its value until the last run ends.
std::string messagePath;
constexpr std::int32_t kBody = NativeMsgChannel::kMaxMessage;

// The peer: what a minimal host does with one frame.
std::size_t echoHost(const char* path) {
  FILE* in = std::fopen(path, "rb");
  FILE* out = std::fopen("/dev/null", "wb");
  std::uint32_t length = 0;
  std::size_t echoed = 0;
  // A frame starts with a 4-byte length in host byte order. End of file makes this read return 0
  // and ends the loop. A body cut short ends it too, without being counted.
  while(std::fread(&length, 4, 1, in) == 1) {
    char* body = static_cast<char*>(std::malloc(length));
    if(std::fread(body, 1, length, in) != length) {
      std::free(body);
      break;
    }
    std::fwrite(&length, 4, 1, out);
    std::fwrite(body, 1, length, out);
    // Pushes each reply out as its own write instead of leaving its tail in the stdio buffer until
    // the file is closed.
    std::fflush(out);
    echoed += length;
    std::free(body);
  }
  std::fclose(out);
  std::fclose(in);
  return echoed;
}

class PeerReporter : public benchmark::ConsoleReporter {
public:
  // Real time per iteration in nanoseconds, the library's default unit, keyed by run name. A
  // failed run leaves no entry, and with repetitions the last one stays.
  std::map<std::string, double> times;
  void ReportRuns(const std::vector<Run>& runs) override {
    for(const Run& run : runs)
      if(!run.error_occurred && run.run_type == Run::RT_Iteration)
        times[run.run_name.str()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string body = "{\"id\":1,\"command\":\"Translate\",\"data\":{\"src\":\"en\",\"trg\":\"de\",\"text\":\"";
  // Growing the string pads the open "text" value with 'a'. The three bytes held back are the
  // closing quote and two braces, so the body is exactly kBody long.
  body.resize(kBody - 3, 'a');
  body += "\"}}";
  const char* folder = std::getenv("TMPDIR");
  const int fd =
      platform::createTemporaryFile(folder && *folder ? folder : "/tmp", "native_messaging_bench", messagePath);
  if(fd < 0)
    return 1;
  platform::closeDescriptor(fd);
  {
    // The inner scope closes the stream, so the whole frame is flushed before a benchmark opens
    // the file.
    std::ofstream file(messagePath, std::ios::binary);
    const std::uint32_t length = kBody;
    // Low byte first: 10 MiB is 0xA00000, which gives 00 00 A0 00. The fixed top byte holds for
    // lengths below 16 MiB.
    const char prefix[4] = {char(length & 0xFF), char(length >> 8 & 0xFF), char(length >> 16 & 0xFF), 0};
    file.write(prefix, 4);
    file.write(body.data(), kBody);
  }

  benchmark::RegisterBenchmark("echo_host", [](benchmark::State& state) {
    for(auto _ : state)
      if(echoHost(messagePath.c_str()) != static_cast<std::size_t>(kBody))
        state.SkipWithError("the echo host read no message");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBody);
  });
  benchmark::RegisterBenchmark("channel", [](benchmark::State& state) {
    for(auto _ : state) {
      // The file holds one frame, so each iteration needs a fresh stream. echoHost also opens its
      // files on every call, so both sides pay for it.
      std::ifstream in(messagePath, std::ios::binary);
      std::ofstream out("/dev/null", std::ios::binary);
      NativeMsgChannel channel(in, out, out);
      std::string message;
      if(channel.readMessage(message) != NativeMsgChannel::ReadResult::Message)
        state.SkipWithError("the channel read no message");
      channel.writeMessage(message);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBody);
  });
  benchmark::RegisterBenchmark("channel+parse", [](benchmark::State& state) {
    for(auto _ : state) {
      std::ifstream in(messagePath, std::ios::binary);
      std::ofstream out("/dev/null", std::ios::binary);
      NativeMsgChannel channel(in, out, out);
      std::string message;
      channel.readMessage(message);
      // This time covers the read, the copy into a QByteArray and the parse, but no write back, so
      // subtracting the "channel" time does not give the parse alone.
      const ParsedRequest parsed = parseRequest(QByteArray::fromStdString(message));
      if(!std::holds_alternative<TranslationRequest>(parsed))
        state.SkipWithError("the body did not parse as a translation");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBody);
  });

  benchmark::Initialize(&argc, argv);
  PeerReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  platform::removeFile(messagePath);

  auto& t = reporter.times;
  std::printf("\n%-16s %12s %14s %10s\n", "step", "time (ms)", "echo host (ms)", "x echo");
  for(const char* name : {"channel", "channel+parse"}) {
    // A benchmark filter or a failed run can leave a name out. The check comes first because
    // operator[] would insert a zero and the ratio would divide by it.
    if(!t.count(name) || !t.count("echo_host"))
      continue;
    std::printf("%-16s %12.3f %14.3f %9.2fx\n", name, t[name] / 1e6, t["echo_host"] / 1e6, t[name] / t["echo_host"]);
  }
  return 0;
}
