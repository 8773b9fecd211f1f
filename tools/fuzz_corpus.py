#!/usr/bin/env python3
"""Writes the seed corpora of the model-file fuzz targets.

  tools/fuzz_corpus.py tests/fixtures/fuzz

binary/: small images in the engine's binary model format; npz/: archives written by numpy;
html/: page fragments for stripping and restoring markup; native_messaging/: browser input
streams of length-prefixed requests; spm_vocab/: SentencePiece models, sound and damaged.
"""
import os
import struct
import sys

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
    spec = length_field(1, b"custom") + length_field(2, charsmap) + varint_field(3, 0)
    return (b"".join(spm_piece(text, kind) for text, kind in pieces) + length_field(2, varint_field(3, 1))
            + length_field(3, spec))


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


def main(out):
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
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
