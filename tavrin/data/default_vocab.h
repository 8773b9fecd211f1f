#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tavrin/data/vocab_base.h"

namespace tavrin {

/// The plain vocabulary: a table between word texts and ids, read from a YAML/JSON mapping
/// (".yml", ".yaml", ".json") or from a text file with one word per line. Words are split at
/// spaces; no subword segmentation. Read-only after loading, so safe to share between threads.
class DefaultVocab : public IVocab {
public:
  DefaultVocab();

  /// Reads either file form; returns the larger of size() and maxSize.
  std::size_t load(const std::string& path, std::size_t maxSize = 0) override;
  /// Counts the space-separated tokens of the training files ("stdin": standard input) and
  /// writes a vocabulary of them to vocabPath ("stdout": standard output), refusing to overwrite
  /// a file or to write into a missing directory. Leaves this object unchanged; blocks on the files.
  void create(const std::string& vocabPath, const std::vector<std::string>& trainPaths, std::size_t maxSize) override;
  /// Writes a YAML mapping: "</s>" 0, "<unk>" 1, then the words most frequent first (equal counts
  /// in byte order), at most maxSize entries in all when maxSize is 2 or more.
  virtual void create(const std::string& vocabPath, const std::unordered_map<std::string, std::size_t>& counter,
                      std::size_t maxSize = 0);

  const std::string& canonicalSuffix() const override { return fileSuffixes[0]; }
  const std::vector<std::string>& suffixes() const override { return fileSuffixes; }

  const std::string& operator[](Word word) const override;
  Word operator[](const std::string& word) const override;

  /// The ids of the space-separated tokens, unknown ones as the unknown id.
  Words encode(const std::string& line, bool addEOS = true, bool inference = false) const override;
  /// The texts of the ids joined by single spaces; with ignoreEOS every end-of-sentence id is
  /// left out.
  std::string decode(const Words& sentence, bool ignoreEOS = true) const override;
  std::string surfaceForm(const Words& sentence) const override { return decode(sentence, true); }

  std::size_t size() const override { return idToText.size(); }
  std::string type() const override { return "DefaultVocab"; }

  Word getEosId() const override { return eosWord; }
  Word getUnkId() const override { return unkWord; }

  /// Stores "</s>" as 0 and "<unk>" as 1.
  void createFake() override;

protected:
  /// Settles the end-of-sentence and unknown ids after a load.
  virtual void addRequiredVocabulary(const std::string& vocabPath, bool isJson);

  /// The table's words in writing order: higher count first, then byte-wise smaller.
  static std::vector<std::string> sortedByCount(const std::unordered_map<std::string, std::size_t>& counter);
  /// Writes the entries, in order, as a YAML mapping to the path ("stdout": standard output).
  static void writeVocab(const std::string& vocabPath, const std::vector<std::pair<std::string, Word>>& entries);

  /// Stores one entry in both tables; returns its id.
  Word addEntry(Word word, const std::string& text);

  std::map<std::string, Word> textToId;
  std::vector<std::string> idToText;
  Word eosWord = Word::NO_ID;
  Word unkWord = Word::NO_ID;
  std::vector<std::string> fileSuffixes;

private:
  Word requiredWord(const std::string& vocabPath, bool isJson, const std::string& text, const std::string& altText,
                    Word defaultId) const;
};

/// The vocabulary of class labels: a plain vocabulary without end-of-sentence or unknown entries,
/// in which a label it does not hold is a fatal check.
class ClassVocab : public DefaultVocab {
public:
  Word operator[](const std::string& word) const override;
  using DefaultVocab::operator[];

  /// Writes the labels with ids from 0, most frequent first; a maxSize other than 0 must equal
  /// the number of labels.
  void create(const std::string& vocabPath, const std::unordered_map<std::string, std::size_t>& counter,
              std::size_t maxSize = 0) override;
  using DefaultVocab::create;

protected:
  /// Class vocabularies need no special words.
  void addRequiredVocabulary(const std::string& /*vocabPath*/, bool /*isJson*/) override {}
};

}  // namespace tavrin
