#include "src/Network.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryFile>
#include <QTimer>

#include <memory>

namespace {

// What the two handlers of one download share.
struct Download {
  QFile* file = nullptr;
  QByteArray expectedHash;
  QCryptographicHash hash{QCryptographicHash::Sha256};
  QUrl url;
  QVariant extradata;
  // A write failure aborts the reply itself, after its own message.
  bool abortedAfterError = false;
};

// Set on a reply that the transfer timeout aborted: the timeout in milliseconds.
const char kTimedOut[] = "quillnestTimedOut";

// Aborts the reply once no data has moved for the given time, marking it first: the access
// manager's own timeout aborts a reply just as a cancelling caller does, and the two must be
// told apart (a cancelled download reports nothing, a stalled one says it timed out).
void abortWhenStalled(QNetworkReply* reply, int milliseconds) {
  if(milliseconds <= 0)
    return;
  auto* timer = new QTimer(reply);
  timer->setSingleShot(true);
  timer->setInterval(milliseconds);
  QObject::connect(timer, &QTimer::timeout, reply, [reply, milliseconds]() {
    reply->setProperty(kTimedOut, milliseconds);
    reply->abort();
  });
  QObject::connect(reply, &QNetworkReply::downloadProgress, timer, qOverload<>(&QTimer::start));
  QObject::connect(reply, &QNetworkReply::finished, timer, &QTimer::stop);
  timer->start();
}

// Writes all of `bytes`. A write that fills the disk part of the way is counted short by Qt with
// no error of its own ("Unknown error"); writing the rest brings out the system's reason.
bool writeAll(QFile* file, const QByteArray& bytes) {
  qint64 written = 0;
  while(written < bytes.size()) {
    const qint64 n = file->write(bytes.constData() + written, bytes.size() - written);
    if(n <= 0)
      return false;
    written += n;
  }
  // The file's own buffer would hide a full disk until the end; flushing shows it now.
  return file->flush();
}

// A GET with the application's user agent.
QNetworkReply* send(QNetworkAccessManager* manager, QNetworkRequest request) {
  request.setRawHeader("User-Agent",
                       QStringLiteral("%1/%2")
                           .arg(QCoreApplication::applicationName(), QCoreApplication::applicationVersion())
                           .toUtf8());
  return manager->get(request);
}

}  // namespace

Network::Network(QObject* parent) : QObject(parent), accessManager(new QNetworkAccessManager(this)) {}

Network::~Network() {
  delete accessManager;
}

void Network::setTransferTimeout(int milliseconds) {
  transferTimeoutMs = milliseconds;
}

QNetworkReply* Network::get(QNetworkRequest request) {
  QNetworkReply* reply = send(accessManager, request);
  if(request.transferTimeout() == 0)
    abortWhenStalled(reply, transferTimeoutMs);
  return reply;
}

bool Network::timedOut(const QNetworkReply* reply) {
  return reply->property(kTimedOut).isValid();
}

QString Network::errorText(const QNetworkReply* reply) {
  if(timedOut(reply))
    return tr("Timed out: no data arrived for %1 seconds").arg(reply->property(kTimedOut).toInt() / 1000.0);
  return reply->errorString();
}

QNetworkReply* Network::downloadFile(const QUrl& url, QFile* file, const QByteArray& expectedHash,
                                     const QVariant& extradata) {
  // A download that cannot be verified is never installed, so it is not even fetched.
  if(expectedHash.isEmpty()) {
    emit error(tr("No checksum is known for %1; it is not downloaded.").arg(url.toString()), extradata);
    return nullptr;
  }
  if(!file->open(QIODevice::ReadWrite)) {
    emit error(tr("Cannot open file for downloading."), extradata);
    return nullptr;
  }
  auto download = std::make_shared<Download>();
  download->file = file;
  download->expectedHash = expectedHash;
  download->url = url;
  download->extradata = extradata;

  QNetworkReply* reply = send(accessManager, QNetworkRequest(url));
  abortWhenStalled(reply, transferTimeoutMs);
  // Takes what the reply holds into the file and the digest; false once writing has failed.
  auto consume = [this, reply, download]() {
    if(download->abortedAfterError)
      return false;
    const QByteArray bytes = reply->readAll();
    if(bytes.isEmpty())
      return true;
    download->hash.addData(bytes);
    if(!writeAll(download->file, bytes)) {
      download->abortedAfterError = true;
      const QString reason = download->file->error() == QFileDevice::NoError
                                 ? tr("the data could not be written in full")
                                 : download->file->errorString();
      emit error(tr("An error occurred while writing the downloaded data to disk: %1").arg(reason),
                 download->extradata);
      reply->abort();
      return false;
    }
    return true;
  };
  connect(reply, &QNetworkReply::readyRead, this, consume);
  connect(reply, &QNetworkReply::downloadProgress, this, &Network::progressBar);
  connect(reply, &QNetworkReply::finished, this, [this, reply, download, consume]() {
    reply->deleteLater();
    const QNetworkReply::NetworkError code = reply->error();
    if(download->abortedAfterError)
      return;
    if(code == QNetworkReply::OperationCanceledError && !timedOut(reply))
      return;
    if(code != QNetworkReply::NoError) {
      emit error(tr("An error occurred while downloading %1: %2").arg(download->url.toString(), errorText(reply)),
                 download->extradata);
      return;
    }
    // Bytes that arrived with the end of the reply have had no ready-read of their own.
    if(!consume())
      return;
    download->file->seek(0);
    const QByteArray actual = download->hash.result();
    if(actual != download->expectedHash) {
      emit error(
          tr("The cryptographic hash of %1 does not match the provided hash.\nExpected: %2\nActual: %3\nFile size: %4")
              .arg(download->url.toString(), QString::fromLatin1(download->expectedHash.toHex()),
                   QString::fromLatin1(actual.toHex()), QString::number(download->file->size())),
          download->extradata);
      return;
    }
    emit downloadComplete(download->file, reply->url().fileName(QUrl::FullyDecoded), download->extradata);
  });
  return reply;
}

QNetworkReply* Network::downloadFile(const QUrl& url, const QByteArray& expectedHash, const QVariant& extradata) {
  auto* file = new QTemporaryFile();
  QNetworkReply* reply = downloadFile(url, file, expectedHash, extradata);
  if(reply != nullptr)
    file->setParent(reply);
  else
    delete file;
  return reply;
}
