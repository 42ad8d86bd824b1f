#!/usr/bin/env python3
"""The helper's own PIN prompt through the real reader stack: OpenSC cannot
ask for a PIN on a reader without a pad, so the helper (tray mode, as the
fixture runs it) asks through pinentry, here the stand-in of
tests/support/fake_pinentry.py, and OpenSC gets the PIN for the virtual card.

    pin_test.py HELPER VELORA_CALL [unittest options]

Exits 77 (skipped) where the reader stack cannot run.
"""

import base64
import json
import os
import shutil
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture  # noqa: E402
from fixture import wait_until  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
STAND_IN = os.path.join(ROOT, "tests", "support", "fake_pinentry.py")
SKIPPED = 77
# PINs no log line holds by chance.
PIN, WRONG = "739182", "480315"
TBS = b"signed through the helper's own PIN prompt"

HELPER = CALL = None
stack = helper = work = None


def start_stack():
    global stack, helper, work
    work = fixture.workdir()
    stack = fixture.Stack(work, trace=bool(os.environ.get("VELORA_READERSTACK_TRACE")),
                          card_args=["--pin", PIN, "--cards", "1"])
    try:
        stack.start()
        helper = fixture.Helper(HELPER, CALL, fixture.opensc_module(), stack, work, config=first_config(),
                                extra_env=stand_in_env()).start()
    except BaseException:
        stop_stack()
        raise


def first_config():
    return {"pinentry": STAND_IN}


def stand_in_env():
    return {"FAKE_PINENTRY_ANSWERS": os.path.join(work, "answers"),
            "FAKE_PINENTRY_LOG": os.path.join(work, "pinentry.log")}


def stop_stack(show=False):
    status = helper.stop() if helper is not None else 0
    if stack is not None:
        stack.stop()
    if show or status != 0:
        for name, text in (("helper log", helper.log() if helper else ""),
                           ("helper output", helper.output() if helper else ""),
                           ("virtual card", stack.log("card.log") if stack else "")):
            print(f"--- {name} (last lines)\n" + "\n".join(text.splitlines()[-40:]), file=sys.stderr)
    if work and not os.environ.get("VELORA_READERSTACK_KEEP"):
        shutil.rmtree(work, ignore_errors=True)
    return status == 0


def sign(origin=None):
    """POST /enc/sign with the authentication key over TBS, as a page of
    `origin` (or a local program without it): (HTTP status, reply or error)."""
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    import http.client
    key = base64.b64decode(helper.key)
    payload = json.dumps({"op": "auth", "tbs_b64": base64.b64encode(TBS).decode(), "digest_alg": "SHA256",
                          "iat": int(time.time())}).encode()
    nonce = os.urandom(12)
    sealed = AESGCM(key).encrypt(nonce, payload, b"req:/enc/sign:auth")
    body = json.dumps({"nonce_b64": base64.b64encode(nonce).decode(),
                       "ciphertext_b64": base64.b64encode(sealed).decode()})
    headers = {"Content-Type": "application/json"}
    if origin:
        headers["Origin"] = origin
    conn = http.client.HTTPConnection("127.0.0.1", helper.port, timeout=60)
    try:
        conn.request("POST", "/enc/sign", body, headers)
        r = conn.getresponse()
        data = json.loads(r.read())
    finally:
        conn.close()
    if r.status != 200:
        return r.status, data["error"]
    reply = base64.b64decode(data["ciphertext_b64"])
    plain = AESGCM(key).decrypt(base64.b64decode(data["nonce_b64"]), reply, b"resp:/enc/sign:auth")
    return r.status, json.loads(plain)


class PinPromptTest(unittest.TestCase):
    def setUp(self):
        # The card's PIN as new: three tries, not verified. OpenSC forgets
        # its login when the request's session closes.
        stack.command("tries 3")
        for name in ("answers", "pinentry.log"):
            try:
                os.unlink(os.path.join(work, name))
            except FileNotFoundError:
                pass

    def fresh_card(self):
        """The card out and in again with its tries back: OpenSC keeps a
        blocked PIN's CKF_USER_PIN_LOCKED until it reads the card anew."""
        stack.command("remove")
        wait_until("/status without a card", lambda: not helper.status()["card_present"], 6)
        stack.command("tries 3")
        stack.command("insert")
        wait_until("/status with the card", lambda: helper.status()["card_present"], 6)

    def answers(self, *lines):
        with open(os.path.join(work, "answers"), "w") as f:
            f.write("".join(line + "\n" for line in lines))

    def prompts(self):
        """Per pinentry run, the lines it received."""
        runs = []
        for line in fixture.read_text(os.path.join(work, "pinentry.log")).splitlines():
            if line.startswith("pid "):
                runs.append([])
            elif runs:
                runs[-1].append(line)
        return runs

    def tries(self):
        return json.loads(stack.command("status"))["tries"]

    def assertVerifies(self, reply):
        from cryptography import x509
        from cryptography.hazmat.primitives import hashes
        from cryptography.hazmat.primitives.asymmetric import padding
        cert = x509.load_der_x509_certificate(base64.b64decode(reply["cert_der_b64"]))
        with open(os.path.join(stack.out, "card1", "auth.der"), "rb") as f:
            self.assertEqual(cert, x509.load_der_x509_certificate(f.read()), "not the card's certificate")
        cert.public_key().verify(base64.b64decode(reply["signature_b64"]), TBS, padding.PKCS1v15(), hashes.SHA256())

    def assertNoPin(self):
        for name, text in (("log", helper.log()), ("output", helper.output())):
            for pin in (PIN, WRONG):
                self.assertNotIn(pin, text, f"a PIN in the helper's {name}")

    def test_prompt_outcomes(self):
        origin = "https://app.example.be"
        desc = f"SETDESC {origin} asks to use your eID card's authentication key. Enter the card's PIN to allow it."
        # (case, pinentry answers, status, error or None, SETERROR per prompt, tries left after)
        cases = [
            ("right PIN", [f"pin {PIN}"], 200, None, [None], 3),
            # OpenSC sets CKF_USER_PIN_COUNT_LOW at 2 tries left (no number,
            # so the retry says only that) and CKF_USER_PIN_FINAL_TRY at 1.
            ("wrong, then right", [f"pin {WRONG}", f"pin {PIN}"], 200, None, [None, "SETERROR Wrong PIN"], 3),
            ("cancel", ["cancel"], 400, "PIN entry cancelled", [None], 3),
            ("wrong until blocked", [f"pin {WRONG}"] * 3, 403, "PIN blocked",
             [None, "SETERROR Wrong PIN", "SETERROR Wrong PIN: 1 try left"], 0),
        ]
        for name, script, status, error, errors, tries in cases:
            with self.subTest(name):
                self.setUp()
                self.answers(*script)
                code, reply = sign(origin)
                self.assertEqual(code, status, reply)
                if error:
                    self.assertEqual(reply, error)
                else:
                    self.assertVerifies(reply)
                runs = self.prompts()
                self.assertEqual(len(runs), len(errors), runs)
                for run, seterror in zip(runs, errors):
                    self.assertIn(desc, run)
                    self.assertIn("SETTITLE Velora Helper", run)
                    self.assertEqual([l for l in run if l.startswith("SETERROR")], [seterror] if seterror else [])
                self.assertEqual(self.tries(), tries)
                self.assertNoPin()
                if tries == 0:
                    self.fresh_card()

    def use_helper(self, *args):
        """The helper started again with `args` for this test, as before after it."""
        global helper
        helper.stop()
        helper = fixture.Helper(HELPER, CALL, fixture.opensc_module(), stack, work, config=first_config(),
                                extra_env=stand_in_env(), args=list(args)).start()

        def back():
            global helper
            helper.stop()
            helper = fixture.Helper(HELPER, CALL, fixture.opensc_module(), stack, work, config=first_config(),
                                    extra_env=stand_in_env()).start()
        self.addCleanup(back)

    def sign_and_check(self, name, script, status, errors, tries):
        """One signature with the stand-in answering `script`: its status, the
        SETERROR of each prompt and the card's tries after."""
        self.setUp()
        self.answers(*script)
        code, reply = sign("https://app.example.be")
        self.assertEqual(code, status, reply)
        if status == 200:
            self.assertVerifies(reply)
        else:
            self.assertEqual(reply, "PIN blocked")
        runs = self.prompts()
        self.assertEqual([[l for l in run if l.startswith("SETERROR")] for run in runs],
                         [[e] if e else [] for e in errors], name)
        self.assertEqual(self.tries(), tries, name)
        self.assertNoPin()
        if tries == 0:
            self.fresh_card()

    def test_card_counts_in_auto(self):
        """With the auto source the PIN is first put to the card over PC/SC,
        whose answer (63Cx) is the count the retry shows, where OpenSC's
        flags only say "low"."""
        self.use_helper("-card-source", "auto")
        cases = [
            ("wrong, then right", [f"pin {WRONG}", f"pin {PIN}"], 200, [None, "SETERROR Wrong PIN: 2 tries left"], 3),
            ("wrong until blocked", [f"pin {WRONG}"] * 3, 403,
             [None, "SETERROR Wrong PIN: 2 tries left", "SETERROR Wrong PIN: 1 try left"], 0),
        ]
        for case in cases:
            with self.subTest(case[0]):
                self.sign_and_check(*case)

    def test_two_cards_in_auto_leave_the_other_alone(self):
        """A second card in another reader: PC/SC cannot say which of the two
        the module signs with, so no PIN is put to either over PC/SC; the
        module's own answer counts, and the other card's tries stay."""
        other = stack.add_card(["--pin", "111111", "--cards", "1"])
        self.addCleanup(stack.drop_cards)
        self.use_helper("-card-source", "auto")
        self.sign_and_check("wrong, then right", [f"pin {WRONG}", f"pin {PIN}"], 200, [None, "SETERROR Wrong PIN"], 3)
        self.assertEqual(json.loads(stack.command("status", control=other))["tries"], 3)

    def test_blocked_card_is_not_asked(self):
        self.addCleanup(self.fresh_card)
        stack.command("tries 0")
        self.answers(f"pin {PIN}")
        code, reply = sign()
        self.assertEqual((code, reply), (403, "PIN blocked"))
        self.assertNoPin()

    def test_local_program_and_velora_call(self):
        self.answers(f"pin {PIN}")
        code, reply, err = helper.call("/enc/sign", "op=auth", "tbs_b64=" + base64.b64encode(TBS).decode(),
                                       "digest_alg=SHA256")
        self.assertEqual(code, 0, err)
        self.assertVerifies(reply)
        (run,) = self.prompts()
        self.assertIn("SETDESC A program on this computer asks to use your eID card's authentication key. "
                      "Enter the card's PIN to allow it.", run)
        self.assertNoPin()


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
    if len(sys.argv) > 3:
        suite = unittest.defaultTestLoader.loadTestsFromNames(sys.argv[3:], module)
    else:
        suite = unittest.defaultTestLoader.loadTestsFromModule(module)
    try:
        start_stack()
    except fixture.Skip as e:
        print(f"skipped: {e}")
        return SKIPPED
    result = None
    try:
        result = unittest.TextTestRunner(verbosity=2).run(suite)
    finally:
        clean = stop_stack(show=result is None or not result.wasSuccessful())
    return 0 if result.wasSuccessful() and clean else 1


if __name__ == "__main__":
    sys.exit(main())
