#!/usr/bin/env python3
"""The certificates of the sign-in token tests: a fictional root and its CA
that issue card-like authentication certificates, and the certificates a
token must be refused for. Everyone here is invented.

    signin-pki.py OUTDIR

writes, as PEM, NAME-cert.pem for each name below, and NAME-key.pem (PKCS#8)
for each certificate that signs a token:

    root        "Velora Test Sign-in Root", self-signed, valid 2020-2040
    ca          "Velora Test Sign-in CA" under the root, valid 2020-2040
    ca-old      the same CA (name and key) certified earlier, valid 2015-2019
    other-ca    an unrelated self-signed CA
    ec256       P-256 holder, digitalSignature, EKU clientAuth (as Web eID cards)
    ec384       P-384 holder, digitalSignature, no EKU (as a Belgian eID card)
    rsa         RSA-2048 holder, digitalSignature, EKU clientAuth and emailProtection
    server      P-256, EKU serverAuth only (a TLS server's certificate)
    nonrep      P-256, nonRepudiation only (a signature key's certificate)
    expired     P-256, valid 2018-2019
    policy      P-256 with the policy 1.3.6.1.4.1.99999.7.1
    stranger    P-256 under other-ca

The holders are issued by "ca" and valid 2021-2035; every one names the same
holder, whose national number passes its check digits.
"""

import datetime
import sys
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

SURNAME = "Tester"
GIVEN = "Velora Bob"
# Born 21 March 1990, sequence 045: the nine digits and 97 - (them mod 97).
BASE = 900321045
NATIONAL_NUMBER = f"{BASE}{97 - BASE % 97:02d}"


def when(year):
    return datetime.datetime(year, 1, 1, tzinfo=datetime.timezone.utc)


def name(cn, holder=False):
    parts = [x509.NameAttribute(NameOID.COUNTRY_NAME, "BE"), x509.NameAttribute(NameOID.COMMON_NAME, cn)]
    if holder:
        parts += [
            x509.NameAttribute(NameOID.SURNAME, SURNAME),
            x509.NameAttribute(NameOID.GIVEN_NAME, GIVEN),
            x509.NameAttribute(NameOID.SERIAL_NUMBER, NATIONAL_NUMBER),
        ]
    return x509.Name(parts)


def key_usage(**set_bits):
    bits = dict(digital_signature=False, content_commitment=False, key_encipherment=False, data_encipherment=False,
                key_agreement=False, key_cert_sign=False, crl_sign=False, encipher_only=False, decipher_only=False)
    bits.update(set_bits)
    return x509.KeyUsage(**bits)


def certificate(subject, key, issuer_name, issuer_key, years, ca=False, usage=None, eku=None, policies=None):
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer_name).public_key(key.public_key())
         .serial_number(x509.random_serial_number()).not_valid_before(when(years[0])).not_valid_after(when(years[1])))
    b = b.add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
    b = b.add_extension(usage or key_usage(key_cert_sign=True, crl_sign=True), critical=True)
    if eku:
        b = b.add_extension(x509.ExtendedKeyUsage(eku), critical=False)
    if policies:
        b = b.add_extension(x509.CertificatePolicies([x509.PolicyInformation(x509.ObjectIdentifier(p), None)
                                                      for p in policies]), critical=False)
    return b.sign(issuer_key, hashes.SHA256())


def main(out):
    out.mkdir(parents=True, exist_ok=True)

    def save(label, cert, key=None):
        (out / f"{label}-cert.pem").write_bytes(cert.public_bytes(serialization.Encoding.PEM))
        if key is not None:
            (out / f"{label}-key.pem").write_bytes(key.private_bytes(
                serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()))

    p256 = lambda: ec.generate_private_key(ec.SECP256R1())  # noqa: E731
    root_key, ca_key, other_key = p256(), ec.generate_private_key(ec.SECP384R1()), p256()
    root_name, ca_name, other_name = name("Velora Test Sign-in Root"), name("Velora Test Sign-in CA"), name("Velora Test Other CA")
    save("root", certificate(root_name, root_key, root_name, root_key, (2020, 2040), ca=True))
    save("ca", certificate(ca_name, ca_key, root_name, root_key, (2020, 2040), ca=True))
    save("ca-old", certificate(ca_name, ca_key, root_name, root_key, (2015, 2019), ca=True))
    save("other-ca", certificate(other_name, other_key, other_name, other_key, (2020, 2040), ca=True))

    signing = key_usage(digital_signature=True)
    client = [ExtendedKeyUsageOID.CLIENT_AUTH]
    holders = {
        "ec256": (p256(), dict(eku=client)),
        "ec384": (ec.generate_private_key(ec.SECP384R1()), {}),
        "rsa": (rsa.generate_private_key(public_exponent=65537, key_size=2048),
                dict(eku=[ExtendedKeyUsageOID.CLIENT_AUTH, ExtendedKeyUsageOID.EMAIL_PROTECTION])),
        "server": (p256(), dict(eku=[ExtendedKeyUsageOID.SERVER_AUTH])),
        "nonrep": (p256(), dict(usage=key_usage(content_commitment=True))),
        "expired": (p256(), dict(eku=client, years=(2018, 2019))),
        "policy": (p256(), dict(eku=client, policies=["1.3.6.1.4.1.99999.7.1"])),
        "stranger": (p256(), dict(eku=client, issuer=(other_name, other_key))),
    }
    for label, (key, o) in holders.items():
        issuer_name, issuer_key = o.get("issuer", (ca_name, ca_key))
        cert = certificate(name(f"{GIVEN} {SURNAME} (Authentication)", holder=True), key, issuer_name, issuer_key,
                           o.get("years", (2021, 2035)), usage=o.get("usage", signing), eku=o.get("eku"),
                           policies=o.get("policies"))
        save(label, cert, key)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: signin-pki.py OUTDIR")
    main(Path(sys.argv[1]))
