"""Parallel English-German corpus from the gettext catalogues installed on this machine."""

import gettext
import glob
import hashlib
import os
import re

LOCALE_DIR = "/usr/share/locale/de/LC_MESSAGES"

# printf directives, python {} fields, shell ${...} and $1 references
_FORMAT = re.compile(r"%[-+ #0-9.*lhqjzt]*[diouxXeEfFgGaAcspn%]|%\(|\{[0-9a-zA-Z_]*\}|\$\{|\$[0-9]")


def _usable(text):
    if not text or "\n" in text or "\r" in text or "\t" in text or "\x04" in text:
        return False
    if _FORMAT.search(text):
        return False
    return 2 <= len(text.split()) <= 25


def read_catalogue_pairs(locale_dir=LOCALE_DIR):
    """Returns (pairs, skipped files): the usable (English, German) pairs of every catalogue.

    The first translation of an English text wins; catalogues are read in file-name order.
    """
    pairs = {}
    skipped = []
    for path in sorted(glob.glob(os.path.join(locale_dir, "*.mo"))):
        try:
            with open(path, "rb") as f:
                catalogue = gettext.GNUTranslations(f)._catalog
        except (OSError, UnicodeDecodeError, IndexError, ValueError) as e:
            skipped.append("%s (%s)" % (os.path.basename(path), type(e).__name__))
            continue
        for en, de in sorted((k, v) for k, v in catalogue.items() if isinstance(k, str)):
            en = " ".join(en.split())
            de = " ".join(de.split()) if isinstance(de, str) else ""
            if en and en not in pairs and _usable(en) and _usable(de) and en != de:
                pairs[en] = de
    return pairs, skipped


def _bucket(text):
    return int.from_bytes(hashlib.sha256(text.encode("utf-8")).digest()[:8], "little") % 1000


def split_pairs(pairs, dev_per_mille=20, test_per_mille=20):
    """Splits deterministically by a hash of the English side: (train, dev, test) lists of pairs."""
    train, dev, test = [], [], []
    for en in sorted(pairs):
        b = _bucket(en)
        if b < dev_per_mille:
            dev.append((en, pairs[en]))
        elif b < dev_per_mille + test_per_mille:
            test.append((en, pairs[en]))
        else:
            train.append((en, pairs[en]))
    return train, dev, test


def write_split(directory, name, split):
    with open(os.path.join(directory, name + ".en"), "w", encoding="utf-8") as fe, open(
        os.path.join(directory, name + ".de"), "w", encoding="utf-8"
    ) as fd:
        for en, de in split:
            fe.write(en + "\n")
            fd.write(de + "\n")


def read_split(directory, name):
    with open(os.path.join(directory, name + ".en"), encoding="utf-8") as fe, open(
        os.path.join(directory, name + ".de"), encoding="utf-8"
    ) as fd:
        return list(zip(fe.read().splitlines(), fd.read().splitlines()))


def build(directory, log=print):
    """Writes train/dev/test .en/.de files into directory and returns the three splits."""
    os.makedirs(directory, exist_ok=True)
    pairs, skipped = read_catalogue_pairs()
    for s in skipped:
        log("corpus: skipped catalogue " + s)
    splits = split_pairs(pairs)
    for name, split in zip(("train", "dev", "test"), splits):
        write_split(directory, name, split)
    log("corpus: %d pairs (train %d, dev %d, test %d)" % ((len(pairs),) + tuple(len(s) for s in splits)))
    return splits
