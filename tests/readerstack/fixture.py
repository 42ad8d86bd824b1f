"""A real reader stack for the tests: pcscd with the vpcd driver in a network
and mount namespace of its own, our virtual card inside it, and the helper
binary started against OpenSC's PKCS#11 module.

pcscd's socket is bind-mounted out of the namespace into the work directory,
so clients reach it through PCSCLITE_CSOCK_NAME and a pcscd of the system (if
any) is left alone; vpcd's listening ports stay inside the namespace.

Every process is stopped by its pid. A missing package or a system without
namespaces raises Skip, which the tests turn into exit code 77.
"""

import base64
import json
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VIRTUALCARD = os.path.join(ROOT, "tools", "virtualcard", "virtualcard.py")
VPCD_DRIVER = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so"
OPENSC_MODULES = ["/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so",
                  "/usr/lib/x86_64-linux-gnu/pkcs11/opensc-pkcs11.so",
                  "/usr/lib/opensc-pkcs11.so", "/usr/lib64/opensc-pkcs11.so"]
# OpenSC's logging module: it passes every call through to the module named
# by PKCS11SPY and writes each call with its arguments and result.
SPY_MODULES = [os.path.join(os.path.dirname(m), "pkcs11-spy.so") for m in OPENSC_MODULES]
LSAN_SUPPRESSIONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lsan.supp")
READER0 = "Virtual PCD 00 00"
READER1 = "Virtual PCD 00 01"

# Brings the namespace's loopback up without needing iproute2.
LO_UP = r"""
import fcntl, socket, struct
s = socket.socket()
req = struct.pack("16sH", b"lo", 0)
flags = struct.unpack("16sH", fcntl.ioctl(s, 0x8913, req)[:18])[1]
fcntl.ioctl(s, 0x8914, struct.pack("16sH", b"lo", flags | 1))
"""


class Skip(Exception):
    pass


def _die_with_parent():
    """Run in the child before exec: SIGTERM when the test process dies (a
    CTest timeout kills only the test), so no daemon outlives it."""
    import ctypes
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def wait_until(what, check, timeout, interval=0.05):
    """Polls check() until it gives something true, at most timeout seconds
    (for states that announce nothing, like another daemon's)."""
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def read_text(path):
    """The file's text; "" while it does not exist."""
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def opensc_module():
    for m in OPENSC_MODULES:
        if os.path.exists(m):
            return m
    return None


def spy_module():
    for m in SPY_MODULES:
        if os.path.exists(m):
            return m
    return None


def check_prerequisites():
    missing = [p for p, ok in (("pcscd", shutil.which("pcscd") or os.path.exists("/usr/sbin/pcscd")),
                               ("vsmartcard-vpcd", os.path.exists(VPCD_DRIVER)),
                               ("opensc-pkcs11", opensc_module() and spy_module()),
                               ("opensc", shutil.which("opensc-tool")),
                               ("unshare/nsenter", shutil.which("unshare") and shutil.which("nsenter")))
               if not ok]
    try:
        import cryptography  # noqa: F401
    except ImportError:
        missing.append("python3-cryptography")
    if missing:
        raise Skip(f"pcscd or vpcd not installed (missing: {', '.join(missing)})")


class Stack:
    """pcscd + vpcd + the virtual card (on reader 0), in work directory `work`;
    card_args go to virtualcard.py (e.g. ["--applet", "1.8"])."""

    def __init__(self, work, trace=False, card_args=()):
        self.work = work
        self.card_args = list(card_args)
        self.run_dir = os.path.join(work, "run")
        self.socket = os.path.join(self.run_dir, "pcscd", "pcscd.comm")
        self.control = os.path.join(work, "card.sock")
        self.out = os.path.join(work, "cards")
        self.trace = trace
        self.pcscd = None
        self.card = None
        self.extra_cards = []
        self.userns = os.geteuid() != 0
        self.env = dict(os.environ, PCSCLITE_CSOCK_NAME=self.socket)

    def _unshare(self):
        return ["unshare", "--net", "--mount"] + (["--map-root-user"] if self.userns else [])

    def start(self):
        check_prerequisites()
        os.makedirs(self.run_dir, exist_ok=True)
        probe = subprocess.run(self._unshare() + ["sh", "-c", f'mount --bind "{self.run_dir}" /run'],
                               capture_output=True, text=True)
        if probe.returncode != 0:
            raise Skip(f"cannot create a network namespace: {probe.stderr.strip() or probe.returncode}")
        # /run of the namespace is our run directory: pcscd's socket and pid
        # file land there, out of reach of any other pcscd.
        inside = (f'mount --bind "{self.run_dir}" /run && '
                  f'{sys.executable} -c \'{LO_UP}\' && exec pcscd --foreground')
        self.pcscd = subprocess.Popen(self._unshare() + ["sh", "-c", inside],
                                      stdout=open(os.path.join(self.work, "pcscd.log"), "wb"),
                                      stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)
        wait_until("pcscd's socket", lambda: self.pcscd.poll() is not None or os.path.exists(self.socket), 10)
        if self.pcscd.poll() is not None:
            raise AssertionError(f"pcscd exited with {self.pcscd.returncode}: {self.log('pcscd.log')}")
        self.card = self._start_card(self.control, self.out, self.card_args, "card.log")
        with open(os.path.join(self.out, "cards.json")) as f:
            self.cards = json.load(f)["cards"]
        self.wait_reader(present=True)
        return self

    def _start_card(self, control, out, args, logname):
        """virtualcard.py inside pcscd's namespace, once its control socket is there."""
        # pcscd exec'd in place of the shell: this pid is pcscd's.
        enter = (["nsenter", f"--target={self.pcscd.pid}", "--user", "--net", "--preserve-credentials"]
                 if self.userns else ["nsenter", f"--net=/proc/{self.pcscd.pid}/ns/net"])
        cmd = enter + [sys.executable, VIRTUALCARD, "--control", control, "--out", out, *args]
        if self.trace:
            cmd.append("--trace")
        card = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.work, logname), "wb"),
                                preexec_fn=_die_with_parent)
        wait_until("the virtual card's control socket", lambda: card.poll() is not None or os.path.exists(control), 30)
        if card.poll() is not None:
            raise AssertionError(f"the virtual card exited with {card.returncode}: {self.log(logname)}")
        return card

    def add_card(self, card_args=()):
        """A second virtual card, in reader 1 ("Virtual PCD 00 01"); its control
        socket is returned for command(line, control=...). Ended by
        drop_cards() or with the stack."""
        control = os.path.join(self.work, "card1.sock")
        self.extra_cards.append(self._start_card(control, os.path.join(self.work, "cards-reader1"),
                                                 ["--port", "35964", *card_args], "card-reader1.log"))
        wait_until(f"{READER1} with a card", lambda: self.readers().get(READER1) is True, 10)
        return control

    def drop_cards(self):
        """Ends the cards of add_card(): reader 1 is empty again."""
        for proc in self.extra_cards:
            proc.send_signal(signal.SIGTERM)
            proc.wait(10)
        self.extra_cards = []
        wait_until(f"{READER1} without a card", lambda: not self.readers().get(READER1), 10)

    def restart_pcscd(self, between=None):
        """Stops pcscd (its readers go with it) and starts another in the same
        network namespace, which the virtual cards hold; between() runs
        while none is there. The virtual card connects to the new vpcd again."""
        card_pid = self.card.pid
        self.pcscd.send_signal(signal.SIGTERM)
        self.pcscd.wait(10)
        wait_until("pcscd's socket gone", lambda: not os.path.exists(self.socket), 10)
        if between:
            between()
        # The card's process is in the namespaces: a new pcscd joins its
        # network (and user) namespace, with a mount namespace of its own.
        enter = (["nsenter", f"--target={card_pid}", "--user", "--net", "--preserve-credentials"]
                 if self.userns else ["nsenter", f"--net=/proc/{card_pid}/ns/net"])
        inside = f'mount --bind "{self.run_dir}" /run && exec pcscd --foreground'
        self.pcscd = subprocess.Popen(enter + ["unshare", "--mount", "sh", "-c", inside],
                                      stdout=open(os.path.join(self.work, "pcscd.log"), "ab"),
                                      stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)
        wait_until("pcscd's socket", lambda: self.pcscd.poll() is not None or os.path.exists(self.socket), 10)
        if self.pcscd.poll() is not None:
            raise AssertionError(f"pcscd exited with {self.pcscd.returncode}: {self.log('pcscd.log')}")

    def stop(self):
        for proc in (*self.extra_cards, self.card, self.pcscd):
            if proc is not None and proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()

    def log(self, name):
        return read_text(os.path.join(self.work, name))[-4000:]

    # --- the card's control socket ------------------------------------------

    def command(self, line, timeout=15, control=None):
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(timeout)
            s.connect(control or self.control)
            s.sendall(line.encode() + b"\n")
            reply = b""
            while not reply.endswith(b"\n"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                reply += chunk
        reply = reply.decode().strip()
        if line not in ("status", "apdus", "refused") and reply != "ok":
            raise AssertionError(f"virtual card: {line!r} answered {reply!r}")
        return reply

    def current(self):
        """The description (serial, label, certificates) of the card in use."""
        number = json.loads(self.command("status"))["card"]
        return self.cards[number - 1]

    # --- PC/SC as a client sees it -----------------------------------------

    def readers(self):
        """{reader name: card present} from opensc-tool -l."""
        out = subprocess.run(["opensc-tool", "-l"], capture_output=True, text=True, env=self.env).stdout
        found = {}
        for line in out.splitlines():
            m = re.match(r"^\d+\s+(Yes|No)\s+(?:\S+\s+)?(Virtual PCD 00 0\d)\s*$", line)
            if m:
                found[m.group(2)] = m.group(1) == "Yes"
        return found

    def wait_reader(self, present, timeout=10):
        wait_until(f"{READER0} with card present={present}",
                   lambda: self.readers().get(READER0) is present, timeout)


class Helper:
    """The helper binary in tray mode with a private home, on a free port. It
    loads `module` through OpenSC's spy, whose log open_sessions() reads;
    `args` go to its command line (["-card-source", "pcsc"])."""

    def __init__(self, binary, call, module, stack, work, config=None, extra_env=None, args=()):
        """config: the settings of a config.json for the helper (none by default);
        extra_env: more of the helper's environment (a stand-in pinentry's)."""
        self.binary, self.call_binary, self.stack = binary, call, stack
        self.module = spy_module()
        self.home = os.path.join(work, "home")
        self.port = free_port()
        self.key = base64.b64encode(os.urandom(32)).decode()
        runtime = os.path.join(self.home, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        env = {k: v for k, v in stack.env.items() if k not in ("NOTIFY_SOCKET", "DISPLAY", "WAYLAND_DISPLAY")}
        env.update(HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, "config"),
                   XDG_STATE_HOME=os.path.join(self.home, "state"), XDG_RUNTIME_DIR=runtime,
                   DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent", VELORA_HELPER_AES_KEY_B64=self.key)
        self.spy_log = os.path.join(work, "pkcs11-spy.log")
        env.update(PKCS11SPY=module, PKCS11SPY_OUTPUT=self.spy_log)
        self.args = list(args)
        # Under LeakSanitizer: the spy's own allocation is not the helper's.
        env["LSAN_OPTIONS"] = ":".join(filter(None, [env.get("LSAN_OPTIONS"), f"suppressions={LSAN_SUPPRESSIONS}"]))
        env.update(extra_env or {})
        self.env = env
        if config is not None:
            folder = os.path.join(self.home, "config", "velora-helper")
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "config.json"), "w") as f:
                json.dump(config, f)
        self.logfile = os.path.join(self.home, "state", "velora-helper", "logs", "velora-helper.log")
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([self.binary, "-port", str(self.port), "-module-path", self.module, *self.args],
                                     env=self.env, stdout=open(os.path.join(self.home, "helper.out"), "wb"),
                                     stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)
        wait_until("the helper's /health", lambda: self.proc.poll() is not None or self.get("/health")[0] == 200, 30)
        if self.proc.poll() is not None:
            raise AssertionError(f"the helper exited with {self.proc.returncode}: {self.log()}")
        return self

    def stop(self):
        """Stops the helper as a user's Quit does; its exit status (None if it had to be killed)."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                return None
        return self.proc.returncode

    def log(self):
        return read_text(self.logfile)

    def spy_text(self):
        return read_text(self.spy_log)

    def open_sessions(self):
        """{session handle: number of the spy's C_OpenSession entry} of the
        sessions the helper opened and has not closed. The module is called
        under one lock but for the wait for a slot event, whose "Returned"
        comes later, inside another entry: each entry is read up to the next,
        and its own result is its first."""
        text = self.spy_text()
        opened = {}
        # One entry: "N: C_Name", its lines, "Returned:  RV NAME".
        headers = list(re.finditer(r"^(\d+): (C_\w+)\n", text, re.M))
        for at, m in enumerate(headers):
            body = text[m.end():headers[at + 1].start() if at + 1 < len(headers) else len(text)]
            number, name = m.groups()
            returned = re.search(r"^Returned:\s+\d+ (\w+)", body, re.M)
            if name == "C_OpenSession" and returned and returned.group(1) == "CKR_OK":
                opened[re.search(r"\*phSession = (\w+)", body).group(1)] = int(number)
            elif name == "C_CloseSession":
                # Closed for the helper whatever the module answers (a removed
                # card's sessions are already gone).
                opened.pop(re.search(r"hSession = (\w+)", body).group(1), None)
            elif name in ("C_CloseAllSessions", "C_Finalize"):
                opened.clear()
        return opened

    def output(self):
        """What the helper wrote on standard output and error."""
        return read_text(os.path.join(self.home, "helper.out"))

    def get(self, path):
        """(HTTP status, body) of a plain GET; (0, error) when nothing answers."""
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request("GET", path)
            r = conn.getresponse()
            return r.status, r.read().decode()
        except OSError as e:
            return 0, str(e)
        finally:
            conn.close()

    def status(self):
        code, body = self.get("/status")
        if code != 200:
            raise AssertionError(f"/status: {code} {body}")
        return json.loads(body)

    def call(self, path, *fields, timeout=30):
        """velora-call PATH FIELDS...: (exit code, reply JSON or None, stderr)."""
        p = subprocess.run([self.call_binary, "--port", str(self.port), path, *fields], env=self.env,
                           capture_output=True, text=True, timeout=timeout)
        reply = json.loads(p.stdout) if p.returncode == 0 and p.stdout.strip() else None
        return p.returncode, reply, p.stderr

    def call_async(self, path, *fields):
        return subprocess.Popen([self.call_binary, "--port", str(self.port), path, *fields], env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


class EventStream:
    """A client of the helper's GET /events: each server-sent event as
    (name, data as JSON), in order, from a thread of its own; the stream's
    "retry:" in `retry`. next() gives the next one, or raises after
    `timeout` seconds (next_stamped() with the time.monotonic() it came
    at); ended() once the helper closed the stream."""

    def __init__(self, port, origin=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        extra = f"Origin: {origin}\r\n" if origin else ""
        self.sock.sendall(f"GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n{extra}\r\n".encode())
        self.sock.settimeout(None)
        self.file = self.sock.makefile("rb")
        self.status_line = self.file.readline().decode().strip()
        self.headers = {}
        while (line := self.file.readline().decode().strip()):
            name, _, value = line.partition(":")
            self.headers[name.strip().lower()] = value.strip()
        self.retry = None
        self.events = queue.Queue()
        self.closed = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        name, data = "message", []
        try:
            for raw in self.file:
                line = raw.decode().rstrip("\n")
                if line == "":
                    if data:
                        self.events.put((name, json.loads("\n".join(data)), time.monotonic()))
                    name, data = "message", []
                elif line.startswith(":"):
                    continue  # a comment: the stream's heartbeat
                else:
                    field, _, value = line.partition(":")
                    value = value[1:] if value.startswith(" ") else value
                    if field == "event":
                        name = value
                    elif field == "data":
                        data.append(value)
                    elif field == "retry":
                        self.retry = int(value)
        except OSError:
            pass
        self.closed.set()

    def next_stamped(self, timeout=10):
        try:
            return self.events.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no event within {timeout} s") from None

    def next(self, timeout=10):
        return self.next_stamped(timeout)[:2]

    def take(self, count, timeout=10):
        return [self.next(timeout) for _ in range(count)]

    def until(self, name, timeout=10):
        """Every event up to and including the next called `name`."""
        got = []
        while not got or got[-1][0] != name:
            got.append(self.next(timeout))
        return got

    def ended(self, timeout=10):
        return self.closed.wait(timeout)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def workdir():
    return tempfile.mkdtemp(prefix="velora-readerstack-")
