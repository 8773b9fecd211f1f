"""Held-out prose: whole manual pages, dictionary entries by hash and Bible books that the corpus never trains on, as a test set beside the held-out catalogues."""

from . import corpus as C, prose as P


def _bible(pair, log=lambda m: None):
    """The held-out Bible books' verses of a pair as (source, reference) pairs."""
    from .bible import bible_heldout

    sources, references = bible_heldout(pair, log=log)
    return list(zip(sources, references))


def heldout_pairs(pair, seen=(), log=lambda m: None, bible=_bible, **where):
    """(source, reference) pairs of the held-out prose of a pair, through the corpus's filters, the
    first reference of a source kept. Sources in seen (a training split's, say) are left out: pages
    share paragraphs (a program's --help line), so a held-out page's may be trained on elsewhere.
    where: prose_sources's owners_of, trans_path, man_root."""
    seen = set(seen)
    src, tgt = C.PAIRS[pair]
    lang = tgt if src == "en" else src
    texts = [pair_ for _, pairs in C.prose_sources(lang, True, log, **where)
             for pair_ in C.oriented(pairs, src)]
    out = {}
    for s, t in P.split_long(texts, C.MAX_WORDS) + [tuple(p) for p in bible(pair)]:
        if s not in out and s not in seen and s != t and C.usable(s) and C.usable(t):
            out[s] = t
    return sorted(out.items())


def heldout_prose(pair, **kwargs):
    """The held-out prose of a pair as (sources, references), two lists of lines; keyword arguments
    as heldout_pairs's (seen: sources to leave out)."""
    pairs = heldout_pairs(pair, **kwargs)
    return [s for s, _ in pairs], [t for _, t in pairs]
