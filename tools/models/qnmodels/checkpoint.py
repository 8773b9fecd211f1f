"""Float checkpoints that a later training run continues from.

A checkpoint is <dir>/<model>.json (updates so far, the runs that made it, the vocabulary's digest)
beside the parameters: <dir>/<model>.npz in float16 where that keeps the dev cross-entropy within
FP16_TOLERANCE of float32's, float32 otherwise, or the model's float model in the repository when
that holds exactly these parameters (the json names it then). Adam's moments are not kept: they
would triple the size, so a resumed run warms its learning rate up again instead.
"""

import hashlib
import json
import os

import numpy as np

from . import items as I
from . import quant as Q

FP16_TOLERANCE = 0.01
VERSION = 1


class CheckpointError(ValueError):
    pass


def file_digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def paths(directory, name):
    return os.path.join(directory, name + ".json"), os.path.join(directory, name + ".npz")


def _arrays_of(state):
    return {k: (v.detach().numpy() if hasattr(v, "detach") else np.asarray(v)).astype(np.float32)
            for k, v in state.items()}


def rounded_to_16_bits(state):
    """The parameters as float16 would give them back (float32 arrays); None if one leaves float16's
    range."""
    out = {}
    for k, v in _arrays_of(state).items():
        h = v.astype(np.float16)
        if not np.all(np.isfinite(h)):
            return None
        out[k] = h.astype(np.float32)
    return out


def save(directory, name, state, meta, dev_ce_of=None, same_as=None, root=None):
    """Writes the checkpoint of one model. state: parameter name -> tensor or array; meta: what the
    json records (updates, runs, vocab digest …). dev_ce_of(arrays) measures the dev cross-entropy of
    parameters, to choose float16 or float32. same_as: a float model file (npz) under root holding
    exactly these parameters, named instead of a copy. Returns the json's content."""
    os.makedirs(directory, exist_ok=True)
    meta_path, npz_path = paths(directory, name)
    meta = dict(meta, version=VERSION)
    if same_as is not None:
        meta["params"] = os.path.relpath(same_as, root).replace(os.sep, "/")
        meta["precision"] = "float32"
        if os.path.exists(npz_path):
            os.remove(npz_path)
    else:
        precision = "float32"
        arrays = _arrays_of(state)
        rounded = rounded_to_16_bits(arrays)
        if rounded is not None and dev_ce_of is not None:
            full, half = dev_ce_of(arrays), dev_ce_of(rounded)
            meta["dev_ce_float32"], meta["dev_ce_float16"] = round(full, 4), round(half, 4)
            if abs(half - full) <= FP16_TOLERANCE:
                precision = "float16"
        dtype = np.float16 if precision == "float16" else np.float32
        with open(npz_path, "wb") as f:
            np.savez(f, **{k: v.astype(dtype) for k, v in sorted(arrays.items())})
        meta["params"] = os.path.basename(npz_path)
        meta["precision"] = precision
    with open(meta_path, "w", encoding="utf-8") as f:
        json.dump(meta, f, indent=1, sort_keys=True)
        f.write("\n")
    return meta


def load(directory, name, shapes, root=None):
    """(parameters as float32 arrays, json content) of a model's checkpoint, or None when it has none.
    shapes: parameter name -> shape the model expects; a checkpoint that differs is refused."""
    meta_path, npz_path = paths(directory, name)
    if not os.path.exists(meta_path):
        return None
    try:
        with open(meta_path, encoding="utf-8") as f:
            meta = json.load(f)
    except (OSError, ValueError) as e:
        raise CheckpointError("checkpoint %s: unreadable (%s)" % (meta_path, e)) from None
    if not isinstance(meta, dict) or meta.get("version") != VERSION or not isinstance(meta.get("params"), str):
        raise CheckpointError("checkpoint %s: not a version-%d checkpoint" % (meta_path, VERSION))
    where = meta["params"]
    if where == os.path.basename(npz_path):
        with np.load(npz_path, allow_pickle=False) as z:
            arrays = {k: z[k].astype(np.float32) for k in z.files}
    else:
        path = os.path.normpath(os.path.join(root or directory, where))
        if os.path.isabs(where) or ".." in where.split("/") or not path.endswith(".npz"):
            raise CheckpointError("checkpoint %s: parameters at %r are outside the tree" % (meta_path, where))
        arrays = read_float_model(path)
    check_shapes(arrays, shapes, meta_path)
    return arrays, meta


def check_shapes(arrays, shapes, what):
    missing = sorted(set(shapes) - set(arrays))
    extra = sorted(set(arrays) - set(shapes))
    if missing or extra:
        raise CheckpointError("%s: parameters do not match the model (missing %s, extra %s)"
                              % (what, missing[:3], extra[:3]))
    for k, shape in shapes.items():
        if tuple(arrays[k].shape) != tuple(shape):
            raise CheckpointError("%s: %s has shape %s, the model %s" % (what, k, arrays[k].shape, tuple(shape)))


def read_float_model(path):
    """Parameters of a float model file (model.npz as the export writes it), without its config."""
    with open(path, "rb") as f:
        members = I.read_npz(f.read())
    out = {}
    for name, kind, size, shape, body in members:
        if name == I.CONFIG_ITEM:
            continue
        out[name] = np.frombuffer(body, dtype=np.float32).reshape(shape).copy()
    return out


def from_eight_bit(path, shapes):
    """Parameters of an 8-bit model file (model.ridgemul8.bin) turned back into float32: each 8-bit
    weight as its values over its multiplier, the float items as stored, the activation multipliers
    and the config left out. A start for a model whose float parameters were not kept."""
    with open(path, "rb") as f:
        items = I.read_bin(f.read())
    out = {}
    for it in items:
        if it.name == I.CONFIG_ITEM or it.name.endswith(Q.ALPHA_SUFFIX):
            continue
        if it.type == I.RIDGEMUL8:
            if it.name == "Wemb":
                out[it.name] = Q.unquantise_embedding(it)
            else:
                q, m = Q.weight_from_item(it)
                out[it.name] = (q.astype(np.float32) * (np.float32(1.0) / m)).astype(np.float32)
        elif it.type == I.FLOAT32:
            out[it.name] = np.frombuffer(it.data, dtype="<f4").reshape(it.shape).astype(np.float32)
        else:
            raise CheckpointError("%s: item %s has type %d, not a model parameter" % (path, it.name, it.type))
    check_shapes(out, shapes, path)
    return out
