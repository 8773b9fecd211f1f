#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/common/io_item.h"
#include "tavrin/common/options.h"
#include "tavrin/data/corpus_base.h"
#include "tavrin/layers/logits.h"
#include "tests/tavrin/rnn/rnn_test_util.h"

namespace qn::test {

/// A random-weight transformer small enough to check by hand: width 8, 2 heads, 2 + 2 layers,
/// a vocabulary of 16 shared by source, target and output.
inline std::shared_ptr<tavrin::Options> tinyModelOptions(const std::string& autoreg = "self-attention",
                                                         const std::string& postprocess = "dan") {
  auto o = std::make_shared<tavrin::Options>();
  o->set("type", std::string("transformer"), "dim-emb", 8, "dim-vocabs", std::vector<int>{16, 16},  //
         "vocabs", std::vector<std::string>{"src.spm", "trg.spm"}, "enc-depth", 2, "dec-depth", 2);
  o->set("transformer-heads", 2, "transformer-dim-ffn", 16, "transformer-ffn-depth", 2,  //
         "transformer-ffn-activation", std::string("swish"), "transformer-preprocess", std::string(""),
         "transformer-postprocess", postprocess, "transformer-postprocess-emb", std::string("d"));
  o->set("transformer-postprocess-top", std::string(""), "transformer-no-projection", false,  //
         "transformer-decoder-autoreg", autoreg, "transformer-dim-aan", 8, "transformer-aan-depth", 2,
         "transformer-aan-activation", std::string("swish"), "transformer-aan-nogate", false);
  o->set("dec-cell", std::string("ssru"), "layer-normalization", false, "tied-embeddings", false,  //
         "tied-embeddings-src", false, "tied-embeddings-all", true, "inference", true, "max-length", 100);
  return o;
}

/// One stream of sentences padded with id 0 (mask 0) to the longest.
inline std::shared_ptr<tavrin::data::SubBatch> subBatchOf(const std::vector<std::vector<std::uint32_t>>& sentences) {
  std::size_t width = 0;
  for(const auto& s : sentences)
    width = std::max(width, s.size());
  auto sb = std::make_shared<tavrin::data::SubBatch>(sentences.size(), width, nullptr);
  std::size_t words = 0;
  for(std::size_t i = 0; i < sentences.size(); ++i)
    for(std::size_t k = 0; k < sentences[i].size(); ++k) {
      sb->wordIds()[sb->indexOf(i, k)] = tavrin::Word::fromWordIndex(sentences[i][k]);
      sb->mask()[sb->indexOf(i, k)] = 1.f;
      ++words;
    }
  sb->setWords(words);
  return sb;
}

/// A batch of source sentences and (optionally) their targets.
inline std::shared_ptr<tavrin::data::CorpusBatch> batchOf(const std::vector<std::vector<std::uint32_t>>& sources,
                                                          const std::vector<std::vector<std::uint32_t>>& targets = {}) {
  std::vector<std::shared_ptr<tavrin::data::SubBatch>> streams{subBatchOf(sources)};
  if(!targets.empty())
    streams.push_back(subBatchOf(targets));
  return std::make_shared<tavrin::data::CorpusBatch>(streams);
}

/// The words of one position for every row.
inline tavrin::Words wordsOf(const std::vector<std::uint32_t>& ids) {
  tavrin::Words words;
  for(auto id : ids)
    words.push_back(tavrin::Word::fromWordIndex(id));
  return words;
}

/// The evaluated scores of a plain vocabulary.
inline std::vector<float> scoresOf(const tavrin::Logits& logits) {
  return valuesOf(logits.getLogits());
}

/// The values of an item, whether it owns its bytes or maps them.
template <typename T>
std::vector<T> itemValues(const tavrin::io::Item& item) {
  const T* p = reinterpret_cast<const T*>(item.data());
  return std::vector<T>(p, p + item.shape.elements());
}

/// The rows of a padded id matrix, each as long as its length says.
inline std::vector<std::vector<std::uint32_t>> sentencesOf(const tavrin::io::Item& item,
                                                           const tavrin::io::Item& lengths) {
  const auto ids = itemValues<std::uint32_t>(item);
  const auto length = itemValues<std::uint32_t>(lengths);
  const int rows = item.shape[0], cols = item.shape[1];
  std::vector<std::vector<std::uint32_t>> sentences(rows);
  for(int r = 0; r < rows; ++r)
    sentences[r].assign(ids.begin() + r * cols, ids.begin() + r * cols + length.at(r));
  return sentences;
}

}  // namespace qn::test
