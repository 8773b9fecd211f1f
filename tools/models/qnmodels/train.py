"""Seeded, deterministic training on the CPU."""

import math
import random
import time

import torch
import torch.nn.functional as F

from . import model as M


def make_batches(pairs, max_tokens, seed):
    """Groups (src ids, tgt ids) by length into batches of about max_tokens target tokens, shuffled."""
    order = sorted(range(len(pairs)), key=lambda i: (len(pairs[i][1]), len(pairs[i][0]), i))
    batches, cur, longest = [], [], 0
    for i in order:
        longest_new = max(longest, len(pairs[i][1]), len(pairs[i][0]))
        if cur and longest_new * (len(cur) + 1) > max_tokens:
            batches.append(cur)
            cur, longest_new = [], max(len(pairs[i][1]), len(pairs[i][0]))
        cur.append(i)
        longest = longest_new
    if cur:
        batches.append(cur)
    random.Random(seed).shuffle(batches)
    return batches


def pad(seqs):
    t = max(len(s) for s in seqs)
    ids = torch.zeros(len(seqs), t, dtype=torch.long)
    mask = torch.zeros(len(seqs), t)
    for i, s in enumerate(seqs):
        ids[i, : len(s)] = torch.tensor(s, dtype=torch.long)
        mask[i, : len(s)] = 1.0
    return ids, mask


def batch_loss(net, ops, pairs, idx, smoothing):
    src, src_mask = pad([pairs[i][0] for i in idx])
    tgt, tgt_mask = pad([pairs[i][1] for i in idx])
    tgt_in = torch.cat([torch.zeros_like(tgt[:, :1]), tgt[:, :-1]], dim=1)
    context = net.encode(ops, src, src_mask)
    logits = net.decode_train(ops, context, src_mask, tgt_in)
    loss = F.cross_entropy(logits.reshape(-1, logits.shape[-1]), tgt.reshape(-1), reduction="none",
                           label_smoothing=smoothing)
    loss = (loss * tgt_mask.reshape(-1)).sum()
    return loss, tgt_mask.sum()


def train(net, pairs, dev_pairs, epochs, max_tokens, lr, warmup, seed, log=print, time_limit=None,
          smoothing=0.1, threads=8):
    """Adam with warm-up and inverse square-root decay; returns the number of updates made."""
    torch.manual_seed(seed)
    torch.set_num_threads(threads)
    torch.use_deterministic_algorithms(True)
    ops = M.FloatOps(net.p)
    opt = torch.optim.Adam(net.parameters(), lr=lr, betas=(0.9, 0.98), eps=1e-9)
    step = 0
    start = time.time()
    for epoch in range(epochs):
        net.train()
        total, words = 0.0, 0.0
        for idx in make_batches(pairs, max_tokens, seed + epoch):
            step += 1
            rate = lr * min(step / warmup, math.sqrt(warmup / step))
            for g in opt.param_groups:
                g["lr"] = rate
            loss, n = batch_loss(net, ops, pairs, idx, smoothing)
            opt.zero_grad()
            (loss / n).backward()
            torch.nn.utils.clip_grad_norm_(net.parameters(), 1.0)
            opt.step()
            total += float(loss)
            words += float(n)
        net.eval()
        with torch.no_grad():
            dev_loss, dev_words = 0.0, 0.0
            for idx in make_batches(dev_pairs, max_tokens, 0):
                loss, n = batch_loss(net, ops, dev_pairs, idx, 0.0)
                dev_loss += float(loss)
                dev_words += float(n)
        log("train: epoch %d updates %d train-ce %.3f dev-ce %.3f (%.0f s)"
            % (epoch + 1, step, total / words, dev_loss / dev_words, time.time() - start))
        if time_limit and time.time() - start > time_limit * (epoch + 2) / (epoch + 1):
            log("train: time limit reached")
            break
    return step
