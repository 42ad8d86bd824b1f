// verifyEvidence and verifyAuthentication against the fictional National
// Register's committed cards (tests/fixtures/evidence): genuine cards of both
// applet generations verify, and every tampered input is refused with the
// reason of the rule it breaks. The card files' decoder is checked against
// the helper's own rules where they have traps.
import assert from "node:assert/strict";
import { createHash, createPrivateKey, sign } from "node:crypto";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { describe, it } from "node:test";
import { fileURLToPath } from "node:url";

import { p384 } from "@noble/curves/nist.js";

import { cardText, normalizeBirthDate, parseSimplifiedTLV, withoutTrailingZeros } from "../velora-card-files.js";
import { authSignFields, createChallenge, verifyAuthentication, verifyEvidence } from "../velora-server.js";
import { evidenceFromFolder, reason } from "./support.js";

const fixtures = join(dirname(fileURLToPath(import.meta.url)), "../../../tests/fixtures/evidence");
const fixture = (name) => readFileSync(join(fixtures, name));
const roots = [fixture("root.pem").toString("utf8")];
const intermediates = [fixture("citizen-ca.der")];

// The evidence reply the helper gives for a fixture card: each file as read.
const evidenceOf = (card) => evidenceFromFolder(join(fixtures, card));
const cardFacts = (card) => JSON.parse(fixture(join(card, "card.json")));
const DAY_MS = 86_400_000;

// The chip's answer: its "Card" key over the 48 challenge bytes as they are, raw r||s.
function chipAnswer(card, challengeB64) {
  const d = createPrivateKey(fixture(join(card, "card-key.pem"))).export({ format: "jwk" }).d;
  return Buffer.from(p384.sign(Buffer.from(challengeB64, "base64"), Buffer.from(d, "base64url"), { prehash: false, lowS: false })).toString("base64");
}
const chipChallenge = (fill) => Buffer.alloc(48, fill).toString("base64");

// One byte of a base64 value changed; `at` may be a byte sequence to find in it.
function changed(b64, at) {
  const bytes = Buffer.from(b64, "base64");
  const i = typeof at === "number" ? (at + bytes.length) % bytes.length : bytes.indexOf(Buffer.from(at)) + at.length - 1;
  assert.ok(i >= 0, `${at} found`);
  bytes[i] ^= 0x01;
  return bytes.toString("base64");
}

describe("verifyEvidence: genuine cards", () => {
  const cases = [
    { card: "v17", applet: "1.7", chip: "not supported", hash: "sha1" },
    { card: "v17-sha256", applet: "1.7", chip: "not supported", hash: "sha1", why: "SHA-1 photo hash, SHA-256 signatures" },
    { card: "v17", challenge: true, applet: "1.7", chip: "not supported", hash: "sha1", why: "a challenge changes nothing without a chip key" },
    { card: "v18", applet: "1.8", chip: "not asked", hash: "sha384" },
    { card: "v18", challenge: true, applet: "1.8", chip: "verified", hash: "sha384" },
    { card: "v18-other", challenge: true, applet: "1.8", chip: "verified", hash: "sha384" },
    { card: "v17-other", applet: "1.7", chip: "not supported", hash: "sha1" },
  ];
  for (const c of cases) {
    it(`${c.card}${c.challenge ? " with a challenge" : ""}: applet ${c.applet}, chip ${c.chip}${c.why ? ` (${c.why})` : ""}`, async () => {
      const challenge = c.challenge ? createChallenge48() : undefined;
      const evidence = { ...evidenceOf(c.card), request_nonce_b64: "AAAAAAAAAAAAAAAA", some_later_key: 1 };
      if (challenge && evidence.basic_key_b64) evidence.challenge_sig_b64 = chipAnswer(c.card, challenge);
      const result = await verifyEvidence(evidence, { roots, challenge });
      assert.deepEqual(Object.keys(result), ["identity", "address", "photo_b64", "applet", "chip"]);
      assert.equal(result.applet, c.applet);
      assert.equal(result.chip, c.chip);
      assert.equal(result.photo_b64, evidence.photo_b64);
      const facts = cardFacts(c.card);
      for (const key of ["surname", "given_names", "national_number", "card_number"]) assert.equal(result.identity[key], facts[key], key);
      assert.equal(result.identity.validity_begin_date, facts.validity_begin);
      // The photo-hash field keeps its name whatever hash it holds.
      assert.equal(result.identity.photo_hash_sha384_hex, createHash(c.hash).update(fixture(join(c.card, "PHOTO_FILE"))).digest("hex"));
      assert.equal("basic_key_hash_sha384_hex" in result.identity, c.applet === "1.8");
      assert.ok(result.address.street_and_number && result.address.zip && result.address.municipality);
    });
  }

  it("without the photo: nothing to check of it, and no photo_b64 in the result", async () => {
    const { photo_b64, ...evidence } = evidenceOf("v18");
    const result = await verifyEvidence(evidence, { roots });
    assert.ok(!("photo_b64" in result));
    assert.equal(result.identity.surname, "Demo");
  });

  it("roots as DER bytes, among others; an RRN certificate expired since the card was issued", async () => {
    const result = await verifyEvidence(evidenceOf("v17"), { roots: [fixture("other-root.der"), fixture("root.der")], now: new Date("2031-01-01T00:00:00Z") });
    assert.equal(result.identity.surname, "Demo");
  });

  it("an address file with more zero padding still verifies: its trailing zeros are not signed", async () => {
    const evidence = evidenceOf("v17");
    evidence.address_file_b64 = Buffer.concat([Buffer.from(evidence.address_file_b64, "base64"), Buffer.alloc(16)]).toString("base64");
    assert.equal((await verifyEvidence(evidence, { roots })).address.zip, "1000");
  });
});

function createChallenge48() {
  return Buffer.from(createHash("sha384").update(createChallenge()).digest()).toString("base64");
}

describe("verifyEvidence: tampered evidence is refused with the rule it breaks", () => {
  const challenge = chipChallenge(7);
  // Each case changes the genuine evidence of `card`; `options` adds to { roots }.
  const both = (card) => {
    const other = `${card}-other`;
    const own = evidenceOf(card);
    const theirs = evidenceOf(other);
    return [
      ["the identity file changed by one byte (surname)", (e) => ({ ...e, identity_file_b64: changed(e.identity_file_b64, "Demo") }), "identity signature"],
      ["the identity signature changed by one byte", (e) => ({ ...e, identity_sig_b64: changed(e.identity_sig_b64, 20) }), "identity signature"],
      ["the identity signature of another card", (e) => ({ ...e, identity_sig_b64: theirs.identity_sig_b64 }), "identity signature"],
      ["the identity file of another card", (e) => ({ ...e, identity_file_b64: theirs.identity_file_b64 }), "identity signature"],
      ["the address file changed by one byte (zip)", (e) => ({ ...e, address_file_b64: changed(e.address_file_b64, "1000") }), "address signature"],
      ["the address signature changed by one byte", (e) => ({ ...e, address_sig_b64: changed(e.address_sig_b64, 20) }), "address signature"],
      ["the address of another card, with its signature", (e) => ({ ...e, address_file_b64: theirs.address_file_b64, address_sig_b64: theirs.address_sig_b64 }), "address signature"],
      ["the photo changed by one byte", (e) => ({ ...e, photo_b64: changed(e.photo_b64, 200) }), "photo hash"],
      ["the photo of another card", (e) => ({ ...e, photo_b64: theirs.photo_b64 }), "photo hash"],
      ["the RRN certificate's signature changed by one byte", (e) => ({ ...e, rrn_cert_b64: changed(e.rrn_cert_b64, -3) }), "untrusted rrn certificate"],
      ["an RRN certificate under another root", (e) => ({ ...e, rrn_cert_b64: fixture("other-rrn.der").toString("base64") }), "untrusted rrn certificate"],
      ["an RRN certificate under another root, with that root pinned", (e) => ({ ...e, rrn_cert_b64: fixture("other-rrn.der").toString("base64") }), "identity signature", { roots: [...roots, fixture("other-root.der")] }],
      ["only another root pinned", (e) => e, "untrusted rrn certificate", { roots: [fixture("other-root.der")] }],
      ["the root itself as the RRN certificate (a CA)", (e) => ({ ...e, rrn_cert_b64: fixture("root.der").toString("base64") }), "untrusted rrn certificate"],
      ["a holder's certificate under the Citizen CA as the RRN certificate", (e) => ({ ...e, rrn_cert_b64: fixture(join(card, "sign-cert.der")).toString("base64") }), "untrusted rrn certificate"],
      ["checked at a time before the card was issued", (e) => e, "untrusted rrn certificate", { now: Date.parse("2023-12-31T00:00:00Z") }],
      ["the identity file cut short", (e) => ({ ...e, identity_file_b64: Buffer.from(Buffer.from(e.identity_file_b64, "base64").subarray(0, 30)).toString("base64") }), "malformed"],
      ["no identity signature", ({ identity_sig_b64, ...e }) => e, "malformed"],
      ["a file that is not base64", (e) => ({ ...e, address_file_b64: "not base64!" }), "malformed"],
      ["an RRN certificate that is no certificate", (e) => ({ ...e, rrn_cert_b64: Buffer.from("RRN").toString("base64") }), "malformed"],
      ["everything after the address wrong at once: the first rule names it", (e) => ({ ...e, address_sig_b64: theirs.address_sig_b64, photo_b64: theirs.photo_b64 }), "address signature"],
    ].map(([name, change, expected, options]) => ({ name, evidence: () => change({ ...own }), expected, options }));
  };
  const chip = () => {
    const own = evidenceOf("v18");
    const answer = chipAnswer("v18", challenge);
    const withAnswer = { ...own, challenge_sig_b64: answer };
    return [
      ["a wrong chip answer (one byte changed)", { ...withAnswer, challenge_sig_b64: changed(answer, 5) }, "chip"],
      ["the chip's answer to another challenge", { ...own, challenge_sig_b64: chipAnswer("v18", chipChallenge(8)) }, "chip"],
      ["another card's chip answering", { ...own, challenge_sig_b64: chipAnswer("v18-other", challenge) }, "chip"],
      ["another card's basic key with its answer", { ...own, basic_key_b64: evidenceOf("v18-other").basic_key_b64, challenge_sig_b64: chipAnswer("v18-other", challenge) }, "chip"],
      ["the basic key changed by one byte", { ...withAnswer, basic_key_b64: changed(own.basic_key_b64, -2) }, "chip"],
      ["a challenge given but no answer", own, "chip"],
      ["a challenge given but no basic key", (({ basic_key_b64, ...e }) => ({ ...e, challenge_sig_b64: answer }))(own), "chip"],
      // CARD_DATA is not signed: a 1.7 card's does not turn the chip check off.
      ["a challenge given, no answer, and CARD_DATA of a 1.7 card", { ...own, card_data_b64: evidenceOf("v17").card_data_b64 }, "chip"],
      ["the identity file without its zero padding (the decoder ignores it, the signature does not)", { ...withAnswer, identity_file_b64: trimmed(own.identity_file_b64) }, "identity signature"],
    ].map(([name, evidence, expected]) => ({ name, evidence: () => evidence, expected, options: { challenge } }));
  };
  const table = { v17: both("v17"), v18: [...both("v18"), ...chip()] };
  for (const [card, cases] of Object.entries(table)) {
    for (const c of cases) {
      it(`${card}: ${c.name}: "${c.expected}"`, async () => {
        assert.equal(await reason(verifyEvidence(c.evidence(), { roots, ...c.options })), c.expected);
      });
    }
  }

  it("misuse is a TypeError, not a verdict on the card", async () => {
    await assert.rejects(verifyEvidence(evidenceOf("v17"), {}), TypeError);
    await assert.rejects(verifyEvidence(evidenceOf("v17"), { roots: ["not a certificate"] }), /roots\[0\] is not a certificate/);
    await assert.rejects(verifyEvidence(evidenceOf("v18"), { roots, challenge: createChallenge() }), /challenge must be the base64 of the 48 bytes/);
  });
});

// Which anchors the RRN certificate is checked against: the National
// Register's self-signed roots, never an intermediate, so that no citizen's
// own certificate passes for the Register's; and a card past its validity.
describe("verifyEvidence: the National Register's anchors and the card's validity", () => {
  const citizenCA = fixture("citizen-ca.der");
  // What a citizen can make with their own card: an identity file of their
  // choosing and the address, signed as the Register signs them but by the
  // card's authentication key (through /enc/sign), with the card's
  // authentication certificate as the RRN certificate.
  function forged(card) {
    const genuine = evidenceOf(card);
    const key = createPrivateKey(fixture(join(card, "auth-key.pem")));
    const signs = (data) => (key.asymmetricKeyType === "ec" ? sign("sha384", data, { key, dsaEncoding: "der" }) : sign("sha256", data, key));
    const identity = Buffer.from(changed(genuine.identity_file_b64, "Demo"), "base64");
    const identitySig = signs(identity);
    const address = Buffer.from(genuine.address_file_b64, "base64");
    const addressSig = signs(Buffer.concat([withoutTrailingZeros(address), identitySig]));
    return {
      ...genuine,
      identity_file_b64: identity.toString("base64"),
      identity_sig_b64: identitySig.toString("base64"),
      address_sig_b64: addressSig.toString("base64"),
      rrn_cert_b64: fixture(join(card, "auth-cert.der")).toString("base64"),
    };
  }
  // The day after the card's last day ("01.02.2034").
  const afterValidity = (card) => {
    const [d, m, y] = cardFacts(card).validity_end.split(".");
    return Date.UTC(Number(y), Number(m) - 1, Number(d) + 1);
  };
  for (const card of ["v17", "v18"]) {
    const cases = [
      ["a citizen's forgery, a Citizen CA among the anchors", () => forged(card), { nationalRegisterRoots: [...roots, citizenCA] }, "malformed"],
      ["a citizen's forgery, a Citizen CA among the anchors under their older name", () => forged(card), { roots: [...roots, citizenCA] }, "malformed"],
      ["a citizen's forgery, the root alone", () => forged(card), { nationalRegisterRoots: roots }, "untrusted rrn certificate"],
      ["genuine evidence, the Citizen CA as the only root", () => evidenceOf(card), { nationalRegisterRoots: [citizenCA] }, "malformed"],
      ["genuine evidence, the Citizen CA beside the root", () => evidenceOf(card), { nationalRegisterRoots: [fixture("root.der"), citizenCA] }, "malformed"],
      ["a card whose validity has ended", () => evidenceOf(card), { nationalRegisterRoots: roots, now: afterValidity(card) }, "expired card"],
      ["a card whose validity has ended, acceptExpired", () => evidenceOf(card), { nationalRegisterRoots: roots, now: afterValidity(card), acceptExpired: true }, "verified"],
      ["on the card's last day", () => evidenceOf(card), { nationalRegisterRoots: roots, now: afterValidity(card) - DAY_MS }, "verified"],
    ];
    for (const [name, evidence, options, expected] of cases) {
      it(`${card}: ${name}: "${expected}"`, async () => {
        assert.equal(await reason(verifyEvidence(evidence(), options)), expected);
      });
    }
  }

  it("genuine evidence of every committed card verifies under nationalRegisterRoots", async () => {
    const cards = readdirSync(fixtures).filter((name) => existsSync(join(fixtures, name, "DATA_FILE")));
    assert.ok(cards.length >= 5, cards.join(", "));
    for (const card of cards) {
      const checked = await verifyEvidence(evidenceOf(card), { nationalRegisterRoots: [fixture("root.der")] });
      assert.equal(checked.identity.national_number, cardFacts(card).national_number, card);
    }
  });

  it("misuse is a TypeError", async () => {
    await assert.rejects(verifyEvidence(evidenceOf("v17"), { nationalRegisterRoots: roots, roots }), /nationalRegisterRoots or its older name roots, not both/);
    await assert.rejects(verifyEvidence(evidenceOf("v17"), { nationalRegisterRoots: roots, acceptExpired: "yes" }), /acceptExpired must be a boolean/);
  });
});

function trimmed(b64) {
  const bytes = Buffer.from(b64, "base64");
  let end = bytes.length;
  while (end > 0 && bytes[end - 1] === 0) end--;
  assert.ok(end < bytes.length, "the file was padded");
  return bytes.subarray(0, end).toString("base64");
}

describe("the card files' decoder, where the helper's rules have traps", () => {
  it("TLV: padding ends the data, a zero tag followed by data is a record, errors as the helper names them", () => {
    const parse = (hex) => parseSimplifiedTLV(Buffer.from(hex, "hex")).map(({ tag, value }) => [tag, Buffer.from(value).toString("hex")]);
    assert.deepEqual(parse("0101410000"), [[1, "41"]]);
    assert.deepEqual(parse("000141"), [[0, "41"]]);
    assert.deepEqual(parse("0700"), [[7, ""]]);
    assert.equal(parse(`01ff00${"ab".repeat(255)}`)[0][1].length, 510);
    for (const [hex, message] of [["01014105", "truncated TLV"], ["01ff", "invalid length encoding"], ["010341", "length exceeds data"]]) {
      assert.throws(() => parse(hex), { message });
    }
  });

  it("birth dates: normalised where recognised, otherwise unchanged and untrimmed", () => {
    const cases = [
      ["01.01.2000", "2000-01-01"], ["1 JAN 2006", "2006-01-01"], ["05 m\u00e4r 2020", "2020-03-05"], ["5 MAAR 2020", "2020-03-05"],
      ["31 FEB 2000", "2000-02-31"], ["  01 JAN 2006 ", "2006-01-01"], ["14.05.1987.", "1987-05-14"], ["14\u00a0MEI\u30001987", "1987-05-14"],
      ["  01 XYZ 2006 ", "  01 XYZ 2006 "], ["2006-01-01", "2006-01-01"], ["01 JAN 06", "01 JAN 06"], ["00 JAN 2006", "00 JAN 2006"],
      ["32 JAN 2006", "32 JAN 2006"], ["01 13 2006", "01 13 2006"], ["01 JANV 2006", "01 JANV 2006"], ["01 JAN 2006 X", "01 JAN 2006 X"], ["   ", "   "],
    ];
    for (const [raw, expected] of cases) assert.equal(normalizeBirthDate(raw), expected, JSON.stringify(raw));
  });

  it("text that is not UTF-8: each byte that starts no valid sequence is one U+FFFD, as the helper writes it", () => {
    const text = (hex) => cardText(Buffer.from(hex, "hex"));
    assert.equal(text("44c3a96d6f"), "D\u00e9mo");
    assert.equal(text("41e0a042"), "A\ufffd\ufffdB"); // a truncated sequence: two bytes, two replacements
    assert.equal(text("c0af"), "\ufffd\ufffd"); // overlong
    assert.equal(text("eda080"), "\ufffd\ufffd\ufffd"); // a surrogate
    assert.equal(text("f09f9880"), "\u{1f600}");
  });
});

describe("verifyAuthentication", () => {
  const origin = "https://shop.example";
  // The card's answer to authSignFields: its authentication key over the
  // 96 bytes, hashed with SHA-384, in the helper's signature formats.
  function cardSigns(card, fields, { cert = "auth-cert.der", key = "auth-key.pem" } = {}) {
    const privateKey = createPrivateKey(fixture(join(card, key)));
    const ec = privateKey.asymmetricKeyType === "ec";
    const signature = sign("sha384", Buffer.from(fields.tbs_b64, "base64"), ec ? { key: privateKey, dsaEncoding: "der" } : privateKey);
    return {
      signature_format: ec ? "der" : "pkcs1",
      signature_b64: signature.toString("base64"),
      cert_der_b64: fixture(join(card, cert)).toString("base64"),
      key: "auth",
      mechanism: ec ? "ECDSA-SHA384" : "RSA-SHA384",
      request_nonce_b64: "AAAAAAAAAAAAAAAA",
    };
  }

  it("authSignFields: the card signs SHA-384(origin) || SHA-384(challenge), hashed with SHA-384", () => {
    const challenge = createChallenge();
    assert.equal(Buffer.from(challenge, "base64").length, 32);
    assert.notEqual(createChallenge(), challenge);
    const fields = authSignFields(challenge, origin);
    const sha384 = (b) => createHash("sha384").update(b).digest();
    assert.deepEqual(fields, {
      key: "auth",
      tbs_b64: Buffer.concat([sha384(Buffer.from(origin)), sha384(Buffer.from(challenge, "base64"))]).toString("base64"),
      digest_alg: "SHA384",
    });
  });

  for (const card of ["v17", "v18"]) {
    it(`${card}: a genuine answer gives the holder from the certificate`, async () => {
      const challenge = createChallenge();
      const reply = cardSigns(card, authSignFields(challenge, origin));
      const seen = [];
      const holder = await verifyAuthentication(
        { challenge, origin, reply },
        { roots, intermediates, checkRevocation: (cert, issuer) => (seen.push([cert.subject, issuer.subject]), false) },
      );
      assert.deepEqual({ ...holder, certificate_pem: undefined }, {
        surname: "Demo",
        given_names: "Velora Alice",
        national_number: "87051400282",
        common_name: "Velora Alice Demo (Authentication)",
        certificate_pem: undefined,
      });
      assert.match(holder.certificate_pem, /^-----BEGIN CERTIFICATE-----\n/);
      assert.equal(seen.length, 1);
      assert.match(seen[0][1], /CN=Velora Test Citizen CA/, "the issuer is the card's CA");
    });

    const refusals = [
      ["a signature over another origin", (ch) => ({ reply: cardSigns(card, authSignFields(ch, "https://evil.example")) }), "signature"],
      ["a signature over another challenge", () => ({ reply: cardSigns(card, authSignFields(createChallenge(), origin)) }), "signature"],
      ["a signature byte changed", (ch) => ((r) => ({ reply: { ...r, signature_b64: changed(r.signature_b64, 10) } }))(cardSigns(card, authSignFields(ch, origin))), "signature"],
      ["another holder's certificate", (ch) => ({ reply: { ...cardSigns(card, authSignFields(ch, origin)), cert_der_b64: fixture(`${card}-other/auth-cert.der`).toString("base64") } }), "signature"],
      ["the non-repudiation key and certificate", (ch) => ({ reply: cardSigns(card, authSignFields(ch, origin), { cert: "sign-cert.der", key: "sign-key.pem" }) }), "wrong purpose"],
      ["no intermediates to reach the root", (ch) => ({ reply: cardSigns(card, authSignFields(ch, origin)), options: { intermediates: [] } }), "untrusted certificate"],
      ["another root pinned", (ch) => ({ reply: cardSigns(card, authSignFields(ch, origin)), options: { roots: [fixture("other-root.der")] } }), "untrusted certificate"],
      ["checked after the certificate expired", (ch) => ({ reply: cardSigns(card, authSignFields(ch, origin)), options: { now: Date.parse("2034-02-02T00:00:00Z") } }), "expired certificate"],
      ["checked before the certificate was valid", (ch) => ({ reply: cardSigns(card, authSignFields(ch, origin)), options: { now: new Date("2023-01-01T00:00:00Z") } }), "expired certificate"],
      ["a revoked certificate", (ch) => ({ reply: cardSigns(card, authSignFields(ch, origin)), options: { checkRevocation: async () => true } }), "revoked"],
      ["no certificate", (ch) => ((r) => ({ reply: { ...r, cert_der_b64: undefined } }))(cardSigns(card, authSignFields(ch, origin))), "malformed"],
      ["a certificate that is no certificate", (ch) => ({ reply: { ...cardSigns(card, authSignFields(ch, origin)), cert_der_b64: "MAA=" } }), "malformed"],
    ];
    for (const [name, make, expected] of refusals) {
      it(`${card}: ${name}: "${expected}"`, async () => {
        const challenge = createChallenge();
        const { reply, options } = make(challenge);
        assert.equal(await reason(verifyAuthentication({ challenge, origin, reply }, { roots, intermediates, ...options })), expected);
      });
    }
  }
});
