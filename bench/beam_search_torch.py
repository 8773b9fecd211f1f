"""The model pipeline's PyTorch module decoding the same inputs as beam_search_bench, on one thread.

Usage: beam_search_torch.py MODEL_DIR BEAM COUNT. Prints "tokens seconds peak_kb": output tokens
(end of sentence included) of the first COUNT reference sentences, decoding time, peak resident
memory of this process. The module decodes one sentence at a time.
"""

import json
import resource
import sys
import time

import torch

from qnmodels import export, search
from qnmodels.model import FloatOps


def main():
    model_dir, beam, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    torch.set_num_threads(1)
    with open(model_dir + "/reference.json") as f:
        ref = json.load(f)
    settings = ref["settings"]
    _, net = export.load_npz_model(model_dir + "/model.npz")
    ops = FloatOps(net.p)
    sources = [s["source_ids"] for s in ref["sentences"][:count]]
    tokens = 0
    start = time.perf_counter()
    for src in sources:
        words, _, _ = search.beam_search(net, ops, src, beam, settings["normalize"], settings["word-penalty"],
                                         settings["max-length-factor"], settings["allow-unk"])
        tokens += len(words)
    seconds = time.perf_counter() - start
    print(tokens, seconds, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)


if __name__ == "__main__":
    main()
