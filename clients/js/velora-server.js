// Velora Helper sealing for a web application's server (Node 20+): the key
// shared with the helper stays on the server, and the page only carries
// sealed envelopes between it and the helper (VeloraClient's relay mode).
//
//   // POST /api/velora/seal {path, fields}
//   res.json(await sealRequest(process.env.VELORA_HELPER_AES_KEY_B64, path, fields));
//   // POST /api/velora/open {path, op, envelope, request}
//   res.json(await openReply(process.env.VELORA_HELPER_AES_KEY_B64, path, op, envelope, request,
//                            { origin: "https://shop.example" }));   // the site's own, from its configuration
//
// What the helper says is sealed under a key that sits on the user's machine,
// so it proves only that the user's machine said it. What the card itself
// signed proves more: verifyEvidence checks the National Register's
// signatures over the card's files, verifyAuthToken the card's sign-in
// (/enc/authenticate) for this site's origin.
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
export { VeloraVerificationError } from "./velora-trust.js";
export { verifyEvidence } from "./velora-evidence.js";
export { authSignFields, createChallenge, verifyAuthentication } from "./velora-authentication.js";
export { verifyAuthToken } from "./velora-authtoken.js";

/**
 * Seals a request for a card route, as the helper opens it: `op` from the
 * path (on /enc/sign from `fields.key`), `iat` now in whole seconds, the
 * additional data "req:<path>:<op>" and a fresh 12-byte nonce.
 *
 * `fields` holds what the route's payload carries besides op and iat: nothing
 * for most read routes; `photo` (boolean) and `challenge_b64` (48 bytes) for
 * /enc/read/evidence; `key` and the helper's sign fields (`tbs_b64`,
 * `digest_alg`, `mechanism`, `prehashed`, `request_id`) for /enc/sign;
 * `challenge` (createChallenge()) for /enc/authenticate.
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
 * additional data "resp:<path>:<op>") and returns the parsed reply object,
 * "request_nonce_b64" included.
 * An envelope that does not open, or does not hold a JSON object, rejects with
 * VeloraProtocolError; an unknown path, an op that is not the path's, or a bad
 * key with TypeError.
 *
 * Given `request`, the envelope that was sent, the reply must echo its nonce
 * in "request_nonce_b64" or it is refused ("reply does not answer this
 * request"): a reply without it too, as the helper always sends it. Pass it:
 * without it an older reply of the same route (an old read, an old
 * signature) opens as well as the one that answers.
 *
 * Given `origin` (the site's own origin, or a list of them, from the site's
 * configuration and never from the request's Host), the reply's
 * "request_origin" must be one of them, or it is refused ("reply was
 * requested by another page"): a page of another site that carried this
 * site's sealed request to the visitor's helper gets nothing this site opens.
 *
 * @param {string} keyB64
 * @param {string} path
 * @param {string} op "read:identity", ..., or "auth"/"sign" on /enc/sign
 * @param {unknown} envelope `{ nonce_b64, ciphertext_b64 }` as the helper sent it
 * @param {{ nonce_b64: string, ciphertext_b64: string }} [request] the request envelope it answers
 * @param {{ origin?: string | string[] }} [options]
 * @returns {Promise<object>}
 */
export async function openReply(keyB64, path, op, envelope, request, { origin } = {}) {
  checkRouteOp(path, op);
  return openReplyEnvelope(await importKey(keyBytes(keyB64)), path, op, envelope, request, { origin });
}
