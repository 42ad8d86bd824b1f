// The helper's sealed protocol, shared by velora-client.js (browser and Node)
// and velora-server.js (a web application's backend): the card routes and
// their ops, what each route's payload may hold, and the AES-256-GCM envelope.
// Nothing but WebCrypto, so that a browser loads it as it is.
//
// The additional data names the direction, the route and the op
// ("req:/enc/read/photo:read:photo", "resp:/enc/sign:auth"), so an envelope
// cannot be replayed on another route or passed off as a reply. Inside, every
// reply echoes the nonce of the request it answers ("request_nonce_b64"), so
// an older reply cannot be handed over as the answer to a newer request.

/** The read routes by the client's name for them: the path and the op sealed with it. */
export const READ_ROUTES = Object.freeze({
  identity: Object.freeze({ path: "/enc/read/identity", op: "read:identity" }),
  address: Object.freeze({ path: "/enc/read/address", op: "read:address" }),
  person: Object.freeze({ path: "/enc/read/person", op: "read:identity+address" }),
  photo: Object.freeze({ path: "/enc/read/photo", op: "read:photo" }),
  certs: Object.freeze({ path: "/enc/read/certs", op: "read:certs" }),
  evidence: Object.freeze({ path: "/enc/read/evidence", op: "read:evidence" }),
});
export const SIGN_PATH = "/enc/sign";
/** The sign-in bound to the page's origin: a Web eID authentication token over the server's challenge. */
export const AUTHENTICATE_PATH = "/enc/authenticate";
export const AUTHENTICATE_OP = "authenticate";
/** The card's two keys; on the sign route the op is the key's name. */
export const SIGN_KEYS = Object.freeze(["auth", "sign"]);
export const NONCE_BYTES = 12;
export const KEY_BYTES = 32;
/** The chip challenge of /enc/read/evidence: what the card's basic key signs as it is. */
export const CHIP_CHALLENGE_BYTES = 48;
/** The member of every sealed reply that names the request it answers. */
export const REQUEST_NONCE_FIELD = "request_nonce_b64";
/** The member that names the page that asked: its Origin, as the helper's allow-list normalises it. */
export const REQUEST_ORIGIN_FIELD = "request_origin";

// The routes with one op of their own: the reads and the sign-in.
const READ_OP_BY_PATH = new Map([...Object.values(READ_ROUTES).map(({ path, op }) => [path, op]), [AUTHENTICATE_PATH, AUTHENTICATE_OP]]);

// What a payload may carry besides op and iat, by route, with the JSON type
// the helper reads it as. The other read routes carry nothing else.
const FIELD_TYPES = {
  [SIGN_PATH]: {
    tbs_b64: "string",
    mechanism: "string",
    digest_alg: "string",
    prehashed: "boolean",
    request_id: "string",
  },
  [READ_ROUTES.evidence.path]: {
    photo: "boolean",
    challenge_b64: "string",
  },
  [AUTHENTICATE_PATH]: {
    challenge: "string",
  },
};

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
 * The op sealed with a request for `path`: the read route's own op, or on
 * /enc/sign the key named by `fields.key`. Throws TypeError for anything else.
 */
export function routeOp(path, fields) {
  const readOp = READ_OP_BY_PATH.get(path);
  if (readOp) return readOp;
  if (path !== SIGN_PATH) throw new TypeError(`unknown card route ${JSON.stringify(path)}: ${knownPaths()}`);
  const key = fields?.key;
  if (!SIGN_KEYS.includes(key)) throw new TypeError(`${SIGN_PATH}: key must be "auth" or "sign", got ${JSON.stringify(key)}`);
  return key;
}

/** Throws TypeError unless `op` is the op that `path` is sealed with. */
export function checkRouteOp(path, op) {
  const readOp = READ_OP_BY_PATH.get(path);
  if (readOp) {
    if (op !== readOp) throw new TypeError(`${path}: op must be "${readOp}", got ${JSON.stringify(op)}`);
    return;
  }
  if (path !== SIGN_PATH) throw new TypeError(`unknown card route ${JSON.stringify(path)}: ${knownPaths()}`);
  if (!SIGN_KEYS.includes(op)) throw new TypeError(`${SIGN_PATH}: op must be "auth" or "sign", got ${JSON.stringify(op)}`);
}

/**
 * The payload sealed for `path`: `{ op, ...fields, iat }` with the op taken
 * from the route (and `fields.key` on /enc/sign) and `iat` in whole seconds of
 * `nowMs`. Fields the route does not take, or of the wrong type, throw
 * TypeError; undefined ones are left out.
 */
export function requestPayload(path, fields, nowMs) {
  const op = routeOp(path, fields);
  if (fields !== undefined && (fields === null || typeof fields !== "object" || Array.isArray(fields))) {
    throw new TypeError(`${path}: fields must be an object`);
  }
  const payload = { op };
  for (const [name, value] of Object.entries(fields ?? {})) {
    if (value === undefined || (path === SIGN_PATH && name === "key")) continue;
    const type = FIELD_TYPES[path]?.[name];
    if (!type) {
      const why = name === "op" || name === "iat" ? " (op and iat are set when sealing)" : "";
      throw new TypeError(`${path}: unexpected field ${JSON.stringify(name)}${why}`);
    }
    if (typeof value !== type) throw new TypeError(`${path}: ${name} must be a ${type}`);
    if (name === "challenge_b64") checkChipChallenge(path, value);
    if (name === "challenge") checkSignInChallenge(path, value);
    payload[name] = value;
  }
  if (path === AUTHENTICATE_PATH && payload.challenge === undefined) {
    throw new TypeError(`${path}: challenge is required (the server's nonce, e.g. createChallenge())`);
  }
  // Whole seconds: the helper reads "iat" as an integer and refuses a
  // fraction as an invalid payload.
  payload.iat = Math.floor(nowMs / 1000);
  return { op, payload };
}

// The card signs the challenge's bytes as they are, so they must be exactly
// as many as its key's hash: anything else is the caller's mistake.
function checkChipChallenge(path, text) {
  let bytes;
  try {
    bytes = base64ToBytes(text);
  } catch {
    throw new TypeError(`${path}: challenge_b64 is not base64`);
  }
  if (bytes.length !== CHIP_CHALLENGE_BYTES) {
    throw new TypeError(`${path}: challenge_b64 must hold ${CHIP_CHALLENGE_BYTES} bytes, it holds ${bytes.length}`);
  }
}

// What the helper takes as a sign-in's challenge: 44 to 256 characters of
// standard base64, at least 32 random bytes.
function checkSignInChallenge(path, text) {
  if (text.length < 44 || text.length > 256 || !/^[A-Za-z0-9+/]*={0,2}$/.test(text) || text.length % 4 !== 0) {
    throw new TypeError(`${path}: challenge must be 44 to 256 characters of standard base64`);
  }
}

/** The key's 32 bytes from standard base64; TypeError when it is anything else. */
export function keyBytes(keyB64) {
  if (typeof keyB64 !== "string") throw new TypeError("keyB64 is required: the helper's shared key in base64");
  let raw;
  try {
    raw = base64ToBytes(keyB64.trim());
  } catch {
    throw new TypeError("keyB64 is not base64");
  }
  if (raw.length !== KEY_BYTES) throw new TypeError(`keyB64 must hold ${KEY_BYTES} bytes, it holds ${raw.length}`);
  return raw;
}

/** Imports the key as a non-extractable AES-GCM CryptoKey, then zeroes `raw`. */
export async function importKey(raw) {
  try {
    return await cryptoSubtle().importKey("raw", raw, { name: "AES-GCM" }, false, ["encrypt", "decrypt"]);
  } finally {
    raw.fill(0);
  }
}

/** Seals `payload` for `path` and `op` under "req:<path>:<op>" with a fresh 12-byte nonce. */
export async function sealRequestPayload(key, path, op, payload) {
  const nonce = globalThis.crypto.getRandomValues(new Uint8Array(NONCE_BYTES));
  // WebCrypto's AES-GCM output is the ciphertext with the 16-byte tag
  // appended, which is exactly the helper's "ciphertext_b64".
  const sealed = await cryptoSubtle().encrypt(
    { name: "AES-GCM", iv: nonce, additionalData: utf8(`req:${path}:${op}`) },
    key,
    utf8(JSON.stringify(payload)),
  );
  return { nonce_b64: bytesToBase64(nonce), ciphertext_b64: bytesToBase64(new Uint8Array(sealed)) };
}

/**
 * Opens the helper's reply to `path` and `op` under "resp:<path>:<op>" and
 * parses it; anything else throws VeloraProtocolError naming the route. Given
 * the request envelope that was sent, the reply must echo its nonce in
 * "request_nonce_b64": a reply without it, or with another, is refused.
 */
export async function openReplyEnvelope(key, path, op, envelope, request, { origin } = {}) {
  if (request !== undefined && !isEnvelope(request)) {
    throw new TypeError(`${path}: request must be the envelope that was sent, { nonce_b64, ciphertext_b64 }`);
  }
  const origins = originList(origin);
  let plain;
  try {
    plain = await openEnvelope(key, envelope, `resp:${path}:${op}`);
  } catch (err) {
    throw new VeloraProtocolError(`${path}: reply does not open (${err.message})`, { cause: err });
  }
  let reply;
  try {
    reply = JSON.parse(plain);
  } catch (err) {
    throw new VeloraProtocolError(`${path}: opened reply is not JSON`, { cause: err });
  }
  if (!isPlainObject(reply)) throw new VeloraProtocolError(`${path}: opened reply is not a JSON object`);
  if (request !== undefined) checkAnswers(path, reply, request);
  if (origins) checkOrigin(path, reply, origins);
  return reply;
}

// The `origin` option as a list, or undefined when not given.
function originList(origin) {
  if (origin === undefined) return undefined;
  const list = Array.isArray(origin) ? origin : [origin];
  if (list.length === 0 || !list.every((o) => typeof o === "string" && o !== "")) {
    throw new TypeError('origin must be the site\'s origin ("https://shop.example") or a non-empty list of them');
  }
  return list.map(normaliseOrigin);
}

// As the helper's allow-list normalises an origin: no white space or
// trailing "/" around it, lower case.
export function normaliseOrigin(origin) {
  return origin.trim().replace(/[\s/]+$/, "").toLowerCase();
}

/**
 * Throws VeloraProtocolError unless the page that asked the helper (the
 * reply's "request_origin", which the browser set and the page cannot) is
 * one of `origins`: a page of another site that relayed this site's sealed
 * request to the visitor's helper gets a reply that names it.
 */
export function checkOrigin(path, reply, origins) {
  const seen = reply[REQUEST_ORIGIN_FIELD];
  if (typeof seen !== "string" || !origins.includes(seen)) {
    const who = typeof seen === "string" ? JSON.stringify(seen) : "a program without an origin";
    throw new VeloraProtocolError(`${path}: reply was requested by another page (${who}, not ${origins.join(" or ")})`);
  }
}

/**
 * Throws VeloraProtocolError unless `reply` names `request` as the request it
 * answers. The reply's AAD names only the route and op, so without this an
 * older reply (an old read, an old signature) would pass for a newer one.
 */
export function checkAnswers(path, reply, request) {
  if (reply[REQUEST_NONCE_FIELD] !== request.nonce_b64) {
    throw new VeloraProtocolError(`${path}: reply does not answer this request`);
  }
}

/** Whether `value` has the envelope's two base64 strings. */
export function isEnvelope(value) {
  return isPlainObject(value) && typeof value.nonce_b64 === "string" && typeof value.ciphertext_b64 === "string";
}

export function isPlainObject(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

async function openEnvelope(key, envelope, aad) {
  if (!isPlainObject(envelope)) throw new Error("not an envelope object");
  if (!isEnvelope(envelope)) throw new Error("nonce_b64 or ciphertext_b64 missing");
  const nonce = base64ToBytes(envelope.nonce_b64);
  if (nonce.length !== NONCE_BYTES) throw new Error("invalid nonce size");
  let plain;
  try {
    plain = await cryptoSubtle().decrypt(
      { name: "AES-GCM", iv: nonce, additionalData: utf8(aad) },
      key,
      base64ToBytes(envelope.ciphertext_b64),
    );
  } catch {
    // WebCrypto says only "OperationError"; name what it means here.
    throw new Error("authentication failed: another key, another route or op, or altered data");
  }
  return new TextDecoder("utf-8", { fatal: true }).decode(plain);
}

function cryptoSubtle() {
  const subtle = globalThis.crypto?.subtle;
  if (!subtle) {
    throw new TypeError("sealing needs WebCrypto (crypto.subtle): use a secure context (https or localhost) or Node 20+");
  }
  return subtle;
}

function knownPaths() {
  return `one of ${[...READ_OP_BY_PATH.keys(), SIGN_PATH].join(", ")}`;
}

export function utf8(text) {
  return new TextEncoder().encode(text);
}

// Standard alphabet with padding (RFC 4648 section 4), as the helper writes it.
export function bytesToBase64(bytes) {
  let bin = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    bin += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(bin);
}

export function base64ToBytes(text) {
  // atob is lenient (white space, missing padding); the helper always writes
  // padded standard base64, so anything else is a damaged value.
  if (!/^[A-Za-z0-9+/]*={0,2}$/.test(text) || text.length % 4 !== 0) throw new TypeError("invalid base64");
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}
