#!/usr/bin/env python3
"""How many APDUs each read route of the PC/SC card source sends, counted in
the virtual card's own log (tools/virtualcard, through pcscd and vpcd as in
tests/readerstack), on the fixture cards of applet 1.7 and 1.8 and with
cards whose READ BINARY gives 256, 248 or 128 bytes at most.

    bench/apdu_count.py [BUILD_DIR]          (default: build)

Every route is called once on a fresh helper (-card-source pcsc, no
module), then every route again: "first" is the first pass, where a file
shorter than the card's block may cost one APDU more until a longer file
has shown the block; "then" is the second pass. "least" is what the
card's answers allow at best: per file one SELECT, one READ BINARY per whole
block, and for the end either the card's 6Cxx and the shortened read (2) or
its 6B00 (1); GET CARD DATA is one APDU (two after a 6Cxx), the chip
challenge two (INTERNAL AUTHENTICATE, GET RESPONSE).
"""

import base64
import json
import os
import shutil
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "readerstack"))
import fixture  # noqa: E402

FIXTURES = os.path.join(ROOT, "tests", "fixtures", "evidence")
CHALLENGE = base64.b64encode(bytes(48)).decode()

# Route -> the files it reads (fixture file names) and its other commands.
ROUTES = [
    ("/enc/read/identity", [], ["DATA_FILE"], []),
    ("/enc/read/address", [], ["ADDRESS_FILE"], []),
    ("/enc/read/person", [], ["DATA_FILE", "ADDRESS_FILE"], []),
    ("/enc/read/photo", [], ["PHOTO_FILE"], []),
    ("/enc/read/certs", [], ["auth-cert.der", "sign-cert.der", "ca", "root"], []),
    ("/enc/read/evidence", ["challenge_b64=" + CHALLENGE],
     ["PHOTO_FILE", "CERT_RN_FILE", "DATA_FILE", "SIGN_DATA_FILE", "ADDRESS_FILE", "SIGN_ADDRESS_FILE",
      "BASIC_KEY_FILE?"], ["card data", "challenge"]),
]


def file_apdus(size, block):
    return 1 + size // block + (2 if size % block else 1)


def least(stack, card_dir, files, others, block, applet):
    total = 0
    for name in files:
        optional = name.endswith("?")
        name = name.rstrip("?")
        if name in ("ca", "root"):
            path = os.path.join(stack.out, "card1", f"{name}.der")
        else:
            path = os.path.join(card_dir, name)
        if not os.path.exists(path):
            total += 1 if optional else 0  # a SELECT answered 6A82
            continue
        total += file_apdus(os.path.getsize(path), block)
    for o in others:
        if o == "card data":
            total += 1
        elif o == "challenge" and applet == "1.8":
            total += 2
    return total


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
    helper_bin, call_bin = os.path.join(build, "bin", "velora-helper"), os.path.join(build, "bin", "velora-call")
    work = fixture.workdir()
    stack = helper = None
    rows = []
    try:
        stack = fixture.Stack(work, card_args=["--files", f"{FIXTURES}/v17,{FIXTURES}/v18"]).start()
        for applet, number in (("1.7", 1), ("1.8", 2)):
            card_dir = os.path.join(FIXTURES, f"v{applet.replace('.', '')}")
            for block in (256, 248, 128):
                stack.command("remove")
                stack.wait_reader(present=False)
                stack.command(f"card {number}")
                stack.command(f"block {block}")
                stack.command("insert")
                stack.wait_reader(present=True)
                d = os.path.join(work, f"h{applet}-{block}")
                os.makedirs(d)
                helper = fixture.Helper(helper_bin, call_bin, "/nonexistent.so", stack, d,
                                        args=["-card-source", "pcsc"]).start()
                counts = {}
                for _ in range(2):  # every route once, then every route again
                    for path, fields, files, others in ROUTES:
                        stack.command("clear")
                        code, _, err = helper.call(path, *fields)
                        if code != 0:
                            raise SystemExit(f"{path}: {err}")
                        counts.setdefault(path, []).append(json.loads(stack.command("apdus"))["count"])
                for path, fields, files, others in ROUTES:
                    rows.append((path, applet, block, *counts[path],
                                 least(stack, card_dir, files, others, block, applet)))
                helper.stop()
                helper = None
    except fixture.Skip as e:
        print(f"skipped: {e}")
        return 77
    finally:
        if helper is not None:
            helper.stop()
        if stack is not None:
            stack.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("| route | applet | card's block | first | then | least |")
    print("| --- | --- | --- | --- | --- | --- |")
    for r in rows:
        print("| `{}` | {} | {} | {} | {} | {} |".format(*r))
    return 0


if __name__ == "__main__":
    sys.exit(main())
