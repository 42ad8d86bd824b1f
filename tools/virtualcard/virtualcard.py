#!/usr/bin/env python3
"""A virtual Belgian eID card for pcscd's vpcd reader driver.

    virtualcard.py --control SOCK [--out DIR] [--port 35963] [--cards 2] [--applet 1.7] [--trace]

Connects to vpcd (the card is then inserted in "Virtual PCD 00 00", or
"... 00 01" with --port 35964) and answers its APDUs. Lines on the unix
socket SOCK drive it, each answered "ok" (or "error: ..."):

    remove          take the card out (the TCP connection to vpcd closes)
    insert          put it back (answered once vpcd has it)
    swap            take it out, wait --swap-gap seconds, insert the next card
    card N          the card (1..--cards) that the next insert puts in
    hold            leave the next APDU unanswered (until remove)
    held            answered once an APDU is being held
    status          a JSON line: inserted, card number, PIN tries left
    apdus           a JSON line: the APDUs received since the last "clear"
                    and the status word of each answer ({"count": N, "apdus":
                    ["00A4080C04DF014031", ...], "answers": ["9000", ...]})
    refused         a JSON line: the APDUs the card refused since the last
                    "clear", as a command of a form its manual does not give
                    ({"count": N, "refused": [["0088008130..", "6B00"], ...]})
    clear           forget the APDUs received and refused so far
    block N         READ BINARY gives at most N bytes from now on (as --max-block)
    tries N         the card in use has N PIN tries left (0: blocked), and
                    its PIN is no longer verified
    quit            leave

--out DIR gets each card's certificates (cardN/auth.der, sign.der, ca.der,
root.der), the National Register's files as the card holds them (cardN/
DATA_FILE, SIGN_DATA_FILE, ADDRESS_FILE, SIGN_ADDRESS_FILE, PHOTO_FILE,
CERT_RN_FILE, on 1.8 BASIC_KEY_FILE) and cards.json with serials, labels and
SHA-256 fingerprints, written before SOCK appears (the files as the
middleware's module gives them: certificates without the card's padding).
--applet 1.8 makes an applet 1.8 card (its ATR, ECDSA P-384 keys, the basic
key, padded files; --applet 1.7,1.8 to card 2 only). --holder demo,minor
gives card N the Nth holder of the National Register (minor: no signature
certificate, its file all zero bytes). --trace logs every APDU to standard
error, --log-refused each APDU the card refused. --max-block N makes READ
BINARY give at most N bytes (6Cxx for a longer Le), as cards whose block
is smaller than 256. --files DIR,DIR2 gives card 1 (card 2) a fixture
card's files, certificates and keys (tests/fixtures/evidence/v17), the
applet its card.json says.
"""

import argparse
import json
import os
import select
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import card as cardlib  # noqa: E402

CTRL_OFF, CTRL_ON, CTRL_RESET, CTRL_ATR = 0, 1, 2, 4


def log(msg):
    print(f"virtualcard: {msg}", file=sys.stderr, flush=True)


class VirtualCard:
    def __init__(self, args, cards):
        self.args = args
        self.cards = cards
        self.active = 0
        self.inserted = not args.absent
        self.insert_at = None      # a swap's insertion, once its gap is over
        self.sock = None
        self.buf = b""
        self.waiting = []          # control connections owed "ok" when vpcd has the card
        self.hold = False          # the next APDU goes unanswered
        self.holding = None        # the APDU left unanswered
        self.waiting_held = []     # control connections owed "ok" when an APDU is held
        self.apdus = []            # received since the last "clear", as hex
        self.answers = []          # the status word answered to each
        self.running = True

    @property
    def card(self):
        return self.cards[self.active]

    # --- vpcd ------------------------------------------------------------

    def connect(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # vpcd writes the length and the APDU as two packets: without these,
        # delayed ACKs cost ~40 ms an APDU.
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
        try:
            s.connect((self.args.host, self.args.port))
        except OSError:
            s.close()
            return False
        self.sock, self.buf = s, b""
        self.card.power_on()
        log(f"card {self.card.number} inserted")
        for c in self.waiting:
            self.reply(c, "ok")
        self.waiting = []
        return True

    def disconnect(self):
        self.hold, self.holding = False, None
        if self.sock is not None:
            self.sock.close()
            self.sock = None
            log(f"card {self.card.number} removed")

    def send(self, data):
        self.sock.sendall(len(data).to_bytes(2, "big") + data)

    def on_vpcd(self):
        try:
            chunk = self.sock.recv(4096)
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
        except OSError:
            chunk = b""
        if not chunk:
            log("vpcd closed the connection")
            self.sock.close()
            self.sock = None
            return
        self.buf += chunk
        while len(self.buf) >= 2:
            n = int.from_bytes(self.buf[:2], "big")
            if len(self.buf) < 2 + n:
                break
            msg, self.buf = self.buf[2:2 + n], self.buf[2 + n:]
            self.on_message(msg)

    def on_message(self, msg):
        if len(msg) == 1:
            code = msg[0]
            if code == CTRL_ATR:
                self.send(self.card.atr)
            elif code in (CTRL_OFF, CTRL_ON, CTRL_RESET):
                self.card.power_on()
            if self.args.trace:
                log(f"control {code}")
            return
        if self.hold or self.holding is not None:
            self.hold, self.holding = False, msg
            log(f"holding {msg.hex(' ').upper()}")
            for c in self.waiting_held:
                self.reply(c, "ok")
            self.waiting_held = []
            return
        refused = len(self.card.refused)
        resp = self.card.respond(msg)
        self.apdus.append(msg.hex().upper())
        self.answers.append(resp[-2:].hex().upper())
        if self.args.trace:
            log(f"> {msg.hex(' ').upper()}")
            log(f"< {resp.hex(' ').upper()}")
        if self.args.log_refused and len(self.card.refused) > refused:
            log(f"refused {msg.hex(' ').upper()}: {resp[-2:].hex().upper()}")
        self.send(resp)

    # --- control -----------------------------------------------------------

    def reply(self, conn, text):
        try:
            conn.sendall((text + "\n").encode())
        except OSError:
            pass

    def on_command(self, conn, line):
        words = line.split()
        if not words:
            return
        cmd = words[0]
        if cmd == "remove":
            self.inserted, self.insert_at = False, None
            self.disconnect()
            self.reply(conn, "ok")
        elif cmd == "insert":
            self.inserted, self.insert_at = True, None
            if self.sock is not None or self.connect():
                self.reply(conn, "ok")
            else:
                self.waiting.append(conn)
        elif cmd == "swap":
            self.disconnect()
            self.active = (self.active + 1) % len(self.cards)
            self.inserted = False
            self.insert_at = time.monotonic() + self.args.swap_gap
            self.waiting.append(conn)
        elif cmd == "card" and len(words) == 2 and words[1].isdigit() and 1 <= int(words[1]) <= len(self.cards):
            self.active = int(words[1]) - 1
            self.reply(conn, "ok")
        elif cmd == "hold":
            self.hold = True
            self.reply(conn, "ok")
        elif cmd == "held":
            if self.holding is not None:
                self.reply(conn, "ok")
            else:
                self.waiting_held.append(conn)
        elif cmd == "tries" and len(words) == 2 and words[1].isdigit() and int(words[1]) <= cardlib.PIN_TRIES:
            self.card.tries = int(words[1])
            self.card.verified = False
            self.reply(conn, "ok")
        elif cmd == "status":
            self.reply(conn, json.dumps({"inserted": self.sock is not None, "card": self.card.number,
                                         "tries": self.card.tries}))
        elif cmd == "apdus":
            self.reply(conn, json.dumps({"count": len(self.apdus), "apdus": self.apdus, "answers": self.answers}))
        elif cmd == "refused":
            refused = [r for c in self.cards for r in c.refused]
            self.reply(conn, json.dumps({"count": len(refused), "refused": refused}))
        elif cmd == "block" and len(words) == 2 and words[1].isdigit() and 1 <= int(words[1]) <= 256:
            for c in self.cards:
                c.max_block = int(words[1])
            self.reply(conn, "ok")
        elif cmd == "clear":
            self.apdus, self.answers = [], []
            for c in self.cards:
                c.refused = []
            self.reply(conn, "ok")
        elif cmd == "quit":
            self.reply(conn, "ok")
            self.running = False
        else:
            self.reply(conn, f"error: unknown command {line.strip()!r}")

    # --- the loop ----------------------------------------------------------

    def run(self, listener):
        clients = {}  # connection -> unread bytes
        while self.running:
            if self.insert_at is not None and time.monotonic() >= self.insert_at:
                self.inserted, self.insert_at = True, None
            if self.inserted and self.sock is None:
                self.connect()  # vpcd may not listen yet: tried again below
            waiting_for_vpcd = (self.inserted and self.sock is None) or self.insert_at is not None
            rlist = [listener, *clients] + ([self.sock] if self.sock else [])
            ready, _, _ = select.select(rlist, [], [], 0.05 if waiting_for_vpcd else None)
            for r in ready:
                if r is listener:
                    conn, _ = listener.accept()
                    clients[conn] = b""
                elif r is self.sock:
                    self.on_vpcd()
                else:
                    data = r.recv(4096)
                    if not data:
                        clients.pop(r)
                        for owed in (self.waiting, self.waiting_held):
                            if r in owed:
                                owed.remove(r)
                        r.close()
                        continue
                    clients[r] += data
                    while b"\n" in clients[r]:
                        line, clients[r] = clients[r].split(b"\n", 1)
                        self.on_command(r, line.decode(errors="replace"))
        self.disconnect()
        for c in clients:
            c.close()


def write_out(directory, cards):
    os.makedirs(directory, exist_ok=True)
    summary = []
    for c in cards:
        d = os.path.join(directory, f"card{c.number}")
        os.makedirs(d, exist_ok=True)
        for name, cert in c.certs.items():
            with open(os.path.join(d, f"{name}.der"), "wb") as f:
                f.write(cardlib.der(cert))
        for label, data in c.evidence.items():  # CARD_DATA: the 1.8 form with its tries as issued
            with open(os.path.join(d, label), "wb") as f:
                f.write(data)
        summary.append(c.describe())
    tmp = os.path.join(directory, "cards.json.tmp")
    with open(tmp, "w") as f:
        json.dump({"cards": summary}, f, indent=2)
    os.replace(tmp, os.path.join(directory, "cards.json"))


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--control", required=True, help="unix socket for the control commands")
    p.add_argument("--out", help="directory for the certificates and cards.json")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=35963, help="vpcd's port (35963: reader 0, 35964: reader 1)")
    p.add_argument("--cards", type=int, default=2)
    p.add_argument("--pin", default="1234")
    p.add_argument("--applet", default="1.7",
                   help="the generation (1.7 or 1.8) of the identity files the National Register signed; "
                        "a list (1.7,1.8) gives card N the Nth, the last for the cards after")
    p.add_argument("--swap-gap", type=float, default=1.0, help="seconds out of the reader during a swap")
    p.add_argument("--absent", action="store_true", help="start with the card out of the reader")
    p.add_argument("--holder", default="",
                   help="the holders (demo, other, minor) of card 1, 2, ... (comma-separated; "
                        "by default demo and other in turn)")
    p.add_argument("--trace", action="store_true", help="log every APDU to standard error")
    p.add_argument("--log-refused", action="store_true", help="log every APDU the card refused to standard error")
    p.add_argument("--max-block", type=int, default=256, help="the most bytes one READ BINARY gives (1..256)")
    p.add_argument("--files", default="", help="fixture card folders for card 1, card 2, ... (comma-separated)")
    args = p.parse_args()

    authority = cardlib.Authority()
    applets = args.applet.split(",")
    if any(a not in ("1.7", "1.8") for a in applets):
        p.error(f"--applet {args.applet}: 1.7 or 1.8, or a list of them")
    if not 1 <= args.max_block <= 256:
        p.error("--max-block: 1 to 256")
    fixtures = [d for d in args.files.split(",") if d]
    holders = [h for h in args.holder.split(",") if h]
    if any(h not in cardlib.nationalregister.HOLDERS for h in holders):
        p.error(f"--holder {args.holder}: {', '.join(sorted(cardlib.nationalregister.HOLDERS))}")
    cards = [cardlib.Card(n, authority, args.pin, applets[min(n, len(applets)) - 1], max_block=args.max_block,
                          files_dir=fixtures[n - 1] if n <= len(fixtures) else None,
                          holder=holders[n - 1] if n <= len(holders) else None)
             for n in range(1, args.cards + 1)]
    if args.out:
        write_out(args.out, cards)

    if os.path.exists(args.control):
        os.unlink(args.control)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(args.control + ".tmp")
    listener.listen(8)
    os.replace(args.control + ".tmp", args.control)  # appears ready
    try:
        VirtualCard(args, cards).run(listener)
    except KeyboardInterrupt:
        pass
    finally:
        listener.close()
        try:
            os.unlink(args.control)
        except OSError:
            pass


if __name__ == "__main__":
    main()
