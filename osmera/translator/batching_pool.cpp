/*
 * Groups waiting sentences into batches whose sentence count times longest length stays within a
 * word budget. A request's untranslated sentences are filed by token count in its model's pool,
 * and the queue remembers which models to ask. Taking a batch walks one pool from short to long
 * and removes what it takes.
 */
#include "osmera/translator/batching_pool.h"

#include <algorithm>

#include "osmera/translator/translation_model.h"
#include "tavrin/common/logging.h"
#include "tavrin/common/options.h"

namespace tavrin::osmera {

BatchingPool::BatchingPool(const Options& options) {
  miniBatchWords_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(options.get<int>("mini-batch-words")));
  const std::int64_t maxLengthBreak = options.get<int>("max-length-break");
  const float maxLengthFactor = options.has("max-length-factor") ? options.get<float>("max-length-factor") : 3.0f;
  const float breakAsFloat = static_cast<float>(maxLengthBreak);
  // With a break of 128 and a factor of 3, extra is 384 - 128 = 256, which gives 385 buckets for
  // lengths 0 to 384; the budget must then be at least 384.
  const auto extra = static_cast<std::int64_t>(breakAsFloat * maxLengthFactor - breakAsFloat);
  const auto buckets = static_cast<std::uint64_t>(maxLengthBreak + 1 + extra);
  ABORT_IF(buckets - 1 > miniBatchWords_,
           "Fatal: max-length-break > mini-batch-words  will lead to sentences longer than what can fit in a batch.");
  buckets_.resize(buckets);
}

std::size_t BatchingPool::addRequest(const std::shared_ptr<Request>& request) {
  std::size_t count = 0;
  for(std::size_t i = 0; i < request->numSegments(); ++i) {
    if(request->hasTranslation(i))
      continue;
    const std::size_t length = request->segmentTokens(i);
    if(length >= buckets_.size())
      buckets_.resize(length + 1);
    buckets_[length].insert(PendingSentence{i, request});
    highestActiveLength_ = std::max(highestActiveLength_, length);
    ++count;
  }
  return count;
}

std::size_t BatchingPool::nextBatch(Batch& batch) {
  batch.clear();
  for(std::size_t length = 0; length <= highestActiveLength_ && length < buckets_.size(); ++length) {
    auto& bucket = buckets_[length];
    while(!bucket.empty()) {
      // Lengths only rise during the walk, so this one is the longest in the batch. With a budget
      // of 100 and lengths 20, 20, 30, 30, the third gives 30 x 3 = 90 and fits; the fourth gives
      // 120 and stays for a later call.
      if(length * (batch.size() + 1) > miniBatchWords_) {
        // Too long for any batch: it goes alone, so that it is never left behind.
        if(batch.empty()) {
          batch.push_back(*bucket.begin());
          bucket.erase(bucket.begin());
        }
        return batch.size();
      }
      batch.push_back(*bucket.begin());
      bucket.erase(bucket.begin());
    }
  }
  return batch.size();
}

void BatchingPool::clear() {
  for(auto& bucket : buckets_)
    bucket.clear();
}

ModelBatchQueue::ModelBatchQueue() : models_(8) {
  models_.max_load_factor(1.0f);
}

std::size_t ModelBatchQueue::addRequest(const std::shared_ptr<TranslationModel>& model,
                                        const std::shared_ptr<Request>& request) {
  const std::size_t count = model->batchingPool().addRequest(request);
  models_.insert(model);
  return count;
}

std::size_t ModelBatchQueue::nextBatch(std::shared_ptr<TranslationModel>& model, Batch& batch) {
  while(!models_.empty()) {
    auto first = models_.begin();
    const std::size_t count = (*first)->batchingPool().nextBatch(batch);
    if(count > 0) {
      // The model stays queued even if this batch drained its pool; a later call finds the pool
      // empty and drops it.
      model = *first;
      return count;
    }
    models_.erase(first);
  }
  return 0;
}

void ModelBatchQueue::clear() {
  // Pools are emptied before the references go, because a model also held elsewhere lives on and
  // would keep its sentences.
  for(const auto& model : models_)
    model->batchingPool().clear();
  models_.clear();
}

}  // namespace tavrin::osmera
