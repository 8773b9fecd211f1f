"""Reference outputs of the PyTorch forward pass, float and emulated 8-bit, and the chrF figures."""

import multiprocessing

import numpy as np
import torch

from . import chrf
from . import search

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
    "shortlist": False,
    "n-best": False,
    "alignment": "",
    "batching": "each sentence decoded alone",
    "source": "piece ids of the vocabulary followed by the end-of-sentence id 0",
}


def _decode(net, ops, vocab, src):
    out = {}
    for beam in SETTINGS["beam-size"]:
        words, score, norm = search.beam_search(
            net, ops, src, beam, SETTINGS["normalize"], SETTINGS["word-penalty"], SETTINGS["max-length-factor"],
            SETTINGS["allow-unk"])
        out["beam%d" % beam] = {"ids": words, "text": vocab.decode([words[:-1] if words[-1:] == [0] else words])[0],
                                "path_score": score, "normalized_score": norm}
    out["greedy_step_log_probs"] = search.teacher_forced(net, ops, src, out["beam1"]["ids"])
    return out


def references(net, float_ops, int8_ops, int8_exact_ops, vocab, sentences=SENTENCES):
    """One entry per sentence: source ids, float and 8-bit decodings, and the 8-bit log-probabilities
    of the float greedy output (so that the two references compare step by step), also with exact
    (unsaturated) integer sums as the VNNI kernels compute them."""
    src_ids = vocab.encode(sentences)
    entries = []
    spreads = []
    for text, ids in zip(sentences, src_ids):
        src = ids + [vocab.eos]
        f = _decode(net, float_ops, vocab, src)
        q = _decode(net, int8_ops, vocab, src)
        q["float_greedy_step_log_probs"] = search.teacher_forced(net, int8_ops, src, f["beam1"]["ids"])
        q["float_greedy_step_log_probs_exact_sums"] = search.teacher_forced(net, int8_exact_ops, src,
                                                                           f["beam1"]["ids"])
        spreads.extend(abs(a - b) for a, b in zip(f["greedy_step_log_probs"], q["float_greedy_step_log_probs"]))
        entries.append({"text": text, "source_ids": src, "float32": f, "int8": q})
    spread = {"max_abs_diff": float(np.max(spreads)), "mean_abs_diff": float(np.mean(spreads)),
              "steps": len(spreads)}
    return entries, spread


_SHARED = {}


def _decode_one(args):
    ids, beam = args
    torch.set_num_threads(1)
    net, ops, eos = _SHARED["net"], _SHARED["ops"], _SHARED["eos"]
    words, _, _ = search.beam_search(net, ops, ids + [eos], beam, SETTINGS["normalize"], SETTINGS["word-penalty"],
                                     SETTINGS["max-length-factor"])
    return words[:-1] if words[-1:] == [eos] else words


def translate_all(net, ops, vocab, sources, beam, processes=6):
    """Decodes every sentence alone, spread over forked worker processes (results in input order)."""
    _SHARED.update(net=net, ops=ops, eos=vocab.eos)
    jobs = [(ids, beam) for ids in vocab.encode(sources)]
    with multiprocessing.get_context("fork").Pool(processes) as pool:
        out = pool.map(_decode_one, jobs, chunksize=4)
    return vocab.decode(out)


def chrf_figures(net, float_ops, int8_ops, vocab, test_pairs, log=print):
    sources = [en for en, de in test_pairs]
    refs = [de for en, de in test_pairs]
    figures = {}
    for label, ops in (("float32", float_ops), ("int8", int8_ops)):
        for beam in (1, 4):
            hyps = translate_all(net, ops, vocab, sources, beam)
            figures["%s_beam%d" % (label, beam)] = round(chrf.corpus_chrf(hyps, refs), 2)
            log("eval: chrF %s beam %d = %.2f" % (label, beam, figures["%s_beam%d" % (label, beam)]))
    figures["test_sentences"] = len(test_pairs)
    return figures
