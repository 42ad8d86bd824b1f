// The browsers a page test runs in, each as it is driven here: Debian's
// Chromium through playwright-core, Debian's Firefox ESR (the stock browser)
// over WebDriver BiDi through puppeteer-core. VELORA_BROWSERS names them
// ("chromium,firefox" by default; Firefox only where VELORA_FIREFOX, or
// /usr/bin/firefox-esr, is there). A test written against what both pages
// share (goto, $eval, click, screenshot, on("request"|"pageerror")) and the
// waitFor below runs in each:
//
//   for (const name of browserNames()) describe(`... in ${name}`, () => {
//     const b = await launchBrowser(name);
//     await b.page.goto(url);
//     await b.waitFor(() => document.title !== "");
//     await b.close();
//   });
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { chromium } from "playwright-core";
import puppeteer from "puppeteer-core";

const chromiumPath = process.env.VELORA_CHROMIUM || "/usr/bin/chromium";
const firefoxPath = process.env.VELORA_FIREFOX || "/usr/bin/firefox-esr";
const WAIT = 30_000;

export function browserNames() {
  const asked = process.env.VELORA_BROWSERS;
  if (asked) return asked.split(",").map((n) => n.trim()).filter(Boolean);
  return existsSync(firefoxPath) ? ["chromium", "firefox"] : ["chromium"];
}

const LAUNCHERS = {
  async chromium() {
    // A fresh profile each run; the flags keep Chromium from reaching out to
    // the network, which is closed here and would only slow it down.
    const profile = mkdtempSync(join(tmpdir(), "velora-chromium-"));
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: chromiumPath,
      headless: true,
      chromiumSandbox: false,
      viewport: { width: 1000, height: 900 },
      args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync"],
    });
    const page = context.pages()[0] ?? (await context.newPage());
    return {
      page,
      waitFor: (fn) => page.waitForFunction(fn, null, { timeout: WAIT }),
      async close() {
        await context.close();
        rmSync(profile, { recursive: true, force: true });
      },
    };
  },
  async firefox() {
    const browser = await puppeteer.launch({ browser: "firefox", executablePath: firefoxPath, headless: true });
    const page = await browser.newPage();
    await page.setViewport({ width: 1000, height: 900 });
    return {
      page,
      waitFor: (fn) => page.waitForFunction(fn, { timeout: WAIT }),
      close: () => browser.close(),
    };
  },
};

// `name` started with a page: { page, waitFor(fn), close() }.
export function launchBrowser(name) {
  const launch = LAUNCHERS[name];
  if (!launch) throw new Error(`no way to drive the browser ${name} (VELORA_BROWSERS)`);
  return launch();
}
