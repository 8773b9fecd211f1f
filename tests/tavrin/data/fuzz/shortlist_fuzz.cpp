// Fuzz target: binary lexical shortlists in memory, over two vocabularies of six pieces. A
// shortlist that loads must give, for any source words, ascending target ids inside the target
// vocabulary; anything but a fatal check is a finding. The checksum is not checked, so that mutated shortlists reach
// the bounds checks.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tavrin/common/options.h"
#include "tavrin/data/corpus_base.h"
#include "tavrin/data/shortlist.h"
#include "tavrin/data/vocab.h"
#include "tests/tavrin/io/fuzz/fuzz_setup.h"

namespace {

using qn::fuzz::check;

// A SentencePiece model of six pieces: "<unk>", "<s>", "</s>", "a", "b", "ab".
std::shared_ptr<tavrin::Vocab> sixPieces() {
  std::string model;
  for(const char* text : {"<unk>", "<s>", "</s>", "a", "b", "ab"}) {
    const std::string name(text);
    const char type = name == "<unk>" ? 2 : name[0] == '<' ? 3 : 1;
    const std::string piece = std::string("\x0a") + static_cast<char>(name.size()) + name + "\x18" + type;
    model += std::string("\x0a") + static_cast<char>(piece.size()) + piece;
  }
  auto vocab = std::make_shared<tavrin::Vocab>(std::make_shared<tavrin::Options>(), 0);
  vocab->loadFromSerialized(model);
  return vocab;
}

std::shared_ptr<tavrin::data::CorpusBatch> batchOf(const std::vector<tavrin::WordIndex>& words) {
  auto sub = std::make_shared<tavrin::data::SubBatch>(1, words.size(), nullptr);
  for(std::size_t k = 0; k < words.size(); ++k) {
    sub->wordIds()[sub->indexOf(0, k)] = tavrin::Word::fromWordIndex(words[k]);
    sub->mask()[sub->indexOf(0, k)] = 1.0f;
  }
  return std::make_shared<tavrin::data::CorpusBatch>(std::vector<std::shared_ptr<tavrin::data::SubBatch>>{sub});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qn::fuzz::quietFatalChecks();
  static const auto vocab = sixPieces();
  // The generator reads the caller's buffer in place: give it a copy of exactly the input's size.
  const std::vector<std::uint8_t> bytes(data, data + size);
  for(bool shared : {false, true}) {
    try {
      tavrin::data::BinaryShortlistGenerator generator(bytes.data(), bytes.size(), vocab, vocab, 0, 1, shared, false);
      for(const auto& words : std::vector<std::vector<tavrin::WordIndex>>{{0}, {3, 5, 3}, {0, 1, 2, 3, 4, 5}}) {
        const auto shortlist = generator.generate(batchOf(words));
        const auto& indices = shortlist->indices();
        for(std::size_t i = 0; i < indices.size(); ++i)
          check(indices[i] < vocab->size() && (i == 0 || indices[i - 1] < indices[i]));
      }
    } catch(const tavrin::TavrinRuntimeException&) {
    }
  }
  return 0;
}
