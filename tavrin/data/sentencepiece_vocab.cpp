#include "tavrin/data/sentencepiece_vocab.h"

#include <sentencepiece_processor.h>
#include <sentencepiece_trainer.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>

#include "tavrin/common/file_stream.h"
#include "tavrin/common/logging.h"
#include "tavrin/common/options.h"
#include "tavrin/common/utils.h"
#include "tavrin/pathie/path.h"

namespace tavrin {

namespace {

// The longest training line the trainer is told to take, in bytes; longer lines are left out
// before it sees them.
constexpr std::size_t kMaxSentenceLength = 2048;

bool isTrainingLine(const std::string& line) {
  return !line.empty() && line.size() < kMaxSentenceLength;
}

// The engine's seed: the time at the first use, the same for every vocabulary of the process.
std::uint64_t processSeed() {
  static const std::uint64_t seed = static_cast<std::uint64_t>(std::time(nullptr));
  return seed;
}

void checkStatus(const sentencepiece::util::Status& status) {
  ABORT_IF(!status.ok(), "SentencePiece vocabulary error: {}", status.ToString());
}

// The stretch [begin, end) of text as the library reports it: the length is taken in 32 bits and
// both ends are clipped to the text, so a bad offset can never point outside it.
ByteRange rangeOf(std::string_view text, std::uint32_t begin, std::uint32_t end) {
  const std::uint32_t length = end - begin;
  const std::size_t start = std::min<std::size_t>(begin, text.size());
  return text.substr(start, std::min<std::size_t>(length, text.size() - start));
}

// Reads the protobuf wire format, as far as walking a message's fields needs.
class WireReader {
public:
  explicit WireReader(std::string_view bytes) : bytes_(bytes) {}

  bool done() const { return at_ == bytes_.size(); }
  std::size_t offset() const { return at_; }

  // The next field's number; `payload` is set for length-delimited fields and empty for others.
  // False on a damaged field (also on groups, which no model uses).
  bool next(std::uint64_t& field, std::string_view& payload) {
    std::uint64_t key = 0;
    if(!varint(key))
      return false;
    field = key >> 3;
    payload = std::string_view();
    switch(key & 7) {
      case 0: {
        std::uint64_t ignored = 0;
        return field != 0 && varint(ignored);
      }
      case 1:
        return field != 0 && skip(8);
      case 5:
        return field != 0 && skip(4);
      case 2: {
        std::uint64_t length = 0;
        if(field == 0 || !varint(length) || length > bytes_.size() - at_)
          return false;
        payload = bytes_.substr(at_, static_cast<std::size_t>(length));
        at_ += static_cast<std::size_t>(length);
        return true;
      }
      default:
        return false;
    }
  }

private:
  bool varint(std::uint64_t& value) {
    value = 0;
    for(int shift = 0; shift < 64 && at_ < bytes_.size(); shift += 7) {
      const auto byte = static_cast<unsigned char>(bytes_[at_++]);
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if(byte < 0x80)
        return true;
    }
    return false;
  }

  bool skip(std::size_t count) {
    if(count > bytes_.size() - at_)
      return false;
    at_ += count;
    return true;
  }

  std::string_view bytes_;
  std::size_t at_ = 0;
};

// A unit of the normalisation table's double-array trie (32 bits, little-endian).
struct TrieUnit {
  std::uint32_t bits;
  bool hasLeaf() const { return ((bits >> 8) & 1) != 0; }
  std::uint32_t value() const { return bits & ((1u << 31) - 1); }
  std::uint32_t label() const { return bits & ((1u << 31) | 0xff); }
  std::uint32_t offset() const { return (bits >> 10) << ((bits & (1u << 9)) >> 6); }
};

// What is wrong with a normalisation table, or the empty text. The table is a 32-bit trie size in
// bytes, the trie's units, then the NUL-terminated replacement strings. Matching a text walks the
// trie from unit 0: at every step the library reads the unit at (position XOR next byte) for any
// byte, follows it when its label is that byte and, when the unit has a leaf, takes the replacement
// string at the offset held by the leaf unit. None of those reads is bounded by the library, so
// every unit a text can reach is checked here, each once.
std::string charsmapProblem(std::string_view table) {
  if(table.size() < 4)
    return fmt::format("{} bytes, too short for its trie size", table.size());
  std::uint32_t trieBytes = 0;
  for(int i = 3; i >= 0; --i)
    trieBytes = (trieBytes << 8) | static_cast<unsigned char>(table[static_cast<std::size_t>(i)]);
  if(trieBytes > table.size() - 4)
    return fmt::format("trie size {} exceeds the {} bytes after it", trieBytes, table.size() - 4);
  const std::size_t units = trieBytes / 4;
  const std::string_view strings = table.substr(4 + std::size_t(trieBytes));
  // The units read once: every reachable base reads the 256 around it, at every start.
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the table's units are little-endian");
  std::vector<std::uint32_t> unitBits(units);
  if(units > 0)
    std::memcpy(unitBits.data(), table.data() + 4, units * sizeof(std::uint32_t));
  auto unitAt = [&](std::size_t index) { return TrieUnit{unitBits[index]}; };
  if(units == 0)
    return "the trie has no units";

  // A unit is followed from one base only, the one its label leads back to: its index XOR its
  // label (a label with the top bit set is no byte and is never followed). The units grouped by
  // that base give each base's followed units without reading the 256 around it; in label order
  // they come as a walk over the bytes 0..255 meets them.
  std::vector<std::uint32_t> first((units | 0xff) + 2, 0);
  for(std::size_t c = 0; c < units; ++c)
    if(unitAt(c).label() <= 0xff)
      ++first[(c ^ unitAt(c).label()) + 1];
  for(std::size_t b = 1; b < first.size(); ++b)
    first[b] += first[b - 1];
  std::vector<std::uint32_t> followed(first.back());
  {
    std::vector<std::uint32_t> fill(first.begin(), first.end() - 1);
    for(std::size_t c = 0; c < units; ++c)
      if(unitAt(c).label() <= 0xff)
        followed[fill[c ^ unitAt(c).label()]++] = static_cast<std::uint32_t>(c);
  }

  // Every base a lookup can start from: after unit 0's offset, and after each unit followed.
  std::vector<bool> walked(units, false);
  std::vector<std::size_t> pending = {unitAt(0).offset()};
  std::vector<std::uint32_t> children;
  while(!pending.empty()) {
    const std::size_t base = pending.back();
    pending.pop_back();
    // The bytes 0..255 XOR the base cover the aligned block of 256 units around it.
    if((base | 0xff) >= units)
      return fmt::format("a lookup reads units up to {}, outside the trie of {} units", base | 0xff, units);
    if(walked[base])
      continue;
    walked[base] = true;
    children.assign(followed.begin() + first[base], followed.begin() + first[base + 1]);
    std::sort(children.begin(), children.end(),
              [&](std::uint32_t a, std::uint32_t b) { return unitAt(a).label() < unitAt(b).label(); });
    for(const std::uint32_t child : children) {
      const TrieUnit unit = unitAt(child);
      const std::size_t next = child ^ unit.offset();
      if(unit.hasLeaf()) {
        if(next >= units)
          return fmt::format("unit {} has its leaf at unit {}, outside the trie of {} units", child, next, units);
        const std::uint32_t at = unitAt(next).value();
        if(at >= strings.size() || strings.find('\0', at) == std::string_view::npos)
          return fmt::format("unit {} points to a string at offset {}, not ending inside the {} bytes of strings", next,
                             at, strings.size());
      }
      pending.push_back(next);
    }
  }
  return std::string();
}

// What is wrong with a serialized model, or the empty text; `wellFormed` is cleared when the bytes
// are not a protobuf message this reader can walk.
std::string modelProblem(std::string_view serialized, bool& wellFormed) {
  wellFormed = true;
  WireReader model(serialized);
  std::size_t pieceIndex = 0;
  std::uint64_t field = 0;
  std::string_view payload;
  while(!model.done()) {
    if(!model.next(field, payload)) {
      wellFormed = false;
      return fmt::format("not a well-formed model (damaged at byte {})", model.offset());
    }
    if(field == 1) {  // a piece: its text is field 1, the last one given counts
      WireReader piece(payload);
      bool hasText = false;
      std::string_view text;
      std::uint64_t pieceField = 0;
      std::string_view piecePayload;
      while(!piece.done()) {
        if(!piece.next(pieceField, piecePayload)) {
          wellFormed = false;
          return fmt::format("piece {} is damaged", pieceIndex);
        }
        if(pieceField == 1) {
          hasText = true;
          text = piecePayload;
        }
      }
      // The library keys its piece index by NUL-terminated text: such a piece would be cut short or
      // empty, which the library rejects only by throwing.
      if(!hasText || text.empty() || text.find('\0') != std::string_view::npos)
        return fmt::format("piece {} is empty or holds a NUL byte", pieceIndex);
      ++pieceIndex;
    } else if(field == 3 || field == 5) {  // the normaliser's and the denormaliser's rules
      const char* what = field == 3 ? "normalisation" : "denormalisation";
      WireReader rules(payload);
      std::uint64_t rulesField = 0;
      std::string_view rulesPayload;
      while(!rules.done()) {
        if(!rules.next(rulesField, rulesPayload)) {
          wellFormed = false;
          return fmt::format("the {} rules are damaged", what);
        }
        if(rulesField != 2 || rulesPayload.empty())  // an empty table means no rules
          continue;
        const std::string problem = charsmapProblem(rulesPayload);
        if(!problem.empty())
          return fmt::format("damaged {} table: {}", what, problem);
      }
    }
  }
  return std::string();
}

}  // namespace

void checkSentencePieceModel(std::string_view serialized, const std::string& name) {
  bool wellFormed = true;
  const std::string problem = modelProblem(serialized, wellFormed);
  // Bytes this reader cannot walk are left to the library, which reports them with its own text.
  ABORT_IF(wellFormed && !problem.empty(), "SentencePiece vocabulary error: {}: {}", name, problem);
}

SentencePieceVocab::SentencePieceVocab(std::shared_ptr<Options> options, std::size_t streamIndex)
    : suffixList_{".spm"},
      options_(std::move(options)),
      streamIndex_(streamIndex),
      rng_(static_cast<std::uint32_t>(processSeed())) {
  if(!options_)
    return;
  keepSegmented_ = options_->get<bool>("no-spm-decode", false);
  if(options_->has("sentencepiece-alphas")) {
    const auto alphas = options_->get<std::vector<float>>("sentencepiece-alphas");
    samplingAlpha_ = streamIndex_ < alphas.size() ? alphas[streamIndex_] : 0.f;
    if(samplingAlpha_ > 0)
      LOG(debug, "Setting SentencePiece vocabulary sampling factor to {} for input {}",
          static_cast<double>(samplingAlpha_), streamIndex_);
  }
}

SentencePieceVocab::~SentencePieceVocab() = default;

const sentencepiece::SentencePieceProcessor& SentencePieceVocab::processor() const {
  ABORT_IF(!processor_, "SentencePiece vocabulary is not loaded");
  return *processor_;
}

std::size_t SentencePieceVocab::load(const std::string& path, std::size_t /*maxSize*/) {
  LOG(info, "[data] Loading SentencePiece vocabulary from file {}", path);
  ABORT_IF(!Pathie::Path(path).exists(), "SentencePiece vocabulary file {} does not exist", path);
  std::ifstream file(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ABORT_IF(file.bad() || !file.is_open(), "SentencePiece vocabulary error: {}: cannot be read", path);
  loadChecked(bytes, path);
  return size();
}

std::size_t SentencePieceVocab::loadFromSerialized(std::string_view serialized) {
  LOG(info, "[data] Loading SentencePiece vocabulary from buffer");
  loadChecked(serialized, "vocabulary in memory");
  return size();
}

void SentencePieceVocab::loadChecked(std::string_view serialized, const std::string& name) {
  bool wellFormed = true;
  const std::string problem = modelProblem(serialized, wellFormed);
  ABORT_IF(wellFormed && !problem.empty(), "SentencePiece vocabulary error: {}: {}", name, problem);
  auto processor = std::make_unique<sentencepiece::SentencePieceProcessor>();
  sentencepiece::util::Status status;
  try {
    status = processor->LoadFromSerializedProto(serialized);
  } catch(const std::exception& e) {
    // The library throws on some damage; its text alone would not say which file is at fault.
    ABORT("SentencePiece vocabulary error: {}: cannot be loaded ({})", name, e.what());
  }
  checkStatus(status);
  // Bytes this reader cannot walk were never checked: refuse them even if the library took them.
  ABORT_IF(!problem.empty(), "SentencePiece vocabulary error: {}: {}", name, problem);
  // The library finds these by piece text at every call; the search asks at every step.
  eosId_ = Word::fromWordIndex(static_cast<WordIndex>(processor->eos_id()));
  unkId_ = Word::fromWordIndex(static_cast<WordIndex>(processor->unk_id()));
  processor_ = std::move(processor);
}

void SentencePieceVocab::create(const std::string& vocabPath, const std::vector<std::string>& trainPaths,
                                std::size_t maxSize) {
  ABORT_IF(!options_, "SentencePiece vocabulary {} cannot be trained without options", vocabPath);
  const auto maxLines = options_->get<std::size_t>("sentencepiece-max-lines");
  LOG(info, "[SentencePiece] Training SentencePiece vocabulary {}", vocabPath);
  if(maxSize == 0) {
    LOG(info, "[SentencePiece] Vocabulary size is undefined (set with --dim-vocabs ...) - setting to {}", 32000);
    maxSize = 32000;
  }

  // Removed when this call ends, also when a check below fails.
  io::TemporaryFile temp(options_->get<std::string>("tempdir"));
  const std::string tempFileName = temp.fileName();
  LOG(info, "[SentencePiece] Creating temporary file {}", tempFileName);

  const std::size_t seenLines =
      maxLines == 0 ? copyAllLines(temp, trainPaths) : sampleLines(temp, trainPaths, maxLines);
  temp.close();

  const std::string trainOptions = options_->get<std::string>("sentencepiece-options");
  const std::string sentencePieceOptions =
      std::string(" --bos_id=-1 --eos_id=0 --unk_id=1") + " --input=" + tempFileName + " --model_prefix=" + vocabPath
      + " --vocab_size=" + std::to_string(maxSize) + " --max_sentence_length=" + std::to_string(kMaxSentenceLength)
      + " --input_sentence_size=" + std::to_string(seenLines) + " " + trainOptions;
  checkStatus(sentencepiece::SentencePieceTrainer::Train(sentencePieceOptions));

  const std::string vocabFile = vocabPath + ".vocab";
  LOG(info, "[SentencePiece] Removing {}", vocabFile);
  ABORT_IF(std::remove(vocabFile.c_str()) != 0, "Could not remove {}", vocabFile);

  const std::string modelFile = vocabPath + ".model";
  LOG(info, "[SentencePiece] Renaming {} to {}", modelFile, vocabPath);
  ABORT_IF(std::rename(modelFile.c_str(), vocabPath.c_str()) != 0, "Could not rename {} to {}", modelFile, vocabPath);
}

std::size_t SentencePieceVocab::copyAllLines(std::ostream& out, const std::vector<std::string>& trainPaths) const {
  LOG(info, "[SentencePiece] Selecting all lines from {}", utils::join(trainPaths, ", "));
  std::size_t seenLines = 0;
  std::string line;
  for(const auto& trainPath : trainPaths) {
    io::InputFileStream in(trainPath);
    while(io::getline(in, line)) {
      if(!isTrainingLine(line))
        continue;
      out << line << std::endl;
      ++seenLines;
    }
  }
  LOG(info, "[SentencePiece] Selected {} lines", seenLines);
  return seenLines;
}

std::size_t SentencePieceVocab::sampleLines(std::ostream& out, const std::vector<std::string>& trainPaths,
                                            std::size_t maxLines) {
  LOG(info, "[SentencePiece] Sampling at most {} lines from {}", maxLines, utils::join(trainPaths, ", "));
  std::vector<std::string> sample;
  std::size_t seenLines = 0;
  for(const auto& trainPath : trainPaths)
    reservoirSampling(sample, seenLines, trainPath, maxLines);
  std::shuffle(sample.begin(), sample.end(), rng_);
  for(const auto& line : sample)
    out << line << std::endl;
  LOG(info, "[SentencePiece] Selected {} lines", sample.size());
  return sample.size();
}

void SentencePieceVocab::reservoirSampling(std::vector<std::string>& sample, std::size_t& seen,
                                           const std::string& trainPath, std::size_t k) {
  ABORT_IF(k == 0, "Sample needs to be larger 0");
  std::unique_ptr<io::InputFileStream> file;
  if(trainPath != "stdin")
    file = std::make_unique<io::InputFileStream>(trainPath);
  std::istream& in = file ? static_cast<std::istream&>(*file) : std::cin;
  std::string line;
  // The plain line reader: a carriage return stays on the line and counts in its length.
  while(std::getline(in, line)) {
    if(!isTrainingLine(line))
      continue;
    if(sample.size() < k) {
      sample.push_back(line);
    } else {
      const std::size_t j = static_cast<std::size_t>(uniformInt_(rng_)) % (seen + 1);
      if(j < k)
        sample[j] = line;
    }
    ++seen;
  }
}

const std::string& SentencePieceVocab::operator[](Word word) const {
  ABORT_IF(word.toWordIndex() >= size(), "Unknown word id: {}", word.toWordIndex());
  return processor().IdToPiece(static_cast<int>(word.toWordIndex()));
}

Word SentencePieceVocab::operator[](const std::string& token) const {
  return Word::fromWordIndex(static_cast<WordIndex>(processor().PieceToId(token)));
}

Words SentencePieceVocab::encode(const std::string& line, bool addEOS, bool inference) const {
  std::vector<int> ids;
  if(inference || samplingAlpha_ == 0)
    checkStatus(processor().Encode(line, &ids));
  else
    checkStatus(processor().SampleEncode(line, -1, samplingAlpha_, &ids));
  Words words;
  words.reserve(ids.size() + (addEOS ? 1 : 0));
  for(int id : ids)
    words.push_back(Word::fromWordIndex(static_cast<WordIndex>(id)));
  if(addEOS)
    words.push_back(getEosId());
  return words;
}

Words SentencePieceVocab::encodeWithByteRanges(std::string_view line, std::vector<ByteRange>& byteRanges, bool addEOS,
                                               bool /*inference*/) const {
  sentencepiece::ImmutableSentencePieceText spt;
  checkStatus(processor().Encode(line, spt.mutable_proto()));
  const std::size_t pieces = spt.pieces_size();
  Words words;
  words.reserve(pieces + (addEOS ? 1 : 0));
  byteRanges.reserve(byteRanges.size() + pieces);
  for(std::size_t i = 0; i < pieces; ++i) {
    const auto piece = spt.pieces(static_cast<int>(i));
    words.push_back(Word::fromWordIndex(piece.id()));
    byteRanges.push_back(rangeOf(line, piece.begin(), piece.end()));
  }
  if(addEOS)
    words.push_back(getEosId());
  return words;
}

namespace {

// Ids for the library, each checked against the vocabulary first.
std::vector<int> checkedIds(const Words& sentence, std::size_t size) {
  std::vector<int> ids;
  ids.reserve(sentence.size());
  for(Word word : sentence) {
    ABORT_IF(word.toWordIndex() >= size, "Unknown word id: {}", word.toWordIndex());
    ids.push_back(static_cast<int>(word.toWordIndex()));
  }
  return ids;
}

}  // namespace

void SentencePieceVocab::decodeWithByteRanges(const Words& sentence, std::string& line,
                                              std::vector<ByteRange>& byteRanges, bool ignoreEOS) const {
  const std::vector<int> ids = checkedIds(sentence, size());
  sentencepiece::ImmutableSentencePieceText spt;
  checkStatus(processor().Decode(ids, spt.mutable_proto()));
  line = spt.text();
  const std::size_t pieces = spt.pieces_size();
  byteRanges.reserve(byteRanges.size() + pieces);
  for(std::size_t i = 0; i < pieces; ++i) {
    const auto piece = spt.pieces(static_cast<int>(i));
    byteRanges.push_back(rangeOf(line, piece.begin(), piece.end()));
  }
  // The final id is by convention the end of sentence, which has no stretch of its own.
  if(ignoreEOS && pieces > 0)
    byteRanges.pop_back();
}

std::string SentencePieceVocab::decode(const Words& sentence, bool /*ignoreEOS*/) const {
  std::string line;
  if(keepSegmented_) {
    for(Word word : sentence) {
      line += (*this)[word];
      line += ' ';
    }
    if(!line.empty())
      line.pop_back();
    return line;
  }
  checkStatus(processor().Decode(checkedIds(sentence, size()), &line));
  return line;
}

std::size_t SentencePieceVocab::size() const {
  return static_cast<std::size_t>(processor().GetPieceSize());
}

Word SentencePieceVocab::getEosId() const {
  processor();  // the check that a vocabulary is loaded
  return eosId_;
}

Word SentencePieceVocab::getUnkId() const {
  processor();
  return unkId_;
}

std::string SentencePieceVocab::toUpper(const std::string& line) const {
  return utils::utf8MapCase(line, false, false);
}

std::string SentencePieceVocab::toEnglishTitleCase(const std::string& line) const {
  return utils::englishTitleCase(line);
}

void SentencePieceVocab::createFake() {
  ABORT("[SentencePiece] Fake SentencePiece vocabulary not supported");
}

std::shared_ptr<IVocab> newSentencePieceVocabForPath(const std::string& path, std::shared_ptr<Options> options,
                                                     std::size_t streamIndex) {
  if(!utils::endsWith(path, ".spm"))
    return nullptr;
  return std::make_shared<SentencePieceVocab>(std::move(options), streamIndex);
}

}  // namespace tavrin
