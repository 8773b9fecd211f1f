// The vocabularies are trained with digit splitting and byte fall-back; the engine must give back
// characters the vocabulary only holds as byte pieces (<0x..>) exactly as the trainer's own decoder.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "tavrin/common/options.h"
#include "tavrin/data/sentencepiece_vocab.h"
#include "tests/support/run_process.h"
#include "tests/tavrin/io/io_test_util.h"

namespace {

using qn::test::runProcess;
using qn::test::TempDir;
using qn::test::writeFile;

TEST(BytePieces, EngineDecodesBytePiecesAsTheTrainersDecoder) {
  if(runProcess({"spm_train", "--version"}) != 0)
    GTEST_SKIP() << "needs spm_train (sentencepiece)";
  TempDir dir;
  std::string text;
  const char* vocabulary[] = {"open", "the", "file", "close", "window", "Datei", "öffnen", "Fenster", "Spiel"};
  for(int i = 0; i < 400; ++i) {
    for(int j = 0; j < 8; ++j)
      text += std::string(vocabulary[(i * 7 + j * 3) % 9]) + " ";
    text += std::to_string(i * 37 % 1000) + "\n";
  }
  writeFile(dir / "text", text);
  // the text has too few pieces for a fixed size: byte pieces, specials and what the text gives
  ASSERT_EQ(runProcess({"spm_train", "--input=" + (dir / "text"), "--model_prefix=" + (dir / "spm"),
                        "--vocab_size=320", "--hard_vocab_limit=false", "--model_type=unigram", "--bos_id=-1",
                        "--eos_id=0", "--unk_id=1", "--split_digits=true", "--byte_fallback=true"}),
            0);
  const std::string model = dir / "spm.model";

  tavrin::SentencePieceVocab vocab(std::make_shared<tavrin::Options>(), 0);
  vocab.load(model);
  const std::string line = "StarWriter/Master 5.0 in Øresund 2026 → 日本 🙂";
  const tavrin::Words words = vocab.encode(line, false, true);
  std::string ids;
  bool bytePiece = false;
  for(tavrin::Word w : words) {
    EXPECT_NE(w, vocab.getUnkId());
    ids += (ids.empty() ? "" : " ") + w.toString();
    bytePiece = bytePiece || vocab[w].rfind("<0x", 0) == 0;
  }
  EXPECT_TRUE(bytePiece) << "the line should need byte pieces";
  EXPECT_EQ(vocab.decode(words), line);

  writeFile(dir / "ids", ids + "\n");
  std::string decoded;
  ASSERT_EQ(runProcess({"spm_decode", "--model=" + model, "--input_format=id", dir / "ids"}, &decoded), 0);
  EXPECT_EQ(decoded, line + "\n");
}

}  // namespace
