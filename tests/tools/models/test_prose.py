"""The prose readers: the German-English dictionary's examples, manual pages beside their
translations, long paragraphs, the refused packages and the held-out prose."""

import gzip
import os
import shutil
import sys
import tempfile
import unittest
from unittest import mock

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(ROOT, "tools", "models"))

from qnmodels import corpus as C, heldout as H, prose as P  # noqa: E402

# Lines in the dictionary's own format: German parts :: English parts, `|` between the parts.
TRANS = """# Version :: test
# License :: GPL Version 2 or later
Teewagen {m} | Teewagen {pl} :: tea trolley | tea trolleys
scheinbar {adv} | Das ist nur scheinbar paradox. :: seemingly | This is only seemingly a paradox.
Wer mag es ihm gesagt haben? :: Who might have told him?
etw. durchschneiden {vt} | Die Vögel durchschneiden den Wind. :: to knife through sth. | The birds knife through the wind.
Zeit schinden | Zeit schindend :: to temporize [Am.]; to temporise [Br.] | temporizing
unpaarig | Das hat zwei Teile. | extra :: unpaired | It has two parts.
ein mäßig hohes Risiko [econ.] :: a moderately high risk
"""


def write(path, text, mode="w"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    opener = gzip.open if path.endswith(".gz") else open
    with opener(path, mode + ("t" if path.endswith(".gz") else ""), encoding="utf-8") as f:
        f.write(text)
    return path


def page(title, sections, translator=None):
    """A manual page in roff: .TH, then (heading, [paragraphs]) sections; a paragraph starting with
    "-" is an option (.TP tag and body), one starting with "*" an indented one (.IP)."""
    out = ['.TH DEMO 1 "2024" "demo 1.0" "%s"' % title]
    for heading, paragraphs in sections + ([(translator[0], [translator[1]])] if translator else []):
        out.append(".SH %s" % heading)
        for p in paragraphs:
            if p.startswith("-"):
                tag, body = p.split(" ", 1)
                out += [".TP", ".B \\%s" % tag, body]
            elif p.startswith("*"):
                out += ['.IP "\\(bu" 2', p[1:].strip()]
            else:
                out += [".PP", p]
    return "\n".join(out) + "\n"


EN = [("NAME", ["demo \\- show a demo"]),
      ("DESCRIPTION", ["The demo program shows how pages are read.\nIt reads them line by line.",
                       "-v Print more about what is done.", "* one list item here", "The end of the story."])]
DE = [("BEZEICHNUNG", ["demo \\- eine Vorführung zeigen"]),
      ("BESCHREIBUNG", ["Das Programm demo zeigt, wie Seiten gelesen werden.\nEs liest sie Zeile für Zeile.",
                        "-v Mehr darüber ausgeben, was geschieht.", "* ein Listeneintrag hier",
                        "Das Ende der Geschichte."])]
DE_PAIRS = [("NAME", "BEZEICHNUNG"), ("demo - show a demo", "demo - eine Vorführung zeigen"),
            ("DESCRIPTION", "BESCHREIBUNG"),
            ("The demo program shows how pages are read. It reads them line by line.",
             "Das Programm demo zeigt, wie Seiten gelesen werden. Es liest sie Zeile für Zeile."),
            ("-v Print more about what is done.", "-v Mehr darüber ausgeben, was geschieht."),  # a short tag shares the line
            ("• one list item here", "• ein Listeneintrag hier"), ("The end of the story.", "Das Ende der Geschichte.")]


class TransTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)
        self.path = write(os.path.join(self.tmp, "de-en"), TRANS)

    def test_parts_pair_one_by_one_and_only_plain_phrases_stay(self):
        entries = P.trans_entries(self.path)
        self.assertEqual(len(entries), 6)  # the comments and the entry of 3 against 2 parts are out
        self.assertEqual(entries[0][1], [("Teewagen {m}", "tea trolley"), ("Teewagen {pl}", "tea trolleys")])
        everything = P.trans_pairs(entries) + P.trans_pairs(entries, held_out=True)
        self.assertEqual(sorted(everything), sorted([
            ("Das ist nur scheinbar paradox.", "This is only seemingly a paradox."),
            ("Wer mag es ihm gesagt haben?", "Who might have told him?"),
            ("Die Vögel durchschneiden den Wind.", "The birds knife through the wind."),
            ("ein mäßig hohes Risiko", "a moderately high risk")]))

    def test_held_out_entries_by_hash_never_reach_training(self):
        lines = ["Satz Nummer %d ist hier. :: Sentence number %d is here." % (i, i) for i in range(3000)]
        entries = P.trans_entries(write(os.path.join(self.tmp, "many"), "\n".join(lines) + "\n"))
        train, held = P.trans_pairs(entries), P.trans_pairs(entries, held_out=True)
        self.assertEqual(len(train) + len(held), 3000)
        self.assertTrue(10 < len(held) < 60, len(held))
        self.assertFalse(set(train) & set(held))

    def test_read_only_when_the_package_owns_the_file(self):
        owned = C.trans_de_en(path=self.path, owners_of=lambda paths: {p: P.TRANS_PACKAGE for p in paths})
        self.assertIn(("Who might have told him?", "Wer mag es ihm gesagt haben?"),
                      owned + C.trans_de_en(True, self.path, lambda paths: {p: P.TRANS_PACKAGE for p in paths}))
        self.assertEqual(C.trans_de_en(path=self.path, owners_of=lambda paths: {}), [])


@unittest.skipUnless(shutil.which("groff"), "needs groff")
class ManPageTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)

    def test_pages_pair_by_paragraph_order(self):
        en = write(os.path.join(self.tmp, "en.1"), page("User Commands", EN))
        de = write(os.path.join(self.tmp, "de.1.gz"),
                   page("Dienstprogramme", DE, ("ÜBERSETZUNG", "Die Übersetzung stammt von jemandem.")))
        self.assertEqual(C.MAX_WORDS, 60)
        self.assertEqual(P.align_man(en, de), DE_PAIRS)
        # one paragraph more on one side: the structure differs, nothing is paired
        more = write(os.path.join(self.tmp, "more.1"),
                     page("Dienstprogramme", DE[:1] + [(DE[1][0], DE[1][1] + ["Noch ein Absatz."])]))
        self.assertEqual(P.align_man(en, more), [])
        broken = write(os.path.join(self.tmp, "broken.1.gz"), "x")
        with open(broken, "wb") as f:
            f.write(b"\x1f\x8b not gzip")
        self.assertIsNone(P.man_paragraphs(broken))
        self.assertEqual(P.align_man(en, broken), [])

    def test_english_pages_come_from_the_packages_that_own_them(self):
        man = os.path.join(self.tmp, "man")
        for name in ("demo.1.gz", "cut.1.gz", "orphan.1.gz", "ref.1.gz"):
            write(os.path.join(man, "man1", name), page("User Commands", EN))
            write(os.path.join(man, "de", "man1", name), page("Dienstprogramme", DE))
        write(os.path.join(man, "de", "man1", "untranslated.1.gz"), page("Dienstprogramme", DE))
        owner = {"demo.1.gz": "demo-pkg", "cut.1.gz": "coreutils", "ref.1.gz": "debian-reference-common"}

        def owners_of(paths):
            out = {}
            for p in paths:
                if os.sep + "de" + os.sep in p:
                    out[p] = "manpages-de"
                elif os.path.basename(p) in owner:
                    out[p] = owner[os.path.basename(p)]
            return out

        logged = []
        pages = P.man_pages("de", owners_of, man, logged.append)
        self.assertEqual([p for p, _, _ in pages], ["man1/cut.1", "man1/demo.1"])
        self.assertTrue(any("debian-reference-common" in m for m in logged), logged)
        self.assertIn("man1/cut.1", P.HELD_OUT_MANPAGES)
        self.assertEqual(P.man_pairs(pages), DE_PAIRS)  # demo's; cut's page is held out
        self.assertEqual(P.man_pairs(pages, held_out=True), DE_PAIRS)
        with mock.patch.object(P, "HELD_OUT_MANPAGES", ()):
            self.assertEqual(P.man_pairs(pages), DE_PAIRS + DE_PAIRS)

        # the held-out prose: the held-out page and dictionary entries, then the Bible's, filtered
        trans = write(os.path.join(self.tmp, "de-en"),
                      "\n".join("Satz Nummer %d ist hier. :: Sentence number %d is here." % (i, i)
                                for i in range(3000)) + "\n")

        def owners_all(paths):
            out = owners_of(paths)
            out.update({p: P.TRANS_PACKAGE for p in paths if p == trans})
            return out

        src, ref = H.heldout_prose("en-de", owners_of=owners_all, trans_path=trans, man_root=man,
                                   bible=lambda pair: [("In the beginning was the word.", "Am Anfang war das Wort."),
                                                       ("The end of the story.", "Anders.")])
        got = dict(zip(src, ref))
        self.assertEqual(len(src), len(got))
        self.assertEqual(got["The end of the story."], "Das Ende der Geschichte.")  # the first one wins
        self.assertEqual(got["In the beginning was the word."], "Am Anfang war das Wort.")
        self.assertNotIn("NAME", got)  # too short for the filter
        held_trans = [s for s in src if s.startswith("Sentence number")]
        self.assertTrue(10 < len(held_trans) < 60, len(held_trans))
        train = {en for en, de in C.trans_de_en(False, trans, owners_all)}
        self.assertFalse(train & set(held_trans))
        unseen, _ = H.heldout_prose("en-de", seen={"The end of the story."}, owners_of=owners_all,
                                    trans_path=trans, man_root=man, bible=lambda pair: [])
        self.assertEqual(sorted(unseen + ["The end of the story."]),
                         sorted(s for s in src if not s.startswith("In the beginning")))
        de_src, de_ref = H.heldout_prose("de-en", owners_of=owners_all, trans_path=trans, man_root=man,
                                         bible=lambda pair: [])
        self.assertEqual(sorted(zip(de_ref, de_src)), sorted((s, t) for s, t in got.items()
                                                             if not s.startswith("In the beginning")))


class HeldOutBibleTest(unittest.TestCase):
    def test_the_held_out_books_come_as_pairs(self):
        from qnmodels import bible as B

        books = (["In the days there was a famine.", "Naomi stayed."], ["Hubo hambre.", "Noemí quedó."])
        with mock.patch.object(B, "bible_heldout", lambda pair, log: books if pair == "en-es" else ([], [])):
            self.assertEqual(H._bible("en-es"), list(zip(*books)))
            self.assertEqual(H._bible("en-de"), [])


class LongParagraphTest(unittest.TestCase):
    def test_split_only_where_both_sides_split_alike(self):
        long_en = " ".join(["First sentence has many words in it here."] * 6 + ["Second one ends it all."] * 6)
        long_de = " ".join(["Der erste Satz hat hier viele Wörter."] * 6 + ["Der zweite beendet alles."] * 6)
        cases = [
            (("Short one. Two.", "Kurz. Zwei."), [("Short one. Two.", "Kurz. Zwei.")]),
            ((long_en, long_de), list(zip(P.sentences(long_en), P.sentences(long_de)))),
            ((long_en, long_de.replace("Wörter. Der", "Wörter, der", 1)), [(long_en, long_de.replace(
                "Wörter. Der", "Wörter, der", 1))]),
        ]
        for pair, want in cases:
            with self.subTest(pair=pair[0][:20]):
                self.assertEqual(P.split_long([pair]), want)
        self.assertEqual(len(P.sentences(long_en)), 12)
        pairs, counts = C.merge_sources([], [], [], 0, [("manpages-de", [(long_en, long_de)]),
                                                        ("trans-de-en", [("Who told him?", "Wer sagte es?")])])
        self.assertEqual(counts, {"catalogues": 0, "help": 0, "dictionary": 0, "manpages-de": 2,
                                  "trans-de-en": 1})
        self.assertEqual(pairs["Second one ends it all."], "Der zweite beendet alles.")


class RefusedPackagesTest(unittest.TestCase):
    def test_refused_by_name_with_a_clear_message(self):
        for name in ("libreoffice-l10n-de", "libreoffice-help-es", "qttranslations5-l10n",
                     "debian-reference-es", "debian-reference-common"):
            with self.subTest(name=name):
                with self.assertRaisesRegex(P.RefusedPackage, "refusing package %s: .*never read" % name):
                    P.check_packages(["coreutils", name])
        P.check_packages(["coreutils", "libreoffice-common", "qtbase5-dev"])  # not refused

    def test_the_corpus_builder_reads_nothing_of_a_listed_refused_package(self):
        def owners_of(paths):
            raise AssertionError("read files despite a refused package")

        with mock.patch.object(C, "CATALOGUE_PACKAGES", C.CATALOGUE_PACKAGES + ["libreoffice-l10n-de"]):
            with self.assertRaisesRegex(P.RefusedPackage, "libreoffice-l10n-de"):
                C.gather("de", log=lambda m: None, owners_of=owners_of)
        with mock.patch.object(P, "MAN_PACKAGES", {"de": "debian-reference-de"}):
            with self.assertRaisesRegex(P.RefusedPackage, "debian-reference-de"):
                C.prose_sources("de", owners_of=owners_of)


if __name__ == "__main__":
    unittest.main()
