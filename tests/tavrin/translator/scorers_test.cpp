/*
 * Tests how scorers are made from model items, files and memory images: the names and weights they
 * get, which stored settings take effect, which models are refused, and where their parameters
 * live. Most cases take the micro model's items, change the stored configuration through
 * microItems, and hand them with baseOptions to one of the factories. Refusals are compared as
 * text from fatalMessage, where "(no fatal check)" stands for success, so one comparison serves
 * accepted and refused cases alike. The last test goes further and decodes with whole engines, to
 * show that sharing weights leaves the results unchanged.
 */
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tavrin/common/io.h"
#include "tavrin/common/options.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/graph/parameters.h"
#include "tavrin/translator/scorers.h"
#include "tests/support/fatal.h"
#include "tests/tavrin/io/io_test_util.h"
#include "tests/tavrin/tensors/tensor_test_util.h"
#include "tests/tavrin/translator/engine_util.h"

namespace {

using qn::test::fatalMessage;
using tavrin::io::Item;

const std::string kMicro = QN_MICRO_MODEL_DIR;

// The micro model's items with its stored configuration changed by `edit` (null: removed).
std::vector<Item> microItems(const std::function<void(YAML::Node&)>& edit) {
  auto items = tavrin::io::loadItems(kMicro + "/model.npz");
  for(auto it = items.begin(); it != items.end(); ++it)
    if(it->name == "special:model.yml") {
      // erase invalidates the iterator, so the loop has to end right after it.
      if(!edit) {
        items.erase(it);
        break;
      }
      // Going through c_str() ends the text at its first null byte, so a stored terminator does
      // not reach the YAML parser.
      YAML::Node config = YAML::Load(std::string(it->bytes.data(), it->bytes.size()).c_str());
      edit(config);
      YAML::Emitter out;
      out << config;
      // The terminator is part of the stored item and has to be counted in both the bytes and the
      // shape: a configuration of 99 characters gives 100 bytes and the shape {1, 100}.
      const std::string text = std::string(out.c_str()) + '\0';
      it->bytes.assign(text.begin(), text.end());
      it->shape = tavrin::Shape({1, static_cast<int>(text.size())});
      break;
    }
  return items;
}

// The value is parsed as YAML, so "[1, 2]" would become a list and not a string. The lambda holds
// copies of both arguments, because the case tables keep it after the call has ended.
std::function<void(YAML::Node&)> setKey(const std::string& key, const std::string& value) {
  return [=](YAML::Node& c) { c[key] = YAML::Load(value); };
}
// Not the same as a null edit: the configuration is still parsed and written out again, where null
// removes it.
const std::function<void(YAML::Node&)> kKeep = [](YAML::Node&) {};

// Entries of `extra` are written over the defaults, so a "models" list in it replaces the single
// micro model and does not add to it. `without` is taken out of the finished tree, after
// modelDirOptions has run, and the result goes into new options that do not hold the key.
std::shared_ptr<tavrin::Options> baseOptions(YAML::Node extra = YAML::Node(), const char* without = nullptr) {
  YAML::Node o;
  o["models"].push_back(kMicro + "/model.npz");
  o["gemm-precision"] = "float32";
  for(const auto& e : extra)
    o[e.first.as<std::string>()] = e.second;
  auto options = qn::test::modelDirOptions(kMicro, o);
  if(!without)
    return options;
  YAML::Node tree = options->cloneTree();
  tree.remove(without);
  auto reduced = std::make_shared<tavrin::Options>();
  reduced->merge(tree, true);
  return reduced;
}

struct Scorers : ::testing::Test {
  Scorers() { tavrin::enableThrowOnAbort(); }
  qn::test::TempDir dir;
};

TEST_F(Scorers, NamesAndWeights) {
  const auto two = std::vector<std::vector<Item>>{microItems(kKeep), microItems(kKeep)};
  struct Case {
    const char* weights;  // YAML, or null for absent
    std::vector<float> expected;
    const char* message;
  };
  // An absent list and an empty one both give each model the weight 1; any other list needs one
  // weight per model.
  const Case cases[] = {{nullptr, {1.0f, 1.0f}, "(no fatal check)"},
                        {"[]", {1.0f, 1.0f}, "(no fatal check)"},
                        {"[0.25, 0.75]", {0.25f, 0.75f}, "(no fatal check)"},
                        {"[0.5]", {}, "Option 'weights' gives 1 weights for 2 models"}};
  for(const auto& c : cases) {
    YAML::Node extra;
    if(c.weights)
      extra["weights"] = YAML::Load(c.weights);
    auto options = baseOptions(extra);
    std::vector<std::shared_ptr<tavrin::Scorer>> scorers;
    EXPECT_EQ(fatalMessage([&] { scorers = tavrin::createScorers(options, two); }), c.message);
    // An empty expectation marks the refused case, in which `scorers` was never assigned and must
    // not be indexed.
    if(c.expected.empty())
      continue;
    ASSERT_EQ(scorers.size(), 2u);
    EXPECT_EQ(scorers[0]->getName(), "F0");
    EXPECT_EQ(scorers[1]->getName(), "F1");
    EXPECT_EQ(scorers[0]->getWeight(), c.expected[0]);
    EXPECT_EQ(scorers[1]->getWeight(), c.expected[1]);
  }
}

TEST_F(Scorers, DirectionsOfAnEnsemble) {
  const std::string refused = "Left-to-right and right-to-left models cannot be used together in ensembles";
  const auto absent = [](YAML::Node& c) { c.remove("right-left"); };
  struct Case {
    std::function<void(YAML::Node&)> first, second;
    const char* message;
  };
  // The order of the models matters when one lacks the key: after a right-to-left first model the
  // gap is accepted, but a first model without the key is refused beside a right-to-left second
  // one.
  const Case cases[] = {{setKey("right-left", "true"), setKey("right-left", "false"), refused.c_str()},
                        {setKey("right-left", "true"), setKey("right-left", "true"), "(no fatal check)"},
                        {setKey("right-left", "true"), absent, "(no fatal check)"},
                        {absent, setKey("right-left", "true"), refused.c_str()}};
  for(const auto& c : cases) {
    tavrin::io::saveItems(dir / "a.bin", microItems(c.first));
    tavrin::io::saveItems(dir / "b.bin", microItems(c.second));
    YAML::Node extra;
    extra["models"].push_back(dir / "a.bin");
    extra["models"].push_back(dir / "b.bin");
    // The caller's options lack the key too, or every model's options would hold its default.
    EXPECT_EQ(fatalMessage([&] { tavrin::createScorersFromModelFiles(baseOptions(extra, "right-left")); }), c.message);
    // Models from memory are not checked.
    qn::test::AlignedFile a(dir / "a.bin"), b(dir / "b.bin");
    EXPECT_EQ(fatalMessage([&] {
                tavrin::createScorersFromMemory(baseOptions(extra), {{a.data(), a.size()}, {b.data(), b.size()}});
              }),
              "(no fatal check)");
  }
  // A single model is never checked.
  EXPECT_EQ(fatalMessage([&] { tavrin::createScorers(baseOptions(), {microItems(setKey("right-left", "true"))}); }),
            "(no fatal check)");
}

TEST_F(Scorers, StoredConfigurationSetsModelFeaturesOnly) {
  struct Case {
    const char* name;
    std::function<void(YAML::Node&)> edit;
    bool ignoreConfig;
    std::vector<std::string> logged, notLogged;
    std::string message = "(no fatal check)";
  };
  // Neither key describes the model. The stored 9 differs from the caller's beam size of 4, so the
  // check at the end of the loop would notice if it leaked into the caller's options.
  const auto overreach = [](YAML::Node& c) {
    c["beam-size"] = 9;
    c["shortlist"].push_back("/elsewhere/lex.bin");
  };
  const Case cases[] = {
      {"stored",
       kKeep,
       false,
       {"Loaded model config", "Loading scorer of type transformer as feature F0"},
       {"Ignoring"}},
      // The options keep their own (default) type.
      {"none",
       nullptr,
       false,
       {"No model settings found in model file", "Loading scorer of type tolvar as feature F0"},
       {"Loaded model config"}},
      {"ignored",
       kKeep,
       true,
       {"Loading scorer of type tolvar as feature F0"},
       {"Loaded model config", "No model settings found"}},
      {"overreach",
       overreach,
       false,
       {"Ignoring stored model settings that do not describe the model: beam-size, shortlist"},
       {}},
  };
  for(const auto& c : cases) {
    YAML::Node extra;
    extra["ignore-model-config"] = c.ignoreConfig;
    auto options = baseOptions(extra);
    // Each case has its own capture, opened before the scorers are made, so lines logged by an
    // earlier case cannot decide this one.
    qn::test::LogCapture log;
    std::string message = fatalMessage([&] { tavrin::createScorers(options, {microItems(c.edit)}); });
    EXPECT_EQ(message, c.message) << c.name;
    for(const auto& text : c.logged)
      EXPECT_NE(log.text().find(text), std::string::npos) << c.name << ": " << text << "\n" << log.text();
    for(const auto& text : c.notLogged)
      EXPECT_EQ(log.text().find(text), std::string::npos) << c.name << ": " << text;
    // The caller's options never change.
    EXPECT_EQ(options->get<std::size_t>("beam-size"), 4u);
    EXPECT_FALSE(options->has("index"));
  }
}

// A downloaded model's stored head count is checked against its width when its scorer is made,
// before any graph is built (the micro model is 64 wide).
TEST_F(Scorers, StoredHeadsMustDivideTheWidth) {
  struct Case {
    const char* heads;
    std::string message;
  };
  // With 64 heads each head gets a single dimension, the finest split that still divides the
  // width. 6 fails because 64 = 6 * 10 + 4 leaves a remainder. -4 does divide 64, so only the
  // lower bound of 1 refuses it, and the same bound keeps 0 from being tried as a divisor.
  const Case cases[] = {
      {"4", "(no fatal check)"},
      {"64", "(no fatal check)"},
      {"0", "Option 'transformer-heads' (0) must be at least 1 and divide 'dim-emb' (64)"},
      {"-4", "Option 'transformer-heads' (-4) must be at least 1 and divide 'dim-emb' (64)"},
      {"6", "Option 'transformer-heads' (6) must be at least 1 and divide 'dim-emb' (64)"},
  };
  for(const auto& c : cases) {
    SCOPED_TRACE(c.heads);
    const auto items = microItems(setKey("transformer-heads", c.heads));
    EXPECT_EQ(fatalMessage([&] { tavrin::createScorers(baseOptions(), {items}); }), c.message);
    // The same items go through the other factory as a file image, which has to end in the same
    // message.
    tavrin::io::saveItems(dir / "heads.bin", items);
    const qn::test::AlignedFile image(dir / "heads.bin");
    EXPECT_EQ(fatalMessage([&] {
                tavrin::createScorersFromMemory(baseOptions(), {{image.data(), image.size()}});
              }),
              c.message);
  }
}

TEST_F(Scorers, AnEnsembleKeepsItsParametersApart) {
  auto options = baseOptions();
  auto scorers = tavrin::createScorers(options, {microItems(kKeep), microItems(kKeep)});
  auto graph = std::make_shared<tavrin::ExpressionGraph>(true);
  graph->setDevice({0, tavrin::DeviceType::cpu});
  graph->backend()->configure(options);
  graph->reserveWorkspaceMB(16);
  // Both models bring a parameter called Wemb into the one graph; only the scorer's name in front
  // of it keeps the two apart.
  for(auto& s : scorers)
    s->init(graph);
  graph->forward();
  std::set<std::string> names;
  for(const auto& p : graph->params()->getParams())
    names.insert(p->name());
  EXPECT_TRUE(names.count("F0::Wemb"));
  EXPECT_TRUE(names.count("F1::Wemb"));
  EXPECT_FALSE(names.count("Wemb"));
  // A model without items has nothing to load.
  auto withConfig = options->cloneWith();
  // There are no items here to read settings from, so the micro model's are merged into a clone by
  // hand; the options' own type is a different one, as the "none" case above shows. Creating the
  // scorer succeeds, and the failure comes only from init.
  YAML::Node config;
  tavrin::io::getYamlFromModel(config, "special:model.yml", microItems(kKeep));
  withConfig->merge(config, true);
  auto empty = tavrin::createScorer("F0", 1.0f, {}, withConfig);
  EXPECT_EQ(fatalMessage([&] { empty->init(graph); }), "Model of scorer F0 has no items to load");
  // Nothing decoded yet: no alignment.
  EXPECT_TRUE(scorers[0]->getAlignment().empty());
}

// Graphs loaded from shared items read the weights in place: two engines hold one copy (the
// same addresses) where an engine built from the file holds its own, and all three decode alike,
// outputs and scores to the bit.
TEST_F(Scorers, SharedItemsAreOneCopyForEveryGraph) {
  struct Case {
    std::string dir;
    const char* file;
    const char* precision;
  };
  const Case cases[] = {{kMicro, "model.ridgemul8.bin", "int8shiftAlphaAll"},
                        {kMicro, "model.npz", "float32"},
                        {QN_TINY_MODEL_DIR, "model.ridgemul8.bin", "int8shiftAlphaAll"}};
  for(const Case& c : cases) {
    SCOPED_TRACE(c.dir + "/" + c.file);
    YAML::Node o;
    o["models"].push_back(c.dir + "/" + c.file);
    o["gemm-precision"] = c.precision;
    o["beam-size"] = 4;
    auto options = qn::test::modelDirOptions(c.dir, o);
    // Declared before the engines and so destroyed after them: `a` and `b` read their weights from
    // the memory of these items.
    const auto shared = tavrin::io::shareItems(tavrin::io::loadItems(c.dir + "/" + c.file));
    qn::test::Engine a(options, nullptr, &shared), b(options, nullptr, &shared), own(options);

    std::size_t count = 0;
    for(const auto& [name, p] : a.graph->params()->getMap()) {
      const auto q = b.graph->params()->find(name), r = own.graph->params()->find(name);
      // All three graphs must know the name before the pointers are followed.
      ASSERT_TRUE(q && r) << name;
      EXPECT_EQ(p->val()->memory()->data(), q->val()->memory()->data()) << name;
      EXPECT_NE(p->val()->memory()->data(), r->val()->memory()->data()) << name;
      ++count;
    }
    // With an empty parameter map the loop above would pass without comparing anything, so a
    // minimum number of parameters is required.
    EXPECT_GE(count, 10u);

    std::vector<std::vector<std::uint32_t>> sources;
    for(const auto& s : YAML::LoadFile(c.dir + "/reference.json")["sentences"])
      sources.push_back(qn::test::idsOf(s["source_ids"]));
    // Collects up to four hypotheses per sentence, each as its ids and its word scores with the
    // total score appended last. The nested vectors can then be compared with ==, which allows the
    // floats no tolerance.
    const auto outputs = [&](qn::test::Engine& e) {
      std::vector<std::pair<std::vector<std::uint32_t>, std::vector<float>>> out;
      for(const auto& h : e.translate(sources))
        for(const auto& [words, hyp, score] : h->nBestList(4)) {
          out.emplace_back(qn::test::idsOf(words), hyp->wordScoresAlongPath());
          out.back().second.push_back(score);
        }
      return out;
    };
    // The engine with its own copy sets the expectation, so an error common to the two sharing
    // engines cannot hide by their agreeing with each other.
    const auto expected = outputs(own);
    EXPECT_EQ(outputs(a), expected);
    EXPECT_EQ(outputs(b), expected);
  }
}

}  // namespace
