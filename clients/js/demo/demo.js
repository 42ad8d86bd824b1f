// The demo page: reads the card and signs a text through the Velora Helper,
// using the client exactly as a site would. The page's own server seals and
// opens (relayUrl "/api"), so the page holds no key, and it checks what the
// card signed: the page shows the holder only as the server verified them.
// With ?direct in the address the page takes a typed key instead: for local
// testing only, and nothing is verified.
import { VeloraClient, VeloraError, VeloraNetworkError, VeloraRelayError, localNetworkPermission } from "../velora-client.js";
import { pickLanguage, tr, translatePage, useLanguage } from "./i18n.js";

const $ = (id) => document.getElementById(id);
const direct = new URLSearchParams(location.search).has("direct");

let client = null;
let clientFor = "";
let photoUrl = null;
let busy = false;
let stopWatching = null;

// One client per address (and key, in direct mode): the key is imported once
// and reused.
function currentClient() {
  const baseUrl = $("base-url").value.trim();
  const keyB64 = direct ? $("key").value.trim() : "";
  if (!client || clientFor !== `${baseUrl}\n${keyB64}`) {
    client = direct ? new VeloraClient({ baseUrl, keyB64 }) : new VeloraClient({ baseUrl, relayUrl: "/api" });
    clientFor = `${baseUrl}\n${keyB64}`;
  }
  return client;
}

// What the helper's refusals mean, in the page's language (the SDK's own
// hint is English, for developers).
const REFUSAL_HINTS = {
  key: () => tr("the key does not match the helper's, or the route and op sealed are not the ones posted to"),
  "helper-key": () => tr("the helper on this computer has no key yet: it must be provisioned first"),
  clock: () => tr("this computer's clock and the server's differ by more than five minutes"),
  replayed: () => tr("the same request reached the helper twice"),
  unopened: () => tr("the helper could not open the request"),
  refused: () => tr("this site is not among the origins the helper allows"),
};

// Why the helper could not be reached, and what the user can do about it.
const NETWORK_TEXTS = {
  "not-running": (url) => tr("The Velora Helper does not answer at {url}. Start it (Velora Helper among your programs), then try again.", { url }),
  blocked: () =>
    tr("Your browser blocked this page from reaching the Velora Helper on this computer. To allow it, open this site's settings (the icon left of the address), allow local network access for this site, and try again."),
  refused: () =>
    tr("The Velora Helper on this computer does not let this site in. Its administrator can allow {origin} (allowed_origins in the helper's config.json).", { origin: location.origin }),
};

function describe(err) {
  // The helper's and the servers' own messages stay as they come: programs
  // and support staff read those.
  if (err instanceof VeloraError) {
    const hint = REFUSAL_HINTS[err.reason]?.();
    return hint
      ? tr("The helper refused (HTTP {status}): {message} ({hint})", { status: err.status, message: err.message, hint })
      : tr("The helper refused (HTTP {status}): {message}", { status: err.status, message: err.message });
  }
  if (err instanceof VeloraRelayError) {
    return err.status
      ? tr("This site's server refused (HTTP {status}): {message}", { status: err.status, message: err.message })
      : tr("{message}. Is this site's server running?", { message: err.message });
  }
  if (err instanceof VeloraNetworkError) return (NETWORK_TEXTS[err.reason] ?? NETWORK_TEXTS["not-running"])(currentClient().baseUrl);
  return err.message || String(err);
}

// Runs one action with the buttons held and any failure on screen.
async function run(action) {
  const buttons = [$("read"), $("sign"), $("sign-in")];
  buttons.forEach((b) => (b.disabled = true));
  busy = true;
  $("error").hidden = true;
  // Whatever stands in the way, the action's own error will say it.
  $("permission").hidden = true;
  $("busy").hidden = false;
  try {
    await action(currentClient());
  } catch (err) {
    console.error(err);
    $("error").textContent = describe(err);
    $("error").hidden = false;
  } finally {
    busy = false;
    $("busy").hidden = true;
    buttons.forEach((b) => (b.disabled = false));
  }
  // The browser may have asked meanwhile; an error on show says it already.
  if ($("error").hidden) await showPermission();
  // A click has reached the helper: from now on the page follows the card.
  if (!stopWatching && $("error").hidden) watchCard();
}

// What the page shows of a card that came out: nothing of its holder stays.
function forgetCard() {
  for (const id of ["holder", "not-verified", "signature", "sign-in-result"]) $(id).hidden = true;
  for (const id of ["name", "birth-date", "address", "card-number", "verdict", "signed-text", "signature-b64"]) $(id).textContent = "";
  if (photoUrl) URL.revokeObjectURL(photoUrl);
  photoUrl = null;
  $("photo").removeAttribute("src");
}

// The card followed as it comes and goes (the helper's /events): the line
// above the buttons says what is there, a card put in is read when the
// setting says so, and a card taken out takes its holder off the page.
function watchCard() {
  stopWatching?.();
  let away = false;
  // Watching seals nothing: a client without the key serves in both modes.
  const velora = new VeloraClient({ baseUrl: $("base-url").value.trim(), relayUrl: "/api" });
  stopWatching = velora.watch(
    (status) => {
      if (away) {
        away = false;
        $("helper-state").textContent = tr("The helper is back.");
      }
      $("card-status").textContent = status.card_present
        ? tr("Card in {reader}", { reader: status.slot_description ?? "" })
        : tr("Insert your card");
    },
    {
      onEvent(event) {
        if (event.type === "card-removed") forgetCard();
        // In direct mode only once a key is typed: the read needs it.
        if (event.type === "card-inserted" && $("auto-read").checked && !busy && (!direct || $("key").value.trim())) {
          run(readCard);
        }
      },
      onError(err) {
        // Only a helper that stopped comes back; a blocked or refused page
        // hears why from its next click.
        if (!(err instanceof VeloraNetworkError) || err.reason !== "not-running" || away) return;
        away = true;
        $("card-status").textContent = "";
        $("helper-state").textContent = tr("The helper cannot be reached: waiting for it to come back…");
        $("helper-state").hidden = false;
      },
    },
  );
}

// What the verdict says of a verified card's chip.
const CHIP = {
  verified: () => tr("the chip answered this server's challenge"),
  "not asked": () => tr("the chip was not asked"),
  "not supported": () => tr("its chip has no key to ask"),
};

// Each action first hides what an earlier one showed, so that a failure never
// leaves the previous card's data looking current.
async function readCard(velora) {
  $("holder").hidden = true;
  $("not-verified").hidden = true;
  if (direct) {
    const { identity, address } = await velora.readPerson();
    const photo = await velora.readPhoto();
    showHolder(identity, address, photo.blob);
    verdict(false, tr("Not checked against the National Register: in direct mode no server checks what the card signed."));
    return;
  }
  // The server checked the card's signed files and decoded them itself.
  const checked = await velora.readEvidence();
  if (!checked.verified) {
    $("not-verified-reason").textContent = tr("Not checked against the National Register: {reason}", { reason: whyNot(checked) });
    // A server without the root is a setup mistake, not a forged card.
    const setup = checked.reason === "no root";
    $("not-verified-forged").hidden = setup;
    $("not-verified-setup").hidden = !setup;
    $("not-verified").hidden = false;
    return;
  }
  const photo = checked.photo_b64 ? new Blob([base64Bytes(checked.photo_b64)], { type: "image/jpeg" }) : null;
  showHolder(checked.identity, checked.address, photo);
  verdict(true, tr("Checked against the National Register (applet {applet}: {chip}).", { applet: checked.applet, chip: CHIP[checked.chip]?.() ?? checked.chip }));
}

// The server's reason for not verifying, in the page's language; its own
// English detail goes to the console for whoever looks into it.
const NOT_VERIFIED = {
  "no root": () => tr("this site's server has no National Register root to check cards against"),
  "no CA": () => tr("this site's server trusts no CA to check sign-ins against"),
  "no challenge": () => tr("this site's server has no challenge for this request (expired, or already answered)"),
  malformed: () => tr("malformed: what came back is not what a card holds"),
  "untrusted rrn certificate": () => tr("untrusted rrn certificate: the National Register's certificate on the card is not issued by a trusted root"),
  "expired card": () => tr("expired card: the card's validity has ended"),
  "identity signature": () => tr("identity signature: the National Register's signature over the identity data does not verify"),
  "address signature": () => tr("address signature: the National Register's signature over the address does not verify"),
  "photo hash": () => tr("photo hash: the photo is not the one the identity data names"),
  chip: () => tr("chip: the card's chip did not answer this server's challenge"),
  "wrong purpose": () => tr("wrong purpose: the card's certificate is not one for signing in"),
  "untrusted certificate": () => tr("untrusted certificate: the card's certificate is not issued by a trusted CA"),
  "expired certificate": () => tr("expired certificate: the card's certificate is not valid now"),
  signature: () => tr("signature: the card's signature over this server's challenge does not verify"),
  revoked: () => tr("revoked: the card's certificate is revoked"),
};

function whyNot(result) {
  if (result?.error) console.info(`not verified (${result.reason}): ${result.error}`);
  return NOT_VERIFIED[result?.reason]?.() ?? result?.error ?? tr("the server did not check the answer");
}

function verdict(good, text) {
  $("verdict").textContent = text;
  $("verdict").classList.toggle("good", good);
}

function base64Bytes(b64) {
  return Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
}

function showHolder(identity, address, photoBlob) {
  $("name").textContent = [identity.given_names, identity.surname].filter(Boolean).join(" ");
  $("birth-date").textContent = identity.birth_date ?? "";
  $("address").textContent = [address.street_and_number, [address.zip, address.municipality].filter(Boolean).join(" ")]
    .filter(Boolean)
    .join(", ");
  $("card-number").textContent = identity.card_number ?? "";
  if (photoUrl) URL.revokeObjectURL(photoUrl);
  photoUrl = photoBlob ? URL.createObjectURL(photoBlob) : null;
  $("photo").src = photoUrl ?? "";
  $("holder").hidden = false;
}

// Sign-in: the page asks the helper for a sign-in; the server puts in its
// own challenge and checks the card's token for this site's origin.
async function signIn(velora) {
  $("sign-in-result").hidden = true;
  const { authentication: a } = await velora.authenticate();
  const text = a?.verified
    ? tr("Logged in as {given_names} {surname} (national number {national_number}): the card signed this server's challenge for this site.", {
        given_names: a.given_names,
        surname: a.surname,
        national_number: a.national_number,
      })
    : tr("Login refused: {reason}", { reason: whyNot(a) });
  $("sign-in-verdict").textContent = text;
  $("sign-in-verdict").classList.toggle("good", Boolean(a?.verified));
  $("sign-in-result").hidden = false;
}

async function signText(velora) {
  $("signature").hidden = true;
  const text = $("sign-text").value;
  const reply = await velora.sign({ key: "auth", data: text, digestAlg: "SHA256" });
  $("signed-text").textContent = text;
  $("mechanism").textContent = reply.mechanism;
  $("cert-fp").textContent = reply.cert_fp_sha256;
  $("signature-b64").textContent = reply.signature_b64;
  $("signature").hidden = false;
}

// The helper's address comes from config.json beside the page (the demo
// server writes it); it may be changed on the page.
async function loadConfig() {
  $("base-url").value = "http://127.0.0.1:17654";
  $("key-field").hidden = !direct;
  $("key").required = direct;
  $("mode").hidden = direct;
  $("mode-direct").hidden = !direct;
  $("sign-in").hidden = direct; // a sign-in needs the server's challenge
  try {
    const res = await fetch("config.json", { cache: "no-store" });
    if (!res.ok) return;
    const config = await res.json();
    if (config.baseUrl) $("base-url").value = config.baseUrl;
  } catch {
    // no config: the default address stays
  }
}

// A permission the user already refused is known ahead, where the browser
// tells: the page says how to allow the site before anyone clicks. The first
// call to the helper comes from a click, so that the browser's question comes
// when the user expects it.
async function showPermission() {
  const state = await localNetworkPermission();
  $("permission").textContent = state === "denied" ? NETWORK_TEXTS.blocked() : "";
  $("permission").hidden = state !== "denied";
}

// The card is followed from the start where the page may reach the helper
// without asking (a page on this computer, or one the user allowed before);
// elsewhere from the first click, so that the browser's question comes when
// the user expects it.
async function watchIfAllowed() {
  const onThisComputer = ["localhost", "127.0.0.1", "[::1]"].includes(location.hostname) || location.hostname.endsWith(".localhost");
  if (onThisComputer || (await localNetworkPermission()) === "granted") watchCard();
}

$("read").addEventListener("click", () => run(readCard));
$("base-url").addEventListener("change", () => stopWatching && watchCard());
$("sign").addEventListener("click", () => run(signText));
$("sign-in").addEventListener("click", () => run(signIn));
// The browser's language first, so that nothing shows in English before it.
useLanguage(pickLanguage(navigator.languages))
  .then(() => translatePage(document))
  .then(loadConfig)
  .then(showPermission)
  .then(watchIfAllowed)
  .then(() => document.body.setAttribute("data-ready", ""));
