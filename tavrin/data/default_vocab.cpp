/*
 * Loads, creates and applies vocabularies that map words to ids. Loading reads the file into a
 * temporary map, checks the ids, fills the two lookup tables and then settles the end-of-sentence
 * and unknown words, which encoding and decoding depend on. Creating counts the tokens of the
 * training texts, sorts them by frequency and writes a YAML map; it does not fill the tables of
 * the object, so the result has to be loaded. ClassVocab reuses the sorting and writing but
 * reserves no words and has no fallback for an unknown label.
 */
#include "tavrin/data/default_vocab.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <iostream>
#include <memory>

#include "tavrin/common/file_stream.h"
#include "tavrin/common/logging.h"
#include "tavrin/common/utils.h"
#include "tavrin/pathie/path.h"

namespace tavrin {

namespace {

// Ids may leave gaps, but an id this far above the entry count would only make a huge table of
// empty texts: a broken or hostile file.
std::size_t idLimit(std::size_t entries) {
  // The constant leaves room for small files with wide gaps: 1000 entries allow ids below 4000 +
  // 65536 = 69536.
  return entries * 4 + 65536;
}

// The test is case-sensitive; a path with another ending is read as plain text, one word per line.
bool isJsonOrYamlPath(const std::string& path) {
  return utils::endsWith(path, ".json") || utils::endsWith(path, ".yaml") || utils::endsWith(path, ".yml");
}

void readYamlEntries(const std::string& path, std::map<std::string, Word>& entries) {
  io::InputFileStream in(path);
  YAML::Node root;
  try {
    root = YAML::Load(in);
  } catch(const YAML::Exception& e) {
    ABORT("DefaultVocabulary file {} is not valid YAML/JSON: {}", path, e.what());
  }
  // An empty, null or scalar document holds no entries and fails later as an empty vocabulary.
  if(!root.IsMap()) {
    ABORT_IF(root.IsSequence(), "DefaultVocabulary file {} must hold a mapping from words to ids", path);
    return;
  }
  for(const auto& pair : root) {
    ABORT_IF(!pair.first.IsScalar(), "DefaultVocabulary file {} has a key that is not a word", path);
    const std::string text = pair.first.Scalar();
    WordIndex id = 0;
    try {
      id = pair.second.as<WordIndex>();
    } catch(const YAML::Exception&) {
      ABORT("DefaultVocabulary file {} gives '{}' an id that is not a 32-bit unsigned number", path, text);
    }
    entries.emplace(text, Word::fromWordIndex(id));  // a repeated key keeps its first id
  }
}

void readTextEntries(const std::string& path, std::map<std::string, Word>& entries) {
  io::InputFileStream in(path);
  std::string line;
  while(io::getline(in, line)) {
    ABORT_IF(line.empty(), "DefaultVocabulary file {} must not contain empty lines", path);
    // The size is taken before the insertion, so ids are line numbers from 0 even though the map
    // sorts by text. Rejecting duplicates keeps the numbering free of gaps.
    auto inserted = entries.emplace(line, Word::fromWordIndex(static_cast<WordIndex>(entries.size())));
    ABORT_IF(!inserted.second, "Duplicate vocabulary entry {}", line);
  }
  // The loop ends in the same way at the end of the file and on a read error; this tells them
  // apart, so a partly read file is not accepted.
  ABORT_IF(in.bad(), "DefaultVocabulary file {} could not be read", path);
}

}  // namespace

DefaultVocab::DefaultVocab() : fileSuffixes{".yml", ".yaml", ".json"} {}

std::size_t DefaultVocab::load(const std::string& path, std::size_t maxSize) {
  const bool isJson = isJsonOrYamlPath(path);
  LOG(info, "[data] Loading vocabulary from {} file {}", isJson ? "JSON/Yaml" : "text", path);
  ABORT_IF(!Pathie::Path(path).exists(), "DefaultVocabulary file {} does not exist", path);

  std::map<std::string, Word> entries;
  if(isJson)
    readYamlEntries(path, entries);
  else
    readTextEntries(path, entries);

  // Check every id that will be stored before storing any, so a bad file changes nothing.
  const std::size_t limit = idLimit(entries.size());
  for(const auto& entry : entries) {
    const std::size_t id = entry.second.toWordIndex();
    // Entries cut off by maxSize are not stored, so their ids need no check: with maxSize 1000, an
    // id of 5000000 is skipped, not fatal. The condition must match the one in the storing loop.
    if(maxSize == 0 || id < maxSize)
      ABORT_IF(id >= limit, "DefaultVocabulary file {} gives '{}' the id {}, far above its {} entries", path,
               entry.first, id, entries.size());
  }

  idToText.reserve(entries.size());
  for(const auto& entry : entries)
    if(maxSize == 0 || entry.second.toWordIndex() < maxSize)
      addEntry(entry.second, entry.first);
  ABORT_IF(idToText.empty(), "Empty vocabulary: {}", path);

  // Must follow the storing loop, since requiredWord looks into the filled tables.
  addRequiredVocabulary(path, isJson);
  // The result may exceed the number of loaded words: a table of 900 with maxSize 1000 reports
  // 1000.
  return std::max(size(), maxSize);
}

namespace {

void countTokens(std::unordered_map<std::string, std::size_t>& counter, const std::string& trainPath) {
  std::unique_ptr<io::InputFileStream> file;
  if(trainPath != "stdin")
    file = std::make_unique<io::InputFileStream>(trainPath);
  // `file` owns the opened stream and must outlive this reference; it stays null for "stdin".
  std::istream& in = file ? static_cast<std::istream&>(*file) : std::cin;
  std::string line;
  std::vector<std::string> tokens;
  // The plain line reader: a carriage return stays on the last token.
  while(std::getline(in, line)) {
    tokens.clear();
    utils::split(line, tokens, " ");
    for(const auto& token : tokens)
      ++counter[token];
  }
  ABORT_IF(in.bad(), "Error reading from stream {}", trainPath);
}

}  // namespace

void DefaultVocab::create(const std::string& vocabPath, const std::vector<std::string>& trainPaths,
                          std::size_t maxSize) {
  LOG(info, "[data] Creating vocabulary {} from {}", vocabPath, utils::join(trainPaths, ", "));
  // The target is checked before any counting, so a wrong or existing path fails before the
  // training files are read.
  if(vocabPath != "stdout") {
    std::string dir = Pathie::Path(vocabPath).parent().text();
    // A bare file name has no parent part and stands for the current directory.
    if(dir.empty())
      dir = Pathie::Path::currentDirectory().text();
    ABORT_IF(!dir.empty() && !Pathie::Path(dir).isDirectory(), "Specified vocab directory {} does not exist", dir);
    ABORT_IF(Pathie::Path(vocabPath).exists(), "Vocabulary file '{}' exists. Not overwriting", vocabPath);
  }
  std::unordered_map<std::string, std::size_t> counter;
  for(const auto& trainPath : trainPaths)
    countTokens(counter, trainPath);
  create(vocabPath, counter, maxSize);
}

std::vector<std::string> DefaultVocab::sortedByCount(const std::unordered_map<std::string, std::size_t>& counter) {
  std::vector<std::string> words;
  words.reserve(counter.size());
  for(const auto& entry : counter)
    words.push_back(entry.first);
  // The hash map has no fixed order, so equal counts are ordered by text to get the same ids on
  // each run: counts b 3, a 3, c 5 give c, a, b. As the keys are unique, no two words compare as
  // equal.
  std::sort(words.begin(), words.end(), [&counter](const std::string& a, const std::string& b) {
    const std::size_t ca = counter.at(a), cb = counter.at(b);
    return ca > cb || (ca == cb && a < b);
  });
  return words;
}

void DefaultVocab::writeVocab(const std::string& vocabPath, const std::vector<std::pair<std::string, Word>>& entries) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  // Appended as they come: a training token "</s>" or "<unk>" repeats its key, and loading
  // keeps the first.
  for(const auto& entry : entries)
    out << YAML::Key << entry.first << YAML::Value << entry.second.toWordIndex();
  out << YAML::EndMap;
  // The whole map is built in memory first, so an emitter error ends here before the file is
  // opened.
  ABORT_IF(!out.good(), "Vocabulary {} could not be written: {}", vocabPath, out.GetLastError());
  if(vocabPath == "stdout") {
    std::cout << out.c_str() << std::endl;
    ABORT_IF(!std::cout, "Vocabulary could not be written to standard output");
    return;
  }
  io::OutputFileStream file(vocabPath);
  file << out.c_str() << std::endl;
  file.close();
}

void DefaultVocab::create(const std::string& vocabPath, const std::unordered_map<std::string, std::size_t>& counter,
                          std::size_t maxSize) {
  const std::vector<std::string> words = sortedByCount(counter);
  // maxSize includes the two reserved entries: 1000 keeps at most 998 words, with ids 2 to 999.
  // Values 0 and 1 mean no limit, and testing for them first keeps maxSize - 2 from wrapping.
  const std::size_t kept = maxSize < 2 ? words.size() : std::min(words.size(), maxSize - 2);
  std::vector<std::pair<std::string, Word>> entries;
  entries.reserve(kept + 2);
  entries.emplace_back(EOS_TEXT_DEFAULT, Word::EOS_ID_DEFAULT);
  entries.emplace_back(UNK_TEXT_DEFAULT, Word::UNK_ID_DEFAULT);
  for(std::size_t i = 0; i < kept; ++i)
    entries.emplace_back(words[i], Word::fromWordIndex(static_cast<WordIndex>(i + 2)));
  writeVocab(vocabPath, entries);
}

void ClassVocab::create(const std::string& vocabPath, const std::unordered_map<std::string, std::size_t>& counter,
                        std::size_t maxSize) {
  const std::vector<std::string> words = sortedByCount(counter);
  // Here maxSize is an expected count, not a cut: every label must be kept, and 0 skips the check.
  // Ids start at 0, with no reserved entries before them.
  ABORT_IF(maxSize != 0 && maxSize != words.size(), "Class vocab maxSize given ({}) has to match class vocab size ({})",
           maxSize, words.size());
  std::vector<std::pair<std::string, Word>> entries;
  entries.reserve(words.size());
  for(std::size_t i = 0; i < words.size(); ++i)
    entries.emplace_back(words[i], Word::fromWordIndex(static_cast<WordIndex>(i)));
  writeVocab(vocabPath, entries);
}

Word DefaultVocab::addEntry(Word word, const std::string& text) {
  textToId[text] = word;
  const std::size_t id = word.toWordIndex();
  // Ids may arrive in any order and with gaps. Storing id 5 in a table of 3 grows it to 6 and
  // leaves 3 and 4 as empty texts, which requiredWord takes as unused.
  if(id >= idToText.size())
    idToText.resize(id + 1);
  idToText[id] = text;
  return word;
}

Word DefaultVocab::requiredWord(const std::string& vocabPath, bool isJson, const std::string& text,
                                const std::string& altText, Word defaultId) const {
  const std::size_t id = defaultId.toWordIndex();
  // A JSON/YAML file may leave the default id unused or give it the alternative spelling; the id
  // is then taken without an entry for `text`. Otherwise, and for text files in general, the word
  // must be listed, and its own id is used, which may differ from the default.
  if(isJson && id < size() && (idToText[id].empty() || idToText[id] == altText)) {
    LOG(info, "[data] Using unused word id {} for {}", id, text);
    return defaultId;
  }
  auto found = textToId.find(text);
  ABORT_IF(found == textToId.end(), "DefaultVocabulary file {} is expected to contain an entry for {}", vocabPath,
           text);
  return found->second;
}

void DefaultVocab::addRequiredVocabulary(const std::string& vocabPath, bool isJson) {
  eosWord = requiredWord(vocabPath, isJson, EOS_TEXT_DEFAULT, EOS_TEXT_ALT, Word::EOS_ID_DEFAULT);
  unkWord = requiredWord(vocabPath, isJson, UNK_TEXT_DEFAULT, UNK_TEXT_ALT, Word::UNK_ID_DEFAULT);
}

const std::string& DefaultVocab::operator[](Word word) const {
  // Fatal beyond the table; an id in a gap gives the empty text.
  ABORT_IF(word.toWordIndex() >= idToText.size(), "Unknown word id: {}", word.toWordIndex());
  return idToText[word.toWordIndex()];
}

Word DefaultVocab::operator[](const std::string& word) const {
  // find is used because the map's own [] would insert missing words. The fallback needs unkWord,
  // which load or createFake sets.
  auto found = textToId.find(word);
  return found != textToId.end() ? found->second : unkWord;
}

// An empty line gives just the end-of-sentence word, or nothing without addEOS. Runs of spaces
// count as one separator, so decoding does not bring them back.
Words DefaultVocab::encode(const std::string& line, bool addEOS, bool /*inference*/) const {
  const std::vector<std::string> tokens = utils::split(line, " ");
  Words words;
  words.reserve(tokens.size() + (addEOS ? 1 : 0));
  for(const auto& token : tokens)
    words.push_back((*this)[token]);
  if(addEOS)
    words.push_back(eosWord);
  return words;
}

std::string DefaultVocab::decode(const Words& sentence, bool ignoreEOS) const {
  std::vector<std::string> texts;
  texts.reserve(sentence.size());
  // With ignoreEOS, end-of-sentence words are left out wherever they stand, not just at the end.
  for(Word word : sentence)
    if(!(ignoreEOS && word == eosWord))
      texts.push_back((*this)[word]);
  return utils::join(texts, " ");
}

// Gives a usable vocabulary without a file: it holds the two reserved words, so other tokens
// encode as unknown.
void DefaultVocab::createFake() {
  eosWord = addEntry(Word::EOS_ID_DEFAULT, EOS_TEXT_DEFAULT);
  unkWord = addEntry(Word::UNK_ID_DEFAULT, UNK_TEXT_DEFAULT);
}

Word ClassVocab::operator[](const std::string& word) const {
  auto found = textToId.find(word);
  // A class vocabulary has no unknown entry to fall back on, so a label outside it is fatal.
  ABORT_IF(found == textToId.end(), "Unknown class label '{}' (not in the class vocabulary)", word);
  return found->second;
}

}  // namespace tavrin
