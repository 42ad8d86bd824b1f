// The smallest site that reads the card: this server serves the page and
// seals for it, so the key shared with the helper never reaches the browser.
//
//   cd clients/js && npm ci && cd ../..
//   VELORA_HELPER_AES_KEY_B64=... node docs/quickstart/server.mjs   # then open http://localhost:8000/
//
// PORT (default 8000) is this server's port, VELORA_HELPER_URL (default
// http://127.0.0.1:17654) the helper's address the page calls, SITE_ORIGIN
// (default http://localhost:PORT) the site's own origin: a reply opens only
// if the helper answered a page of it. A real site seals only for its
// signed-in users, and only the routes it uses.
import { readFile } from "node:fs/promises";
import { createServer } from "node:http";

import { openReply, sealRequest } from "../../clients/js/velora-server.js";

const key = process.env.VELORA_HELPER_AES_KEY_B64;
const port = Number(process.env.PORT || 8000);
const helperUrl = process.env.VELORA_HELPER_URL || "http://127.0.0.1:17654";
const origin = process.env.SITE_ORIGIN || `http://localhost:${port}`;
const ROUTE = "/enc/read/person"; // the one route this page uses

const files = {
  "/": ["index.html", "text/html"],
  "/velora-client.js": ["../../clients/js/velora-client.js", "text/javascript"],
  "/velora-protocol.js": ["../../clients/js/velora-protocol.js", "text/javascript"],
};

const api = {
  // {path, fields} -> the envelope for the helper
  "/api/velora/seal": ({ path, fields }) => sealRequest(key, path, fields),
  // {path, op, envelope, request} -> the helper's reply to that request
  "/api/velora/open": ({ path, op, envelope, request }) => openReply(key, path, op, envelope, request, { origin }),
};

createServer(async (req, res) => {
  const reply = (status, type, body) => res.writeHead(status, { "Content-Type": type }).end(body);
  try {
    if (req.method === "POST" && api[req.url]) {
      let body = "";
      for await (const chunk of req) body += chunk;
      const request = JSON.parse(body);
      if (request.path !== ROUTE) return reply(403, "application/json", JSON.stringify({ error: "not a route this site seals" }));
      return reply(200, "application/json", JSON.stringify(await api[req.url](request)));
    }
    if (req.url === "/config.json") return reply(200, "application/json", JSON.stringify({ helperUrl }));
    const file = files[req.url];
    if (!file) return reply(404, "text/plain", "not found\n");
    reply(200, file[1], await readFile(new URL(file[0], import.meta.url)));
  } catch (err) {
    reply(400, "application/json", JSON.stringify({ error: err.message }));
  }
}).listen(port, "127.0.0.1", () => console.log(`quick start: http://localhost:${port}/ (the helper at ${helperUrl})`));
