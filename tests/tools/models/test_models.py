"""The committed model directories: items against the stored configuration, shortlist, references, archive."""

import hashlib
import io
import json
import math
import os
import sys
import tarfile
import tempfile
import unittest
from unittest import mock

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(ROOT, "tools", "models"))

from qnmodels import export as E, items as I, layout as L, quant as Q, shortlist as S  # noqa: E402

try:  # only the forward pass needs PyTorch
    import torch  # noqa: F401
except ImportError:
    torch = None
else:
    import torch.nn.functional as F  # noqa: E402
    from qnmodels import model as M, search  # noqa: E402

import yaml  # noqa: E402

MODEL_DIRS = [d for d in (os.path.join(ROOT, "tests", "fixtures", "models", "micro"),
                          os.path.join(ROOT, "models", "en-de-tiny")) if os.path.isdir(d)]
# models whose float model stays in the work directory: every check but those of the float model
INT8_ONLY_DIRS = [d for d in (os.path.join(ROOT, "models", "de-en-tiny"), os.path.join(ROOT, "models", "en-es-tiny"))
                  if os.path.isdir(d)]
REPOSITORY = os.path.join(ROOT, "tests", "fixtures", "repository")


def read(directory, name):
    with open(os.path.join(directory, name), "rb") as f:
        return f.read()


def stored_config(items):
    text = next(i for i in items if i.name == I.CONFIG_ITEM).data.rstrip(b"\0").decode("utf-8")
    cfg = E.parse_yaml_text(text)
    assert yaml.safe_load(text) == cfg, "our reader and a YAML parser disagree"
    return cfg


class ModelDirectoryTest(unittest.TestCase):
    def test_items_match_the_stored_configuration(self):
        for d in MODEL_DIRS:
            with self.subTest(model=d):
                npz = [I.Item(name, {"f": I.FLOAT32, "i": I.INT8}[kind], shape, body)
                       for name, kind, size, shape, body in I.read_npz(read(d, E.NPZ_NAME))]
                binary = I.read_bin(read(d, E.BIN_NAME))
                for items in (npz, binary):
                    self.assertEqual(items[-1].name, I.CONFIG_ITEM)
                    self.assertEqual(items[-1].type, I.INT8)
                cfg = stored_config(npz)
                self.assertEqual(cfg, stored_config(binary))
                expected = {n: s for n, s, _ in L.parameter_shapes(cfg)}
                weights = L.quantised_weight_names(cfg)
                self.assertEqual({i.name: i.shape for i in npz[:-1]}, expected)
                for it in binary[:-1]:
                    if it.name.endswith("_QuantMultA"):
                        self.assertEqual((it.type, it.shape), (I.FLOAT32, (1,)))
                        alpha = np.frombuffer(it.data, np.float32)[0]
                        self.assertTrue(np.isfinite(alpha) and alpha > 0, it.name)
                    elif it.type == I.RIDGEMUL8:
                        self.assertEqual(len(it.data), int(np.prod(it.shape)) + 4, it.name)
                    else:
                        self.assertEqual((it.type, len(it.data)), (I.FLOAT32, 4 * int(np.prod(it.shape))), it.name)
                names = {i.name for i in binary}
                for w in weights:
                    self.assertIn(w + "_QuantMultA", names)
                    self.assertEqual(next(i for i in binary if i.name == w).type, I.RIDGEMUL8)
                self.assertEqual(cfg["dim-vocabs"][0] % 8, 0)

    def test_configuration_file_and_shortlist(self):
        for d in MODEL_DIRS + INT8_ONLY_DIRS:
            with self.subTest(model=d):
                conf = E.parse_yaml_text(read(d, E.CONFIG_NAME).decode("utf-8"))
                for f in conf["models"] + conf["vocabs"] + conf["shortlist"][:1]:
                    self.assertTrue(os.path.isfile(os.path.join(d, f)), f)
                cfg = stored_config(I.read_bin(read(d, E.BIN_NAME)))
                vocab = cfg["dim-vocabs"][0]
                first, best, groups = S.read_shortlist(read(d, conf["shortlist"][0]), vocab)
                self.assertEqual(len(groups), vocab)
                shortlist = S.generate(groups, first, vocab, [5, 17, 0])
                self.assertEqual(len(shortlist) % 8, 0)
                info = json.loads(read(d, E.INFO_NAME))
                self.assertEqual(info["shortName"].split("-")[:2], [*info["srcTags"], info["trgTag"]])

    def test_int8_weights_are_the_quantised_float_weights(self):
        for d in MODEL_DIRS:
            with self.subTest(model=d):
                floats = {name: np.frombuffer(body, np.float32).reshape(shape)
                          for name, kind, size, shape, body in I.read_npz(read(d, E.NPZ_NAME)) if kind == "f"}
                for it in I.read_bin(read(d, E.BIN_NAME)):
                    if it.type == I.RIDGEMUL8:
                        self.assertEqual(it.data, Q.weight_item(it.name, floats[it.name]).data, it.name)
                    elif it.type == I.FLOAT32 and not it.name.endswith(Q.ALPHA_SUFFIX):
                        self.assertEqual(it.data, floats[it.name].tobytes(), it.name)

    def check_result(self, out, steps=None):
        """Scores of one decoding result: the path score adds up in float32, normalised by the length."""
        self.assertNotIn(1, out["ids"])  # the unknown word is suppressed
        self.assertEqual(out["ids"].count(0), 1 if out["ids"][-1] == 0 else 0)
        if steps is not None:
            self.assertEqual(len(steps), len(out["ids"]))
            self.assertAlmostEqual(sum(steps), out["path_score"], delta=1e-4 * (10 + len(steps)))
        self.assertAlmostEqual(out["normalized_score"], out["path_score"] / len(out["ids"]), delta=1e-4)

    def test_reference_scores_are_consistent(self):
        for d in MODEL_DIRS + INT8_ONLY_DIRS:
            ref = json.loads(read(d, E.REFERENCE_NAME))
            self.assertEqual(set(ref["int8_kernel_variants"]), {"SSE2", "SSSE3", "AVX2", "AVX512BW", "AVX512VNNI"})
            vocab = stored_config(I.read_bin(read(d, E.BIN_NAME)))["dim-vocabs"][0]
            first, _, groups = S.read_shortlist(read(d, E.SHORTLIST_NAME), vocab)
            limit = ref["settings"]["max-length-factor"]
            for s in ref["sentences"]:
                with self.subTest(model=d, text=s["text"]):
                    self.assertEqual(s["source_ids"][-1], 0)
                    lex = S.generate(groups, first, vocab, s["source_ids"])
                    self.assertEqual(s["shortlist_size"], len(lex))
                    for kind in ("float32", "int8", "float32_shortlist", "int8_shortlist"):
                        self.check_result(s[kind]["beam1"], s[kind]["greedy_step_log_probs"])
                        searches = ["beam1", "beam4"]
                        if kind.startswith("int8"):  # the searches with exact sums as well
                            searches += ["beam1_exact_sums", "beam4_exact_sums"]
                        for b in searches[1:]:
                            self.check_result(s[kind][b])
                        for b in searches:
                            most = max(1, math.ceil(limit * len(s["source_ids"])))
                            self.assertLessEqual(len(s[kind][b]["ids"]), most)
                            if kind.endswith("_shortlist"):
                                self.assertLessEqual(set(s[kind][b]["ids"]), set(lex), kind)
                    for kind in ("int8", "int8_shortlist"):
                        float_steps = s[kind.replace("int8", "float32")]["greedy_step_log_probs"]
                        for variant, key in (("saturating", "float_greedy_step_log_probs"),
                                             ("exact_sums", "float_greedy_step_log_probs_exact_sums")):
                            diff = np.abs(np.subtract(s[kind][key], float_steps))
                            self.assertAlmostEqual(s[kind]["float_step_diff"][variant]["mean"], diff.mean(), places=6)
                            self.assertAlmostEqual(s[kind]["float_step_diff"][variant]["max"], diff.max(), places=6)
            batched = ref["batched"]
            covered = []
            for b in batched["batches"]:
                with self.subTest(model=d, batch=b["sentences"]):
                    covered += b["sentences"]
                    self.assertLessEqual(len(b["sentences"]), batched["batch-size"])
                    sources = [ref["sentences"][i]["source_ids"] for i in b["sentences"]]
                    self.assertEqual(b["width"], max(len(x) for x in sources))
                    own = [S.generate(groups, first, vocab, x) for x in sources]
                    self.assertEqual(b["shortlist_size"], len(S.batch_union(own, first, vocab)))
                    for out, lex in zip(b["outputs"], own):
                        for kind, result in out.items():
                            self.check_result(result)
                            self.assertLessEqual(len(result["ids"]), max(1, math.ceil(limit * b["width"])))
                            if "_shortlist" in kind:
                                self.assertLessEqual(set(result["ids"]), set(lex), kind)
            self.assertEqual(covered, list(range(len(ref["sentences"]))))


class ArchiveTest(unittest.TestCase):
    @unittest.skipUnless(os.path.isdir(REPOSITORY), "no repository fixture")
    def test_archive_matches_directory_and_list(self):
        listing = json.loads(read(REPOSITORY, "models.json"))
        self.assertTrue(listing["models"])
        for entry in listing["models"]:
            with self.subTest(model=entry["shortName"]):
                self.check_entry(entry)

    def check_entry(self, entry):
        archive = read(REPOSITORY, entry["shortName"] + ".tar.gz")
        self.assertEqual(entry["checksum"], hashlib.sha256(archive).hexdigest())
        directory = os.path.join(ROOT, "models", entry["shortName"])
        with tarfile.open(fileobj=io.BytesIO(archive), mode="r:gz") as tar:
            members = tar.getmembers()
            self.assertEqual(members[0].name, entry["shortName"])
            files = {m.name.split("/", 1)[1]: tar.extractfile(m).read() for m in members[1:]}
        self.assertEqual(sorted(files), sorted(f for f in os.listdir(directory) if f not in E.ARCHIVE_EXCLUDES))
        self.assertIn(E.CONFIG_NAME, files)
        for name, data in files.items():
            self.assertEqual(data, read(directory, name), name)
        info = json.loads(files[E.INFO_NAME])
        self.assertEqual({k: entry[k] for k in info}, info)


@unittest.skipIf(torch is None, "needs python3-torch (scripts/install-deps --models)")
class ForwardTest(unittest.TestCase):
    """The PyTorch forward pass against itself and against the committed references."""

    @classmethod
    def setUpClass(cls):
        cls.dir = MODEL_DIRS[0]
        cls.cfg, cls.net = E.load_npz_model(os.path.join(cls.dir, E.NPZ_NAME))
        cls.ref = json.loads(read(cls.dir, E.REFERENCE_NAME))

    def test_step_by_step_equals_whole_sequence(self):
        ops = M.FloatOps(self.net.p)
        src, tgt = [5, 9, 33, 7, 0], [12, 40, 3, 0]
        with torch.no_grad():
            s = torch.tensor([src])
            context = self.net.encode(ops, s, torch.ones(1, len(src)))
            whole = torch.log_softmax(self.net.decode_train(ops, context, torch.ones(1, len(src)),
                                                            torch.tensor([[0] + tgt[:-1]])), -1)[0]
        want = [float(whole[t, w]) for t, w in enumerate(tgt)]
        got = search.teacher_forced(self.net, ops, src, tgt)
        np.testing.assert_allclose(got, want, atol=1e-5)

    def test_padding_is_masked(self):
        ops = M.FloatOps(self.net.p)
        s = self.ref["sentences"][0]
        ids = s["float32"]["beam1"]["ids"]
        padded = search.teacher_forced(self.net, ops, s["source_ids"], ids, pad_to=len(s["source_ids"]) + 9)
        np.testing.assert_allclose(padded, s["float32"]["greedy_step_log_probs"], atol=1e-5)

    def test_whole_vocabulary_as_shortlist_changes_nothing(self):
        ops = M.FloatOps(self.net.p)
        src = self.ref["sentences"][1]["source_ids"]
        everything = list(range(self.cfg["dim-vocabs"][0]))
        self.assertEqual(search.beam_search(self.net, ops, src, 4, shortlist=everything),
                         search.beam_search(self.net, ops, src, 4))

    def test_references_reproduce(self):
        """Teacher-forced log-probabilities and beam-4 outputs of some sentences and of one batch."""
        vocab = self.cfg["dim-vocabs"][0]
        first, _, groups = S.read_shortlist(read(self.dir, E.SHORTLIST_NAME), vocab)
        items = I.read_bin(read(self.dir, E.BIN_NAME))
        ops = {"float32": M.FloatOps(self.net.p), "int8": Q.EmulatedOps(items),
               "exact": Q.EmulatedOps(items, saturate=False)}
        # (entry, ops, search key): the 8-bit searches of each arithmetic
        runs = [("float32", "float32", "beam4"), ("int8", "int8", "beam4"), ("float32_shortlist", "float32", "beam4"),
                ("int8_shortlist", "int8", "beam4"), ("int8", "exact", "beam4_exact_sums"),
                ("int8_shortlist", "exact", "beam4_exact_sums")]
        for s in self.ref["sentences"][:4] + self.ref["sentences"][-4:]:
            src = s["source_ids"]
            for kind, which, beam in runs:
                with self.subTest(text=s["text"], kind=kind, beam=beam):
                    lex = S.generate(groups, first, vocab, src) if kind.endswith("_shortlist") else None
                    op = ops[which]
                    if which != "exact":
                        greedy = s[kind.replace("int8", "float32")]["beam1"]["ids"]
                        key = "float_greedy_step_log_probs" if kind.startswith("int8") else "greedy_step_log_probs"
                        np.testing.assert_allclose(search.teacher_forced(self.net, op, src, greedy, lex), s[kind][key],
                                                   atol=1e-4)
                    words, score, _ = search.beam_search(self.net, op, src, 4, shortlist=lex)
                    self.assertEqual(words, s[kind][beam]["ids"])
                    self.assertAlmostEqual(score, s[kind][beam]["path_score"], delta=1e-4 * len(words))
        batch = self.ref["batched"]["batches"][-1]
        sources = [self.ref["sentences"][i]["source_ids"] for i in batch["sentences"]]
        for src, out in zip(sources, batch["outputs"]):
            lex = S.generate(groups, first, vocab, src)  # a member chooses among its own candidates
            for kind in ("float32", "int8_shortlist", "int8_shortlist_exact_sums"):
                with self.subTest(batch_member=src, kind=kind):
                    op = ops["exact" if kind.endswith("_exact_sums") else kind.split("_")[0]]
                    words, score, _ = search.beam_search(self.net, op, src, 4,
                                                         shortlist=lex if "_shortlist" in kind else None,
                                                         pad_to=batch["width"])
                    self.assertEqual(words, out[kind]["ids"])
                    self.assertAlmostEqual(score, out[kind]["path_score"], delta=1e-4 * len(words))


@unittest.skipIf(torch is None, "needs python3-torch (scripts/install-deps --models)")
@unittest.skipUnless(INT8_ONLY_DIRS, "no model without its float file")
class Int8OnlyReferencesTest(unittest.TestCase):
    """Models shipped without their float file: the 8-bit references reproduce from the binary model
    alone (its products, and the float items it carries for the layer normalisations)."""

    def test_int8_references_reproduce(self):
        for d in INT8_ONLY_DIRS:
            items = I.read_bin(read(d, E.BIN_NAME))
            cfg = stored_config(items)
            cfg.pop("version", None)
            net = M.Transformer(cfg)
            with torch.no_grad():
                for it in items:
                    if it.type == I.FLOAT32 and it.name in net.p:
                        net.p[it.name].copy_(torch.from_numpy(np.frombuffer(it.data, np.float32).reshape(it.shape).copy()))
            net.eval()
            ops = Q.EmulatedOps(items)
            vocab = cfg["dim-vocabs"][0]
            first, _, groups = S.read_shortlist(read(d, E.SHORTLIST_NAME), vocab)
            ref = json.loads(read(d, E.REFERENCE_NAME))
            for s in ref["sentences"][:3] + ref["sentences"][-3:]:
                src = s["source_ids"]
                for kind in ("int8", "int8_shortlist"):
                    with self.subTest(model=d, text=s["text"], kind=kind):
                        lex = S.generate(groups, first, vocab, src) if kind.endswith("_shortlist") else None
                        greedy = s[kind.replace("int8", "float32")]["beam1"]["ids"]
                        np.testing.assert_allclose(search.teacher_forced(net, ops, src, greedy, lex),
                                                   s[kind]["float_greedy_step_log_probs"], atol=1e-4)
                        words, score, _ = search.beam_search(net, ops, src, 4, shortlist=lex)
                        self.assertEqual(words, s[kind]["beam4"]["ids"])
                        self.assertAlmostEqual(score, s[kind]["beam4"]["path_score"], delta=1e-4 * len(words))


@unittest.skipIf(torch is None, "needs python3-torch (scripts/install-deps --models)")
class TrainingKernelsTest(unittest.TestCase):
    """The training-only routines against the plain computations they stand in for."""

    def test_recurrence_matches_the_step_loop(self):
        torch.manual_seed(1)
        for length in (1, 2, 7, 16, 33):
            with self.subTest(length=length):
                a = torch.rand(3, length, 5, dtype=torch.float64, requires_grad=True)
                b = torch.randn(3, length, 5, dtype=torch.float64, requires_grad=True)
                h = M.recurrence(a, b)
                c, loop = torch.zeros(3, 5, dtype=torch.float64), []
                for t in range(length):
                    c = c * a[:, t] + b[:, t]
                    loop.append(c)
                loop = torch.stack(loop, dim=1)
                np.testing.assert_array_equal(h.detach().numpy(), loop.detach().numpy())
                upstream = torch.randn(3, length, 5, dtype=torch.float64)
                got = torch.autograd.grad(h, (a, b), upstream)
                want = torch.autograd.grad(loop, (a, b), upstream)
                for g, w in zip(got, want):
                    np.testing.assert_allclose(g.numpy(), w.numpy(), rtol=1e-12, atol=1e-12)

    def test_smoothed_cross_entropy_matches_pytorch(self):
        from qnmodels import train as T

        torch.manual_seed(2)
        target = torch.tensor([3, 0, 6, 6, 1])
        weight = torch.tensor([1.0, 1.0, 0.0, 1.0, 1.0], dtype=torch.float64)
        for smoothing in (0.0, 0.1, 0.4):
            with self.subTest(smoothing=smoothing):
                logits = (torch.randn(5, 7, dtype=torch.float64) * 3).requires_grad_()
                got = T._SmoothedCrossEntropy.apply(logits, target, weight, smoothing)
                want = (F.cross_entropy(logits, target, reduction="none", label_smoothing=smoothing) * weight).sum()
                self.assertAlmostEqual(got.item(), want.item(), places=12)
                np.testing.assert_allclose(torch.autograd.grad(2.5 * got, logits)[0].numpy(),
                                           torch.autograd.grad(2.5 * want, logits)[0].numpy(), atol=1e-12)

    def test_unlikelihood_term_matches_autograd(self):
        """The fused loss with repeat candidates against the same sum written out for autograd."""
        from qnmodels import train as T

        torch.manual_seed(5)
        target = torch.tensor([3, 0, 6, 6, 1])
        weight = torch.tensor([1.0, 1.0, 0.0, 1.0, 1.0], dtype=torch.float64)
        candidates = torch.tensor([[-1, -1], [3, -1], [0, 3], [-1, 0], [6, 0]])
        for smoothing, alpha in ((0.0, 0.5), (0.1, 1.0), (0.1, 0.0)):
            with self.subTest(smoothing=smoothing, alpha=alpha):
                logits = (torch.randn(5, 7, dtype=torch.float64) * 3)
                logits[4, 6] = 9.0  # a candidate the model all but picks: the term is large there
                logits.requires_grad_()
                got = T._SmoothedCrossEntropy.apply(logits, target, weight, smoothing, candidates, alpha)
                p = torch.softmax(logits, dim=-1).gather(1, candidates.clamp(min=0))
                ul = (-torch.log1p(-p) * (candidates >= 0)).sum(dim=1)
                want = ((F.cross_entropy(logits, target, reduction="none", label_smoothing=smoothing)
                         + alpha * ul) * weight).sum()
                self.assertAlmostEqual(got.item(), want.item(), places=10)
                np.testing.assert_allclose(torch.autograd.grad(2.5 * got, logits)[0].numpy(),
                                           torch.autograd.grad(2.5 * want, logits)[0].numpy(), atol=1e-10)

    def test_repeat_candidates(self):
        from qnmodels import train as T

        tgt = torch.tensor([[5, 7, 5, 5, 9, 0], [4, 4, 0, 0, 0, 0]])
        got = T.repeat_candidates(tgt, window=3).tolist()
        # the window before each position, nearest first, without the position's own piece or a
        # piece seen nearer
        self.assertEqual(got[0], [[-1, -1, -1], [5, -1, -1], [7, -1, -1], [-1, 7, -1], [5, -1, 7], [9, 5, -1]])
        self.assertEqual(got[1][:3], [[-1, -1, -1], [-1, -1, -1], [4, -1, -1]])

        # the pieces that followed earlier occurrences of the piece before, latest first, against a
        # plain loop over random sequences with many repeats
        def followers(seq, follow):
            rows = []
            for p in range(len(seq)):
                found = []
                for j in range(p - 2, -1, -1):
                    c = seq[j + 1]
                    if seq[j] == seq[p - 1] and c != seq[p] and c not in found and len(found) < follow:
                        found.append(c)
                rows.append(found + [-1] * (follow - len(found)))
            return rows

        g = torch.Generator().manual_seed(5)
        for follow in (1, 3):
            seqs = torch.randint(0, 4, (6, 11), generator=g)
            got = T.phrase_candidates(seqs, follow).tolist()
            for seq, rows in zip(seqs.tolist(), got):
                self.assertEqual(rows, followers(seq, follow), seq)
        # "a b c a b" then "a": b followed a, so b is a candidate at the position after the second a
        phrase = T.phrase_candidates(torch.tensor([[1, 2, 3, 1, 2, 1, 4]]), 2).tolist()[0]
        self.assertEqual(phrase[4], [-1, -1])  # its own piece is the follower
        self.assertEqual(phrase[6], [2, -1])
        # together with the window: a follower already in the window counts once
        both = T.batch_candidates(torch.tensor([[1, 2, 3, 1, 2, 1, 4]]), 2).tolist()
        self.assertEqual(both[6], [1, 2, -1, 3, -1, -1])

        # the training loss carries the term; the dev figures never do
        net = M.Transformer(M.model_config(16, 16, 1, 1, 2, 32), seed=3, dropout=0.0)
        net.fast_training = True
        pairs = [([5, 9, 3, 0], [4, 7, 9, 6, 3, 4, 2, 0]), ([8, 0], [2, 6, 6, 5, 0])]
        loss = {}
        for training in (True, False):
            net.train(training)
            with torch.no_grad():
                for w, follow in ((0.0, 0), (0.5, 0), (0.5, 2)):
                    loss[training, w, follow] = T.batch_loss(net, M.TrainingOps(net.p), pairs, [0, 1], 0.1, w,
                                                             follow)[0].item()
        self.assertGreater(loss[True, 0.5, 0], loss[True, 0.0, 0])
        self.assertGreater(loss[True, 0.5, 2], loss[True, 0.5, 0])  # 7 followed 4, out of the window
        self.assertEqual(loss[False, 0.5, 2], loss[False, 0.0, 0])

    def test_fast_training_computes_what_inference_computes(self):
        """A padded batch through the training paths (grouped attention products, the recurrence as
        one node, the bias inside the product, the fused loss) against the paths inference takes; with
        bf16 the products' operands round to bfloat16, which moves loss and gradients by rounding only."""
        from qnmodels import train as T

        pairs = [([5, 9, 3, 0], [4, 7, 0]), ([8, 0], [2, 6, 11, 5, 0]), ([6, 6, 2, 13, 9, 0], [3, 0])]
        self.addCleanup(torch.set_num_threads, torch.get_num_threads())
        for dtype, tol, threads, bf16 in ((torch.float64, 1e-10, 2, False), (torch.float32, 2e-5, 2, False),
                                          (torch.float32, 2e-5, 1, False), (torch.float32, 1e-2, 2, True)):
            torch.set_num_threads(threads)  # the grouped products are taken on more than one thread
            with self.subTest(dtype=dtype, threads=threads, bf16=bf16):
                net = M.Transformer(M.model_config(16, 16, 2, 2, 4, 32), seed=3, dropout=0.0).to(dtype)
                net.train()
                losses, grads = [], []
                for fast in (False, True):
                    net.fast_training = fast
                    net.zero_grad()
                    ops = M.TrainingOps(net.p, bf16) if fast else M.FloatOps(net.p)
                    loss, _ = T.batch_loss(net, ops, pairs, [0, 1, 2], 0.1)
                    loss.backward()
                    losses.append(loss.item())
                    grads.append({k: p.grad.clone() for k, p in net.p.items()})
                self.assertAlmostEqual(losses[1] / losses[0], 1.0, delta=tol)
                if bf16:
                    # rounded, and the gradients reach the float32 weights as float32; rounding moves
                    # single gradients by up to a quarter in so small a net, the whole by less
                    self.assertGreater(abs(losses[1] / losses[0] - 1.0), 1e-6)
                    self.assertTrue(all(g.dtype == torch.float32 for g in grads[1].values()))
                    keys = [k for k in grads[0] if not k.endswith("_bk")]
                    want = torch.cat([grads[0][k].flatten() for k in keys])
                    got = torch.cat([grads[1][k].flatten() for k in keys])
                    self.assertLess(float((got - want).norm() / want.norm()), 0.2)  # 0.08 here
                    continue
                for k in grads[0]:
                    if k.endswith("_bk"):  # its true gradient is 0 (softmax ignores a constant): rounding only
                        continue
                    scale = float(grads[0][k].abs().max())
                    np.testing.assert_allclose(grads[1][k].numpy(), grads[0][k].numpy(), atol=tol * scale,
                                               err_msg=k)

    def test_bf16_products_only_where_the_processor_has_them(self):
        from qnmodels import train as T

        cases = [("flags\t\t: fpu sse2 avx512f avx512_bf16 avx512_vnni\n", True),
                 ("flags\t\t: fpu amx_bf16 amx_tile\n", True),
                 ("flags\t\t: fpu sse2 avx512f avx512bw avx512_vnni\n", False),
                 ("processor\t: 0\nbugs\t\t: avx512_bf16\n", False)]  # a flag elsewhere than in flags
        with tempfile.TemporaryDirectory() as d:
            for text, want in cases:
                with self.subTest(text=text):
                    path = os.path.join(d, "cpuinfo")
                    with open(path, "w") as f:
                        f.write(text)
                    self.assertEqual(T.has_bf16_products(path), want)
            self.assertFalse(T.has_bf16_products(os.path.join(d, "missing")))

    def test_dropout_keeps_its_rate_and_scale(self):
        net = M.Transformer(M.model_config(16, 16, 1, 1, 2, 32), dropout=0.25)
        x = torch.ones(400, 500)
        net.train()
        torch.manual_seed(4)
        y = net._drop(x)
        torch.manual_seed(4)
        self.assertTrue(torch.equal(net._drop(x), y))
        kept = y != 0
        self.assertAlmostEqual(float(kept.float().mean()), 0.75, delta=0.005)
        self.assertTrue(torch.equal(y[kept], torch.full_like(y[kept], 1 / 0.75)))
        net.eval()
        self.assertIs(net._drop(x), x)


@unittest.skipIf(torch is None, "needs python3-torch (scripts/install-deps --models)")
class TrainingTest(unittest.TestCase):
    """The schedule's stopping and the choice of the kept parameters on the dev split."""

    def run_training(self, epochs=4, lr=3e-3, **kwargs):
        from qnmodels import train as T

        rng = np.random.RandomState(3)
        pairs = [([int(x) for x in rng.randint(2, 16, rng.randint(2, 6))] + [0],) for _ in range(40)]
        pairs = [(src, [min(15, w + 1) for w in src]) for (src,) in pairs]
        net = M.Transformer(M.model_config(16, 16, 1, 1, 2, 32), seed=5)
        logs = []
        summary = T.train(net, pairs[:32], pairs[32:], epochs, 60, lr, 5, 7, log=logs.append, threads=1, **kwargs)
        dev = T.dev_cross_entropy(net, M.FloatOps(net.p), pairs[32:], 60)
        self.trained = {k: p.detach().clone() for k, p in net.p.items()}
        return summary, dev, logs

    def test_same_seed_same_parameters(self):
        self.run_training(epochs=2)
        first = self.trained
        self.run_training(epochs=2)
        for k, p in self.trained.items():
            self.assertTrue(torch.equal(p, first[k]), k)

    def test_kept_parameters_are_the_best_on_dev(self):
        summary, dev, logs = self.run_training(eval_every=2, average=3)
        measured = [h["dev_ce"] for h in summary["dev_ce"]]
        self.assertGreater(len(measured), 4)
        self.assertEqual([h["updates"] for h in summary["dev_ce"]], sorted({h["updates"] for h in summary["dev_ce"]}))
        self.assertLessEqual(dev, min(measured) + 1e-3)
        if summary["kept"] == "best":
            self.assertAlmostEqual(dev, min(measured), places=3)
        self.assertTrue(any(m.startswith("train: kept the ") for m in logs))

    def test_patience_stops_early(self):
        summary, dev, logs = self.run_training(epochs=60, lr=0.05, eval_every=1, patience=2)
        self.assertEqual(summary["stopped"], "no dev improvement in 2 measurements")
        self.assertLess(summary["updates"], 60 * 3)
        measured = [h["dev_ce"] for h in summary["dev_ce"]]
        self.assertTrue(min(measured[-2:]) >= min(measured[:-2]), measured)
        self.assertAlmostEqual(dev, min(measured), places=3)  # the best state comes back

    def test_resumed_run_goes_on_from_its_updates(self):
        from qnmodels import train as T

        rates = []
        real_step = torch.optim.Adam.step

        def step(opt, *args, **kwargs):
            rates.append(opt.param_groups[0]["lr"])
            return real_step(opt, *args, **kwargs)

        with mock.patch.object(torch.optim.Adam, "step", step):
            summary, dev, logs = self.run_training(epochs=1, lr=3e-3, start_step=100, rewarm=4, eval_every=2)
        # the decayed rate of update 101 on, climbing back to it over the first four updates
        decayed = [3e-3 * (5 / s) ** 0.5 for s in range(101, 101 + len(rates))]
        want = [r * min(1.0, (s - 100) / 4) for r, s in zip(decayed, range(101, 101 + len(rates)))]
        for got, w in zip(rates, want):
            self.assertAlmostEqual(got, w, places=9)
        self.assertEqual(summary["start_updates"], 100)
        self.assertEqual(summary["updates"], 100 + len(rates))
        self.assertIn("start_dev_ce", summary)
        self.assertTrue(any(m.startswith("train: resumed after 100 updates") for m in logs))

    def test_cooldown_brings_the_rate_down_to_zero_over_the_limit(self):
        from qnmodels import train as T

        def rates_of(time_limit=400, **kwargs):
            rates, real_step, clock = [], torch.optim.Adam.step, [0.0]

            def step(opt, *args, **kw):
                rates.append(opt.param_groups[0]["lr"])
                return real_step(opt, *args, **kw)

            def now():
                # a clock a second further at every look, so that the run's elapsed time is known
                clock[0] += 1.0
                return clock[0]

            with mock.patch.object(torch.optim.Adam, "step", step), mock.patch.object(T.time, "time", now):
                self.run_training(epochs=2, time_limit=time_limit, **kwargs)
            return rates

        plain, cooled = rates_of(), rates_of(cooldown=True)
        self.assertEqual(len(plain), len(cooled))
        shares = [c / p for c, p in zip(cooled, plain)]
        # each update's rate is the schedule's times the share of the limit still ahead
        self.assertTrue(all(0.0 < a < 1.0 for a in shares), shares)
        self.assertTrue(all(b < a for a, b in zip(shares, shares[1:])), shares)
        self.assertGreater(shares[0], 0.98)
        # without a limit there is nothing to cool down over
        self.assertEqual(rates_of(time_limit=None, cooldown=True), rates_of(time_limit=None))


if __name__ == "__main__":
    unittest.main()
