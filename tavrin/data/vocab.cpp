/*
 * Chooses a vocabulary implementation by path, asking the SentencePiece factory first and the
 * factored one second, then falling back to the stream's input type. Vocab creates its
 * implementation on the first load and keeps it, so a later load with a different suffix still
 * goes to the same object.
 */
#include "tavrin/data/vocab.h"

#include "tavrin/common/logging.h"
#include "tavrin/common/options.h"
#include "tavrin/common/utils.h"
#include "tavrin/data/default_vocab.h"
#include "tavrin/data/factored_vocab.h"
#include "tavrin/data/sentencepiece_vocab.h"

namespace tavrin {

std::shared_ptr<IVocab> createVocab(const std::string& path, std::shared_ptr<Options> options,
                                    std::size_t streamIndex) {
  if(auto vocab = newSentencePieceVocabForPath(path, options, streamIndex))
    return vocab;
  if(auto vocab = newFactoredVocabForPath(path))
    return vocab;

  std::vector<std::string> inputTypes;
  if(options && options->has("input-types"))
    inputTypes = options->get<std::vector<std::string>>("input-types");
  // A stream past the end of the list counts as "sequence": with one entry, stream 1 gets a
  // DefaultVocab.
  const std::string type = streamIndex < inputTypes.size() ? inputTypes[streamIndex] : "sequence";
  if(type == "class")
    return std::make_shared<ClassVocab>();
  return std::make_shared<DefaultVocab>();
}

std::shared_ptr<FactoredVocab> createFactoredVocab(const std::string& path) {
  if(path.empty())
    return nullptr;
  auto vocab = newFactoredVocabForPath(path);
  if(vocab)
    vocab->load(path, 0);
  return vocab;
}

Vocab::Vocab(std::shared_ptr<Options> options, std::size_t streamIndex)
    : options_(std::move(options)), streamIndex_(streamIndex) {}

std::size_t Vocab::load(const std::string& path) {
  if(!impl_)
    impl_ = createVocab(path, options_, streamIndex_);
  return impl_->load(path, 0);
}

std::size_t Vocab::loadFromSerialized(std::string_view serialized) {
  // The name only supplies the suffix that selects SentencePiece; the content comes from the
  // buffer.
  if(!impl_)
    impl_ = newSentencePieceVocabForPath("vocab.spm", options_, streamIndex_);
  return impl_->loadFromSerialized(serialized);
}

const IVocab* Vocab::impl() const {
  ABORT_IF(!impl_, "Vocabulary used before it was loaded");
  return impl_.get();
}

std::shared_ptr<FactoredVocab> Vocab::asFactoredVocab() const {
  // Also null before the first load, where impl() would abort.
  return std::dynamic_pointer_cast<FactoredVocab>(impl_);
}

}  // namespace tavrin
