/*
 * Turns a message body into one typed request or into a MalformedRequest that carries the id and
 * the error text, and builds and sends the JSON replies. Parsing settles the id first, so that
 * later faults can be answered under it, then the command, then the data that command needs. Final
 * replies pass through sendFinalReply, which enforces the size limit and ends the request;
 * progress updates take a separate way that leaves it open.
 */
#include "src/cli/NativeMsgRequest.h"

#include <QJsonDocument>
#include <QStringList>
#include <QtDebug>
#include <cmath>
#include <limits>

#include "src/JsonReader.h"
#include "src/cli/NativeMsgChannel.h"

namespace {

// A fixed order, so that the error text is the same in every run.
const QStringList& commandNames() {
  static const QStringList names{"ListModels", "DownloadModel", "Translate"};
  return names;
}

QString keyMissing(const char* key) {
  return QStringLiteral("data field key %1 cannot be null!").arg(QLatin1String(key));
}

// A value of another type reads as empty, so a numeric `model` is treated like one that was not
// given.
QString stringOf(const QJsonValue& value) {
  return value.isString() ? value.toString() : QString();
}

}  // namespace

// Accepts whole numbers in the 32-bit range and gives 0 for the rest: 7 stays 7, while 7.5,
// 3000000000 and the string "7" become 0.
qint32 requestId(const QJsonValue& value) {
  if(!value.isDouble())
    return 0;
  // Range first: converting an out-of-range double to an integer is undefined.
  const double number = value.toDouble();
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // too.
  if(!(number >= std::numeric_limits<qint32>::min() && number <= std::numeric_limits<qint32>::max()))
    return 0;
  return std::floor(number) == number ? static_cast<qint32>(number) : 0;
}

ParsedRequest parseRequest(const QByteArray& body) {
  QString fault;
  const QJsonDocument document = readJson(body, &fault);
  if(document.isNull()) {
    // The client matches replies by id, so a message that cannot be read is still answered under
    // its id when one stands before the fault.
    const QJsonValue idValue = readJsonMember(body, QStringLiteral("id"));
    if(!idValue.isNull() && !idValue.isUndefined())
      return MalformedRequest{requestId(idValue), QStringLiteral("Malformed message: %1").arg(fault)};
  }
  // Valid JSON that is not an object, such as an array, yields an empty object here and is refused
  // for its missing id.
  const QJsonObject message = document.object();
  const QJsonValue idValue = message.value("id");
  // The id -1 makes errorReply leave the id out, as there is none to give back.
  if(idValue.isNull() || idValue.isUndefined())
    return MalformedRequest{-1, "ID field in message cannot be null!"};
  const qint32 id = requestId(idValue);

  const QJsonValue commandValue = message.value("command");
  if(commandValue.isNull() || commandValue.isUndefined())
    return MalformedRequest{id, "command field in message cannot be null!"};
  const QString command = stringOf(commandValue);
  if(!commandNames().contains(command))
    return MalformedRequest{id, QStringLiteral("Unrecognised message command: %1 AvailableCommands: %2")
                                    .arg(command, commandNames().join(' '))};

  const QJsonValue dataValue = message.value("data");
  if(dataValue.isNull() || dataValue.isUndefined())
    return MalformedRequest{id, "data field in message cannot be null!"};
  // Data that is not an object becomes an empty one: Translate and DownloadModel then fail on
  // their missing key, and ListModels lists the installed models.
  const QJsonObject data = dataValue.toObject();
  auto present = [&data](const char* key) {
    const QJsonValue value = data.value(key);
    return !value.isNull() && !value.isUndefined();
  };

  if(command == "Translate") {
    TranslationRequest request;
    request.id = id;
    if(!present("text"))
      return MalformedRequest{id, keyMissing("text")};
    request.text = stringOf(data.value("text"));
    // The pairs tie each optional key to the field it fills. A key that is absent or null leaves
    // the field's default, and a value that is not a boolean counts as false.
    for(auto [key, flag] : {std::pair{"html", &request.html}, std::pair{"quality", &request.quality},
                            std::pair{"alignments", &request.alignments}})
      if(present(key))
        *flag = data.value(key).toBool(false);
    for(auto [key, field] : {std::pair{"src", &request.src}, std::pair{"trg", &request.trg},
                             std::pair{"model", &request.model}, std::pair{"pivot", &request.pivot}})
      if(present(key))
        *field = stringOf(data.value(key));
    const bool byPair = !request.src.isEmpty() && !request.trg.isEmpty();
    // Exactly one way of choosing the model is allowed, so equal answers are refused. With src,
    // trg and model all given both sides are true; with src alone both are false. With src and trg
    // but no model they differ, and the request passes.
    if(byPair == !request.model.isEmpty())
      return MalformedRequest{id, "either the data fields src and trg, or the field model has to be specified"};
    return request;
  }
  if(command == "ListModels")
    return ListRequest{id, present("includeRemote") && data.value("includeRemote").toBool(false)};
  if(!present("modelID"))
    return MalformedRequest{id, keyMissing("modelID")};
  return DownloadRequest{id, stringOf(data.value("modelID"))};
}

QJsonObject successReply(qint32 id, const QJsonValue& data) {
  return QJsonObject{{"success", true}, {"id", id}, {"data", data}};
}

// A negative id stands for a message whose id was missing, so the reply goes out without one.
QJsonObject errorReply(qint32 id, const QString& text) {
  QJsonObject reply{{"success", false}, {"error", text}};
  if(id >= 0)
    reply.insert("id", id);
  return reply;
}

// Has `update` where a final reply has `success`, so the client can tell progress from the end of
// a request.
QJsonObject updateReply(qint32 id, const QJsonObject& data) {
  return QJsonObject{{"update", true}, {"id", id}, {"data", data}};
}

// handleTranslate measures its envelope with this function as well, so the format measured there
// must stay the one sent.
QByteArray replyText(const QJsonObject& reply) {
  return QJsonDocument(reply).toJson(QJsonDocument::Indented);
}

// Measures the text as it will be sent, after JSON escaping, where a line break in a translation
// takes two bytes instead of one. A reply of 1048577 bytes is replaced by a short error, and one
// of 1048576 still goes out.
void sendFinalReply(NativeMsgChannel& channel, qint32 id, const QJsonObject& reply) {
  QByteArray text = replyText(reply);
  // The browser would close the connection over a larger message, so it gets an answer it can read.
  if(static_cast<std::size_t>(text.size()) > NativeMsgChannel::kMaxReply)
    text = replyText(errorReply(
        id, QStringLiteral("Reply of %1 bytes exceeds the browser's limit of 1048576 bytes").arg(text.size())));
  channel.writeMessage(std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
  // Comes after the write, so that the host does not finish while the last reply is still on its
  // way. It also runs when the write failed, since the reader would otherwise wait forever.
  channel.endRequest();
}

void sendSuccess(NativeMsgChannel& channel, qint32 id, const QJsonValue& data) {
  sendFinalReply(channel, id, successReply(id, data));
}

void sendError(NativeMsgChannel& channel, qint32 id, const QString& text) {
  sendFinalReply(channel, id, errorReply(id, text));
}

// Does not call endRequest, because the final reply is still to come; for the same reason an
// oversized update can be dropped without leaving the client unanswered.
void sendUpdate(NativeMsgChannel& channel, qint32 id, const QJsonObject& data) {
  const QByteArray text = replyText(updateReply(id, data));
  if(static_cast<std::size_t>(text.size()) > NativeMsgChannel::kMaxReply) {
    qWarning().noquote() << QStringLiteral(
                                "Dropped a progress reply of %1 bytes for request %2: over the browser's limit")
                                .arg(text.size())
                                .arg(id);
    return;
  }
  channel.writeMessage(std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
}
