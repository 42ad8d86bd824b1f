// The card's sign-in (/enc/authenticate) as a Web eID authentication token:
// the card's authentication key signed hash(origin) || hash(challenge), where
// the origin is the one the visitor's browser put on the request. A server
// checks it against its own origin and the challenge it issued, so that a
// token another site obtained, or one for an older challenge, signs nobody in.
//
//   const challenge = createChallenge();                // kept by the server, used once
//   ... the page: await velora.authenticate({ challenge }) ...
//   const holder = await verifyAuthToken(token, { challenge, origin: "https://shop.example", trustedCAs });
//
// The rules, in order, follow Web eID's own validators, so that a token of
// any Web eID application verifies here and ours verifies there.
import { constants, createHash, verify } from "node:crypto";

import { VeloraVerificationError, cardCertificate, chainTo, checkAuthPurpose, holderOf, instant, pinnedCertificates, strictBase64, validity } from "./velora-trust.js";

// Each algorithm's hash and the key it needs.
const ALGORITHMS = {
  ES256: { hash: "sha256", key: "ec" },
  ES384: { hash: "sha384", key: "ec" },
  ES512: { hash: "sha512", key: "ec" },
  RS256: { hash: "sha256", key: "rsa" },
  RS384: { hash: "sha384", key: "rsa" },
  RS512: { hash: "sha512", key: "rsa" },
  PS256: { hash: "sha256", key: "rsa", pss: true },
  PS384: { hash: "sha384", key: "rsa", pss: true },
  PS512: { hash: "sha512", key: "rsa", pss: true },
};

/**
 * Verifies a Web eID authentication token for this site's origin and the
 * challenge it issued; resolves to the holder's names from the certificate.
 * See velora-server.d.ts.
 */
export async function verifyAuthToken(token, { challenge, origin, trustedCAs, now, checkRevocation, disallowedPolicies } = {}) {
  if (typeof challenge !== "string" || challenge === "") throw new TypeError("challenge must be the nonce text this server issued");
  if (typeof origin !== "string" || origin === "") throw new TypeError('origin must be the site\'s origin, e.g. "https://shop.example"');
  const anchors = pinnedCertificates(trustedCAs, "trustedCAs", { required: true });
  const at = instant(now);
  if (checkRevocation !== undefined && typeof checkRevocation !== "function") throw new TypeError("checkRevocation must be a function");
  if (disallowedPolicies !== undefined && (!Array.isArray(disallowedPolicies) || !disallowedPolicies.every((p) => typeof p === "string"))) {
    throw new TypeError('disallowedPolicies must be a list of dotted object identifiers ("1.3.6.1.4.1...")');
  }

  const malformed = (why) => new VeloraVerificationError("malformed", why);
  if (token === null || typeof token !== "object" || Array.isArray(token)) throw malformed("the token is not an object");
  for (const field of ["unverifiedCertificate", "algorithm", "signature", "format"]) {
    if (typeof token[field] !== "string" || token[field] === "") throw malformed(`${field} is missing or not a string`);
  }
  if (!token.format.startsWith("web-eid:1")) throw malformed(`format ${JSON.stringify(token.format)} is not web-eid:1`);
  const algorithm = Object.hasOwn(ALGORITHMS, token.algorithm) ? ALGORITHMS[token.algorithm] : undefined;
  if (!algorithm) throw malformed(`algorithm ${JSON.stringify(token.algorithm)} is not one of ${Object.keys(ALGORITHMS).join(", ")}`);
  const certDer = strictBase64(token.unverifiedCertificate);
  const signature = strictBase64(token.signature);
  if (!certDer || !signature) throw malformed("unverifiedCertificate or signature is not standard base64");
  const cert = cardCertificate(certDer, "malformed");

  checkAuthPurpose(cert, disallowedPolicies ?? []);
  const [notBefore, notAfter] = validity(cert.x509);
  if (!(notBefore <= at && at <= notAfter)) throw new VeloraVerificationError("expired certificate", "the certificate is not valid now");
  // Each CA given is an anchor (an intermediate such as a Citizen CA may be
  // one, as Web eID's validators allow), so the chain through the given ones
  // ends at the first: the certificate's issuer, a CA valid now.
  const validNow = (ca) => {
    const [from, until] = validity(ca);
    return ca.ca && from <= at && at <= until;
  };
  const chain = chainTo(cert.x509, anchors, [], { usable: validNow });
  if (!chain) throw new VeloraVerificationError("untrusted certificate", "not issued by any of the trusted CAs valid now");
  if (checkRevocation && (await checkRevocation(cert.x509, chain[1]))) {
    throw new VeloraVerificationError("revoked", "the certificate is revoked");
  }

  const hash = (text) => createHash(algorithm.hash).update(Buffer.from(text, "utf8")).digest();
  const signed = Buffer.concat([hash(origin), hash(challenge)]);
  if (!signatureVerifies(cert.x509.publicKey, algorithm, signed, signature)) {
    throw new VeloraVerificationError("signature", "the card did not sign this challenge for this origin");
  }

  return holderOf(cert);
}

// ECDSA raw r||s as Web eID sends it, and DER as other signers do.
function signatureVerifies(key, algorithm, data, signature) {
  if (key.asymmetricKeyType !== algorithm.key) return false;
  try {
    if (algorithm.key === "ec") {
      return ["ieee-p1363", "der"].some((dsaEncoding) => {
        try {
          return verify(algorithm.hash, data, { key, dsaEncoding }, signature);
        } catch {
          return false;
        }
      });
    }
    if (algorithm.pss) {
      return verify(algorithm.hash, data, { key, padding: constants.RSA_PKCS1_PSS_PADDING, saltLength: constants.RSA_PSS_SALTLEN_DIGEST }, signature);
    }
    return verify(algorithm.hash, data, key, signature);
  } catch {
    return false;
  }
}
