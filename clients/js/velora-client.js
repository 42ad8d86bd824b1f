// Velora Helper client: talks to the helper's local HTTP API from a web page
// or from Node 20, with nothing but `fetch` and WebCrypto.
//
//   const velora = new VeloraClient({ keyB64 });
//   const person = await velora.readPerson();
//   const sig = await velora.sign({ key: "auth", data: "hello", digestAlg: "SHA256" });
//
// Card routes are sealed both ways with AES-256-GCM under the key shared with
// the helper. The additional data names the direction, the route and the op
// ("req:/enc/read/photo:read:photo", "resp:/enc/sign:auth"), so an envelope
// cannot be replayed on another route or passed off as a reply.

export const DEFAULT_BASE_URL = "http://127.0.0.1:17654";

const READ_OPS = {
  identity: ["/enc/read/identity", "read:identity"],
  address: ["/enc/read/address", "read:address"],
  person: ["/enc/read/person", "read:identity+address"],
  photo: ["/enc/read/photo", "read:photo"],
  certs: ["/enc/read/certs", "read:certs"],
};
const SIGN_PATH = "/enc/sign";
const SIGN_KEYS = new Set(["auth", "sign"]);
const NONCE_BYTES = 12;
const KEY_BYTES = 32;

/** The helper refused the request: `status` is the HTTP status, `message` the helper's "error" text. */
export class VeloraError extends Error {
  constructor(status, message, timeUtc) {
    super(message);
    this.name = "VeloraError";
    this.status = status;
    this.timeUtc = timeUtc;
  }
}

/**
 * A reply that cannot be trusted or understood: not an envelope, sealed under
 * another key or for another route or op, altered, or not JSON inside.
 */
export class VeloraProtocolError extends Error {
  constructor(message, options) {
    super(message, options);
    this.name = "VeloraProtocolError";
  }
}

/**
 * The helper could not be reached at all: not running, wrong address, or the
 * browser blocked the call (a denied local-network permission looks like this).
 */
export class VeloraNetworkError extends Error {
  constructor(message, options) {
    super(message, options);
    this.name = "VeloraNetworkError";
  }
}

export class VeloraClient {
  #baseUrl;
  #key;
  #now;

  /**
   * @param {{ baseUrl?: string, keyB64?: string, key?: CryptoKey, now?: () => number }} options
   */
  constructor({ baseUrl = DEFAULT_BASE_URL, keyB64, key, now = Date.now } = {}) {
    const subtle = globalThis.crypto?.subtle;
    if (!subtle) {
      throw new TypeError("VeloraClient needs WebCrypto (crypto.subtle): use a secure context (https or localhost) or Node 20+");
    }
    this.#baseUrl = String(baseUrl).replace(/\/+$/, "");
    this.#now = now;
    if (key !== undefined) {
      if (keyB64 !== undefined) throw new TypeError("give either keyB64 or key, not both");
      this.#key = Promise.resolve(key);
      return;
    }
    if (typeof keyB64 !== "string") throw new TypeError("keyB64 is required: the helper's shared key in base64");
    let raw;
    try {
      raw = base64ToBytes(keyB64.trim());
    } catch {
      throw new TypeError("keyB64 is not base64");
    }
    if (raw.length !== KEY_BYTES) {
      throw new TypeError(`keyB64 must hold ${KEY_BYTES} bytes, it holds ${raw.length}`);
    }
    // Imported once, non-extractable: page scripts can use the key but never
    // read it back. The promise's failure is kept for the first call to report.
    this.#key = subtle.importKey("raw", raw, { name: "AES-GCM" }, false, ["encrypt", "decrypt"]);
    this.#key.finally(() => raw.fill(0)).catch(() => {});
  }

  get baseUrl() {
    return this.#baseUrl;
  }

  /** GET /health: `{ status: "ok", version }`. */
  health() {
    return this.#getPlain("/health");
  }

  /** GET /status: `{ card_present, version, ... }`. */
  status() {
    return this.#getPlain("/status");
  }

  readIdentity() {
    return this.#read("identity");
  }

  readAddress() {
    return this.#read("address");
  }

  /** Identity and address in one call: `{ identity, address }`. */
  readPerson() {
    return this.#read("person");
  }

  /** `{ mime, photo_b64, bytes, blob }`: the reply plus the JPEG as bytes and as a Blob. */
  async readPhoto() {
    const reply = await this.#read("photo");
    const bytes = decodeReplyB64(reply.photo_b64, "photo_b64");
    return { ...reply, bytes, blob: new Blob([bytes], { type: reply.mime || "image/jpeg" }) };
  }

  /** `{ certs: [{ label, id_hex, cert_der_b64, cert_fp_sha256, der }] }`. */
  async readCertificates() {
    const reply = await this.#read("certs");
    if (!Array.isArray(reply.certs)) throw new VeloraProtocolError("certificates reply without a certs array");
    return { ...reply, certs: reply.certs.map((c) => ({ ...c, der: decodeReplyB64(c.cert_der_b64, "cert_der_b64") })) };
  }

  /**
   * Has the card sign `data` (text is signed as UTF-8) with its authentication
   * ("auth") or non-repudiation ("sign") key. The reply comes back with the
   * signature and the signer's certificate also as bytes.
   */
  async sign({ key, data, digestAlg, prehashed, mechanism, requestId } = {}) {
    if (!SIGN_KEYS.has(key)) throw new TypeError('sign: key must be "auth" or "sign"');
    const payload = { op: key };
    const tbs = bytesOf(data);
    if (tbs.length > 0) payload.tbs_b64 = bytesToBase64(tbs);
    if (mechanism) payload.mechanism = mechanism;
    if (digestAlg) payload.digest_alg = digestAlg;
    if (prehashed) payload.prehashed = true;
    if (requestId) payload.request_id = requestId;
    const reply = await this.#exchange(SIGN_PATH, key, payload);
    return {
      ...reply,
      signature: decodeReplyB64(reply.signature_b64, "signature_b64"),
      certDer: decodeReplyB64(reply.cert_der_b64, "cert_der_b64"),
    };
  }

  #read(which) {
    const [path, op] = READ_OPS[which];
    return this.#exchange(path, op, { op });
  }

  async #getPlain(path) {
    const res = await this.#fetch(path, { method: "GET" });
    const text = await res.text();
    if (!res.ok) throw refusal(res.status, text);
    try {
      return JSON.parse(text);
    } catch (err) {
      throw new VeloraProtocolError(`${path}: reply is not JSON`, { cause: err });
    }
  }

  // One sealed round trip: the payload goes out under "req:<path>:<op>" and
  // the reply must open under "resp:<path>:<op>".
  async #exchange(path, op, payload) {
    const key = await this.#key;
    // Whole seconds: the helper reads "iat" as an integer and refuses a
    // fraction as an invalid payload.
    payload.iat = Math.floor(this.#now() / 1000);
    const envelope = await seal(key, JSON.stringify(payload), `req:${path}:${op}`);
    const res = await this.#fetch(path, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(envelope),
    });
    const text = await res.text();
    if (!res.ok) throw refusal(res.status, text);
    let reply;
    try {
      reply = JSON.parse(text);
    } catch (err) {
      throw new VeloraProtocolError(`${path}: reply is not an envelope (not JSON)`, { cause: err });
    }
    let plain;
    try {
      plain = await open(key, reply, `resp:${path}:${op}`);
    } catch (err) {
      throw new VeloraProtocolError(`${path}: reply does not open (${err.message})`, { cause: err });
    }
    try {
      return JSON.parse(plain);
    } catch (err) {
      throw new VeloraProtocolError(`${path}: opened reply is not JSON`, { cause: err });
    }
  }

  async #fetch(path, init) {
    const url = this.#baseUrl + path;
    try {
      // No cookies or cache: the helper needs neither, and a cached card
      // reply must never be served again.
      return await fetch(url, { ...init, credentials: "omit", cache: "no-store" });
    } catch (err) {
      // Node's fetch says only "fetch failed" and keeps the reason in cause.
      const why = err.cause?.message ? `${err.message}: ${err.cause.message}` : err.message;
      throw new VeloraNetworkError(`helper not reachable at ${url}: ${why}`, { cause: err });
    }
  }
}

async function seal(key, plaintext, aad) {
  const nonce = globalThis.crypto.getRandomValues(new Uint8Array(NONCE_BYTES));
  // WebCrypto's AES-GCM output is the ciphertext with the 16-byte tag
  // appended, which is exactly the helper's "ciphertext_b64".
  const sealed = await globalThis.crypto.subtle.encrypt(
    { name: "AES-GCM", iv: nonce, additionalData: utf8(aad) },
    key,
    utf8(plaintext),
  );
  return { nonce_b64: bytesToBase64(nonce), ciphertext_b64: bytesToBase64(new Uint8Array(sealed)) };
}

async function open(key, envelope, aad) {
  if (envelope === null || typeof envelope !== "object") throw new Error("not an envelope object");
  const { nonce_b64: nonceB64, ciphertext_b64: ctB64 } = envelope;
  if (typeof nonceB64 !== "string" || typeof ctB64 !== "string") throw new Error("nonce_b64 or ciphertext_b64 missing");
  const nonce = base64ToBytes(nonceB64);
  if (nonce.length !== NONCE_BYTES) throw new Error("invalid nonce size");
  let plain;
  try {
    plain = await globalThis.crypto.subtle.decrypt(
      { name: "AES-GCM", iv: nonce, additionalData: utf8(aad) },
      key,
      base64ToBytes(ctB64),
    );
  } catch {
    // WebCrypto says only "OperationError"; name what it means here.
    throw new Error("authentication failed: another key, another route or op, or altered data");
  }
  return new TextDecoder("utf-8", { fatal: true }).decode(plain);
}

// The error object {"error","status","time_utc"}; anything else (the plain
// "404 page not found", a proxy's page) keeps its text as the message.
function refusal(status, text) {
  try {
    const obj = JSON.parse(text);
    if (obj && typeof obj.error === "string") return new VeloraError(status, obj.error, obj.time_utc);
  } catch {
    // not JSON: fall through
  }
  return new VeloraError(status, text.trim() || `HTTP ${status}`);
}

function decodeReplyB64(text, field) {
  if (typeof text !== "string") throw new VeloraProtocolError(`reply without ${field}`);
  try {
    return base64ToBytes(text);
  } catch (err) {
    throw new VeloraProtocolError(`reply's ${field} is not base64`, { cause: err });
  }
}

function utf8(text) {
  return new TextEncoder().encode(text);
}

function bytesOf(data) {
  if (data === undefined || data === null) return new Uint8Array(0);
  if (typeof data === "string") return utf8(data);
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  throw new TypeError("sign: data must be a string, an ArrayBuffer or a typed array");
}

// Standard alphabet with padding (RFC 4648 section 4), as the helper writes it.
function bytesToBase64(bytes) {
  let bin = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(bin);
}

function base64ToBytes(text) {
  // atob is lenient (white space, missing padding); the helper always writes
  // padded standard base64, so anything else is a damaged value.
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(text) || text.length % 4 !== 0) throw new TypeError("invalid base64");
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}
