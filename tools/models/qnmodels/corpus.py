"""Parallel corpora from the translations that Debian packages install on this machine."""

import gettext
import glob
import gzip
import hashlib
import json
import os
import re
import subprocess
import xml.etree.ElementTree as ET

from . import bible
from . import filters as F
from . import games as G
from . import prose as P
from . import synthetic as Y

# printf directives (positional ones too: %1$s, %2$*1$d), strftime's (%B, %Y, %Ex…), python {}
# fields, shell ${...} and $1 references
_FORMAT = re.compile(r"%(?:[0-9]+\$)?[-+ #0-9.*$lhqjzt]*[diouxXeEfFgGaAcspn%]|%[-_0^#]?[EO]?[BbCDhHIjklMmRrTUuVWwYyZz]"
                     r"|%\(|\{[0-9a-zA-Z_]*\}|\$\{|\$[0-9]")


def _bucket(text):
    return int.from_bytes(hashlib.sha256(text.encode("utf-8")).digest()[:8], "little") % 1000


def split_pairs(pairs, dev_per_mille=20, test_per_mille=20):
    """Splits deterministically by a hash of the source side: (train, dev, test) lists of pairs."""
    train, dev, test = [], [], []
    for en in sorted(pairs):
        b = _bucket(en)
        if b < dev_per_mille:
            dev.append((en, pairs[en]))
        elif b < dev_per_mille + test_per_mille:
            test.append((en, pairs[en]))
        else:
            train.append((en, pairs[en]))
    return train, dev, test


# ---- The larger corpus: named Debian packages only ----

LOCALE_ROOT = "/usr/share/locale"
HELP_ROOT = "/usr/share/help"
DICT_ROOT = "/usr/share/dictd"

# Packages whose gettext catalogues (and help documents, where they ship them) feed the training
# corpus. Desktop environments and games carry most of the translated strings.
CATALOGUE_PACKAGES = [
    "aisleriot", "appstream", "apt", "bash", "binutils-common", "coreutils", "diffutils", "dpkg", "findutils",
    "gawk", "gettext", "git", "gnupg-l10n", "grep", "gsettings-desktop-schemas", "iso-codes", "krb5-locales",
    "libc-l10n", "libgdk-pixbuf2.0-common", "libgtk2.0-common", "make", "man-db", "procps", "sed",
    "shared-mime-info", "tar", "wget", "xkb-data", "aptitude-common", "caja-common", "cinnamon-l10n", "e2fsprogs-l10n", "evince-common",
    "evolution-common", "evolution-data-server-common", "freeciv-data", "gedit-common",
    "gnome-control-center-data", "gnome-mines", "gnome-shell-common", "gnome-software-common",
    "gnome-terminal-data", "gnome-user-docs", "libglib2.0-data", "libgtk-3-common", "libgtk-4-common",
    "libkf5configwidgets-data", "libkf5xmlgui-data", "libxfce4ui-common",
    "libxfce4util-common", "mate-control-center-common", "mate-desktop-common", "mc-data", "nautilus-data",
    "pluma-common", "rhythmbox-data", "totem-common", "util-linux-locales",
]
# Whole packages kept out of training: their catalogues are a second test set of text no model saw.
HELD_OUT_PACKAGES = ["gnome-chess", "gnome-sudoku", "thunar-data"]
# Bilingual dictionaries per (source, target) language.
DICTIONARY_PACKAGES = {("en", "de"): "dict-freedict-eng-deu", ("de", "en"): "dict-freedict-deu-eng",
                       ("en", "es"): "dict-freedict-eng-spa"}
PAIRS = {"en-de": ("en", "de"), "de-en": ("de", "en"), "en-es": ("en", "es")}
# Dictionary entries are word pairs: at most this share of the catalogue pairs, so they widen the
# vocabulary without turning the corpus into a word list.
DICTIONARY_SHARE = 0.25


def package_owners(paths):
    """Maps each path to the package dpkg says installed it (paths no package owns are left out)."""
    owners = {}
    paths = list(paths)
    for first in range(0, len(paths), 200):
        chunk = paths[first:first + 200]
        out = subprocess.run(["dpkg", "-S"] + chunk, capture_output=True, text=True).stdout
        for line in out.splitlines():
            pkgs, sep, path = line.partition(": ")
            if sep and path in chunk and "diversion" not in pkgs:
                owners[path] = pkgs.split(",")[0].split(":")[0].strip()
    return owners


MAX_WORDS = 60


def usable(text, min_words=2):
    """The corpus filter: one line, no format directives, min_words to MAX_WORDS words."""
    if not text or "\n" in text or "\r" in text or "\t" in text or "\x04" in text:
        return False
    if _FORMAT.search(text):
        return False
    return min_words <= len(text.split()) <= MAX_WORDS


def catalogue_entries(path):
    """(English, translation) of one catalogue with white space collapsed, in msgid order; None if
    the module cannot read it."""
    try:
        with open(path, "rb") as f:
            catalogue = gettext.GNUTranslations(f)._catalog
    except (OSError, UnicodeDecodeError, IndexError, ValueError, LookupError):
        return None
    out = []
    for en, tr in sorted((k, v) for k, v in catalogue.items() if isinstance(k, str)):
        en = " ".join(en.split())
        tr = " ".join(tr.split()) if isinstance(tr, str) else ""
        if en and tr:
            out.append((en, tr))
    return out


def _block_texts(path):
    """Texts of the titles and paragraphs of a help document in document order, or None."""
    try:
        root = ET.parse(path).getroot()
    except (ET.ParseError, OSError, ValueError):
        return None
    texts = []
    for el in root.iter():
        tag = el.tag.rsplit("}", 1)[-1] if isinstance(el.tag, str) else ""
        if tag in ("title", "desc", "p", "para", "simpara"):
            texts.append(" ".join("".join(el.itertext()).split()))
    return texts


def align_help(english_path, translated_path):
    """(English, translation) pairs of a document and its translation, paired by block order; none
    when the two differ in their number of blocks (the structure does not match)."""
    a, b = _block_texts(english_path), _block_texts(translated_path)
    if a is None or b is None or len(a) != len(b):
        return []
    return [(x, y) for x, y in zip(a, b) if x and y]


def read_dictionary(index_path, dict_path):
    """(headword, first translation) of a dictd dictionary (index of base64 offsets, gzip body)."""
    digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"

    def number(s):
        n = 0
        for c in s:
            n = n * 64 + digits.index(c)
        return n

    with gzip.open(dict_path, "rb") as f:
        body = f.read()
    out = []
    with open(index_path, encoding="utf-8", errors="replace") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 3 or parts[0].startswith("00") or not parts[1] or not parts[2]:
                continue
            try:
                start, size = number(parts[1]), number(parts[2])
            except ValueError:
                continue
            if start + size > len(body):
                continue
            lines = body[start:start + size].decode("utf-8", "replace").split("\n")
            if len(lines) < 2 or lines[1][:1].isspace():
                continue
            head = _DICT_NOTE.sub("", lines[0]).strip()
            first = re.sub(r"^\d+\.\s*", "", lines[1]).split(", ")[0].split("; ")[0]
            first = " ".join(_DICT_NOTE.sub("", first).split())
            if head and first:
                out.append((head, first))
    return out


_DICT_NOTE = re.compile(r"/[^/]*/|<[^>]*>|\[[^\]]*\]|\([^)]*\)|\{[^}]*\}")


def _words(texts):
    return {w.lower() for t in texts for w in t.split()}


def merge_sources(catalogue, helps, dictionary, dictionary_cap, prose=(), kinds=None):
    """One corpus from lists of (source, target): the first target of a source wins across the
    sources in this order (catalogues, help, each named prose source of the list of (name, pairs),
    dictionary). Help and prose paragraphs too long for the filter are split into sentences where
    both sides split alike. Dictionary entries keep only words that the catalogues use on each side,
    at most dictionary_cap of them (chosen by hash). kinds (a dict), when given, gets the source kind
    of each pair's source text. Returns (pairs, per-source counts)."""
    pairs, counts = {}, {"catalogues": 0, "help": 0, "dictionary": 0}
    counts.update((name, 0) for name, _ in prose)

    def add(kind, src, tgt, min_words=2):
        if src not in pairs and usable(src, min_words) and usable(tgt, min_words) and src != tgt:
            pairs[src] = tgt
            counts[kind] += 1
            if kinds is not None:
                kinds[src] = kind
            return True
        return False

    for s, t in catalogue:
        add("catalogues", s, t)
    for s, t in P.split_long(helps, MAX_WORDS):
        add("help", s, t)
    for name, texts in prose:
        for s, t in P.split_long(texts, MAX_WORDS):
            add(name, s, t)
    src_words = _words(s for s, t in catalogue)
    tgt_words = _words(t for s, t in catalogue)
    known = [(s, t) for s, t in dictionary
             if _words([s]) <= src_words and _words([t]) <= tgt_words]
    for s, t in sorted(known, key=lambda p: (_bucket(p[0] + "\t" + p[1]), p)):
        if counts["dictionary"] >= dictionary_cap:
            break
        add("dictionary", s, t, min_words=1)
    return pairs, counts


def oriented(entries, src_lang):
    """Catalogue entries (English, translation) as (source, target) for a pair whose source is src_lang."""
    return entries if src_lang == "en" else [(t, e) for e, t in entries]


def split_sources(pairs, dev_per_mille=20, test_per_mille=20):
    """Splits by a hash of the source side: (train, dev, test) lists of (source, target)."""
    return split_pairs(pairs, dev_per_mille, test_per_mille)


def held_out_pairs(entries, seen):
    """The held-out set: usable pairs of the held-out catalogues whose source no split holds."""
    out = {}
    for s, t in entries:
        if s not in out and s not in seen and usable(s) and usable(t) and s != t:
            out[s] = t
    return sorted(out.items())


def write_pair_split(directory, name, split, src, tgt):
    with open(os.path.join(directory, "%s.%s" % (name, src)), "w", encoding="utf-8") as fs, open(
        os.path.join(directory, "%s.%s" % (name, tgt)), "w", encoding="utf-8"
    ) as ft:
        for s, t in split:
            fs.write(s + "\n")
            ft.write(t + "\n")


def read_pair_split(directory, name, src, tgt):
    with open(os.path.join(directory, "%s.%s" % (name, src)), encoding="utf-8") as fs, open(
        os.path.join(directory, "%s.%s" % (name, tgt)), encoding="utf-8"
    ) as ft:
        return list(zip(fs.read().splitlines(), ft.read().splitlines()))


def _installed_files(root, lang, pattern):
    return sorted(glob.glob(os.path.join(root, lang, pattern), recursive=True))


def gather(lang, log=print, locale_root=LOCALE_ROOT, help_root=HELP_ROOT, owners_of=package_owners):
    """Reads the listed packages' files for one language: (training entries, held-out entries,
    help pairs, entries per package), each entry (English, translation)."""
    P.check_packages(CATALOGUE_PACKAGES + HELD_OUT_PACKAGES)
    catalogues = _installed_files(locale_root, lang, "LC_MESSAGES/*.mo")
    helps = [p for p in _installed_files(help_root, lang, "**/*") if p.endswith((".page", ".xml", ".docbook"))]
    owners = owners_of(catalogues + helps)
    wanted, held = set(CATALOGUE_PACKAGES), set(HELD_OUT_PACKAGES)
    train, held_out, per_package = [], [], {}
    for path in catalogues:
        pkg = owners.get(path)
        if pkg not in wanted and pkg not in held:
            continue
        entries = catalogue_entries(path)
        if entries is None:
            log("corpus: skipped catalogue %s (unreadable)" % path)
            continue
        (held_out if pkg in held else train).extend(entries)
        per_package.setdefault(pkg, []).extend(entries)
    aligned = []
    for path in helps:
        pkg = owners.get(path)
        if pkg not in wanted:
            continue
        english = os.path.join(help_root, "C", os.path.relpath(path, os.path.join(help_root, lang)))
        if os.path.exists(english):
            pairs = align_help(english, path)
            aligned.extend(pairs)
            per_package.setdefault(pkg, []).extend(pairs)
    return train, held_out, aligned, per_package


def trans_de_en(held_out=False, path=P.TRANS_PATH, owners_of=package_owners):
    """(English, German) examples of the German-English dictionary, if its package installed it."""
    if owners_of([path]).get(path) != P.TRANS_PACKAGE:
        return []
    return [(en, de) for de, en in P.trans_pairs(P.trans_entries(path), held_out)]


def prose_sources(lang, held_out=False, log=print, owners_of=package_owners, trans_path=P.TRANS_PATH,
                  man_root=P.MAN_ROOT):
    """The prose sources of a language as a list of (name, [(English, translation)…])."""
    packages = [P.MAN_PACKAGES[lang]] if lang in P.MAN_PACKAGES else []
    if lang == "de":
        packages.append(P.TRANS_PACKAGE)
    P.check_packages(packages)
    out = []
    if lang == "de":
        out.append((P.TRANS_PACKAGE, trans_de_en(held_out, trans_path, owners_of)))
    if lang in P.MAN_PACKAGES:
        pages = P.man_pages(lang, owners_of, man_root, log)
        out.append((P.MAN_PACKAGES[lang], P.man_pairs(pages, held_out)))
    return out


# Dictionaries whose example sentences (English, German) the German pairs read, and in which
# direction each lists them.
EXAMPLE_DICTIONARIES = {"dict-freedict-eng-deu": "en", "dict-freedict-deu-eng": "de"}
# Kinds of pair that the models of before read; the test split's figures compare over these
ORIGINAL_KINDS = ("catalogues", "help", "dictionary", "bible", P.TRANS_PACKAGE, "manpages-de", "manpages-es")
# Kinds that only ever train: never in dev or test, which stay human translations
TRAIN_ONLY_KINDS = ("synthetic",)


def manual_sources(lang, log=print):
    """{manual: (training pairs, held-out pairs)} of the translated manuals of one language, each
    page read once."""
    from . import manuals as MA

    out = {}
    for name, manual in sorted(MA.MANUAL_PACKAGES.items()):
        if lang not in manual.langs:
            continue
        P.check_packages(manual.packages)
        held = set(MA.HELD_OUT_MANUAL_PAGES.get(name, ()))
        pages = MA.page_pairs(manual.english, manual.translated.format(lang=lang), log=log,
                              suffixes=manual.suffixes)
        out[name] = ([p for rel, (pairs, _) in sorted(pages.items()) if rel not in held for p in pairs],
                     [p for rel, (pairs, _) in sorted(pages.items()) if rel in held for p in pairs])
    return out


def everyday_sources(lang, log=print, owners_of=None):
    """The sources of everyday and narrative text of one language: {"games": (training entries,
    held-out entries, per package), "manuals": (…), "examples": (…)}, entries (English, translation).
    The held-out entries are the held-out narrative (a whole campaign) and everyday sets (whole
    manual pages, dictionary examples held out by hash)."""
    owners_of = owners_of or package_owners
    P.check_packages(G.GAME_PACKAGES + G.HELD_OUT_GAME_PACKAGES)
    out = {"games": G.game_entries(lang, catalogue_entries, owners_of, P.refused, log)}
    train, held, per_package = [], [], {}
    for name, (pairs, held_pairs) in manual_sources(lang, log).items():
        train += pairs
        held += held_pairs
        per_package[name] = list(pairs)
    out["manuals"] = (train, held, per_package)
    train, held, per_package = [], [], {}
    if lang == "de":
        P.check_packages(list(EXAMPLE_DICTIONARIES))
        # the German-English dictionary's held-out entries are held-out prose: the same sentences
        # among these examples stay out of training and of this set alike
        kept_apart = {text for pair in trans_de_en(True, owners_of=owners_of) for text in pair}
        for package, side in sorted(EXAMPLE_DICTIONARIES.items()):
            stem = package[len("dict-"):]
            body = os.path.join(DICT_ROOT, stem + ".dict.dz")
            if owners_of([body]).get(body) != package:
                continue
            entries = P.dictionary_examples(body)
            if side != "en":
                entries = [(t, s) for s, t in entries]
            for en, tr in entries:
                if en not in kept_apart and tr not in kept_apart:
                    (held if P.examples_held_out(en) else train).append((en, tr))
            per_package[package] = entries
    out["examples"] = (train, held, per_package)
    return out


def synthetic_english(pairs, everyday_de, prose_de, log=print):
    """English everyday lines with no Spanish translation among pairs: the German-English
    dictionary's examples and the German sources' English text (dialogue, manuals, examples)."""
    lines, seen = [], set(pairs)
    for name, texts in prose_de:
        if name == P.TRANS_PACKAGE:
            lines += [en for en, _ in texts]
    for kind in ("examples", "games", "manuals"):
        lines += [en for en, _ in everyday_de.get(kind, ([], [], {}))[0]]
    out = []
    for en in lines:
        if en not in seen and usable(en):
            seen.add(en)
            out.append(en)
    return out


def build_pair(directory, pair, log=print, cache=None):
    """Writes train/dev/test/heldout files of one pair into directory/pair and sources.json with the
    pair count each package gave; returns the splits."""
    src, tgt = PAIRS[pair]
    lang = tgt if src == "en" else src
    cache = {} if cache is None else cache
    if lang not in cache:
        cache[lang] = gather(lang, log)
    train_entries, held_entries, aligned, per_package = cache[lang]
    if ("prose", lang) not in cache:
        cache[("prose", lang)] = prose_sources(lang, log=log)
    prose = [(name, oriented(texts, src)) for name, texts in cache[("prose", lang)]]
    dictionary = []
    pkg = DICTIONARY_PACKAGES.get((src, tgt))
    if pkg:
        P.check_packages([pkg])
        stem = pkg[len("dict-"):]
        index, body = os.path.join(DICT_ROOT, stem + ".index"), os.path.join(DICT_ROOT, stem + ".dict.dz")
        if package_owners([index]).get(index) == pkg:
            dictionary = read_dictionary(index, body)
    catalogue = oriented(train_entries, src)
    base, _ = merge_sources(catalogue, oriented(aligned, src), [], 0)
    kinds = {}
    pairs, counts = merge_sources(catalogue, oriented(aligned, src), dictionary,
                                  int(DICTIONARY_SHARE * len(base)), prose, kinds)
    if pair in bible.BIBLES:  # verse pairs after the other sources, the held-out books left out
        counts["bible"] = 0
        for s, t in bible.bible_pairs(pair, log):
            if s not in pairs and usable(s) and usable(t) and s != t:
                pairs[s] = t
                kinds[s] = "bible"
                counts["bible"] += 1
    # everyday and narrative text after everything the models read before, so that no earlier pair
    # changes; free translations are filtered first
    if ("everyday", lang) not in cache:
        cache[("everyday", lang)] = everyday_sources(lang, log)
    everyday = cache[("everyday", lang)]
    dropped = {}
    for kind in ("games", "manuals", "examples"):
        entries = everyday.get(kind, ([], [], {}))[0]
        drops = {}
        kept = F.filtered(entries, drops)
        dropped[kind] = drops
        counts[kind] = 0
        for s, t in oriented(kept, src):
            if s not in pairs and usable(s) and usable(t) and s != t:
                pairs[s] = t
                kinds[s] = kind
                counts[kind] += 1
    synthetic = []
    if pair == "en-es":
        if ("everyday", "de") not in cache:
            cache[("everyday", "de")] = everyday_sources("de", log)
        if ("prose", "de") not in cache:
            cache[("prose", "de")] = prose_sources("de", log=log)
        english = synthetic_english(pairs, cache[("everyday", "de")], cache[("prose", "de")], log)
        if english and Y.available():
            made = Y.synthetic_pairs(english, os.path.join(directory, "synthetic-en-es.json"), log=log)
            drops = {}
            synthetic = [(s, t) for s, t in F.filtered(made, drops) if usable(s) and usable(t) and s != t]
            dropped["synthetic"] = drops
        elif english:
            log("corpus: %s is not installed: no synthetic pairs" % Y.PEER[0])
        counts["synthetic"] = len(synthetic)
    splits = split_sources(pairs)
    splits = (splits[0] + synthetic,) + splits[1:]
    for s, t in synthetic:
        kinds[s] = "synthetic"
    held = held_out_pairs(oriented(held_entries, src), set(pairs))
    seen = set(pairs) | {s for s, t in synthetic}
    narrative = held_out_pairs(oriented(everyday.get("games", ([], [], {}))[1], src), seen)
    everyday_held = held_out_pairs(oriented(everyday.get("manuals", ([], [], {}))[1]
                                            + everyday.get("examples", ([], [], {}))[1], src), seen)
    out = os.path.join(directory, pair)
    os.makedirs(out, exist_ok=True)
    for name, split in zip(("train", "dev", "test", "heldout", "heldout-narrative", "heldout-everyday"),
                           splits + (held, narrative, everyday_held)):
        write_pair_split(out, name, split, src, tgt)
    # where each pair of a split came from, a kind per line: the evaluation tells the sources apart
    for name, split in zip(("train", "dev", "test"), splits):
        with open(os.path.join(out, name + ".kinds"), "w", encoding="utf-8") as f:
            f.writelines(kinds[s] + "\n" for s, t in split)
    # per package: the pairs of the corpus (or of the held-out set) whose text that package gave
    held_map = dict(held)
    package_counts = {}
    for p, entries in sorted(per_package.items()):
        kept = held_map if p in HELD_OUT_PACKAGES else pairs
        package_counts[p] = len({s for s, t in oriented(entries, src) if kept.get(s) == t})
    if pkg:
        package_counts[pkg] = counts["dictionary"]
    for name, _ in prose:
        package_counts[name] = counts[name]
    if "bible" in counts:
        for p, _ in bible.MODULES.values():
            package_counts[p] = counts["bible"]
    for kind in ("games", "manuals", "examples"):
        for p, entries in sorted(everyday.get(kind, ([], [], {}))[2].items()):
            if kind == "examples":  # the same dictionaries' headwords count apart
                p += " (examples)"
            if p in G.HELD_OUT_GAME_PACKAGES:
                kept = dict(narrative)
                package_counts[p] = len({s for s, t in oriented(entries, src) if kept.get(s) == t})
            else:
                package_counts[p] = len({s for s, t in oriented(entries, src) if pairs.get(s) == t})
    with open(os.path.join(out, "sources.json"), "w", encoding="utf-8") as f:
        json.dump({"pairs": len(pairs), "by_source": counts, "by_package": package_counts,
                   "dropped_by_filter": dropped, "synthetic": {"train_only": len(synthetic), "translator": " ".join(Y.PEER)}
                   if pair == "en-es" else {},
                   "splits": {n: len(s) for n, s in zip(("train", "dev", "test", "heldout", "heldout-narrative",
                                                         "heldout-everyday"),
                                                        splits + (held, narrative, everyday_held))}},
                  f, indent=1, sort_keys=True)
        f.write("\n")
    log("corpus: %s %d pairs (catalogues %d, help %d, dictionary %d; train %d, dev %d, test %d; held out %d)"
        % ((pair, len(pairs), counts["catalogues"], counts["help"], counts["dictionary"])
           + tuple(len(s) for s in splits) + (len(held),)))
    for name, _ in prose:
        log("corpus: %s %s %d pairs" % (pair, name, counts[name]))
    for kind in ("games", "manuals", "examples", "synthetic"):
        if kind in counts:
            log("corpus: %s %s %d pairs (dropped by filter: %s)" % (pair, kind, counts[kind], dropped.get(kind, {})))
    log("corpus: %s held out: narrative %d, everyday %d" % (pair, len(narrative), len(everyday_held)))
    return splits + (held,)
