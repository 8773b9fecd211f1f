#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "tavrin/data/corpus_base.h"
#include "tavrin/models/classifier.h"
#include "tavrin/models/transformer.h"

namespace tavrin {
namespace data {

/// A corpus batch for BERT-style training: on construction it masks a random fraction of the
/// source words (in the sub-batch it shares with the batch it was made from) and numbers the
/// sentences of every line by counting separators. Used by one thread.
class BertBatch : public CorpusBatch {
public:
  /// Masks ceil(candidates × fraction) of the words that are no class, separator or
  /// end-of-sentence symbol, drawing from the engine. The symbols are checked before any word
  /// changes.
  BertBatch(std::shared_ptr<CorpusBatch> batch, std::mt19937& engine, float maskFraction, const std::string& maskSymbol,
            const std::string& sepSymbol, const std::string& clsSymbol, int dimTypeVocab);
  /// Masks nothing; only numbers the sentences.
  BertBatch(std::shared_ptr<CorpusBatch> batch, const std::string& sepSymbol, const std::string& clsSymbol,
            int dimTypeVocab);
  ~BertBatch() override;

  /// Flat cell indices of the masked positions, in selection order.
  const std::vector<std::uint32_t>& maskedPositions() const { return maskedPositions_; }
  /// The words that stood at those positions before masking.
  const Words& maskedWords() const { return maskedWords_; }
  /// The sentence number within its line of every cell of the first sub-batch.
  const std::vector<std::uint32_t>& sentenceIndices() const { return sentenceIndices_; }

  /// Fills the sentence numbers from the first sub-batch's words; each lies in 0 to
  /// dimTypeVocab - 1.
  void annotateSentenceIndices(int dimTypeVocab);

private:
  /// The word a chosen word becomes: mostly the mask, sometimes a random word or itself.
  Word chooseReplacement(Word word, Word maskId, std::mt19937& engine);
  /// The first sub-batch's vocabulary; fatal when it has none.
  const Vocab& vocab() const;

  std::vector<std::uint32_t> maskedPositions_;
  Words maskedWords_;
  std::vector<std::uint32_t> sentenceIndices_;
  std::string maskSymbol_;
  std::string sepSymbol_;
  std::string clsSymbol_;
  std::unique_ptr<std::uniform_int_distribution<WordIndex>> wordDistribution_;
  std::unique_ptr<std::uniform_real_distribution<float>> percentDistribution_;
  std::unordered_set<WordIndex> neverMasked_;
};

/// Holds a 32-bit Mersenne twister seeded once, at construction, with the engine's seed.
class RNGEngine {
public:
  RNGEngine();

protected:
  std::mt19937 engine;
};

}  // namespace data

/// The transformer encoder whose input embeddings also receive a sentence-type embedding, looked
/// up by the sentence numbers of a BertBatch.
class BertEncoder : public EncoderTransformer {
public:
  BertEncoder(std::shared_ptr<ExpressionGraph> graph, std::shared_ptr<Options> options)
      : EncoderTransformer(std::move(graph), std::move(options)) {}
  ~BertEncoder() override = default;

  /// Positions (learned with "transformer-train-position-embeddings") and sentence types.
  NodePtr addPositionAndTypeEmbeddings(NodePtr input, int start, std::shared_ptr<data::CorpusBatch> batch) override;
  /// input + the type embedding of each cell: learned "Wtype" rows, or fixed sinusoidal rows.
  NodePtr addSentenceEmbeddings(NodePtr input, std::shared_ptr<data::CorpusBatch> batch, bool learned);

protected:
  /// The type embeddings are numbered over the whole batch's cells, so it is encoded whole.
  bool groupsByWidth() const override { return false; }
};

/// A classifier over the first position of every line (the class symbol): next-sentence
/// prediction and fine-tuned sentence classification.
class BertClassifier : public ClassifierBase {
public:
  using ClassifierBase::ClassifierBase;
  ~BertClassifier() override = default;
  std::shared_ptr<ClassifierState> apply(std::shared_ptr<ExpressionGraph> graph,
                                         std::shared_ptr<data::CorpusBatch> batch,
                                         const std::vector<std::shared_ptr<EncoderState>>& encoderStates) override;
  void clear() override {}
};

/// Predicts, at every masked position, the word that stood there before masking.
class BertMaskedLM : public ClassifierBase {
public:
  using ClassifierBase::ClassifierBase;
  ~BertMaskedLM() override = default;
  std::shared_ptr<ClassifierState> apply(std::shared_ptr<ExpressionGraph> graph,
                                         std::shared_ptr<data::CorpusBatch> batch,
                                         const std::vector<std::shared_ptr<EncoderState>>& encoderStates) override;
  void clear() override {}
};

/// The encoder-classifier that turns every batch into a BertBatch ("bert": masked, "bert-classifier":
/// plain) before running its encoders and classifiers. Its engine persists for its lifetime.
class BertEncoderClassifier : public EncoderClassifier, public data::RNGEngine {
public:
  explicit BertEncoderClassifier(std::shared_ptr<Options> options) : EncoderClassifier(std::move(options)) {}
  ~BertEncoderClassifier() override = default;

  std::vector<std::shared_ptr<ClassifierState>> apply(std::shared_ptr<ExpressionGraph> graph,
                                                      std::shared_ptr<data::CorpusBatch> batch,
                                                      bool clearGraph = true) override;
};

}  // namespace tavrin
