// A tiny static server for the demo page: /demo/ and the client module it
// imports, nothing else, on the loopback address.
//
//   node demo/serve.js [--port N]
//
// With VELORA_HELPER_URL and VELORA_HELPER_AES_KEY_B64 set, the page finds
// them in /demo/config.json and needs nothing typed in. That hands the key to
// the page, which suits a demo on one's own machine only.
import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = dirname(dirname(fileURLToPath(import.meta.url)));

const FILES = {
  "/velora-client.js": ["velora-client.js", "text/javascript; charset=utf-8"],
  "/demo/": ["demo/index.html", "text/html; charset=utf-8"],
  "/demo/index.html": ["demo/index.html", "text/html; charset=utf-8"],
  "/demo/demo.js": ["demo/demo.js", "text/javascript; charset=utf-8"],
  "/demo/demo.css": ["demo/demo.css", "text/css; charset=utf-8"],
};

/**
 * Starts the server; resolves to { url, close } once it listens.
 * `config` ({ baseUrl, keyB64 }) is served as /demo/config.json when given.
 */
export async function startDemoServer({ port = 0, host = "127.0.0.1", config } = {}) {
  const server = createServer(async (req, res) => {
    const path = new URL(req.url, "http://demo").pathname;
    const send = (status, type, body) => {
      res.writeHead(status, { "Content-Type": type, "Cache-Control": "no-store" });
      res.end(body);
    };
    if (req.method !== "GET" && req.method !== "HEAD") return send(405, "text/plain", "method not allowed\n");
    if (path === "/") {
      res.writeHead(302, { Location: "/demo/" });
      return res.end();
    }
    if (path === "/demo/config.json") {
      return config ? send(200, "application/json", JSON.stringify(config)) : send(404, "text/plain", "no config\n");
    }
    const file = FILES[path];
    if (!file) return send(404, "text/plain", "not found\n");
    try {
      send(200, file[1], await readFile(join(root, file[0])));
    } catch (err) {
      send(500, "text/plain", `${err.message}\n`);
    }
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, host, resolve);
  });
  return {
    port: server.address().port,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const i = process.argv.indexOf("--port");
  const port = i > 0 ? Number(process.argv[i + 1]) : 8080;
  const config = process.env.VELORA_HELPER_AES_KEY_B64
    ? { baseUrl: process.env.VELORA_HELPER_URL || "http://127.0.0.1:17654", keyB64: process.env.VELORA_HELPER_AES_KEY_B64 }
    : undefined;
  const { port: bound } = await startDemoServer({ port, config });
  console.log(`demo page: http://localhost:${bound}/demo/ (Ctrl+C stops it)`);
}
