#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/data/factored_vocab.h"
#include "tests/tavrin/translator/engine_util.h"

// The micro factored models of the model pipeline (a letter-case group; a letter-case and a glue
// group) decoded by the engine, against the scores and outputs the pipeline's own implementation
// recorded: the log-probability of each factor of each word, and the greedy and beam-4 outputs as
// packed words and as display text.

namespace {

using qn::test::Engine;
using qn::test::idsOf;
using tavrin::FactoredVocab;

const char* const kModels[] = {"casing", "casing-glue"};

class FactoredReference : public ::testing::TestWithParam<const char*> {
protected:
  void SetUp() override {
    tavrin::enableThrowOnAbort();
    dir = std::string(QN_MICRO_FACTORED_DIR) + "/" + GetParam();
    ref = YAML::LoadFile(dir + "/reference.json");
  }

  std::unique_ptr<Engine> engine(std::size_t beam, bool nbest = false) {
    YAML::Node o;
    o["beam-size"] = beam;
    o["n-best"] = nbest;
    for(const char* key : {"normalize", "word-penalty", "max-length-factor", "allow-unk"})
      o[key] = ref["settings"][key];
    return std::make_unique<Engine>(qn::test::modelDirOptions(dir, o, "config.yml"));
  }

  // The log-probability of each factor of each word of a forced target (ending in the end of
  // sentence), read from each factor group's scores; NaN where the word lacks the group.
  static std::vector<std::vector<float>> forcedFactorSteps(Engine& e, const std::vector<std::uint32_t>& source,
                                                           const std::vector<std::uint32_t>& target) {
    auto vocab = e.vocab->asFactoredVocab();
    auto batch = e.batchOf({source});
    auto& scorer = e.scorers.at(0);
    scorer->clear(e.graph);
    auto state = scorer->startState(e.graph, batch);
    std::vector<std::vector<float>> steps;
    for(std::size_t t = 0; t < target.size(); ++t) {
      std::vector<std::uint32_t> hyps;
      tavrin::Words words;
      if(t > 0) {
        hyps = {0};
        words = {tavrin::Word::fromWordIndex(target[t - 1])};
      }
      state = scorer->step(e.graph, state, hyps, words, {0}, 1);
      if(t == 0)
        e.graph->forward();
      else
        e.graph->forwardPending();
      const auto logits = state->getLogProbs();
      std::vector<float> step;
      for(std::size_t g = 0; g < vocab->getNumGroups(); ++g) {
        const std::size_t f = vocab->getFactor(tavrin::Word::fromWordIndex(target[t]), g);
        if(!FactoredVocab::isFactorValid(f)) {
          step.push_back(std::nanf(""));
          continue;
        }
        const auto tensor = logits.getFactoredLogitsTensor(g);
        const auto range = vocab->getGroupRange(g);
        EXPECT_EQ(tensor->shape().elements(), static_cast<int>(range.second - range.first)) << "group " << g;
        step.push_back(tensor->get<float>(f));
      }
      steps.push_back(step);
    }
    return steps;
  }

  std::string dir;
  YAML::Node ref;
};

TEST_P(FactoredReference, VocabularyOfTheModel) {
  auto e = engine(1);
  auto vocab = e->vocab->asFactoredVocab();
  ASSERT_TRUE(vocab);
  EXPECT_EQ(vocab->getNumGroups(), ref["groups"].size() + 1);
  EXPECT_EQ(vocab->factorVocabSize(), ref["factor_units"].as<std::size_t>());
  EXPECT_EQ(vocab->virtualSize(), ref["virtual_size"].as<std::int64_t>());
  EXPECT_EQ(vocab->getEosId().toWordIndex(), ref["eos_id"].as<std::uint32_t>());
  EXPECT_EQ(vocab->getUnkId().toWordIndex(), ref["unk_id"].as<std::uint32_t>());
  for(const auto& s : ref["sentences"]) {
    const auto ids = idsOf(s["beam4"]["ids"]);
    for(std::size_t i = 0; i < ids.size(); ++i)
      EXPECT_EQ((*e->vocab)[tavrin::Word::fromWordIndex(ids[i])], s["beam4"]["words"][i].as<std::string>());
  }
}

TEST_P(FactoredReference, TeacherForcedFactorLogProbabilities) {
  auto e = engine(1);
  std::size_t i = 0, compared = 0;
  for(const auto& s : ref["sentences"]) {
    const auto steps = forcedFactorSteps(*e, idsOf(s["source_ids"]), idsOf(s["beam1"]["ids"]));
    const auto expected = s["greedy_step_log_probs"];
    ASSERT_EQ(steps.size(), expected.size()) << "sentence " << i;
    for(std::size_t t = 0; t < steps.size(); ++t)
      for(std::size_t g = 0; g < steps[t].size(); ++g) {
        if(expected[t][g].IsNull()) {
          EXPECT_TRUE(std::isnan(steps[t][g])) << "sentence " << i << " step " << t << " group " << g;
          continue;
        }
        EXPECT_NEAR(steps[t][g], expected[t][g].as<float>(), 1e-4)
            << "sentence " << i << " step " << t << " group " << g;
        ++compared;
      }
    ++i;
  }
  EXPECT_GT(compared, ref["sentences"].size() * 3);
}

// Greedy and beam-4 outputs equal the reference's, words, display text and score. An output may
// differ only where the engine scores the reference's output (forced through it, every factor
// summed) within 1e-3 of its own best: a near tie that float sums decide.
TEST_P(FactoredReference, SearchOutputs) {
  for(std::size_t beam : {1u, 4u}) {
    auto e = engine(beam);
    int differing = 0;
    std::size_t i = 0;
    for(const auto& s : ref["sentences"]) {
      const auto expected = s["beam" + std::to_string(beam)];
      const auto source = idsOf(s["source_ids"]);
      const auto top = e->translate({source})[0]->top();
      const auto ids = idsOf(std::get<0>(top));
      const float score = std::get<2>(top);
      const auto refIds = idsOf(expected["ids"]);
      if(ids == refIds) {
        EXPECT_NEAR(score, expected["normalized_score"].as<float>(), 1e-3) << "beam " << beam << " sentence " << i;
        EXPECT_EQ(e->vocab->asFactoredVocab()->surfaceForm(std::get<0>(top)), expected["surface"].as<std::string>())
            << "beam " << beam << " sentence " << i;
      } else {
        ++differing;
        float forced = 0;
        for(const auto& step : forcedFactorSteps(*e, source, refIds))
          for(float v : step)
            if(!std::isnan(v))
              forced += v;
        EXPECT_NEAR(forced / static_cast<float>(refIds.size()), score, 1e-3)
            << "beam " << beam << " sentence " << i << ": a different output, not explained";
      }
      ++i;
    }
    std::cout << GetParam() << " beam " << beam << ": " << differing << " of " << i
              << " outputs differ, each explained\n";
  }
}

// Every hypothesis the search keeps, along its whole path, is a whole word: each group its lemma
// carries has a factor, and the word is one of the vocabulary's.
TEST_P(FactoredReference, PathsHoldWholeWordsOnly) {
  auto e = engine(4, /*nbest=*/true);
  auto vocab = e->vocab->asFactoredVocab();
  std::vector<std::vector<std::uint32_t>> sources;
  for(const auto& s : ref["sentences"])
    sources.push_back(idsOf(s["source_ids"]));
  std::size_t words = 0;
  for(const auto& history : e->translate(sources))
    for(const auto& entry : history->nBestList(4)) {
      for(auto h = std::get<1>(entry); h && h->getPredecessor(); h = h->getPredecessor()) {
        const auto w = h->getWord();
        for(std::size_t g = 1; g < vocab->getNumGroups(); ++g)
          if(vocab->wordHasFactorGroup(w, g)) {
            EXPECT_TRUE(FactoredVocab::isFactorValid(vocab->getFactor(w, g))) << w.toWordIndex() << " group " << g;
          }
        EXPECT_NO_THROW((void)(*vocab)[w]) << w.toWordIndex();
        ++words;
      }
      EXPECT_EQ(std::get<1>(entry)->getScorerScores().size(), e->scorers.size());
    }
  EXPECT_GT(words, sources.size() * 4);
}

INSTANTIATE_TEST_SUITE_P(MicroFactored, FactoredReference, ::testing::ValuesIn(kModels),
                         [](const auto& info) {
                           std::string name = info.param;
                           for(auto& c : name)
                             if(c == '-')
                               c = '_';
                           return name;
                         });

}  // namespace
