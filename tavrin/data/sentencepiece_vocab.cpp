#include "tavrin/data/sentencepiece_vocab.h"

#include <sentencepiece_processor.h>

#include <algorithm>
#include <cstdint>

#include "tavrin/common/logging.h"
#include "tavrin/common/options.h"
#include "tavrin/common/utils.h"
#include "tavrin/pathie/path.h"

namespace tavrin {

namespace {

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

}  // namespace

SentencePieceVocab::SentencePieceVocab(std::shared_ptr<Options> options, std::size_t streamIndex)
    : suffixList_{".spm"}, options_(std::move(options)), streamIndex_(streamIndex) {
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
  processor_ = std::make_unique<sentencepiece::SentencePieceProcessor>();
  checkStatus(processor_->Load(path));
  return size();
}

std::size_t SentencePieceVocab::loadFromSerialized(std::string_view serialized) {
  LOG(info, "[data] Loading SentencePiece vocabulary from buffer");
  processor_ = std::make_unique<sentencepiece::SentencePieceProcessor>();
  checkStatus(processor_->LoadFromSerializedProto(serialized));
  return size();
}

void SentencePieceVocab::create(const std::string& vocabPath, const std::vector<std::string>& /*trainPaths*/,
                                std::size_t /*maxSize*/) {
  ABORT("Vocabulary training is not supported yet: {}", vocabPath);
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
  return Word::fromWordIndex(static_cast<WordIndex>(processor().eos_id()));
}

Word SentencePieceVocab::getUnkId() const {
  return Word::fromWordIndex(static_cast<WordIndex>(processor().unk_id()));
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
