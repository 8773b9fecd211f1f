"""Game dialogue and help from the games' gettext catalogues: the strategy game's data and campaigns
(their own locale tree), the role-playing game's dialogues and the real-time strategy game's texts."""

import glob
import os
import re

GAME_LOCALE_ROOTS = {
    # the campaigns install their catalogues in the game's own tree, not under /usr/share/locale
    "wesnoth": "/usr/share/games/wesnoth/1.16/locale",
    "system": "/usr/share/locale",
}
WESNOTH_PACKAGES = ["wesnoth-1.16-data"] + ["wesnoth-1.16-" + c for c in (
    "did", "dm", "dw", "ei", "l", "low", "nr", "sof", "sota", "sotbe", "thot", "trow", "ttb", "utbs")]
# (the third game's common data holds no German or Spanish catalogue: not read)
GAME_PACKAGES = WESNOTH_PACKAGES + ["freedroidrpg-data", "warzone2100-data"]
# one whole campaign never trained on: the held-out narrative set
HELD_OUT_GAME_PACKAGES = ["wesnoth-1.16-sof"]

# game markup that is no text: variables ($unit.name), tags, image references, colour codes
_MARKUP = re.compile(r"\$[A-Za-z_{]|<[^>]*>|&[^ ]*=|\[/?[a-z_]+\]|#[0-9a-fA-F]{6}\b|@|\|\|")


def catalogue_paths(lang, roots=GAME_LOCALE_ROOTS):
    """The .mo files a language has under the game locale roots (the territory variants of the
    language, de_DE and es_ES, too: one game names its folders so)."""
    out = []
    for root in roots.values():
        for folder in [lang] + sorted(glob.glob(os.path.join(root, lang + "_*"))):
            out += sorted(glob.glob(os.path.join(root, os.path.basename(folder), "LC_MESSAGES", "*.mo")))
    return sorted(set(out))


def plain(text):
    """A game string with white space collapsed; None where it holds markup that the translation
    may render differently."""
    text = " ".join(text.split())
    if not text or _MARKUP.search(text):
        return None
    return text


def game_entries(lang, read, owners_of, refused, log=print, roots=GAME_LOCALE_ROOTS):
    """(training entries, held-out entries, entries per package) of the game catalogues of one
    language, each entry (English, translation). read(path) gives a catalogue's entries or None;
    owners_of maps paths to packages; a catalogue a refused package owns is skipped and logged."""
    paths = catalogue_paths(lang, roots)
    owners = owners_of(paths)
    wanted, held = set(GAME_PACKAGES), set(HELD_OUT_GAME_PACKAGES)
    train, held_out, per_package = [], [], {}
    for path in paths:
        pkg = owners.get(path)
        if pkg and refused(pkg):
            log("corpus: skipped %s (its package %s is never read)" % (path, pkg))
            continue
        if pkg not in wanted:
            continue
        entries = read(path)
        if entries is None:
            log("corpus: skipped catalogue %s (unreadable)" % path)
            continue
        kept = []
        for en, tr in entries:
            en, tr = plain(en), plain(tr)
            if en and tr:
                kept.append((en, tr))
        (held_out if pkg in held else train).extend(kept)
        per_package.setdefault(pkg, []).extend(kept)
    return train, held_out, per_package
