// What the evidence and authentication checks share: their error, the
// certificates a caller pins, and the questions asked of a certificate.
import { X509Certificate } from "node:crypto";

import { KEY_USAGE, OIDS, certificateDetails } from "./velora-der.js";

// The purpose a sign-in certificate must have (RFC 5280 4.2.1.12).
const CLIENT_AUTH = "1.3.6.1.5.5.7.3.2";

/**
 * The card's evidence or authentication did not pass: `reason` names the
 * first rule that failed ("malformed", "untrusted rrn certificate",
 * "identity signature", ...), `message` says more for the logs.
 */
export class VeloraVerificationError extends Error {
  constructor(reason, detail, options) {
    super(detail ? `${reason}: ${detail}` : reason, options);
    this.name = "VeloraVerificationError";
    this.reason = reason;
  }
}

/** A certificate from the card, with what node:crypto reads of it and what it does not. */
export function cardCertificate(der, reason) {
  try {
    const x509 = new X509Certificate(der);
    return { x509, ...certificateDetails(der) };
  } catch (err) {
    throw new VeloraVerificationError(reason, `not a certificate (${err.message})`, { cause: err });
  }
}

/**
 * The rules a certificate that signs someone in must keep, or
 * VeloraVerificationError "wrong purpose": key usage digitalSignature,
 * extended key usage clientAuth when it has that extension (a TLS server's
 * certificate has serverAuth only), and none of `disallowedPolicies`.
 */
export function checkAuthPurpose(cert, disallowedPolicies = []) {
  const wrong = (why) => new VeloraVerificationError("wrong purpose", why);
  if (!cert.keyUsage?.has(KEY_USAGE.digitalSignature)) throw wrong("not a certificate for authentication (digital signature)");
  if (cert.extKeyUsage && !cert.extKeyUsage.includes(CLIENT_AUTH)) throw wrong("its extended key usage has no clientAuth");
  const banned = (cert.policies ?? []).find((p) => disallowedPolicies.includes(p));
  if (banned) throw wrong(`it has the disallowed policy ${banned}`);
}

/** Whom a sign-in certificate names: its subject's names, and the certificate as PEM. */
export function holderOf(cert) {
  const name = (oid) => cert.subject.get(oid) ?? "";
  return {
    surname: name(OIDS.surname),
    given_names: name(OIDS.givenName),
    national_number: name(OIDS.serialNumber),
    common_name: name(OIDS.commonName),
    certificate_pem: cert.x509.toString(),
  };
}

// Parsed pins, kept per list: a server passes the same list to every call.
const parsedLists = new WeakMap();

/**
 * The caller's certificates (PEM texts or DER bytes) as X509Certificate;
 * TypeError when `list` is not a list of certificates. `name` is the option's.
 */
export function pinnedCertificates(list, name, { required }) {
  if (list === undefined && !required) return [];
  if (!Array.isArray(list) || (required && list.length === 0)) {
    throw new TypeError(`${name} must be a non-empty array of certificates (PEM texts or DER bytes)`);
  }
  const cached = parsedLists.get(list);
  if (cached && cached.items.length === list.length && cached.items.every((item, i) => item === list[i])) return cached.parsed;
  const parsed = list.map((item, i) => {
    if (item instanceof X509Certificate) return item;
    if (typeof item !== "string" && !(item instanceof Uint8Array)) {
      throw new TypeError(`${name}[${i}] must be a PEM text or DER bytes`);
    }
    try {
      return new X509Certificate(item);
    } catch (err) {
      throw new TypeError(`${name}[${i}] is not a certificate: ${err.message}`);
    }
  });
  parsedLists.set(list, { items: [...list], parsed });
  return parsed;
}

/** Whether `issuer` issued `cert`: its name is the cert's issuer and its key signed it. */
export function issuedBy(cert, issuer) {
  try {
    return cert.checkIssued(issuer) && cert.verify(issuer.publicKey);
  } catch {
    return false;
  }
}

/**
 * The chain from `cert` up to one of `anchors` through the CA certificates
 * of `intermediates`: [cert, ..., anchor], of at most `maxLength` before the
 * anchor; null when there is none. Every issuer of the right name and key is
 * tried, not only the first found: a CA certified again (the same name and
 * key, a later validity) appears more than once. `usable(ca)` may refuse a
 * link, one not valid now say.
 */
export function chainTo(cert, anchors, intermediates, { usable = () => true, maxLength = 4 } = {}) {
  const walk = (chain) => {
    if (chain.length > maxLength) return null;
    const current = chain.at(-1);
    const anchor = anchors.find((a) => usable(a) && issuedBy(current, a));
    if (anchor) return [...chain, anchor];
    for (const ca of intermediates) {
      if (!ca.ca || chain.includes(ca) || !usable(ca) || !issuedBy(current, ca)) continue;
      const found = walk([...chain, ca]);
      if (found) return found;
    }
    return null;
  };
  return walk([cert]);
}

/** The certificate's validity as [notBefore, notAfter] in milliseconds. */
export function validity(cert) {
  return [Date.parse(cert.validFrom), Date.parse(cert.validTo)];
}

/** A time option (Date, milliseconds, or the present when undefined) in milliseconds; TypeError otherwise. */
export function instant(now, name = "now") {
  if (now === undefined) return Date.now();
  const ms = now instanceof Date ? now.getTime() : now;
  if (typeof ms !== "number" || !Number.isFinite(ms)) throw new TypeError(`${name} must be a Date or milliseconds since the epoch`);
  return ms;
}

/** Standard base64 with padding, as the helper writes it, or null. */
export function strictBase64(text) {
  if (typeof text !== "string" || text.length % 4 !== 0 || !/^[A-Za-z0-9+/]*={0,2}$/.test(text)) return null;
  return Buffer.from(text, "base64");
}
