"""The committed model directories: items against the stored configuration, shortlist, references, archive."""

import hashlib
import io
import json
import os
import sys
import tarfile
import unittest

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(ROOT, "tools", "models"))

from qnmodels import export as E, items as I, layout as L, quant as Q, shortlist as S  # noqa: E402

try:  # only the forward pass needs PyTorch
    import torch  # noqa: F401
except ImportError:
    torch = None
else:
    from qnmodels import model as M, search  # noqa: E402

import yaml  # noqa: E402

MODEL_DIRS = [d for d in (os.path.join(ROOT, "tests", "fixtures", "models", "micro"),
                          os.path.join(ROOT, "models", "en-de-tiny")) if os.path.isdir(d)]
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
        for d in MODEL_DIRS:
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
                self.assertEqual(info["shortName"].split("-")[:2], ["en", "de"])

    def test_reference_scores_are_consistent(self):
        for d in MODEL_DIRS:
            ref = json.loads(read(d, E.REFERENCE_NAME))
            for s in ref["sentences"]:
                with self.subTest(model=d, text=s["text"]):
                    self.assertEqual(s["source_ids"][-1], 0)
                    for kind in ("float32", "int8"):
                        greedy = s[kind]["beam1"]
                        steps = s[kind]["greedy_step_log_probs"]
                        self.assertEqual(len(steps), len(greedy["ids"]))
                        # the path score adds up in float32
                        self.assertAlmostEqual(sum(steps), greedy["path_score"], delta=1e-4 * (10 + len(steps)))
                        for b in ("beam1", "beam4"):
                            out = s[kind][b]
                            self.assertAlmostEqual(out["normalized_score"], out["path_score"] / len(out["ids"]),
                                                   delta=1e-4)


class ArchiveTest(unittest.TestCase):
    @unittest.skipUnless(os.path.isdir(REPOSITORY), "no repository fixture")
    def test_archive_matches_directory_and_list(self):
        listing = json.loads(read(REPOSITORY, "models.json"))
        (entry,) = listing["models"]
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

    def test_references_reproduce(self):
        float_ops = M.FloatOps(self.net.p)
        int8_ops = Q.EmulatedOps(I.read_bin(read(self.dir, E.BIN_NAME)))
        for s in self.ref["sentences"][:4] + self.ref["sentences"][-3:]:
            with self.subTest(text=s["text"]):
                ids = s["float32"]["beam1"]["ids"]
                np.testing.assert_allclose(search.teacher_forced(self.net, float_ops, s["source_ids"], ids),
                                           s["float32"]["greedy_step_log_probs"], atol=1e-4)
                np.testing.assert_allclose(search.teacher_forced(self.net, int8_ops, s["source_ids"], ids),
                                           s["int8"]["float_greedy_step_log_probs"], atol=1e-4)
                words, _, _ = search.beam_search(self.net, float_ops, s["source_ids"], 4)
                self.assertEqual(words, s["float32"]["beam4"]["ids"])


if __name__ == "__main__":
    unittest.main()
