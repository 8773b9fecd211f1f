"""The corpus builder and the evaluation table: filters, merging, splits, held-out sets, readers."""

import base64
import gzip
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(ROOT, "tools", "models"))

from qnmodels import chrf, corpus as C, evaluation as V  # noqa: E402


class FilterTest(unittest.TestCase):
    def test_usable_texts(self):
        cases = [("Open the file", True), ("Open", False), ("Saved %d files", False), ("Saved %s", False),
                 ("Hello {name} there", False), ("Path ${HOME} here", False), ("Run $1 now", False),
                 ("two\nlines", False), ("a\ttab", False), ("ctx\x04Open file", False),
                 (" ".join(["w"] * 60), True), (" ".join(["w"] * 61), False), ("50 % off", False), ("Done 100%", True),
                 ("Released in %B %Y", False), ("Since %b of this year", False), ("At %H:%M today", False), ("On %Ex now", False),
                 ("Up 100% Better", True), ("King on %1$s takes %2$s", False), ("Width %2$*1$d here", False),
                 ("Costs 5$ now", True)]
        for text, want in cases:
            with self.subTest(text=text):
                self.assertEqual(C.usable(text), want)
        self.assertTrue(C.usable("Open", min_words=1))

    def test_merge_first_target_wins_across_sources(self):
        catalogue = [("Open the file", "Datei öffnen"), ("Open the file", "Die Datei öffnen"),
                     ("Same text here", "Same text here"), ("Close the window", "Fenster schließen")]
        helps = [("Open the file", "Öffnen Sie die Datei"), ("Print the page now", "Seite jetzt drucken")]
        dictionary = [("file", "Datei"), ("window", "Fenster"), ("zebra", "Zebra"), ("open", "unbekanntwort"),
                      ("close", "schließen")]
        pairs, counts = C.merge_sources(catalogue, helps, dictionary, dictionary_cap=10)
        self.assertEqual(pairs["Open the file"], "Datei öffnen")
        self.assertNotIn("Same text here", pairs)  # equal sides
        self.assertEqual(pairs["Print the page now"], "Seite jetzt drucken")
        # dictionary words must occur in the catalogues, on both sides
        self.assertEqual({k: v for k, v in pairs.items() if len(k.split()) == 1},
                         {"file": "Datei", "window": "Fenster", "close": "schließen"})
        self.assertEqual(counts, {"catalogues": 2, "help": 1, "dictionary": 3})
        capped, counts = C.merge_sources(catalogue, helps, dictionary, dictionary_cap=2)
        self.assertEqual(counts["dictionary"], 2)
        self.assertEqual(len(capped), len(pairs) - 1)

    def test_pairs_from_german_are_keyed_by_the_german_side(self):
        entries = [("Open the file", "Datei öffnen"), ("Open a file", "Datei öffnen")]
        pairs, _ = C.merge_sources(C.oriented(entries, "de"), [], [], 0)
        self.assertEqual(pairs, {"Datei öffnen": "Open the file"})


class SplitTest(unittest.TestCase):
    def test_split_depends_on_the_source_alone(self):
        pairs = {"Source sentence number %d" % i: "Ziel %d" % i for i in range(3000)}
        train, dev, test = C.split_sources(pairs)
        self.assertEqual(len(train) + len(dev) + len(test), len(pairs))
        self.assertTrue(40 < len(dev) < 80 and 40 < len(test) < 80, (len(dev), len(test)))
        where = {s: n for n, split in (("train", train), ("dev", dev), ("test", test)) for s, _ in split}
        # other pairs and other targets never move a sentence to another split
        more = {k: v + " anders" for k, v in list(pairs.items())[::3]}
        more.update({"Another source %d" % i: "x y" for i in range(500)})
        for name, split in zip(("train", "dev", "test"), C.split_sources(more)):
            for s, _ in split:
                if s in where:
                    self.assertEqual(where[s], name, s)


class HeldOutTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)

    def catalogue(self, path, entries):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        po = path[:-3] + ".po"
        with open(po, "w", encoding="utf-8") as f:
            f.write('msgid ""\nmsgstr "Content-Type: text/plain; charset=UTF-8\\n"\n\n')
            for en, de in entries:
                f.write('msgid "%s"\nmsgstr "%s"\n\n' % (en, de))
        subprocess.run(["msgfmt", "-o", path, po], check=True)

    @unittest.skipUnless(shutil.which("msgfmt"), "needs msgfmt (gettext)")
    def test_held_out_packages_stay_out_of_training(self):
        lc = os.path.join(self.tmp, "locale", "de", "LC_MESSAGES")
        self.catalogue(os.path.join(lc, "app.mo"), [("Open the file", "Datei öffnen"),
                                                    ("Quit the game", "Spiel beenden")])
        self.catalogue(os.path.join(lc, "game.mo"), [("Quit the game", "Das Spiel beenden"),
                                                     ("New game now", "Neues Spiel jetzt")])
        self.catalogue(os.path.join(lc, "other.mo"), [("Unlisted package text", "Nicht gelistet")])
        owner = {"app.mo": C.CATALOGUE_PACKAGES[0], "game.mo": C.HELD_OUT_PACKAGES[0], "other.mo": "not-listed"}
        train, held, helps, per_package = C.gather(
            "de", log=lambda m: None, locale_root=os.path.join(self.tmp, "locale"),
            help_root=os.path.join(self.tmp, "help"),
            owners_of=lambda paths: {p: owner[os.path.basename(p)] for p in paths})
        self.assertEqual(sorted(train), [("Open the file", "Datei öffnen"), ("Quit the game", "Spiel beenden")])
        self.assertEqual(sorted(held), [("New game now", "Neues Spiel jetzt"), ("Quit the game", "Das Spiel beenden")])
        self.assertEqual(helps, [])
        # a held-out sentence that the corpus already holds is no test of unseen text
        self.assertEqual(C.held_out_pairs(held, {s for s, t in train}), [("New game now", "Neues Spiel jetzt")])
        self.assertEqual(V.without_training_sources(held, ["Quit the game"]), [("New game now", "Neues Spiel jetzt")])

    def test_help_documents_align_by_structure(self):
        page = ('<page xmlns="http://projectmallard.org/1.0/"><info><desc>%s</desc></info><title>%s</title>'
                '<p>%s <gui>%s</gui>.</p>%s</page>')

        def write(name, text):
            path = os.path.join(self.tmp, name)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            return path

        en = write("en.page", page % ("Change the look", "Background", "Press", "Settings", ""))
        de = write("de.page", page % ("Aussehen ändern", "Hintergrund", "Drücken Sie", "Einstellungen", ""))
        extra = write("extra.page", page % ("Aussehen", "Hintergrund", "Drücken", "Einstellungen", "<p>Mehr</p>"))
        bad = write("bad.page", "<page><p>unclosed</page>")
        self.assertEqual(C.align_help(en, de), [("Change the look", "Aussehen ändern"), ("Background", "Hintergrund"),
                                                ("Press Settings.", "Drücken Sie Einstellungen.")])
        self.assertEqual(C.align_help(en, extra), [])
        self.assertEqual(C.align_help(en, bad), [])

    def test_dictionary_reader(self):
        digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"

        def b64(n):
            out = ""
            while True:
                out = digits[n % 64] + out
                n //= 64
                if not n:
                    return out

        entries = ["00-database-info\nabout\n", "house /haʊs/\nHaus <neut>, Gebäude <neut>\n",
                   "trade directory /tɹˈeɪd/\n1. Branchenverzeichnis <neut> [econ.]\n   Synonym: {x}\n",
                   "lonely /l/\n   see: {alone}\n"]
        body, index, at = b"", [], 0
        for e in entries:
            data = e.encode("utf-8")
            index.append("%s\t%s\t%s" % (e.split(" ")[0].split("\n")[0], b64(at), b64(len(data))))
            body, at = body + data, at + len(data)
        index.append("broken\t%s\t%s" % (b64(at), b64(100)))  # past the end: skipped
        with open(os.path.join(self.tmp, "d.index"), "w", encoding="utf-8") as f:
            f.write("\n".join(index) + "\n")
        with gzip.open(os.path.join(self.tmp, "d.dict.dz"), "wb") as f:
            f.write(body)
        self.assertEqual(C.read_dictionary(os.path.join(self.tmp, "d.index"), os.path.join(self.tmp, "d.dict.dz")),
                         [("house", "Haus"), ("trade directory", "Branchenverzeichnis")])
        self.assertEqual(base64.b64encode(b"\0\0\x05").decode(), "AAAF")  # the index's digits are base64's


class EvaluationTableTest(unittest.TestCase):
    def test_table_of_a_tiny_fixture(self):
        test = [("Open the file", "Datei öffnen"), ("Close the window", "Fenster schließen")]
        held = [("New game", "Neues Spiel")]
        lookup = {"Open the file": "Datei öffnen", "Close the window": "Fenster zu", "New game": "Neues Spiel"}
        systems = {"int8 beam 4": lambda pair, src: [lookup[s] for s in src],
                   "float beam 4": lambda pair, src: [lookup[s] for s in src],
                   "copy source": lambda pair, src: list(src),
                   "rule-based": lambda pair, src: None}
        rows = V.score([("en-de", "test split", test), ("en-de", "held-out catalogues", held),
                        ("en-de", "empty", [])], systems)
        self.assertEqual([r["sentences"] for r in rows], [2, 1, 0])
        self.assertAlmostEqual(rows[0]["copy source"],
                               chrf.corpus_chrf(["Open the file", "Close the window"],
                                                ["Datei öffnen", "Fenster schließen"]), places=2)
        self.assertEqual(rows[1]["int8 beam 4"], 100.0)
        self.assertIsNone(rows[0]["rule-based"])
        self.assertIsNone(rows[2]["int8 beam 4"])
        lines = V.format_table(rows).splitlines()
        self.assertEqual(lines[0].split(), ["pair", "set", "sentences", "int8", "beam", "4", "float", "beam", "4",
                                            "copy", "source", "rule-based"])
        self.assertEqual(len(lines), 2 + len(rows))
        self.assertEqual(lines[3].split()[-4:], ["100.00", "100.00", "%.2f" % rows[1]["copy source"], "-"])

    @unittest.skipUnless(shutil.which("apertium"), "needs apertium (scripts/install-deps --models)")
    def test_rule_based_keeps_one_line_per_sentence(self):
        out = V.rule_based("en-es", ["The window is closed.", "Save all documents"])
        self.assertEqual(len(out), 2)
        self.assertIn("ventana", out[0])
        self.assertIsNone(V.rule_based("en-de", ["The window is closed."]))


if __name__ == "__main__":
    unittest.main()
