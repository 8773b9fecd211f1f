"""chrF tables of our models beside the floor of copying the source and, where there is one, a
rule-based translator, on the hashed test split and on the held-out catalogues."""

import os
import shutil
import subprocess

from . import chrf

# the rule-based peer per pair: (command, mode)
RULE_BASED = {"en-es": ("apertium", "eng-spa")}
COLUMNS = ["int8 beam 4", "float beam 4", "copy source", "rule-based"]


def without_training_sources(pairs, training_sources):
    """The pairs whose source the training split does not hold."""
    seen = set(training_sources)
    return [(s, t) for s, t in pairs if s not in seen]


def rule_based(pair, sources):
    """Translations by the pair's rule-based translator, or None when there is none or it is not
    installed."""
    peer = RULE_BASED.get(pair)
    if peer is None or shutil.which(peer[0]) is None or not sources:
        return None
    text = "".join(s + "\n" for s in sources)
    out = subprocess.run([peer[0], "-u", peer[1]], input=text.encode("utf-8"), capture_output=True,
                         check=True).stdout.decode("utf-8").split("\n")
    if len(out) < len(sources):
        raise RuntimeError("%s gave %d lines for %d sentences" % (peer[0], len(out), len(sources)))
    return [" ".join(line.split()) for line in out[: len(sources)]]


def score(sets, systems):
    """Rows of the table: for each (pair, set name, pairs) the sentence count and the chrF of each
    system. systems maps a column to fn(pair, sources) -> translations or None (not applicable)."""
    rows = []
    for pair, name, pairs in sets:
        sources = [s for s, t in pairs]
        refs = [t for s, t in pairs]
        row = {"pair": pair, "set": name, "sentences": len(pairs)}
        for column, fn in systems.items():
            hyps = fn(pair, sources) if pairs else None
            row[column] = None if hyps is None else round(chrf.corpus_chrf(hyps, refs), 2)
        rows.append(row)
    return rows


def format_table(rows, columns=COLUMNS):
    """A plain-text table, one row per pair and set; '-' where a system does not apply."""
    head = ["pair", "set", "sentences"] + columns
    body = [[r["pair"], r["set"], str(r["sentences"])] + ["-" if r.get(c) is None else "%.2f" % r[c] for c in columns]
            for r in rows]
    widths = [max(len(x[i]) for x in [head] + body) for i in range(len(head))]

    def line(cells):
        return "  ".join(c.ljust(w) if i < 2 else c.rjust(w) for i, (c, w) in enumerate(zip(cells, widths))).rstrip()

    return "\n".join([line(head), line(["-" * w for w in widths])] + [line(b) for b in body]) + "\n"


def read_lines(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return f.read().splitlines()
