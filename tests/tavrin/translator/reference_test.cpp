#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <iostream>
#include <numeric>
#include <string>
#include <vector>

#include "ridgemul/ridgemul.h"
#include "tests/tavrin/models/eight_bit_bounds.h"
#include "tests/tavrin/translator/engine_util.h"

// The trained models of the model pipeline decoded through scorers built from their directory,
// against the outputs and log-probabilities the pipeline's independent implementation recorded.

namespace {

using qn::test::Engine;
using qn::test::idsOf;
using qn::test::kEightBitStepMax;
using qn::test::kEightBitStepMean;

struct ModelFile {
  const char* name;
  const char* dir;
  const char* file;
  const char* kind;  // the reference entries: "float32" or "int8"
};

const ModelFile kFiles[] = {
    {"micro_npz", QN_MICRO_MODEL_DIR, "model.npz", "float32"},
    {"micro_bin", QN_MICRO_MODEL_DIR, "model.ridgemul8.bin", "int8"},
    {"tiny_npz", QN_TINY_MODEL_DIR, "model.npz", "float32"},
    {"tiny_bin", QN_TINY_MODEL_DIR, "model.ridgemul8.bin", "int8"},
};

// The decoding settings the reference recorded, for one model file, with or without shortlist.
YAML::Node settings(const ModelFile& m, const YAML::Node& ref, std::size_t beam, bool shortlist) {
  const std::string dir = m.dir;
  YAML::Node o;
  o["models"].push_back(dir + "/" + m.file);
  o["gemm-precision"] = ref["settings"]["gemm-precision"][m.kind].as<std::string>();
  o["beam-size"] = beam;
  for(const char* key : {"normalize", "word-penalty", "max-length-factor", "allow-unk", "n-best", "alignment"})
    o[key] = ref["settings"][key];
  if(!shortlist)
    o["shortlist"] = YAML::Node(YAML::NodeType::Sequence);
  return o;
}

struct Differences {
  double sum = 0, max = 0;
  std::size_t count = 0;
  void add(double a, double b) {
    sum += std::abs(a - b);
    max = std::max(max, std::abs(a - b));
    ++count;
  }
  double mean() const { return count ? sum / count : 0; }
};

class Reference : public ::testing::TestWithParam<ModelFile> {
protected:
  void SetUp() override {
    tavrin::enableThrowOnAbort();
    ref = YAML::LoadFile(std::string(GetParam().dir) + "/reference.json");
    for(const auto& s : ref["sentences"])
      sources.push_back(idsOf(s["source_ids"]));
  }
  std::unique_ptr<Engine> engine(std::size_t beam, bool shortlist, YAML::Node extra = YAML::Node()) {
    YAML::Node o = settings(GetParam(), ref, beam, shortlist);
    for(const auto& e : extra)
      o[e.first.as<std::string>()] = e.second;
    return std::make_unique<Engine>(qn::test::modelDirOptions(GetParam().dir, o));
  }
  bool isInt8() const { return std::string(GetParam().kind) == "int8"; }
  // The 8-bit arithmetic of the machine's kernels: "saturating" or "exact_sums" (empty where the
  // level has no shifted 8-bit product).
  std::string variant() const {
    const auto node = ref["int8_kernel_variants"][ridgemul::cpuLevelName(ridgemul::detectCpuLevel())];
    return node ? node.as<std::string>() : "";
  }
  // The reference's searches of that arithmetic: beam search turns the two arithmetics' small step
  // differences into different outputs, more than a near tie at one step explains.
  std::string searchSuffix() const { return isInt8() && variant() == "exact_sums" ? "_exact_sums" : ""; }
  // Scores of the same output agree to 1e-3 in float32. The 8-bit kernels differ from the
  // reference's emulation by about a thousandth per step on average (en-de-tiny by a hundredth; the
  // teacher-forced test holds them to kEightBitStepMean), but a whole output can sit at up to the
  // largest step difference (a source of unknown pieces does), and a normalised score is a mean of steps. A
  // different output is explained when the engine scores the reference's within the step tolerance
  // of its own: 1e-3 for float32, and 0.2 for 8 bits, where a near tie that one flipped quantised
  // value decides parts the paths, after which the two outputs' means can drift apart (en-de-tiny's
  // sentence 23 with the shortlist at the saturating levels: 0.17, batched 0.19).
  // Between the engine's own runs, 8-bit scores agree to 0.01.
  double tolerance() const { return isInt8() ? 0.01 : 1e-3; }
  double referenceTolerance() const { return isInt8() ? explainedTolerance() : tolerance(); }
  double explainedTolerance() const { return isInt8() ? 0.2 : 1e-3; }
  // A sentence's 8-bit score in a batch of 30 moves from its score alone by a little more: the
  // en-de model's sentence 9 by 0.012.
  double batchedTolerance() const { return isInt8() ? 0.02 : 1e-3; }

  // Compares one output with the reference's; a different output counts only when the engine,
  // forced through the reference's output, scores it within the tolerance of its own best.
  void expectSameOrExplained(Engine& e, std::size_t i, const std::vector<std::vector<std::uint32_t>>& batch,
                             std::size_t k, const std::vector<std::uint32_t>& ids, float score,
                             const YAML::Node& expected, const std::string& what, int& differing) {
    const auto refIds = idsOf(expected["ids"]);
    const float refScore = expected["normalized_score"].as<float>();
    if(ids == refIds) {
      EXPECT_NEAR(score, refScore, referenceTolerance()) << what << " sentence " << i;
      return;
    }
    ++differing;
    const auto steps = e.forcedSteps(batch, k, refIds);
    const float forced = std::accumulate(steps.begin(), steps.end(), 0.0f) / static_cast<float>(refIds.size());
    EXPECT_NEAR(forced, score, explainedTolerance())
        << what << " sentence " << i << ": a different output, not explained";
  }

  YAML::Node ref;
  std::vector<std::vector<std::uint32_t>> sources;
};

TEST_P(Reference, TeacherForcedLogProbabilities) {
  const std::string variant = this->variant();
  if(isInt8() && variant != "saturating" && variant != "exact_sums")
    GTEST_SKIP() << "level " << ridgemul::cpuLevelName(ridgemul::detectCpuLevel()) << " has no shifted 8-bit product";
  for(bool shortlist : {false, true}) {
    const std::string suffix = shortlist ? "_shortlist" : "";
    auto e = engine(1, shortlist);
    Differences toOwn, toFloat;
    std::size_t i = 0;
    for(const auto& s : ref["sentences"]) {
      const auto floatIds = idsOf(s["float32" + suffix]["beam1"]["ids"]);
      const auto steps = e->forcedSteps(sources[i++], floatIds);
      const auto floats = s["float32" + suffix]["greedy_step_log_probs"];
      const auto own = isInt8() ? s["int8" + suffix][variant == "saturating" ? "float_greedy_step_log_probs"
                                                                             : "float_greedy_step_log_probs_exact_sums"]
                                : floats;
      ASSERT_EQ(steps.size(), own.size());
      for(std::size_t t = 0; t < steps.size(); ++t) {
        toOwn.add(steps[t], own[t].as<double>());
        toFloat.add(steps[t], floats[t].as<double>());
        if(!isInt8()) {
          EXPECT_NEAR(steps[t], floats[t].as<float>(), 1e-3) << "sentence " << i - 1 << " step " << t;
        }
      }
    }
    std::cout << GetParam().name << suffix << ": mean step difference " << toOwn.mean() << ", largest " << toOwn.max
              << "; from float32: mean " << toFloat.mean() << ", largest " << toFloat.max << "\n";
    if(isInt8()) {
      EXPECT_LE(toOwn.mean(), kEightBitStepMean);
      EXPECT_LE(toOwn.max, kEightBitStepMax);
      EXPECT_LE(toFloat.mean(), qn::test::eightBitFromFloatMean(ref, (shortlist ? "shortlist_" : "") + variant));
      // The distance from float32 is the quantisation's own (one step of en-de-tiny's shortlist decoding is
      // 1.24 off, as the reference's emulation records); a broken 8-bit path is off by whole units everywhere,
      // which the mean above shows.
      EXPECT_LE(toFloat.max, 1.5);
    }
  }
}

TEST_P(Reference, SearchOutputsAlone) {
  for(bool shortlist : {false, true})
    for(std::size_t beam : {1u, 4u}) {
      const std::string what =
          std::string(GetParam().kind) + (shortlist ? "_shortlist" : "") + " beam" + std::to_string(beam);
      auto e = engine(beam, shortlist);
      int differing = 0;
      for(std::size_t i = 0; i < sources.size(); ++i) {
        const auto top = e->translate({sources[i]})[0]->top();
        expectSameOrExplained(*e, i, {sources[i]}, 0, idsOf(std::get<0>(top)), std::get<2>(top),
                              ref["sentences"][i][std::string(GetParam().kind) + (shortlist ? "_shortlist" : "")]
                                 ["beam" + std::to_string(beam) + searchSuffix()],
                              what, differing);
      }
      std::cout << GetParam().name << " " << what << ": " << differing << " of " << sources.size()
                << " outputs differ, each explained\n";
    }
}

TEST_P(Reference, BatchesOfTheReference) {
  for(bool shortlist : {false, true}) {
    const std::string entry = std::string(GetParam().kind) + (shortlist ? "_shortlist" : "") + searchSuffix();
    auto e = engine(ref["batched"]["beam-size"].as<std::size_t>(), shortlist);
    int differing = 0, cut = 0;
    for(const auto& b : ref["batched"]["batches"]) {
      std::vector<std::vector<std::uint32_t>> members;
      for(const auto& i : b["sentences"])
        members.push_back(sources[i.as<std::size_t>()]);
      const auto histories = e->translate(members);
      ASSERT_EQ(histories.size(), members.size());
      for(std::size_t k = 0; k < members.size(); ++k) {
        const auto top = histories[k]->top();
        // The engine limits each sentence by its own length, the reference by the batch's width:
        // an output the limit cut, or one longer than the limit, cannot be the same.
        const auto limit = static_cast<std::size_t>(
            std::ceil(ref["settings"]["max-length-factor"].as<double>() * static_cast<double>(members[k].size())));
        if(idsOf(std::get<0>(top)) != idsOf(b["outputs"][k][entry]["ids"])
           && (std::get<0>(top).size() >= limit || b["outputs"][k][entry]["ids"].size() > limit)) {
          ++cut;
          continue;
        }
        expectSameOrExplained(*e, b["sentences"][k].as<std::size_t>(), members, k, idsOf(std::get<0>(top)),
                              std::get<2>(top), b["outputs"][k][entry], entry + " batched", differing);
      }
    }
    std::cout << GetParam().name << " " << entry << " in batches of 8: " << differing
              << " outputs differ, each explained; " << cut << " differ by the length limit\n";
  }
}

// Each sentence alone and in the batch of all 30; the model from a buffer; an ensemble of the
// model twice at weight 0.5.
TEST_P(Reference, SameOutputsEveryWay) {
  auto e = engine(4, false);
  std::vector<tavrin::NBestEntry> alone;
  for(const auto& s : sources)
    alone.push_back(e->translate({s})[0]->top());
  const auto all = e->translate(sources);
  for(std::size_t i = 0; i < sources.size(); ++i) {
    const auto top = all[i]->top();
    if(std::get<0>(top) == std::get<0>(alone[i])) {
      EXPECT_NEAR(std::get<2>(top), std::get<2>(alone[i]), batchedTolerance()) << "sentence " << i;
      continue;
    }
    const auto steps = e->forcedSteps(sources, i, idsOf(std::get<0>(alone[i])));
    const float forced = std::accumulate(steps.begin(), steps.end(), 0.0f) / static_cast<float>(steps.size());
    EXPECT_NEAR(forced, std::get<2>(top), explainedTolerance()) << "sentence " << i << " in the batch of 30";
  }

  YAML::Node twice;
  twice["models"].push_back(std::string(GetParam().dir) + "/" + GetParam().file);
  twice["models"].push_back(std::string(GetParam().dir) + "/" + GetParam().file);
  twice["weights"].push_back(0.5f);
  twice["weights"].push_back(0.5f);
  auto ensemble = engine(4, false, twice);
  ASSERT_EQ(ensemble->scorers.size(), 2u);
  EXPECT_EQ(ensemble->scorers[1]->getName(), "F1");
  for(std::size_t i = 0; i < sources.size(); i += 3) {
    const auto top = ensemble->translate({sources[i]})[0]->top();
    EXPECT_EQ(std::get<0>(top), std::get<0>(alone[i])) << "ensemble, sentence " << i;
    EXPECT_NEAR(std::get<2>(top), std::get<2>(alone[i]), tolerance()) << "ensemble, sentence " << i;
  }

  if(isInt8()) {
    qn::test::AlignedFile buffer(std::string(GetParam().dir) + "/" + GetParam().file);
    Engine fromBuffer(qn::test::modelDirOptions(GetParam().dir, settings(GetParam(), ref, 4, false)), &buffer);
    for(std::size_t i = 0; i < sources.size(); ++i) {
      const auto top = fromBuffer.translate({sources[i]})[0]->top();
      EXPECT_EQ(std::get<0>(top), std::get<0>(alone[i])) << "buffer, sentence " << i;
      EXPECT_EQ(std::get<2>(top), std::get<2>(alone[i])) << "buffer, sentence " << i;
    }
  }
}

TEST_P(Reference, SoftAlignmentsSumToOne) {
  YAML::Node soft;
  soft["alignment"] = "soft";
  auto e = engine(4, true, soft);
  const auto histories = e->translate({sources[0], sources[5], sources[9]});
  const std::size_t which[] = {0, 5, 9};
  for(std::size_t k = 0; k < 3; ++k) {
    const auto hyp = std::get<1>(histories[k]->top());
    const auto alignments = hyp->alignmentsAlongPath();
    ASSERT_EQ(alignments.size(), std::get<0>(histories[k]->top()).size());
    for(const auto& a : alignments) {
      ASSERT_EQ(a.size(), sources[which[k]].size());
      EXPECT_NEAR(std::accumulate(a.begin(), a.end(), 0.0), 1.0, 1e-4);
    }
  }
}

// A scorer that hands everything to another but has every step built anew.
class BuiltStepsOnly : public tavrin::Scorer {
public:
  explicit BuiltStepsOnly(std::shared_ptr<tavrin::Scorer> inner)
      : Scorer(inner->getName(), inner->getWeight()), inner_(std::move(inner)) {}
  void clear(std::shared_ptr<tavrin::ExpressionGraph> graph) override { inner_->clear(graph); }
  std::shared_ptr<tavrin::ScorerState> startState(std::shared_ptr<tavrin::ExpressionGraph> graph,
                                                  std::shared_ptr<tavrin::data::CorpusBatch> batch) override {
    return inner_->startState(graph, batch);
  }
  std::shared_ptr<tavrin::ScorerState> step(std::shared_ptr<tavrin::ExpressionGraph> graph,
                                            std::shared_ptr<tavrin::ScorerState> state,
                                            const std::vector<std::uint32_t>& hypIndices, const tavrin::Words& words,
                                            const std::vector<std::uint32_t>& batchIndices, int beamSize) override {
    return inner_->step(graph, state, hypIndices, words, batchIndices, beamSize);
  }
  std::shared_ptr<tavrin::data::Shortlist> getShortlist() override { return inner_->getShortlist(); }
  std::vector<float> getAlignment() override { return inner_->getAlignment(); }

private:
  std::shared_ptr<tavrin::Scorer> inner_;
};

// Steps that run again over new inputs give what steps built anew give, bit for bit: every
// hypothesis of the n-best lists, its scores and its alignment, for sentences alone and in
// batches whose sentences end at different steps, with and without shortlist.
TEST_P(Reference, KeptStepsGiveWhatBuiltStepsGive) {
  YAML::Node extra;
  extra["alignment"] = "soft";
  extra["n-best"] = true;
  for(bool shortlist : {false, true}) {
    auto e = engine(4, shortlist, extra);
    for(const auto& scorer : e->scorers)
      ASSERT_TRUE(scorer->stepsReplayable()) << "the demo models' recurrent decoders keep their steps";
    std::vector<std::shared_ptr<tavrin::Scorer>> built;
    for(const auto& scorer : e->scorers)
      built.push_back(std::make_shared<BuiltStepsOnly>(scorer));
    std::vector<std::vector<std::vector<std::uint32_t>>> batches;
    for(std::size_t i = 0; i < sources.size(); i += 5)
      batches.push_back({sources[i]});
    batches.push_back(std::vector<std::vector<std::uint32_t>>(sources.begin(), sources.begin() + 12));
    for(const auto& batch : batches) {
      const auto kept = e->translate(batch);
      const auto anew = tavrin::BeamSearch(e->options, built, e->vocab).search(e->graph, e->batchOf(batch));
      ASSERT_EQ(kept.size(), anew.size());
      for(std::size_t k = 0; k < kept.size(); ++k) {
        const auto a = kept[k]->nBestList(4);
        const auto b = anew[k]->nBestList(4);
        ASSERT_EQ(a.size(), b.size());
        for(std::size_t n = 0; n < a.size(); ++n) {
          const std::string what = "shortlist " + std::to_string(shortlist) + ", batch of "
                                   + std::to_string(batch.size()) + ", sentence " + std::to_string(k) + ", entry "
                                   + std::to_string(n);
          EXPECT_EQ(idsOf(std::get<0>(a[n])), idsOf(std::get<0>(b[n]))) << what;
          EXPECT_EQ(std::get<2>(a[n]), std::get<2>(b[n])) << what;
          EXPECT_EQ(std::get<1>(a[n])->getScorerScores(), std::get<1>(b[n])->getScorerScores()) << what;
          EXPECT_EQ(std::get<1>(a[n])->alignmentsAlongPath(), std::get<1>(b[n])->alignmentsAlongPath()) << what;
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Trained, Reference, ::testing::ValuesIn(kFiles),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
