#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QMetaType>
#include <QString>
#include <variant>

class NativeMsgChannel;

/// A request's identity alone, so that an id can travel inside a QVariant.
struct Request {
  qint32 id = 0;
};

/// The "Translate" command: the text and how to name the model (language pair or model ids).
struct TranslationRequest {
  qint32 id = 0;
  QString src;
  QString trg;
  QString model;
  QString pivot;
  QString text;
  bool html = false;
  bool quality = false;
  bool alignments = false;
};

/// The "ListModels" command.
struct ListRequest {
  qint32 id = 0;
  bool includeRemote = false;
};

/// The "DownloadModel" command; travels inside a QVariant through downloads.
struct DownloadRequest {
  qint32 id = 0;
  QString modelID;
};

/// A message that is not a valid request, with the text its error reply carries.
struct MalformedRequest {
  qint32 id = 0;
  QString error;
};

Q_DECLARE_METATYPE(Request)
Q_DECLARE_METATYPE(DownloadRequest)

/// One message body read as a request.
using ParsedRequest = std::variant<TranslationRequest, ListRequest, DownloadRequest, MalformedRequest>;

/// Reads one message body as a request; bodies that are not valid requests give a
/// MalformedRequest with the protocol's error text. A body that is not readable JSON (or that
/// repeats a key after an array or object value, which is refused unread) gives the id that can
/// be read before the fault, when there is one. Pure and thread-safe.
ParsedRequest parseRequest(const QByteArray& body);

/// The id member of a request: a whole number within the 32-bit range, else 0.
qint32 requestId(const QJsonValue& value);

/// {"success": true, "id", "data"} for a finished request.
QJsonObject successReply(qint32 id, const QJsonValue& data);
/// {"success": false, "error", and "id" unless it is negative} for a failed request.
QJsonObject errorReply(qint32 id, const QString& text);
/// {"update": true, "id", "data"} for progress of a request still running.
QJsonObject updateReply(qint32 id, const QJsonObject& data);

/// A reply as the browser receives it: indented JSON with sorted keys and a final line feed.
QByteArray replyText(const QJsonObject& reply);

/// Writes a request's final reply, or, when the reply would be over the browser's limit, an
/// error reply naming its size, and then ends the request. Thread-safe.
void sendFinalReply(NativeMsgChannel& channel, qint32 id, const QJsonObject& reply);
/// Writes a success reply and ends the request. Thread-safe.
void sendSuccess(NativeMsgChannel& channel, qint32 id, const QJsonValue& data);
/// Writes an error reply and ends the request. Thread-safe.
void sendError(NativeMsgChannel& channel, qint32 id, const QString& text);
/// Writes a progress reply; the request stays open. An update over the browser's limit is
/// dropped with a log line. Thread-safe.
void sendUpdate(NativeMsgChannel& channel, qint32 id, const QJsonObject& data);
