/*
 * Represents a word as a lemma plus factor values such as casing and glue, and packs them into one
 * integer, a mixed-radix number with one digit per factor group. Loading reads the units and
 * example words, derives group ranges, digit sizes and strides, records which groups a lemma
 * carries, and then tabulates the valid words. factors2word and getFactor translate between digits
 * and index, and the text methods build on them. The order of the loading steps matters, because
 * both conversions read the strides and lemma masks set before them. A process-wide cache shares
 * one object per path, and one mutex makes loads run in turn.
 */
#include "tavrin/data/factored_vocab.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>

#include "tavrin/common/file_stream.h"
#include "tavrin/common/logging.h"
#include "tavrin/common/utils.h"

namespace tavrin {

namespace {

// A function-local static is built on first use, so other static initialisers may call this too.
// The first element doubles as the canonical suffix.
const std::vector<std::string>& factoredSuffixes() {
  static const std::vector<std::string> suffixes = {".fsv", ".fm"};
  return suffixes;
}

// Gives lookups that return a reference something to refer to when there is no entry; the string
// lives until the process ends.
const std::string& emptyString() {
  static const std::string empty;
  return empty;
}

// One mutex for all vocabulary objects, not one per object: it also guards the shared
// wordNameWarned flag and lets two holders of the same cached object call load at the same time.
std::mutex& loadMutex() {
  static std::mutex mutex;
  return mutex;
}

// The most valid combinations a vocabulary may expand to (some gigabytes of tables).
constexpr std::uint64_t kMaxWords = std::uint64_t(1) << 24;

// The most words a vocabulary may expand to for each lemma and factor value its file declares,
// so that a short file cannot ask for gigabytes of tables. A lemma makes the product of the sizes
// of the groups it carries: casing, glue and boundary groups come to a few dozen.
constexpr std::uint64_t kMaxWordsPerUnit = 256;

// Set under the load mutex.
bool wordNameWarned = false;

// Unknown factors are reported this many times per process, then mapped silently.
std::atomic<int> unknownFactorWarnings{100};

}  // namespace

// ---- WordLUT ----

WordIndex FactoredVocab::WordLUT::add(const std::string& word, WordIndex index) {
  // The empty text is reserved as the answer for an index without an entry, so it must not be a
  // word itself.
  ABORT_IF(word.empty(), "Attempted to add the empty word to a dictionary");
  auto byString = byString_.emplace(word, index);
  ABORT_IF(!byString.second, "Duplicate vocab entry for '{}', new index {} vs. existing index {}", word, index,
           byString.first->second);
  auto byIndex = byIndex_.emplace(index, word);
  if(!byIndex.second) {
    byString_.erase(byString.first);  // keep both maps holding the same pairs
    ABORT("Duplicate vocab entry for index {} (new: '{}'; existing: '{}')", index, word, byIndex.first->second);
  }
  return index;
}

// Lookup by text is strict and aborts on a miss, unlike lookup by index below. Callers that expect
// misses use tryFind.
WordIndex FactoredVocab::WordLUT::operator[](const std::string& word) const {
  auto it = byString_.find(word);
  ABORT_IF(it == byString_.end(), "Token '{}' not found in vocabulary", word);
  return it->second;
}

// Indices may have gaps, since many digit combinations are not valid words; a gap yields the empty
// string rather than an error. The reference points into the map, so it stays valid as long as the
// entry does.
const std::string& FactoredVocab::WordLUT::operator[](WordIndex index) const {
  auto it = byIndex_.find(index);
  return it == byIndex_.end() ? emptyString() : it->second;
}

bool FactoredVocab::WordLUT::tryFind(const std::string& word, WordIndex& index) const {
  auto it = byString_.find(word);
  if(it == byString_.end())
    return false;
  index = it->second;
  return true;
}

// The zero-based line number becomes the index, so the order of lines in the file is significant.
// A blank or repeated line is fatal, because add refuses both.
std::size_t FactoredVocab::WordLUT::load(const std::string& path) {
  io::InputFileStream in(path);
  std::string line;
  WordIndex index = 0;
  while(io::getline(in, line)) {
    ABORT_IF(index == std::numeric_limits<WordIndex>::max(), "Too many entries in {}", path);
    add(line, index++);
  }
  ABORT_IF(in.bad(), "Factor unit list {} could not be read", path);
  return size();
}

// ---- loading ----

std::size_t FactoredVocab::load(const std::string& path, std::size_t /*maxSize*/) {
  std::lock_guard<std::mutex> lock(loadMutex());
  // A loaded object returns at once, whatever path is passed. This is what lets callers that share
  // a cached object each call load, with only the first one reading the file.
  if(wordTable_.size() > 0)
    return wordTable_.size();
  // Filled on the side: a load that fails leaves this object as it was, unloaded.
  FactoredVocab fresh;
  fresh.loadFile(path);
  *this = std::move(fresh);
  return wordTable_.size();
}

void FactoredVocab::loadFile(const std::string& path) {
  LOG(info, "[vocab] Loading factored vocabulary file {}", path);
  ABORT_IF(path.empty(), "Factored vocabulary without a path");
  std::vector<std::vector<std::string>> factorMap;
  if(utils::endsWith(path, ".fsv"))
    readFactorSpec(path, factorMap);
  else
    readLegacy(path, factorMap);
  ABORT_IF(groupTags_.empty(), "Factored vocabulary {} declares no factor groups", path);

  // Must come before the loop below: the mask size, factorUnit2FactorIndex and factors2word depend
  // on the ranges and strides computed here.
  constructGroupInfoFromFactorVocab();
  // One row per lemma, indexed by the lemma's position in group 0. An empty row means that no
  // example word has shown yet which groups the lemma carries.
  lemmaGroupMask_.assign(groupRanges_[0].second - groupRanges_[0].first, {});

  const std::size_t groups = getNumGroups();
  std::size_t total = 0;
  for(const auto& entry : factorMap) {
    ABORT_IF(entry.size() < 2, "Factor map must have at least one factor per word");
    // Groups that the line does not mention stay FACTOR_NA, which factors2word accepts only for
    // groups the lemma does not carry.
    std::vector<std::size_t> factorIndices(groups, FACTOR_NA);
    std::vector<bool> present(groups, false);
    for(std::size_t i = 1; i < entry.size(); ++i) {
      const WordIndex unit = unitTable_[entry[i]];
      const std::size_t g = factorGroups_[unit];
      factorIndices[g] = factorUnit2FactorIndex(unit);
      present[g] = true;
    }
    ABORT_IF(!present[0], "Factor map does not specify a lemma (factor of first group) for word {}", entry[0]);
    // The first example word of a lemma fixes its set of groups; later ones must use exactly the
    // same set. The row has to be stored before factors2word runs, as that call checks the factors
    // against it.
    auto& row = lemmaGroupMask_[factorIndices[0]];
    if(row.empty())
      row = present;
    else
      ABORT_IF(row != present, "Inconsistent factor groups used for word {}", entry[0]);
    const Word word = factors2word(factorIndices);
    const std::string name = word2string(word);
    if(entry[0] != name && !wordNameWarned) {
      wordNameWarned = true;
      LOG(info, "[vocab] Word name in vocab file {} differs from canonical form {} (this warning is only shown once)",
          entry[0], name);
    }
    // Stored under the canonical name, not the name in the file, so lookups match what word2string
    // writes. Two lines that describe the same combination are fatal here.
    wordTable_.add(name, word.toWordIndex());
    total += entry.size() - 1;
  }
  LOG(info,
      "[vocab] Factored-embedding map read with total/unique of {}/{} factors from {} example words (in space of {})",
      total, factorVocabSize(), wordTable_.size(),
      utils::withThousandsSeparators(static_cast<std::uint64_t>(virtualSize())));

  // Every lemma times the values of the groups it carries: a short file could otherwise ask for
  // billions of table entries.
  std::uint64_t combinations = 0;
  // The subtraction removes the extra "missing" slot of a dimension. A lemma carrying groups of 3,
  // 2 and 2 values counts 3 * 2 * 2 = 12 words, one carrying no other group counts 1. The sum
  // cannot overflow, because it stays below the virtual size, already limited to less than 2^32.
  for(std::size_t lemma = 0; lemma < lemmaGroupMask_.size(); ++lemma) {
    std::uint64_t words = 1;
    for(std::size_t g = 1; g < groups; ++g)
      if(lemmaHasFactorGroup(lemma, g))
        words *= static_cast<std::uint64_t>(indexShape_[static_cast<int>(g)]) - 1;
    combinations += words;
  }
  ABORT_IF(combinations > kMaxWords, "Factored vocabulary {} expands to {} words, more than the {} it may hold", path,
           utils::withThousandsSeparators(combinations), utils::withThousandsSeparators(kMaxWords));
  // The second limit scales with the file: 100 lemmas and 8 factor values are 108 units and allow
  // 108 * 256 = 27,648 words. Both limits are tested before the expansion, which is the step that
  // fills the tables.
  const std::uint64_t units = factorVocabSize();
  ABORT_IF(combinations > kMaxWordsPerUnit * units,
           "Factored vocabulary {} expands to {} words, more than {} for each of the {} lemmas and factor values it "
           "declares",
           path, utils::withThousandsSeparators(combinations), kMaxWordsPerUnit, utils::withThousandsSeparators(units));

  LOG(info, "[vocab] Expanding all valid vocab entries out of {}...",
      utils::withThousandsSeparators(static_cast<std::uint64_t>(virtualSize())));
  std::vector<std::size_t> factorIndices(groups, 0);
  expandAllCombinations(factorIndices, 0);
  LOG(info, "[vocab] Completed, total {} valid combinations", wordTable_.size());

  // Both special texts must exist as complete words, or the lookup aborts the load. Their lemmas
  // therefore cannot carry factors, since the units would then be part of the word's name.
  eosWord_ = Word::fromWordIndex(wordTable_[EOS_TEXT_DEFAULT]);
  unkWord_ = Word::fromWordIndex(wordTable_[UNK_TEXT_DEFAULT]);
}

// Makes one pass over the spec, so a factor type must be declared before a line uses it, and must
// already have a value before a lemma refers to it. Fills groupTags_ and unitTable_, and produces
// one example word per lemma.
void FactoredVocab::readFactorSpec(const std::string& path, std::vector<std::vector<std::string>>& factorMap) {
  static const std::string vs16 = "\xEF\xB8\x8F", vs15 = "\xEF\xB8\x8E";
  std::map<std::string, std::set<std::string>> types;
  WordIndex lemmaCount = 0;
  std::vector<std::string> deferred;

  io::InputFileStream in(path);
  std::string line;
  std::vector<std::string> tokens;
  for(std::size_t lineNo = 1; io::getline(in, line); ++lineNo) {
    // These two lemmas get the two glue groups in place of the boundary group. The match is on the
    // whole line, so different spacing or further traits leave it unchanged, and the types gl and
    // gr must have been declared above it.
    for(const std::string& selector : {vs16, vs15})
      if(line == selector + " : _lemma _has_wb")
        line = selector + " : _lemma _has_gl _has_gr";
    utils::splitAtAnyOf(line, tokens, " \t");
    // A leading '#' marks a comment and a leading '_' a declaration, so a lemma beginning with
    // either cannot be written literally. It can be spelled with an escape such as \x23 for '#',
    // which surfaceForm turns back.
    if(tokens.empty() || tokens[0][0] == '#')
      continue;
    // Words are cased and spaced as UTF-8 text when shown: refuse any other text here, once.
    try {
      utils::utf8ToCodePoints(line);
    } catch(const std::range_error&) {
      ABORT("Factor definition file {}, line {}: not valid UTF-8", path, lineNo);
    }
    const std::string& t0 = tokens[0];
    const std::string t1 = tokens.size() > 1 ? tokens[1] : "";
    const std::size_t n = tokens.size();

    if(t0[0] == '_') {
      // Trait lines and "<->" distribution lines are only checked for form; nothing from them is
      // stored.
      if(utils::startsWith(t0, "_has_")) {
        const std::string x = t0.substr(5);
        ABORT_IF(!types.count(x), "Factor trait '{}' requires a factor named '{}' to exist", t0, x);
        ABORT_IF(n != 1, "Extraneous characters after factor trait: '{}'", line);
      } else if(t1 == "<->") {
        if(t0 == "_lemma")
          ABORT_IF(n != 2, "Lemma factor distribution cannot be conditioned: '{}'", line);
        else
          ABORT_IF(n != 3 || tokens[2] != "_has" + t0,
                   "Factor distribution can only be conditioned on nothing or on _has{}: '{}'", t0, line);
      } else {
        ABORT_IF(n != 1, "Extraneous characters after factor declaration: '{}'", line);
        const std::string name = t0.substr(1);
        // The position in groupTags_ is the group number, and the rest of the class takes group 0
        // to be the lemma, so that declaration has to come first.
        ABORT_IF(types.empty() && name != "lemma", "First factor must be _lemma");
        ABORT_IF(!types.emplace(name, std::set<std::string>()).second, "Factor declared twice: '{}'", line);
        groupTags_.push_back(name == "lemma" ? "(lemma)" : "|" + name);
      }
      continue;
    }

    ABORT_IF(t1 != ":" || n < 3,
             "Factor-lemma declaration should have the form LEMMA : _FACTOR, _has_FACTOR, _has_FACTOR... in '{}'",
             line);
    ABORT_IF(tokens[2][0] != '_', "Factor name should begin with _ in '{}'", line);
    ABORT_IF(utils::startsWith(tokens[2], "_has_"), "The first factor after : must not begin with _has_ in '{}'", line);
    const std::string type = tokens[2].substr(1);
    const bool isLemma = type == "lemma";
    if(isLemma) {
      // Lemmas are numbered at once from 0, while factor values wait in deferred until the lemma
      // count is known. This keeps the lemma units contiguous even when the file mixes lemma and
      // factor lines.
      unitTable_.add(t0, lemmaCount);
      ++lemmaCount;
    } else {
      deferred.push_back(t0);
    }
    auto values = types.find(type);
    ABORT_IF(values == types.end(), "Unknown factor name in '{}'", line);
    ABORT_IF(!values->second.insert(t0).second, "Factor declared twice: '{}'", line);

    // Holds the word name followed by its units. If type c has the values ci and ca, and gl has
    // gl+ and gl-, then "hello : _lemma _has_c _has_gl" gives the name "hello|ca|gl+" and the
    // units "hello", "|ca" and "|gl+".
    std::vector<std::string> entry = {t0, t0};
    for(std::size_t i = 3; i < n; ++i) {
      const std::string& trait = tokens[i];
      ABORT_IF(!utils::startsWith(trait, "_has_"), "Factor associations must use the form _has_X in '{}'", line);
      ABORT_IF(!isLemma, "Factor associations are only allowed when factor type is _lemma: '{}', line", line);
      auto traitValues = types.find(trait.substr(5));
      ABORT_IF(traitValues == types.end(), "Invalid factor association {}, no such factor: '{}'", trait, line);
      ABORT_IF(traitValues->second.empty(), "Factor association {} refers to empty factor type: '{}'", trait, line);
      // Any one value is enough to show that the lemma carries the group; expandAllCombinations
      // adds the others later. The set is sorted, so the byte-wise smallest value declared so far
      // is taken.
      const std::string unit = "|" + *traitValues->second.begin();
      entry[0] += unit;
      entry.push_back(unit);
    }
    if(isLemma)
      factorMap.push_back(std::move(entry));
  }
  ABORT_IF(in.bad(), "Factor definition file {} could not be read", path);

  // Factor units follow the lemmas in file order. Values of one type must therefore not be
  // interleaved with those of another: ci, gl+, ca would leave a hole in the c group, and
  // constructGroupInfoFromFactorVocab would abort.
  WordIndex index = lemmaCount;
  for(const std::string& value : deferred)
    unitTable_.add("|" + value, index++);
}

void FactoredVocab::readLegacy(const std::string& path, std::vector<std::vector<std::string>>& factorMap) {
  separatorChar_ = '@';
  std::string unitPath = path;
  // The unit list lies beside the map and differs in the last letter of its name: "vocab.fm" is
  // read together with "vocab.fl".
  unitPath.back() = 'l';
  unitTable_.load(unitPath);
  // The order is significant: "@CB" also begins with "@C", and where two tags match a unit, the
  // later group wins.
  groupTags_ = {"(lemma)", "@C", "@GL", "@GR", "@WB", "@CB"};

  io::InputFileStream in(path);
  std::string line;
  while(io::getline(in, line))
    factorMap.push_back(utils::splitAtAnyOf(line, " \t"));
  ABORT_IF(in.bad(), "Factor map {} could not be read", path);
}

// Assigns units to groups by name prefix, not by the type they were declared under: "|ca" belongs
// to the tag "|c". A unit matching no tag stays in group 0 and counts as a lemma.
void FactoredVocab::constructGroupInfoFromFactorVocab() {
  const std::size_t units = unitTable_.size();
  const std::size_t groups = groupTags_.size();
  factorGroups_.assign(units, 0);
  for(std::size_t g = 1; g < groups; ++g) {
    for(std::size_t u = 0; u < units; ++u) {
      const std::string& name = unitTable_[static_cast<WordIndex>(u)];
      if(!utils::startsWith(name, groupTags_[g]))
        continue;
      if(factorGroups_[u] != 0)
        LOG(info, "Factor {} matches multiple groups, incl. {}, using {}", name, groupTags_[factorGroups_[u]],
            groupTags_[g]);
      factorGroups_[u] = g;
    }
  }

  // Starting from an inverted range lets the first member set both ends through min and max.
  // Ranges are half-open.
  groupRanges_.assign(groups, {std::numeric_limits<std::size_t>::max(), 0});
  std::vector<std::uint32_t> counts(groups, 0);
  for(std::size_t u = 0; u < units; ++u) {
    auto& range = groupRanges_[factorGroups_[u]];
    range.first = std::min(range.first, u);
    range.second = std::max(range.second, u + 1);
    ++counts[factorGroups_[u]];
  }
  for(std::size_t g = 0; g < groups; ++g) {
    LOG(info, "[vocab] Factor group '{}' has {} members", groupTags_[g], counts[g]);
    if(counts[g] == 0) {
      // An empty group gets a zero-width range at the end of the group before it, so that its
      // dimension becomes 1 and its single slot means "missing".
      const std::size_t end = g == 0 ? 0 : groupRanges_[g - 1].second;
      groupRanges_[g] = {end, end};
      continue;
    }
    // Range width equals member count exactly when there are no holes. Contiguity is needed
    // because a unit id is computed as range start plus factor index.
    ABORT_IF(groupRanges_[g].second - groupRanges_[g].first != counts[g],
             "Factor group '{}' members should be consecutive in the factor vocabulary", groupTags_[g]);
  }
  constructFactorIndexConversion();
}

// Sets the digit size and stride of each group. A group has one slot more than it has members; the
// top slot stands for a factor that is not applicable or not yet specified.
void FactoredVocab::constructFactorIndexConversion() {
  const std::size_t groups = groupRanges_.size();
  // Checked wide before any dimension is narrowed; units are 32-bit indices, so a dimension is at
  // most 2^32 + 1 and the capped product never overflows.
  const unsigned __int128 cap = std::numeric_limits<std::uint64_t>::max();
  unsigned __int128 product = 1;
  for(const auto& range : groupRanges_)
    product = std::min<unsigned __int128>(product * (range.second - range.first + 1), cap);
  // Keeps each index below the product within 32 bits, so the narrowing cast in factors2word loses
  // nothing.
  ABORT_IF(product >= (unsigned __int128)1 << 32,
           "Too many factors, virtual index space {} exceeds the bit limit of WordIndex type",
           utils::withThousandsSeparators(static_cast<std::uint64_t>(product)));
  std::vector<int> dims;
  for(std::size_t g = 0; g < groups; ++g) {
    const std::size_t dim = groupRanges_[g].second - groupRanges_[g].first + 1;
    ABORT_IF(dim > static_cast<std::size_t>(std::numeric_limits<int>::max()),
             "Factor group '{}' has {} members, more than a shape dimension holds", groupTags_[g], dim - 1);
    dims.push_back(static_cast<int>(dim));
  }
  indexShape_ = Shape(dims);
  indexStrides_.assign(groups, 1);
  // The last group has stride 1 and each earlier stride is the product of the dimensions after it.
  // Groups of 3, 2 and 2 members have dimensions 4, 3 and 3, strides 9, 3 and 1, and a virtual
  // size of 36.
  for(std::size_t g = groups - 1; g > 0; --g)
    indexStrides_[g - 1] = static_cast<std::size_t>(indexShape_[static_cast<int>(g)]) * indexStrides_[g];
}

// Walks the groups depth first, branching over the values of a group the lemma carries and passing
// over the others. A call that reaches the end of the groups has one complete word in
// factorIndices.
void FactoredVocab::expandAllCombinations(std::vector<std::size_t>& factorIndices, std::size_t g) {
  const std::size_t groups = getNumGroups();
  for(; g < groups; ++g) {
    if(g == 0 || lemmaHasFactorGroup(factorIndices[0], g)) {
      const std::size_t values = static_cast<std::size_t>(indexShape_[static_cast<int>(g)]) - 1;
      for(std::size_t i = 0; i < values; ++i) {
        factorIndices[g] = i;
        expandAllCombinations(factorIndices, g + 1);
      }
      return;
    }
    // The vector is shared by the whole recursion, so a value left by an earlier lemma has to be
    // overwritten here; factors2word would otherwise reject it.
    factorIndices[g] = FACTOR_NA;
  }
  const Word word = factors2word(factorIndices);
  // Example words from the file are already in the table, and adding them again would abort as
  // duplicates.
  if(!wordTable_.contains(word.toWordIndex()))
    wordTable_.add(word2string(word), word.toWordIndex());
}

void FactoredVocab::create(const std::string&, const std::vector<std::string>&, std::size_t) {
  ABORT("Factored vocab cannot be created on the fly");
}

void FactoredVocab::createFake() {
  ABORT("[data] Fake FactoredVocab vocabulary not supported");
}

const std::string& FactoredVocab::canonicalSuffix() const {
  return factoredSuffixes()[0];
}

const std::vector<std::string>& FactoredVocab::suffixes() const {
  return factoredSuffixes();
}

// Builds a sparse matrix with one row per word and one column per unit, holding 1 for each unit
// the word consists of. The units of row i lie between offsets[i] and offsets[i + 1], hence one
// offset more than there are words.
FactoredVocab::CsrRows FactoredVocab::csr_rows(const std::vector<WordIndex>& words) const {
  CsrRows rows;
  rows.offsets.reserve(words.size() + 1);
  rows.offsets.push_back(0);
  rows.indices.reserve(words.size());
  std::vector<std::size_t> factorIndices;
  for(const WordIndex w : words) {
    // An index that is not a valid word still gets its row, but an empty one, so rows stay aligned
    // with the input. A word of two units followed by such an index gives the offsets 0, 2, 2.
    if(wordTable_.contains(w)) {
      word2factors(Word::fromWordIndex(w), factorIndices);
      for(std::size_t g = 0; g < factorIndices.size(); ++g) {
        const std::size_t f = factorIndices[g];
        ABORT_IF(f == FACTOR_UNSPECIFIED, "Attempted to embed a word with a factor not specified");
        if(f == FACTOR_NA)
          continue;
        // Group start plus factor index is the unit id, the reverse of factorUnit2FactorIndex.
        rows.indices.push_back(static_cast<std::uint32_t>(groupRanges_[g].first + f));
        rows.values.push_back(1.0f);
      }
    }
    rows.offsets.push_back(static_cast<std::uint32_t>(rows.indices.size()));
  }
  rows.shape = {static_cast<int>(words.size()), static_cast<int>(factorVocabSize())};
  return rows;
}

// ---- accessors ----

bool FactoredVocab::lemmaHasFactorGroup(std::size_t lemmaIndex, std::size_t g) const {
  // Callers may pass a lemma digit that names no lemma, such as the top slot; it is treated as
  // carrying nothing.
  if(lemmaIndex >= lemmaGroupMask_.size())
    return false;
  const auto& row = lemmaGroupMask_[lemmaIndex];
  // A lemma listed among the units but used by no example word counts as having no factors besides
  // itself.
  if(row.empty())
    return g == 0;
  return g < row.size() && row[g];
}

// Counts all digit combinations, including the "missing" slots and combinations that are not
// words, so it is usually far larger than the number of words.
std::int64_t FactoredVocab::virtualSize() const {
  std::int64_t product = 1;
  for(std::size_t i = 0; i < indexShape_.size(); ++i)
    product *= indexShape_[static_cast<int>(i)];
  return product;
}

// ---- word and factor mapping ----

Word FactoredVocab::factors2word(const std::vector<std::size_t>& factorIndices) const {
  const std::size_t groups = getNumGroups();
  ABORT_IF(factorIndices.size() != groups, "Factor indices array size must be same as number of factor groups");
  // Sums digit times stride. With strides 9, 3 and 1 and top slots 3, 2 and 2, lemma 1 with factor
  // 0 in group 1 and group 2 missing gives 9 + 0 + 2 = 11.
  std::uint64_t index = 0;
  for(std::size_t g = 0; g < groups; ++g) {
    const std::size_t x = factorIndices[g];
    const std::size_t top = static_cast<std::size_t>(indexShape_[static_cast<int>(g)]) - 1;
    // Not applicable and unspecified share the top slot; getFactor tells them apart again by
    // asking whether the lemma carries the group.
    std::size_t value = top;
    if(x != FACTOR_UNSPECIFIED) {
      ABORT_IF(factorIndices[0] == FACTOR_UNSPECIFIED, "Without lemma, no other factor may be specified");
      // The lemma's range is checked ahead of the mask lookup, which would otherwise answer "not
      // carried" and lead to a misleading message.
      if(g == 0 && x != FACTOR_NA)
        ABORT_IF(x >= top, "Factor index out of range");
      const bool carried = lemmaHasFactorGroup(factorIndices[0], g);
      // A carried group must have a value or be unspecified, and a group that is not carried must
      // not have a value. The two sides are equal exactly when this rule is broken.
      if(carried == (x == FACTOR_NA)) {
        const WordIndex lemmaUnit = static_cast<WordIndex>(factorIndices[0] + groupRanges_[0].first);
        ABORT("Lemma '{}' {} factor group '{}'", unitTable_[lemmaUnit], carried ? "needs" : "does not have",
              groupTags_[g]);
      }
      if(x != FACTOR_NA) {
        ABORT_IF(x >= top, "Factor index out of range");
        value = x;
      }
    }
    index += static_cast<std::uint64_t>(value) * indexStrides_[g];
  }
  return Word::fromWordIndex(static_cast<WordIndex>(index));
}

// Makes a partial word: the groups the lemma carries are left open for expandFactoredWord to fill
// one by one. With strides 9, 3 and 1, lemma 1 carrying both groups starts as 9 + 2 * 3 + 2 = 17.
Word FactoredVocab::lemma2word(std::size_t lemmaIndex) const {
  std::vector<std::size_t> factorIndices(getNumGroups(), FACTOR_NA);
  factorIndices[0] = lemmaIndex;
  for(std::size_t g = 1; g < factorIndices.size(); ++g)
    factorIndices[g] = lemmaHasFactorGroup(lemmaIndex, g) ? FACTOR_UNSPECIFIED : FACTOR_NA;
  return factors2word(factorIndices);
}

// Extracts one digit by dividing by the group's stride and taking the remainder by its dimension.
// For index 11 with strides 9, 3, 1 and dimensions 4, 3, 3 the digits are 1, 0 and 2, where the
// last is the top slot.
std::size_t FactoredVocab::getFactor(Word word, std::size_t groupIndex) const {
  ABORT_IF(groupIndex >= getNumGroups(), "Factor group {} out of range ({} groups)", groupIndex, getNumGroups());
  const std::size_t index = word.toWordIndex();
  const std::size_t lemma = index / indexStrides_[0];
  const std::size_t dim = static_cast<std::size_t>(indexShape_[static_cast<int>(groupIndex)]);
  const std::size_t f = (index / indexStrides_[groupIndex]) % dim;
  if(f == dim - 1) {
    if(groupIndex == 0)
      return FACTOR_UNSPECIFIED;
    return lemmaHasFactorGroup(lemma, groupIndex) ? FACTOR_UNSPECIFIED : FACTOR_NA;
  }
  ABORT_IF(lemma == static_cast<std::size_t>(indexShape_[0]) - 1, "Word has specified factor but no lemma??");
  // A value in a group that the lemma does not carry is reported as unspecified. Packing it again
  // yields the top slot instead of that value, so the comparison in word2factors exposes the
  // invalid index.
  return lemmaHasFactorGroup(lemma, groupIndex) ? f : FACTOR_UNSPECIFIED;
}

bool FactoredVocab::wordHasFactorGroup(Word word, std::size_t groupIndex) const {
  return lemmaHasFactorGroup(getFactor(word, 0), groupIndex);
}

void FactoredVocab::word2factors(Word word, std::vector<std::size_t>& factorIndices) const {
  const std::size_t groups = getNumGroups();
  factorIndices.resize(groups);
  for(std::size_t g = 0; g < groups; ++g)
    factorIndices[g] = getFactor(word, g);
  // Packing the digits again checks that the index is a consistent word. As factors2word applies
  // its own rules, an invalid index may already abort there.
  const Word test = factors2word(factorIndices);
  ABORT_IF(test != word, "Word <-> factor conversion broken?? {} vs{}, '{}' vs. '{}'", test.toWordIndex(),
           word.toWordIndex(), word2string(test), word2string(word));
}

// Fills one open factor of a partial word and leaves the rest as it is. With strides 9, 3 and 1,
// setting group 1 of word 17 to value 0 gives 11. A factor already set cannot be replaced.
Word FactoredVocab::expandFactoredWord(Word word, std::size_t groupIndex, std::size_t factorIndex) const {
  ABORT_IF(groupIndex == 0, "Cannot add or change lemma in a partial Word");
  ABORT_IF(factorIndex >= FACTOR_UNSPECIFIED, "Cannot add unspecified or n/a factor to a partial Word");
  std::vector<std::size_t> factorIndices;
  word2factors(word, factorIndices);
  ABORT_IF(groupIndex >= factorIndices.size(), "Factor group {} out of range ({} groups)", groupIndex,
           factorIndices.size());
  ABORT_IF(factorIndices[0] >= FACTOR_UNSPECIFIED, "Cannot add factor to a partial Word without lemma");
  ABORT_IF(factorIndices[groupIndex] == FACTOR_NA, "Cannot add a factor that the lemma does not have");
  ABORT_IF(factorIndices[groupIndex] != FACTOR_UNSPECIFIED, "Cannot modify a specified factor in a partial Word");
  factorIndices[groupIndex] = factorIndex;
  return factors2word(factorIndices);
}

// Turns a global unit id into a position within its group: unit 6 in a group covering units 5 and
// 6 has index 1.
std::size_t FactoredVocab::factorUnit2FactorIndex(WordIndex unitIndex) const {
  ABORT_IF(unitIndex >= factorGroups_.size(), "Invalid factorGroups_ entry??");
  const auto& range = groupRanges_[factorGroups_[unitIndex]];
  ABORT_IF(unitIndex < range.first || unitIndex >= range.second, "Invalid factorGroups_ entry??");
  return unitIndex - range.first;
}

// Used inside error messages, so it works out the digits itself rather than through getFactor,
// which may abort on the very index being reported. A factor still open on a carried group is
// shown as "?".
std::string FactoredVocab::word2string(Word word) const {
  const std::size_t groups = getNumGroups();
  std::string text;
  if(groups == 0)
    return text;
  const std::size_t index = word.toWordIndex();
  const std::size_t lemma = index / indexStrides_[0];
  for(std::size_t g = 0; g < groups; ++g) {
    const std::size_t dim = static_cast<std::size_t>(indexShape_[static_cast<int>(g)]);
    const std::size_t f = (index / indexStrides_[g]) % dim;
    if(f < dim - 1)
      text += unitTable_[static_cast<WordIndex>(groupRanges_[g].first + f)];
    else if(lemma >= static_cast<std::size_t>(indexShape_[0]))
      text += "(lemma oob)";
    else if(lemmaHasFactorGroup(lemma, g))
      text += "?";
  }
  return text;
}

Word FactoredVocab::string2word(const std::string& text) const {
  std::vector<std::string> parts;
  utils::split(text, parts, std::string(1, separatorChar_), /*anyOf=*/true);
  // A text of separators alone names no lemma.
  if(parts.empty())
    return unkWord_;
  // Factors absent from the text stay FACTOR_NA, so leaving out one that the lemma needs aborts in
  // factors2word; it does not map to the unknown word. The order of factors is free, and of two
  // factors from one group the last wins.
  std::vector<std::size_t> factorIndices(getNumGroups(), FACTOR_NA);
  for(std::size_t i = 0; i < parts.size(); ++i) {
    // Units other than lemmas are stored with their separator, which the split has removed.
    const std::string key = i == 0 ? parts[i] : separatorChar_ + parts[i];
    WordIndex unit = 0;
    if(!unitTable_.tryFind(key, unit)) {
      // fetch_sub returns the value before the decrement, so 100 warnings are logged. Resetting to
      // 0 afterwards keeps the counter from drifting downwards without end.
      if(unknownFactorWarnings.fetch_sub(1) > 0)
        LOG(info, "WARNING: Unknown factor '{}' in '{}'; mapping to '{}'", parts[i], text, word2string(unkWord_));
      else
        unknownFactorWarnings.store(0);
      return unkWord_;
    }
    const std::size_t g = factorGroups_[unit];
    const auto& range = groupRanges_[g];
    ABORT_IF(unit < range.first || unit >= range.second, "Invalid factorGroups_ entry??");
    factorIndices[g] = unit - range.first;
  }
  return factors2word(factorIndices);
}

// The table answers canonical names directly. Parsing is the fallback for other spellings, such as
// factors in a different order, and for unknown text.
Word FactoredVocab::operator[](const std::string& word) const {
  WordIndex index = 0;
  if(wordTable_.tryFind(word, index))
    return Word::fromWordIndex(index);
  return string2word(word);
}

const std::string& FactoredVocab::operator[](Word word) const {
  ABORT_IF(!wordTable_.contains(word.toWordIndex()), "Invalid factor combination {}", word2string(word));
  return wordTable_[word.toWordIndex()];
}

// Draws the lemma first, since it decides which other groups need a value. A lemma with a single
// word is thus about as likely as one with a dozen, so words are not equally likely.
Word FactoredVocab::randWord() const {
  ABORT_IF(size() == 0, "Random word of an empty vocabulary");
  const std::size_t groups = getNumGroups();
  std::vector<std::size_t> factorIndices(groups, FACTOR_NA);
  for(std::size_t g = 0; g < groups; ++g) {
    if(g == 0 || lemmaHasFactorGroup(factorIndices[0], g)) {
      // Not zero for a carried group, because the group was marked as carried by an actual member
      // unit.
      const int values = indexShape_[static_cast<int>(g)] - 1;
      factorIndices[g] = static_cast<std::size_t>(std::rand() % values);
    }
  }
  return factors2word(factorIndices);
}

// Overwrites each word index with the unit id of its lemma. Words that differ only in their
// factors collapse to the same id: with strides 9, 3 and 1 both 9 and 11 become 1, so the result
// can hold duplicates.
void FactoredVocab::toShortlistIdsInPlace(WordIndex* ptr, std::size_t num) const {
  for(std::size_t i = 0; i < num; ++i)
    ptr[i] = static_cast<WordIndex>(getFactor(Word::fromWordIndex(ptr[i]), 0) + groupRanges_[0].first);
}

// ---- text ----

Words FactoredVocab::encode(const std::string& line, bool addEOS, bool /*inference*/) const {
  std::vector<std::string> tokens;
  utils::split(line, tokens, " ");
  Words words;
  words.reserve(tokens.size() + (addEOS ? 1 : 0));
  const IVocab& self = *this;
  for(const auto& token : tokens)
    words.push_back(self[token]);
  if(addEOS)
    words.push_back(eosWord_);
  return words;
}

// Keeps the factored spelling, such as "hello|ci|gl-", so the result can be encoded again;
// surfaceForm is the one that produces readable text.
std::string FactoredVocab::decode(const Words& sentence, bool ignoreEOS) const {
  std::vector<std::string> tokens;
  tokens.reserve(sentence.size());
  const IVocab& self = *this;
  for(const Word& word : sentence)
    if(!ignoreEOS || word != eosWord_)
      tokens.push_back(self[word]);
  return utils::join(tokens, " ");
}

// Applies casing and glue to give plain text. The words "hello|ci|gl+|gr-", "world|cn|gl-|gr-" and
// "!|gl+|gr-" become "Hello world!".
std::string FactoredVocab::surfaceForm(const Words& sentence) const {
  static const std::string marker = "\xE2\x96\x81";  // U+2581
  std::string result;
  result.reserve(sentence.size() * 10);
  // Starts as true so that no space precedes the first word.
  bool glueNext = true;
  std::vector<std::string> pieces;
  const IVocab& self = *this;
  for(const Word& word : sentence) {
    // Ends at the first end-of-sentence word, whereas decode skips it and goes on.
    if(word == eosWord_)
      break;
    utils::split(self[word], pieces, "|");
    std::string lemma = pieces.empty() ? std::string() : pieces[0];
    const std::set<std::string> factors(pieces.empty() ? pieces.end() : pieces.begin() + 1, pieces.end());
    auto has = [&](const char* name) { return factors.count(name) != 0; };
    const bool glueLeft = has("gl+") || has("wbn") || has("cbn") || has("wi");
    const bool glueRight = has("gr+") || has("wen") || has("cen");
    // A space appears only if neither neighbour asks for glue: the previous word on its right or
    // this word on its left.
    if(!glueNext && !glueLeft)
      result += ' ';
    glueNext = glueRight;
    // Has to run before casing: upper-casing "\x2e" would give "\X2E", which is no longer accepted
    // as an escape. It also comes before the marker test, so that test sees the decoded text.
    unescapeHexEscapes(lemma);
    if(utils::startsWith(lemma, marker))
      lemma.erase(0, marker.size());
    // Only the first casing factor present acts, in this order.
    if(has("ci"))
      lemma = utils::utf8Capitalize(lemma);
    else if(has("ca"))
      lemma = utils::utf8Upper(lemma);
    else if(has("cn"))
      lemma = utils::utf8Lower(lemma);
    else if(has("scu"))
      lemma = utils::utf8Upper(lemma);
    else if(has("scl"))
      lemma = utils::utf8Lower(lemma);
    result += lemma;
  }
  return result;
}

// Works on the factored text by replacing casing factors and leaves the lemma's letters to
// surfaceForm: "hello|cn|gl-" becomes "hello|ca|gl-".
std::string FactoredVocab::toUpper(const std::string& line) const {
  std::string text = line;
  for(const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
          {"|scl", "|scu"}, {"|ci", "|ca"}, {"|cn", "|ca"}, {"@CI", "@CA"}, {"@CN", "@CA"}})
    text = utils::replaceAll(text, from, to);
  return text;
}

// Capitalises lower-case words that begin a new word, recognised by the factor directly after the
// casing factor: "world|cn|gl-" becomes "world|ci|gl-", while "s|cn|gl+" is left alone. This
// relies on the casing group being written immediately before the glue or boundary group.
std::string FactoredVocab::toEnglishTitleCase(const std::string& line) const {
  std::string text = line;
  for(const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
          {"|scl", "|scu"}, {"|cn|wb", "|ci|wb"}, {"|cn|gl-", "|ci|gl-"}, {"@CN@WB", "@CI@WB"}, {"@CN@GL-", "@CI@GL-"}})
    text = utils::replaceAll(text, from, to);
  return text;
}

void unescapeHexEscapes(std::string& text) {
  if(text.empty() || text.find('\\') == std::string::npos)
    return;
  // Lemmas come from the vocabulary file: text that is not UTF-8, or an escape of half a
  // surrogate pair, is that file's fault, reported as such.
  std::u16string units;
  try {
    units = utils::utf8ToWide(text);
  } catch(const std::range_error&) {
    ABORT("Factored encoding is not valid UTF-8: {}", text);
  }
  std::size_t pos = units.find(u'\\');
  while(pos != std::u16string::npos) {
    const bool hasLetter = pos + 1 < units.size() && (units[pos + 1] == u'x' || units[pos + 1] == u'u');
    ABORT_IF(!hasLetter, "Malformed escape in factored encoding: {}", text);
    const std::size_t digits = units[pos + 1] == u'x' ? 2 : 4;
    // Checked before the digits are cut out, because substr would silently return fewer of them at
    // the end of the text.
    ABORT_IF(pos + 2 + digits > units.size(), "Malformed escape in factored encoding: {}", text);
    const std::string hex = utils::wideToUtf8(units.substr(pos + 2, digits));
    const auto unit = static_cast<char16_t>(std::strtol(hex.c_str(), nullptr, 16) & 0xFFFF);
    // A NUL inside a lemma would cut the text short for every consumer of C strings.
    ABORT_IF(unit == 0, "Escape of the NUL character in factored encoding: {}", text);
    // The decoded unit takes the place of the backslash, then the letter and its digits are
    // removed: "\x41b" becomes "Ab" after erasing three units.
    units[pos] = unit;
    units.erase(pos + 1, 1 + digits);
    // Resumes after the decoded unit, so a backslash that was itself produced by an escape does
    // not start another: "\x5cx41" ends as the four characters "\x41".
    pos = units.find(u'\\', pos + 1);
  }
  try {
    text = utils::wideToUtf8(units);
  } catch(const std::range_error&) {
    ABORT("Escape of an unpaired surrogate in factored encoding: {}", text);
  }
}

// ---- the cache ----

bool isFactoredVocabPath(const std::string& path) {
  for(const auto& suffix : factoredSuffixes())
    if(utils::endsWith(path, suffix))
      return true;
  return false;
}

// Returns null for a path without a factored suffix. A new object is handed out unloaded, and the
// caller still has to call load; for an object that is loaded already, that call returns
// immediately.
std::shared_ptr<FactoredVocab> newFactoredVocabForPath(const std::string& path) {
  static std::mutex cacheMutex;
  // Keyed by the path text as given, so two spellings of one file produce two objects. The map
  // holds a shared pointer to each object, which keeps the vocabularies alive until the process
  // ends.
  static std::map<std::string, std::shared_ptr<FactoredVocab>> cache;
  static bool reuseLogged = false;
  std::lock_guard<std::mutex> lock(cacheMutex);
  if(!isFactoredVocabPath(path))
    return nullptr;
  auto it = cache.find(path);
  if(it == cache.end()) {
    auto vocab = std::make_shared<FactoredVocab>();
    cache.emplace(path, vocab);
    return vocab;
  }
  if(!reuseLogged) {
    reuseLogged = true;
    LOG(info, "[vocab] Reusing existing vocabulary object in memory (vocab size {})", it->second->size());
  }
  return it->second;
}

}  // namespace tavrin
