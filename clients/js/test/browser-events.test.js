// The demo page follows the card in a real browser: a helper on the fake
// module whose card the test puts in and takes out (FAKEP11_PRESET_FILE,
// told through C_WaitForSlotEvent), the page's EventSource on its /events.
// "Insert your card", the card read when it comes (unless the page's
// setting says not to), its holder gone when it goes, and the helper gone
// and back. In Chromium and Firefox ESR (test/browsers.js), with only what
// both drivers' pages share.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, it } from "node:test";

import { startDemoServer } from "../demo/serve.js";
import { browserNames, launchBrowser } from "./browsers.js";
import { freePort, helper } from "./support.js";

const here = dirname(fileURLToPath(import.meta.url));
const nrRoot = join(here, "..", "..", "..", "tests", "fixtures", "evidence", "root.pem");
const helperBin = process.env.VELORA_TEST_HELPER_BIN;
const fakeModule = process.env.VELORA_TEST_FAKEP11;
const screenshot = process.env.VELORA_SCREENSHOT || join(tmpdir(), "velora-demo.png");
const WAIT = { timeout: 30_000 };
const skip = !helperBin || !fakeModule || !helper.keyB64 ? "needs VELORA_TEST_HELPER_BIN, VELORA_TEST_FAKEP11 and VELORA_TEST_KEY_B64 (scripts/web-test sets them)" : false;

// The helper in tray mode on the fake module, with a home of its own (and so
// a single-instance lock of its own) and the card the preset file names.
class CardHelper {
  constructor(port, allowedOrigin) {
    this.port = port;
    this.home = mkdtempSync(join(tmpdir(), "velora-events-helper-"));
    mkdirSync(join(this.home, "config", "velora-helper"), { recursive: true });
    mkdirSync(join(this.home, "runtime"), { mode: 0o700 });
    writeFileSync(join(this.home, "config", "velora-helper", "config.json"),
                  JSON.stringify({ allowed_origins: [allowedOrigin], require_iat: true }));
    this.preset = join(this.home, "preset");
    this.put("reader");
  }

  put(state) {
    writeFileSync(this.preset, state);
  }

  async start() {
    const env = {
      ...process.env,
      HOME: this.home,
      XDG_CONFIG_HOME: join(this.home, "config"),
      XDG_STATE_HOME: join(this.home, "state"),
      XDG_RUNTIME_DIR: join(this.home, "runtime"),
      DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent",
      VELORA_HELPER_AES_KEY_B64: helper.keyB64,
      FAKEP11_PRESET_FILE: this.preset,
      FAKEP11_SLOT_EVENTS: "blocking",
    };
    delete env.NOTIFY_SOCKET;
    this.proc = spawn(helperBin, ["-port", String(this.port), "-module-path", fakeModule], { env, stdio: "ignore" });
    this.exited = new Promise((resolve) => this.proc.once("exit", resolve));
    for (let i = 0; i < 300; i++) {
      try {
        if ((await fetch(`${this.url}/health`)).ok) return;
      } catch {
        // not yet listening
      }
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    throw new Error(`the helper did not answer on ${this.url}`);
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  async stop() {
    if (!this.proc || this.proc.exitCode !== null) return;
    this.proc.kill("SIGTERM");
    assert.equal(await this.exited, 0, "the helper ended cleanly");
  }

  log() {
    try {
      return readFileSync(join(this.home, "state", "velora-helper", "logs", "velora-helper.log"), "utf8");
    } catch {
      return "";
    }
  }

  async close() {
    await this.stop();
    rmSync(this.home, { recursive: true, force: true });
  }
}

for (const browser of browserNames()) {
  describe(`demo page follows the card in ${browser}`, { skip }, () => {
    let cardHelper;
    let demo;
    let open;
    let page;
    const seals = []; // the page's sealed calls, i.e. its reads
    const problems = [];
    const text = (selector) => page.$eval(selector, (el) => el.textContent);
    const hidden = (selector) => page.$eval(selector, (el) => el.hidden);
    const says = (id, want) => open.waitFor(new Function(`return document.getElementById(${JSON.stringify(id)}).textContent === ${JSON.stringify(want)}`));

    before(async () => {
      // A demo server of its own, whose origin its helper lets in.
      const port = await freePort();
      cardHelper = new CardHelper(await freePort(), `http://localhost:${port}`);
      await cardHelper.start();
      demo = await startDemoServer({ port, keyB64: helper.keyB64, helperUrl: cardHelper.url, nationalRoots: [readFileSync(nrRoot)] });
      open = await launchBrowser(browser);
      page = open.page;
      page.on("request", (r) => new URL(r.url()).pathname === "/api/seal" && seals.push(r.url()));
      page.on("pageerror", (e) => problems.push(`page: ${e.message}`));
      await page.goto(`http://localhost:${demo.port}/demo/`, WAIT);
      await open.waitFor(() => document.body.hasAttribute("data-ready"));
    });

    after(async () => {
      await open?.close();
      await demo?.close();
      await cardHelper?.close();
    });

    it("says 'Insert your card', reads the card put in and forgets its holder when it comes out", async () => {
      await says("card-status", "Insert your card");
      assert.ok(await page.$eval("#auto-read", (el) => el.checked), "reading on insertion is the page's default");

      cardHelper.put("card17");
      await open.waitFor(() => !document.getElementById("holder").hidden);
      assert.equal(await text("#name"), "Velora Alice Demo");
      assert.match(await text("#verdict"), /^Checked against the National Register \(applet 1\.7: /);
      assert.equal(await text("#card-status"), "Card in Fake Reader");
      assert.equal(seals.length, 1, "one read, by the page on its own");
      await page.screenshot({ path: screenshot.replace(/\.png$/, `-events-${browser}.png`), fullPage: true });

      cardHelper.put("reader");
      await open.waitFor(() => document.getElementById("holder").hidden);
      await says("card-status", "Insert your card");
      assert.equal(await text("#name"), "", "nothing of the holder stays on the page");
      assert.equal(await page.$eval("#photo", (img) => img.getAttribute("src")), null);
    });

    it("with the setting off, a card put in is shown and not read", async () => {
      await page.click("#auto-read");
      const before = seals.length;
      cardHelper.put("card17");
      await says("card-status", "Card in Fake Reader");
      assert.ok(await hidden("#holder"));
      assert.equal(seals.length, before, "no read");
      await page.click("#auto-read");
    });

    it("says when the helper goes away and when it is back", async () => {
      await cardHelper.stop();
      await says("helper-state", "The helper cannot be reached: waiting for it to come back…");
      assert.equal(await text("#card-status"), "");
      await cardHelper.start();
      await says("helper-state", "The helper is back.");
      assert.equal(await text("#card-status"), "Card in Fake Reader");
      assert.match(cardHelper.log(), /card events: C_WaitForSlotEvent/);
      assert.deepEqual(problems, []);
    });
  });
}
