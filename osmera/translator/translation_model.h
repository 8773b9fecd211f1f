#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "osmera/translator/batching_pool.h"
#include "osmera/translator/byte_array_util.h"
#include "osmera/translator/quality_estimator.h"
#include "osmera/translator/request.h"
#include "osmera/translator/response_builder.h"
#include "osmera/translator/text_processor.h"
#include "tavrin/common/io_item.h"

namespace tavrin {
class ExpressionGraph;
class Options;
class Scorer;
namespace data {
class CorpusBatch;
class ShortlistGenerator;
}  // namespace data
}  // namespace tavrin

namespace tavrin::osmera {

class HistoryCache;

/// One loaded translation model: its options, files in memory, vocabularies, segmenter, batching
/// pool, shortlist generator, quality estimator, and one decoding backend per service worker,
/// built on that worker's first batch. Requests may be created from any thread; worker w only
/// ever touches replica w, so no lock guards the replicas.
class TranslationModel {
public:
  /// Takes the buffers; fatal checks of the parts built from the options, and for 0 replicas.
  TranslationModel(std::shared_ptr<Options> options, ModelBuffers&& buffers, std::size_t replicas);
  /// Reads the buffers from the files the options name first.
  TranslationModel(std::shared_ptr<Options> options, std::size_t replicas);
  ~TranslationModel();
  TranslationModel(const TranslationModel&) = delete;
  TranslationModel& operator=(const TranslationModel&) = delete;

  /// Segments the text into a request; when every sentence is cached (or there is none) the
  /// callback has run on this thread before it returns.
  std::shared_ptr<Request> createRequest(std::uint64_t requestId, std::string source, CallbackType callback,
                                         const ResponseOptions& options, HistoryCache* cache);

  /// A request over an already segmented text (a pivot's second leg), keeping its sentences.
  std::shared_ptr<Request> createPivotRequest(std::uint64_t requestId, SpannedText previousTarget,
                                              CallbackType callback, const ResponseOptions& options,
                                              HistoryCache* cache);

  /// Translates a batch on worker w's backend (building it first when needed) and completes its
  /// sentences. A failure to load or search fails the batch's requests with the message instead;
  /// nothing escapes. Sentences of requests that have already failed are skipped.
  void runBatch(std::size_t worker, const Batch& batch);

  /// The engine batch of a batch: position-major word ids padded with end of sentence, masks.
  std::shared_ptr<data::CorpusBatch> toCorpusBatch(const Batch& batch) const;

  std::uint64_t modelId() const { return modelId_; }
  std::size_t replicaCount() const { return replicas_.size(); }
  /// Worker w's graph once its backend is loaded, else empty; only for that worker's thread.
  std::shared_ptr<ExpressionGraph> graphOf(std::size_t worker) const {
    return replicas_.at(worker).loaded ? replicas_[worker].graph : nullptr;
  }
  BatchingPool& batchingPool() { return batchingPool_; }
  const Vocabs& vocabs() const { return vocabs_; }
  const InputSegmenter& segmenter() const { return segmenter_; }
  const std::shared_ptr<Options>& options() const { return options_; }

private:
  struct Replica {
    std::shared_ptr<ExpressionGraph> graph;
    std::vector<std::shared_ptr<Scorer>> scorers;
    bool loaded = false;
  };

  void loadBackend(std::size_t worker);
  /// Clears the replica's graph and gives back the workspace pages above what its last batch
  /// reached.
  void releaseWorkspace(Replica& replica);
  /// The model bytes read once into shared read-only items, which every replica's graph reads in
  /// place; a failed read is not kept, so the next worker tries again.
  std::vector<io::Item> sharedModelItems();

  std::uint64_t modelId_;
  std::shared_ptr<Options> options_;
  ModelBuffers buffers_;
  Vocabs vocabs_;
  InputSegmenter segmenter_;
  BatchingPool batchingPool_;
  std::shared_ptr<data::ShortlistGenerator> shortlistGenerator_;
  std::mutex sharedItemsMutex_;
  std::vector<io::Item> sharedItems_;  // filled on the first worker's first batch
  std::vector<Replica> replicas_;
  std::shared_ptr<QualityEstimator> qualityEstimator_;
};

}  // namespace tavrin::osmera
