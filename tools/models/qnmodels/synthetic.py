"""Synthetic English-Spanish pairs: English everyday text that has no human Spanish translation,
translated by Debian's rule-based translator. They go to the training split only (dev and test stay
human translations) and sources.json marks them synthetic."""

import json
import os
import shutil
import subprocess
from concurrent.futures import ThreadPoolExecutor

PEER = ("apertium", "-f", "line", "eng-spa")
# the translator's marks: * an unknown word, # a form it could not generate, @ a word it could not
# transfer; a line with one is a worse teacher than none
_MARKS = ("*", "#", "@")
_OPENERS = {"?": "¿", "!": "¡"}


def available():
    return shutil.which(PEER[0]) is not None


def tidy(source, output):
    """The translator's line as a Spanish sentence, or None where it marked a word it could not
    translate: its leading space gone, the sentence's closing full stop (the line format drops it)
    put back, and a single question or exclamation opened the Spanish way."""
    text = " ".join(output.split())
    if not text or any(m in text for m in _MARKS):
        return None
    end = source.rstrip()[-1:]
    if end == "." and not text.endswith((".", "!", "?", "…", ":")):
        text += "."
    opener = _OPENERS.get(end)
    if opener and text.endswith(end) and opener not in text and not any(c in text[:-1] for c in ".!?"):
        text = opener + text
    return text


def _run(lines, run=subprocess.run):
    done = run(list(PEER), input="".join(l + "\n" for l in lines), capture_output=True, text=True, timeout=3600)
    if done.returncode != 0:
        raise RuntimeError("synthetic: %s failed: %s" % (" ".join(PEER), done.stderr.strip()[:200]))
    out = done.stdout.split("\n")
    if out and out[-1] == "":
        out.pop()
    if len(out) != len(lines):
        raise RuntimeError("synthetic: %s gave %d lines for %d" % (" ".join(PEER), len(out), len(lines)))
    return out


def translate(lines, processes=4, run=subprocess.run, chunk=2000):
    """The translator's raw output for each line, chunks of lines in parallel processes."""
    chunks = [lines[i:i + chunk] for i in range(0, len(lines), chunk)]
    with ThreadPoolExecutor(max(1, processes)) as pool:
        parts = list(pool.map(lambda c: _run(c, run), chunks))
    return [line for part in parts for line in part]


def synthetic_pairs(english, cache_path=None, processes=4, log=print, run=subprocess.run):
    """(English, Spanish) pairs for the English lines the translator translates without marks, in
    the lines' order. The translator's lines are kept in cache_path, line by line, since it takes
    minutes over the whole set; only lines the cache lacks are translated."""
    english = [" ".join(e.split()) for e in english if "\n" not in e and e.strip()]
    cached = {}
    if cache_path and os.path.exists(cache_path):
        try:
            with open(cache_path, encoding="utf-8") as f:
                cached = json.load(f).get("outputs", {})
        except (OSError, ValueError, AttributeError):
            cached = {}
        if not isinstance(cached, dict):
            cached = {}
    missing = sorted({e for e in english if not isinstance(cached.get(e), str)})
    if missing:
        log("synthetic: translating %d English lines with %s" % (len(missing), " ".join(PEER)))
        cached.update(zip(missing, translate(missing, processes, run)))
        if cache_path:
            os.makedirs(os.path.dirname(cache_path), exist_ok=True)
            with open(cache_path, "w", encoding="utf-8") as f:
                json.dump({"translator": " ".join(PEER), "outputs": cached}, f, ensure_ascii=False)
    out = []
    for en in english:
        es = tidy(en, cached[en])
        if es:
            out.append((en, es))
    log("synthetic: %d of %d lines translated without marks" % (len(out), len(english)))
    return out
