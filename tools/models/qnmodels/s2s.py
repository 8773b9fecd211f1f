"""A recurrent encoder-decoder (bidirectional GRU encoder, GRU decoder with additive attention),
written with the engine's parameter names and its formulas.

GRU step (gates joined per side as [reset | update | candidate]):
    r = sigmoid(x W_r + s U_r + b_r),  z = sigmoid(x W_z + s U_z + b_z)
    h~ = tanh(r * (s Ux) + x Wx + bx)          (the decoder's second cell: tanh(r * (s Ux + bx) + x Wx))
    h = (1 - z) h~ + z s, and where the mask is 0 the previous s stays.
Encoder: a forward and a backward GRU from zero states over the source embeddings, joined.
Start state: tanh(mean of the context over the real positions . ff_state_W + ff_state_b).
Decoder step: cell1 over the previous word's embedding (zeros first), attention
    softmax_t(U_att . tanh(ctx_t Wc_att + b_att + s1 W_comb_att)) over the real positions,
cell2 over the attention context from s1, then
    logits = tanh(x W0 + b0 + s2 W1 + b1 + c W2 + b2) . l2_W + l2_b, and log-softmax.
"""

import numpy as np
import torch
import torch.nn.functional as F

from . import items as I


def parameter_shapes(cfg):
    V, E, S = cfg["dim-vocabs"][0], cfg["dim-emb"], cfg["dim-rnn"]
    C = 2 * S
    shapes = {"encoder_Wemb": (V, E), "decoder_Wemb": (cfg["dim-vocabs"][1], E)}
    for p in ("encoder_bi", "encoder_bi_r"):
        shapes.update(gru_shapes(p, E, S))
    shapes.update({"decoder_ff_state_W": (C, S), "decoder_ff_state_b": (1, S)})
    shapes.update(gru_shapes("decoder_cell1", E, S))
    shapes.update({"decoder_W_comb_att": (S, C), "decoder_Wc_att": (C, C), "decoder_U_att": (C, 1),
                   "decoder_b_att": (1, C)})
    shapes.update(gru_shapes("decoder_cell2", C, S))
    for i, n in enumerate((E, S, C)):
        shapes["decoder_ff_logit_l1_W%d" % i] = (n, E)
        shapes["decoder_ff_logit_l1_b%d" % i] = (1, E)
    shapes.update({"decoder_ff_logit_l2_W": (E, cfg["dim-vocabs"][1]), "decoder_ff_logit_l2_b": (1, cfg["dim-vocabs"][1])})
    return shapes


def gru_shapes(prefix, n_in, S):
    return {prefix + "_U": (S, 2 * S), prefix + "_Ux": (S, S), prefix + "_W": (n_in, 2 * S),
            prefix + "_Wx": (n_in, S), prefix + "_b": (1, 2 * S), prefix + "_bx": (1, S)}


class S2S(torch.nn.Module):
    def __init__(self, cfg, seed=1234):
        super().__init__()
        self.cfg = cfg
        self.S = cfg["dim-rnn"]
        g = torch.Generator().manual_seed(seed)
        self.p = torch.nn.ParameterDict()
        for name, shape in sorted(parameter_shapes(cfg).items()):
            if shape[0] == 1:  # biases
                value = torch.zeros(shape)
            else:
                limit = float(np.sqrt(6.0 / (shape[0] + shape[-1])))
                value = (torch.rand(shape, generator=g) * 2 - 1) * limit
            self.p[name] = torch.nn.Parameter(value.float())

    # ---- cells -------------------------------------------------------------------------------

    def gru(self, prefix, x, s, mask=None, final=False):
        """One step: x [N, in] (or None for no input), s [N, S], mask [N] or None."""
        S = self.S
        p = self.p
        sU = s @ torch.cat([p[prefix + "_U"], p[prefix + "_Ux"]], 1)
        b = torch.cat([p[prefix + "_b"], p[prefix + "_bx"]], 1)[0]
        xW = x @ torch.cat([p[prefix + "_W"], p[prefix + "_Wx"]], 1)
        r = torch.sigmoid(xW[:, :S] + sU[:, :S] + b[:S])
        z = torch.sigmoid(xW[:, S:2 * S] + sU[:, S:2 * S] + b[S:2 * S])
        if final:
            h = torch.tanh((sU[:, 2 * S:] + b[2 * S:]) * r + xW[:, 2 * S:])
        else:
            h = torch.tanh(sU[:, 2 * S:] * r + xW[:, 2 * S:] + b[2 * S:])
        out = (1 - z) * h + z * s
        if mask is not None:
            m = mask[:, None]
            out = (1 - m) * s + out * m
        return out

    # ---- encoder -----------------------------------------------------------------------------

    def encode(self, _ops, ids, mask):
        """ids [B, T], mask [B, T] -> (context [B, T, 2S], mask)."""
        x = self.p["encoder_Wemb"][ids]
        B, T = ids.shape
        zero = torch.zeros(B, self.S)
        fwd, s = [], zero
        for t in range(T):
            s = self.gru("encoder_bi", x[:, t], s, mask[:, t])
            fwd.append(s)
        bwd, s = [None] * T, zero
        for t in reversed(range(T)):
            s = self.gru("encoder_bi_r", x[:, t], s, mask[:, t])
            bwd[t] = s
        ctx = torch.cat([torch.stack(fwd, 1), torch.stack(bwd, 1)], -1)
        return ctx, mask

    def start_state(self, context, _mask=None):
        ctx, mask = context
        mean = (ctx * mask[:, :, None]).sum(1) / mask.sum(1)[:, None]
        s = torch.tanh(mean @ self.p["decoder_ff_state_W"] + self.p["decoder_ff_state_b"])
        mapped = ctx @ self.p["decoder_Wc_att"] + self.p["decoder_b_att"]
        return {"ctx": ctx, "mask": mask, "mapped": mapped, "s": s}

    # ---- decoder -----------------------------------------------------------------------------

    def attend(self, state, s1):
        """Context [N, 2S] and weights [N, T] for the states s1 [N, S] (N rows of one sentence,
        or of the batch in training)."""
        e = torch.tanh(state["mapped"] + (s1 @ self.p["decoder_W_comb_att"])[:, None, :]) @ self.p["decoder_U_att"]
        e = e[..., 0].masked_fill(state["mask"] == 0, float("-inf"))
        a = torch.softmax(e, -1)
        return (a[:, :, None] * state["ctx"]).sum(1), a

    def decoder_step(self, state, x):
        s1 = self.gru("decoder_cell1", x, state["s"])
        c, a = self.attend(state, s1)
        s2 = self.gru("decoder_cell2", c, s1, final=True)
        p = self.p
        hidden = torch.tanh(x @ p["decoder_ff_logit_l1_W0"] + p["decoder_ff_logit_l1_b0"]
                            + s2 @ p["decoder_ff_logit_l1_W1"] + p["decoder_ff_logit_l1_b1"]
                            + c @ p["decoder_ff_logit_l1_W2"] + p["decoder_ff_logit_l1_b2"])
        logits = hidden @ p["decoder_ff_logit_l2_W"] + p["decoder_ff_logit_l2_b"]
        return logits, s2, a

    def step(self, _ops, state, prev_words, _position, columns=None):
        """Search step for one sentence: rows are hypotheses. -> (log-probs [rows, V], state, weights)."""
        if prev_words is None:
            x = torch.zeros(1, self.cfg["dim-emb"])
        else:
            x = self.p["decoder_Wemb"][torch.as_tensor(prev_words, dtype=torch.long)]
        rows = x.shape[0]
        s = state["s"].expand(rows, -1) if state["s"].shape[0] == 1 else state["s"]
        one = {"ctx": state["ctx"].expand(rows, -1, -1), "mask": state["mask"].expand(rows, -1),
               "mapped": state["mapped"].expand(rows, -1, -1), "s": s}
        logits, s2, a = self.decoder_step(one, x)
        if columns is not None:
            logits = logits[:, columns]
        new = dict(state)
        new["s"] = s2
        return F.log_softmax(logits, -1), new, a

    @staticmethod
    def reorder(state, rows):
        new = dict(state)
        new["s"] = state["s"][torch.as_tensor(rows, dtype=torch.long)] if state["s"].shape[0] > 1 else state["s"]
        return new

    def decode_train(self, src, src_mask, tgt_in):
        """Teacher-forced logits [B, U, V] over the shifted targets tgt_in [B, U] (0 first: zeros)."""
        state = self.start_state(self.encode(None, src, src_mask))
        emb = self.p["decoder_Wemb"][tgt_in[:, 1:]]
        emb = torch.cat([torch.zeros(emb.shape[0], 1, emb.shape[2]), emb], 1)
        out = []
        for t in range(tgt_in.shape[1]):
            logits, state["s"], _ = self.decoder_step(state, emb[:, t])
            out.append(logits)
        return torch.stack(out, 1)


# ---- legacy parameter names ------------------------------------------------------------------

LEGACY_COMMON = [
    ("decoder_U", "decoder_cell1_U"), ("decoder_Ux", "decoder_cell1_Ux"), ("decoder_W", "decoder_cell1_W"),
    ("decoder_Wx", "decoder_cell1_Wx"), ("decoder_b", "decoder_cell1_b"), ("decoder_bx", "decoder_cell1_bx"),
    ("decoder_U_nl", "decoder_cell2_U"), ("decoder_Ux_nl", "decoder_cell2_Ux"), ("decoder_Wc", "decoder_cell2_W"),
    ("decoder_Wcx", "decoder_cell2_Wx"), ("decoder_b_nl", "decoder_cell2_b"), ("decoder_bx_nl", "decoder_cell2_bx"),
    ("ff_logit_prev_W", "decoder_ff_logit_l1_W0"), ("ff_logit_lstm_W", "decoder_ff_logit_l1_W1"),
    ("ff_logit_ctx_W", "decoder_ff_logit_l1_W2"), ("ff_logit_prev_b", "decoder_ff_logit_l1_b0"),
    ("ff_logit_lstm_b", "decoder_ff_logit_l1_b1"), ("ff_logit_ctx_b", "decoder_ff_logit_l1_b2"),
    ("ff_logit_W", "decoder_ff_logit_l2_W"), ("ff_logit_b", "decoder_ff_logit_l2_b"),
    ("ff_state_W", "decoder_ff_state_W"), ("ff_state_b", "decoder_ff_state_b"),
    ("Wemb_dec", "decoder_Wemb"), ("Wemb", "encoder_Wemb"),
    ("encoder_U", "encoder_bi_U"), ("encoder_Ux", "encoder_bi_Ux"), ("encoder_W", "encoder_bi_W"),
    ("encoder_Wx", "encoder_bi_Wx"), ("encoder_b", "encoder_bi_b"), ("encoder_bx", "encoder_bi_bx"),
    ("encoder_r_U", "encoder_bi_r_U"), ("encoder_r_Ux", "encoder_bi_r_Ux"), ("encoder_r_W", "encoder_bi_r_W"),
    ("encoder_r_Wx", "encoder_bi_r_Wx"), ("encoder_r_b", "encoder_bi_r_b"), ("encoder_r_bx", "encoder_bi_r_bx"),
]


def legacy_name(name):
    """The older scheme's name of an engine parameter (the same one for both legacy types here:
    the model has no normalisation parameters)."""
    for legacy, engine in LEGACY_COMMON:
        if engine == name:
            return legacy
    return name


def float_items(params, config_text, legacy=False, bookkeeping=False):
    """The parameters as float32 items (under legacy names when asked), sorted by the name written,
    then the configuration; with bookkeeping, the legacy trainer's extra items too."""
    named = {(legacy_name(n) if legacy else n): params[n] for n in params}
    out = [I.float_item(n, named[n]) for n in sorted(named)]
    if bookkeeping:
        out.append(I.float_item("decoder_c_tt", np.zeros((1, 0), dtype=np.float32)))
        out.append(I.float_item("uidx", np.asarray([1234.0], dtype=np.float32)))
        out.append(I.float_item("history_errs", np.zeros((3,), dtype=np.float32)))
    out.append(I.text_item(I.CONFIG_ITEM, config_text))
    return out
