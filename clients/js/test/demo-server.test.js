// The demo server as the page's backend: /api/seal and /api/open seal and
// open for the page's routes only, check what they are given and answer JSON
// refusals; nothing it serves carries the key.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { after, before, describe, it } from "node:test";

import { startDemoServer } from "../demo/serve.js";
import { keyLeaks, open, seal } from "./support.js";

const key = randomBytes(32);
const keyB64 = key.toString("base64");
const helperUrl = "http://127.0.0.1:17999";

describe("demo server", () => {
  let demo;
  let keyless;
  const bodies = []; // every response body, checked for the key at the end

  before(async () => {
    [demo, keyless] = await Promise.all([startDemoServer({ keyB64, helperUrl }), startDemoServer({ helperUrl })]);
  });
  after(() => Promise.all([demo.close(), keyless.close()]));

  // POSTs `body` (an object is sent as JSON) with the page's headers unless
  // told otherwise; resolves to { status, type, json }.
  async function call(path, body, { port = demo.port, method = "POST", headers = {} } = {}) {
    const res = await fetch(`http://localhost:${port}${path}`, {
      method,
      headers: { "Content-Type": "application/json", Origin: `http://localhost:${port}`, ...headers },
      body: typeof body === "string" || body === undefined ? body : JSON.stringify(body),
    });
    const text = await res.text();
    bodies.push(text);
    return { status: res.status, type: res.headers.get("content-type"), json: text && res.headers.get("content-type") === "application/json" ? JSON.parse(text) : text };
  }

  const sealCases = [
    { path: "/enc/read/person", op: "read:identity+address", fields: {}, payload: { op: "read:identity+address" } },
    { path: "/enc/read/photo", op: "read:photo", payload: { op: "read:photo" } },
    { path: "/enc/sign", op: "auth", fields: { key: "auth", tbs_b64: "aGk=", digest_alg: "SHA256" }, payload: { op: "auth", tbs_b64: "aGk=", digest_alg: "SHA256" } },
  ];
  for (const c of sealCases) {
    it(`/api/seal seals ${c.path} ${c.op} for the helper, and /api/open opens its reply`, async () => {
      const sealed = await call("/api/seal", { path: c.path, fields: c.fields });
      assert.equal(sealed.status, 200, JSON.stringify(sealed.json));
      const { iat, ...payload } = JSON.parse(open(key, sealed.json, `req:${c.path}:${c.op}`));
      assert.deepEqual(payload, c.payload);
      assert.ok(Math.abs(iat - Date.now() / 1000) < 60, `iat ${iat} is now`);

      const reply = { answered: c.op, text: "D\u00e9mo" };
      const opened = await call("/api/open", { path: c.path, op: c.op, envelope: seal(key, JSON.stringify(reply), `resp:${c.path}:${c.op}`) });
      assert.equal(opened.status, 200, JSON.stringify(opened.json));
      assert.deepEqual(opened.json, reply);
    });
  }

  const goodEnvelope = () => seal(key, "{}", "resp:/enc/read/photo:read:photo");
  const refusals = [
    ["GET on /api/seal", "/api/seal", undefined, { method: "GET" }, 405, "use POST"],
    ["a form post", "/api/seal", "path=/enc/read/photo", { headers: { "Content-Type": "application/x-www-form-urlencoded" } }, 415, "Content-Type must be application/json"],
    ["another site's page", "/api/seal", { path: "/enc/read/photo" }, { headers: { Origin: "https://evil.example" } }, 403, "calls from https://evil.example are not served"],
    ["a body that is not JSON", "/api/seal", "{path:", {}, 400, "request body is not JSON"],
    ["a JSON array", "/api/open", "[]", {}, 400, "request body must be a JSON object"],
    ["a body over 256 KiB", "/api/seal", { path: "/enc/sign", fields: { key: "auth", tbs_b64: "A".repeat(300_000) } }, {}, 413, "request body over 262144 bytes"],
    ["no path", "/api/seal", { fields: {} }, {}, 400, "path must be a string"],
    ["a route the page does not use", "/api/seal", { path: "/enc/read/certs" }, {}, 403, '"/enc/read/certs" is not a route this site seals'],
    ["an unknown route", "/api/seal", { path: "/enc/read/pin" }, {}, 403, '"/enc/read/pin" is not a route this site seals'],
    ["the signature key", "/api/seal", { path: "/enc/sign", fields: { key: "sign", tbs_b64: "aGk=" } }, {}, 403, '/enc/sign: op "sign" is not one this site seals'],
    ["sign without a key", "/api/seal", { path: "/enc/sign", fields: { tbs_b64: "aGk=" } }, {}, 400, '/enc/sign: key must be "auth" or "sign", got undefined'],
    ["a field the route does not take", "/api/seal", { path: "/enc/read/photo", fields: { iat: 1 } }, {}, 400, '/enc/read/photo: unexpected field "iat" (op and iat are set when sealing)'],
    ["opening for another op", "/api/open", { path: "/enc/sign", op: "sign", envelope: goodEnvelope() }, {}, 403, '/enc/sign: op "sign" is not one this site seals'],
    ["opening with the op left out", "/api/open", { path: "/enc/read/photo", envelope: goodEnvelope() }, {}, 403, "/enc/read/photo: op undefined is not one this site seals"],
    ["a reply sealed for another route", "/api/open", { path: "/enc/read/person", op: "read:identity+address", envelope: goodEnvelope() }, {}, 422, /^\/enc\/read\/person: reply does not open \(authentication failed/],
    ["a reply under another key", "/api/open", { path: "/enc/read/photo", op: "read:photo", envelope: seal(randomBytes(32), "{}", "resp:/enc/read/photo:read:photo") }, {}, 422, /reply does not open/],
    ["no envelope", "/api/open", { path: "/enc/read/photo", op: "read:photo" }, {}, 422, "/enc/read/photo: reply does not open (not an envelope object)"],
    ["a server without a key", "/api/seal", { path: "/enc/read/photo" }, { keyless: true }, 503, "the demo server has no key: start it with VELORA_HELPER_AES_KEY_B64 set"],
  ];
  for (const [name, path, body, opts, status, message] of refusals) {
    it(`refuses ${name}: ${status}`, async () => {
      const r = await call(path, body, { ...opts, port: opts.keyless ? keyless.port : demo.port });
      assert.equal(r.status, status, JSON.stringify(r.json));
      assert.equal(r.type, "application/json");
      assert.equal(r.json.status, status);
      if (message instanceof RegExp) assert.match(r.json.error, message);
      else assert.equal(r.json.error, message);
    });
  }

  it("serves the page, its modules and the helper's address, never the key", async () => {
    for (const path of ["/demo/", "/demo/demo.js", "/demo/demo.css", "/velora-client.js", "/velora-protocol.js"]) {
      const r = await call(path, undefined, { method: "GET" });
      assert.equal(r.status, 200, path);
    }
    const config = await call("/demo/config.json", undefined, { method: "GET" });
    assert.deepEqual(config.json, { baseUrl: helperUrl });
    assert.equal((await call("/velora-server.js", undefined, { method: "GET" })).status, 404, "the server's module is not the page's");
    const leaks = bodies.flatMap((body, i) => keyLeaks(body, keyB64).map((form) => `response ${i}: ${form}`));
    assert.deepEqual(leaks, []);
    assert.ok(bodies.length > sealCases.length * 2 + refusals.length, "every response above was checked");
  });

  it("refuses to start with a key that is not 32 bytes of base64", async () => {
    await assert.rejects(startDemoServer({ keyB64: randomBytes(16).toString("base64") }), /keyB64 must hold 32 bytes, it holds 16/);
  });
});
