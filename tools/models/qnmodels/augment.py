"""Training pairs that teach copying. Where a pair's two sides share numbers or verbatim tokens
(names, identifiers, paths), copies of the pair get other numbers and tokens in their place, the same
on both sides, so that the model learns to carry them over rather than to recall the few it saw."""

import random
import re

from .evaluation import is_verbatim_like, tokens

_DIGITS = re.compile(r"[0-9]+")
_LOWER = "abcdefghijklmnopqrstuvwxyz"
_UPPER = _LOWER.upper()


def shared_numbers(source, target):
    """The digit groups found on both sides, in order of first appearance in the source."""
    theirs = set(_DIGITS.findall(target))
    return list(dict.fromkeys(g for g in _DIGITS.findall(source) if g in theirs))


def shared_tokens(source, target):
    """The verbatim-like tokens without digits found on both sides (digits are renumbered apart)."""
    theirs = set(tokens(target))
    return list(dict.fromkeys(t for t in tokens(source)
                              if t in theirs and is_verbatim_like(t) and not _DIGITS.search(t)))


def _new_number(rng, old, repeated_digits=0.0):
    """Another digit group of about the same length (a leading zero only where the old one had it);
    with the chance repeated_digits, one of two digits or more holds a run of one digit ("1993",
    "2000"), which the models drop or lengthen more than other digits: each digit is a piece."""
    length = max(1, len(old) + rng.choice((-1, 0, 0, 1)))
    first = rng.choice("0123456789" if old.startswith("0") or length == 1 else "123456789")
    digits = [first] + [rng.choice("0123456789") for _ in range(length - 1)]
    if repeated_digits > 0 and length >= 2 and rng.random() < repeated_digits:
        run = rng.randint(2, min(4, length))
        at = rng.randint(0, length - run)
        digits[at : at + run] = rng.choice("0123456789" if at > 0 else first) * run
    new = "".join(digits)
    return new if new != old else new + rng.choice("0123456789")


def _new_token(rng, old, pool):
    """A token of another pair (half the time), or old with every letter changed and its case kept."""
    if pool and rng.random() < 0.5:
        new = rng.choice(pool)
        if new != old:
            return new
    out = [rng.choice(_UPPER if c in _UPPER else _LOWER) if c.isascii() and c.isalpha() else c for c in old]
    return "".join(out)


def _replace(text, mapping, numbers):
    if not mapping:
        return text
    if numbers:  # whole digit groups only: 12 inside 123 stays
        return _DIGITS.sub(lambda m: mapping.get(m.group(0), m.group(0)), text)
    pattern = re.compile("|".join(r"(?<!\w)%s(?!\w)" % re.escape(t) for t in sorted(mapping, key=len, reverse=True)))
    return pattern.sub(lambda m: mapping[m.group(0)], text)


def copy_pairs(pairs, copies, seed, repeated_digits=0.0):
    """copies new pairs for each (source, target) pair whose sides share numbers or verbatim tokens,
    each with every shared one replaced alike on both sides; deterministic for a seed."""
    if copies <= 0:
        return []
    rng = random.Random(seed)
    candidates = [(s, t, shared_numbers(s, t), shared_tokens(s, t)) for s, t in pairs]
    candidates = [c for c in candidates if c[2] or c[3]]
    pool = sorted({tok for _, _, _, toks in candidates for tok in toks})
    out = []
    for s, t, numbers, toks in candidates:
        for _ in range(copies):
            num_map = {}
            for g in numbers:
                new = _new_number(rng, g, repeated_digits)
                while new in num_map.values():
                    new = _new_number(rng, new, repeated_digits)
                num_map[g] = new
            tok_map = {tok: _new_token(rng, tok, pool) for tok in toks}
            tok_map = {k: v for k, v in tok_map.items() if v != k}
            ns, nt = _replace(s, tok_map, False), _replace(t, tok_map, False)
            ns, nt = _replace(ns, num_map, True), _replace(nt, num_map, True)
            if ns != s and ns != nt:
                out.append((ns, nt))
    return out
