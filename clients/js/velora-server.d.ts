// Types of the Velora Helper's server-side sealing (velora-server.js).

import type { Envelope, SignFields } from "./velora-client.js";

export { VeloraProtocolError } from "./velora-client.js";
export type { CardPath, Envelope, ReadPath, SignFields } from "./velora-client.js";

export interface SealOptions {
  /** The clock "iat" is taken from, in milliseconds since the epoch; default Date.now. */
  now?: () => number;
}

/**
 * The op a request for `path` is sealed with: the read route's own op, or on
 * "/enc/sign" `fields.key`. Throws TypeError for an unknown path or sign key.
 */
export declare function routeOp(path: string, fields?: Partial<SignFields> | Record<string, unknown>): string;

/**
 * Seals a request for `path` under the shared key: op from the path, iat now.
 * Rejects with TypeError for an unknown path, a bad sign key, a field the
 * route does not take, or a key that is not 32 bytes of base64.
 */
export declare function sealRequest(
  keyB64: string,
  path: string,
  fields?: SignFields | Record<string, unknown>,
  options?: SealOptions,
): Promise<Envelope>;

/**
 * Opens the helper's reply for `path` and `op`. Rejects with
 * VeloraProtocolError when it does not open or holds no JSON object, with
 * TypeError for an unknown path, an op not the path's, or a bad key.
 */
export declare function openReply(keyB64: string, path: string, op: string, envelope: unknown): Promise<Record<string, unknown>>;
