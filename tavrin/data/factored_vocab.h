#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/common/shape.h"
#include "tavrin/data/vocab_base.h"

namespace tavrin {

/// A vocabulary whose words are a lemma plus at most one factor of each factor group, packed
/// into one 32-bit index. Read from a factor definition file (".fsv") or a factor map with its unit list
/// (".fm" and ".fl"). Made only through the process-wide cache (`newFactoredVocabForPath`),
/// loaded once, then read by any number of threads without lock.
class FactoredVocab : public IVocab {
public:
  /// A two-way table between non-empty strings and 32-bit indices, each occurring once.
  class WordLUT {
  public:
    /// Adds a pair; fatal for an empty string or a string or index already present.
    WordIndex add(const std::string& word, WordIndex index);
    /// The index of a string; fatal when it is absent.
    WordIndex operator[](const std::string& word) const;
    /// The string of an index, or the empty string when it is absent.
    const std::string& operator[](WordIndex index) const;
    /// Whether a string or an index is present (with its index in `index`).
    bool tryFind(const std::string& word, WordIndex& index) const;
    bool contains(WordIndex index) const { return byIndex_.count(index) != 0; }
    std::size_t size() const { return byString_.size(); }
    /// Adds every line of a text file with indices 0, 1, 2 ...; returns the entry count.
    std::size_t load(const std::string& path);

  private:
    std::map<std::string, WordIndex> byString_;
    std::map<WordIndex, std::string> byIndex_;
  };

  /// One row per word, one column per factor unit: the units a word is made of, in
  /// compressed-row form.
  struct CsrRows {
    Shape shape;
    std::vector<float> values;
    std::vector<std::uint32_t> indices;
    std::vector<std::uint32_t> offsets;
  };

  /// Markers in factor-index vectors: the lemma does not carry the group; the group applies but
  /// no factor was given.
  static constexpr std::size_t FACTOR_NA = std::numeric_limits<std::size_t>::max() - 1;
  static constexpr std::size_t FACTOR_UNSPECIFIED = std::numeric_limits<std::size_t>::max() - 2;
  /// Whether a value is a real factor index rather than a marker.
  static bool isFactorValid(std::size_t factorIndex) { return factorIndex < FACTOR_UNSPECIFIED; }

  FactoredVocab() = default;

  /// Loads the file once (the maximum size is ignored); a loaded object returns its size at once.
  /// Serialised with every other load by a process-wide mutex. A failed load leaves the object
  /// unloaded, so the next load reads the file again.
  std::size_t load(const std::string& path, std::size_t maxSize = 0) override;
  /// Always fatal: factored vocabularies are only read.
  void create(const std::string& vocabPath, const std::vector<std::string>& trainPaths, std::size_t maxSize) override;
  /// Always fatal.
  void createFake() override;

  const std::string& canonicalSuffix() const override;
  const std::vector<std::string>& suffixes() const override;

  /// The stored text of a valid word; fatal for an invalid combination.
  const std::string& operator[](Word word) const override;
  /// The word of a text: an exact hit, else the parse of `string2word`.
  Word operator[](const std::string& word) const override;

  /// The words of the space-separated tokens, with the end-of-sentence word when asked.
  Words encode(const std::string& line, bool addEOS = true, bool inference = false) const override;
  /// The texts of the words joined by single spaces; with ignoreEOS every end-of-sentence word
  /// is left out.
  std::string decode(const Words& sentence, bool ignoreEOS = true) const override;
  /// Display text: spacing and casing factors applied, factor names dropped, escapes decoded.
  std::string surfaceForm(const Words& sentence) const override;

  std::size_t size() const override { return wordTable_.size(); }
  std::string type() const override { return "FactoredVocab"; }
  Word getEosId() const override { return eosWord_; }
  Word getUnkId() const override { return unkWord_; }

  /// Casing factors rewritten inside a factored text.
  std::string toUpper(const std::string& line) const override;
  std::string toEnglishTitleCase(const std::string& line) const override;

  /// Word indices to the unit indices of their lemmas.
  void toShortlistIdsInPlace(WordIndex* ptr, std::size_t num) const override;
  /// A random valid word (the C library's rand), every carried group specified.
  Word randWord() const override;

  // Word and factor mapping.
  Word factors2word(const std::vector<std::size_t>& factorIndices) const;
  /// The word of a lemma with every group it carries left unspecified.
  Word lemma2word(std::size_t lemmaIndex) const;
  void word2factors(Word word, std::vector<std::size_t>& factorIndices) const;
  std::size_t getFactor(Word word, std::size_t groupIndex) const;
  /// The partial word with the factor of one further group filled in.
  Word expandFactoredWord(Word word, std::size_t groupIndex, std::size_t factorIndex) const;
  std::size_t factorUnit2FactorIndex(WordIndex unitIndex) const;
  std::string word2string(Word word) const;
  Word string2word(const std::string& text) const;
  bool wordHasFactorGroup(Word word, std::size_t groupIndex) const;

  /// The units of each word as a sparse matrix (one row per word).
  CsrRows csr_rows(const std::vector<WordIndex>& words) const;

  // Read-only accessors.
  std::size_t factorVocabSize() const { return unitTable_.size(); }
  std::size_t getNumGroups() const { return groupRanges_.size(); }
  std::pair<std::size_t, std::size_t> getGroupRange(std::size_t g) const { return groupRanges_.at(g); }
  /// Whether a lemma (by its factor index) carries a group. Out-of-range arguments carry
  /// nothing; a lemma that no factor-map entry names carries only the lemma group.
  bool lemmaHasFactorGroup(std::size_t lemmaIndex, std::size_t g) const;
  std::int64_t virtualSize() const;

private:
  FactoredVocab& operator=(FactoredVocab&&) = default;

  void loadFile(const std::string& path);
  void readFactorSpec(const std::string& path, std::vector<std::vector<std::string>>& factorMap);
  void readLegacy(const std::string& path, std::vector<std::vector<std::string>>& factorMap);
  void constructGroupInfoFromFactorVocab();
  void constructFactorIndexConversion();
  void expandAllCombinations(std::vector<std::size_t>& factorIndices, std::size_t g);

  Word eosWord_ = Word::NO_ID;
  Word unkWord_ = Word::NO_ID;
  WordLUT wordTable_;
  char separatorChar_ = '|';
  WordLUT unitTable_;
  std::vector<std::string> groupTags_;
  std::vector<std::size_t> factorGroups_;
  std::vector<std::pair<std::size_t, std::size_t>> groupRanges_;
  std::vector<std::vector<bool>> lemmaGroupMask_;
  Shape indexShape_;
  std::vector<std::size_t> indexStrides_;
};

/// Whether a path names a factored vocabulary (ends in ".fsv" or ".fm").
bool isFactoredVocabPath(const std::string& path);

/// The shared, possibly unloaded vocabulary of a factored path (the same object for the same
/// path string, for the life of the process), or null for any other path. Thread-safe.
std::shared_ptr<FactoredVocab> newFactoredVocabForPath(const std::string& path);

/// Decodes the \xHH and \uHHHH escapes of a factored lemma in place; fatal for a malformed
/// escape or one that stands for the NUL character.
void unescapeHexEscapes(std::string& text);

}  // namespace tavrin
