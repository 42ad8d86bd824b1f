// The demo page in a real Chromium against the real helper on the demo card,
// in relay mode: the demo server seals and opens, the page carries envelopes.
// The page comes from http://localhost:<port> and calls the helper on
// http://127.0.0.1:<port>, another origin, so every card call goes through
// the browser's CORS checks, preflight included. The demo server checks what
// the card signed against the fictional National Register's root, and a
// program holding the key that alters the card's files is shown up.
//
// Then the page as a public site serves it, under Local Network Access: over
// HTTPS under names that resolve to 127.0.0.1 but that Chromium is told are
// public (--host-resolver-rules, --ip-address-space-overrides), the helper
// staying on the loopback address. Without the permission the call is
// blocked, with it (granted over the DevTools protocol) everything works,
// and under the administrator's policy no grant is needed. One browser
// serves every test but the policy's, which needs a browser of its own.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { X509Certificate, randomBytes, verify } from "node:crypto";
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer as createTlsServer } from "node:https";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

import { startDemoServer } from "../demo/serve.js";
import { cardFile, freePort, helper, keyLeaks, noHelper, open, seal, sha256Hex, startFakeHelper, throwawayTls } from "./support.js";

const chromiumPath = process.env.VELORA_CHROMIUM || "/usr/bin/chromium";
const screenshot = process.env.VELORA_SCREENSHOT || join(tmpdir(), "velora-demo.png");
const shot = (name) => screenshot.replace(/\.png$/, `-${name}.png`);
const WAIT = { timeout: 30_000 };
// scripts/web-test lets only these ports' origins call the helper
// (allowed_origins): the demo page on localhost, and the public page.
const demoPort = Number(process.env.VELORA_TEST_DEMO_PORT || 0);
const publicPort = Number(process.env.VELORA_TEST_PUBLIC_PORT || 0) || (await freePort());
// The public site's names; both resolve to 127.0.0.1, and whatever listens
// on these ports counts as a public address.
const PUBLIC_NAME = "velora-demo.example";
const FRAME_NAME = "velora-frame.example";
const DENIED_NAME = "velora-denied.example";
const hostPort = await freePort(); // the page that embeds the demo in an iframe
const publicOrigin = `https://${PUBLIC_NAME}:${publicPort}`;

// Chromium as root only starts without its sandbox; nobody else needs that.
const asRoot = process.getuid?.() === 0;
function launchChromium(executablePath = chromiumPath) {
  return chromium.launch({
    executablePath,
    headless: true,
    chromiumSandbox: !asRoot,
    args: [
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      // The network is closed here: nothing of Chromium's own may reach out.
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      `--host-resolver-rules=${[PUBLIC_NAME, FRAME_NAME, DENIED_NAME].map((n) => `MAP ${n} 127.0.0.1`).join(", ")}`,
      `--ip-address-space-overrides=127.0.0.1:${publicPort}=public,127.0.0.1:${hostPort}=public`,
    ],
  });
}
let shared;
const sharedBrowser = () => (shared ??= launchChromium());
after(async () => (await shared)?.close());

describe("demo page in Chromium", { skip: noHelper }, () => {
  let demo;
  let context;
  let page;
  const problems = []; // console errors and uncaught exceptions
  const consoleTexts = [];
  const calls = []; // the page's calls to the helper and to its server's API, in order
  const sent = []; // every request the page made, with its body
  const received = []; // every response the page got: { url, status, body: Promise<Buffer | Error> }

  const nationalRoots = () => [cardFile("nr-root.pem")];
  const authCAs = () => [cardFile("citizen-ca.der")];

  before(async () => {
    demo = await startDemoServer({ port: demoPort, keyB64: helper.keyB64, helperUrl: helper.baseUrl, nationalRoots: nationalRoots(), authCAs: authCAs() });
    context = await (await sharedBrowser()).newContext({ viewport: { width: 1000, height: 900 } });
    page = await context.newPage();
    page.on("console", (m) => {
      consoleTexts.push(m.text());
      if (m.type() === "error") problems.push(`console: ${m.text()}`);
    });
    page.on("pageerror", (e) => problems.push(`page: ${e.message}`));
    page.on("request", (r) => {
      const url = new URL(r.url());
      // The page follows the card from its start (GET /events); the calls
      // checked are those of its buttons.
      if (url.pathname === "/events") return;
      if (url.origin === new URL(helper.baseUrl).origin || url.pathname.startsWith("/api/")) calls.push(`${r.method()} ${url.pathname}`);
      sent.push(`${r.method()} ${r.url()}\n${r.postData() ?? ""}`);
    });
    page.on("response", (r) => {
      // The card events' stream never ends, so its body is never whole: it
      // carries the /status JSON and nothing sealed.
      if (new URL(r.url()).pathname === "/events") return;
      const redirect = r.status() >= 300 && r.status() < 400;
      received.push({ url: r.url(), status: r.status(), body: redirect ? Promise.resolve(Buffer.alloc(0)) : r.body().catch((err) => err) });
    });
    await page.goto(`http://localhost:${demo.port}/demo/`, WAIT);
    await page.locator("body[data-ready]").waitFor({ state: "attached", ...WAIT });
  });

  after(async () => {
    await context?.close();
    await demo?.close();
  });

  it("Read card shows the holder's name, birth date, address and photo, checked against the National Register by the page's server", async () => {
    assert.notEqual(new URL(page.url()).origin, new URL(helper.baseUrl).origin, "the page calls the helper cross-origin");
    assert.ok(await page.locator("#key-field").isHidden(), "no key field in relay mode");
    assert.ok(await page.locator("#mode").isVisible());
    await page.getByRole("button", { name: "Read card" }).click();
    await page.locator("#holder").waitFor({ state: "visible", ...WAIT });
    assert.match(await page.locator("#verdict").textContent(), /^Checked against the National Register \(applet 1\.[78]: /);
    assert.equal(await page.locator("#name").textContent(), "Velora Alice Demo");
    assert.equal(await page.locator("#birth-date").textContent(), "1987-05-14");
    assert.equal(await page.locator("#address").textContent(), "Rue de la D\u00e9mo 17, 1000 Demoville");
    // The photo decoded as the card's JPEG: 150 x 195, the size since 2021
    // (the demo card is from 2024).
    await page.waitForFunction(() => document.getElementById("photo").complete, null, WAIT);
    const size = await page.locator("#photo").evaluate((img) => [img.naturalWidth, img.naturalHeight]);
    assert.deepEqual(size, [150, 195]);
    assert.ok(await page.locator("#error").isHidden());
    assert.deepEqual(calls, ["POST /api/seal", "POST /enc/read/evidence", "POST /api/open"]);
  });

  it("Sign shows a signature that verifies and the certificate's fingerprint", async () => {
    const text = await page.locator("#sign-text").inputValue();
    const before = calls.length;
    await page.getByRole("button", { name: "Sign" }).click();
    await page.locator("#signature").waitFor({ state: "visible", ...WAIT });
    const der = cardFile("auth-cert.der");
    assert.equal(await page.locator("#cert-fp").textContent(), sha256Hex(der));
    assert.equal(await page.locator("#mechanism").textContent(), "RSA-SHA256");
    const signature = Buffer.from(await page.locator("#signature-b64").textContent(), "base64");
    assert.ok(verify("sha256", Buffer.from(text), new X509Certificate(der).publicKey, signature), "signature verifies");
    assert.ok(await page.locator("#error").isHidden());
    assert.deepEqual(calls.slice(before), ["POST /api/seal", "POST /enc/sign", "POST /api/open"]);
    assert.deepEqual(problems, []);

    mkdirSync(dirname(screenshot), { recursive: true });
    await page.screenshot({ path: screenshot, fullPage: true });
  });

  it("Log in with the card: the server's challenge, signed for this site, names the holder", async () => {
    const before = calls.length;
    await page.getByRole("button", { name: "Log in with the card" }).click();
    await page.locator("#sign-in-result").waitFor({ state: "visible", ...WAIT });
    assert.match(
      await page.locator("#sign-in-verdict").textContent(),
      /^Logged in as Velora Alice Demo \(national number 87051400282\): the card signed this server's challenge for this site\.$/,
    );
    assert.deepEqual(calls.slice(before), ["POST /api/seal", "POST /enc/authenticate", "POST /api/open"]);
    assert.ok(await page.locator("#error").isHidden());
  });

  it("a program holding the key that seals altered identity bytes is shown as not verified", async () => {
    // Stands where the helper stands, passes everything on to it, and on the
    // evidence route changes the holder's surname in the identity file before
    // sealing the reply again: all anyone with the key on this machine can do.
    const key = Buffer.from(helper.keyB64, "base64");
    const forger = await startFakeHelper(async ({ method, path, headers, body }) => {
      // It serves no card events: the page, once pointed here, polls /status.
      if (path === "/events") return { status: 404, body: "" };
      const forwarded = Object.fromEntries(Object.entries(headers).filter(([name]) => !["host", "connection", "content-length"].includes(name)));
      const res = await fetch(`${helper.baseUrl}${path}`, { method, headers: forwarded, body: method === "POST" ? body : undefined });
      const answer = Buffer.from(await res.arrayBuffer());
      const replyHeaders = Object.fromEntries([...res.headers].filter(([name]) => !["content-length", "connection", "transfer-encoding", "keep-alive"].includes(name)));
      if (method !== "POST" || path !== "/enc/read/evidence" || res.status !== 200) return { status: res.status, headers: replyHeaders, body: answer };
      const aad = "resp:/enc/read/evidence:read:evidence";
      const evidence = JSON.parse(open(key, JSON.parse(answer), aad));
      const identity = Buffer.from(evidence.identity_file_b64, "base64");
      const at = identity.indexOf("Demo");
      assert.ok(at > 0, "the surname is in the identity file");
      identity.write("Dema", at, "latin1");
      evidence.identity_file_b64 = identity.toString("base64");
      return { status: 200, headers: replyHeaders, body: JSON.stringify(seal(key, JSON.stringify(evidence), aad)) };
    });
    const baseUrl = page.locator("#base-url");
    try {
      await baseUrl.fill(forger.baseUrl);
      await page.getByRole("button", { name: "Read card" }).click();
      await page.locator("#not-verified").waitFor({ state: "visible", ...WAIT });
      assert.match(await page.locator("#not-verified-reason").textContent(), /^Not checked against the National Register: identity signature: /);
      assert.ok(await page.locator("#holder").isHidden(), "nothing of the forged card is shown");
      assert.ok(await page.locator("#error").isHidden());
      assert.ok(forger.requests.some((r) => r.method === "POST" && r.path === "/enc/read/evidence"), "the page went through the forger");
      await page.screenshot({ path: screenshot.replace(/\.png$/, "-forged.png"), fullPage: true });
    } finally {
      await baseUrl.fill(helper.baseUrl);
      await baseUrl.dispatchEvent("change");  // the page follows the helper's card again
      await forger.close();
    }
  });

  it("a refusal is shown on the page: its server restarted with another key, the helper refuses", async () => {
    // The same address, so the page sees its own server come back changed.
    const { port } = demo;
    await demo.close();
    demo = await startDemoServer({ port, keyB64: randomBytes(32).toString("base64"), helperUrl: helper.baseUrl, nationalRoots: nationalRoots() });
    await page.getByRole("button", { name: "Read card" }).click();
    const error = page.locator("#error");
    await error.waitFor({ state: "visible", ...WAIT });
    assert.equal(
      await error.textContent(),
      "The helper refused (HTTP 401): cipher: message authentication failed (the key does not match the helper's, or the route and op sealed are not the ones posted to)",
    );
    assert.ok(await page.locator("#holder").isHidden(), "the earlier reading is not left on show");
    assert.deepEqual(calls.slice(-2), ["POST /api/seal", "POST /enc/read/evidence"], "a refusal is not taken to the server to open");
    await page.screenshot({ path: screenshot.replace(/\.png$/, "-refusal.png"), fullPage: true });
  });

  it("no form of the key reaches the page: not in what it loaded, sent, received, shows or keeps", async () => {
    const leaks = [];
    const paths = new Set();
    for (const { url, status, body } of received) {
      const bytes = await body;
      assert.ok(Buffer.isBuffer(bytes), `the body of ${url} (${status}) could be read: ${bytes?.message}`);
      leaks.push(...keyLeaks(bytes, helper.keyB64).map((form) => `response ${url}: ${form}`));
      paths.add(`${new URL(url).origin === new URL(helper.baseUrl).origin ? "helper " : ""}${new URL(url).pathname}`);
    }
    // The page's scripts and markup, its own server's replies and the
    // helper's were all among them.
    for (const path of [
      "/demo/",
      "/demo/demo.js",
      "/velora-client.js",
      "/velora-protocol.js",
      "/demo/config.json",
      "/api/seal",
      "/api/open",
      "helper /enc/read/evidence",
      "helper /enc/authenticate",
      "helper /enc/sign",
    ]) {
      assert.ok(paths.has(path), `${path} among ${[...paths].join(", ")}`);
    }
    for (const request of sent) leaks.push(...keyLeaks(request, helper.keyB64).map((form) => `request ${request.split("\n")[0]}: ${form}`));
    for (const text of consoleTexts) leaks.push(...keyLeaks(text, helper.keyB64).map((form) => `console: ${form}`));

    // What the page holds now: its markup, the fields' values (which the
    // markup does not show), storage, cookies and the globals its scripts set.
    const state = await page.evaluate(() => {
      const out = [document.documentElement.outerHTML, document.cookie, location.href, window.name, JSON.stringify(history.state)];
      for (const field of document.querySelectorAll("input, textarea")) out.push(field.value);
      for (const store of [localStorage, sessionStorage]) {
        for (let i = 0; i < store.length; i++) out.push(store.key(i), store.getItem(store.key(i)));
      }
      for (const name of Object.keys(window)) {
        try {
          const value = window[name];
          out.push(name, typeof value === "string" ? value : JSON.stringify(value) ?? String(value));
        } catch {
          out.push(name); // cyclic or not serialisable: its name at least
        }
      }
      return out.join("\n");
    });
    assert.match(state, /Velora Alice Demo/, "the page state was read");
    leaks.push(...keyLeaks(state, helper.keyB64).map((form) => `page state: ${form}`));
    assert.deepEqual(leaks, []);
  });

  it("direct mode (?direct, local testing only) takes a typed key and reads the card without the server", async () => {
    const direct = await context.newPage();
    try {
      const apiCalls = [];
      direct.on("request", (r) => new URL(r.url()).pathname.startsWith("/api/") && apiCalls.push(r.url()));
      await direct.goto(`http://localhost:${demo.port}/demo/?direct`, WAIT);
      await direct.locator("body[data-ready]").waitFor({ state: "attached", ...WAIT });
      assert.ok(await direct.locator("#mode-direct").isVisible(), "the page says it holds the key");
      await direct.locator("#key").fill(helper.keyB64);
      await direct.getByRole("button", { name: "Read card" }).click();
      await direct.locator("#holder").waitFor({ state: "visible", ...WAIT });
      assert.equal(await direct.locator("#name").textContent(), "Velora Alice Demo");
      assert.deepEqual(apiCalls, []);
    } finally {
      await direct.close();
    }
  });
  it("a page from an origin the helper does not list cannot use the card", { skip: !demoPort && "the helper lists no origins" }, async () => {
    // The same demo on another port is another origin, with the right key
    // behind it: only the helper's list stands in its way.
    const other = await startDemoServer({ keyB64: helper.keyB64, helperUrl: helper.baseUrl });
    const stranger = await context.newPage();
    try {
      await stranger.goto(`http://localhost:${other.port}/demo/`, WAIT);
      await stranger.locator("body[data-ready]").waitFor({ state: "attached", ...WAIT });
      const failed = [];
      stranger.on("requestfailed", (r) => {
        const path = new URL(r.url()).pathname;
        // Its card events are refused too, and tried again: not the button's call.
        if (r.url().startsWith(helper.baseUrl) && path !== "/events") failed.push(`${r.method()} ${path}`);
      });
      await stranger.getByRole("button", { name: "Read card" }).click();
      const error = stranger.locator("#error");
      await error.waitFor({ state: "visible", ...WAIT });
      // The page tells a refusal from a stopped helper, and says who can fix it.
      assert.equal(
        await error.textContent(),
        `The Velora Helper on this computer does not let this site in. Its administrator can allow http://localhost:${other.port} (allowed_origins in the helper's config.json).`,
      );
      assert.ok(await stranger.locator("#holder").isHidden());
      // The browser gave up on the sealed request; the SDK's no-cors look at
      // /health, which told it that something answers, got a reply whose
      // body the browser withholds from the page (opaque response blocking).
      assert.deepEqual(failed, ["POST /enc/read/evidence", "GET /health"], "the browser gave up on the sealed request");
      // Because the helper refused its preflight, as it tells any client that asks.
      const preflight = await fetch(`${helper.baseUrl}/enc/read/person`, {
        method: "OPTIONS",
        headers: { Origin: `http://localhost:${other.port}`, "Access-Control-Request-Method": "POST" },
      });
      assert.equal(preflight.status, 403);
      assert.equal(preflight.headers.get("access-control-allow-origin"), null);
      assert.equal((await preflight.json()).error, "origin not allowed");
      // Even a plain GET, which needs no preflight, gives the page nothing to read.
      const health = await stranger.evaluate((url) => fetch(`${url}/health`).then((r) => `read ${r.status}`, (e) => e.name), helper.baseUrl);
      assert.equal(health, "TypeError");
    } finally {
      await stranger.close();
      await other.close();
    }
  });
});

// The same page for a browser set to French (Belgium): the catalogs the build
// exported (VELORA_TEST_I18N_DIR) give its texts and the verdict in French;
// what the helper and the card say stays as they say it.
const i18nDir = process.env.VELORA_TEST_I18N_DIR;
describe("demo page in French", { skip: noHelper || (!i18nDir && "no catalogs: VELORA_TEST_I18N_DIR is not set") }, () => {
  let demo;
  let context;
  let page;
  const problems = [];

  before(async () => {
    demo = await startDemoServer({ port: demoPort, keyB64: helper.keyB64, helperUrl: helper.baseUrl, nationalRoots: [cardFile("nr-root.pem")], authCAs: [cardFile("citizen-ca.der")], i18nDir });
    context = await (await sharedBrowser()).newContext({ locale: "fr-BE", viewport: { width: 1000, height: 900 } });
    page = await context.newPage();
    page.on("console", (m) => m.type() === "error" && problems.push(`console: ${m.text()}`));
    page.on("pageerror", (e) => problems.push(`page: ${e.message}`));
    await page.goto(`http://localhost:${demo.port}/demo/`, WAIT);
    await page.locator("body[data-ready]").waitFor({ state: "attached", ...WAIT });
  });

  after(async () => {
    await context?.close();
    await demo?.close();
  });

  it("shows its texts in French and reads the card with a French verdict", async () => {
    assert.equal(await page.evaluate(() => document.documentElement.lang), "fr");
    assert.equal(await page.title(), "Démo de Velora Helper");
    const english = { "#read": "Read card", "#sign": "Sign", "#sign-in": "Log in with the card", "#holder-title": "Card holder", "#conn-title": "Helper" };
    const french = { "#read": "Lire la carte", "#sign": "Signer", "#sign-in": "Se connecter avec la carte", "#holder-title": "Titulaire de la carte", "#conn-title": "Velora Helper" };
    for (const [selector, want] of Object.entries(french)) {
      const got = await page.locator(selector).textContent();
      assert.equal(got, want, selector);
      assert.notEqual(got, english[selector], selector);
    }
    assert.equal(await page.locator("#photo").getAttribute("alt"), "Photo du titulaire de la carte");

    await page.getByRole("button", { name: "Lire la carte" }).click();
    await page.locator("#holder").waitFor({ state: "visible", ...WAIT });
    assert.match(await page.locator("#verdict").textContent(), /^Vérifié auprès du Registre national \(applet 1\.[78]\u00a0: .+\)\.$/);
    // The card's own words are not translated.
    assert.equal(await page.locator("#address").textContent(), "Rue de la D\u00e9mo 17, 1000 Demoville");
    assert.deepEqual(problems, []);
    mkdirSync(dirname(screenshot), { recursive: true });
    await page.screenshot({ path: screenshot.replace(/\.png$/, "-fr.png"), fullPage: true });
  });

  it("says in French, and only in French, that the helper does not answer", async () => {
    const baseUrl = page.locator("#base-url");
    try {
      const closed = `http://127.0.0.1:${await freePort()}`;
      await baseUrl.fill(closed);
      await page.locator("#read").click();
      await page.locator("#error").waitFor({ state: "visible", ...WAIT });
      assert.equal(
        await page.locator("#error").textContent(),
        `Velora Helper ne répond pas à l'adresse ${closed}. Démarrez-le (Velora Helper parmi vos programmes), puis réessayez.`,
      );
    } finally {
      await baseUrl.fill(helper.baseUrl);
    }
  });

  it("a server without the National Register root is a setup mistake, not a forged card", async () => {
    const { port } = demo;
    await demo.close();
    demo = await startDemoServer({ port, keyB64: helper.keyB64, helperUrl: helper.baseUrl, i18nDir });
    await page.locator("#read").click();
    await page.locator("#not-verified").waitFor({ state: "visible", ...WAIT });
    assert.equal(
      await page.locator("#not-verified-reason").textContent(),
      "Non vérifié auprès du Registre national\u00a0: le serveur de ce site n'a pas de racine du Registre national pour vérifier les cartes",
    );
    assert.ok(await page.locator("#not-verified-setup").isVisible());
    assert.ok(await page.locator("#not-verified-forged").isHidden(), "nothing says the card's data does not check out");
    assert.ok(await page.locator("#holder").isHidden());
  });
});

// The demo as a public site serves it: over HTTPS, under a name Chromium
// takes for a public address, calling the helper on this computer. Local
// Network Access stands in between.
describe("a public HTTPS page under Local Network Access", { skip: noHelper }, () => {
  let demo;

  before(async () => {
    demo = await startDemoServer({
      port: publicPort,
      tls: throwawayTls([PUBLIC_NAME, FRAME_NAME, DENIED_NAME]),
      origin: publicOrigin,
      keyB64: helper.keyB64,
      helperUrl: helper.baseUrl,
      nationalRoots: [cardFile("nr-root.pem")],
      authCAs: [cardFile("citizen-ca.der")],
    });
  });
  after(() => demo?.close());

  async function publicPage(granted) {
    const context = await (await sharedBrowser()).newContext({ ignoreHTTPSErrors: true, viewport: { width: 1000, height: 900 } });
    // The DevTools protocol's grant, as the user's "Allow" in the prompt.
    if (granted) await context.grantPermissions(["local-network-access"], { origin: publicOrigin });
    const page = await context.newPage();
    await page.goto(`${publicOrigin}/demo/`, WAIT);
    await page.locator("body[data-ready]").waitFor({ state: "attached", ...WAIT });
    return { context, page };
  }

  it("without the permission the call is blocked: the SDK says the browser blocked it, the page how to allow the site", async () => {
    const { context, page } = await publicPage(false);
    try {
      await page.getByRole("button", { name: "Read card" }).click();
      const error = page.locator("#error");
      await error.waitFor({ state: "visible", ...WAIT });
      assert.equal(
        await error.textContent(),
        "Your browser blocked this page from reaching the Velora Helper on this computer. To allow it, open this site's settings (the icon left of the address), allow local network access for this site, and try again.",
      );
      assert.ok(await page.locator("#holder").isHidden());
      const thrown = await page.evaluate(async (baseUrl) => {
        const { VeloraClient, localNetworkPermission } = await import("/velora-client.js");
        try {
          await new VeloraClient({ baseUrl, relayUrl: "/api" }).health();
          return "no error";
        } catch (err) {
          return { name: err.name, reason: err.reason, cause: err.cause?.name, permission: await localNetworkPermission() };
        }
      }, helper.baseUrl);
      // Headless Chromium answers its own prompt with a refusal.
      assert.deepEqual(thrown, { name: "VeloraNetworkError", reason: "blocked", cause: "TypeError", permission: "denied" });
      await page.screenshot({ path: shot("public-blocked"), fullPage: true });
    } finally {
      await context.close();
    }
  });

  it("with the permission granted the read verifies and the sign-in, bound to the public origin, works", async () => {
    const { context, page } = await publicPage(true);
    try {
      assert.equal(await page.evaluate(async () => (await import("/velora-client.js")).localNetworkPermission()), "granted");
      await page.getByRole("button", { name: "Read card" }).click();
      await page.locator("#holder").waitFor({ state: "visible", ...WAIT });
      assert.match(await page.locator("#verdict").textContent(), /^Checked against the National Register \(applet 1\.[78]: /);
      assert.equal(await page.locator("#name").textContent(), "Velora Alice Demo");
      await page.getByRole("button", { name: "Log in with the card" }).click();
      await page.locator("#sign-in-result").waitFor({ state: "visible", ...WAIT });
      assert.match(await page.locator("#sign-in-verdict").textContent(), /^Logged in as Velora Alice Demo \(national number 87051400282\)/);
      assert.ok(await page.locator("#error").isHidden());
      await page.screenshot({ path: shot("public"), fullPage: true });
    } finally {
      await context.close();
    }
  });
});

// The administrator's policy in Debian's place for it, which this browser
// alone sees: a private mount namespace (root only) with a folder of ours on
// /etc/chromium.
function policySkip() {
  if (noHelper) return noHelper;
  try {
    execFileSync("unshare", ["--mount", "--propagation", "private", "true"], { stdio: "ignore" });
    return false;
  } catch {
    return "the managed policy needs a private mount namespace (root)";
  }
}

// Allowed by policy, the site needs no grant; a cross-origin iframe in it
// gets that allowance only with allow="loopback-network"; a site the policy
// blocks is known to be denied before anyone clicks.
describe("a public page under the managed policy", { skip: policySkip() }, () => {
  let demo;
  let host;
  let browser;
  let work;

  before(async () => {
    const tls = throwawayTls([PUBLIC_NAME, FRAME_NAME, DENIED_NAME]);
    // The site is served under its own name and, framed, under another.
    const origin = [publicOrigin, `https://${FRAME_NAME}:${publicPort}`];
    demo = await startDemoServer({ port: publicPort, tls, origin, keyB64: helper.keyB64, helperUrl: helper.baseUrl, nationalRoots: [cardFile("nr-root.pem")] });
    // The site's page that embeds the demo from another origin, with or
    // without the permission policy's allowance.
    const frame = `https://${FRAME_NAME}:${publicPort}/demo/`;
    host = createTlsServer(tls, (req, res) => {
      const allow = new URL(req.url, "https://host").searchParams.has("allow") ? ' allow="loopback-network"' : "";
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      res.end(`<!doctype html><title>host</title><iframe src="${frame}"${allow} width="1000" height="800"></iframe>`);
    });
    await new Promise((resolve) => host.listen(hostPort, "127.0.0.1", resolve));
    work = mkdtempSync(join(tmpdir(), "velora-policy-"));
    const origins = (name) => [`https://${name}:*`];
    writeFileSync(
      join(work, "velora.json"),
      JSON.stringify({
        // Chrome 145+ and Edge name the loopback its own; older versions know only the first two.
        LocalNetworkAccessAllowedForUrls: origins(PUBLIC_NAME),
        LocalNetworkAccessBlockedForUrls: origins(DENIED_NAME),
        LoopbackNetworkAllowedForUrls: origins(PUBLIC_NAME),
        LoopbackNetworkBlockedForUrls: origins(DENIED_NAME),
      }),
    );
    const wrapper = join(work, "chromium");
    writeFileSync(
      wrapper,
      [
        "#!/bin/sh",
        "# Debian's Chromium reads managed policies from /etc/chromium/policies/managed.",
        `exec unshare --mount --propagation private sh -c 'mount -t tmpfs tmpfs /etc/chromium && mkdir -p /etc/chromium/policies/managed && cp "$0" /etc/chromium/policies/managed/ && browser=$1 && shift && exec "$browser" "$@"' ${join(work, "velora.json")} ${chromiumPath} "$@"`,
        "",
      ].join("\n"),
    );
    chmodSync(wrapper, 0o755);
    browser = await launchChromium(wrapper);
  });
  after(async () => {
    await browser?.close();
    await new Promise((resolve) => (host ? host.close(resolve) : resolve()));
    await demo?.close();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  async function open(url) {
    const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 1100, height: 900 } });
    const page = await context.newPage();
    await page.goto(url, WAIT);
    return { context, page };
  }
  const ready = (frame) => frame.locator("body[data-ready]").waitFor({ state: "attached", ...WAIT });

  it("the site the policy allows reads the card with no grant", async () => {
    const { context, page } = await open(`${publicOrigin}/demo/`);
    try {
      await ready(page);
      await page.getByRole("button", { name: "Read card" }).click();
      await page.locator("#holder").waitFor({ state: "visible", ...WAIT });
      assert.match(await page.locator("#verdict").textContent(), /^Checked against the National Register/);
      assert.equal(await page.evaluate(async () => (await import("/velora-client.js")).localNetworkPermission()), "granted");
    } finally {
      await context.close();
    }
  });

  for (const allowed of [false, true]) {
    it(`a cross-origin iframe in it ${allowed ? 'with allow="loopback-network" reads the card' : "without allow= is blocked"}`, async () => {
      const { context, page } = await open(`https://${PUBLIC_NAME}:${hostPort}/${allowed ? "?allow" : ""}`);
      try {
        const frame = page.frameLocator("iframe");
        await ready(frame);
        await frame.locator("#read").click();
        if (allowed) {
          await frame.locator("#holder").waitFor({ state: "visible", ...WAIT });
          assert.equal(await frame.locator("#name").textContent(), "Velora Alice Demo");
        } else {
          await frame.locator("#error").waitFor({ state: "visible", ...WAIT });
          assert.match(await frame.locator("#error").textContent(), /^Your browser blocked this page from reaching the Velora Helper/);
          assert.ok(await frame.locator("#permission").isHidden(), "said once, by the error");
        }
        await page.screenshot({ path: shot(allowed ? "iframe-allowed" : "iframe-blocked") });
      } finally {
        await context.close();
      }
    });
  }

  it("a site the policy blocks is known to be denied ahead: the page says so before any click, and calls nothing", async () => {
    const { context, page } = await open(`https://${DENIED_NAME}:${publicPort}/demo/`);
    const calls = [];
    page.on("request", (r) => r.url().startsWith(helper.baseUrl) && calls.push(r.url()));
    try {
      await ready(page);
      const notice = page.locator("#permission");
      assert.ok(await notice.isVisible(), "the notice shows on load");
      assert.match(await notice.textContent(), /^Your browser blocked this page from reaching the Velora Helper on this computer\./);
      assert.deepEqual(calls, [], "the first call comes only from a click");
    } finally {
      await context.close();
    }
  });
});

// What the page shows fits its panels in every language, on a desktop's
// width and a phone's: each text's boxes, measured, lie within the panel.
function panelOverflows() {
  const name = (el) => (el.id ? `#${el.id}` : el.tagName.toLowerCase());
  const out = [];
  const root = document.documentElement;
  if (root.scrollWidth > root.clientWidth) out.push(`the page scrolls sideways (${root.scrollWidth} > ${root.clientWidth})`);
  for (const panel of document.querySelectorAll(".panel")) {
    if (!panel.getClientRects().length) continue; // not on show
    const box = panel.getBoundingClientRect();
    const left = box.left + panel.clientLeft;
    const right = left + panel.clientWidth;
    const walker = document.createTreeWalker(panel, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      let rects;
      if (node.nodeType === Node.TEXT_NODE) {
        if (!node.textContent.trim()) continue;
        const range = document.createRange();
        range.selectNodeContents(node);
        rects = [...range.getClientRects()];
      } else {
        rects = [...node.getClientRects()];
      }
      const outside = rects.find((r) => r.width > 0 && (r.left < left - 0.5 || r.right > right + 0.5));
      if (outside) {
        const el = node.nodeType === Node.TEXT_NODE ? node.parentElement : node;
        out.push(`${name(panel)}: ${name(el)} spans ${Math.round(outside.left)}..${Math.round(outside.right)}, the panel ${Math.round(left)}..${Math.round(right)}`);
      }
    }
  }
  return out;
}

describe("the page's layout in every language", { skip: noHelper || (!i18nDir && "no catalogs: VELORA_TEST_I18N_DIR is not set") }, () => {
  let demo;
  before(async () => {
    demo = await startDemoServer({ port: demoPort, keyB64: helper.keyB64, helperUrl: helper.baseUrl, nationalRoots: [cardFile("nr-root.pem")], authCAs: [cardFile("citizen-ca.der")], i18nDir });
  });
  after(() => demo?.close());

  for (const language of ["en", "nl", "fr", "de"]) {
    it(`${language}: at 1280 and 390 px wide, no panel's content runs past it`, async () => {
      const context = await (await sharedBrowser()).newContext({ locale: language, viewport: { width: 1280, height: 900 } });
      const page = await context.newPage();
      const overflows = [];
      const measure = async (what) => {
        for (const width of [1280, 390]) {
          await page.setViewportSize({ width, height: 900 });
          overflows.push(...(await page.evaluate(panelOverflows)).map((o) => `${what}, ${width} px: ${o}`));
        }
      };
      try {
        await page.goto(`http://localhost:${demo.port}/demo/`, WAIT);
        await page.locator("body[data-ready]").waitFor({ state: "attached", ...WAIT });
        assert.equal(await page.evaluate(() => document.documentElement.lang), language);
        // Every panel on show: the holder, the signature, the sign-in.
        for (const [button, panel] of [["#read", "#holder"], ["#sign", "#signature"], ["#sign-in", "#sign-in-result"]]) {
          await page.locator(button).click();
          await page.locator(panel).waitFor({ state: "visible", ...WAIT });
        }
        await measure("read, signed, logged in");
        await page.screenshot({ path: shot(`layout-${language}-390`), fullPage: true });
        // And the longest of the errors, with its address.
        await page.locator("#base-url").fill(`http://127.0.0.1:${await freePort()}`);
        await page.locator("#read").click();
        await page.locator("#error").waitFor({ state: "visible", ...WAIT });
        await measure("helper not running");
        assert.deepEqual(overflows, []);
      } finally {
        await context.close();
      }
    });
  }
});

// The web developer's quick start, run as it stands: its server in a process
// of its own, its page in the browser.
describe("the quick start in docs/quickstart", { skip: noHelper }, () => {
  let server;
  let port;

  before(async () => {
    port = demoPort || (await freePort());
    const script = fileURLToPath(new URL("../../../docs/quickstart/server.mjs", import.meta.url));
    server = spawn(process.execPath, [script], {
      env: { ...process.env, PORT: String(port), VELORA_HELPER_AES_KEY_B64: helper.keyB64, VELORA_HELPER_URL: helper.baseUrl },
      stdio: ["ignore", "pipe", "inherit"],
    });
    // Ready once it says where it listens.
    await new Promise((resolve, reject) => {
      server.once("exit", (code) => reject(new Error(`the quick start's server ended (${code})`)));
      server.stdout.on("data", (chunk) => String(chunk).includes("quick start: http://localhost:") && resolve());
    });
  });
  after(() => server?.kill());

  it("its page reads the card through its server", async () => {
    const context = await (await sharedBrowser()).newContext();
    try {
      const page = await context.newPage();
      await page.goto(`http://localhost:${port}/`, WAIT);
      await page.getByRole("button", { name: "Read card" }).click();
      await page.locator("#result").filter({ hasText: /\S/ }).waitFor(WAIT);
      assert.equal(await page.locator("#result").textContent(), "Velora Alice Demo, Demoville");
    } finally {
      await context.close();
    }
  });
});
