#!/usr/bin/env python3
# The translatable texts of a page for xgettext, as tr("...") calls: the text
# of each element marked data-i18n (its data-i18n value when it has one) and
# each attribute its data-i18n-attrs names, as clients/js/demo/i18n.js
# translates them.
#
#   html-texts.py PAGE.html > stub.js
import json
import sys
from html.parser import HTMLParser


class Texts(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.open = []  # [tag, explicit msgid or None, collected text]
        self.out = []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        for name in (a.get("data-i18n-attrs") or "").split():
            if a.get(name):
                self.out.append(a[name])
        if "data-i18n" in a:
            self.open.append([tag, a["data-i18n"] or None, ""])

    def handle_data(self, data):
        for entry in self.open:
            entry[2] += data

    def handle_endtag(self, tag):
        if self.open and self.open[-1][0] == tag:
            _, msgid, text = self.open.pop()
            self.out.append(msgid or text.strip())


parser = Texts()
parser.feed(open(sys.argv[1], encoding="utf-8").read())
for text in parser.out:
    print(f"tr({json.dumps(text, ensure_ascii=False)});")
