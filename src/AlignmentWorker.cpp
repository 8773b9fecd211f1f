/*
 * Answers alignment queries on one thread, fed through a single slot that a mutex guards and a
 * semaphore announces. query swaps a request in, and run moves it out and computes without the
 * lock, so posting does not wait for an answer in progress.
 */
#include "src/AlignmentWorker.h"

#include <QMutexLocker>

#include <utility>

AlignmentWorker::AlignmentWorker(QObject* parent) : QObject(parent) {
  thread = std::thread(&AlignmentWorker::run, this);
}

AlignmentWorker::~AlignmentWorker() {
  {
    QMutexLocker lock(&slotLock);
    pending.reset();
  }
  // An empty slot after this permit tells the thread to end.
  wakeUp.release();
  thread.join();
}

void AlignmentWorker::query(const Translation& translation, Translation::Direction direction, int begin, int end) {
  auto request = std::make_unique<AlignmentQuery>(AlignmentQuery{translation, direction, begin, end});
  {
    QMutexLocker lock(&slotLock);
    // Afterwards request holds the replaced query, or null if the slot was empty.
    pending.swap(request);
  }
  // One permit per filled slot: a replaced request already has its permit.
  if(!request)
    wakeUp.release();
}

bool AlignmentWorker::hasPending() {
  QMutexLocker lock(&slotLock);
  return pending != nullptr;
}

void AlignmentWorker::run() {
  for(;;) {
    wakeUp.acquire();
    std::unique_ptr<AlignmentQuery> request;
    {
      QMutexLocker lock(&slotLock);
      request = std::move(pending);
    }
    if(!request)
      return;
    if(beforeAnswer)
      beforeAnswer();
    QVector<WordAlignment> alignments;
    // A translation without a response is still answered, with an empty list.
    if(request->translation.hasResponse())
      alignments = request->translation.alignments(request->direction, request->begin, request->end);
    emit ready(alignments, request->direction);
  }
}
