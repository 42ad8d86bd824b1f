// Checks the card's evidence (the reply of /enc/read/evidence) the way the
// card content documents state it, rule by rule, and decodes the identity and
// address from the files the National Register signed. The key shared with
// the helper sits on the user's machine, so only what the card signed is
// trusted here: nothing the helper decoded is used.
import { createHash, createPublicKey, verify } from "node:crypto";

import { p384 } from "@noble/curves/nist.js";

import { CardFileError, addressRecord, cardText, identityRecord, parseSimplifiedTLV, tagTable, withoutTrailingZeros } from "./velora-card-files.js";
import { KEY_USAGE, derPrefix } from "./velora-der.js";
import { VeloraVerificationError, cardCertificate, instant, issuedBy, pinnedCertificates, strictBase64, validity } from "./velora-trust.js";

const TAG_VALIDITY_BEGIN = 0x03;
const TAG_VALIDITY_END = 0x04;
const TAG_PHOTO_HASH = 0x11;
const TAG_BASIC_KEY_HASH = 0x1a;

// The photo hash's length names its hash: SHA-1 on applet 1.7 cards, SHA-256
// on some re-issued ones, SHA-384 on applet 1.8.
const HASH_BY_LENGTH = new Map([
  [20, "sha1"],
  [32, "sha256"],
  [48, "sha384"],
]);

const CHIP_CHALLENGE_BYTES = 48;
const DAY_MS = 86_400_000;

const REQUIRED = ["identity_file_b64", "identity_sig_b64", "address_file_b64", "address_sig_b64", "rrn_cert_b64"];
const OPTIONAL = ["photo_b64", "card_data_b64", "basic_key_b64", "challenge_sig_b64"];

/**
 * Verifies the evidence and resolves to `{ identity, address, photo_b64?,
 * applet, chip }`, or rejects with VeloraVerificationError naming the first
 * rule that failed. See velora-server.d.ts.
 */
export async function verifyEvidence(evidence, { nationalRegisterRoots, roots, now, challenge, acceptExpired = false } = {}) {
  if (nationalRegisterRoots !== undefined && roots !== undefined) {
    throw new TypeError("give nationalRegisterRoots or its older name roots, not both");
  }
  const name = nationalRegisterRoots !== undefined ? "nationalRegisterRoots" : "roots";
  const pinned = pinnedCertificates(nationalRegisterRoots ?? roots, name, { required: true });
  const at = instant(now);
  if (typeof acceptExpired !== "boolean") throw new TypeError("acceptExpired must be a boolean");
  // The National Register's certificate is checked against the Belgian roots
  // alone, never through an intermediate: a Citizen CA given here would let
  // any citizen's own certificate pass for the Register's.
  for (const root of pinned) {
    if (!root.ca || !issuedBy(root, root)) {
      throw new VeloraVerificationError("malformed", `${name}: ${root.subject.replaceAll("\n", ", ")} is not a self-signed root`);
    }
  }
  const challengeBytes = challenge === undefined ? undefined : chipChallenge(challenge);

  const files = evidenceFiles(evidence);
  const rrn = cardCertificate(files.rrn_cert_b64, "malformed");
  const identityTags = tagTable(records(files.identity_file_b64, "identity file"));
  const addressTags = tagTable(records(files.address_file_b64, "address file"));
  const cardValidity = cardValidityOf(identityTags);
  const photoHash = identityTags.get(TAG_PHOTO_HASH);
  const photoHashAlgorithm = HASH_BY_LENGTH.get(photoHash?.length);
  if (!photoHashAlgorithm) throw new VeloraVerificationError("malformed", "the identity file has no photo hash of 20, 32 or 48 bytes");
  const basicKeyHash = identityTags.get(TAG_BASIC_KEY_HASH);
  if (basicKeyHash && basicKeyHash.length !== 48) throw new VeloraVerificationError("malformed", "the basic key hash is not 48 bytes");

  checkRrnCertificate(rrn, pinned, cardValidity, at);
  if (!acceptExpired && cardValidity[1] < at) {
    throw new VeloraVerificationError("expired card", "the card's validity has ended (acceptExpired: true takes it all the same)");
  }

  // The identity signature covers the identity file as read, its padding
  // included.
  if (!signedBy(rrn.x509.publicKey, files.identity_file_b64, files.identity_sig_b64, photoHashAlgorithm)) {
    throw new VeloraVerificationError("identity signature", "the National Register did not sign this identity file");
  }
  // The address signature covers the address file without its trailing zero
  // bytes, followed by the identity signature file as read: it ties the
  // address to this identity.
  const addressSigned = Buffer.concat([withoutTrailingZeros(files.address_file_b64), files.identity_sig_b64]);
  if (!signedBy(rrn.x509.publicKey, addressSigned, files.address_sig_b64, photoHashAlgorithm)) {
    throw new VeloraVerificationError("address signature", "the National Register did not sign this address for this identity");
  }
  // The photo is covered by its hash in the signed identity file.
  if (files.photo_b64 && !createHash(photoHashAlgorithm).update(files.photo_b64).digest().equals(photoHash)) {
    throw new VeloraVerificationError("photo hash", "the photo is not the one the identity file names");
  }

  // Whether the card has a chip key is the signed identity file's to say
  // (its basic key hash), never the unsigned CARD_DATA's.
  const chip = basicKeyHash ? checkChip(files, basicKeyHash, challengeBytes) : "not supported";

  const result = {
    identity: identityRecord(identityTags),
    address: addressRecord(addressTags),
  };
  if (files.photo_b64) result.photo_b64 = evidence.photo_b64;
  result.applet = basicKeyHash ? "1.8" : "1.7";
  result.chip = chip;
  return result;
}

// The evidence's files as bytes: the required ones present, every one given
// in standard base64. Keys it does not know (request_nonce_b64) are left be.
function evidenceFiles(evidence) {
  if (evidence === null || typeof evidence !== "object" || Array.isArray(evidence)) {
    throw new VeloraVerificationError("malformed", "the evidence is not an object");
  }
  const files = {};
  for (const key of [...REQUIRED, ...OPTIONAL]) {
    const value = evidence[key];
    if (value === undefined && !REQUIRED.includes(key)) continue;
    const bytes = strictBase64(value);
    if (!bytes) throw new VeloraVerificationError("malformed", `${key} ${value === undefined ? "is missing" : "is not base64"}`);
    files[key] = bytes;
  }
  return files;
}

function records(bytes, what) {
  try {
    return parseSimplifiedTLV(bytes);
  } catch (err) {
    if (err instanceof CardFileError) throw new VeloraVerificationError("malformed", `${what}: ${err.message}`);
    throw err;
  }
}

// The card's validity, tags 3 and 4 as "dd.mm.yyyy", from the start of the
// first day to the end of the last, in milliseconds (UTC).
function cardValidityOf(tags) {
  const day = (tag, name) => {
    const text = tags.get(tag) && cardText(tags.get(tag));
    const m = text && /^(\d{2})\.(\d{2})\.(\d{4})$/.exec(text);
    const [d, mo, y] = m ? [Number(m[1]), Number(m[2]), Number(m[3])] : [];
    const ms = m ? Date.UTC(y, mo - 1, d) : NaN;
    if (!m || new Date(ms).getUTCDate() !== d || new Date(ms).getUTCMonth() !== mo - 1) {
      throw new VeloraVerificationError("malformed", `the card's ${name} date is not dd.mm.yyyy`);
    }
    return ms;
  };
  return [day(TAG_VALIDITY_BEGIN, "validity begin"), day(TAG_VALIDITY_END, "validity end") + DAY_MS - 1];
}

// The RRN certificate: issued by one of the pinned roots, for signing and
// not a CA, and valid at some time while the card was: a real one may expire
// while cards it signed are still valid. The card's time is counted up to
// now, as it cannot have been signed later; its dates are Belgian days, so
// they may begin up to a day before midnight UTC.
function checkRrnCertificate(rrn, roots, [cardBegin, cardEnd], now) {
  const untrusted = (why) => new VeloraVerificationError("untrusted rrn certificate", why);
  if (!roots.some((root) => issuedBy(rrn.x509, root))) throw untrusted("not issued by any of the pinned roots");
  if (rrn.x509.ca) throw untrusted("a CA certificate");
  const usage = rrn.keyUsage;
  if (!usage || !(usage.has(KEY_USAGE.digitalSignature) || usage.has(KEY_USAGE.nonRepudiation)) || usage.has(KEY_USAGE.keyCertSign)) {
    throw untrusted("not a certificate for signing");
  }
  const [from, until] = [cardBegin - DAY_MS, Math.min(cardEnd, now)];
  if (from > until) throw untrusted("the card's validity begins after now");
  const [notBefore, notAfter] = validity(rrn.x509);
  if (!(notBefore <= until && notAfter >= from)) {
    throw untrusted("not valid at any time within the card's validity");
  }
}

/**
 * Whether `signature` over `data` verifies under the RRN key. RSA signatures
 * are PKCS#1 v1.5, and the hash is the one the signature's DigestInfo names,
 * not always the one the photo hash suggests (a re-signed 1.7 card has a SHA-1
 * photo hash and SHA-256 signatures): the candidates are tried, the likely
 * one first. ECDSA signatures are P-384 with SHA-384, in DER, zero-padded in
 * their file: the DER header gives their length.
 */
function signedBy(publicKey, data, signature, likelyHash) {
  try {
    if (publicKey.asymmetricKeyType === "rsa") {
      const hashes = new Set([likelyHash, "sha256", "sha384", "sha512", "sha1"]);
      for (const hash of hashes) if (verify(hash, data, publicKey, signature)) return true;
      return false;
    }
    if (publicKey.asymmetricKeyType === "ec") {
      return verify("sha384", data, { key: publicKey, dsaEncoding: "der" }, derPrefix(signature));
    }
  } catch {
    // A signature that cannot even be read verifies nothing.
  }
  return false;
}

// The chip of an applet 1.8 card: its basic key is the one the identity file
// names by hash, and it signed the server's challenge as it is (raw r||s).
function checkChip(files, basicKeyHash, challenge) {
  if (challenge === undefined) return "not asked";
  const fail = (why) => new VeloraVerificationError("chip", why);
  const basicKey = files.basic_key_b64;
  if (!basicKey) throw fail("a challenge was sent but the evidence has no basic key");
  if (!createHash("sha384").update(basicKey).digest().equals(basicKeyHash)) throw fail("the basic key is not the one the identity file names");
  const answer = files.challenge_sig_b64;
  if (!answer) throw fail("a challenge was sent but the chip did not answer it");
  let point;
  try {
    const jwk = createPublicKey({ key: Buffer.from(derPrefix(basicKey)), format: "der", type: "spki" }).export({ format: "jwk" });
    if (jwk.crv !== "P-384") throw new Error(`curve ${jwk.crv}`);
    point = Buffer.concat([Buffer.of(4), Buffer.from(jwk.x, "base64url"), Buffer.from(jwk.y, "base64url")]);
  } catch (err) {
    throw new VeloraVerificationError("chip", `the basic key is not a P-384 key (${err.message})`, { cause: err });
  }
  // node:crypto cannot verify ECDSA over a given value without hashing it
  // first; the card signs the 48 bytes as they are.
  let ok = false;
  try {
    ok = answer.length === 96 && p384.verify(answer, challenge, point, { prehash: false, lowS: false, format: "compact" });
  } catch {
    ok = false;
  }
  if (!ok) throw fail("the chip's answer does not verify under its basic key");
  return "verified";
}

function chipChallenge(text) {
  const bytes = strictBase64(text);
  if (!bytes || bytes.length !== CHIP_CHALLENGE_BYTES) {
    throw new TypeError(`challenge must be the base64 of the ${CHIP_CHALLENGE_BYTES} bytes sent as challenge_b64`);
  }
  return bytes;
}
