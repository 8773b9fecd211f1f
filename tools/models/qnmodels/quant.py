"""8-bit weights, stored activation multipliers, and an emulation of the shifted 8-bit products.

The emulation follows the engine's precomputed-alpha shifted path step by step in float32 and exact
integers: activations quantised with the stored multiplier and offset by 127, the integer product with
the pairwise 16-bit saturation of the SSSE3/AVX2/AVX512BW kernels, unquantisation by 1 / (qA x qB) and
the bias prepared with the offset correction.
"""

import numpy as np

from . import items as I
from . import layout as L

ALPHA_SUFFIX = "_QuantMultA"


def f32(x):
    return np.float32(x)


def quant_mult(w):
    """127 / largest magnitude, in float32."""
    return f32(127.0) / f32(np.max(np.abs(w)))


def quantise(x, mult):
    """Signed 8-bit values: round half to even, saturate, -128 raised to -127."""
    p = (np.asarray(x, dtype=np.float32) * f32(mult)).astype(np.float32)
    out = np.full(p.shape, -127, dtype=np.int32)
    ok = np.isfinite(p) & (np.abs(p) < 2.0**31)
    out[ok] = np.rint(p[ok]).astype(np.int64).clip(-127, 127)
    return out.astype(np.int8)


def weight_item(name, w):
    """A ridgemul8 item: the quantised transposed weight (output columns first) and its multiplier.

    The B operand of a tied embedding is the embedding transposed, so "Wemb" keeps its own row order.
    """
    w = np.asarray(w, dtype=np.float32)
    m = quant_mult(w)
    q = quantise(w, m)
    stored = q if "Wemb" in name else q.T
    return I.Item(name, I.RIDGEMUL8, w.shape, np.ascontiguousarray(stored).tobytes() + np.float32(m).tobytes())


def unquantise_embedding(item):
    """The float32 embedding a reader makes of a ridgemul8 "Wemb" item (values x 1 / multiplier)."""
    n = int(np.prod(item.shape))
    q = np.frombuffer(item.data[:n], dtype=np.int8).astype(np.float32)
    m = np.frombuffer(item.data[n : n + 4], dtype=np.float32)[0]
    return (q * (f32(1.0) / m)).astype(np.float32).reshape(item.shape)


def weight_from_item(item):
    """(quantised [K, N] int8 as stored for the product, multiplier) of a ridgemul8 item."""
    k, n = item.shape
    count = k * n
    q = np.frombuffer(item.data[:count], dtype=np.int8)
    m = np.frombuffer(item.data[count : count + 4], dtype=np.float32)[0]
    return q.reshape(n, k).T.copy(), m


def calibrate(max_abs_per_call):
    """Activation multiplier from the largest magnitudes met per call: 127 / (mean + 1.1 x deviation)."""
    a = np.asarray(max_abs_per_call, dtype=np.float64)
    return f32(127.0 / (a.mean() + 1.1 * a.std()))


def _as_array(x):
    """(float32 numpy array, whether x was a torch tensor): products take either."""
    if hasattr(x, "detach"):
        return x.detach().numpy().astype(np.float32), True
    return np.asarray(x, dtype=np.float32), False


class QuantisedProduct:
    """One stored 8-bit weight with its activation multiplier and (prepared) bias.

    Called with a numpy array or a torch tensor of activations [..., K]; returns the same kind [..., N].
    """

    def __init__(self, q, qb, qa, bias, saturate=True):
        q = np.asarray(q, dtype=np.int64)  # [K, N]
        self.saturate = saturate
        self.qa = f32(qa)
        self.qb = f32(qb)
        k, n = q.shape
        self.q = q.astype(np.float64)
        # Adjacent rows (2p, 2p + 1) of the inner dimension are summed in 16 bits with saturation; only
        # pairs with |b1| + |b2| > 129 can leave that range for activations in 0..254.
        risky = np.nonzero(np.abs(q[0::2]) + np.abs(q[1::2]) > 129)
        self.risky_p = risky[0]
        self.risky_n = risky[1]
        self.risky_b = (self.q[2 * self.risky_p, self.risky_n], self.q[2 * self.risky_p + 1, self.risky_n])
        colsum = q.sum(axis=0).astype(np.float32)
        t = (f32(127.0) / self.qb) * (f32(127.0) / self.qa)
        t = t * f32(-1.0)
        corr = f32(t / f32(127.0))
        base = np.zeros(n, dtype=np.float32) if bias is None else np.asarray(bias, dtype=np.float32).reshape(n)
        self.prepared_bias = (base + (corr * colsum).astype(np.float32)).astype(np.float32)
        self.unquant = f32(f32(1.0) / f32(self.qa * self.qb))
        self.saturated = 0

    def __call__(self, x):
        xs, is_tensor = _as_array(x)
        shape = xs.shape
        a = quantise(xs.reshape(-1, shape[-1]), self.qa).astype(np.float64) + 127.0
        total = a @ self.q  # exact: every sum stays far below 2^53
        if self.saturate and len(self.risky_p):
            pv = a[:, 2 * self.risky_p] * self.risky_b[0] + a[:, 2 * self.risky_p + 1] * self.risky_b[1]
            excess = pv - np.clip(pv, -32768, 32767)
            hit = excess != 0
            if hit.any():
                self.saturated += int(hit.sum())
                fix = np.zeros_like(total)
                np.add.at(fix, (slice(None), self.risky_n), excess)
                total = total - fix
        out = (total.astype(np.float32) * self.unquant).astype(np.float32) + self.prepared_bias
        out = out.astype(np.float32).reshape(shape[:-1] + (out.shape[-1],))
        if is_tensor:
            import torch

            return torch.from_numpy(out)
        return out


class EmulatedOps:
    """Products of the 8-bit model as the engine computes them with stored activation multipliers."""

    def __init__(self, bin_items, saturate=True):
        by_name = {it.name: it for it in bin_items}
        self.floats = {}
        self.products = {}
        for it in bin_items:
            if it.type == I.FLOAT32:
                self.floats[it.name] = np.frombuffer(it.data, dtype=np.float32).reshape(it.shape)
        self.wemb = unquantise_embedding(by_name["Wemb"])
        for it in bin_items:
            if it.type != I.RIDGEMUL8:
                continue
            qa = self.floats[it.name + ALPHA_SUFFIX].reshape(-1)[0]
            if it.name == "Wemb":
                # widened at load, then quantised again at run time with 127 / its largest magnitude
                w = self.wemb.T.copy()
                qb = quant_mult(w)
                q = quantise(w, qb).astype(np.int32)
                bias = self.floats["decoder_ff_logit_out_b"]
            else:
                q, qb = weight_from_item(it)
                bias_name = L.bias_of(it.name)
                bias = self.floats[bias_name] if bias_name else None
            self.products[it.name] = QuantisedProduct(q, qb, qa, bias, saturate)
        self.wemb_t = None

    def affine(self, x, w, b):
        return self.products[w](x)

    def dot(self, x, w):
        return self.products[w](x)

    def output(self, x):
        return self.products["Wemb"](x)

    def embed(self, ids):
        if self.wemb_t is None:  # the forward pass is PyTorch's; the products above need only numpy
            import torch

            self.wemb_t = torch.from_numpy(self.wemb)
        return self.wemb_t[ids]

    def saturated_pairs(self):
        return sum(p.saturated for p in self.products.values())
