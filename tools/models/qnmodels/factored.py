"""A micro model over a factored vocabulary: words are a lemma plus one factor of each group the
lemma carries (letter case, glue to the previous word), packed into one index as the engine packs
them. Everything the engine's factored paths compute is written out here once more: the factor
definition file, the packed indices and their texts, the embedding of a word as the sum of its unit
rows, one log-softmax per factor group, and the beam search's pass per factor group.

The task is synthetic (word-by-word English to German over a few dozen lemmas, the case and glue
factors copied), so the model trains in a minute or two on one thread and its outputs are sure.
"""

import math
import random

import numpy as np
import torch
import torch.nn.functional as F

from . import model as M
from .search import INVALID_PATH_SCORE, _normalised

EOS, UNK = "</s>", "<unk>"
WORDS = [("the", "der"), ("a", "ein"), ("cat", "katze"), ("dog", "hund"), ("sees", "sieht"),
         ("eats", "isst"), ("big", "gross"), ("small", "klein"), ("red", "rot"), ("house", "haus"),
         ("tree", "baum"), ("runs", "rennt"), ("sleeps", "schlaeft"), ("bird", "vogel"), ("fish", "fisch"),
         ("and", "und"), ("green", "gruen"), ("old", "alt")]
PUNCTUATION = [".", ",", "!"]
CASES = ["ca", "ci", "cn"]
GLUES = ["gl+", "gl-"]


class FactoredVocabulary:
    """Lemmas (end of sentence and unknown word first, then the words of both languages and the
    punctuation) and factor groups: [("c", CASES)] or [("c", CASES), ("gl", GLUES)]. Words carry
    every group; punctuation carries only the glue group (when there is one)."""

    def __init__(self, groups):
        self.groups = groups
        self.lemmas = [EOS, UNK] + [s for s, _ in WORDS] + [t for _, t in WORDS] + PUNCTUATION
        self.carries = {}
        for lemma in self.lemmas:
            if lemma in (EOS, UNK):
                self.carries[lemma] = []
            elif lemma in PUNCTUATION:
                self.carries[lemma] = [g for g, (tag, _) in enumerate(groups, 1) if tag == "gl"]
            else:
                self.carries[lemma] = list(range(1, len(groups) + 1))
        self.sizes = [len(self.lemmas)] + [len(values) for _, values in groups]
        self.shape = [n + 1 for n in self.sizes]
        self.strides = [1] * len(self.shape)
        for g in range(len(self.shape) - 2, -1, -1):
            self.strides[g] = self.strides[g + 1] * self.shape[g + 1]
        self.first = [0]
        for n in self.sizes[:-1]:
            self.first.append(self.first[-1] + n)
        self.units = sum(self.sizes)
        self.eos = self.word(EOS, {})
        self.unk = self.word(UNK, {})

    @property
    def num_groups(self):
        return len(self.sizes)

    def definition_text(self):
        """The factor definition file."""
        lines = ["# Lemmas and their factor groups of the micro factored model.", "_lemma", ""]
        for tag, values in self.groups:
            lines.append("_" + tag)
            lines.extend("%s : _%s" % (v, tag) for v in values)
            lines.append("_has_" + tag)
            lines.append("")
        lines.append("_lemma <->")
        for tag, _ in self.groups:
            lines.append("_%s <-> _has_%s" % (tag, tag))
        lines.append("")
        for lemma in self.lemmas:
            traits = " ".join("_has_" + self.groups[g - 1][0] for g in self.carries[lemma])
            lines.append(("%s : _lemma %s" % (lemma, traits)).rstrip())
        return "\n".join(lines) + "\n"

    # --- packed words -------------------------------------------------------------------------

    def lemma_index(self, lemma):
        return self.lemmas.index(lemma)

    def word(self, lemma, factors):
        """Packed index of a lemma and {group: value name}; groups it carries but lacks in factors
        are left open (packed as the top value, as is a group it does not carry)."""
        index = self.lemma_index(lemma) * self.strides[0]
        for g in range(1, self.num_groups):
            values = self.groups[g - 1][1]
            v = values.index(factors[g]) if g in factors else self.sizes[g]
            index += v * self.strides[g]
        return index

    def factor(self, word, g):
        """Factor index of group g of a packed word, or None when absent."""
        v = (word // self.strides[g]) % self.shape[g]
        return None if v == self.sizes[g] else v

    def lemma_of(self, word):
        return self.lemmas[self.factor(word, 0)]

    def has_group(self, word, g):
        return g in self.carries[self.lemma_of(word)]

    def expand(self, word, g, f):
        return word - self.sizes[g] * self.strides[g] + f * self.strides[g]

    def unit_rows(self, word):
        """Unit indices of a word's lemma and factors."""
        return [self.first[g] + self.factor(word, g) for g in range(self.num_groups) if self.factor(word, g) is not None]

    def text(self, word):
        lemma = self.lemma_of(word)
        out = lemma
        for g in range(1, self.num_groups):
            f = self.factor(word, g)
            if f is not None:
                out += "|" + self.groups[g - 1][1][f]
        return out

    def surface(self, words):
        """Display text: spaces unless a word glues to the previous one, its case applied."""
        out, first = [], True
        for w in words:
            if w == self.eos:
                break
            pieces = self.text(w).split("|")
            lemma, names = pieces[0], set(pieces[1:])
            if not first and "gl+" not in names:
                out.append(" ")
            first = False
            if "ci" in names:
                lemma = lemma[:1].upper() + lemma[1:].lower()
            elif "ca" in names:
                lemma = lemma.upper()
            elif "cn" in names:
                lemma = lemma.lower()
            out.append(lemma)
        return "".join(out)

    def csr(self):
        """[virtual size, units] 0/1 matrix: the units of every packed index that is a whole word."""
        size = int(np.prod(self.shape))
        m = np.zeros((size, self.units), dtype=np.float32)
        for w in range(size):
            lemma = self.factor(w, 0)
            if lemma is None:
                continue
            carried = self.carries[self.lemmas[lemma]]
            if all((self.factor(w, g) is not None) == (g in carried) for g in range(1, self.num_groups)):
                m[w, self.unit_rows(w)] = 1.0
        return torch.from_numpy(m)

    def presence(self, g):
        """1.0 for each lemma that carries group g, else 0.0."""
        return np.asarray([1.0 if g in self.carries[lemma] else 0.0 for lemma in self.lemmas], dtype=np.float32)


# --- the synthetic task -------------------------------------------------------------------------


def sentence_pair(vocab, rng):
    """(source words, target words), packed, both ending in the end of sentence."""
    glue = len(vocab.groups) > 1
    n = rng.randint(2, 7)
    src, tgt = [], []
    for i in range(n):
        if i > 0 and rng.random() < 0.12:
            p = rng.choice(PUNCTUATION[1:])
            factors = {2: "gl+"} if glue else {}
            src.append(vocab.word(p, factors))
            tgt.append(vocab.word(p, factors))
        s, t = rng.choice(WORDS)
        case = "ci" if i == 0 else rng.choices(CASES, [0.1, 0.15, 0.75])[0]
        factors = {1: case}
        if glue:
            factors[2] = "gl+" if i > 0 and rng.random() < 0.1 else "gl-"
        src.append(vocab.word(s, factors))
        tgt.append(vocab.word(t, factors))
    end = rng.choice([".", "!"]) if rng.random() < 0.8 else None
    if end:
        factors = {2: "gl+"} if glue else {}
        src.append(vocab.word(end, factors))
        tgt.append(vocab.word(end, factors))
    return src + [vocab.eos], tgt + [vocab.eos]


# --- the model ----------------------------------------------------------------------------------


class FactoredOps(M.FloatOps):
    """A word's embedding is the sum of its units' rows; the output gives one score per unit."""

    def __init__(self, params, vocab):
        super().__init__(params)
        self.rows = vocab.csr()

    def embed(self, ids):
        return torch.matmul(self.rows[ids], self.p["Wemb"])


class FactoredTransformer(M.Transformer):
    """The micro transformer whose vocabulary dimension is the factor units."""

    def __init__(self, cfg, vocab, seed=1234, dropout=0.0):
        super().__init__(cfg, seed, dropout)
        self.vocab = vocab

    def group_log_probs(self, unit_scores):
        """One log-softmax per factor group over its own units."""
        v = self.vocab
        return [torch.log_softmax(unit_scores[..., v.first[g] : v.first[g] + v.sizes[g]], dim=-1)
                for g in range(v.num_groups)]

    def step(self, ops, state, prev_words, position, columns=None):
        """One decoder step for N hypotheses: the per-group log-probabilities [N, U_g] and the new state."""
        assert columns is None
        n = state["cells"][0].shape[0]
        if prev_words is None:
            emb = torch.zeros(n, 1, self.dim)
        else:
            emb = ops.embed(torch.as_tensor(prev_words, dtype=torch.long))[:, None, :]
        x = self._embed_positions(emb, position)
        cells, kvs = [], []
        for i in range(1, self.cfg["dec-depth"] + 1):
            r = "decoder_l%d_rnn" % i
            u, f = self._ssru_inputs(ops, r, x)
            c = state["cells"][i - 1] * f[:, 0] + u[:, 0] * (1 - f[:, 0])
            cells.append(c)
            x = self._post(r + "_ffn", torch.relu(c)[:, None, :], x)
            ctx = state["context"]
            x, kv, _ = self._attention(ops, "decoder_l%d_context" % i, x, ctx, ctx, state.get("mask"),
                                       state["kv"][i - 1])
            kvs.append(kv)
            x = self._ffn(ops, "decoder_l%d_ffn" % i, x)
        return self.group_log_probs(ops.output(x[:, 0, :])), dict(state, cells=cells, kv=kvs)

    def targets(self, words):
        """Per group: (factor indices, 0/1 mask) of packed words [B, T]."""
        v = self.vocab
        out = []
        flat = words.reshape(-1).tolist()
        for g in range(v.num_groups):
            idx, mask = [], []
            for w in flat:
                f = v.factor(w, g)
                idx.append(0 if f is None else f)
                mask.append(0.0 if f is None else 1.0)
            out.append((torch.tensor(idx).reshape(words.shape), torch.tensor(mask).reshape(words.shape)))
        return out

    def factored_loss(self, ops, src, src_mask, tgt, tgt_mask, smoothing=0.0):
        """Per group: the summed cross-entropy of the factors the target words carry (padding and
        words without the group count 0)."""
        tgt_in = torch.cat([torch.zeros_like(tgt[:, :1]), tgt[:, :-1]], dim=1)
        context = self.encode(ops, src, src_mask)
        unit_scores = self.decode_train(ops, context, src_mask, tgt_in)
        v = self.vocab
        losses = []
        for g, (idx, mask) in enumerate(self.targets(tgt)):
            scores = unit_scores[..., v.first[g] : v.first[g] + v.sizes[g]]
            ce = F.cross_entropy(scores.reshape(-1, scores.shape[-1]), idx.reshape(-1), reduction="none",
                                 label_smoothing=smoothing)
            losses.append((ce * mask.reshape(-1) * tgt_mask.reshape(-1)).sum())
        return losses


def _pad(seqs, pad):
    t = max(len(s) for s in seqs)
    ids = torch.full((len(seqs), t), pad, dtype=torch.long)
    mask = torch.zeros(len(seqs), t)
    for i, s in enumerate(seqs):
        ids[i, : len(s)] = torch.tensor(s, dtype=torch.long)
        mask[i, : len(s)] = 1.0
    return ids, mask


def train(net, ops, pairs, updates, batch, lr, warmup, seed, log=print):
    """Adam over seeded batches of the pairs; returns the last batch's loss per target word."""
    torch.manual_seed(seed)
    rng = random.Random(seed)
    opt = torch.optim.Adam(net.parameters(), lr=lr, betas=(0.9, 0.98), eps=1e-9)
    net.train()
    mean = float("nan")
    for step in range(1, updates + 1):
        rate = lr * min(step / warmup, math.sqrt(warmup / step))
        for g in opt.param_groups:
            g["lr"] = rate
        chosen = [pairs[rng.randrange(len(pairs))] for _ in range(batch)]
        src, src_mask = _pad([s for s, _ in chosen], net.vocab.eos)
        tgt, tgt_mask = _pad([t for _, t in chosen], net.vocab.eos)
        loss = sum(net.factored_loss(ops, src, src_mask, tgt, tgt_mask))
        opt.zero_grad()
        (loss / tgt_mask.sum()).backward()
        torch.nn.utils.clip_grad_norm_(net.parameters(), 1.0)
        opt.step()
        mean = float(loss) / float(tgt_mask.sum())
        if step % 200 == 0 or step == updates:
            log("train: update %d loss per word %.4f" % (step, mean))
    net.eval()
    return mean


# --- decoding -----------------------------------------------------------------------------------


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


def _f32(x):
    return np.asarray(x, dtype=np.float32)


def _top(scores, n):
    """Keys of the n best entries of a flat float32 array, best first (lower key first on ties)."""
    return np.argsort(-scores, kind="stable")[:n]


def beam_search(net, ops, src, beam_size, normalize=1.0, word_penalty=0.0, max_length_factor=3.0):
    """Best hypothesis of one sentence: (packed words with eos, path score, normalised score).

    Each step runs one pass per factor group: group 0 picks lemmas, scored with the best factor of
    every group each lemma carries added in; group g > 0 re-scores the step's output for its own
    factor, replaces each partial word by its whole forms, carries over the words that lack the
    group and cuts the beam back to its size by path score. The unknown lemma is never chosen.
    """
    v = net.vocab
    with torch.no_grad():
        state = M.Transformer.start_state(net, net.encode(ops, torch.as_tensor([src]), torch.ones(1, len(src))))
        root = Hyp(None, 0, 0, 0.0)
        beam = [root] * beam_size
        history_size, finals, t = 1, [], 0
        width = np.float32(len(src))
        unk_lemma = v.lemma_index(UNK)
        presence = [None] + [_f32(v.presence(g)) for g in range(1, v.num_groups)]
        while beam:
            n = len(beam)
            if t == 0:
                logp, state = net.step(ops, state, None, 0)
                prev = _f32([[0.0]])
            else:
                state = net.reorder(state, [h.back for h in beam])
                logp, state = net.step(ops, state, [h.word for h in beam], t)
                prev = _f32([[h.score] for h in beam])
            logp = [_f32(lp.numpy()) for lp in logp]
            # group 0: lemma scores plus, for lemmas that carry group h, the row's best of group h
            lemma = logp[0]
            for h in range(1, v.num_groups):
                lemma = _f32(lemma + _f32(logp[h].max(axis=-1, keepdims=True) * presence[h][None, :]))
            scores = _f32(prev + lemma)
            scores[:, unk_lemma] = INVALID_PATH_SCORE
            flat = scores.reshape(-1)
            width0 = scores.shape[1]
            new_beam = []
            for key in _top(flat, n):
                column, pos = int(key % width0), int(key // width0)
                score = float(flat[key])
                if score == INVALID_PATH_SCORE:
                    continue
                word = v.word(v.lemmas[column], {})
                new_beam.append(Hyp(beam[pos] if t > 0 else root, word, pos, score))
            # later groups: fill in factor g of the words that carry it
            for g in range(1, v.num_groups):
                size = len(new_beam)
                extend = [h for h in new_beam if v.has_group(h.word, g)]
                if not extend:
                    continue
                rows = _f32([logp[g][h.back if t > 0 else 0] for h in new_beam])
                rows = _f32(rows - rows.max(axis=-1, keepdims=True))
                prev_g = _f32([[h.score if v.has_group(h.word, g) else INVALID_PATH_SCORE] for h in new_beam])
                scores = _f32(prev_g + rows)
                flat = scores.reshape(-1)
                width_g = scores.shape[1]
                expanded = []
                for key in _top(flat, n):
                    column, pos = int(key % width_g), int(key // width_g)
                    score = float(flat[key])
                    if score == INVALID_PATH_SCORE:
                        continue
                    h = new_beam[pos]
                    expanded.append(Hyp(h.prev, v.expand(h.word, g, column), h.back, score))
                expanded += [h for h in new_beam if not v.has_group(h.word, g)]
                if len(expanded) > size:
                    expanded = sorted(expanded, key=lambda h: -h.score)[:size]
                new_beam = expanded
            kept = [h for h in new_beam if h.word != v.eos]
            at_limit = np.float32(history_size) >= np.float32(max_length_factor) * width
            last = bool(at_limit) or not kept
            for h in new_beam:
                if h.word == v.eos or last:
                    finals.append((_normalised(h.score, history_size, normalize, word_penalty), h))
            history_size += 1
            if at_limit:
                break
            beam = kept
            t += 1
        best = max(finals, key=lambda f: f[0])
        return best[1].words(), float(np.float32(best[1].score)), best[0]


def teacher_forced(net, ops, src, out_words):
    """Per word of out_words (ending in eos): the log-probability of its factor of each group, None
    for a group the word lacks."""
    v = net.vocab
    with torch.no_grad():
        state = M.Transformer.start_state(net, net.encode(ops, torch.as_tensor([src]), torch.ones(1, len(src))))
        out, prev = [], None
        for t, w in enumerate(out_words):
            logp, state = net.step(ops, state, prev, t)
            steps = []
            for g in range(v.num_groups):
                f = v.factor(w, g)
                steps.append(None if f is None else float(logp[g][0, f]))
            out.append(steps)
            prev = [w]
        return out
