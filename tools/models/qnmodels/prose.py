"""Prose for the corpus: the German-English dictionary's examples and translated manual pages."""

import glob
import gzip
import hashlib
import os
import re
import subprocess
from concurrent.futures import ThreadPoolExecutor

TRANS_PACKAGE = "trans-de-en"
TRANS_PATH = "/usr/share/trans/de-en"
MAN_ROOT = "/usr/share/man"
MAN_PACKAGES = {"de": "manpages-de", "es": "manpages-es"}

# Packages kept apart for evaluation elsewhere: never read for training, in any language.
REFUSED_PREFIXES = ("libreoffice-l10n-", "libreoffice-help-", "debian-reference-")
REFUSED_NAMES = ("qttranslations5-l10n", "debian-handbook", "wesnoth-1.16-httt", "wesnoth-1.16-tsg")

# Whole manual pages never trained on: the held-out prose (with the dictionary entries below).
HELD_OUT_MANPAGES = ("man1/cut.1", "man1/du.1", "man1/grep.1", "man1/make.1", "man1/mkdir.1", "man1/uniq.1")
# Dictionary entries held out by a hash of the whole entry line, per mille.
HELD_OUT_TRANS_PER_MILLE = 10


class RefusedPackage(ValueError):
    pass


def refused(package):
    return bool(package) and (package in REFUSED_NAMES or package.startswith(REFUSED_PREFIXES))


def check_packages(packages):
    """Raises RefusedPackage naming the first package of the list that must never be read."""
    for p in packages:
        if refused(p):
            raise RefusedPackage("corpus: refusing package %s: it is kept apart for evaluation and is never read"
                                 % p)


def _bucket(text):
    return int.from_bytes(hashlib.sha256(text.encode("utf-8")).digest()[:8], "little") % 1000


# ---- the dictionary's examples ----

# grammar notes {m}, subject areas [techn.], and the like: not part of the text
_TRANS_NOTE = re.compile(r"\{[^}]*\}|\[[^\]]*\]|<[^>]*>")
# parts still holding alternatives, explanations, templates (etw./sth.) or elisions are no sentence
_TRANS_TEMPLATE = re.compile(r"[;/()…~]|\b(?:etw|jdn|jdm|jds|jd|sth|sb|sb's)\.|\.\.\.")


def trans_entries(path):
    """The dictionary's entries: for each, (entry line, [(German part, English part), …]), the two sides
    split at `|` and paired one by one; entries whose sides differ in their number of parts are left out."""
    out = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            de, sep, en = line.partition(" :: ")
            if not sep:
                continue
            de_parts, en_parts = de.split("|"), en.split("|")
            if len(de_parts) != len(en_parts):
                continue
            out.append((line, [(a.strip(), b.strip()) for a, b in zip(de_parts, en_parts)]))
    return out


def trans_text(part):
    """One side of a part as text, without its notes; None where it is no plain phrase."""
    text = " ".join(_TRANS_NOTE.sub("", part).split())
    if not text or _TRANS_TEMPLATE.search(text):
        return None
    return text


def trans_pairs(entries, held_out=False):
    """(German, English) phrases and sentences of the entries: of the training set, or (held_out) of
    the entries kept out of it by hash."""
    out = []
    for line, parts in entries:
        if (_bucket(line) < HELD_OUT_TRANS_PER_MILLE) != held_out:
            continue
        for de, en in parts:
            de, en = trans_text(de), trans_text(en)
            if de and en and len(de.split()) >= 2 and len(en.split()) >= 2:
                out.append((de, en))
    return out


# ---- manual pages ----

# the section translators add at the end of a page (their names, the licence): no English counterpart
TRANSLATION_HEADINGS = ("ÜBERSETZUNG", "TRADUCCIÓN")


def man_paragraphs(path):
    """Paragraphs of a manual page in page order, rendered by groff with lines long enough to hold a
    filled paragraph each; headings are paragraphs of their own. None if groff cannot render it."""
    try:
        with (gzip.open(path, "rb") if path.endswith(".gz") else open(path, "rb")) as f:
            source = f.read()
    except (OSError, EOFError, gzip.BadGzipFile):
        return None
    try:
        done = subprocess.run(["groff", "-k", "-t", "-Tutf8", "-P-c", "-P-b", "-P-u", "-mandoc", "-rLL=20000n",
                               "-rHY=0", "-rcR=1"], input=source, capture_output=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return None
    if done.returncode != 0:
        return None
    lines = done.stdout.decode("utf-8", "replace").splitlines()
    while lines and not lines[0].strip():
        lines.pop(0)
    while lines and not lines[-1].strip():
        lines.pop()
    lines = lines[1:-1]  # the running header and footer
    paragraphs, current, indent = [], [], None

    def flush():
        if current:
            paragraphs.append(" ".join(" ".join(current).split()))
            current.clear()

    for line in lines:
        if not line.strip():
            flush()
            indent = None
            continue
        this = len(line) - len(line.lstrip())
        # no-fill blocks keep one indentation; a new indentation is a new paragraph (tag and body)
        if this != indent or this == 0:
            flush()
        current.append(line)
        indent = this
        if this == 0:
            flush()
    flush()
    for i, p in enumerate(paragraphs):
        if p in TRANSLATION_HEADINGS:
            return paragraphs[:i]
    return paragraphs


def align_man(english_path, translated_path, render=man_paragraphs):
    """(English, translation) pairs of a manual page and its translation paired by paragraph order;
    none when the two differ in their number of paragraphs."""
    a, b = render(english_path), render(translated_path)
    if a is None or b is None or len(a) != len(b):
        return []
    return [(x, y) for x, y in zip(a, b) if x and y]


def man_pages(lang, owners_of, man_root=MAN_ROOT, log=print):
    """(page, English path, translated path) of the pages the language's manual page package translates
    whose English page a package owns (that package not refused); page is like "man1/cut.1"."""
    package = MAN_PACKAGES[lang]
    translated = sorted(glob.glob(os.path.join(man_root, lang, "man*", "*")))
    english = {}
    for path in translated:
        rel = os.path.relpath(path, os.path.join(man_root, lang))
        en = os.path.join(man_root, rel)
        if os.path.isfile(en) and not os.path.islink(path) and not os.path.islink(en):
            english[path] = en
    owners = owners_of(list(english) + list(english.values()))
    out = []
    for path, en in sorted(english.items()):
        if owners.get(path) != package or not owners.get(en):
            continue
        if refused(owners[en]):
            log("corpus: skipped %s (its package %s is never read)" % (en, owners[en]))
            continue
        page = os.path.relpath(path, os.path.join(man_root, lang))
        if page.endswith(".gz"):
            page = page[:-3]
        out.append((page, en, path))
    return out


def man_pairs(pages, held_out=False, render=man_paragraphs, jobs=4):
    """(English, translation) paragraph pairs of the pages: of the training pages, or (held_out) of the
    held-out ones."""
    chosen = [(en, tr) for page, en, tr in pages if (page in HELD_OUT_MANPAGES) == held_out]
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        aligned = list(pool.map(lambda p: align_man(p[0], p[1], render), chosen))
    return [pair for pairs in aligned for pair in pairs]


# ---- long paragraphs ----

_SENTENCE_END = re.compile(r"(?<=[.!?])\s+(?=[\"'„“«¿¡(]?[A-ZÄÖÜÁÉÍÓÚÑ0-9])")


def sentences(text):
    return [s for s in _SENTENCE_END.split(text) if s]


def split_long(pairs, max_words=60):
    """Pairs with a side over max_words words split into sentence pairs, only where both sides split
    into the same number of sentences (otherwise left whole, for the length filter to drop)."""
    out = []
    for s, t in pairs:
        if len(s.split()) <= max_words and len(t.split()) <= max_words:
            out.append((s, t))
            continue
        a, b = sentences(s), sentences(t)
        out.extend(zip(a, b) if len(a) == len(b) > 1 else [(s, t)])
    return out


# ---- the bilingual dictionaries' example sentences ----

# an example line of a dictd body: the example in the dictionary's source language in quotes, then
# its translation (alternatives after commas)
_EXAMPLE = re.compile(r'^\s+"([^"]+)"\s+-\s+(.+?)\s*$')
_CLOSING_QUOTES = "'\"’”“»«›‹"
_EXAMPLE_NOTE = re.compile(r"<[^>]*>|\[[^\]]*\]|\{[^}]*\}|\([^)]*\)")
# examples held out by a hash of their English side, per mille: part of the held-out everyday set
HELD_OUT_EXAMPLES_PER_MILLE = 20


def dictionary_examples(dict_path):
    """(example, translation) of a freedict dictionary body (gzip), in the dictionary's direction:
    the first alternative of a phrase's translation, a sentence's whole; examples that list
    alternatives themselves, or keep
    notes or elisions, give nothing."""
    with gzip.open(dict_path, "rt", encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    out, seen = [], set()
    for line in lines:
        m = _EXAMPLE.match(line)
        if not m:
            continue
        src = " ".join(_EXAMPLE_NOTE.sub("", m.group(1)).split())
        # a sentence's translation keeps its commas; a phrase's lists alternatives after them. A
        # quoted sentence ends in its closing quote ("'Thanks, but I've had it.'")
        sentence = src.rstrip(_CLOSING_QUOTES).endswith((".", "!", "?"))
        whole = m.group(2) if sentence else m.group(2).split(", ")[0]
        tgt = " ".join(_EXAMPLE_NOTE.sub("", whole.split("; ")[0]).split())
        if (not src or not tgt or ", " in m.group(1) and ", " not in m.group(2) or "…" in src + tgt
                or "..." in src + tgt or _TRANS_TEMPLATE.search(src) or _TRANS_TEMPLATE.search(tgt)):
            continue
        if (src, tgt) not in seen:
            seen.add((src, tgt))
            out.append((src, tgt))
    return out


def examples_held_out(english):
    return _bucket(english) < HELD_OUT_EXAMPLES_PER_MILLE
