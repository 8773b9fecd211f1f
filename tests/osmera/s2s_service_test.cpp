#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "osmera/translator/model_config.h"
#include "osmera/translator/service.h"
#include "osmera/translator/translation_model.h"
#include "tavrin/common/io.h"
#include "tavrin/common/logging.h"
#include "tavrin/common/options.h"
#include "tests/osmera/alignment_checks.h"
#include "tests/osmera/temp_dir.h"
#include "tests/support/capture_stderr.h"

// The service over the micro recurrent s2s model (trained to copy its input), on worker
// threads, with the attention's soft alignments.

namespace {

using namespace tavrin::osmera;

std::shared_ptr<tavrin::Options> s2sOptions() {
  auto options = readModelConfigFile(QN_MICRO_S2S_DIR "/config.ridgemul8bitalpha.yml");
  options->set("mini-batch-words", 1000, "workspace", 32, "alignment", "soft", "quiet", true);
  return options;
}

std::shared_ptr<TranslationModel> modelOf(std::shared_ptr<tavrin::Options> options) {
  tavrin::enableThrowOnAbort();
  qn::test::CaptureStderr quiet;
  return std::make_shared<TranslationModel>(std::move(options), 2);
}

// Translates each text on the service's workers and waits for every response.
std::vector<Response> translateAll(const std::shared_ptr<TranslationModel>& model,
                                   const std::vector<std::string>& texts) {
  AsyncService service(ServiceConfig{2, 0, "off"});
  std::vector<std::promise<Response>> promises(texts.size());
  std::vector<std::future<Response>> futures;
  for(auto& p : promises)
    futures.push_back(p.get_future());
  ResponseOptions options;
  options.withAlignment = true;
  for(std::size_t i = 0; i < texts.size(); ++i)
    service.translate(
        model, texts[i], [&promises, i](Response&& r) { promises[i].set_value(std::move(r)); }, options);
  std::vector<Response> responses;
  for(auto& f : futures) {
    EXPECT_EQ(f.wait_for(std::chrono::minutes(5)), std::future_status::ready);
    responses.push_back(f.get());
  }
  return responses;
}

TEST(S2SService, TranslatesWithAttentionAlignments) {
  const std::vector<std::string> texts = {"Open the file", "Show hidden files", "Permission denied"};
  const auto responses = translateAll(modelOf(s2sOptions()), texts);
  ASSERT_EQ(responses.size(), texts.size());
  for(std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    const Response& r = responses[i];
    EXPECT_TRUE(r.error.empty()) << r.error;
    // The model copies short inputs piece by piece.
    EXPECT_EQ(r.target.text, texts[i]);
    qn::test::expectAlignmentsOverTokens(r, 1e-4f);
    // Copying attends to the piece being copied: each target piece's heaviest weight is on the
    // source piece at its own position.
    ASSERT_EQ(r.alignments.size(), 1u);
    const auto& rows = r.alignments[0];
    ASSERT_EQ(rows.size(), r.source.numTokens(0));
    for(std::size_t t = 0; t < rows.size(); ++t) {
      std::size_t best = 0;
      for(std::size_t s = 1; s < rows[t].size(); ++s)
        if(rows[t][s] > rows[t][best])
          best = s;
      EXPECT_EQ(best, t) << "target piece " << t;
    }
  }
}

// A recurrent model without an encoder has no attention: the response carries no alignment
// weights, rather than values read from elsewhere.
TEST(S2SService, NoAlignmentWithoutAttention) {
  qn::test::TempDir dir;
  auto items = tavrin::io::loadItems(QN_MICRO_S2S_DIR "/model.npz");
  // The translation model's decoder alone: a language model's file holds no encoder weights.
  for(auto it = items.begin(); it != items.end();)
    it = it->name == "special:model.yml" || it->name.rfind("encoder_", 0) == 0 ? items.erase(it) : it + 1;
  tavrin::io::appendTextItem(
      "type: lm\ndim-emb: 32\ndim-rnn: 32\ndim-vocabs:\n  - 256\n  - 256\ndec-cell: gru\ndec-depth: 1\n"
      "dec-cell-base-depth: 2\ndec-cell-high-depth: 1\nskip: false\nlayer-normalization: false\n"
      "tied-embeddings: false\ntied-embeddings-src: false\ntied-embeddings-all: false\n",
      "special:model.yml", items);
  const std::string file = dir.path() + "/model.lm.npz";
  tavrin::io::saveItems(file, items);
  auto options = s2sOptions();
  options->set("models", std::vector<std::string>{file});
  const auto responses = translateAll(modelOf(options), {"Open the file", "Show hidden files"});
  for(const auto& r : responses) {
    EXPECT_TRUE(r.error.empty()) << r.error;
    EXPECT_FALSE(r.target.text.empty());
    ASSERT_EQ(r.alignments.size(), r.target.numSentences());
    for(const auto& alignment : r.alignments)
      for(const auto& row : alignment)
        EXPECT_TRUE(row.empty());
  }
}

}  // namespace
