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


class _SmoothedCrossEntropy(torch.autograd.Function):
    """sum_i weight_i * F.cross_entropy(logits_i, target_i, label_smoothing=smoothing), in fewer passes
    over the [N, V] logits: the gradient is written once, softmax - (1 - s) * one-hot - s / V.

    With candidates ([N, K] piece ids, -1 where there is none) and alpha, each row also pays
    alpha * sum_c -log(1 - p_c) for its candidates c: the unlikelihood of pieces it should not repeat."""

    @staticmethod
    def forward(ctx, logits, target, weight, smoothing, candidates=None, alpha=0.0):
        logp = torch.log_softmax(logits, dim=-1)
        loss = logp.gather(1, target[:, None])[:, 0].mul_(-(1 - smoothing))
        loss.sub_(logp.mean(dim=1), alpha=smoothing)
        ul_weight = None
        if candidates is not None and alpha > 0:
            present = candidates >= 0
            p = logp.gather(1, candidates.clamp(min=0)).exp_().clamp_(max=1 - 1e-6)
            loss.add_((-torch.log1p(-p) * present).sum(dim=1), alpha=alpha)
            # d/dz_j of -log(1 - p_c) is p_c / (1 - p_c) * (onehot_c - p)_j
            ul_weight = (p / (1 - p)) * present * alpha
        ctx.save_for_backward(logp, target, weight, candidates if ul_weight is not None else None, ul_weight)
        ctx.smoothing = smoothing
        return (loss * weight).sum()

    @staticmethod
    def backward(ctx, grad):
        logp, target, weight, candidates, ul_weight = ctx.saved_tensors
        s = ctx.smoothing
        g = torch.exp(logp)
        if ul_weight is not None:
            g.mul_(1 - ul_weight.sum(dim=1, keepdim=True))
            g.scatter_add_(1, candidates.clamp(min=0), ul_weight)
        g.sub_(s / logp.shape[1])
        g.scatter_add_(1, target[:, None], torch.full((g.shape[0], 1), -(1 - s), dtype=g.dtype))
        g.mul_((weight * grad)[:, None])
        return g, None, None, None, None, None


# how many of the pieces before a position the unlikelihood term keeps the model from repeating
UNLIKELIHOOD_WINDOW = 4


def repeat_candidates(tgt, window=UNLIKELIHOOD_WINDOW):
    """[B, T, window] ids of the distinct pieces among the window before each position of tgt, other
    than the piece that position holds (-1 where there is none)."""
    b, t = tgt.shape
    out = torch.full((b, t, window), -1, dtype=tgt.dtype)
    for k in range(1, min(window, t - 1) + 1):
        prev = torch.full_like(tgt, -1)
        prev[:, k:] = tgt[:, :-k]
        keep = prev != tgt
        for j in range(k - 1):  # a piece nearer to the position stands for it already
            keep &= prev != out[:, :, j]
        out[:, :, k - 1] = torch.where(keep, prev, torch.full_like(prev, -1))
    return out


def phrase_candidates(tgt, follow):
    """[B, T, follow] ids of the pieces that followed earlier occurrences of the piece before each
    position of tgt, the latest first: writing one again repeats a phrase. Distinct, other than the
    piece the position holds (-1 where there is none)."""
    b, t = tgt.shape
    out = torch.full((b, t, follow), -1, dtype=tgt.dtype)
    if t < 3 or follow == 0:
        return out
    first, second = tgt[:, :-1], tgt[:, 1:]  # the pair starting at j: (tgt[j], tgt[j + 1])
    j = torch.arange(t - 1)
    later = j[None, :] > j[:, None]  # [j, j']: j' after j
    starts_alike = first[:, :, None] == first[:, None, :]
    same = starts_alike & (second[:, :, None] == second[:, None, :]) & later[None]
    # where the same pair comes next (t - 1: never): the pair at j is the latest before i while next >= i
    following = torch.where(same, j.expand_as(same), torch.full_like(same, t - 1, dtype=j.dtype)).min(dim=2).values
    # [b, i, j]: at position i + 1 the piece before (tgt[i]) started the pair at j < i, its latest
    # occurrence before i, and its second piece is not the position's own
    valid = (starts_alike & later.T[None] & (following[:, None, :] >= j[None, :, None])
             & (second[:, None, :] != second[:, :, None]))
    k = min(follow, t - 1)
    order, latest = torch.where(valid, j.expand_as(valid), torch.full_like(valid, -1, dtype=j.dtype)).topk(k, dim=2)
    found = second.gather(1, latest.reshape(b, -1)).reshape(latest.shape)
    out[:, 1:, :k] = torch.where(order >= 0, found, torch.full_like(found, -1))
    return out


def batch_candidates(tgt, follow=0):
    """The unlikelihood term's candidates per position: the window's pieces, then the phrase
    followers not among them ([B * T, UNLIKELIHOOD_WINDOW + follow], -1 where there is none)."""
    window = repeat_candidates(tgt)
    if follow == 0:
        return window.reshape(-1, UNLIKELIHOOD_WINDOW)
    phrase = phrase_candidates(tgt, follow)
    dup = (phrase[:, :, :, None] == window[:, :, None, :]).any(dim=3)
    phrase = torch.where(dup, torch.full_like(phrase, -1), phrase)
    return torch.cat([window, phrase], dim=2).reshape(-1, UNLIKELIHOOD_WINDOW + follow)


def batch_loss(net, ops, pairs, idx, smoothing, unlikelihood=0.0, follow=0):
    src, src_mask = pad([pairs[i][0] for i in idx])
    tgt, tgt_mask = pad([pairs[i][1] for i in idx])
    tgt_in = torch.cat([torch.zeros_like(tgt[:, :1]), tgt[:, :-1]], dim=1)
    context = net.encode(ops, src, src_mask)
    logits = net.decode_train(ops, context, src_mask, tgt_in)
    fused = net.training and net.fast_training
    candidates = batch_candidates(tgt, follow) if fused and unlikelihood > 0 else None
    logits, tgt, weight = logits.reshape(-1, logits.shape[-1]), tgt.reshape(-1), tgt_mask.reshape(-1)
    if fused:
        loss = _SmoothedCrossEntropy.apply(logits, tgt, weight, smoothing, candidates, unlikelihood)
    else:  # the dev figures as they always were
        loss = (F.cross_entropy(logits, tgt, reduction="none", label_smoothing=smoothing) * weight).sum()
    return loss, tgt_mask.sum()


def dev_cross_entropy(net, ops, dev_pairs, max_tokens):
    """Mean cross-entropy per target piece of the dev split (no smoothing, no dropout)."""
    net.eval()
    with torch.no_grad():
        dev_loss, dev_words = 0.0, 0.0
        for idx in make_batches(dev_pairs, max_tokens, 0):
            loss, n = batch_loss(net, ops, dev_pairs, idx, 0.0)
            dev_loss += float(loss)
            dev_words += float(n)
    net.train()
    return dev_loss / max(dev_words, 1.0)


def _snapshot(net):
    return {k: p.detach().clone() for k, p in net.p.items()}


def _load(net, state):
    with torch.no_grad():
        for k, v in state.items():
            net.p[k].copy_(v)


def has_bf16_products(cpuinfo="/proc/cpuinfo"):
    """Whether the processor multiplies bfloat16 itself (elsewhere the library emulates it, which
    gains nothing over float32)."""
    try:
        with open(cpuinfo, encoding="utf-8", errors="replace") as f:
            flags = next((line.split(":", 1)[1].split() for line in f if line.startswith("flags")), [])
    except OSError:
        return False
    return "avx512_bf16" in flags or "amx_bf16" in flags


def train(net, pairs, dev_pairs, epochs, max_tokens, lr, warmup, seed, log=print, time_limit=None,
          smoothing=0.1, threads=8, eval_every=0, patience=0, average=0, unlikelihood=0.0, phrase_followers=0,
          bf16=False, start_step=0, rewarm=0, cooldown=False):
    """Adam with warm-up and inverse square-root decay; returns a summary of the run.

    The dev cross-entropy is measured after every epoch, and every eval_every updates when that is set.
    unlikelihood weighs a term against repeating any of the last few target pieces, and with
    phrase_followers against as many pieces that followed earlier occurrences of the piece before.
    Training stops after epochs, after time_limit seconds, or once patience measurements in a row
    bring no improvement. bf16 runs the training's products in bfloat16 (TrainingOps); the dev
    measurements stay float32. The parameters left in net are the best on dev among the best measured
    state and the mean of the last `average` measured states.

    start_step: updates an earlier run made (a resumed run); the learning rate goes on from there,
    and with rewarm its first rewarm updates climb to it again (the earlier run's Adam moments are
    not kept). Epochs count within this run; update counts in the summary are the total.
    cooldown: the learning rate also falls linearly to zero over time_limit, so that the run ends
    on a settled state rather than wherever the noise of its last updates left it.
    """
    torch.manual_seed(seed)
    torch.set_num_threads(threads)
    torch.use_deterministic_algorithms(True)
    net.fast_training = True
    ops = M.TrainingOps(net.p, bf16)
    dev_ops = M.FloatOps(net.p)
    opt = torch.optim.Adam(net.parameters(), lr=lr, betas=(0.9, 0.98), eps=1e-9)
    step = start_step
    start = time.time()
    best, best_state, recent, stale = float("inf"), None, [], 0
    history = []
    stop = None

    def measure(epoch, total, words):
        nonlocal best, best_state, stale
        ce = dev_cross_entropy(net, dev_ops, dev_pairs, max_tokens)
        history.append({"updates": step, "dev_ce": round(ce, 4), "seconds": round(time.time() - start, 1)})
        log("train: epoch %d updates %d train-ce %.3f dev-ce %.3f (%.0f s)"
            % (epoch + 1, step, total / max(words, 1.0), ce, time.time() - start))
        if average:
            recent.append(_snapshot(net))
            del recent[:-average]
        if ce < best:
            best, best_state, stale = ce, _snapshot(net), 0
        else:
            stale += 1

    start_ce = None
    if start_step:
        # what the run started from, on this run's dev split: the figure a resumed run must beat
        start_ce = dev_cross_entropy(net, dev_ops, dev_pairs, max_tokens)
        log("train: resumed after %d updates, dev-ce %.3f" % (start_step, start_ce))
    for epoch in range(epochs):
        net.train()
        total, words = 0.0, 0.0
        for idx in make_batches(pairs, max_tokens, seed + start_step + epoch):
            step += 1
            rate = lr * min(step / warmup, math.sqrt(warmup / step))
            if rewarm and step - start_step < rewarm:
                rate *= (step - start_step) / rewarm
            if cooldown and time_limit:
                rate *= max(0.0, 1.0 - (time.time() - start) / time_limit)
            for g in opt.param_groups:
                g["lr"] = rate
            loss, n = batch_loss(net, ops, pairs, idx, smoothing, unlikelihood, phrase_followers)
            opt.zero_grad()
            (loss / n).backward()
            torch.nn.utils.clip_grad_norm_(net.parameters(), 1.0)
            opt.step()
            total += float(loss)
            words += float(n)
            if eval_every and step % eval_every == 0:
                measure(epoch, total, words)
                if patience and stale >= patience:
                    stop = "no dev improvement in %d measurements" % patience
                    break
            if time_limit and time.time() - start > time_limit:
                stop = "time limit reached"
                break
        if stop is None and not (eval_every and step % eval_every == 0):
            measure(epoch, total, words)
        if stop is None and not eval_every and time_limit and time.time() - start > time_limit * (epoch + 2) / (epoch + 1):
            stop = "time limit reached"
        if stop is not None:
            break
    if stop:
        log("train: " + stop)
    chosen = "last"
    if (eval_every or average) and stop is not None and (not history or history[-1]["updates"] != step):
        measure(epoch, total, words)  # the state at the stop is a candidate too
    if best_state is not None and (eval_every or average):
        chosen, chosen_ce = "best", best
        candidate = best_state
        if average and len(recent) > 1:
            mean = {k: sum(s[k] for s in recent) / len(recent) for k in recent[0]}
            _load(net, mean)
            mean_ce = dev_cross_entropy(net, dev_ops, dev_pairs, max_tokens)
            log("train: dev-ce of the mean of the last %d states %.3f, of the best state %.3f" % (len(recent), mean_ce, best))
            if mean_ce < best:
                chosen, chosen_ce, candidate = "average of %d" % len(recent), mean_ce, mean
        _load(net, candidate)
        log("train: kept the %s (dev-ce %.3f)" % (chosen, chosen_ce))
    summary = {"updates": step, "stopped": stop or "epochs done", "kept": chosen, "dev_ce": history}
    if (eval_every or average) and best_state is not None:
        summary["kept_dev_ce"] = round(chosen_ce, 4)
    if start_ce is not None:
        summary["start_updates"], summary["start_dev_ce"] = start_step, round(start_ce, 4)
    return summary
