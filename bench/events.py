#!/usr/bin/env python3
"""How soon a card put in or taken out reaches a client of GET /events, and
what following the card costs while nothing happens: through pcscd, vpcd and
the virtual card as in tests/readerstack (root or user namespaces, and the
reader stack's packages), for the PC/SC source (-card-source pcsc) and for
OpenSC's module.

    bench/events.py [BUILD_DIR] [--cycles N] [--idle-seconds S]   (default: build, 50, 20)

A latency runs from the control command to the virtual card ("insert"
answered once vpcd has the card; "remove" as the card's connection to vpcd
closes) to the card-inserted or card-removed event read by a client of
/events; p50 and p95 over N of each, the commands at random moments. Beside
it, "PC/SC itself": the same span to a plain SCardGetStatusChange of the
benchmark's own (pyscard) on the same pcscd, which sees vpcd's card only
at pcscd's next look at the reader (every 400 ms for a driver without
events of its own, as vpcd's). The idle cost is the helper's CPU time (all
its threads, /proc/PID/task/*/schedstat) over S seconds with 32 streams open and no change,
against the same time with none open.
"""

import argparse
import os
import random
import shutil
import statistics
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "readerstack"))
import fixture  # noqa: E402

def cpu_seconds(pid):
    """The process's time on a CPU so far: every thread's, in nanoseconds
    (schedstat), finer than the clock ticks of /proc/PID/stat."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that ended meanwhile
    return total / 1e9


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, round(p / 100 * len(ordered)) - 1))]


class PcscNotices:
    """When pcscd itself tells a PC/SC client that the card in reader 0 came
    or went: SCardGetStatusChange of our own, on a thread."""

    def __init__(self, stack):
        os.environ["PCSCLITE_CSOCK_NAME"] = stack.socket  # read when pcsc-lite connects
        from smartcard import scard
        self.scard = scard
        rc, self.ctx = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
        assert rc == scard.SCARD_S_SUCCESS, scard.SCardGetErrorMessage(rc)
        self.changes = []  # (time, present)
        self.lock = threading.Condition()
        self.running = True
        threading.Thread(target=self._watch, daemon=True).start()

    def _watch(self):
        s = self.scard
        state = s.SCARD_STATE_UNAWARE
        while self.running:
            rc, states = s.SCardGetStatusChange(self.ctx, 1000, [(fixture.READER0, state)])
            if rc != s.SCARD_S_SUCCESS:
                continue
            now = time.monotonic()
            _, event, _ = states[0]
            if state != s.SCARD_STATE_UNAWARE and (event ^ state) & s.SCARD_STATE_PRESENT:
                with self.lock:
                    self.changes.append((now, bool(event & s.SCARD_STATE_PRESENT)))
                    self.lock.notify_all()
            state = event & ~s.SCARD_STATE_CHANGED

    def since(self, t0, present):
        with self.lock:
            self.lock.wait_for(lambda: any(t >= t0 and p == present for t, p in self.changes), 15)
            return next(t for t, p in self.changes if t >= t0 and p == present)

    def stop(self):
        self.running = False
        self.scard.SCardCancel(self.ctx)


def latencies(stack, es, pcsc, cycles):
    """For removals and insertions, each in milliseconds: from the command to
    its event at the client, and to PC/SC's own notice of the change."""
    out = {"card-removed": ([], []), "card-inserted": ([], [])}
    for _ in range(cycles):
        for command, event, present in (("remove", "card-removed", False), ("insert", "card-inserted", True)):
            # At any moment of pcscd's look at the reader, not in step with it.
            time.sleep(random.uniform(0, 0.5))
            t0 = time.monotonic()
            stack.command(command)
            while True:
                name, _, at = es.next_stamped(timeout=15)
                if name == event:
                    break
            out[event][0].append((at - t0) * 1000)
            out[event][1].append((pcsc.since(t0, present) - t0) * 1000)
            # The status after it, before the next command.
            while es.next()[0] != "status":
                pass
    return out


def idle_cpu(helper, seconds, streams):
    opened = [fixture.EventStream(helper.port) for _ in range(streams)]
    try:
        for es in opened:
            es.next()
        before = cpu_seconds(helper.proc.pid)
        time.sleep(seconds)  # the benchmark's measuring window, nothing to wait for
        return (cpu_seconds(helper.proc.pid) - before) / seconds * 100
    finally:
        for es in opened:
            es.close()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    p.add_argument("--cycles", type=int, default=50)
    p.add_argument("--idle-seconds", type=float, default=20)
    args = p.parse_args()
    helper_bin, call_bin = (os.path.join(args.build, "bin", n) for n in ("velora-helper", "velora-call"))
    work = fixture.workdir()
    stack = fixture.Stack(work).start()
    pcsc = PcscNotices(stack)
    rows = []
    try:
        for source, module, extra in (("PC/SC source", "/nonexistent/no-module.so", ["-card-source", "pcsc"]),
                                      ("OpenSC's module", fixture.opensc_module(), [])):
            d = os.path.join(work, source.split()[0].lower())
            os.makedirs(d, exist_ok=True)
            helper = fixture.Helper(helper_bin, call_bin, module, stack, d, args=extra).start()
            try:
                how = next(line.split("card events: ", 1)[1] for line in helper.log().splitlines()
                           if "card events: " in line)
                es = fixture.EventStream(helper.port)
                es.next()
                measured = latencies(stack, es, pcsc, args.cycles)
                es.close()
                idle_none = idle_cpu(helper, args.idle_seconds, 0)
                idle_32 = idle_cpu(helper, args.idle_seconds, 32)
            finally:
                helper.stop()
            for event, (helper_ms, pcsc_ms) in measured.items():
                share = [h - p for h, p in zip(helper_ms, pcsc_ms)]
                rows.append((source, how, event, len(helper_ms), helper_ms, pcsc_ms, share))
            rows.append((source, how, "idle CPU", None, idle_none, idle_32, None))
    except BaseException:
        # What the card and pcscd said last, before their folder goes.
        for name in ("card.log", "pcscd.log"):
            print(f"--- {name} (last lines)\n{stack.log(name)}", file=sys.stderr)
        raise
    finally:
        pcsc.stop()
        stack.stop()
        shutil.rmtree(work, ignore_errors=True)

    ms = lambda values: f"{statistics.median(values):.0f} / {percentile(values, 95):.0f} ms"
    print("| source | waits with | event | n | at the client, p50 / p95 | PC/SC itself, p50 / p95 | the helper's share, p50 / p95 |")
    print("| --- | --- | --- | --- | --- | --- | --- |")
    for source, how, event, n, a, b, c in rows:
        if event == "idle CPU":
            print(f"| {source} | {how} | idle CPU, no stream / 32 streams | | {a:.3f} % / {b:.3f} % | | |")
        else:
            print(f"| {source} | {how} | {event} | {n} | {ms(a)} | {ms(b)} | {ms(c)} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
