/*
 * Checks the legacy model types from construction to the files on disk. legacyOptions gives a
 * small configuration that both types accept, and the tests change single options of it before
 * building a model. qn::test::fatalMessage turns a fatal check into its text, or into "(no fatal
 * check)" when the call finishes, so refusals and successes are compared as strings. The first
 * tests look only at constructors and rename tables; the later ones send weights through load,
 * save and mmap and compare the parameter names of the graph or the item names of the file. Files
 * go to the test's temporary directory, and model files are removed at the end of each test that
 * writes one.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tavrin/common/io.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/models/legacy.h"
#include "tavrin/models/model_factory.h"
#include "tavrin/models/s2s.h"
#include "tests/support/fatal.h"
#include "tests/tavrin/models/models_test_util.h"
#include "tests/tavrin/translator/engine_util.h"

// The two legacy model types: what they refuse, how they rename the items of their model files,
// and the files they write.

namespace {

using tavrin::Options;
using NameMap = std::map<std::string, std::string>;

// Returns options that construct without a refusal for either type, so that a test's own change is
// what decides the outcome. The cell follows the type because each one refuses the other's: tolvar
// takes "gru", corlath takes "gru-corlath". Any other type, such as the "s2s" of the
// memory-mapping test, gets "gru".
std::shared_ptr<Options> legacyOptions(const std::string& type) {
  const std::string cell = type == "corlath" ? "gru-corlath" : "gru";
  auto o = std::make_shared<Options>();
  o->set("type", type, "dim-emb", 4, "dim-rnn", 3, "dim-vocabs", std::vector<int>{10, 10}, "vocabs",
         std::vector<std::string>{"src.spm", "trg.spm"});
  // The decoder base depth has to be 2: tolvar refuses 1 as well as 3. The other depths stay at 1,
  // where neither type objects.
  o->set("enc-type", std::string("bidirectional"), "enc-cell", cell, "enc-depth", 1, "enc-cell-depth", 1, "dec-cell",
         cell, "dec-depth", 1, "dec-cell-base-depth", 2, "dec-cell-high-depth", 1);
  o->set("skip", false, "layer-normalization", false, "tied-embeddings", false, "tied-embeddings-src", false,
         "tied-embeddings-all", false, "inference", true);
  return o;
}

// One row of a refusal table: the changes made to legacyOptions, and the message expected from
// building the model. Rows that break two rules at once pin down which check comes first.
struct Check {
  std::vector<std::pair<std::string, std::string>> set;  // option, YAML value
  const char* message;
};

// Applies the row's changes, builds the model through the factory and returns the fatal message.
// The model itself is thrown away.
std::string constructionMessage(const std::string& type, const Check& c) {
  auto options = legacyOptions(type);
  for(const auto& [key, value] : c.set) {
    // The option's type is taken from the spelling of the value: "true" and "false" become bool, a
    // leading digit makes it an int, anything else stays a string. So "2" is stored as 2 and
    // "lstm" as text, but "-1" would stay a string because it starts with a sign.
    if(value == "true" || value == "false")
      options->set(key, value == "true");
    else if(std::isdigit(static_cast<unsigned char>(value[0])))
      options->set(key, std::stoi(value));
    else
      options->set(key, value);
  }
  return qn::test::fatalMessage([&] { tavrin::models::createModelFromOptions(options, tavrin::models::usage::raw); });
}

TEST(Tolvar, RefusesWhatTheLegacyNetworkCannotHoldInOrder) {
  const char* ok = "(no fatal check)";
  const char* encLayers = "--type tolvar does not support multiple encoder layers, use --type s2s";
  const char* stacked = "--type tolvar does not support stacked encoder cells, use --type s2s";
  const char* skip = "--type tolvar does not support skip connections, use --type s2s";
  const char* decLayers = "--type tolvar does not support multiple decoder layers, use --type s2s";
  const char* base = "--type tolvar does not support multiple decoder base cells, use --type s2s";
  const char* high = "--type tolvar does not support multiple decoder high cells, use --type s2s";
  const char* cells = "--type tolvar does not support other rnn cells than gru, use --type s2s";
  // Where a row breaks two rules, the message of the earlier check is expected: skip with
  // dec-depth 2 reports the skip connections, dec-depth 2 with base depth 3 reports the decoder
  // layers. The base depth must be exactly 2, while enc-depth and dec-cell-high-depth are only
  // bounded from above, so 0 passes for both.
  const Check cases[] = {
      {{}, ok},
      {{{"enc-depth", "2"}}, encLayers},
      {{{"skip", "true"}, {"enc-depth", "2"}}, encLayers},
      {{{"enc-cell-depth", "2"}, {"skip", "true"}}, stacked},
      {{{"skip", "true"}, {"dec-depth", "2"}}, skip},
      {{{"dec-depth", "2"}, {"dec-cell-base-depth", "3"}}, decLayers},
      {{{"dec-cell-base-depth", "1"}}, base},
      {{{"dec-cell-base-depth", "3"}, {"dec-cell-high-depth", "2"}}, base},
      {{{"dec-cell-high-depth", "0"}}, ok},
      {{{"dec-cell-high-depth", "2"}, {"enc-cell", "lstm"}}, high},
      {{{"enc-cell", "lstm"}, {"dec-cell", "lstm"}}, cells},
      {{{"dec-cell", "gru-corlath"}}, cells},
      {{{"enc-type", "alternating"}, {"layer-normalization", "true"}}, ok},
      {{{"enc-depth", "0"}}, ok},
  };
  for(const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(constructionMessage("tolvar", c), c.message);
  }
  // With no options set at all, the message names the first option the constructor asks for, which
  // is enc-depth, in line with the encoder layers being checked first.
  auto bare = std::make_shared<Options>();
  EXPECT_EQ(qn::test::fatalMessage([&] { tavrin::Tolvar(nullptr, bare); }),
            "Required option 'enc-depth' has not been set");
}

TEST(Corlath, RefusesWhatTheLegacyNetworkCannotHoldInOrder) {
  const char* ok = "(no fatal check)";
  const char* encType = "--type corlath does not support other encoder type than bidirectional, use --type s2s";
  const char* cells = "--type corlath does not support other rnn cells than gru-corlath, use --type s2s";
  const char* high = "--type corlath does not currently support --dec-cell-high-depth > 1, use --type s2s";
  // The order here is encoder type, then cells, then high depth: "alternating" together with a
  // "gru" encoder cell reports the encoder type. The last row shows that the deep encoder, deep
  // decoder, skip connections and stacked cells that tolvar refuses are accepted by corlath.
  const Check cases[] = {
      {{}, ok},
      {{{"enc-type", "alternating"}, {"enc-cell", "gru"}}, encType},
      {{{"enc-type", "bi-unidirectional"}}, encType},
      {{{"enc-cell", "gru"}, {"dec-cell-high-depth", "2"}}, cells},
      {{{"dec-cell", "gru"}}, cells},
      {{{"dec-cell-high-depth", "2"}}, high},
      {{{"enc-depth", "3"},
        {"dec-depth", "2"},
        {"skip", "true"},
        {"enc-cell-depth", "3"},
        {"dec-cell-base-depth", "4"}},
       ok},
  };
  for(const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(constructionMessage("corlath", c), c.message);
  }
  // The table is built before any check reads its options.
  auto bare = std::make_shared<Options>();
  // If the checks came first, the missing option would be enc-type. That enc-cell-depth is named
  // instead shows the depths being read for the table.
  EXPECT_EQ(qn::test::fatalMessage([&] { tavrin::Corlath(nullptr, bare); }),
            "Required option 'enc-cell-depth' has not been set");
}

// The two tables run in opposite directions: loadNameMap goes from legacy to engine names and
// depends on the options, saveNameMap goes from engine to legacy names and is static.
TEST(Tolvar, RenameTables) {
  auto options = legacyOptions("tolvar");
  tavrin::Tolvar model(nullptr, options);
  const NameMap load = model.loadNameMap();
  const NameMap save = tavrin::Tolvar::saveNameMap();
  // The tables differ by two entries, which fits the two names that loading maps to themselves,
  // decoder_cell1_gamma1 and decoder_cell1_gamma2. The first of them is looked up in the save
  // table below and must be absent.
  EXPECT_EQ(load.size(), 46u);
  EXPECT_EQ(save.size(), 44u);
  const NameMap samples = {{"decoder_U_nl", "decoder_cell2_U"},
                           {"decoder_Wcx", "decoder_cell2_Wx"},
                           {"ff_logit_ctx_b", "decoder_ff_logit_l1_b2"},
                           {"ff_logit_W", "decoder_ff_logit_l2_W"},
                           {"Wemb_dec", "decoder_Wemb"},
                           {"Wemb", "encoder_Wemb"},
                           {"encoder_r_bx", "encoder_bi_r_bx"},
                           {"ff_state_gamma", "decoder_ff_state_gamma"},
                           {"encoder_r_gamma2", "encoder_bi_r_gamma2"},
                           {"decoder_cell1_gamma1", "decoder_cell1_gamma1"},
                           {"decoder_cell1_gamma2", "decoder_cell1_gamma2"}};
  for(const auto& [legacy, engine] : samples)
    EXPECT_EQ(load.at(legacy), engine) << legacy;
  // Saving inverts loading, but for the names both schemes share.
  for(const auto& [engine, legacy] : save)
    EXPECT_EQ(load.at(legacy), engine) << legacy;
  EXPECT_EQ(save.count("decoder_cell1_gamma1"), 0u);
  // These two lines fix the direction of the save table: the engine name is the key, and the
  // legacy name must not be one.
  EXPECT_EQ(save.at("encoder_Wemb"), "Wemb");
  EXPECT_EQ(save.count("Wemb"), 0u);

  // With tied embeddings the engine's own name of the source embeddings is "Wemb".
  for(const char* tie : {"tied-embeddings-src", "tied-embeddings-all"}) {
    // Without tying, "Wemb" loads as "encoder_Wemb"; either tying option must turn the entry into
    // an identity, or the tied network would not find its embeddings.
    auto tied = legacyOptions("tolvar");
    tied->set(tie, true);
    EXPECT_EQ(tavrin::Tolvar(nullptr, tied).loadNameMap().at("Wemb"), "Wemb") << tie;
  }
}

TEST(Corlath, GeneratedNameTable) {
  tavrin::Corlath model(nullptr, legacyOptions("corlath"));
  const NameMap& names = model.getNameMap();
  EXPECT_EQ(names.size(), 92u);
  // The reverse table starts out empty. SaveAndLoadRoundTrip finds it as large as the forward one
  // once the model has been saved.
  EXPECT_TRUE(model.getReverseNameMap().empty());
  const NameMap samples = {
      {"ff_state_ln_s", "decoder_ff_state_ln_s"},  {"ff_logit_ctx_ln_b", "decoder_ff_logit_l1_ln_b2"},
      {"decoder_U_lns", "decoder_cell1_U_lns"},    {"decoder_Wx_lnb", "decoder_cell1_Wx_lnb"},
      {"encoder_r_Wx_lnb", "encoder_bi_r_Wx_lnb"}, {"decoder_bx_nl_lns", "decoder_cell2_bx_lns"}};
  for(const auto& [legacy, engine] : samples)
    EXPECT_EQ(names.at(legacy), engine) << legacy;
  // Names the generator must not produce: normalisation suffixes on embeddings, a suffix on a name
  // that already is a normalisation weight, and "_drt_" names, which need deeper cells than the
  // depths 1 and 2 set here.
  for(const char* absent : {"Wemb_lns", "Wemb_dec_lnb", "ff_state_W_lns", "ff_logit_prev_ln_s_lns",
                            "ff_logit_l1_gamma0", "encoder_gamma1", "decoder_U_drt_1", "encoder_U_drt_1"})
    EXPECT_EQ(names.count(absent), 0u) << absent;

  auto options = legacyOptions("corlath");
  options->set("enc-cell-depth", 3, "dec-cell-base-depth", 4);
  tavrin::Corlath deep(nullptr, options);
  const NameMap& more = deep.getNameMap();
  // Encoder depth 3 has two cells beyond the first, with 24 names each, and decoder base depth 4
  // has two beyond the usual two, with 12 names each: 92 + 48 + 24 = 164.
  EXPECT_EQ(more.size(), 92u + 2 * 24 + 2 * 12);
  // The number after "_drt_" counts extra cells, so it is shifted against the engine's cell
  // number: by one in the encoder (drt_1 is cell2) and by two in the decoder (nl_drt_1 is cell3),
  // where cell2 already belongs to the plain "_nl" names.
  const NameMap generated = {
      {"encoder_U_drt_1", "encoder_bi_cell2_U"},          {"encoder_r_bx_drt_1", "encoder_bi_r_cell2_bx"},
      {"encoder_b_drt_2", "encoder_bi_cell3_b"},          {"encoder_U_drt_1_lns", "encoder_bi_cell2_U_lns"},
      {"decoder_b_nl_drt_1", "decoder_cell3_b"},          {"decoder_b_nl_drt_2", "decoder_cell4_b"},
      {"decoder_Ux_nl_drt_2_lnb", "decoder_cell4_Ux_lnb"}};
  for(const auto& [legacy, engine] : generated)
    EXPECT_EQ(more.at(legacy), engine) << legacy;
  // Depths 3 and 4 both end at drt_2, so a third extra cell would mean the generator runs one too
  // far.
  EXPECT_EQ(more.count("encoder_U_drt_3"), 0u);
  EXPECT_EQ(more.count("decoder_U_nl_drt_3"), 0u);
  // Built once: later option changes leave it as it was.
  options->set("enc-cell-depth", 1);
  EXPECT_EQ(deep.getNameMap().size(), more.size());
}

// Makes a float32 item of shape {1, n} whose bytes are a copy of the values, 4 n bytes in all.
tavrin::io::Item floatItem(const std::string& name, std::vector<float> values) {
  tavrin::io::Item item;
  item.name = name;
  item.shape = tavrin::Shape({1, static_cast<int>(values.size())});
  item.type = tavrin::ElementType::float32;
  item.bytes.assign(reinterpret_cast<const char*>(values.data()),
                    reinterpret_cast<const char*>(values.data()) + values.size() * sizeof(float));
  return item;
}

std::set<std::string> paramNames(const std::shared_ptr<tavrin::ExpressionGraph>& graph) {
  std::set<std::string> names;
  for(const auto& p : graph->params()->getParams())
    names.insert(p->name());
  return names;
}

TEST(LegacyModels, LoadRenamesAndDropsTheBookkeepingItems) {
  struct Case {
    const char* type;
    bool tied;
    std::set<std::string> params;
  };
  // The expected names show three outcomes. "Wemb" keeps its name only for tied tolvar; corlath
  // renames it even when tied. "decoder_Wx_lnb" is renamed by corlath alone, as tolvar's table
  // does not hold it. "unknown" is in neither table and passes through unchanged.
  const Case cases[] = {
      {"tolvar", false, {"encoder_Wemb", "decoder_cell1_gamma1", "decoder_Wx_lnb", "decoder_cell2_Ux", "unknown"}},
      {"tolvar", true, {"Wemb", "decoder_cell1_gamma1", "decoder_Wx_lnb", "decoder_cell2_Ux", "unknown"}},
      {"corlath",
       true,
       {"encoder_Wemb", "decoder_cell1_gamma1", "decoder_cell1_Wx_lnb", "decoder_cell2_Ux", "unknown"}},
  };
  for(const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << (c.tied ? " tied" : ""));
    auto options = legacyOptions(c.type);
    options->set("tied-embeddings-all", c.tied);
    auto model = std::dynamic_pointer_cast<tavrin::EncoderDecoder>(
        tavrin::models::createModelFromOptions(options, tavrin::models::usage::raw));
    // Of these eight items five become parameters; uidx, decoder_c_tt and history_errs must be
    // dropped, as must the configuration appended next.
    std::vector<tavrin::io::Item> items = {floatItem("uidx", {7}),           floatItem("Wemb", {1, 2}),
                                           floatItem("decoder_c_tt", {0}),   floatItem("decoder_cell1_gamma1", {1}),
                                           floatItem("decoder_Wx_lnb", {3}), floatItem("history_errs", {1, 2, 3}),
                                           floatItem("decoder_Ux_nl", {4}),  floatItem("unknown", {5})};
    tavrin::io::appendTextItem("type: tolvar\n", "special:model.yml", items);
    // Kept to show that load leaves the caller's items under their legacy names, so the renaming
    // must not happen in place.
    const auto before = items;
    auto graph = qn::test::modelGraph();
    model->load(graph, items, /*markReloaded=*/false);
    EXPECT_EQ(paramNames(graph), c.params);
    ASSERT_EQ(items.size(), before.size());
    for(std::size_t i = 0; i < items.size(); ++i)
      EXPECT_EQ(items[i].name, before[i].name);
    // Always marked as reloaded, whatever the caller asked: a weight the file lacks is an error.
    EXPECT_EQ(qn::test::fatalMessage([&] {
                // A search with rfind limited to position 0 is a prefix test: it gives 0 when the
                // message starts with the text and npos otherwise, so the rest of the message is
                // left open.
                graph->param("decoder_missing", {1, 1}, tavrin::inits::fromValue(0));
              }).rfind("Graph was reloaded and parameter 'decoder_missing'", 0),
              0u);
  }
}

// Reads a whole file. One that cannot be opened gives an empty string, so the comparison in the
// test fails instead of the read throwing.
std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Save writes the legacy names, a placeholder the legacy loaders expect, and the configuration;
// loading the file gives back the same parameters without the placeholder.
TEST(LegacyModels, SaveAndLoadRoundTrip) {
  const std::string dir = ::testing::TempDir();
  for(const std::string type : {"tolvar", "corlath"}) {
    SCOPED_TRACE(type);
    auto options = legacyOptions(type);
    auto model = std::dynamic_pointer_cast<tavrin::EncoderDecoder>(
        tavrin::models::createModelFromOptions(options, tavrin::models::usage::raw));
    auto graph = qn::test::modelGraph();
    // Nothing is loaded here: building the start state and one step creates the parameters, and
    // forward() gives them the values that are compared after the round trip.
    auto start = model->startState(graph, qn::test::batchOf({{1, 2, 0}}));
    model->step(graph, start, {}, {}, {0}, 1);
    graph->forward();
    std::map<std::string, std::vector<float>> values;
    for(const auto& p : graph->params()->getParams())
      values[p->name()] = qn::test::valuesOf(p);

    const std::string file = dir + "qn_legacy_" + type + ".npz";
    // Saving twice to the same path shows that the first save leaves the graph and the rename
    // tables fit for another one.
    for(int round = 0; round < 2; ++round) {
      model->save(graph, file, false);
      auto items = tavrin::io::loadItems(file);
      std::set<std::string> names;
      std::string config;
      for(const auto& item : items) {
        names.insert(item.name);
        if(item.name == "decoder_c_tt") {
          // The placeholder has no elements: it is there for its name only.
          EXPECT_EQ(item.shape, tavrin::Shape({1, 0}));
          EXPECT_EQ(item.type, tavrin::ElementType::float32);
        }
        if(item.name == "special:model.yml")
          config.assign(item.data(), item.size());
      }
      EXPECT_EQ(names.count("decoder_c_tt"), 1u);
      for(const char* legacy : {"Wemb", "Wemb_dec", "encoder_r_Ux", "decoder_Wc", "ff_logit_ctx_W", "ff_state_b"})
        EXPECT_EQ(names.count(legacy), 1u) << legacy;
      for(const char* engine : {"encoder_Wemb", "decoder_cell2_W", "decoder_ff_logit_l1_W2"})
        EXPECT_EQ(names.count(engine), 0u) << engine;
      // The newline is part of the search, so a longer value that merely begins with the type's
      // name does not match.
      EXPECT_NE(config.find("type: " + type + "\n"), std::string::npos) << config;
    }
    // The cast gives null for tolvar, which skips the check. Equal sizes mean that no two legacy
    // names lead to the same engine name, since those would collapse into one key of the reverse
    // table.
    if(auto corlath = std::dynamic_pointer_cast<tavrin::Corlath>(model))
      EXPECT_EQ(corlath->getReverseNameMap().size(), corlath->getNameMap().size());

    auto reloaded = qn::test::modelGraph();
    model->load(reloaded, file, true);
    reloaded->forward();
    std::map<std::string, std::vector<float>> back;
    for(const auto& p : reloaded->params()->getParams())
      back[p->name()] = qn::test::valuesOf(p);
    // Names and values must match exactly, without a tolerance: the floats are stored and read
    // back, not recomputed.
    EXPECT_EQ(back, values);
    // The last argument of save was false, so no translator configuration may appear beside the
    // model. ConfigurationFilesBesideTheModel passes true and expects it.
    EXPECT_FALSE(std::ifstream(file + ".tolvar.yml").good());
    std::remove(file.c_str());
  }
}

// A normalised corlath model: every weight but the attention's, which both schemes name alike,
// is written under a legacy name of the table, and reads back the same.
TEST(LegacyModels, NormalisedCorlathModelUsesLegacyNamesThroughout) {
  auto options = legacyOptions("corlath");
  options->set("layer-normalization", true);
  auto model = std::dynamic_pointer_cast<tavrin::Corlath>(
      tavrin::models::createModelFromOptions(options, tavrin::models::usage::raw));
  ASSERT_TRUE(model);
  auto graph = qn::test::modelGraph();
  auto start = model->startState(graph, qn::test::batchOf({{1, 2, 0}}));
  model->step(graph, start, {}, {}, {0}, 1);
  graph->forward();
  const std::string file = ::testing::TempDir() + "qn_legacy_corlath_ln.npz";
  model->save(graph, file, false);
  const auto& names = model->getNameMap();
  std::size_t normalisation = 0;
  for(const auto& item : tavrin::io::loadItems(file)) {
    const std::string& name = item.name;
    if(name == "decoder_c_tt" || name == "special:model.yml" || name.rfind("decoder_W_comb_att", 0) == 0
       || name.rfind("decoder_Wc_att", 0) == 0 || name == "decoder_U_att" || name == "decoder_b_att"
       || name == "decoder_ff_logit_l2_Wt")  // a new output layer's own weight; legacy files hold ff_logit_W
      continue;
    // The keys of this table are legacy names, so a weight that was written under a differing
    // engine name is caught here.
    EXPECT_EQ(names.count(name), 1u) << name;
    normalisation += name.find("_ln") != std::string::npos;
  }
  // A lower bound on the weights with "_ln" in their names. Without it the loop would also pass
  // for a model in which layer normalisation had not taken effect.
  EXPECT_GE(normalisation, 30u);
  // A model object serves one graph: the reloaded one gets its own.
  auto fresh = tavrin::models::createModelFromOptions(options, tavrin::models::usage::raw);
  auto other = std::dynamic_pointer_cast<tavrin::EncoderDecoder>(fresh);
  auto reloaded = qn::test::modelGraph();
  other->load(reloaded, file, true);
  auto again = other->startState(reloaded, qn::test::batchOf({{1, 2, 0}}));
  // Loading marks the graph as reloaded, so building the network stops at the first weight the
  // file did not supply. Getting through a start state and a step therefore shows that every
  // weight they use was found under its engine name.
  EXPECT_EQ(qn::test::fatalMessage([&] {
              other->step(reloaded, again, {}, {}, {0}, 1);
              reloaded->forward();
            }),
            "(no fatal check)");
  std::remove(file.c_str());
}

TEST(LegacyModels, ConfigurationFilesBesideTheModel) {
  const std::string dir = ::testing::TempDir() + "qn_legacy_config/";
  std::system(("mkdir -p '" + dir + "'").c_str());
  struct Case {
    const char* type;
    bool relative;
    float normalize;
    std::string expected;
  };
  const std::string file = dir + "model.npz";
  // For tolvar, normalize is written as true only for a positive value: 0.6 gives true, 0 and -1
  // give false. The corlath row expects fixed settings where the options say otherwise: beam size
  // 5 although 6 is set, normalize true although it is 0, and full paths although relative ones
  // are asked for. The device list does come from the options.
  const Case cases[] = {
      {"tolvar", false, 0.6f,
       "relative-paths: false\nsource-vocab: " + dir + "src.spm\ntarget-vocab: " + dir
           + "trg.spm\nscorers:\n  F0:\n    path: " + file
           + "\n    type: Corlath\nweights:\n  F0: 1\nnormalize: true\nbeam-size: 6"},
      {"tolvar", true, 0.0f,
       "relative-paths: true\nsource-vocab: src.spm\ntarget-vocab: trg.spm\nscorers:\n  F0:\n    path: model.npz\n"
       "    type: Corlath\nweights:\n  F0: 1\nnormalize: false\nbeam-size: 6"},
      {"tolvar", false, -1.0f,
       "relative-paths: false\nsource-vocab: " + dir + "src.spm\ntarget-vocab: " + dir
           + "trg.spm\nscorers:\n  F0:\n    path: " + file
           + "\n    type: Corlath\nweights:\n  F0: 1\nnormalize: false\nbeam-size: 6"},
      {"corlath", true, 0.0f,
       "cpu-threads: 16\ngpu-threads: 0\nmaxi-batch: 1\nmini-batch: 1\nsource-vocab: " + dir
           + "src.spm\ntarget-vocab: " + dir
           + "trg.spm\ndevices:\n  - 0\n  - 3\nnormalize: true\nbeam-size: 5\nrelative-paths: false\nscorers:\n"
             "  F0:\n    path: "
           + file + "\n    type: corlath2\nweights:\n  F0: 1"},
  };
  for(const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " relative " << c.relative << " normalize " << c.normalize);
    auto options = legacyOptions(c.type);
    options->set("vocabs", std::vector<std::string>{dir + "src.spm", dir + "trg.spm"}, "relative-paths", c.relative,
                 "normalize", c.normalize, "beam-size", std::size_t{6}, "word-penalty", 0.0f, "valid-mini-batch",
                 std::size_t{1}, "devices", std::vector<std::uint64_t>{0, 3});
    auto model = std::dynamic_pointer_cast<tavrin::EncoderDecoder>(
        tavrin::models::createModelFromOptions(options, tavrin::models::usage::raw));
    auto graph = qn::test::modelGraph();
    model->startState(graph, qn::test::batchOf({{1, 0}}));
    graph->forward();
    model->save(graph, file, true);
    // The whole text is compared, so the order of the keys and the absence of a final newline
    // count as well. The .decoder.yml file carries the beam size of the options, 6, for corlath
    // too.
    EXPECT_EQ(fileText(file + ".tolvar.yml"), c.expected);
    EXPECT_NE(fileText(file + ".decoder.yml").find("beam-size: 6"), std::string::npos);
    // Removed after each case, so that the next one cannot pass on a file left by the one before.
    std::remove((file + ".tolvar.yml").c_str());
    std::remove((file + ".decoder.yml").c_str());
  }
  // A single vocabulary is accepted by the constructor; the refusal comes from save when it is
  // asked to write the configuration, which names both a source and a target vocabulary.
  auto one = legacyOptions("tolvar");
  one->set("vocabs", std::vector<std::string>{"src.spm"}, "relative-paths", false);
  tavrin::Tolvar model(nullptr, one);
  auto graph = qn::test::modelGraph();
  EXPECT_EQ(qn::test::fatalMessage([&] { model.save(graph, file, true); }),
            "--type tolvar needs a source and a target vocabulary in 'vocabs' (it has 1)");
  std::remove(file.c_str());
}

// A legacy model in the binary format held in memory: mapped in place under the engine's names;
// the generic model does not know the legacy names and stops at the first weight it misses.
TEST(LegacyModels, MemoryMappedModelIsRenamed) {
  // Declared outside the loop because the graphs use the mapped bytes in place: the image has to
  // outlive every graph made from it.
  qn::test::AlignedFile image(std::string(QN_MICRO_S2S_DIR) + "/model.tolvar.bin");
  for(const char* type : {"tolvar", "s2s"}) {
    SCOPED_TRACE(type);
    auto options = legacyOptions(type);
    // The sizes must be those of the model in the image, so they replace the tiny ones of
    // legacyOptions.
    options->set("dim-emb", 32, "dim-rnn", 32, "dim-vocabs", std::vector<int>{256, 256});
    auto model = std::dynamic_pointer_cast<tavrin::EncoderDecoder>(
        tavrin::models::createModelFromOptions(options, tavrin::models::usage::raw));
    auto graph = qn::test::modelGraph();
    model->mmap(graph, image.data(), image.size(), true);
    const auto names = paramNames(graph);
    const bool legacy = std::string(type) == "tolvar";
    // The same bytes show up under engine names for tolvar and under the file's own names for s2s,
    // so each expected count flips with the type.
    EXPECT_EQ(names.count("encoder_Wemb"), legacy ? 1u : 0u);
    EXPECT_EQ(names.count("decoder_cell2_Wx"), legacy ? 1u : 0u);
    EXPECT_EQ(names.count("decoder_Wcx"), legacy ? 0u : 1u);
    // The graph was mapped as reloaded, so a missing weight is fatal rather than freshly
    // initialised. The s2s model asks for encoder_Wemb first, while the file holds it as "Wemb".
    const std::string message = qn::test::fatalMessage([&] {
      auto start = model->startState(graph, qn::test::batchOf({{3, 4, 0}}));
      model->step(graph, start, {}, {}, {0}, 1);
      graph->forward();
    });
    EXPECT_EQ(message, legacy ? "(no fatal check)"
                              : "Graph was reloaded and parameter 'encoder_Wemb' with type float32 (specified: "
                                "false) is newly created");
  }
}

}  // namespace
