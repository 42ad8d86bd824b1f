#!/usr/bin/env python3
"""A fictional National Register that signs Belgian eID card files.

Real cards carry the National Register's (RRN's) signatures over their
identity and address files, the RRN certificate, and a photo covered by a
hash in the identity file. This module builds such files for invented card
holders and signs them the way the Register does, in the two generations:

  applet 1.7  RRN key RSA-2048, photo hash SHA-1, signatures RSA PKCS#1 v1.5
              with SHA-1 (a "re-signed" card: SHA-256), files not padded
  applet 1.8  RRN key EC P-384, photo hash SHA-384, tag 0x1A = SHA-384 of
              BASIC_KEY_FILE (the chip's "Card" public key, DER
              SubjectPublicKeyInfo), ECDSA P-384/SHA-384 signatures in DER,
              DATA_FILE, ADDRESS_FILE and both signature files zero-padded to
              the fixed size of their file

Both generations' identity files hold every tag of a Belgian citizen's card
in the document's encodings and maximum lengths (ID and address file
contents v3-v5; content v4.01, 9): tag 0, the file structure version, as
two binary bytes, and the tags whose default is "" with no bytes. The photo
is an 8-bit greyscale JPEG of 140x200 for a card issued before 2021, 150x195
after (content v5.4, 6.2.6). CARD_DATA is the middleware's object: GET CARD
DATA's 28 bytes, on 1.8 the 31 of P2 01 with the PIN's tries.

What is signed (a verifier depends on exactly this):
  identity signature  over DATA_FILE as stored, its padding included
  address signature   over ADDRESS_FILE with its trailing zero bytes
                      removed, followed by SIGN_DATA_FILE as stored

Every person, place and authority here is invented; the private keys under
nr/ are test keys of a Register that does not exist, committed so that tests
and the demo can sign new cards at run time.

Commands:
  nationalregister.py regenerate [DIR] [--keep-register]
                                         a new Register (new keys; with
                                         --keep-register DIR's own) and new
                                         fixture cards in DIR
  nationalregister.py verify [DIR]       checks every card folder of DIR
                                         against the rules above, and that
                                         tampered files are refused
  nationalregister.py check CARDDIR [--register DIR]
                                         checks one card folder (e.g. the
                                         one make-card.sh leaves)
  nationalregister.py card OUTDIR [--register DIR] [--applet 1.7|1.8]
                         [--holder demo|other|minor] [--key-type rsa|ec-p256|ec-p384]
                         [--resigned]
                                         one new card signed by DIR's Register
DIR defaults to tests/fixtures/evidence of this repository.

Layout of DIR (tests/fixtures/evidence):
  root.der, root.pem      the Register's root ("Velora Test National Root")
  rrn17.der, rrn18.der    the RRN certificates (RSA-2048, EC P-384)
  citizen-ca.der          the Citizen CA under the root: issues the holders'
                          Authentication and Signature certificates
  other-root.der          an unrelated root, and other-rrn.der, an RSA RRN
                          certificate under it
  nr/                     the private keys (PKCS#8 PEM): root-key.pem,
                          rrn17-key.pem, rrn18-key.pem, citizen-ca-key.pem,
                          other-root-key.pem, other-rrn-key.pem
  v17/ v17-sha256/ v18/ v17-other/ v18-other/
                          one card each (v17-sha256: the re-signed 1.7 card;
                          the -other cards: another holder and photo). One
                          file per PKCS#11 data object label, holding its exact
                          bytes: DATA_FILE, SIGN_DATA_FILE, ADDRESS_FILE,
                          SIGN_ADDRESS_FILE, CERT_RN_FILE (DER), PHOTO_FILE
                          (JPEG), CARD_DATA (the GET CARD DATA answer), and on
                          1.8 cards BASIC_KEY_FILE and card-key.pem (the chip's
                          private key). Also auth-key.pem, auth-cert.der,
                          sign-key.pem, sign-cert.der (RSA-2048 on 1.7, EC
                          P-384 on 1.8) and card.json (the non-secret facts).
"""

import argparse
import datetime
import hashlib
import json
import os
import struct
import sys

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.x509.oid import NameOID

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEFAULT_DIR = os.path.join(REPO, "tests", "fixtures", "evidence")

# Fixed sizes of the 1.8 card's elementary files: the content, then zeros.
DATA_FILE_SIZE = 0x200
ADDRESS_FILE_SIZE = 0x80
SIGNATURE_FILE_SIZE = 0x70   # an ECDSA P-384 signature in DER is at most 104 bytes

APPLET_BYTE = {"1.7": 0x17, "1.8": 0x18}


def utc(y, m, d):
    return datetime.datetime(y, m, d, tzinfo=datetime.timezone.utc)


# --- the card's file formats ------------------------------------------------

def tlv(records):
    """The card's simplified TLV: a tag byte, the length as one 0xFF per 255
    and then the remainder, the value."""
    out = bytearray()
    for tag, value in records:
        if isinstance(value, str):
            value = value.encode("utf-8")
        n = len(value)
        out += bytes([tag]) + b"\xff" * (n // 255) + bytes([n % 255]) + value
    return bytes(out)


def parse_tlv(data):
    """{tag: value} of a simplified TLV file; trailing zero padding ends it."""
    out, i = {}, 0
    while i < len(data):
        if data[i] == 0 and not any(data[i:]):
            break
        tag, i, n = data[i], i + 1, 0
        while data[i] == 0xFF:
            n, i = n + 255, i + 1
        n, i = n + data[i], i + 1
        out[tag] = data[i:i + n]
        i += n
    return out


def padded(data, size):
    if len(data) > size:
        raise ValueError(f"{len(data)} bytes do not fit a file of {size}")
    return data + bytes(size - len(data))


def jpeg(width, height, level_at):
    """A baseline greyscale JPEG (8 bits, one component, as the card's photo:
    content v5.4, 6.2.6) whose 8x8 blocks are each one plain grey.

    Plain blocks need only DC coefficients, so two tiny Huffman tables do:
    DC categories 0..8 as 4-bit codes, and a lone end-of-block code for AC.
    With every quantiser at 8, a block's stored DC value is its level - 128.
    """
    def seg(marker, payload):
        return struct.pack(">BBH", 0xFF, marker, len(payload) + 2) + payload

    bits, nbits, data = 0, 0, bytearray()

    def put(value, n):
        nonlocal bits, nbits
        bits, nbits = (bits << n) | value, nbits + n
        while nbits >= 8:
            nbits -= 8
            byte = (bits >> nbits) & 0xFF
            data.append(byte)
            if byte == 0xFF:
                data.append(0)  # byte stuffing
        bits &= (1 << nbits) - 1

    pred = 0
    for by in range((height + 7) // 8):
        for bx in range((width + 7) // 8):
            dc = max(-128, min(127, round(level_at(bx * 8 + 4, by * 8 + 4)) - 128))
            diff, pred = dc - pred, dc
            cat = abs(diff).bit_length()
            put(cat, 4)
            if cat:
                put(diff if diff >= 0 else diff + (1 << cat) - 1, cat)
            put(0, 1)  # end of block: no AC coefficients
    if nbits:
        put((1 << (8 - nbits)) - 1, 8 - nbits)

    return (b"\xff\xd8"
            + seg(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00")
            + seg(0xDB, b"\x00" + b"\x08" * 64)
            + seg(0xC0, struct.pack(">BHHB", 8, height, width, 1) + b"\x01\x11\x00")
            + seg(0xC4, b"\x00" + bytes([0, 0, 0, 9] + [0] * 12) + bytes(range(9)))
            + seg(0xC4, b"\x10" + bytes([1] + [0] * 15) + b"\x00")
            + seg(0xDA, b"\x01\x01\x00\x00\x3f\x00")
            + bytes(data) + b"\xff\xd9")


# The photo's size by the year the card was issued: "The picture resolution
# will change in 2021" (content v5.4, 6.2.6).
PHOTO_SIZE_BEFORE_2021 = (140, 200)
PHOTO_SIZE_FROM_2021 = (150, 195)


def photo_size(issued):
    return PHOTO_SIZE_BEFORE_2021 if issued.year < 2021 else PHOTO_SIZE_FROM_2021


def portrait(size, hair, skin, clothes, background):
    """A head-and-shoulders silhouette in grey levels, `size` (width, height)
    pixels."""
    width, height = size
    cx, unit = width / 2, height / 200

    def level_at(x, y):
        if ((x - cx) / (34 * unit)) ** 2 + ((y - 88 * unit) / (44 * unit)) ** 2 <= 1:
            return hair if y < 70 * unit else skin
        if y > 148 * unit and abs(x - cx) < (20 + (y - 148 * unit) * 1.4) * unit:
            return clothes
        return background
    return jpeg(width, height, level_at)


def national_number(birth_yymmdd, sequence, born_after_1999=False):
    """Birth date, a sequence number (odd: male, even: female) and the check
    digits: 97 - (the nine digits, with a 2 in front for births from 2000)
    mod 97."""
    base = birth_yymmdd + sequence
    n = int(("2" if born_after_1999 else "") + base)
    return f"{base}{97 - n % 97:02d}"


def card_number(base10):
    """Ten digits and their check: the number mod 97, 97 for 0."""
    return f"{base10}{(base10 % 97) or 97:02d}"


# --- the holders ---------------------------------------------------------------

HOLDERS = {
    # The demo card's holder (make-card.sh's since its first version).
    "demo": dict(surname="Demo", given="Velora Alice", initial="M", sex="F", birth_place="Demoville",
                 birth_date="14 MAI 1987", national=national_number("870514", "002"),
                 street="Rue de la Démo 17", zip="1000", municipality="Demoville",
                 photo=(70, 190, 60, 220)),
    "other": dict(surname="Testaert", given="Bram Jozef", initial="", sex="M", birth_place="Proefdorp",
                  birth_date="28.OKT.1979", national=national_number("791028", "137"),
                  street="Voorbeeldstraat 42 bus 3", zip="9999", municipality="Proefdorp",
                  photo=(30, 165, 50, 212)),
    # A minor: an eID card (document type 1) with an authentication
    # certificate and, under 18, no signature certificate.
    "minor": dict(surname="Junior", given="Lotte", initial="", sex="V", birth_place="Proefdorp",
                  birth_date="03 MAAR 2011", national=national_number("110303", "224", born_after_1999=True),
                  street="Voorbeeldstraat 42 bus 3", zip="9999", municipality="Proefdorp",
                  photo=(120, 175, 90, 200), minor=True),
}

# The identity file's tags of a Belgian citizen's card, with the most bytes
# each may hold ("Current max. # bytes"; ID and address file contents v5,
# 1; content v4.01, 9 for applet 1.7), and the address file's.
IDENTITY_MAX = {0: 2, 1: 12, 2: 16, 3: 10, 4: 10, 5: 47, 6: 11, 7: 90, 8: 75, 9: 3, 10: 65, 11: 60, 12: 12,
                13: 1, 14: 30, 15: 2, 16: 1, 17: 48, 26: 48}
ADDRESS_MAX = {0: 2, 1: 60, 2: 4, 3: 47}
# Tag 0, the file structure version, binary in two bytes. The applet 1.8
# content document gives its files' version as 2 (content v5.4, 6.2.2 and
# 6.2.4); the older cards' files came before it.
FILE_STRUCTURE_VERSION = {"1.7": b"\x00\x01", "1.8": b"\x00\x02"}


def checked(records, limits, what):
    """The records, each within its tag's maximum length in the document."""
    for tag, value in records:
        n = len(value.encode("utf-8") if isinstance(value, str) else value)
        if tag not in limits or n > limits[tag]:
            raise ValueError(f"{what} tag {tag}: {n} bytes, the document allows {limits.get(tag, 0)}")
    return records


# --- keys and certificates -------------------------------------------------

def new_key(kind):
    if kind == "rsa":
        return rsa.generate_private_key(public_exponent=65537, key_size=2048)
    curve = {"ec-p256": ec.SECP256R1(), "ec-p384": ec.SECP384R1()}[kind]
    return ec.generate_private_key(curve)


def key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def load_key(path):
    with open(path, "rb") as f:
        return serialization.load_pem_private_key(f.read(), password=None)


def der(cert):
    return cert.public_bytes(serialization.Encoding.DER)


def usage(**on):
    names = ["digital_signature", "content_commitment", "key_encipherment", "data_encipherment",
             "key_agreement", "key_cert_sign", "crl_sign", "encipher_only", "decipher_only"]
    return x509.KeyUsage(**{n: on.get(n, False) for n in names})


def name(*pairs):
    return x509.Name([x509.NameAttribute(oid, value) for oid, value in pairs])


def issue(subject, key, issuer_cert, issuer_key, begin, end, ca, key_usage, serial=None):
    """A certificate for key's public half; self-signed when issuer_cert is None."""
    issuer = subject if issuer_cert is None else issuer_cert.subject
    b = (x509.CertificateBuilder()
         .subject_name(subject).issuer_name(issuer)
         .public_key(key.public_key())
         .serial_number(serial or x509.random_serial_number())
         .not_valid_before(begin).not_valid_after(end)
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
         .add_extension(key_usage, critical=True)
         .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False))
    if issuer_cert is not None:
        b = b.add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()),
                            critical=False)
    return b.sign(issuer_key, hashes.SHA384() if isinstance(issuer_key, ec.EllipticCurvePrivateKey)
                  else hashes.SHA256())


def ca_usage():
    return usage(key_cert_sign=True, crl_sign=True)


def rrn_usage():
    return usage(digital_signature=True, content_commitment=True)


class Register:
    """The fictional Register's keys and certificates, as kept in DIR."""

    KEYS = ("root", "rrn17", "rrn18", "citizen-ca", "other-root", "other-rrn")
    CERTS = {"root": "root.der", "rrn17": "rrn17.der", "rrn18": "rrn18.der", "citizen-ca": "citizen-ca.der",
             "other-root": "other-root.der", "other-rrn": "other-rrn.der"}

    def __init__(self, keys, certs):
        self.keys, self.certs = keys, certs

    @classmethod
    def create(cls):
        keys = {"root": new_key("rsa"), "rrn17": new_key("rsa"), "rrn18": new_key("ec-p384"),
                "citizen-ca": new_key("rsa"), "other-root": new_key("rsa"), "other-rrn": new_key("rsa")}
        c = {}
        root_name = name((NameOID.COUNTRY_NAME, "BE"), (NameOID.ORGANIZATION_NAME, "Velora Test Register"),
                         (NameOID.COMMON_NAME, "Velora Test National Root"))
        c["root"] = issue(root_name, keys["root"], None, keys["root"], utc(2014, 1, 1), utc(2044, 1, 1),
                          True, ca_usage())
        # The RRN certificates end before the cards they sign do, as real
        # ones may: a verifier asks that they were valid some time while the
        # card was.
        for label in ("rrn17", "rrn18"):
            subject = name((NameOID.COUNTRY_NAME, "BE"), (NameOID.ORGANIZATION_NAME, "Velora Test Register"),
                           (NameOID.COMMON_NAME, "RRN"))
            c[label] = issue(subject, keys[label], c["root"], keys["root"], utc(2019, 6, 1), utc(2029, 6, 1),
                             False, rrn_usage())
        c["citizen-ca"] = issue(name((NameOID.COUNTRY_NAME, "BE"),
                                     (NameOID.COMMON_NAME, "Velora Test Citizen CA")),
                                keys["citizen-ca"], c["root"], keys["root"], utc(2014, 6, 1), utc(2040, 6, 1),
                                True, ca_usage())
        other_name = name((NameOID.COUNTRY_NAME, "BE"), (NameOID.COMMON_NAME, "Unrelated Test Root"))
        c["other-root"] = issue(other_name, keys["other-root"], None, keys["other-root"], utc(2014, 1, 1),
                                utc(2044, 1, 1), True, ca_usage())
        c["other-rrn"] = issue(name((NameOID.COUNTRY_NAME, "BE"), (NameOID.ORGANIZATION_NAME, "Unrelated Register"),
                                    (NameOID.COMMON_NAME, "RRN")),
                               keys["other-rrn"], c["other-root"], keys["other-root"], utc(2019, 6, 1),
                               utc(2029, 6, 1), False, rrn_usage())
        return cls(keys, c)

    @classmethod
    def load(cls, directory=DEFAULT_DIR):
        keys = {k: load_key(os.path.join(directory, "nr", f"{k}-key.pem")) for k in cls.KEYS}
        certs = {}
        for k, file in cls.CERTS.items():
            with open(os.path.join(directory, file), "rb") as f:
                certs[k] = x509.load_der_x509_certificate(f.read())
        return cls(keys, certs)

    def save(self, directory):
        os.makedirs(os.path.join(directory, "nr"), exist_ok=True)
        for k, key in self.keys.items():
            write(os.path.join(directory, "nr", f"{k}-key.pem"), key_pem(key))
        for k, file in self.CERTS.items():
            write(os.path.join(directory, file), der(self.certs[k]))
        write(os.path.join(directory, "root.pem"), self.certs["root"].public_bytes(serialization.Encoding.PEM))

    def holder_cert(self, holder, role, key, begin, end):
        """The holder's Authentication or Signature certificate from the Citizen CA."""
        subject = name((NameOID.COUNTRY_NAME, "BE"),
                       (NameOID.COMMON_NAME, f"{holder['given']} {holder['surname']} ({role})"),
                       (NameOID.SURNAME, holder["surname"]), (NameOID.GIVEN_NAME, holder["given"]),
                       (NameOID.SERIAL_NUMBER, holder["national"]))
        key_usage = usage(digital_signature=True) if role == "Authentication" else usage(content_commitment=True)
        return issue(subject, key, self.certs["citizen-ca"], self.keys["citizen-ca"], begin, end, False, key_usage)


# --- a card ------------------------------------------------------------------

def card_data(serial, applet, pin_tries=None):
    """The GET CARD DATA answer (1.7 manual, 6.9, Table 32; 1.8 manual, 6.14,
    Table 47): serial number (16 bytes), component code, OS number, OS
    version, softmask number, softmask version, applet version (17, 18),
    global OS version (2 bytes: 0003 on 1.7, 0001 on 1.8), applet interface
    version (00), PKCS#1 support (21 on 1.7, 00 on 1.8), key exchange version
    (01, 02), applet life cycle (0F, personalised): 28 bytes. With
    `pin_tries` (applet 1.8, P2 01), then the PIN's tries left and two bytes
    FF for future use: 31 bytes."""
    v18 = applet == "1.8"
    out = bytearray(serial)
    out += bytes([0x23, 0x41, 0x08 if v18 else 0x07, 0x01, 0x02])  # component .. softmask version
    out += bytes([APPLET_BYTE[applet]])
    out += bytes([0x00, 0x01]) if v18 else bytes([0x00, 0x03])
    out += bytes([0x00, 0x00 if v18 else 0x21, 0x02 if v18 else 0x01, 0x0F])
    if pin_tries is not None:
        if not v18:
            raise ValueError("GET CARD DATA with the PIN's tries is applet 1.8's")
        out += bytes([pin_tries, 0xFF, 0xFF])
    return bytes(out)


# The PIN's tries on a card that was never given a wrong PIN (content v5.4, 3.2).
PIN_TRIES = 3


def sign_rsa(key, data, digest):
    return key.sign(data, padding.PKCS1v15(), digest)


def sign_file(register, applet, data, resigned=False):
    if applet == "1.8":
        sig = register.keys["rrn18"].sign(data, ec.ECDSA(hashes.SHA384()))
        return padded(sig, SIGNATURE_FILE_SIZE)
    return sign_rsa(register.keys["rrn17"], data, hashes.SHA256() if resigned else hashes.SHA1())


class Card:
    """One card's files and keys. `files` maps each PKCS#11 data object label
    to its bytes; `facts` is what card.json says."""

    def __init__(self, register, holder="demo", applet="1.7", resigned=False, key_type=None,
                 number_base=5910001234, validity=((2024, 2, 1), (2034, 2, 1)), card_key=None,
                 auth_key=None, sign_key=None):
        if applet not in APPLET_BYTE:
            raise ValueError(f"unknown applet {applet}")
        if resigned and applet != "1.7":
            raise ValueError("only 1.7 cards are re-signed")
        person = HOLDERS[holder]
        key_type = key_type or ("ec-p384" if applet == "1.8" else "rsa")
        number = card_number(number_base)
        chip = hashlib.sha256(f"chip of {number}".encode()).digest()[:16]
        begin, end = utc(*validity[0]), utc(*validity[1])
        photo = portrait(photo_size(begin), *person["photo"])

        self.auth_key = auth_key or new_key(key_type)
        self.card_key = card_key or (new_key("ec-p384") if applet == "1.8" else None)
        self.auth_cert = register.holder_cert(person, "Authentication", self.auth_key, begin, end)
        # No signature certificate under 18 (the key stays on the card, unused).
        self.sign_key = sign_key or new_key(key_type)
        self.sign_cert = None if person.get("minor") else register.holder_cert(person, "Signature", self.sign_key,
                                                                               begin, end)

        # Every tag of a Belgian citizen's card, those whose default is ""
        # (given names, third initial, noble condition) present with no
        # bytes when the holder has none.
        records = [
            (0, FILE_STRUCTURE_VERSION[applet]),
            (1, number),
            (2, chip),
            (3, begin.strftime("%d.%m.%Y")),
            (4, end.strftime("%d.%m.%Y")),
            (5, person["municipality"]),
            (6, person["national"]),
            (7, person["surname"]),
            (8, person["given"]),
            (9, person["initial"]),
            (10, "Belg"),
            (11, person["birth_place"]),
            (12, person["birth_date"]),
            (13, person["sex"]),
            (14, ""),
            (15, "1"),
            (16, "0"),
            (17, (hashlib.sha384 if applet == "1.8" else hashlib.sha1)(photo).digest()),
        ]
        files = {"PHOTO_FILE": photo}
        address = tlv(checked([(0, FILE_STRUCTURE_VERSION[applet]), (1, person["street"]), (2, person["zip"]),
                               (3, person["municipality"])], ADDRESS_MAX, "address"))
        if applet == "1.8":
            files["BASIC_KEY_FILE"] = self.card_key.public_key().public_bytes(
                serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
            records.append((26, hashlib.sha384(files["BASIC_KEY_FILE"]).digest()))
            files["DATA_FILE"] = padded(tlv(checked(records, IDENTITY_MAX, "identity")), DATA_FILE_SIZE)
            files["ADDRESS_FILE"] = padded(address, ADDRESS_FILE_SIZE)
        else:
            files["DATA_FILE"] = tlv(checked(records, {**IDENTITY_MAX, 17: 20}, "identity"))
            files["ADDRESS_FILE"] = address
        files["SIGN_DATA_FILE"] = sign_file(register, applet, files["DATA_FILE"], resigned)
        files["SIGN_ADDRESS_FILE"] = sign_file(
            register, applet, files["ADDRESS_FILE"].rstrip(b"\0") + files["SIGN_DATA_FILE"], resigned)
        files["CERT_RN_FILE"] = der(register.certs["rrn18" if applet == "1.8" else "rrn17"])
        # CARD_DATA as the middleware's object gives it: on 1.8 the answer
        # with the PIN's tries (P2 01), on 1.7 the only one there is.
        files["CARD_DATA"] = card_data(chip, applet, PIN_TRIES if applet == "1.8" else None)
        self.files = files
        self.facts = {
            "applet": applet,
            "holder": holder,
            "surname": person["surname"],
            "given_names": person["given"],
            "national_number": person["national"],
            "card_number": number,
            "validity_begin": records[3][1],
            "validity_end": records[4][1],
            "photo_hash": "SHA-384" if applet == "1.8" else "SHA-1",
            "signature": ("ECDSA P-384 SHA-384" if applet == "1.8"
                          else f"RSA PKCS#1 v1.5 {'SHA-256' if resigned else 'SHA-1'}"),
            "key_type": key_type,
        }

    def save(self, directory):
        os.makedirs(directory, exist_ok=True)
        for label, data in self.files.items():
            write(os.path.join(directory, label), data)
        write(os.path.join(directory, "auth-key.pem"), key_pem(self.auth_key))
        write(os.path.join(directory, "sign-key.pem"), key_pem(self.sign_key))
        write(os.path.join(directory, "auth-cert.der"), der(self.auth_cert))
        if self.sign_cert is not None:
            write(os.path.join(directory, "sign-cert.der"), der(self.sign_cert))
        if self.card_key is not None:
            write(os.path.join(directory, "card-key.pem"), key_pem(self.card_key))
        write(os.path.join(directory, "card.json"), (json.dumps(self.facts, indent=2, ensure_ascii=False) + "\n").encode())


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


# The fixture cards: folder -> how it is made.
FIXTURE_CARDS = {
    "v17": dict(holder="demo", applet="1.7", number_base=5910001234),
    "v17-sha256": dict(holder="demo", applet="1.7", resigned=True, number_base=5910001235),
    "v18": dict(holder="demo", applet="1.8", number_base=6010004321),
    "v17-other": dict(holder="other", applet="1.7", number_base=5920007777, validity=((2022, 9, 15), (2032, 9, 15))),
    "v18-other": dict(holder="other", applet="1.8", number_base=6020008888, validity=((2025, 3, 10), (2035, 3, 10))),
}


# --- verification, as a server does it -----------------------------------------

class Rejected(Exception):
    def __init__(self, reason):
        super().__init__(reason)
        self.reason = reason


def hash_for(length):
    return {20: hashes.SHA1(), 32: hashes.SHA256(), 48: hashes.SHA384()}.get(length)


def der_signature(stored):
    """The DER signature at the start of a zero-padded signature file."""
    if len(stored) < 2 or stored[0] != 0x30:
        raise Rejected("malformed")
    n, head = stored[1], 2
    if n & 0x80:
        size = n & 0x7F
        n, head = int.from_bytes(stored[2:2 + size], "big"), 2 + size
    if head + n > len(stored):
        raise Rejected("malformed")
    return stored[:head + n]


# The DigestInfo prefixes of PKCS#1 v1.5, by hash.
DIGEST_INFO = {
    bytes.fromhex("3021300906052b0e03021a05000414"): hashes.SHA1(),
    bytes.fromhex("3031300d060960864801650304020105000420"): hashes.SHA256(),
    bytes.fromhex("3041300d060960864801650304020205000430"): hashes.SHA384(),
}


def verify_signature(cert, signature, data, reason):
    key = cert.public_key()
    try:
        if isinstance(key, rsa.RSAPublicKey):
            # The hash is the one the signature names: a re-signed 1.7 card
            # keeps its SHA-1 photo hash under SHA-256 signatures.
            info = key.recover_data_from_signature(signature, padding.PKCS1v15(), None)
            digest = next((h for prefix, h in DIGEST_INFO.items() if info.startswith(prefix)), None)
            if digest is None:
                raise InvalidSignature()
            key.verify(signature, data, padding.PKCS1v15(), digest)
        else:
            key.verify(der_signature(signature), data, ec.ECDSA(hashes.SHA384()))
    except (InvalidSignature, ValueError):
        raise Rejected(reason) from None


def not_after(cert):
    return getattr(cert, "not_valid_after_utc", None) or cert.not_valid_after.replace(tzinfo=datetime.timezone.utc)


def not_before(cert):
    return getattr(cert, "not_valid_before_utc", None) or cert.not_valid_before.replace(tzinfo=datetime.timezone.utc)


def verify_evidence(files, roots):
    """Checks a card's files as a relying server would; the first failing rule
    raises Rejected with its reason. Returns the identity tags."""
    try:
        identity = parse_tlv(files["DATA_FILE"])
        cert = x509.load_der_x509_certificate(files["CERT_RN_FILE"])
        begin = datetime.datetime.strptime(identity[3].decode(), "%d.%m.%Y").replace(tzinfo=datetime.timezone.utc)
        end = datetime.datetime.strptime(identity[4].decode(), "%d.%m.%Y").replace(tzinfo=datetime.timezone.utc)
    except (KeyError, ValueError, IndexError):
        raise Rejected("malformed") from None
    issuer = next((r for r in roots if r.subject == cert.issuer), None)
    if issuer is None:
        raise Rejected("untrusted rrn certificate")
    try:
        issuer.public_key().verify(cert.signature, cert.tbs_certificate_bytes,
                                   *((padding.PKCS1v15(), cert.signature_hash_algorithm)
                                     if isinstance(issuer.public_key(), rsa.RSAPublicKey)
                                     else (ec.ECDSA(cert.signature_hash_algorithm),)))
    except InvalidSignature:
        raise Rejected("untrusted rrn certificate") from None
    if not cert.extensions.get_extension_for_class(x509.KeyUsage).value.content_commitment:
        raise Rejected("untrusted rrn certificate")
    if not_after(cert) < begin or not_before(cert) > end:
        raise Rejected("untrusted rrn certificate")
    photo_hash = identity.get(17, b"")
    digest = hash_for(len(photo_hash))
    if digest is None:
        raise Rejected("malformed")
    verify_signature(cert, files["SIGN_DATA_FILE"], files["DATA_FILE"], "identity signature")
    verify_signature(cert, files["SIGN_ADDRESS_FILE"],
                     files["ADDRESS_FILE"].rstrip(b"\0") + files["SIGN_DATA_FILE"], "address signature")
    h = hashes.Hash(digest)
    h.update(files["PHOTO_FILE"])
    if h.finalize() != photo_hash:
        raise Rejected("photo hash")
    if 26 in identity and hashlib.sha384(files.get("BASIC_KEY_FILE", b"")).digest() != identity[26]:
        raise Rejected("chip")
    return identity


def jpeg_size(data):
    """(width, height, components) from a JPEG's SOF0 segment."""
    i = 2
    while i + 4 <= len(data) and data[i] == 0xFF:
        marker, n = data[i + 1], int.from_bytes(data[i + 2:i + 4], "big")
        if marker == 0xC0:
            height, width = struct.unpack(">HH", data[i + 5:i + 9])
            return width, height, data[i + 9]
        i += 2 + n
    return None


def load_card_files(directory):
    labels = ("DATA_FILE", "SIGN_DATA_FILE", "ADDRESS_FILE", "SIGN_ADDRESS_FILE", "CERT_RN_FILE", "PHOTO_FILE",
              "CARD_DATA", "BASIC_KEY_FILE")
    files = {}
    for label in labels:
        p = os.path.join(directory, label)
        if os.path.exists(p):
            with open(p, "rb") as f:
                files[label] = f.read()
    return files


def check_card(directory, reg):
    """A card folder (a fixture card, or one made by `card`) verifies under
    the Register's root and agrees with its card.json and key files;
    (problems as texts, its files, its facts)."""
    files = load_card_files(directory)
    with open(os.path.join(directory, "card.json")) as f:
        facts = json.load(f)
    try:
        identity = verify_evidence(files, [reg.certs["root"]])
    except Rejected as e:
        return [e.reason], files, facts
    problems = []
    if identity[6].decode() != facts["national_number"]:
        problems.append("national number differs from card.json")
    if files["CARD_DATA"][21] != APPLET_BYTE[facts["applet"]]:
        problems.append("CARD_DATA's applet version byte")
    if len(files["CARD_DATA"]) != (31 if facts["applet"] == "1.8" else 28):
        problems.append(f"CARD_DATA is {len(files['CARD_DATA'])} bytes, not the middleware's form for {facts['applet']}")
    if identity.get(0) != FILE_STRUCTURE_VERSION[facts["applet"]]:
        problems.append("tag 0 is not the file structure version in two bytes")
    for tag in (8, 9, 14):
        if tag not in identity:
            problems.append(f"tag {tag} (default \"\") missing")
    size = jpeg_size(files["PHOTO_FILE"])
    want = photo_size(datetime.datetime.strptime(identity[3].decode(), "%d.%m.%Y"))
    if size != (*want, 1):
        problems.append(f"the photo is {size}, not a greyscale {want[0]}x{want[1]} JPEG")
    if (26 in identity) != (facts["applet"] == "1.8"):
        problems.append(f"tag 0x1A on a {facts['applet']} card")
    if facts["applet"] == "1.8":
        card_key = load_key(os.path.join(directory, "card-key.pem"))
        spki = card_key.public_key().public_bytes(serialization.Encoding.DER,
                                                  serialization.PublicFormat.SubjectPublicKeyInfo)
        if spki != files["BASIC_KEY_FILE"]:
            problems.append("card-key.pem is not BASIC_KEY_FILE's key")
    for role in ("auth", "sign"):
        if role == "sign" and not os.path.exists(os.path.join(directory, "sign-cert.der")):
            if not HOLDERS[facts["holder"]].get("minor"):
                problems.append("no sign-cert.der")
            continue
        with open(os.path.join(directory, f"{role}-cert.der"), "rb") as f:
            cert = x509.load_der_x509_certificate(f.read())
        key = load_key(os.path.join(directory, f"{role}-key.pem"))
        if cert.public_key().public_numbers() != key.public_key().public_numbers():
            problems.append(f"{role}-key.pem does not match {role}-cert.der")
        if cert.issuer != reg.certs["citizen-ca"].subject:
            problems.append(f"{role}-cert.der is not from the Citizen CA")
    return problems, files, facts


def check_fixtures(directory):
    """Every card of the fixture set passes check_card, and its tampered
    inputs are refused; problems as a list of texts."""
    problems = []
    reg = Register.load(directory)
    for folder in FIXTURE_CARDS:
        found, files, facts = check_card(os.path.join(directory, folder), reg)
        if not found:
            found = check_tampered(files, reg, directory, facts)
        problems += [f"{folder}: {p}" for p in found]
    return problems


def flipped(data, at):
    out = bytearray(data)
    out[at] ^= 0x01
    return bytes(out)


def check_tampered(files, reg, directory, facts):
    """Changed files are refused with the reason of the rule they break."""
    other_folder = "v18" if facts["applet"] == "1.8" else "v17"
    if facts["holder"] != "other":
        other_folder += "-other"
    other = load_card_files(os.path.join(directory, other_folder))
    surname_at = files["DATA_FILE"].index(facts["surname"].encode())
    cases = [
        ("a byte of the surname", dict(DATA_FILE=flipped(files["DATA_FILE"], surname_at)), "identity signature"),
        ("the identity signature", dict(SIGN_DATA_FILE=flipped(files["SIGN_DATA_FILE"], 40)), "identity signature"),
        ("a byte of the address", dict(ADDRESS_FILE=flipped(files["ADDRESS_FILE"], 4)), "address signature"),
        ("the address signature", dict(SIGN_ADDRESS_FILE=flipped(files["SIGN_ADDRESS_FILE"], 40)),
         "address signature"),
        ("a byte of the photo", dict(PHOTO_FILE=flipped(files["PHOTO_FILE"], 400)), "photo hash"),
        ("another card's address", dict(ADDRESS_FILE=other["ADDRESS_FILE"], SIGN_ADDRESS_FILE=other["SIGN_ADDRESS_FILE"]),
         "address signature"),
        ("another card's photo", dict(PHOTO_FILE=other["PHOTO_FILE"]), "photo hash"),
        ("another card's identity signature", dict(SIGN_DATA_FILE=other["SIGN_DATA_FILE"]), "identity signature"),
        ("an RRN certificate under another root", dict(CERT_RN_FILE=der(reg.certs["other-rrn"])),
         "untrusted rrn certificate"),
    ]
    if "BASIC_KEY_FILE" in files:
        cases.append(("another chip's basic key", dict(BASIC_KEY_FILE=other["BASIC_KEY_FILE"]), "chip"))
    problems = []
    for what, change, reason in cases:
        try:
            verify_evidence(dict(files, **change), [reg.certs["root"]])
            problems.append(f"{what}: accepted")
        except Rejected as e:
            if e.reason != reason:
                problems.append(f"{what}: refused for {e.reason!r}, not {reason!r}")
    return problems


def regenerate(directory, keep_register=False):
    if keep_register:
        reg = Register.load(directory)
    else:
        reg = Register.create()
        reg.save(directory)
    for folder, how in FIXTURE_CARDS.items():
        Card(reg, **how).save(os.path.join(directory, folder))


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="command", required=True)
    r = sub.add_parser("regenerate", help="a new Register and new fixture cards")
    r.add_argument("dir", nargs="?", default=DEFAULT_DIR)
    r.add_argument("--keep-register", action="store_true",
                   help="new cards signed by DIR's Register as it is (its keys and certificates stay)")
    v = sub.add_parser("verify", help="check every fixture card")
    v.add_argument("dir", nargs="?", default=DEFAULT_DIR)
    k = sub.add_parser("check", help="check one card folder, e.g. make-card.sh's")
    k.add_argument("carddir")
    k.add_argument("--register", default=DEFAULT_DIR)
    c = sub.add_parser("card", help="one new card signed by the Register")
    c.add_argument("outdir")
    c.add_argument("--register", default=DEFAULT_DIR)
    c.add_argument("--applet", choices=sorted(APPLET_BYTE), default="1.7")
    c.add_argument("--holder", choices=sorted(HOLDERS), default="demo")
    c.add_argument("--key-type", choices=["rsa", "ec-p256", "ec-p384"])
    c.add_argument("--resigned", action="store_true", help="a 1.7 card re-signed with SHA-256")
    args = p.parse_args(argv)

    if args.command == "regenerate":
        regenerate(args.dir, args.keep_register)
        problems = check_fixtures(args.dir)
    elif args.command == "verify":
        problems = check_fixtures(args.dir)
    elif args.command == "check":
        problems = [f"{args.carddir}: {p}" for p in check_card(args.carddir, Register.load(args.register))[0]]
    else:
        card = Card(Register.load(args.register), holder=args.holder, applet=args.applet,
                    resigned=args.resigned, key_type=args.key_type)
        card.save(args.outdir)
        problems = []
    for line in problems:
        print(f"nationalregister: {line}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
