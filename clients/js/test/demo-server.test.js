// The demo server as the page's backend: /api/seal and /api/open seal and
// open for the page's routes only, check what they are given and answer JSON
// refusals; nothing it serves carries the key. Then what it checks of the
// card: the evidence against the fictional National Register's root with a
// chip challenge of its own, and a sign-in bound to its origin, each
// challenge used once.
import assert from "node:assert/strict";
import { createHash, createPrivateKey, randomBytes, sign } from "node:crypto";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";

import { p384 } from "@noble/curves/nist.js";

import { ChallengeStore } from "../demo/challenges.js";
import { startDemoServer } from "../demo/serve.js";
import { answering, evidenceFromFolder, keyLeaks, open, seal } from "./support.js";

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
      const envelope = seal(key, answering(reply, JSON.stringify(sealed.json), demo.origin), `resp:${c.path}:${c.op}`);
      const opened = await call("/api/open", { path: c.path, op: c.op, envelope, request: sealed.json });
      assert.equal(opened.status, 200, JSON.stringify(opened.json));
      assert.deepEqual(opened.json, { ...reply, request_nonce_b64: sealed.json.nonce_b64, request_origin: demo.origin });
    });
  }

  // A page on another site carried this site's sealed request to the
  // visitor's helper: the helper names that page, and the site does not open
  // what it answered, whatever the Host its relay was asked under.
  it("/api/open refuses a reply the helper gave another page, or a local program", async () => {
    for (const [origin, seen] of [["https://evil.example", '"https://evil.example"'], [undefined, "a program without an origin"]]) {
      const sealed = await call("/api/seal", { path: "/enc/read/evidence", fields: {} });
      const envelope = seal(key, answering({}, JSON.stringify(sealed.json), origin), "resp:/enc/read/evidence:read:evidence");
      const opened = await call("/api/open", { path: "/enc/read/evidence", op: "read:evidence", envelope, request: sealed.json }, { headers: { Host: "shop.attacker.example" } });
      assert.equal(opened.status, 422);
      assert.equal(opened.json.error, `/enc/read/evidence: reply was requested by another page (${seen}, not ${demo.origin})`);
    }
  });

  const goodEnvelope = () => seal(key, "{}", "resp:/enc/read/photo:read:photo");
  const request = { nonce_b64: "AAAAAAAAAAAAAAAA", ciphertext_b64: "AAAA" };
  const refusals = [
    ["GET on /api/seal", "/api/seal", undefined, { method: "GET" }, 405, "use POST"],
    ["a form post", "/api/seal", "path=/enc/read/photo", { headers: { "Content-Type": "application/x-www-form-urlencoded" } }, 415, "Content-Type must be application/json"],
    ["another site's page", "/api/seal", { path: "/enc/read/photo" }, { headers: { Origin: "https://evil.example" } }, 403, "calls from https://evil.example are not served"],
    ["a body that is not JSON", "/api/seal", "{path:", {}, 400, "request body is not JSON"],
    ["a JSON array", "/api/open", "[]", {}, 400, "request body must be a JSON object"],
    ["a body over 256 KiB", "/api/seal", { path: "/enc/sign", fields: { key: "auth", tbs_b64: "A".repeat(300_000) } }, {}, 413, "request body over 262144 bytes"],
    ["no path", "/api/seal", { fields: {} }, {}, 400, "path must be a string"],
    ["a route the page does not use", "/api/seal", { path: "/enc/read/address" }, {}, 403, '"/enc/read/address" is not a route this site seals'],
    ["an unknown route", "/api/seal", { path: "/enc/read/pin" }, {}, 403, '"/enc/read/pin" is not a route this site seals'],
    ["the signature key", "/api/seal", { path: "/enc/sign", fields: { key: "sign", tbs_b64: "aGk=" } }, {}, 403, '/enc/sign: op "sign" is not one this site seals'],
    ["sign without a key", "/api/seal", { path: "/enc/sign", fields: { tbs_b64: "aGk=" } }, {}, 400, '/enc/sign: key must be "auth" or "sign", got undefined'],
    ["a field the route does not take", "/api/seal", { path: "/enc/read/photo", fields: { iat: 1 } }, {}, 400, '/enc/read/photo: unexpected field "iat" (op and iat are set when sealing)'],
    ["opening for another op", "/api/open", { path: "/enc/sign", op: "sign", envelope: goodEnvelope() }, {}, 403, '/enc/sign: op "sign" is not one this site seals'],
    ["opening with the op left out", "/api/open", { path: "/enc/read/photo", envelope: goodEnvelope() }, {}, 403, "/enc/read/photo: op undefined is not one this site seals"],
    ["a reply sealed for another route", "/api/open", { path: "/enc/read/person", op: "read:identity+address", envelope: goodEnvelope(), request }, {}, 422, /^\/enc\/read\/person: reply does not open \(authentication failed/],
    ["a reply under another key", "/api/open", { path: "/enc/read/photo", op: "read:photo", envelope: seal(randomBytes(32), "{}", "resp:/enc/read/photo:read:photo"), request }, {}, 422, /reply does not open/],
    ["no envelope", "/api/open", { path: "/enc/read/photo", op: "read:photo", request }, {}, 422, "/enc/read/photo: reply does not open (not an envelope object)"],
    ["no request to check the reply against", "/api/open", { path: "/enc/read/photo", op: "read:photo", envelope: goodEnvelope() }, {}, 400, "request must be the envelope sealed for the helper, { nonce_b64, ciphertext_b64 }"],
    ["a reply to another request", "/api/open", { path: "/enc/read/photo", op: "read:photo", envelope: seal(key, answering({}, JSON.stringify(request)), "resp:/enc/read/photo:read:photo"), request: { ...request, nonce_b64: "BBBBBBBBBBBBBBBB" } }, {}, 422, "/enc/read/photo: reply does not answer this request"],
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

const fixtures = join(dirname(fileURLToPath(import.meta.url)), "../../../tests/fixtures/evidence");
const fixture = (name) => readFileSync(join(fixtures, name));

describe("demo server: what the card signed", () => {
  let demo;
  let clock = Date.now();
  const post = async (path, body) => {
    const res = await fetch(`http://localhost:${demo.port}${path}`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Origin: `http://localhost:${demo.port}` },
      body: JSON.stringify(body),
    });
    const json = await res.json();
    assert.equal(res.status, 200, JSON.stringify(json));
    return json;
  };
  before(async () => {
    demo = await startDemoServer({ keyB64, helperUrl, nationalRoots: [fixture("root.pem")], authCAs: [fixture("citizen-ca.der")], now: () => clock });
  });
  after(() => demo.close());

  // The helper's part, played with the fixture card v18: opens the request,
  // answers with the card's files and its chip's answer to the challenge.
  function helperAnswersEvidence(request, change = (e) => e) {
    const payload = JSON.parse(open(key, request, "req:/enc/read/evidence:read:evidence"));
    const evidence = evidenceFromFolder(join(fixtures, "v18"));
    const d = createPrivateKey(fixture("v18/card-key.pem")).export({ format: "jwk" }).d;
    const answer = p384.sign(Buffer.from(payload.challenge_b64, "base64"), Buffer.from(d, "base64url"), { prehash: false, lowS: false });
    evidence.challenge_sig_b64 = Buffer.from(answer).toString("base64");
    return { payload, envelope: seal(key, answering(change(evidence), JSON.stringify(request), demo.origin), "resp:/enc/read/evidence:read:evidence") };
  }

  it("evidence: a chip challenge of the server's goes to the card, and the answer is verified once", async () => {
    const request = await post("/api/seal", { path: "/enc/read/evidence", fields: { challenge_b64: Buffer.alloc(48).toString("base64") } });
    const { payload, envelope } = helperAnswersEvidence(request);
    assert.equal(Buffer.from(payload.challenge_b64, "base64").length, 48);
    assert.notEqual(payload.challenge_b64, Buffer.alloc(48).toString("base64"), "the page does not choose the challenge");
    const body = { path: "/enc/read/evidence", op: "read:evidence", envelope, request };
    const checked = await post("/api/open", body);
    assert.equal(checked.verified, true, JSON.stringify(checked));
    assert.equal(checked.chip, "verified");
    assert.equal(checked.identity.surname, "Demo");
    assert.equal(checked.address.zip, "1000");
    // The same reply again: its challenge is spent.
    assert.deepEqual(await post("/api/open", body), {
      verified: false,
      reason: "no challenge",
      error: "this server has no challenge for this request (expired, or already answered)",
    });
  });

  const refused = [
    ["identity bytes altered by a program holding the key", (e) => ({ ...e, identity_file_b64: Buffer.from(Buffer.from(e.identity_file_b64, "base64").toString("latin1").replace("Demo", "Dema"), "latin1").toString("base64") }), "identity signature"],
    ["the chip's answer left out", ({ challenge_sig_b64, ...e }) => e, "chip"],
  ];
  for (const [name, change, reason] of refused) {
    it(`evidence with ${name}: not verified, "${reason}"`, async () => {
      const request = await post("/api/seal", { path: "/enc/read/evidence", fields: {} });
      const { envelope } = helperAnswersEvidence(request, change);
      const checked = await post("/api/open", { path: "/enc/read/evidence", op: "read:evidence", envelope, request });
      assert.equal(checked.verified, false);
      assert.equal(checked.reason, reason);
      assert.ok(!("identity" in checked), "nothing of the card is passed on");
    });
  }

  it("evidence answered after the challenge expired: not verified", async () => {
    const request = await post("/api/seal", { path: "/enc/read/evidence", fields: {} });
    const { envelope } = helperAnswersEvidence(request);
    clock += 301_000;
    try {
      const checked = await post("/api/open", { path: "/enc/read/evidence", op: "read:evidence", envelope, request });
      assert.equal(checked.reason, "no challenge");
    } finally {
      clock -= 301_000;
    }
  });

  // The helper's part of a sign-in, with the fixture card v18's keys: a Web
  // eID token over SHA-384(origin) || SHA-384(challenge), raw r || s.
  function cardSignsIn(request, origin) {
    const payload = JSON.parse(open(key, request, "req:/enc/authenticate:authenticate"));
    const sha384 = (text) => createHash("sha384").update(text).digest();
    const signature = sign("sha384", Buffer.concat([sha384(origin), sha384(payload.challenge)]), { key: createPrivateKey(fixture("v18/auth-key.pem")), dsaEncoding: "ieee-p1363" });
    const token = { unverifiedCertificate: fixture("v18/auth-cert.der").toString("base64"), algorithm: "ES384", signature: signature.toString("base64"), format: "web-eid:1.0", appVersion: "https://velora-helper.example.org/releases/0.4.0" };
    return { payload, envelope: seal(key, answering(token, JSON.stringify(request), origin), "resp:/enc/authenticate:authenticate") };
  }

  it("sign-in: the server's challenge, the token checked for this site's origin, used once", async () => {
    const request = await post("/api/seal", { path: "/enc/authenticate", fields: {} });
    const { payload, envelope } = cardSignsIn(request, demo.origin);
    assert.equal(payload.challenge.length, 44);
    const body = { path: "/enc/authenticate", op: "authenticate", envelope, request };
    const { authentication } = await post("/api/open", body);
    assert.deepEqual(authentication, { verified: true, surname: "Demo", given_names: "Velora Alice", national_number: "87051400282", common_name: "Velora Alice Demo (Authentication)" });
    assert.equal((await post("/api/open", body)).authentication, undefined, "a spent challenge makes no second sign-in");
  });

  it("a text to sign is no sign-in: sealed as given, nothing checked", async () => {
    const request = await post("/api/seal", { path: "/enc/sign", fields: { key: "auth", tbs_b64: "aGk=" } });
    assert.equal(JSON.parse(open(key, request, "req:/enc/sign:auth")).tbs_b64, "aGk=");
  });
});

describe("the demo's challenge store", () => {
  it("gives each challenge once, forgets it after its time, and keeps at most its bound", () => {
    let now = 0;
    const store = new ChallengeStore({ now: () => now, ttlMs: 100, max: 3 });
    store.put("a", { challenge: "1" });
    assert.deepEqual(store.take("a"), { challenge: "1" });
    assert.equal(store.take("a"), undefined, "used once");
    store.put("b", { challenge: "2" });
    now = 101;
    assert.equal(store.take("b"), undefined, "expired");
    for (const n of ["c", "d", "e", "f"]) store.put(n, { challenge: n });
    assert.equal(store.size, 3);
    assert.equal(store.take("c"), undefined, "the oldest gave way");
    assert.deepEqual(store.take("f"), { challenge: "f" });
    now = 500;
    store.put("g", {});
    assert.equal(store.size, 1, "expired entries are swept when a new one comes");
  });
});
