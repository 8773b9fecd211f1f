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
  // The transfer timeout aborted the reply: a failed download, reported as one. Any other abort
  // is the caller's (a cancelled download) and reports nothing.
  bool timedOut = false;
};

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
  if(request.transferTimeout() == 0)
    request.setTransferTimeout(transferTimeoutMs);
  return send(accessManager, request);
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

  // The access manager's own timeout aborts the reply just as a cancelling caller does; the
  // download keeps a timer of its own to tell the two apart.
  QNetworkReply* reply = send(accessManager, QNetworkRequest(url));
  if(transferTimeoutMs > 0) {
    auto* timer = new QTimer(reply);
    timer->setSingleShot(true);
    timer->setInterval(transferTimeoutMs);
    connect(timer, &QTimer::timeout, this, [reply, download]() {
      download->timedOut = true;
      reply->abort();
    });
    connect(reply, &QNetworkReply::downloadProgress, timer, qOverload<>(&QTimer::start));
    timer->start();
  }
  // Takes what the reply holds into the file and the digest; false once writing has failed.
  auto consume = [this, reply, download]() {
    if(download->abortedAfterError)
      return false;
    const QByteArray bytes = reply->readAll();
    if(bytes.isEmpty())
      return true;
    download->hash.addData(bytes);
    // The file's own buffer would hide a full disk until the end; flushing shows it now.
    if(download->file->write(bytes) != bytes.size() || !download->file->flush()) {
      download->abortedAfterError = true;
      emit error(
          tr("An error occurred while writing the downloaded data to disk: %1").arg(download->file->errorString()),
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
    if(code == QNetworkReply::OperationCanceledError && !download->timedOut)
      return;
    if(code != QNetworkReply::NoError) {
      emit error(tr("An error occurred while downloading %1: %2").arg(download->url.toString(), reply->errorString()),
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
