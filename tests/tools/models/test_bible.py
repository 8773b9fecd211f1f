"""The Bible reader: OSIS markup to plain verses, verse pairing, held-out books, SWORD's own tools."""

import os
import shutil
import subprocess
import sys
import json
import tempfile
import unittest
from unittest import mock

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(ROOT, "tools", "models"))

from qnmodels import bible as B, corpus as C  # noqa: E402

# As mod2imp prints the two modules (verses shortened, markup as it stands).
ENGLISH = """$$$[ Module Heading ]

$$$[ Testament 1 Heading ]
<milestone type="x-importer" subType="x-osis2mod" n="$Rev: 3769 $ (SWORD: 1.9.0)"/>
$$$Ruth 0:0
<div canonical="true" osisID="Ruth" sID="gen2" type="book"/> <title level="1" type="main">Ruth</title>
$$$Ruth 1:0
<chapter n="1" osisID="Ruth.1" sID="Ruth.1"/>
$$$Ruth 1:1
<w lemma="strong:H8199">In</w> <w lemma="strong:H3117">the</w> <w lemma="strong:H3117">days</w> there was a famine.
$$$Ruth 1:2
Naomi stayed.
$$$Psalms 3:0
<chapter n="3" osisID="Ps.3" sID="Ps.3"/> <milestone n="Psalm 3" type="x-chapterLabel"/>
$$$Psalms 3:1
<div type="x-milestone" subType="x-preverse" sID="pv4877"/><title canonical="true" type="psalm">A Psalm by David.</title> <lg sID="gen7860"/> <l level="1" sID="gen7861"/><div type="x-milestone" subType="x-preverse" eID="pv4877"/>Yahweh, how <w lemma="strong:H1732">my</w> adversaries <w lemma="strong:H1121">have</w> increased!<l eID="gen7861" level="1"/> <l level="2" sID="gen7862"/>Many rise up.<l eID="gen7862" level="2"/>
$$$Psalms 3:2
<title type="main">A heading</title><w lemma="strong:H7227">Many</w> say of my soul &amp; me.
$$$Psalms 3:3
But you are a shield.
$$$Psalms 3:4
I cry.
$$$John 3:16
<q marker="" who="Jesus"><w lemma="strong:G1063">For</w> <w lemma="strong:G2316">God</w> so loved the world, that he gave his only born</q><note placement="foot"><reference type="annotateRef">3:16 </reference>The phrase “only born” is from the Greek word “μονογενη”.</note><q marker="" who="Jesus"><w lemma="strong:G5207">Son</w>, that whoever believes should have eternal life. </q>
$$$John 3:17
<w lemma="strong:G1063">God</w><note placement="foot"><reference type="annotateRef">3:17 </reference>A note.</note>, sent his Son.
$$$John 3:18
He who believes is not judged.
$$$John 3:19
He who believes is not judged.
$$$John 3:20
For everyone who does evil hates the light.
$$$John 3:21

$$$John 4:1
Jesus knew.
$$$John 4:2
He left Judea.
"""

SPANISH = """$$$[ Module Heading ]

$$$Ruth 1:0
<chapter n="1" osisID="Ruth.1" sID="Ruth.1"/>
$$$Ruth 1:1
<w lemma="strong:H8199">Y ACONTECIÓ</w> <w lemma="strong:H3117">en los días</w> que hubo hambre.
$$$Ruth 1:2
Noemí quedó.
$$$Psalms 3:0
<div sID="gen501" type="x-p"/><chapter n="3" osisID="Ps.3" sID="Ps.3"/>
$$$Psalms 3:1
<w lemma="strong:H4210">Salmo</w> <w lemma="strong:H1732">de David</w>. ¡<w lemma="strong:H1121">OH</w> <w lemma="strong:H3068">Jehová</w>, cuánto se han multiplicado mis enemigos! muchos se levantan.
$$$Psalms 3:2
Muchos dicen de mi vida.
$$$Psalms 3:3
Mas tú eres escudo.
$$$Psalms 3:4
Con mi voz clamé.
$$$John 3:16
<w lemma="strong:G1063">Porque</w> <w lemma="strong:G3779">de tal manera</w> amó Dios al mundo, que <transChange type="added">ha dado</transChange> á su Hijo.
$$$John 3:17
Porque no envió Dios su Hijo.
$$$John 3:18
El que en él cree, no es condenado.
$$$John 3:19
Y esta es la condenación.
$$$John 3:20
Porque todo aquel que hace lo malo, aborrece la luz.
$$$John 3:21
Mas el que obra verdad, viene á la luz.
$$$John 4:1
De manera que cuando Jesús entendió.
$$$John 4:2
Dejó á Judea.
$$$John 4:3
Y era menester.
"""


def reader(texts):
    return lambda module: texts.get(module)


FIXTURE = reader({"engWEB2015eb": ENGLISH, "spaRV1909eb": SPANISH})


class MarkupTest(unittest.TestCase):
    def test_plain_text(self):
        cases = [
            # Strong's numbers go with their tags, the words stay
            ('<w lemma="strong:H7225">In</w> <w lemma="strong:H1254">the beginning</w>.', "In the beginning."),
            # a footnote between two words leaves one space; before punctuation, none
            ('only born</q><note placement="foot"><reference type="annotateRef">3:16 </reference>A “note”.</note>'
             '<q marker=""><w lemma="strong:G5207">Son</w>,', "only born Son,"),
            ('God<note placement="foot">A note.</note>, sent', "God, sent"),
            ('water<note type="crossReference" osisRef="Gen.1.2"/>.', "water."),
            # section headings and speaker labels are dropped; a psalm's own title stays
            ('<title type="main">Heading</title>Text here.', "Text here."),
            ('<speaker>Beloved</speaker> <lg sID="a"/> <l level="1" sID="b"/>Let him kiss me', "Let him kiss me"),
            ('<title canonical="true" type="psalm">A Psalm.</title> <l sID="x"/>Yahweh!', "A Psalm. Yahweh!"),
            # poetry lines are separate words even with no space in the markup
            ('increased!<l eID="a" level="1"/><l level="2" sID="b"/>Many', "increased! Many"),
            ('<transChange type="added">están</transChange> aquí &amp; allí', "están aquí & allí"),
            ('<chapter eID="gen2" osisID="Gen.1"/><div eID="gen1" type="book"/>', ""),
        ]
        for markup, want in cases:
            with self.subTest(markup=markup):
                self.assertEqual(B.plain_text(markup), want)

    def test_parse_imp_skips_headings(self):
        keys = [k for k, _ in B.parse_imp(ENGLISH)]
        self.assertEqual(keys[:3], [("Ruth", 1, 1), ("Ruth", 1, 2), ("Psalms", 3, 1)])
        self.assertNotIn(("Ruth", 1, 0), keys)
        self.assertEqual(dict(B.parse_imp(ENGLISH))[("John", 3, 21)], "")


class PairingTest(unittest.TestCase):
    def test_pairs_verse_by_verse(self):
        pairs = dict(B.bible_pairs("en-es", log=lambda m: None, read=FIXTURE))
        self.assertEqual(pairs["A Psalm by David. Yahweh, how my adversaries have increased! Many rise up."],
                         "Salmo de David. ¡OH Jehová, cuánto se han multiplicado mis enemigos! muchos se levantan.")
        self.assertEqual(pairs["Many say of my soul & me."], "Muchos dicen de mi vida.")
        self.assertEqual(pairs["For God so loved the world, that he gave his only born Son, that whoever believes "
                               "should have eternal life."],
                         "Porque de tal manera amó Dios al mundo, que ha dado á su Hijo.")
        self.assertEqual(pairs["God, sent his Son."], "Porque no envió Dios su Hijo.")
        self.assertEqual(pairs["For everyone who does evil hates the light."],
                         "Porque todo aquel que hace lo malo, aborrece la luz.")
        texts = " ".join(list(pairs) + list(pairs.values()))
        self.assertNotIn("<", texts)
        self.assertNotIn("strong", texts)
        # 3:18-19 joined on one side only: neither verse pairs; 3:21 empty on one side
        self.assertNotIn("He who believes is not judged.", pairs)
        self.assertNotIn("El que en él cree, no es condenado.", pairs.values())
        self.assertNotIn("Mas el que obra verdad, viene á la luz.", pairs.values())
        # John 4 has another number of verses on each side (another versification): skipped whole
        self.assertNotIn("Jesus knew.", pairs)
        # the held-out book is no training pair
        self.assertFalse([s for s in pairs if "famine" in s or "Naomi" in s])
        self.assertEqual(len(pairs), 7)

    def test_same_ranges_pair_once(self):
        apart = ENGLISH.replace("$$$John 3:19\nHe who believes is not judged.", "$$$John 3:19\nX.")
        spanish = SPANISH.replace("Y esta es la condenación.", "El que en él cree, no es condenado.")
        both = reader({"engWEB2015eb": ENGLISH, "spaRV1909eb": spanish})
        pairs = B.bible_pairs("en-es", log=lambda m: None, read=both)
        self.assertIn(("He who believes is not judged.", "El que en él cree, no es condenado."), pairs)
        self.assertEqual(sum(1 for s, t in pairs if s == "He who believes is not judged."), 1)
        # the English verses apart, the Spanish ones joined: neither pairs
        split = reader({"engWEB2015eb": apart, "spaRV1909eb": spanish})
        self.assertFalse([p for p in B.bible_pairs("en-es", log=lambda m: None, read=split)
                          if p[1] == "El que en él cree, no es condenado."])

    def test_held_out_books(self):
        src, ref = B.bible_heldout("en-es", log=lambda m: None, read=FIXTURE)
        self.assertEqual(src, ["In the days there was a famine.", "Naomi stayed."])
        self.assertEqual(ref, ["Y ACONTECIÓ en los días que hubo hambre.", "Noemí quedó."])

    def test_missing_module_or_other_pair(self):
        said = []
        self.assertEqual(B.bible_pairs("en-es", log=said.append, read=reader({"engWEB2015eb": ENGLISH})), [])
        self.assertIn("sword-text-sparv", said[0])
        self.assertEqual(B.bible_heldout("en-de", log=said.append, read=FIXTURE), ([], []))
        self.assertEqual(B.bible_pairs("en-de", read=FIXTURE), [])
        with tempfile.TemporaryDirectory() as empty:
            self.assertIsNone(B.read_module("engWEB2015eb", sword_root=empty))


class CorpusTest(unittest.TestCase):
    def test_corpus_merges_verses_for_english_spanish_only(self):
        entries = [("Open the file", "Abrir el archivo"), ("Close the window", "Cerrar la ventana")]
        verses = B.bible_pairs("en-es", log=lambda m: None, read=FIXTURE)
        with tempfile.TemporaryDirectory() as out, mock.patch.object(C, "package_owners", lambda paths: {}), \
                mock.patch.object(B, "bible_pairs", lambda pair, log: verses if pair == "en-es" else []):
            cache = {"es": (entries, [], [], {}), "de": ([("Open the file", "Datei öffnen")], [], [], {}),
                     ("prose", "es"): [], ("prose", "de"): [], ("everyday", "es"): {}, ("everyday", "de"): {}}
            splits = C.build_pair(out, "en-es", log=lambda m: None, cache=cache)
            with open(os.path.join(out, "en-es", "sources.json"), encoding="utf-8") as f:
                sources = json.load(f)
            self.assertEqual(sources["by_source"]["bible"], len(verses))
            self.assertEqual(sources["by_package"]["sword-text-web"], len(verses))
            self.assertEqual(sources["by_package"]["sword-text-sparv"], len(verses))
            self.assertEqual(sources["pairs"], len(entries) + len(verses))
            self.assertLessEqual(set(verses), {p for split in splits[:3] for p in split})
            C.build_pair(out, "en-de", log=lambda m: None, cache=cache)
            with open(os.path.join(out, "en-de", "sources.json"), encoding="utf-8") as f:
                sources = json.load(f)
            self.assertNotIn("bible", sources["by_source"])
            self.assertNotIn("sword-text-web", sources["by_package"])


OSIS = """<?xml version="1.0" encoding="UTF-8"?>
<osis xmlns="http://www.bibletechnologies.net/2003/OSIS/namespace"><osisText osisIDWork="%s" osisRefWork="Bible"
 xml:lang="%s"><header><work osisWork="%s"/></header>
<div type="book" osisID="Gen"><chapter osisID="Gen.1">%s</chapter></div>
<div type="book" osisID="Ruth"><chapter osisID="Ruth.1"><verse osisID="Ruth.1.1">%s</verse></chapter></div>
</osisText></osis>
"""


@unittest.skipUnless(shutil.which("osis2mod") and shutil.which("mod2imp"),
                     "SWORD's tools (libsword-utils) are not installed")
class SwordToolsTest(unittest.TestCase):
    """Two small modules made by osis2mod and read back through mod2imp."""

    def make(self, root, name, lang, verses, ruth):
        data = os.path.join(root, "modules", "texts", "ztext", name.lower())
        os.makedirs(data)
        with open(os.path.join(root, name + ".osis"), "w", encoding="utf-8") as f:
            f.write(OSIS % (name, lang, name, verses, ruth))
        subprocess.run(["osis2mod", data, os.path.join(root, name + ".osis"), "-z", "z", "-v", "KJV"],
                       check=True, capture_output=True)
        os.makedirs(os.path.join(root, "mods.d"), exist_ok=True)
        with open(os.path.join(root, "mods.d", name + ".conf"), "w", encoding="utf-8") as f:
            f.write("[%s]\nDataPath=./modules/texts/ztext/%s/\nModDrv=zText\nSourceType=OSIS\nEncoding=UTF-8\n"
                    "CompressType=ZIP\nBlockType=BOOK\nVersification=KJV\nLang=%s\n" % (name, name.lower(), lang))

    def test_modules_made_and_read_by_sword(self):
        with tempfile.TemporaryDirectory() as root:
            self.make(root, "engWEB2015eb", "en",
                      '<verse osisID="Gen.1.1"><w lemma="strong:H7225">In the beginning</w> God<note placement="foot">'
                      'Elohim.</note> created.</verse><verse osisID="Gen.1.2 Gen.1.3">Two verses in one.</verse>'
                      '<verse osisID="Gen.1.4">God saw the light.</verse>', "In the days of the judges.")
            self.make(root, "spaRV1909eb", "es",
                      '<verse osisID="Gen.1.1">En el principio <w lemma="strong:H1254">crió</w> Dios.</verse>'
                      '<verse osisID="Gen.1.2">Y la tierra.</verse><verse osisID="Gen.1.3">Y dijo Dios.</verse>'
                      '<verse osisID="Gen.1.4">Y vió Dios la luz.</verse>', "Y ACONTECIÓ en los días.")
            read = lambda module: B.read_module(module, sword_root=root)  # noqa: E731
            self.assertIn("$$$Genesis 1:3", read("engWEB2015eb"))
            pairs = B.bible_pairs("en-es", log=self.fail, read=read)
            self.assertEqual(pairs, [("In the beginning God created.", "En el principio crió Dios."),
                                     ("God saw the light.", "Y vió Dios la luz.")])
            self.assertEqual(B.bible_heldout("en-es", log=self.fail, read=read),
                             (["In the days of the judges."], ["Y ACONTECIÓ en los días."]))

    def test_modules_in_home_stay_out(self):
        with tempfile.TemporaryDirectory() as root, tempfile.TemporaryDirectory() as home:
            self.make(root, "engWEB2015eb", "en", '<verse osisID="Gen.1.1">The packaged text.</verse>', "Ruth.")
            self.make(os.path.join(home, ".sword"), "engWEB2015eb", "en",
                      '<verse osisID="Gen.1.1">A text of my own.</verse>', "Mine.")
            with mock.patch.dict(os.environ, {"HOME": home}):
                out = B.read_module("engWEB2015eb", sword_root=root)
            self.assertIn("The packaged text.", out)
            self.assertNotIn("A text of my own.", out)


@unittest.skipUnless(all(os.path.exists(os.path.join(B.SWORD_ROOT, "mods.d", m + ".conf"))
                         for _, m in B.MODULES.values()) and shutil.which("mod2imp"),
                     "sword-text-web, sword-text-sparv or libsword-utils is not installed")
class InstalledBiblesTest(unittest.TestCase):
    def test_installed_bibles(self):
        pairs = dict(B.bible_pairs("en-es", log=self.fail))
        self.assertGreater(len(pairs), 25000)
        self.assertTrue(any(s.startswith("For God so loved the world, that he gave his only born Son,")
                            and t.startswith("Porque de tal manera amó Dios al mundo") for s, t in pairs.items()))
        text = " ".join(list(pairs) + list(pairs.values()))
        for mark in ("<", ">", "strong:", "&amp;", "\x00"):
            self.assertNotIn(mark, text)
        src, ref = B.bible_heldout("en-es", log=self.fail)
        self.assertGreater(len(src), 100)
        self.assertEqual(len(src), len(ref))
        self.assertFalse(set(src) & set(pairs))


if __name__ == "__main__":
    unittest.main()
