"""Joint SentencePiece vocabulary trained with spm_train, and a thin encoder over spm_encode/spm_decode."""

import os
import shutil
import subprocess
import tempfile


def train(text_lines, vocab_size, path, log=print, byte_fallback=True):
    """Trains a unigram model of vocab_size pieces (</s> = 0, <unk> = 1, no <s>) and stores it at path.
    Every digit is a piece of its own and characters outside the pieces fall back to their UTF-8
    bytes (byte_fallback: the 256 byte pieces need a vocabulary larger than that), so numbers and
    names come out as they went in, never as <unk>."""
    if vocab_size % 8:
        raise ValueError("vocabulary size %d is not a multiple of 8" % vocab_size)
    with tempfile.TemporaryDirectory() as tmp:
        # relative names: the model records its trainer's input and prefix
        text = os.path.join(tmp, "text")
        with open(text, "w", encoding="utf-8") as f:
            for line in text_lines:
                f.write(line + "\n")
        prefix = os.path.join(tmp, "spm")
        cmd = [
            "spm_train",
            "--input=text",
            "--model_prefix=spm",
            "--vocab_size=%d" % vocab_size,
            "--model_type=unigram",
            "--bos_id=-1",
            "--eos_id=0",
            "--unk_id=1",
            "--character_coverage=0.9995",
            "--split_digits=true",
            "--byte_fallback=%s" % ("true" if byte_fallback else "false"),
            "--max_sentence_length=2048",
            "--input_sentence_size=%d" % len(text_lines),
            "--shuffle_input_sentence=false",
            "--num_threads=1",
        ]
        subprocess.run(cmd, check=True, cwd=tmp, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.copyfile(prefix + ".model", path)
    log("vocab: %s with %d pieces" % (os.path.basename(path), vocab_size))


class Vocab:
    """Encodes and decodes through the sentencepiece command-line tools (batched, one process per call)."""

    def __init__(self, path):
        self.path = path
        out = subprocess.run(
            ["spm_export_vocab", "--model=" + path], check=True, capture_output=True
        ).stdout.decode("utf-8")
        self.pieces = [line.split("\t")[0] for line in out.splitlines()]
        self.eos = 0
        self.unk = 1

    def __len__(self):
        return len(self.pieces)

    def encode(self, lines):
        """Lists of piece ids, without the end-of-sentence id."""
        if not lines:
            return []
        data = "".join(line + "\n" for line in lines).encode("utf-8")
        out = subprocess.run(
            ["spm_encode", "--model=" + self.path, "--output_format=id"], input=data, check=True, capture_output=True
        ).stdout.decode("utf-8")
        rows = out.split("\n")[: len(lines)]
        return [[int(t) for t in row.split()] for row in rows]

    def decode(self, id_lists):
        if not id_lists:
            return []
        data = "".join(" ".join(str(i) for i in ids) + "\n" for ids in id_lists).encode("utf-8")
        out = subprocess.run(
            ["spm_decode", "--model=" + self.path, "--input_format=id"], input=data, check=True, capture_output=True
        ).stdout.decode("utf-8")
        return out.split("\n")[: len(id_lists)]
