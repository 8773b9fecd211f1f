#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <unordered_set>
#include <vector>

#include "osmera/translator/request.h"

namespace tavrin {
class Options;
}

namespace tavrin::osmera {

class TranslationModel;

/// A model's waiting sentences in buckets by token count; batches are filled from the shortest
/// up while count x longest length stays within "mini-batch-words". No lock of its own: used
/// only under the service's queue mutex.
class BatchingPool {
public:
  /// Reads "mini-batch-words", "max-length-break" and "max-length-factor"; fatal when a
  /// configured length would not fit in a batch.
  explicit BatchingPool(const Options& options);

  /// Files every sentence of the request that has no translation yet; returns how many.
  std::size_t addRequest(const std::shared_ptr<Request>& request);

  /// Replaces the batch by the next one and returns its size (0: nothing waits). A sentence
  /// longer than the budget goes alone into a batch of its own.
  std::size_t nextBatch(Batch& batch);

  /// Drops every waiting sentence.
  void clear();

  std::size_t bucketCount() const { return buckets_.size(); }
  std::uint64_t miniBatchWords() const { return miniBatchWords_; }

private:
  std::uint64_t miniBatchWords_;
  std::vector<std::set<PendingSentence>> buckets_;
  std::size_t highestActiveLength_ = 0;
};

/// The models that may have sentences waiting, each held by shared reference. No lock of its
/// own: used only under the service's queue mutex.
class ModelBatchQueue {
public:
  ModelBatchQueue();

  /// Files the request's open sentences in the model's pool and queues the model; returns the
  /// number filed (the model is queued even for 0).
  std::size_t addRequest(const std::shared_ptr<TranslationModel>& model, const std::shared_ptr<Request>& request);

  /// The next batch of the first queued model that has one; models found empty leave the queue.
  std::size_t nextBatch(std::shared_ptr<TranslationModel>& model, Batch& batch);

  /// Forgets every queued model and empties its pool.
  void clear();

private:
  std::unordered_set<std::shared_ptr<TranslationModel>> models_;
};

}  // namespace tavrin::osmera
