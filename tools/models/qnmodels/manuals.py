"""Translated manuals that Debian packages install, paired with their English originals by document structure.

Each manual ships one tree of pages per language (HTML made from DocBook or AsciiDoc, or DocBook XML itself),
with the same file names and the same section ids in every language. A page is read into an ordered list of
blocks: (key, text), where a block is a heading or title, a paragraph, a list item, a table cell, a definition
term or body; inline markup is flattened to its text, white space collapsed, and page chrome (navigation
headers and footers, tables of contents, scripts, program listings, index terms) left out. The key is the
block's tag and the ids of the sections enclosing it, outermost first.

The pairing rule:
- pages pair by their relative path: a page present in one tree only gives nothing;
- if the two pages' key sequences are identical, their blocks pair one to one, all of them;
- otherwise each section whose id (and enclosing ids) both pages have is compared on its own: if its key
  sequence (subsections included) is identical its blocks pair one to one, else its subsections are compared
  the same way; blocks of sections that match nowhere give nothing;
- pairs where either side is empty, or both are equal (left untranslated), are dropped.

Long paragraphs are not split here: the corpus applies its own length and format filters. Whole pages named in
HELD_OUT_MANUAL_PAGES are never trained on: they are the manuals' held-out prose.
"""

import html
import os
import re
import xml.etree.ElementTree as ET
from collections import namedtuple
from concurrent.futures import ProcessPoolExecutor
from html.parser import HTMLParser

from . import prose

Manual = namedtuple("Manual", "packages english translated langs suffixes")

_HTML = (".html", ".htm")
_XML = (".xml", ".docbook")

# Where each manual's English pages and their translations are ({lang} is the translation's language).
MANUAL_PACKAGES = {
    "gimp-help": Manual(("gimp-help-en", "gimp-help-de", "gimp-help-es"), "/usr/share/gimp/2.0/help/en",
                        "/usr/share/gimp/2.0/help/{lang}", ("de", "es"), _HTML),
    "kicad-doc": Manual(("kicad-doc-en", "kicad-doc-de", "kicad-doc-es"), "/usr/share/doc/kicad/help/en",
                        "/usr/share/doc/kicad/help/{lang}", ("de", "es"), _HTML),
    "installation-guide-amd64": Manual(("installation-guide-amd64",), "/usr/share/doc/installation-guide-amd64/en",
                                       "/usr/share/doc/installation-guide-amd64/{lang}", ("de", "es"), _HTML),
    "gnucash-guide": Manual(("gnucash-docs",), "/usr/share/help/C/gnucash-guide",
                            "/usr/share/help/{lang}/gnucash-guide", ("de",), _XML),
    "gnucash-help": Manual(("gnucash-docs",), "/usr/share/help/C/gnucash-help", "/usr/share/help/{lang}/gnucash-help",
                           ("de",), _XML),
    "mate-user-guide": Manual(("mate-user-guide",), "/usr/share/help/C/mate-user-guide",
                              "/usr/share/help/{lang}/mate-user-guide", ("de", "es"), _XML),
}

# Whole pages never trained on, per manual: everyday prose (painting, photos, colours, the desktop) that
# exists in English, German and Spanish alike.
HELD_OUT_MANUAL_PAGES = {
    "gimp-help": ("gimp-painting.html", "gimp-imaging-photos.html", "gimp-imaging-color-management.html",
                  "gimp-using-selections.html", "gimp-concepts-brushes.html", "gimp-tool-bucket-fill.html",
                  "gimp-tool-eraser.html", "gimp-tool-paintbrush.html", "gimp-tool-pencil.html",
                  "gimp-tool-color-picker.html", "gimp-image-window.html", "gimp-concepts-layer-modes.html",
                  "gimp-using-web.html", "gimp-tool-crop.html", "gimp-tool-smudge.html", "gimp-tool-clone.html"),
    "mate-user-guide": ("gosbasic.xml", "gosstartsession.xml", "gosfeedback.xml"),
}

# Pages larger than this are no manual page (nor read whole into memory).
MAX_PAGE_BYTES = 32 << 20


class MalformedPage(ValueError):
    pass


def _collapse(text):
    return " ".join(text.split())


# ids the DocBook stylesheets generate (idm47027, d0e1234, ftn.idm…): they differ from one language's build to
# the next, so they name no section
_GENERATED_ID = re.compile(r"(?:^|[.-])(?:idm?\d+|d\d+e\d+)$")
_WORD_CHARS = re.compile(r"\W+")


def untranslated(english, translation):
    """Whether the translation has the very words of the English (it may differ in quotes, spaces, punctuation)."""
    return _WORD_CHARS.sub("", english).casefold() == _WORD_CHARS.sub("", translation).casefold()


class _Blocks:
    """Turns start/text/end events of one page into its blocks; shared by the HTML and the XML reader."""

    def __init__(self, blocks, skip, inline_if_nested=(), spaced=()):
        self.block_tags, self.skip, self.inline_if_nested, self.spaced = blocks, skip, inline_if_nested, spaced
        self.out = []
        self.sections = []    # open elements: (tag, id or None, is a section, is a heading)
        self.open_blocks = []  # [tag, depth in self.sections, text pieces]
        self.skipping = 0      # depth inside skipped elements
        self.in_heading = 0

    def path(self):
        return tuple(s[1] for s in self.sections if s[1])

    def flush(self, block):
        text = _collapse("".join(block[2]))
        block[2] = []
        if text:
            self.out.append(("/".join(self.path()) + ":" + block[0], text))

    def start(self, tag, ident, skip=False, section=False, heading=False):
        """An element opens: its tag, its own id, whether it is chrome, a section, a heading."""
        if ident and _GENERATED_ID.search(ident):
            ident = None
        if self.skipping or skip:
            self.skipping += 1
            self.sections.append((tag, None, False, False))
            return
        if ident and not section and (heading or self.in_heading):
            # the id of a section's title (or of an anchor in it) names the section
            for i in range(len(self.sections) - 1, -1, -1):
                t, own, is_section, is_heading = self.sections[i]
                if is_section:
                    if own is None:
                        self.sections[i] = (t, ident, True, is_heading)
                    break
            ident = None
        self.sections.append((tag, ident, section, heading))
        if heading:
            self.in_heading += 1
        if tag in self.block_tags and not (self.open_blocks and tag in self.inline_if_nested):
            if self.open_blocks:
                self.flush(self.open_blocks[-1])
            self.open_blocks.append([tag, len(self.sections), []])

    def text(self, data):
        if not self.skipping and self.open_blocks:
            self.open_blocks[-1][2].append(data)

    def end(self, tag):
        if not self.sections or self.sections[-1][0] != tag:
            raise MalformedPage("</%s> closes no open <%s>" % (tag, tag))
        if self.skipping:
            self.skipping -= 1
            self.sections.pop()
            return
        if self.open_blocks and self.open_blocks[-1][1] == len(self.sections):
            self.flush(self.open_blocks.pop())
        elif self.open_blocks and tag in self.spaced:
            self.open_blocks[-1][2].append(" ")  # a box inside the block (a div in a cell) ends a word
        if self.sections.pop()[3]:
            self.in_heading -= 1


# ---- HTML (generated from DocBook or AsciiDoc) ----

_HTML_BLOCKS = frozenset("h1 h2 h3 h4 h5 h6 p li dt dd td th caption figcaption".split())
_HTML_HEADINGS = frozenset("h1 h2 h3 h4 h5 h6".split())
_HTML_SKIP = frozenset("head script style noscript template pre nav svg math button form".split())
_HTML_VOID = frozenset("area base br col embed hr img input link meta param source track wbr".split())
_HTML_BOXES = frozenset("div table tr tbody thead ul ol dl blockquote section figure center".split())
# page chrome by class or id: navigation, tables of contents, the page footer
_CHROME = frozenset(("navheader navfooter toc toc2 breadcrumbs list-of-figures list-of-tables list-of-examples "
                     "footer").split())
_SECTION_CLASSES = frozenset(("chapter appendix preface part article book glossary bibliography index refentry "
                              "section simplesect sect1 sect2 sect3 sect4 sect5 refsect1 refsect2 refsect3 "
                              "sectionbody").split())


class _HtmlReader(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.blocks = _Blocks(_HTML_BLOCKS, _HTML_SKIP, spaced=_HTML_BOXES)

    def handle_starttag(self, tag, attrs):
        if tag in _HTML_VOID:
            if tag == "br":
                self.blocks.text(" ")
            return
        attrs = dict(attrs)
        ident = attrs.get("id") or None
        classes = set((attrs.get("class") or "").split())
        # the body's classes name the page's layout ("toc2": a table of contents at the side), not chrome
        chrome = tag in _HTML_SKIP or (tag not in ("html", "body") and (bool(classes & _CHROME) or ident in _CHROME))
        section = (tag in ("div", "section", "article", "body", "main") and
                   (bool(classes & _SECTION_CLASSES) or (ident is not None and tag != "body")))
        if ident and not section and tag not in _HTML_HEADINGS and not self.blocks.in_heading:
            ident = None  # an anchor inside prose (an index term, a footnote): no section
        self.blocks.start(tag, ident, skip=chrome, section=section, heading=tag in _HTML_HEADINGS)

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        if tag not in _HTML_VOID:
            self.handle_endtag(tag)

    def handle_endtag(self, tag):
        if tag in _HTML_VOID:
            return
        self.blocks.end(tag)

    def handle_data(self, data):
        self.blocks.text(data)


def read_html(data):
    """Blocks of an HTML page given as bytes; raises MalformedPage where its tags do not nest or it is no UTF-8."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise MalformedPage("not UTF-8: %s" % e) from None
    reader = _HtmlReader()
    reader.feed(text)
    reader.close()
    if reader.blocks.sections:
        raise MalformedPage("<%s> is never closed" % reader.blocks.sections[-1][0])
    return reader.blocks.out


# ---- DocBook XML ----

_XML_BLOCKS = frozenset(("title subtitle para simpara term entry glossterm member caption attribution "
                         "refpurpose").split())
_XML_SKIP = frozenset(("indexterm remark comment programlisting screen synopsis cmdsynopsis funcsynopsis "
                       "literallayout footnote authorgroup author editor othercredit copyright revhistory "
                       "publisher releaseinfo pubdate date address affiliation keywordset subjectset biblioid "
                       "include fallback imageobject").split())
_XML_ID = "{http://www.w3.org/XML/1998/namespace}id"
_XML_NAMED_TITLES = frozenset(("info", "chapterinfo", "sectioninfo", "bookinfo", "articleinfo",
                               "appendixinfo", "prefaceinfo"))

_DOCTYPE = re.compile(r"<!DOCTYPE\s+\w+(?:\s+(?:SYSTEM|PUBLIC)(?:\s+(?:\"[^\"]*\"|'[^']*'))+)?\s*(?:\[(.*?)\])?\s*>",
                      re.S)
_DTD_DECL = re.compile(r"<!--.*?-->|<!ENTITY\s+(%\s+)?([\w.:-]+)\s+(?:SYSTEM\s+(\"[^\"]*\"|'[^']*')|PUBLIC\s+"
                       r"(?:\"[^\"]*\"|'[^']*')\s+(?:\"[^\"]*\"|'[^']*')|(\"[^\"]*\"|'[^']*'))[^>]*>|%([\w.:-]+);",
                       re.S)
_ENTITY_REF = re.compile(r"&([\w.:-]+);")
_PARAM_REF = re.compile(r"%([\w.:-]+);")
_XML_PREDEFINED = frozenset(("amp", "lt", "gt", "quot", "apos"))


def _read_dtd(text, folder, root, params, general, depth=0):
    """Collects the entity declarations of a DTD, following its local parameter entities; the first
    declaration of a name wins, as in XML."""
    if depth > 8:
        return
    for m in _DTD_DECL.finditer(text):
        if m.group(0).startswith("<!--"):
            continue
        if m.group(5):  # a parameter entity referenced: a file to read in its place
            value = params.get(m.group(5))
            if isinstance(value, tuple):
                path = _inside(os.path.join(folder, value[0]), root)
                if path:
                    try:
                        with open(path, encoding="utf-8-sig") as f:
                            _read_dtd(f.read(), os.path.dirname(path), root, params, general, depth + 1)
                    except (OSError, UnicodeDecodeError):
                        pass
            continue
        is_param, name, system, value = m.group(1), m.group(2), m.group(3), m.group(4)
        table = params if is_param else general
        if name in table:
            continue
        if system is not None:
            table[name] = (system[1:-1],) if is_param else ""
        elif value is not None:
            table[name] = _PARAM_REF.sub(lambda r: params.get(r.group(1), "") if isinstance(
                params.get(r.group(1), ""), str) else "", value[1:-1])


def _expand_entities(text, folder, root):
    """The document with its DOCTYPE taken out and its entities written out, so that a plain XML parser reads
    it: DocBook pages define words and menu names as entities in DTDs beside them."""
    m = _DOCTYPE.search(text, 0, 4096)
    if not m:
        return text
    params, general = {}, {}
    if m.group(1):
        _read_dtd(m.group(1), folder, root, params, general)
    system = re.search(r"SYSTEM\s+(\"[^\"]*\"|'[^']*')", m.group(0))
    if system:
        path = _inside(os.path.join(folder, system.group(1)[1:-1]), root)
        if path:
            try:
                with open(path, encoding="utf-8-sig") as f:
                    _read_dtd(f.read(), os.path.dirname(path), root, params, general)
            except (OSError, UnicodeDecodeError):
                pass

    def expand(ref, depth=0):
        name = ref.group(1)
        if name in _XML_PREDEFINED:
            return ref.group(0)
        if name in general and depth < 8:
            return _ENTITY_REF.sub(lambda r: expand(r, depth + 1), general[name])
        known = html.entities.html5.get(name + ";")
        return html.escape(known) if known else ""

    return text[:m.start()] + _ENTITY_REF.sub(expand, text[m.end():])


def _events(elem, blocks):
    tag = elem.tag.rsplit("}", 1)[-1] if isinstance(elem.tag, str) else None
    if tag is None:  # a comment or processing instruction
        return
    ident = elem.get(_XML_ID) or elem.get("id")
    # DocBook: any element with an id (but a block) is a section, the title names nothing more
    section = ident is not None and tag not in _XML_BLOCKS
    blocks.start(tag, ident if section else None, skip=tag in _XML_SKIP, section=section)
    if elem.text:
        blocks.text(elem.text)
    for child in elem:
        _events(child, blocks)
        if child.tail:
            blocks.text(child.tail)
    blocks.end(tag)


def read_docbook(data, folder=None, root=None):
    """Blocks of a DocBook XML page given as bytes; its DTD entities are looked up in the files beside it
    (within root). Raises MalformedPage where it is no well-formed XML."""
    try:
        text = data.decode("utf-8-sig")
    except UnicodeDecodeError as e:
        raise MalformedPage("not UTF-8: %s" % e) from None
    if folder is not None:
        text = _expand_entities(text, folder, root or folder)
    try:
        tree = ET.fromstring(text)
    except ET.ParseError as e:
        raise MalformedPage("not well-formed XML: %s" % e) from None
    blocks = _Blocks(_XML_BLOCKS, _XML_SKIP, inline_if_nested=("glossterm",))
    _events(tree, blocks)
    return blocks.out


# ---- pairing ----

def _split_key(key):
    path, _, tag = key.rpartition(":")
    return tuple(path.split("/")) if path else ()


def pair_blocks(english, translated):
    """(English, translation) text pairs of two pages' blocks by the rule in the module's docstring."""
    en_paths = [_split_key(k) for k, _ in english]
    tr_paths = [_split_key(k) for k, _ in translated]
    out = []

    def match(prefix):
        n = len(prefix)
        e = [i for i, p in enumerate(en_paths) if p[:n] == prefix]
        t = [i for i, p in enumerate(tr_paths) if p[:n] == prefix]
        if [english[i][0] for i in e] == [translated[i][0] for i in t]:
            out.extend((english[i][1], translated[j][1]) for i, j in zip(e, t))
            return
        tr_children = {tr_paths[i][n] for i in t if len(tr_paths[i]) > n}
        seen = set()
        for i in e:
            if len(en_paths[i]) > n and en_paths[i][n] not in seen:
                seen.add(en_paths[i][n])
                if en_paths[i][n] in tr_children:
                    match(prefix + (en_paths[i][n],))

    match(())
    return [(a, b) for a, b in out if a and b and not untranslated(a, b)]


def _inside(path, root):
    """The real path of path if it lies under root, else None: pages and their DTDs are only opened there."""
    real, top = os.path.realpath(path), os.path.realpath(root)
    return real if real == top or real.startswith(top.rstrip(os.sep) + os.sep) else None


def _pages(root, suffixes):
    out = []
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(suffixes):
                out.append(os.path.relpath(os.path.join(folder, name), root))
    return out


def read_page(path, root):
    """Blocks of the page at path (under root), chosen by its suffix; raises MalformedPage or OSError."""
    real = _inside(path, root)
    if real is None or not os.path.isfile(real):
        raise MalformedPage("not a file under %s" % root)
    if os.path.getsize(real) > MAX_PAGE_BYTES:
        raise MalformedPage("larger than %d bytes" % MAX_PAGE_BYTES)
    with open(real, "rb") as f:
        data = f.read()
    if real.endswith(_HTML):
        return read_html(data)
    return read_docbook(data, os.path.dirname(real), root)


def _pair_page(job):
    """One page and its translation: (relative path, pairs, pages fully paired, message or None)."""
    rel, en_root, tr_root = job
    try:
        en = read_page(os.path.join(en_root, rel), en_root)
        tr = read_page(os.path.join(tr_root, rel), tr_root)
    except Exception as e:  # noqa: BLE001 -- one bad page must never stop the corpus
        return rel, [], None, "manuals: %s: %s" % (rel, e)
    pairs = pair_blocks(en, tr)
    full = [k for k, _ in en] == [k for k, _ in tr]
    return rel, pairs, full, None


def page_pairs(en_root, tr_root, pages=None, log=print, workers=None, suffixes=_HTML + _XML):
    """{relative path: (pairs, fully paired)} of the pages both trees have (or of the given ones among them);
    unreadable pages are logged and left out. Reads in a pool of processes when workers is not 1."""
    if not (os.path.isdir(en_root) and os.path.isdir(tr_root)):
        log("manuals: %s or %s is missing" % (en_root, tr_root))
        return {}
    both = sorted(set(_pages(en_root, suffixes)) & set(_pages(tr_root, suffixes)))
    if pages is not None:
        both = [p for p in both if p in set(pages)]
    jobs = [(rel, en_root, tr_root) for rel in both]
    if workers == 1 or len(jobs) < 8:
        results = map(_pair_page, jobs)
    else:
        pool = ProcessPoolExecutor(max_workers=workers or min(16, os.cpu_count() or 1))
        with pool:
            results = list(pool.map(_pair_page, jobs, chunksize=8))
    out = {}
    for rel, pairs, full, message in results:
        if message:
            log(message)
        else:
            out[rel] = (pairs, full)
    return out


def manual_pairs(package, lang, held_out=False, english_root=None, translated_root=None, held_out_pages=None,
                 log=print, workers=None):
    """(English, translation) pairs of one manual in one language: of all its pages but the held-out ones, or
    (held_out) of the held-out pages only. Roots default to the manual's install locations; blocks."""
    manual = MANUAL_PACKAGES[package]
    prose.check_packages(manual.packages)
    en_root = english_root or manual.english
    tr_root = translated_root or manual.translated.format(lang=lang)
    kept = set(HELD_OUT_MANUAL_PAGES.get(package, ()) if held_out_pages is None else held_out_pages)
    pages = page_pairs(en_root, tr_root, log=log, workers=workers, suffixes=manual.suffixes)
    return [pair for rel, (pairs, _) in pages.items() if (rel in kept) == held_out for pair in pairs]
