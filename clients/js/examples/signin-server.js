// The server side of a sign-in with the card, whole: a site that seals for
// its page and checks the card's Web eID token for its own origin.
//
//   VELORA_HELPER_AES_KEY_B64=... SITE_ORIGIN=https://shop.example CITIZEN_CA=citizen-ca.pem \
//     node examples/signin-server.js [--port N]
//
//   POST /signin/start                  -> { envelope }   the page hands it to the helper
//   POST /signin/finish {envelope, request} -> { national_number, surname, ... } or 401
//
// The origin and the CAs come from the site's configuration, never from the
// request: the helper names the page that asked in its reply, openReply
// refuses a reply another page obtained, and verifyAuthToken checks the
// card signed this server's challenge for this origin.
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { fileURLToPath } from "node:url";

import { VeloraProtocolError, VeloraVerificationError, createChallenge, openReply, sealRequest, verifyAuthToken } from "../velora-server.js";

const PATH = "/enc/authenticate";
const CHALLENGE_MS = 5 * 60_000;

/** Starts the site; resolves to { port, close }. */
export async function startSignInServer({ keyB64, origin, trustedCAs, port = 0, now = Date.now }) {
  // One challenge per sealed request, taken once; a real site keys it by the
  // session and keeps it in a shared store.
  const challenges = new Map();
  const routes = {
    "/signin/start": async () => {
      const challenge = createChallenge();
      const envelope = await sealRequest(keyB64, PATH, { challenge });
      challenges.set(envelope.nonce_b64, { challenge, until: now() + CHALLENGE_MS });
      return envelope;
    },
    "/signin/finish": async ({ envelope, request }) => {
      const entry = challenges.get(request?.nonce_b64);
      challenges.delete(request?.nonce_b64);
      if (!entry || entry.until < now()) return [401, { error: "no challenge for this request" }];
      try {
        const token = await openReply(keyB64, PATH, "authenticate", envelope, request, { origin });
        const { certificate_pem: _pem, ...holder } = await verifyAuthToken(token, { challenge: entry.challenge, origin, trustedCAs });
        return holder;
      } catch (err) {
        if (err instanceof VeloraProtocolError || err instanceof VeloraVerificationError) return [401, { error: err.message }];
        throw err;
      }
    },
  };
  const server = createServer(async (req, res) => {
    const route = req.method === "POST" ? routes[req.url] : undefined;
    const reply = (status, body) => {
      res.writeHead(status, { "Content-Type": "application/json" });
      res.end(JSON.stringify(body));
    };
    if (!route) return reply(404, { error: "not found" });
    try {
      const chunks = [];
      for await (const chunk of req) chunks.push(chunk);
      const answer = await route(chunks.length ? JSON.parse(Buffer.concat(chunks).toString("utf8")) : {});
      return Array.isArray(answer) ? reply(...answer) : reply(200, answer);
    } catch (err) {
      return reply(400, { error: err.message });
    }
  });
  await new Promise((resolve) => server.listen(port, "127.0.0.1", resolve));
  return { port: server.address().port, close: () => new Promise((resolve) => server.close(resolve)) };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const i = process.argv.indexOf("--port");
  const { port } = await startSignInServer({
    keyB64: process.env.VELORA_HELPER_AES_KEY_B64,
    origin: process.env.SITE_ORIGIN,
    trustedCAs: [readFileSync(process.env.CITIZEN_CA)],
    port: i > 0 ? Number(process.argv[i + 1]) : 8090,
  });
  console.log(`sign-in server on http://127.0.0.1:${port}`);
}
