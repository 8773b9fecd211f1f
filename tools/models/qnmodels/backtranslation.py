"""Back-translated German-English pairs: English text of the Spanish corpus that no German pair
holds, translated into German by the committed English-German model through the program. The
English side is human text, so the pairs teach the German-English model English it has not seen.
They go to the training split only (a file of their own beside it) and train only where the model's
setting `back_translation` asks for them."""

import json
import os

from . import corpus as C, evaluation as E, filters as F

# pair trained on back-translations: (the pair whose training split gives the English, the model
# directory, under the source tree, that translates it)
SOURCES = {"de-en": ("en-es", os.path.join("models", "en-de-tiny"))}
# the English of these kinds came from the German sources themselves
SKIPPED_KINDS = ("synthetic",)
SPLIT = "train-back"
SPLITS = ("train", "dev", "test", "heldout", "heldout-narrative", "heldout-everyday")
CHUNK = 4000


def _english_of(directory, pair):
    """Every English line of every split of a pair that the corpus stage wrote."""
    src, tgt = C.PAIRS[pair]
    out = set()
    for split in SPLITS:
        if os.path.exists(os.path.join(directory, pair, "%s.%s" % (split, src))):
            for s, t in C.read_pair_split(os.path.join(directory, pair), split, src, tgt):
                out.add(s if src == "en" else t)
    return out


def _german_pairs_english(directory):
    """Every English line that any split of the German pairs holds."""
    return _english_of(directory, "en-de") | _english_of(directory, "de-en")


def english_lines(directory, pair):
    """The English lines, in their order and once each, of the training split that feeds pair's
    back-translations, leaving out what any split of the German pairs holds (held-out sets too) and
    the kinds whose English came from German sources."""
    origin = SOURCES[pair][0]
    src, tgt = C.PAIRS[origin]
    path = os.path.join(directory, origin)
    pairs = C.read_pair_split(path, "train", src, tgt)
    with open(os.path.join(path, "train.kinds"), encoding="utf-8") as f:
        kinds = f.read().splitlines()
    if len(kinds) != len(pairs):
        raise RuntimeError("back-translation: %s has %d kinds for %d training pairs" % (origin, len(kinds), len(pairs)))
    taken = _german_pairs_english(directory)
    out = []
    for (en, _), kind in zip(pairs, kinds):
        if kind not in SKIPPED_KINDS and en not in taken and C.usable(en):
            taken.add(en)
            out.append(en)
    return out


def model_tag(model_dir):
    """What names the translating model's state: its directory and its training's update count."""
    with open(os.path.join(model_dir, "reference.json"), encoding="utf-8") as f:
        updates = json.load(f).get("metrics", {}).get("updates")
    return "%s@%s" % (os.path.basename(os.path.normpath(model_dir)), updates)


def _read_cache(path, tag):
    try:
        with open(path, encoding="utf-8") as f:
            cached = json.load(f)
    except (OSError, ValueError):
        return {}
    if not isinstance(cached, dict) or cached.get("model") != tag or not isinstance(cached.get("outputs"), dict):
        return {}  # another model's translations teach something else
    return {k: v for k, v in cached["outputs"].items() if isinstance(v, str)}


def _write_cache(path, tag, outputs):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump({"model": tag, "outputs": outputs}, f, ensure_ascii=False)
    os.replace(path + ".tmp", path)


def back_translated(english, translate, cache_path, tag, log=print, dropped=None):
    """(German, English) pairs for the English lines, in their order: translate(lines) gives a German
    line for each line. The translations are kept in cache_path under the model's tag, saved after
    every chunk, so an interrupted run goes on where it stopped and a new model starts afresh.
    Pairs whose German fails the corpus's filters, or repeats a word or phrase more often than the
    English does, are left out (counted per reason in dropped)."""
    cached = _read_cache(cache_path, tag)
    missing = [e for e in dict.fromkeys(english) if e not in cached]
    for start in range(0, len(missing), CHUNK):
        lines = missing[start:start + CHUNK]
        out = translate(lines)
        if len(out) != len(lines):
            raise RuntimeError("back-translation: %d lines for %d" % (len(out), len(lines)))
        cached.update(zip(lines, out))
        _write_cache(cache_path, tag, cached)
        log("back-translation: %d of %d lines translated" % (start + len(lines), len(missing)))
    dropped = {} if dropped is None else dropped
    candidates = []
    for en in english:
        de = " ".join(cached[en].split())
        if not C.usable(de) or de == en:
            dropped["unusable"] = dropped.get("unusable", 0) + 1
        elif E.repeats(de) > E.repeats(en):
            dropped["repeating"] = dropped.get("repeating", 0) + 1
        else:
            candidates.append((en, de))
    return [(de, en) for en, de in F.filtered(candidates, dropped)]


def stage(directory, pair, root, program, log=print):
    """Writes the pair's back-translated training pairs beside its splits and returns them."""
    origin, model = SOURCES[pair]
    model_dir = os.path.join(root, model)
    english = english_lines(directory, pair)
    log("back-translation: %s: %d English lines of %s without a German side, through %s"
        % (pair, len(english), origin, model))
    dropped = {}
    pairs = back_translated(english, lambda lines: E.program_translations(program, model_dir, lines),
                            os.path.join(directory, pair, "back-translation.json"), model_tag(model_dir), log,
                            dropped)
    src, tgt = C.PAIRS[pair]
    C.write_pair_split(os.path.join(directory, pair), SPLIT, pairs, src, tgt)
    log("back-translation: %s %d pairs (dropped: %s)" % (pair, len(pairs), dropped))
    return pairs


def training_pairs(directory, pair):
    """The back-translated pairs the stage wrote for pair."""
    src, tgt = C.PAIRS[pair]
    path = os.path.join(directory, pair)
    if not os.path.exists(os.path.join(path, "%s.%s" % (SPLIT, src))):
        raise RuntimeError("back-translation: %s has no back-translated pairs: run the stage "
                           "`backtranslate` (with --program) after `corpus`" % pair)
    # a corpus rebuilt since may hold some of their English in a German pair's dev, test or
    # held-out set, which they must not teach
    taken = _german_pairs_english(directory)
    english = 1 if src != "en" else 0
    return [p for p in C.read_pair_split(path, SPLIT, src, tgt) if p[english] not in taken]
