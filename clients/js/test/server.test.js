// velora-server.js, the web application's side of relay mode, checked against
// the node:crypto envelope box that plays the helper: requests open under the
// route's request AAD with the payload the helper expects, replies sealed for
// the route open and any other reply is refused, and bad input is a TypeError.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { describe, it } from "node:test";

import { VeloraProtocolError as ClientProtocolError } from "../velora-client.js";
import { VeloraProtocolError, openReply, routeOp, sealRequest } from "../velora-server.js";
import { open, seal } from "./support.js";

const key = randomBytes(32);
const keyB64 = key.toString("base64");
// Just short of a whole second: "iat" rounds down.
const now = () => 1_765_000_000_999;
const iat = 1_765_000_000;

describe("sealRequest", () => {
  const cases = [
    { path: "/enc/read/identity", op: "read:identity", payload: { op: "read:identity", iat } },
    { path: "/enc/read/address", op: "read:address", fields: {}, payload: { op: "read:address", iat } },
    { path: "/enc/read/person", op: "read:identity+address", payload: { op: "read:identity+address", iat } },
    { path: "/enc/read/photo", op: "read:photo", payload: { op: "read:photo", iat } },
    { path: "/enc/read/certs", op: "read:certs", payload: { op: "read:certs", iat } },
    { path: "/enc/read/evidence", op: "read:evidence", payload: { op: "read:evidence", iat } },
    {
      path: "/enc/read/evidence",
      op: "read:evidence",
      fields: { photo: false, challenge_b64: Buffer.alloc(48, 7).toString("base64") },
      payload: { op: "read:evidence", photo: false, challenge_b64: Buffer.alloc(48, 7).toString("base64"), iat },
    },
    {
      path: "/enc/sign",
      op: "auth",
      fields: { key: "auth", tbs_b64: "aGk=" },
      payload: { op: "auth", tbs_b64: "aGk=", iat },
    },
    {
      path: "/enc/sign",
      op: "sign",
      fields: { key: "sign", tbs_b64: "aGk=", digest_alg: "SHA256", prehashed: true, mechanism: "RSA-SHA256", request_id: "r-1", note: undefined },
      payload: { op: "sign", tbs_b64: "aGk=", digest_alg: "SHA256", prehashed: true, mechanism: "RSA-SHA256", request_id: "r-1", iat },
    },
  ];
  for (const c of cases) {
    it(`${c.path} ${c.op}: opens as the helper opens it, under "req:${c.path}:${c.op}"`, async () => {
      const envelope = await sealRequest(keyB64, c.path, c.fields, { now });
      assert.deepEqual(Object.keys(envelope), ["nonce_b64", "ciphertext_b64"]);
      assert.equal(Buffer.from(envelope.nonce_b64, "base64").length, 12);
      assert.deepEqual(JSON.parse(open(key, envelope, `req:${c.path}:${c.op}`)), c.payload);
      assert.equal(routeOp(c.path, c.fields), c.op);
    });
  }

  it("takes iat from the clock now, and a fresh nonce every time", async () => {
    const before = Math.floor(Date.now() / 1000);
    const [a, b] = await Promise.all([0, 1].map(() => sealRequest(keyB64, "/enc/read/photo")));
    const after = Math.floor(Date.now() / 1000);
    const { iat: sealedAt } = JSON.parse(open(key, a, "req:/enc/read/photo:read:photo"));
    assert.ok(sealedAt >= before && sealedAt <= after, `${before} <= ${sealedAt} <= ${after}`);
    assert.notEqual(a.nonce_b64, b.nonce_b64);
  });

  const refused = [
    ["an unknown path", "/enc/read/everything", undefined, /unknown card route "\/enc\/read\/everything": one of \/enc\/read\/identity, /],
    ["a path with a trailing slash", "/enc/read/photo/", undefined, /unknown card route/],
    ["a plain route", "/health", undefined, /unknown card route/],
    ["sign without a key", "/enc/sign", { tbs_b64: "aGk=" }, /^\/enc\/sign: key must be "auth" or "sign", got undefined$/],
    ["sign with another key", "/enc/sign", { key: "nonrep", tbs_b64: "aGk=" }, /got "nonrep"/],
    ["a field on a read route", "/enc/read/photo", { tbs_b64: "aGk=" }, /^\/enc\/read\/photo: unexpected field "tbs_b64"$/],
    ["op set by the caller", "/enc/read/identity", { op: "read:photo" }, /unexpected field "op" \(op and iat are set when sealing\)/],
    ["iat set by the caller", "/enc/sign", { key: "auth", iat: 1 }, /unexpected field "iat" \(op and iat/],
    ["an unknown sign field", "/enc/sign", { key: "auth", pin: "1234" }, /unexpected field "pin"/],
    ["a sign field of the wrong type", "/enc/sign", { key: "auth", prehashed: "yes" }, /^\/enc\/sign: prehashed must be a boolean$/],
    ["null for a sign field", "/enc/sign", { key: "auth", tbs_b64: null }, /tbs_b64 must be a string/],
    ["fields that are an array", "/enc/read/photo", ["x"], /fields must be an object/],
    ["a sign field on the evidence route", "/enc/read/evidence", { tbs_b64: "aGk=" }, /^\/enc\/read\/evidence: unexpected field "tbs_b64"$/],
    ["photo that is not a boolean", "/enc/read/evidence", { photo: "no" }, /^\/enc\/read\/evidence: photo must be a boolean$/],
    ["a challenge of 32 bytes", "/enc/read/evidence", { challenge_b64: Buffer.alloc(32).toString("base64") }, /challenge_b64 must hold 48 bytes, it holds 32$/],
    ["a challenge of 49 bytes", "/enc/read/evidence", { challenge_b64: Buffer.alloc(49).toString("base64") }, /challenge_b64 must hold 48 bytes, it holds 49$/],
    ["a challenge that is not base64", "/enc/read/evidence", { challenge_b64: Buffer.alloc(48).toString("base64url").replace(/=+$/, "") + "-" }, /challenge_b64 is not base64$/],
    ["fields that are a string", "/enc/read/photo", "op=read:photo", /fields must be an object/],
  ];
  for (const [name, path, fields, message] of refused) {
    it(`refuses ${name} with a TypeError`, async () => {
      await assert.rejects(sealRequest(keyB64, path, fields), (err) => {
        assert.ok(err instanceof TypeError, `${err.name}: ${err.message}`);
        assert.match(err.message, message);
        return true;
      });
    });
  }
});

describe("openReply", () => {
  const path = "/enc/read/person";
  const op = "read:identity+address";
  const respAAD = `resp:${path}:${op}`;
  const reply = { identity: { surname: "D\u00e9mo" }, address: { zip: "1000" } };

  it("opens the helper's reply sealed for its path and op", async () => {
    assert.deepEqual(await openReply(keyB64, path, op, seal(key, JSON.stringify(reply), respAAD)), reply);
    const signed = { key: "sign", signature_b64: "AQID" };
    assert.deepEqual(await openReply(keyB64, "/enc/sign", "sign", seal(key, JSON.stringify(signed), "resp:/enc/sign:sign")), signed);
  });

  const text = JSON.stringify(reply);
  const cases = [
    ["sealed for another path", () => seal(key, text, "resp:/enc/read/identity:read:identity+address"), /reply does not open \(authentication failed/],
    ["sealed for another op", () => seal(key, text, `resp:${path}:read:identity`), /reply does not open/],
    ["sealed as a request", () => seal(key, text, `req:${path}:${op}`), /reply does not open/],
    ["sealed under another key", () => seal(randomBytes(32), text, respAAD), /reply does not open/],
    ["with a ciphertext byte changed", () => flipFirst(seal(key, text, respAAD)), /reply does not open/],
    ["with a 16-byte nonce", () => ({ ...seal(key, text, respAAD), nonce_b64: Buffer.alloc(16).toString("base64") }), /invalid nonce size/],
    ["that is not an object", () => JSON.stringify(seal(key, text, respAAD)), /not an envelope object/],
    ["without its ciphertext", () => ({ nonce_b64: seal(key, text, respAAD).nonce_b64 }), /nonce_b64 or ciphertext_b64 missing/],
    ["holding text that is not JSON", () => seal(key, "surname=Demo", respAAD), /opened reply is not JSON$/],
    ["holding JSON that is not an object", () => seal(key, "[1,2]", respAAD), /opened reply is not a JSON object$/],
  ];
  for (const [name, envelope, message] of cases) {
    it(`refuses a reply ${name} with VeloraProtocolError`, async () => {
      await assert.rejects(openReply(keyB64, path, op, envelope()), (err) => {
        assert.ok(err instanceof VeloraProtocolError, `${err.name}: ${err.message}`);
        assert.ok(err instanceof ClientProtocolError, "the client's own class: one instanceof serves both");
        assert.ok(err.message.startsWith(`${path}: `), err.message);
        assert.match(err.message, message);
        return true;
      });
    });
  }

  const misuse = [
    ["an unknown path", "/enc/read/all", "read:all", /unknown card route/],
    ["an op that is not the path's", path, "read:identity", /^\/enc\/read\/person: op must be "read:identity\+address", got "read:identity"$/],
    ["a sign op that is no key", "/enc/sign", "read:photo", /^\/enc\/sign: op must be "auth" or "sign"/],
  ];
  for (const [name, p, o, message] of misuse) {
    it(`refuses ${name} with a TypeError before opening anything`, async () => {
      await assert.rejects(openReply(keyB64, p, o, seal(key, text, `resp:${p}:${o}`)), (err) => {
        assert.ok(err instanceof TypeError, `${err.name}: ${err.message}`);
        assert.match(err.message, message);
        return true;
      });
    });
  }
});

// A reply is sealed under its route and op only; the nonce it echoes ties it
// to the one request it answers, so a captured reply cannot answer a later one.
describe("openReply with the request it answers", () => {
  const routes = [
    ["/enc/read/identity", undefined],
    ["/enc/read/address", undefined],
    ["/enc/read/person", undefined],
    ["/enc/read/photo", undefined],
    ["/enc/read/certs", undefined],
    ["/enc/read/evidence", { photo: false }],
    ["/enc/sign", { key: "auth", tbs_b64: "aGk=" }],
    ["/enc/sign", { key: "sign", tbs_b64: "aGk=" }],
  ];
  for (const [path, fields] of routes) {
    const op = routeOp(path, fields);
    it(`${path} ${op}: the answer opens, a reply to an earlier request is refused`, async () => {
      const [earlier, later] = await Promise.all([sealRequest(keyB64, path, fields), sealRequest(keyB64, path, fields)]);
      const answer = (request, extra = {}) => seal(key, JSON.stringify({ answered: op, ...extra, request_nonce_b64: request?.nonce_b64 }), `resp:${path}:${op}`);
      const reply = await openReply(keyB64, path, op, answer(later), later);
      assert.equal(reply.answered, op);
      assert.equal(reply.request_nonce_b64, later.nonce_b64, "left in the reply, as it was sealed");
      for (const replayed of [answer(earlier), answer(undefined)]) {
        await assert.rejects(openReply(keyB64, path, op, replayed, later), (err) => {
          assert.ok(err instanceof VeloraProtocolError, `${err.name}: ${err.message}`);
          assert.equal(err.message, `${path}: reply does not answer this request`);
          return true;
        });
      }
      // Callers that do not pass the request are not checked, as before.
      assert.equal((await openReply(keyB64, path, op, answer(earlier))).answered, op);
    });
  }

  it("a request that is not an envelope is the caller's mistake: TypeError", async () => {
    const reply = seal(key, "{}", "resp:/enc/read/photo:read:photo");
    await assert.rejects(openReply(keyB64, "/enc/read/photo", "read:photo", reply, { nonce: "x" }), TypeError);
  });
});

describe("the key", () => {
  const bad = [
    [undefined, /keyB64 is required/],
    ["", /keyB64 must hold 32 bytes, it holds 0/],
    ["not base64!", /keyB64 is not base64/],
    [key.toString("base64url").replace(/=+$/, ""), /keyB64 is not base64/],
    [randomBytes(16).toString("base64"), /keyB64 must hold 32 bytes, it holds 16/],
    [randomBytes(33).toString("base64"), /it holds 33/],
  ];
  for (const [value, message] of bad) {
    it(`${JSON.stringify(value)} is refused by both functions with a TypeError`, async () => {
      const envelope = seal(key, "{}", "resp:/enc/read/photo:read:photo");
      for (const call of [() => sealRequest(value, "/enc/read/photo"), () => openReply(value, "/enc/read/photo", "read:photo", envelope)]) {
        await assert.rejects(call(), (err) => {
          assert.ok(err instanceof TypeError, `${err.name}: ${err.message}`);
          assert.match(err.message, message);
          assert.ok(!value || !err.message.includes(value), "the message does not repeat the key");
          return true;
        });
      }
    });
  }

  it("may carry white space around it, as when read from a file", async () => {
    const envelope = await sealRequest(` ${keyB64}\n`, "/enc/read/photo");
    assert.equal(JSON.parse(open(key, envelope, "req:/enc/read/photo:read:photo")).op, "read:photo");
  });
});

function flipFirst(envelope) {
  const ct = Buffer.from(envelope.ciphertext_b64, "base64");
  ct[0] ^= 1;
  return { ...envelope, ciphertext_b64: ct.toString("base64") };
}
