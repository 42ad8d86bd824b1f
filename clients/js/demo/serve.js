// The demo page's server: the page and the client modules it imports, and
// the backend that seals for it, so that the key shared with the helper never
// reaches the page.
//
//   VELORA_HELPER_AES_KEY_B64=... node demo/serve.js [--port N]
//
// The page (VeloraClient with relayUrl "/api") carries sealed envelopes
// between this server and the helper:
//   POST /api/seal {path, fields}      -> the request envelope for the helper
//   POST /api/open {path, op, envelope} -> the helper's reply, opened
// Refusals are {"error", "status"} with that HTTP status. Only the routes the
// page uses are sealed. /demo/config.json gives the page the helper's address
// (VELORA_HELPER_URL, default http://127.0.0.1:17654), never the key.
//
// A real site seals only for its signed-in users and decides itself what they
// may sign; this demo seals for any page it serves.
import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { DEFAULT_BASE_URL } from "../velora-client.js";
import { keyBytes } from "../velora-protocol.js";
import { VeloraProtocolError, openReply, routeOp, sealRequest } from "../velora-server.js";

const root = dirname(dirname(fileURLToPath(import.meta.url)));

const FILES = {
  "/velora-client.js": ["velora-client.js", "text/javascript; charset=utf-8"],
  "/velora-protocol.js": ["velora-protocol.js", "text/javascript; charset=utf-8"],
  "/demo/": ["demo/index.html", "text/html; charset=utf-8"],
  "/demo/index.html": ["demo/index.html", "text/html; charset=utf-8"],
  "/demo/demo.js": ["demo/demo.js", "text/javascript; charset=utf-8"],
  "/demo/demo.css": ["demo/demo.css", "text/css; charset=utf-8"],
};

/**
 * The card routes the page uses and the ops sealed with them: Read card reads
 * the person and the photo, Sign signs with the authentication key.
 */
export const SEALED_ROUTES = {
  "/enc/read/person": ["read:identity+address"],
  "/enc/read/photo": ["read:photo"],
  "/enc/sign": ["auth"],
};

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
 * /demo/config.json. A key that is not 32 bytes of base64 throws TypeError.
 */
export async function startDemoServer({ port = 0, host = "127.0.0.1", helperUrl = DEFAULT_BASE_URL, keyB64 } = {}) {
  if (keyB64 !== undefined) keyBytes(keyB64).fill(0); // a bad key fails here, not at the first card call
  const api = {
    "/api/seal": ({ path, fields }) => {
      allowedOp(path, () => routeOp(path, fields));
      return withKey(keyB64, () => sealRequest(keyB64, path, fields));
    },
    "/api/open": ({ path, op, envelope }) => {
      allowedOp(path, () => op);
      return withKey(keyB64, () => openReply(keyB64, path, op, envelope));
    },
  };
  const server = createServer(async (req, res) => {
    const path = new URL(req.url, "http://demo").pathname;
    const send = (status, type, body) => {
      res.writeHead(status, { "Content-Type": type, "Cache-Control": "no-store", "X-Content-Type-Options": "nosniff" });
      res.end(body);
    };
    if (api[path]) {
      try {
        send(200, "application/json", JSON.stringify(await api[path](await readJsonRequest(req))));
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
    const file = FILES[path];
    if (!file) return send(404, "text/plain", "not found\n");
    try {
      send(200, file[1], await readFile(join(root, file[0])));
    } catch (err) {
      send(500, "text/plain", `${err.message}\n`);
    }
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, host, resolve);
  });
  return {
    port: server.address().port,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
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
async function readJsonRequest(req) {
  if (req.method !== "POST") throw new ApiError(405, "use POST");
  const origin = req.headers.origin;
  if (origin !== undefined && origin !== `http://${req.headers.host}`) {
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
  const i = process.argv.indexOf("--port");
  const port = i > 0 ? Number(process.argv[i + 1]) : 8080;
  const keyB64 = process.env.VELORA_HELPER_AES_KEY_B64 || undefined;
  const helperUrl = process.env.VELORA_HELPER_URL || DEFAULT_BASE_URL;
  const { port: bound } = await startDemoServer({ port, helperUrl, keyB64 });
  console.log(`demo page: http://localhost:${bound}/demo/ (Ctrl+C stops it)`);
  if (!keyB64) console.log("VELORA_HELPER_AES_KEY_B64 is not set: /api/seal and /api/open refuse; /demo/?direct still works");
}
