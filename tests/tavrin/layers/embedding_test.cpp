// Word embeddings and the per-stream cache of the encoder/decoder base: tie naming, rows equal
// the parameter's rows, masks and index names, position-wise dropout, refused options.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/data/corpus_base.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/layers/embedding.h"
#include "tavrin/layers/generic.h"
#include "tests/support/fatal.h"
#include "tests/tavrin/layers/layers_test_util.h"

namespace {

using qn::test::fatalMessage;
using qn::test::layersGraph;
using qn::test::presetParam;
using qn::test::randomValues;
using qn::test::valuesOf;
using tavrin::Embedding;
using tavrin::NodePtr;
using tavrin::Options;
using tavrin::Word;
using tavrin::Words;

// The tables in most tests here are kVocab rows of kDimEmb values, 40 in all. Indices passed to
// them must stay below kVocab, since rowsOf copies without checking the range.
constexpr int kDimEmb = 4;
constexpr int kVocab = 10;

// An encoder or decoder base with its cache in view.
class Coder : public tavrin::EncoderDecoderLayerBase {
public:
  using EncoderDecoderLayerBase::EncoderDecoderLayerBase;
  // A reference to the base's own vector, so a test can watch entries appear after
  // getEmbeddingLayer. The position in it is the stream number.
  const std::vector<std::shared_ptr<tavrin::IEmbeddingLayer>>& cache() const { return embeddingLayers_; }
  const std::string& prefix() const { return prefix_; }
  std::size_t stream() const { return batchIndex_; }
  bool inference() const { return inference_; }
};

// There are three streams, so index 2 is valid as well. No vocabulary name ends in .fsv, the
// ending for which RefusedAndShortOptions expects the file to be opened, so these files need not
// exist. "dropout-src" is set to show in the ties test that it does not alter the embeddings.
std::shared_ptr<Options> modelOptions(bool tiedSrc, bool tiedAll) {
  return std::make_shared<Options>("dim-emb", kDimEmb, "vocabs", std::vector<std::string>{"a.spm", "b.spm", "c.yml"},
                                   "dim-vocabs", std::vector<int>{kVocab, kVocab, kVocab}, "tied-embeddings-src",
                                   tiedSrc, "tied-embeddings-all", tiedAll, "dropout-src", 0.5f);
}

Words words(const std::vector<tavrin::WordIndex>& indices) {
  Words w;
  for(auto i : indices)
    w.push_back(Word::fromWordIndex(i));
  return w;
}

// The rows of a [rows x kDimEmb] matrix at the indices, in order.
std::vector<float> rowsOf(const std::vector<float>& matrix, const std::vector<tavrin::WordIndex>& indices) {
  // Row i takes the values from i * 4 up to (i + 1) * 4, so index 3 copies elements 12 to 15. A
  // repeated index copies its row again.
  std::vector<float> out;
  for(auto i : indices)
    out.insert(out.end(), matrix.begin() + i * kDimEmb, matrix.begin() + (i + 1) * kDimEmb);
  return out;
}

TEST(EmbeddingTies, ParameterNamesAndSharing) {
  struct Case {
    bool tiedSrc, tiedAll;
    const char* encoderName;
    const char* decoderName;
  };
  // Either flag alone is enough to drop the prefix from the name, and with a common name both
  // sides find the same parameter.
  const Case cases[] = {{false, false, "encoder_Wemb", "decoder_Wemb"},
                        {true, false, "Wemb", "Wemb"},
                        {false, true, "Wemb", "Wemb"},
                        {true, true, "Wemb", "Wemb"}};
  for(const auto& c : cases) {
    auto graph = layersGraph();
    auto options = modelOptions(c.tiedSrc, c.tiedAll);
    const auto values = randomValues(kVocab * kDimEmb, 21);
    // Only the encoder's name is preset. Without tying, decoder_Wemb is created by the decoder's
    // own layer, and its values are not compared.
    presetParam(graph, c.encoderName, {kVocab, kDimEmb}, values);
    Coder encoder(graph, options, "encoder", 0, 0.5f, false);
    Coder decoder(graph, options, "decoder", 1, 0.5f, false);
    // The accessor returns the interface, while the matrix is reachable only through Embedding. A
    // failed cast gives null, so the assertion has to stop the test before the pointers are used.
    auto enc = std::dynamic_pointer_cast<Embedding>(encoder.getEmbeddingLayer());
    auto dec = std::dynamic_pointer_cast<Embedding>(decoder.getEmbeddingLayer());
    ASSERT_TRUE(enc && dec);
    EXPECT_EQ(enc->embeddingMatrix(), graph->get(c.encoderName));
    EXPECT_EQ(dec->embeddingMatrix(), graph->get(c.decoderName));
    // Converting one name to a string makes this a comparison of text; two character pointers
    // would be compared by address.
    EXPECT_EQ(enc->embeddingMatrix() == dec->embeddingMatrix(), std::string(c.encoderName) == c.decoderName);

    // Rows equal the parameter's rows; the base's dropout value does not reach the layer.
    const std::vector<tavrin::WordIndex> ids = {3, 0, 7, 3, 9, 1};
    // The six indices fill 3 positions of 2 sentences, position by position, so 3 and 0 are the
    // first words of the two sentences. Index 3 comes twice and must give the same row both times.
    NodePtr e = enc->apply(words(ids), {3, 2, kDimEmb});
    graph->forward();
    EXPECT_EQ(e->shape(), tavrin::Shape({3, 2, kDimEmb}));
    EXPECT_EQ(valuesOf(e), rowsOf(values, ids));
  }
}

TEST(EmbeddingCache, OneLayerPerStream) {
  auto graph = layersGraph();
  auto options = modelOptions(false, false);
  Coder decoder(graph, options, "decoder", 1, 0.0f, false);
  EXPECT_TRUE(decoder.cache().empty());
  auto first = decoder.getEmbeddingLayer();
  // Asking for stream 1 grows the cache to two entries. Stream 0 was not asked for, so its entry
  // stays null and no layer is built for it.
  ASSERT_EQ(decoder.cache().size(), 2u);
  EXPECT_FALSE(decoder.cache()[0]);
  EXPECT_EQ(decoder.cache()[1], first);
  EXPECT_EQ(decoder.getEmbeddingLayer(), first);
  EXPECT_EQ(decoder.getEmbeddingLayer(true), first) << "the flag matters only when the entry is made";

  // A copy, so that the changes below do not reach the option set the first decoder was built
  // from.
  auto streamTwo = std::make_shared<Options>(*options);
  // Both options take precedence over the constructor's arguments: the coder built below is handed
  // "decoder" and 1 but reports "third" and 2.
  streamTwo->set("index", 2, "prefix", "third");
  Coder other(graph, streamTwo, "decoder", 1, 0.0f, false);
  EXPECT_EQ(other.stream(), 2u);
  EXPECT_EQ(other.prefix(), "third");
  EXPECT_TRUE(other.cache().empty());
  other.getEmbeddingLayer();
  // The cache belongs to one coder, so this one starts empty although both share a graph. Stream 2
  // needs three entries, the first two of them null.
  ASSERT_EQ(other.cache().size(), 3u);
  EXPECT_FALSE(other.cache()[0]);
  EXPECT_FALSE(other.cache()[1]);
  // Without tying, the parameter's name follows the prefix taken from the options, not the one
  // passed to the constructor.
  EXPECT_TRUE(graph->get("third_Wemb"));

  // Setting the option is enough to turn inference on for a coder built afterwards; the first
  // decoder, built from options without it, stays off.
  streamTwo->set("inference", true);
  EXPECT_TRUE(Coder(graph, streamTwo, "x", 0, 0.0f, false).inference());
  EXPECT_FALSE(decoder.inference());
}

TEST(EmbeddingCache, RefusedAndShortOptions) {
  struct Case {
    const char* key;
    std::function<void(Options&)> change;  // applied over the model options
    bool ulr;
    const char* message;
  };
  // Streams count from 0 and the decoder asks for stream 1, so a list needs two entries and a list
  // of one is already too short. Each change leaves the options checked earlier valid, so the
  // message named is the first to be reached.
  const Case cases[] = {
      {"dim-vocabs", [](Options& o) { o.set("dim-vocabs", std::vector<int>{kVocab}); }, false,
       "Option 'dim-vocabs' has no entry for stream 1 (it has 1)"},
      {"vocabs", [](Options& o) { o.set("vocabs", std::vector<std::string>{}); }, false,
       "Option 'vocabs' has no entry for stream 1 (it has 0)"},
      {"embedding-vectors",
       [](Options& o) {
         // The normalisation option is supplied so that the one-entry list is the thing refused.
         o.set("embedding-vectors", std::vector<std::string>{"a.txt"}, "embedding-normalization", false);
       },
       false, "Option 'embedding-vectors' has no entry for stream 1 (it has 1)"},
      {"embedding-normalization",
       [](Options& o) {
         // Here the list is long enough for stream 1, which moves the failure on to the absent
         // normalisation option.
         o.set("embedding-vectors", std::vector<std::string>{"a.txt", "b.txt"});
       },
       false, "Required option 'embedding-normalization' has not been set"},
      {"vocab",
       [](Options& o) {
         // Stream 1 has a vocabulary entry this time, but its .fsv ending makes the layer read the
         // file, and there is none.
         o.set("vocabs", std::vector<std::string>{"a.spm", "b.fsv"});
       },
       false, "File 'b.fsv' does not exist"},
      {"ulr", [](Options& o) { o.set("ulr", true); }, true,
       "Required option 'ulr-trainable-transformation' has not been set"},
      {"ulr dim-vocabs",
       [](Options& o) {
         // The options particular to this kind of layer are filled in first; the short
         // "dim-vocabs" list is then what remains to be refused.
         o.set("ulr-trainable-transformation", false, "ulr-dropout", 0.f, "ulr-dim-emb", 2, "ulr-keys-vectors",
               std::string("k.txt"), "ulr-query-vectors", std::string("q.txt"), "dim-vocabs", std::vector<int>{kVocab});
       },
       true, "Option 'dim-vocabs' has no entry for stream 1 (it has 1)"},
  };
  for(const auto& c : cases) {
    // Each case starts from new options and a new graph, because the change writes into the option
    // set and would otherwise carry over to the next case.
    auto options = modelOptions(false, false);
    c.change(*options);
    // Constructing the coder stands outside the checked call: options that cannot serve the stream
    // are accepted here and refused only when the layer is asked for.
    Coder decoder(layersGraph(), options, "decoder", 1, 0.0f, false);
    EXPECT_EQ(fatalMessage([&] { decoder.getEmbeddingLayer(c.ulr); }), c.message) << c.key;
  }

  auto noTie = std::make_shared<Options>("dim-emb", 4);
  Coder bare(layersGraph(), noTie, "encoder", 0, 0.0f, false);
  EXPECT_EQ(fatalMessage([&] { bare.getEmbeddingLayer(); }), "Required option 'tied-embeddings-src' has not been set");
  // An empty vector list is no refusal.
  auto emptyVectors = modelOptions(false, false);
  emptyVectors->set("embedding-vectors", std::vector<std::string>{});
  Coder encoder(layersGraph(), emptyVectors, "encoder", 0, 0.0f, false);
  // This text is what fatalMessage returns when the call finishes without a fatal check.
  EXPECT_EQ(fatalMessage([&] { encoder.getEmbeddingLayer(); }), "(no fatal check)");
}

TEST(Embedding, SubBatchEmbeddingsAndMask) {
  auto graph = layersGraph();
  const auto values = randomValues(kVocab * kDimEmb, 22);
  // The parameter is named by the bare prefix; an Embedding used directly adds nothing to it,
  // unlike the coder, which forms names such as encoder_Wemb.
  presetParam(graph, "pos", {kVocab, kDimEmb}, values);
  // Built from the three options that position embeddings pass.
  Embedding layer(graph, std::make_shared<Options>("prefix", "pos", "dimVocab", kVocab, "dimEmb", kDimEmb));

  // Two sentences of width 3, so the result has shape {3, 2, 4} with the position first.
  auto batch = std::make_shared<tavrin::data::SubBatch>(2, 3, nullptr);
  const std::vector<tavrin::WordIndex> ids = {4, 5, 6, 7, 8, 0};
  for(std::size_t i = 0; i < ids.size(); ++i)
    batch->wordIds()[i] = Word::fromWordIndex(ids[i]);
  // The zero is at element 4, which is position 2 of sentence 0. The word there still gets its
  // ordinary embedding row: masking is left to whoever uses the mask, as the comparison with all
  // six rows shows.
  batch->mask() = {1, 1, 1, 1, 0, 1};
  auto [embeddings, mask] = layer.apply(batch);
  // The indices enter the graph as a node named data_0, found below the embeddings, and the mask
  // takes the same name with _mask added. Code that looks up batch inputs by name depends on both.
  EXPECT_EQ(qn::test::namesBelow(embeddings).count("data_0"), 1u);
  graph->forward();
  EXPECT_EQ(embeddings->shape(), tavrin::Shape({3, 2, kDimEmb}));
  EXPECT_EQ(valuesOf(embeddings), rowsOf(values, ids));
  EXPECT_EQ(mask->shape(), tavrin::Shape({3, 2, 1}));
  EXPECT_EQ(valuesOf(mask), (std::vector<float>{1, 1, 1, 1, 0, 1}));
  EXPECT_EQ(mask->name(), "data_0_mask");
}

// With a drop probability, whole word positions are dropped: in every sentence and component.
TEST(Embedding, DropoutDropsWholePositions) {
  // With 16 independent draws at 0.5, the chance that all positions are kept or all dropped is 2
  // in 65536, which is what the two bounds at the end rest on.
  constexpr int kWidth = 16, kSentences = 3;
  auto graph = layersGraph(false);
  const auto values = randomValues(kVocab * kDimEmb, 23);
  presetParam(graph, "w", {kVocab, kDimEmb}, values);
  Embedding layer(graph,
                  std::make_shared<Options>("prefix", "w", "dimVocab", kVocab, "dimEmb", kDimEmb, "dropout", 0.5f));
  std::vector<tavrin::WordIndex> ids(kWidth * kSentences);
  // The indices run from 1 to 9 and start over, so i = 8 gives 9 and i = 9 gives 1. Neighbouring
  // words thus have different rows, and row 0 is not used.
  for(std::size_t i = 0; i < ids.size(); ++i)
    ids[i] = 1 + i % (kVocab - 1);
  NodePtr e = layer.applyIndices(ids, {kWidth, kSentences, kDimEmb});
  graph->forward();
  const auto got = valuesOf(e);
  const auto rows = rowsOf(values, ids);
  int dropped = 0;
  for(int p = 0; p < kWidth; ++p) {
    // A position covers 3 sentences of 4 values, 12 in a row, so position 2 starts at element 24.
    const std::size_t first = static_cast<std::size_t>(p) * kSentences * kDimEmb;
    // The first value decides for the whole position, which works because the table's random
    // values are not exactly zero. The inner loop then requires the other 11 values to agree; kept
    // ones are doubled, since dropout at 0.5 scales by 1 / (1 - 0.5).
    const bool positionDropped = got[first] == 0.0f;
    dropped += positionDropped;
    for(std::size_t j = first; j < first + kSentences * kDimEmb; ++j)
      EXPECT_FLOAT_EQ(got[j], positionDropped ? 0.0f : 2.0f * rows[j]) << "position " << p;
  }
  EXPECT_GT(dropped, 0);
  EXPECT_LT(dropped, kWidth);
}

// Position embeddings are built by a constructing factory; the layer shares the factory's
// option set, so a drop probability set afterwards reaches the next application.
TEST(Embedding, ConstructingFactorySharesItsOptions) {
  auto graph = layersGraph(false);
  // With a table of ones the output itself tells what happened: 1 means no dropout, 2 a kept value
  // and 0 a dropped one.
  presetParam(graph, "Wpos", {kVocab, kDimEmb}, std::vector<float>(kVocab * kDimEmb, 1.0f));
  tavrin::Accumulator<tavrin::ConstructingFactory<Embedding>> factory("prefix", "Wpos", "dimVocab", kVocab, "dimEmb",
                                                                      kDimEmb);
  auto layer = factory.construct(graph);
  EXPECT_EQ(layer->embeddingMatrix(), graph->get("Wpos"));
  const std::vector<tavrin::WordIndex> positions = {0, 1, 2, 3, 4, 5, 6, 7};
  NodePtr plain = layer->applyIndices(positions, {8, 1, kDimEmb});
  // The probability is read each time the layer is applied. The node built before this line has no
  // dropout in it and still gives ones, although both nodes are computed by the same forward pass.
  factory("dropout", 0.5f);
  NodePtr dropped = layer->applyIndices(positions, {8, 1, kDimEmb});
  graph->forward();
  EXPECT_EQ(valuesOf(plain), std::vector<float>(8 * kDimEmb, 1.0f));
  // Kept values are scaled to 2 only when the drop probability reached the layer; whether any
  // of the 8 positions is dropped is left to chance, so it is not asked.
  const auto d = valuesOf(dropped);
  EXPECT_TRUE(std::all_of(d.begin(), d.end(), [](float v) { return v == 0.0f || v == 2.0f; }));
}

TEST(Embedding, OwnOptions) {
  auto graph = layersGraph();
  // The missing size is refused by the constructor, before any application.
  EXPECT_EQ(fatalMessage([&] { Embedding(graph, std::make_shared<Options>("prefix", "e", "dimVocab", 3)); }),
            "Required option 'dimEmb' has not been set");
  // A pre-trained vector file is read when the graph is first run.
  const std::string missing = ::testing::TempDir() + "/no-such-vectors.txt";
  Embedding pretrained(graph, std::make_shared<Options>("prefix", "e", "dimVocab", 3, "dimEmb", 2, "embFile", missing));
  // Constructing the layer with a missing file passes, and the failure appears in the forward
  // pass. The check asks only that the message contains the path, leaving its wording free.
  EXPECT_NE(fatalMessage([&] { graph->forward(); }).find(missing), std::string::npos);
  Embedding empty(graph,
                  std::make_shared<Options>("prefix", "f", "dimVocab", 3, "dimEmb", 2, "embFile", "", "fixed", true));
  // Shape and trainability can be read without a forward pass, which matters because this graph
  // still holds the parameter whose file is missing. "fixed" keeps the matrix out of training.
  EXPECT_EQ(empty.embeddingMatrix()->shape(), tavrin::Shape({3, 2}));
  EXPECT_FALSE(empty.embeddingMatrix()->trainable());
}

}  // namespace
