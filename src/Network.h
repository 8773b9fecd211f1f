#pragma once

#include <QByteArray>
#include <QFile>
#include <QNetworkRequest>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariant>

class QNetworkAccessManager;
class QNetworkReply;

/// The application's one way to the network: GET requests with the application's user agent,
/// and downloads streamed into a file while their SHA-256 digest is checked. Redirects are never
/// followed. Lives on one thread; its replies are handled from that thread's event loop.
class Network : public QObject {
  Q_OBJECT
  Q_DISABLE_COPY(Network)
public:
  /// The transfer timeout: a transfer that moves no data for this long is aborted.
  static constexpr int kTransferTimeoutMs = 10000;

  /// Creates the access manager with the default transfer timeout.
  explicit Network(QObject* parent = nullptr);
  ~Network() override;

  /// Sends a GET with the "User-Agent" header "<application name>/<version>"; the reply is the
  /// caller's to release.
  QNetworkReply* get(QNetworkRequest request);

  /// Downloads into `file` (opened read-write here, not owned) and reports the outcome through
  /// downloadComplete or error, with `extradata` passed back unchanged; a reply the caller aborts
  /// reports nothing, one the transfer timeout aborts an error. Refuses an empty digest before
  /// sending anything. Returns the reply, or null when nothing was sent.
  QNetworkReply* downloadFile(const QUrl& url, QFile* file, const QByteArray& expectedHash,
                              const QVariant& extradata = QVariant());
  /// Downloads into a new temporary file that lives exactly as long as the reply.
  QNetworkReply* downloadFile(const QUrl& url, const QByteArray& expectedHash, const QVariant& extradata = QVariant());

  /// Changes the transfer timeout of later requests (tests shorten it).
  void setTransferTimeout(int milliseconds);

  /// Whether the transfer timeout aborted the reply (it then reports the operation-cancelled
  /// error, as a reply its caller aborts does).
  static bool timedOut(const QNetworkReply* reply);
  /// What went wrong with a finished reply: that it timed out, or the reply's own error text.
  static QString errorText(const QNetworkReply* reply);

signals:
  void downloadComplete(QFile* file, QString filename, QVariant extradata = QVariant());
  void progressBar(qint64 ist, qint64 max);
  void error(QString err, QVariant extradata = QVariant());

private:
  QNetworkAccessManager* accessManager;
  int transferTimeoutMs = kTransferTimeoutMs;
};
