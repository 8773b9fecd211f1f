"""Model directories as the application installs them, the archive and the repository list."""

import gzip
import hashlib
import io
import json
import os
import shutil
import tarfile

import numpy as np

from . import items as I
from . import layout as L
from . import quant as Q
from . import shortlist as S

BUILD_VERSION = "v0.0.2"
NPZ_NAME = "model.npz"
BIN_NAME = "model.ridgemul8.bin"
VOCAB_NAME = "vocab.spm"
SHORTLIST_NAME = "lex.s2t.bin"
CONFIG_NAME = "config.ridgemul8bitalpha.yml"
INFO_NAME = "model_info.json"
REFERENCE_NAME = "reference.json"


def _yaml_scalar(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, (int, np.integer)):
        return str(int(v))
    if isinstance(v, float):
        return repr(v)
    s = str(v)
    if s == "" or not all(c.isalnum() or c in "-_./" for c in s):
        return json.dumps(s)
    return s


def yaml_text(mapping, sort=True):
    """Block-style YAML of a flat mapping whose values are scalars or lists of scalars."""
    lines = []
    for k in sorted(mapping) if sort else mapping:
        v = mapping[k]
        if isinstance(v, (list, tuple)):
            if not v:
                lines.append("%s: []" % k)
            else:
                lines.append("%s:" % k)
                lines.extend("  - " + _yaml_scalar(x) for x in v)
        else:
            lines.append("%s: %s" % (k, _yaml_scalar(v)))
    return "\n".join(lines) + "\n"


def model_config_text(cfg):
    return yaml_text(dict(cfg, version=BUILD_VERSION))


def float_items(params, cfg):
    out = [I.float_item(n, params[n]) for n in sorted(params)]
    out.append(I.text_item(I.CONFIG_ITEM, model_config_text(cfg)))
    return out


def int8_items(params, alphas, cfg):
    """Weights as ridgemul8, everything else float32, one activation multiplier per weight, the config."""
    weights = set(L.quantised_weight_names(cfg))
    out = []
    for n in sorted(list(params) + [w + Q.ALPHA_SUFFIX for w in weights]):
        if n in weights:
            out.append(Q.weight_item(n, params[n]))
        elif n.endswith(Q.ALPHA_SUFFIX):
            out.append(I.float_item(n, np.asarray([alphas[n[: -len(Q.ALPHA_SUFFIX)]]], dtype=np.float32)))
        else:
            out.append(I.float_item(n, params[n]))
    out.append(I.text_item(I.CONFIG_ITEM, model_config_text(cfg)))
    return out


def calibrate_alphas(net, dev_pairs):
    """Activation multiplier per weight from the float model run over the dev set, one sentence at a time."""
    import torch

    from . import model as M

    ops = M.RecordingOps(net.p)
    with torch.no_grad():
        for src, tgt in dev_pairs:
            s = torch.as_tensor([src], dtype=torch.long)
            t = torch.as_tensor([[0] + tgt[:-1]], dtype=torch.long)
            context = net.encode(ops, s, torch.ones(1, len(src)))
            net.decode_train(ops, context, torch.ones(1, len(src)), t)
    return {w: Q.calibrate(v) for w, v in ops.max_abs.items()}


def config_file_text():
    mapping = {
        "models": [BIN_NAME],
        "vocabs": [VOCAB_NAME, VOCAB_NAME],
        "shortlist": [SHORTLIST_NAME],
        "beam-size": 4,
        "normalize": 1.0,
        "word-penalty": 0.0,
        "max-length-factor": 3.0,
        "mini-batch": 16,
        "maxi-batch": 100,
        "maxi-batch-sort": "src",
        "workspace": 128,
        "cpu-threads": 1,
        "gemm-precision": "int8shiftAlphaAll",
        "max-length-break": 128,
        "ssplit-mode": "paragraph",
        "quiet": True,
        "quiet-translation": True,
    }
    return yaml_text(mapping, sort=False)


LANGUAGE_NAMES = {"en": "English", "de": "German", "es": "Spanish"}


def model_info(short_name, kind, src="en", trg="de"):
    """The model's description as the repository list and the installed directory carry it."""
    return {
        "shortName": short_name,
        "modelName": "%s-%s %s (Quillnest, trained on gettext catalogues)" % (LANGUAGE_NAMES[src], LANGUAGE_NAMES[trg], kind),
        "src": LANGUAGE_NAMES[src],
        "trg": LANGUAGE_NAMES[trg],
        "srcTags": {src: LANGUAGE_NAMES[src]},
        "trgTag": trg,
        "type": kind,
        "repository": "Quillnest",
        "version": 1,
        "API": 1,
    }


def write_json(path, obj):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(obj, f, indent=1, ensure_ascii=False)
        f.write("\n")


def write_model_dir(directory, net, cfg, alphas, vocab_path, shortlist_bytes, info, npz_path=None):
    """Writes every file of the model directory (the float model to npz_path when given, else into
    it); returns the 8-bit items as read back from the file."""
    os.makedirs(directory, exist_ok=True)
    params = {n: p.detach().numpy().astype(np.float32) for n, p in net.p.items()}
    npz_path = npz_path or os.path.join(directory, NPZ_NAME)
    os.makedirs(os.path.dirname(npz_path), exist_ok=True)
    with open(npz_path, "wb") as f:
        f.write(I.npz_bytes(float_items(params, cfg)))
    with open(os.path.join(directory, BIN_NAME), "wb") as f:
        f.write(I.bin_bytes(int8_items(params, alphas, cfg)))
    shutil.copyfile(vocab_path, os.path.join(directory, VOCAB_NAME))
    with open(os.path.join(directory, SHORTLIST_NAME), "wb") as f:
        f.write(shortlist_bytes)
    with open(os.path.join(directory, CONFIG_NAME), "w") as f:
        f.write(config_file_text())
    write_json(os.path.join(directory, INFO_NAME), info)
    with open(os.path.join(directory, BIN_NAME), "rb") as f:
        return I.read_bin(f.read())


def build_shortlist(train_pairs, vocab_size, first_num=100, best_num=50, threshold=0.005):
    table = S.lexical_table(train_pairs, vocab_size)
    groups = S.table_ids(table, best_num, threshold)
    return S.shortlist_bytes(groups, first_num, best_num)


# The archive carries what an installed model uses: the float model and the references stay out.
ARCHIVE_EXCLUDES = (REFERENCE_NAME, NPZ_NAME)


def archive_bytes(directory, top, exclude=ARCHIVE_EXCLUDES):
    """A reproducible .tar.gz of the directory under the top-level name (sorted entries, fixed times)."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        info = tarfile.TarInfo(top)
        info.type = tarfile.DIRTYPE
        info.mode = 0o755
        tar.addfile(info)
        for name in sorted(os.listdir(directory)):
            if name in exclude:
                continue
            with open(os.path.join(directory, name), "rb") as f:
                data = f.read()
            info = tarfile.TarInfo(top + "/" + name)
            info.size = len(data)
            info.mode = 0o644
            tar.addfile(info, io.BytesIO(data))
    out = io.BytesIO()
    with gzip.GzipFile(fileobj=out, mode="wb", mtime=0, compresslevel=9) as gz:
        gz.write(raw.getvalue())
    return out.getvalue()


def write_repository(repo_dir, entries):
    """Writes each archive and the list naming them; entries are (name, archive bytes, info, url)."""
    os.makedirs(repo_dir, exist_ok=True)
    listed = []
    for name, archive, info, url in entries:
        with open(os.path.join(repo_dir, name + ".tar.gz"), "wb") as f:
            f.write(archive)
        listed.append(dict(info, url=url, checksum=hashlib.sha256(archive).hexdigest()))
    write_json(os.path.join(repo_dir, "models.json"), {"models": listed})


def _parse_scalar(s):
    if s.startswith('"'):
        return json.loads(s)
    if s in ("true", "false"):
        return s == "true"
    for conv in (int, float):
        try:
            return conv(s)
        except ValueError:
            pass
    return s


def parse_yaml_text(text):
    """Reads back what yaml_text writes (flat map of scalars and lists of scalars)."""
    out, key = {}, None
    for line in text.splitlines():
        if not line.strip():
            continue
        if line.startswith("  - "):
            out[key].append(_parse_scalar(line[4:]))
            continue
        key, _, value = line.partition(":")
        value = value.strip()
        out[key] = [] if value in ("", "[]") else _parse_scalar(value)
    return out


def load_npz_model(path):
    """(config, Transformer) from a model.npz written by write_model_dir."""
    import torch

    from . import model as M

    with open(path, "rb") as f:
        members = {m[0]: m for m in I.read_npz(f.read())}
    cfg = parse_yaml_text(members.pop(I.CONFIG_ITEM)[4].rstrip(b"\0").decode("utf-8"))
    cfg.pop("version", None)
    net = M.Transformer(cfg)
    with torch.no_grad():
        for name, kind, size, shape, body in members.values():
            net.p[name].copy_(torch.from_numpy(np.frombuffer(body, dtype=np.float32).reshape(shape).copy()))
    net.eval()
    return cfg, net
