// The server module's decoder of the card's identity and address files held
// against the helper's own: the same files, random and crafted at each trap
// of the decoding rules, decoded by both, give the same JSON (or the same
// error). The helper's side is velora-card-file-json, built with the helper,
// which prints what /enc/read/identity and /enc/read/address answer.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { describe, it } from "node:test";

import { CardFileError, addressRecord, identityRecord, parseSimplifiedTLV, tagTable } from "../velora-card-files.js";

const tool = process.env.VELORA_CARD_FILE_JSON;
const noTool = tool ? false : "needs VELORA_CARD_FILE_JSON, the helper's velora-card-file-json (scripts/web-test and ctest set it)";

function decodedHere({ kind, bytes }) {
  try {
    const tags = tagTable(parseSimplifiedTLV(bytes));
    return kind === "identity" ? identityRecord(tags) : addressRecord(tags);
  } catch (err) {
    if (err instanceof CardFileError) return { error: err.message };
    throw err;
  }
}

// One run of the helper's decoder over every file.
function decodedByTheHelper(files) {
  const input = files.map(({ kind, bytes }) => `${kind} ${Buffer.from(bytes).toString("hex")}\n`).join("");
  const lines = execFileSync(tool, { input, maxBuffer: 1 << 28 }).toString("utf8").split("\n");
  assert.equal(lines.pop(), "");
  assert.equal(lines.length, files.length);
  return lines.map((line) => JSON.parse(line));
}

// The files on which the two decoders differ, the first few in full.
function disagreements(files) {
  const theirs = decodedByTheHelper(files);
  const out = [];
  files.forEach((file, i) => {
    const ours = decodedHere(file);
    try {
      assert.deepStrictEqual(ours, theirs[i]);
    } catch {
      out.push({ name: file.name, hex: Buffer.from(file.bytes).toString("hex"), js: ours, helper: theirs[i] });
    }
  });
  return out;
}

const bytesOf = (v) => (typeof v === "string" ? Buffer.from(v, "utf8") : Buffer.from(v));
const hex = (h) => Buffer.from(h.replaceAll(" ", ""), "hex");

// The length as the card writes it: a 0xFF for each 255, then the rest.
function lengthBytes(n) {
  const out = [];
  for (; n >= 255; n -= 255) out.push(0xff);
  out.push(n);
  return out;
}
// A file of [tag, value] records (a value as text or bytes), then `tail`.
function file(records, tail = []) {
  const parts = records.map(([tag, value]) => {
    const v = bytesOf(value);
    return Buffer.concat([Buffer.from([tag, ...lengthBytes(v.length)]), v]);
  });
  return Buffer.concat([...parts, bytesOf(tail)]);
}

const BOM = hex("efbbbf");
const text = (...pieces) => Buffer.concat(pieces.map(bytesOf));

// Each trap of the decoding rules: the file, and what it tries.
const TRAPS = [
  ["a byte-order mark before a name", "identity", file([[7, text(BOM, "Demo")]])],
  ["a byte-order mark alone", "identity", file([[8, BOM]])],
  ["byte-order marks inside and at the end", "identity", file([[8, text("An", BOM, "na", BOM)]])],
  ["a byte-order mark in every field of an address", "address", file([[0, BOM], [1, text(BOM, "Rue 1")], [2, text("1000", BOM)], [3, text(BOM, BOM)]])],
  ["a byte-order mark before a birth date", "identity", file([[12, text(BOM, "01 JAN 1990")]])],
  ["a byte-order mark as the month", "identity", file([[12, text("01 ", BOM, " 1990")]])],
  ["a lone continuation byte", "identity", file([[7, hex("41 80 42")]])],
  ["an overlong form", "identity", file([[7, hex("c0 af e0 80 80")]])],
  ["a surrogate", "identity", file([[7, hex("ed a0 80 ed bf bf")]])],
  ["above U+10FFFF", "identity", file([[7, hex("f4 90 80 80 f5 80 80 80")]])],
  ["a sequence cut short by the field's end", "identity", file([[7, hex("44 c3")], [8, hex("e2 82")], [9, hex("f0 9f 98")]])],
  ["a sequence cut short by the next byte", "identity", file([[7, hex("e2 41 82 ac")]])],
  ["bytes never in UTF-8", "identity", file([[7, hex("fe ff c1 bf")]])],
  ["Latin-1 in a month", "identity", file([[12, hex("30 35 20 4d c4 52 20 32 30 32 30")]])],
  ["control characters and what JSON escapes", "identity", file([[7, hex("00 01 1f 7f 22 5c 3c 3e 26 e2 80 a8 e2 80 a9")]])],
  ["a tag twice: the last wins", "identity", file([[7, "First"], [8, "X"], [7, "Last"]])],
  ["a tag twice, the last empty", "identity", file([[7, "Name"], [7, ""]])],
  ["member of family with no value", "identity", file([[20, ""]])],
  ["member of family twice", "identity", file([[20, "1"], [20, ""]])],
  ["hex fields: chip number, photo hash, basic key hash", "identity", file([[2, hex("00 ff 10")], [17, hex("de ad")], [26, ""]])],
  ["tags beyond the record's", "identity", file([[0x20, "x"], [0x7f, "y"], [0xff, "z"], [1, "B"]])],
  ["address tags beyond its four", "address", file([[4, "x"], [1, "Rue 1"], [0x11, "y"]])],
  ["zero padding", "identity", file([[7, "Demo"]], [0, 0, 0, 0])],
  ["one byte of padding", "identity", file([[7, "Demo"]], [0])],
  ["a zero tag with data after it", "identity", file([[0, "1"], [1, "A"]])],
  ["zeros, then data", "identity", file([[7, "Demo"]], [0, 0, 7, 1, 0x42])],
  ["a file of zeros", "identity", hex("00 00 00")],
  ["an empty file", "identity", hex("")],
  ["a record with an empty value", "identity", file([[7, ""], [8, "X"]])],
  ["length 254", "identity", file([[7, "a".repeat(254)]])],
  ["length 255 (ff 00)", "identity", file([[7, "b".repeat(255)]])],
  ["length 256 (ff 01)", "identity", file([[7, "c".repeat(256)]])],
  ["length 509 (ff fe)", "identity", file([[7, "d".repeat(509)]])],
  ["length 510 (ff ff 00)", "identity", file([[7, "e".repeat(510)]])],
  ["a long text cut in a sequence by its length", "identity", file([[7, Buffer.concat([Buffer.from("f".repeat(254)), hex("c3")])], [8, hex("a9")]])],
  ["a length that never ends", "identity", hex("07 ff ff")],
  ["a tag at the end with no length", "identity", file([[7, "Demo"]], [8])],
  ["a length past the end", "identity", hex("07 05 41 42")],
  ["a length of 255 past the end", "address", hex(`01 ff 00 ${"41".repeat(254)}`)],
  ...[
    "01.01.2000", "1 JAN 2006", "01 FEV 1990", "01 FEB 1990", "03 MARS 1990", "03 MAAR 1990", "03 M\u00c4R 1990",
    "05 m\u00e4r 2020", "05 m\u00c4r 2020", "01 AVR 1990", "01 APR 1990", "01 MAI 1990", "01 MEI 1990", "01 JUIN 1990",
    "01 JU\u0131N 1990", "01 JUN 1990", "01 JUIL 1990", "01 JUL 1990", "01 AOUT 1990", "01 AUG 1990", "01 SEPT 1990",
    "01 \u017fEPT 1990", "01 SEP 1990", "01 OCT 1990", "01 OKT 1990", "01 NOV 1990", "01 DEC 1990", "01 DEZ 1990",
    "01 dec 1990", "31 FEB 2000", "  01 JAN 2006 ", "14.05.1987.", ".14.05.1987", "14..05..1987", "14\u00a0MEI\u30001987",
    "14\u2028MEI\u20291987", "14\u0085MEI 1987", "14\tMEI\n1987", "1 JAN 2006\u00a0", "  01 XYZ 2006 ", "2006-01-01",
    "01 JAN 06", "00 JAN 2006", "32 JAN 2006", "01 13 2006", "01 00 2006", "001 01 2006", "01 001 2006",
    "99999999999999999999 01 2006", "01 JANV 2006", "01 JAN 2006 X", "01 JAN", "   ", "", "01 JAN 20O6", "\u0661 JAN 2006",
    "01\u200bJAN 2006", "01\u180eJAN 2006",
  ].map((date) => [`birth date ${JSON.stringify(date)}`, "identity", file([[12, date]])]),
].map(([name, kind, bytes]) => ({ name, kind, bytes }));

// xorshift32: the same corpus on every run.
function randomSource(seed) {
  let x = seed >>> 0;
  const next = () => {
    x ^= x << 13;
    x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    return x;
  };
  const below = (n) => next() % n;
  return { below, pick: (list) => list[below(list.length)], chance: (p) => next() / 0x100000000 < p };
}

// What values are made of: the texts and bytes the traps above are made of.
const PIECES = [
  "Demo", "Anna", "0", "01", "1", "12", "13", "31", "32", "00", "1990", "2000", "199", " ", ".", "-", "\t", "\n",
  "JAN", "jan", "FEV", "M\u00c4R", "m\u00e4r", "MAAR", "JUIN", "JU\u0131N", "\u017fEPT", "DEZ", "JANV",
  "\u00e9", "\u00a0", "\u3000", "\u2028", "\u0085", "\u200b", "\u{1f600}", "<&>", "\"\\",
  BOM, hex("80"), hex("bf"), hex("c0 af"), hex("c1 81"), hex("c3"), hex("e2 82"), hex("e0 80 80"), hex("ed a0 80"),
  hex("f0 9f 98"), hex("f4 90 80 80"), hex("f5"), hex("fe"), hex("ff"), hex("c4"), hex("00"), hex("01"), hex("7f"),
];
const MONTHS = [
  "01", "1", "12", "13", "00", "JAN", "jan", "FEV", "FEB", "MARS", "MAAR", "M\u00c4R", "m\u00e4r", hex("4d c4 52"),
  "AVR", "MEI", "JUIN", "JU\u0131N", "JUIL", "AOUT", "\u017fEPT", "OKT", "DEZ", "JANV", BOM, "",
];
// Tags the records use most: the birth date's, the flag, the hex ones, names.
const TAGS = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 12, 12, 12, 13, 17, 20, 20, 26, 31, 0x20, 0xff];
const EDGES = [0, 1, 254, 255, 256, 509, 510];

function randomValue(r) {
  if (r.chance(0.15)) {
    const sep = () => r.pick([" ", ".", "  ", "\u00a0", "\u3000", "\t", ". ", ""]);
    return text(r.pick(["", " ", "\u00a0"]), r.pick(["01", "1", "31", "32", "00"]), sep(), r.pick(MONTHS), sep(),
                r.pick(["1990", "2000", "199", "20000"]), r.pick(["", " ", ".", BOM]));
  }
  const pieces = [];
  for (let n = r.below(7); n > 0; n--) pieces.push(bytesOf(r.pick(PIECES)));
  let value = Buffer.concat(pieces);
  if (r.chance(0.05)) {
    // A length at an edge, possibly cutting a sequence.
    const want = r.pick(EDGES);
    value = Buffer.concat([value, Buffer.alloc(want, 0x41)]).subarray(0, want);
  }
  return value;
}

function randomFile(r, kind) {
  const records = [];
  for (let n = 1 + r.below(12); n > 0; n--) {
    records.push([kind === "address" ? r.below(6) : r.pick(TAGS), randomValue(r)]);
  }
  let bytes = file(records, r.chance(0.5) ? Buffer.alloc(r.below(20)) : []);
  if (r.chance(0.08) && bytes.length > 1) bytes = bytes.subarray(0, r.below(bytes.length));
  return bytes;
}

describe("the card files' two decoders agree", { skip: noTool }, () => {
  it("on each trap of the decoding rules", () => {
    assert.deepEqual(disagreements(TRAPS), []);
  });

  it("on 20,000 random identity files and 5,000 address files", () => {
    const r = randomSource(20270104);
    const files = [];
    for (let i = 0; i < 20000; i++) files.push({ name: `identity #${i}`, kind: "identity", bytes: randomFile(r, "identity") });
    for (let i = 0; i < 5000; i++) files.push({ name: `address #${i}`, kind: "address", bytes: randomFile(r, "address") });
    // The corpus reaches the traps: byte-order marks, errors, each kind of birth date.
    const decoded = files.map(decodedHere);
    assert.ok(decoded.filter((d) => JSON.stringify(d).includes("\ufeff")).length > 1000);
    assert.ok(decoded.filter((d) => d.error).length > 500);
    assert.ok(decoded.filter((d) => /^\d{4}-\d\d-\d\d$/.test(d.birth_date ?? "")).length > 100);
    const found = disagreements(files);
    assert.deepEqual(found.slice(0, 5), [], `${found.length} of ${files.length} files decode differently`);
  });
});
