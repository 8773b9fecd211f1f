/*
 * Runs translation on one worker thread, so that callers only leave work behind and return.
 * setModel, translate and enqueue store their request under the mutex and wake the worker; run
 * takes one kind of work per round, a model change first, then the single pending text, then the
 * queued texts. Outcomes come back as signals emitted from the worker thread. The engine's service
 * answers through callbacks that take the same mutex and wake the same condition variable. The
 * code here uses service, translationModel and loaded only on the worker, without the mutex.
 */
#include "src/TavrinInterface.h"

#include "osmera/translator/response.h"
#include "osmera/translator/response_builder.h"
#include "osmera/translator/service.h"
#include "osmera/translator/translation_model.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <exception>
#include <future>
#include <stdexcept>

using tavrin::osmera::AsyncService;
using tavrin::osmera::Response;
using tavrin::osmera::TranslationModel;

namespace {

bool sameSettings(const EngineSettings& a, const EngineSettings& b) {
  return a.cpu_threads == b.cpu_threads && a.workspace == b.workspace && a.cacheTranslations == b.cacheTranslations;
}

}  // namespace

// Rounds up, so 7 words in 2 seconds give 4, and a slow text with words in it still shows at least
// 1. The word check comes first: no words give 0 even when no time was measured.
int wordsPerSecond(int words, std::int64_t nanoseconds) {
  if(words <= 0)
    return 0;
  if(nanoseconds <= 0)
    return INT_MAX;
  const double speed = std::ceil(static_cast<double>(words) / (static_cast<double>(nanoseconds) / 1e9));
  // The bound is checked before the cast, since converting a double beyond int's range is
  // undefined.
  return speed >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(speed);
}

TavrinInterface::TavrinInterface(QObject* parent) : QObject(parent) {
  worker = std::thread([this] { run(); });
}

// Work not yet started is dropped, and the flag also ends a wait for the engine. join returns only
// after run has released the service, whose callbacks use this object's mutex and condition
// variable.
TavrinInterface::~TavrinInterface() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    exitRequested = true;
    pendingText.reset();
    queuedTexts.clear();
    pendingModelChange.reset();
  }
  cv.notify_one();
  worker.join();
}

// An empty directory turns translate and enqueue into no-ops but leaves the worker's loaded model
// in place. modelPath is used without the mutex, so these three methods belong on one thread.
void TavrinInterface::setModel(const QString& directory, const EngineSettings& settings) {
  modelPath = directory;
  if(directory.isEmpty())
    return;
  auto change = std::make_unique<ModelChange>(ModelChange{directory.toStdString(), settings});
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Only the latest change counts: one the worker has not taken yet is swapped out and freed
    // after the lock is released. A pending text stays and waits for the new model.
    pendingModelChange.swap(change);
    // Queued texts belong to the model they were given for.
    queuedTexts.clear();
  }
  cv.notify_one();
}

void TavrinInterface::translate(const QString& text) {
  if(modelPath.isEmpty())
    return;
  auto bytes = std::make_unique<std::string>(text.toStdString());
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Replaces a text still waiting: of three calls made during a running translation, only the
    // last is translated afterwards.
    pendingText.swap(bytes);
  }
  cv.notify_one();
}

void TavrinInterface::enqueue(const QString& text) {
  if(modelPath.isEmpty())
    return;
  std::string bytes = text.toStdString();
  {
    std::lock_guard<std::mutex> lock(mutex);
    queuedTexts.push_back(std::move(bytes));
  }
  cv.notify_one();
}

void TavrinInterface::run() {
  for(;;) {
    std::unique_ptr<ModelChange> change;
    std::unique_ptr<std::string> text;
    std::deque<std::string> queued;
    {
      std::unique_lock<std::mutex> lock(mutex);
      // The condition is tested under the mutex before sleeping, so a request made while the
      // worker was busy is not missed.
      cv.wait(lock, [this] { return pendingModelChange || pendingText || !queuedTexts.empty() || exitRequested; });
      if(exitRequested)
        break;
      if(pendingModelChange)
        change = std::move(pendingModelChange);
      else if(pendingText)
        text = std::move(pendingText);
      else
        queued.swap(queuedTexts);
    }
    emit pendingChanged(true);
    // Nothing the engine raises may cross the thread: it becomes a signal.
    if(change) {
      try {
        loadModel(*change);
      } catch(const std::exception& e) {
        {
          // If a newer change is already waiting, the texts are kept for that model.
          std::lock_guard<std::mutex> lock(mutex);
          // What was given for the failed model must not be translated by the one kept.
          if(!pendingModelChange) {
            pendingText.reset();
            queuedTexts.clear();
          }
        }
        emit modelLoadFailed(QString::fromStdString(change->directory),
                             loaded ? QString::fromStdString(loaded->directory) : QString(),
                             QString::fromUtf8(e.what()));
      }
    } else {
      try {
        // Without a loaded model the texts are dropped, with no signal but pendingChanged.
        if(service && translationModel && text)
          translateText(std::move(*text));
        else if(service && translationModel)
          translateQueued(std::move(queued));
      } catch(const std::exception& e) {
        emit error(QString::fromUtf8(e.what()));
      }
    }
    emit pendingChanged(false);
  }
  translationModel.reset();
  service.reset();
}

void TavrinInterface::loadModel(const ModelChange& change) {
  // Going back to the model in use (after another failed to load) reads nothing again: its folder
  // may even be gone by now.
  if(loaded && loaded->directory == change.directory && sameSettings(loaded->settings, change.settings))
    return;
  const std::size_t workers = change.settings.cpu_threads;
  if(workers == 0)
    throw std::runtime_error("Number of workers should be at least 1 in a threaded workflow");
  // The new model is built while the old pair still stands, so a failed load keeps the old one.
  auto options = makeEngineOptions(change.directory, change.settings);
  auto newModel = std::make_shared<TranslationModel>(options, workers);
  tavrin::osmera::ServiceConfig config;
  config.workerCount = workers;
  config.cacheSlots = change.settings.cacheTranslations ? 65536 : 0;
  config.logLevel = "off";
  config.onQueueDrained = [this] { emit queueDrained(); };
  // The old service finishes its running batches and joins its workers before the new one starts.
  service.reset();
  // Cleared before the new service is built: should that throw, modelLoadFailed names no model as
  // kept, and the missing service makes run drop later texts.
  loaded.reset();
  translationModel = std::move(newModel);
  service = std::make_unique<AsyncService>(config);
  loaded = change;
}

void TavrinInterface::translateText(std::string text) {
  // The count works on its own copy, taken before the text is moved into the engine; the callback
  // waits for it if the engine is faster.
  std::shared_future<int> words = std::async(std::launch::async, countWords, text).share();
  std::uint64_t token;
  {
    std::lock_guard<std::mutex> lock(mutex);
    token = ++textToken;
    result.reset();
  }
  const auto start = std::chrono::steady_clock::now();
  tavrin::osmera::ResponseOptions options;
  options.withQuality = false;
  options.withAlignment = true;
  options.htmlMode = false;
  options.concatStrategy = tavrin::osmera::ConcatStrategy::Faithful;
  service->translate(
      translationModel, std::move(text),
      [this, token, words, start](Response&& response) {
        const auto end = std::chrono::steady_clock::now();
        const int count = words.get();
        const int speed =
            wordsPerSecond(count, std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
        auto shared = std::make_shared<Response>(std::move(response));
        {
          std::lock_guard<std::mutex> lock(mutex);
          // A text given up on may still complete while its service is discarded: drop it.
          if(token != textToken)
            return;
          result = Result{std::move(shared), speed};
        }
        cv.notify_one();
      },
      options);

  std::unique_lock<std::mutex> lock(mutex);
  // A newer pending text does not end this wait; a model change or the exit does. A result that is
  // already there is still delivered.
  cv.wait(lock, [this] { return result || exitRequested || pendingModelChange; });
  if(!result) {
    // Makes a late answer stale: if this text had number 5, the counter now stands at 6 and the
    // callback drops its response. The mutex is released before the service is called, because the
    // callbacks lock it too.
    ++textToken;
    lock.unlock();
    service->clear();
    return;
  }
  Result done = std::move(*result);
  result.reset();
  ++textToken;
  lock.unlock();
  if(!done.response->error.empty()) {
    emit error(QString::fromStdString(done.response->error));
    return;
  }
  emit translationReady(Translation(std::move(*done.response), done.speed));
}

// Hands all texts to the service at once and emits the answers in the order given: if the third
// finishes first, it waits in its slot for the first two. An engine error takes that text's turn
// and the others go on. Giving up drops every answer not emitted yet.
void TavrinInterface::translateQueued(std::deque<std::string> texts) {
  // One slot per text, filled by the service's callback and read in the order given; a slot
  // outlives a callback that comes after the texts were given up on.
  struct Slot {
    std::shared_ptr<Response> response;
    int speed = 0;
    bool done = false;
  };
  std::deque<std::shared_ptr<Slot>> inFlight;
  tavrin::osmera::ResponseOptions options;
  options.withQuality = false;
  options.withAlignment = true;
  options.htmlMode = false;
  options.concatStrategy = tavrin::osmera::ConcatStrategy::Faithful;
  // Called without the mutex held: a cached answer runs its callback inside translate.
  auto submit = [&](std::string text) {
    auto slot = std::make_shared<Slot>();
    inFlight.push_back(slot);
    std::shared_future<int> words = std::async(std::launch::async, countWords, text).share();
    const auto start = std::chrono::steady_clock::now();
    service->translate(
        translationModel, std::move(text),
        [this, slot, words, start](Response&& response) {
          const auto end = std::chrono::steady_clock::now();
          const int speed =
              wordsPerSecond(words.get(), std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
          auto shared = std::make_shared<Response>(std::move(response));
          {
            std::lock_guard<std::mutex> lock(mutex);
            slot->response = std::move(shared);
            slot->speed = speed;
            slot->done = true;
          }
          cv.notify_all();
        },
        options);
  };
  for(std::string& text : texts)
    submit(std::move(text));

  std::unique_lock<std::mutex> lock(mutex);
  while(!inFlight.empty()) {
    // Newly queued texts also end the wait, so they join the batch instead of waiting for it to
    // finish. A pending text from translate does not; it waits until inFlight is empty.
    cv.wait(lock,
            [&] { return inFlight.front()->done || !queuedTexts.empty() || exitRequested || pendingModelChange; });
    if(exitRequested || pendingModelChange) {
      lock.unlock();
      service->clear();
      return;
    }
    if(!queuedTexts.empty()) {
      std::deque<std::string> more;
      more.swap(queuedTexts);
      lock.unlock();
      for(std::string& text : more)
        submit(std::move(text));
      lock.lock();
      continue;
    }
    std::shared_ptr<Slot> done = std::move(inFlight.front());
    inFlight.pop_front();
    // The finished slot has left the queue and can be read unlocked. Emitting without the mutex
    // matters: a directly connected receiver that calls translate or enqueue would otherwise lock
    // it a second time on this thread.
    lock.unlock();
    if(!done->response->error.empty())
      emit error(QString::fromStdString(done->response->error));
    else
      emit translationReady(Translation(std::move(*done->response), done->speed));
    lock.lock();
  }
}
