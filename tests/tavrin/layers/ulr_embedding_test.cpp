// Pre-trained vectors in the embedding layers: the universal lexical representation layer over
// query and key files of a few lines (its attention mixture worked out by hand, its parameters,
// bad files and the checks), and the word layer's "embFile" and "embedding-vectors".
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/common/options.h"
#include "tavrin/data/corpus_base.h"
#include "tavrin/graph/expression_graph.h"
#include "tavrin/layers/embedding.h"
#include "tavrin/layers/generic.h"
#include "tests/support/fatal.h"
#include "tests/tavrin/io/io_test_util.h"
#include "tests/tavrin/layers/layers_test_util.h"

namespace {

using qn::test::fatalMessage;
using qn::test::layersGraph;
using qn::test::presetParam;
using qn::test::valuesOf;

// Queries (U = 2): word 1 is sqrt(2)·ln 3 along key 0, so after the 1/sqrt(2) scaling its
// similarities are (ln 3, 0) and its attention (3/4, 1/4); words 0 and 2 are orthogonal to both
// keys and attend (1/2, 1/2).
const char* kQueries = "3 2\n0 0 0\n1 1.5536723 0\n2 0 5\n";
// Key 1 is the zero vector, so its similarity is 0 whatever the query; only a query's first
// component can shift attention towards key 0.
const char* kKeys = "2 2\n0 1 0\n1 0 0\n";
// Universal embeddings (K = 2, D = 3) and each word's own row.
const std::vector<float> kUniversal = {4, 0, 0, 0, 4, 8};
// The layer adds a word's own row to its mixture. Word 1's row is zero, so its result is the bare
// mixture; word 0 adds (1, 1, 1) to the even mixture (2, 2, 4) and gives (3, 3, 5).
const std::vector<float> kOwn = {1, 1, 1, 0, 0, 0, 10, 20, 30};

// Both paths are built from dir by member initialisers, so dir has to stay declared first.
struct Files {
  qn::test::TempDir dir;
  std::string queries = dir / "query.txt", keys = dir / "keys.txt";
  Files(const std::string& q = kQueries, const std::string& k = kKeys) {
    qn::test::writeFile(queries, q);
    qn::test::writeFile(keys, k);
  }
};

// The sizes must agree with the files: dimSrcVoc 3 is the number of query rows, dimTgtVoc 2 the
// number of keys, and dimUlrEmb 2 the vector length in both. Every call returns a new object, so a
// test may change a key without touching another test.
std::shared_ptr<tavrin::Options> ulrOptions(const Files& f, bool trainTransform = false) {
  return std::make_shared<tavrin::Options>("inference", true, "dimTgtVoc", 2, "dimSrcVoc", 3, "dimEmb", 3, "dimUlrEmb",
                                           2, "ulrQueryFile", f.queries, "ulrKeysFile", f.keys, "ulrTrainTransform",
                                           trainTransform);
}

// One sentence of the words 1, 0, 2.
std::shared_ptr<tavrin::data::SubBatch> sentence() {
  // The ids are not in order, so a layer that returned its rows by word id instead of by position
  // would fail the comparison.
  auto sub = std::make_shared<tavrin::data::SubBatch>(1, 3, nullptr);
  sub->wordIds() = {tavrin::Word::fromWordIndex(1), tavrin::Word::fromWordIndex(0), tavrin::Word::fromWordIndex(2)};
  sub->mask() = {1, 1, 1};
  return sub;
}

TEST(ULREmbedding, MixesUniversalEmbeddingsByAttention) {
  // With temperature 2 word 1's similarities halve: attention (sqrt 3, 1) / (sqrt 3 + 1).
  const float a = std::sqrt(3.f) / (std::sqrt(3.f) + 1.f);
  struct Case {
    float temperature;
    std::vector<float> word1;
  };
  // At temperature 1 the mixture is 3/4 · (4, 0, 0) + 1/4 · (0, 4, 8) = (3, 1, 2). At temperature
  // 2, exp(ln 3 / 2) is sqrt 3, so a is about 0.634 and the row about (2.54, 1.46, 2.93).
  const Case cases[] = {{1, {3, 1, 2}}, {2, {4 * a, 4 * (1 - a), 8 * (1 - a)}}};
  for(const Case& c : cases) {
    SCOPED_TRACE(c.temperature);
    Files files;
    auto graph = layersGraph();
    // The values go into the graph before the layer exists, under the names of the layer's own
    // parameters; it then uses them instead of initialising these matrices itself.
    presetParam(graph, "ulr_embed", {2, 3}, kUniversal);
    presetParam(graph, "ulr_src_embed", {3, 3}, kOwn);
    auto options = ulrOptions(files);
    options->set("ulr-softmax-temperature", c.temperature);
    tavrin::ULREmbedding layer(graph, options);
    auto [embeddings, mask] = layer.apply(sentence());
    graph->forward();
    EXPECT_EQ(embeddings->shape(), tavrin::Shape({3, 1, 3}));
    EXPECT_EQ(mask->shape(), tavrin::Shape({3, 1, 1}));
    // The rows of words 0 and 2 are the same in both cases: their similarities are 0, and 0
    // divided by either temperature still gives even attention.
    const std::vector<float> want = {c.word1[0], c.word1[1], c.word1[2], 3, 3, 5, 12, 22, 34};
    const auto got = valuesOf(embeddings);
    ASSERT_EQ(got.size(), want.size());
    for(std::size_t i = 0; i < want.size(); ++i)
      EXPECT_NEAR(got[i], want[i], 1e-5f) << i;
    EXPECT_EQ(valuesOf(mask), std::vector<float>({1, 1, 1}));
  }
}

TEST(ULREmbedding, Parameters) {
  for(bool trainTransform : {false, true}) {
    SCOPED_TRACE(trainTransform);
    Files files;
    auto graph = layersGraph();
    tavrin::ULREmbedding layer(graph, ulrOptions(files, trainTransform));
    const auto& p = layer.parameters();
    ASSERT_EQ(p.size(), 6u);
    struct Want {
      std::string name;
      tavrin::Shape shape;
      bool trainable;
    };
    // The order matters as much as the names, since parameters() is read by position here and in
    // the stream test below, where index 4 is the transform.
    const Want want[] = {{"ulr_query", {3, 2}, false},
                         {"ulr_keys", {2, 2}, false},
                         {"ulr_embed", {2, 3}, true},
                         {"ulr_src_embed", {3, 3}, true},
                         {"ulr_transform", {2, 2}, trainTransform},
                         {"ulr_shared", {3, 1}, false}};
    for(std::size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(p[i]->name(), want[i].name);
      EXPECT_EQ(p[i]->shape(), want[i].shape) << want[i].name;
      EXPECT_EQ(p[i]->trainable(), want[i].trainable) << want[i].name;
    }
    graph->forward();
    EXPECT_EQ(valuesOf(p[0]), std::vector<float>({0, 0, 1.5536723f, 0, 0, 5}));
    EXPECT_EQ(valuesOf(p[1]), std::vector<float>({1, 0, 0, 0}));
    EXPECT_EQ(valuesOf(p[5]), std::vector<float>({1, 1, 1}));
    // A fixed transform is the identity and leaves the query-key products unchanged, which is what
    // lets the hand-worked attention above ignore it. The starting values of a trained one are not
    // compared.
    if(!trainTransform)
      EXPECT_EQ(valuesOf(p[4]), std::vector<float>({1, 0, 0, 1}));
  }
}

TEST(ULREmbedding, BadFilesAndChecks) {
  struct Case {
    std::string what;
    std::string queries, keys;
    bool inKeys;  // which file the message names
    std::string message;
  };
  const Case cases[] = {
      {"keys of the wrong length", kQueries, "2 3\n0 1 0 0\n", true, "line 1: vectors of length 3, expected 2"},
      {"a header of one field", "3\n0 0 0\n", kKeys, false,
       "line 1: expected the header 'count length', found 1 fields"},
      {"a field that is no number", kQueries, "2 2\n0 1 x\n", true, "line 2: 'x' is not a number"},
  };
  for(const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Files files(c.queries, c.keys);
    auto graph = layersGraph();
    // Construction, apply and forward all run inside the lambda, so the test accepts the refusal
    // at whichever of them reads the files.
    const std::string message = fatalMessage([&] {
      tavrin::ULREmbedding layer(graph, ulrOptions(files));
      layer.apply(sentence());
      graph->forward();
    });
    EXPECT_EQ(message, "Embedding file " + (c.inKeys ? files.keys : files.queries) + ", " + c.message);
  }

  Files files;
  auto graph = layersGraph();
  auto noKeys = ulrOptions(files);
  // Without a keys file the constructor still succeeds but registers nothing; the refusal comes
  // only when a batch is applied.
  noKeys->set("ulrKeysFile", std::string());
  tavrin::ULREmbedding empty(graph, noKeys);
  EXPECT_TRUE(empty.parameters().empty());
  EXPECT_EQ(fatalMessage([&] { empty.apply(sentence()); }),
            "ULR embeddings need both ulr-query-vectors and ulr-keys-vectors");
  tavrin::ULREmbedding layer(graph, ulrOptions(files));
  EXPECT_EQ(fatalMessage([&] { layer.applyIndices({0}, {1, 1, 3}); }), "not implemented");
  EXPECT_EQ(fatalMessage([&] {
              layer.apply(tavrin::Words{tavrin::Word::fromWordIndex(0)}, {1, 1, 3});
            }),
            "not implemented");
}

TEST(Embedding, PreTrainedVectors) {
  // Rows 0 and 2 from the file, row 1 random; normalisation divides the whole matrix by its norm.
  for(bool normalization : {false, true}) {
    SCOPED_TRACE(normalization);
    qn::test::TempDir dir;
    const std::string file = dir / "vectors.txt";
    qn::test::writeFile(file, "2 2\n0 3 0\n2 0 4\n");
    auto graph = layersGraph();
    tavrin::Embedding layer(
        graph, std::make_shared<tavrin::Options>("prefix", std::string("Wemb"), "dimVocab", 3, "dimEmb", 2, "embFile",
                                                 file, "normalization", normalization));
    graph->forward();
    // The 3 by 2 matrix is flat, row after row: m[0] and m[1] are row 0, m[2] and m[3] the row
    // absent from the file, m[4] and m[5] row 2.
    const auto m = valuesOf(layer.embeddingMatrix());
    ASSERT_EQ(m.size(), 6u);
    EXPECT_EQ(m[1], 0.f);
    EXPECT_EQ(m[4], 0.f);
    EXPECT_NE(m[2], 0.f);
    // The random row makes the norm unpredictable, so the test uses what a common divisor
    // guarantees: the squares sum to 1 and the ratio 4 : 3 stays. Scaling each row to length 1
    // instead would give a sum of 3 and a ratio of 1.
    if(normalization) {
      double norm = 0;
      for(float v : m)
        norm += static_cast<double>(v) * v;
      EXPECT_NEAR(norm, 1.0, 1e-5);
      EXPECT_NEAR(m[5] / m[0], 4.f / 3.f, 1e-5f);
    } else {
      EXPECT_EQ(m[0], 3.f);
      EXPECT_EQ(m[5], 4.f);
    }
  }
}

// The encoder/decoder base passes its stream's vector file, and builds the ULR layer from the
// model options with the source and target vocabulary sizes.
TEST(EmbeddingLayerOfStream, PreTrainedAndULR) {
  Files files;
  auto graph = layersGraph();
  auto options = std::make_shared<tavrin::Options>(
      "dim-emb", 3, "vocabs", std::vector<std::string>{"a.spm", "b.spm"}, "dim-vocabs", std::vector<int>{3, 2},
      "tied-embeddings-src", false, "tied-embeddings-all", false, "embedding-vectors",
      std::vector<std::string>{"", files.queries}, "embedding-normalization", false, "ulr-trainable-transformation",
      true, "ulr-dropout", 0.f, "ulr-dim-emb", 2, "ulr-keys-vectors", files.keys, "ulr-query-vectors", files.queries);
  // The queries file has vectors of length 2: the decoder's embeddings are 2 wide here.
  auto decoderOptions = std::make_shared<tavrin::Options>(*options);
  decoderOptions->set("dim-emb", 2);
  // The 1 is the stream index: it picks the second vector file and the vocabulary size 2.
  tavrin::EncoderDecoderLayerBase decoder(graph, decoderOptions, "decoder", 1, 0.f, false);
  auto word = std::dynamic_pointer_cast<tavrin::Embedding>(decoder.getEmbeddingLayer());
  ASSERT_TRUE(word);
  EXPECT_EQ(word->embeddingMatrix()->name(), "decoder_Wemb");

  tavrin::EncoderDecoderLayerBase encoder(graph, options, "encoder", 0, 0.f, false);
  auto ulr = std::dynamic_pointer_cast<tavrin::ULREmbedding>(encoder.getEmbeddingLayer(true));
  ASSERT_TRUE(ulr);
  ASSERT_EQ(ulr->parameters().size(), 6u);
  EXPECT_EQ(ulr->parameters()[0]->shape(), tavrin::Shape({3, 2}));  // Q = 3 source words
  EXPECT_EQ(ulr->parameters()[2]->shape(), tavrin::Shape({2, 3}));  // K = 2 target words, D = 3
  EXPECT_TRUE(ulr->parameters()[4]->trainable());
  graph->forward();
  // Two words of width 2 give four values; the file's third vector, id 2, has no row in this
  // vocabulary and is left out.
  EXPECT_EQ(valuesOf(word->embeddingMatrix()), std::vector<float>({0, 0, 1.5536723f, 0}));
}

}  // namespace
