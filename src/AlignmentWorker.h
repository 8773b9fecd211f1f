#pragma once

#include "src/Translation.h"

#include <QMutex>
#include <QObject>
#include <QSemaphore>
#include <QVector>

#include <functional>
#include <memory>
#include <thread>

/// One pending alignment request: the translation shown, the side of the cursor and the cursor's
/// position and anchor (code points of that side's text).
struct AlignmentQuery {
  Translation translation;
  Translation::Direction direction = Translation::SourceToTarget;
  int begin = 0;
  int end = 0;
};

/// Computes the alignments of cursor positions on a thread of its own and reports them through
/// ready. Keeps one pending request: a newer one replaces a request that has not started.
class AlignmentWorker : public QObject {
  Q_OBJECT
public:
  /// Starts the worker thread; throws std::system_error when it cannot be started.
  explicit AlignmentWorker(QObject* parent = nullptr);
  /// Drops a pending request, lets a running one finish and joins the thread. GUI thread only.
  ~AlignmentWorker() override;

  /// Posts a request without waiting, replacing one that has not started. GUI thread only.
  void query(const Translation& translation, Translation::Direction direction, int begin, int end);

  /// Whether a request waits to be taken. Thread-safe.
  bool hasPending();
  /// Test hook: runs on the worker thread before each request it takes is answered; set it
  /// before the first query.
  std::function<void()> beforeAnswer;

signals:
  /// The answer to one request, emitted on the worker thread.
  void ready(QVector<WordAlignment> alignments, Translation::Direction direction);

private:
  void run();

  std::unique_ptr<AlignmentQuery> pending;
  QSemaphore wakeUp{0};
  QMutex slotLock;
  std::thread thread;

  Q_DISABLE_COPY(AlignmentWorker)
};
