// Authentication with the card: the server makes a challenge, the card's
// authentication key signs it bound to the site's origin, and the server
// checks the signature and the certificate's chain to its pinned roots.
//
//   const challenge = createChallenge();                  // kept by the server, used once
//   const envelope = await sealRequest(key, "/enc/sign", authSignFields(challenge, origin));
//   ... the page carries it to the helper and the reply back ...
//   const holder = await verifyAuthentication({ challenge, origin, reply }, { roots, intermediates });
import { createHash, randomBytes, verify } from "node:crypto";

import { VeloraVerificationError, cardCertificate, chainTo, checkAuthPurpose, holderOf, instant, pinnedCertificates, strictBase64, validity } from "./velora-trust.js";

const CHALLENGE_BYTES = 32;

/** 32 random bytes in base64: a challenge for one authentication. */
export function createChallenge() {
  return randomBytes(CHALLENGE_BYTES).toString("base64");
}

/**
 * The fields for sealRequest("/enc/sign", ...) that have the card's
 * authentication key sign SHA-384(origin) || SHA-384(challenge), hashed once
 * more with SHA-384 by the helper: one form for RSA and P-384 keys alike.
 */
export function authSignFields(challengeB64, origin) {
  return { key: "auth", tbs_b64: signedText(challengeB64, origin).toString("base64"), digest_alg: "SHA384" };
}

// What the card signs: the origin binds the signature to this site, so that
// a signature one site obtained cannot sign another in.
function signedText(challengeB64, origin) {
  const challenge = strictBase64(challengeB64);
  if (!challenge || challenge.length === 0) throw new TypeError("challenge must be the base64 text createChallenge gave");
  if (typeof origin !== "string" || origin === "") throw new TypeError('origin must be the site\'s origin, e.g. "https://shop.example"');
  const sha384 = (bytes) => createHash("sha384").update(bytes).digest();
  return Buffer.concat([sha384(Buffer.from(origin, "utf8")), sha384(challenge)]);
}

/**
 * Verifies the card's signature of the challenge for the origin and the
 * certificate it came with; resolves to the holder's names from the
 * certificate. See velora-server.d.ts.
 */
export async function verifyAuthentication({ challenge, origin, reply } = {}, { roots, intermediates, now, checkRevocation } = {}) {
  const tbs = signedText(challenge, origin);
  const pinned = pinnedCertificates(roots, "roots", { required: true });
  const cas = pinnedCertificates(intermediates, "intermediates", { required: false });
  const at = instant(now);
  if (checkRevocation !== undefined && typeof checkRevocation !== "function") throw new TypeError("checkRevocation must be a function");

  if (reply === null || typeof reply !== "object") throw new VeloraVerificationError("malformed", "the reply is not an object");
  const signature = strictBase64(reply.signature_b64);
  const certDer = strictBase64(reply.cert_der_b64);
  if (!signature || !certDer) throw new VeloraVerificationError("malformed", "signature_b64 or cert_der_b64 missing or not base64");
  const cert = cardCertificate(certDer, "malformed");

  checkAuthPurpose(cert);
  const chain = chainTo(cert.x509, pinned, cas);
  if (!chain) throw new VeloraVerificationError("untrusted certificate", "does not chain to any of the pinned roots");
  for (const link of chain.slice(0, -1)) {
    const [notBefore, notAfter] = validity(link);
    if (!(notBefore <= at && at <= notAfter)) {
      throw new VeloraVerificationError("expired certificate", `${link.subject.replaceAll("\n", ", ")} is not valid now`);
    }
  }

  const key = cert.x509.publicKey;
  let good = false;
  try {
    good = verify("sha384", tbs, key.asymmetricKeyType === "ec" ? { key, dsaEncoding: reply.signature_format === "der" ? "der" : "ieee-p1363" } : key, signature);
  } catch {
    good = false;
  }
  if (!good) throw new VeloraVerificationError("signature", "the card did not sign this challenge for this origin");

  if (checkRevocation && (await checkRevocation(cert.x509, chain[1]))) {
    throw new VeloraVerificationError("revoked", "the certificate is revoked");
  }

  return holderOf(cert);
}
