#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>

namespace qn::test {

/// The loopback repository server of tests/support/repository_server.py, serving a folder on a
/// free port; stopped (its standard input closed) when destroyed. Blocks while starting.
class RepositoryServer {
public:
  /// Starts the server over `root`; port() is 0 when it did not start.
  explicit RepositoryServer(const QString& root, int maxRequests = 500);
  ~RepositoryServer();

  int port() const { return port_; }
  /// "http://127.0.0.1:<port>" followed by the path.
  QString url(const QString& path) const;
  /// Every request so far as (path, User-Agent), read from the server itself.
  QList<QPair<QString, QString>> requests() const;
  /// Closes the server's standard input and waits for it to end.
  void stop();

private:
  QProcess process;
  int port_ = 0;
};

}  // namespace qn::test
