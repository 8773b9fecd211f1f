#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "osmera/translator/batching_pool.h"
#include "osmera/translator/response_builder.h"
#include "tavrin/common/logging.h"

namespace tavrin::osmera {

class HistoryCache;
class TranslationModel;

/// How a service is built: its worker count (also the cache's mutex count), its cache size (0:
/// no cache), the level of the engine loggers it creates and the bytes of translations its cache
/// keeps at most.
struct ServiceConfig {
  std::size_t workerCount = 1;
  std::size_t cacheSlots = 0;
  std::string logLevel = "off";
  std::size_t cacheBytes = 64u << 20;
  /// Called on a worker, with no lock held, each time a worker takes the last waiting sentences:
  /// a caller that holds work back can hand it in before any worker waits for it.
  std::function<void()> onQueueDrained;
};

/// The engine loggers of a service. When released, those it made leave the registry by name and
/// those it found registered get back the level they had: the service borrows the process's
/// loggers for its lifetime and leaves them as it found them.
class ServiceLoggers {
public:
  /// `previousLevels`: per logger, its level before the service, or kMadeHere.
  ServiceLoggers(std::vector<Logger> loggers, std::vector<int> previousLevels)
      : loggers_(std::move(loggers)), previousLevels_(std::move(previousLevels)) {}
  ~ServiceLoggers();
  ServiceLoggers(const ServiceLoggers&) = delete;
  ServiceLoggers& operator=(const ServiceLoggers&) = delete;
  const std::vector<Logger>& loggers() const { return loggers_; }

  static constexpr int kMadeHere = -1;

private:
  std::vector<Logger> loggers_;
  std::vector<int> previousLevels_;
};

/// Creates the engine loggers ("general", "valid") at the given level.
std::unique_ptr<ServiceLoggers> createServiceLoggers(const std::string& level);

/// The models with pending sentences, the pending count and the shutdown flag under one mutex,
/// with the condition variable that wakes the workers.
class LockedModelQueue {
public:
  /// Files the request's open sentences and wakes every worker when there are any.
  void enqueue(const std::shared_ptr<TranslationModel>& model, const std::shared_ptr<Request>& request);
  /// Blocks until there is work or shutdown; returns the batch's size, 0 when stopping with
  /// nothing left. `drained`: whether the batch took the last waiting sentences.
  std::size_t waitForBatch(std::shared_ptr<TranslationModel>& model, Batch& batch, bool* drained = nullptr);
  /// Drops all queued work no worker has taken (the pools of the dropped models are emptied).
  void clear();
  /// Sets the shutdown flag and wakes every worker.
  void shutdown();

private:
  ModelBatchQueue queue_;
  std::uint64_t pending_ = 0;
  bool shutdown_ = false;
  std::mutex mutex_;
  std::condition_variable work_;
};

/// The translation service: text in, a callback with the translation later, from a fixed set of
/// worker threads batching sentences by length across requests, with an optional cache and
/// pivoting through a second model. translate, pivot and clear may be called from any thread
/// (callbacks included); they never wait for the engine. Destruction translates what is queued
/// and joins the workers; never destroy it on one of its own workers.
class AsyncService {
public:
  /// Starts the workers; fatal for 0 workers. A thread that cannot start leaves after the
  /// started ones are joined.
  explicit AsyncService(const ServiceConfig& config);
  ~AsyncService();
  AsyncService(const AsyncService&) = delete;
  AsyncService& operator=(const AsyncService&) = delete;

  /// Translates the text with the model; the callback receives the response exactly once (with
  /// `error` set when the translation failed) unless the work is dropped by clear. It runs on a
  /// worker, or inside this call when nothing needs the engine. Fatal checks here for an empty
  /// callback, an unknown concat strategy, a model with too few replicas, and text or markup that
  /// cannot be read.
  void translate(std::shared_ptr<TranslationModel> model, std::string source, CallbackType callback,
                 const ResponseOptions& options);

  /// Translates with the first model, then its translation with the second; one combined response.
  void pivot(std::shared_ptr<TranslationModel> first, std::shared_ptr<TranslationModel> second, std::string source,
             CallbackType callback, const ResponseOptions& options);

  /// Drops all queued work that no worker has taken; running batches finish and call back.
  void clear();

  const ServiceConfig& config() const { return config_; }

private:
  void checkCall(const TranslationModel& model, const CallbackType& callback, const ResponseOptions& options) const;
  void enqueueTranslation(const std::shared_ptr<TranslationModel>& model, std::string source, CallbackType callback,
                          const ResponseOptions& options);
  void enqueuePivotSecondLeg(Response&& first, const std::shared_ptr<TranslationModel>& second,
                             const CallbackType& callback, const ResponseOptions& options,
                             const std::shared_ptr<class HTML>& html);
  void workerLoop(std::size_t worker);
  /// Gives the heap's free memory back to the system when the last time is long enough ago.
  void releaseFreeHeapNowAndThen();

  ServiceConfig config_;
  std::atomic<std::int64_t> lastHeapRelease_{0};  // steady-clock nanoseconds
  std::vector<std::thread> workers_;
  std::atomic<std::uint64_t> requestId_{0};
  LockedModelQueue queue_;
  std::unique_ptr<ServiceLoggers> loggers_;
  std::unique_ptr<HistoryCache> cache_;
};

}  // namespace tavrin::osmera
