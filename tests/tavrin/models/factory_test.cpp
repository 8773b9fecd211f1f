/*
 * Builds models from small option sets and checks what the model factory returns, what it refuses,
 * and the two texts a model writes about itself. Most tests walk a table of cases, set a row's
 * values over fresh options and compare the result, with a trace naming the failing row. Refusals
 * are compared by their full message, so rewording a fatal check means changing the row here too.
 * The configuration tests skip the factory and make an EncoderDecoder with a null graph, since the
 * texts come from the options alone.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "tavrin/common/utils.h"
#include "tavrin/models/encoder_decoder.h"
#include "tavrin/models/model_factory.h"
#include "tavrin/models/stepwise.h"
#include "tavrin/models/transformer.h"
#include "tests/support/fatal.h"
#include "tests/tavrin/models/models_test_util.h"

namespace {

using tavrin::EncoderDecoder;
using tavrin::Options;
using tavrin::models::usage;

struct Structure {
  const char* type;
  usage use;
  bool wrapped;
  std::vector<std::string> encoderPrefixes;
  // Position of the decoder's stream in the batch. With encoders it follows theirs: one encoder
  // puts it at 1, two put it at 2.
  std::size_t decoderIndex;
};

// What each supported type and usage builds: encoders by prefix, the decoder's stream.
TEST(ModelFactory, BuildsTheArrangementOfEachType) {
  const Structure cases[] = {
      {"transformer", usage::translation, true, {"encoder"}, 1},
      {"transformer", usage::raw, false, {"encoder"}, 1},
      {"multi-transformer", usage::raw, false, {"encoder1", "encoder2"}, 2},
      {"shared-multi-transformer", usage::translation, true, {"encoder", "encoder"}, 2},
      {"lm-transformer", usage::raw, false, {}, 2},
  };
  for(const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto options = qn::test::tinyModelOptions();
    options->set("type", std::string(c.type));
    // The language model has no encoder to count, so its stream comes from "index". Stream 2 needs
    // three vocabulary sizes, and the first entry fills them all: {8000, 9000} becomes {8000,
    // 8000, 8000} in the check below.
    if(std::string(c.type) == "lm-transformer")
      options->set("index", 2, "dim-vocabs", std::vector<int>{8000, 9000});
    auto model = tavrin::models::createModelFromOptions(options, c.use);
    // The cast gives null for a bare model, so the pointer tells whether there is a wrapper and
    // also picks the way to the EncoderDecoder inside.
    auto stepwise = std::dynamic_pointer_cast<tavrin::models::Stepwise>(model);
    EXPECT_EQ(static_cast<bool>(stepwise), c.wrapped);
    auto encdec = std::dynamic_pointer_cast<EncoderDecoder>(stepwise ? stepwise->wrapped() : model);
    ASSERT_TRUE(encdec);
    EXPECT_EQ(encdec->getOptions()->get<int>("usage"), static_cast<int>(c.use));
    // Asserted, not just expected, because the loop indexes both lists with the same i.
    ASSERT_EQ(encdec->getEncoders().size(), c.encoderPrefixes.size());
    for(std::size_t i = 0; i < c.encoderPrefixes.size(); ++i) {
      auto encoder = std::dynamic_pointer_cast<tavrin::EncoderTransformer>(encdec->getEncoders()[i]);
      ASSERT_TRUE(encoder);
      // The default lets an encoder without a stored prefix pass as "encoder"; the numbered
      // prefixes must really be set.
      EXPECT_EQ(encoder->getOptions()->get<std::string>("prefix", "encoder"), c.encoderPrefixes[i]);
    }
    ASSERT_EQ(encdec->getDecoders().size(), 1u);
    auto decoder = std::dynamic_pointer_cast<tavrin::DecoderTransformer>(encdec->getDecoders()[0]);
    ASSERT_TRUE(decoder);
    const auto decoderOptions = decoder->getOptions();
    EXPECT_EQ(decoderOptions->get<std::size_t>("index", 1), c.decoderIndex);
    // The decoder is told the plain type whatever the model's type was. The model keeps the
    // requested name under "original-type" when the two differ.
    EXPECT_EQ(decoderOptions->get<std::string>("type"), "transformer");
    EXPECT_EQ(decoderOptions->get<int>("usage"), static_cast<int>(c.use));
    if(std::string(c.type) == "transformer") {
      EXPECT_FALSE(encdec->getOptions()->has("original-type"));
    } else {
      EXPECT_EQ(encdec->getOptions()->get<std::string>("original-type"), c.type);
    }
    if(std::string(c.type) == "lm-transformer") {
      EXPECT_EQ(decoderOptions->get<std::vector<int>>("dim-vocabs"), (std::vector<int>{8000, 8000, 8000}));
    }
  }
}

TEST(ModelFactory, RefusesUnknownAndDeferredTypes) {
  struct Case {
    const char* type;
    usage use;
    const char* embedderRank;
    const char* message;
  };
  // The same type and usage as in the second row builds in the test above, so the embedder rank
  // "1" is what turns it away. The third row shows that type names are case-sensitive.
  const Case cases[] = {
      {"bert", usage::translation, "", "'usage' parameter 'translation' cannot be applied to model type: bert"},
      {"transformer", usage::translation, "1",
       "'usage' parameter 'translation' cannot be applied to model type: transformer"},
      {"Transformer", usage::translation, "", "Unknown model type: Transformer"},
      {"transformer", usage::training, "", "'Usage' parameter must be 'translation' or 'raw'"},
      {"transformer", usage::scoring, "", "'Usage' parameter must be 'translation' or 'raw'"},
  };
  for(const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto options = qn::test::tinyModelOptions();
    options->set("type", std::string(c.type), "train-embedder-rank", std::string(c.embedderRank));
    EXPECT_EQ(qn::test::fatalMessage([&] { tavrin::models::createModelFromOptions(options, c.use); }), c.message);
  }

  // Starts from empty options because the tiny ones already carry a type, as the build further
  // down that sets none relies on.
  auto noType = std::make_shared<Options>();
  EXPECT_EQ(qn::test::fatalMessage([&] { tavrin::models::createModelFromOptions(noType, usage::translation); }),
            "Required option 'type' has not been set");
  auto lm = qn::test::tinyModelOptions();
  lm->set("type", std::string("lm-transformer"), "dim-vocabs", std::vector<int>{});
  EXPECT_EQ(qn::test::fatalMessage([&] { tavrin::models::createModelFromOptions(lm, usage::raw); }),
            "Option 'dim-vocabs' has no entry for the language model");
  // Calling the two factories directly reaches their own type checks, which are separate from the
  // model-level one above. The refusal needs no graph, so null will do.
  tavrin::Accumulator<tavrin::models::EncoderFactory> encoder;
  encoder("type", "rnn");
  EXPECT_EQ(qn::test::fatalMessage([&] { encoder.construct(nullptr); }), "Unknown encoder type");
  tavrin::Accumulator<tavrin::models::DecoderFactory> decoder;
  decoder("type", "gru");
  EXPECT_EQ(qn::test::fatalMessage([&] { decoder.construct(nullptr); }), "Unknown decoder type");

  // Translation usage returns the stepwise wrapper, and it is the wrapper's build that refuses
  // here.
  auto model = tavrin::models::createModelFromOptions(qn::test::tinyModelOptions(), usage::translation);
  EXPECT_EQ(qn::test::fatalMessage([&] {
              model->build(nullptr, qn::test::batchOf({{1, 0}}, {{2, 0}}));
            }),
            "Wrong wrapper. Use models::Trainer or models::Scorer");
  // Constructed by hand, so no factory has added a decoder to it.
  auto empty = std::make_shared<EncoderDecoder>(nullptr, qn::test::tinyModelOptions());
  EXPECT_EQ(qn::test::fatalMessage([&] {
              empty->startState(nullptr, qn::test::batchOf({{1, 0}}));
            }),
            "The model has no decoder");
}

// The head split divides the width by the head count: a count below 1 or one that does not
// divide "dim-emb" is refused when the model is built, for the encoder and a decoder alone.
TEST(ModelFactory, HeadsMustDivideTheWidth) {
  struct Case {
    const char* type;
    int heads, width;
    const char* message;
  };
  // Rows with "(no fatal check)" must build. -2 divides 8 evenly, so the lower bound alone catches
  // it, and 0 has to be caught before any division. 16 fails since 8 % 16 is 8. For width 10, 5
  // heads get 2 each while 4 leave a remainder of 2.
  const Case cases[] = {
      {"transformer", 2, 8, "(no fatal check)"},
      {"transformer", 1, 8, "(no fatal check)"},
      {"transformer", 8, 8, "(no fatal check)"},
      {"transformer", 0, 8, "Option 'transformer-heads' (0) must be at least 1 and divide 'dim-emb' (8)"},
      {"transformer", -2, 8, "Option 'transformer-heads' (-2) must be at least 1 and divide 'dim-emb' (8)"},
      {"transformer", 3, 8, "Option 'transformer-heads' (3) must be at least 1 and divide 'dim-emb' (8)"},
      {"transformer", 16, 8, "Option 'transformer-heads' (16) must be at least 1 and divide 'dim-emb' (8)"},
      {"lm-transformer", 0, 8, "Option 'transformer-heads' (0) must be at least 1 and divide 'dim-emb' (8)"},
      {"multi-transformer", 5, 10, "(no fatal check)"},
      {"multi-transformer", 4, 10, "Option 'transformer-heads' (4) must be at least 1 and divide 'dim-emb' (10)"},
  };
  for(const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " " << c.heads << " " << c.width);
    auto options = qn::test::tinyModelOptions();
    options->set("type", std::string(c.type), "transformer-heads", c.heads, "dim-emb", c.width);
    EXPECT_EQ(qn::test::fatalMessage([&] { tavrin::models::createModelFromOptions(options, usage::raw); }), c.message);
  }
}

TEST(ModelConfiguration, StoredTextHoldsTheSortedArchitectureKeys) {
  auto options = std::make_shared<Options>();
  // Set out of order on purpose of the comparison: the text must come back sorted, without
  // "vocabs", and with the value of "original-type" written as "type".
  options->set("type", std::string("transformer"), "original-type", std::string("lm-transformer"),  //
               "transformer-postprocess-top", std::string(""), "dim-vocabs", std::vector<int>{8000, 9000}, "vocabs",
               std::vector<std::string>{"a.spm"}, "dim-emb", 8, "bert-train-type-embeddings", false,
               "tied-embeddings-all", true);
  EncoderDecoder model(nullptr, options);
  // The version line goes through the YAML emitter so that any quoting matches the model's text.
  // The emitter adds no final newline, so the expected text ends without one.
  YAML::Emitter version;
  version << YAML::BeginMap << YAML::Key << "version" << YAML::Value << tavrin::buildVersion() << YAML::EndMap;
  const std::string expected =
      "bert-train-type-embeddings: false\n"
      "dim-emb: 8\n"
      "dim-vocabs:\n"
      "  - 8000\n"
      "  - 9000\n"
      "tied-embeddings-all: true\n"
      "transformer-postprocess-top: \"\"\n"
      "type: lm-transformer\n"
      + std::string(version.c_str());
  EXPECT_EQ(model.modelConfigText(), expected);

  // Keys that are not set are left out, not written empty, which leaves the version alone.
  EncoderDecoder bare(nullptr, std::make_shared<Options>());
  EXPECT_EQ(bare.modelConfigText(), std::string(version.c_str()));
}

TEST(ModelConfiguration, DecoderFileNamesModelAndSearchSettings) {
  struct Case {
    bool relative;
    std::size_t miniBatch;
    const char* tail;
  };
  // The batch size is taken from "valid-mini-batch" and picks the rest: 2 gives a maxi-batch of
  // 100 sorted by source, while 1 and 0 give 1 and no sorting.
  const Case cases[] = {
      {false, 1, "mini-batch: 1\nmaxi-batch: 1\nmaxi-batch-sort: none"},
      {true, 2, "mini-batch: 2\nmaxi-batch: 100\nmaxi-batch-sort: src"},
      {false, 0, "mini-batch: 0\nmaxi-batch: 1\nmaxi-batch-sort: none"},
  };
  const std::string dir = ::testing::TempDir();
  // File names are appended with no separator, which relies on the temporary directory's path
  // ending in one.
  const std::string name = dir + "qn_model.npz";
  for(const auto& c : cases) {
    SCOPED_TRACE(c.miniBatch);
    auto options = std::make_shared<Options>();
    // One vocabulary sits in a subfolder, so a relative path must keep "v/" and cannot be just the
    // file name.
    options->set("relative-paths", c.relative, "vocabs", std::vector<std::string>{dir + "v/src.spm", dir + "trg.spm"},
                 "beam-size", std::size_t{4}, "normalize", 0.6f, "word-penalty", 0.f, "valid-mini-batch", c.miniBatch);
    EncoderDecoder model(nullptr, options);
    model.writeDecoderConfig(name);
    std::ifstream in(name + ".decoder.yml");
    std::stringstream text;
    text << in.rdbuf();
    const std::string head = c.relative ? "relative-paths: true\nmodels:\n  - qn_model.npz\nvocabs:\n  - v/src.spm\n"
                                          "  - trg.spm\n"
                                        : "relative-paths: false\nmodels:\n  - " + name + "\nvocabs:\n  - " + dir
                                              + "v/src.spm\n  - " + dir + "trg.spm\n";
    EXPECT_EQ(text.str(), head + "beam-size: 4\nnormalize: 0.6\nword-penalty: 0\n" + c.tail + "\n");
    // Removed after each row, since a file left behind would make the last check of this test
    // fail.
    std::remove((name + ".decoder.yml").c_str());
  }
  auto missing = std::make_shared<Options>();
  missing->set("relative-paths", false, "vocabs", std::vector<std::string>{});
  EncoderDecoder model(nullptr, missing);
  EXPECT_EQ(qn::test::fatalMessage([&] { model.writeDecoderConfig(name); }),
            "Required option 'beam-size' has not been set");
  // The missing option must stop the call without leaving a partial file behind.
  EXPECT_FALSE(std::ifstream(name + ".decoder.yml").good());
}

}  // namespace
