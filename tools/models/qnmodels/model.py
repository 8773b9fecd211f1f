"""The transformer encoder-decoder with an SSRU decoder, written with the engine's parameter names.

Every parameter lives in one ParameterDict under the name the engine's graph gives it, so export is a
plain dump. Products with a stored weight go through an `ops` object, which lets the 8-bit emulation
and the activation calibration stand in for the float products without touching the model code.
"""

import math

import numpy as np
import torch
import torch.nn.functional as F

from .layout import bias_of, model_config, parameter_shapes, quantised_weight_names  # noqa: F401

LN_EPS = 1e-6
MASK_LIMIT = -1e8


def sinusoid(start, length, dim):
    """Position signal [length, dim]: sines in the first half of each row, cosines in the second."""
    half = np.float32(dim / 2)
    inc = np.float32(math.log(10000.0)) / (half - np.float32(1))
    i = np.arange(int(half), dtype=np.float32)
    p = np.arange(start, start + length, dtype=np.float32)[:, None]
    v = p * np.exp(-i * inc)[None, :]
    out = np.zeros((length, dim), dtype=np.float32)
    out[:, : int(half)] = np.sin(v)
    out[:, int(half) : int(half) + int(half)] = np.cos(v)
    return torch.from_numpy(out)


class _Recurrence(torch.autograd.Function):
    """h_t = a_t * h_{t-1} + b_t along dim 1 of [B, T, dim], from h_{-1} = 0.

    One autograd node for the whole sequence: stepping through it with autograd costs a node per
    operation and step, and every slice's backward fills a zero tensor of the full size. The forward
    does the loop's products and sums in the loop's order, so its values are the loop's.
    """

    @staticmethod
    def forward(ctx, a, b):
        h = torch.empty_like(b)
        h[:, 0] = b[:, 0]
        for t in range(1, b.shape[1]):
            torch.mul(h[:, t - 1], a[:, t], out=h[:, t])
            h[:, t] += b[:, t]
        ctx.save_for_backward(a, h)
        return h

    @staticmethod
    def backward(ctx, grad):
        a, h = ctx.saved_tensors
        g = grad.clone()  # becomes dL/dh_t including what flows back from h_{t+1}
        for t in range(g.shape[1] - 2, -1, -1):
            g[:, t].addcmul_(a[:, t + 1], g[:, t + 1])
        grad_a = torch.zeros_like(a)
        torch.mul(g[:, 1:], h[:, :-1], out=grad_a[:, 1:])
        return grad_a, g


def recurrence(a, b):
    """h_t = a_t * h_{t-1} + b_t along dim 1 from h_{-1} = 0 (differentiable in a and b)."""
    return _Recurrence.apply(a, b)


class FloatOps:
    """Float32 products of the weights held by a parameter dictionary."""

    def __init__(self, params):
        self.p = params

    def affine(self, x, w, b):
        return torch.matmul(x, self.p[w]) + self.p[b]

    def dot(self, x, w):
        return torch.matmul(x, self.p[w])

    def output(self, x):
        return torch.matmul(x, self.p["Wemb"].t()) + self.p["decoder_ff_logit_out_b"]

    def embed(self, ids):
        return self.p["Wemb"][ids]


class TrainingOps(FloatOps):
    """FloatOps for training: the bias goes into the product (addmm) instead of a pass of its own.
    The sums round differently from FloatOps', so inference and export keep FloatOps.

    With bf16 the products take their operands rounded to bfloat16 (sums in float32, the result
    rounded to bfloat16 and returned as float32), where the processor multiplies bfloat16 several
    times faster than float32; the weights, the gradients' sums and everything between products
    stay float32."""

    def __init__(self, params, bf16=False):
        super().__init__(params)
        self.bf16 = bf16

    def _product(self, x, w, bias=None):
        flat = x.reshape(-1, x.shape[-1])
        if self.bf16:
            flat, w = flat.to(torch.bfloat16), w.to(torch.bfloat16)
            bias = None if bias is None else bias.to(torch.bfloat16)
        out = torch.mm(flat, w) if bias is None else torch.addmm(bias, flat, w)
        if self.bf16:
            out = out.float()
        return out.view(*x.shape[:-1], out.shape[-1])

    def affine(self, x, w, b):
        return self._product(x, self.p[w], self.p[b])

    def dot(self, x, w):
        return self._product(x, self.p[w]) if self.bf16 else super().dot(x, w)

    def output(self, x):
        return self._product(x, self.p["Wemb"].t(), self.p["decoder_ff_logit_out_b"])


class RecordingOps(FloatOps):
    """Float products that also record the largest activation magnitude each weight meets, per call."""

    def __init__(self, params):
        super().__init__(params)
        self.max_abs = {}

    def _note(self, x, w):
        self.max_abs.setdefault(w, []).append(float(x.detach().abs().max()))

    def affine(self, x, w, b):
        self._note(x, w)
        return super().affine(x, w, b)

    def dot(self, x, w):
        self._note(x, w)
        return super().dot(x, w)

    def output(self, x):
        self._note(x, "Wemb")
        return super().output(x)


class Transformer(torch.nn.Module):
    """Encoder and decoder as the engine builds them for the stored configuration (inference graph).

    Batch-major tensors: ids [B, T], activations [B, T, dim]. Dropout applies only in training mode.
    """

    # train.train sets it: in training mode the attention's per-head products then run as grouped
    # convolutions (without keys, values or weights to return), the decoder's recurrence and the
    # training loss each as one autograd node. Left off, training mode computes as inference does,
    # which the reference writers rely on: they read attention weights and rewrite their files to the bit.
    fast_training = False

    def __init__(self, cfg, seed=1234, dropout=0.1):
        super().__init__()
        self.cfg = cfg
        self.dim = cfg["dim-emb"]
        self.heads = cfg["transformer-heads"]
        self.dropout = dropout
        gen = torch.Generator().manual_seed(seed)
        self.p = torch.nn.ParameterDict()
        for name, shape, init in parameter_shapes(cfg):
            if init == "glorot":
                limit = math.sqrt(6.0 / (shape[0] + shape[1]))
                t = (torch.rand(shape, generator=gen) * 2 - 1) * limit
            elif init == "emb":
                limit = math.sqrt(3.0 / shape[1])
                t = (torch.rand(shape, generator=gen) * 2 - 1) * limit
            elif init == "ones":
                t = torch.ones(shape)
            else:
                t = torch.zeros(shape)
            self.p[name] = torch.nn.Parameter(t)

    # --- blocks -------------------------------------------------------------------------------

    def _drop(self, x):
        if not (self.dropout and self.training):
            return x
        # F.dropout's masks and scaling, drawn as uniform numbers against the rate: half its bernoulli_'s cost
        keep = torch.rand_like(x).ge_(self.dropout).div_(1 - self.dropout)
        return x * keep

    def _post(self, prefix, y, prev):
        """Post-processing "dan": dropout, residual addition, layer normalisation."""
        y = self._drop(y) + prev
        return F.layer_norm(y, (self.dim,), self.p[prefix + "_ln_scale"][0], self.p[prefix + "_ln_bias"][0], LN_EPS)

    def _embed_positions(self, emb, start):
        return emb * math.sqrt(self.dim) + sinusoid(start, emb.shape[-2], self.dim)

    def _split(self, x):
        b, t, _ = x.shape
        return x.view(b, t, self.heads, self.dim // self.heads).transpose(1, 2)

    def _attention(self, ops, prefix, x, keys, values, mask, kv=None):
        """Multi-head attention sublayer with residual; kv holds already projected keys and values."""
        if self.training and self.fast_training and kv is None and torch.get_num_threads() > 1:
            return self._attention_grouped(ops, prefix, x, keys, values, mask)
        q = self._split(ops.affine(x, prefix + "_Wq", prefix + "_bq"))
        if kv is None:
            kv = (
                self._split(ops.affine(keys, prefix + "_Wk", prefix + "_bk")),
                self._split(ops.affine(values, prefix + "_Wv", prefix + "_bv")),
            )
        k, v = kv
        depth = self.dim // self.heads
        scores = torch.matmul(q, k.transpose(-1, -2)) * np.float32(1.0 / math.sqrt(depth))
        if mask is not None:
            scores = scores + mask
        weights = torch.softmax(scores, dim=-1)
        out = torch.matmul(weights, v).transpose(1, 2).reshape(x.shape)
        out = ops.affine(out, prefix + "_Wo", prefix + "_bo")
        return self._post(prefix + "_Wo", out, x), kv, weights

    def _attention_grouped(self, ops, prefix, x, keys, values, mask):
        """_attention for training, its per-head products as grouped 1x1 convolutions.

        A batched product of this many small matrices runs one matrix after another on one thread;
        the convolution spreads the heads over the threads (on a single thread it is the slower of
        the two). Scores are [B, heads, S, T] here, and softmax runs over S. Returns no keys, values
        or weights: training uses none of them.
        """
        b, t, dim = x.shape
        s = keys.shape[1]
        heads, depth = self.heads, self.dim // self.heads
        g = b * heads
        q = ops.affine(x, prefix + "_Wq", prefix + "_bq")
        k = ops.affine(keys, prefix + "_Wk", prefix + "_bk")
        v = ops.affine(values, prefix + "_Wv", prefix + "_bv")
        # [B, dim, T] is [B, heads, depth, T]: the input of group (b, h) is its head's queries
        q = q.transpose(1, 2).reshape(1, b * dim, t)
        k = k.view(b, s, heads, depth).transpose(1, 2).reshape(g * s, depth, 1)
        scores = F.conv1d(q, k, groups=g).view(b, heads, s, t) * np.float32(1.0 / math.sqrt(depth))
        if mask is not None:
            scores = scores + mask.view(b, 1, s, 1)
        weights = torch.softmax(scores, dim=2)
        v = v.transpose(1, 2).reshape(g * depth, s, 1)
        out = F.conv1d(weights.view(1, g * s, t), v, groups=g).view(b, dim, t)
        # contiguous: matmul would take a transposed [B, T, dim] as a batch of B products
        out = ops.affine(out.transpose(1, 2).contiguous(), prefix + "_Wo", prefix + "_bo")
        return self._post(prefix + "_Wo", out, x), None, None

    def _ffn(self, ops, prefix, x):
        h = torch.relu(ops.affine(x, prefix + "_W1", prefix + "_b1"))
        y = ops.affine(h, prefix + "_W2", prefix + "_b2")
        return self._post(prefix + "_ffn", y, x)

    def _ssru_inputs(self, ops, prefix, x):
        return ops.dot(x, prefix + "_W"), torch.sigmoid(ops.affine(x, prefix + "_Wf", prefix + "_bf"))

    # --- encoder ------------------------------------------------------------------------------

    @staticmethod
    def additive_mask(src_mask):
        """[B, S] 0/1 mask to the additive [B, 1, 1, S] form."""
        return ((1.0 - src_mask) * MASK_LIMIT)[:, None, None, :]

    def encode(self, ops, src, src_mask):
        x = self._drop(self._embed_positions(ops.embed(src), 0))
        mask = self.additive_mask(src_mask)
        for i in range(1, self.cfg["enc-depth"] + 1):
            x, _, _ = self._attention(ops, "encoder_l%d_self" % i, x, x, x, mask)
            x = self._ffn(ops, "encoder_l%d_ffn" % i, x)
        return x

    # --- decoder ------------------------------------------------------------------------------

    def decode_train(self, ops, context, src_mask, tgt_in):
        """Teacher-forced logits [B, T, V]; tgt_in[:, 0] is ignored (the first input is the zero vector)."""
        emb = ops.embed(tgt_in)
        emb = torch.cat([torch.zeros_like(emb[:, :1]), emb[:, 1:]], dim=1)
        x = self._drop(self._embed_positions(emb, 0))
        mask = self.additive_mask(src_mask)
        for i in range(1, self.cfg["dec-depth"] + 1):
            r = "decoder_l%d_rnn" % i
            u, f = self._ssru_inputs(ops, r, x)
            if self.training and self.fast_training:
                h = torch.relu(recurrence(f, u * (1 - f)))
            else:  # the export's calibration runs this loop: left as it was, to the bit
                c = torch.zeros_like(u[:, 0])
                hs = []
                for t in range(u.shape[1]):
                    c = c * f[:, t] + u[:, t] * (1 - f[:, t])
                    hs.append(torch.relu(c))
                h = torch.stack(hs, dim=1)
            x = self._post(r + "_ffn", h, x)
            x, _, _ = self._attention(ops, "decoder_l%d_context" % i, x, context, context, mask)
            x = self._ffn(ops, "decoder_l%d_ffn" % i, x)
        return ops.output(x)

    def start_state(self, context, src_mask=None):
        """Decoder state for N hypotheses over one encoded sentence (context [1, S, dim]).

        src_mask ([1, S] of 0/1) masks padding positions of a sentence encoded as part of a batch.
        """
        depth = self.cfg["dec-depth"]
        mask = None if src_mask is None else self.additive_mask(src_mask)
        return {"cells": [torch.zeros(1, self.dim) for _ in range(depth)], "kv": [None] * depth, "context": context,
                "mask": mask}

    def step(self, ops, state, prev_words, position, columns=None):
        """One decoder step for N hypotheses: prev_words is None at position 0, else N word ids.

        Returns (log-probabilities [N, V], new state, context-attention weights of the last layer [N, S]).
        With columns (a shortlist: ascending word ids) the scores cover those words only, [N, len(columns)],
        normalised over them. The cells of state are [N, dim]; select rows with reorder() before the next step.
        """
        n = state["cells"][0].shape[0]
        if prev_words is None:
            emb = torch.zeros(n, 1, self.dim)
        else:
            emb = ops.embed(torch.as_tensor(prev_words, dtype=torch.long))[:, None, :]
        x = self._embed_positions(emb, position)
        cells, kvs = [], []
        weights = None
        for i in range(1, self.cfg["dec-depth"] + 1):
            r = "decoder_l%d_rnn" % i
            u, f = self._ssru_inputs(ops, r, x)
            c = state["cells"][i - 1] * f[:, 0] + u[:, 0] * (1 - f[:, 0])
            cells.append(c)
            x = self._post(r + "_ffn", torch.relu(c)[:, None, :], x)
            ctx = state["context"]
            x, kv, w = self._attention(ops, "decoder_l%d_context" % i, x, ctx, ctx, state.get("mask"),
                                       state["kv"][i - 1])
            kvs.append(kv)
            weights = w
            x = self._ffn(ops, "decoder_l%d_ffn" % i, x)
        logits = ops.output(x[:, 0, :])
        if columns is not None:
            # the shortlisted output layer computes the listed columns only; their values are the same
            logits = logits[:, torch.as_tensor(columns, dtype=torch.long)]
        new_state = dict(state, cells=cells, kv=kvs)
        # first head only, as the engine captures it for alignments
        return torch.log_softmax(logits, dim=-1), new_state, weights[:, 0, 0, :]

    @staticmethod
    def reorder(state, rows):
        rows = torch.as_tensor(rows, dtype=torch.long)
        return dict(state, cells=[c[rows] for c in state["cells"]])
