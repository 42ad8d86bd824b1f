// The demo page in Debian's Firefox ESR, the stock browser driven over
// WebDriver BiDi (puppeteer-core), in relay mode against the real helper on
// the demo card: read, the evidence verified by the page's server, sign-in.
import assert from "node:assert/strict";
import { existsSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, describe, it } from "node:test";

import puppeteer from "puppeteer-core";

import { startDemoServer } from "../demo/serve.js";
import { cardFile, helper, noHelper } from "./support.js";

const firefoxPath = process.env.VELORA_FIREFOX || "/usr/bin/firefox-esr";
const screenshot = (process.env.VELORA_SCREENSHOT || join(tmpdir(), "velora-demo.png")).replace(/\.png$/, "-firefox.png");
// scripts/web-test lists this port's origin in the helper's allowed_origins.
const firefoxPort = Number(process.env.VELORA_TEST_FIREFOX_PORT || 0);
const WAIT = { timeout: 30_000 };

describe("demo page in Firefox", { skip: noHelper || (!existsSync(firefoxPath) && `no Firefox at ${firefoxPath}`) }, () => {
  let demo;
  let browser;
  let page;
  const problems = [];
  const text = (selector) => page.$eval(selector, (el) => el.textContent);
  const shown = (selector) => page.waitForSelector(`${selector}:not([hidden])`, WAIT);

  before(async () => {
    demo = await startDemoServer({ port: firefoxPort, keyB64: helper.keyB64, helperUrl: helper.baseUrl, nationalRoots: [cardFile("nr-root.pem")], authCAs: [cardFile("citizen-ca.der")] });
    browser = await puppeteer.launch({ browser: "firefox", executablePath: firefoxPath, headless: true });
    page = await browser.newPage();
    await page.setViewport({ width: 1000, height: 900 });
    page.on("pageerror", (e) => problems.push(`page: ${e.message}`));
    await page.goto(`http://localhost:${demo.port}/demo/`, WAIT);
    await page.waitForSelector("body[data-ready]", WAIT);
  });

  after(async () => {
    await browser?.close();
    await demo?.close();
  });

  it("Read card shows the holder, checked against the National Register by the page's server", async () => {
    assert.match(await browser.version(), /^firefox\//i);
    await page.click("#read");
    await shown("#holder");
    assert.match(await text("#verdict"), /^Checked against the National Register \(applet 1\.[78]: /);
    assert.equal(await text("#name"), "Velora Alice Demo");
    assert.equal(await text("#birth-date"), "1987-05-14");
    assert.deepEqual(await page.$eval("#photo", (img) => [img.naturalWidth, img.naturalHeight]), [150, 195]);
  });

  it("Log in with the card: the server's challenge, signed for this site, names the holder", async () => {
    await page.click("#sign-in");
    await shown("#sign-in-result");
    assert.match(await text("#sign-in-verdict"), /^Logged in as Velora Alice Demo \(national number 87051400282\): /);
    assert.equal(await page.$eval("#error", (el) => el.hidden), true);
    assert.deepEqual(problems, []);
    mkdirSync(dirname(screenshot), { recursive: true });
    await page.screenshot({ path: screenshot, fullPage: true });
  });
});
