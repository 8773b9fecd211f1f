#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "osmera/translator/response_builder.h"
#include "osmera/translator/text_processor.h"

namespace tavrin::osmera {

class HistoryCache;

/// One text (or pivot leg) on its way through the service: its segments and one translation
/// slot per segment. Completes exactly once, with a response or an error: at construction when
/// every segment is cached (or there is none), else when its last slot is filled, or when it
/// fails. Slots are filled by several workers at once; an atomic count picks the finishing one.
class Request {
public:
  /// Fills slots from the cache and completes at once when nothing is left open; errors of the
  /// response builder and the callback then propagate to the constructing thread.
  Request(std::uint64_t id, std::uint64_t modelId, Segments segments, ResponseBuilder builder, HistoryCache* cache);

  /// Fills slot i, offers it to the cache, and completes the request when it was the last open
  /// one. Never throws: a builder error becomes the error response, a throwing callback is
  /// logged and dropped.
  void acceptHistory(std::size_t i, std::shared_ptr<History> history);

  /// Completes the request with an error response unless it has completed already; the same
  /// guards as acceptHistory.
  void fail(const std::string& message);

  /// Whether the request has called back (or is doing so).
  bool done() const { return done_.load(std::memory_order_acquire); }

  std::uint64_t id() const { return id_; }
  std::size_t numSegments() const { return segments_.size(); }
  std::size_t segmentTokens(std::size_t i) const { return segments_[i].size(); }
  const Segment& getSegment(std::size_t i) const { return segments_[i]; }
  /// Whether slot i was filled at construction (read before workers see the request).
  bool hasTranslation(std::size_t i) const { return static_cast<bool>(slots_[i]); }

private:
  void completeOnWorker(bool failed, const std::string& message);
  /// Counts a finished sentence's bytes against the target byte limit; true once it is passed
  /// (the request has then failed).
  bool passesByteLimit(const History& translation);
  void deliverOnce(Response&& response);

  std::uint64_t id_;
  std::uint64_t modelId_;
  std::atomic<std::int32_t> openSentences_;
  std::atomic<bool> done_{false};
  std::atomic<std::size_t> targetBytes_{0};  // of the filled slots, counted while there is a limit
  Segments segments_;
  Translations slots_;
  ResponseBuilder builder_;
  HistoryCache* cache_;
};

/// One sentence of a request waiting in a pool or travelling in a batch; keeps the request alive.
struct PendingSentence {
  std::size_t index;
  std::shared_ptr<Request> request;

  std::size_t numTokens() const { return request->segmentTokens(index); }
  const Segment& segment() const { return request->getSegment(index); }
  /// Hands the sentence's translation to its request.
  void complete(std::shared_ptr<History> history) const { request->acceptHistory(index, std::move(history)); }

  /// Requests by address, then sentences in order.
  bool operator<(const PendingSentence& other) const {
    return request.get() != other.request.get() ? std::less<const Request*>()(request.get(), other.request.get())
                                                : index < other.index;
  }
};

/// A batch of pending sentences, all of one model.
using Batch = std::vector<PendingSentence>;

/// Completes entry i of the batch with history i.
void completeBatch(const Batch& batch, const std::vector<std::shared_ptr<History>>& histories);

}  // namespace tavrin::osmera
