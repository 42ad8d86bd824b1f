#!/usr/bin/env python3
"""Reads a Belgian eID card's National Register evidence over PC/SC with
plain APDUs, as an application without a PKCS#11 module does.

    read_evidence.py [--reader NAME] [--no-photo] OUT.json

OUT.json gets the keys the helper's /enc/read/evidence answers with
(identity_file_b64, identity_sig_b64, address_file_b64, address_sig_b64,
rrn_cert_b64, photo_b64, card_data_b64 and, on applet 1.8 cards,
basic_key_b64), as the middleware gives them: each file's bytes exactly as
the card holds them, but the RRN certificate without the zero bytes after
its DER (content v5.4, 8.5), and GET CARD DATA in its 31-byte form with the
PIN's tries on an applet 1.8 card (1.8 manual, 6.14). All reads run in one
PC/SC transaction. PCSCLITE_CSOCK_NAME picks the pcscd.
"""

import argparse
import base64
import json
import sys

from smartcard import scard

# What the card holds, by path from the MF: (reply key, path, required).
FILES = [
    ("identity_file_b64", "3F00DF014031", True),
    ("identity_sig_b64", "3F00DF014032", True),
    ("address_file_b64", "3F00DF014033", True),
    ("address_sig_b64", "3F00DF014034", True),
    ("rrn_cert_b64", "3F00DF00503C", True),
    ("photo_b64", "3F00DF014035", True),
    ("basic_key_b64", "3F00DF014040", False),  # applet 1.8 only
]
GET_CARD_DATA = bytes.fromhex("80E400001C")
GET_CARD_DATA_WITH_TRIES = bytes.fromhex("80E400011F")  # applet 1.8
APPLET_BYTE = 21
BLOCK = 256           # READ BINARY's largest answer (Le 00)
SW_OK = 0x9000
SW_NOT_FOUND = 0x6A82
SW_END_OF_FILE = 0x6B00  # an offset at or past the end


class CardError(Exception):
    pass


def check(what, rv):
    if rv != scard.SCARD_S_SUCCESS:
        raise CardError(f"{what}: {scard.SCardGetErrorMessage(rv)}")


class Connection:
    """One card in one reader, held in a transaction until close()."""

    def __init__(self, reader=None):
        rv, self.context = scard.SCardEstablishContext(scard.SCARD_SCOPE_USER)
        check("SCardEstablishContext", rv)
        self.card = None
        try:
            rv, readers = scard.SCardListReaders(self.context, [])
            check("SCardListReaders", rv)
            if reader is None:
                if not readers:
                    raise CardError("no reader")
                reader = readers[0]
            elif reader not in readers:
                raise CardError(f"no reader {reader!r} (readers: {', '.join(readers)})")
            rv, self.card, self.protocol = scard.SCardConnect(
                self.context, reader, scard.SCARD_SHARE_SHARED, scard.SCARD_PROTOCOL_T0 | scard.SCARD_PROTOCOL_T1)
            check(f"SCardConnect {reader}", rv)
            check("SCardBeginTransaction", scard.SCardBeginTransaction(self.card))
        except BaseException:
            self.close()
            raise

    def close(self):
        if self.card is not None:
            scard.SCardEndTransaction(self.card, scard.SCARD_LEAVE_CARD)
            scard.SCardDisconnect(self.card, scard.SCARD_LEAVE_CARD)
            self.card = None
        if self.context is not None:
            scard.SCardReleaseContext(self.context)
            self.context = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def raw(self, apdu):
        """(data, status word) of one APDU, as the card answered it."""
        rv, response = scard.SCardTransmit(self.card, self.protocol, list(apdu))
        check("SCardTransmit", rv)
        if len(response) < 2:
            raise CardError(f"{bytes(apdu).hex().upper()}: answer without a status word")
        return bytes(response[:-2]), response[-2] << 8 | response[-1]

    def transmit(self, apdu):
        """(data, status word), after the two answers that ask to be asked
        again: 6Cxx (the same command with Le xx) and 61xx (GET RESPONSE)."""
        data, sw = self.raw(apdu)
        if sw >> 8 == 0x6C:
            data, sw = self.raw(bytes(apdu[:-1]) + bytes([sw & 0xFF]))
        while sw >> 8 == 0x61:
            more, sw = self.raw(bytes([0x00, 0xC0, 0x00, 0x00, sw & 0xFF]))
            data += more
        return data, sw

    def select(self, path_hex):
        """Selects a file by its path from the MF; False when the card has none."""
        path = bytes.fromhex(path_hex)[2:]
        _, sw = self.transmit(bytes([0x00, 0xA4, 0x08, 0x0C, len(path)]) + path)
        if sw == SW_NOT_FOUND:
            return False
        if sw != SW_OK:
            raise CardError(f"SELECT {path_hex}: status {sw:04X}")
        return True

    def read_binary(self):
        """The whole selected file: blocks until a short one or the end."""
        out = bytearray()
        while True:
            offset = len(out)
            data, sw = self.transmit(bytes([0x00, 0xB0, offset >> 8, offset & 0xFF, 0x00]))
            if sw == SW_END_OF_FILE and offset > 0:
                return bytes(out)
            if sw != SW_OK:
                raise CardError(f"READ BINARY at {offset}: status {sw:04X}")
            out += data
            if len(data) < BLOCK:
                return bytes(out)

    def card_data(self):
        data, sw = self.transmit(GET_CARD_DATA)
        if sw == SW_OK and len(data) == 28 and data[APPLET_BYTE] >= 0x18:
            data, sw = self.transmit(GET_CARD_DATA_WITH_TRIES)
        if sw != SW_OK:
            raise CardError(f"GET CARD DATA: status {sw:04X}")
        return data


def der_alone(file):
    """A certificate file's DER, as long as its outer SEQUENCE says."""
    n, head = file[1], 2
    if n & 0x80:
        n, head = int.from_bytes(file[2:2 + (n & 0x7F)], "big"), 2 + (n & 0x7F)
    return file[:head + n]


def read_evidence(reader=None, photo=True):
    """The evidence as the helper's route gives it: {key: base64 text}."""
    out = {}
    with Connection(reader) as card:
        for key, path, required in FILES:
            if key == "photo_b64" and not photo:
                continue
            if not card.select(path):
                if required:
                    raise CardError(f"the card has no file {path}")
                continue
            data = card.read_binary()
            out[key] = base64.b64encode(der_alone(data) if key == "rrn_cert_b64" else data).decode()
        out["card_data_b64"] = base64.b64encode(card.card_data()).decode()
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("out", help="the JSON file to write")
    p.add_argument("--reader", help="the reader's name (default: the first)")
    p.add_argument("--no-photo", action="store_true", help="leave the photo out")
    args = p.parse_args()
    try:
        evidence = read_evidence(args.reader, photo=not args.no_photo)
    except CardError as e:
        print(f"read_evidence: {e}", file=sys.stderr)
        return 1
    with open(args.out, "w") as f:
        json.dump(evidence, f, indent=2)
        f.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
