"""Filters against free translations, for the sources whose translators wrote prose rather than
interface strings (game dialogue, manuals, dictionary examples): a side far longer than the other,
numbers that differ, names of the English side that the translation lacks."""

import re

_NUMBER = re.compile(r"[0-9]+")
# a capitalised word inside a sentence (not after . ! ? : or a quote): a name, most of the time
_NAME = re.compile(r"(?<![.!?:\"“„«¿¡] )(?<!^)\b[A-Z][a-z]{2,}\b")
# capitalised words that translations render differently, not names
_NOT_NAMES = frozenset(
    "Monday Tuesday Wednesday Thursday Friday Saturday Sunday January February March April May June July August "
    "September October November December English German Spanish French Italian Dutch Portuguese Russian Chinese "
    "Japanese Europe European America American Christmas Easter God Lord The This That These Those There Then "
    "What When Where Which Who Why How Yes You Your Please Mr Mrs Ms Dr Sir".split())

FILTERS = ("length ratio", "numbers", "names")
MAX_RATIO = 2.0
# a constant in the ratio keeps short texts (a word against three) from counting as free
RATIO_SLACK = 15


def numbers(text):
    return sorted(_NUMBER.findall(text))


_WORD = re.compile(r"\b[a-z]{3,}\b")


def lower_words(texts):
    """The words the texts write in lower case: a capitalised word among them is no name (a menu's
    "Layer", a people's "Elves" written "elves" elsewhere)."""
    return {w for t in texts for w in _WORD.findall(t)}


def names(english, common=frozenset()):
    return [w for w in _NAME.findall(english) if w not in _NOT_NAMES and w.lower() not in common]


def failed_filter(english, translation, common=frozenset()):
    """The first filter the pair fails, or None. common: words the English text writes in lower case."""
    a, b = len(english), len(translation)
    if (max(a, b) + RATIO_SLACK) > MAX_RATIO * (min(a, b) + RATIO_SLACK):
        return "length ratio"
    if numbers(english) != numbers(translation):
        return "numbers"
    found = names(english, common)
    if found and not any(n in translation for n in found):
        return "names"
    return None


def filtered(entries, dropped=None, common=None):
    """The entries (English, translation) that pass every filter; dropped (a dict) counts the others
    per filter. common: words written in lower case (default: those of the entries' English side)."""
    common = lower_words(en for en, _ in entries) if common is None else common
    out = []
    for en, tr in entries:
        why = failed_filter(en, tr, common)
        if why is None:
            out.append((en, tr))
        elif dropped is not None:
            dropped[why] = dropped.get(why, 0) + 1
    return out
