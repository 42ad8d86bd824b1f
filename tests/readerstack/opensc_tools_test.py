#!/usr/bin/env python3
"""OpenSC's own tools on the virtual card of each generation, as they read a
real card of it, through pcscd and vpcd: opensc-tool -a, pkcs15-tool -D,
pkcs11-tool -O and eidenv. The card answers only the applet manuals' forms;
none of the tools' APDUs may be refused.

    opensc_tools_test.py [unittest options]

eidenv of OpenSC 0.23 cannot read the identity file of either generation:
the file starts with tag 0, the file structure version (ID and address file
contents; content v4.01, 9), and OpenSC's decoder takes a 00 byte for the
end of its contents. The test accepts that failure, with that message, or a
reading of the right values by a later OpenSC.

Exits 77 (skipped) where pcscd, vpcd, OpenSC or network namespaces are missing.
"""

import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture  # noqa: E402

SKIPPED = 77
# Card 1 of applet 1.7, card 2 of 1.8, card 3 a minor's 1.8 card (no
# signature certificate).
CARDS = {"1.7": 1, "1.8": 2, "1.8, a minor's": 3}
EIDENV_TAG0 = "Failed to decode the ID file: Premature end of ASN.1 stream"

stack = work = None


def use_card(number):
    if stack.current()["number"] != number:
        stack.command("remove")
        stack.wait_reader(present=False)
        stack.command(f"card {number}")
        stack.command("insert")
        stack.wait_reader(present=True)


def run(*cmd):
    p = subprocess.run(list(cmd), capture_output=True, text=True, env=stack.env, timeout=60)
    return p.returncode, p.stdout, p.stderr


class OpenSCTools(unittest.TestCase):
    def each_card(self, check):
        """check(applet, card description) with each card in the reader; the
        card refused none of the tool's APDUs."""
        for what, number in CARDS.items():
            with self.subTest(card=what):
                use_card(number)
                stack.command("clear")
                check(what[:3], stack.current())
                self.assertEqual(json.loads(stack.command("refused")), {"count": 0, "refused": []})

    def test_opensc_tool_shows_the_cards_atr(self):
        def check(_, card):
            code, out, err = run("opensc-tool", "-a", "-n")
            self.assertEqual(code, 0, err)
            atr = ":".join(card["atr"][i:i + 2] for i in range(0, len(card["atr"]), 2)).lower()
            self.assertEqual(out.splitlines()[:2], [atr, "Belpic cards"])

        self.each_card(check)

    def test_pkcs15_tool_lists_the_generations_keys_and_the_certificates_written(self):
        def check(applet, card):
            code, out, err = run("pkcs15-tool", "-D")
            self.assertEqual(code, 0, err)
            self.assertIn("PKCS#15 Card [BELPIC]:", out)
            self.assertIn(f"Serial number  : {card['serial'].lower()}", out)
            kind, size = ("RSA", "ModLength      : 2048") if applet == "1.7" else ("EC", "FieldLength    : 384")
            for label in ("Authentication", "Signature"):
                self.assertIn(f"Private {kind} Key [{label}]", out)
            self.assertEqual(out.count(size), 2)
            labels = {"auth": "Authentication", "sign": "Signature", "ca": "CA", "root": "Root"}
            for name, label in labels.items():
                self.assertEqual(f"X.509 Certificate [{label}]" in out, name in card["certs"], label)

        self.each_card(check)

    def test_pkcs11_tool_lists_the_certificates(self):
        def check(_, card):
            code, out, err = run("pkcs11-tool", "--module", fixture.opensc_module(), "-O")
            self.assertEqual(code, 0, err)
            subjects = [line.split("DN: ", 1)[1] for line in out.splitlines() if line.strip().startswith("subject:")]
            self.assertEqual(len(subjects), len(card["certs"]))
            for name, cert in card["certs"].items():
                cn = next(part for part in cert["subject"].split(",") if part.startswith("CN="))
                self.assertTrue(any(cn in s for s in subjects), f"{name}: {cn} not in {subjects}")

        self.each_card(check)

    def test_eidenv_reads_the_identity_or_stops_at_tag_0(self):
        def check(_, card):
            code, out, err = run("eidenv")
            if code != 0:
                self.assertIn(EIDENV_TAG0, err)
            else:
                self.assertIn("BELPIC_NAME: ", out)

        self.each_card(check)


def main():
    global stack, work
    try:
        fixture.check_prerequisites()
        if not shutil.which("eidenv"):
            raise fixture.Skip("eidenv not installed")
    except fixture.Skip as e:
        print(f"skipped: {e}")
        return SKIPPED
    module = sys.modules[__name__]
    loader = unittest.defaultTestLoader
    suite = loader.loadTestsFromNames(sys.argv[1:], module) if len(sys.argv) > 1 else loader.loadTestsFromModule(module)
    work = fixture.workdir()
    stack = fixture.Stack(work, card_args=["--cards", "3", "--applet", "1.7,1.8", "--holder", "demo,other,minor",
                                           "--log-refused"])
    result = None
    try:
        stack.start()
        result = unittest.TextTestRunner(verbosity=2).run(suite)
    except fixture.Skip as e:
        print(f"skipped: {e}")
        return SKIPPED
    finally:
        if result is None or not result.wasSuccessful():
            print("--- virtual card (last lines)\n" + stack.log("card.log"), file=sys.stderr)
        stack.stop()
        if not os.environ.get("VELORA_READERSTACK_KEEP"):
            shutil.rmtree(work, ignore_errors=True)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
