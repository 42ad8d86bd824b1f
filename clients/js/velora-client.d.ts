// Types of the Velora Helper client (velora-client.js).

export declare const DEFAULT_BASE_URL: "http://127.0.0.1:17654";

/** The changes GET /events tells, besides "status". */
export type CardEventType =
  | "reader-added"
  | "reader-removed"
  | "card-inserted"
  | "card-removed"
  | "card-changed"
  | "card-busy"
  | "card-free";
export declare const CARD_EVENTS: readonly CardEventType[];

/** A sealed request or reply, as it travels between the page and the helper. */
export interface Envelope {
  nonce_b64: string;
  ciphertext_b64: string;
}

export type ReadPath =
  | "/enc/read/identity"
  | "/enc/read/address"
  | "/enc/read/person"
  | "/enc/read/photo"
  | "/enc/read/certs"
  | "/enc/read/evidence";
export type CardPath = ReadPath | "/enc/sign";

/** What /enc/sign carries besides op and iat: the key (sealed as the op) and the helper's sign fields. */
export interface SignFields {
  key: SignKey;
  tbs_b64?: string;
  digest_alg?: string;
  mechanism?: string;
  prehashed?: boolean;
  request_id?: string;
}

/** The read routes carry nothing besides op and iat, but for /enc/read/evidence. */
export type ReadFields = Record<string, never>;

/** What /enc/read/evidence carries besides op and iat. */
export interface EvidenceFields {
  /** Whether the photo comes along; default true. */
  photo?: boolean;
  /** 48 bytes of the server's, in base64, for the chip of an applet 1.8 card to sign. */
  challenge_b64?: string;
}

/**
 * The site's own sealing, for a page that holds no key: `seal` has the
 * server seal a request (velora-server.js sealRequest), `open` has it open the
 * helper's reply (openReply) for `request`, the envelope that was sent, whose
 * nonce the reply must echo. What they throw reaches the caller unchanged.
 */
export interface VeloraRelay {
  /** fields: ReadFields ({}) on most read routes, EvidenceFields on "/enc/read/evidence", SignFields on "/enc/sign". */
  seal(path: CardPath, fields: ReadFields | EvidenceFields | SignFields): Envelope | Promise<Envelope>;
  open(path: CardPath, op: string, envelope: Envelope, request: Envelope): object | Promise<object>;
}

interface CommonOptions {
  /** Where the helper listens; default "http://127.0.0.1:17654". */
  baseUrl?: string;
}

interface KeyB64Options extends CommonOptions {
  /** The 32-byte key shared with the helper, in standard base64. The page holds it: for local testing. */
  keyB64: string;
  key?: never;
  relay?: never;
  relayUrl?: never;
  /** The clock "iat" is taken from, in milliseconds since the epoch; default Date.now. */
  now?: () => number;
}

interface CryptoKeyOptions extends CommonOptions {
  /** The shared key already imported as an AES-GCM CryptoKey (encrypt and decrypt). */
  key: CryptoKey;
  keyB64?: never;
  relay?: never;
  relayUrl?: never;
  now?: () => number;
}

interface RelayOptions extends CommonOptions {
  /** Seal and open through the site's own server. */
  relay: VeloraRelay;
  keyB64?: never;
  key?: never;
  relayUrl?: never;
  now?: never;
}

interface RelayUrlOptions extends CommonOptions {
  /**
   * The site's endpoint pair: POST `<relayUrl>/seal` with `{ path, fields }`
   * answers an Envelope, POST `<relayUrl>/open` with `{ path, op, envelope,
   * request }` the opened reply, a refusal `{ error }` with its HTTP status.
   */
  relayUrl: string;
  keyB64?: never;
  key?: never;
  relay?: never;
  now?: never;
}

/** Exactly one way to seal: the key itself, or the site's server as a relay. */
export type VeloraClientOptions = KeyB64Options | CryptoKeyOptions | RelayOptions | RelayUrlOptions;

/** GET /health. */
export interface HealthReply {
  status: "ok";
  version: string;
}

/** GET /status: the slot and token keys appear only with a card present. */
export interface StatusReply {
  card_present: boolean;
  version: string;
  slot_description?: string;
  slot_manufacturer?: string;
  token_label?: string;
  token_model?: string;
  token_manufacturer?: string;
  /** Another call holds the card (a signature waiting for its PIN): the rest is what was seen last. */
  card_busy?: true;
}

/** One change: the reader's name and, for a card, what /status shows of it. */
export interface CardEvent {
  type: CardEventType;
  reader: string;
  slot_description?: string;
  slot_manufacturer?: string;
  token_label?: string;
  token_model?: string;
  token_manufacturer?: string;
}

export interface WatchOptions {
  onEvent?: (event: CardEvent) => void;
  /** VeloraNetworkError while the helper cannot be reached, VeloraError for a refusal; watching goes on. */
  onError?: (err: Error) => void;
  /** How often /status is asked where the stream cannot be opened; default 2000 ms. */
  pollMs?: number;
  /** An EventSource to use instead of the browser's (or where there is none, as in Node 20). */
  EventSource?: new (url: string) => EventSourceLike;
}

/** What watch() uses of an EventSource. */
export interface EventSourceLike {
  readonly readyState: number;
  addEventListener(type: string, listener: (event: { data: string }) => void): void;
  close(): void;
}

/** The card's identity file. Members the card leaves empty are absent. */
export interface Identity {
  file_structure_version?: string;
  card_number?: string;
  chip_number_hex?: string;
  validity_begin_date?: string;
  validity_end_date?: string;
  issuing_municipality?: string;
  national_number?: string;
  surname?: string;
  given_names?: string;
  third_given_initial?: string;
  nationality?: string;
  birth_location?: string;
  /** "YYYY-MM-DD" when the card's date was understood, else the card's text. */
  birth_date?: string;
  gender?: string;
  nobility?: string;
  document_type?: string;
  special_status?: string;
  photo_hash_sha384_hex?: string;
  duplicata?: string;
  special_organization?: string;
  member_of_family?: true;
  date_and_country_of_protection?: string;
  work_permit_mention?: string;
  employer_vat_1?: string;
  employer_vat_2?: string;
  regional_file_number?: string;
  basic_key_hash_sha384_hex?: string;
  brexit_mention_1?: string;
  brexit_mention_2?: string;
  mention_1d?: string;
  mention_1e?: string;
  eu_registration_date?: string;
}

/** The card's address file. */
export interface Address {
  file_structure_version?: string;
  street_and_number?: string;
  zip?: string;
  municipality?: string;
}

export interface PersonReply {
  identity: Identity;
  address: Address;
}

export interface PhotoReply {
  mime: "image/jpeg";
  photo_b64: string;
  /** The photo's bytes (decoded photo_b64). */
  bytes: Uint8Array;
  /** The same bytes as a Blob of type mime, e.g. for URL.createObjectURL. */
  blob: Blob;
}

export interface CertificateInfo {
  label: string;
  id_hex: string;
  cert_der_b64: string;
  /** SHA-256 of the DER, 64 lower-case hexadecimal digits. */
  cert_fp_sha256: string;
  /** The certificate in DER (decoded cert_der_b64). */
  der: Uint8Array;
}

export interface CertificatesReply {
  certs: CertificateInfo[];
}

/**
 * /enc/read/evidence: the card's files as it holds them, in standard base64,
 * for the site's server to check (velora-server.js verifyEvidence). Through a
 * relay, whatever the site's server answers instead.
 */
export interface EvidenceReply {
  identity_file_b64: string;
  identity_sig_b64: string;
  address_file_b64: string;
  address_sig_b64: string;
  rrn_cert_b64: string;
  /** Unless the photo was left out. */
  photo_b64?: string;
  card_data_b64?: string;
  /** Applet 1.8 cards: the chip's public key (DER SubjectPublicKeyInfo). */
  basic_key_b64?: string;
  /** The chip's answer to challenge_b64 (raw r||s), when one was sent and the card has the key. */
  challenge_sig_b64?: string;
  [key: string]: unknown;
}

export interface EvidenceOptions {
  /** Whether the photo comes along; default true. */
  photo?: boolean;
  /** The server's 48-byte chip challenge, in base64. */
  challengeB64?: string;
}

export type SignKey = "auth" | "sign";
export type DigestAlg = "SHA256" | "SHA384";

export interface SignOptions {
  /** "auth": the authentication key; "sign": the non-repudiation signature key. */
  key: SignKey;
  /** What to sign (text is signed as its UTF-8 bytes), or its digest when prehashed. */
  data: string | ArrayBuffer | ArrayBufferView;
  /** The digest; the helper uses SHA384 when neither this nor mechanism is given. */
  digestAlg?: DigestAlg;
  /** data already is the digest (32 bytes for SHA256, 48 for SHA384). */
  prehashed?: boolean;
  /** "ECDSA-SHA256" or "ECDSA-SHA384"; read by the helper only without digestAlg. */
  mechanism?: string;
  /** Echoed in the reply, for the caller's own bookkeeping. */
  requestId?: string;
}

export interface SignResponse {
  signature_format: "pkcs1" | "der";
  signature_b64: string;
  cert_der_b64: string;
  cert_fp_sha256: string;
  key: SignKey;
  /** "RSA-SHA256", "ECDSA-SHA384", ... */
  mechanism: string;
  pkcs11_mechanism?: string;
  request_id?: string;
  /** The signature's bytes (decoded signature_b64). */
  signature: Uint8Array;
  /** The signer's certificate in DER (decoded cert_der_b64). */
  certDer: Uint8Array;
}

/**
 * What a refusal from the helper means, where a page can act on it: "key"
 * (401 "cipher: message authentication failed": the key does not match the
 * helper's, or the route and op sealed are not the ones posted to), "helper-key"
 * (401 "key shares unavailable": the helper has no key), "clock" (401 "stale
 * or future-dated request"), "replayed" (401 "replayed request"), "unopened"
 * (any other 401: the request could not be opened), "refused" (403 "origin not
 * allowed", as a program that sends an Origin sees it).
 */
export type VeloraRefusalReason = "key" | "helper-key" | "clock" | "replayed" | "unopened" | "refused";

/** The helper refused the request. */
export declare class VeloraError extends Error {
  constructor(status: number, message: string, timeUtc?: string);
  name: "VeloraError";
  /** The HTTP status: 400 invalid request, 401 envelope not opened or not fresh, 403 origin not allowed or PIN blocked, 429 a signature under way, 500 card or key failure, 503 busy. */
  status: number;
  /** The helper's "error" text. */
  message: string;
  /** The helper's "time_utc", when it sent an error object. */
  timeUtc?: string;
  /** What the refusal is, where a page can act on it. */
  reason?: VeloraRefusalReason;
  /** What the refusal means for the person fixing it, in English (a page shows its own words for `reason`). */
  hint?: string;
}

/**
 * A reply that does not open (another key, route or op, altered data), does
 * not answer the request that was sent ("reply does not answer this
 * request"), or is not what the route answers.
 */
export declare class VeloraProtocolError extends Error {
  name: "VeloraProtocolError";
}

/**
 * Why the helper could not be reached, as far as a page can know:
 * "not-running" (nothing answers at the address), "blocked" (the browser
 * stood in the way: Local Network Access not allowed for the site, or an
 * iframe without allow="loopback-network"), "refused" (something answers
 * there, but the browser's CORS check kept its reply from the page: the
 * helper's allowed_origins does not list the page's origin).
 */
export type VeloraNetworkReason = "not-running" | "blocked" | "refused";

/** The helper could not be reached; `cause` is the fetch's own error. */
export declare class VeloraNetworkError extends Error {
  constructor(message: string, options?: ErrorOptions & { reason?: VeloraNetworkReason });
  name: "VeloraNetworkError";
  reason: VeloraNetworkReason;
  /** The reason for a person, in English (a page shows its own words for `reason`). */
  hint: string;
}

/**
 * The browser's permission for this page to reach the helper on this computer
 * (Local Network Access), as `navigator.permissions.query` gives it for
 * "loopback-network" or else "local-network-access"; "unknown" where the
 * browser knows neither (or outside a browser).
 */
export declare function localNetworkPermission(): Promise<"granted" | "denied" | "prompt" | "unknown">;

/** The relayUrl endpoints refused (status is set) or could not be reached, or a relay gave no envelope. */
export declare class VeloraRelayError extends Error {
  constructor(status: number | undefined, message: string, options?: ErrorOptions);
  name: "VeloraRelayError";
  /** The HTTP status of the site's refusal; undefined when it did not answer. */
  status?: number;
}

export declare class VeloraClient {
  /**
   * Throws TypeError unless exactly one of keyB64, key, relay and relayUrl is
   * given, or when the key is not 32 bytes of base64, or sealing locally
   * without WebCrypto.
   */
  constructor(options: VeloraClientOptions);
  readonly baseUrl: string;
  health(): Promise<HealthReply>;
  status(): Promise<StatusReply>;
  readIdentity(): Promise<Identity>;
  readAddress(): Promise<Address>;
  readPerson(): Promise<PersonReply>;
  readPhoto(): Promise<PhotoReply>;
  readCertificates(): Promise<CertificatesReply>;
  readEvidence(options?: EvidenceOptions): Promise<EvidenceReply>;
  /** A sign-in bound to this page's origin: the card's Web eID token over the server's challenge. */
  authenticate(options?: { challenge?: string }): Promise<Record<string, unknown>>;
  sign(options: SignOptions): Promise<SignResponse>;
  /** Follows the card through GET /events, or by polling /status; returns the function that stops it. */
  watch(onStatus: (status: StatusReply) => void, options?: WatchOptions): () => void;
}
