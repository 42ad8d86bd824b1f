// The demo server's challenges: each is kept for the one request it was
// sealed into, for a few minutes, and taken out when that request's reply is
// opened, whatever the outcome. A challenge answered once is never accepted
// again, and the store never grows past its bound.

/** How long a challenge waits for its answer: the helper's own freshness window. */
export const CHALLENGE_TTL_MS = 300_000;
export const MAX_CHALLENGES = 1000;

export class ChallengeStore {
  #entries = new Map(); // request nonce -> { expires, ...what the answer is checked against }
  #now;
  #ttl;
  #max;

  constructor({ now = Date.now, ttlMs = CHALLENGE_TTL_MS, max = MAX_CHALLENGES } = {}) {
    this.#now = now;
    this.#ttl = ttlMs;
    this.#max = max;
  }

  get size() {
    return this.#entries.size;
  }

  /** Keeps `entry` for the request whose envelope nonce is `nonceB64`. */
  put(nonceB64, entry) {
    this.#dropExpired();
    // Full of live challenges: the oldest gives way (a Map keeps insertion order).
    while (this.#entries.size >= this.#max) this.#entries.delete(this.#entries.keys().next().value);
    this.#entries.set(nonceB64, { ...entry, expires: this.#now() + this.#ttl });
  }

  /** The entry kept for the request, taken out for good; undefined when there is none or it expired. */
  take(nonceB64) {
    const entry = this.#entries.get(nonceB64);
    if (entry === undefined) return undefined;
    this.#entries.delete(nonceB64);
    if (entry.expires < this.#now()) return undefined;
    const { expires: _expires, ...rest } = entry;
    return rest;
  }

  // Entries expire in the order they came, so the first live one ends the sweep.
  #dropExpired() {
    const now = this.#now();
    for (const [nonce, entry] of this.#entries) {
      if (entry.expires >= now) break;
      this.#entries.delete(nonce);
    }
  }
}
