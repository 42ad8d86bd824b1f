// Compiled, never run: the declarations describe the client the way a
// TypeScript site would use it, and reject what the helper would refuse.
import { VeloraClient, VeloraError, VeloraNetworkError, VeloraRelayError, localNetworkPermission, type Envelope, type SignResponse, type VeloraRelay } from "../velora-client.js";
import {
  VeloraProtocolError,
  VeloraVerificationError,
  authSignFields,
  createChallenge,
  openReply,
  routeOp,
  sealRequest,
  verifyAuthToken,
  verifyAuthentication,
  verifyEvidence,
  type VerifiedEvidence,
} from "../velora-server.js";

async function use(): Promise<void> {
  const velora = new VeloraClient({ keyB64: "k" });
  const person = await velora.readPerson();
  const name: string | undefined = person.identity.given_names;
  const zip: string | undefined = person.address.zip;
  const photo = await velora.readPhoto();
  const url: string = URL.createObjectURL(photo.blob);
  const first: Uint8Array = photo.bytes;
  const { certs } = await velora.readCertificates();
  const der: Uint8Array | undefined = certs[0]?.der;
  const sig: SignResponse = await velora.sign({ key: "auth", data: new Uint8Array(32), digestAlg: "SHA256", prehashed: true });
  const bytes: Uint8Array = sig.signature;
  const format: "pkcs1" | "der" = sig.signature_format;
  const present: boolean = (await velora.status()).card_present;
  const stop: () => void = velora.watch((st) => void (st.card_busy === true && st.slot_description), {
    onEvent: (e) => void (e.type === "card-inserted" && e.token_label),
    onError: (err) => void err.message,
    pollMs: 1000,
  });
  stop();
  // @ts-expect-error no such event
  velora.watch(() => {}, { onEvent: (e) => e.type === "card-swapped" });
  const evidence = await velora.readEvidence({ photo: false, challengeB64: "AAAA" });
  const identityFile: string = evidence.identity_file_b64;
  const chipAnswer: string | undefined = evidence.challenge_sig_b64;
  await velora.readEvidence();
  // @ts-expect-error the helper's own field name is the client's challengeB64
  await velora.readEvidence({ challenge_b64: "AAAA" });
  void [identityFile, chipAnswer];
  try {
    await velora.sign({ key: "sign", data: "text", requestId: "r" });
  } catch (err) {
    if (err instanceof VeloraError) {
      const status: number = err.status;
      // @ts-expect-error reasons are the ones the client names
      const odd: boolean = err.reason === "other";
      void [status, odd, err.reason === "key"];
    }
    if (err instanceof VeloraNetworkError) {
      const reason: "not-running" | "blocked" | "refused" = err.reason;
      const hint: string = err.hint;
      void [reason, hint];
    }
    if (err instanceof VeloraRelayError) {
      const status: number | undefined = err.status;
      void status;
    }
  }
  // @ts-expect-error only the two keys of the card
  await velora.sign({ key: "other", data: "x" });
  // @ts-expect-error digest names are upper case
  await velora.sign({ key: "auth", data: "x", digestAlg: "sha256" });
  // @ts-expect-error data is required
  await velora.sign({ key: "auth" });
  const permission: "granted" | "denied" | "prompt" | "unknown" = await localNetworkPermission();
  void [name, zip, url, first, der, bytes, format, present, permission];
}

// The page with no key: its server seals and opens, by callbacks or by URL.
async function relayed(): Promise<void> {
  const relay: VeloraRelay = {
    async seal(path, fields) {
      const res = await fetch("/api/seal", { method: "POST", body: JSON.stringify({ path, fields }) });
      return (await res.json()) as Envelope;
    },
    open: async (path, op, envelope, request) => (await fetch("/api/open", { method: "POST", body: JSON.stringify({ path, op, envelope, request }) })).json(),
  };
  const byCallbacks = new VeloraClient({ relay, baseUrl: "http://127.0.0.1:17654" });
  const byUrl = new VeloraClient({ relayUrl: "/api" });
  const zip: string | undefined = (await byUrl.readAddress()).zip;
  await byCallbacks.sign({ key: "auth", data: "x" });
  // @ts-expect-error a relay and a key at once
  new VeloraClient({ relayUrl: "/api", keyB64: "k" });
  // @ts-expect-error the server sets iat when it seals
  new VeloraClient({ relay, now: () => 0 });
  // @ts-expect-error one way to seal is required
  new VeloraClient({ baseUrl: "http://127.0.0.1:17654" });
  void zip;
}

// The web application's server.
async function server(keyB64: string, body: { path: string; fields?: Record<string, unknown>; op: string; envelope: unknown }): Promise<void> {
  const op: string = routeOp(body.path, body.fields);
  const envelope: Envelope = await sealRequest(keyB64, body.path, body.fields, { now: Date.now });
  await sealRequest(keyB64, "/enc/sign", { key: "auth", tbs_b64: "aGk=", digest_alg: "SHA256" });
  try {
    const reply: Record<string, unknown> = await openReply(keyB64, body.path, body.op, body.envelope);
    const answer: Record<string, unknown> = await openReply(keyB64, body.path, body.op, body.envelope, envelope);
    const ours = await openReply(keyB64, body.path, body.op, body.envelope, envelope, { origin: ["https://shop.example", "https://www.shop.example"] });
    void [reply, answer, ours];
  } catch (err) {
    if (err instanceof VeloraProtocolError) void err.message;
  }
  // @ts-expect-error the request is the envelope that was sent
  await openReply(keyB64, body.path, body.op, body.envelope, "nonce");
  // @ts-expect-error the key comes first, as base64
  await sealRequest(new Uint8Array(32), "/enc/read/photo");
  void [op, envelope];
}
// What the card signed, checked by the web application's server.
async function verification(keyB64: string, rootPem: string, rootDer: Uint8Array, reply: Record<string, unknown>): Promise<void> {
  const challengeB64 = "A".repeat(64);
  await sealRequest(keyB64, "/enc/read/evidence", { photo: false, challenge_b64: challengeB64 });
  try {
    const checked: VerifiedEvidence = await verifyEvidence(reply, { roots: [rootPem, rootDer], challenge: challengeB64, now: new Date() });
    const surname: string | undefined = checked.identity.surname;
    const zip: string | undefined = checked.address.zip;
    const chip: "verified" | "not asked" | "not supported" = checked.chip;
    const applet: "1.7" | "1.8" = checked.applet;
    void [surname, zip, chip, applet];
  } catch (err) {
    if (err instanceof VeloraVerificationError) {
      const reason: "malformed" | "untrusted rrn certificate" | "identity signature" | "address signature" | "photo hash" | "chip" | string = err.reason;
      // @ts-expect-error reasons are the fixed set
      const other: typeof err.reason = "maybe";
      void [reason, other];
    }
  }
  // @ts-expect-error roots are required
  await verifyEvidence(reply, {});
  await verifyEvidence(reply, { nationalRegisterRoots: [rootPem], acceptExpired: true });
  // @ts-expect-error the roots under one name, not both
  await verifyEvidence(reply, { nationalRegisterRoots: [rootPem], roots: [rootPem] });

  const challenge: string = createChallenge();
  const origin = "https://shop.example";
  await sealRequest(keyB64, "/enc/sign", authSignFields(challenge, origin));
  const holder = await verifyAuthentication(
    { challenge, origin, reply },
    { roots: [rootPem], intermediates: [rootDer], now: Date.now(), checkRevocation: async (cert, issuer) => cert.issuer !== issuer.subject },
  );
  const names: [string, string, string, string, string] = [holder.surname, holder.given_names, holder.national_number, holder.common_name, holder.certificate_pem];
  // @ts-expect-error checkRevocation answers whether the certificate is revoked
  await verifyAuthentication({ challenge, origin, reply }, { roots: [rootPem], checkRevocation: () => "good" });

  const signedIn = await verifyAuthToken(reply, {
    challenge,
    origin,
    trustedCAs: [rootPem, rootDer],
    now: new Date(),
    checkRevocation: async (cert, issuer) => cert.issuer !== issuer.subject,
    disallowedPolicies: ["1.3.6.1.4.1.99999.7.1"],
  });
  const number: string = signedIn.national_number;
  try {
    await verifyAuthToken(reply, { challenge, origin, trustedCAs: [rootPem] });
  } catch (err) {
    if (err instanceof VeloraVerificationError) {
      const reasons: (typeof err.reason)[] = [err.reason, "wrong purpose", "expired card"];
      void reasons;
    }
  }
  // @ts-expect-error the site's own origin is required
  await verifyAuthToken(reply, { challenge, trustedCAs: [rootPem] });
  void [names, number];
}
void [use, relayed, server, verification];
