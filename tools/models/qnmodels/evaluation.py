"""chrF tables of our models beside the floor of copying the source and, where there is one, a
rule-based translator, on the hashed test split, the held-out catalogues and the held-out prose; and
beside them the shares that show damage chrF hides: digits lost, names and identifiers changed,
words repeated."""

import json
import os
import re
import shutil
import subprocess
from collections import Counter
from concurrent.futures import ThreadPoolExecutor

from . import chrf

# the rule-based peer per pair: (command, mode)
RULE_BASED = {"en-es": ("apertium", "eng-spa")}
COLUMNS = ["int8 beam 4", "float beam 4", "copy source", "rule-based"]


def without_training_sources(pairs, training_sources):
    """The pairs whose source the training split does not hold."""
    seen = set(training_sources)
    return [(s, t) for s, t in pairs if s not in seen]


def _run_rule_based(peer, text):
    return subprocess.run([peer[0], "-u", peer[1]], input=text.encode("utf-8"), capture_output=True,
                          check=True).stdout.decode("utf-8")


def rule_based(pair, sources, processes=4, cache_path=None):
    """Translations by the pair's rule-based translator, or None when the pair has none or it is not
    installed. One process per sentence (processes at a time): in one run the translator carries
    words and state from sentence to sentence, even across separator lines, and scores lower.
    cache_path keeps each sentence's translation, so that evaluations of other models on the same
    sets start no process for it again."""
    peer = RULE_BASED.get(pair)
    if peer is None or shutil.which(peer[0]) is None or not sources:
        return None
    cached = {}
    if cache_path and os.path.exists(cache_path):
        try:
            with open(cache_path, encoding="utf-8") as f:
                cached = json.load(f)
        except (OSError, ValueError):
            cached = {}
        if not isinstance(cached, dict):
            cached = {}
    missing = sorted({s for s in sources if not isinstance(cached.get(s), str)})
    if missing:
        with ThreadPoolExecutor(max(1, processes)) as pool:
            cached.update(zip(missing, pool.map(lambda s: " ".join(_run_rule_based(peer, s + "\n").split()), missing)))
        if cache_path:
            os.makedirs(os.path.dirname(cache_path) or ".", exist_ok=True)
            with open(cache_path, "w", encoding="utf-8") as f:
                json.dump(cached, f, ensure_ascii=False)
    return [cached[s] for s in sources]


def program_translations(program, model_dir, sources):
    """Translations of sources by the program itself (8-bit, its shortlist and sentence splitting, as
    users run it) with the model directory installed in a throw-away data folder; one line each."""
    import json
    import tempfile

    with open(os.path.join(model_dir, "model_info.json"), encoding="utf-8") as f:
        short_name = json.load(f)["shortName"]
    with tempfile.TemporaryDirectory() as home:
        os.makedirs(os.path.join(home, "data", "Quillnest"))
        os.symlink(os.path.abspath(model_dir), os.path.join(home, "data", "Quillnest", short_name))
        text = "".join(" ".join(s.split()) + "\n" for s in sources)
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "config"),
                   HOME=home, QT_QPA_PLATFORM="offscreen")
        run = subprocess.run([program, "-m", short_name], input=text.encode("utf-8"), capture_output=True, env=env)
    if run.returncode != 0:
        raise RuntimeError("%s -m %s failed (exit %d): %s" % (program, short_name, run.returncode,
                                                             run.stderr.decode("utf-8", "replace").strip()))
    out = run.stdout.decode("utf-8").split("\n")
    if out and out[-1] == "":
        out.pop()
    if len(out) != len(sources):
        raise RuntimeError("%s gave %d lines for %d" % (program, len(out), len(sources)))
    return out


# Measures of what must pass through unchanged, and of looping output.

def digit_groups(text):
    """The runs of digits of a text, with their counts ("5.0 and 50" -> 5, 0, 50)."""
    return Counter(re.findall(r"[0-9]+", text))


def digits_kept(sources, refs, hyps):
    """(lines whose digit groups all reach the output, lines counted): lines whose source has digits
    and whose reference keeps every digit group of the source (where the reference spells a number
    out or changes it, the output is not held to it)."""
    kept = counted = 0
    for s, r, h in zip(sources, refs, hyps):
        groups = digit_groups(s)
        if not groups or groups - digit_groups(r):
            continue
        counted += 1
        kept += not (groups - digit_groups(h))
    return kept, counted


# punctuation that surrounds a token in running text; what is left is compared verbatim
_TOKEN_EDGES = "\"'`.,;:!?()[]«»‹›„“”‘’¿¡…"
# characters that mark a name, an identifier, a path, a number or a placeholder
_VERBATIM_MARKS = set("0123456789/\\_.%{}$@#<>=+~|&")


def tokens(text):
    """The white-space separated tokens of a text without the punctuation at their ends."""
    out = []
    for t in text.split():
        t = t.strip(_TOKEN_EDGES)
        if t:
            out.append(t)
    return out


def is_verbatim_like(token):
    """A token a translation copies as it stands: it has a digit, a capital after its first
    character (StarWriter, USB, iPhone) or one of / \\ _ . % { } $ @ # < > = + ~ | & inside."""
    return any(c in _VERBATIM_MARKS for c in token) or any(c.isupper() for c in token[1:])


def verbatim_tokens(source, ref):
    """The reference's tokens that the source holds verbatim and that look like names, identifiers,
    paths or numbers (is_verbatim_like), with their counts in the reference."""
    in_source = set(tokens(source))
    return Counter(t for t in tokens(ref) if t in in_source and is_verbatim_like(t))


def verbatim_kept(sources, refs, hyps):
    """(verbatim tokens of the references that the outputs hold as tokens, verbatim tokens)."""
    kept = total = 0
    for s, r, h in zip(sources, refs, hyps):
        wanted = verbatim_tokens(s, r)
        have = Counter(tokens(h))
        total += sum(wanted.values())
        kept += sum(min(n, have[t]) for t, n in wanted.items())
    return kept, total


REPEAT_MAX_WORDS = 4


def repeats(text, max_words=REPEAT_MAX_WORDS):
    """How often a word or phrase of up to max_words words follows itself straight away ("zehnen
    zehnen", "the file the file"), punctuation ignored. Words are compared but for the case of their
    first letter ("Alle alle" repeats at the start of a sentence); "--json JSON-Format" names one
    thing twice in two forms, which no loop does."""
    words = [w[:1].lower() + w[1:] for w in re.findall(r"\w+", text)]
    return sum(1 for n in range(1, max_words + 1) for i in range(len(words) - 2 * n + 1)
               if words[i : i + n] == words[i + n : i + 2 * n])


def repeating(sources, hyps):
    """(outputs that repeat a word or phrase more often than their source does, outputs)."""
    return sum(repeats(h) > repeats(s) for s, h in zip(sources, hyps)), len(hyps)


SHARES = ["digits kept", "verbatim kept", "repeating"]


def shares(sources, refs, hyps):
    """The three shares in percent (None where a set has nothing to count)."""
    def percent(part, whole):
        return None if whole == 0 else round(100.0 * part / whole, 1)

    return {"digits kept": percent(*digits_kept(sources, refs, hyps)),
            "verbatim kept": percent(*verbatim_kept(sources, refs, hyps)),
            "repeating": percent(*repeating(sources, hyps))}


def score(sets, systems):
    """Rows of the table: for each (pair, set name, pairs) the sentence count, the chrF of each system
    and, under "shares", each system's shares (under "outputs", its translations). systems maps a
    column to fn(pair, sources) -> translations or None (not applicable)."""
    rows = []
    for pair, name, pairs in sets:
        sources = [s for s, t in pairs]
        refs = [t for s, t in pairs]
        row = {"pair": pair, "set": name, "sentences": len(pairs), "shares": {}, "outputs": {}}
        for column, fn in systems.items():
            hyps = fn(pair, sources) if pairs else None
            row[column] = None if hyps is None else round(chrf.corpus_chrf(hyps, refs), 2)
            if hyps is not None:
                row["shares"][column] = shares(sources, refs, hyps)
                row["outputs"][column] = hyps
        rows.append(row)
    return rows


def spread(count, n):
    """n indices spread evenly over range(count), so samples do not all come from its first source."""
    n = min(n, count)
    return [i * count // n for i in range(n)] if n else []


def format_table(rows, columns=COLUMNS):
    """A plain-text table, one row per pair and set; '-' where a system does not apply."""
    head = ["pair", "set", "sentences"] + columns
    body = [[r["pair"], r["set"], str(r["sentences"])] + ["-" if r.get(c) is None else "%.2f" % r[c] for c in columns]
            for r in rows]
    widths = [max(len(x[i]) for x in [head] + body) for i in range(len(head))]

    def line(cells):
        return "  ".join(c.ljust(w) if i < 2 else c.rjust(w) for i, (c, w) in enumerate(zip(cells, widths))).rstrip()

    return "\n".join([line(head), line(["-" * w for w in widths])] + [line(b) for b in body]) + "\n"


def format_shares(rows, columns=COLUMNS):
    """A plain-text table of the shares (percent), one row per pair, set and system."""
    flat = [dict(pair=r["pair"], set=r["set"], sentences=r["sentences"], system=c, **r["shares"][c])
            for r in rows for c in columns if c in r.get("shares", {})]
    head = ["pair", "set", "system"] + ["%s %%" % s for s in SHARES]
    body = [[f["pair"], f["set"], f["system"]] + ["-" if f[s] is None else "%.1f" % f[s] for s in SHARES]
            for f in flat]
    widths = [max(len(x[i]) for x in [head] + body) for i in range(len(head))]

    def line(cells):
        return "  ".join(c.ljust(w) if i < 3 else c.rjust(w) for i, (c, w) in enumerate(zip(cells, widths))).rstrip()

    return "\n".join([line(head), line(["-" * w for w in widths])] + [line(b) for b in body]) + "\n"


def read_lines(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return f.read().splitlines()
