#!/usr/bin/python3
"""Writes a float copy of the micro test model (no shortlist) with a crafted stored configuration:
craft_micro_model.py MICRO_DIR OUT_DIR heads=N   the stored "transformer-heads" is N
craft_micro_model.py MICRO_DIR OUT_DIR zero-width "dim-emb" is 0 and so is every extent of that width"""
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
elif change == "zero-width":
    width = next(int(line.split(":")[1]) for line in lines if line.startswith("dim-emb:"))
    setting("dim-emb", 0)
    for name, array in items.items():
        if not name.startswith("special:"):
            items[name] = np.zeros([0 if d == width else d for d in array.shape], dtype=array.dtype)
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
