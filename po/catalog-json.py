#!/usr/bin/env python3
# A compiled catalog (.mo) as JSON for the demo page (clients/js/demo/i18n.js):
#   {"language": "fr", "plural": "n>1", "messages": {msgid: [form, ...]}}
# "plural" is the Plural-Forms expression without spaces or outer brackets;
# a plural entry's key is its singular msgid.
#
#   catalog-json.py LANG IN.mo OUT.json
import json
import re
import struct
import sys

lang, source, out = sys.argv[1:4]
data = open(source, "rb").read()
magic = struct.unpack("<I", data[:4])[0]
order = "<" if magic == 0x950412DE else ">"
_, count, originals, translations = struct.unpack(order + "4I", data[4:20])


def string(table, i):
    length, offset = struct.unpack(order + "2I", data[table + 8 * i : table + 8 * i + 8])
    return data[offset : offset + length].decode("utf-8")


messages = {}
plural = "n!=1"
for i in range(count):
    msgid, msgstr = string(originals, i), string(translations, i)
    if msgid == "":
        m = re.search(r"^Plural-Forms:.*plural=([^;]*)", msgstr, re.M)
        if m:
            plural = m.group(1).replace(" ", "")
            while plural.startswith("(") and plural.endswith(")"):
                plural = plural[1:-1]
        continue
    messages[msgid.split("\0")[0]] = msgstr.split("\0")
with open(out, "w", encoding="utf-8") as f:
    json.dump({"language": lang, "plural": plural, "messages": messages}, f, ensure_ascii=False, sort_keys=True)
    f.write("\n")
