/*
 * Each test builds an engine through the fixture at the beam size it needs, feeds it the source
 * sentences that SetUp read from reference.json, and compares the results with the numbers
 * recorded there. One test forces the recorded beam-1 output and checks the log-probability of
 * each step; the other two search freely, first one sentence at a time and then in batches. All of
 * them run once per entry of kFiles, so each storage form has to meet the same 1e-4 tolerance
 * against one set of values.
 */
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/tavrin/translator/engine_util.h"

// The micro recurrent s2s model, stored under the engine's names and under each legacy type's,
// decoded through scorers built from its directory, against the outputs and log-probabilities of
// the model pipeline's PyTorch implementation.

namespace {

using qn::test::Engine;
using qn::test::idsOf;

struct ModelFile {
  const char* name;
  const char* file;
  bool fromMemory;  // held in memory as the service holds model files
};

const ModelFile kFiles[] = {
    {"s2s_npz", "model.npz", false},
    {"tolvar_npz", "model.tolvar.npz", false},
    {"corlath_npz", "model.corlath.npz", false},
    {"tolvar_bin_in_memory", "model.tolvar.bin", true},
};

class S2SReference : public ::testing::TestWithParam<ModelFile> {
protected:
  void SetUp() override {
    tavrin::enableThrowOnAbort();
    ref = YAML::LoadFile(dir + "/reference.json");
    for(const auto& s : ref["sentences"])
      sources.push_back(idsOf(s["source_ids"]));
  }
  // Apart from the beam size, the search settings come from the reference file, so scores are
  // computed under the settings recorded with them. In the in-memory case the fixture's buffer
  // keeps the file image alive after this returns, and the next call replaces it:
  // SearchOutputsAlone lets its first engine go out of scope before it asks for the second.
  std::unique_ptr<Engine> engine(std::size_t beam) {
    YAML::Node o;
    o["models"].push_back(dir + "/" + GetParam().file);
    o["beam-size"] = beam;
    for(const char* key : {"normalize", "word-penalty", "max-length-factor", "allow-unk"})
      o[key] = ref["settings"][key];
    auto options = qn::test::modelDirOptions(dir, o);
    if(!GetParam().fromMemory)
      return std::make_unique<Engine>(options);
    buffer = std::make_unique<qn::test::AlignedFile>(dir + "/" + GetParam().file);
    return std::make_unique<Engine>(options, buffer.get());
  }
  // The ids must match exactly, the normalised score (third element of the tuple) within 1e-4.
  void expectHypothesis(const tavrin::Histories& histories, std::size_t k, const YAML::Node& expected,
                        const std::string& what) {
    const auto top = histories.at(k)->top();
    EXPECT_EQ(idsOf(std::get<0>(top)), idsOf(expected["ids"])) << what;
    EXPECT_NEAR(std::get<2>(top), expected["normalized_score"].as<float>(), 1e-4) << what;
  }

  const std::string dir = QN_MICRO_S2S_DIR;
  YAML::Node ref;
  std::vector<std::vector<std::uint32_t>> sources;
  std::unique_ptr<qn::test::AlignedFile> buffer;
};

TEST_P(S2SReference, TeacherForcedLogProbabilities) {
  auto e = engine(1);
  for(std::size_t i = 0; i < sources.size(); ++i) {
    const auto& s = ref["sentences"][i];
    // Forcing the recorded words keeps the prefix the same at each step, so one small difference
    // cannot send the decoder down another path and spoil the later comparisons.
    const auto steps = e->forcedSteps(sources[i], idsOf(s["beam1"]["ids"]));
    const auto expected = s["greedy_step_log_probs"];
    ASSERT_EQ(steps.size(), expected.size());
    for(std::size_t t = 0; t < steps.size(); ++t)
      EXPECT_NEAR(steps[t], expected[t].as<float>(), 1e-4) << "sentence " << i << " step " << t;
  }
  // In a batch, other sentences' padding changes nothing.
  for(const auto& b : ref["batched"]) {
    std::vector<std::vector<std::uint32_t>> members;
    for(const auto& i : b["sentences"])
      members.push_back(sources[i.as<std::size_t>()]);
    for(std::size_t k = 0; k < members.size(); ++k) {
      // k is the place in the batch, i the sentence's index in the reference: in a batch that
      // lists sentences 2 and 0, k = 1 forces the output of sentence 0. The expected values are
      // the batch's own record.
      const auto i = b["sentences"][k].as<std::size_t>();
      const auto steps = e->forcedSteps(members, k, idsOf(ref["sentences"][i]["beam1"]["ids"]));
      const auto expected = b["outputs"][k]["greedy_step_log_probs"];
      ASSERT_EQ(steps.size(), expected.size());
      for(std::size_t t = 0; t < steps.size(); ++t)
        EXPECT_NEAR(steps[t], expected[t].as<float>(), 1e-4) << "batched sentence " << i << " step " << t;
    }
  }
}

TEST_P(S2SReference, SearchOutputsAlone) {
  for(std::size_t beam : {1u, 4u}) {
    auto e = engine(beam);
    for(std::size_t i = 0; i < sources.size(); ++i)
      expectHypothesis(e->translate({sources[i]}), 0, ref["sentences"][i]["beam" + std::to_string(beam)],
                       "beam " + std::to_string(beam) + " sentence " + std::to_string(i));
  }
}

// Sentences of a batch finish at different steps: the search drops them, the decoder builds its
// recurrent layers again over the remaining ones, and every output stays as it was alone.
TEST_P(S2SReference, BeamFourInShrinkingBatches) {
  auto e = engine(4);
  for(const auto& b : ref["batched"]) {
    std::vector<std::vector<std::uint32_t>> members;
    for(const auto& i : b["sentences"])
      members.push_back(sources[i.as<std::size_t>()]);
    const auto histories = e->translate(members);
    ASSERT_EQ(histories.size(), members.size());
    for(std::size_t k = 0; k < members.size(); ++k)
      expectHypothesis(histories, k, b["outputs"][k]["beam4"],
                       "batched sentence " + std::to_string(b["sentences"][k].as<std::size_t>()));
  }
}

INSTANTIATE_TEST_SUITE_P(MicroS2S, S2SReference, ::testing::ValuesIn(kFiles),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
