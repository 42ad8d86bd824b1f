#!/usr/bin/env bash
# Builds a SoftHSM2 token that looks like a Belgian eID card to the helper:
# the same data object labels, key and certificate IDs and labels, with a
# fictional holder. Tests point SOFTHSM2_CONF at OUTDIR/softhsm2.conf and load
# the SoftHSM module in place of the eID middleware.
set -euo pipefail

usage() {
  cat <<'EOF'
usage: make-card.sh OUTDIR [--key-type rsa|ec-p256|ec-p384] [--importer PATH] [--module PATH]

Builds a fresh SoftHSM2 token folder in OUTDIR holding one token "BELPIC"
(SO PIN 12345678, user PIN 1234) with a fictional Belgian eID card whose
files the fictional National Register of tests/fixtures/evidence signed:
  data objects   DATA_FILE, SIGN_DATA_FILE, ADDRESS_FILE, SIGN_ADDRESS_FILE,
                 PHOTO_FILE, CERT_RN_FILE, CARD_DATA, carddata_appl_version,
                 and on 1.8 cards BASIC_KEY_FILE
  key pairs      "Authentication" (CKA_ID 0200000000000000)
                 "Signature"      (CKA_ID 0300000000000000)
                 private keys public (usable without login), certificates
                 from the fictional Citizen CA
  certificates   "CA" (0400000000000000) the Citizen CA,
                 "Root" (0600000000000000) the Register's root
  on 1.8 cards   private key "Card" (CKA_ID 0800000000000000, EC P-384,
                 CKM_ECDSA, no login): the chip's basic key
Options:
  --key-type  rsa (RSA-2048, default: an applet 1.7 card), ec-p384 (an
              applet 1.8 card) or ec-p256 (keys on P-256, 1.7 card files)
  --importer  the velora-p11import binary (default: $VELORA_P11IMPORT, then PATH)
  --module    the SoftHSM2 module (default: /usr/lib/softhsm/libsofthsm2.so)

OUTDIR is created if missing. An existing OUTDIR must be empty or a folder
this script made before (it holds .velora-card); such a folder is wiped and
rebuilt. Any other non-empty folder is refused.

Left in OUTDIR: softhsm2.conf, tokens/, one file per data object label
holding its bytes, photo.jpg (PHOTO_FILE), identity.tlv (DATA_FILE),
address.tlv (ADDRESS_FILE), auth-key.pem, auth-cert.der, sign-key.pem,
sign-cert.der, on 1.8 cards card-key.pem, card.json (the card's facts),
citizen-ca.der, and nr-root.der and nr-root.pem (the root a server trusts
for this card). softhsm2.conf names OUTDIR/tokens by absolute path: a copy
of the folder needs its own softhsm2.conf naming the copy's tokens/.

Needs python3 with python3-cryptography.

Prints nothing but errors; exit status 0 on success.
EOF
}

die() { echo "make-card.sh: $*" >&2; exit 1; }

outdir=""
key_type=rsa
importer="${VELORA_P11IMPORT:-}"
module=/usr/lib/softhsm/libsofthsm2.so
while [ $# -gt 0 ]; do
  case "$1" in
    --key-type) [ $# -ge 2 ] || die "--key-type needs a value"; key_type=$2; shift 2 ;;
    --importer) [ $# -ge 2 ] || die "--importer needs a value"; importer=$2; shift 2 ;;
    --module) [ $# -ge 2 ] || die "--module needs a value"; module=$2; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    -*) usage >&2; die "unknown option $1" ;;
    *) [ -z "$outdir" ] || die "more than one OUTDIR given"; outdir=$1; shift ;;
  esac
done
[ -n "$outdir" ] || { usage >&2; exit 2; }

case "$key_type" in
  rsa|ec-p256) applet=1.7 ;;
  ec-p384) applet=1.8 ;;
  *) die "unknown key type \"$key_type\" (rsa, ec-p256 or ec-p384)" ;;
esac
if [ -z "$importer" ]; then
  importer=$(command -v velora-p11import) || die "velora-p11import not found: pass --importer PATH"
fi
[ -x "$importer" ] || die "importer $importer is not executable"
[ -f "$module" ] || die "SoftHSM2 module $module not found (apt-get install softhsm2)"
for tool in softhsm2-util python3; do
  command -v "$tool" >/dev/null || die "$tool not found"
done
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
register_tool="$here/../nationalregister/nationalregister.py"
register="$here/../../tests/fixtures/evidence"
python3 -c "import cryptography" 2>/dev/null || die "python3-cryptography not found (apt-get install python3-cryptography)"

# Wiping is limited to folders this script made, so a mistyped OUTDIR never
# costs anyone their files.
if [ -e "$outdir" ] && [ -n "$(ls -A "$outdir")" ]; then
  [ -f "$outdir/.velora-card" ] || die "$outdir is not empty and was not made by make-card.sh; refusing to wipe it"
  rm -rf "$outdir"
fi
mkdir -p "$outdir/tokens"
outdir=$(cd "$outdir" && pwd)
: >"$outdir/.velora-card"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$outdir/softhsm2.conf" <<EOF
directories.tokendir = $outdir/tokens
objectstore.backend = file
log.level = ERROR
EOF
export SOFTHSM2_CONF="$outdir/softhsm2.conf"

softhsm2-util --init-token --free --label BELPIC --so-pin 12345678 --pin 1234 >/dev/null

# The card's files, keys and certificates: the fictional National Register
# signs the files, its Citizen CA issues the certificates (rsa: an applet 1.7
# card; ec-p384: 1.8, with the chip's "Card" key; ec-p256: 1.7-style files).
python3 "$register_tool" card "$outdir" --register "$register" --applet "$applet" --key-type "$key_type" \
  2>"$work/card.err" || { cat "$work/card.err" >&2; die "making the card's files failed"; }
cp "$outdir/DATA_FILE" "$outdir/identity.tlv"
cp "$outdir/ADDRESS_FILE" "$outdir/address.tlv"
cp "$outdir/PHOTO_FILE" "$outdir/photo.jpg"
cp "$register/root.der" "$outdir/nr-root.der"
cp "$register/root.pem" "$outdir/nr-root.pem"
cp "$register/citizen-ca.der" "$outdir/citizen-ca.der"
printf "\\x${applet/./}" >"$work/appl-version.bin"

evidence=(--data SIGN_DATA_FILE "$outdir/SIGN_DATA_FILE"
          --data SIGN_ADDRESS_FILE "$outdir/SIGN_ADDRESS_FILE"
          --data CERT_RN_FILE "$outdir/CERT_RN_FILE"
          --data CARD_DATA "$outdir/CARD_DATA")
if [ "$applet" = 1.8 ]; then
  evidence+=(--data BASIC_KEY_FILE "$outdir/BASIC_KEY_FILE"
             --key Card 0800000000000000 "$outdir/card-key.pem")
fi

"$importer" --module "$module" \
  --data DATA_FILE "$outdir/identity.tlv" \
  --data ADDRESS_FILE "$outdir/address.tlv" \
  --data PHOTO_FILE "$outdir/photo.jpg" \
  --data carddata_appl_version "$work/appl-version.bin" \
  "${evidence[@]}" \
  --cert Authentication 0200000000000000 "$outdir/auth-cert.der" \
  --cert Signature 0300000000000000 "$outdir/sign-cert.der" \
  --key Authentication 0200000000000000 "$outdir/auth-key.pem" \
  --key Signature 0300000000000000 "$outdir/sign-key.pem" \
  --cert CA 0400000000000000 "$outdir/citizen-ca.der" \
  --cert Root 0600000000000000 "$outdir/nr-root.der"
