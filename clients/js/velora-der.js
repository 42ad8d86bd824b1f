// Just enough DER to read what node:crypto's X509Certificate does not give:
// the key usage bits, the subject's name attributes, and the length of a DER
// value stored zero-padded in a card file.

/** Bytes that are not the DER they should be. */
export class DerError extends Error {
  constructor(message) {
    super(message);
    this.name = "DerError";
  }
}

/**
 * The element at `offset`: its tag, where its content starts and where it
 * ends. Definite lengths only, as DER has them.
 *
 * @param {Uint8Array} bytes
 * @param {number} [offset]
 * @param {number} [limit] the end of the enclosing element
 */
export function derElement(bytes, offset = 0, limit = bytes.length) {
  if (limit - offset < 2) throw new DerError("truncated DER");
  const tag = bytes[offset];
  if ((tag & 0x1f) === 0x1f) throw new DerError("multi-byte DER tags are not read");
  let length = bytes[offset + 1];
  let contentStart = offset + 2;
  if (length & 0x80) {
    const n = length & 0x7f;
    if (n === 0 || n > 4 || limit - contentStart < n) throw new DerError("bad DER length");
    length = 0;
    for (let k = 0; k < n; k++) length = length * 256 + bytes[contentStart + k];
    contentStart += n;
  }
  const end = contentStart + length;
  if (end > limit) throw new DerError("DER length exceeds data");
  return { tag, contentStart, end };
}

/** The elements inside a constructed element, in order. */
export function derChildren(bytes, parent) {
  const out = [];
  for (let at = parent.contentStart; at < parent.end; ) {
    const child = derElement(bytes, at, parent.end);
    out.push(child);
    at = child.end;
  }
  return out;
}

/**
 * The DER value at the start of `bytes` without what follows it: a card file
 * is longer than the signature or key it holds and zero-padded, and the DER
 * header gives the value's own length.
 */
export function derPrefix(bytes) {
  return bytes.subarray(0, derElement(bytes).end);
}

const SEQUENCE = 0x30;
const SET = 0x31;
const OID = 0x06;
const BIT_STRING = 0x03;
const OCTET_STRING = 0x04;
const EXTENSIONS = 0xa3;
const VERSION = 0xa0;

// Object identifiers by their encoded bytes in hexadecimal.
export const OIDS = Object.freeze({
  keyUsage: "551d0f", // 2.5.29.15
  extKeyUsage: "551d25", // 2.5.29.37
  certificatePolicies: "551d20", // 2.5.29.32
  commonName: "550403", // 2.5.4.3
  surname: "550404", // 2.5.4.4
  serialNumber: "550405", // 2.5.4.5
  givenName: "55042a", // 2.5.4.42
});

/** The key usage bits as named in RFC 5280 section 4.2.1.3. */
export const KEY_USAGE = Object.freeze({
  digitalSignature: 0,
  nonRepudiation: 1,
  keyCertSign: 5,
});

/**
 * What a certificate says beyond node:crypto's reach: `keyUsage`, the set of
 * key usage bit numbers (null when the certificate has no key usage),
 * `extKeyUsage` and `policies`, the purposes and policies it names as dotted
 * object identifiers (null without the extension), and `subject`, the
 * subject's attributes by object identifier (hex of its encoding) as text.
 * Throws DerError for anything that is not a certificate.
 *
 * @param {Uint8Array} der
 * @returns {{ keyUsage: Set<number> | null, extKeyUsage: string[] | null, policies: string[] | null, subject: Map<string, string> }}
 */
export function certificateDetails(der) {
  const cert = expect(der, derElement(der), SEQUENCE);
  const [tbsElement] = derChildren(der, cert);
  const tbs = derChildren(der, expect(der, tbsElement, SEQUENCE));
  // version [0] (optional), serial, signature, issuer, validity, subject, key, ...
  const first = tbs[0]?.tag === VERSION ? 1 : 0;
  const subjectElement = tbs[first + 4];
  if (!subjectElement) throw new DerError("certificate without a subject");
  const subject = new Map();
  for (const rdn of derChildren(der, expect(der, subjectElement, SEQUENCE))) {
    for (const attribute of derChildren(der, expect(der, rdn, SET))) {
      const [type, value] = derChildren(der, expect(der, attribute, SEQUENCE));
      if (!type || !value) throw new DerError("bad name attribute");
      subject.set(hexOf(der, expect(der, type, OID)), directoryString(der, value));
    }
  }
  let keyUsage = null;
  let extKeyUsage = null;
  let policies = null;
  const extensions = tbs.slice(first + 6).find((e) => e.tag === EXTENSIONS);
  if (extensions) {
    const [list] = derChildren(der, extensions);
    for (const extension of derChildren(der, expect(der, list, SEQUENCE))) {
      const parts = derChildren(der, expect(der, extension, SEQUENCE));
      const id = hexOf(der, expect(der, parts[0], OID));
      const wrapped = expect(der, parts.at(-1), OCTET_STRING);
      const value = derElement(der, wrapped.contentStart, wrapped.end);
      if (id === OIDS.keyUsage) keyUsage = bitNumbers(der, expect(der, value, BIT_STRING));
      // ExtKeyUsageSyntax ::= SEQUENCE OF KeyPurposeId (an OID each)
      if (id === OIDS.extKeyUsage) extKeyUsage = derChildren(der, expect(der, value, SEQUENCE)).map((p) => dotted(der, expect(der, p, OID)));
      // certificatePolicies ::= SEQUENCE OF PolicyInformation { policyIdentifier, qualifiers? }
      if (id === OIDS.certificatePolicies) {
        policies = derChildren(der, expect(der, value, SEQUENCE)).map((info) => dotted(der, expect(der, derChildren(der, expect(der, info, SEQUENCE))[0], OID)));
      }
    }
  }
  return { keyUsage, extKeyUsage, policies, subject };
}

// An OBJECT IDENTIFIER's content as "1.3.6.1.5.5.7.3.2".
function dotted(der, el) {
  const arcs = [];
  let value = 0n;
  for (let at = el.contentStart; at < el.end; at++) {
    value = (value << 7n) | BigInt(der[at] & 0x7f);
    if ((der[at] & 0x80) === 0) {
      arcs.push(value);
      value = 0n;
    }
  }
  if (arcs.length === 0 || value !== 0n) throw new DerError("bad object identifier");
  const first = arcs[0] < 80n ? arcs[0] / 40n : 2n;
  return [first, arcs[0] - first * 40n, ...arcs.slice(1)].join(".");
}

function bitNumbers(der, bitString) {
  const bits = new Set();
  for (let at = bitString.contentStart + 1, n = 0; at < bitString.end; at++, n += 8) {
    for (let k = 0; k < 8; k++) if (der[at] & (0x80 >> k)) bits.add(n + k);
  }
  return bits;
}

// DirectoryString and its older kin, as text.
function directoryString(der, el) {
  const content = Buffer.from(der.buffer, der.byteOffset + el.contentStart, el.end - el.contentStart);
  switch (el.tag) {
    case 0x0c: // UTF8String
      return new TextDecoder().decode(content);
    case 0x13: // PrintableString
    case 0x16: // IA5String
    case 0x14: // TeletexString, read as Latin-1 as most software does
      return content.toString("latin1");
    case 0x1e: // BMPString: UTF-16, big-endian
      if (content.length % 2 !== 0) throw new DerError("BMPString of an odd length");
      return Buffer.from(content).swap16().toString("utf16le");
    default:
      throw new DerError(`name attribute of DER type ${el.tag}`);
  }
}

function expect(der, el, tag) {
  if (!el || el.tag !== tag) throw new DerError(`expected DER tag ${tag}, found ${el?.tag}`);
  return el;
}

function hexOf(der, el) {
  return Buffer.from(der.buffer, der.byteOffset + el.contentStart, el.end - el.contentStart).toString("hex");
}
