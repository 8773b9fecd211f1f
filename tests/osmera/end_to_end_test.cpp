/*
 * Runs whole translations through the service with model directories on disk and checks texts,
 * token ids, alignments and word scores. A text goes in through translateOnce or pivotOnce, which
 * both rely on awaitResponse to turn the callback interface into a blocking call. Expected values
 * come from a reference file, from a beam search driven directly without the service, or from the
 * service itself, given one sentence or one pivot leg at a time. Each test sets its options before
 * it builds a model from them, since batching and sentence splitting depend on those values.
 */
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "osmera/translator/model_config.h"
#include "osmera/translator/service.h"
#include "osmera/translator/translation_model.h"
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
#include "tests/osmera/alignment_checks.h"
#include "tests/support/capture_stderr.h"

namespace {

using namespace tavrin::osmera;

// The values set here go on top of what the directory's config file holds. Callers may override
// them again before building a model, as the batching test does with mini-batch-words. The
// directory is given without a trailing slash.
std::shared_ptr<tavrin::Options> modelOptions(const std::string& directory) {
  auto options = readModelConfigFile(directory + "/config.ridgemul8bitalpha.yml");
  // directTranslations reads workspace back as a size in megabytes. The alignment tests expect
  // rows of float weights that sum to 1, hence the soft setting.
  options->set("mini-batch-words", 1000, "workspace", 128, "alignment", "soft", "quiet", true);
  return options;
}

std::shared_ptr<tavrin::Options> tinyOptions() {
  return modelOptions(QN_TINY_MODEL_DIR);
}

// Runs one submission (`translate` or `pivot` with the given callback) and waits for its response.
Response awaitResponse(const std::function<void(CallbackType)>& submit) {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  Response result;
  // The mutex is taken inside the callback, and below only after submit has returned, so a
  // callback that runs during submit itself does not deadlock.
  submit([&](Response&& r) {
    std::lock_guard<std::mutex> lock(mutex);
    result = std::move(r);
    finished = true;
    // Notifying with the lock still held keeps the waiter from returning, and so from destroying
    // the condition variable, while notify_all is running.
    done.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex);
  // The predicate covers a response that came before the wait began, as well as spurious wakeups.
  // This is an EXPECT because GoogleTest's ASSERT macros return without a value and cannot be used
  // in a function that returns a Response.
  EXPECT_TRUE(done.wait_for(lock, std::chrono::seconds(300), [&] { return finished; }));
  return result;
}

Response translateOnce(AsyncService& service, const std::shared_ptr<TranslationModel>& model, const std::string& text,
                       const ResponseOptions& options) {
  return awaitResponse([&](CallbackType callback) { service.translate(model, text, callback, options); });
}

Response pivotOnce(AsyncService& service, const std::shared_ptr<TranslationModel>& first,
                   const std::shared_ptr<TranslationModel>& second, const std::string& text,
                   const ResponseOptions& options) {
  return awaitResponse([&](CallbackType callback) { service.pivot(first, second, text, callback, options); });
}

// The target text of every sentence of a text, from the direct search of the batches that the
// model's pool forms for it.
std::vector<std::string> directTranslations(const std::shared_ptr<tavrin::Options>& options, const std::string& text,
                                            std::vector<tavrin::Words>& segments) {
  // This model supplies the vocabularies, the segmentation and the batches; the scoring is done by
  // the scorers created further down, on a graph owned by this function.
  auto model = std::make_shared<TranslationModel>(options, 1);
  // The callback does nothing because the results are read straight from the search histories, not
  // from a response.
  auto request = model->createRequest(
      0, text, [](Response&&) {}, {}, nullptr);
  model->batchingPool().addRequest(request);
  // Segments are appended, so the caller passes an empty vector if it wants segments[s] to belong
  // to sentence s.
  for(std::size_t i = 0; i < request->numSegments(); ++i)
    segments.push_back(request->getSegment(i));

  auto graph = std::make_shared<tavrin::ExpressionGraph>(true);
  graph->setDevice(tavrin::DeviceId{0, tavrin::DeviceType::cpu});
  graph->backend()->configure(options);
  graph->reserveWorkspaceMB(options->get<std::size_t>("workspace"));
  // The scorers are given the start address and size of the model buffer, so buffers is declared
  // before them and is destroyed after them.
  ModelBuffers buffers = collectModelBuffers(options);
  auto scorers = tavrin::createScorersFromMemory(options, {{buffers.model.begin(), buffers.model.size()}});
  auto shortlist = std::make_shared<tavrin::data::BinaryShortlistGenerator>(options, model->vocabs().sources().front(),
                                                                            model->vocabs().target(), 0, 1, true);
  for(auto& scorer : scorers) {
    scorer->init(graph);
    scorer->setShortlistGenerator(shortlist);
  }
  graph->forward();

  // Sized up front because the batches fill it by sentence index, not in the order they are
  // formed.
  std::vector<std::string> out(request->numSegments());
  Batch batch;
  while(model->batchingPool().nextBatch(batch)) {
    // The search object is made anew for each batch, while the graph, the scorers and the
    // shortlist generator are set up once and reused.
    tavrin::BeamSearch search(options, scorers, model->vocabs().target());
    auto histories = search.search(graph, model->toCorpusBatch(batch));
    for(std::size_t i = 0; i < batch.size(); ++i) {
      std::string line;
      std::vector<tavrin::ByteRange> ranges;
      model->vocabs().target()->decodeWithByteRanges(std::get<0>(histories[i]->top()), line, ranges);
      // histories[i] belongs to batch[i], whose index is the sentence's place in the request. If
      // the first sentence of a batch has index 12, its text goes to out[12]. The index alone is
      // enough because the pool holds a single request.
      out[batch[i].index] = line;
    }
  }
  return out;
}

TEST(EndToEnd, TinyModelTranslatesTheReferenceInputs) {
  tavrin::enableThrowOnAbort();
  qn::test::CaptureStderr quiet;
  // The directory macro has to be a string literal, since it is joined to the file name by literal
  // concatenation.
  YAML::Node reference = YAML::LoadFile(QN_TINY_MODEL_DIR "/reference.json");
  std::string text;
  std::vector<std::vector<std::uint32_t>> referenceIds;
  for(const auto& sentence : reference["sentences"]) {
    text += sentence["text"].as<std::string>() + "\n";
    referenceIds.push_back(sentence["source_ids"].as<std::vector<std::uint32_t>>());
  }
  ASSERT_EQ(referenceIds.size(), 30u);

  auto options = tinyOptions();
  options->set("ssplit-mode", "sentence");  // one sentence per line, as the reference was made
  std::vector<tavrin::Words> segments;
  const auto expected = directTranslations(options, text, segments);
  // Fatal, because the loop below indexes segments up to 29.
  ASSERT_EQ(segments.size(), 30u);
  for(std::size_t s = 0; s < 30; ++s) {
    std::vector<std::uint32_t> ids;
    for(auto w : segments[s])
      ids.push_back(w.toWordIndex());
    // Comparing source ids first separates a tokenization difference from a search difference: if
    // these match and the texts below do not, the input was the same on both sides.
    EXPECT_EQ(ids, referenceIds[s]) << s;
  }

  // A second model built from the same options, with two workers, so that the service's output is
  // compared with a search that shares no model object with it.
  auto model = std::make_shared<TranslationModel>(options, 2);
  AsyncService service(ServiceConfig{2, 0, "off"});
  ResponseOptions aligned;
  aligned.withAlignment = true;
  Response response = translateOnce(service, model, text, aligned);
  ASSERT_TRUE(response.error.empty()) << response.error;
  EXPECT_EQ(response.source.text, text);
  ASSERT_EQ(response.target.numSentences(), 30u);
  ASSERT_EQ(response.alignments.size(), 30u);
  for(std::size_t s = 0; s < 30; ++s) {
    EXPECT_EQ(response.target.sentence(s), expected[s]) << s;
    // Token spans are offsets into the source text, so an end may equal its size but not pass it.
    for(const auto& span : sentenceTokenSpans(response.source, s))
      EXPECT_LE(span.end, text.size());
  }
  qn::test::expectAlignmentsOverTokens(response, 1e-4f);
}

// An unreadable file gives an empty vector, which the caller's check for 30 lines catches. Empty
// lines are kept as entries.
std::vector<std::string> mixedLines() {
  std::ifstream in(QN_MIXED_LINES);
  std::vector<std::string> lines;
  for(std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// A sentence's translation is what it gets alone, whichever sentences share its batches, in what
// order they come and how many workers share them: the shortlist of a batch is the union of its
// sentences' candidates, and the source width is the longest sentence's. The attention weights
// (the soft alignments) and the word scores must be the same bit for bit too, so that a padding
// or product order that changes a sentence's numbers shows before it changes a word.
TEST(EndToEnd, ASentenceTranslatesAsItDoesAlone) {
  tavrin::enableThrowOnAbort();
  qn::test::CaptureStderr quiet;
  const std::vector<std::string> lines = mixedLines();
  ASSERT_EQ(lines.size(), 30u);
  auto optionsWith = [](int batchWords) {
    auto options = tinyOptions();
    options->set("ssplit-mode", "sentence", "mini-batch-words", batchWords);
    return options;
  };
  struct Sentence {
    std::string text;
    SoftAlignment alignment;
    std::vector<float> wordScores;
    // Floats are compared exactly, with no tolerance, because the test demands identical numbers
    // and not merely close ones.
    bool operator==(const Sentence& o) const {
      return text == o.text && alignment == o.alignment && wordScores == o.wordScores;
    }
  };
  auto translateLines = [](AsyncService& service, const std::shared_ptr<TranslationModel>& model,
                           const std::vector<std::string>& text) {
    std::string joined;
    for(const auto& line : text)
      joined += line + "\n";
    ResponseOptions all;
    all.withAlignment = true;
    all.withQuality = true;
    const Response response = translateOnce(service, model, joined, all);
    EXPECT_TRUE(response.error.empty()) << response.error;
    std::vector<Sentence> out;
    // The at() calls throw if the response has fewer alignments or quality entries than target
    // sentences, instead of reading past the end.
    for(std::size_t s = 0; s < response.target.numSentences(); ++s)
      out.push_back({std::string(response.target.sentence(s)), response.alignments.at(s),
                     response.quality.at(s).wordScores});
    return out;
  };

  // The baseline: one line per request on a single worker, so no sentence shares a batch with
  // another. alone[i] is the result for lines[i].
  std::vector<Sentence> alone;
  {
    auto model = std::make_shared<TranslationModel>(optionsWith(1000), 1);
    AsyncService service(ServiceConfig{1, 0, "off"});
    for(const auto& line : lines) {
      const auto one = translateLines(service, model, {line});
      ASSERT_EQ(one.size(), 1u) << line;
      alone.push_back(one[0]);
    }
  }

  std::vector<std::size_t> order(lines.size());
  for(std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::vector<std::size_t> reversed(order.rbegin(), order.rend());
  std::vector<std::size_t> shuffled = order;
  // The fixed seed repeats the same permutation from run to run with a given standard library;
  // std::shuffle may give another one elsewhere.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  struct Run {
    const char* name;
    std::size_t workers;
    int batchWords;
    const std::vector<std::size_t>* order;
  };
  // The runs vary worker count, batch size and order. The first keeps the baseline's worker count
  // and batch size, so it differs from it just in sending the lines together.
  for(const Run& run : {Run{"one batch", 1, 1000, &order}, Run{"four workers", 4, 1000, &order},
                        Run{"eight workers", 8, 1000, &order}, Run{"small batches", 1, 400, &order},
                        Run{"middle batches, reversed", 2, 600, &reversed}, Run{"shuffled", 8, 1000, &shuffled}}) {
    auto model = std::make_shared<TranslationModel>(optionsWith(run.batchWords), run.workers);
    AsyncService service(ServiceConfig{run.workers, 0, "off"});
    std::vector<std::string> text;
    for(std::size_t i : *run.order)
      text.push_back(lines[i]);
    const auto got = translateLines(service, model, text);
    ASSERT_EQ(got.size(), lines.size()) << run.name;
    for(std::size_t k = 0; k < got.size(); ++k) {
      // Position k of the output came from line order[k], so it is compared with that line's
      // baseline. In the reversed run, output 0 is checked against alone[29].
      const Sentence& want = alone[(*run.order)[k]];
      EXPECT_EQ(got[k].text, want.text) << run.name << ": " << lines[(*run.order)[k]];
      // When this fails but the text check above passes, the words agree and the difference lies
      // in the weights or scores.
      EXPECT_TRUE(got[k] == want) << run.name << ", scores or alignment: " << lines[(*run.order)[k]];
    }
  }
}

TEST(EndToEnd, HtmlThroughTheService) {
  tavrin::enableThrowOnAbort();
  qn::test::CaptureStderr quiet;
  auto model = std::make_shared<TranslationModel>(tinyOptions(), 1);
  AsyncService service(ServiceConfig{1, 0, "off"});
  ResponseOptions html;
  html.htmlMode = true;
  const std::string page = "<p>Open the <b>file</b></p><p>Show hidden files</p>";
  Response response = translateOnce(service, model, page, html);
  ASSERT_TRUE(response.error.empty()) << response.error;
  EXPECT_EQ(response.source.text, page);
  const std::string& target = response.target.text;
  auto count = [&](const std::string& what) {
    std::size_t n = 0;
    // The search restarts one character past each match, so the loop moves on until find returns
    // npos. An opening tag does not match inside its closing tag, because of the slash.
    for(std::size_t at = target.find(what); at != std::string::npos; at = target.find(what, at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count("<p>"), 2u) << target;
  EXPECT_EQ(count("</p>"), 2u) << target;
  // the bold word's tag is reopened wherever tokens aligned with it land, balanced each time
  EXPECT_GE(count("<b>"), 1u) << target;
  // Only balance is checked, not an exact count, since the number of reopened tags depends on the
  // alignment.
  EXPECT_EQ(count("<b>"), count("</b>")) << target;

  // The pivot restores once, on the joined response.
  auto second = std::make_shared<TranslationModel>(tinyOptions(), 1);
  // Both legs load the same tiny model, so what is checked is that the pivot succeeds and that the
  // source is the original page with its markup, not the wording.
  const Response pivoted = pivotOnce(service, model, second, page, html);
  ASSERT_TRUE(pivoted.error.empty()) << pivoted.error;
  EXPECT_EQ(pivoted.source.text, page);
}

// German to Spanish through English with the shipped models: the joined response carries the
// German source, the second leg's Spanish text, and alignments chained onto the German tokens.
TEST(EndToEnd, GermanToSpanishThroughEnglish) {
  tavrin::enableThrowOnAbort();
  qn::test::CaptureStderr quiet;
  auto deEn = std::make_shared<TranslationModel>(modelOptions(QN_DE_EN_MODEL_DIR), 1);
  auto enEs = std::make_shared<TranslationModel>(modelOptions(QN_EN_ES_MODEL_DIR), 1);
  AsyncService service(ServiceConfig{1, 0, "off"});
  ResponseOptions aligned;
  aligned.withAlignment = true;
  const std::string text = "Datei öffnen\nDas Fenster schließen\nVersteckte Dateien anzeigen\n";
  // The two legs are run separately first; their final text is the expected result for the pivot
  // below.
  const Response english = translateOnce(service, deEn, text, {});
  ASSERT_TRUE(english.error.empty()) << english.error;
  const Response spanish = translateOnce(service, enEs, english.target.text, {});
  ASSERT_TRUE(spanish.error.empty()) << spanish.error;

  const Response pivoted = pivotOnce(service, deEn, enEs, text, aligned);
  ASSERT_TRUE(pivoted.error.empty()) << pivoted.error;
  EXPECT_EQ(pivoted.source.text, text);
  EXPECT_EQ(pivoted.target.text, spanish.target.text);
  ASSERT_EQ(pivoted.target.numSentences(), 3u);
  ASSERT_EQ(pivoted.alignments.size(), 3u);
  for(std::size_t s = 0; s < 3; ++s)
    EXPECT_FALSE(pivoted.target.sentence(s).empty()) << s;
  // The tolerance is ten times that of the single-model test, which leaves room for rounding from
  // two chained sets of weights.
  qn::test::expectAlignmentsOverTokens(pivoted, 1e-3f);
}

TEST(EndToEnd, ParagraphsAndSentences) {
  tavrin::enableThrowOnAbort();
  qn::test::CaptureStderr quiet;
  const std::string text = "Open the file. Show hidden files. Close the window.";
  // The text is one line holding three sentences. Paragraph mode splits it into 3, while sentence
  // mode takes the line as a single sentence, giving 1.
  for(auto [mode, sentences] : {std::pair<const char*, std::size_t>{"paragraph", 3}, {"sentence", 1}}) {
    auto options = tinyOptions();
    options->set("ssplit-mode", mode);
    auto model = std::make_shared<TranslationModel>(options, 1);
    AsyncService service(ServiceConfig{1, 0, "off"});
    Response response = translateOnce(service, model, text, {});
    EXPECT_EQ(response.target.numSentences(), sentences) << mode;
  }
}

}  // namespace
