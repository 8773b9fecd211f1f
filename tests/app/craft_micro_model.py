#!/usr/bin/python3
"""Writes a float copy of the micro test model (no shortlist) with a crafted stored configuration:
craft_micro_model.py MICRO_DIR OUT_DIR heads=N   the stored "transformer-heads" is N
craft_micro_model.py MICRO_DIR OUT_DIR set:KEY=VALUE   the stored option KEY is VALUE
craft_micro_model.py MICRO_DIR OUT_DIR zero-width "dim-emb" is 0 and so is every extent of that width
craft_micro_model.py MICRO_S2S_DIR OUT_DIR rnn-zero-width   the recurrent model with "dim-rnn" 0, one
    decoder base cell, and every weight of the recurrent width at width 0"""
import pathlib
import shutil
import sys

import numpy as np

src, out, change = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), sys.argv[3]
out.mkdir(parents=True, exist_ok=True)
items = dict(np.load(src / "model.npz"))
lines = bytes(items["special:model.yml"]).decode().rstrip("\0").split("\n")


def setting(key, value):
    global lines
    assert any(line.startswith(key + ":") for line in lines), key
    lines = [f"{key}: {value}" if line.startswith(key + ":") else line for line in lines]


if change.startswith("heads="):
    setting("transformer-heads", change[len("heads="):])
elif change.startswith("set:"):
    setting(*change[len("set:"):].split("=", 1))
elif change == "zero-width":
    width = next(int(line.split(":")[1]) for line in lines if line.startswith("dim-emb:"))
    setting("dim-emb", 0)
    for name, array in items.items():
        if not name.startswith("special:"):
            items[name] = np.zeros([0 if d == width else d for d in array.shape], dtype=array.dtype)
elif change == "rnn-zero-width":
    emb = next(int(line.split(":")[1]) for line in lines if line.startswith("dim-emb:"))
    vocab = items["encoder_Wemb"].shape[0]
    setting("dim-rnn", 0)
    setting("dec-cell-base-depth", 1)
    R, E, V = 0, emb, vocab
    shapes = {"encoder_Wemb": (V, E), "decoder_Wemb": (V, E), "decoder_ff_state_W": (2 * R, R),
              "decoder_ff_state_b": (1, R), "decoder_W_comb_att": (R, 2 * R), "decoder_Wc_att": (2 * R, 2 * R),
              "decoder_b_att": (1, 2 * R), "decoder_U_att": (2 * R, 1), "decoder_ff_logit_l1_W0": (E, E),
              "decoder_ff_logit_l1_W1": (R, E), "decoder_ff_logit_l1_W2": (2 * R, E), "decoder_ff_logit_l1_b0": (1, E),
              "decoder_ff_logit_l1_b1": (1, E), "decoder_ff_logit_l1_b2": (1, E), "decoder_ff_logit_l2_W": (E, V),
              "decoder_ff_logit_l2_b": (1, V)}
    for p in ("encoder_bi_", "encoder_bi_r_", "decoder_cell1_"):
        shapes.update({p + "W": (E, 2 * R), p + "Wx": (E, R), p + "U": (R, 2 * R), p + "Ux": (R, R),
                       p + "b": (1, 2 * R), p + "bx": (1, R)})
    items = {k: v for k, v in items.items() if k.startswith("special:")}
    items.update({k: np.full(v, 0.01, dtype=np.float32) for k, v in shapes.items()})
else:
    sys.exit(f"unknown change {change}")

items["special:model.yml"] = np.frombuffer(("\n".join(lines) + "\0").encode(), dtype=np.int8).copy()
np.savez(out / "model.npz", **items)
for name in ("vocab.spm", "model_info.json"):
    shutil.copy(src / name, out / name)
config = (src / "config.ridgemul8bitalpha.yml").read_text()
config = config.replace("model.ridgemul8.bin", "model.npz").replace("int8shiftAlphaAll", "float32")
config = "\n".join(line for line in config.split("\n") if "lex.s2t.bin" not in line and not line.startswith("shortlist:"))
(out / "config.ridgemul8bitalpha.yml").write_text(config)
