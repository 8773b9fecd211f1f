"""The model pipeline's PyTorch module computing the loss and gradients that gradients_bench times.

Usage: gradients_torch.py MODEL_DIR SENTENCES REPEATS. On one thread, the summed, label-smoothed
cross-entropy of the first SENTENCES reference pairs (source ids, greedy float translation) as one
padded batch, forward and backward, REPEATS times after one warm-up. Prints "seconds loss": the
median seconds of one forward and backward step, and the loss.
"""

import json
import statistics
import sys
import time

import torch
import torch.nn.functional as F

from qnmodels import export
from qnmodels.model import FloatOps

SMOOTHING = 0.1


def padded(seqs):
    ids = torch.zeros(len(seqs), max(len(s) for s in seqs), dtype=torch.long)
    mask = torch.zeros(ids.shape)
    for i, s in enumerate(seqs):
        ids[i, : len(s)] = torch.tensor(s, dtype=torch.long)
        mask[i, : len(s)] = 1.0
    return ids, mask


def main():
    model_dir, count, repeats = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    torch.set_num_threads(1)
    with open(model_dir + "/reference.json") as f:
        sentences = json.load(f)["sentences"][:count]
    _, net = export.load_npz_model(model_dir + "/model.npz")
    net.dropout = 0.0
    net.train()
    ops = FloatOps(net.p)
    src, src_mask = padded([s["source_ids"] for s in sentences])
    tgt, tgt_mask = padded([s["float32"]["beam1"]["ids"] for s in sentences])
    tgt_in = torch.cat([torch.zeros_like(tgt[:, :1]), tgt[:, :-1]], dim=1)

    def step():
        net.zero_grad()
        logits = net.decode_train(ops, net.encode(ops, src, src_mask), src_mask, tgt_in)
        per_word = F.cross_entropy(logits.reshape(-1, logits.shape[-1]), tgt.reshape(-1), reduction="none",
                                   label_smoothing=SMOOTHING)
        loss = (per_word * tgt_mask.reshape(-1)).sum()
        loss.backward()
        return loss.item()

    loss = step()
    runs = []
    for _ in range(repeats):
        start = time.perf_counter()
        step()
        runs.append(time.perf_counter() - start)
    print(statistics.median(runs), loss)


if __name__ == "__main__":
    main()
