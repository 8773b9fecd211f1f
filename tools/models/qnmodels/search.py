"""Beam search over one sentence, scored as the engine's search and histories score it."""

import bisect

import numpy as np
import torch

INVALID_PATH_SCORE = float(np.finfo(np.float32).min)


class Hyp:
    __slots__ = ("prev", "word", "back", "score")

    def __init__(self, prev, word, back, score):
        self.prev, self.word, self.back, self.score = prev, word, back, score

    def words(self):
        out, h = [], self
        while h.prev is not None:
            out.append(h.word)
            h = h.prev
        return out[::-1]


def _normalised(score, length, normalize, word_penalty):
    s = np.float32(score) - np.float32(word_penalty) * np.float32(length)
    return float(np.float32(s / np.power(np.float32(length), np.float32(normalize), dtype=np.float32)))


def start(net, ops, src, pad_to=None, eos=0):
    """Encoder state of one sentence; with pad_to it is encoded as a member of a batch of that width
    (padded with the end-of-sentence id, padding masked in every attention)."""
    width = max(len(src), pad_to or 0)
    ids = torch.as_tensor([list(src) + [eos] * (width - len(src))], dtype=torch.long)
    mask = torch.as_tensor([[1.0] * len(src) + [0.0] * (width - len(src))])
    context = net.encode(ops, ids, mask)
    return net.start_state(context, mask if width > len(src) else None)


def find_position(shortlist, word):
    """Position of word in the ascending shortlist, or -1."""
    i = bisect.bisect_left(shortlist, word)
    return i if i < len(shortlist) and shortlist[i] == word else -1


def beam_search(net, ops, src, beam_size, normalize=1.0, word_penalty=0.0, max_length_factor=3.0,
                allow_unk=False, eos=0, unk=1, shortlist=None, pad_to=None):
    """Best hypothesis of one sentence (src: piece ids ending in eos): (words with eos, path score, normalised).

    The length limit, the finals, the suppression of the unknown word and the length normalisation
    follow the engine's search. Sentences of a batch meet only through its width (pad_to: the length
    limit and the padding) and its shortlist (ascending word ids, or None for the whole vocabulary),
    so one member of a batch is decoded here on its own with those two.
    """
    with torch.no_grad():
        state = start(net, ops, src, pad_to, eos)
        root = Hyp(None, 0, 0, 0.0)
        beam = [root] * beam_size
        history_size = 1
        finals = []
        width = np.float32(max(len(src), pad_to or 0))
        empty_source = src[0] == eos
        if allow_unk:
            unk_column = -1
        else:
            unk_column = unk if shortlist is None else find_position(shortlist, unk)
        t = 0
        while beam:
            if t == 0:
                logp, state, _ = net.step(ops, state, None, 0, shortlist)
                prev_scores = np.zeros((1, 1), dtype=np.float32)
            else:
                state = net.reorder(state, [h.back for h in beam])
                logp, state, _ = net.step(ops, state, [h.word for h in beam], t, shortlist)
                prev_scores = np.asarray([[h.score] for h in beam], dtype=np.float32)
            scores = (prev_scores + logp.numpy().astype(np.float32)).astype(np.float32)
            if unk_column >= 0:
                scores[:, unk_column] = INVALID_PATH_SCORE
            vsize = scores.shape[1]
            n = len(beam)
            flat = scores.reshape(-1)
            order = np.argsort(-flat, kind="stable")[:n]
            new_beam = []
            for key in order:
                if len(new_beam) >= n:
                    break
                column, pos = int(key % vsize), int(key // vsize)
                score = float(flat[key])
                word = column if shortlist is None else shortlist[column]
                if empty_source:
                    word, score = eos, 0.0
                if score == INVALID_PATH_SCORE:
                    continue
                new_beam.append(Hyp(beam[pos] if t > 0 else root, word, pos, score))
            kept = [h for h in new_beam if h.word != eos]
            at_limit = np.float32(history_size) >= np.float32(max_length_factor) * width
            last = bool(at_limit) or not kept
            for h in new_beam:
                if h.word == eos or last:
                    finals.append((_normalised(h.score, history_size, normalize, word_penalty), h))
            history_size += 1
            if at_limit:
                break
            beam = kept
            t += 1
        best = max(finals, key=lambda f: f[0])
        return best[1].words(), float(np.float32(best[1].score)), best[0]


def teacher_forced(net, ops, src, out_words, shortlist=None, pad_to=None, eos=0):
    """Log-probability of each word of out_words (ending in eos) given the words before it; with a
    shortlist the words must be in it and the scores are normalised over it."""
    with torch.no_grad():
        state = start(net, ops, src, pad_to, eos)
        out = []
        prev = None
        for t, w in enumerate(out_words):
            logp, state, _ = net.step(ops, state, prev, t, shortlist)
            column = w if shortlist is None else find_position(shortlist, w)
            if column < 0:
                raise ValueError("word %d is not in the shortlist" % w)
            out.append(float(logp[0, column]))
            prev = [w]
        return out
