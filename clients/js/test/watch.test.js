// watch(): the card followed through /events, or by polling /status where
// the stream cannot be opened, against a scripted stand-in for the helper;
// its errors are the other calls' errors.
import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { VeloraClient, VeloraError, VeloraNetworkError } from "../velora-client.js";
import { NodeEventSource, startFakeHelper } from "./support.js";

// What watch() told, in order; `until(n)` resolves once n things were told.
function recorder() {
  const told = [];
  let waiting = [];
  const tell = (what) => {
    told.push(what);
    waiting = waiting.filter(({ n, resolve }) => (told.length >= n ? (resolve(told.slice()), false) : true));
  };
  const until = (n) =>
    told.length >= n ? Promise.resolve(told.slice()) : new Promise((resolve) => waiting.push({ n, resolve }));
  return {
    told,
    until,
    options: {
      onEvent: (e) => tell(`${e.type} ${e.reader}`),
      onError: (err) => tell(err instanceof VeloraError ? `VeloraError ${err.status}` : err instanceof VeloraNetworkError ? "VeloraNetworkError" : String(err)),
    },
    // Resolves once `what` was told.
    untilTold: async (what) => {
      for (let n = 1; ; n++) if ((await until(n)).includes(what)) return told.slice();
    },
    onStatus: (st) => tell(`status ${st.card_present ? "card" : "none"}${st.card_busy ? " busy" : ""}`),
  };
}

const client = (baseUrl) => new VeloraClient({ baseUrl, relayUrl: "/api" });

const sse = (...events) => events.map(([name, data]) => `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`).join("");
const card = { card_present: true, slot_description: "Reader A", token_label: "BELPIC", version: "0.4.0" };
const none = { card_present: false, version: "0.4.0" };

describe("watch", () => {
  it("follows /events: the status at once, then each change and the status after it", async () => {
    const fake = await startFakeHelper(({ path }) =>
      path === "/events"
        ? {
            status: 200,
            headers: { "Content-Type": "text/event-stream" },
            body:
              "retry: 60000\n\n" +
              sse(["status", none], ["reader-added", { reader: "Reader A" }], ["card-inserted", { reader: "Reader A", token_label: "BELPIC" }], ["status", card]),
          }
        : { status: 500, body: "{}" },
    );
    const r = recorder();
    const sources = [];
    class Recorded extends NodeEventSource {
      constructor(url) {
        super(url);
        sources.push(this);
      }
    }
    const stop = client(fake.baseUrl).watch(r.onStatus, { ...r.options, EventSource: Recorded });
    try {
      // The stand-in ends the stream after its events: the end is told as
      // the helper gone, and the stream is opened again after its retry.
      assert.deepEqual(await r.until(5), ["status none", "reader-added Reader A", "card-inserted Reader A", "status card", "VeloraNetworkError"]);
    } finally {
      stop();
      await fake.close();
    }
    assert.deepEqual(fake.requests.map((q) => q.path), ["/events"], "not polled");
    assert.equal(sources.length, 1);
    assert.equal(sources[0].readyState, 2, "the stop closed the stream for good");
  });

  it("polls /status where the stream is refused, and tells the card's changes between two polls", async () => {
    const replies = [none, none, card, { ...card, card_busy: true }, card, { ...card, slot_description: "Reader B" }, none];
    const fake = await startFakeHelper(({ path }) => {
      if (path === "/events") return { status: 503, body: JSON.stringify({ error: "too many event streams", status: 503 }) };
      return { status: 200, body: JSON.stringify(replies.length > 1 ? replies.shift() : replies[0]) };
    });
    const r = recorder();
    const stop = client(fake.baseUrl).watch(r.onStatus, { ...r.options, EventSource: NodeEventSource, pollMs: 5 });
    try {
      assert.deepEqual(await r.until(12), [
        "status none",
        "card-inserted Reader A",
        "status card",
        "card-busy Reader A",
        "status card busy",
        "card-free Reader A",
        "status card",
        "card-removed Reader A",
        "card-inserted Reader B",
        "status card",
        "card-removed Reader B",
        "status none",
      ]);
    } finally {
      stop();
      await fake.close();
    }
  });

  it("polls without an EventSource, and tells a refusal and an absent helper as the other calls do", async () => {
    let refuse = true;
    const fake = await startFakeHelper(() =>
      refuse ? { status: 403, body: JSON.stringify({ error: "origin not allowed", status: 403 }) } : { status: 200, body: JSON.stringify(none) },
    );
    const r = recorder();
    const velora = client(fake.baseUrl);
    let stop = velora.watch(r.onStatus, { ...r.options, EventSource: undefined, pollMs: 5 });
    try {
      assert.deepEqual(await r.until(1), ["VeloraError 403"]);
      refuse = false;
      assert.deepEqual((await r.untilTold("status none")).filter((t) => t !== "VeloraError 403"), ["status none"]);
    } finally {
      stop();
      await fake.close();
    }
    assert.ok(fake.requests.every((q) => q.path === "/status"));

    // Nothing listens on the port any more.
    const gone = recorder();
    stop = velora.watch(gone.onStatus, { ...gone.options, EventSource: undefined, pollMs: 5 });
    try {
      assert.deepEqual(await gone.until(1), ["VeloraNetworkError"]);
    } finally {
      stop();
    }
    assert.throws(() => velora.watch(null), TypeError);
  });
});
