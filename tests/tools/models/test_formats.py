"""File formats of the model pipeline, checked against numpy, fixed byte counts and plain references."""

import io
import math
import os
import struct
import sys
import unittest
import zipfile

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(ROOT, "tools", "models"))

from qnmodels import chrf, items as I, quant as Q, shortlist as S  # noqa: E402


class NpzTest(unittest.TestCase):
    def test_layout_of_one_member(self):
        data = I.npz_bytes([I.float_item("a", np.arange(6, dtype=np.float32).reshape(2, 3))])
        self.assertEqual(len(data), 212)
        self.assertEqual(struct.unpack_from("<I", data, 18)[0], 104)  # member size
        self.assertEqual(struct.unpack_from("<H", data, 35 + 8)[0], 70)  # npy dictionary length
        self.assertEqual(struct.unpack_from("<II", data, 212 - 22 + 12), (51, 139))  # directory size, offset

    def test_numpy_reads_what_we_write(self):
        arrays = {"b": np.random.RandomState(1).randn(3, 4).astype(np.float32),
                  "a": np.arange(5, dtype=np.float32), "special:model.yml": None}
        items = [I.float_item("b", arrays["b"]), I.float_item("a", arrays["a"]), I.text_item("special:model.yml", "x: 1")]
        data = I.npz_bytes(items)
        self.assertIsNone(zipfile.ZipFile(io.BytesIO(data)).testzip())
        with np.load(io.BytesIO(data)) as z:
            np.testing.assert_array_equal(z["b"], arrays["b"])
            self.assertEqual(z["a"].shape, (5,))
            self.assertEqual(bytes(z["special:model.yml"].astype(np.int8).tobytes()), b"x: 1\0")
        names = [m[0] for m in I.read_npz(data)]
        self.assertEqual(names, ["b", "a", "special:model.yml"])

    def test_header_is_padded_to_16(self):
        for shape in [(1,), (7,), (2, 3), (256, 4000), (1, 1, 1)]:
            h = I.npy_header("f", 4, shape)
            self.assertEqual(len(h) % 16, 0, shape)
            self.assertTrue(h.endswith(b"\n"))
        self.assertIn(b"(5,)", I.npy_header("f", 4, (5,)))


class BinaryTest(unittest.TestCase):
    def test_sizes_and_alignment(self):
        cases = [([], 256), ([I.Item("a", I.FLOAT32, (2,), b"\0" * 8)], 264)]
        for items, size in cases:
            self.assertEqual(len(I.bin_bytes(items)), size)
        # header area of exactly 512 bytes before the data gets a full 256 bytes of padding
        name = "n" * (512 - 8 - 16 - 32 - 4 - 1)
        data = I.bin_bytes([I.Item(name, I.FLOAT32, (1,), b"\0" * 4)])
        self.assertEqual(struct.unpack_from("<Q", data, 504)[0], 256)
        self.assertEqual(len(data), 512 + 256 + 4)

    def test_round_trip_and_truncation(self):
        items = [I.float_item("x", np.ones((3, 8), np.float32)), Q.weight_item("W", np.eye(8, dtype=np.float32)),
                 I.text_item("special:model.yml", "a: b")]
        data = I.bin_bytes(items)
        back = I.read_bin(data)
        self.assertEqual([(i.name, i.type, i.shape, i.data) for i in back],
                         [(i.name, i.type, i.shape, i.data) for i in items])
        for cut in (8, 40, 60, len(data) - 1):
            with self.assertRaises(ValueError):
                I.read_bin(data[:cut])


class QuantTest(unittest.TestCase):
    def test_quantise_rounding_and_saturation(self):
        cases = [(126.6, 127), (127.5, 127), (300, 127), (-127.5, -127), (-128, -127), (-300, -127),
                 (2.5, 2), (3.5, 4), (-0.5, 0), (float("nan"), -127), (float("inf"), -127), (3e9, -127)]
        got = Q.quantise(np.array([c[0] for c in cases], dtype=np.float32), 1.0)
        self.assertEqual(got.tolist(), [c[1] for c in cases])

    def test_weight_item_layout(self):
        w = np.array([[1.0, -2.0, 0.5], [4.0, 0.25, -1.0]], dtype=np.float32)  # [K=2, N=3]
        it = Q.weight_item("enc_W", w)
        m = np.float32(127.0) / np.float32(4.0)
        stored = np.frombuffer(it.data[:6], dtype=np.int8).reshape(3, 2)  # N runs of K
        np.testing.assert_array_equal(stored, Q.quantise(w, m).T)
        self.assertEqual(np.frombuffer(it.data[6:], dtype=np.float32)[0], m)
        q, qb = Q.weight_from_item(it)
        np.testing.assert_array_equal(q, Q.quantise(w, m))
        emb = Q.weight_item("Wemb", w)
        np.testing.assert_array_equal(np.frombuffer(emb.data[:6], dtype=np.int8).reshape(2, 3), Q.quantise(w, m))
        np.testing.assert_allclose(Q.unquantise_embedding(emb), w, atol=0.5 / m)

    def test_shifted_product_against_plain_reference(self):
        rng = np.random.RandomState(3)
        k, n, rows = 16, 8, 5
        q = rng.randint(-127, 128, size=(k, n)).astype(np.int8)
        q[0:2, 0] = 127  # a pair that saturates for large activations
        bias = rng.randn(n).astype(np.float32)
        x = (rng.randn(rows, k) * 2).astype(np.float32)
        x[0, 0:2] = 50.0
        qa, qb = np.float32(20.0), np.float32(30.0)
        for saturate in (True, False):
            prod = Q.QuantisedProduct(q, qb, qa, bias, saturate)
            got = prod(x)
            a = Q.quantise(x, qa).astype(np.int64) + 127
            want = np.zeros((rows, n), dtype=np.float32)
            for r in range(rows):
                for c in range(n):
                    total = 0
                    for p in range(0, k, 2):
                        pair = a[r, p] * int(q[p, c]) + a[r, p + 1] * int(q[p + 1, c])
                        total += max(-32768, min(32767, pair)) if saturate else pair
                    corr = np.float32(np.float32(np.float32(127) / qb) * np.float32(np.float32(127) / qa) * -1) / 127
                    pb = bias[c] + np.float32(corr) * np.float32(int(q[:, c].astype(np.int64).sum()))
                    want[r, c] = np.float32(np.float32(total) * np.float32(1 / np.float32(qa * qb))) + np.float32(pb)
            np.testing.assert_allclose(got, want, rtol=0, atol=1e-5)
            self.assertEqual(prod.saturated > 0, saturate)
            if not saturate:  # exact sums: the float product of the clipped activations, up to rounding
                clipped = np.clip(x, -127 / qa, 127 / qa)
                np.testing.assert_allclose(got, clipped @ (q / qb) + bias, atol=0.5)


class ShortlistTest(unittest.TestCase):
    def test_checksum_and_layout(self):
        data = S.shortlist_bytes([[5, 7], [4]], 100, 100)
        self.assertEqual(len(data), 84)
        self.assertEqual(struct.unpack_from("<Q", data, 8)[0], 0xB9E34088049A6A55)
        self.assertEqual(S.read_shortlist(data, 8), (100, 100, [[5, 7], [4]]))
        for bad in (data[:47], data + b"\0", data[:-4] + struct.pack("<I", 9)):
            with self.assertRaises(ValueError):
                S.read_shortlist(bad, 9)

    def test_generate_pads_to_multiple_of_eight(self):
        groups = [[] for _ in range(300)]
        groups[3] = [200, 201, 202, 203, 204]
        got = S.generate(groups, 100, 300, [3, 3], shared_vocab=False)
        # 100 frequent ids and 5 from the table make 105, padded with the free ids from 100 up to 112
        self.assertEqual(got, list(range(107)) + [200, 201, 202, 203, 204])

    def test_batch_union_holds_every_padded_list(self):
        groups = [[] for _ in range(300)]
        groups[3], groups[4] = [200, 201, 202], [250]
        own = [S.generate(groups, 100, 300, [w], shared_vocab=False) for w in (3, 4)]
        union = S.batch_union(own, 100, 300)
        # each list keeps its own padding (100, and 100..102), and the union pads again (103..107)
        self.assertEqual(own[0], list(range(101)) + [200, 201, 202])
        self.assertEqual(own[1], list(range(103)) + [250])
        self.assertEqual(union, list(range(108)) + [200, 201, 202, 250])

    def test_table_order(self):
        table = np.array([[0.0, 0.3, 0.3, 0.3, 0.1]], dtype=np.float32)
        self.assertEqual(S.table_ids(table, 2, 0.05), [[2, 3]])
        self.assertEqual(S.table_ids(table, 5, 0.2), [[1, 2, 3]])


class ChrfTest(unittest.TestCase):
    def test_cases(self):
        cases = [(["Datei öffnen"], ["Datei öffnen"], 100.0), (["xyz"], ["abc"], 0.0), ([""], ["abc"], 0.0)]
        for hyps, refs, want in cases:
            self.assertAlmostEqual(chrf.corpus_chrf(hyps, refs), want, places=6)
        # "ab" against "abc": precision over orders 1 and 2, recall over orders 1 to 3
        p, r = 1.0, (2 / 3 + 1 / 2 + 0) / 3
        self.assertAlmostEqual(chrf.corpus_chrf(["ab"], ["abc"]), 100 * 5 * p * r / (4 * p + r), places=6)


if __name__ == "__main__":
    unittest.main()
