// Our own model files through the engine's readers: every item's name, shape and type against what
// the stored configuration says the model has, and the 8-bit embedding against the float one.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tavrin/common/io.h"
#include "tavrin/common/logging.h"

namespace {

using tavrin::ElementType;
using tavrin::Shape;
using tavrin::io::Item;

struct ModelDir {
  const char* name;
  const char* path;  // relative to the source tree
  bool hasFloat;     // the float model is shipped beside the 8-bit one
};

void PrintTo(const ModelDir& m, std::ostream* os) {
  *os << m.name;
}

const ModelDir kModels[] = {
    {"micro", "tests/fixtures/models/micro", true},
    {"tiny", "models/en-de-tiny", true},
    {"deEnTiny", "models/de-en-tiny", false},
    {"enEsTiny", "models/en-es-tiny", false},
};
// Picks the entries with hasFloat by their position. The float test loads model.npz without
// looking at the flag, so reordering kModels means changing these indices too.
const ModelDir kFloatModels[] = {kModels[0], kModels[1]};

std::string fullPath(const ModelDir& m, const std::string& file) {
  return std::string(QN_SOURCE_DIR) + "/" + m.path + "/" + file;
}

// Parameter names and shapes of a transformer with tied embeddings and an SSRU decoder.
std::map<std::string, Shape> expectedParameters(const YAML::Node& cfg) {
  const int d = cfg["dim-emb"].as<int>();
  const int v = cfg["dim-vocabs"][0].as<int>();
  const int f = cfg["transformer-dim-ffn"].as<int>();
  // One matrix serves as source, target and output embedding, so only the first vocabulary size is
  // read and the output layer adds nothing but its bias.
  std::map<std::string, Shape> out{{"Wemb", {v, d}}, {"decoder_ff_logit_out_b", {1, v}}};
  // Adds ten entries per prefix: "encoder_l1_self" gives encoder_l1_self_Wq, encoder_l1_self_bq
  // and so on for k, v and o, then the scale and bias of the layer normalisation.
  auto attention = [&](const std::string& p) {
    for(const char* w : {"q", "k", "v", "o"}) {
      out[p + "_W" + w] = {d, d};
      out[p + "_b" + w] = {1, d};
    }
    out[p + "_Wo_ln_scale"] = {1, d};
    out[p + "_Wo_ln_bias"] = {1, d};
  };
  // The prefix passed in already ends in "_ffn", so the doubled part in
  // encoder_l1_ffn_ffn_ln_scale is intended.
  auto ffn = [&](const std::string& p) {
    out[p + "_W1"] = {d, f};
    out[p + "_b1"] = {1, f};
    out[p + "_W2"] = {f, d};
    out[p + "_b2"] = {1, d};
    out[p + "_ffn_ln_scale"] = {1, d};
    out[p + "_ffn_ln_bias"] = {1, d};
  };
  for(int i = 1; i <= cfg["enc-depth"].as<int>(); ++i) {
    attention("encoder_l" + std::to_string(i) + "_self");
    ffn("encoder_l" + std::to_string(i) + "_ffn");
  }
  for(int i = 1; i <= cfg["dec-depth"].as<int>(); ++i) {
    const std::string r = "decoder_l" + std::to_string(i) + "_rnn";
    out[r + "_W"] = {d, d};
    out[r + "_Wf"] = {d, d};
    out[r + "_bf"] = {1, d};
    out[r + "_ffn_ln_scale"] = {1, d};
    out[r + "_ffn_ln_bias"] = {1, d};
    attention("decoder_l" + std::to_string(i) + "_context");
    ffn("decoder_l" + std::to_string(i) + "_ffn");
  }
  return out;
}

// Besides Wemb, a weight is a name with at most one character after its last "_W":
// decoder_l1_rnn_W ends there and encoder_l1_self_Wq has one more. encoder_l1_self_Wo_ln_scale
// does not count, since its "_W" lies further from the end.
bool isWeight(const std::string& name) {
  return name == "Wemb" || name.rfind("_W") == name.size() - 2 || name.rfind("_W") == name.size() - 3;
}

// Copies the raw bytes without converting them, so the item has to be float32. In the 8-bit file
// that holds for the multipliers and for the embedding, which the reader widens.
std::vector<float> floats(const Item& item) {
  std::vector<float> out(item.shape.elements());
  EXPECT_GE(item.available(), out.size() * sizeof(float)) << item.name;
  std::memcpy(out.data(), item.data(), out.size() * sizeof(float));
  return out;
}

// The result points into `items`, which must outlive it; null when no item has the name.
const Item* find(const std::vector<Item>& items, const std::string& name) {
  auto it = std::find_if(items.begin(), items.end(), [&](const Item& i) { return i.name == name; });
  return it == items.end() ? nullptr : &*it;
}

class ModelFilesTest : public ::testing::TestWithParam<ModelDir> {
protected:
  void SetUp() override { tavrin::enableThrowOnAbort(); }
};

TEST_P(ModelFilesTest, ItemsMatchTheStoredConfiguration) {
  const ModelDir& m = GetParam();
  const auto bin = tavrin::io::loadItems(fullPath(m, "model.ridgemul8.bin"));
  YAML::Node binConfig;
  tavrin::io::getYamlFromModel(binConfig, "special:model.yml", bin);
  ASSERT_TRUE(binConfig.IsMap());
  EXPECT_EQ(binConfig["type"].as<std::string>(), "transformer");
  EXPECT_EQ(binConfig["transformer-decoder-autoreg"].as<std::string>(), "rnn");
  EXPECT_EQ(binConfig["dec-cell"].as<std::string>(), "ssru");
  const auto expected = expectedParameters(binConfig);

  if(m.hasFloat) {
    const auto npz = tavrin::io::loadItems(fullPath(m, "model.npz"));
    YAML::Node npzConfig;
    tavrin::io::getYamlFromModel(npzConfig, "special:model.yml", npz);
    EXPECT_EQ(YAML::Dump(npzConfig), YAML::Dump(binConfig));
    // Collected into a map so that one comparison finds missing, extra and wrongly shaped
    // parameters.
    std::map<std::string, Shape> npzShapes;
    for(const Item& item : npz) {
      if(item.name == "special:model.yml")
        continue;
      EXPECT_EQ(item.type, ElementType::float32) << item.name;
      EXPECT_EQ(item.available(), item.size()) << item.name;
      npzShapes[item.name] = item.shape;
    }
    EXPECT_EQ(npzShapes, expected);
  }

  std::size_t alphas = 0;
  for(const Item& item : bin) {
    if(item.name == "special:model.yml")
      continue;
    // The suffix has 11 characters. Asking for a longer name leaves a weight name that is not
    // empty and keeps the subtraction from wrapping below zero.
    if(item.name.size() > 11 && item.name.compare(item.name.size() - 11, 11, "_QuantMultA") == 0) {
      const std::string weight = item.name.substr(0, item.name.size() - 11);
      EXPECT_TRUE(expected.count(weight) && isWeight(weight)) << item.name;
      EXPECT_EQ(item.type, ElementType::float32);
      EXPECT_EQ(item.shape, Shape({1}));
      const float alpha = floats(item)[0];
      EXPECT_TRUE(std::isfinite(alpha) && alpha > 0) << item.name;
      ++alphas;
      continue;
    }
    // Ends the test at an unknown name, before at() would throw for it.
    ASSERT_TRUE(expected.count(item.name)) << item.name;
    EXPECT_EQ(item.shape, expected.at(item.name)) << item.name;
    // the reader widens the embedding and prepares every other weight for this processor
    const ElementType want =
        item.name == "Wemb" || !isWeight(item.name) ? ElementType::float32 : ElementType::ridgemul8;
    EXPECT_EQ(item.type, want) << item.name;
  }
  // Each multiplier was matched to a known weight above, so as long as no item name occurs twice,
  // equal counts mean that no weight lacks one. One encoder and one decoder layer give 15: the
  // embedding, 4 + 2 in the encoder and 2 + 4 + 2 in the decoder.
  std::size_t weights = 0;
  for(const auto& e : expected)
    weights += isWeight(e.first);
  EXPECT_EQ(alphas, weights);
}

using FloatModelFilesTest = ModelFilesTest;

TEST_P(FloatModelFilesTest, EightBitEmbeddingIsTheFloatOneQuantised) {
  const ModelDir& m = GetParam();
  const auto npz = tavrin::io::loadItems(fullPath(m, "model.npz"));
  const auto bin = tavrin::io::loadItems(fullPath(m, "model.ridgemul8.bin"));
  const Item* f = find(npz, "Wemb");
  const Item* q = find(bin, "Wemb");
  ASSERT_TRUE(f && q);
  ASSERT_EQ(f->shape, q->shape);
  const auto a = floats(*f), b = floats(*q);
  float largest = 0;
  for(float x : a)
    largest = std::max(largest, std::fabs(x));
  // The largest absolute value maps to 127, so neighbouring 8-bit values lie one step apart and
  // rounding to the nearest is off by half a step at most. A largest value of 1.27 gives a step of
  // 0.01 and a bound of 0.005; the factor 1.001 below leaves room for float rounding.
  const float step = largest / 127.0f;
  double worst = 0;
  for(std::size_t i = 0; i < a.size(); ++i)
    worst = std::max(worst, static_cast<double>(std::fabs(a[i] - b[i])));
  // half a quantisation step, in the same row-major order
  EXPECT_LE(worst, 0.5 * step * 1.001) << m.name;
  // No difference at all would mean that the embedding had not been quantised.
  EXPECT_GT(worst, 0.0);
}

std::string modelName(const ::testing::TestParamInfo<ModelDir>& info) {
  return info.param.name;
}
INSTANTIATE_TEST_SUITE_P(OurModels, ModelFilesTest, ::testing::ValuesIn(kModels), modelName);
// The alias gives the float comparison a suite name of its own, so it runs only for the models in
// kFloatModels.
INSTANTIATE_TEST_SUITE_P(OurModels, FloatModelFilesTest, ::testing::ValuesIn(kFloatModels), modelName);

}  // namespace
