#!/usr/bin/env python3
"""The helper binary through OpenSC, pcscd and a virtual Belgian eID card:
what /status, the encrypted routes and the tray log show while the card is
read, taken out, put back and swapped for another.

    readerstack_test.py HELPER VELORA_CALL [unittest options]

Test names (Class.test) run only those. Exits 77 (skipped) with the reason where pcscd, vpcd or OpenSC are not
installed or no network namespace can be made.
"""

import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture  # noqa: E402
from fixture import READER0, wait_until  # noqa: E402

# The tray polls the card every 2 s; a change shows within one poll, plus
# pcscd's own noticing (~1 s for an insertion) and some slack for a busy machine.
ONE_POLL = 6
SKIPPED = 77
NO_PINENTRY = "/nonexistent/pinentry"

HELPER = CALL = None
stack = helper = work = None


def start_stack():
    global stack, helper, work
    work = fixture.workdir()
    stack = fixture.Stack(work, trace=bool(os.environ.get("VELORA_READERSTACK_TRACE")))
    try:
        stack.start()
        # No PIN prompt program: the helper must say so, not wait (the PIN
        # prompt itself is pin_test.py's).
        helper = fixture.Helper(HELPER, CALL, fixture.opensc_module(), stack, work,
                                config={"pinentry": NO_PINENTRY}).start()
    except BaseException as e:
        stop_stack.failed = not isinstance(e, fixture.Skip)
        stop_stack()
        raise


def stop_stack():
    """Stops everything; False when the helper did not end cleanly on SIGTERM
    (under the sanitizers, a leak or an error report ends it non-zero)."""
    failed = bool(getattr(stop_stack, "failed", False))
    status = helper.stop() if helper is not None else 0
    clean = status == 0
    if not clean:
        print(f"FAIL: the helper ended with status {status} after SIGTERM", file=sys.stderr)
        failed = True
    if stack is not None:
        stack.stop()
    if failed or os.environ.get("VELORA_READERSTACK_KEEP"):
        for name, text in (("helper log", helper.log() if helper else ""),
                           ("helper output", helper.output() if helper else ""),
                           ("pcscd", stack.log("pcscd.log") if stack else ""),
                           ("virtual card", stack.log("card.log") if stack else "")):
            print(f"--- {name} (last lines)\n" + "\n".join(text.splitlines()[-40:]), file=sys.stderr)
    if work and not os.environ.get("VELORA_READERSTACK_KEEP"):
        shutil.rmtree(work, ignore_errors=True)
    return clean


def fingerprints(reply):
    """{id: SHA-256} of a /enc/read/certs reply, checked against the DER it carries."""
    out = {}
    for c in reply["certs"]:
        der = base64.b64decode(c["cert_der_b64"])
        assert hashlib.sha256(der).hexdigest() == c["cert_fp_sha256"], c["label"]
        out[c["id_hex"]] = c["cert_fp_sha256"]
    return out


def card_fingerprints(card):
    return {c["id"]: c["sha256"] for c in card["certs"].values()}


# OpenSC names the token after the PKCS#15 label, BELPIC on every card
# (content v4.01, 6.1), and its PIN.
TOKEN_LABEL = "BELPIC (Basic PIN)"


def token_serial(card):
    """The token's serial as OpenSC gives it: the last 16 hexadecimal digits
    of the chip's serial in TokenInfo."""
    return card["serial"][-16:].lower()


def log_since(mark):
    return helper.log()[mark:]


def status_line(text, mark):
    """Waits (one poll at most) for the tray's "status changed: TEXT" after mark."""
    line = f"status changed: {text}"
    wait_until(f"the log line {line!r}", lambda: line in log_since(mark), ONE_POLL)


class VirtualCardTest(unittest.TestCase):
    """The card itself as OpenSC's pkcs11-tool uses it: the fixture the other
    tests rest on. Ends with the PIN's tries back at 3."""

    def pkcs11_tool(self, *args):
        return subprocess.run(["pkcs11-tool", "--module", fixture.opensc_module(), *args],
                              capture_output=True, text=True, env=stack.env, timeout=30)

    def test_pin_tries_and_signatures(self):
        # Imported here: without the package the whole test is skipped first.
        from cryptography import x509
        from cryptography.hazmat.primitives import hashes
        from cryptography.hazmat.primitives.asymmetric import padding

        card = stack.current()
        data = os.path.join(work, "tbs")
        with open(data, "wb") as f:
            f.write(b"signed by the virtual card")
        sig = os.path.join(work, "sig")
        # (PIN, key ID, error or None for a signature, tries left after)
        cases = [
            ("9999", "02", "CKR_PIN_INCORRECT", 2),
            ("8888", "02", "CKR_PIN_INCORRECT", 1),
            ("1234", "02", None, 3),                           # a good PIN resets the count
            ("1234", "03", "CKR_FUNCTION_NOT_SUPPORTED", 3),   # OpenSC refuses the signature key
        ]
        for pin, key_id, error, tries in cases:
            with self.subTest(pin=pin, key=key_id):
                p = self.pkcs11_tool("--login", "--pin", pin, "--sign", "--id", key_id,
                                     "-m", "SHA256-RSA-PKCS", "-i", data, "-o", sig)
                if error:
                    self.assertNotEqual(p.returncode, 0)
                    self.assertIn(error, p.stderr)
                else:
                    self.assertEqual(p.returncode, 0, p.stderr)
                    with open(os.path.join(stack.out, f"card{card['number']}", "auth.der"), "rb") as f:
                        cert = x509.load_der_x509_certificate(f.read())
                    with open(sig, "rb") as f, open(data, "rb") as d:
                        cert.public_key().verify(f.read(), d.read(), padding.PKCS1v15(), hashes.SHA256())
                self.assertEqual(json.loads(stack.command("status"))["tries"], tries)


class ReaderStackTest(unittest.TestCase):
    def setUp(self):
        # Every test starts and ends with a card in reader 0 that the helper sees.
        wait_until("a card in /status", lambda: helper.status()["card_present"], ONE_POLL)

    def certs_are(self, card):
        code, reply, _ = helper.call("/enc/read/certs")
        return code == 0 and fingerprints(reply) == card_fingerprints(card)

    def assertCertsOf(self, card):
        code, reply, err = helper.call("/enc/read/certs")
        self.assertEqual(code, 0, err)
        self.assertEqual(fingerprints(reply), card_fingerprints(card))

    def test_status_names_the_readers_and_the_card(self):
        card = stack.current()
        st = helper.status()
        self.assertTrue(st["card_present"])
        self.assertEqual(st["slot_description"], READER0)
        self.assertEqual(st["token_label"], TOKEN_LABEL)
        # A card's TokenInfo names no manufacturer: OpenSC says so.
        self.assertEqual(st["token_manufacturer"], "(unknown)")
        self.assertIn(f"card: serial={token_serial(card)} ", helper.log())
        log = helper.log()
        # Both virtual readers, listed at start; the empty one without a token.
        self.assertIn(f"reader: {READER0} ", log)
        self.assertIn(f"reader: {fixture.READER1} () hw=0.0 fw=0.0 token=none", log)

    def test_certificates_are_the_cards_own(self):
        self.assertCertsOf(stack.current())

    def test_routes_without_what_the_card_lacks(self):
        # OpenSC shows no data objects, and its null-PIN login fails on a
        # reader without a PIN pad, where the helper then asks the PIN itself
        # with a program that is not there: both must come back as plain errors.
        cases = [
            ("/enc/read/identity", [], "data object not found"),
            ("/enc/sign", ["op=auth", "tbs_b64=aGVsbG8=", "digest_alg=SHA256"],
             f"login: PIN prompt: cannot start {NO_PINENTRY}: No such file or directory"),
        ]
        for path, fields, error in cases:
            with self.subTest(path=path):
                code, _, err = helper.call(path, *fields)
                self.assertNotEqual(code, 0)
                self.assertIn('"status":500', err)
                self.assertIn(f'"error":"{error}"', err)

    def test_removal_and_insertion_show_in_status_and_log(self):
        mark = len(helper.log())
        stack.command("remove")
        wait_until("/status without a card", lambda: not helper.status()["card_present"], ONE_POLL)
        self.assertNotIn("token_label", helper.status())
        status_line("Reader, no card", mark)

        mark = len(helper.log())
        stack.command("insert")
        wait_until("/status with the card", lambda: helper.status()["card_present"], ONE_POLL)
        status_line("Card present", mark)
        # No restart in between: the card is read as before.
        self.assertCertsOf(stack.current())

    def test_swap_logs_each_new_card_once(self):
        for _ in range(2):  # to the other card and back
            before = stack.current()
            mark = len(helper.log())
            stack.command("swap")
            card = stack.current()
            self.assertNotEqual(card["serial"], before["serial"])
            with self.subTest(card=card["serial"]):
                # Every card's label is BELPIC: the new one shows in its certificates.
                wait_until("the new card's certificates", lambda: self.certs_are(card), ONE_POLL)
                # What the helper held of the old card is gone: these are the new card's.
                self.assertCertsOf(card)
                self.assertCertsOf(card)
                lines = [l for l in log_since(mark).splitlines() if "card: serial=" in l]
                self.assertEqual(len(lines), 1, lines)
                # OpenSC shows neither the applet's data object nor, before
                # login, the private key.
                self.assertTrue(lines[0].endswith(f"card: serial={token_serial(card)} applet=? keytype=?"), lines[0])

    def test_removal_during_a_request(self):
        # Where the card goes: while OpenSC reads it after an insertion (held
        # on its first APDU), or once it is read, inside the request's
        # session (OpenSC may then answer from what it read before).
        # Whatever fails, the next test finds the card in and nothing held.
        self.addCleanup(lambda: (stack.command("remove"), stack.command("insert")))
        cases = [("while the card is read", False), ("inside the session", True)]
        for where, card_read_first in cases:
            with self.subTest(where=where):
                # A read that follows the card events may still meet the held
                # APDU; then the request never had a session, and it goes again.
                for _ in range(5):
                    if self.remove_under_request(card_read_first) or not card_read_first:
                        break
                else:
                    self.fail("five times the card events' read, not the request, met the held card")

    def wait_card_quiet(self):
        """Waits until the helper has done with the card just put in: the card
        events' reads of it (OpenSC reads a card when it is first asked about
        it) send no more APDUs. The card announces nothing, so its count of
        APDUs is looked at until it stays the same."""
        count = lambda: json.loads(stack.command("apdus"))["count"]
        last = [-1]

        def settled():
            now = count()
            same, last[0] = now == last[0], now
            return same
        wait_until("the card to be quiet", settled, ONE_POLL, interval=0.3)

    def remove_under_request(self, card_read_first):
        """Takes the card out while a request waits on it, checks what follows;
        True when the request's session was open at the removal."""
        stack.command("remove")
        wait_until("/status without a card", lambda: not helper.status()["card_present"], ONE_POLL)
        if card_read_first:
            stack.command("insert")
            wait_until("/status with the card", lambda: helper.status()["card_present"], ONE_POLL)
            self.wait_card_quiet()
            spy_mark = len(helper.spy_text())
            stack.command("hold")
            request = helper.call_async("/enc/read/certs")
        else:
            # The first APDU after the insertion is held: whoever asks first
            # (the card events follow the insertion at once) meets it, and
            # the request waits behind it.
            spy_mark = len(helper.spy_text())
            stack.command("hold")
            stack.command("insert")
            request = helper.call_async("/enc/read/certs")
        stack.command("held")
        # Only the wait for a slot event runs beside another call into the
        # module: a session opened since the mark is the request's, and the
        # held APDU is inside it.
        in_session = ": C_OpenSession\n" in helper.spy_text()[spy_mark:]
        stack.command("remove")
        try:
            out, err = request.communicate(timeout=20)
        except Exception:
            request.kill()
            request.communicate()
            raise
        # An error reply or, from OpenSC's cache, the card's own
        # certificates; never a hang or a mix.
        if request.returncode == 0:
            self.assertTrue(card_read_first, out)
            self.assertEqual(fingerprints(json.loads(out)), card_fingerprints(stack.current()))
        else:
            self.assertIn('"status":500', err)
        self.assertIsNone(helper.proc.poll(), "the helper exited")
        self.assertEqual(helper.get("/health")[0], 200)

        stack.command("insert")
        wait_until("/status with the card", lambda: helper.status()["card_present"], ONE_POLL)
        self.assertCertsOf(stack.current())
        # Every session the helper opened is closed again (a read of the
        # card events may be between its open and close).
        try:
            wait_until("every session closed", lambda: not helper.open_sessions(), ONE_POLL)
        except AssertionError:
            self.fail(f"sessions left open (handle: spy entry): {helper.open_sessions()}")
        return in_session


def main():
    global HELPER, CALL
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    HELPER, CALL = sys.argv[1], sys.argv[2]
    try:
        fixture.check_prerequisites()
    except fixture.Skip as e:
        print(f"skipped: {e}")
        return SKIPPED
    module = sys.modules[__name__]
    if len(sys.argv) > 3:  # Class.test names
        suite = unittest.defaultTestLoader.loadTestsFromNames(sys.argv[3:], module)
    else:
        suite = unittest.defaultTestLoader.loadTestsFromModule(module)
    try:
        start_stack()
    except fixture.Skip as e:
        print(f"skipped: {e}")
        return SKIPPED
    clean = False
    try:
        result = unittest.TextTestRunner(verbosity=2).run(suite)
    finally:
        stop_stack.failed = "result" not in locals() or not result.wasSuccessful()
        clean = stop_stack()
    return 0 if result.wasSuccessful() and clean else 1


if __name__ == "__main__":
    sys.exit(main())
