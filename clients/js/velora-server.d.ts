// Types of the Velora Helper's server-side sealing (velora-server.js).
/// <reference types="node" />

import type { X509Certificate } from "node:crypto";

import type { Address, Envelope, EvidenceFields, Identity, SignFields } from "./velora-client.js";

export { VeloraProtocolError } from "./velora-client.js";
export type { Address, CardPath, Envelope, EvidenceFields, EvidenceReply, Identity, ReadPath, SignFields } from "./velora-client.js";

export interface SealOptions {
  /** The clock "iat" is taken from, in milliseconds since the epoch; default Date.now. */
  now?: () => number;
}

/**
 * The op a request for `path` is sealed with: the read route's own op, or on
 * "/enc/sign" `fields.key`. Throws TypeError for an unknown path or sign key.
 */
export declare function routeOp(path: string, fields?: Partial<SignFields> | Record<string, unknown>): string;

/**
 * Seals a request for `path` under the shared key: op from the path, iat now.
 * Rejects with TypeError for an unknown path, a bad sign key, a field the
 * route does not take, or a key that is not 32 bytes of base64.
 */
export declare function sealRequest(
  keyB64: string,
  path: string,
  fields?: SignFields | EvidenceFields | Record<string, unknown>,
  options?: SealOptions,
): Promise<Envelope>;

/**
 * Opens the helper's reply for `path` and `op`. Rejects with
 * VeloraProtocolError when it does not open or holds no JSON object, with
 * TypeError for an unknown path, an op not the path's, or a bad key.
 *
 * With `request`, the envelope that was sent, the reply must echo its nonce
 * in "request_nonce_b64" (the helper always does), or it is refused with
 * VeloraProtocolError "reply does not answer this request": otherwise an
 * older reply of the same route would pass for the answer. The field stays in
 * the returned reply.
 */
export declare function openReply(
  keyB64: string,
  path: string,
  op: string,
  envelope: unknown,
  request?: Envelope,
  /** `origin`: the site's own origin(s); a reply another page asked for is refused. */
  options?: { origin?: string | string[] },
): Promise<Record<string, unknown>>;

/** A certificate the caller pins: PEM text or DER bytes. */
export type PinnedCertificate = string | Uint8Array;

/** Why the card's evidence or authentication was refused: the first rule that failed. */
export type VerificationReason =
  | "malformed"
  | "untrusted rrn certificate"
  | "identity signature"
  | "address signature"
  | "photo hash"
  | "chip"
  | "expired card"
  | "untrusted certificate"
  | "wrong purpose"
  | "expired certificate"
  | "signature"
  | "revoked";

/** The card's evidence or authentication did not pass; `message` begins with the reason and says more. */
export declare class VeloraVerificationError extends Error {
  name: "VeloraVerificationError";
  reason: VerificationReason;
}

export interface VerifyEvidenceOptions {
  /** Verify a card whose validity has ended (otherwise "expired card"). */
  acceptExpired?: boolean;
  /** The time the card's validity is counted up to; default now. */
  now?: Date | number;
  /** The base64 text sent as challenge_b64 (48 bytes), when one was sent. */
  challenge?: string;
}

export interface VerifiedEvidence {
  /** Decoded from the signed identity file, as the helper's /enc/read/identity gives it. */
  identity: Identity;
  /** Decoded from the signed address file, as /enc/read/address gives it. */
  address: Address;
  /** The photo, checked against the identity file's hash; absent when it was not read. */
  photo_b64?: string;
  /** "1.8" when the signed identity file names a chip key (tag 0x1A). */
  applet: "1.7" | "1.8";
  /**
   * "verified": the chip answered the challenge with the key the identity
   * file names; "not asked": a 1.8 card and no challenge; "not supported": a
   * 1.7 card.
   */
  chip: "verified" | "not asked" | "not supported";
}

/** The National Register's self-signed roots the RRN certificate must be issued by directly (roots: the older name). */
export type NationalRegisterRoots =
  | { nationalRegisterRoots: PinnedCertificate[]; roots?: never }
  | { roots: PinnedCertificate[]; nationalRegisterRoots?: never };

/**
 * Checks what the card signed: the RRN certificate (issued directly by one
 * of the National Register's roots, each of which must be self-signed, no CA
 * itself, for signing, valid at some time within the card's validity), the
 * card's validity at `now` unless `acceptExpired`, the identity and address
 * signatures, the photo's hash, and with `challenge` the chip's answer.
 * Rejects with VeloraVerificationError, `reason` the first of "malformed"
 * (an intermediate given as a root too), "untrusted rrn certificate",
 * "expired card", "identity signature", "address signature", "photo hash",
 * "chip" that fails; with TypeError for bad options. Keys of `evidence` it
 * does not use (request_nonce_b64) are no error.
 */
export declare function verifyEvidence(evidence: unknown, options: VerifyEvidenceOptions & NationalRegisterRoots): Promise<VerifiedEvidence>;

/** 32 random bytes in base64: one authentication's challenge. Keep it on the server and use it once. */
export declare function createChallenge(): string;

/**
 * The fields for sealRequest("/enc/sign", ...): the card's authentication key
 * signs SHA-384(origin as UTF-8) || SHA-384(challenge bytes), with digest_alg
 * "SHA384". Throws TypeError for a challenge that is not base64 or an empty origin.
 */
export declare function authSignFields(challengeB64: string, origin: string): SignFields & { key: "auth"; tbs_b64: string; digest_alg: "SHA384" };

export interface AuthenticationAnswer {
  /** The challenge from createChallenge, as sent. */
  challenge: string;
  /** The site's origin the fields were made for, e.g. "https://shop.example". */
  origin: string;
  /** The opened /enc/sign reply. */
  reply: unknown;
}

export interface VerifyAuthenticationOptions {
  /** The roots the card's certificate must chain to. */
  roots: PinnedCertificate[];
  /** CA certificates between them, e.g. the card's CA certificate from /enc/read/certs. */
  intermediates?: PinnedCertificate[];
  /** When the certificates must be valid; default now. */
  now?: Date | number;
  /**
   * The server's OCSP or CRL check of the card's certificate: true when it is
   * revoked. Called last, once everything else has passed; what it throws
   * rejects the verification as it is.
   */
  checkRevocation?: (cert: X509Certificate, issuer: X509Certificate) => boolean | Promise<boolean>;
}

/** The holder as the certificate's subject names them. */
export interface AuthenticatedHolder {
  surname: string;
  given_names: string;
  /** The subject's serialNumber: the national number. */
  national_number: string;
  common_name: string;
  certificate_pem: string;
}

/**
 * Checks the card's signature of the challenge for the origin and the
 * certificate's chain, validity at `now`, key usage and revocation. Rejects
 * with VeloraVerificationError ("malformed", "untrusted certificate",
 * "expired certificate", "signature", "revoked").
 */
export declare function verifyAuthentication(answer: AuthenticationAnswer, options: VerifyAuthenticationOptions): Promise<AuthenticatedHolder>;

export interface VerifyAuthTokenOptions {
  /** The nonce text this server issued (createChallenge()). */
  challenge: string;
  /** The site's own origin, from its configuration. */
  origin: string;
  /** CA certificates trusted as anchors (an intermediate such as a Citizen CA may be one). */
  trustedCAs: PinnedCertificate[];
  now?: Date | number;
  /** The server's own OCSP or CRL check of the certificate and its issuer: true when revoked. */
  checkRevocation?: (cert: X509Certificate, issuer: X509Certificate) => boolean | Promise<boolean>;
  /** Dotted policy OIDs a sign-in certificate must not have. */
  disallowedPolicies?: string[];
}

/**
 * Verifies a Web eID authentication token (the reply of /enc/authenticate,
 * or another Web eID application's) for this site's origin and challenge.
 * Rejects with VeloraVerificationError, `reason` the first of "malformed",
 * "wrong purpose", "expired certificate", "untrusted certificate",
 * "revoked", "signature" that fails; with TypeError for bad options.
 */
export declare function verifyAuthToken(token: unknown, options: VerifyAuthTokenOptions): Promise<AuthenticatedHolder>;
