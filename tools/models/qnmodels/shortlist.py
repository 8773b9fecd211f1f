"""Binary lexical shortlist: a word-translation table estimated from the training corpus (IBM model 1 over
vocabulary pieces), written in the engine's binary shortlist layout, and the per-sentence shortlist the
engine's generator makes from it."""

import struct

import numpy as np

MAGIC = 0xF11A48D5013417F5
_FNV_OFFSET = 0xCBF29CE484222325
_FNV_PRIME = 0x100000001B3
_MASK = (1 << 64) - 1


def checksum(words):
    """Hash-combine of the 64-bit FNV-1a hash of each 64-bit word (bytes in memory order)."""
    h = 0
    for w in words:
        f = _FNV_OFFSET
        for byte in struct.pack("<Q", w):
            f = ((f ^ byte) * _FNV_PRIME) & _MASK
        h = (h ^ ((f + 0x9E3779B9 + ((h << 6) & _MASK) + (h >> 2)) & _MASK)) & _MASK
    return h


def lexical_table(pairs, vocab_size, iterations=5):
    """p(target piece | source piece) by IBM model 1 with a NULL source, as a dense [V, V] float32 array."""
    v = vocab_size
    t = np.full((v + 1, v), 1.0 / v, dtype=np.float32)  # row v is NULL
    for _ in range(iterations):
        counts = np.zeros_like(t)
        for src, tgt in pairs:
            s = np.asarray(list(src) + [v], dtype=np.int64)
            g = np.asarray(tgt, dtype=np.int64)
            sub = t[np.ix_(s, g)]
            post = sub / sub.sum(axis=0, keepdims=True)
            np.add.at(counts, (s[:, None], g[None, :]), post)
        t = counts / np.maximum(counts.sum(axis=1, keepdims=True), 1e-30)
    return t[:v]


def table_ids(table, best_num, threshold):
    """Per source id: up to best_num target ids with probability >= threshold, by probability then larger id."""
    groups = []
    for row in table:
        cand = np.nonzero(row >= threshold)[0]
        order = sorted(cand.tolist(), key=lambda j: (-float(row[j]), -j))[:best_num]
        groups.append(sorted(order))
    return groups


def shortlist_bytes(groups, first_num, best_num):
    offsets = [0]
    ids = []
    for g in groups:
        ids.extend(g)
        offsets.append(len(ids))
    body = struct.pack("<QQQQ", first_num, best_num, len(offsets), len(ids))
    body += struct.pack("<%dQ" % len(offsets), *offsets) + struct.pack("<%dI" % len(ids), *ids)
    image = struct.pack("<Q", MAGIC) + b"\0" * 8 + body
    words = struct.unpack_from("<%dQ" % ((len(image) - 16) // 8), image, 16)
    return image[:8] + struct.pack("<Q", checksum(words)) + image[16:]


def read_shortlist(data, target_vocab_size):
    """(first_num, best_num, groups) of a binary shortlist, with every check the engine's loader makes."""
    if len(data) < 48:
        raise ValueError("shortlist of %d bytes has no header" % len(data))
    magic, check, first_num, best_num, n_off, n_ids = struct.unpack_from("<6Q", data, 0)
    if magic != MAGIC:
        raise ValueError("wrong shortlist magic")
    if 4 * (12 + 2 * n_off + n_ids) != len(data):
        raise ValueError("shortlist size does not match its header")
    if checksum(struct.unpack_from("<%dQ" % ((len(data) - 16) // 8), data, 16)) != check:
        raise ValueError("shortlist checksum")
    offsets = struct.unpack_from("<%dQ" % n_off, data, 48)
    ids = struct.unpack_from("<%dI" % n_ids, data, 48 + 8 * n_off)
    if offsets[-1] != n_ids or any(o > n_ids for o in offsets) or any(i >= target_vocab_size for i in ids):
        raise ValueError("shortlist indices out of bounds")
    return first_num, best_num, [list(ids[offsets[w] : offsets[w + 1]]) for w in range(n_off - 1)]


def _padded(selected, first_num, target_vocab_size):
    """The selected ids, padded to a multiple of 8 with the lowest unselected ids from first_num."""
    count = int(selected.sum())
    i = first_num
    while i < target_vocab_size and count % 8:
        if not selected[i]:
            selected[i] = True
            count += 1
        i += 1
    return np.nonzero(selected)[0].tolist()


def generate(groups, first_num, target_vocab_size, source_ids, shared_vocab=True):
    """The ascending target ids the engine's generator selects for one sentence's source ids."""
    selected = np.zeros(target_vocab_size, dtype=bool)
    selected[: min(first_num, target_vocab_size)] = True
    for w in source_ids:
        if shared_vocab:
            selected[w] = True
        selected[groups[w]] = True
    return _padded(selected, first_num, target_vocab_size)


def batch_union(lists, first_num, target_vocab_size):
    """The list a batch's output product shares: the union of its sentences' lists, padded."""
    selected = np.zeros(target_vocab_size, dtype=bool)
    for ids in lists:
        selected[ids] = True
    return _padded(selected, first_num, target_vocab_size)
