// Fuzz target: factor definition files (".fsv"), read through a file as the model reads them.
// A vocabulary that loads is then used the way decoding uses it: random valid words, their
// texts and factors, encoding and decoding of those texts, the unit rows of the words. Anything
// but a fatal check is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tavrin/data/factored_vocab.h"
#include "tests/tavrin/io/fuzz/fuzz_setup.h"
#include "tests/tavrin/io/fuzz/scratch_file.h"

namespace {

using qn::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qn::fuzz::quietFatalChecks();
  static const qn::fuzz::ScratchFile file(".fsv");
  const std::string& path = file.write(data, size);
  try {
    tavrin::FactoredVocab vocab;
    check(vocab.load(path) == vocab.size());
    std::srand(1);  // randWord draws from the C library's generator
    std::vector<tavrin::WordIndex> indices;
    std::string line;
    std::vector<std::size_t> factors;
    for(int i = 0; i < 8 && vocab.size() > 0; ++i) {
      const tavrin::Word word = vocab.randWord();
      vocab.word2factors(word, factors);
      check(factors.size() == vocab.getNumGroups());
      const std::string text = vocab.word2string(word);
      line += (line.empty() ? "" : " ") + text;
      indices.push_back(word.toWordIndex());
    }
    const auto words = vocab.encode(line + " not|a|word", /*addEOS=*/true, /*inference=*/true);
    vocab.decode(words);
    vocab.surfaceForm(words);
    vocab.toUpper(line);
    vocab.toEnglishTitleCase(line);
    const auto rows = vocab.csr_rows(indices);
    check(rows.offsets.size() == indices.size() + 1 && rows.values.size() == rows.indices.size());
    for(auto unit : rows.indices)
      check(unit < vocab.factorVocabSize());
  } catch(const tavrin::TavrinRuntimeException&) {
  }
  return 0;
}
