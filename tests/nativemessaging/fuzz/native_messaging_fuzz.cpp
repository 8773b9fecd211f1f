// Fuzz target: the bytes are the host's standard input. Every frame read is parsed and answered
// as the host answers malformed messages (valid ones get an echo of what was parsed); the
// output must be whole frames, one per message read, each a JSON object within the browser's
// limit.
#include <QJsonArray>
#include <QJsonDocument>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "src/cli/NativeMsgChannel.h"
#include "src/cli/NativeMsgRequest.h"
#include "tests/nativemessaging/frame.h"

namespace {

QJsonValue echo(const ParsedRequest& parsed) {
  if(const auto* r = std::get_if<TranslationRequest>(&parsed))
    return QJsonObject{{"src", r->src},     {"trg", r->trg},   {"model", r->model},
                       {"pivot", r->pivot}, {"text", r->text}, {"html", r->html}};
  if(const auto* r = std::get_if<ListRequest>(&parsed))
    return QJsonArray{r->includeRemote};
  return QJsonObject{{"modelID", std::get<DownloadRequest>(parsed).modelID}};
}

void check(bool condition) {
  if(!condition)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::ostringstream out, err;
  NativeMsgChannel channel(in, out, err);
  std::size_t read = 0;
  std::string body;
  while(channel.readMessage(body) == NativeMsgChannel::ReadResult::Message) {
    ++read;
    const ParsedRequest parsed = parseRequest(QByteArray::fromStdString(body));
    if(const auto* bad = std::get_if<MalformedRequest>(&parsed)) {
      sendError(channel, bad->id, bad->error);
    } else {
      const qint32 id = std::visit([](const auto& r) { return r.id; }, parsed);
      sendUpdate(channel, id, QJsonObject{{"echo", echo(parsed)}});
      sendSuccess(channel, id, echo(parsed));
    }
  }
  std::vector<std::string> frames;
  check(qn::test::splitFrames(out.str(), frames));
  std::size_t finals = 0;
  for(const std::string& frame : frames) {
    check(frame.size() <= NativeMsgChannel::kMaxReply);
    QJsonParseError error{};
    const QJsonDocument reply = QJsonDocument::fromJson(QByteArray::fromStdString(frame), &error);
    check(error.error == QJsonParseError::NoError && reply.isObject() && frame.back() == '\n');
    finals += reply.object().contains("success");
  }
  check(finals == read);
  return 0;
}
