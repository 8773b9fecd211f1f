/*
 * Drives the micro model through the threaded service, and directly through the model class, to
 * check on which thread callbacks run, what the queue and cache do, how failures are reported and
 * how much memory workers use. Callbacks from workers store their responses under a key in a
 * shared collector, and the tests wait on its count. The collector is declared before the service
 * because the service's destructor finishes the queued work and still calls back into it.
 */
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "osmera/translator/byte_array_util.h"
#include "osmera/translator/model_config.h"
#include "osmera/translator/service.h"
#include "osmera/translator/translation_model.h"
#include "tavrin/common/options.h"
#include "tavrin/data/corpus_base.h"
#include "tavrin/data/vocab.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/parameters.h"
#include "tavrin/tensors/allocator.h"
#include "tests/osmera/alignment_checks.h"
#include "tests/support/capture_stderr.h"
#include "tests/support/fatal.h"
#include "tests/support/resident_pages.h"

namespace {

using namespace tavrin::osmera;
using qn::test::fatalMessage;

std::shared_ptr<tavrin::Options> microOptions() {
  auto options = readModelConfigFile(QN_MICRO_MODEL_DIR "/config.ridgemul8bitalpha.yml");
  options->set("mini-batch-words", 1000, "workspace", 32, "alignment", "soft", "quiet", true);
  return options;
}

// Throwing instead of aborting is switched on first, so that a failed check can be caught by the
// test. A service needs one replica per worker, so the count here bounds the workers a test may
// use.
std::shared_ptr<TranslationModel> microModel(std::size_t replicas = 4) {
  tavrin::enableThrowOnAbort();
  qn::test::CaptureStderr quiet;
  return std::make_shared<TranslationModel>(microOptions(), replicas);
}

// Collects callbacks and lets a test wait for a number of them, with a deadline that turns a
// hang into a failure.
class Collector {
public:
  // The callback keeps a plain pointer to the collector, which must therefore outlive the service
  // that calls it.
  CallbackType callback(int key) {
    return [this, key](Response&& response) {
      // The response and the count change under one lock, so a waiter that sees the count reached
      // also finds the response.
      std::lock_guard<std::mutex> lock(mutex_);
      responses_[key].push_back(std::move(response));
      ++count_;
      changed_.notify_all();
    };
  }
  // The count runs over the collector's whole life and not since the last wait, so tests with
  // several waits pass growing totals. The result is false when the time runs out first.
  bool waitFor(int count, std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  // Returns a copy, which can be read while workers go on adding. A key that was never called back
  // gives an empty list, which the tests of dropped work rely on.
  std::vector<Response> of(int key) {
    std::lock_guard<std::mutex> lock(mutex_);
    return responses_[key];
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, std::vector<Response>> responses_;
  int count_ = 0;
};

ServiceConfig config(std::size_t workers, std::size_t cacheSlots = 0) {
  return ServiceConfig{workers, cacheSlots, "off"};
}

TEST(AsyncService, Refusals) {
  EXPECT_EQ(fatalMessage([] { AsyncService service(config(0)); }),
            "Number of workers should be at least 1 in a threaded workflow");
  auto model = microModel(2);
  // The refusals below are raised in the thread that calls translate, unlike failures on a worker,
  // which arrive as the error of a response.
  AsyncService service(config(2));
  ResponseOptions badStrategy;
  badStrategy.concatStrategy = static_cast<ConcatStrategy>(2);
  EXPECT_EQ(fatalMessage([&] {
              // The text is empty on purpose: a bad strategy is refused even when there is nothing
              // to translate.
              service.translate(
                  model, "", [](Response&&) {}, badStrategy);
            }),
            "Unknown concat-strategy");
  EXPECT_EQ(fatalMessage([&] { service.translate(model, "Hello", CallbackType(), {}); }),
            "The translation callback is empty");
  AsyncService wide(config(3));
  EXPECT_EQ(fatalMessage([&] { wide.translate(model, "Hello", [](Response&&) {}, {}); }),
            "The model has 2 replicas but the service has 3 workers: it needs one per worker");
  // "Hi " takes bytes 0 to 2, so the bad byte is at 3.
  EXPECT_EQ(fatalMessage([&] { service.translate(model, "Hi \xff", [](Response&&) {}, {}); }),
            "Invalid UTF at position 3: UTF-8 error: illegal byte (0xfe or 0xff)");
}

// A service at level "off" silences the engine loggers while it lives and no longer: afterwards
// a fatal check still writes its message, and loggers registered before it keep their level.
TEST(AsyncService, LeavesTheLoggersAsItFoundThem) {
  tavrin::enableThrowOnAbort();
  const auto fatalText = [] {
    qn::test::CaptureStderr captured;
    try {
      ABORT("Checked after the service: {}", 7);
    } catch(const tavrin::TavrinRuntimeException&) {
    }
    return captured.text();
  };
  // Loggers registered by earlier tests are dropped, so the first service starts with none and
  // must leave none behind.
  spdlog::drop("general");
  spdlog::drop("valid");
  { AsyncService service(config(2)); }
  EXPECT_FALSE(spdlog::get("general"));
  EXPECT_FALSE(spdlog::get("valid"));
  EXPECT_NE(fatalText().find("Checked after the service: 7"), std::string::npos);

  spdlog::drop("general");
  const std::vector<tavrin::Logger> before = tavrin::initLoggers();
  tavrin::setLoggerLevel(before[1], "warn");
  {
    AsyncService service(config(1));
    // The second service starts when the loggers are already off. The levels from before the first
    // one must come back all the same, and not the "off" that the second one found.
    AsyncService second(config(1));
    EXPECT_EQ(spdlog::get("general")->level(), spdlog::level::off);
  }
  // Compares pointers: the registry must hold the very loggers from before, not new ones under the
  // same names.
  EXPECT_EQ(spdlog::get("general"), before[0]);
  EXPECT_EQ(spdlog::get("valid"), before[1]);
  EXPECT_EQ(before[0]->level(), spdlog::level::info);
  EXPECT_EQ(before[1]->level(), spdlog::level::warn);
  EXPECT_NE(fatalText().find("Checked after the service: 7"), std::string::npos);
  // Takes this test's loggers out of the registry again, so later tests do not meet the changed
  // level.
  spdlog::drop("general");
  spdlog::drop("valid");
}

TEST(AsyncService, ImmediateCallbacksAndDraining) {
  auto model = microModel();
  Collector collector;
  {
    AsyncService service(config(4, 64));
    const auto caller = std::this_thread::get_id();
    std::thread::id where;
    service.translate(model, "  \n",
                      [&](Response&& r) {
                        where = std::this_thread::get_id();
                        EXPECT_EQ(r.target.text, "  \n");
                      },
                      {});
    EXPECT_EQ(where, caller);  // no sentence: called back inside translate

    service.translate(model, "Open the file.\nShow hidden files", collector.callback(0), {});
    // The next call can be answered from the cache only once both sentences are translated, hence
    // the wait before it.
    ASSERT_TRUE(collector.waitFor(1));
    std::thread::id cachedAt;
    // The callback writes plain locals without a lock, which works because it runs on this thread,
    // inside the call, when no sentence is left to translate.
    service.translate(model, "Open the file.\nShow hidden files",
                      [&](Response&& r) {
                        cachedAt = std::this_thread::get_id();
                        EXPECT_EQ(r.target.text, collector.of(0)[0].target.text);
                      },
                      {});
    EXPECT_EQ(cachedAt, caller);  // every sentence cached

    for(int i = 1; i <= 12; ++i)
      service.translate(model, "Text number " + std::to_string(i) + ".", collector.callback(i), {});
  }  // the destructor translates everything queued
  // 13 is the first two-line text and the 12 numbered ones. The other two calls used their own
  // callbacks, which the collector does not count.
  EXPECT_EQ(collector.count(), 13);
  for(int i = 0; i <= 12; ++i) {
    ASSERT_EQ(collector.of(i).size(), 1u);
    EXPECT_TRUE(collector.of(i)[0].error.empty());
    EXPECT_FALSE(collector.of(i)[0].target.text.empty());
  }
}

// Holds the only worker inside a callback, so that what is queued meanwhile stays untaken.
struct BlockedWorker {
  std::promise<void> entered, release;
  // Good for one callback that runs once: a promise gives its future a single time and takes a
  // single value. The shared future is copied into the lambda, so the callback waits on its own
  // copy.
  CallbackType callback() {
    auto releaseFuture = release.get_future().share();
    return [this, releaseFuture](Response&&) {
      entered.set_value();
      releaseFuture.wait();
    };
  }
};

TEST(AsyncService, ClearDropsUntakenWork) {
  for(bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "reuse" : "destroy");
    auto model = microModel(1);
    Collector collector;
    BlockedWorker blocked;
    {
      AsyncService service(config(1));
      auto entered = blocked.entered.get_future();
      service.translate(model, "First.", blocked.callback(), {});
      // Once the worker is inside the callback it can take nothing else, so the next two texts are
      // sure to be still queued when clear is called.
      ASSERT_EQ(entered.wait_for(std::chrono::seconds(120)), std::future_status::ready);
      service.translate(model, "Second.", collector.callback(1), {});
      service.translate(model, "Third text.", collector.callback(2), {});
      service.clear();
      // The release comes after clear. The other way round, the worker could take the waiting
      // texts before they are dropped.
      blocked.release.set_value();
      if(reuse) {
        // Shows that the service still takes work after clear.
        service.translate(model, "Fourth.", collector.callback(4), {});
        ASSERT_TRUE(collector.waitFor(1));
      }
    }
    // Counted after the destructor, which would have translated whatever was still queued. A count
    // of 0, or 1 for the fourth text, therefore means that the work was dropped and not merely
    // late.
    EXPECT_EQ(collector.count(), reuse ? 1 : 0);
    EXPECT_TRUE(collector.of(1).empty());
    EXPECT_TRUE(collector.of(2).empty());
    if(reuse) {
      EXPECT_EQ(collector.of(4).size(), 1u);
    }
  }
}

// The drained report comes each time a worker takes the last waiting sentences, before it
// translates them, and never while sentences still wait.
TEST(AsyncService, ReportsWhenWorkersHaveTakenEverySentence) {
  auto model = microModel(1);
  Collector collector;
  BlockedWorker blocked;
  // Atomic because the report may run on the worker while the test thread reads the count.
  std::atomic<int> drained{0};
  ServiceConfig settings = config(1);
  settings.onQueueDrained = [&] { ++drained; };
  AsyncService service(settings);
  auto entered = blocked.entered.get_future();
  service.translate(model, "First.", blocked.callback(), {});
  ASSERT_EQ(entered.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  // The worker is now in the callback of the first text. The report comes before translation, so
  // it has been counted by this time.
  EXPECT_EQ(drained, 1);
  service.translate(model, "Second.", collector.callback(1), {});
  service.translate(model, "Third text.", collector.callback(2), {});
  EXPECT_EQ(drained, 1);  // the only worker is busy: both wait
  blocked.release.set_value();
  ASSERT_TRUE(collector.waitFor(2));
  // One more report for the two texts, whether they are taken in one batch or in two: after a
  // first batch of one, the other would still be waiting.
  EXPECT_EQ(drained, 2);
}

// The model's buffers, with the model bytes replaced (64 bytes past a 256-byte boundary when asked).
ModelBuffers buffersWithModel(const std::string& bytes, bool offsetBy64) {
  ModelBuffers buffers = collectModelBuffers(microOptions());
  // Only the model bytes are exchanged; the other buffers stay as they were collected from the
  // files. An offset of 64 leaves the start off the 256-byte boundary.
  buffers.model = AlignedVector(bytes.size(), 256, offsetBy64 ? 64 : 0);
  std::memcpy(buffers.model.begin(), bytes.data(), bytes.size());
  return buffers;
}

std::string modelBytes() {
  // Binary mode keeps the bytes as they are in the file, with no translation of line ends.
  std::ifstream in(QN_MICRO_MODEL_DIR "/model.ridgemul8.bin", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(AsyncService, WorkerFailuresReachTheCallback) {
  tavrin::enableThrowOnAbort();
  qn::test::CaptureStderr quiet;
  const std::string bytes = modelBytes();
  // Constructing a model from bad bytes succeeds. The failure shows only when a worker first uses
  // the model, and has to travel from there to the callback.
  auto misaligned = std::make_shared<TranslationModel>(microOptions(), buffersWithModel(bytes, true), 2);
  auto checked = microOptions();
  checked->set("check-bytearray", true);
  auto truncated =
      std::make_shared<TranslationModel>(checked, buffersWithModel(bytes.substr(0, bytes.size() - 100), false), 2);
  auto unchecked = std::make_shared<TranslationModel>(microOptions(),
                                                      buffersWithModel(bytes.substr(0, bytes.size() - 100), false), 2);
  auto good = std::make_shared<TranslationModel>(microOptions(), 2);

  Collector collector;
  AsyncService service(config(2));
  // Two sentences, so the failure could be reported twice. The last check of the test wants a
  // single response for this key.
  service.translate(misaligned, "Open the file.\nShow it.", collector.callback(0), {});
  service.translate(truncated, "Open the file.", collector.callback(1), {});
  ASSERT_TRUE(collector.waitFor(2));
  EXPECT_EQ(collector.of(0).at(0).error,
            "The provided memory is not aligned to 256 bytes and will crash when vector instructions are used on it.");
  EXPECT_EQ(collector.of(0).at(0).source.text, "Open the file.\nShow it.");
  EXPECT_EQ(collector.of(1).at(0).error, "The binary file is invalid. Incomplete or corrupted download?");
  // Without the check, the reader still sees the image's end.
  service.translate(unchecked, "Open the file.", collector.callback(3), {});
  ASSERT_TRUE(collector.waitFor(3));
  EXPECT_FALSE(collector.of(3).at(0).error.empty());

  // The process lives on, and a good model translates; a throwing callback spares its batch.
  service.translate(good, "Open the file.", [](Response&&) { throw std::runtime_error("client bug"); }, {});
  service.translate(good, "Open the file.", collector.callback(2), {});
  // Four are the keys 0, 1, 3 and 2; the throwing callback never reached the collector.
  ASSERT_TRUE(collector.waitFor(4));
  EXPECT_TRUE(collector.of(2).at(0).error.empty());
  EXPECT_FALSE(collector.of(2).at(0).target.text.empty());
  EXPECT_EQ(collector.of(0).size(), 1u);
}

TEST(AsyncService, Pivot) {
  auto first = microModel(2), second = microModel(2);
  Collector collector;
  AsyncService service(config(2, 65536));  // room enough that these sentences never share a slot
  ResponseOptions aligned;
  aligned.withAlignment = true;
  const std::string text = "Open the file.\n\nShow hidden files";
  // The direct translation by the first model gives a source text to compare the chained response
  // with.
  service.translate(first, text, collector.callback(0), aligned);
  ASSERT_TRUE(collector.waitFor(1));
  service.pivot(first, second, text, collector.callback(1), aligned);
  service.pivot(first, second, text, collector.callback(2), {});
  // Three in total: the direct translation and the two pivots, which may finish in either order.
  ASSERT_TRUE(collector.waitFor(3));
  const Response direct = collector.of(0).at(0);
  const Response chained = collector.of(1).at(0);
  EXPECT_TRUE(chained.error.empty());
  EXPECT_EQ(chained.source.text, text);
  // The target has a sentence and an alignment for each of the two source sentences, although the
  // text went through two models.
  ASSERT_EQ(chained.target.numSentences(), 2u);
  ASSERT_EQ(chained.alignments.size(), 2u);
  qn::test::expectAlignmentsOverTokens(chained, 1e-4f);
  EXPECT_EQ(direct.source.text, chained.source.text);
  // The same pivot without the option, so no alignments are handed out.
  EXPECT_TRUE(collector.of(2).at(0).alignments.empty());

  // Both legs are cached now. The first leg completes inside the call and submits the second
  // there, which completes too: the joined response arrives on this thread before pivot returns.
  // Had the first leg gone to a worker, the callback would run on that worker.
  const auto caller = std::this_thread::get_id();
  std::thread::id calledOn;
  Response cached;
  service.pivot(
      first, second, text,
      [&](Response&& r) {
        calledOn = std::this_thread::get_id();
        cached = std::move(r);
      },
      aligned);
  EXPECT_EQ(calledOn, caller);
  EXPECT_TRUE(cached.error.empty());
  EXPECT_EQ(cached.target.text, chained.target.text);
  // Exact equality of the weights, with no tolerance: the cached legs must give the same numbers
  // as the translated ones.
  EXPECT_EQ(cached.alignments, chained.alignments);
}

TEST(TranslationModel, CorpusBatchOfLengthsThreeAndFive) {
  auto model = microModel(1);
  const std::uint64_t firstId = model->modelId();
  // Model ids are handed out one after the other, so two models made from the same files still
  // differ.
  EXPECT_EQ(microModel(1)->modelId(), firstId + 1);
  auto request = model->createRequest(
      0, "a b\nOpen", [](Response&&) {}, {}, nullptr);
  ASSERT_EQ(request->numSegments(), 2u);
  ASSERT_EQ(request->segmentTokens(0), 3u);
  ASSERT_EQ(request->segmentTokens(1), 5u);
  // Both segments are of one request and go into a single batch. It is as wide as the longer one,
  // 5, while the word count leaves out padding: 3 + 5 = 8.
  auto batch = model->toCorpusBatch({{0, request}, {1, request}});
  const auto& sub = *batch->front();
  EXPECT_EQ(sub.width(), 5u);
  EXPECT_EQ(sub.words(), 8u);
  EXPECT_EQ(batch->getSentenceIds(), (std::vector<std::size_t>{0, 1}));
  const tavrin::Word eos = model->vocabs().sources()[0]->getEosId();
  for(std::size_t k = 0; k < 5; ++k) {
    // Words are stored position by position with the sentences side by side: position k of
    // sentence s is at k * 2 + s. The shorter sentence has a mask of 1 at positions 0 to 2 and 0
    // at 3 and 4.
    EXPECT_EQ(sub.mask()[k * 2 + 0], k < 3 ? 1.0f : 0.0f) << k;
    EXPECT_EQ(sub.mask()[k * 2 + 1], 1.0f) << k;
    EXPECT_EQ(sub.wordIds()[k * 2 + 1], request->getSegment(1)[k]);
    if(k >= 2) {
      // Padding has the same id as the real end of sentence at position 2, so only the mask tells
      // them apart.
      EXPECT_EQ(sub.wordIds()[k * 2 + 0], eos) << k;  // the end of sentence, then padding
    }
  }
}

// The model bytes are read once for all workers: every worker's parameters are the same memory,
// and what each translates is the same.
TEST(TranslationModel, WorkersShareOneCopyOfTheWeights) {
  auto model = microModel(3);
  std::vector<std::string> targets;
  // Workers 0 and 2 run and 1 is left out, which also shows below that a worker without a batch
  // has no graph.
  for(std::size_t worker : {0u, 2u}) {
    std::string target;
    auto request = model->createRequest(
        worker, "Open the file.\nShow hidden files", [&](Response&& r) { target = r.target.text; }, {}, nullptr);
    // Runs the batch on this thread and calls back before it returns, so the target is filled in
    // when it is stored on the next line.
    model->runBatch(worker, {{0, request}, {1, request}});
    targets.push_back(target);
  }
  EXPECT_FALSE(targets[0].empty());
  EXPECT_EQ(targets[1], targets[0]);
  EXPECT_EQ(model->graphOf(1), nullptr);
  auto first = model->graphOf(0), second = model->graphOf(2);
  ASSERT_TRUE(first && second);
  // Guards the loop below, which would pass without checking anything if the graph had no
  // parameters.
  ASSERT_GE(first->params()->size(), 10u);
  for(const auto& [name, p] : first->params()->getMap()) {
    auto other = second->params()->find(name);
    ASSERT_TRUE(other) << name;
    // Compares addresses, not values: equal weights in two copies would fail here.
    EXPECT_EQ(p->val()->memory()->data(), other->val()->memory()->data()) << name;
  }
}

// A worker's workspace stays in memory as far as its latest batch reached: after a batch of long
// sentences a short one leaves no more behind than a worker that only ever translated it, so that
// a long session does not grow towards its largest batch on every worker.
TEST(TranslationModel, AWorkspaceKeepsWhatItsLatestBatchUsed) {
  auto model = microModel(2);
  // Puts all the segments of the text into one batch, runs it on the given worker and returns how
  // many pages of that worker's workspace are in memory afterwards.
  auto translate = [&](std::size_t worker, std::string text) {
    auto request = model->createRequest(
        0, std::move(text), [](Response&&) {}, {}, nullptr);
    Batch batch;
    for(std::size_t i = 0; i < request->numSegments(); ++i)
      batch.push_back({i, request});
    model->runBatch(worker, batch);
    const auto workspace = model->graphOf(worker)->allocator()->memory();
    return qn::test::residentPages(workspace->data(), workspace->size());
  };
  std::string longText;
  for(int s = 0; s < 8; ++s) {
    // Eight sentences of 40 times 6 words plus a last one, 241 words each, with blank lines
    // between them.
    for(int i = 0; i < 40; ++i)
      longText += "open the hidden file and show ";
    longText += "it.\n\n";
  }
  const std::size_t afterLong = translate(0, longText);
  // Runs on worker 0 straight after the long batch. Worker 1 sees only the short text and gives
  // the measure for it.
  const std::size_t afterShort = translate(0, "Open the file.");
  const std::size_t shortAlone = translate(1, "Open the file.");
  // The long batch needs several times the short one's pages, or the check below says nothing.
  EXPECT_GT(afterLong, 4 * shortAlone);
  // Two pages of slack are allowed over the worker that never had a long batch.
  EXPECT_LE(afterShort, shortAlone + 2) << "after " << afterLong << " pages for the long batch";
}

TEST(AsyncService, ConcurrentHtmlRequests) {
  auto model = microModel(2);
  Collector collector;
  {
    AsyncService service(config(2, 16));
    ResponseOptions html;
    html.htmlMode = true;
    std::vector<std::thread> threads;
    // Four clients send the same five texts, so the small cache is read and written for equal
    // sentences from several threads at once. The keys c * 5 + i run from 0 to 19 without a clash.
    for(int c = 0; c < 4; ++c)
      threads.emplace_back([&, c] {
        for(int i = 0; i < 5; ++i)
          service.translate(model, "<p>Open <b>the</b> file " + std::to_string(i) + "</p><p>Show it</p>",
                            collector.callback(c * 5 + i), html);
      });
    // The clients are joined before the wait, so that no translate call is still running when the
    // service goes out of scope.
    for(auto& t : threads)
      t.join();
    EXPECT_TRUE(collector.waitFor(20));
  }
  for(int key = 0; key < 20; ++key) {
    auto responses = collector.of(key);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_TRUE(responses[0].error.empty()) << responses[0].error;
    // The source of a response in HTML mode still has its markup.
    EXPECT_EQ(responses[0].source.text.rfind("<p>Open <b>the</b> file ", 0), 0u);
  }
}

// Every text's translation by one worker without a cache.
std::map<std::string, std::string> referenceTranslations(const std::shared_ptr<TranslationModel>& model,
                                                         const std::vector<std::string>& texts) {
  std::map<std::string, std::string> out;
  Collector collector;
  {
    // The scope ends the service, and its destructor finishes the queue. That is why the responses
    // can be read below without waiting.
    AsyncService service(config(1));
    for(std::size_t i = 0; i < texts.size(); ++i)
      service.translate(model, texts[i], collector.callback(static_cast<int>(i)), {});
  }
  for(std::size_t i = 0; i < texts.size(); ++i)
    out[texts[i]] = collector.of(static_cast<int>(i)).at(0).target.text;
  return out;
}

TEST(AsyncService, LoadFromManyClients) {
  std::vector<std::string> texts = {"", "Open the file.", "Open the file.", "Show hidden files\n\nClose it"};
  // Adds seven texts, of 1, 4, 7 and so on up to 19 lines. From 8 lines on the line numbers start
  // again at 0, so one request holds equal sentences.
  for(int n = 1; n <= 20; n += 3) {
    std::string text;
    for(int line = 0; line < n; ++line)
      text += "Line " + std::to_string(line % 7) + " of the text.\n";
    texts.push_back(text);
  }
  // Without a shortlist a sentence's translation does not depend on the batch it lands in (a
  // batch's shortlist is made from all its sentences).
  auto options = microOptions();
  // An empty list switches off the shortlist that the model's configuration would otherwise bring.
  options->set("shortlist", std::vector<std::string>{});
  tavrin::enableThrowOnAbort();
  std::shared_ptr<TranslationModel> model;
  {
    qn::test::CaptureStderr quiet;
    model = std::make_shared<TranslationModel>(options, 4);
  }
  const auto expected = referenceTranslations(model, texts);

  Collector collector;
  const int clients = 8, perClient = 40;
  std::atomic<bool> finished{false};
  // Up to 3000 pauses of 100 ms give the test about five minutes. The collector's own deadline
  // does not cover a hang in a client's join or in the service's destructor, and only ending the
  // process gets out of those.
  std::thread watchdog([&] {
    for(int i = 0; i < 3000 && !finished; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if(!finished) {
      ADD_FAILURE() << "the load test hangs";
      std::abort();
    }
  });
  {
    AsyncService service(config(4, 64));
    std::vector<std::thread> threads;
    for(int c = 0; c < clients; ++c)
      threads.emplace_back([&, c] {
        for(int i = 0; i < perClient; ++i) {
          // Keys run from 0 to 319, one for each request. The text is the key modulo the 11 texts,
          // so key 45 sends text 1, and clients start at different places in the list.
          const int key = c * perClient + i;
          service.translate(model, texts[key % texts.size()], collector.callback(key), {});
        }
      });
    for(auto& t : threads)
      t.join();
    EXPECT_TRUE(collector.waitFor(clients * perClient));
  }
  // Set after the service is destroyed, so that the watchdog also covers the draining of its
  // queue.
  finished = true;
  watchdog.join();
  for(int key = 0; key < clients * perClient; ++key) {
    const auto responses = collector.of(key);
    ASSERT_EQ(responses.size(), 1u) << key;
    // With 4 workers, shared cache slots and changing batches, the result must equal that of a
    // single worker without a cache.
    EXPECT_EQ(responses[0].target.text, expected.at(texts[key % texts.size()])) << key;
  }
}

}  // namespace
