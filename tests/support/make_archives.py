#!/usr/bin/env python3
"""Writes the hostile and broken model archives of the extraction tests.

Usage: make_archives.py OUTDIR CANARY

CANARY is a folder outside the model folder that no archive may change. Every archive that can
install carries a valid "model/" directory beside its hostile entry, so that the rest of it is
still extracted.
"""
import gzip
import io
import os
import sys
import tarfile
import zipfile

out, canary = sys.argv[1], os.path.abspath(sys.argv[2])
INFO = b'{"shortName": "xx-yy-tiny", "src": "X", "trg": "Y", "type": "tiny", "version": 1, "API": 1}'


def member(name, data=b"", kind=tarfile.REGTYPE, link=""):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.linkname = link
    info.size = len(data) if kind == tarfile.REGTYPE else 0
    info.mode = 0o755 if kind == tarfile.DIRTYPE else 0o644
    info.mtime = 1600000000
    if kind in (tarfile.CHRTYPE, tarfile.BLKTYPE):
        info.devmajor, info.devminor = 1, 3
    return info, (io.BytesIO(data) if kind == tarfile.REGTYPE else None)


# What a model folder must hold besides its description: the configuration and the files it names.
CONFIG = b"models:\n  - model.bin\nvocabs:\n  - vocab.spm\n  - vocab.spm\n"


# An install reads the vocabulary and the model file: the micro test model's own.
MICRO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures", "models", "micro")
with open(os.path.join(MICRO, "model.ridgemul8.bin"), "rb") as f:
    WEIGHTS = f.read()
with open(os.path.join(MICRO, "vocab.spm"), "rb") as f:
    VOCABULARY = f.read()


def engine_files(prefix, real=True):
    """real: the micro model's files, which an install reads; else a few bytes each, for archives
    about their own size or shape (a cut-short or an expanding one)."""
    return [member(prefix + "config.ridgemul8bitalpha.yml", CONFIG),
            member(prefix + "model.bin", WEIGHTS if real else b"weights"),
            member(prefix + "vocab.spm", VOCABULARY if real else b"vocabulary")]


def model(prefix="model/", real=True):
    return [member(prefix, kind=tarfile.DIRTYPE), member(prefix + "model_info.json", INFO)] + engine_files(prefix, real)


def write_tar(name, members, fmt=tarfile.GNU_FORMAT):
    with tarfile.open(os.path.join(out, name), "w:gz", format=fmt) as tar:
        for info, data in members:
            tar.addfile(info, data)


write_tar("absolute.tar.gz", model() + [member(canary + "/planted", b"absolute")])
write_tar("dotdot.tar.gz", model() + [member("model/../../" + os.path.basename(canary) + "/planted", b"dotdot")])
write_tar("symlink.tar.gz", model() + [member("model/out", kind=tarfile.SYMTYPE, link=canary),
                                       member("model/out/planted", b"through the link")])
write_tar("hardlink.tar.gz", model() + [member("model/linked", kind=tarfile.LNKTYPE, link=canary + "/file")])
write_tar("device.tar.gz", model() + [member("model/null", kind=tarfile.CHRTYPE)])
write_tar("fifo.tar.gz", model() + [member("model/pipe", kind=tarfile.FIFOTYPE)])
write_tar("two-dirs.tar.gz", model("one/") + model("two/"))
write_tar("top-files.tar.gz", [member("model_info.json", INFO)] + engine_files(""))
write_tar("empty.tar.gz", [])
# As `tar -C folder .` writes them.
write_tar("dot-prefix.tar.gz", [member("./", kind=tarfile.DIRTYPE)] + model("./model/"))
write_tar("small.tar.gz", [member("model_info.json", INFO)] + engine_files("", real=False))
with open(os.path.join(out, "small.tar.gz"), "rb") as f:
    whole = f.read()
os.remove(os.path.join(out, "small.tar.gz"))
with open(os.path.join(out, "truncated.tar.gz"), "wb") as f:
    f.write(whole[: len(whole) // 2])
with open(os.path.join(out, "text.tar.gz"), "wb") as f:
    f.write(gzip.compress(b"This is a plain text, not a tar archive.\n" * 40))
with zipfile.ZipFile(os.path.join(out, "model.zip"), "w") as z:
    z.writestr("model/model_info.json", INFO)
with open(os.path.join(out, "garbage.tar.gz"), "wb") as f:
    f.write(bytes((i * 7919 + 13) % 251 for i in range(4096)))


class Zeros:
    """A file object of zeros, for a member far larger than its compressed form."""

    def read(self, n=-1):
        return bytes(n if n >= 0 else 0)


# Extraction bombs: 256 MiB of zeros in a few hundred kilobytes, and thousands of empty entries.
zeros = member("model/zeros")
zeros[0].size = 256 << 20
write_tar("bomb.tar.gz", model(real=False) + [(zeros[0], Zeros())])
write_tar("many-entries.tar.gz", model() + [member("model/e%05d" % i) for i in range(5000)])
# Models that lack what their folder must hold.
write_tar("no-config.tar.gz", [member("model/", kind=tarfile.DIRTYPE), member("model/model_info.json", INFO),
                               member("model/model.bin", b"weights"), member("model/vocab.spm", b"vocabulary")])
write_tar("no-vocab.tar.gz", [m for m in model() if m[0].name != "model/vocab.spm"])
write_tar("outside.tar.gz", [m for m in model() if m[0].name != "model/config.ridgemul8bitalpha.yml"]
          + [member("model/config.ridgemul8bitalpha.yml",
                    b"models:\n  - model.bin\nvocabs:\n  - ../../" + os.path.basename(canary).encode() + b"/file\n"
                    b"  - vocab.spm\n")])
# Deeper than any path the system resolves whole, as the finding of a removal that failed halfway.
DEEP = "model/" + ("d" * 200 + "/") * 30 + "f"
write_tar("deep.tar.gz", model() + [member(DEEP, b"deep")])
write_tar("deep-incomplete.tar.gz", [member("model/", kind=tarfile.DIRTYPE), member("model/model_info.json", INFO),
                                     member(DEEP, b"deep")])
