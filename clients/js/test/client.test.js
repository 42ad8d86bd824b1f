// The client's side of the protocol, checked against a scripted stand-in for
// the helper that seals and opens with node:crypto: what goes out on each
// route, with the key in hand or relayed through velora-server, which replies
// are refused, and how refusals surface.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { after, before, describe, it } from "node:test";

import { VeloraClient, VeloraError, VeloraNetworkError, VeloraProtocolError, VeloraRelayError } from "../velora-client.js";
import { answering, open, seal, serverRelay, startFakeHelper } from "./support.js";

const key = randomBytes(32);
const keyB64 = key.toString("base64");
// A clock just short of a whole second: "iat" must round down, not up.
const nowMs = 1_765_000_000_999;
const iat = 1_765_000_000;

describe("requests", () => {
  const cases = [
    {
      call: (c) => c.readIdentity(),
      path: "/enc/read/identity",
      op: "read:identity",
      payload: { op: "read:identity", iat },
    },
    { call: (c) => c.readAddress(), path: "/enc/read/address", op: "read:address", payload: { op: "read:address", iat } },
    {
      call: (c) => c.readPerson(),
      path: "/enc/read/person",
      op: "read:identity+address",
      payload: { op: "read:identity+address", iat },
    },
    {
      call: (c) => c.readPhoto(),
      path: "/enc/read/photo",
      op: "read:photo",
      payload: { op: "read:photo", iat },
      reply: { mime: "image/jpeg", photo_b64: "/9j/2Q==" },
    },
    {
      call: (c) => c.readCertificates(),
      path: "/enc/read/certs",
      op: "read:certs",
      payload: { op: "read:certs", iat },
      reply: { certs: [] },
    },
    {
      name: "evidence, photo and challenge",
      call: (c) => c.readEvidence({ photo: false, challengeB64: Buffer.alloc(48, 0x5a).toString("base64") }),
      path: "/enc/read/evidence",
      op: "read:evidence",
      payload: { op: "read:evidence", photo: false, challenge_b64: Buffer.alloc(48, 0x5a).toString("base64"), iat },
    },
    { name: "evidence, nothing set", call: (c) => c.readEvidence(), path: "/enc/read/evidence", op: "read:evidence", payload: { op: "read:evidence", iat } },
    {
      name: "sign, only what was set",
      call: (c) => c.sign({ key: "auth", data: "h\u00e9" }),
      path: "/enc/sign",
      op: "auth",
      payload: { op: "auth", tbs_b64: "aMOp", iat },
      reply: { signature_b64: "AQID", cert_der_b64: "MAA=" },
    },
    {
      name: "sign, every option",
      call: (c) =>
        c.sign({
          key: "sign",
          data: new Uint8Array(32).fill(0xfb),
          digestAlg: "SHA256",
          prehashed: true,
          mechanism: "ECDSA-SHA256",
          requestId: "order-17",
        }),
      path: "/enc/sign",
      op: "sign",
      payload: {
        op: "sign",
        tbs_b64: Buffer.alloc(32, 0xfb).toString("base64"),
        mechanism: "ECDSA-SHA256",
        digest_alg: "SHA256",
        prehashed: true,
        request_id: "order-17",
        iat,
      },
      reply: { signature_b64: "AQID", cert_der_b64: "MAA=" },
    },
  ];

  let fake;
  before(async () => {
    // Opens each request as the helper would, under "req:<path>:<op>", and
    // answers sealed under "resp:<path>:<op>", echoing the payload back.
    fake = await startFakeHelper(({ path, body }) => {
      for (const op of new Set(cases.filter((c) => c.path === path).map((c) => c.op))) {
        let payload;
        try {
          payload = JSON.parse(open(key, JSON.parse(body), `req:${path}:${op}`));
        } catch {
          continue;
        }
        const c = cases.find((x) => x.path === path && x.op === op);
        const reply = { ...(c.reply ?? {}), echo: payload };
        return { status: 200, body: JSON.stringify(seal(key, answering(reply, body), `resp:${path}:${op}`)) + "\n" };
      }
      return { status: 401, body: '{"error":"cipher: message authentication failed","status":401}' };
    });
  });
  after(() => fake.close());

  // The same requests whether the page seals or its server does.
  const modes = {
    key: () => new VeloraClient({ baseUrl: fake.baseUrl, keyB64, now: () => nowMs }),
    relay: () => new VeloraClient({ baseUrl: fake.baseUrl, relay: serverRelay(keyB64, () => nowMs) }),
  };
  for (const c of cases) {
    for (const [mode, makeClient] of Object.entries(modes)) {
      it(`${c.name ?? c.path} (${mode}): sealed for its route and op, payload as set, iat in whole seconds`, async () => {
        const reply = await c.call(makeClient());
        // The stand-in only answers what it could open under the route's
        // request AAD; the reply opened under the response AAD.
        assert.deepEqual(reply.echo, c.payload);
        assert.deepEqual(Object.keys(reply.echo), Object.keys(c.payload), "no keys beyond the ones set");
        assert.ok(!("request_nonce_b64" in reply), "the nonce the reply echoed is checked, not passed on");

        const sent = fake.requests.at(-1);
        assert.equal(sent.method, "POST");
        assert.equal(sent.path, c.path);
        assert.equal(sent.headers["content-type"], "application/json");
        const envelope = JSON.parse(sent.body);
        assert.deepEqual(Object.keys(envelope), ["nonce_b64", "ciphertext_b64"]);
        assert.match(envelope.nonce_b64, /^[A-Za-z0-9+/]{16}$/, "12 bytes");
        assert.match(envelope.ciphertext_b64, /^[A-Za-z0-9+/]*={0,2}$/);
        assert.equal(envelope.ciphertext_b64.length % 4, 0, "padded");
      });
    }
  }

  it("seals every request under a fresh nonce", async () => {
    const client = new VeloraClient({ baseUrl: fake.baseUrl, keyB64 });
    const before = fake.requests.length;
    await client.readIdentity();
    await client.readIdentity();
    const [a, b] = fake.requests.slice(before).map((r) => JSON.parse(r.body));
    assert.notEqual(a.nonce_b64, b.nonce_b64);
    assert.notEqual(a.ciphertext_b64, b.ciphertext_b64);
  });

  it("gives the reply's bytes as bytes", async () => {
    const client = new VeloraClient({ baseUrl: fake.baseUrl, keyB64 });
    const photo = await client.readPhoto();
    assert.deepEqual(photo.bytes, new Uint8Array([0xff, 0xd8, 0xff, 0xd9]));
    assert.equal(photo.blob.type, "image/jpeg");
    assert.deepEqual(new Uint8Array(await photo.blob.arrayBuffer()), photo.bytes);
    const sig = await client.sign({ key: "auth", data: "x" });
    assert.deepEqual(sig.signature, new Uint8Array([1, 2, 3]));
    assert.deepEqual(sig.certDer, new Uint8Array([0x30, 0]));
  });
});

describe("replies that do not open", () => {
  const path = "/enc/read/identity";
  // Each case gets the body of the request it answers.
  const good = (req) => answering({ surname: "Demo" }, req);
  const respAAD = `resp:${path}:read:identity`;
  const flip = (b64, i) => {
    const b = Buffer.from(b64, "base64");
    b[(i + b.length) % b.length] ^= 1;
    return b.toString("base64");
  };
  const cases = [
    ["sealed under the request's AAD", (req) => seal(key, good(req), `req:${path}:read:identity`)],
    ["sealed for another route", (req) => seal(key, good(req), "resp:/enc/read/address:read:address")],
    ["sealed for another op", (req) => seal(key, good(req), `resp:${path}:read:address`)],
    ["sealed under another key", (req) => seal(randomBytes(32), good(req), respAAD)],
    ["a ciphertext byte changed", (req) => ((e) => ({ ...e, ciphertext_b64: flip(e.ciphertext_b64, 0) }))(seal(key, good(req), respAAD))],
    ["a tag byte changed", (req) => ((e) => ({ ...e, ciphertext_b64: flip(e.ciphertext_b64, -1) }))(seal(key, good(req), respAAD))],
    ["the nonce changed", (req) => ((e) => ({ ...e, nonce_b64: flip(e.nonce_b64, 11) }))(seal(key, good(req), respAAD))],
    ["shorter than the tag", () => ({ nonce_b64: "AAAAAAAAAAAAAAAA", ciphertext_b64: "AAAA" })],
    ["an 8-byte nonce", (req) => ({ ...seal(key, good(req), respAAD), nonce_b64: "AAAAAAAAAAA=" })],
    ["fields missing", () => ({ nonce: "x" })],
    ["JSON null", () => null],
    ["URL-safe base64", (req) => ({ ...seal(key, good(req), respAAD), ciphertext_b64: "-_" })],
    ["not JSON inside", () => seal(key, "surname=Demo", respAAD)],
    ["not JSON at all", () => "<html>proxy login</html>"],
    // Sealed right, but not for this request: an older reply handed over again.
    ["answering another request", () => seal(key, answering({ surname: "Demo" }, JSON.stringify(seal(key, "{}", "x"))), respAAD), /reply does not answer this request$/],
    ["not saying which request it answers", () => seal(key, JSON.stringify({ surname: "Demo" }), respAAD), /reply does not answer this request$/],
  ];

  let fake;
  let next;
  before(async () => {
    fake = await startFakeHelper(({ body: req }) => {
      const body = next(req);
      return { status: 200, body: typeof body === "string" ? body : JSON.stringify(body) };
    });
  });
  after(() => fake.close());

  it("a well-sealed reply opens (the cases below differ from it in one thing)", async () => {
    next = (req) => seal(key, good(req), respAAD);
    const client = new VeloraClient({ baseUrl: fake.baseUrl, keyB64 });
    assert.deepEqual(await client.readIdentity(), { surname: "Demo" });
  });

  for (const [name, reply, message] of cases) {
    it(`refuses a reply ${name}`, async () => {
      next = reply;
      const client = new VeloraClient({ baseUrl: fake.baseUrl, keyB64 });
      await assert.rejects(client.readIdentity(), (err) => {
        assert.ok(err instanceof VeloraProtocolError, `${err.name}: ${err.message}`);
        assert.match(err.message, /^\/enc\/read\/identity: /);
        if (message) assert.match(err.message, message);
        return true;
      });
    });
  }
});

describe("refusals", () => {
  const cases = [
    { status: 429, body: '{"error":"another sign request is in progress","status":429,"time_utc":"2026-01-02T03:04:05Z"}\n' },
    { status: 500, body: '{"error":"no token present","status":500,"time_utc":"2026-01-02T03:04:05Z"}\n' },
    { status: 404, body: "404 page not found\n", headers: { "Content-Type": "text/plain; charset=utf-8" }, message: "404 page not found" },
    { status: 502, body: "", message: "HTTP 502" },
  ];
  for (const c of cases) {
    it(`HTTP ${c.status} surfaces as VeloraError with that status and the helper's text`, async () => {
      const fake = await startFakeHelper(() => c);
      try {
        const client = new VeloraClient({ baseUrl: fake.baseUrl, keyB64 });
        for (const call of [() => client.sign({ key: "auth", data: "x" }), () => client.status()]) {
          await assert.rejects(call(), (err) => {
            assert.ok(err instanceof VeloraError, `${err.name}: ${err.message}`);
            assert.equal(err.status, c.status);
            assert.equal(err.message, c.message ?? JSON.parse(c.body).error);
            if (!c.message) assert.equal(err.timeUtc, "2026-01-02T03:04:05Z");
            return true;
          });
        }
      } finally {
        await fake.close();
      }
    });
  }

  it("an unreachable helper is a VeloraNetworkError naming the address", async () => {
    const fake = await startFakeHelper(() => ({ status: 200, body: "{}" }));
    await fake.close(); // a port that was just free and is closed now
    const client = new VeloraClient({ baseUrl: fake.baseUrl, keyB64 });
    await assert.rejects(client.readPerson(), (err) => {
      assert.ok(err instanceof VeloraNetworkError, `${err.name}: ${err.message}`);
      assert.ok(err.message.includes(`${fake.baseUrl}/enc/read/person`), err.message);
      assert.ok(err.message.endsWith(`is the helper running on port ${new URL(fake.baseUrl).port}?`), err.message);
      assert.equal(err.reason, "not-running");
      assert.match(err.hint, /^nothing answers at the helper's address/);
      assert.equal(err.cause?.name, "TypeError", "the fetch's own error");
      return true;
    });
  });

  // What a page can act on: the reason of each refusal the helper gives.
  const refusals = [
    [401, "cipher: message authentication failed", "key", /^the key does not match the helper's, or the route and op/],
    [401, "key shares unavailable", "helper-key", /^the helper has no key: provision its key-shares\.json/],
    [401, "stale or future-dated request", "clock", /iat is more than 300 s away/],
    [401, "replayed request", "replayed", /sent before/],
    [401, "missing iat", "unopened", /requires iat/],
    [401, "invalid payload", "unopened", undefined],
    [403, "origin not allowed", "refused", /allowed_origins does not list this origin/],
    [403, "PIN blocked", undefined, undefined],
    [500, "cipher: message authentication failed", undefined, undefined],
  ];
  for (const [status, error, reason, hint] of refusals) {
    it(`${status} "${error}" is a VeloraError with reason ${reason}`, async (t) => {
      const fake = await startFakeHelper(() => ({ status, body: JSON.stringify({ error, status }) }));
      t.after(() => fake.close());
      await assert.rejects(new VeloraClient({ baseUrl: fake.baseUrl, keyB64 }).readIdentity(), (err) => {
        assert.ok(err instanceof VeloraError, `${err.name}: ${err.message}`);
        assert.equal(err.message, error);
        assert.equal(err.reason, reason);
        if (hint) assert.match(err.hint, hint);
        else assert.equal(err.hint, undefined);
        return true;
      });
    });
  }
});

describe("the key", () => {
  it("is refused at once when it is not 32 bytes of base64", () => {
    for (const bad of [undefined, "", "not base64!", randomBytes(16).toString("base64"), randomBytes(33).toString("base64")]) {
      assert.throws(() => new VeloraClient({ keyB64: bad }), TypeError, String(bad));
    }
  });

  it("may come as a CryptoKey the site imported itself, instead of keyB64", async (t) => {
    const fake = await startFakeHelper(({ body }) => {
      const payload = JSON.parse(open(key, JSON.parse(body), "req:/enc/read/address:read:address"));
      return { status: 200, body: JSON.stringify(seal(key, answering({ zip: payload.op }, body), "resp:/enc/read/address:read:address")) };
    });
    t.after(() => fake.close());
    const cryptoKey = await globalThis.crypto.subtle.importKey("raw", key, "AES-GCM", false, ["encrypt", "decrypt"]);
    const client = new VeloraClient({ baseUrl: fake.baseUrl, key: cryptoKey });
    assert.deepEqual(await client.readAddress(), { zip: "read:address" });
    assert.throws(() => new VeloraClient({ key: cryptoKey, keyB64 }), TypeError);
  });

  it("is imported once, as a non-extractable AES-GCM key", async (t) => {
    const importKey = t.mock.method(globalThis.crypto.subtle, "importKey");
    const fake = await startFakeHelper(() => ({ status: 200, body: '{"status":"ok","version":"0.4.0"}' }));
    t.after(() => fake.close());
    // Only the import matters here; the replies are refused as unopenable.
    const client = new VeloraClient({ baseUrl: fake.baseUrl, keyB64 });
    await assert.rejects(client.readIdentity(), VeloraProtocolError);
    await assert.rejects(client.readAddress(), VeloraProtocolError);
    assert.equal(importKey.mock.callCount(), 1);
    const [format, , algorithm, extractable, usages] = importKey.mock.calls[0].arguments;
    assert.equal(format, "raw");
    assert.equal(algorithm.name, "AES-GCM");
    assert.equal(extractable, false);
    assert.deepEqual(usages.toSorted(), ["decrypt", "encrypt"]);
    const cryptoKey = await importKey.mock.calls[0].result;
    assert.equal(cryptoKey.extractable, false);
  });
});

describe("relay mode", () => {
  // A stand-in helper answering each request with `reply`, sealed for its
  // route and op; the envelopes it sent are kept.
  async function sealingHelper(t, reply = { ok: true }) {
    const sent = [];
    const fake = await startFakeHelper(({ method, path, body }) => {
      if (method === "GET") return { status: 200, body: '{"status":"ok","version":"0.4.0"}' };
      const op = path === "/enc/sign" ? "auth" : path === "/enc/read/photo" ? "read:photo" : "read:identity+address";
      JSON.parse(open(key, JSON.parse(body), `req:${path}:${op}`)); // opens, or the stand-in answers 599
      const envelope = seal(key, answering(reply, body), `resp:${path}:${op}`);
      sent.push(envelope);
      // A member beyond the envelope's two is not passed on to the relay.
      return { status: 200, body: JSON.stringify({ ...envelope, extra: "x" }) };
    });
    t.after(() => fake.close());
    return { ...fake, sent };
  }

  // velora-server sealing in-process, every call recorded; `overrides`
  // replaces seal or open.
  function recordingRelay(overrides = {}) {
    const inner = { ...serverRelay(keyB64), ...overrides };
    const calls = [];
    return {
      calls,
      seal: async (...args) => (calls.push(["seal", ...args]), inner.seal(...args)),
      open: async (...args) => (calls.push(["open", ...args]), inner.open(...args)),
    };
  }

  it("the relay seals each request and opens the helper's envelope as it came; health and status skip it", async (t) => {
    const fake = await sealingHelper(t, { mime: "image/jpeg", photo_b64: "/9j/2Q==", signature_b64: "AQID", cert_der_b64: "MAA=" });
    const relay = recordingRelay();
    const client = new VeloraClient({ baseUrl: fake.baseUrl, relay });
    assert.deepEqual((await client.readPhoto()).bytes, new Uint8Array([0xff, 0xd8, 0xff, 0xd9]));
    assert.deepEqual((await client.sign({ key: "auth", data: "h\u00e9", digestAlg: "SHA384", requestId: "r-2" })).signature, new Uint8Array([1, 2, 3]));
    assert.equal((await client.health()).status, "ok");
    await client.status();
    // The relay opens each reply for the request that went to the helper.
    const [photoRequest, signRequest] = fake.requests.map((r) => r.body && JSON.parse(r.body));
    assert.deepEqual(relay.calls, [
      ["seal", "/enc/read/photo", {}],
      ["open", "/enc/read/photo", "read:photo", fake.sent[0], photoRequest],
      ["seal", "/enc/sign", { key: "auth", tbs_b64: "aMOp", digest_alg: "SHA384", request_id: "r-2" }],
      ["open", "/enc/sign", "auth", fake.sent[1], signRequest],
    ]);
    assert.deepEqual(fake.requests.map((r) => `${r.method} ${r.path}`), ["POST /enc/read/photo", "POST /enc/sign", "GET /health", "GET /status"]);
  });

  const settledHere = [
    ["a refusal", { status: 401, body: '{"error":"cipher: message authentication failed","status":401}' }, VeloraError, /^cipher: message authentication failed$/],
    ["a plain-text refusal", { status: 404, body: "404 page not found\n" }, VeloraError, /^404 page not found$/],
    ["a reply that is not JSON", { status: 200, body: "<html>proxy login</html>" }, VeloraProtocolError, /^\/enc\/read\/person: reply is not an envelope \(not JSON\)$/],
    ["a reply that is no envelope", { status: 200, body: '{"nonce_b64":"AAAAAAAAAAAAAAAA"}' }, VeloraProtocolError, /reply is not an envelope \(nonce_b64 or ciphertext_b64 missing\)$/],
  ];
  for (const [name, answer, type, message] of settledHere) {
    it(`${name} from the helper is ${type.name} without asking the relay to open it`, async (t) => {
      const fake = await startFakeHelper(() => answer);
      t.after(() => fake.close());
      const relay = recordingRelay();
      await assert.rejects(new VeloraClient({ baseUrl: fake.baseUrl, relay }).readPerson(), (err) => {
        assert.ok(err instanceof type, `${err.name}: ${err.message}`);
        assert.match(err.message, message);
        // Only a known refusal has a hint, for the person fixing it: a 401
        // that does not open names both halves of the additional data.
        assert.equal(
          err.hint,
          answer.status === 401
            ? "the key does not match the helper's, or the route and op sealed are not the ones posted to (both are in the additional data)"
            : undefined,
        );
        return true;
      });
      assert.deepEqual(relay.calls.map(([name]) => name), ["seal"]);
    });
  }

  const sessionExpired = new Error("session expired");
  const relayFaults = [
    ["seal throws", { seal: () => Promise.reject(sessionExpired) }, (err) => err === sessionExpired, false],
    ["seal gives no envelope", { seal: async () => ({ nonce_b64: "AAAAAAAAAAAAAAAA" }) }, (err) => err instanceof VeloraRelayError && /relay's seal gave no envelope/.test(err.message), false],
    ["open throws", { open: () => Promise.reject(sessionExpired) }, (err) => err === sessionExpired, true],
    ["open gives no object", { open: async () => "Demo" }, (err) => err instanceof VeloraProtocolError && /opened reply is not a JSON object$/.test(err.message), true],
    [
      "open gives a reply that names another request",
      { open: async () => ({ identity: {}, request_nonce_b64: "AAAAAAAAAAAAAAAA" }) },
      (err) => err instanceof VeloraProtocolError && /^\/enc\/read\/person: reply does not answer this request$/.test(err.message),
      true,
    ],
  ];
  for (const [name, overrides, expected, reachesHelper] of relayFaults) {
    it(`when the relay's ${name}, the call fails with that${reachesHelper ? "" : " and nothing goes to the helper"}`, async (t) => {
      const fake = await sealingHelper(t);
      await assert.rejects(new VeloraClient({ baseUrl: fake.baseUrl, relay: recordingRelay(overrides) }).readPerson(), expected);
      assert.equal(fake.requests.length, reachesHelper ? 1 : 0);
    });
  }

  describe("relayUrl", () => {
    // The site's server, as velora-server's own documentation has it.
    let backend;
    let answer = null; // when set, the backend answers this instead
    before(async () => {
      backend = await startFakeHelper(async ({ path, body }) => {
        if (answer) return answer;
        const req = JSON.parse(body);
        const result = path.endsWith("/seal")
          ? await serverRelay(keyB64).seal(req.path, req.fields)
          : await serverRelay(keyB64).open(req.path, req.op, req.envelope, req.request);
        return { status: 200, body: JSON.stringify(result) };
      });
    });
    after(() => backend.close());

    it("posts {path, fields} to <relayUrl>/seal and {path, op, envelope, request} to <relayUrl>/open", async (t) => {
      const fake = await sealingHelper(t, { identity: { surname: "Demo" }, address: {} });
      const client = new VeloraClient({ baseUrl: fake.baseUrl, relayUrl: `${backend.baseUrl}/api/velora/` });
      answer = null;
      assert.deepEqual(await client.readPerson(), { identity: { surname: "Demo" }, address: {} });
      const [sealCall, openCall] = backend.requests.slice(-2);
      assert.equal(sealCall.path, "/api/velora/seal");
      assert.equal(sealCall.method, "POST");
      assert.equal(sealCall.headers["content-type"], "application/json");
      assert.deepEqual(JSON.parse(sealCall.body), { path: "/enc/read/person", fields: {} });
      assert.equal(openCall.path, "/api/velora/open");
      assert.deepEqual(JSON.parse(openCall.body), {
        path: "/enc/read/person",
        op: "read:identity+address",
        envelope: fake.sent[0],
        request: JSON.parse(fake.requests.at(-1).body),
      });
    });

    const refusals = [
      ["an error object", { status: 403, body: '{"error":"not signed in","status":403}' }, 403, "not signed in"],
      ["a plain-text page", { status: 502, body: "Bad Gateway\n", headers: { "Content-Type": "text/html" } }, 502, "Bad Gateway"],
      ["an empty refusal", { status: 500, body: "" }, 500, "HTTP 500"],
      ["a reply that is not JSON", { status: 200, body: "ok" }, 200, /\/api\/velora\/seal: reply is not a JSON object$/],
    ];
    for (const [name, reply, status, message] of refusals) {
      it(`${name} from the site's server is VeloraRelayError ${status}`, async (t) => {
        const fake = await sealingHelper(t);
        answer = reply;
        t.after(() => (answer = null));
        await assert.rejects(new VeloraClient({ baseUrl: fake.baseUrl, relayUrl: `${backend.baseUrl}/api/velora` }).readPhoto(), (err) => {
          assert.ok(err instanceof VeloraRelayError, `${err.name}: ${err.message}`);
          assert.equal(err.status, status);
          if (message instanceof RegExp) assert.match(err.message, message);
          else assert.equal(err.message, message);
          return true;
        });
        assert.equal(fake.requests.length, 0, "nothing went to the helper");
      });
    }

    it("a site's server that cannot be reached is VeloraRelayError without a status, naming the address", async () => {
      const gone = await startFakeHelper(() => ({ status: 200, body: "{}" }));
      await gone.close();
      await assert.rejects(new VeloraClient({ relayUrl: `${gone.baseUrl}/api` }).readPhoto(), (err) => {
        assert.ok(err instanceof VeloraRelayError, `${err.name}: ${err.message}`);
        assert.equal(err.status, undefined);
        assert.ok(err.message.startsWith(`relay not reachable at ${gone.baseUrl}/api/seal: `), err.message);
        return true;
      });
    });
  });

  const misuse = [
    [{}, /^give one of keyB64, key \(the shared key\), relay or relayUrl \(the site's server seals\); got none$/],
    [{ keyB64, relayUrl: "/api" }, /got keyB64 and relayUrl$/],
    [{ relay: serverRelay(keyB64), relayUrl: "/api" }, /got relay and relayUrl$/],
    [{ relay: { seal: () => ({}) } }, /relay must have seal\(path, fields\) and open\(path, op, envelope, request\) functions/],
    [{ relay: serverRelay(keyB64), now: Date.now }, /now sets the clock of local sealing; with a relay the site's server sets iat/],
    [{ relayUrl: " " }, /relayUrl must be a URL/],
  ];
  it("the options name one way to seal, or the constructor says what is wrong", () => {
    for (const [options, message] of misuse) {
      assert.throws(() => new VeloraClient(options), (err) => err instanceof TypeError && message.test(err.message), JSON.stringify(Object.keys(options)));
    }
  });
});
