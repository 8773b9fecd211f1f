/*
 * Builds, for each batch, the list of target word ids the output layer is restricted to, from a
 * table that maps source words to candidate target words. The table takes one of two ways in: a
 * binary image that is mapped or handed over in memory and then checked, or a text table that
 * importText turns into the same binary layout. Both end with offsets_ and ids_ pointing at the
 * two arrays, so generate reads them alike through offsetAt and idAt. One of the loading paths has
 * to finish before generate runs, which afterwards only reads the members.
 */
#include "tavrin/data/shortlist.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>
#include <utility>

#include "tavrin/common/file_stream.h"
#include "tavrin/common/logging.h"
#include "tavrin/common/options.h"
#include "tavrin/data/corpus_base.h"
#include "tavrin/data/vocab.h"

namespace tavrin::data {

namespace {

// load and importText copy the header with a plain memcpy, so the struct must match the file's
// layout byte for byte.
constexpr std::size_t kHeaderBytes = sizeof(BinaryShortlistHeader);
static_assert(kHeaderBytes == 48, "the binary shortlist header is six 64-bit words");

// An option entry as a number: leading white space and a sign accepted, trailing characters
// ignored, as the standard conversions read it; anything else is the user's mistake to report.
template <class T, class F>
T number(const std::vector<std::string>& entries, std::size_t i, T fallback, F convert) {
  // A missing entry gives the fallback. Entry 0 is the path, and the message counts from 1, so a
  // bad entries[2] is reported as entry 3.
  if(entries.size() <= i)
    return fallback;
  try {
    // The standard conversions throw invalid_argument or out_of_range, and both derive from
    // logic_error, so the one handler catches text without a number as well as a number too large.
    return static_cast<T>(convert(entries[i]));
  } catch(const std::logic_error&) {
    ABORT("Entry {} of option 'shortlist' is not a number: '{}'", i + 1, entries[i]);
  }
}

std::string decimal(unsigned __int128 v) {
  std::string text;
  // The digits come out lowest first and are inserted at the front. The test stands at the end so
  // that 0 still yields one digit.
  do {
    text.insert(text.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while(v != 0);
  return text;
}

// The 64-bit FNV-1a hash of one word's eight bytes.
std::uint64_t fnv1a(std::uint64_t word) {
  unsigned char bytes[8];
  std::memcpy(bytes, &word, 8);
  std::uint64_t f = 0xCBF29CE484222325ull;
  for(unsigned char b : bytes)
    f = (f ^ b) * 0x100000001B3ull;
  return f;
}

// A table of bits, cleared.
class Bits {
public:
  // Rounds up to whole words: 130 bits take (130 + 63) / 64 = 3 words. Bit 70 is then bit 6 of
  // word 1.
  explicit Bits(std::size_t n) : words_((n + 63) / 64, 0) {}
  bool test(std::size_t i) const { return (words_[i / 64] >> (i % 64)) & 1u; }
  void set(std::size_t i) { words_[i / 64] |= std::uint64_t{1} << (i % 64); }

private:
  std::vector<std::uint64_t> words_;
};

}  // namespace

Shortlist::Shortlist(std::vector<WordIndex> indices, std::vector<std::vector<std::uint32_t>> sentencePositions)
    : indices_(std::move(indices)), sentencePositions_(std::move(sentencePositions)) {
  for(const auto& positions : sentencePositions_) {
    // The positions are ascending, so checking the last one covers the whole list.
    ABORT_IF(!positions.empty() && positions.back() >= indices_.size(),
             "A sentence's shortlist position {} is outside the list of {} words", positions.back(), indices_.size());
    // The positions of a sentence are distinct, so an equal count means it has the whole list. One
    // shorter sentence is enough to set the flag for the batch.
    restricts_ = restricts_ || positions.size() != indices_.size();
  }
  // Until a search says otherwise, row i is sentence i: a caller that steps every sentence of
  // the batch need not say so.
  rowSentences_.resize(sentencePositions_.size());
  for(std::size_t i = 0; i < rowSentences_.size(); ++i)
    rowSentences_[i] = static_cast<std::uint32_t>(i);
}

const std::vector<std::uint32_t>& Shortlist::sentencePositions(std::size_t sentence) const {
  ABORT_IF(sentence >= sentencePositions_.size(), "Sentence {} outside the shortlist's {} sentences", sentence,
           sentencePositions_.size());
  return sentencePositions_[sentence];
}

WordIndex Shortlist::findPosition(WordIndex word) const {
  // The binary search relies on indices_ being ascending. In {2, 5, 9} the word 5 gives position
  // 1, while 6 lands on the 9 and is reported as absent.
  const auto it = std::lower_bound(indices_.begin(), indices_.end(), word);
  if(it == indices_.end() || *it != word)
    return Word::NO_ID.toWordIndex();
  return static_cast<WordIndex>(it - indices_.begin());
}

void ShortlistGenerator::dump(const std::string& /*path*/) const {
  ABORT("Not implemented");
}

bool hasBinaryShortlistMagic(const std::string& path) {
  io::InputFileStream in(path);
  unsigned char bytes[8];
  in.read(reinterpret_cast<char*>(bytes), 8);
  // A file of fewer than 8 bytes cannot be binary, so the constructor goes on to read it as a text
  // table.
  if(in.gcount() != 8)
    return false;
  std::uint64_t magic = 0;
  // Assembles the value from the last byte down, so the file's little-endian order is honoured
  // whatever the byte order of the host.
  for(int i = 7; i >= 0; --i)
    magic = (magic << 8) | bytes[i];
  return magic == BINARY_SHORTLIST_MAGIC;
}

std::uint64_t shortlistChecksum(const void* words, std::size_t count) {
  const auto* bytes = static_cast<const unsigned char*>(words);
  std::uint64_t h = 0;
  for(std::size_t i = 0; i < count; ++i) {
    std::uint64_t w;
    // Copies each word out because the buffer may be unaligned.
    std::memcpy(&w, bytes + 8 * i, 8);
    // The shifted terms use the h from before this step, so the result depends on the order of the
    // words and not just on which words occur. A count of 0 gives 0.
    h ^= fnv1a(w) + 0x9E3779B9ull + (h << 6) + (h >> 2);
  }
  return h;
}

namespace {

// The table's ids are surface words; a factored output layer's columns are lemmas, which the ids
// would have to be mapped to first. Without that mapping the shortlist would pick wrong rows.
void refuseFactoredTarget(const std::shared_ptr<const Vocab>& trgVocab) {
  ABORT_IF(trgVocab && trgVocab->asFactoredVocab(),
           "A lexical shortlist cannot restrict a factored target vocabulary: remove the option 'shortlist'");
}

}  // namespace

BinaryShortlistGenerator::BinaryShortlistGenerator(std::shared_ptr<Options> options,
                                                   std::shared_ptr<const Vocab> srcVocab,
                                                   std::shared_ptr<const Vocab> trgVocab, std::size_t srcIdx,
                                                   std::size_t /*trgIdx*/, bool shared)
    : options_(std::move(options)),
      srcVocab_(std::move(srcVocab)),
      trgVocab_(std::move(trgVocab)),
      srcIdx_(srcIdx),
      shared_(shared) {
  refuseFactoredTarget(trgVocab_);
  const auto entries = options_->get<std::vector<std::string>>("shortlist");
  ABORT_IF(entries.empty(), "No path to shortlist file given");
  const std::string& path = entries[0];
  const auto toInt = [](const std::string& s) { return std::stoi(s); };
  // The content of the file, not its name, selects the format, and with it the meaning of the
  // second entry: "0" turns the checksum off for a binary file but sets firstNum to 0 for a text
  // table.
  if(hasBinaryShortlistMagic(path)) {
    const bool check = number<int>(entries, 1, 1, toInt) != 0;
    LOG(info, "[data] Loading binary shortlist as {} {}", path, check);
    load(path, check);
  } else {
    // Both counts must be set before importText, which cuts the candidates to bestNum_ and writes
    // both into the header.
    firstNum_ = number<std::uint64_t>(entries, 1, 100, toInt);
    bestNum_ = number<std::uint64_t>(entries, 2, 100, toInt);
    const float threshold = number<float>(entries, 3, 0.0f, [](const std::string& s) { return std::stof(s); });
    LOG(info, "[data] Importing text lexical shortlist as {} {} {} {}", path, firstNum_, bestNum_, threshold);
    importText(path, threshold);
  }
}

BinaryShortlistGenerator::BinaryShortlistGenerator(const void* pointer, std::size_t size,
                                                   std::shared_ptr<const Vocab> srcVocab,
                                                   std::shared_ptr<const Vocab> trgVocab, std::size_t srcIdx,
                                                   std::size_t /*trgIdx*/, bool shared, bool check)
    : srcVocab_(std::move(srcVocab)), trgVocab_(std::move(trgVocab)), srcIdx_(srcIdx), shared_(shared) {
  refuseFactoredTarget(trgVocab_);
  LOG(info, "[data] Loading binary shortlist from buffer with check={}", check);
  load(pointer, size, check);
}

std::uint64_t BinaryShortlistGenerator::offsetAt(std::size_t i) const {
  std::uint64_t v;
  std::memcpy(&v, offsets_ + 8 * i, 8);
  return v;
}

std::uint32_t BinaryShortlistGenerator::idAt(std::size_t i) const {
  std::uint32_t v;
  std::memcpy(&v, ids_ + 4 * i, 4);
  return v;
}

void BinaryShortlistGenerator::load(const std::string& path, bool check) {
  std::error_code error;
  // The mapping is held in a member because offsets_ and ids_ point into it for the generator's
  // whole life.
  mmap_.map(path, error);
  ABORT_IF(error, "Error mapping file: {}", error.message());
  load(mmap_.data(), mmap_.length(), check);
}

void BinaryShortlistGenerator::load(const void* pointer, std::size_t size, bool check) {
  ABORT_IF(size < kHeaderBytes, "Shortlist length {} too short to have a header", size);
  BinaryShortlistHeader header;
  std::memcpy(&header, pointer, kHeaderBytes);
  ABORT_IF(header.magic != BINARY_SHORTLIST_MAGIC, "Incorrect magic in binary shortlist");
  // Counts from the file must not wrap the size formula into agreeing with a short file.
  const unsigned __int128 expected = 4 * (12 + 2 * static_cast<unsigned __int128>(header.offsetCount) + header.idCount);
  // The formula counts 32-bit units: 12 for the header, 2 per offset, 1 per id. With 3 offsets and
  // 5 ids that is 4 * (12 + 6 + 5) = 92 bytes. Equality here keeps both arrays inside the buffer.
  ABORT_IF(expected != size, "Shortlist header claims file size should be {} but file is {}", decimal(expected), size);
  const auto* bytes = static_cast<const unsigned char*>(pointer);
  // The sum starts at byte 16, past the magic number and the checksum field itself, and takes
  // whole 64-bit words. importText counts the same way: for 92 bytes both arrive at 9 words.
  if(check)
    ABORT_IF(shortlistChecksum(bytes + 16, (size - 16) / 8) != header.checksum,
             "checksum check failed: this binary shortlist is corrupted");
  firstNum_ = header.firstNum;
  bestNum_ = header.bestNum;
  LOG(info, "[data] Lexical short list firstNum {} and bestNum {}", firstNum_, bestNum_);
  offsetCount_ = header.offsetCount;
  idCount_ = header.idCount;
  offsets_ = bytes + kHeaderBytes;
  ids_ = bytes + kHeaderBytes + 8 * offsetCount_;
  // The bounds are checked whatever the check flag says: generate indexes with them.
  contentCheck();
}

void BinaryShortlistGenerator::contentCheck() const {
  // The candidates of word w lie between offsets w and w + 1, so n source words need at least n +
  // 1 offsets.
  bool failed = offsetCount_ == 0 || offsetCount_ < srcVocab_->size() + 1;
  for(std::size_t i = 0; !failed && i < offsetCount_; ++i) {
    const std::uint64_t offset = offsetAt(i);
    // Offsets must never decrease and must end exactly at idCount_. With 5 ids, 0, 2, 2, 5 is
    // valid and gives the second word no candidates.
    failed = offset > idCount_ || (i > 0 && offset < offsetAt(i - 1)) || (i + 1 == offsetCount_ && offset != idCount_);
  }
  const std::size_t trgSize = trgVocab_->size();
  for(std::size_t i = 0; !failed && i < idCount_; ++i)
    failed = idAt(i) >= trgSize;
  // With a shared vocabulary every source id is itself selected as a target id.
  failed = failed || (shared_ && srcVocab_->size() > trgSize);
  ABORT_IF(failed, "Error: shortlist indices are out of bounds");
}

void BinaryShortlistGenerator::importText(const std::string& path, float threshold) {
  io::InputFileStream in(path);
  const std::size_t srcSize = srcVocab_->size();
  const std::size_t trgSize = trgVocab_->size();
  std::vector<std::map<WordIndex, float>> table(srcSize);
  std::string trg, src;
  float prob;
  while(in >> trg >> src >> prob) {
    if(trg == "NULL" || src == "NULL")
      continue;
    const WordIndex s = (*srcVocab_)[src].toWordIndex();
    const WordIndex t = (*trgVocab_)[trg].toWordIndex();
    ABORT_IF(s >= srcSize || t >= trgSize, "Word pair '{}' '{}' of '{}' maps outside the vocabularies", trg, src, path);
    // Repeated pairs, including different words that map to the same ids, share one entry that
    // keeps the highest probability: 0.2 and then 0.5 leaves 0.5.
    float& stored = table[s][t];  // created at 0
    if(prob > stored)
      stored = prob;
  }

  std::vector<std::vector<WordIndex>> kept(srcSize);
  std::size_t idCount = 0;
  for(std::size_t s = 0; s < srcSize; ++s) {
    std::vector<std::pair<float, WordIndex>> candidates;
    for(const auto& [t, p] : table[s])
      if(p >= threshold)
        candidates.emplace_back(p, t);
    // Most probable first, and the larger id first among equals, which makes the cut below
    // deterministic. With bestNum_ 2 and the ids 3, 4 and 7 all at 0.5, 7 and 4 stay.
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second > b.second;
    });
    if(candidates.size() > bestNum_)
      candidates.resize(bestNum_);
    for(const auto& c : candidates)
      kept[s].push_back(c.second);
    // The order by probability served only the cut; the table stores each word's candidates by
    // ascending id.
    std::sort(kept[s].begin(), kept[s].end());
    idCount += kept[s].size();
  }

  offsetCount_ = srcSize + 1;
  idCount_ = idCount;
  imageBytes_ = 4 * (12 + 2 * offsetCount_ + idCount_);
  // Rounds up to whole 64-bit words. An odd number of ids leaves 4 zero bytes at the end that
  // imageBytes_ does not count, so dump does not write them.
  image_.assign((imageBytes_ + 7) / 8, 0);
  auto* bytes = reinterpret_cast<unsigned char*>(image_.data());
  BinaryShortlistHeader header{BINARY_SHORTLIST_MAGIC, 0, firstNum_, bestNum_, offsetCount_, idCount_};
  std::uint64_t offset = 0;
  unsigned char* offsetTable = bytes + kHeaderBytes;
  unsigned char* idTable = offsetTable + 8 * offsetCount_;
  for(std::size_t s = 0; s < srcSize; ++s) {
    // Offsets count ids, not bytes. A word without candidates gets the same offset as the word
    // after it.
    std::memcpy(offsetTable + 8 * s, &offset, 8);
    for(WordIndex t : kept[s]) {
      std::memcpy(idTable + 4 * offset, &t, 4);
      ++offset;
    }
  }
  // The closing offset marks where the last word's candidates end.
  std::memcpy(offsetTable + 8 * srcSize, &offset, 8);
  // The header goes in before the checksum is computed, because the sum covers its fields from
  // firstNum on. The result is then patched in at byte 8.
  std::memcpy(bytes, &header, kHeaderBytes);
  header.checksum = shortlistChecksum(bytes + 16, imageBytes_ / 8 - 2);
  std::memcpy(bytes + 8, &header.checksum, 8);
  offsets_ = offsetTable;
  ids_ = idTable;
}

namespace {

// The 8-bit output product takes lengths in multiples of 8: a list is padded with the lowest ids
// from `frequent` on that it lacks.
void padToEight(std::vector<WordIndex>& ids, std::size_t frequent, std::size_t trgSize) {
  // 13 ids lack (8 - 5) % 8 = 3. The outer remainder turns the 8 of an already full list into 0.
  std::size_t missing = (8 - ids.size() % 8) % 8;
  if(missing == 0)
    return;
  std::vector<WordIndex> padding;
  // The search starts at `frequent` because generate has already put every lower id in the list.
  // `it` moves along with i, so one pass finds the gaps. If the vocabulary ends first, fewer ids
  // than missing are added.
  auto it = std::lower_bound(ids.begin(), ids.end(), static_cast<WordIndex>(frequent));
  for(std::size_t i = frequent; i < trgSize && padding.size() < missing; ++i) {
    while(it != ids.end() && *it < i)
      ++it;
    if(it == ids.end() || *it != i)
      padding.push_back(static_cast<WordIndex>(i));
  }
  // Kept as a count, not an iterator, since the insertion may reallocate the list.
  const auto middle = static_cast<std::ptrdiff_t>(ids.size());
  ids.insert(ids.end(), padding.begin(), padding.end());
  std::inplace_merge(ids.begin(), ids.begin() + middle, ids.end());
}

}  // namespace

std::shared_ptr<Shortlist> BinaryShortlistGenerator::generate(std::shared_ptr<CorpusBatch> batch) const {
  const auto& sub = (*batch)[srcIdx_];
  const std::size_t srcSize = offsetCount_ - 1;
  const std::size_t trgSize = trgVocab_->size();
  // firstNum_ may exceed the target vocabulary; clamping it keeps the ids pushed below within
  // range.
  const std::size_t frequent = static_cast<std::size_t>(std::min<std::uint64_t>(firstNum_, trgSize));
  const std::size_t sentences = sub->sentences();
  const std::size_t width = sub->width();
  const auto& words = sub->wordIds();
  const auto& mask = sub->mask();

  // Each sentence's list as it would be alone: the frequent words, its words' candidates (and
  // the words themselves under a shared vocabulary), padded to a multiple of 8.
  std::vector<std::vector<WordIndex>> own(sentences);
  std::vector<WordIndex> sourceWords;
  for(std::size_t i = 0; i < sentences; ++i) {
    sourceWords.clear();
    for(std::size_t k = 0; k < width; ++k) {
      const std::size_t at = sub->indexOf(i, k);
      // Positions with mask 0 are padding and must not contribute candidates, or a sentence's list
      // would depend on the longer sentences beside it.
      if(mask[at] == 0.f)
        continue;
      const WordIndex w = words[at].toWordIndex();
      // Reading offset w + 1 needs w below srcSize, the number of offsets less one.
      ABORT_IF(w >= srcSize || w >= srcVocab_->size(), "Source word id {} outside the shortlist's {} source words", w,
               std::min<std::size_t>(srcSize, srcVocab_->size()));
      sourceWords.push_back(w);
    }
    std::sort(sourceWords.begin(), sourceWords.end());
    sourceWords.erase(std::unique(sourceWords.begin(), sourceWords.end()), sourceWords.end());
    std::vector<WordIndex>& ids = own[i];
    // Ids below `frequent` go in once and in order. Candidates below it are therefore skipped, and
    // only the part behind it needs sorting.
    for(std::size_t t = 0; t < frequent; ++t)
      ids.push_back(static_cast<WordIndex>(t));
    for(WordIndex w : sourceWords) {
      if(shared_ && w >= frequent && w < trgSize)
        ids.push_back(w);
      for(std::uint64_t k = offsetAt(w), end = offsetAt(w + 1); k < end; ++k)
        if(idAt(k) >= frequent)
          ids.push_back(idAt(k));
    }
    std::sort(ids.begin() + static_cast<std::ptrdiff_t>(frequent), ids.end());
    // Several source words can share a candidate. With `frequent` 4 and candidates 9, 6, 9 the
    // list becomes 0, 1, 2, 3, 6, 9, and the padding adds 4 and 5 to reach 8.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    padToEight(ids, frequent, trgSize);
  }

  // The batch's list: the union, padded in turn.
  Bits selected(trgSize);
  for(const auto& ids : own)
    for(WordIndex t : ids)
      selected.set(t);
  std::vector<WordIndex> indices;
  // Reading the bits in order yields the union ascending and free of duplicates, as findPosition
  // and the walk below require.
  for(std::size_t t = 0; t < trgSize; ++t)
    if(selected.test(t))
      indices.push_back(static_cast<WordIndex>(t));
  // Ids added here belong to no sentence's positions. A batch of one sentence gains none, so its
  // list counts as unrestricted.
  padToEight(indices, frequent, trgSize);

  std::vector<std::vector<std::uint32_t>> positions(sentences);
  for(std::size_t i = 0; i < sentences; ++i) {
    positions[i].reserve(own[i].size());
    std::size_t p = 0;
    for(WordIndex t : own[i]) {
      // Both lists ascend and the union holds every id of own[i], so p only moves forward and
      // stops before the end.
      while(indices[p] != t)
        ++p;
      positions[i].push_back(static_cast<std::uint32_t>(p));
    }
  }
  return std::make_shared<Shortlist>(std::move(indices), std::move(positions));
}

void BinaryShortlistGenerator::dump(const std::string& path) const {
  // Only an imported table has an image of its own; a mapped file or a caller's buffer is the data.
  ABORT_IF(image_.empty(), "No need to dump again");
  LOG(info, "[data] Saving binary shortlist dump to {}", path);
  io::OutputFileStream out(path);
  out.write(reinterpret_cast<const char*>(image_.data()), imageBytes_);
  out.close();
}

}  // namespace tavrin::data
