"""A Belgian eID card as its documents describe it, for pcscd's vpcd reader:
the applet 1.7 or 1.8 reference manual's APDUs and nothing else, the card
content documents' files (v4.01 for 1.7, v5.4 for 1.8) and their ATRs.

The file system (content v5.4, 4.3): 3F00/2F00 EF(DIR); DF00 the PKCS#15
application (5031 ODF, 5032 TokenInfo, 5034 AODF, 5035 PrKDF, 5037 CDF, the
certificates 5038 authentication, 5039 signature, 503A CA, 503B root, 503C
RRN); DF01 the identity files (4031 identity, 4032 its signature, 4033
address, 4034 its signature, 4035 photo, on 1.8 4040 the basic key). One
PIN with three tries; keys 82 (authentication) and 83 (signature), RSA-2048
on 1.7, ECDSA P-384 on 1.8 with the basic key 81 for INTERNAL AUTHENTICATE.
The National Register's files are signed by the fictional Register of
tools/nationalregister; keys are made at run time; every name is fictional.

A command whose form the manual does not give is refused with the manual's
status word, and kept in `refused`: a test shows that none was."""

import hashlib
import json
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, utils

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "nationalregister"))
import nationalregister  # noqa: E402

# The ATRs by applet: personalisation version 02 (content v4.01; v5.4, 2.3)
# and version 04, the applet 1.8 cards since September 2020.
ATRS = {"1.7": bytes.fromhex("3B 98 13 40 0A A5 03 01 01 01 AD 13 11"),
        "1.8": bytes.fromhex("3B 7F 96 00 00 80 31 80 65 B0 85 04 01 20 12 0F FF 82 90 00")}
PIN_TRIES = nationalregister.PIN_TRIES
AUTH_KEY_REF, SIGN_KEY_REF, BASIC_KEY_REF = 0x82, 0x83, 0x81

SW_OK = 0x9000
SW_WRONG_LENGTH = 0x6700
SW_SECURITY = 0x6982
SW_BLOCKED = 0x6983
SW_CONDITIONS = 0x6985
SW_NO_EF = 0x6986
SW_WRONG_DATA = 0x6A80
SW_NOT_FOUND = 0x6A82
SW_WRONG_P1P2_SELECT = 0x6A86   # SELECT and VERIFY say so
SW_LC_INCONSISTENT = 0x6A87
SW_KEY_NOT_FOUND = 0x6A88
SW_WRONG_P1P2 = 0x6B00          # READ BINARY: the offset is outside the file
SW_INS = 0x6D00
SW_CLA = 0x6E00

# Algorithm references of MSE: SET (1.7 manual, Table 11: RSASSA-PKCS1 and
# PSS; 1.8 manual, Table 14: ECDSA) and, for INTERNAL AUTHENTICATE on 1.8,
# the hash each names with the challenge's length.
MSE_ALGORITHMS = {"1.7": {0x01, 0x02, 0x04, 0x08, 0x10, 0x20}, "1.8": {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40}}
ECDSA_CHALLENGE = {0x01: 32, 0x02: 48, 0x04: 64}

# Zero bytes after a certificate, and a file where none was written
# (content v4.01, 8; v5.4, 8).
CERT_PADDING = {"1.7": 50, "1.8": 1100}
NO_CERT_SIZE = {"1.7": 1300, "1.8": 2500}


# --- DER, just what the PKCS#15 files need --------------------------------

def tlv(tag, *parts):
    body = b"".join(parts)
    n = len(body)
    if n < 0x80:
        length = bytes([n])
    elif n < 0x100:
        length = bytes([0x81, n])
    else:
        length = bytes([0x82, n >> 8, n & 0xFF])
    return bytes([tag]) + length + body


def seq(*parts):
    return tlv(0x30, *parts)


def integer(v, size=None):
    return tlv(0x02, v.to_bytes(size or max(1, (v.bit_length() + 8) // 8), "big"))


def octets(b):
    return tlv(0x04, b)


def utf8(s):
    return tlv(0x0C, s.encode())


def bits(*numbers):
    """A named-bit BIT STRING: bit 0 is the first (most significant) bit."""
    if not numbers:
        return tlv(0x03, b"\x00")
    size = max(numbers) + 1
    value = bytearray((size + 7) // 8)
    for n in numbers:
        value[n // 8] |= 0x80 >> (n % 8)
    return tlv(0x03, bytes([len(value) * 8 - size]), bytes(value))


def path(*fids):
    return seq(octets(b"".join(f.to_bytes(2, "big") for f in fids)))


MF, APP, ID = 0x3F00, 0xDF00, 0xDF01
# The identity directory's files by the data object label a PKCS#11 module
# gives them, and the RRN certificate beside the PKCS#15 files.
ID_FILES = {0x4031: "DATA_FILE", 0x4032: "SIGN_DATA_FILE", 0x4033: "ADDRESS_FILE",
            0x4034: "SIGN_ADDRESS_FILE", 0x4035: "PHOTO_FILE", 0x4040: "BASIC_KEY_FILE"}
RRN_CERT_FILE = 0x503C
CERT_FILES = {"auth": 0x5038, "sign": 0x5039, "ca": 0x503A, "root": 0x503B}
CERT_IDS = {"auth": 2, "sign": 3, "ca": 4, "root": 6}
CERT_LABELS = {"auth": "Authentication", "sign": "Signature", "ca": "CA", "root": "Root"}
AID = bytes.fromhex("A000000177504B43532D3135")


# --- the PKCS#15 files (content v4.01, 5-6; v5.4, 5) -------------------------

def ef_dir():
    return tlv(0x61, tlv(0x4F, AID), tlv(0x50, b"BELPIC"), tlv(0x51, bytes.fromhex("3F00DF00")),
               tlv(0x73, tlv(0x06, bytes.fromhex("603802"))))


def odf():
    return (tlv(0xA0, path(MF, APP, 0x5035))      # private keys
            + tlv(0xA4, path(MF, APP, 0x5037))    # certificates
            + tlv(0xA8, path(MF, APP, 0x5034)))   # authentication objects


def token_info(serial):
    # Version 0, the chip's serial, label BELPIC, prnGeneration and
    # eidCompliant, the four personalisation version bytes.
    return seq(integer(0), octets(serial), tlv(0x80, b"BELPIC"), bits(2, 3), tlv(0x9E, bytes(4)))


def aodf():
    return seq(seq(utf8("Basic PIN"), bits(0, 1)),
               seq(octets(b"\x01")),
               tlv(0xA1, seq(bits(4, 5),                # initialized, needs-padding
                             tlv(0x0A, b"\x00"),        # bcd
                             integer(4), integer(8),    # min length, stored length
                             tlv(0x80, b"\x01"),        # PIN reference 1
                             octets(b"\xFF"),           # pad character
                             path(MF))))


def prkdf(applet):
    """The two keys: RSA on 1.7 (a plain SEQUENCE; its modulus length 2048,
    the 1.7 manual's 4.1), EC on 1.8 ([0], 384 bits)."""
    v18 = applet == "1.8"

    def key(label, key_id, usage, ref, user_consent):
        common = seq(utf8(label), bits(0, 1), octets(b"\x01"), *([integer(1)] if user_consent else []))
        attrs = seq(octets(bytes([key_id])), usage, bits(0, 2, 3, 4), integer(ref, 2))
        typed = tlv(0xA1, seq(path(MF, APP), integer(384 if v18 else 2048, 2)))
        return tlv(0xA0, common, attrs, typed) if v18 else seq(common, attrs, typed)

    return (key("Authentication", 2, bits(2), AUTH_KEY_REF, False)        # sign
            + key("Signature", 3, bits(9), SIGN_KEY_REF, True))          # nonRepudiation


def cdf(present):
    """One entry per certificate written to the card; where one is missing,
    the entries after it move up and zero bytes fill the file's end
    (content v5.4, 5.3.6)."""
    entries = []
    for name in ("auth", "sign", "ca", "root"):
        authority = [tlv(0x01, b"\xFF")] if name in ("ca", "root") else []
        entries.append((name, seq(seq(utf8(CERT_LABELS[name]), bits(1), octets(b"\x01")),
                                  seq(octets(bytes([CERT_IDS[name]])), *authority, tlv(0x83, b"\x00")),
                                  tlv(0xA1, seq(path(MF, APP, CERT_FILES[name]))))))
    written = b"".join(entry for name, entry in entries if name in present)
    return written + bytes(sum(len(entry) for _, entry in entries) - len(written))


# --- keys and certificates -------------------------------------------------

class Authority:
    """The fictional National Register: its root, its Citizen CA that issues
    every card's certificates, and the RRN key that signs the card files."""

    def __init__(self):
        self.register = nationalregister.Register.load()
        self.root = self.register.certs["root"]
        self.ca = self.register.certs["citizen-ca"]


def der(cert):
    return cert.public_bytes(serialization.Encoding.DER)


class Card:
    """holder: the National Register's holder (demo, other, minor: a card
    without signature certificate); max_block: the most bytes one READ
    BINARY gives (a longer Le is told the card's 6Cxx); files_dir: a fixture
    card's folder (tests/fixtures/evidence/v18) whose files, certificates
    and keys replace the made ones, so that the card holds what the fake
    PKCS#11 module's presets hold."""

    def __init__(self, number, authority, pin="1234", applet="1.7", max_block=256, files_dir=None, holder=None):
        self.number = number
        self.max_block = max_block
        if files_dir:
            with open(os.path.join(files_dir, "card.json")) as f:
                applet = json.load(f)["applet"]
        self.applet = applet
        self.atr = ATRS[applet]
        self.pin = pin
        self.tries = PIN_TRIES
        self.holder = holder or ("demo", "other")[(number - 1) % 2]
        made = nationalregister.Card(authority.register, holder=self.holder, applet=applet,
                                     key_type="ec-p384" if applet == "1.8" else "rsa",
                                     number_base=5930000000 + number)
        self.auth_key, self.sign_key, self.card_key = made.auth_key, made.sign_key, made.card_key
        self.evidence = made.files
        self.certs = {"auth": made.auth_cert, "sign": made.sign_cert, "ca": authority.ca, "root": authority.root}
        if files_dir:
            self._load_fixture(files_dir)
        self.certs = {name: cert for name, cert in self.certs.items() if cert is not None}
        # The chip's serial: GET CARD DATA's first 16 bytes, in TokenInfo too.
        self.serial = self.evidence["CARD_DATA"][:16]
        self.files = self._files()
        self.refused = []  # (APDU, status word) the card refused since the last clear
        self.power_on()

    def _load_fixture(self, directory):
        def read(name):
            with open(os.path.join(directory, name), "rb") as f:
                return f.read()
        self.evidence = {label: read(label) for label in list(ID_FILES.values()) + ["CERT_RN_FILE", "CARD_DATA"]
                         if os.path.exists(os.path.join(directory, label))}
        for name, file in (("auth", "auth-cert.der"), ("sign", "sign-cert.der")):
            exists = os.path.exists(os.path.join(directory, file))
            self.certs[name] = x509.load_der_x509_certificate(read(file)) if exists else None
        for attr, name in (("auth_key", "auth-key.pem"), ("sign_key", "sign-key.pem"), ("card_key", "card-key.pem")):
            if os.path.exists(os.path.join(directory, name)):
                setattr(self, attr, serialization.load_pem_private_key(read(name), password=None))

    def cert_file(self, cert):
        """A certificate file as personalisation writes it: the DER and the
        zero bytes after it, or only zero bytes where there is none."""
        if cert is None:
            return bytes(NO_CERT_SIZE[self.applet])
        return cert + bytes(CERT_PADDING[self.applet])

    # The files, by their path below 3F00 (a tuple of file IDs); None for a DF.
    def _files(self):
        files = {
            (): None,
            (0x2F00,): ef_dir(),
            (APP,): None,
            (APP, 0x5031): odf(),
            (APP, 0x5032): token_info(self.serial),
            (APP, 0x5034): aodf(),
            (APP, 0x5035): prkdf(self.applet),
            (APP, 0x5037): cdf(set(self.certs)),
            (ID,): None,
        }
        for name, fid in CERT_FILES.items():
            files[(APP, fid)] = self.cert_file(der(self.certs[name]) if name in self.certs else None)
        # The RRN certificate: padded on 1.8 (content v5.4, 8.5); v4.01
        # gives a 1.7 card's none.
        rrn = self.evidence["CERT_RN_FILE"]
        files[(APP, RRN_CERT_FILE)] = self.cert_file(rrn) if self.applet == "1.8" else rrn
        for fid, label in ID_FILES.items():
            if label in self.evidence:
                files[(ID, fid)] = self.evidence[label]
        return files

    def card_data(self, with_tries):
        """GET CARD DATA: the 28 bytes, and on P2 01 the PIN's tries now."""
        base = self.evidence["CARD_DATA"][:28]
        return base + bytes([self.tries, 0xFF, 0xFF]) if with_tries else base

    def power_on(self):
        self.current = None
        self.verified = False
        self.env = None  # (algorithm, key reference) of MSE: SET
        self.pending = b""

    def describe(self):
        return {
            "number": self.number,
            "applet": self.applet,
            "holder": self.holder,
            "atr": self.atr.hex().upper(),
            "serial": self.serial.hex().upper(),
            "certs": {name: {"id": f"{CERT_IDS[name]:02x}", "sha256": hashlib.sha256(der(c)).hexdigest(),
                             "subject": c.subject.rfc4514_string()}
                      for name, c in self.certs.items()},
        }

    # --- APDUs -------------------------------------------------------------

    def respond(self, apdu):
        """The card's answer, data and status word."""
        data, sw = self._respond(apdu)
        return data + sw.to_bytes(2, "big")

    def _respond(self, apdu):
        if len(apdu) < 4:
            return self.refuse(apdu, SW_WRONG_LENGTH)
        cla, ins, p1, p2 = apdu[:4]
        body = apdu[4:]
        lc, data, le = None, b"", None
        if len(body) == 1:
            le = body[0] or 256
        elif len(body) > 1:
            lc = body[0]
            data = body[1:1 + lc]
            if len(body) not in (1 + lc, 2 + lc):
                return self.refuse(apdu, SW_WRONG_LENGTH)
            if len(body) == 2 + lc:
                le = body[-1] or 256
        handler = {
            (0x00, 0xC0): self._get_response,
            (0x00, 0xA4): self._select,
            (0x00, 0xB0): self._read_binary,
            (0x00, 0x20): self._verify,
            (0x00, 0x22): self._set_env,
            (0x00, 0x2A): self._sign,
            (0x00, 0x88): self._internal_authenticate if self.applet == "1.8" else None,
            (0x80, 0xE4): self._card_data,
        }.get((cla, ins))
        if handler is None:
            return self.refuse(apdu, SW_CLA if cla not in (0x00, 0x80) else SW_INS)
        if ins != 0xC0:
            self.pending = b""
        out = handler(p1, p2, lc, data, le)
        if isinstance(out, int):
            return self.refuse(apdu, out)
        return out

    def refuse(self, apdu, sw):
        self.refused.append((apdu.hex().upper(), f"{sw:04X}"))
        return b"", sw

    def _answer(self, data):
        """A case 4 command's answer under T=0: 61xx, GET RESPONSE gives it (1.8 manual, 6.1)."""
        self.pending = data
        return b"", 0x6100 | (min(len(data), 256) & 0xFF)

    def _get_response(self, p1, p2, lc, data, le):
        if (p1, p2) != (0, 0) or lc is not None:
            return SW_WRONG_P1P2
        if not self.pending:
            return SW_CONDITIONS
        want = le or 256
        if want > len(self.pending):
            return 0x6C00 | len(self.pending)
        out, self.pending = self.pending[:want], self.pending[want:]
        if self.pending:
            return out, 0x6100 | (min(len(self.pending), 256) & 0xFF)
        return out, SW_OK

    def _select(self, p1, p2, lc, data, le):
        """By file ID (P1 02), AID (04) or absolute path (08); P2 0C, no
        FCI; no Le (1.8 manual 6.6; 1.7 manual 6.3). A path may start with
        the MF's 3F00, as OpenSC sends it."""
        if p1 not in (0x02, 0x04, 0x08) or p2 != 0x0C:
            return SW_WRONG_P1P2_SELECT
        if le is not None or not data:
            return SW_LC_INCONSISTENT
        if p1 == 0x04:
            if data != AID:
                return b"", SW_NOT_FOUND
            self.current = (APP,)
            return b"", SW_OK
        if len(data) % 2 or (p1 == 0x02 and len(data) != 2):
            return SW_LC_INCONSISTENT
        fids = [int.from_bytes(data[i:i + 2], "big") for i in range(0, len(data), 2)]
        if p1 == 0x08:
            if fids[0] == MF:
                fids = fids[1:]
            target = tuple(fids)
        else:  # a file ID: the MF, or a file of the current DF or of its parent
            here = self.current or ()
            df = here if self.files.get(here, b"") is None else here[:-1]
            target = () if fids == [MF] else next((t for t in (df + (fids[0],), df[:-1] + (fids[0],))
                                                    if t in self.files), None)
        if target not in self.files:
            return b"", SW_NOT_FOUND
        self.current = target
        return b"", SW_OK

    def _read_binary(self, p1, p2, lc, data, le):
        """1.8 manual 6.7, 1.7 manual 6.4: offset with bit 8 of P1 at 0, Le
        the length (00 for 256); past the end 6B00, a longer Le than the
        card gives at this offset 6Cxx with what it would give."""
        if lc is not None or p1 & 0x80:
            return SW_WRONG_P1P2
        content = self.files.get(self.current) if self.current is not None else None
        if content is None:
            return SW_NO_EF
        offset = (p1 << 8) | p2
        want = le or 256
        if offset >= len(content):
            return b"", SW_WRONG_P1P2  # the end of the file, as a reader learns it
        can = min(len(content) - offset, self.max_block)
        if want > can:
            return b"", 0x6C00 | (can & 0xFF)
        return content[offset:offset + want], SW_OK

    def _card_data(self, p1, p2, lc, data, le):
        """1.8 manual 6.14 (P2 00 or 01, Le 1C or 1F); 1.7 manual 6.9 (P2 00
        only). Another Le is told the right one with 6Cxx."""
        if p1 != 0x00 or p2 not in ((0x00, 0x01) if self.applet == "1.8" else (0x00,)) or lc is not None:
            return SW_WRONG_P1P2
        out = self.card_data(p2 == 0x01)
        if le != len(out):
            return 0x6C00 | len(out)
        return out, SW_OK

    def _pin_from_block(self, block):
        if len(block) != 8 or block[0] >> 4 != 2:
            return None
        n = block[0] & 0x0F
        digits = block[1:].hex()
        if n < 4 or n > 12 or any(c != "f" for c in digits[n:]):
            return None
        return digits[:n]

    def _verify(self, p1, p2, lc, data, le):
        """1.8 manual 6.9: P1 00, P2 01, Lc 00 (the tries left) or 08. A lone
        00 after the header is that Lc of 00, not an Le."""
        if lc is None and le == 256:
            lc, le = 0, None
        if p1 != 0x00 or le is not None:
            return SW_WRONG_P1P2_SELECT
        if p2 != 0x01:
            return SW_KEY_NOT_FOUND
        if lc not in (None, 0, 8):
            return SW_WRONG_LENGTH
        if self.tries == 0:
            return b"", SW_BLOCKED
        if not data:
            return b"", SW_OK if self.verified else 0x63C0 | self.tries
        pin = self._pin_from_block(data)
        if pin is None:
            return SW_WRONG_DATA
        if pin != self.pin:
            self.tries -= 1
            self.verified = False
            return b"", SW_BLOCKED if self.tries == 0 else 0x63C0 | self.tries
        self.tries = PIN_TRIES
        self.verified = True
        return b"", SW_OK

    def _set_env(self, p1, p2, lc, data, le):
        """MSE: SET (1.7 manual 6.7, 1.8 manual 6.12): 41 B6, data 04 80
        <algorithm> 84 <key 82 or 83>."""
        if (p1, p2) != (0x41, 0xB6):
            return SW_WRONG_P1P2
        if lc != 5:
            return SW_WRONG_LENGTH
        if data[0] != 0x04 or data[1] != 0x80 or data[3] != 0x84 or data[2] not in MSE_ALGORITHMS[self.applet]:
            return SW_WRONG_DATA
        if data[4] not in (AUTH_KEY_REF, SIGN_KEY_REF):
            return SW_KEY_NOT_FOUND
        self.env = (data[2], data[4])
        return b"", SW_OK

    def _sign(self, p1, p2, lc, data, le):
        """PSO: COMPUTE DIGITAL SIGNATURE with the key and algorithm set."""
        if (p1, p2) != (0x9E, 0x9A):
            return SW_WRONG_P1P2
        if self.env is None:
            return b"", SW_CONDITIONS
        if not self.verified:
            return b"", SW_SECURITY
        algorithm, ref = self.env
        key = self.auth_key if ref == AUTH_KEY_REF else self.sign_key
        if self.applet == "1.8":
            if len(data) not in (20, 28, 32, 48, 64):
                return SW_WRONG_LENGTH
            sig = raw_ecdsa(key, data)
        else:
            sig = raw_rsa(key, data, algorithm)
            if sig is None:
                return SW_WRONG_LENGTH
        if ref == SIGN_KEY_REF:
            self.verified = False  # the signature key wants the PIN every time
        return self._answer(sig)

    def _internal_authenticate(self, p1, p2, lc, data, le):
        """1.8 manual 6.11: P1 the algorithm (Table 14), P2 81 the basic key
        (the only one), data 94 <length> <CHL of the hash's size>, no Le
        (T=0). The basic key is P-384: ECDSA with SHA-2-384 only (Table 33)."""
        if p2 != BASIC_KEY_REF or p1 != 0x02:
            return SW_WRONG_P1P2
        if le is not None or lc is None:
            return SW_WRONG_LENGTH
        if len(data) < 2 or data[0] != 0x94 or data[1] != len(data) - 2 or data[1] != ECDSA_CHALLENGE[p1]:
            return SW_WRONG_DATA
        self.env = None  # the command clears the security environment
        return self._answer(raw_ecdsa(self.card_key, data[2:]))


def raw_ecdsa(key, digest):
    """ECDSA over the digest as given, r || s each the curve's size."""
    size = (key.curve.key_size + 7) // 8
    r, s = utils.decode_dss_signature(key.sign(digest, ec.ECDSA(utils.Prehashed(_hash_for(len(digest))))))
    return r.to_bytes(size, "big") + s.to_bytes(size, "big")


def _hash_for(n):
    return {20: hashes.SHA1(), 28: hashes.SHA224(), 32: hashes.SHA256(), 48: hashes.SHA384(),
            64: hashes.SHA512()}[n]


# The DigestInfo prefixes the card puts before a hash of a named algorithm
# (1.7 manual, Table 11 and 6.8).
DIGEST_INFO = {0x02: bytes.fromhex("3021300906052b0e03021a05000414"),
               0x04: bytes.fromhex("3020300c06082a864886f70d020505000410"),
               0x08: bytes.fromhex("3031300d060960864801650304020105000420")}
DIGEST_SIZE = {0x02: 20, 0x04: 16, 0x08: 32}


def raw_rsa(key, data, algorithm):
    """RSASSA-PKCS1-v1.5 of `data`: the DigestInfo as given (algorithm 01),
    or the hash of a named algorithm with its prefix; PSS is not made."""
    if algorithm in DIGEST_SIZE:
        if len(data) != DIGEST_SIZE[algorithm]:
            return None
        data = DIGEST_INFO[algorithm] + data
    elif algorithm != 0x01:
        return None
    numbers = key.private_numbers()
    n, d = numbers.public_numbers.n, numbers.d
    k = (n.bit_length() + 7) // 8
    if len(data) > k - 11:
        return None
    block = b"\x00\x01" + b"\xFF" * (k - 3 - len(data)) + b"\x00" + data
    return pow(int.from_bytes(block, "big"), d, n).to_bytes(k, "big")
