// The card's identity and address files decoded exactly as the helper decodes
// them for /enc/read/identity and /enc/read/address: the same keys present
// and absent, the same values, the same birth-date normalisation. A server
// that checked the files' signatures decodes them here rather than trusting
// the helper's own decoding.
//
//   const records = parseSimplifiedTLV(identityFile);   // throws CardFileError
//   const identity = identityRecord(tagTable(records));  // { surname: "Demo", ... }

/** A file that does not hold the card's TLV records; `message` as the helper says it. */
export class CardFileError extends Error {
  constructor(message) {
    super(message);
    this.name = "CardFileError";
  }
}

/**
 * The records of a file in the card's simplified TLV form, in file order: one
 * tag byte, a length (each 0xFF byte adds 255, closed by one byte that is not
 * 0xFF), the value. A run of zero bytes reaching the end is padding.
 *
 * @param {Uint8Array} data
 * @returns {{ tag: number, value: Uint8Array }[]}
 */
export function parseSimplifiedTLV(data) {
  const out = [];
  let i = 0;
  while (i < data.length) {
    const tag = data[i];
    if (tag === 0 && isZeroFrom(data, i)) break;
    if (data.length - i < 2) throw new CardFileError("truncated TLV");
    let length = 0;
    let j = i + 1;
    for (;;) {
      if (j === data.length) throw new CardFileError("invalid length encoding");
      const b = data[j++];
      length += b;
      if (b !== 0xff) break;
    }
    if (length > data.length - j) throw new CardFileError("length exceeds data");
    out.push({ tag, value: data.subarray(j, j + length) });
    i = j + length;
  }
  return out;
}

/** The file's data without its trailing zero bytes (the card pads its files with them). */
export function withoutTrailingZeros(data) {
  let end = data.length;
  while (end > 0 && data[end - 1] === 0) end--;
  return data.subarray(0, end);
}

/** Tag to value; the last record with a tag wins. */
export function tagTable(records) {
  const table = new Map();
  for (const { tag, value } of records) table.set(tag, value);
  return table;
}

// The identity record's members in their JSON order: tag, key, and how the
// value is taken (text unless said).
const IDENTITY_FIELDS = [
  [0x00, "file_structure_version"],
  [0x01, "card_number"],
  [0x02, "chip_number_hex", "hex"],
  [0x03, "validity_begin_date"],
  [0x04, "validity_end_date"],
  [0x05, "issuing_municipality"],
  [0x06, "national_number"],
  [0x07, "surname"],
  [0x08, "given_names"],
  [0x09, "third_given_initial"],
  [0x0a, "nationality"],
  [0x0b, "birth_location"],
  [0x0c, "birth_date", "birth date"],
  [0x0d, "gender"],
  [0x0e, "nobility"],
  [0x0f, "document_type"],
  [0x10, "special_status"],
  // The name says SHA-384 whatever hash the card holds (SHA-1 on 1.7 cards):
  // the helper's key, kept so that both decodings agree.
  [0x11, "photo_hash_sha384_hex", "hex"],
  [0x12, "duplicata"],
  [0x13, "special_organization"],
  [0x14, "member_of_family", "flag"],
  [0x15, "date_and_country_of_protection"],
  [0x16, "work_permit_mention"],
  [0x17, "employer_vat_1"],
  [0x18, "employer_vat_2"],
  [0x19, "regional_file_number"],
  [0x1a, "basic_key_hash_sha384_hex", "hex"],
  [0x1b, "brexit_mention_1"],
  [0x1c, "brexit_mention_2"],
  [0x1d, "mention_1d"],
  [0x1e, "mention_1e"],
  [0x1f, "eu_registration_date"],
];

const ADDRESS_FIELDS = [
  [0x00, "file_structure_version"],
  [0x01, "street_and_number"],
  [0x02, "zip"],
  [0x03, "municipality"],
];

/** The identity record as the helper writes it: empty texts and a false flag left out. */
export function identityRecord(tags) {
  return record(tags, IDENTITY_FIELDS);
}

/** The address record as the helper writes it. */
export function addressRecord(tags) {
  return record(tags, ADDRESS_FIELDS);
}

function record(tags, fields) {
  const out = {};
  for (const [tag, key, kind] of fields) {
    const value = tags.get(tag);
    if (kind === "flag") {
      if (value !== undefined) out[key] = true;
      continue;
    }
    if (value === undefined || value.length === 0) continue;
    if (kind === "hex") out[key] = hex(value);
    else if (kind === "birth date") out[key] = normalizeBirthDate(cardText(value));
    else out[key] = cardText(value);
  }
  return out;
}

export function hex(bytes) {
  return Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength).toString("hex");
}

// A byte-order mark is a character like any other in a card's text: the
// helper keeps every U+FEFF, where a TextDecoder would drop a leading one
// on each call.
const UTF8 = new TextDecoder("utf-8", { ignoreBOM: true });

/**
 * The bytes as text the way the helper's JSON writer gives them: valid UTF-8
 * sequences as they are (a U+FEFF included), and each byte that starts none
 * as U+FFFD. (A TextDecoder replaces some invalid runs with one U+FFFD, not
 * one per byte.)
 */
export function cardText(bytes) {
  let out = "";
  let run = 0; // start of the current run of ASCII
  for (let i = 0; i < bytes.length; ) {
    const b = bytes[i];
    if (b < 0x80) {
      i++;
      continue;
    }
    out += latin1(bytes, run, i);
    const n = validSequenceLength(bytes, i);
    if (n === 0) {
      out += "\ufffd";
      i++;
    } else {
      out += UTF8.decode(bytes.subarray(i, i + n));
      i += n;
    }
    run = i;
  }
  return out + latin1(bytes, run, bytes.length);
}

function latin1(bytes, start, end) {
  return start < end ? Buffer.from(bytes.buffer, bytes.byteOffset + start, end - start).toString("latin1") : "";
}

// The length of the well-formed UTF-8 sequence at bytes[i] (Unicode table
// 3-7: no overlong forms, no surrogates, nothing above U+10FFFF), or 0.
function validSequenceLength(bytes, i) {
  const b0 = bytes[i];
  let n;
  let lo = 0x80;
  let hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) n = 2;
  else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3;
    if (b0 === 0xe0) lo = 0xa0;
    if (b0 === 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4;
    if (b0 === 0xf0) lo = 0x90;
    if (b0 === 0xf4) hi = 0x8f;
  } else return 0;
  if (bytes.length - i < n) return 0;
  if (bytes[i + 1] < lo || bytes[i + 1] > hi) return 0;
  for (let k = 2; k < n; k++) {
    if (bytes[i + k] < 0x80 || bytes[i + k] > 0xbf) return 0;
  }
  return n;
}

const BIRTH_MONTHS = new Map([
  ["JAN", 1], ["FEV", 2], ["FEB", 2], ["MARS", 3], ["MAAR", 3], ["M\u00c4R", 3],
  ["AVR", 4], ["APR", 4], ["MAI", 5], ["MEI", 5], ["JUIN", 6], ["JUN", 6],
  ["JUIL", 7], ["JUL", 7], ["AOUT", 8], ["AUG", 8], ["SEPT", 9], ["SEP", 9],
  ["OCT", 10], ["OKT", 10], ["NOV", 11], ["DEC", 12], ["DEZ", 12],
]);

// Unicode white space as the helper counts it: the ASCII spaces, U+0085,
// U+00A0 and the Zs category, with U+2028 and U+2029.
const SPACE = "[\\t\\n\\v\\f\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]";
const TRIM = new RegExp(`^${SPACE}+|${SPACE}+$`, "g");
const FIELDS = new RegExp(`${SPACE}+`);

/**
 * "DD MMM YYYY", "DD.MM.YYYY" and the like as "YYYY-MM-DD"; anything not
 * recognised comes back unchanged, untrimmed. No calendar check: only day
 * 1 to 31 and month 1 to 12.
 */
export function normalizeBirthDate(raw) {
  const trimmed = raw.replace(TRIM, "");
  if (trimmed === "") return raw;
  // Dots at either end leave empty pieces, which are no fields.
  const parts = trimmed.replaceAll(".", " ").split(FIELDS).filter((p) => p !== "");
  if (parts.length !== 3) return raw;
  const [day, monthToken, year] = parts;
  if (!isAllDigits(day) || !isAllDigits(year) || year.length !== 4) return raw;
  const d = smallDecimal(day);
  if (d < 1 || d > 31) return raw;
  const month = isAllDigits(monthToken) ? smallDecimal(monthToken) : (BIRTH_MONTHS.get(upperMonthToken(monthToken)) ?? 0);
  if (month < 1 || month > 12) return raw;
  return `${year}-${String(month).padStart(2, "0")}-${String(d).padStart(2, "0")}`;
}

function isAllDigits(s) {
  return /^[0-9]+$/.test(s);
}

// Saturates well above any day or month, as a value too large counts as out of range.
function smallDecimal(digits) {
  let v = 0;
  for (const c of digits) {
    v = v * 10 + (c.charCodeAt(0) - 48);
    if (v > 1000) return 1000;
  }
  return v;
}

// The month token in upper case by the Unicode simple case rules, for the
// letters that can reach a table entry; "" when some letter cannot.
function upperMonthToken(token) {
  let out = "";
  for (const c of token) {
    const cp = c.codePointAt(0);
    if (cp < 0x80) out += c >= "a" && c <= "z" ? c.toUpperCase() : c;
    else if (cp === 0xe4 || cp === 0xc4) out += "\u00c4";
    else if (cp === 0x131) out += "I";
    else if (cp === 0x17f) out += "S";
    else return "";
  }
  return out;
}

function isZeroFrom(data, i) {
  for (let k = i; k < data.length; k++) if (data[k] !== 0) return false;
  return true;
}
