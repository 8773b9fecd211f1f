#pragma once

#include <iosfwd>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/data/vocab_base.h"

namespace sentencepiece {
class SentencePieceProcessor;
}

namespace tavrin {

class Options;

/// A subword vocabulary over a SentencePiece model, loaded from a file or from memory; word ids
/// are the model's piece ids. Encodes and decodes with byte ranges into the caller's text.
/// Read-only after loading, so safe to share between threads.
class SentencePieceVocab : public IVocab {
public:
  /// Reads "no-spm-decode" and this stream's entry of "sentencepiece-alphas".
  SentencePieceVocab(std::shared_ptr<Options> options, std::size_t streamIndex);
  ~SentencePieceVocab() override;

  /// Loads a model file; returns the piece count. maxSize is ignored.
  std::size_t load(const std::string& path, std::size_t maxSize = 0) override;
  /// Loads a serialized model; returns the piece count.
  std::size_t loadFromSerialized(std::string_view serialized) override;
  /// Trains a model of maxSize pieces (32000 for 0) on the lines of the training files of 1 to
  /// 2047 bytes (a sample of at most "sentencepiece-max-lines" of them, all for 0) and stores it
  /// at vocabPath; does not load it. Blocks for the whole training; not thread-safe.
  void create(const std::string& vocabPath, const std::vector<std::string>& trainPaths, std::size_t maxSize) override;

  const std::string& canonicalSuffix() const override { return suffixList_[0]; }
  const std::vector<std::string>& suffixes() const override { return suffixList_; }

  const std::string& operator[](Word word) const override;
  Word operator[](const std::string& token) const override;

  /// Deterministic segmentation when inference is set or the sampling factor is 0, else sampled.
  Words encode(const std::string& line, bool addEOS = true, bool inference = false) const override;
  /// Deterministic segmentation; one range per piece, none for the appended end of sentence.
  Words encodeWithByteRanges(std::string_view line, std::vector<ByteRange>& byteRanges, bool addEOS,
                             bool inference) const override;
  /// Replaces `line` by the detokenised text; with ignoreEOS the final id gets no range.
  void decodeWithByteRanges(const Words& sentence, std::string& line, std::vector<ByteRange>& byteRanges,
                            bool ignoreEOS) const override;
  /// The detokenised text (with "no-spm-decode": the pieces joined by blanks).
  std::string decode(const Words& sentence, bool ignoreEOS = true) const override;
  std::string surfaceForm(const Words& sentence) const override { return decode(sentence, true); }

  std::size_t size() const override;
  std::string type() const override { return "SentencePieceVocab"; }

  Word getEosId() const override;
  Word getUnkId() const override;

  std::string toUpper(const std::string& line) const override;
  std::string toEnglishTitleCase(const std::string& line) const override;

  /// Not supported for this kind: a fatal check.
  void createFake() override;

private:
  const sentencepiece::SentencePieceProcessor& processor() const;
  /// Checks the model, then loads it into a new processor that replaces the old one.
  void loadChecked(std::string_view serialized, const std::string& name);

  /// Writes every eligible line of the files to out; returns how many.
  std::size_t copyAllLines(std::ostream& out, const std::vector<std::string>& trainPaths) const;
  /// Writes a shuffled uniform sample of at most maxLines eligible lines to out; returns how many.
  std::size_t sampleLines(std::ostream& out, const std::vector<std::string>& trainPaths, std::size_t maxLines);
  /// One file's lines into the reservoir sample of size k; seen counts eligible lines so far.
  void reservoirSampling(std::vector<std::string>& sample, std::size_t& seen, const std::string& trainPath,
                         std::size_t k);

  std::unique_ptr<sentencepiece::SentencePieceProcessor> processor_;
  Word eosId_, unkId_;  // of processor_
  float samplingAlpha_ = 0.f;
  std::vector<std::string> suffixList_;
  std::shared_ptr<Options> options_;
  std::size_t streamIndex_ = 0;
  bool keepSegmented_ = false;
  std::mt19937 rng_;
  std::uniform_int_distribution<int> uniformInt_{0, 2147483647};
};

/// Checks a serialized SentencePiece model before the library sees it: the library trusts the
/// normalisation tables (their trie offsets and string offsets) and rejects an empty piece only by
/// throwing. Fatal "SentencePiece vocabulary error: {name}: ..." on a damaged model.
void checkSentencePieceModel(std::string_view serialized, const std::string& name);

/// A new, unloaded SentencePiece vocabulary when the path ends in ".spm" (case-sensitive), else
/// null.
std::shared_ptr<IVocab> newSentencePieceVocabForPath(const std::string& path, std::shared_ptr<Options> options,
                                                     std::size_t streamIndex);

}  // namespace tavrin
