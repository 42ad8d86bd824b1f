// The demo page's server: the page and the client modules it imports, and
// the backend that seals for it, so that the key shared with the helper never
// reaches the page.
//
//   VELORA_HELPER_AES_KEY_B64=... node demo/serve.js [--port N] [--helper-url URL] [--nr-root PATH] [--auth-ca PATH]
//                                                    [--i18n-dir DIR]
//
// --helper-url (or VELORA_HELPER_URL) is where the page finds the helper,
// --nr-root (or VELORA_DEMO_NR_ROOT) the card's National Register root,
// --auth-ca (or VELORA_DEMO_AUTH_CA) the CA of the card's sign-in
// certificate, and --i18n-dir (or VELORA_DEMO_I18N_DIR) the page's catalogs
// as the build exports them (build/i18n-json); ./scripts/demo passes all of
// them.
//
// The page (VeloraClient with relayUrl "/api") carries sealed envelopes
// between this server and the helper:
//   POST /api/seal {path, fields}                -> the request envelope for the helper
//   POST /api/open {path, op, envelope, request} -> the helper's reply to that request, opened
// Refusals are {"error", "status"} with that HTTP status. Only the routes the
// page uses are sealed. /demo/config.json gives the page the helper's address
// (VELORA_HELPER_URL, default http://127.0.0.1:17654), never the key.
//
// What the helper answers proves only what the user's machine says: the key
// sits there. So the server trusts what the card signed, and nothing else:
// - /enc/read/evidence: the server adds a chip challenge of its own when
//   sealing, and on opening checks the National Register's signatures against
//   the root given by VELORA_DEMO_NR_ROOT or --nr-root (PEM or DER), then
//   answers { verified: true, identity, address, photo_b64, applet, chip } or
//   { verified: false, reason, error }.
// - /enc/authenticate is a sign-in: the server seals a challenge of its own,
//   and on opening checks the card's Web eID token (verifyAuthToken) for this
//   site's origin against the CAs given by VELORA_DEMO_AUTH_CA or --auth-ca
//   (the Citizen CA; the National Register's roots as well), then answers
//   { authentication: { verified, ... } }.
// Each challenge serves the one request it was sealed into, for five minutes.
// Every reply opens only if the helper answered a page of this site's own
// origins (`origin`, by default http://localhost:<port>, https:// with
// `tls`), taken from this server's configuration, never from a request's
// Host header.
//
// A real site seals only for its signed-in users and decides itself what they
// may sign; this demo seals for any page it serves.
import { X509Certificate } from "node:crypto";
import { readFileSync } from "node:fs";
import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { createServer as createTlsServer } from "node:https";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { DEFAULT_BASE_URL } from "../velora-client.js";
import { bytesToBase64, isEnvelope, keyBytes } from "../velora-protocol.js";
import {
  VeloraProtocolError,
  VeloraVerificationError,
  createChallenge,
  openReply,
  routeOp,
  sealRequest,
  verifyAuthToken,
  verifyEvidence,
} from "../velora-server.js";
import { ChallengeStore } from "./challenges.js";

const root = dirname(dirname(fileURLToPath(import.meta.url)));

const FILES = {
  "/velora-client.js": ["velora-client.js", "text/javascript; charset=utf-8"],
  "/velora-protocol.js": ["velora-protocol.js", "text/javascript; charset=utf-8"],
  "/demo/": ["demo/index.html", "text/html; charset=utf-8"],
  "/demo/index.html": ["demo/index.html", "text/html; charset=utf-8"],
  "/demo/demo.js": ["demo/demo.js", "text/javascript; charset=utf-8"],
  "/demo/i18n.js": ["demo/i18n.js", "text/javascript; charset=utf-8"],
  "/demo/demo.css": ["demo/demo.css", "text/css; charset=utf-8"],
};

/**
 * The card routes the page uses and the ops sealed with them: Read card reads
 * the evidence (the person and the photo in direct mode), Sign signs with the
 * authentication key, Sign in reads the certificates and signs a challenge.
 */
export const SEALED_ROUTES = {
  "/enc/read/evidence": ["read:evidence"],
  "/enc/read/person": ["read:identity+address"],
  "/enc/read/photo": ["read:photo"],
  "/enc/read/certs": ["read:certs"],
  "/enc/sign": ["auth"],
  "/enc/authenticate": ["authenticate"],
};

const EVIDENCE_PATH = "/enc/read/evidence";
const CHIP_CHALLENGE_BYTES = 48;

// Room for a sign request or a photo reply, with plenty to spare.
const MAX_BODY_BYTES = 256 * 1024;

/** A refusal the API answers as {"error", "status"} with that HTTP status. */
class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

/**
 * Starts the server; resolves to { port, close } once it listens.
 * `keyB64` is the key shared with the helper, for /api/seal and /api/open only
 * (without it they answer 503); `helperUrl` goes to the page in
 * /demo/config.json; `nationalRoots` (PEM texts or DER bytes) are the roots
 * the card's evidence and sign-in are checked against (without them, nothing
 * is verified); `authCAs` (PEM texts or DER bytes) the CAs a sign-in's
 * certificate must come from; `origin` this site's own origin, or a list of
 * them for a site served under several names (default
 * http(s)://localhost:<the port it listens on>); `now` is the clock of the
 * challenges; `i18nDir` holds the page's catalogs, <lang>.json as the build exports them (build/i18n-json;
 * without it the page stays English); `tls` ({ key, cert }, PEM) serves
 * the page over HTTPS, as a public site is served. A key that is not 32
 * bytes of base64 throws TypeError.
 */
export async function startDemoServer({
  port = 0,
  host = "127.0.0.1",
  helperUrl = DEFAULT_BASE_URL,
  keyB64,
  nationalRoots,
  authCAs,
  origin,
  now = Date.now,
  i18nDir = process.env.VELORA_DEMO_I18N_DIR || undefined,
  tls,
} = {}) {
  const scheme = tls ? "https" : "http";
  if (keyB64 !== undefined) keyBytes(keyB64).fill(0); // a bad key fails here, not at the first card call
  const roots = nationalRoots?.length ? nationalRoots.map((r) => new X509Certificate(r)) : undefined;
  const anchors = authCAs?.length ? [...authCAs, ...(nationalRoots ?? [])] : undefined;
  const challenges = new ChallengeStore({ now });
  // This site's own origins (more than one where it is served under several
  // names), from its configuration: set once it listens.
  let siteOrigins = origin === undefined ? undefined : [origin].flat();
  const api = {
    "/api/seal": async ({ path, fields }) => {
      allowedOp(path, () => routeOp(path, fields));
      const { fields: sealed, challenge } = withChallenge(path, fields);
      const envelope = await withKey(keyB64, () => sealRequest(keyB64, path, sealed));
      if (challenge) challenges.put(envelope.nonce_b64, challenge);
      return envelope;
    },
    "/api/open": async ({ path, op, envelope, request }) => {
      allowedOp(path, () => op);
      if (!isEnvelope(request)) throw new ApiError(400, "request must be the envelope sealed for the helper, { nonce_b64, ciphertext_b64 }");
      const reply = await withKey(keyB64, () => openReply(keyB64, path, op, envelope, request, { origin: siteOrigins }));
      // The challenge sealed into this request, once: a second opening of the
      // same reply finds none.
      const challenge = challenges.take(request.nonce_b64);
      if (path === EVIDENCE_PATH) return checkedEvidence(reply, challenge, roots);
      // openReply has checked that the page that asked is one of this site's.
      if (challenge?.kind === "sign-in") return { authentication: await checkedSignIn(reply, challenge, anchors, reply.request_origin) };
      return reply;
    },
  };
  const serve = async (req, res) => {
    const path = new URL(req.url, "http://demo").pathname;
    const send = (status, type, body) => {
      res.writeHead(status, { "Content-Type": type, "Cache-Control": "no-store", "X-Content-Type-Options": "nosniff" });
      res.end(body);
    };
    if (api[path]) {
      try {
        send(200, "application/json", JSON.stringify(await api[path](await readJsonRequest(req, siteOrigins))));
      } catch (err) {
        const status = err instanceof ApiError ? err.status : 500;
        send(status, "application/json", JSON.stringify({ error: err.message, status }));
      }
      return;
    }
    if (req.method !== "GET" && req.method !== "HEAD") return send(405, "text/plain", "method not allowed\n");
    if (path === "/") {
      res.writeHead(302, { Location: "/demo/" });
      return res.end();
    }
    if (path === "/demo/config.json") return send(200, "application/json", JSON.stringify({ baseUrl: helperUrl }));
    const catalog = /^\/demo\/i18n\/(nl|fr|de)\.json$/.exec(path);
    if (catalog) {
      if (!i18nDir) return send(404, "text/plain", "no catalogs (i18nDir, VELORA_DEMO_I18N_DIR)\n");
      try {
        return send(200, "application/json; charset=utf-8", await readFile(join(i18nDir, `${catalog[1]}.json`)));
      } catch {
        return send(404, "text/plain", "not found\n");
      }
    }
    const file = FILES[path];
    if (!file) return send(404, "text/plain", "not found\n");
    try {
      send(200, file[1], await readFile(join(root, file[0])));
    } catch (err) {
      send(500, "text/plain", `${err.message}\n`);
    }
  };
  const server = tls ? createTlsServer(tls, serve) : createServer(serve);
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, host, resolve);
  });
  siteOrigins ??= [`${scheme}://localhost:${server.address().port}`];
  return {
    origin: siteOrigins[0],
    port: server.address().port,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// What the server adds to a request of the page's: a chip challenge to every
// evidence read, and its own challenge to a sign-in. The challenge is kept
// for the reply.
function withChallenge(path, fields) {
  if (path === EVIDENCE_PATH) {
    const challenge = bytesToBase64(globalThis.crypto.getRandomValues(new Uint8Array(CHIP_CHALLENGE_BYTES)));
    return { fields: { ...fields, challenge_b64: challenge }, challenge: { kind: "evidence", challenge } };
  }
  if (path === "/enc/authenticate") {
    const challenge = createChallenge();
    return { fields: { challenge }, challenge: { kind: "sign-in", challenge } };
  }
  return { fields };
}

// The evidence checked against the National Register's root, with the chip
// challenge this server sealed into the request; what the page is shown.
async function checkedEvidence(reply, entry, roots) {
  if (!roots) return notVerified("no root", "this demo server has no National Register root: start it with VELORA_DEMO_NR_ROOT or --nr-root");
  if (entry?.kind !== "evidence") return notVerified("no challenge", "this server has no challenge for this request (expired, or already answered)");
  try {
    return { verified: true, ...(await verifyEvidence(reply, { roots, challenge: entry.challenge })) };
  } catch (err) {
    if (err instanceof VeloraVerificationError) return notVerified(err.reason, err.message);
    throw err;
  }
}

async function checkedSignIn(token, entry, trustedCAs, origin) {
  if (!trustedCAs) return notVerified("no CA", "this demo server trusts no CA for sign-ins: start it with VELORA_DEMO_AUTH_CA or --auth-ca");
  try {
    const holder = await verifyAuthToken(token, { challenge: entry.challenge, origin, trustedCAs });
    const { certificate_pem: _pem, ...names } = holder;
    return { verified: true, ...names };
  } catch (err) {
    if (err instanceof VeloraVerificationError) return notVerified(err.reason, err.message);
    throw err;
  }
}

function notVerified(reason, error) {
  return { verified: false, reason, error };
}

// Refuses a route or op the page does not use, before any key is touched.
function allowedOp(path, opOf) {
  if (typeof path !== "string") throw new ApiError(400, "path must be a string");
  const ops = SEALED_ROUTES[path];
  if (!ops) throw new ApiError(403, `${JSON.stringify(path)} is not a route this site seals`);
  let op;
  try {
    op = opOf();
  } catch (err) {
    throw new ApiError(400, err.message);
  }
  if (!ops.includes(op)) throw new ApiError(403, `${path}: op ${JSON.stringify(op)} is not one this site seals`);
}

// Runs a call that needs the key, with its refusals as the API's: bad input
// 400, a reply that does not open 422.
async function withKey(keyB64, call) {
  if (keyB64 === undefined) {
    throw new ApiError(503, "the demo server has no key: start it with VELORA_HELPER_AES_KEY_B64 set");
  }
  try {
    return await call();
  } catch (err) {
    if (err instanceof VeloraProtocolError) throw new ApiError(422, err.message);
    if (err instanceof TypeError) throw new ApiError(400, err.message);
    throw err;
  }
}

// A POST of a JSON object from a page of this server; anything else is
// refused. The JSON content type also keeps other sites' pages out: a browser
// asks first (preflight) before sending it across origins, and this server
// allows none.
async function readJsonRequest(req, siteOrigins) {
  if (req.method !== "POST") throw new ApiError(405, "use POST");
  const origin = req.headers.origin;
  if (origin !== undefined && !siteOrigins.includes(origin)) {
    throw new ApiError(403, `calls from ${origin} are not served`);
  }
  if (!/^application\/json\s*(;|$)/i.test(req.headers["content-type"] ?? "")) {
    throw new ApiError(415, "Content-Type must be application/json");
  }
  const chunks = [];
  let size = 0;
  // An oversized body is read to its end all the same, so that the refusal
  // reaches a client still sending.
  for await (const chunk of req) {
    size += chunk.length;
    if (size <= MAX_BODY_BYTES) chunks.push(chunk);
  }
  if (size > MAX_BODY_BYTES) throw new ApiError(413, `request body over ${MAX_BODY_BYTES} bytes`);
  let body;
  try {
    body = JSON.parse(Buffer.concat(chunks).toString("utf8"));
  } catch {
    throw new ApiError(400, "request body is not JSON");
  }
  if (body === null || typeof body !== "object" || Array.isArray(body)) throw new ApiError(400, "request body must be a JSON object");
  return body;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const option = (name) => {
    const i = process.argv.indexOf(name);
    return i > 0 ? process.argv[i + 1] : undefined;
  };
  const port = Number(option("--port") ?? 8080);
  const keyB64 = process.env.VELORA_HELPER_AES_KEY_B64 || undefined;
  const helperUrl = option("--helper-url") ?? (process.env.VELORA_HELPER_URL || DEFAULT_BASE_URL);
  const rootFile = option("--nr-root") ?? (process.env.VELORA_DEMO_NR_ROOT || undefined);
  const i18nDir = option("--i18n-dir") ?? (process.env.VELORA_DEMO_I18N_DIR || undefined);
  const nationalRoots = rootFile ? [readFileSync(rootFile)] : undefined;
  const caFile = option("--auth-ca") ?? (process.env.VELORA_DEMO_AUTH_CA || undefined);
  const authCAs = caFile ? [readFileSync(caFile)] : undefined;
  const { port: bound } = await startDemoServer({ port, helperUrl, keyB64, nationalRoots, authCAs, i18nDir });
  console.log(`demo page: http://localhost:${bound}/demo/ (Ctrl+C stops it), calling the helper at ${helperUrl}`);
  if (!keyB64) console.log("VELORA_HELPER_AES_KEY_B64 is not set: /api/seal and /api/open refuse; /demo/?direct still works");
  if (!rootFile) console.log("no National Register root (VELORA_DEMO_NR_ROOT or --nr-root): the card's evidence is read but not verified");
  if (!i18nDir) console.log("no catalogs (VELORA_DEMO_I18N_DIR or --i18n-dir, the build's i18n-json folder): the page is in English only");
}
