#!/usr/bin/env python3
"""The helper's own PC/SC card source through pcscd, vpcd and the virtual
card holding the fixture cards (tests/fixtures/evidence/v17 and v18), a
card that answers only what the applet manuals document and refuses the
rest: with -card-source pcsc and no module, identity, address, photo,
certificates and evidence are what the PKCS#11 path gives for the same card
data (the fake module's presets card17 and card18 hold the same files),
every APDU sent has one of the manuals' forms and none is refused; a
minor's card lists no signature certificate; a card taken out in the middle
of a request is a clean 500 and the next request after insertion works;
with -card-source auto and OpenSC, the files come over PC/SC and the
certificates from OpenSC.

    pcsc_source_test.py HELPER VELORA_CALL FAKEP11_MODULE [unittest options]

Exits 77 (skipped) where pcscd, vpcd, OpenSC or network namespaces are missing.
"""

import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import fixture  # noqa: E402
from fixture import wait_until  # noqa: E402

SKIPPED = 77
FIXTURES = os.path.join(ROOT, "tests", "fixtures", "evidence")
HELPER = CALL = FAKEP11 = None
stack = work = None
pcsc = module = auto = None  # the helpers
preset_file = None

# The card in the reader for each generation, and the fake module's preset.
CARDS = {"1.7": (1, "card17"), "1.8": (2, "card18")}
MINOR = 3
CHALLENGE = bytes(range(48))

# The commands the PC/SC source may send, each in the form its applet
# manual gives (1.8 manual, chapter 6; 1.7 manual, chapter 6): name, CLA
# INS, then a check of (P1 P2, the data or None for no Lc, Le or None), and
# the applets that know the command.
FORMS = {
    "00A4": ("SELECT by path (6.6)", lambda p, data, le: p == "080C" and data is not None and 2 <= len(data) <= 8
             and len(data) % 2 == 0 and le is None, ("1.7", "1.8")),
    "00B0": ("READ BINARY (6.7)", lambda p, data, le: int(p[:2], 16) < 0x80 and data is None and le is not None,
             ("1.7", "1.8")),
    "80E4": ("GET CARD DATA (6.14)", lambda p, data, le: data is None and (p, le) in (("0000", 0x1C), ("0001", 0x1F)),
             ("1.7", "1.8")),
    "00C0": ("GET RESPONSE (6.1)", lambda p, data, le: p == "0000" and data is None and le is not None, ("1.7", "1.8")),
    "0088": ("INTERNAL AUTHENTICATE (6.11)", lambda p, data, le: p == "0281" and le is None and data is not None
             and data[:2] == b"\x94\x30" and len(data) == 50, ("1.8",)),
}


def split_apdu(hexed):
    """(CLA INS, P1 P2, data or None, Le or None) of a short APDU; ISO 7816-4
    cases 1 to 4."""
    a = bytes.fromhex(hexed)
    body = a[4:]
    data, le = None, None
    if len(body) == 1:
        le = body[0] or 256
    elif len(body) > 1:
        data = body[1:1 + body[0]]
        if len(body) == 2 + body[0]:
            le = body[-1] or 256
        elif len(body) != 1 + body[0]:
            raise AssertionError(f"{hexed}: Lc {body[0]} does not match the APDU's length")
    return a[:2].hex().upper(), a[2:4].hex().upper(), data, le


def start():
    global stack, work, pcsc, module, auto, preset_file
    work = fixture.workdir()
    # Card 3: an applet 1.8 card of a minor, with no signature certificate.
    stack = fixture.Stack(work, card_args=["--files", f"{FIXTURES}/v17,{FIXTURES}/v18", "--cards", "3",
                                           "--applet", "1.8", "--holder", "demo,demo,minor", "--log-refused"])
    stack.start()
    preset_file = os.path.join(work, "preset")
    with open(preset_file, "w") as f:
        f.write("card17")

    def helper(name, module_path, args=(), env=None):
        d = os.path.join(work, name)
        os.makedirs(d)
        return fixture.Helper(HELPER, CALL, module_path, stack, d, extra_env=env, args=args).start()

    pcsc = helper("pcsc", "/nonexistent/no-module.so", ["-card-source", "pcsc"])
    module = helper("module", FAKEP11, env={"FAKEP11_PRESET_FILE": preset_file})


def start_auto():
    """The helper with -card-source auto and OpenSC, only while its tests run:
    OpenSC keeps the card connected while its module is loaded, so that no
    program can hold the reader exclusively then."""
    global auto
    d = os.path.join(work, "auto")
    os.makedirs(d, exist_ok=True)
    auto = fixture.Helper(HELPER, CALL, fixture.opensc_module(), stack, d, args=["-card-source", "auto"]).start()


def stop(failed):
    for h in (pcsc, module, auto):
        if h is not None:
            if h.stop() != 0:
                print(f"FAIL: a helper ended with status {h.proc.returncode}", file=sys.stderr)
                failed = True
            if failed:
                print(f"--- helper log\n{h.log()[-3000:]}\n--- output\n{h.output()[-2000:]}", file=sys.stderr)
    if stack is not None:
        if failed:
            print("--- virtual card (last lines)\n" + stack.log("card.log"), file=sys.stderr)
        stack.stop()
    if os.environ.get("VELORA_READERSTACK_KEEP"):
        print(f"kept {work}", file=sys.stderr)
    elif work:
        shutil.rmtree(work, ignore_errors=True)
    return not failed


def use_card(number):
    if stack.current()["number"] != number or not json.loads(stack.command("status"))["inserted"]:
        stack.command("remove")
        stack.wait_reader(present=False)
        stack.command(f"card {number}")
        stack.command("insert")
        stack.wait_reader(present=True)


def call(helper, path, *fields):
    code, reply, err = helper.call(path, *fields)
    if code != 0:
        raise AssertionError(f"{path}: {err}")
    reply.pop("request_nonce_b64", None)  # the request's own
    return reply


def reads(helper, applet):
    """What the helper answers to each read route for the card of `applet`."""
    fields = ["challenge_b64=" + base64.b64encode(CHALLENGE).decode()] if applet == "1.8" else []
    return {
        "identity": call(helper, "/enc/read/identity"),
        "address": call(helper, "/enc/read/address"),
        "person": call(helper, "/enc/read/person"),
        "photo": call(helper, "/enc/read/photo"),
        "certs": call(helper, "/enc/read/certs")["certs"],
        "evidence": call(helper, "/enc/read/evidence", *fields),
    }


def verify_chip_answer(test, applet, sig_b64):
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec, utils
    with open(os.path.join(FIXTURES, f"v{applet.replace('.', '')}", "BASIC_KEY_FILE"), "rb") as f:
        key = serialization.load_der_public_key(f.read())
    raw = base64.b64decode(sig_b64)
    test.assertEqual(len(raw), 96)
    der = utils.encode_dss_signature(int.from_bytes(raw[:48], "big"), int.from_bytes(raw[48:], "big"))
    key.verify(der, CHALLENGE, ec.ECDSA(utils.Prehashed(hashes.SHA384())))


class SameAsThePkcs11Path(unittest.TestCase):
    """A table over the fixture cards: each route's reply over PC/SC equals
    the module's for the same card data."""

    @classmethod
    def setUpClass(cls):
        # A block below 256, as some cards have: the reads must still be
        # whole. (OpenSC 0.23 then lists no certificate: its reads stop short.)
        stack.command("block 248")

    @classmethod
    def tearDownClass(cls):
        stack.command("block 256")

    def test_reads_equal_the_modules(self):
        for applet, (number, preset) in CARDS.items():
            with self.subTest(applet=applet):
                use_card(number)
                with open(preset_file, "w") as f:
                    f.write(preset)
                over_pcsc, over_module = reads(pcsc, applet), reads(module, applet)
                for route in ("identity", "address", "person", "photo"):
                    self.assertEqual(over_pcsc[route], over_module[route], route)
                # The module's presets hold the holder's two certificates;
                # the card also has the CA's and the root's.
                self.assertEqual([c["label"] for c in over_pcsc["certs"]], ["Authentication", "Signature", "CA", "Root"])
                self.assertEqual(over_pcsc["certs"][:2], over_module["certs"])
                ev_pcsc, ev_module = dict(over_pcsc["evidence"]), dict(over_module["evidence"])
                # The fake module's chip signs nothing for real; the card's answer verifies.
                sig_pcsc, sig_module = ev_pcsc.pop("challenge_sig_b64", None), ev_module.pop("challenge_sig_b64", None)
                self.assertEqual(ev_pcsc, ev_module)
                self.assertEqual(sig_pcsc is None, applet == "1.7")
                self.assertEqual(sig_module is None, applet == "1.7")
                if sig_pcsc:
                    verify_chip_answer(self, applet, sig_pcsc)

    def test_status_is_from_pcsc(self):
        # By the ATR of either generation, with no APDU.
        for applet, (number, _) in CARDS.items():
            with self.subTest(applet=applet):
                use_card(number)
                stack.command("clear")
                st = pcsc.status()
                self.assertTrue(st["card_present"])
                self.assertEqual(st["slot_description"], fixture.READER0)
                self.assertEqual(st["token_label"], "BELPIC")
                self.assertEqual(json.loads(stack.command("apdus"))["count"], 0)
        self.assertIn("card source: pcsc (reads: pcsc; signing: none", pcsc.log())

    def test_a_minors_card_lists_no_signature_certificate(self):
        use_card(MINOR)
        certs = call(pcsc, "/enc/read/certs")["certs"]
        card = stack.current()
        self.assertEqual([c["label"] for c in certs], ["Authentication", "CA", "Root"])
        self.assertEqual([c["cert_fp_sha256"] for c in certs], [card["certs"][n]["sha256"] for n in ("auth", "ca", "root")])


    def test_signing_needs_a_module(self):
        code, _, err = pcsc.call("/enc/sign", "op=auth", "tbs_b64=aGVsbG8=", "digest_alg=SHA256")
        self.assertNotEqual(code, 0)
        self.assertIn('"status":500', err)
        self.assertIn('"error":"signing needs the eID middleware or OpenSC"', err)

    def test_removal_in_the_middle_of_a_request(self):
        use_card(1)
        stack.command("hold")
        request = pcsc.call_async("/enc/read/photo")
        stack.command("held")
        stack.command("remove")
        try:
            _, err = request.communicate(timeout=20)
        except Exception:
            request.kill()
            request.communicate()
            raise
        self.assertNotEqual(request.returncode, 0)
        self.assertIn('"status":500', err)
        self.assertIsNone(pcsc.proc.poll(), "the helper exited")
        # As a person does: the card is out until pcscd has seen it go.
        stack.wait_reader(present=False)
        stack.command("insert")
        stack.wait_reader(present=True)
        with open(os.path.join(FIXTURES, "v17", "PHOTO_FILE"), "rb") as f:
            self.assertEqual(base64.b64decode(call(pcsc, "/enc/read/photo")["photo_b64"]), f.read())


class ConformanceTable(unittest.TestCase):
    """Every route's reads over PC/SC, APDU by APDU, against the manuals'
    forms (FORMS), on a card of each generation that refuses any other."""

    def test_every_apdu_has_a_documented_form_and_none_is_refused(self):
        for applet, (number, _) in CARDS.items():
            with self.subTest(applet=applet):
                use_card(number)
                stack.command("clear")
                reads(pcsc, applet)
                log = json.loads(stack.command("apdus"))
                self.assertGreater(log["count"], 0)
                used = set()
                for i, (apdu, sw) in enumerate(zip(log["apdus"], log["answers"])):
                    cla_ins, p1p2, data, le = split_apdu(apdu)
                    self.assertIn(cla_ins, FORMS, f"{apdu}: a command the PC/SC source should not send")
                    name, ok, applets = FORMS[cla_ins]
                    used.add(name)
                    self.assertIn(applet, applets, f"{apdu}: {name} is not a {applet} card's")
                    self.assertTrue(ok(p1p2, data, le), f"{apdu}: not the form of {name}")
                    if cla_ins == "00C0":
                        # Asked for what the card said was left (61xx).
                        before = log["answers"][i - 1]
                        self.assertTrue(before.startswith("61"), f"{apdu} after {before}")
                        self.assertEqual(le, int(before[2:], 16) or 256)
                    if cla_ins == "80E4" and p1p2 == "0001":
                        self.assertEqual(applet, "1.8", "GET CARD DATA P2 01 is applet 1.8's")
                self.assertEqual(json.loads(stack.command("refused")), {"count": 0, "refused": []})
                expected = {"SELECT by path (6.6)", "READ BINARY (6.7)", "GET CARD DATA (6.14)"}
                if applet == "1.8":
                    expected |= {"INTERNAL AUTHENTICATE (6.11)", "GET RESPONSE (6.1)"}
                self.assertEqual(used, expected)


# Holds the reader exclusively, as another program may: "held" once it does,
# lets go at a line on its standard input.
HOLDER = r"""
import sys
from smartcard.System import readers
from smartcard.scard import SCARD_SHARE_EXCLUSIVE
conn = [r for r in readers() if str(r) == sys.argv[1]][0].createConnection()
conn.connect(mode=SCARD_SHARE_EXCLUSIVE)
print("held", flush=True)
sys.stdin.readline()
conn.disconnect()
"""


class HeldReader(unittest.TestCase):
    def test_a_reader_held_by_another_program_is_tried_again(self):
        try:
            import smartcard  # noqa: F401
        except ImportError:
            self.skipTest("python3-pyscard is not installed")
        use_card(1)
        holder = subprocess.Popen([sys.executable, "-c", HOLDER, fixture.READER0], env=stack.env,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(holder.stdout.readline().strip(), "held")
            mark = len(pcsc.log())
            request = pcsc.call_async("/enc/read/identity")
            wait_until("the helper trying the held reader again",
                       lambda: "the reader is held by another program" in pcsc.log()[mark:], 10)
            holder.stdin.write("\n")
            holder.stdin.flush()
            self.assertEqual(holder.wait(10), 0)
            out, err = request.communicate(timeout=20)
            self.assertEqual(request.returncode, 0, err)
        finally:
            if holder.poll() is None:
                holder.kill()
                holder.wait()


class AutoWithOpenSC(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_auto()

    @classmethod
    def tearDownClass(cls):
        global auto
        status = auto.stop()
        if status != 0:
            raise AssertionError(f"the auto helper ended with status {status}: {auto.log()[-3000:]}")
        auto = None

    def test_files_over_pcsc_and_certificates_from_opensc(self):
        use_card(1)
        log = auto.log()
        self.assertIn(f"card source: auto (reads: pkcs11 module {auto.module}, else pcsc; signing: pkcs11 module)", log)
        identity = call(auto, "/enc/read/identity")
        use_card(1)
        self.assertEqual(identity, call(pcsc, "/enc/read/identity"))
        certs = call(auto, "/enc/read/certs")["certs"]
        # OpenSC's IDs, one byte each, as its PKCS#15 directory gives them.
        card = stack.current()
        names = {"Authentication": "auth", "Signature": "sign", "CA": "ca", "Root": "root"}
        self.assertEqual(sorted((c["label"], c["id_hex"], c["cert_fp_sha256"]) for c in certs),
                         sorted((label, card["certs"][n]["id"], card["certs"][n]["sha256"]) for label, n in names.items()))


def main():
    global HELPER, CALL, FAKEP11
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    HELPER, CALL, FAKEP11 = sys.argv[1:4]
    try:
        fixture.check_prerequisites()
    except fixture.Skip as e:
        print(f"skipped: {e}")
        return SKIPPED
    module_ = sys.modules[__name__]
    if len(sys.argv) > 4:
        suite = unittest.defaultTestLoader.loadTestsFromNames(sys.argv[4:], module_)
    else:
        suite = unittest.defaultTestLoader.loadTestsFromModule(module_)
    try:
        start()
    except fixture.Skip as e:
        stop(False)
        print(f"skipped: {e}")
        return SKIPPED
    except BaseException:
        stop(True)
        raise
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    clean = stop(not result.wasSuccessful())
    return 0 if result.wasSuccessful() and clean else 1


if __name__ == "__main__":
    sys.exit(main())
