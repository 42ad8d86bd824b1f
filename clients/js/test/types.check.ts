// Compiled, never run: the declarations describe the client the way a
// TypeScript site would use it, and reject what the helper would refuse.
import { VeloraClient, VeloraError, type SignResponse } from "../velora-client.js";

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
  try {
    await velora.sign({ key: "sign", data: "text", requestId: "r" });
  } catch (err) {
    if (err instanceof VeloraError) {
      const status: number = err.status;
      void status;
    }
  }
  // @ts-expect-error only the two keys of the card
  await velora.sign({ key: "other", data: "x" });
  // @ts-expect-error digest names are upper case
  await velora.sign({ key: "auth", data: "x", digestAlg: "sha256" });
  // @ts-expect-error data is required
  await velora.sign({ key: "auth" });
  void [name, zip, url, first, der, bytes, format, present];
}
void use;
