#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

/// The index behind a word id.
using WordIndex = std::uint32_t;

/// A word id of a vocabulary: a value type over one 32-bit index.
class Word {
public:
  /// No word (all bits set).
  Word() = default;

  /// The word of an index.
  static Word fromWordIndex(WordIndex index) { return Word(index); }

  /// The index, and its decimal text.
  WordIndex toWordIndex() const { return index_; }
  std::string toString() const { return std::to_string(index_); }

  bool operator==(const Word& other) const { return index_ == other.index_; }
  bool operator!=(const Word& other) const { return index_ != other.index_; }
  bool operator<(const Word& other) const { return index_ < other.index_; }

  /// The end-of-sentence id a vocabulary falls back to (0).
  static const Word EOS_ID_DEFAULT;
  /// The unknown-word id a vocabulary falls back to (1).
  static const Word UNK_ID_DEFAULT;
  /// No word (4294967295).
  static const Word NO_ID;

private:
  explicit Word(WordIndex index) : index_(index) {}
  WordIndex index_ = 0xFFFFFFFFu;
};

inline const Word Word::EOS_ID_DEFAULT = Word::fromWordIndex(0);
inline const Word Word::UNK_ID_DEFAULT = Word::fromWordIndex(1);
inline const Word Word::NO_ID = Word::fromWordIndex(0xFFFFFFFFu);

/// One sentence or hypothesis as word ids.
using Words = std::vector<Word>;

/// A stretch of the text a vocabulary encoded or decoded; valid while that text is unchanged.
using ByteRange = std::string_view;

/// Special-word texts: end of sentence and unknown word, and the alternatives that YAML/JSON
/// vocabularies may use for them.
inline constexpr const char* EOS_TEXT_DEFAULT = "</s>";
inline constexpr const char* UNK_TEXT_DEFAULT = "<unk>";
inline constexpr const char* EOS_TEXT_ALT = "eos";
inline constexpr const char* UNK_TEXT_ALT = "UNK";

/// The vocabulary interface: text to word ids and back, with byte ranges where an
/// implementation offers them. Filled once by a load, then read from many threads without lock.
class IVocab {
public:
  /// Loads a vocabulary file, keeping at most maxSize entries (0: all); returns the entry count.
  virtual std::size_t load(const std::string& path, std::size_t maxSize = 0) = 0;

  /// Loads a serialized model from memory; returns the entry count. Fatal unless overridden.
  virtual std::size_t loadFromSerialized(std::string_view serialized);

  /// Trains a vocabulary from text files and writes it to vocabPath.
  virtual void create(const std::string& vocabPath, const std::vector<std::string>& trainPaths,
                      std::size_t maxSize) = 0;

  /// The first of the accepted file suffixes.
  virtual const std::string& canonicalSuffix() const = 0;
  /// The accepted file suffixes.
  virtual const std::vector<std::string>& suffixes() const = 0;

  /// The text of a word id; fatal for an id outside the vocabulary.
  virtual const std::string& operator[](Word word) const = 0;
  /// The id of a text.
  virtual Word operator[](const std::string& word) const = 0;

  /// The ids of a line, with the end-of-sentence id appended when asked.
  virtual Words encode(const std::string& line, bool addEOS = true, bool inference = false) const = 0;

  /// Encodes and appends to byteRanges one stretch of `line` per piece (none for the end of
  /// sentence). Fatal unless overridden.
  virtual Words encodeWithByteRanges(std::string_view line, std::vector<ByteRange>& byteRanges, bool addEOS,
                                     bool inference) const;

  /// Replaces `line` by the decoded text and appends one stretch of it per id. Fatal unless
  /// overridden.
  virtual void decodeWithByteRanges(const Words& sentence, std::string& line, std::vector<ByteRange>& byteRanges,
                                    bool ignoreEOS) const;

  /// The text of the ids.
  virtual std::string decode(const Words& sentence, bool ignoreEOS = true) const = 0;

  /// The text as shown to a user.
  virtual std::string surfaceForm(const Words& sentence) const = 0;

  /// The number of entries.
  virtual std::size_t size() const = 0;
  /// The implementation's class name.
  virtual std::string type() const = 0;

  /// The end-of-sentence and unknown-word ids.
  virtual Word getEosId() const = 0;
  virtual Word getUnkId() const = 0;

  /// Casing helpers; the interface returns the text unchanged.
  virtual std::string toUpper(const std::string& line) const { return line; }
  virtual std::string toEnglishTitleCase(const std::string& line) const { return line; }

  /// Maps word indices to shortlist indices in place; the interface leaves them unchanged.
  virtual void toShortlistIdsInPlace(WordIndex* /*ptr*/, std::size_t /*num*/) const {}

  /// Fills the vocabulary with a minimal set of entries for tests.
  virtual void createFake() = 0;

  /// A word drawn with the C library's rand; fatal on an empty vocabulary.
  virtual Word randWord() const;

  virtual ~IVocab() = default;
};

}  // namespace tavrin
