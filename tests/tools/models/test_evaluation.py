"""The evaluation's measures, the rule-based translator sentence by sentence, and the vocabulary's
handling of digits and characters it has never seen."""

import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(ROOT, "tools", "models"))

from qnmodels import evaluation as V, vocab  # noqa: E402


class SharesTest(unittest.TestCase):
    def test_digits_kept(self):
        # (source, reference, output, counted, kept)
        cases = [
            ("Version 5.0 of 2026", "Version 5.0 von 2026", "Version 5.0 von 2026", 1, 1),
            ("Version 5.0 object", "Objekt der Version 5.0", "Version 50. Objekt", 1, 0),  # merged groups
            ("Page 3 of 3", "Seite 3 von 3", "Seite 3 von", 1, 0),  # a group that occurs twice, kept once
            ("Page 12", "Seite 12", "Seite 21", 1, 0),
            ("Open the file", "Datei öffnen", "Datei 1 öffnen", 0, 0),  # no digits in the source
            ("1st place", "erster Platz", "1. Platz", 0, 0),  # the reference spells it out
            ("At 10:30 PM", "Um 10:30 Uhr", "Um 1030 Uhr", 1, 0),
        ]
        for s, r, h, counted, kept in cases:
            with self.subTest(source=s, output=h):
                self.assertEqual(V.digits_kept([s], [r], [h]), (kept, counted))
        src, ref, hyp = zip(*[c[:3] for c in cases])
        self.assertEqual(V.digits_kept(src, ref, hyp), (1, 5))

    def test_verbatim_tokens(self):
        # (source, reference, verbatim tokens of the reference)
        cases = [
            ("StarWriter/Master 5.0 object", "StarWriter/Master 5.0-Objekt", {"StarWriter/Master": 1}),
            ("Open /etc/fstab with sudo", "Öffnen Sie /etc/fstab mit sudo", {"/etc/fstab": 1}),
            ("Set LANG_ALL to %B", "LANG_ALL auf %B setzen", {"LANG_ALL": 1, "%B": 1}),
            ("Connect the iPhone by USB.", "Verbinden Sie das iPhone über USB.", {"iPhone": 1, "USB": 1}),
            ("Use {name} in \"file.txt\"", "{name} in „file.txt“ verwenden", {"{name}": 1, "file.txt": 1}),
            ("Open the File", "Die Datei öffnen", {}),  # a capital at the start only
            ("Mail user@example.org", "Mail an user@example.org", {"user@example.org": 1}),
            ("Open in GIMP", "In Gimp öffnen", {}),  # the reference changes it: not a verbatim token
            ("Version 2 and 2", "Version 2 und 2", {"2": 2}),
        ]
        for s, r, expected in cases:
            with self.subTest(source=s):
                self.assertEqual(dict(V.verbatim_tokens(s, r)), expected)
        self.assertEqual(V.verbatim_kept(["StarWriter/Master 5.0 object"], ["StarWriter/Master 5.0-Objekt"],
                                         ["Starkter/Madezimal-Objekt 50."]), (0, 1))
        self.assertEqual(V.verbatim_kept(["Set LANG_ALL to %B"], ["LANG_ALL auf %B setzen"],
                                         ["Setzen Sie LANG_ALL auf „%B“."]), (2, 2))
        self.assertEqual(V.verbatim_kept(["Version 2 and 2"], ["Version 2 und 2"], ["Version 2"]), (1, 2))

    def test_repeating_outputs(self):
        # (source, output, repeats more than the source)
        cases = [
            ("The museum opens at ten o'clock", "Das Öffnen von zehnen zehnen zehnen zehnen", True),
            ("Save the file", "Datei speichern speichern", True),
            ("Open the file", "Die Datei öffnen, die Datei öffnen", True),  # a phrase, punctuation aside
            ("Open the file", "Öffnen Öffnen", True),
            ("-J, --json use JSON output", "-J, --json JSON-Ausgabe verwenden", False),  # another form
            ("-f progfile --file=progfile", "-f -f --file=Programmdatei", True),
            ("Very very good", "Sehr sehr gut", False),  # the source repeats as well
            ("The file and the folder", "Die Datei und die Datei", False),  # not straight away
            ("Open the file", "Datei öffnen", False),
            ("", "", False),
        ]
        for s, h, flagged in cases:
            with self.subTest(output=h):
                self.assertEqual(V.repeating([s], [h]), (int(flagged), 1))

    def test_table_of_shares(self):
        pairs = [("Version 5.0", "Version 5.0"), ("Save all", "Alle speichern")]
        systems = {"int8 beam 4": lambda pair, src: ["Version 50", "Alle alle speichern"],
                   "copy source": lambda pair, src: list(src),
                   "rule-based": lambda pair, src: None}
        rows = V.score([("en-de", "test split", pairs)], systems)
        self.assertEqual(rows[0]["shares"]["int8 beam 4"],
                         {"digits kept": 0.0, "verbatim kept": 0.0, "repeating": 50.0})
        self.assertEqual(rows[0]["shares"]["copy source"],
                         {"digits kept": 100.0, "verbatim kept": 100.0, "repeating": 0.0})
        self.assertNotIn("rule-based", rows[0]["shares"])
        self.assertEqual(rows[0]["outputs"]["int8 beam 4"], ["Version 50", "Alle alle speichern"])
        lines = V.format_shares(rows, ["int8 beam 4", "copy source", "rule-based"]).splitlines()
        self.assertEqual(len(lines), 4)
        self.assertEqual(lines[2].split()[-3:], ["0.0", "0.0", "50.0"])
        self.assertEqual(V.shares([], [], []), {"digits kept": None, "verbatim kept": None, "repeating": None})


@unittest.skipUnless(shutil.which("apertium"), "needs apertium (scripts/install-deps --models)")
class RuleBasedTest(unittest.TestCase):
    # sentences whose translations change when the translator reads them as one text, even with
    # a separator line between blank lines after each: case, agreement and word choice carry over
    SENTENCES = ["# Implicit Rules", "#4 not valid on H8/300.", "%B: Unable to load COMDAT section name",
                 "%P: --data-region requires a quarrel: {upper,lower,neither,none}", "(DP) Offset out of range.",
                 "Relax branches on certain targets", "SGI info created on second sector.", "The window is closed."]

    def alone(self, sentence):
        out = subprocess.run(["apertium", "-u", "eng-spa"], input=(sentence + "\n").encode("utf-8"),
                             capture_output=True, check=True).stdout.decode("utf-8")
        return " ".join(out.split())

    def test_each_sentence_is_translated_alone(self):
        expected = [self.alone(s) for s in self.SENTENCES]
        self.assertEqual(V.rule_based("en-es", self.SENTENCES), expected)
        self.assertEqual(V.rule_based("en-es", self.SENTENCES, processes=1), expected)
        self.assertIn("ventana", expected[-1])
        with tempfile.TemporaryDirectory() as tmp:
            cache = os.path.join(tmp, "rule-based.json")
            self.assertEqual(V.rule_based("en-es", self.SENTENCES[:3], 2, cache), expected[:3])
            with open(cache, encoding="utf-8") as f:
                kept = json.load(f)
            kept[self.SENTENCES[0]] = "from the cache"
            with open(cache, "w", encoding="utf-8") as f:
                json.dump(kept, f)
            self.assertEqual(V.rule_based("en-es", self.SENTENCES, 2, cache), ["from the cache"] + expected[1:])
        self.assertIsNone(V.rule_based("en-de", self.SENTENCES))
        self.assertIsNone(V.rule_based("en-es", []))
        # the sample still shows what one run does
        separated = "".join(s + "\n\nqnboundary\n\n" for s in self.SENTENCES)
        parts = re.split("qnboundary", V._run_rule_based(V.RULE_BASED["en-es"], separated), flags=re.IGNORECASE)
        self.assertNotEqual([" ".join(p.split()) for p in parts[: len(self.SENTENCES)]], expected)


@unittest.skipUnless(os.environ.get("QN_PROGRAM"), "needs the program (QN_PROGRAM, set by ctest)")
class ProgramTest(unittest.TestCase):
    MICRO = os.path.join(ROOT, "tests", "fixtures", "models", "micro")

    def test_one_output_line_per_source(self):
        # an empty source, one holding a line break and one of two sentences keep the lines in step
        sources = ["Open the file", "", "Save the\nfile. Close it.", "Close it."]
        out = V.program_translations(os.environ["QN_PROGRAM"], self.MICRO, sources)
        self.assertEqual(len(out), 4)
        self.assertEqual(out[1], "")
        self.assertEqual(out[0], V.program_translations(os.environ["QN_PROGRAM"], self.MICRO, sources[:1])[0])
        self.assertTrue(out[2].endswith(out[3]), out)  # the second sentence is translated as on its own

    def test_failure_names_the_model(self):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "model_info.json"), "w") as f:
                f.write('{"shortName": "xx-yy-none"}')
            with self.assertRaisesRegex(RuntimeError, "xx-yy-none"):
                V.program_translations(os.environ["QN_PROGRAM"], d, ["Open the file"])


@unittest.skipUnless(shutil.which("spm_train"), "needs sentencepiece (scripts/install-deps --models)")
class VocabularyTest(unittest.TestCase):
    def test_digits_split_and_unseen_characters_survive(self):
        rng = random.Random(1)
        words = "open the file close window save all documents Datei öffnen Fenster schließen Spiel".split()
        lines = [" ".join(rng.choice(words) for _ in range(8)) + " %d" % rng.randint(0, 99999) for _ in range(400)]
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "vocab.spm")
            vocab.train(lines, 296, path, log=lambda msg: None)
            v = vocab.Vocab(path)
            text = ["StarWriter/Master 5.0 in Øresund 2026 → 日本 🙂", "12345"]
            ids = v.encode(text)
            self.assertNotIn(v.unk, ids[0] + ids[1])
            pieces = [v.pieces[i] for i in ids[0]]
            self.assertIn("<0xF0>", pieces)  # the emoji's first byte
            self.assertEqual([v.pieces[i].lstrip("\u2581") for i in ids[1] if v.pieces[i] != "\u2581"],
                             list("12345"))
            self.assertEqual(v.decode(ids), text)


if __name__ == "__main__":
    unittest.main()
