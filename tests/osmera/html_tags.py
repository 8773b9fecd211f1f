#!/usr/bin/env python3
"""Reads restored HTML with Python's html.parser, an outside consumer of what restoring writes.

  html_tags.py DIR

DIR holds, for each case N, N.in (the markup given), N.src (the restored source) and N.tgt (the
restored translation). The source must parse into the same start and end tags, with the same
attributes, as the input; the translation must be balanced and use only the source's elements
with their attributes. Prints one line per failure, then "checked N"; exits 1 on any failure.
"""
import html.parser
import os
import sys

VOID = {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "img", "input", "keygen",
        "link", "meta", "param", "source", "track", "wbr"}


class Tags(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.events = []

    def handle_starttag(self, tag, attrs):
        self.events.append(("start", tag, tuple((k, v or "") for k, v in attrs)))

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)

    def handle_endtag(self, tag):
        self.events.append(("end", tag))


def tags(text):
    parser = Tags()
    parser.feed(text)
    parser.close()
    return parser.events


def balanced(events):
    stack = []
    for event in events:
        if event[0] == "start":
            if event[1] not in VOID:
                stack.append(event[1])
        elif not stack or stack.pop() != event[1]:
            return False
    return not stack


def main(directory):
    names = sorted({os.path.splitext(n)[0] for n in os.listdir(directory)})
    failures = 0
    for name in names:
        def read(ext):
            with open(os.path.join(directory, name + ext), encoding="utf-8") as f:
                return f.read()
        given, source, target = tags(read(".in")), tags(read(".src")), tags(read(".tgt"))
        if source != given:
            print("%s: source tags %r differ from the input's %r" % (name, source, given))
            failures += 1
        if not balanced(target):
            print("%s: translation not balanced: %r" % (name, target))
            failures += 1
        allowed = {e for e in given if e[0] == "start"}
        foreign = [e for e in target if e[0] == "start" and e not in allowed]
        if foreign:
            print("%s: translation has elements or attributes the source lacks: %r" % (name, foreign))
            failures += 1
    print("checked %d" % len(names))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
