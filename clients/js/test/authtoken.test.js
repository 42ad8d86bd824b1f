// verifyAuthToken against certificates made for this test (signin-pki.py):
// genuine tokens of each key type verify, in the forms other Web eID
// applications send them too, and each tampered token is refused with the
// reason of the first rule it breaks.
import assert from "node:assert/strict";
import { X509Certificate, constants, createHash, createPrivateKey, sign } from "node:crypto";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, describe, it } from "node:test";
import { fileURLToPath } from "node:url";

import { createChallenge, verifyAuthToken } from "../velora-server.js";
import { reason } from "./support.js";

// Debian's Python, where apt installs python3-cryptography.
const python = existsSync("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
const pki = mkdtempSync(join(tmpdir(), "velora-signin-pki-"));
execFileSync(python, [fileURLToPath(new URL("./signin-pki.py", import.meta.url)), pki]);
after(() => rmSync(pki, { recursive: true, force: true }));

const pem = (name) => readFileSync(join(pki, `${name}-cert.pem`), "utf8");
const origin = "https://shop.example";
const trustedCAs = [pem("ca")];
// Within every holder's validity (2021 to 2035) and the CA's.
const now = Date.parse("2027-01-04T12:00:00Z");

const HASHES = { ES256: "sha256", ES384: "sha384", RS256: "sha256", PS256: "sha256" };
const ALGORITHM_OF = { "prime256v1": "ES256", secp384r1: "ES384" };

// A token as a Web eID application makes it: `holder`'s key signs
// hash(origin) || hash(challenge), ECDSA as raw r || s unless `der`.
function tokenOf(holder, challenge, { signedOrigin = origin, algorithm, der = false } = {}) {
  const key = createPrivateKey(readFileSync(join(pki, `${holder}-key.pem`)));
  const alg = algorithm ?? (key.asymmetricKeyType === "rsa" ? "RS256" : ALGORITHM_OF[key.asymmetricKeyDetails.namedCurve]);
  const hash = (text) => createHash(HASHES[alg]).update(text, "utf8").digest();
  const signed = Buffer.concat([hash(signedOrigin), hash(challenge)]);
  const how =
    key.asymmetricKeyType === "ec"
      ? { key, dsaEncoding: der ? "der" : "ieee-p1363" }
      : alg.startsWith("PS")
        ? { key, padding: constants.RSA_PKCS1_PSS_PADDING, saltLength: constants.RSA_PSS_SALTLEN_DIGEST }
        : key;
  return {
    unverifiedCertificate: new X509Certificate(pem(holder)).raw.toString("base64"),
    algorithm: alg,
    signature: sign(HASHES[alg], signed, how).toString("base64"),
    format: "web-eid:1.0",
    appVersion: "https://web-eid.eu/web-eid-app/releases/2.5.0+0",
  };
}

// One byte of a base64 value changed.
function changedByte(b64, at) {
  const bytes = Buffer.from(b64, "base64");
  bytes[at] ^= 0x01;
  return bytes.toString("base64");
}

describe("verifyAuthToken: genuine tokens", () => {
  const cases = [
    { name: "P-256 (ES256)", holder: "ec256", algorithm: "ES256" },
    { name: "P-384 (ES384), no extended key usage", holder: "ec384", algorithm: "ES384" },
    { name: "RSA (RS256), clientAuth among other purposes", holder: "rsa", algorithm: "RS256" },
    { name: "RSA-PSS (PS256)", holder: "rsa", algorithm: "PS256", make: { algorithm: "PS256" } },
    { name: "ECDSA as DER", holder: "ec384", algorithm: "ES384", make: { der: true } },
    // What another Web eID application sends: its message's "action" and a
    // later 1.x format are no error.
    { name: "another application's token", holder: "ec256", algorithm: "ES256", change: (t) => ({ ...t, action: "web-eid:authenticate-success", format: "web-eid:1.1" }) },
    { name: "the root given with the CA", holder: "ec256", algorithm: "ES256", options: { trustedCAs: [pem("root"), pem("ca")] } },
    // A CA certified again under its name and key: its expired earlier
    // certificate, given first, does not hide the one valid now.
    { name: "the CA's expired earlier certificate given first", holder: "ec256", algorithm: "ES256", options: { trustedCAs: [pem("ca-old"), pem("ca")] } },
    { name: "the CA as DER", holder: "ec256", algorithm: "ES256", options: { trustedCAs: [new X509Certificate(pem("ca")).raw] } },
  ];
  for (const c of cases) {
    it(`${c.name}: the holder from the certificate`, async () => {
      const challenge = createChallenge();
      const token = (c.change ?? ((t) => t))(tokenOf(c.holder, challenge, c.make));
      assert.equal(token.algorithm, c.algorithm);
      const seen = [];
      const checkRevocation = async (cert, issuer) => (seen.push([cert.subject, issuer.subject]), false);
      const holder = await verifyAuthToken(token, { challenge, origin, trustedCAs, now, checkRevocation, ...c.options });
      assert.deepEqual({ ...holder, certificate_pem: undefined }, {
        surname: "Tester",
        given_names: "Velora Bob",
        national_number: "90032104572",
        common_name: "Velora Bob Tester (Authentication)",
        certificate_pem: undefined,
      });
      assert.equal(new X509Certificate(holder.certificate_pem).raw.toString("base64"), token.unverifiedCertificate);
      assert.equal(seen.length, 1);
      assert.match(seen[0][1], /CN=Velora Test Sign-in CA/, "the hook hears the issuer");
    });
  }
});

describe("verifyAuthToken: tampered tokens are refused with the rule they break", () => {
  // Each case makes a token for `challenge` (the one the server issued) and
  // may add to the options.
  const cases = [
    ["signed for another origin", (ch) => tokenOf("ec256", ch, { signedOrigin: "https://evil.example" }), "signature"],
    ["signed for the origin with a trailing slash", (ch) => tokenOf("ec256", ch, { signedOrigin: `${origin}/` }), "signature"],
    ["signed for another challenge", () => tokenOf("ec256", createChallenge()), "signature"],
    ["a signature byte changed (ECDSA)", (ch) => ((t) => ({ ...t, signature: changedByte(t.signature, 7) }))(tokenOf("ec384", ch)), "signature"],
    ["a signature byte changed (RSA)", (ch) => ((t) => ({ ...t, signature: changedByte(t.signature, 100) }))(tokenOf("rsa", ch)), "signature"],
    ["another algorithm's name (ES384 for an ES256 signature)", (ch) => ({ ...tokenOf("ec256", ch), algorithm: "ES384" }), "signature"],
    ["an RSA algorithm for an EC key", (ch) => ({ ...tokenOf("ec256", ch), algorithm: "RS256" }), "signature"],
    ["PKCS#1 v1.5 named PS256", (ch) => ({ ...tokenOf("rsa", ch), algorithm: "PS256" }), "signature"],
    ["an algorithm outside the list (HS256)", (ch) => ({ ...tokenOf("ec256", ch), algorithm: "HS256" }), "malformed"],
    ["the algorithm \"none\"", (ch) => ({ ...tokenOf("ec256", ch), algorithm: "none" }), "malformed"],
    ["an algorithm named by a prototype's key", (ch) => ({ ...tokenOf("ec256", ch), algorithm: "constructor" }), "malformed"],
    ["a certificate with serverAuth only", (ch) => tokenOf("server", ch), "wrong purpose"],
    ["a certificate without digitalSignature (nonRepudiation only)", (ch) => tokenOf("nonrep", ch), "wrong purpose"],
    ["a certificate with a disallowed policy", (ch) => tokenOf("policy", ch), "wrong purpose", { disallowedPolicies: ["1.3.6.1.4.1.99999.7.1"] }],
    ["an expired certificate", (ch) => tokenOf("expired", ch), "expired certificate"],
    ["checked before the certificate was valid", (ch) => tokenOf("ec256", ch), "expired certificate", { now: Date.parse("2020-06-01T00:00:00Z") }],
    ["revoked through the hook", (ch) => tokenOf("ec256", ch), "revoked", { checkRevocation: async () => true }],
    ["under another CA", (ch) => tokenOf("stranger", ch), "untrusted certificate"],
    ["under another CA, that CA's root given", (ch) => tokenOf("ec256", ch), "untrusted certificate", { trustedCAs: [pem("other-ca")] }],
    // The issuing CA must be among the trusted ones: the token carries no
    // intermediates to reach the root through.
    ["only the root trusted", (ch) => tokenOf("ec256", ch), "untrusted certificate", { trustedCAs: [pem("root")] }],
    ["only the CA's expired earlier certificate trusted", (ch) => tokenOf("ec256", ch), "untrusted certificate", { trustedCAs: [pem("ca-old")] }],
    ["the holder's own certificate trusted as a CA", (ch) => tokenOf("ec256", ch), "untrusted certificate", { trustedCAs: [pem("ec256")] }],
    ["format web-eid:2.0", (ch) => ({ ...tokenOf("ec256", ch), format: "web-eid:2.0" }), "malformed"],
    ["format webeid:1.0", (ch) => ({ ...tokenOf("ec256", ch), format: "webeid:1.0" }), "malformed"],
    ["no format", (ch) => (({ format, ...t }) => t)(tokenOf("ec256", ch)), "malformed"],
    ["no certificate", (ch) => (({ unverifiedCertificate, ...t }) => t)(tokenOf("ec256", ch)), "malformed"],
    ["a certificate that is not base64", (ch) => ({ ...tokenOf("ec256", ch), unverifiedCertificate: "MII$" }), "malformed"],
    ["a certificate that is no certificate", (ch) => ({ ...tokenOf("ec256", ch), unverifiedCertificate: "MAA=" }), "malformed"],
    ["a signature in base64url", (ch) => ((t) => ({ ...t, signature: Buffer.from(t.signature, "base64").toString("base64url") }))(tokenOf("ec256", ch)), "malformed"],
    ["not an object", () => "token", "malformed"],
    ["a list", (ch) => [tokenOf("ec256", ch)], "malformed"],
    ["null", () => null, "malformed"],
    // The first rule broken names the refusal.
    ["serverAuth only, under another CA, for another origin", (ch) => ({ ...tokenOf("server", ch, { signedOrigin: "https://evil.example" }), unverifiedCertificate: tokenOf("stranger", ch).unverifiedCertificate }), "untrusted certificate"],
    ["expired and for another origin", (ch) => tokenOf("expired", ch, { signedOrigin: "https://evil.example" }), "expired certificate"],
    ["revoked and for another origin", (ch) => tokenOf("ec256", ch, { signedOrigin: "https://evil.example" }), "revoked", { checkRevocation: () => true }],
  ];
  for (const [name, make, expected, options] of cases) {
    it(`${name}: "${expected}"`, async () => {
      const challenge = createChallenge();
      assert.equal(await reason(verifyAuthToken(make(challenge), { challenge, origin, trustedCAs, now, ...options })), expected);
    });
  }

  it("misuse is a TypeError, not a verdict on the token", async () => {
    const challenge = createChallenge();
    const token = tokenOf("ec256", challenge);
    const base = { challenge, origin, trustedCAs, now };
    for (const [options, message] of [
      [{ ...base, challenge: undefined }, /challenge must be the nonce text/],
      [{ ...base, origin: "" }, /origin must be the site's origin/],
      [{ ...base, trustedCAs: [] }, /trustedCAs must be a non-empty array/],
      [{ ...base, trustedCAs: ["not a certificate"] }, /trustedCAs\[0\] is not a certificate/],
      [{ ...base, checkRevocation: true }, /checkRevocation must be a function/],
      [{ ...base, disallowedPolicies: "1.2.3" }, /disallowedPolicies must be a list/],
      [{ ...base, now: "today" }, /now must be a Date/],
    ]) {
      await assert.rejects(verifyAuthToken(token, options), (err) => err instanceof TypeError && message.test(err.message));
    }
  });
});
