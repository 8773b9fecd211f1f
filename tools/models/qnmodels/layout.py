"""Names, shapes and configuration of the model's parameters, as the engine's graph names them.

Plain Python: the file formats, the 8-bit layout and the tests of the committed models use it without
PyTorch.
"""


def model_config(dim_vocab, dim_emb, enc_depth, dec_depth, heads, dim_ffn):
    """The stored model configuration: the option values of every architecture key of the engine."""
    return {
        "bert-train-type-embeddings": True,
        "bert-type-vocab-size": 2,
        "dec-cell": "ssru",
        "dec-cell-base-depth": 2,
        "dec-cell-high-depth": 1,
        "dec-depth": dec_depth,
        "dim-emb": dim_emb,
        "dim-rnn": 1024,
        "dim-vocabs": [dim_vocab, dim_vocab],
        "enc-cell": "gru",
        "enc-cell-depth": 1,
        "enc-depth": enc_depth,
        "enc-type": "bidirectional",
        "input-types": [],
        "layer-normalization": False,
        "lemma-dim-emb": 0,
        "output-omit-bias": False,
        "right-left": False,
        "skip": False,
        "tied-embeddings": False,
        "tied-embeddings-all": True,
        "tied-embeddings-src": False,
        "transformer-aan-activation": "swish",
        "transformer-aan-depth": 2,
        "transformer-aan-nogate": False,
        "transformer-decoder-autoreg": "rnn",
        "transformer-dim-aan": 2048,
        "transformer-dim-ffn": dim_ffn,
        "transformer-ffn-activation": "relu",
        "transformer-ffn-depth": 2,
        "transformer-guided-alignment-layer": "last",
        "transformer-heads": heads,
        "transformer-no-projection": False,
        "transformer-pool": False,
        "transformer-postprocess": "dan",
        "transformer-postprocess-emb": "d",
        "transformer-postprocess-top": "",
        "transformer-preprocess": "",
        "transformer-tied-layers": [],
        "transformer-train-position-embeddings": False,
        "type": "transformer",
        "ulr": False,
        "ulr-dim-emb": 0,
        "ulr-trainable-transformation": False,
    }


def parameter_shapes(cfg):
    """Ordered (name, shape, initialiser) of every parameter; initialisers are 'glorot', 'emb', 'zeros', 'ones'."""
    d = cfg["dim-emb"]
    v = cfg["dim-vocabs"][0]
    f = cfg["transformer-dim-ffn"]
    out = [("Wemb", (v, d), "emb")]

    def attention(p):
        for w in ("q", "k", "v", "o"):
            out.append((p + "_W" + w, (d, d), "glorot"))
            out.append((p + "_b" + w, (1, d), "zeros"))
        out.append((p + "_Wo_ln_scale", (1, d), "ones"))
        out.append((p + "_Wo_ln_bias", (1, d), "zeros"))

    def ffn(p):
        out.append((p + "_W1", (d, f), "glorot"))
        out.append((p + "_b1", (1, f), "zeros"))
        out.append((p + "_W2", (f, d), "glorot"))
        out.append((p + "_b2", (1, d), "zeros"))
        out.append((p + "_ffn_ln_scale", (1, d), "ones"))
        out.append((p + "_ffn_ln_bias", (1, d), "zeros"))

    for i in range(1, cfg["enc-depth"] + 1):
        attention("encoder_l%d_self" % i)
        ffn("encoder_l%d_ffn" % i)
    for i in range(1, cfg["dec-depth"] + 1):
        r = "decoder_l%d_rnn" % i
        out.append((r + "_W", (d, d), "glorot"))
        out.append((r + "_Wf", (d, d), "glorot"))
        out.append((r + "_bf", (1, d), "zeros"))
        out.append((r + "_ffn_ln_scale", (1, d), "ones"))
        out.append((r + "_ffn_ln_bias", (1, d), "zeros"))
        attention("decoder_l%d_context" % i)
        ffn("decoder_l%d_ffn" % i)
    out.append(("decoder_ff_logit_out_b", (1, v), "zeros"))
    return out


def quantised_weight_names(cfg):
    """Names of the weights that every product reads (and that the 8-bit model stores as ridgemul8)."""
    return [n for n, shape, init in parameter_shapes(cfg) if init in ("glorot", "emb")]


def bias_of(weight):
    """The bias added to the product of a weight, or None for a plain product (the SSRU's "_W")."""
    if weight == "Wemb":
        return "decoder_ff_logit_out_b"
    head, _, suffix = weight.rpartition("_W")
    return head + "_b" + suffix if suffix else None
