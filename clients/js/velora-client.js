// Velora Helper client: talks to the helper's local HTTP API from a web page
// or from Node 20, with nothing but `fetch` and WebCrypto.
//
//   const velora = new VeloraClient({ relayUrl: "/api/velora" });  // the site's server seals
//   const person = await velora.readPerson();
//   const sig = await velora.sign({ key: "auth", data: "hello", digestAlg: "SHA256" });
//
// Card routes are sealed both ways with AES-256-GCM under the key shared with
// the helper (velora-protocol.js). Either the client holds the key itself
// (keyB64 or key), or it relays: the site's own server seals each request and
// opens each reply (velora-server.js), and the page never sees the key.
import {
  READ_ROUTES,
  REQUEST_NONCE_FIELD,
  SIGN_KEYS,
  SIGN_PATH,
  AUTHENTICATE_OP,
  AUTHENTICATE_PATH,
  VeloraProtocolError,
  bytesToBase64,
  base64ToBytes,
  checkAnswers,
  importKey,
  isEnvelope,
  isPlainObject,
  keyBytes,
  openReplyEnvelope,
  requestPayload,
  sealRequestPayload,
  utf8,
} from "./velora-protocol.js";

export { VeloraProtocolError };

export const DEFAULT_BASE_URL = "http://127.0.0.1:17654";

/** The changes GET /events tells, besides "status". */
export const CARD_EVENTS = ["reader-added", "reader-removed", "card-inserted", "card-removed", "card-changed", "card-busy", "card-free"];

// What some of the helper's refusals mean, by status and error text: a reason
// a page can act on (its own words for the user, in the user's language) and
// a hint for the developer or administrator fixing it.
const REFUSALS = {
  401: {
    "cipher: message authentication failed": [
      "key",
      "the key does not match the helper's, or the route and op sealed are not the ones posted to (both are in the additional data)",
    ],
    "key shares unavailable": ["helper-key", "the helper has no key: provision its key-shares.json (velora-keys) or set VELORA_HELPER_AES_KEY_B64"],
    "stale or future-dated request": ["clock", "the request's iat is more than 300 s away from the helper's clock: check the clocks of the sealing server and this computer"],
    "replayed request": ["replayed", "this envelope was sent before: seal every request anew"],
    "missing iat": ["unopened", "the helper requires iat (require_iat): seal with the current time"],
  },
  403: { "origin not allowed": ["refused", "the helper's allowed_origins does not list this origin"] },
};

/**
 * The helper refused the request: `status` is the HTTP status, `message` the
 * helper's "error" text; where the refusal is one a page can act on,
 * `reason` names it ("key": the key, or the route and op; "helper-key": the
 * helper has no key; "clock"; "replayed"; "unopened": the request could not
 * be opened for another reason; "refused": the origin is not allowed) and
 * `hint` says what it means for the person fixing it.
 */
export class VeloraError extends Error {
  constructor(status, message, timeUtc) {
    super(message);
    this.name = "VeloraError";
    this.status = status;
    this.timeUtc = timeUtc;
    const known = REFUSALS[status]?.[message] ?? (status === 401 ? ["unopened", undefined] : undefined);
    this.reason = known?.[0];
    this.hint = known?.[1];
  }
}

/**
 * The helper could not be reached. `reason` tells why, as far as a page can
 * know: "not-running" (nothing answers at the address), "blocked" (the
 * browser stood in the way: Local Network Access not allowed for this site,
 * or an iframe without allow="loopback-network"), or "refused" (something
 * answers there, but the browser's CORS check kept its reply from this page:
 * the helper's allowed_origins does not list the page's origin). `hint` says
 * it for a person; `cause` is the fetch's own error.
 */
export class VeloraNetworkError extends Error {
  constructor(message, options) {
    super(message, options);
    this.name = "VeloraNetworkError";
    this.reason = options?.reason ?? "not-running";
    this.hint = NETWORK_HINTS[this.reason];
  }
}

const NETWORK_HINTS = {
  "not-running": "nothing answers at the helper's address: start the helper, or check its port",
  blocked:
    "the browser blocked this page from reaching the helper on this computer (Local Network Access): allow the site in the browser's site settings, or have the administrator allow it by policy",
  refused: "the helper answers but does not let this page's origin in: add the origin to allowed_origins in the helper's config.json",
};

/**
 * The state of the browser's permission for this page to reach the helper on
 * this computer (Local Network Access): "granted", "denied" or "prompt" as the
 * browser says it for "loopback-network" (Chrome 145+) or else
 * "local-network-access"; "unknown" where the browser knows neither name (or
 * outside a browser). A "denied" known ahead lets the page say how to allow
 * the site before the user clicks.
 */
export async function localNetworkPermission() {
  const permissions = globalThis.navigator?.permissions;
  if (typeof permissions?.query !== "function" || typeof globalThis.document === "undefined") return "unknown";
  for (const name of ["loopback-network", "local-network-access"]) {
    try {
      return (await permissions.query({ name })).state;
    } catch {
      // this browser does not know the name: try the next
    }
  }
  return "unknown";
}

/**
 * The site's relay (its `relayUrl` endpoints) refused or could not be reached:
 * `status` is the HTTP status when it answered, `message` its "error" text.
 */
export class VeloraRelayError extends Error {
  constructor(status, message, options) {
    super(message, options);
    this.name = "VeloraRelayError";
    this.status = status;
  }
}

export class VeloraClient {
  #baseUrl;
  #sealer;

  /**
   * One way to seal, exactly: `keyB64` or `key` (the client seals itself), or
   * `relay` or `relayUrl` (the site's server seals; the page holds no key).
   *
   * @param {{
   *   baseUrl?: string,
   *   keyB64?: string,
   *   key?: CryptoKey,
   *   now?: () => number,
   *   relay?: { seal(path: string, fields: object): object | Promise<object>, open(path: string, op: string, envelope: object, request: object): object | Promise<object> },
   *   relayUrl?: string,
   * }} options
   */
  constructor({ baseUrl = DEFAULT_BASE_URL, keyB64, key, now, relay, relayUrl } = {}) {
    this.#baseUrl = String(baseUrl).replace(/\/+$/, "");
    const given = Object.entries({ keyB64, key, relay, relayUrl }).filter(([, v]) => v !== undefined);
    if (given.length !== 1) {
      const names = given.length ? given.map(([n]) => n).join(" and ") : "none";
      throw new TypeError(`give one of keyB64, key (the shared key), relay or relayUrl (the site's server seals); got ${names}`);
    }
    if (relay !== undefined || relayUrl !== undefined) {
      if (now !== undefined) throw new TypeError("now sets the clock of local sealing; with a relay the site's server sets iat");
      this.#sealer = relayUrl !== undefined ? httpRelay(relayUrl) : checkedRelay(relay);
      return;
    }
    if (!globalThis.crypto?.subtle) {
      throw new TypeError("VeloraClient needs WebCrypto (crypto.subtle): use a secure context (https or localhost) or Node 20+");
    }
    // Imported once, non-extractable: page scripts can use the key but never
    // read it back. The promise's failure is kept for the first call to report.
    const cryptoKey = key !== undefined ? Promise.resolve(key) : importKey(keyBytes(keyB64));
    cryptoKey.catch(() => {});
    this.#sealer = localSealer(cryptoKey, now ?? Date.now);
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
   * The card's files as it holds them, for the site's server to check
   * (velora-server.js verifyEvidence): identity and address files with the
   * National Register's signatures and certificate, the photo unless `photo`
   * is false, and with `challengeB64` (48 bytes, the server's) the chip's
   * answer on cards that have a chip key. The reply as the helper gave it, or
   * as the site's relay answers it.
   */
  readEvidence({ photo, challengeB64 } = {}) {
    const { path, op } = READ_ROUTES.evidence;
    return this.#exchange(path, op, { photo, challenge_b64: challengeB64 });
  }

  /**
   * Has the card sign `data` (text is signed as UTF-8) with its authentication
   * ("auth") or non-repudiation ("sign") key. The reply comes back with the
   * signature and the signer's certificate also as bytes.
   */
  async sign({ key, data, digestAlg, prehashed, mechanism, requestId } = {}) {
    if (!SIGN_KEYS.includes(key)) throw new TypeError('sign: key must be "auth" or "sign"');
    // The helper's own field names; the key becomes the op when sealed.
    const fields = { key };
    const tbs = bytesOf(data);
    if (tbs.length > 0) fields.tbs_b64 = bytesToBase64(tbs);
    if (mechanism) fields.mechanism = mechanism;
    if (digestAlg) fields.digest_alg = digestAlg;
    if (prehashed) fields.prehashed = true;
    if (requestId) fields.request_id = requestId;
    const reply = await this.#exchange(SIGN_PATH, key, fields);
    return {
      ...reply,
      signature: decodeReplyB64(reply.signature_b64, "signature_b64"),
      certDer: decodeReplyB64(reply.cert_der_b64, "cert_der_b64"),
    };
  }

  /**
   * Signs in with the card for this page's origin: the card's authentication
   * key signs the server's `challenge` (createChallenge() on the site's
   * server) bound to the origin the browser put on the request, and the
   * reply is a Web eID authentication token for the server's
   * verifyAuthToken. With a relay the site's server may put in the
   * challenge itself and `challenge` is left out.
   */
  authenticate({ challenge } = {}) {
    return this.#exchange(AUTHENTICATE_PATH, AUTHENTICATE_OP, challenge === undefined ? {} : { challenge });
  }

  /**
   * Follows the card: `onStatus(status)` with the /status reply at once and
   * after every change, `onEvent({ type, reader, ... })` with each change
   * (CARD_EVENTS; a card's carries what /status shows of it). It follows the
   * helper's GET /events with `EventSource` where the browser has one (Node
   * 20 has none; pass `EventSource` to use another), and polls /status every
   * `pollMs` where the stream cannot be opened (no EventSource, a helper
   * without /events, too many pages following it): card-inserted,
   * card-removed, card-busy and card-free then come from what changed
   * between two polls, reader events not at all. `onError(err)` hears, as
   * the other calls throw them, VeloraNetworkError while the helper cannot
   * be reached (both ways try again on their own, so a helper that comes
   * back is followed again) and VeloraError for a refusal. Returns the
   * function that stops watching.
   *
   * @param {(status: object) => void} onStatus
   * @param {{ onEvent?: (event: object) => void, onError?: (err: Error) => void, pollMs?: number, EventSource?: Function }} [options]
   */
  watch(onStatus, { onEvent, onError, pollMs = 2000, EventSource: Source = globalThis.EventSource } = {}) {
    if (typeof onStatus !== "function") throw new TypeError("watch: onStatus must be a function");
    const url = this.#baseUrl + "/events";
    let stopped = false;
    let source = null;
    let timer = null;
    let last = null;
    const call = (fn, value) => {
      if (!stopped && fn) fn(value);
    };
    const status = (st) => {
      last = st;
      call(onStatus, st);
    };

    const poll = async () => {
      timer = null;
      try {
        const st = await this.status();
        if (stopped) return;
        for (const event of statusChanges(last, st)) call(onEvent, event);
        if (JSON.stringify(st) !== JSON.stringify(last)) status(st);
      } catch (err) {
        call(onError, err);
      }
      if (!stopped) timer = setTimeout(poll, pollMs);
    };

    const stream = () => {
      source = new Source(url);
      source.addEventListener("status", (e) => status(JSON.parse(e.data)));
      for (const type of CARD_EVENTS) source.addEventListener(type, (e) => call(onEvent, { type, ...JSON.parse(e.data) }));
      source.addEventListener("error", () => {
        if (stopped) return;
        if (source.readyState === 2) { // CLOSED
          // Refused or not a stream: the poll says why, if the helper does.
          source.close();
          source = null;
          poll();
          return;
        }
        // Gone (stopped, restarting): the browser opens it again by itself.
        unreachable(url, this.#baseUrl, "the stream ended").then((err) => call(onError, err));
      });
    };

    if (typeof Source === "function") {
      stream();
    } else {
      poll();
    }
    return () => {
      stopped = true;
      source?.close();
      if (timer) clearTimeout(timer);
    };
  }

  #read(which) {
    const { path, op } = READ_ROUTES[which];
    return this.#exchange(path, op, {});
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

  // One sealed round trip: the request is sealed under "req:<path>:<op>" and
  // the reply must open under "resp:<path>:<op>" and answer that request,
  // here or by the relay. A refusal, or a reply that is not even an envelope,
  // is settled here without asking the relay. The request's nonce that the
  // reply echoes has done its work once checked and is not passed on.
  async #exchange(path, op, fields) {
    const sealed = await this.#sealer.seal(path, fields);
    const res = await this.#fetch(path, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ nonce_b64: sealed.nonce_b64, ciphertext_b64: sealed.ciphertext_b64 }),
    });
    const text = await res.text();
    if (!res.ok) throw refusal(res.status, text);
    let envelope;
    try {
      envelope = JSON.parse(text);
    } catch (err) {
      throw new VeloraProtocolError(`${path}: reply is not an envelope (not JSON)`, { cause: err });
    }
    if (!isEnvelope(envelope)) {
      throw new VeloraProtocolError(`${path}: reply is not an envelope (nonce_b64 or ciphertext_b64 missing)`);
    }
    const request = { nonce_b64: sealed.nonce_b64, ciphertext_b64: sealed.ciphertext_b64 };
    const reply = await this.#sealer.open(path, op, { nonce_b64: envelope.nonce_b64, ciphertext_b64: envelope.ciphertext_b64 }, request);
    if (!isPlainObject(reply)) throw new VeloraProtocolError(`${path}: opened reply is not a JSON object`);
    // The relay has checked it; what it passes on must still agree.
    if (REQUEST_NONCE_FIELD in reply) checkAnswers(path, reply, request);
    const { [REQUEST_NONCE_FIELD]: _answered, ...rest } = reply;
    return rest;
  }

  async #fetch(path, init) {
    const url = this.#baseUrl + path;
    try {
      // No cookies or cache: the helper needs neither, and a cached card
      // reply must never be served again.
      return await fetch(url, { ...init, ...addressSpace(url), credentials: "omit", cache: "no-store" });
    } catch (err) {
      throw await unreachable(url, this.#baseUrl, fetchFailure(err), err);
    }
  }
}

const LOOPBACK_HOSTS = new Set(["127.0.0.1", "localhost", "[::1]"]);

// Chromium's fetch option for a call into the loopback address space (Local
// Network Access): it says ahead that the call goes to this computer, which
// lets the browser ask for the permission rather than refuse outright. Only
// for a loopback address: a request whose target turns out to be elsewhere
// would fail. Other browsers ignore it.
function addressSpace(url) {
  return LOOPBACK_HOSTS.has(new URL(url).hostname) ? { targetAddressSpace: "loopback" } : {};
}

// Why a call to the helper failed, as far as this page can tell. In a
// browser: the permission's state first (denied, or still to be given to a
// page that is not itself on this computer); then a no-cors GET /health,
// which resolves whenever anything answers at all, so a failure with the
// helper up is the CORS check, that is the helper's allow-list. A refused
// page learns no more than that something answers there. Outside a browser
// there is no CORS and no permission: the helper is not running.
async function networkReason(baseUrl) {
  if (typeof globalThis.document === "undefined") return "not-running";
  const permission = await localNetworkPermission();
  const pageOnLoopback = LOOPBACK_HOSTS.has(globalThis.location?.hostname) || globalThis.location?.hostname?.endsWith(".localhost");
  if (permission === "denied" || (permission === "prompt" && !pageOnLoopback)) return "blocked";
  try {
    const health = `${baseUrl}/health`;
    await fetch(health, { mode: "no-cors", credentials: "omit", cache: "no-store", ...addressSpace(health) });
    return "refused";
  } catch {
    return "not-running";
  }
}

// The helper could not be reached at `url`: why, as far as this page can
// tell (networkReason), in words for the log and the developer.
async function unreachable(url, baseUrl, failure, cause) {
  const reason = await networkReason(baseUrl);
  const port = new URL(url).port || (url.startsWith("https:") ? "443" : "80");
  const text = {
    "not-running": `helper not reachable at ${url}: ${failure}; is the helper running on port ${port}?`,
    blocked: `the browser blocked the call to ${url}: this site is not allowed to reach the helper on this computer (Local Network Access)`,
    refused: `the helper at ${baseUrl} answers, but not to this page: ${globalThis.location?.origin ?? "its origin"} is not among its allowed_origins`,
  }[reason];
  return new VeloraNetworkError(text, { cause, reason });
}

// What two /status replies in a row tell of the card: taken out, put in
// (another card: both), busy or free again. Nothing from the first.
function statusChanges(before, after) {
  if (!before) return [];
  const card = (st, type) => {
    const event = { type, reader: st.slot_description ?? "" };
    for (const key of ["slot_description", "slot_manufacturer", "token_label", "token_model", "token_manufacturer"]) {
      if (key in st) event[key] = st[key];
    }
    return event;
  };
  const out = [];
  const sameCard = before.slot_description === after.slot_description && before.token_label === after.token_label;
  if (before.card_present && (!after.card_present || !sameCard)) out.push(card(before, "card-removed"));
  if (after.card_present && (!before.card_present || !sameCard)) out.push(card(after, "card-inserted"));
  if (!before.card_busy && after.card_busy) out.push(card(after, "card-busy"));
  if (before.card_busy && !after.card_busy) out.push(card(after, "card-free"));
  return out;
}

// Sealing with the key in hand, as a relay would.
function localSealer(cryptoKey, now) {
  return {
    async seal(path, fields) {
      const { op, payload } = requestPayload(path, fields, now());
      return sealRequestPayload(await cryptoKey, path, op, payload);
    },
    async open(path, op, envelope, request) {
      return openReplyEnvelope(await cryptoKey, path, op, envelope, request);
    },
  };
}

// The site's own relay: its callbacks' errors reach the caller unchanged; an
// envelope it did not give is caught before anything goes to the helper.
function checkedRelay(relay) {
  if (typeof relay?.seal !== "function" || typeof relay?.open !== "function") {
    throw new TypeError("relay must have seal(path, fields) and open(path, op, envelope, request) functions");
  }
  return {
    async seal(path, fields) {
      const envelope = await relay.seal(path, fields);
      if (!isEnvelope(envelope)) throw new VeloraRelayError(undefined, `${path}: relay's seal gave no envelope`);
      return envelope;
    },
    open: async (path, op, envelope, request) => relay.open(path, op, envelope, request),
  };
}

// relayUrl: POST <relayUrl>/seal {path, fields} answers the envelope, POST
// <relayUrl>/open {path, op, envelope, request} the opened reply (request is
// the envelope that was sent, whose nonce the reply must echo); a refusal is
// {"error": ...} with its HTTP status. The page's own cookies go along (the
// site decides whom it seals for); the JSON content type keeps other sites'
// pages out unless the site allows them by CORS.
function httpRelay(relayUrl) {
  if (typeof relayUrl !== "string" || relayUrl.trim() === "") throw new TypeError("relayUrl must be a URL");
  const base = relayUrl.trim().replace(/\/+$/, "");
  const post = async (name, body) => {
    const url = `${base}/${name}`;
    let res;
    try {
      res = await fetch(url, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
        credentials: "same-origin",
        cache: "no-store",
      });
    } catch (err) {
      throw new VeloraRelayError(undefined, `relay not reachable at ${url}: ${fetchFailure(err)}`, { cause: err });
    }
    const text = await res.text();
    let obj;
    try {
      obj = JSON.parse(text);
    } catch {
      // not JSON: the status and text tell what happened
    }
    if (!res.ok) {
      const message = typeof obj?.error === "string" ? obj.error : text.trim() || `HTTP ${res.status}`;
      throw new VeloraRelayError(res.status, message);
    }
    if (!isPlainObject(obj)) throw new VeloraRelayError(res.status, `${url}: reply is not a JSON object`);
    return obj;
  };
  return checkedRelay({
    seal: (path, fields) => post("seal", { path, fields }),
    open: (path, op, envelope, request) => post("open", { path, op, envelope, request }),
  });
}

// Node's fetch says only "fetch failed" and keeps the reason in cause.
function fetchFailure(err) {
  return err.cause?.message ? `${err.message}: ${err.cause.message}` : err.message;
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

function bytesOf(data) {
  if (data === undefined || data === null) return new Uint8Array(0);
  if (typeof data === "string") return utf8(data);
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  throw new TypeError("sign: data must be a string, an ArrayBuffer or a typed array");
}
