"""A Belgian eID card as OpenSC's belpic driver sees it: the card data, the
PKCS#15 files under 3F00/DF00, one PIN with a try counter and two RSA-2048
keys (authentication 0x82, signature 0x83). Like a real card it also holds
the identity directory 3F00/DF01 (4031 identity, 4032 its signature, 4033
address, 4034 its signature, 4035 photo, and on applet 1.8 4040 the basic
key) and the National Register's certificate in 3F00/DF00/503C, signed by
the fictional Register of tools/nationalregister. Keys are made at run time;
every name on them is fictional."""

import hashlib
import json
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa, utils

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "nationalregister"))
import nationalregister  # noqa: E402

ATR = bytes.fromhex("3B 98 13 40 0A A5 03 01 01 01 AD 13 11")
PIN_TRIES = 3
AUTH_KEY_REF, SIGN_KEY_REF = 0x82, 0x83
BASIC_KEY_REF = 0x81  # the chip's own key (applet 1.8), for challenges without a PIN

SW_OK = b"\x90\x00"
SW_WRONG_LENGTH = b"\x67\x00"
SW_SECURITY = b"\x69\x82"
SW_BLOCKED = b"\x69\x83"
SW_NOT_ALLOWED = b"\x69\x86"
SW_CONDITIONS = b"\x69\x85"
SW_WRONG_DATA = b"\x6A\x80"
SW_NOT_FOUND = b"\x6A\x82"
SW_WRONG_P1P2 = b"\x6B\x00"
SW_INS = b"\x6D\x00"
SW_CLA = b"\x6E\x00"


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


def integer(v):
    return tlv(0x02, v.to_bytes(max(1, (v.bit_length() + 8) // 8), "big"))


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
AID = bytes.fromhex("A000000177504B43532D3135")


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
    """max_block: the most bytes one READ BINARY gives (a longer Le is told
    the card's 6Cxx); files_dir: a fixture card's folder (tests/fixtures/
    evidence/v18) whose files, certificates and chip key replace the made
    ones, so that the card holds what the fake PKCS#11 module's presets
    hold."""

    def __init__(self, number, authority, pin="1234", applet="1.7", max_block=256, files_dir=None):
        self.number = number
        self.max_block = max_block
        if files_dir:
            with open(os.path.join(files_dir, "card.json")) as f:
                applet = json.load(f)["applet"]
        self.applet = applet
        # The token's serial as PKCS#11 shows it: 8 bytes, 16 hex digits.
        self.serial = bytes([0x53, 0x10, 0, 0, 0, 0, 0, number])
        self.label = f"Test Citizen {number}"
        self.pin = pin
        self.tries = PIN_TRIES
        # The card's holder, files and keys (RSA-2048 whatever the applet:
        # OpenSC's view of the card stays that of a 1.7 card).
        made = nationalregister.Card(authority.register, holder=("demo", "other")[(number - 1) % 2],
                                     applet=applet, key_type="rsa", number_base=5930000000 + number)
        self.auth_key, self.sign_key, self.card_key = made.auth_key, made.sign_key, made.card_key
        self.evidence = made.files
        self.certs = {
            "auth": made.auth_cert,
            "sign": made.sign_cert,
            "ca": authority.ca,
            "root": authority.root,
        }
        self.fixed_card_data = None
        if files_dir:
            self._load_fixture(files_dir)
        self.files = self._files()
        self.power_on()

    def _load_fixture(self, directory):
        def read(name):
            with open(os.path.join(directory, name), "rb") as f:
                return f.read()
        self.evidence = {label: read(label) for label in list(ID_FILES.values()) + ["CERT_RN_FILE", "CARD_DATA"]
                         if os.path.exists(os.path.join(directory, label))}
        self.fixed_card_data = self.evidence.pop("CARD_DATA", None)
        self.certs["auth"] = x509.load_der_x509_certificate(read("auth-cert.der"))
        self.certs["sign"] = x509.load_der_x509_certificate(read("sign-cert.der"))
        # The holder's keys only where they are RSA, as the keys OpenSC is
        # told of (a 1.8 fixture's are EC: its certificates then do not
        # match the card's keys, which only a signature would notice).
        for attr, name in (("auth_key", "auth-key.pem"), ("sign_key", "sign-key.pem"), ("card_key", "card-key.pem")):
            if os.path.exists(os.path.join(directory, name)):
                key = serialization.load_pem_private_key(read(name), password=None)
                if attr == "card_key" or isinstance(key, rsa.RSAPrivateKey):
                    setattr(self, attr, key)

    # The files, by their path below 3F00 (a tuple of file IDs).
    def _files(self):
        cert_files = {"auth": 0x5038, "sign": 0x5039, "ca": 0x503A, "root": 0x503B}
        cert_ids = {"auth": 2, "sign": 3, "ca": 4, "root": 6}
        cert_labels = {"auth": "Authentication", "sign": "Signature", "ca": "CA", "root": "Root"}

        ef_dir = tlv(0x61, tlv(0x4F, AID), tlv(0x50, b"ID"), tlv(0x51, (MF).to_bytes(2, "big") + APP.to_bytes(2, "big")))
        odf = (tlv(0xA0, path(MF, APP, 0x5035))      # private keys
               + tlv(0xA4, path(MF, APP, 0x5037))    # certificates
               + tlv(0xA8, path(MF, APP, 0x5034)))   # authentication objects
        # Token flags: readonly (0) and loginRequired (1).
        token_info = seq(integer(0), octets(self.serial), utf8("Test Card Maker"),
                         tlv(0x80, self.label.encode()), bits(0, 1))
        aodf = seq(seq(utf8("Basic PIN"), bits()),
                   seq(octets(b"\x01")),
                   tlv(0xA1, seq(bits(1, 4, 5),           # local, initialized, needs-padding
                                 tlv(0x0A, b"\x01"),      # ascii-numeric
                                 integer(4), integer(8), integer(12),
                                 tlv(0x80, b"\x01"),      # PIN reference 1
                                 octets(b"\xFF"),         # pad character
                                 path(MF))))

        def private_key(label, key_id, usage, ref):
            return seq(seq(utf8(label), bits(0), octets(b"\x01")),   # private, guarded by PIN 1
                       seq(octets(bytes([key_id])), usage, bits(0, 2, 3, 4), integer(ref)),
                       tlv(0xA1, seq(path(MF, APP), integer(2048))))

        prkdf = (private_key("Authentication", 2, bits(2), AUTH_KEY_REF)    # sign
                 + private_key("Signature", 3, bits(9), SIGN_KEY_REF))      # nonRepudiation

        cdf = b""
        for name in ("auth", "sign", "ca", "root"):
            common = seq(octets(bytes([cert_ids[name]])), *([tlv(0x01, b"\xFF")] if name in ("ca", "root") else []))
            cdf += seq(seq(utf8(cert_labels[name])), common, tlv(0xA1, seq(path(MF, APP, cert_files[name]))))

        files = {
            (): None,  # the MF, a DF
            (0x2F00,): ef_dir,
            (APP,): None,
            (APP, 0x5031): odf,
            (APP, 0x5032): token_info,
            (APP, 0x5034): aodf,
            (APP, 0x5035): prkdf,
            (APP, 0x5037): cdf,
        }
        for name, fid in cert_files.items():
            files[(APP, fid)] = der(self.certs[name])
        files[(APP, RRN_CERT_FILE)] = self.evidence["CERT_RN_FILE"]
        files[(ID,)] = None
        for fid, label in ID_FILES.items():
            if label in self.evidence:
                files[(ID, fid)] = self.evidence[label]
        return files

    def card_data(self):
        if self.fixed_card_data is not None:
            return self.fixed_card_data
        data = bytearray(28)
        data[0:16] = self.serial + bytes(8)
        data[16:21] = bytes([0x23, 0x00, 0x00, 0x00, 0x00])
        data[21] = nationalregister.APPLET_BYTE[self.applet]
        data[22:28] = bytes([0x00, 0x01, 0x01, 0x01, 0x11, 0x0F])
        return bytes(data)

    def power_on(self):
        self.current = None
        self.verified = False
        self.env_key = None
        self.pending = b""

    def describe(self):
        return {
            "number": self.number,
            "applet": self.applet,
            "serial": self.serial.hex().upper(),
            "label": self.label,
            "certs": {name: {"id": f"{i:02x}", "sha256": hashlib.sha256(der(c)).hexdigest(), "subject": c.subject.rfc4514_string()}
                      for (name, c), i in zip(self.certs.items(), (2, 3, 4, 6))},
        }

    # --- APDUs -------------------------------------------------------------

    def respond(self, apdu):
        if len(apdu) < 4:
            return SW_WRONG_LENGTH
        cla, ins, p1, p2 = apdu[:4]
        body = apdu[4:]
        lc, data, le = 0, b"", None
        if len(body) == 1:
            le = body[0] or 256
        elif len(body) > 1:
            lc = body[0]
            data = body[1:1 + lc]
            if len(data) != lc:
                return SW_WRONG_LENGTH
            if len(body) == 2 + lc:
                le = body[-1] or 256
        handler = {
            (0x80, 0xE4): self._card_data,
            (0x00, 0xA4): self._select,
            (0x00, 0xB0): self._read_binary,
            (0x00, 0x20): self._verify,
            (0x00, 0x22): self._set_env,
            (0x00, 0x2A): self._sign,
            (0x00, 0x88): self._internal_authenticate,
            (0x00, 0xC0): self._get_response,
        }.get((cla, ins))
        if handler is None:
            return SW_CLA if cla not in (0x00, 0x80) else SW_INS
        if ins != 0xC0:
            self.pending = b""
        return handler(p1, p2, data, le)

    def _card_data(self, p1, p2, data, le):
        out = self.card_data()
        if le is not None and le != len(out):
            return bytes([0x6C, len(out)])
        return out + SW_OK

    def _select(self, p1, p2, data, le):
        if p1 == 0x04:  # by name: the PKCS#15 application
            if data == AID:
                self.current = (APP,)
                return SW_OK
            return SW_NOT_FOUND
        fids = [int.from_bytes(data[i:i + 2], "big") for i in range(0, len(data), 2)]
        if len(data) % 2:
            return SW_WRONG_DATA
        if p1 == 0x08:      # a path from the MF
            if fids and fids[0] == MF:
                fids = fids[1:]
            target = tuple(fids)
        elif p1 in (0x00, 0x02) and len(fids) <= 1:  # a file ID: the MF, or below this DF or the MF
            here = self.current or ()
            df = here if self.files.get(here, b"") is None else here[:-1]
            if not fids or fids == [MF]:
                target = ()
            elif df + (fids[0],) in self.files:
                target = df + (fids[0],)
            else:
                target = (fids[0],)
        elif p1 == 0x09:    # a path from the current DF
            target = tuple(self.current or ()) + tuple(fids)
        else:
            return SW_WRONG_P1P2
        if target not in self.files:
            return SW_NOT_FOUND
        self.current = target
        return SW_OK  # no FCI, as the real card

    def _read_binary(self, p1, p2, data, le):
        if p1 & 0x80:
            return SW_WRONG_P1P2
        content = self.files.get(self.current) if self.current is not None else None
        if content is None:
            return SW_NOT_ALLOWED
        offset = (p1 << 8) | p2
        want = le or 256
        if offset >= len(content):
            return SW_WRONG_P1P2
        # A real card gives at most its block per READ BINARY, and says with
        # 6Cxx how much it would give: the rest of the file, or its block.
        can = min(len(content) - offset, self.max_block)
        if want > can:
            return bytes([0x6C, can & 0xFF])
        return content[offset:offset + want] + SW_OK

    def _pin_from_block(self, block):
        if len(block) != 8 or block[0] >> 4 != 2:
            return None
        n = block[0] & 0x0F
        digits = block[1:].hex()
        if n < 4 or n > 12 or any(c != "f" for c in digits[n:]):
            return None
        return digits[:n]

    def _verify(self, p1, p2, data, le):
        if p2 != 0x01:
            return SW_NOT_FOUND
        if self.tries == 0:
            return SW_BLOCKED
        if not data:  # how many tries are left
            return SW_OK if self.verified else bytes([0x63, 0xC0 | self.tries])
        pin = self._pin_from_block(data)
        if pin is None:
            return SW_WRONG_DATA
        if pin != self.pin:
            self.tries -= 1
            self.verified = False
            return SW_BLOCKED if self.tries == 0 else bytes([0x63, 0xC0 | self.tries])
        self.tries = PIN_TRIES
        self.verified = True
        return SW_OK

    def _set_env(self, p1, p2, data, le):
        if p1 != 0x41 or p2 not in (0xB6, 0xA4) or len(data) < 2:
            return SW_WRONG_P1P2
        ref = data[-1]
        if ref not in (AUTH_KEY_REF, SIGN_KEY_REF):
            return SW_WRONG_DATA
        self.env_key = ref
        return SW_OK

    def _raw_sign(self, digest_info):
        key = self.auth_key if self.env_key == AUTH_KEY_REF else self.sign_key
        numbers = key.private_numbers()
        n, d = numbers.public_numbers.n, numbers.d
        k = (n.bit_length() + 7) // 8
        if len(digest_info) > k - 11:
            return None
        block = b"\x00\x01" + b"\xFF" * (k - 3 - len(digest_info)) + b"\x00" + digest_info
        return pow(int.from_bytes(block, "big"), d, n).to_bytes(k, "big")

    def _signature(self, data):
        if self.env_key is None:
            return SW_CONDITIONS
        if not self.verified:
            return SW_SECURITY
        sig = self._raw_sign(data)
        if sig is None:
            return SW_WRONG_DATA
        if self.env_key == SIGN_KEY_REF:
            self.verified = False  # the signature key wants the PIN every time
        self.pending = sig
        return bytes([0x61, len(sig) & 0xFF])

    def _sign(self, p1, p2, data, le):
        if (p1, p2) != (0x9E, 0x9A):
            return SW_WRONG_P1P2
        return self._signature(data)

    def _internal_authenticate(self, p1, p2, data, le):
        if p2 == BASIC_KEY_REF:
            return self._chip_challenge(data)
        return self._signature(data)

    def _chip_challenge(self, data):
        """The chip's answer to a challenge, with no PIN: the basic key's
        ECDSA P-384 signature over the 48 bytes as a digest, raw r || s."""
        if self.card_key is None:
            return SW_WRONG_P1P2
        if len(data) != 48:
            return SW_WRONG_LENGTH
        der_sig = self.card_key.sign(data, ec.ECDSA(utils.Prehashed(hashes.SHA384())))
        r, s = utils.decode_dss_signature(der_sig)
        self.pending = r.to_bytes(48, "big") + s.to_bytes(48, "big")
        return bytes([0x61, len(self.pending)])

    def _get_response(self, p1, p2, data, le):
        if not self.pending:
            return SW_CONDITIONS
        want = le or 256
        out, self.pending = self.pending[:want], self.pending[want:]
        if self.pending:
            return out + bytes([0x61, min(len(self.pending), 256) & 0xFF])
        return out + SW_OK
