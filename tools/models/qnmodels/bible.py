"""English-Spanish Bible verses from Debian's SWORD text packages, read through SWORD's own exporter.

`mod2imp` (libsword-utils) prints a module as "$$$Book chapter:verse" key lines, each followed by
the verse's raw OSIS markup on the next line. Verses are paired by key; a verse the source joins
with its neighbours (SWORD links them, so the same text stands under each key) pairs only when the
other side joins exactly the same verses.
"""

import html
import os
import re
import subprocess
import tempfile

# Debian package and the SWORD module it installs, per language.
MODULES = {"en": ("sword-text-web", "engWEB2015eb"), "es": ("sword-text-sparv", "spaRV1909eb")}
BIBLES = {"en-es": ("en", "es")}
# Whole books never trained on: the held-out prose of the evaluation.
HELD_OUT_BOOKS = ("Ruth", "James")
SWORD_ROOT = "/usr/share/sword"

_KEY = re.compile(r"^(.+) (\d+):(\d+)$")
# notes (footnotes, cross references and their variant readings), section headings and speaker
# labels are no part of the verse; a psalm's own title (canonical) is
_DROPPED = re.compile(r"<note\b[^>]*>.*?</note>|<note\b[^>]*/>|<title\b(?![^>]*canonical=\"true\")[^>]*>.*?</title>"
                      r"|<speaker\b[^>]*>.*?</speaker>", re.S)
# block milestones separate words; inline elements (words with Strong's numbers, quotes, added
# words) do not
_BLOCK = re.compile(r"</?(?:l|lg|lb|p|div|chapter|milestone|title|list|item|verse)\b[^>]*>")
_TAG = re.compile(r"<[^>]*>")
_GAP = "\x00"


def plain_text(markup):
    """The reading text of one verse's OSIS markup: no tags, notes, headings or Strong's numbers."""
    text = _DROPPED.sub(_GAP, markup)
    text = _BLOCK.sub(" ", text)
    text = _TAG.sub("", text)
    # a note often sits between two words with no space of its own: keep the words apart
    text = re.sub(r"(?<=\w)%s+(?=\w)" % _GAP, " ", text).replace(_GAP, "")
    return " ".join(html.unescape(text).split())


def parse_imp(output):
    """Verses of mod2imp's output in order: [((book, chapter, verse), markup)]; headings (verse 0,
    module and testament headings) are left out."""
    verses, key, body = [], None, []

    def flush():
        if key is not None:
            verses.append((key, "\n".join(body)))

    for line in output.splitlines():
        if line.startswith("$$$"):
            flush()
            m = _KEY.match(line[3:].strip())
            key = (m.group(1), int(m.group(2)), int(m.group(3))) if m and int(m.group(3)) > 0 else None
            body = []
        elif key is not None:
            body.append(line)
    flush()
    return verses


def verse_units(verses):
    """Groups linked verses: {(book, chapter): [(first verse, last verse, plain text)]}, in order.
    Consecutive verses of a chapter with the same non-empty markup are one unit."""
    chapters = {}
    for (book, chapter, verse), markup in verses:
        units = chapters.setdefault((book, chapter), [])
        if units and markup.strip() and units[-1][3] == markup and units[-1][1] == verse - 1:
            first, _, text, _ = units[-1]
            units[-1] = (first, verse, text, markup)
        else:
            units.append((verse, verse, plain_text(markup), markup))
    return {c: [u[:3] for u in units] for c, units in chapters.items()}


def pair_units(source, target):
    """(book, source text, target text) of units covering the same verses on both sides. A chapter
    whose verse count differs between the two (another versification) is skipped whole, as are
    empty verses and units whose ranges differ."""
    out = []
    for chapter, units in source.items():
        other = target.get(chapter)
        if other is None or units[-1][1] != other[-1][1]:
            continue
        by_range = {(a, b): t for a, b, t in other}
        for a, b, text in units:
            tr = by_range.get((a, b))
            if text and tr:
                out.append((chapter[0], text, tr))
    return out


def read_module(module, run=subprocess.run, sword_root=SWORD_ROOT):
    """mod2imp's export of one installed module, or None when the module or the tool is missing."""
    confs = [os.path.join(sword_root, "mods.d", name + ".conf") for name in (module, module.lower())]
    if not any(os.path.exists(c) for c in confs):
        return None
    try:
        # SWORD also reads modules under $HOME/.sword: an empty home keeps those out
        with tempfile.TemporaryDirectory() as home:
            done = run(["mod2imp", module], capture_output=True, env=dict(os.environ, SWORD_PATH=sword_root, HOME=home))
    except OSError:
        return None
    if done.returncode != 0:
        return None
    return done.stdout.decode("utf-8", "replace")


def installed_module(module):
    """read_module of a module that its listed Debian package installed (dpkg owns its conf file)."""
    package = {m: p for p, m in MODULES.values()}.get(module)
    conf = os.path.join(SWORD_ROOT, "mods.d", module + ".conf")
    try:
        out = subprocess.run(["dpkg", "-S", conf], capture_output=True, text=True).stdout
    except OSError:
        return None
    if package is None or not out.startswith(package + ":"):
        return None
    return read_module(module)


def _paired(pair, log, read):
    if pair not in BIBLES:
        return []
    src, tgt = BIBLES[pair]
    texts = {}
    for lang in (src, tgt):
        pkg, module = MODULES[lang]
        out = read(module)
        if out is None:
            log("corpus: no Bible verses (%s: module %s not installed by it, or mod2imp missing)" % (pkg, module))
            return []
        texts[lang] = verse_units(parse_imp(out))
    return pair_units(texts[src], texts[tgt])


def bible_pairs(pair, log=print, read=installed_module):
    """Training pairs (source, target) of the pair's Bibles, without the held-out books."""
    return [(s, t) for book, s, t in _paired(pair, log, read) if book not in HELD_OUT_BOOKS]


def bible_heldout(pair, log=print, read=installed_module):
    """The held-out books' verses as (sources, references) lists, in Bible order."""
    kept = [(s, t) for book, s, t in _paired(pair, log, read) if book in HELD_OUT_BOOKS]
    return [s for s, t in kept], [t for s, t in kept]
