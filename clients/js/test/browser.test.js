// The demo page in a real Chromium against the real helper on the demo card.
// The page comes from http://localhost:<port> and calls the helper on
// http://127.0.0.1:<port>, another origin, so every card call goes through
// the browser's CORS checks, preflight included.
import assert from "node:assert/strict";
import { X509Certificate, randomBytes, verify } from "node:crypto";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, describe, it } from "node:test";

import { chromium } from "playwright-core";

import { startDemoServer } from "../demo/serve.js";
import { cardFile, helper, noHelper, sha256Hex } from "./support.js";

const chromiumPath = process.env.VELORA_CHROMIUM || "/usr/bin/chromium";
const screenshot = process.env.VELORA_SCREENSHOT || join(tmpdir(), "velora-demo.png");
const WAIT = { timeout: 30_000 };

describe("demo page in Chromium", { skip: noHelper }, () => {
  let demo;
  let context;
  let page;
  let profile;
  const problems = []; // console errors and uncaught exceptions
  const helperCalls = [];

  before(async () => {
    demo = await startDemoServer({ config: { baseUrl: helper.baseUrl, keyB64: helper.keyB64 } });
    // A fresh profile each run; the flags keep Chromium from reaching out to
    // the network, which is closed here and would only slow it down.
    profile = mkdtempSync(join(tmpdir(), "velora-chromium-"));
    context = await chromium.launchPersistentContext(profile, {
      executablePath: chromiumPath,
      headless: true,
      chromiumSandbox: false,
      viewport: { width: 1000, height: 900 },
      args: [
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
      ],
    });
    page = context.pages()[0] ?? (await context.newPage());
    page.on("console", (m) => m.type() === "error" && problems.push(`console: ${m.text()}`));
    page.on("pageerror", (e) => problems.push(`page: ${e.message}`));
    page.on("request", (r) => r.url().startsWith(helper.baseUrl) && helperCalls.push(`${r.method()} ${new URL(r.url()).pathname}`));
    await page.goto(`http://localhost:${demo.port}/demo/`, WAIT);
    await page.locator("body[data-ready]").waitFor({ state: "attached", ...WAIT });
  });

  after(async () => {
    await context?.close();
    await demo?.close();
    if (profile) rmSync(profile, { recursive: true, force: true });
  });

  it("Read card shows the holder's name, birth date, address and photo", async () => {
    assert.notEqual(new URL(page.url()).origin, new URL(helper.baseUrl).origin, "the page calls the helper cross-origin");
    await page.getByRole("button", { name: "Read card" }).click();
    await page.locator("#holder").waitFor({ state: "visible", ...WAIT });
    assert.equal(await page.locator("#name").textContent(), "Velora Alice Demo");
    assert.equal(await page.locator("#birth-date").textContent(), "1987-05-14");
    assert.equal(await page.locator("#address").textContent(), "Rue de la D\u00e9mo 17, 1000 Demoville");
    // The photo decoded as the card's 140 x 200 JPEG.
    await page.waitForFunction(() => document.getElementById("photo").complete, null, WAIT);
    const size = await page.locator("#photo").evaluate((img) => [img.naturalWidth, img.naturalHeight]);
    assert.deepEqual(size, [140, 200]);
    assert.ok(await page.locator("#error").isHidden());
    assert.deepEqual(helperCalls, ["POST /enc/read/person", "POST /enc/read/photo"]);
  });

  it("Sign shows a signature that verifies and the certificate's fingerprint", async () => {
    const text = await page.locator("#sign-text").inputValue();
    await page.getByRole("button", { name: "Sign" }).click();
    await page.locator("#signature").waitFor({ state: "visible", ...WAIT });
    const der = cardFile("auth-cert.der");
    assert.equal(await page.locator("#cert-fp").textContent(), sha256Hex(der));
    assert.equal(await page.locator("#mechanism").textContent(), "RSA-SHA256");
    const signature = Buffer.from(await page.locator("#signature-b64").textContent(), "base64");
    assert.ok(verify("sha256", Buffer.from(text), new X509Certificate(der).publicKey, signature), "signature verifies");
    assert.ok(await page.locator("#error").isHidden());
    assert.deepEqual(problems, []);

    mkdirSync(dirname(screenshot), { recursive: true });
    await page.screenshot({ path: screenshot, fullPage: true });
  });

  it("a refusal is shown on the page", async () => {
    await page.locator("#key").fill(randomBytes(32).toString("base64"));
    await page.getByRole("button", { name: "Read card" }).click();
    const error = page.locator("#error");
    await error.waitFor({ state: "visible", ...WAIT });
    assert.equal(await error.textContent(), "The helper refused (HTTP 401): cipher: message authentication failed");
    assert.ok(await page.locator("#holder").isHidden(), "the earlier reading is not left on show");
    await page.screenshot({ path: screenshot.replace(/\.png$/, "-refusal.png"), fullPage: true });
  });
});
