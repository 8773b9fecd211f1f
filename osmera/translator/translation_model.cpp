/*
 * Builds a model's parts from its options and buffers, turns texts into requests, and translates
 * batches of their sentences. A request gets its segments from the model's segmenter and carries
 * the model's id and a response builder. A worker later passes runBatch() a batch of such
 * sentences, which drops those of finished requests, builds the worker's backend if it has none,
 * searches, and completes the rest. Workers share the model bytes and the shortlist generator but
 * not graphs or scorers, so two threads must not run batches under one worker number at once.
 */
#include "osmera/translator/translation_model.h"

#include <algorithm>
#include <utility>

#include "tavrin/common/io.h"
#include "tavrin/common/logging.h"
#include "tavrin/common/options.h"
#include "tavrin/common/types.h"
#include "tavrin/data/corpus_base.h"
#include "tavrin/data/shortlist.h"
#include "tavrin/data/vocab.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/tensors/backend.h"
#include "tavrin/translator/beam_search.h"
#include "tavrin/translator/history.h"
#include "tavrin/translator/scorers.h"

namespace tavrin::osmera {

namespace {

// Shared by all models of the process; being atomic, it gives distinct ids to models built on
// different threads.
std::atomic<std::uint64_t> nextModelId{0};

std::string_view bytesOf(const AlignedVector& block) {
  return block.empty() ? std::string_view() : std::string_view(block.begin(), block.size());
}

}  // namespace

// Members are initialised in declaration order, and the list depends on it: the vocabularies read
// buffers_, and the segmenter keeps a pointer to vocabs_ and takes the prefix bytes. Reordering
// the fields in the class would hand over unbuilt objects.
TranslationModel::TranslationModel(std::shared_ptr<Options> options, ModelBuffers&& buffers, std::size_t replicas)
    : modelId_(nextModelId.fetch_add(1)),
      options_(std::move(options)),
      buffers_(std::move(buffers)),
      vocabs_(options_, buffers_.vocabs),
      segmenter_(options_, vocabs_, bytesOf(buffers_.prefixFile)),
      batchingPool_(*options_) {
  {
    AlignedVector quality = takeQualityModelMemory(buffers_, options_);
    qualityEstimator_ = createQualityEstimator(quality);
  }
  ABORT_IF(replicas == 0, "At least one replica needs to be created.");
  // Creates empty slots, which runBatch() fills later. The vector is not resized afterwards, so a
  // worker's reference to its slot stays valid while others load theirs.
  replicas_.resize(replicas);

  // Compares pointers, not contents: equal vocabularies loaded separately do not count as shared.
  const bool shared = vocabs_.target() == vocabs_.sources().front();
  if(!buffers_.shortlist.empty()) {
    const bool check = options_->get<bool>("check-bytearray", false);
    shortlistGenerator_ = std::make_shared<data::BinaryShortlistGenerator>(
        buffers_.shortlist.begin(), buffers_.shortlist.size(), vocabs_.sources().front(), vocabs_.target(), 0, 1,
        shared, check);
  } else if(options_->hasAndNotEmpty("shortlist")) {
    shortlistGenerator_ = std::make_shared<data::BinaryShortlistGenerator>(options_, vocabs_.sources().front(),
                                                                           vocabs_.target(), 0, 1, shared);
  }
}

// Copies options rather than moving it, because the arguments are evaluated in no fixed order and
// a move could empty the pointer before collectModelBuffers() reads it.
TranslationModel::TranslationModel(std::shared_ptr<Options> options, std::size_t replicas)
    : TranslationModel(options, collectModelBuffers(options), replicas) {}

// Members go in reverse order of declaration: the quality estimator, the backends, the shortlist
// generator (which reads the shortlist bytes in place), ..., and the buffers after everything that
// reads them.
TranslationModel::~TranslationModel() = default;

std::shared_ptr<Request> TranslationModel::createRequest(std::uint64_t requestId, std::string source,
                                                         CallbackType callback, const ResponseOptions& options,
                                                         HistoryCache* cache) {
  SpannedText text;
  Segments segments;
  segmenter_.segment(std::move(source), text, segments);
  // Segmentation has to come first: it fills text, which is moved away here.
  ResponseBuilder builder(options, vocabs_, std::move(callback), std::move(text), *qualityEstimator_);
  return std::make_shared<Request>(requestId, modelId_, std::move(segments), std::move(builder), cache);
}

std::shared_ptr<Request> TranslationModel::createPivotRequest(std::uint64_t requestId, SpannedText previousTarget,
                                                              CallbackType callback, const ResponseOptions& options,
                                                              HistoryCache* cache) {
  Segments segments;
  // Encodes the text with this model's first source vocabulary, rewriting previousTarget in place
  // before the builder takes it as the source.
  segmenter_.segmentAnnotated(previousTarget, segments);
  ResponseBuilder builder(options, vocabs_, std::move(callback), std::move(previousTarget), *qualityEstimator_);
  return std::make_shared<Request>(requestId, modelId_, std::move(segments), std::move(builder), cache);
}

void TranslationModel::loadBackend(std::size_t worker) {
  Replica& replica = replicas_[worker];
  // A load that threw halfway may have left scorers behind; loaded is still false then, so the
  // worker's next batch comes here again and must start from none.
  replica.scorers.clear();
  replica.graph = std::make_shared<ExpressionGraph>(/*inference=*/true);
  auto precision = options_->get<std::vector<std::string>>("precision", std::vector<std::string>{"float32"});
  // An empty list means the default, as an absent one does.
  replica.graph->setDefaultElementType(typeFromString(precision.empty() ? "float32" : precision.front()));
  replica.graph->setDevice(DeviceId{worker, DeviceType::cpu});
  replica.graph->backend()->configure(options_);
  replica.graph->reserveWorkspaceMB(options_->get<std::size_t>("workspace"));

  const AlignedVector& model = buffers_.model;
  if(!model.empty()) {
    ABORT_IF(reinterpret_cast<std::uintptr_t>(model.begin()) % 256 != 0,
             "The provided memory is not aligned to 256 bytes and will crash when vector instructions are used on it.");
    if(options_->get<bool>("check-bytearray", false))
      ABORT_IF(!checkBinaryModelSize(model.begin(), model.size()),
               "The binary file is invalid. Incomplete or corrupted download?");
    replica.scorers = createScorers(options_, {sharedModelItems()});
  } else {
    replica.scorers = createScorersFromModelFiles(options_);
  }
  for(auto& scorer : replica.scorers) {
    scorer->init(replica.graph);
    if(shortlistGenerator_)
      scorer->setShortlistGenerator(shortlistGenerator_);
  }
  replica.graph->forward();
}

std::vector<io::Item> TranslationModel::sharedModelItems() {
  // The first worker reads the items while others wait on the lock; later calls get a copy of the
  // filled vector, made before the lock is released.
  std::lock_guard<std::mutex> lock(sharedItemsMutex_);
  if(sharedItems_.empty())
    sharedItems_ = io::shareItems(io::loadItemsFromMemory(buffers_.model.begin(), buffers_.model.size()));
  return sharedItems_;
}

void TranslationModel::runBatch(std::size_t worker, const Batch& pooled) {
  // Sentences of requests that failed in an earlier batch are not translated.
  Batch batch;
  batch.reserve(pooled.size());
  for(const PendingSentence& sentence : pooled)
    if(!sentence.request->done())
      batch.push_back(sentence);
  if(batch.empty())
    return;

  Histories histories;
  try {
    // A worker number out of range makes at() throw, which fails the batch like the other
    // exceptions in this block.
    Replica& replica = replicas_.at(worker);
    if(!replica.loaded) {
      loadBackend(worker);
      // Set after loadBackend() returns, so that a failed load is tried again.
      replica.loaded = true;
    }
    BeamSearch search(options_, replica.scorers, vocabs_.target());
    histories = search.search(replica.graph, toCorpusBatch(batch));
    ABORT_IF(histories.size() != batch.size(), "The search gave {} histories for a batch of {} sentences",
             histories.size(), batch.size());
    releaseWorkspace(replica);
  } catch(const std::exception& e) {
    for(const PendingSentence& sentence : batch)
      sentence.request->fail(e.what());
    return;
  }
  completeBatch(batch, histories);
}

void TranslationModel::releaseWorkspace(Replica& replica) {
  // Without this every worker would keep in memory as much workspace as its largest batch ever
  // needed, and a long session would grow towards its largest batch on every worker. What the
  // batch left in the graph goes first (the next search would clear it anyway), so that nothing
  // holds the batch's pages.
  for(auto& scorer : replica.scorers)
    scorer->clear(replica.graph);
  replica.graph->releaseUnusedWorkspace();
}

std::shared_ptr<data::CorpusBatch> TranslationModel::toCorpusBatch(const Batch& batch) const {
  const std::size_t n = batch.size();
  // The width must cover the longest segment: if numTokens() were below segment().size(), the
  // writes below would pass the end of the sub-batch.
  std::size_t width = 0;
  for(const PendingSentence& sentence : batch)
    width = std::max(width, sentence.numTokens());
  auto sub = std::make_shared<data::SubBatch>(n, width, vocabs_.sources().at(0));
  std::size_t words = 0;
  for(std::size_t i = 0; i < n; ++i) {
    const Segment& segment = batch[i].segment();
    for(std::size_t k = 0; k < segment.size(); ++k) {
      // Row k holds token k of all sentences. With sentences of 3 and 2 tokens, n is 2 and width
      // 3: the second sentence fills indexes 1 and 3, and index 5 stays padding with its mask not
      // set here.
      sub->wordIds()[k * n + i] = segment[k];
      sub->mask()[k * n + i] = 1.0f;
      ++words;
    }
  }
  // Counts real tokens without padding: 5 in that example, not 6.
  sub->setWords(words);
  auto corpusBatch = std::make_shared<data::CorpusBatch>(std::vector<std::shared_ptr<data::SubBatch>>{sub});
  std::vector<std::size_t> ids(n);
  for(std::size_t i = 0; i < n; ++i)
    ids[i] = i;
  corpusBatch->setSentenceIds(ids);
  return corpusBatch;
}

}  // namespace tavrin::osmera
