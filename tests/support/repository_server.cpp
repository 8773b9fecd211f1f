/*
 * Runs the Python repository server as a child process, learns its port from the first line it
 * prints, and reads its request log back over HTTP. Closing the child's standard input is the
 * signal to stop.
 */
#include "tests/support/repository_server.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpSocket>

namespace qn::test {

RepositoryServer::RepositoryServer(const QString& root, int maxRequests) {
  process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  process.start(QStringLiteral("python3"), {QStringLiteral(QN_REPOSITORY_SERVER), root, QString::number(maxRequests)});
  if(!process.waitForStarted(30000))
    return;
  // Waits for a whole line, as the port may arrive in pieces. Without one, toInt gives 0.
  while(!process.canReadLine() && process.waitForReadyRead(30000)) {
  }
  port_ = process.readLine().trimmed().toInt();
}

RepositoryServer::~RepositoryServer() {
  stop();
}

void RepositoryServer::stop() {
  // Makes a second call harmless, such as the destructor's after an explicit stop.
  if(process.state() == QProcess::NotRunning)
    return;
  process.closeWriteChannel();
  if(!process.waitForFinished(30000))
    process.kill();
  process.waitForFinished();
}

QString RepositoryServer::url(const QString& path) const {
  return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path);
}

QList<QPair<QString, QString>> RepositoryServer::requests() const {
  // A plain blocking request, so that no event loop runs while the test reads the log.
  QTcpSocket socket;
  socket.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(port_));
  QList<QPair<QString, QString>> result;
  if(!socket.waitForConnected(30000))
    return result;
  socket.write("GET /log HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  QByteArray answer;
  while(socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(30000))
    answer += socket.readAll();
  // Picks up bytes that arrived together with the disconnect, which ends the loop above.
  answer += socket.readAll();
  // The JSON body starts after the blank line that closes the headers.
  const QByteArray body = answer.mid(answer.indexOf("\r\n\r\n") + 4);
  for(const auto& entry : QJsonDocument::fromJson(body).array()) {
    const QJsonArray pair = entry.toArray();
    result.append({pair.at(0).toString(), pair.at(1).toString()});
  }
  return result;
}

}  // namespace qn::test
