// verifyEvidence on the demo holder's card, per call: what a web
// application's server spends checking one card reading.
//
//   (cd clients/js && npm ci) && node bench/verify_evidence.mjs [CARD_DIR ...] [--root PEM_OR_DER] [--calls N]
//
// A CARD_DIR holds one file per data object label, as the card has them
// (DATA_FILE, SIGN_DATA_FILE, ..., and on applet 1.8 cards BASIC_KEY_FILE and
// card-key.pem for the chip's answer). The default is the demo holder's
// cards of the committed fictional National Register, tests/fixtures/evidence
// v17 and v18 (the demo card of scripts/demo is the 1.7 one); the 1.8 card
// is checked with a chip challenge, the most work there is. A folder made by
// make-card.sh serves as it is, with --root FOLDER/nr-root.pem. The roots are parsed once, as a server keeps them. The target is
// a mean under 5 ms per call on the 2-core build machine; the exit status
// says only whether the run itself worked. Wall-clock figures count whatever
// else the machine runs; the CPU time per call beside them does not.
import { createPrivateKey } from "node:crypto";
import { existsSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { p384 } from "../clients/js/node_modules/@noble/curves/nist.js";
import { evidenceFromFolder } from "../clients/js/test/support.js";
import { verifyEvidence } from "../clients/js/velora-server.js";

const repo = join(dirname(fileURLToPath(import.meta.url)), "..");
const fixtures = join(repo, "tests/fixtures/evidence");
const TARGET_MS = 5;

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(name);
  if (i < 0) return fallback;
  const [, value] = args.splice(i, 2);
  return value;
};
const rootFile = option("--root", join(fixtures, "root.pem"));
const calls = Number(option("--calls", "2000"));
const cards = args.length ? args : [join(fixtures, "v17"), join(fixtures, "v18")];
const roots = [readFileSync(rootFile)];

// The evidence reply for the card, with the chip's answer to one challenge
// where the card has a chip key.
function evidenceOf(dir) {
  const evidence = evidenceFromFolder(dir);
  let challenge;
  if (existsSync(join(dir, "card-key.pem"))) {
    const bytes = Buffer.alloc(48, 0x5a);
    const d = createPrivateKey(readFileSync(join(dir, "card-key.pem"))).export({ format: "jwk" }).d;
    evidence.challenge_sig_b64 = Buffer.from(p384.sign(bytes, Buffer.from(d, "base64url"), { prehash: false, lowS: false })).toString("base64");
    challenge = bytes.toString("base64");
  }
  return { evidence, challenge };
}

for (const dir of cards) {
  const { evidence, challenge } = evidenceOf(dir);
  const options = { roots, challenge };
  const first = await verifyEvidence(evidence, options); // fails loudly on a card that does not verify
  for (let i = 0; i < Math.min(200, calls); i++) await verifyEvidence(evidence, options);
  const times = new Float64Array(calls);
  const cpu0 = process.cpuUsage();
  for (let i = 0; i < calls; i++) {
    const t0 = performance.now();
    await verifyEvidence(evidence, options);
    times[i] = performance.now() - t0;
  }
  const cpu = process.cpuUsage(cpu0);
  const cpuMean = (cpu.user + cpu.system) / 1000 / calls;
  times.sort();
  const mean = times.reduce((a, b) => a + b, 0) / calls;
  const p50 = times[Math.floor(calls * 0.5)];
  const p99 = times[Math.min(calls - 1, Math.floor(calls * 0.99))];
  const name = dir.startsWith(repo) ? dir.slice(repo.length + 1) : dir;
  console.log(
    `verifyEvidence ${name} (applet ${first.applet}, chip ${first.chip}): ${calls} calls, ` +
      `mean ${mean.toFixed(3)} ms, p50 ${p50.toFixed(3)} ms, p99 ${p99.toFixed(3)} ms, CPU ${cpuMean.toFixed(3)} ms ` +
      `(target: mean under ${TARGET_MS} ms${mean < TARGET_MS ? "" : ", MISSED"})`,
  );
}
