// Shared by the client's tests: the helper under test, an envelope box built
// on node:crypto (independent of the WebCrypto code it checks), a scripted
// stand-in for the helper, and a relay sealing in-process with velora-server.
import { execFileSync } from "node:child_process";
import { createCipheriv, createDecipheriv, createHash, randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { createServer as createNetServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

import assert from "node:assert/strict";

import { VeloraVerificationError, openReply, sealRequest } from "../velora-server.js";

// scripts/web-test starts the helper on the demo card and passes these on.
export const helper = {
  baseUrl: process.env.VELORA_TEST_BASE_URL,
  keyB64: process.env.VELORA_TEST_KEY_B64,
  cardDir: process.env.VELORA_TEST_CARD_DIR,
};
export const noHelper =
  helper.baseUrl && helper.keyB64 && helper.cardDir
    ? false
    : "needs VELORA_TEST_BASE_URL, VELORA_TEST_KEY_B64 and VELORA_TEST_CARD_DIR (scripts/web-test sets them)";

// What make-card.sh left beside the token: the files the card was built from.
export function cardFile(name) {
  return readFileSync(join(helper.cardDir, name));
}

// The evidence reply the helper gives for a card folder holding one file per
// data object label (tests/fixtures/evidence/<card>, or what make-card.sh
// left): each file as read, base64; a file the card lacks, no key.
const EVIDENCE_FILES = {
  identity_file_b64: "DATA_FILE",
  identity_sig_b64: "SIGN_DATA_FILE",
  address_file_b64: "ADDRESS_FILE",
  address_sig_b64: "SIGN_ADDRESS_FILE",
  rrn_cert_b64: "CERT_RN_FILE",
  photo_b64: "PHOTO_FILE",
  card_data_b64: "CARD_DATA",
  basic_key_b64: "BASIC_KEY_FILE",
};
export function evidenceFromFolder(dir) {
  const out = {};
  for (const [key, file] of Object.entries(EVIDENCE_FILES)) {
    if (existsSync(join(dir, file))) out[key] = readFileSync(join(dir, file)).toString("base64");
  }
  return out;
}

export function sha256Hex(bytes) {
  return createHash("sha256").update(bytes).digest("hex");
}

export function seal(key, plaintext, aad) {
  const nonce = randomBytes(12);
  const c = createCipheriv("aes-256-gcm", key, nonce);
  c.setAAD(Buffer.from(aad));
  const ct = Buffer.concat([c.update(plaintext), c.final(), c.getAuthTag()]);
  return { nonce_b64: nonce.toString("base64"), ciphertext_b64: ct.toString("base64") };
}

export function open(key, env, aad) {
  const nonce = Buffer.from(env.nonce_b64, "base64");
  const all = Buffer.from(env.ciphertext_b64, "base64");
  const d = createDecipheriv("aes-256-gcm", key, nonce);
  d.setAAD(Buffer.from(aad));
  d.setAuthTag(all.subarray(all.length - 16));
  return Buffer.concat([d.update(all.subarray(0, all.length - 16)), d.final()]).toString("utf8");
}

// The JSON text of `reply` as the helper seals it in answer to the request
// whose body (the envelope's JSON text) is `requestBody`: with that request's
// nonce in "request_nonce_b64", and the asking page's `origin` in
// "request_origin" when one is given.
export function answering(reply, requestBody, origin) {
  const answered = { ...reply, request_nonce_b64: JSON.parse(requestBody).nonce_b64 };
  if (origin !== undefined) answered.request_origin = origin;
  return JSON.stringify(answered);
}

// The verdict of a verification: "verified", or the `reason` of the
// VeloraVerificationError it rejects with (any other error fails the test).
export async function reason(promise) {
  try {
    await promise;
  } catch (err) {
    assert.ok(err instanceof VeloraVerificationError, `${err.name}: ${err.message}`);
    assert.ok(err.message.startsWith(err.reason), err.message);
    return err.reason;
  }
  return "verified";
}

// A stand-in for the helper on a free loopback port. `answer(req)` gets
// { method, path, headers, body } and returns { status, body, headers? };
// every request is kept in `requests`.
export async function startFakeHelper(answer) {
  const requests = [];
  const server = createServer(async (req, res) => {
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    const seen = { method: req.method, path: req.url, headers: req.headers, body: Buffer.concat(chunks).toString("utf8") };
    requests.push(seen);
    let reply;
    try {
      reply = await answer(seen);
    } catch (err) {
      reply = { status: 599, body: `fake helper failed: ${err.stack}` };
    }
    res.writeHead(reply.status, reply.headers ?? { "Content-Type": "application/json" });
    res.end(reply.body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    baseUrl: `http://127.0.0.1:${server.address().port}`,
    requests,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// What a site's server does for a page in relay mode, without the HTTP in
// between: VeloraClient({ relay: serverRelay(keyB64) }).
export function serverRelay(keyB64, now = Date.now) {
  return {
    seal: (path, fields) => sealRequest(keyB64, path, fields, { now }),
    open: (path, op, envelope, request) => openReply(keyB64, path, op, envelope, request),
  };
}

// The forms of the key found in `body` (a string or a Buffer), by name:
// standard base64 (padded or not), base64url, hexadecimal in either case, and
// the raw bytes. Names only, so that a failure does not print the key.
export function keyLeaks(body, keyB64) {
  const raw = Buffer.from(keyB64, "base64");
  const forms = {
    base64: keyB64,
    "base64 unpadded": keyB64.replace(/=+$/, ""),
    base64url: raw.toString("base64url"),
    hex: raw.toString("hex"),
    "upper-case hex": raw.toString("hex").toUpperCase(),
  };
  const buf = Buffer.isBuffer(body) ? body : Buffer.from(String(body), "utf8");
  const text = buf.toString("latin1");
  const found = Object.keys(forms).filter((name) => text.includes(forms[name]));
  if (buf.includes(raw)) found.push("raw bytes");
  return found;
}

// A port of 127.0.0.1 that was free a moment ago.
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createNetServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on("error", reject);
  });
}

// A throwaway self-signed certificate for `names`, made with openssl: the
// { key, cert } PEM texts node:https takes. Browsers are told to accept it.
export function throwawayTls(names) {
  const dir = mkdtempSync(join(tmpdir(), "velora-tls-"));
  try {
    execFileSync("openssl", [
      "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
      "-keyout", join(dir, "key.pem"), "-out", join(dir, "cert.pem"), "-subj", `/CN=${names[0]}`,
      "-addext", `subjectAltName=${names.map((n) => `DNS:${n}`).join(",")}`,
    ], { stdio: "pipe" });
    return { key: readFileSync(join(dir, "key.pem")), cert: readFileSync(join(dir, "cert.pem")) };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// An EventSource for Node 20 (which has none), as the HTML standard has it
// for what watch() relies on: a 200 text/event-stream opens, its events are
// dispatched by name; another status or type fails for good (readyState 2,
// CLOSED); a network error or the stream's end is an "error" with
// readyState 0 (CONNECTING), and it opens again after the stream's retry.
export class NodeEventSource {
  static CONNECTING = 0;
  static OPEN = 1;
  static CLOSED = 2;
  readyState = 0;
  #listeners = {};
  #controller = null;
  #retry = 3000;

  constructor(url) {
    this.url = url;
    this.#connect();
  }

  addEventListener(type, fn) {
    (this.#listeners[type] ??= []).push(fn);
  }

  close() {
    this.readyState = 2;
    this.#controller?.abort();
  }

  #dispatch(type, event) {
    for (const fn of this.#listeners[type] ?? []) fn(event);
  }

  async #connect() {
    this.#controller = new AbortController();
    let res;
    try {
      res = await fetch(this.url, { headers: { Accept: "text/event-stream" }, signal: this.#controller.signal });
    } catch {
      return this.#lost();
    }
    if (res.status !== 200 || !(res.headers.get("content-type") ?? "").startsWith("text/event-stream")) {
      this.readyState = 2;
      res.body?.cancel().catch(() => {});
      return this.#dispatch("error", {});
    }
    this.readyState = 1;
    this.#dispatch("open", {});
    const decoder = new TextDecoder();
    let buffer = "";
    let type = "message";
    let data = [];
    try {
      for await (const chunk of res.body) {
        buffer += decoder.decode(chunk, { stream: true });
        let at;
        while ((at = buffer.indexOf("\n")) >= 0) {
          const line = buffer.slice(0, at);
          buffer = buffer.slice(at + 1);
          if (line === "") {
            if (data.length) this.#dispatch(type, { data: data.join("\n") });
            type = "message";
            data = [];
          } else if (!line.startsWith(":")) {
            const colon = line.indexOf(":");
            const field = colon < 0 ? line : line.slice(0, colon);
            const value = colon < 0 ? "" : line.slice(colon + 1).replace(/^ /, "");
            if (field === "event") type = value;
            if (field === "data") data.push(value);
            if (field === "retry" && /^\d+$/.test(value)) this.#retry = Number(value);
          }
        }
      }
    } catch {
      // the stream broke: as its end
    }
    this.#lost();
  }

  #lost() {
    if (this.readyState === 2) return;
    this.readyState = 0;
    this.#dispatch("error", {});
    setTimeout(() => this.readyState !== 2 && this.#connect(), this.#retry);
  }
}
