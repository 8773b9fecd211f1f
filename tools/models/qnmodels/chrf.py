"""chrF: character n-gram F-score (n = 1..6, beta = 2), corpus level, whitespace removed."""

from collections import Counter


def _ngrams(text, n):
    s = "".join(text.split())
    return Counter(s[i : i + n] for i in range(len(s) - n + 1))


def statistics(hyp, ref, max_n=6):
    """Per order n: (matches, hypothesis n-grams, reference n-grams)."""
    out = []
    for n in range(1, max_n + 1):
        h, r = _ngrams(hyp, n), _ngrams(ref, n)
        out.append((sum((h & r).values()), sum(h.values()), sum(r.values())))
    return out


def corpus_chrf(hyps, refs, max_n=6, beta=2.0):
    """chrF in 0..100 from statistics summed over the corpus; orders without n-grams are left out."""
    total = [[0, 0, 0] for _ in range(max_n)]
    for hyp, ref in zip(hyps, refs):
        for acc, st in zip(total, statistics(hyp, ref, max_n)):
            for i in range(3):
                acc[i] += st[i]
    precisions = [m / h for m, h, r in total if h > 0]
    recalls = [m / r for m, h, r in total if r > 0]
    if not precisions or not recalls:
        return 0.0
    p = sum(precisions) / len(precisions)
    r = sum(recalls) / len(recalls)
    if p + r == 0:
        return 0.0
    b2 = beta * beta
    return 100.0 * (1 + b2) * p * r / (b2 * p + r)
