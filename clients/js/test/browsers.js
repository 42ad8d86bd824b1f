// The browsers a page test runs in, and how each starts: VELORA_BROWSERS
// names them ("chromium", the default; "chromium,firefox"), each from its
// executable (VELORA_CHROMIUM, VELORA_FIREFOX), with a fresh profile and
// nothing that reaches out to the network.
//
//   for (const name of browserNames()) describe(`... in ${name}`, () => { ... launchBrowser(name, { locale }) ... });
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { chromium, firefox } from "playwright-core";

export function browserNames() {
  return (process.env.VELORA_BROWSERS || "chromium").split(",").map((n) => n.trim()).filter(Boolean);
}

const LAUNCHERS = {
  chromium: (profile, options) =>
    chromium.launchPersistentContext(profile, {
      executablePath: process.env.VELORA_CHROMIUM || "/usr/bin/chromium",
      headless: true,
      chromiumSandbox: false,
      args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync"],
      ...options,
    }),
  firefox: (profile, options) =>
    firefox.launchPersistentContext(profile, {
      executablePath: process.env.VELORA_FIREFOX || "/usr/bin/firefox-esr",
      headless: true,
      ...options,
    }),
};

// A persistent context of `name` on a profile of its own; close() removes the profile too.
export async function launchBrowser(name, options = {}) {
  const launch = LAUNCHERS[name];
  if (!launch) throw new Error(`no launcher for the browser ${name} (VELORA_BROWSERS)`);
  const profile = mkdtempSync(join(tmpdir(), `velora-${name}-`));
  const context = await launch(profile, { viewport: { width: 1000, height: 900 }, ...options });
  return {
    context,
    page: context.pages()[0] ?? (await context.newPage()),
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
