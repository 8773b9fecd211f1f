"""The translated manuals: pages read into blocks, blocks paired by document structure, unreadable pages,
and the held-out pages."""

import os
import shutil
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(ROOT, "tools", "models"))

from qnmodels import manuals as M  # noqa: E402

# A page as the DocBook stylesheets write it: navigation, a table of contents, sections named by an anchor in
# their title, an id the stylesheets generated.
CHROME = """<?xml version="1.0" encoding="UTF-8"?>
<html><head><title>Painting</title><style>p { color: red }</style><script>var x = "<p>no</p>";</script></head>
<body>
<div class="navheader"><table><tr><td><a href="a.html">Prev</a></td><th>Painting</th></tr></table></div>
<div class="chapter"><div class="titlepage"><div><h2 class="title"><a id="painting"></a>1. Painting</h2></div></div>
<div class="toc"><dl class="toc"><dt><a href="#brush">1.1. Brushes</a></dt></dl></div>
<p>Pick a <span class="guilabel"><strong>brush</strong></span>, then <a href="x.html">paint</a>.<br/>Done.</p>
<pre class="programlisting">gimp --batch</pre>
<div class="sect1"><div class="titlepage"><h3><a id="brush"></a>1.1. Brushes</h3></div>
<ul><li><p>Soft</p></li><li>Hard</li></ul>
<div class="sect2"><h4><a id="idm4711"></a>Size</h4>
<table><tr><td><div>big</div><div>small</div></td></tr></table></div>
</div></div>
<div class="navfooter"><a href="b.html">Next</a></div>
</body></html>
"""
CHROME_BLOCKS = [("painting:h2", "1. Painting"), ("painting:p", "Pick a brush, then paint. Done."),
                 ("painting/brush:h3", "1.1. Brushes"), ("painting/brush:p", "Soft"), ("painting/brush:li", "Hard"),
                 ("painting/brush:h4", "Size"), ("painting/brush:td", "big small")]

# A chapter in DocBook XML that takes its words from entities declared in DTDs beside it.
DOCBOOK = """<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE chapter SYSTEM "words.dtd">
<chapter id="basics" xmlns:xi="http://www.w3.org/2001/XInclude"><title>The &app; basics</title>
  <indexterm><primary>basics</primary></indexterm>
  <para>Open &gm.file; &ndash; then <glossterm>save</glossterm> it.<footnote><para>Aside.</para></footnote></para>
  <sect1 id="accounts"><title>Accounts</title>
    <para>Each <emphasis>account</emphasis> holds
      money:<itemizedlist><listitem><para>cash</para></listitem></itemizedlist></para>
    <programlisting>gnc --help</programlisting>
  </sect1>
</chapter>
"""
DTD = {"words.dtd": '<!ENTITY % menus SYSTEM "menus.dtd">\n%menus;\n<!ENTITY app "<application>Ledger</application>">\n'
                    '<!ENTITY gm.file "%gm.file;">\n',
       "menus.dtd": '<!-- <!ENTITY % gm.file "wrong"> -->\n'
                    '<!ENTITY % gm.file "<guimenu>F<accel>i</accel>le</guimenu>">\n'}
DOCBOOK_BLOCKS = [("basics:title", "The Ledger basics"), ("basics:para", "Open File – then save it."),
                  ("basics/accounts:title", "Accounts"), ("basics/accounts:para", "Each account holds money:"),
                  ("basics/accounts:para", "cash")]


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(text.encode("utf-8") if isinstance(text, str) else text)


def html_page(sections):
    """An HTML page of (id, title, [paragraphs]) sections."""
    body = "".join('<div class="sect1"><h2><a id="%s"></a>%s</h2>%s</div>'
                   % (i, t, "".join("<p>%s</p>" % p for p in ps)) for i, t, ps in sections)
    return '<html><body><div class="chapter">%s</div></body></html>' % body


EN = [("start", "Getting started", ["Open the window.", "Choose a colour."]),
      ("paint", "Painting", ["Pick a brush.", "Paint a line."]),
      ("save", "Saving", ["Save the image."])]
DE = [("start", "Erste Schritte", ["Öffnen Sie das Fenster.", "Wählen Sie eine Farbe."]),
      ("paint", "Malen", ["Wählen Sie einen Pinsel.", "Malen Sie eine Linie."]),
      ("save", "Speichern", ["Speichern Sie das Bild."])]
ALL = [(e, d) for (_, et, eps), (_, dt, dps) in zip(EN, DE) for e, d in zip([et] + eps, [dt] + dps)]


class Trees(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.en, self.de = os.path.join(self.dir, "en"), os.path.join(self.dir, "de")
        self.logged = []

    def tearDown(self):
        shutil.rmtree(self.dir)

    def pairs(self, held_out=False, held_out_pages=(), workers=1, package="gimp-help"):
        return M.manual_pairs(package, "de", held_out=held_out, english_root=self.en, translated_root=self.de,
                              held_out_pages=held_out_pages, log=self.logged.append, workers=workers)


class Reading(Trees):
    def test_html_blocks_flatten_markup_and_leave_chrome_out(self):
        self.assertEqual(M.read_html(CHROME.encode()), CHROME_BLOCKS)

    def test_docbook_blocks_with_entities_from_the_dtds_beside_it(self):
        for name, text in DTD.items():
            write(os.path.join(self.en, name), text)
        self.assertEqual(M.read_docbook(DOCBOOK.encode(), self.en, self.en), DOCBOOK_BLOCKS)

    def test_dtds_outside_the_root_are_not_read(self):
        write(os.path.join(self.dir, "words.dtd"), DTD["words.dtd"].replace("Ledger", "Outside"))
        blocks = M.read_docbook(DOCBOOK.encode(), self.en, self.en)
        self.assertEqual(blocks[0], ("basics:title", "The basics"))


class Pairing(Trees):
    def test_pages_pair_by_structure(self):
        changed = [EN[0], ("paint", "Painting", ["Pick a brush.", "Paint a line.", "A paragraph more."]), EN[2]]
        renamed = [EN[0], ("brush", "Painting", EN[1][2]), EN[2]]
        cases = [  # (English page, German page, pairs)
            (EN, DE, ALL),
            (changed, DE, ALL[:3] + ALL[6:]),  # the section that differs gives nothing, the others pair
            (renamed, DE, ALL[:3] + ALL[6:]),  # a section with another id has no counterpart
            (EN, [DE[0], DE[1], ("save", "Saving", ["Save the image."])], ALL[:6]),  # untranslated: dropped
            (EN, DE[:2], ALL[:6]),  # a section missing on one side
            ([("", "", ["One.", "Two."])], [("", "", ["Eins."])], []),  # no ids to fall back on
        ]
        for en, de, expected in cases:
            with self.subTest(en=en, de=de):
                write(os.path.join(self.en, "page.html"), html_page(en))
                write(os.path.join(self.de, "page.html"), html_page(de))
                self.assertEqual(self.pairs(), expected)
        self.assertEqual(self.logged, [])

    def test_pages_pair_by_relative_path_only(self):
        write(os.path.join(self.en, "sub", "a.html"), html_page(EN))
        write(os.path.join(self.de, "a.html"), html_page(DE))
        write(os.path.join(self.de, "sub", "b.html"), html_page(DE))
        self.assertEqual(self.pairs(), [])

    def test_unreadable_pages_give_nothing_and_are_logged(self):
        outside = os.path.join(self.dir, "outside.html")
        write(outside, html_page(DE))
        bad = {"unclosed.html": html_page(DE).replace("</p>", "", 1), "stray.html": html_page(DE) + "</div>",
               "latin1.html": html_page(DE).encode("latin-1"), "broken.xml": "<chapter><para>Hallo</chapter>",
               "link.html": None}
        for name, page in bad.items():
            write(os.path.join(self.en, name), html_page(EN) if name.endswith(".html") else
                  "<chapter><para>Hello</para></chapter>")
            if page is None:
                os.symlink(outside, os.path.join(self.de, name))
            else:
                write(os.path.join(self.de, name), page)
        write(os.path.join(self.en, "good.html"), html_page(EN))
        write(os.path.join(self.de, "good.html"), html_page(DE))
        self.assertEqual(self.pairs(), ALL)
        self.assertEqual(self.pairs(package="mate-user-guide"), [])  # reads the XML pages
        self.assertEqual(sorted(line.split(":")[1].strip() for line in self.logged), sorted(bad))

    def test_held_out_pages_are_kept_apart(self):
        names = ["p%d.html" % i for i in range(10)]
        for i, name in enumerate(names):  # each page's own words, so that the pairs tell where they come from
            write(os.path.join(self.en, name), html_page([(s, t + " %d" % i, ps) for s, t, ps in EN]))
            write(os.path.join(self.de, name), html_page([(s, t + " %d" % i, ps) for s, t, ps in DE]))
        held = names[3:5]
        train = self.pairs(held_out_pages=held, workers=None)
        kept = self.pairs(held_out=True, held_out_pages=held, workers=None)
        self.assertEqual(len(train), 8 * len(ALL))
        self.assertEqual(sorted({e.rsplit(" ", 1)[1] for e, _ in kept if e[-1].isdigit()}), ["3", "4"])
        self.assertFalse({e for e, _ in kept if e[-1].isdigit()} & {e for e, _ in train})
        self.assertEqual(len(kept), 2 * len(ALL))

    def test_the_held_out_pages_exist_in_every_language(self):
        for package, pages in M.HELD_OUT_MANUAL_PAGES.items():
            manual = M.MANUAL_PACKAGES[package]
            if not os.path.isdir(manual.english):
                continue
            for lang in manual.langs:
                for page in pages:
                    for root in (manual.english, manual.translated.format(lang=lang)):
                        self.assertTrue(os.path.isfile(os.path.join(root, page)), (root, page))


if __name__ == "__main__":
    unittest.main()
