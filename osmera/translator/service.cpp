#include "osmera/translator/service.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <utility>

#include "osmera/translator/cache.h"
#include "osmera/translator/html.h"
#include "osmera/translator/translation_model.h"
#include "platform/memory_pages.h"

namespace tavrin::osmera {

namespace {

// An error response in place of one whose markup could not be restored: nothing is lost silently.
void restoreOrFail(HTML& html, Response& response) {
  if(!response.error.empty())
    return;
  try {
    html.restore(response);
  } catch(const std::exception& e) {
    Response failed;
    failed.source = std::move(response.source);
    failed.error = e.what();
    response = std::move(failed);
  }
}

}  // namespace

ServiceLoggers::~ServiceLoggers() {
  for(std::size_t i = 0; i < loggers_.size(); ++i) {
    const Logger& logger = loggers_[i];
    if(!logger)
      continue;
    const int previous = i < previousLevels_.size() ? previousLevels_[i] : kMadeHere;
    if(previous != kMadeHere)
      logger->set_level(static_cast<spdlog::level::level_enum>(previous));
    else if(spdlog::get(logger->name()) == logger)  // not one registered in its place since
      spdlog::drop(logger->name());
  }
}

std::unique_ptr<ServiceLoggers> createServiceLoggers(const std::string& level) {
  // initLoggers reuses the loggers already registered; note their levels to give them back.
  std::vector<int> previousLevels;
  for(const char* name : {"general", "valid"}) {
    const Logger existing = spdlog::get(name);
    previousLevels.push_back(existing ? static_cast<int>(existing->level()) : ServiceLoggers::kMadeHere);
  }
  auto loggers = std::make_unique<ServiceLoggers>(initLoggers(), std::move(previousLevels));
  for(const Logger& logger : loggers->loggers())
    setLoggerLevel(logger, level);
  return loggers;
}

void LockedModelQueue::enqueue(const std::shared_ptr<TranslationModel>& model,
                               const std::shared_ptr<Request>& request) {
  std::size_t added = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    added = queue_.addRequest(model, request);
    pending_ += added;
  }
  // A request answered from the cache adds nothing a worker could take: waking them all for it
  // would only have them recheck the count and contend for the mutex with the caller.
  if(added > 0)
    work_.notify_all();
}

std::size_t LockedModelQueue::waitForBatch(std::shared_ptr<TranslationModel>& model, Batch& batch, bool* drained) {
  std::unique_lock<std::mutex> lock(mutex_);
  while(true) {
    work_.wait(lock, [this] { return pending_ > 0 || shutdown_; });
    const std::size_t n = queue_.nextBatch(model, batch);
    pending_ -= std::min<std::uint64_t>(pending_, n);
    if(drained)
      *drained = n > 0 && pending_ == 0;
    // Only shutdown ends a worker; a count that ran ahead of the pools is put right instead.
    if(n > 0 || shutdown_)
      return n;
    pending_ = 0;
  }
}

void LockedModelQueue::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.clear();
  pending_ = 0;
}

void LockedModelQueue::shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shutdown_ = true;
  }
  work_.notify_all();
}

AsyncService::AsyncService(const ServiceConfig& config) : config_(config) {
  loggers_ = createServiceLoggers(config_.logLevel);
  if(config_.cacheSlots > 0 && config_.workerCount > 0)
    cache_ = std::make_unique<HistoryCache>(config_.cacheSlots, config_.workerCount, config_.cacheBytes);
  ABORT_IF(config_.workerCount == 0, "Number of workers should be at least 1 in a threaded workflow");
  workers_.reserve(config_.workerCount);
  try {
    for(std::size_t i = 0; i < config_.workerCount; ++i)
      workers_.emplace_back(&AsyncService::workerLoop, this, i);
  } catch(...) {
    // Joinable threads must not be destroyed: stop and join the ones that started.
    queue_.shutdown();
    for(auto& worker : workers_)
      worker.join();
    throw;
  }
}

AsyncService::~AsyncService() {
  queue_.shutdown();
  for(auto& worker : workers_)
    worker.join();
  cache_.reset();
  loggers_.reset();
}

void AsyncService::checkCall(const TranslationModel& model, const CallbackType& callback,
                             const ResponseOptions& options) const {
  ABORT_IF(!callback, "The translation callback is empty");
  checkConcatStrategy(options.concatStrategy);
  ABORT_IF(model.replicaCount() < config_.workerCount,
           "The model has {} replicas but the service has {} workers: it needs one per worker", model.replicaCount(),
           config_.workerCount);
}

void AsyncService::translate(std::shared_ptr<TranslationModel> model, std::string source, CallbackType callback,
                             const ResponseOptions& options) {
  checkCall(*model, callback, options);
  // Plain text has no markup to restore: the client's callback is called directly.
  if(!options.htmlMode) {
    enqueueTranslation(model, std::move(source), std::move(callback), options);
    return;
  }
  auto html = std::make_shared<HTML>(source, true);
  CallbackType restoring = [html, callback](Response&& response) {
    restoreOrFail(*html, response);
    callback(std::move(response));
  };
  enqueueTranslation(model, std::move(source), std::move(restoring), options);
}

void AsyncService::pivot(std::shared_ptr<TranslationModel> first, std::shared_ptr<TranslationModel> second,
                         std::string source, CallbackType callback, const ResponseOptions& options) {
  checkCall(*first, callback, options);
  checkCall(*second, callback, options);
  auto html = std::make_shared<HTML>(source, options.htmlMode);
  CallbackType firstLeg = [this, callback, second, options, html](Response&& response) {
    if(!response.error.empty()) {
      callback(std::move(response));
      return;
    }
    enqueuePivotSecondLeg(std::move(response), second, callback, options, html);
  };
  // The limit is on the text the caller gets: the second leg's.
  ResponseOptions firstOptions = options;
  firstOptions.targetByteLimit = 0;
  enqueueTranslation(first, std::move(source), std::move(firstLeg), firstOptions);
}

void AsyncService::enqueueTranslation(const std::shared_ptr<TranslationModel>& model, std::string source,
                                      CallbackType callback, const ResponseOptions& options) {
  const std::uint64_t id = requestId_.fetch_add(1);
  auto request = model->createRequest(id, std::move(source), std::move(callback), options, cache_.get());
  queue_.enqueue(model, request);
}

void AsyncService::enqueuePivotSecondLeg(Response&& first, const std::shared_ptr<TranslationModel>& second,
                                         const CallbackType& callback, const ResponseOptions& options,
                                         const std::shared_ptr<HTML>& html) {
  SpannedText pivotText = first.target;
  auto firstLeg = std::make_shared<Response>(std::move(first));
  auto called = std::make_shared<std::atomic<bool>>(false);
  CallbackType joining = [firstLeg, callback, html, called](Response&& secondLeg) {
    called->store(true);
    Response combined;
    if(!secondLeg.error.empty()) {
      combined.source = std::move(firstLeg->source);
      combined.error = std::move(secondLeg.error);
      combined.overLimitBytes = secondLeg.overLimitBytes;
    } else {
      try {
        combined = combineResponses(std::move(*firstLeg), std::move(secondLeg));
      } catch(const std::exception& e) {
        combined = Response();
        combined.error = e.what();
      }
      restoreOrFail(*html, combined);
    }
    callback(std::move(combined));
  };
  std::shared_ptr<Request> request;
  try {
    request = second->createPivotRequest(requestId_.fetch_add(1), std::move(pivotText), joining, options, cache_.get());
  } catch(const std::exception& e) {
    // The client's own callback threw: not ours to answer again.
    if(called->load())
      throw;
    // The first leg's callback must not lose the client's answer.
    Response failed;
    failed.source = std::move(firstLeg->source);
    failed.error = e.what();
    callback(std::move(failed));
    return;
  }
  queue_.enqueue(second, request);
}

void AsyncService::clear() {
  queue_.clear();
}

void AsyncService::workerLoop(std::size_t worker) {
  while(true) {
    std::shared_ptr<TranslationModel> model;
    Batch batch;
    bool drained = false;
    if(queue_.waitForBatch(model, batch, &drained) == 0)
      return;
    if(drained && config_.onQueueDrained)
      config_.onQueueDrained();
    model->runBatch(worker, batch);
    releaseFreeHeapNowAndThen();
  }
}

void AsyncService::releaseFreeHeapNowAndThen() {
  // Each worker allocates from a heap arena of its own, and an arena keeps the free memory of
  // its busiest moment: over a long session every arena would grow towards the largest request
  // it ever met. A release costs about a millisecond, so once a second is enough.
  constexpr std::int64_t kInterval = 1000000000;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  std::int64_t last = lastHeapRelease_.load(std::memory_order_relaxed);
  if(now - last < kInterval || !lastHeapRelease_.compare_exchange_strong(last, now, std::memory_order_relaxed))
    return;
  platform::releaseFreeHeapMemory();
}

}  // namespace tavrin::osmera
