// The client against the real helper serving the demo card, sealing with the
// key in hand and relayed through velora-server alike: every route opens and
// answers what the card holds, signatures verify under the card's
// certificates, and the helper's refusals surface with their status. Then the
// demo server as the page's backend, over HTTP.
import assert from "node:assert/strict";
import { X509Certificate, createHash, randomBytes, verify } from "node:crypto";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";

import { startDemoServer } from "../demo/serve.js";
import { startSignInServer } from "../examples/signin-server.js";
import { VeloraClient, VeloraError, VeloraRelayError } from "../velora-client.js";
import { VeloraProtocolError, authSignFields, createChallenge, openReply, routeOp, sealRequest, verifyAuthToken, verifyAuthentication, verifyEvidence } from "../velora-server.js";
import { cardFile, helper, noHelper, seal, serverRelay, sha256Hex } from "./support.js";

// make-card.sh leaves the fictional National Register's root beside the card.
const noRegister = noHelper || (!existsSync(join(helper.cardDir, "nr-root.pem")) && "the demo card has no National Register root (nr-root.pem)");

// How a test client seals: { keyB64, now, baseUrl } default to the helper's.
const modes = {
  direct: ({ keyB64 = helper.keyB64, now, baseUrl = helper.baseUrl } = {}) => new VeloraClient({ baseUrl, keyB64, now }),
  relay: ({ keyB64 = helper.keyB64, now = Date.now, baseUrl = helper.baseUrl } = {}) =>
    new VeloraClient({ baseUrl, relay: serverRelay(keyB64, now) }),
};

for (const [mode, clientWith] of Object.entries(modes)) {
  describe(mode, { skip: noHelper }, () => {
    suite(clientWith);
  });
}

// The helper tests, with clients made by `clientWith`.
function suite(clientWith) {
  const client = noHelper ? null : clientWith();

  describe("plain routes", () => {
    it("health and status", async () => {
      const health = await client.health();
      assert.equal(health.status, "ok");
      assert.match(health.version, /^\d+\.\d+\.\d+$/);
      const status = await client.status();
      assert.equal(status.card_present, true);
      assert.equal(status.token_label, "BELPIC");
      assert.equal(status.version, health.version);
    });
  });

  describe("reads", () => {
    it("identity, address and person agree and hold the demo holder", async () => {
      const [identity, address, person] = await Promise.all([client.readIdentity(), client.readAddress(), client.readPerson()]);
      assert.deepEqual(person, { identity, address });
      assert.equal(identity.surname, "Demo");
      assert.equal(identity.given_names, "Velora Alice");
      assert.equal(identity.birth_date, "1987-05-14");
      assert.equal(identity.national_number, "87051400282");
      // Non-ASCII text survives the sealing both ways. The file structure
      // version is two binary bytes (00 01 on the demo's applet 1.7 card),
      // given as they are, as text.
      assert.deepEqual(address, { file_structure_version: "\u0000\u0001", street_and_number: "Rue de la D\u00e9mo 17", zip: "1000", municipality: "Demoville" });
    });

    it("photo: the card's JPEG, byte for byte", async () => {
      const photo = await client.readPhoto();
      const jpeg = cardFile("photo.jpg");
      assert.equal(photo.mime, "image/jpeg");
      assert.deepEqual(Buffer.from(photo.bytes), jpeg);
      assert.deepEqual(Buffer.from(await photo.blob.arrayBuffer()), jpeg);
      // The identity file names the photo by its hash: SHA-1 on an applet
      // 1.7 card, SHA-384 on 1.8 (the field keeps its name either way).
      const identity = await client.readIdentity();
      const hash = { "SHA-1": "sha1", "SHA-384": "sha384" }[JSON.parse(cardFile("card.json")).photo_hash];
      assert.equal(identity.photo_hash_sha384_hex, createHash(hash).update(jpeg).digest("hex"));
    });

    it("certificates: the card's four, with their DER and fingerprints", async () => {
      const { certs } = await client.readCertificates();
      const byLabel = Object.fromEntries(certs.map((c) => [c.label, c]));
      assert.deepEqual(Object.keys(byLabel).sort(), ["Authentication", "CA", "Root", "Signature"]);
      for (const [label, id, file] of [
        ["Authentication", "0200000000000000", "auth-cert.der"],
        ["Signature", "0300000000000000", "sign-cert.der"],
        ["CA", "0400000000000000", "citizen-ca.der"],
        ["Root", "0600000000000000", "nr-root.der"],
      ]) {
        const der = cardFile(file);
        assert.equal(byLabel[label].id_hex, id);
        assert.deepEqual(Buffer.from(byLabel[label].der), der);
        assert.equal(byLabel[label].cert_fp_sha256, sha256Hex(der));
      }
    });
  });

  describe("sign", () => {
    const message = Buffer.from("Velora \u2713 sign me");
    const cases = [
      {
        name: "auth key, SHA256, text",
        opts: { key: "auth", data: message.toString("utf8"), digestAlg: "SHA256" },
        cert: "auth-cert.der",
        hash: "sha256",
        mechanism: "RSA-SHA256",
      },
      {
        name: "sign key, default digest, bytes",
        opts: { key: "sign", data: new Uint8Array(message) },
        cert: "sign-cert.der",
        hash: "sha384",
        mechanism: "RSA-SHA384",
      },
      {
        name: "auth key, prehashed SHA384, request id",
        opts: { key: "auth", data: createHash("sha384").update(message).digest(), prehashed: true, digestAlg: "SHA384", requestId: "web-7" },
        cert: "auth-cert.der",
        hash: "sha384",
        mechanism: "RSA-SHA384",
        requestId: "web-7",
      },
    ];
    for (const c of cases) {
      it(`${c.name}: the signature verifies under the card's certificate`, async () => {
        const r = await client.sign(c.opts);
        const der = cardFile(c.cert);
        assert.deepEqual(Buffer.from(r.certDer), der);
        assert.equal(r.cert_fp_sha256, sha256Hex(der));
        assert.equal(r.key, c.opts.key);
        assert.equal(r.mechanism, c.mechanism);
        assert.equal(r.signature_format, "pkcs1");
        assert.equal(r.request_id, c.requestId);
        const publicKey = new X509Certificate(der).publicKey;
        assert.ok(verify(c.hash, message, publicKey, r.signature), "signature verifies");
        assert.ok(!verify(c.hash, Buffer.concat([message, Buffer.from("!")]), publicKey, r.signature), "and only for that message");
      });
    }
  });

  describe("what the card signed", { skip: noRegister }, () => {
    const roots = noRegister ? [] : [cardFile("nr-root.pem")];

    it("evidence verifies, and decodes to exactly the helper's own identity and address", async () => {
      const challenge = randomBytes(48).toString("base64");
      const evidence = await client.readEvidence({ challengeB64: challenge });
      const checked = await verifyEvidence(evidence, { roots, challenge });
      const [identity, address] = [await client.readIdentity(), await client.readAddress()];
      // Field by field, so that a difference names its key.
      for (const key of new Set([...Object.keys(identity), ...Object.keys(checked.identity)])) {
        assert.deepEqual(checked.identity[key], identity[key], `identity.${key}`);
      }
      assert.deepEqual(checked.address, address);
      assert.deepEqual(Buffer.from(checked.photo_b64, "base64"), cardFile("photo.jpg"));
      assert.equal(checked.chip, checked.applet === "1.8" ? "verified" : "not supported");
      assert.equal(checked.applet, evidence.basic_key_b64 ? "1.8" : "1.7");
    });

    it("evidence without the photo, and without a challenge", async () => {
      const evidence = await client.readEvidence({ photo: false });
      assert.ok(!("photo_b64" in evidence) && !("challenge_sig_b64" in evidence));
      const checked = await verifyEvidence(evidence, { roots });
      assert.ok(!("photo_b64" in checked));
      assert.equal(checked.chip, checked.applet === "1.8" ? "not asked" : "not supported");
    });

    it("sign-in: the authentication key signs the challenge for the origin, chained through the card's CA", async () => {
      const { certs } = await client.readCertificates();
      const intermediates = certs.filter((c) => new X509Certificate(c.der).ca).map((c) => c.der);
      const challenge = createChallenge();
      const origin = "https://shop.example";
      const { key: _key, ...fields } = authSignFields(challenge, origin);
      const reply = await client.sign({ key: "auth", data: Buffer.from(fields.tbs_b64, "base64"), digestAlg: fields.digest_alg });
      const holder = await verifyAuthentication({ challenge, origin, reply }, { roots, intermediates });
      assert.equal(holder.surname, "Demo");
      assert.equal(holder.national_number, "87051400282");
      await assert.rejects(verifyAuthentication({ challenge, origin: "https://evil.example", reply }, { roots, intermediates }), { reason: "signature" });
    });
  });

  describe("refusals from the helper", () => {
    const cases = [
      ["another key", () => clientWith({ keyB64: randomBytes(32).toString("base64") }).readPerson(), 401, "cipher: message authentication failed"],
      ["a clock 301 s slow", () => clientWith({ now: () => Date.now() - 301_000 }).readIdentity(), 401, "stale or future-dated request"],
      ["a clock 301 s fast", () => clientWith({ now: () => Date.now() + 301_000 }).sign({ key: "auth", data: "x" }), 401, "stale or future-dated request"],
      ["nothing to sign", () => client.sign({ key: "auth", data: "" }), 400, "tbs_b64 required"],
      ["a digest in lower case", () => client.sign({ key: "auth", data: "x", digestAlg: "sha256" }), 400, "unsupported digest_alg"],
      ["an unknown mechanism", () => client.sign({ key: "sign", data: "x", mechanism: "RSA-PSS" }), 400, "unsupported mechanism"],
      ["a digest of the wrong length", () => client.sign({ key: "auth", data: new Uint8Array(48), prehashed: true, digestAlg: "SHA256" }), 400, "prehashed digest length mismatch"],
      ["a base URL with a path", () => clientWith({ baseUrl: `${helper.baseUrl}/api` }).readPhoto(), 404, "404 page not found"],
    ];
    for (const [name, call, status, message] of cases) {
      it(`${name}: VeloraError ${status} "${message}"`, async () => {
        await assert.rejects(call(), (err) => {
          assert.ok(err instanceof VeloraError, `${err.name}: ${err.message}`);
          assert.equal(err.status, status);
          assert.equal(err.message, message);
          return true;
        });
      });
    }

    it("a clock within the window is accepted", async () => {
      const r = await clientWith({ now: () => Date.now() - 240_000 }).readAddress();
      assert.equal(r.zip, "1000");
    });
  });
}

// What a captured envelope is worth: nothing the second time, and nothing
// undated when the helper requires dates (scripts/web-test sets require_iat).
describe("captured envelopes", { skip: noHelper }, () => {
  const post = (path, envelope) =>
    fetch(`${helper.baseUrl}${path}`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(envelope) });
  const refusal = async (res) => ({ status: res.status, error: (await res.json()).error });

  it("the same envelope twice: the second is refused as a replay", async () => {
    for (const [path, fields] of [["/enc/read/identity", {}], ["/enc/sign", { key: "auth", tbs_b64: "aGVsbG8=", digest_alg: "SHA256" }]]) {
      const envelope = await sealRequest(helper.keyB64, path, fields);
      assert.equal((await post(path, envelope)).status, 200, path);
      assert.deepEqual(await refusal(await post(path, envelope)), { status: 401, error: "replayed request" }, path);
    }
  });

  it("an undated request", { skip: !process.env.VELORA_TEST_REQUIRE_IAT && "the helper does not require iat" }, async () => {
    const key = await crypto.subtle.importKey("raw", Buffer.from(helper.keyB64, "base64"), "AES-GCM", false, ["encrypt"]);
    const iv = randomBytes(12);
    const payload = Buffer.from(JSON.stringify({ op: "read:identity" }));
    const sealed = await crypto.subtle.encrypt({ name: "AES-GCM", iv, additionalData: Buffer.from("req:/enc/read/identity:read:identity") }, key, payload);
    const envelope = { nonce_b64: iv.toString("base64"), ciphertext_b64: Buffer.from(sealed).toString("base64") };
    assert.deepEqual(await refusal(await post("/enc/read/identity", envelope)), { status: 401, error: "missing iat" });
  });
});

// The card routes a page asks without an origin of its own to prove, with
// their fields: every read, and a signature with the authentication key.
const CARD_ROUTES = [
  ["/enc/read/identity", {}],
  ["/enc/read/address", {}],
  ["/enc/read/person", {}],
  ["/enc/read/photo", {}],
  ["/enc/read/certs", {}],
  ["/enc/read/evidence", { photo: false }],
  ["/enc/sign", { key: "auth", tbs_b64: "aGVsbG8=", digest_alg: "SHA256" }],
];

// Every card reply names the request it answers: opened for another request
// of the same route, it is refused.
describe("replies bound to their request", { skip: noHelper }, () => {
  const routes = [...CARD_ROUTES, ["/enc/sign", { key: "sign", tbs_b64: "aGVsbG8=", digest_alg: "SHA256" }]];
  for (const [path, fields] of routes) {
    const op = routeOp(path, fields);
    it(`${path} ${op}: the reply answers its request and no later one`, async () => {
      const request = await sealRequest(helper.keyB64, path, fields);
      const res = await fetch(`${helper.baseUrl}${path}`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(request) });
      assert.equal(res.status, 200, path);
      const envelope = await res.json();
      assert.equal((await openReply(helper.keyB64, path, op, envelope, request)).request_nonce_b64, request.nonce_b64);
      const later = await sealRequest(helper.keyB64, path, fields);
      await assert.rejects(openReply(helper.keyB64, path, op, envelope, later), (err) => {
        assert.ok(err instanceof VeloraProtocolError, `${err.name}: ${err.message}`);
        assert.equal(err.message, `${path}: reply does not answer this request`);
        return true;
      });
    });
  }
});

describe("the demo server as the page's backend", { skip: noHelper }, () => {
  let demo;
  let client;
  before(async () => {
    const nationalRoots = noRegister ? undefined : [cardFile("nr-root.pem")];
    // The helper answers the demo page's origin only, and names it in its
    // replies: Node sets no Origin, so the calls to the helper carry the
    // page's, as its browser would.
    const origin = `http://localhost:${process.env.VELORA_TEST_DEMO_PORT}`;
    demo = await startDemoServer({ keyB64: helper.keyB64, helperUrl: helper.baseUrl, nationalRoots, authCAs: [cardFile("citizen-ca.der")], origin });
    client = new VeloraClient({ baseUrl: helper.baseUrl, relayUrl: `http://localhost:${demo.port}/api` });
    const plainFetch = globalThis.fetch;
    globalThis.fetch = (url, init = {}) =>
      String(url).startsWith(helper.baseUrl) ? plainFetch(url, { ...init, headers: { ...init.headers, Origin: origin } }) : plainFetch(url, init);
    restoreFetch = () => (globalThis.fetch = plainFetch);
  });
  let restoreFetch = () => {};
  after(() => (restoreFetch(), demo?.close()));

  it("reads the person and the photo, and signs with the authentication key", async () => {
    const { identity, address } = await client.readPerson();
    assert.equal(identity.surname, "Demo");
    assert.equal(address.street_and_number, "Rue de la D\u00e9mo 17");
    assert.deepEqual(Buffer.from((await client.readPhoto()).bytes), cardFile("photo.jpg"));
    const r = await client.sign({ key: "auth", data: "order 17", digestAlg: "SHA256" });
    assert.ok(verify("sha256", Buffer.from("order 17"), new X509Certificate(cardFile("auth-cert.der")).publicKey, r.signature));
  });

  it("checks the card's evidence and signs in with the card", { skip: noRegister }, async () => {
    const checked = await client.readEvidence();
    assert.equal(checked.verified, true, JSON.stringify(checked));
    assert.equal(checked.identity.surname, "Demo");
    assert.equal(checked.chip, checked.applet === "1.8" ? "verified" : "not supported");
    const { authentication } = await client.authenticate();
    assert.equal(authentication.verified, true, JSON.stringify(authentication));
    assert.equal(authentication.national_number, "87051400282");
  });

  const notSealed = [
    ["the address alone", (c) => c.readAddress(), '"/enc/read/address" is not a route this site seals'],
    ["the signature key", (c) => c.sign({ key: "sign", data: "x" }), '/enc/sign: op "sign" is not one this site seals'],
  ];
  for (const [name, call, message] of notSealed) {
    it(`refuses to seal for ${name}: VeloraRelayError 403`, async () => {
      await assert.rejects(call(client), (err) => {
        assert.ok(err instanceof VeloraRelayError, `${err.name}: ${err.message}`);
        assert.equal(err.status, 403);
        assert.equal(err.message, message);
        return true;
      });
    });
  }
});

// A sign-in request sealed here, for a challenge sealRequest would refuse.
function sealedSignIn(challenge) {
  const payload = JSON.stringify({ op: "authenticate", challenge, iat: Math.floor(Date.now() / 1000) });
  return seal(Buffer.from(helper.keyB64, "base64"), payload, "req:/enc/authenticate:authenticate");
}

// The sign-in bound to the page's origin, against the real helper: the token
// verifies with verifyAuthToken for the origin the request carried, and by
// the formula itself with python3-cryptography, outside this module; a
// relay of the request by another page is refused by openReply.
describe("sign-in through /enc/authenticate", { skip: noHelper }, () => {
  const origin = `http://localhost:${process.env.VELORA_TEST_DEMO_PORT}`;
  async function signIn(challenge, pageOrigin) {
    const request = await sealRequest(helper.keyB64, "/enc/authenticate", { challenge });
    const res = await fetch(`${helper.baseUrl}/enc/authenticate`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Origin: pageOrigin },
      body: JSON.stringify(request),
    });
    return { request, res };
  }

  it("a token the site verifies for its origin, and python3-cryptography by the formula", async () => {
    const challenge = createChallenge();
    const { request, res } = await signIn(challenge, origin);
    assert.equal(res.status, 200);
    const token = await openReply(helper.keyB64, "/enc/authenticate", "authenticate", await res.json(), request, { origin });
    assert.equal(token.format, "web-eid:1.0");
    assert.equal(token.algorithm, "RS256");
    const holder = await verifyAuthToken(token, { challenge, origin, trustedCAs: [cardFile("citizen-ca.der")] });
    assert.equal(holder.national_number, "87051400282");
    assert.equal(verifiedByFormula(token, origin, challenge), "verified");
    await assert.rejects(verifyAuthToken(token, { challenge, origin: "https://evil.example", trustedCAs: [cardFile("citizen-ca.der")] }), { reason: "signature" });
  });

  it("a page of another site that relays the request gets nothing the site opens", async () => {
    const { request, res } = await signIn(createChallenge(), "https://evil.example");
    // The helper's allow-list keeps that page out before anything else.
    assert.equal(res.status, 403);
    assert.ok(request);
    // A challenge too short to be a nonce never reaches the card.
    const short = await fetch(`${helper.baseUrl}/enc/authenticate`, {
      method: "POST",
      headers: { "Content-Type": "application/json", Origin: origin },
      body: JSON.stringify(sealedSignIn("c2hvcnQ=")),
    });
    assert.equal(short.status, 400);
    assert.equal((await short.json()).error, "challenge must be at least 44 characters of base64");
  });
});

// The token checked by its formula with python3-cryptography, outside this
// module: the certificate's key signed hash(origin) || hash(challenge) with
// the algorithm's hash, ECDSA as raw r || s of the curve's size. "verified",
// or python's error.
const FORMULA = `
import sys, base64, hashlib
from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, utils
cert, sig, alg, origin, challenge = sys.argv[1:]
digest, hash_ = {"ES256": (hashlib.sha256, hashes.SHA256()), "ES384": (hashlib.sha384, hashes.SHA384()),
                 "RS256": (hashlib.sha256, hashes.SHA256())}[alg]
signed = digest(origin.encode()).digest() + digest(challenge.encode()).digest()
key = x509.load_der_x509_certificate(base64.b64decode(cert)).public_key()
sig = base64.b64decode(sig)
if alg.startswith("ES"):
    half = (key.curve.key_size + 7) // 8
    assert len(sig) == 2 * half, f"{len(sig)} bytes, not r || s of {half} each"
    r, s = int.from_bytes(sig[:half], "big"), int.from_bytes(sig[half:], "big")
    key.verify(utils.encode_dss_signature(r, s), signed, ec.ECDSA(hash_))
else:
    key.verify(sig, signed, padding.PKCS1v15(), hash_)
print("verified")
`;
function verifiedByFormula(token, origin, challenge) {
  const python = existsSync("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  const args = ["-c", FORMULA, token.unverifiedCertificate, token.signature, token.algorithm, origin, challenge];
  return execFileSync(python, args, { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] }).trim();
}

// The helper as the packages configure it (no allowed_origins, so it
// answers every page) on SoftHSM cards of the other two key types, made
// here with make-card.sh: the sign-in token of each key verifies, and a page
// of another site that carries the site's sealed requests to the helper gets
// replies the site's openReply refuses, on every card route.
const tools = {
  bin: process.env.VELORA_TEST_HELPER_BIN,
  importer: process.env.VELORA_TEST_P11IMPORT,
  module: process.env.VELORA_TEST_SOFTHSM_MODULE,
};
const noTools = noHelper || (!(tools.bin && tools.importer && tools.module) && "needs VELORA_TEST_HELPER_BIN, VELORA_TEST_P11IMPORT and VELORA_TEST_SOFTHSM_MODULE (scripts/web-test sets them)");
const makeCard = fileURLToPath(new URL("../../../tools/softhsm/make-card.sh", import.meta.url));

async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// A card of `keyType` and a helper of its own on it, with the shared key;
// resolves once /health answers.
async function startCardHelper(keyType) {
  const home = mkdtempSync(join(tmpdir(), `velora-${keyType}-`));
  const cardDir = join(home, "card");
  execFileSync(makeCard, [cardDir, "--key-type", keyType, "--importer", tools.importer]);
  const baseUrl = `http://127.0.0.1:${await freePort()}`;
  // A runtime folder of its own: the one-instance lock goes there.
  const runtime = join(home, "runtime");
  mkdirSync(runtime, { mode: 0o700 });
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, "config"), XDG_STATE_HOME: join(home, "state"), XDG_RUNTIME_DIR: runtime };
  Object.assign(env, { SOFTHSM2_CONF: join(cardDir, "softhsm2.conf"), VELORA_HELPER_AES_KEY_B64: helper.keyB64 });
  const child = spawn(tools.bin, ["--module-path", tools.module, "--port", new URL(baseUrl).port], { env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const close = async () => {
    child.kill("SIGTERM");
    await exited;
    rmSync(home, { recursive: true, force: true });
  };
  for (const deadline = Date.now() + 30_000; ; ) {
    try {
      if ((await fetch(`${baseUrl}/health`)).ok) break;
    } catch {
      // not listening yet
    }
    if (child.exitCode !== null || Date.now() > deadline) {
      await close();
      throw new Error(`the ${keyType} helper did not come up: ${output}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return { baseUrl, file: (name) => readFileSync(join(cardDir, name)), close };
}

describe("every card's key, the helper as packaged", { skip: noTools }, () => {
  const site = "https://shop.example";
  const post = async (baseUrl, path, request, origin) => {
    const res = await fetch(`${baseUrl}${path}`, { method: "POST", headers: { "Content-Type": "application/json", Origin: origin }, body: JSON.stringify(request) });
    assert.equal(res.status, 200, `${path} from ${origin}: ${res.status}`);
    return res.json();
  };

  for (const [keyType, algorithm] of [["ec-p256", "ES256"], ["ec-p384", "ES384"]]) {
    describe(keyType, () => {
      let card;
      before(async () => (card = await startCardHelper(keyType)));
      after(() => card?.close());

      it(`a sign-in token (${algorithm}) that verifyAuthToken and python3-cryptography accept for the page's origin only`, async () => {
        const challenge = createChallenge();
        const request = await sealRequest(helper.keyB64, "/enc/authenticate", { challenge });
        const token = await openReply(helper.keyB64, "/enc/authenticate", "authenticate", await post(card.baseUrl, "/enc/authenticate", request, site), request, { origin: site });
        assert.equal(token.algorithm, algorithm);
        assert.deepEqual(Buffer.from(token.unverifiedCertificate, "base64"), card.file("auth-cert.der"));
        const trustedCAs = [card.file("citizen-ca.der")];
        const holder = await verifyAuthToken(token, { challenge, origin: site, trustedCAs });
        assert.equal(holder.national_number, "87051400282");
        assert.equal(verifiedByFormula(token, site, challenge), "verified");
        await assert.rejects(verifyAuthToken(token, { challenge, origin: "https://evil.example", trustedCAs }), { reason: "signature" });
        assert.throws(() => verifiedByFormula(token, "https://evil.example", challenge), /InvalidSignature/);
      });

      it("no sign-in without a secure page origin or with a short challenge; the card is not asked", async () => {
        const cases = [
          [undefined, createChallenge(), "authentication needs the page's origin"],
          ["http://shop.example", createChallenge(), "authentication needs the page's origin"],
          ["https://shop.example/", createChallenge(), "authentication needs the page's origin"],
          [site, "c2hvcnQ=", "challenge must be at least 44 characters of base64"],
        ];
        for (const [origin, challenge, error] of cases) {
          const res = await fetch(`${card.baseUrl}/enc/authenticate`, {
            method: "POST",
            headers: { "Content-Type": "application/json", ...(origin ? { Origin: origin } : {}) },
            body: JSON.stringify(sealedSignIn(challenge)),
          });
          assert.deepEqual({ status: res.status, error: (await res.json()).error }, { status: 400, error }, String(origin));
        }
      });

      it("every card route's reply opens for the site's page, and not when another page relayed it", async () => {
        const routes = [...CARD_ROUTES, ["/enc/authenticate", { challenge: createChallenge() }]];
        for (const [path, fields] of routes) {
          const op = routeOp(path, fields);
          for (const page of [site, "https://evil.example"]) {
            const request = await sealRequest(helper.keyB64, path, fields);
            const opening = openReply(helper.keyB64, path, op, await post(card.baseUrl, path, request, page), request, { origin: [site, "https://www.shop.example"] });
            if (page === site) {
              assert.equal((await opening).request_origin, site, path);
            } else {
              await assert.rejects(opening, (err) => {
                assert.ok(err instanceof VeloraProtocolError, `${err.name}: ${err.message}`);
                assert.equal(err.message, `${path}: reply was requested by another page ("https://evil.example", not https://shop.example or https://www.shop.example)`);
                return true;
              });
            }
          }
        }
      });
    });
  }
});

// The README's sign-in server, run as it is, against the real helper.
describe("examples/signin-server.js", { skip: noHelper }, () => {
  it("signs the card's holder in for the site's origin, and no one for another page", async () => {
    const origin = `http://localhost:${process.env.VELORA_TEST_DEMO_PORT}`;
    const site = await startSignInServer({ keyB64: helper.keyB64, origin, trustedCAs: [cardFile("citizen-ca.der")] });
    try {
      const post = async (path, body) => {
        const res = await fetch(`http://127.0.0.1:${site.port}${path}`, { method: "POST", body: JSON.stringify(body ?? {}) });
        return { status: res.status, json: await res.json() };
      };
      const start = await post("/signin/start");
      const res = await fetch(`${helper.baseUrl}/enc/authenticate`, { method: "POST", headers: { "Content-Type": "application/json", Origin: origin }, body: JSON.stringify(start.json) });
      const finish = await post("/signin/finish", { envelope: await res.json(), request: start.json });
      assert.equal(finish.status, 200, JSON.stringify(finish.json));
      assert.equal(finish.json.national_number, "87051400282");
      assert.equal((await post("/signin/finish", { envelope: {}, request: start.json })).status, 401, "a challenge is used once");
    } finally {
      await site.close();
    }
  });
});
