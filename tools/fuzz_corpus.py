#!/usr/bin/env python3
"""Writes the seed corpora of the model-file fuzz targets.

  tools/fuzz_corpus.py tests/fixtures/fuzz

binary/: small images in the engine's binary model format; npz/: archives written by numpy;
html/: page fragments for stripping and restoring markup; native_messaging/: browser input
streams of length-prefixed requests; spm_vocab/: SentencePiece models, sound and damaged;
shortlist/: binary lexical shortlists over six words; model_config/: model configurations in YAML;
sentence_splitter/: a split mode byte, a prefix file and a text; quality_estimator/: quality-
estimation model files; repository_list/: repository lists (models.json); archive_install/: a
flags byte, a download's file name and a model archive; factored_vocab/: factor definition files;
word2vec/: two size bytes and an embedding file; lsh/: LSH settings, sizes and values;
s2s_model/, bert_model/: a model's stored settings, a NUL and its weights as a binary image, the
weights those of the micro models with every width cut down.
"""
import io
import json
import os
import struct
import sys
import tarfile

import numpy as np

INT8, FLOAT32, RIDGEMUL8, RIDGEMUL16 = 0x101, 0x404, 0x4101, 0x4102


def binary_image(items):
    """items: (name, type code, dims, data bytes) in order."""
    head = struct.pack("<QQ", 1, len(items))
    for name, code, dims, data in items:
        head += struct.pack("<QQQQ", len(name) + 1, code, len(dims), len(data))
    for name, _, _, _ in items:
        head += name.encode() + b"\0"
    for _, _, dims, _ in items:
        head += struct.pack("<%di" % len(dims), *dims)
    padding = 256 - ((len(head) + 8) % 256)
    head += struct.pack("<Q", padding) + b"\0" * padding
    return head + b"".join(data for _, _, _, data in items)


HTML_SEEDS = {
    "paragraphs.html": "<p>Open the <b>file</b></p><p>Show hidden files</p>",
    "attributes.html": "<a href='/x?a=1&amp;b=2' title=\"say &quot;hi&quot;\" hidden data-x=y>link</a> after",
    "references.html": "x &lt;y&gt; &amp; &copy; &#39;&#x2019; &unknown; &nbsp;z",
    "ignored.html": "see <code>f(x) &lt; <i>1</i></code> now<br>and <kbd>Ctrl</kbd>",
    "raw.html": "<p>x</p><script>if (a < b) go();</script><style>p{}</style><!-- c --><?pi d?><p>y</p>",
    "words.html": "<span>He<b>llo</b> wor<wbr>ld</span>. <B>Next</b> one... Then [12] more.",
    "table.html": "<table><tr><td>Cell one</td><td>Cell <sup>2</sup> two</td></tr></table>",
    "broken.html": "<b><i>x</b></i>",
}


def html_seeds(out):
    os.makedirs(out + "/html", exist_ok=True)
    for name, text in HTML_SEEDS.items():
        with open(out + "/html/" + name, "w", encoding="utf-8") as f:
            f.write(text)


def frame(body):
    return struct.pack("<i", len(body)) + body


NATIVE_MESSAGING_SEEDS = {
    "empty_object": frame(b"{}"),
    "list": frame(b'{"id":1,"command":"ListModels","data":{"includeRemote":true}}'),
    "translate": frame(b'{"id":2,"command":"Translate","data":{"text":"Hello <b>world</b>","src":"en",'
                       b'"trg":"de","html":true}}'),
    "download": frame(b'{"id":-3,"command":"DownloadModel","data":{"modelID":"ende1"}}'),
    "malformed": frame(b'{"id":2147483648,"command":"translate","data":{}}') + frame(b"[1,2]")
                 + frame(b'{"id":3.0,"command":"Translate","data":{"text":1,"model":"m","src":"en","trg":"de"}}'),
    "bad_utf8": frame(b'{"id":4,"command":"\xc3\x28"}'),
    "bad_size": frame(b'{"id":5}') + struct.pack("<i", 1) + b"x",
    "negative_size": struct.pack("<i", -1) + b"{}",
    "short_body": struct.pack("<i", 40) + b'{"id":6',
    "short_prefix": frame(b"{}") + b"\x05\x00",
    # Repeated keys over array and object values, which cost the host memory.
    "repeated_key": frame(b'{"id":7,"command":"Translate","data":{"text":"x"},"data":[1,[2]],"data":{"text":"y",'
                          b'"src":"en","trg":"de"}}'),
}


def native_messaging_seeds(out):
    os.makedirs(out + "/native_messaging", exist_ok=True)
    for name, data in NATIVE_MESSAGING_SEEDS.items():
        with open(out + "/native_messaging/" + name, "wb") as f:
            f.write(data)


def varint(value):
    out = b""
    while value >= 0x80:
        out += bytes([(value & 0x7F) | 0x80])
        value >>= 7
    return out + bytes([value])


def length_field(field, data):
    return varint(field << 3 | 2) + varint(len(data)) + data


def varint_field(field, value):
    return varint(field << 3) + varint(value)


def spm_piece(text, kind):
    return length_field(1, length_field(1, text) + struct.pack("<Bf", 0x15, -0.5) + varint_field(3, kind))


def spm_model(pieces, charsmap):
    """A unigram model with the pieces and a normalisation table, no dummy prefix."""
    rules = length_field(1, b"custom") + length_field(2, charsmap) + varint_field(3, 0)
    return (b"".join(spm_piece(text, kind) for text, kind in pieces) + length_field(2, varint_field(3, 1))
            + length_field(3, rules))


def rewrite_a_as_b():
    """A normalisation table of one 256-unit block: unit 0 the root, 'a' with a leaf pointing at
    the string "b", unused units labelled to match no byte."""
    units = [0x80000000] * 256
    units[0] = 0xFF
    units[ord("a")] = ord("a") | 1 << 8 | 1 << 10
    units[ord("a") ^ 1] = 0x80000000 | 2
    return struct.pack("<I", 4 * len(units)) + struct.pack("<%dI" % len(units), *units) + b"x\0b\0"


SPM_PIECES = [(b"<unk>", 2), (b"<s>", 3), (b"</s>", 3), (b"a", 1), (b"b", 1), (b"ab", 1)]


def spm_vocab_seeds(out, source):
    os.makedirs(out + "/spm_vocab", exist_ok=True)
    seeds = {
        "rewrite.spm": spm_model(SPM_PIECES, rewrite_a_as_b()),
        "identity.spm": spm_model(SPM_PIECES, b""),
        # What fuzzing found: a piece the library keys as empty, and two bytes changed in the
        # micro model's normalisation table that send the library's lookups outside it.
        "empty-piece.spm": bytes.fromhex("30490a0d0a043c2ffa3e1873150000000" "30a0e0a053c75002c3e15000000001802"
                                         "0a0a0a03002c3e1500000048"),
    }
    micro = bytearray(open(source + "/tests/fixtures/models/micro/vocab.spm", "rb").read())
    micro[3263], micro[91666] = 0x6E, 0x39
    seeds["normalizer-oob-read.spm"] = bytes(micro)
    for name, data in seeds.items():
        with open(out + "/spm_vocab/" + name, "wb") as f:
            f.write(data)


def shortlist(first, best, offsets, ids, checksum=0):
    return (struct.pack("<6Q", 0xF11A48D5013417F5, checksum, first, best, len(offsets), len(ids))
            + struct.pack("<%dQ" % len(offsets), *offsets) + struct.pack("<%dI" % len(ids), *ids))


def shortlist_seeds(out):
    os.makedirs(out + "/shortlist", exist_ok=True)
    seeds = {
        "six.bin": shortlist(2, 3, [0, 1, 3, 3, 4, 6, 8], [2, 4, 5, 3, 1, 0, 3, 5]),
        "empty_lists.bin": shortlist(0, 0, [0] * 7, []),
        "frequent_only.bin": shortlist(100, 100, [0] * 7, []),
        "id_outside.bin": shortlist(1, 1, [0, 1, 1, 1, 1, 1, 1], [6]),
        "offsets_back.bin": shortlist(1, 1, [0, 2, 1, 2, 2, 2, 2], [1, 2]),
        "too_few_offsets.bin": shortlist(1, 1, [0, 0, 0], []),
        "huge_counts.bin": struct.pack("<6Q", 0xF11A48D5013417F5, 0, 1, 1, 1 << 62, 1 << 63),
    }
    for name, data in seeds.items():
        with open(out + "/shortlist/" + name, "wb") as f:
            f.write(data)


MODEL_CONFIG_SEEDS = {
    "service.yml": "models: [model.intgemm.alphas.bin]\nvocabs: [vocab.spm, vocab.spm]\nshortlist: [lex.s2t.bin, false]\n"
                   "beam-size: 1\nnormalize: 1.0\nword-penalty: 0\nmax-length-break: 128\nmini-batch-words: 1024\n"
                   "workspace: 128\nmax-length-factor: 2.0\nskip-cost: true\ncpu-threads: 0\nquiet: true\n"
                   "quiet-translation: true\ngemm-precision: int8shiftAlphaAll\nalignment: soft\n"
                   "ssplit-mode: paragraph\nquality: quality.bin\n",
    "npz.yml": "models:\n  - model.npz\nvocabs:\n  - src.spm\n  - trg.spm\nbeam-size: 4\nn-best: true\n",
    "flow.yml": "{models: [m.bin], vocabs: [v.spm, v.spm], devices: [0], ssplit-prefix-file: ${HOME}/p.txt}\n",
    "bad_types.yml": "models: m.bin\nvocabs: 3\nbeam-size: many\nmax-length-break: -1\n",
    "anchors.yml": "base: &b [a.spm, b.spm]\nvocabs: *b\nmodels: [x.bin]\nother: {<<: {k: 1}}\n",
    "not_a_map.yml": "- just\n- a list\n",
    "tabs.yml": "models:\t[m.bin]\n\tvocabs: [v.spm]\n\"unterminated: [\n",
}

SPLITTER_SEEDS = {
    "paragraph": b"\x01Mr\nDr\nNo #NUMERIC_ONLY#\n\x00Mr. Smith went to Washington. He met Dr. Who. See No. 5 now!",
    "wrapped": b"\x02etc\n\x00First line\nwrapped here. Second one.\n\nNew paragraph?  Yes...\r\n",
    "sentence": b"\x00\x00one line\ntwo lines\n\n",
    "unicode": b"\x01\xc3\x9cbers\n\x00\xc3\x9cbers. \xc3\x84rger \xe2\x80\x9eZitat.\xe2\x80\x9c Weiter\xe3\x80\x82",
    "invalid_utf8": b"\x01\xff\n\x00ok. \xc3\x28 bad.",
    "empty": b"\x01",
}


def quality_file(values, dims=4):
    return struct.pack("<QQ", 0x78CC336F1D54B180, dims) + struct.pack("<%df" % len(values), *values)


def quality_seeds(out):
    os.makedirs(out + "/quality_estimator", exist_ok=True)
    sound = [0.5, 1.0, 2.0, 0.25, -0.1, -0.2, -1.0, -3.0, 0.3, -0.4, 0.1, 0.7, 0.05]
    seeds = {
        "sound.bin": quality_file(sound),
        "zero_std.bin": quality_file([0.0] + sound[1:]),
        "infinite.bin": quality_file([float("inf")] + sound[1:]),
        "three_features.bin": quality_file(sound[:10], dims=3),
        "short.bin": quality_file(sound)[:-1],
        "huge_dims.bin": struct.pack("<QQ", 0x78CC336F1D54B180, (1 << 64) - 1),
    }
    for name, data in seeds.items():
        with open(out + "/quality_estimator/" + name, "wb") as f:
            f.write(data)


def model_entry(short, version=1, **extra):
    entry = {"shortName": short, "modelName": short + " model", "src": "English", "trg": "German",
             "srcTags": {"en": "English"}, "trgTag": "de", "type": "tiny", "repository": "Example",
             "version": version, "API": 1, "url": "https://models.example/" + short + ".tar.gz",
             "checksum": "00" * 32}
    entry.update(extra)
    return entry


REPOSITORY_SEEDS = {
    "two_models.json": json.dumps({"models": [model_entry("en-de-tiny"), model_entry("de-en-base", 3)]}),
    "same_twice.json": json.dumps({"models": [model_entry("en-de-tiny", 1), model_entry("en-de-tiny", 2)]}),
    "bad_entries.json": json.dumps({"models": [1, [], {}, {"shortName": 5}, model_entry("a-b", "x"),
                                               model_entry("c-d", srcTags=[1, 2], url=None)]}),
    "empty.json": '{"models": []}',
    "not_object.json": '[{"models": 1}]',
    # A repeated key over an object value, on which the JSON reader leaked.
    "duplicate-key-leak.json": '{"srcTags":{"":""},"srcTags":""}',
    "duplicate_models.json": '{"models":[{"shortName":"x-y"}],"models":[' + json.dumps(model_entry("x-y")) + ']}',
}


def tar_bytes(entries):
    """entries: (name, data or None for a folder, or a ('link'|'hardlink', target) pair)."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for name, data in entries:
            info = tarfile.TarInfo(name)
            info.mtime, info.uid, info.gid, info.uname, info.gname = 1600000000, 0, 0, "", ""
            if data is None:
                info.type, info.mode = tarfile.DIRTYPE, 0o755
                tar.addfile(info)
            elif isinstance(data, tuple):
                info.type = tarfile.SYMTYPE if data[0] == "link" else tarfile.LNKTYPE
                info.linkname, info.mode = data[1], 0o777
                tar.addfile(info)
            else:
                info.mode, info.size = 0o644, len(data)
                tar.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


def install_input(flags, filename, archive):
    return bytes([flags]) + filename.encode() + b"\0" + archive


def archive_seeds(out, source):
    os.makedirs(out + "/archive_install", exist_ok=True)
    micro_dir = source + "/tests/fixtures/models/micro/"
    micro = [("en-de-micro/", None)] + [
        ("en-de-micro/" + name, open(micro_dir + name, "rb").read())
        for name in ("model_info.json", "config.ridgemul8bitalpha.yml", "model.ridgemul8.bin", "vocab.spm",
                     "lex.s2t.bin")]
    info = b'{"shortName": "xx-yy-tiny", "src": "X", "trg": "Y", "type": "tiny", "version": 1, "API": 1}'
    config = b"models: [model.bin]\nvocabs: [vocab.spm, vocab.spm]\n"
    model = [("xx-yy-tiny/", None), ("xx-yy-tiny/model_info.json", info), ("xx-yy-tiny/config.yml", config),
             ("xx-yy-tiny/model.bin", b"\0" * 64), ("xx-yy-tiny/vocab.spm", b"vocabulary")]
    seeds = {
        "model": install_input(1, "xx-yy-tiny.tar.gz", tar_bytes(model)),
        "dot_prefix": install_input(0, "m.tar.gz", tar_bytes([("./", None)] + [("./" + n, d) for n, d in model])),
        "no_folder": install_input(1, "flat.tar.gz", tar_bytes([("model_info.json", info), ("vocab.spm", b"v")])),
        "two_folders": install_input(0, "two.tar.gz", tar_bytes(model + [("other/model_info.json", info)])),
        "escapes": install_input(0, "../../up.tar.gz", tar_bytes(
            model + [("../outside.txt", b"x"), ("/tmp/absolute.txt", b"x"), ("xx-yy-tiny/../../up.txt", b"x")])),
        "links": install_input(0, "links.tar.gz", tar_bytes(
            model + [("xx-yy-tiny/up", ("link", "../..")), ("xx-yy-tiny/up/through.txt", b"x"),
                     ("xx-yy-tiny/hard", ("hardlink", "xx-yy-tiny/vocab.spm"))])),
        "no_description": install_input(0, "bare.tar.gz", tar_bytes([("m/", None), ("m/vocab.spm", b"v")])),
        "bad_description": install_input(0, "bad.tar.gz", tar_bytes([("m/model_info.json", b'{"shortName": 5')])),
        "downloaded_gzip": install_input(2, "raw.tar.gz", __import__("gzip").compress(tar_bytes(model), mtime=0)),
        "not_gzip": install_input(2, "junk.tar.gz", b"not an archive at all"),
        "cut_tar": install_input(0, ".hidden.tar.gz", tar_bytes(model)[:1000]),
        # A whole model as the repositories publish them, and (what fuzzing found) a download whose
        # name starts like the extraction folder's, with a whole model and as it was found.
        "micro_model": install_input(1, "en-de-micro.tar.gz", tar_bytes(micro)),
        "extracting-prefix-micro": install_input(1, "extracting-micro.tar.gz", tar_bytes(micro)),
        "extracting-prefix-name": install_input(1, "extracting-x.tar.gz", tar_bytes(
            [("model_info.json", info), ("vocab.spm", b"vocabulary")])),
        # A configuration naming its model files in a map, not a list.
        "config_map": install_input(1, "en-de-micro.tar.gz", tar_bytes(
            [(n, b"models: {model.ridgemul8.bin: 1}\nvocabs: [vocab.spm]\n" if n.endswith(".yml") else d)
             for n, d in micro])),
    }
    for name, data in seeds.items():
        with open(out + "/archive_install/" + name, "wb") as f:
            f.write(data)


FSV = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures", "factored",
                        "example.fsv")).read()
FACTORED_SEEDS = {
    "example.fsv": FSV,
    "escapes.fsv": "_lemma\n\n_c\nca : _c\n_has_c\n_lemma <->\n_c <-> _has_c\n\n</s> : _lemma\n"
                   "<unk> : _lemma\n\\x41b : _lemma _has_c\n\\u00e9 : _lemma\n",
    "no_groups.fsv": "_lemma\n\n</s> : _lemma\n<unk> : _lemma\nx : _lemma\n",
    "unknown_group.fsv": "_lemma\n\n</s> : _lemma\n<unk> : _lemma _has_q\n",
    "bad_escape.fsv": "_lemma\n\n</s> : _lemma\n<unk> : _lemma\n\\x4 : _lemma\n\\x00 : _lemma\n",
    "no_eos.fsv": "_lemma\n\n<unk> : _lemma\n",
    "twice.fsv": "_lemma\n\n</s> : _lemma\n</s> : _lemma\n",
    "empty.fsv": "",
}

WORD2VEC_SEEDS = {
    "rows": b"\x03\x02" + b"3 2\n0 0.5 -0.5\n2 1e3 2\n",
    "crlf_blank": b"\x02\x02" + b"1000  2 \r\n\n0 1 2\r\n  \n1 3 4\r\n",
    "outside": b"\x02\x02" + b"3 2\n5 1 1\n-1 5 5\n0 7 8\n",
    "bad_fields": b"\x02\x02" + b"2 2\n0 nan 1\n1 1e99 2\n",
    "twice": b"\x02\x01" + b"2 1\n1 1\n1 2\n",
    "wrong_length": b"\x02\x03" + b"2 2\n0 1 2\n",
    "gzip": bytes([0x22, 0x02]) + __import__("gzip").compress(b"2 2\n0 1 2\n1 3 4\n", mtime=0),
    "cut_gzip": bytes([0x22, 0x02]) + __import__("gzip").compress(b"2 2\n0 1 2\n1 3 4\n", mtime=0)[:15],
}


def lsh_input(k, bits, rows, dim, queries, bias, values=b""):
    return struct.pack("<hh4B", k, bits, rows - 1, dim - 1, queries - 1, bias) + values


LSH_SEEDS = {
    "plain": lsh_input(3, 16, 16, 16, 4, 1, bytes(range(0, 256, 7))),
    "rotated": lsh_input(5, 64, 16, 16, 2, 0, bytes(range(256))),
    "k_past_rows": lsh_input(20, 16, 8, 16, 1, 1, b"\x10\xf0"),
    "many_bits": lsh_input(2, 256, 4, 3, 1, 0, b"\x01\x02\x03"),
    "too_many_bits": lsh_input(2, 8193, 4, 3, 1, 0),
    "zero_k": lsh_input(0, 16, 4, 4, 1, 0),
    "negative_bits": lsh_input(1, -16, 4, 4, 1, 0),
}


def shrunk_model(npz, config, widths, extra=""):
    """The stored settings of a micro model (config: its YAML, or None for the archive's own),
    a NUL and its weights as a binary image, every dimension d replaced by widths.get(d, d)."""
    archive = np.load(npz)
    items = []
    for name in archive.files:
        if name == "special:model.yml":
            config = config or bytes(archive[name]).rstrip(b"\0").decode()
            continue
        shape = [widths.get(d, d) for d in archive[name].shape]
        values = np.linspace(-1, 1, int(np.prod(shape)), dtype=np.float32)
        items.append((name, FLOAT32, shape, values.tobytes()))
    for old, new in widths.items():
        config = config.replace(": %d\n" % old, ": %d\n" % new).replace("- %d\n" % old, "- %d\n" % new)
    return (config + extra).encode() + b"\0" + binary_image(items)


def model_seeds(out, source):
    micro = source + "/tests/fixtures/models/"
    s2s = shrunk_model(micro + "micro-s2s/model.npz", None, {256: 5, 32: 2, 64: 4})
    settings, weights = s2s.split(b"\0", 1)
    seeds = {
        "s2s_model": {
            "micro": s2s,
            "settings_only": settings,
            "deeper": b"dim-emb: 3\ndim-rnn: 2\nenc-depth: 2\nenc-cell-depth: 2\ndec-depth: 2\n"
                      b"enc-type: alternating\nlayer-normalization: true\nskip: true\n",
            "lstm_tied": b"enc-cell: lstm\ndec-cell: lstm\nenc-type: bi-unidirectional\nenc-depth: 3\n"
                         b"tied-embeddings-all: true\ndim-vocabs: [6, 6]\n",
            "wrong_shape": settings.replace(b"dim-rnn: 2", b"dim-rnn: 3") + b"\0" + weights,
            "cut_weights": s2s[:len(settings) + 200],
            "bad_yaml": b"dim-emb: [1\nenc-cell: \"x\n",
            "not_a_map": b"- s2s\n",
            "empty": b"",
        },
    }
    bert_config = open(micro + "micro-bert/config.yml").read()
    bert = shrunk_model(micro + "micro-bert/model.npz", bert_config, {16: 4, 32: 8})
    settings, weights = bert.split(b"\0", 1)
    seeds["bert_model"] = {
        "micro": bert,
        "settings_only": settings,
        "classifier": settings.replace(b"type: bert\n", b"type: bert-classifier\n"),
        "deeper": b"dim-emb: 8\nenc-depth: 2\ntransformer-heads: 4\ntransformer-preprocess: n\n"
                  b"transformer-postprocess: da\nbert-type-vocab-size: 3\n",
        "heads_not_dividing": b"dim-emb: 6\ntransformer-heads: 4\n",
        "wrong_shape": settings.replace(b"dim-emb: 4", b"dim-emb: 8") + b"\0" + weights,
        "cut_weights": bert[:len(settings) + 300],
        "empty": b"",
    }
    for folder, files in seeds.items():
        text_seeds(out, folder, files, "wb")


def text_seeds(out, folder, seeds, mode="w"):
    os.makedirs(out + "/" + folder, exist_ok=True)
    for name, text in seeds.items():
        with open(out + "/" + folder + "/" + name, mode) as f:
            f.write(text)


def main(out):
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    text_seeds(out, "model_config", MODEL_CONFIG_SEEDS)
    text_seeds(out, "sentence_splitter", SPLITTER_SEEDS, "wb")
    text_seeds(out, "repository_list", REPOSITORY_SEEDS)
    text_seeds(out, "factored_vocab", FACTORED_SEEDS)
    # What fuzzing found: an escaped lemma that is not UTF-8 (the decoder's own exception escaped).
    with open(out + "/factored_vocab/invalid_utf8_escape.fsv", "wb") as f:
        f.write(b"_lemma\n\n_c\nca : _c\n_has_c\n_lemma <->\n_c <-> _has_c\n\n</s> : _lemma\n"
                b"<unk> : _lemma\n\\x20b : _lemma _has_c\n\\u\xe300e9 : _lemma\n")
    # And a lemma that is not UTF-8, reaching the casing of the displayed text.
    with open(out + "/factored_vocab/invalid_utf8_lemma.fsv", "wb") as f:
        f.write(b"_lemma\n\n_c\nca : _c\n_has_c\n_lemma <->\n_c <-> _has_c\n\n</s> : _lemma\n"
                b"<unk> : _lemma\nhi\xff : _lemma _has_c\n")
    text_seeds(out, "word2vec", WORD2VEC_SEEDS, "wb")
    text_seeds(out, "lsh", LSH_SEEDS, "wb")
    model_seeds(out, source)
    shortlist_seeds(out)
    quality_seeds(out)
    archive_seeds(out, source)
    html_seeds(out)
    native_messaging_seeds(out)
    spm_vocab_seeds(out, source)
    os.makedirs(out + "/binary", exist_ok=True)
    os.makedirs(out + "/npz", exist_ok=True)
    yml = b"type: transformer\n\0"
    images = {
        "empty.bin": binary_image([]),
        "two.bin": binary_image([("alpha", FLOAT32, [2, 3], struct.pack("<6f", *range(6))),
                                 ("special:model.yml", INT8, [len(yml)], yml)]),
        "wemb.bin": binary_image([("decoder_Wemb", RIDGEMUL8, [2, 4], bytes(range(8)) + struct.pack("<f", 4.0)),
                                  ("Wemb16", RIDGEMUL16, [2, 2], struct.pack("<4hf", 1, -2, 3, -4, 0.5))]),
        "packed.bin": binary_image([("W", RIDGEMUL8, [64, 8], bytes(512) + struct.pack("<f", 2.0))]),
    }
    for name, image in images.items():
        with open(out + "/binary/" + name, "wb") as f:
            f.write(image)
    np.savez(out + "/npz/numpy.npz", w=np.arange(6, dtype=np.float32).reshape(2, 3),
             h=np.ones(3, dtype=np.float16), b=np.array([-1, 2], dtype=np.int8))
    np.savez(out + "/npz/empty.npz")
    np.savez_compressed(out + "/npz/compressed.npz", w=np.zeros(2, dtype=np.float32))


if __name__ == "__main__":
    main(sys.argv[1])
