"""Stages of the model pipeline; build() runs them all."""

import json
import os
import shutil
import time

import torch

from . import augment, backtranslation as B, checkpoint as K, corpus, model as M, train as T, vocab

_TINY = dict(vocab=8000, dim=256, enc=3, dec=2, heads=8, ffn=1024, epochs=60, max_tokens=2500, lr=1.5e-3,
             warmup=500, time_limit=120 * 60, threads=4, eval_every=400, patience=8, average=4,
             byte_fallback=1, copy_pairs=4, repeated_digits=0.4,
             unlikelihood=0.5, phrase_followers=0, bf16=1, synthetic=1, bible_cap=0,
             back_translation=0, cooldown=0)
# Per model: the language pair, architecture and schedule. The three tiny models train side by side,
# four threads each (twelve cores), within the time limit. byte_fallback: characters outside the
# vocabulary become byte pieces, which takes 256 pieces (micro's whole vocabulary). copy_pairs: how
# many renumbered copies of each training pair that shares numbers or verbatim tokens (augment.py),
# repeated_digits: the share of their new numbers that hold a run of one digit.
# unlikelihood: the weight of the training term against repeating one of the last few target pieces;
# phrase_followers: how many pieces that followed earlier occurrences of the piece before it also pays.
# bf16: the training's products in bfloat16 (model.TrainingOps), where the processor has them.
# synthetic: whether the training split's synthetic pairs (the rule-based translator's) train too;
# bible_cap: at most this many Bible verses train (0: all).
# back_translation: whether the pairs of the stage `backtranslate` train too (German-English only).
# cooldown: the learning rate falls linearly to zero over the run's budget.
MODELS = {
    "micro": dict(pair="en-de", vocab=256, dim=64, enc=1, dec=1, heads=4, ffn=128, epochs=6, max_tokens=2500,
                  lr=1e-3, warmup=200, seed=11, time_limit=20 * 60, threads=1, byte_fallback=0),
    "en-de-tiny": dict(_TINY, pair="en-de", seed=17, copy_pairs=3),  # its run with 4 lost chrF and digits
    "de-en-tiny": dict(_TINY, pair="de-en", seed=19),
    # at equal updates its first resumed run was 0.01 behind on dev with the synthetic pairs
    "en-es-tiny": dict(_TINY, pair="en-es", seed=23, synthetic=0),
}
DEFAULT_MODELS = ["micro", "en-de-tiny", "de-en-tiny", "en-es-tiny"]
TINY_MODELS = ["en-de-tiny", "de-en-tiny", "en-es-tiny"]

MAX_TRAIN_PIECES = 100


def override(names, assignments):
    """Applies KEY=VALUE settings (numbers as numbers) to the named models, for experiments."""
    for a in assignments:
        key, sep, value = a.partition("=")
        if not sep or key not in MODELS[names[0]] or key == "pair":
            raise ValueError("cannot set %r" % a)
        try:
            parsed = int(value)
        except ValueError:
            try:
                parsed = float(value)
            except ValueError:
                raise ValueError("not a number: %r" % a) from None
        for n in names:
            MODELS[n][key] = parsed


def corpus_dir(work):
    return os.path.join(work, "corpus")


def languages(name):
    return corpus.PAIRS[MODELS[name]["pair"]]


def read_split(work, name, split):
    """(source, target) pairs of a split of the model's language pair."""
    src, tgt = languages(name)
    return corpus.read_pair_split(os.path.join(corpus_dir(work), MODELS[name]["pair"]), split, src, tgt)


def read_kinds(work, name, split):
    """The source kind of each pair of a split (catalogues where the corpus predates the record)."""
    path = os.path.join(corpus_dir(work), MODELS[name]["pair"], split + ".kinds")
    if not os.path.exists(path):
        return ["catalogues"] * len(read_split(work, name, split))
    with open(path, encoding="utf-8") as f:
        return f.read().splitlines()


def model_work(work, name):
    return os.path.join(work, name)


def stage_backtranslate(work, names, root, program, log=print):
    """The back-translated pairs of every named model's pair that has them (the program translates)."""
    for pair in sorted({MODELS[n]["pair"] for n in names} & set(B.SOURCES)):
        B.stage(corpus_dir(work), pair, root, program, log)


def stage_corpus(work, names, log=print):
    cache = {}
    for pair in sorted({MODELS[n]["pair"] for n in names}):
        corpus.build_pair(corpus_dir(work), pair, log, cache)


def stage_vocab(work, name, log=print, resume=False, root=None):
    """Trains the model's vocabulary; a resumed model keeps the committed one (its pieces are the
    rows of the parameters it continues from)."""
    settings = MODELS[name]
    os.makedirs(model_work(work, name), exist_ok=True)
    if resume:
        committed = os.path.join(root, DESTINATIONS[name][0], "vocab.spm")
        shutil.copyfile(committed, os.path.join(model_work(work, name), "vocab.spm"))
        log("vocab: %s keeps %s" % (name, os.path.relpath(committed, root)))
        return
    train = read_split(work, name, "train")
    lines = [s for s, t in train] + [t for s, t in train]
    vocab.train(lines, settings["vocab"], os.path.join(model_work(work, name), "vocab.spm"), log,
                byte_fallback=bool(settings["byte_fallback"]))


def encoded_split(work, name, split):
    return encoded_pairs(work, name, read_split(work, name, split))


def encoded_pairs(work, name, pairs):
    v = vocab.Vocab(os.path.join(model_work(work, name), "vocab.spm"))
    src = v.encode([s for s, t in pairs])
    tgt = v.encode([t for s, t in pairs])
    return [(s + [v.eos], t + [v.eos]) for s, t in zip(src, tgt)]


def config_of(name):
    settings = MODELS[name]
    return M.model_config(settings["vocab"], settings["dim"], settings["enc"], settings["dec"], settings["heads"], settings["ffn"])


# where each model's float checkpoint is committed, for `build --resume`
CHECKPOINT_DIR = "tools/models/checkpoints"
# a resumed run climbs back to its learning rate over this many updates (no Adam moments are kept)
REWARM = 500


def shapes_of(name):
    return {k: tuple(v.shape) for k, v in M.Transformer(config_of(name)).p.items()}


def committed_updates(name, root):
    with open(os.path.join(root, DESTINATIONS[name][0], "reference.json"), encoding="utf-8") as f:
        return int(json.load(f)["metrics"]["updates"])


def committed_params(name, root, log=print):
    """(float32 parameters the committed 8-bit model was made from, where they come from): the
    checkpoint when it was exported, the repository's float model, else the 8-bit weights turned back
    into float."""
    shapes = shapes_of(name)
    loaded = K.load(os.path.join(root, CHECKPOINT_DIR), name, shapes, root)
    if loaded is not None and loaded[1].get("exported"):
        return loaded[0], "checkpoint"
    if name in FLOAT_IN_REPOSITORY:
        path = npz_path(None, name, root)
        if os.path.exists(path):
            arrays = K.read_float_model(path)
            K.check_shapes(arrays, shapes, path)
            return arrays, os.path.relpath(path, root)
    path = os.path.join(root, DESTINATIONS[name][0], "model.ridgemul8.bin")
    return K.from_eight_bit(path, shapes), os.path.relpath(path, root) + " (8-bit, unquantised)"


def resume_state(name, root, log=print):
    """(parameters, updates so far, where from) that a resumed run of the model starts from: its
    checkpoint, or for a model that has none yet, the committed model."""
    vocab_file = os.path.join(root, DESTINATIONS[name][0], "vocab.spm")
    loaded = K.load(os.path.join(root, CHECKPOINT_DIR), name, shapes_of(name), root)
    if loaded is not None:
        arrays, meta = loaded
        if meta.get("vocab_sha256") != K.file_digest(vocab_file):
            raise K.CheckpointError("checkpoint of %s: made with another vocabulary than %s"
                                    % (name, os.path.relpath(vocab_file, root)))
        return arrays, int(meta["updates"]), "checkpoint"
    arrays, where = committed_params(name, root, log)
    return arrays, committed_updates(name, root), where


def _set_params(net, arrays):
    with torch.no_grad():
        for k, v in arrays.items():
            net.p[k].copy_(torch.from_numpy(v))


def dev_ce_of(work, name):
    """A function measuring the float dev cross-entropy of parameter arrays on the model's dev split."""
    dev_pairs = encoded_split(work, name, "dev")
    net = M.Transformer(config_of(name))

    def measure(arrays):
        _set_params(net, arrays)
        return T.dev_cross_entropy(net, M.FloatOps(net.p), dev_pairs, MODELS[name]["max_tokens"])

    return measure


def chosen_pairs(pairs, kinds, settings, log=print):
    """The training pairs the settings keep: without the synthetic ones unless `synthetic`, and at
    most `bible_cap` Bible verses (chosen by a hash of their source) when it is set."""
    if not settings.get("synthetic", 1):
        pairs, kinds = [p for p, k in zip(pairs, kinds) if k not in corpus.TRAIN_ONLY_KINDS], \
            [k for k in kinds if k not in corpus.TRAIN_ONLY_KINDS]
        log("train: synthetic pairs left out")
    cap = settings.get("bible_cap", 0)
    verses = [p for p, k in zip(pairs, kinds) if k == "bible"]
    if cap and len(verses) > cap:
        kept = set(sorted(verses, key=lambda p: (corpus._bucket(p[0]), p))[:cap])
        pairs = [p for p, k in zip(pairs, kinds) if k != "bible" or p in kept]
        log("train: %d of %d Bible verses" % (cap, len(verses)))
    return pairs


def stage_train(work, name, log=print, time_limit=None, resume=False, root=None):
    """Trains one model; time_limit (seconds) overrides the model's own budget. resume: start from the
    model's checkpoint (or the committed model) under root instead of from random parameters."""
    settings = MODELS[name]
    out = model_work(work, name)
    os.makedirs(out, exist_ok=True)
    # the source side of the training split, so that held-out evaluations can leave it out
    with open(os.path.join(out, "train.source.txt"), "w", encoding="utf-8") as f:
        f.writelines(s + "\n" for s, t in read_split(work, name, "train"))
    train_text = read_split(work, name, "train")
    train_text = chosen_pairs(train_text, read_kinds(work, name, "train"), settings, log)
    if settings.get("back_translation", 0):
        back = B.training_pairs(corpus_dir(work), settings["pair"])
        log("train: %d back-translated pairs" % len(back))
        train_text += back
    copies = augment.copy_pairs(train_text, settings.get("copy_pairs", 0), settings["seed"],
                                settings.get("repeated_digits", 0.0))
    log("train: %d pairs, %d copy-teaching pairs" % (len(train_text), len(copies)))
    train_pairs = [p for p in encoded_pairs(work, name, train_text + copies)
                   if len(p[0]) <= MAX_TRAIN_PIECES and len(p[1]) <= MAX_TRAIN_PIECES]
    dev_pairs = encoded_split(work, name, "dev")
    net = M.Transformer(config_of(name), seed=settings["seed"])
    start_step, resumed = 0, {}
    if resume:
        torch.set_num_threads(settings["threads"])
        baseline, source = committed_params(name, root, log)
        resumed["baseline"] = source
        resumed["baseline_dev_ce"] = round(dev_ce_of(work, name)(baseline), 4)
        log("train: the committed model (%s) has dev-ce %.3f" % (source, resumed["baseline_dev_ce"]))
        arrays, start_step, source = resume_state(name, root, log)
        resumed["resumed_from"] = source
        _set_params(net, arrays)
        log("train: %s resumes from %s after %d updates" % (name, source, start_step))
    bf16 = bool(settings.get("bf16", 0))
    if bf16 and not T.has_bf16_products():
        log("train: this processor has no bfloat16 products; training in float32")
        bf16 = False
    start = time.time()
    summary = T.train(net, train_pairs, dev_pairs, settings["epochs"], settings["max_tokens"], settings["lr"],
                      settings["warmup"], settings["seed"], log=log, time_limit=time_limit or settings["time_limit"],
                      threads=settings["threads"], eval_every=settings.get("eval_every", 0),
                      patience=settings.get("patience", 0), average=settings.get("average", 0),
                      unlikelihood=settings.get("unlikelihood", 0.0),
                      phrase_followers=settings.get("phrase_followers", 0), bf16=bf16,
                      start_step=start_step, rewarm=REWARM if resume else 0,
                      cooldown=bool(settings.get("cooldown", 0)))
    summary.update(resumed)
    seconds = time.time() - start
    torch.save({name: p.detach().clone() for name, p in net.p.items()}, os.path.join(out, "params.pt"))
    with open(os.path.join(out, "training.json"), "w") as f:
        json.dump({"seconds": round(seconds, 1), "train_pairs": len(train_pairs), "copy_teaching_pairs": len(copies),
                   **summary,
                   **settings, "time_limit": time_limit or settings["time_limit"], "bf16": int(bf16)}, f, indent=1)
    log("train: %s done in %.0f s" % (name, seconds))


def load_trained(work, name):
    net = M.Transformer(config_of(name))
    state = torch.load(os.path.join(model_work(work, name), "params.pt"))
    with torch.no_grad():
        for k, v in state.items():
            net.p[k].copy_(v)
    net.eval()
    return net


DESTINATIONS = {
    "micro": ("tests/fixtures/models/micro", "en-de-micro", "micro"),
    "en-de-tiny": ("models/en-de-tiny", "en-de-tiny", "tiny"),
    "de-en-tiny": ("models/de-en-tiny", "de-en-tiny", "tiny"),
    "en-es-tiny": ("models/en-es-tiny", "en-es-tiny", "tiny"),
}
# Only this model keeps its float model in the repository (the engine's tests compare against it);
# the others keep theirs in the work directory.
FLOAT_IN_REPOSITORY = {"micro", "en-de-tiny"}
REPOSITORY_DIR = "tests/fixtures/repository"
REPOSITORY_URL = "http://127.0.0.1/%s.tar.gz"


def npz_path(work, name, root):
    if name in FLOAT_IN_REPOSITORY:
        return os.path.join(root, DESTINATIONS[name][0], "model.npz")
    return os.path.join(model_work(work, name), "model.npz")


def training_record(work, name):
    with open(os.path.join(model_work(work, name), "training.json")) as f:
        return json.load(f)


def stage_export(work, name, root, log=print, resume=False):
    """Writes the model directory and its references. Resumed: only when the run's kept parameters
    beat the committed model on dev; the checkpoint goes on either way."""
    training = training_record(work, name)
    new_ce, old_ce = training.get("kept_dev_ce"), training.get("baseline_dev_ce")
    better = True
    if resume:
        better = new_ce is not None and old_ce is not None and new_ce < old_ce
        log("export: %s dev-ce %s against the committed model's %s: %s" % (
            name, new_ce, old_ce, "replacing its files" if better else "its files stay"))
    if better:
        export_model(work, name, root, log)
    if name in TINY_MODELS:
        write_checkpoint(work, name, root, training, better, resume, log)


def write_checkpoint(work, name, root, training, exported, resume, log=print):
    """The run's kept parameters as the model's checkpoint; exported: the model's committed files
    were made from them."""
    net = load_trained(work, name)
    state = {k: p.detach() for k, p in net.p.items()}
    same_as = npz_path(work, name, root) if exported and name in FLOAT_IN_REPOSITORY else None
    previous = K.load(os.path.join(root, CHECKPOINT_DIR), name, shapes_of(name), root)
    runs = list(previous[1].get("runs", [])) if previous and resume else []
    runs.append({"updates": training["updates"] - training.get("start_updates", 0),
                 "seconds": training["seconds"], "train_pairs": training["train_pairs"],
                 "dev_ce": training.get("kept_dev_ce"), "exported": exported})
    vocab_file = os.path.join(root, DESTINATIONS[name][0], "vocab.spm")
    meta = {"model": name, "updates": training["updates"], "dev_ce": training.get("kept_dev_ce"),
            "exported": exported, "runs": runs, "vocab_sha256": K.file_digest(vocab_file)}
    meta = K.save(os.path.join(root, CHECKPOINT_DIR), name, state, meta, dev_ce_of(work, name), same_as, root)
    log("export: checkpoint of %s after %d updates (%s)" % (name, meta["updates"], meta["precision"]))


def export_model(work, name, root, log=print):
    from . import export as E

    rel, short_name, kind = DESTINATIONS[name]
    directory = os.path.join(root, rel)
    cfg = config_of(name)
    net = load_trained(work, name)
    v = vocab.Vocab(os.path.join(model_work(work, name), "vocab.spm"))
    dev_pairs = encoded_split(work, name, "dev")
    alphas = E.calibrate_alphas(net, dev_pairs)
    log("export: %d activation multipliers from %d dev sentences" % (len(alphas), len(dev_pairs)))
    lex = E.build_shortlist(encoded_split(work, name, "train"), cfg["dim-vocabs"][0])
    info = E.model_info(short_name, kind, *languages(name))
    E.write_model_dir(directory, net, cfg, alphas, v.path, lex, info, npz_path(work, name, root))
    write_references(work, name, root, log)
    for f in sorted(os.listdir(directory)):
        log("export: %s/%s %d bytes" % (rel, f, os.path.getsize(os.path.join(directory, f))))


def stage_repository(work, root, log=print):
    """Archives every tiny model directory present and writes the repository list naming them."""
    from . import export as E

    entries = []
    for name in TINY_MODELS:
        rel, short_name, _ = DESTINATIONS[name]
        directory = os.path.join(root, rel)
        if not os.path.isdir(directory):
            log("repository: %s missing, left out" % rel)
            continue
        with open(os.path.join(directory, E.INFO_NAME), encoding="utf-8") as f:
            info = json.load(f)
        entries.append((short_name, E.archive_bytes(directory, short_name), info, REPOSITORY_URL % short_name))
    E.write_repository(os.path.join(root, REPOSITORY_DIR), entries)
    log("repository: %d models listed" % len(entries))


def write_references(work, name, root, log=print):
    """Writes reference.json of a model directory from the files in it (the float and 8-bit models,
    vocabulary and shortlist) and the corpus's test split; no other file changes."""
    from . import export as E
    from . import items as I
    from . import quant as Q
    from . import refs as R
    from . import shortlist as S

    directory = os.path.join(root, DESTINATIONS[name][0])
    path = os.path.join(directory, E.REFERENCE_NAME)
    test_pairs = read_split(work, name, "test")
    training_file = os.path.join(model_work(work, name), "training.json")
    if os.path.exists(training_file):
        with open(training_file) as f:
            training = json.load(f)
    else:  # references remade without the training run: keep its recorded figures
        with open(path) as f:
            metrics = json.load(f)["metrics"]
        training = {"seconds": metrics["training_seconds"], "updates": metrics["updates"]}
    torch.set_num_threads(MODELS[name]["threads"])  # the export's thread count gives the same float sums
    cfg, net = E.load_npz_model(npz_path(work, name, root))
    with open(os.path.join(directory, E.BIN_NAME), "rb") as f:
        bin_items = I.read_bin(f.read())
    with open(os.path.join(directory, E.SHORTLIST_NAME), "rb") as f:
        first_num, _, groups = S.read_shortlist(f.read(), cfg["dim-vocabs"][0])
    v = vocab.Vocab(os.path.join(directory, E.VOCAB_NAME))
    float_ops = M.FloatOps(net.p)
    int8_ops = Q.EmulatedOps(bin_items)
    entries, batched, spread = R.references(net, float_ops, int8_ops, Q.EmulatedOps(bin_items, saturate=False), v,
                                            groups, first_num, log=log)
    for variant, s in spread.items():
        log("refs: float/int8 step log-prob difference, %s: max %.4f mean %.4f" % (
            variant, s["max_abs_diff"], s["mean_abs_diff"]))
    saturated = int8_ops.saturated_pairs()
    # one decoding process per training thread: the models export side by side on the cores they trained on
    figures = R.chrf_figures(net, float_ops, int8_ops, v, test_pairs, groups, first_num, log,
                             processes=MODELS[name]["threads"])
    reference = {
        "models": {"float32": E.NPZ_NAME, "int8": E.BIN_NAME},
        "vocab": E.VOCAB_NAME,
        "settings": dict(R.SETTINGS, **{"gemm-precision": {"float32": "float32", "int8": "int8shiftAlphaAll"}}),
        "int8_products": "shifted 8-bit with the stored activation multipliers; 16-bit pair sums saturate "
                         "as on SSSE3/AVX2/AVX512BW (the *_exact_sums entries: unsaturated, as on AVX512VNNI); "
                         "float_step_diff: mean and largest |8-bit - float| step log-probability of the float "
                         "greedy output, per variant",
        "int8_kernel_variants": R.KERNEL_VARIANTS,
        "int8_saturated_pairs_in_references": saturated,
        "metrics": {"chrF_test": figures, "float_int8_log_prob_spread": spread,
                    "training_seconds": training["seconds"], "updates": training["updates"]},
        "sentences": entries,
        "batched": batched,
    }
    E.write_json(path, reference)
    log("refs: wrote %s" % path)
