#!/usr/bin/env python3
"""The helper's GET /events through pcscd, vpcd and the virtual card: the
status at once, then card-removed and card-inserted as the card goes and
comes (the PC/SC source's SCardGetStatusChange, and OpenSC's module through
its C_WaitForSlotEvent), reader-removed and reader-added when the readers go
and come with pcscd, each once and in order; a restart ends every stream and
its clients come back.

    events_test.py HELPER VELORA_CALL [unittest options]

Exits 77 (skipped) where pcscd, vpcd, OpenSC or network namespaces are missing.
"""

import os
import shutil
import signal
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import fixture  # noqa: E402
from fixture import READER0, READER1, EventStream, wait_until  # noqa: E402

SKIPPED = 77
HELPER = CALL = None
stack = work = None


def names(events):
    return [name for name, _ in events]


def helper(name, module, args=()):
    d = os.path.join(work, name)
    os.makedirs(d, exist_ok=True)
    return fixture.Helper(HELPER, CALL, module, stack, d, args=args).start()


def ensure_card_in():
    if not stack.readers().get(READER0):
        stack.command("insert")
        stack.wait_reader(present=True)


class Follows:
    """The tests every source passes; `h` is its helper."""

    h = None

    def test_status_at_once_then_the_card_out_and_in_each_once(self):
        ensure_card_in()
        es = EventStream(self.h.port, origin="http://localhost:8080")
        self.addCleanup(es.close)
        self.assertEqual(es.status_line, "HTTP/1.1 200 OK")
        self.assertEqual(es.headers["content-type"], "text/event-stream")
        self.assertEqual(es.headers["access-control-allow-origin"], "http://localhost:8080")
        name, first = es.next()
        self.assertEqual(name, "status")
        self.assertEqual(first, self.h.status())
        self.assertTrue(first["card_present"])
        self.assertEqual(es.retry, 2000)

        for command, want, present in (("remove", "card-removed", False), ("insert", "card-inserted", True),
                                       ("remove", "card-removed", False), ("insert", "card-inserted", True)):
            with self.subTest(command=command):
                stack.command(command)
                # Exactly one change event, then the status after it: a
                # second of either would show as the next step's first.
                got = es.until("status")
                self.assertEqual(names(got), [want, "status"])
                change, status = got[0][1], got[1][1]
                self.assertEqual(change["reader"], READER0)
                self.assertEqual(change["slot_description"], READER0)
                self.assertEqual(change["token_label"], first["token_label"])
                self.assertEqual(status["card_present"], present)

    def test_the_log_says_how_changes_are_followed(self):
        self.assertIn(f"[info] card events: {self.how}\n", self.h.log())


class PcscSource(Follows, unittest.TestCase):
    how = "SCardGetStatusChange"

    @classmethod
    def setUpClass(cls):
        cls.h = helper("pcsc", "/nonexistent/no-module.so", ["-card-source", "pcsc"])

    @classmethod
    def tearDownClass(cls):
        if cls.h.stop() != 0:
            raise AssertionError(f"the helper ended with {cls.h.proc.returncode}: {cls.h.log()[-3000:]}")

    def test_the_readers_go_and_come_with_pcscd(self):
        ensure_card_in()
        es = EventStream(self.h.port)
        self.addCleanup(es.close)
        self.assertEqual(es.next()[0], "status")
        gone = []
        stack.restart_pcscd(between=lambda: gone.extend(es.until("status", timeout=15)))
        self.assertEqual(gone, [("card-removed", gone[0][1]), ("reader-removed", {"reader": READER0}),
                                ("reader-removed", {"reader": READER1}),
                                ("status", {"card_present": False, "version": gone[-1][1]["version"]})])
        # The readers come back with the new pcscd (vpcd makes its two one
        # after the other), the card once it has found the new vpcd: in one
        # update or several, each once, a reader before its card.
        came = es.until("status", timeout=15)
        while not (came[-1][1]["card_present"] and sum(name == "reader-added" for name, _ in came) == 2):
            came += es.until("status", timeout=15)
        changes = [(name, data["reader"]) for name, data in came if name != "status"]
        self.assertCountEqual(changes, [("reader-added", READER0), ("reader-added", READER1),
                                        ("card-inserted", READER0)])
        self.assertLess(changes.index(("reader-added", READER0)), changes.index(("card-inserted", READER0)))

    def test_a_restart_ends_every_stream_and_its_clients_come_back(self):
        ensure_card_in()
        streams = [EventStream(self.h.port) for _ in range(3)]
        for es in streams:
            self.addCleanup(es.close)
            self.assertEqual(es.next()[0], "status")
        mark = len(self.h.log())
        self.h.proc.send_signal(signal.SIGHUP)  # the tray's Restart
        for es in streams:
            self.assertTrue(es.ended(), "the stream ended")
        wait_until("the restart", lambda: self.h.log()[mark:].count("Velora helper listening on") == 1, 10)
        # What a browser does after `retry`: the new server serves it.
        reopened = []
        wait_until("a new stream", lambda: reopened.append(self.reopen()) or reopened[-1], 10)
        back = reopened[-1]
        self.addCleanup(back.close)
        name, status = back.next()
        self.assertEqual((name, status["card_present"]), ("status", True))

    def reopen(self):
        try:
            es = EventStream(self.h.port)
        except OSError:
            return None
        if es.status_line != "HTTP/1.1 200 OK":
            es.close()
            return None
        return es


class OpenSCModule(Follows, unittest.TestCase):
    how = "C_WaitForSlotEvent"

    @classmethod
    def setUpClass(cls):
        cls.h = helper("opensc", fixture.opensc_module())

    @classmethod
    def tearDownClass(cls):
        if cls.h.stop() != 0:
            raise AssertionError(f"the helper ended with {cls.h.proc.returncode}: {cls.h.log()[-3000:]}")


def main():
    global HELPER, CALL, stack, work
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    HELPER, CALL = sys.argv[1:3]
    try:
        fixture.check_prerequisites()
    except fixture.Skip as e:
        print(f"skipped: {e}")
        return SKIPPED
    module = sys.modules[__name__]
    suite = (unittest.defaultTestLoader.loadTestsFromNames(sys.argv[3:], module) if len(sys.argv) > 3
             else unittest.defaultTestLoader.loadTestsFromModule(module))
    work = fixture.workdir()
    stack = fixture.Stack(work)
    try:
        stack.start()
    except fixture.Skip as e:
        stack.stop()
        print(f"skipped: {e}")
        return SKIPPED
    result = None
    try:
        result = unittest.TextTestRunner(verbosity=2).run(suite)
    finally:
        if result is None or not result.wasSuccessful():
            print("--- pcscd (last lines)\n" + stack.log("pcscd.log"), file=sys.stderr)
        stack.stop()
        if os.environ.get("VELORA_READERSTACK_KEEP"):
            print(f"kept {work}", file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
