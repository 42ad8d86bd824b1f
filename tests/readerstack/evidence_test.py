#!/usr/bin/env python3
"""The virtual card's National Register evidence, read over APDUs through
pcscd and vpcd by our PC/SC client (read_evidence.py), as a card of each
applet generation: the files are the card's to the byte, the card answers
READ BINARY, SELECT and GET CARD DATA as a real one, and the evidence
verifies under the fictional Register's root.

    evidence_test.py [--out DIR] [unittest options]

--out DIR keeps what was read as DIR/v17.json and DIR/v18.json (the keys of
the helper's /enc/read/evidence reply), for verifiers written elsewhere.
Exits 77 (skipped) where pcscd, vpcd, OpenSC, python3-pyscard or network
namespaces are missing.
"""

import base64
import json
import os
import shutil
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools", "nationalregister"))
import fixture  # noqa: E402

SKIPPED = 77
OUT = None

# Reply key -> the file the virtual card wrote for it (cardN/LABEL).
LABELS = {
    "identity_file_b64": "DATA_FILE",
    "identity_sig_b64": "SIGN_DATA_FILE",
    "address_file_b64": "ADDRESS_FILE",
    "address_sig_b64": "SIGN_ADDRESS_FILE",
    "rrn_cert_b64": "CERT_RN_FILE",
    "photo_b64": "PHOTO_FILE",
    "basic_key_b64": "BASIC_KEY_FILE",
}


stack = work = None


def start_stack():
    global stack, work
    work = fixture.workdir()
    # Card 1 carries applet 1.7 files, card 2 those of 1.8.
    stack = fixture.Stack(work, card_args=["--applet", "1.7,1.8"])
    stack.start()
    # pcsc-lite reads the socket's name once, when the first context is made.
    os.environ["PCSCLITE_CSOCK_NAME"] = stack.socket


def stop_stack(failed):
    if stack is not None:
        if failed:
            print("--- virtual card (last lines)\n" + stack.log("card.log"), file=sys.stderr)
        stack.stop()
    if os.environ.get("VELORA_READERSTACK_KEEP"):
        print(f"kept {work}", file=sys.stderr)
    elif work:
        shutil.rmtree(work, ignore_errors=True)


class Generation:
    """The virtual card with one generation's files in the reader."""
    applet = card = None

    @classmethod
    def setUpClass(cls):
        if stack.current()["number"] != cls.card:
            stack.command("remove")
            stack.wait_reader(present=False)
            stack.command(f"card {cls.card}")
            stack.command("insert")
            stack.wait_reader(present=True)
        import read_evidence
        cls.client = read_evidence
        cls.evidence = read_evidence.read_evidence(fixture.READER0)

    def card_file(self, label):
        with open(os.path.join(stack.out, f"card{self.card}", label), "rb") as f:
            return f.read()

    def decoded(self):
        return {LABELS.get(k, "CARD_DATA"): base64.b64decode(v) for k, v in self.evidence.items()}

    def test_files_are_the_cards_to_the_byte(self):
        expected = {"identity_file_b64", "identity_sig_b64", "address_file_b64", "address_sig_b64",
                    "rrn_cert_b64", "photo_b64", "card_data_b64"}
        if self.applet == "1.8":
            expected.add("basic_key_b64")
        self.assertEqual(set(self.evidence), expected)
        for key, value in self.evidence.items():
            if key != "card_data_b64":
                with self.subTest(file=LABELS[key]):
                    self.assertEqual(base64.b64decode(value), self.card_file(LABELS[key]))
        card_data = base64.b64decode(self.evidence["card_data_b64"])
        self.assertEqual(card_data[21], {"1.7": 0x17, "1.8": 0x18}[self.applet])
        # The middleware's CARD_DATA: 28 bytes, 31 with the PIN's tries on 1.8.
        self.assertEqual(card_data, self.card_file("CARD_DATA"))
        self.assertEqual(len(card_data), {"1.7": 28, "1.8": 31}[self.applet])
        self.assertTrue(self.decoded()["PHOTO_FILE"].startswith(b"\xff\xd8\xff\xe0"), "not a JPEG")
        if OUT:
            os.makedirs(OUT, exist_ok=True)
            with open(os.path.join(OUT, f"v{self.applet.replace('.', '')}.json"), "w") as f:
                json.dump(self.evidence, f, indent=2)

    def test_evidence_verifies_under_the_registers_root(self):
        import nationalregister as nr
        register = nr.Register.load()
        files = self.decoded()
        identity = nr.verify_evidence(files, [register.certs["root"]])
        self.assertEqual(len(identity[17]), {"1.7": 20, "1.8": 48}[self.applet], "photo hash size")
        self.assertEqual(26 in identity, self.applet == "1.8", "tag 0x1A")
        with self.assertRaises(nr.Rejected) as refused:
            nr.verify_evidence(files, [register.certs["other-root"]])
        self.assertEqual(refused.exception.reason, "untrusted rrn certificate")
        photo = bytearray(files["PHOTO_FILE"])
        photo[-3] ^= 1
        with self.assertRaises(nr.Rejected) as refused:
            nr.verify_evidence(dict(files, PHOTO_FILE=bytes(photo)), [register.certs["root"]])
        self.assertEqual(refused.exception.reason, "photo hash")

    def test_card_answers_as_a_real_one(self):
        """The answers our client relies on, asked one by one."""
        size = len(self.card_file("DATA_FILE"))
        cases = [
            # (what, the APDU after selecting DF01/4031, the expected status word)
            ("16 bytes from the start", bytes.fromhex("00B0000010"), 0x9000),
            ("Le beyond the end: 6C and what is left", bytes([0x00, 0xB0, (size - 10) >> 8, (size - 10) & 0xFF, 11]),
             0x6C0A),
            ("an offset at the end", bytes([0x00, 0xB0, size >> 8, size & 0xFF, 0x10]), 0x6B00),
            ("a file the card does not have", bytes.fromhex("00A4080C04DF014039"), 0x6A82),
            ("the basic key file", bytes.fromhex("00A4080C04DF014040"), 0x9000 if self.applet == "1.8" else 0x6A82),
            ("GET CARD DATA with a wrong Le", bytes.fromhex("80E4000010"), 0x6C1C),
        ]
        with self.client.Connection(fixture.READER0) as card:
            for what, apdu, sw in cases:
                with self.subTest(what):
                    self.assertTrue(card.select("3F00DF014031"))
                    data, got = card.raw(apdu)
                    self.assertEqual(f"{got:04X}", f"{sw:04X}")
                    if apdu[1] == 0xB0 and sw == 0x9000:
                        self.assertEqual(data, self.card_file("DATA_FILE")[:16])


class Applet17Test(Generation, unittest.TestCase):
    applet, card = "1.7", 1


class Applet18Test(Generation, unittest.TestCase):
    applet, card = "1.8", 2


def main():
    global OUT
    argv = sys.argv[1:]
    if len(argv) >= 2 and argv[0] == "--out":
        OUT, argv = argv[1], argv[2:]
    try:
        fixture.check_prerequisites()
        try:
            import smartcard.scard  # noqa: F401
        except ImportError:
            raise fixture.Skip("python3-pyscard not installed")
    except fixture.Skip as e:
        print(f"skipped: {e}")
        return SKIPPED
    module = sys.modules[__name__]
    loader = unittest.defaultTestLoader
    suite = loader.loadTestsFromNames(argv, module) if argv else loader.loadTestsFromModule(module)
    try:
        start_stack()
    except fixture.Skip as e:
        stop_stack(False)
        print(f"skipped: {e}")
        return SKIPPED
    except BaseException:
        stop_stack(True)
        raise
    result = None
    try:
        result = unittest.TextTestRunner(verbosity=2).run(suite)
    finally:
        stop_stack(result is None or not result.wasSuccessful())
    return 0 if result.wasSuccessful() else 1

if __name__ == "__main__":
    sys.exit(main())
