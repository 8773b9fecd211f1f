"""The everyday and narrative sources (game catalogues, dictionary examples, the free-translation
filters, synthetic pairs), the refused packages, and the float checkpoints a resumed training starts from."""

import gzip
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import numpy as np

try:
    import torch  # noqa: F401
except ImportError:
    torch = None

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(ROOT, "tools", "models"))

from qnmodels import backtranslation as B, checkpoint as K, corpus as C, filters as F, games as G, prose as P  # noqa: E402
from qnmodels import synthetic as Y  # noqa: E402


def write_catalogue(path, entries):
    """A gettext catalogue compiled by msgfmt from a .po file of the entries."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    po = path[:-3] + ".po"
    with open(po, "w", encoding="utf-8") as f:
        f.write('msgid ""\nmsgstr "Content-Type: text/plain; charset=UTF-8\\n"\n\n')
        for en, tr in entries:
            f.write('msgid "%s"\nmsgstr "%s"\n\n' % (en.replace('"', '\\"'), tr.replace('"', '\\"')))
    subprocess.run(["msgfmt", "-o", path, po], check=True)
    os.remove(po)


@unittest.skipUnless(shutil.which("msgfmt"), "needs msgfmt (gettext)")
class GameCataloguesTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)
        self.roots = {"wesnoth": os.path.join(self.tmp, "wesnoth"), "system": os.path.join(self.tmp, "locale")}

    def test_campaigns_dialogue_and_held_out_campaign(self):
        w = os.path.join(self.roots["wesnoth"], "de", "LC_MESSAGES")
        write_catalogue(os.path.join(w, "wesnoth-l.mo"), [
            ("We must flee to the hills, Konrad.", "Wir müssen in die Hügel fliehen, Konrad."),
            ("$unit.name has fallen!", "$unit.name ist gefallen!"),  # a variable: no text
            ("<span color='red'>Defeat</span> all enemies", "<span color='red'>Besiege</span> alle Feinde")])
        write_catalogue(os.path.join(w, "wesnoth-sof.mo"), [("The sceptre is ours.", "Das Zepter gehört uns.")])
        write_catalogue(os.path.join(w, "wesnoth-httt.mo"), [("Kept apart", "Beiseite gelegt")])
        # one game names its language folders by territory
        write_catalogue(os.path.join(self.roots["system"], "de_DE", "LC_MESSAGES", "warzone2100.mo"),
                        [("Build a factory", "Baue eine Fabrik")])
        write_catalogue(os.path.join(self.roots["system"], "de", "LC_MESSAGES", "other.mo"),
                        [("Not a game of the list", "Kein Spiel der Liste")])
        owner = {"wesnoth-l.mo": "wesnoth-1.16-l", "wesnoth-sof.mo": "wesnoth-1.16-sof",
                 "wesnoth-httt.mo": "wesnoth-1.16-httt", "warzone2100.mo": "warzone2100-data", "other.mo": "other"}
        said = []
        train, held, per_package = G.game_entries(
            "de", C.catalogue_entries, lambda paths: {p: owner[os.path.basename(p)] for p in paths}, P.refused,
            said.append, self.roots)
        self.assertEqual(sorted(train), [("Build a factory", "Baue eine Fabrik"),
                                         ("We must flee to the hills, Konrad.", "Wir müssen in die Hügel fliehen, Konrad.")])
        self.assertEqual(held, [("The sceptre is ours.", "Das Zepter gehört uns.")])
        self.assertEqual(sorted(per_package), ["warzone2100-data", "wesnoth-1.16-l", "wesnoth-1.16-sof"])
        self.assertTrue(any("wesnoth-1.16-httt" in m and "never read" in m for m in said), said)


class RefusedTest(unittest.TestCase):
    def test_evaluation_packages_refused_by_name_with_the_clear_message(self):
        for name in ("debian-handbook", "wesnoth-1.16-httt", "wesnoth-1.16-tsg"):
            with self.subTest(name=name):
                with self.assertRaisesRegex(P.RefusedPackage, "corpus: refusing package %s: it is kept apart for "
                                                              "evaluation and is never read" % name):
                    P.check_packages(["wesnoth-1.16-l", name])
        P.check_packages(G.GAME_PACKAGES + G.HELD_OUT_GAME_PACKAGES)
        for name in G.GAME_PACKAGES + list(C.EXAMPLE_DICTIONARIES):
            self.assertFalse(P.refused(name), name)


class FilterTest(unittest.TestCase):
    def test_free_translations(self):
        common = F.lower_words(["the elves live in the woods", "open the layer dialog"])
        cases = [
            (("Konrad rides to Weldyn.", "Konrad reitet nach Weldyn."), None),
            (("Then Konrad rode on.", "Dann ritt er weiter."), "names"),
            (("Ask the Elves and open the Layer dialog.", "Frag die Elfen und öffne den Ebenendialog."), None),
            (("Meet me on Tuesday at 3 pm.", "Wir treffen uns am Dienstag um 15 Uhr."), "numbers"),
            (("It costs 30 euros.", "Es kostet 30 Euro."), None),
            (("Yes.", "Ja, das machen wir so, wie du es gestern vorgeschlagen hast, und dann gehen wir."), "length ratio"),
            (("Go", "Los jetzt"), None),  # short texts differ by a few letters without being free
        ]
        for (en, tr), want in cases:
            with self.subTest(en=en):
                self.assertEqual(F.failed_filter(en, tr, common), want)
        dropped = {}
        kept = F.filtered([pair for pair, _ in cases], dropped, common)
        self.assertEqual(len(kept), 4)
        self.assertEqual(dropped, {"names": 1, "numbers": 1, "length ratio": 1})


class DictionaryExamplesTest(unittest.TestCase):
    def test_examples_of_a_dictd_body(self):
        body = "\n".join([
            "apple /ˈæpəl/", "Apfel <masc>",
            '      "an apple a day"  - ein Apfel am Tag, täglich ein Apfel',
            '      "I\'ve made one or two changes, as agreed."  - Ich habe, wie vereinbart, ein paar Änderungen vorgenommen.',
            '      "\'I like your apple.\' \'Thanks, but I\'ve had it for a week.\'"  - „Ich mag deinen Apfel.“ „Danke, '
            'aber ich habe ihn seit einer Woche.“',  # a quoted sentence keeps its commas too
            '      "apple tree, apple trees"  - Apfelbaum',  # the example lists alternatives itself
            '      "to bite into sth."  - in etw. beißen',  # a template
            '      "the apple [bot.] of my eye"  - mein Augapfel',
            '      "an apple a day"  - ein Apfel am Tag',  # the same pair twice
            "not an example line"])
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "d.dict.dz")
            with gzip.open(path, "wt", encoding="utf-8") as f:
                f.write(body)
            self.assertEqual(P.dictionary_examples(path), [
                ("an apple a day", "ein Apfel am Tag"),
                ("I've made one or two changes, as agreed.", "Ich habe, wie vereinbart, ein paar Änderungen vorgenommen."),
                ("'I like your apple.' 'Thanks, but I've had it for a week.'",
                 "„Ich mag deinen Apfel.“ „Danke, aber ich habe ihn seit einer Woche.“"),
                ("the apple of my eye", "mein Augapfel")])


class SyntheticTest(unittest.TestCase):
    def test_tidy(self):
        cases = [("I will call you tomorrow.", " Te llamaré mañana", "Te llamaré mañana."),
                 ("Where is the house?", "Dónde es la casa?", "¿Dónde es la casa?"),
                 ("Stop!", "Para!", "¡Para!"),
                 ("Is it late? I think so.", "Es tarde? Pienso tan.", "Es tarde? Pienso tan."),  # not one sentence
                 ("See you at 3 pm.", "Verte en 3 *pm", None), ("The #case", "El #caso", None),
                 ("Blank", "   ", None)]
        for source, output, want in cases:
            with self.subTest(source=source):
                self.assertEqual(Y.tidy(source, output), want)

    def test_translates_only_what_the_cache_lacks_and_checks_line_counts(self):
        calls = []

        def fake(cmd, input, **kwargs):
            lines = input.splitlines()
            calls.append(lines)
            return subprocess.CompletedProcess(cmd, 0, "".join("ES " + l + "\n" for l in lines), "")

        with tempfile.TemporaryDirectory() as tmp:
            cache = os.path.join(tmp, "c.json")
            first = Y.synthetic_pairs(["Good morning.", "Thank you."], cache, log=lambda m: None, run=fake)
            self.assertEqual(first, [("Good morning.", "ES Good morning."), ("Thank you.", "ES Thank you.")])
            again = Y.synthetic_pairs(["Thank you.", "See you soon."], cache, log=lambda m: None, run=fake)
            self.assertEqual(again, [("Thank you.", "ES Thank you."), ("See you soon.", "ES See you soon.")])
            self.assertEqual(calls[1], ["See you soon."])

            def short(cmd, input, **kwargs):
                return subprocess.CompletedProcess(cmd, 0, "one line\n", "")

            with self.assertRaisesRegex(RuntimeError, "gave 1 lines for 2"):
                Y.synthetic_pairs(["One here.", "Two here."], None, log=lambda m: None, run=short)

    @unittest.skipUnless(Y.available(), "needs apertium (scripts/install-deps --models)")
    def test_the_translator_keeps_lines_apart(self):
        english = ["Good morning.", "", "Where is the house?", "I will call you tomorrow."]
        out = Y.translate(english, processes=2, chunk=2)
        self.assertEqual(len(out), 4)
        self.assertEqual(out[1].strip(), "")
        self.assertEqual(Y.tidy(english[2], out[2])[:1], "¿")


class CheckpointTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)
        rng = np.random.default_rng(3)
        self.state = {"Wemb": rng.normal(0, 0.1, (16, 8)).astype(np.float32),
                      "encoder_l1_ffn_W1": rng.normal(0, 0.1, (8, 4)).astype(np.float32),
                      "encoder_l1_ffn_b1": rng.normal(0, 0.1, (1, 4)).astype(np.float32)}
        self.shapes = {k: v.shape for k, v in self.state.items()}

    def test_sixteen_bits_only_where_dev_allows(self):
        for shift, want in ((0.0, "float16"), (0.05, "float32")):
            with self.subTest(shift=shift):
                measured = []

                def dev(arrays):  # a dev figure that moves by `shift` once rounded to 16 bits
                    exact = all(np.array_equal(arrays[k], self.state[k]) for k in arrays)
                    measured.append(exact)
                    return 2.0 if exact else 2.0 + shift

                meta = K.save(self.tmp, "m", self.state, {"updates": 7}, dev)
                self.assertEqual(meta["precision"], want)
                self.assertEqual(measured, [True, False])
                arrays, back = K.load(self.tmp, "m", self.shapes)
                self.assertEqual(back["updates"], 7)
                tol = 1e-3 if want == "float16" else 0.0
                for k in self.state:
                    np.testing.assert_allclose(arrays[k], self.state[k], atol=tol, rtol=tol)

    def test_refuses_what_does_not_fit(self):
        self.assertIsNone(K.load(self.tmp, "none", self.shapes))
        K.save(self.tmp, "m", self.state, {"updates": 1})
        with self.assertRaisesRegex(K.CheckpointError, "shape"):
            K.load(self.tmp, "m", dict(self.shapes, Wemb=(17, 8)))
        with self.assertRaisesRegex(K.CheckpointError, "missing"):
            K.load(self.tmp, "m", dict(self.shapes, extra=(1,)))
        for bad in ("{not json", json.dumps({"version": K.VERSION, "params": "../../etc/x.npz"}),
                    json.dumps({"version": 99, "params": "m.npz"})):
            with self.subTest(bad=bad):
                with open(os.path.join(self.tmp, "m.json"), "w") as f:
                    f.write(bad)
                with self.assertRaises(K.CheckpointError):
                    K.load(self.tmp, "m", self.shapes)

    def test_names_the_float_model_that_holds_the_same_parameters(self):
        from qnmodels import items as I

        npz = os.path.join(self.tmp, "models", "x", "model.npz")
        os.makedirs(os.path.dirname(npz))
        with open(npz, "wb") as f:
            f.write(I.npz_bytes([I.float_item(k, v) for k, v in sorted(self.state.items())]
                                + [I.text_item(I.CONFIG_ITEM, "type: transformer\n")]))
        directory = os.path.join(self.tmp, "checkpoints")
        meta = K.save(directory, "m", self.state, {"updates": 3}, same_as=npz, root=self.tmp)
        self.assertEqual(meta["params"], "models/x/model.npz")
        self.assertFalse(os.path.exists(os.path.join(directory, "m.npz")))
        arrays, _ = K.load(directory, "m", self.shapes, root=self.tmp)
        for k in self.state:
            np.testing.assert_array_equal(arrays[k], self.state[k])

    def test_eight_bit_weights_turned_back_into_float(self):
        from qnmodels import items as I, quant as Q

        items = [Q.weight_item("Wemb", self.state["Wemb"]), Q.weight_item("encoder_l1_ffn_W1", self.state["encoder_l1_ffn_W1"]),
                 I.float_item("encoder_l1_ffn_W1" + Q.ALPHA_SUFFIX, np.array([3.0], dtype=np.float32)),
                 I.float_item("encoder_l1_ffn_b1", self.state["encoder_l1_ffn_b1"]),
                 I.text_item(I.CONFIG_ITEM, "type: transformer\n")]
        path = os.path.join(self.tmp, "model.bin")
        with open(path, "wb") as f:
            f.write(I.bin_bytes(items))
        arrays = K.from_eight_bit(path, self.shapes)
        self.assertEqual(sorted(arrays), sorted(self.state))
        for k, v in self.state.items():
            step = np.abs(v).max() / 127  # one 8-bit step of the weight
            np.testing.assert_allclose(arrays[k], v, atol=step / 2 + 1e-7 if k != "encoder_l1_ffn_b1" else 0)


if __name__ == "__main__":
    unittest.main()


@unittest.skipIf(torch is None, "needs python3-torch (scripts/install-deps --models)")
class ResumeTest(unittest.TestCase):
    """Where a resumed training starts: the checkpoint, else the committed model's own files."""

    def test_start_and_baseline(self):
        from qnmodels import pipeline as PL

        name = "de-en-tiny"
        with tempfile.TemporaryDirectory() as root:
            rel = PL.DESTINATIONS[name][0]
            os.makedirs(os.path.join(root, rel))
            for f in ("model.ridgemul8.bin", "vocab.spm", "reference.json"):
                shutil.copy(os.path.join(ROOT, rel, f), os.path.join(root, rel, f))
            arrays, updates, where = PL.resume_state(name, root)
            with open(os.path.join(root, rel, "reference.json")) as f:
                self.assertEqual(updates, json.load(f)["metrics"]["updates"])
            self.assertIn("8-bit", where)
            self.assertEqual(set(arrays), set(PL.shapes_of(name)))

            directory = os.path.join(root, PL.CHECKPOINT_DIR)
            moved = {k: v + 1.0 for k, v in arrays.items()}
            vocab = K.file_digest(os.path.join(root, rel, "vocab.spm"))
            K.save(directory, name, moved, {"updates": updates + 5, "exported": False, "vocab_sha256": vocab})
            arrays, updates2, where = PL.resume_state(name, root)
            self.assertEqual((updates2, where), (updates + 5, "checkpoint"))
            np.testing.assert_array_equal(arrays["Wemb"], moved["Wemb"])
            # not exported: the committed model is still the 8-bit file's, the figure a new run must beat
            baseline, source = PL.committed_params(name, root)
            self.assertIn("8-bit", source)
            K.save(directory, name, moved, {"updates": updates + 5, "exported": True, "vocab_sha256": vocab})
            self.assertEqual(PL.committed_params(name, root)[1], "checkpoint")
            K.save(directory, name, moved, {"updates": updates + 5, "vocab_sha256": "another"})
            with self.assertRaisesRegex(K.CheckpointError, "another vocabulary"):
                PL.resume_state(name, root)


@unittest.skipIf(torch is None, "needs python3-torch (scripts/install-deps --models)")
class ChosenPairsTest(unittest.TestCase):
    def test_synthetic_and_bible_settings(self):
        from qnmodels import pipeline as PL

        pairs = [("h%d" % i, "x") for i in range(3)] + [("s%d" % i, "x") for i in range(2)] + \
            [("v%d" % i, "x") for i in range(4)]
        kinds = ["catalogues"] * 3 + ["synthetic"] * 2 + ["bible"] * 4
        quiet = lambda m: None  # noqa: E731
        self.assertEqual(PL.chosen_pairs(pairs, kinds, {"synthetic": 1}, quiet), pairs)
        self.assertEqual(PL.chosen_pairs(pairs, kinds, {"synthetic": 0}, quiet), pairs[:3] + pairs[5:])
        capped = PL.chosen_pairs(pairs, kinds, {"synthetic": 0, "bible_cap": 2}, quiet)
        self.assertEqual(capped[:3], pairs[:3])
        self.assertEqual(len(capped), 5)
        self.assertLessEqual(set(capped[3:]), set(pairs[5:]))
        # the same verses whatever else the split holds
        self.assertEqual(PL.chosen_pairs(pairs[5:], kinds[5:], {"bible_cap": 2}, quiet), capped[3:])


class ExamplesKeptApartTest(unittest.TestCase):
    def test_held_out_dictionary_entries_never_train_as_examples(self):
        from unittest import mock

        examples = [("Who told him?", "Wer hat es ihm gesagt?"), ("a rainy day", "ein Regentag"),
                    ("He came late.", "Wer sagte es?")]
        owners = lambda paths: {p: "dict-freedict-" + os.path.basename(p).split(".")[0][9:] for p in paths}  # noqa: E731
        with mock.patch.object(C, "trans_de_en", lambda held_out, owners_of: [("Who told him?", "Wer sagte es?")]), \
                mock.patch.object(P, "dictionary_examples", lambda path: list(examples)), \
                mock.patch.object(G, "game_entries", lambda *a, **k: ([], [], {})), \
                mock.patch.object(C, "manual_sources", lambda lang, log: {}):
            out = C.everyday_sources("de", log=lambda m: None, owners_of=owners)
        train, held, _ = out["examples"]
        # both dictionaries give the same examples here, one of them read the other way round
        self.assertEqual(sorted(set(train + held)), [("a rainy day", "ein Regentag"), ("ein Regentag", "a rainy day")])


class BackTranslationTest(unittest.TestCase):
    """English of the Spanish corpus that no German pair has, back-translated for German-English."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)
        self.quiet = lambda m: None  # noqa: E731

    def write(self, pair, split, pairs, kinds=None):
        src, tgt = C.PAIRS[pair]
        os.makedirs(os.path.join(self.dir, pair), exist_ok=True)
        C.write_pair_split(os.path.join(self.dir, pair), split, pairs, src, tgt)
        if kinds is not None:
            with open(os.path.join(self.dir, pair, split + ".kinds"), "w", encoding="utf-8") as f:
                f.writelines(k + "\n" for k in kinds)

    def test_english_that_no_german_pair_holds(self):
        spanish = [("The king rode north.", "El rey cabalgó al norte."),
                   ("Open the file.", "Abra el archivo."),            # in de-en's training split
                   ("We must leave at dawn.", "Debemos partir al alba."),  # in en-de's held-out narrative
                   ("Call me tomorrow please.", "Llámame mañana por favor."),  # came from German sources
                   ("The king rode north.", "El rey fue al norte."),  # once
                   ("They fought bravely all night.", "Lucharon con valor toda la noche.")]
        self.write("en-es", "train", spanish, ["games", "catalogues", "games", "synthetic", "bible", "bible"])
        self.write("de-en", "train", [("Öffnen Sie die Datei.", "Open the file.")])
        self.write("en-de", "heldout-narrative", [("We must leave at dawn.", "Wir müssen im Morgengrauen aufbrechen.")])
        self.assertEqual(B.english_lines(self.dir, "de-en"), ["The king rode north.", "They fought bravely all night."])
        self.write("en-es", "train", spanish, ["games"])
        with self.assertRaisesRegex(RuntimeError, "1 kinds for 6 training pairs"):
            B.english_lines(self.dir, "de-en")

    def test_translates_what_the_cache_lacks_for_the_same_model_and_filters(self):
        german = {"The king rode north.": "Der König ritt nach Norden.",
                  "They fought bravely all night.": "Sie kämpften tapfer die ganze Nacht.",
                  "Run, run to the gate!": "Lauf, lauf, lauf, lauf zum Tor!",  # loops where the source does not
                  "We have 300 soldiers left.": "Wir haben noch Soldaten.",    # lost its number
                  "The ships are ready now.": "The ships are ready now."}       # not translated
        calls = []

        def translate(lines):
            calls.append(list(lines))
            return [german[l] for l in lines]

        cache = os.path.join(self.dir, "de-en", "back-translation.json")
        english = list(german)
        dropped = {}
        got = B.back_translated(english, translate, cache, "en-de-tiny@100", self.quiet, dropped)
        self.assertEqual(got, [("Der König ritt nach Norden.", "The king rode north."),
                               ("Sie kämpften tapfer die ganze Nacht.", "They fought bravely all night.")])
        self.assertEqual(dropped.get("repeating"), 1)
        self.assertEqual(dropped.get("unusable"), 1)
        self.assertEqual(sum(dropped.values()), 3)
        german["Hold the bridge."] = "Haltet die Brücke."
        again = B.back_translated(english[:2] + ["Hold the bridge."], translate, cache, "en-de-tiny@100", self.quiet)
        self.assertEqual(calls[1], ["Hold the bridge."])
        self.assertEqual(again[-1], ("Haltet die Brücke.", "Hold the bridge."))
        # another state of the model translates everything again
        B.back_translated(english[:2], translate, cache, "en-de-tiny@200", self.quiet)
        self.assertEqual(calls[2], english[:2])
        with self.assertRaisesRegex(RuntimeError, "1 lines for 2"):
            B.back_translated(["One more line.", "And another one."], lambda lines: ["x"], cache, "t", self.quiet)

    def test_training_pairs_leave_out_what_a_rebuilt_corpus_holds_apart(self):
        with self.assertRaisesRegex(RuntimeError, "run the stage `backtranslate`"):
            B.training_pairs(self.dir, "de-en")
        back = [("Der König ritt nach Norden.", "The king rode north."), ("Haltet die Brücke.", "Hold the bridge.")]
        self.write("de-en", B.SPLIT, back)
        self.write("de-en", "dev", [("Haltet die Brücke!", "Hold the bridge.")])
        self.assertEqual(B.training_pairs(self.dir, "de-en"), back[:1])
