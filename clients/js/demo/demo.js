// The demo page: reads the card and signs a text through the Velora Helper,
// using the client exactly as a site would. The page's own server seals and
// opens (relayUrl "/api"), so the page holds no key. With ?direct in the
// address the page takes a typed key instead: for local testing only.
import { VeloraClient, VeloraError, VeloraNetworkError, VeloraRelayError } from "../velora-client.js";

const $ = (id) => document.getElementById(id);
const direct = new URLSearchParams(location.search).has("direct");

let client = null;
let clientFor = "";
let photoUrl = null;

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

function describe(err) {
  if (err instanceof VeloraError) return `The helper refused (HTTP ${err.status}): ${err.message}${err.hint ? ` (${err.hint})` : ""}`;
  if (err instanceof VeloraRelayError) {
    return err.status ? `This site's server refused (HTTP ${err.status}): ${err.message}` : `${err.message}. Is this site's server running?`;
  }
  if (err instanceof VeloraNetworkError) {
    return `${err.message} If it is, did the browser allow this page to reach it?`;
  }
  return err.message || String(err);
}

// Runs one action with the buttons held and any failure on screen.
async function run(action) {
  const buttons = [$("read"), $("sign")];
  buttons.forEach((b) => (b.disabled = true));
  $("error").hidden = true;
  $("busy").hidden = false;
  try {
    await action(currentClient());
  } catch (err) {
    console.error(err);
    $("error").textContent = describe(err);
    $("error").hidden = false;
  } finally {
    $("busy").hidden = true;
    buttons.forEach((b) => (b.disabled = false));
  }
}

// Each action first hides what an earlier one showed, so that a failure never
// leaves the previous card's data looking current.
async function readCard(velora) {
  $("holder").hidden = true;
  const { identity, address } = await velora.readPerson();
  const photo = await velora.readPhoto();
  $("name").textContent = [identity.given_names, identity.surname].filter(Boolean).join(" ");
  $("birth-date").textContent = identity.birth_date ?? "";
  $("address").textContent = [address.street_and_number, [address.zip, address.municipality].filter(Boolean).join(" ")]
    .filter(Boolean)
    .join(", ");
  $("card-number").textContent = identity.card_number ?? "";
  if (photoUrl) URL.revokeObjectURL(photoUrl);
  photoUrl = URL.createObjectURL(photo.blob);
  $("photo").src = photoUrl;
  $("holder").hidden = false;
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
  try {
    const res = await fetch("config.json", { cache: "no-store" });
    if (!res.ok) return;
    const config = await res.json();
    if (config.baseUrl) $("base-url").value = config.baseUrl;
  } catch {
    // no config: the default address stays
  }
}

$("read").addEventListener("click", () => run(readCard));
$("sign").addEventListener("click", () => run(signText));
loadConfig().then(() => document.body.setAttribute("data-ready", ""));
