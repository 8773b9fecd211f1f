/*
 * Collects the translations of a request's sentences and delivers one response. Cached sentences
 * fill their slots during construction, workers fill the others, and the one that brings the open
 * count to zero builds the response. Failure and the byte limit can end the request earlier, so
 * the worker paths compete for the done flag and the winner delivers.
 */
#include "osmera/translator/request.h"

#include <utility>

#include "osmera/translator/cache.h"
#include "tavrin/common/logging.h"

namespace tavrin::osmera {

// The open count is declared before the segments, so the size is read before they are moved away.
Request::Request(std::uint64_t id, std::uint64_t modelId, Segments segments, ResponseBuilder builder,
                 HistoryCache* cache)
    : id_(id),
      modelId_(modelId),
      openSentences_(static_cast<std::int32_t>(segments.size())),
      segments_(std::move(segments)),
      slots_(segments_.size()),
      builder_(std::move(builder)),
      cache_(cache) {
  if(!segments_.empty()) {
    if(!cache_)
      return;
    for(std::size_t i = 0; i < segments_.size(); ++i) {
      auto [found, history] = cache_->find(segmentHash(modelId_, segments_[i]));
      if(found) {
        // The limit check has already delivered the failure, so construction just ends.
        if(passesByteLimit(*history))
          return;
        slots_[i] = std::move(history);
        openSentences_.fetch_sub(1, std::memory_order_relaxed);
      }
    }
    if(openSentences_.load(std::memory_order_relaxed) != 0)
      return;
  }
  done_.store(true, std::memory_order_release);
  builder_(slots_);
}

void Request::acceptHistory(std::size_t i, std::shared_ptr<History> history) {
  if(cache_)
    cache_->store(segmentHash(modelId_, segments_[i]), history);
  // Once the request is done, the byte count no longer matters and the slot is simply filled.
  if(!done() && passesByteLimit(*history))
    return;
  slots_[i] = std::move(history);
  // Of three open sentences, the decrements return 3, 2 and 1, and the worker that gets 1
  // completes. Acquire-release ordering lets it see the slots the others wrote.
  if(openSentences_.fetch_sub(1, std::memory_order_acq_rel) == 1)
    completeOnWorker(false, std::string());
}

bool Request::passesByteLimit(const History& translation) {
  const std::size_t limit = builder_.options().targetByteLimit;
  if(limit == 0)
    return false;
  const std::size_t bytes = builder_.sentenceBytes(translation);
  // Adding the own bytes to the returned old value gives each worker a distinct running total.
  // With a limit of 100, sentences of 60 and 50 bytes fail at 110, while exactly 100 passes.
  const std::size_t total = targetBytes_.fetch_add(bytes, std::memory_order_acq_rel) + bytes;
  if(total <= limit)
    return false;
  // Another thread has completed the request; the caller must still stop.
  if(done_.exchange(true, std::memory_order_acq_rel))
    return true;
  Response response = builder_.failure("The translation is longer than the limit of " + std::to_string(limit) +
                                       " bytes");
  response.overLimitBytes = total;
  deliverOnce(std::move(response));
  return true;
}

void Request::fail(const std::string& message) {
  completeOnWorker(true, message);
}

void Request::completeOnWorker(bool failed, const std::string& message) {
  if(done_.exchange(true, std::memory_order_acq_rel))
    return;
  Response response;
  if(failed) {
    response = builder_.failure(message);
  } else {
    try {
      response = builder_.build(slots_);
    } catch(const std::exception& e) {
      response = builder_.failure(e.what());
    }
  }
  deliverOnce(std::move(response));
}

void Request::deliverOnce(Response&& response) {
  try {
    builder_.deliver(std::move(response));
  } catch(const std::exception& e) {
    LOG(error, "A translation callback failed and was dropped: {}", e.what());
  } catch(...) {
    LOG(error, "A translation callback failed and was dropped");
  }
}

void completeBatch(const Batch& batch, const std::vector<std::shared_ptr<History>>& histories) {
  for(std::size_t i = 0; i < batch.size(); ++i)
    batch[i].complete(histories[i]);
}

}  // namespace tavrin::osmera
