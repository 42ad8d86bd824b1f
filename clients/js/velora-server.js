// Velora Helper sealing for a web application's server (Node 20+): the key
// shared with the helper stays on the server, and the page only carries
// sealed envelopes between it and the helper (VeloraClient's relay mode).
//
//   // POST /api/velora/seal {path, fields}
//   res.json(await sealRequest(process.env.VELORA_HELPER_AES_KEY_B64, path, fields));
//   // POST /api/velora/open {path, op, envelope}
//   res.json(await openReply(process.env.VELORA_HELPER_AES_KEY_B64, path, op, envelope));
//
// Whoever may call these endpoints may read the visitor's card and have it
// sign: decide in them whom you seal for and what (routeOp names the op a
// request would be sealed with).
import {
  VeloraProtocolError,
  checkRouteOp,
  importKey,
  keyBytes,
  openReplyEnvelope,
  requestPayload,
  routeOp,
  sealRequestPayload,
} from "./velora-protocol.js";

export { VeloraProtocolError, routeOp };

/**
 * Seals a request for a card route, as the helper opens it: `op` from the
 * path (on /enc/sign from `fields.key`), `iat` now in whole seconds, the
 * additional data "req:<path>:<op>" and a fresh 12-byte nonce.
 *
 * `fields` holds what the route's payload carries besides op and iat: nothing
 * for the read routes; `key` and the helper's sign fields (`tbs_b64`,
 * `digest_alg`, `mechanism`, `prehashed`, `request_id`) for /enc/sign.
 * An unknown path, a sign key other than "auth" or "sign", another field or
 * a key that is not 32 bytes of base64 rejects with TypeError.
 *
 * @param {string} keyB64 the key shared with the helper, standard base64
 * @param {string} path e.g. "/enc/read/person"
 * @param {object} [fields]
 * @param {{ now?: () => number }} [options] the clock, in ms since the epoch
 * @returns {Promise<{ nonce_b64: string, ciphertext_b64: string }>}
 */
export async function sealRequest(keyB64, path, fields, { now = Date.now } = {}) {
  const { op, payload } = requestPayload(path, fields, now());
  return sealRequestPayload(await importKey(keyBytes(keyB64)), path, op, payload);
}

/**
 * Opens the helper's reply to a request sealed for `path` and `op` (the
 * additional data "resp:<path>:<op>") and returns the parsed reply object.
 * An envelope that does not open, or does not hold a JSON object, rejects with
 * VeloraProtocolError; an unknown path, an op that is not the path's, or a bad
 * key with TypeError.
 *
 * @param {string} keyB64
 * @param {string} path
 * @param {string} op "read:identity", ..., or "auth"/"sign" on /enc/sign
 * @param {unknown} envelope `{ nonce_b64, ciphertext_b64 }` as the helper sent it
 * @returns {Promise<object>}
 */
export async function openReply(keyB64, path, op, envelope) {
  checkRouteOp(path, op);
  return openReplyEnvelope(await importKey(keyBytes(keyB64)), path, op, envelope);
}
