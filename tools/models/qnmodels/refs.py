"""Reference outputs of the PyTorch forward pass, float and emulated 8-bit, and the chrF figures."""

import multiprocessing

import numpy as np
import torch

from . import chrf
from . import search
from . import shortlist

LONG = (
    "When the program starts for the first time it creates a configuration folder in your home directory, "
    "reads the list of installed models, checks whether a newer version of each model is available from "
    "the repositories that you added, and then opens the main window with two text boxes, one for the text "
    "that you type and one for the translation into the language you chose."
)

SENTENCES = [
    "Open the file",
    "Save changes before closing?",
    "The connection to the server was lost.",
    "Could not find the requested package.",
    "Do you want to delete this folder permanently?",
    "Show hidden files",
    "Enter your password to continue.",
    "The download has finished.",
    "Select a language for the user interface.",
    "No such file or directory",
    "Print the current page",
    "Check for updates automatically",
    "Permission denied",
    "The archive is damaged and cannot be opened.",
    "Copy the selected text to the clipboard.",
    "Restart the computer to apply the changes.",
    "Invalid user name or password",
    "Close all windows",
    "The disk is almost full.",
    "Error: 3 files could not be copied.",
    "Press Ctrl+S to save the document.",
    "Translate as you type",
    "Help",
    LONG,
    "Version 2.4.1 was released on 12 March 2023 with 350 fixes.",
    "1234567890",
    "?!... ---",
    "Привет, мир",
    "日本語のテキスト",
    "Καλημέρα κόσμε",
]

SETTINGS = {
    "beam-size": [1, 4],
    "normalize": 1.0,
    "word-penalty": 0.0,
    "max-length-factor": 3.0,
    "allow-unk": False,
    "n-best": False,
    "alignment": "",
    "shortlist": {
        "file": "lex.s2t.bin",
        "entries": "float32_shortlist and int8_shortlist (float32 and int8: the whole vocabulary)",
        "shared-vocabulary": True,
        "of": "the sentence's source ids (in batches: the batch's)",
    },
    "batching": "sentences: each decoded alone; batches: the sentences in input order, 8 to a batch, "
                "padded with the end-of-sentence id to the batch's longest source (the length limit's width)",
    "source": "piece ids of the vocabulary followed by the end-of-sentence id 0",
}

BATCH_SIZE = 8
BATCH_BEAM = 4

# The shifted 8-bit product of each kernel level, as the emulation's variants.
KERNEL_VARIANTS = {
    "SSE2": "none: the level has no shifted 8-bit product",
    "SSSE3": "saturating",
    "AVX2": "saturating",
    "AVX512BW": "saturating",
    "AVX512VNNI": "exact_sums",
}

VARIANTS = (("saturating", "float_greedy_step_log_probs"), ("exact_sums", "float_greedy_step_log_probs_exact_sums"))


def _strip_eos(words, eos=0):
    return words[:-1] if words[-1:] == [eos] else words


def _result(net, ops, src, beam, shortlist=None, pad_to=None):
    words, score, norm = search.beam_search(
        net, ops, src, beam, SETTINGS["normalize"], SETTINGS["word-penalty"], SETTINGS["max-length-factor"],
        SETTINGS["allow-unk"], shortlist=shortlist, pad_to=pad_to)
    return {"ids": words, "path_score": score, "normalized_score": norm}


def _decode(net, ops, vocab, src, shortlist=None, exact_ops=None):
    """The searches of each beam size; with exact_ops (8 bits) also their searches with exact sums,
    as "beam<N>_exact_sums": beam search magnifies the two arithmetics' small step differences into
    different outputs, so each kernel level is held to the searches of its own arithmetic."""
    out = {}
    for suffix, o in (("", ops), ("_exact_sums", exact_ops)):
        if o is None:
            continue
        for beam in SETTINGS["beam-size"]:
            r = _result(net, o, src, beam, shortlist)
            r["text"] = vocab.decode([_strip_eos(r["ids"])])[0]
            out["beam%d%s" % (beam, suffix)] = {k: r[k] for k in ("ids", "text", "path_score", "normalized_score")}
    out["greedy_step_log_probs"] = search.teacher_forced(net, ops, src, out["beam1"]["ids"], shortlist)
    return out


def _step_diff(a, b):
    d = np.abs(np.asarray(a, dtype=np.float64) - np.asarray(b, dtype=np.float64))
    return {"mean": float(d.mean()), "max": float(d.max())}


def _add_int8_comparison(net, q, f, int8_variants, src, shortlist, spreads):
    """The 8-bit log-probabilities of the float greedy output, per kernel variant, and their step
    differences from the float ones."""
    q["float_step_diff"] = {}
    for (variant, key), ops in zip(VARIANTS, int8_variants):
        q[key] = search.teacher_forced(net, ops, src, f["beam1"]["ids"], shortlist)
        q["float_step_diff"][variant] = _step_diff(q[key], f["greedy_step_log_probs"])
        spreads.setdefault(variant, []).extend(abs(a - b) for a, b in zip(q[key], f["greedy_step_log_probs"]))


def _spread(diffs):
    return {"max_abs_diff": float(np.max(diffs)), "mean_abs_diff": float(np.mean(diffs)), "steps": len(diffs)}


def references(net, float_ops, int8_ops, int8_exact_ops, vocab, groups, first_num, sentences=SENTENCES, log=print):
    """The sentence and batch entries of reference.json and the float/8-bit spreads.

    Per sentence: source ids, float and 8-bit decodings over the whole vocabulary and over the
    sentence's shortlist (groups, first_num: the binary shortlist's table), and the 8-bit
    log-probabilities of the float greedy output with saturating and with exact integer sums, so that
    the two precisions compare step by step; the 8-bit searches with both. Per batch of BATCH_SIZE
    sentences: the beam-4 results of each member decoded as part of the batch, at its width and with
    its own shortlist, and the size of the batch's shared list.
    """
    src_ids = [ids + [vocab.eos] for ids in vocab.encode(sentences)]
    size = len(vocab)
    entries = []
    spreads, spreads_short = {}, {}
    for text, src in zip(sentences, src_ids):
        lex = shortlist.generate(groups, first_num, size, src)
        f = _decode(net, float_ops, vocab, src)
        q = _decode(net, int8_ops, vocab, src, exact_ops=int8_exact_ops)
        _add_int8_comparison(net, q, f, (int8_ops, int8_exact_ops), src, None, spreads)
        fs = _decode(net, float_ops, vocab, src, lex)
        qs = _decode(net, int8_ops, vocab, src, lex, exact_ops=int8_exact_ops)
        _add_int8_comparison(net, qs, fs, (int8_ops, int8_exact_ops), src, lex, spreads_short)
        entries.append({"text": text, "source_ids": src, "shortlist_size": len(lex), "float32": f, "int8": q,
                        "float32_shortlist": fs, "int8_shortlist": qs})
    log("refs: %d sentences" % len(entries))
    batches = []
    for first in range(0, len(src_ids), BATCH_SIZE):
        members = list(range(first, min(first + BATCH_SIZE, len(src_ids))))
        width = max(len(src_ids[i]) for i in members)
        # The batch shares one product over the union of its sentences' lists; each sentence
        # chooses among its own.
        own = [shortlist.generate(groups, first_num, size, src_ids[i]) for i in members]
        union = shortlist.batch_union(own, first_num, size)
        outputs = []
        for i, lex in zip(members, own):
            src = src_ids[i]
            outputs.append({
                "float32": _result(net, float_ops, src, BATCH_BEAM, None, width),
                "int8": _result(net, int8_ops, src, BATCH_BEAM, None, width),
                "float32_shortlist": _result(net, float_ops, src, BATCH_BEAM, lex, width),
                "int8_shortlist": _result(net, int8_ops, src, BATCH_BEAM, lex, width),
                "int8_exact_sums": _result(net, int8_exact_ops, src, BATCH_BEAM, None, width),
                "int8_shortlist_exact_sums": _result(net, int8_exact_ops, src, BATCH_BEAM, lex, width),
            })
        batches.append({"sentences": members, "width": width, "shortlist_size": len(union), "outputs": outputs})
    log("refs: %d batches" % len(batches))
    spread = {v: _spread(d) for v, d in spreads.items()}
    spread.update({"shortlist_" + v: _spread(d) for v, d in spreads_short.items()})
    batched = {"batch-size": BATCH_SIZE, "beam-size": BATCH_BEAM, "batches": batches}
    return entries, batched, spread


_SHARED = {}


def _decode_one(args):
    ids, beam, with_shortlist = args
    torch.set_num_threads(1)
    net, ops, eos = _SHARED["net"], _SHARED["ops"], _SHARED["eos"]
    src = ids + [eos]
    lex = shortlist.generate(_SHARED["groups"], _SHARED["first_num"], _SHARED["size"], src) if with_shortlist else None
    words, _, _ = search.beam_search(net, ops, src, beam, SETTINGS["normalize"], SETTINGS["word-penalty"],
                                     SETTINGS["max-length-factor"], shortlist=lex)
    return _strip_eos(words, eos)


def translate_all(net, ops, vocab, sources, beam, groups=None, first_num=0, processes=2):
    """Decodes every sentence alone (with its own shortlist when groups are given), spread over forked
    worker processes of one thread each (results in input order)."""
    _SHARED.update(net=net, ops=ops, eos=vocab.eos, groups=groups, first_num=first_num, size=len(vocab))
    jobs = [(ids, beam, groups is not None) for ids in vocab.encode(sources)]
    with multiprocessing.get_context("fork").Pool(processes) as pool:
        out = pool.map(_decode_one, jobs, chunksize=4)
    return vocab.decode(out)


# (label, precision, beam size, shortlisted): the shipped configuration is int8 beam 4 with the shortlist.
CHRF_RUNS = [("float32_beam1", "float32", 1, False), ("float32_beam4", "float32", 4, False),
             ("int8_beam1", "int8", 1, False), ("int8_beam4", "int8", 4, False),
             ("float32_beam4_shortlist", "float32", 4, True), ("int8_beam4_shortlist", "int8", 4, True)]


def chrf_figures(net, float_ops, int8_ops, vocab, test_pairs, groups, first_num, log=print, processes=2):
    """Test-split chrF of each decoding setting, beside the floor of copying the English unchanged."""
    sources = [en for en, de in test_pairs]
    refs = [de for en, de in test_pairs]
    floor = round(chrf.corpus_chrf(sources, refs), 2)
    figures = {"copy_source": floor}
    ops_of = {"float32": float_ops, "int8": int8_ops}
    for label, precision, beam, with_shortlist in CHRF_RUNS:
        hyps = translate_all(net, ops_of[precision], vocab, sources, beam, groups if with_shortlist else None,
                             first_num, processes)
        figures[label] = round(chrf.corpus_chrf(hyps, refs), 2)
        log("eval: chrF %s = %.2f (copying the source: %.2f)" % (label, figures[label], floor))
    figures["test_sentences"] = len(test_pairs)
    return figures
