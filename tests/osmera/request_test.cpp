/*
 * Checks the life of a translation request, from its sentences waiting in the batching pool to the
 * single callback that delivers its response. Helpers build requests from bare token counts,
 * sharing one vocabulary and one estimator across the tests. The cache tests cover keys, slot
 * replacement and a byte budget; the request tests then use that cache to answer sentences before
 * any batch is made. Completion, failure and the byte limit are also raced from several threads,
 * since each request must call back once whichever thread finishes last. The pool tests fix how
 * sentences are ordered and how many fit in a batch.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "osmera/translator/batching_pool.h"
#include "osmera/translator/cache.h"
#include "osmera/translator/quality_estimator.h"
#include "osmera/translator/request.h"
#include "osmera/translator/text_processor.h"
#include "tavrin/common/options.h"
#include "tests/osmera/history_helpers.h"
#include "tests/osmera/response_helpers.h"
#include "tests/support/capture_stderr.h"
#include "tests/support/fatal.h"
#include "tests/support/run_process.h"

namespace {

using namespace tavrin::osmera;
using qn::test::fatalMessage;
using qn::test::historyOf;
using qn::test::idsOf;
using tavrin::Word;
using tavrin::Words;

// The vocabularies are loaded on the first call and kept for the whole run, so the returned
// reference stays valid for the builders that receive it.
const Vocabs& microVocabs() {
  static auto options = [] {
    auto o = std::make_shared<tavrin::Options>();
    o->set("vocabs", std::vector<std::string>{QN_MICRO_MODEL_DIR "/vocab.spm", QN_MICRO_MODEL_DIR "/vocab.spm"});
    return o;
  }();
  static Vocabs vocabs(options, {});
  return vocabs;
}

// Static for the same reason: callers receive a reference that must outlive the call.
const QualityEstimator& estimator() {
  static UnsupervisedQualityEstimator e;
  return e;
}

// A source text of n one-token sentences.
SpannedText sourceOf(std::size_t n) {
  // The text around the sentences has one piece more than there are sentences, so n = 0 still
  // gives one gap.
  std::vector<std::string> gaps(n + 1, " ");
  std::vector<std::vector<std::string>> sentences(n, std::vector<std::string>{"w"});
  return qn::test::spanned(gaps, sentences);
}

// Sentences of equal length are identical, as they repeat the same word. They therefore share a
// cache key under the same model, which the cache tests use to get hits by length alone.
Segments segmentsOf(const std::vector<std::size_t>& lengths) {
  Segments segments;
  for(std::size_t length : lengths)
    segments.emplace_back(length, Word::fromWordIndex(5));
  return segments;
}

// `model` enters the cache key, so a stored translation is found again only by a request with the
// same number. A null `cache` leaves caching out. The source text has one token per sentence
// whatever `lengths` says; just the number of sentences has to agree.
std::shared_ptr<Request> requestOf(
    const std::vector<std::size_t>& lengths, CallbackType callback = [](Response&&) {}, HistoryCache* cache = nullptr,
    std::uint64_t model = 0) {
  ResponseBuilder builder({}, microVocabs(), std::move(callback), sourceOf(lengths.size()), estimator());
  return std::make_shared<Request>(0, model, segmentsOf(lengths), std::move(builder), cache);
}

TEST(HistoryCache, KeysAndSlotsMatchAPlainFnv1a) {
  struct Case {
    std::uint64_t model;
    std::vector<std::uint32_t> tokens;
  };
  // Covers an empty sentence, the largest 32-bit token and repeated tokens, under different model
  // numbers.
  const Case cases[] = {{0, {}}, {0, {0}}, {1, {17, 4, 0}}, {42, {4294967295u, 12345, 7, 0}}, {7, {3, 3, 3, 3, 3}}};
  for(const Case& c : cases) {
    Words words;
    // The reference script is given the slot count, the model number and the tokens, and prints
    // the key and its slot. The slot count must match the cache built below.
    std::vector<std::string> argv = {QN_PYTHON, QN_FNV_REFERENCE, "65536", std::to_string(c.model)};
    for(auto t : c.tokens) {
      words.push_back(Word::fromWordIndex(t));
      argv.push_back(std::to_string(t));
    }
    std::string out;
    ASSERT_EQ(qn::test::runProcess(argv, &out), 0);
    std::istringstream in(out);
    std::uint64_t key = 0, slot = 0;
    in >> key >> slot;
    const std::uint64_t got = segmentHash(c.model, words);
    EXPECT_EQ(got, key);
    EXPECT_EQ(HistoryCache(65536, 3).slotOf(got), slot);
  }
}

TEST(HistoryCache, DirectMappedSlots) {
  // With one slot, any two keys collide: storing 12 must push out 11, and looking up 11 must then
  // miss and not return the translation of 12.
  HistoryCache one(1, 1);
  EXPECT_FALSE(one.find(0).first);  // a fresh slot holds key 0 but no translation
  auto a = historyOf(idsOf("a")), b = historyOf(idsOf("b"));
  one.store(11, a);
  EXPECT_EQ(one.find(11).second, a);
  one.store(12, b);
  EXPECT_FALSE(one.find(11).first);
  EXPECT_EQ(one.find(12).second, b);
  // The same tokens under another model must not share a key, or one model would answer with the
  // other's translation.
  EXPECT_NE(segmentHash(0, idsOf("a")), segmentHash(1, idsOf("a")));
}

// A long sentence's history: `words` steps of one hypothesis, each with a soft alignment over
// `sourceLength` positions.
std::shared_ptr<tavrin::History> longHistory(std::size_t words, std::size_t sourceLength, std::uint32_t seed) {
  // `seed` rotates through 50 word ids, 2 to 51, so contents differ while the shape stays the
  // same. The budget tests count in units of one such history, which relies on its size not
  // depending on the seed.
  Words ids;
  std::vector<std::vector<float>> alignments;
  for(std::size_t i = 0; i < words; ++i) {
    ids.push_back(Word::fromWordIndex(2 + (seed + i) % 50));
    alignments.emplace_back(sourceLength, 1.0f / static_cast<float>(sourceLength));
  }
  return historyOf(ids, {}, alignments);
}

// Keys whose slots differ from each other's, so that no store overwrites another key's slot.
std::vector<std::uint64_t> distinctSlotKeys(const HistoryCache& cache, std::size_t count, std::uint64_t from) {
  // The cache may have at most 65536 slots, the size of `taken`, and `count` must not exceed its
  // slots, or the search would not end. Without slot collisions, any eviction seen in the tests
  // comes from the byte budget.
  std::vector<std::uint64_t> keys;
  std::vector<bool> taken(1u << 16);
  for(std::uint64_t key = from; keys.size() < count; ++key)
    if(!taken[cache.slotOf(key)]) {
      taken[cache.slotOf(key)] = true;
      keys.push_back(key);
    }
  return keys;
}

// The bytes the slots keep stay within the budget through a long session of distinct long
// sentences, and equal the sum over what the cache still answers; the newest store stays.
TEST(HistoryCache, BytesStayWithinTheBudget) {
  const std::size_t one = longHistory(60, 60, 0)->memoryBytes();
  // Makes sure the soft alignments are part of the count: 60 * 60 floats are 14400 bytes, by far
  // the largest part of such a history.
  ASSERT_GT(one, 60u * 60u * sizeof(float));
  struct Case {
    std::size_t slots, mutexes, budget;
  };
  // The budgets hold 20, 3, 10 and 1 histories. The half unit in the second checks that a partly
  // fitting history is not kept, and the last leaves room for the newest store alone.
  const Case cases[] = {{4096, 1, 20 * one}, {4096, 3, 3 * one + one / 2}, {64, 2, 10 * one}, {4096, 2, one}};
  for(const Case& c : cases) {
    HistoryCache cache(c.slots, c.mutexes, c.budget);
    // A cache of 64 slots can give just 64 distinct slots, while the larger ones get 2000 keys,
    // far more than their budgets hold.
    const auto keys = distinctSlotKeys(cache, std::min<std::size_t>(c.slots, 2000), 1);
    for(std::size_t i = 0; i < keys.size(); ++i) {
      cache.store(keys[i], longHistory(60, 60, static_cast<std::uint32_t>(i)));
      // Checked after each store, so even a brief overshoot between two stores is noticed.
      ASSERT_LE(cache.bytes(), c.budget) << c.slots << " slots, store " << i;
      ASSERT_TRUE(cache.find(keys[i]).first) << c.slots << " slots, store " << i;
    }
    std::size_t kept = 0, sum = 0;
    // Adds up what lookups still return, to catch a byte counter that drifts from the real
    // contents after evictions.
    for(std::uint64_t key : keys)
      if(auto [found, history] = cache.find(key); found) {
        ++kept;
        sum += history->memoryBytes();
      }
    EXPECT_EQ(sum, cache.bytes()) << c.slots << " slots";
    EXPECT_EQ(kept, std::min(keys.size(), c.budget / one)) << c.slots << " slots";
  }
  // A translation larger than the budget is not kept, and leaves the others alone.
  HistoryCache small(16, 1, 2 * one);
  small.store(1, longHistory(60, 60, 0));
  small.store(2, longHistory(200, 60, 0));
  EXPECT_FALSE(small.find(2).first);
  EXPECT_TRUE(small.find(1).first);
  EXPECT_EQ(small.bytes(), one);
}

// A document repeated during a long session keeps being answered from a full cache, while the
// session's other sentences come and go.
TEST(HistoryCache, RepeatedDocumentStaysInAFullCache) {
  const std::size_t one = longHistory(40, 40, 0)->memoryBytes();
  HistoryCache cache(4096, 2, 30 * one);
  // Enough for the whole test: 8 for the document, 92 to fill the cache and 100 rounds of 10 new
  // ones use 1100 of the 1200.
  const auto keys = distinctSlotKeys(cache, 1200, 1);
  const std::vector<std::uint64_t> document(keys.begin(), keys.begin() + 8);
  std::size_t next = document.size();
  // The session so far has filled the cache when the document comes.
  for(; next < 100; ++next)
    cache.store(keys[next], longHistory(40, 40, static_cast<std::uint32_t>(next)));
  for(std::size_t d = 0; d < document.size(); ++d) {
    EXPECT_FALSE(cache.find(document[d]).first);
    cache.store(document[d], longHistory(40, 40, static_cast<std::uint32_t>(d)));
  }
  // Between two lookups of a document sentence at most 17 others are used, 10 new and 7 of the
  // document, well within the 30 that fit. Lookups must therefore count as use: if the order of
  // storing alone decided, the third round would already push out sentence 0.
  for(int round = 0; round < 100; ++round) {
    for(int k = 0; k < 10; ++k, ++next)
      cache.store(keys[next], longHistory(40, 40, static_cast<std::uint32_t>(next)));
    ASSERT_LE(cache.bytes(), 30 * one);
    for(std::size_t d = 0; d < document.size(); ++d)
      EXPECT_TRUE(cache.find(document[d]).first) << "round " << round << ", sentence " << d;
  }
}

TEST(Request, CompletesExactlyOnce) {
  int calls = 0;
  Response last;
  // One counter runs through the whole test, so the expected value grows from block to block and a
  // stray extra callback shows up in the next check.
  auto count = [&](Response&& r) {
    ++calls;
    last = std::move(r);
  };
  // No sentence: the builder runs in the constructor.
  requestOf({}, count);
  EXPECT_EQ(calls, 1);

  // Every sentence cached: complete at once, on this thread.
  HistoryCache cache(64, 2);
  auto history = historyOf(idsOf("a"));
  // The key uses model 3 and a two-token sentence, matching both sentences of the request below,
  // so a single stored history answers the two of them.
  cache.store(segmentHash(3, segmentsOf({2})[0]), history);
  auto cached = requestOf({2, 2}, count, &cache, 3);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(cached->hasTranslation(0));

  // Open sentences: the last acceptHistory completes, and stores what it gets.
  auto open = requestOf({4, 5}, count, &cache, 3);
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(open->hasTranslation(1));
  open->acceptHistory(1, historyOf(idsOf("b")));
  // The translation is in the cache as soon as its sentence is done, while the request as a whole
  // is still waiting for sentence 0.
  EXPECT_TRUE(cache.find(segmentHash(3, segmentsOf({5})[0])).first);
  open->acceptHistory(0, historyOf(idsOf("c")));
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(last.error.empty());
  EXPECT_EQ(last.target.numSentences(), 2u);
  // A failure after completion is ignored, as the callback has already been used.
  open->fail("late");
  EXPECT_EQ(calls, 3);

  // A failure calls back once with the message; later translations change nothing.
  auto failing = requestOf({4, 5}, count);
  failing->fail("no backend");
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(last.error, "no backend");
  // An error response still carries the source text, with both of its sentences.
  EXPECT_EQ(last.source.numSentences(), 2u);
  failing->acceptHistory(0, historyOf(idsOf("c")));
  failing->acceptHistory(1, historyOf(idsOf("c")));
  EXPECT_EQ(calls, 4);
}

TEST(Request, WorkerSideErrorsStayWithTheirRequest) {
  // A builder error becomes the error response.
  Response got;
  ResponseOptions bad;
  // A value outside the known strategies makes the builder fail while it assembles the response,
  // on the thread that delivered the last sentence. The error has to arrive in the response
  // instead of leaving acceptHistory.
  bad.concatStrategy = static_cast<ConcatStrategy>(2);
  ResponseBuilder builder(
      bad, microVocabs(), [&](Response&& r) { got = std::move(r); }, sourceOf(1), estimator());
  Request request(0, 0, segmentsOf({3}), std::move(builder), nullptr);
  // The lambda limits the capture of stderr to this one call, so that it has ended before the
  // second capture starts.
  std::string log = [&] {
    qn::test::CaptureStderr capture;
    tavrin::enableThrowOnAbort();
    request.acceptHistory(0, historyOf(idsOf("a")));
    return capture.text();
  }();
  EXPECT_EQ(got.error, "Unknown concat-strategy");
  EXPECT_EQ(got.source.numSentences(), 1u);

  // A throwing callback is logged and dropped.
  auto throwing = requestOf({3}, [](Response&&) { throw std::runtime_error("client bug"); });
  qn::test::CaptureStderr capture;
  // An exception leaving here would end the worker thread that called, and with it the process.
  EXPECT_NO_THROW(throwing->acceptHistory(0, historyOf(idsOf("a"))));
  EXPECT_NE(capture.text().find("client bug"), std::string::npos);
}

TEST(Request, ConcurrentCompletionsCallBackOnce) {
  // Atomic because the callback runs on whichever thread delivers the last sentence.
  std::atomic<int> calls{0};
  for(int round = 0; round < 20; ++round) {
    auto request = requestOf(std::vector<std::size_t>(16, 3), [&](Response&&) { calls++; });
    std::vector<std::thread> threads;
    for(std::size_t t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for(std::size_t i = t; i < 16; i += 4)
          request->acceptHistory(i, historyOf(idsOf("x")));
      });
    for(auto& t : threads)
      t.join();
  }
  EXPECT_EQ(calls.load(), 20);
}

// With a limit on the target's bytes a request fails as soon as its finished sentences pass it:
// once, with their byte count, and done, so that its waiting sentences are never translated.
// Translations that come later are neither counted nor called back; cached sentences count too.
TEST(Request, FailsAsSoonAsItsTranslationPassesTheByteLimit) {
  const auto sentence = historyOf(idsOf("Open the files"));
  std::vector<Response> responses;
  auto collect = [&](Response&& r) { responses.push_back(std::move(r)); };
  auto limited = [&](std::size_t sentences, std::size_t limit, HistoryCache* cache) {
    ResponseOptions options;
    options.targetByteLimit = limit;
    ResponseBuilder builder(options, microVocabs(), collect, sourceOf(sentences), estimator());
    return std::make_shared<Request>(0, 5, segmentsOf(std::vector<std::size_t>(sentences, 3)), std::move(builder),
                                     cache);
  };
  // Measures the sentence with the same vocabularies, so that the limits below can be given as
  // multiples of its size.
  const std::size_t bytes =
      ResponseBuilder({}, microVocabs(), collect, sourceOf(1), estimator()).sentenceBytes(*sentence);
  ASSERT_GT(bytes, 4u);

  // Two sentences fit under 2 * bytes + 1 and the third goes past it. They arrive as 0, 3 and 5,
  // which shows that the count follows arrival and not position in the text.
  auto request = limited(6, 2 * bytes + 1, nullptr);
  request->acceptHistory(0, sentence);
  request->acceptHistory(3, sentence);
  EXPECT_TRUE(responses.empty());
  EXPECT_FALSE(request->done());
  request->acceptHistory(5, sentence);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_TRUE(request->done());
  EXPECT_EQ(responses[0].overLimitBytes, 3 * bytes);
  EXPECT_EQ(responses[0].error, "The translation is longer than the limit of " + std::to_string(2 * bytes + 1) +
                                    " bytes");
  for(std::size_t i : {1, 2, 4})
    request->acceptHistory(i, sentence);
  EXPECT_EQ(responses.size(), 1u);

  // At the limit exactly the translation completes.
  responses.clear();
  // The limit is inclusive: a total equal to it is a success and reports no excess.
  request = limited(2, 2 * bytes, nullptr);
  request->acceptHistory(0, sentence);
  request->acceptHistory(1, sentence);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_TRUE(responses[0].error.empty());
  EXPECT_EQ(responses[0].overLimitBytes, 0u);

  // Cached translations past the limit fail the request as it is made.
  responses.clear();
  HistoryCache cache(64, 2);
  cache.store(segmentHash(5, segmentsOf({3})[0]), sentence);
  // All three sentences are cached, yet the reported count is 2 * bytes: the second passes the
  // limit and the third is no longer counted.
  request = limited(3, bytes, &cache);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_TRUE(request->done());
  EXPECT_EQ(responses[0].overLimitBytes, 2 * bytes);

  // Workers finishing sentences at once: one callback, stopped within a sentence per worker.
  for(int round = 0; round < 20; ++round) {
    responses.clear();
    std::mutex mutex;
    ResponseOptions options;
    options.targetByteLimit = 5 * bytes;
    ResponseBuilder builder(
        options, microVocabs(),
        [&](Response&& r) {
          // The response list is shared with the workers; the lock keeps it whole should more than
          // one callback come, so that the size check can report it.
          std::lock_guard<std::mutex> lock(mutex);
          responses.push_back(std::move(r));
        },
        sourceOf(16), estimator());
    auto shared = std::make_shared<Request>(0, 5, segmentsOf(std::vector<std::size_t>(16, 3)), std::move(builder),
                                            nullptr);
    std::vector<std::thread> threads;
    for(std::size_t t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        for(std::size_t i = t; i < 16; i += 4)
          shared->acceptHistory(i, sentence);
      });
    for(auto& t : threads)
      t.join();
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_GT(responses[0].overLimitBytes, 5 * bytes);
    // The sixth sentence passes the limit of five. The three other threads may each be adding one
    // at that moment, which gives at most 6 + 3 = 9.
    EXPECT_LE(responses[0].overLimitBytes, 9 * bytes);
  }
}

// --- the batching pool

std::shared_ptr<tavrin::Options> poolOptions(int miniBatchWords, int maxLengthBreak, float factor = 3.0f) {
  auto options = std::make_shared<tavrin::Options>();
  options->set("mini-batch-words", miniBatchWords, "max-length-break", maxLengthBreak, "max-length-factor", factor);
  return options;
}

// Empties the pool. A return of 0 means that nothing is waiting and ends the loop; the same Batch
// object is refilled on each pass.
std::vector<std::size_t> batchSizes(BatchingPool& pool) {
  std::vector<std::size_t> sizes;
  Batch batch;
  while(std::size_t n = pool.nextBatch(batch)) {
    EXPECT_EQ(n, batch.size());
    sizes.push_back(n);
  }
  return sizes;
}

TEST(BatchingPool, Construction) {
  // There is one bucket per length from 0 to break times factor: 128 * 3 + 1 = 385. The budget of
  // 384 words just holds the longest bucket and is accepted, while 383 below is not.
  EXPECT_EQ(BatchingPool(*poolOptions(1000, 128)).bucketCount(), 385u);
  EXPECT_EQ(BatchingPool(*poolOptions(384, 128)).bucketCount(), 385u);
  auto noFactor = std::make_shared<tavrin::Options>();
  noFactor->set("mini-batch-words", 1000, "max-length-break", 10);
  // Without the option the factor is 3, giving 10 * 3 + 1 = 31.
  EXPECT_EQ(BatchingPool(*noFactor).bucketCount(), 31u);
  EXPECT_EQ(fatalMessage([] { BatchingPool pool(*poolOptions(383, 128)); }),
            "Fatal: max-length-break > mini-batch-words  will lead to sentences longer than what can fit in a batch.");
}

TEST(BatchingPool, Batches) {
  struct Case {
    const char* what;
    int miniBatchWords;
    std::vector<std::vector<std::size_t>> requests;  // token counts of each request's sentences
    std::vector<std::size_t> sizes;
  };
  // A batch costs its longest sentence times its count. 31 sentences of 32 make 992 words and a
  // 32nd would make 1024, over 1000. Adding the 400 to two tens would cost 3 * 400 = 1200, though
  // the plain sum is 420. A sentence of 500 exceeds the budget of 400 by itself and still goes
  // out, alone.
  const Case cases[] = {
      {"30 of 32", 1000, {std::vector<std::size_t>(30, 32)}, {30}},
      {"40 of 32", 1000, {std::vector<std::size_t>(20, 32), std::vector<std::size_t>(20, 32)}, {31, 9}},
      {"10, 10, 400", 1000, {{400, 10}, {10}}, {2, 1}},
      {"over-long alone", 400, {{500, 10, 500}}, {1, 1, 1}},
      {"empty", 400, {}, {}},
  };
  for(const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BatchingPool pool(*poolOptions(c.miniBatchWords, 100));
    std::size_t filed = 0;
    for(const auto& lengths : c.requests)
      filed += pool.addRequest(requestOf(lengths));
    std::size_t expected = 0;
    for(auto& lengths : c.requests)
      expected += lengths.size();
    // addRequest returns the number of sentences put in the queue; without a cache that is all of
    // them.
    EXPECT_EQ(filed, expected);
    EXPECT_EQ(batchSizes(pool), c.sizes);
  }
}

TEST(BatchingPool, OrderAndCachedSentences) {
  BatchingPool pool(*poolOptions(1000, 100));
  auto request = requestOf({7, 3, 7, 5});
  EXPECT_EQ(pool.addRequest(request), 4u);
  Batch batch;
  ASSERT_EQ(pool.nextBatch(batch), 4u);
  std::vector<std::size_t> order;
  for(auto& entry : batch)
    order.push_back(entry.index);
  EXPECT_EQ(order, (std::vector<std::size_t>{1, 3, 0, 2}));  // by length, then sentence order

  HistoryCache cache(64, 1);
  // Stored under model 0, the default of requestOf, so the three-token sentence is already
  // answered and just the four-token one is queued.
  cache.store(segmentHash(0, segmentsOf({3})[0]), historyOf(idsOf("a")));
  EXPECT_EQ(pool.addRequest(requestOf(
                {3, 4}, [](Response&&) {}, &cache)),
            1u);
  // Clearing drops the sentence that is still waiting, so the next call has nothing to hand out.
  pool.clear();
  EXPECT_EQ(pool.nextBatch(batch), 0u);
}

}  // namespace
