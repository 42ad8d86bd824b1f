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
(SO PIN 12345678, user PIN 1234) with a fictional Belgian eID card:
  data objects   DATA_FILE, ADDRESS_FILE, PHOTO_FILE, carddata_appl_version
  key pairs      "Authentication" (CKA_ID 0200000000000000)
                 "Signature"      (CKA_ID 0300000000000000)
                 private keys public (usable without login), self-signed certs
Options:
  --key-type  rsa (RSA-2048, default), ec-p256 or ec-p384
  --importer  the velora-p11import binary (default: $VELORA_P11IMPORT, then PATH)
  --module    the SoftHSM2 module (default: /usr/lib/softhsm/libsofthsm2.so)

OUTDIR is created if missing. An existing OUTDIR must be empty or a folder
this script made before (it holds .velora-card); such a folder is wiped and
rebuilt. Any other non-empty folder is refused.

Left in OUTDIR: softhsm2.conf, tokens/, photo.jpg, identity.tlv (DATA_FILE),
address.tlv (ADDRESS_FILE), auth-key.pem, auth-cert.der, sign-key.pem,
sign-cert.der. softhsm2.conf names OUTDIR/tokens by absolute path: a copy of
the folder needs its own softhsm2.conf naming the copy's tokens/.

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
  rsa) keygen=(-algorithm RSA -pkeyopt rsa_keygen_bits:2048); digest=-sha256 ;;
  ec-p256) keygen=(-algorithm EC -pkeyopt ec_paramgen_curve:P-256); digest=-sha256 ;;
  ec-p384) keygen=(-algorithm EC -pkeyopt ec_paramgen_curve:P-384); digest=-sha384 ;;
  *) die "unknown key type \"$key_type\" (rsa, ec-p256 or ec-p384)" ;;
esac
if [ -z "$importer" ]; then
  importer=$(command -v velora-p11import) || die "velora-p11import not found: pass --importer PATH"
fi
[ -x "$importer" ] || die "importer $importer is not executable"
[ -f "$module" ] || die "SoftHSM2 module $module not found (apt-get install softhsm2)"
for tool in softhsm2-util openssl python3; do
  command -v "$tool" >/dev/null || die "$tool not found"
done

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

# Key generation dominates the run time; the two keys are made side by side.
openssl genpkey "${keygen[@]}" -out "$outdir/auth-key.pem" 2>"$work/auth-keygen.err" &
auth_pid=$!
openssl genpkey "${keygen[@]}" -out "$outdir/sign-key.pem" 2>"$work/sign-keygen.err" &
sign_pid=$!
softhsm2-util --init-token --free --label BELPIC --so-pin 12345678 --pin 1234 >/dev/null

# The card's files. The holder is invented; national and card numbers carry
# valid check digits so that validators in the chain accept them.
python3 - "$outdir" "$work" <<'PY'
import hashlib, struct, sys

outdir, work = sys.argv[1], sys.argv[2]

def tlv(records):
    out = bytearray()
    for tag, value in records:
        if isinstance(value, str):
            value = value.encode("utf-8")
        n = len(value)
        # Long values: one 0xFF per 255, then the remainder in one byte.
        out += bytes([tag]) + b"\xff" * (n // 255) + bytes([n % 255]) + value
    return bytes(out)

def jpeg(width, height, colour_at):
    """A baseline JPEG whose 8x8 blocks are each one plain colour.

    Plain blocks need only DC coefficients, so two tiny Huffman tables do:
    DC categories 0..8 as 4-bit codes, and a lone end-of-block code for AC.
    With every quantiser at 8, a block's stored DC value is its level - 128.
    """
    def seg(marker, payload):
        return struct.pack(">BBH", 0xFF, marker, len(payload) + 2) + payload

    bits, nbits, data = 0, 0, bytearray()
    def put(value, n):
        nonlocal bits, nbits
        bits, nbits = (bits << n) | value, nbits + n
        while nbits >= 8:
            nbits -= 8
            byte = (bits >> nbits) & 0xFF
            data.append(byte)
            if byte == 0xFF:
                data.append(0)  # byte stuffing
        bits &= (1 << nbits) - 1

    pred = [0, 0, 0]
    for by in range((height + 7) // 8):
        for bx in range((width + 7) // 8):
            r, g, b = colour_at(bx * 8 + 4, by * 8 + 4)
            ycc = (0.299 * r + 0.587 * g + 0.114 * b,
                   -0.168736 * r - 0.331264 * g + 0.5 * b + 128,
                   0.5 * r - 0.418688 * g - 0.081312 * b + 128)
            for c in range(3):
                dc = max(-128, min(127, round(ycc[c]) - 128))
                diff, pred[c] = dc - pred[c], dc
                cat = abs(diff).bit_length()
                put(cat, 4)
                if cat:
                    put(diff if diff >= 0 else diff + (1 << cat) - 1, cat)
                put(0, 1)  # end of block: no AC coefficients
    if nbits:
        put((1 << (8 - nbits)) - 1, 8 - nbits)

    return (b"\xff\xd8"
            + seg(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00")
            + seg(0xDB, b"\x00" + b"\x08" * 64)
            + seg(0xC0, struct.pack(">BHHB", 8, height, width, 3)
                  + b"\x01\x11\x00\x02\x11\x00\x03\x11\x00")
            + seg(0xC4, b"\x00" + bytes([0, 0, 0, 9] + [0] * 12) + bytes(range(9)))
            + seg(0xC4, b"\x10" + bytes([1] + [0] * 15) + b"\x00")
            + seg(0xDA, b"\x03\x01\x00\x02\x00\x03\x00\x00\x3f\x00")
            + bytes(data) + b"\xff\xd9")

def portrait(x, y):
    # A head-and-shoulders silhouette on the pale background of ID photos.
    if ((x - 70) / 34) ** 2 + ((y - 88) / 44) ** 2 <= 1:
        return (92, 64, 45) if y < 70 else (226, 188, 160)
    if y > 148 and abs(x - 70) < 20 + (y - 148) * 1.4:
        return (40, 52, 90)
    return (214, 222, 230)

photo = jpeg(140, 200, portrait)  # the card's photo size
with open(f"{outdir}/photo.jpg", "wb") as f:
    f.write(photo)

birth, sequence = "870514", "002"  # 14 May 1987, even sequence: female
national = f"{birth}{sequence}{97 - int(birth + sequence) % 97:02d}"
card_base = 5910001234
card = f"{card_base}{(card_base % 97) or 97:02d}"

identity = tlv([
    (0, "1"),
    (1, card),
    (2, bytes.fromhex("564c4f52412d44454d4f2d4348495001")),
    (3, "01.02.2024"),
    (4, "01.02.2034"),
    (5, "Demoville"),
    (6, national),
    (7, "Demo"),
    (8, "Velora Alice"),
    (9, "M"),
    (10, "Belg"),
    (11, "Demoville"),
    (12, "14 MAI 1987"),
    (13, "F"),
    (15, "1"),
    (16, "0"),
    (17, hashlib.sha384(photo).digest()),
])
address = tlv([
    (0, "1"),
    (1, "Rue de la Démo 17"),
    (2, "1000"),
    (3, "Demoville"),
])
with open(f"{outdir}/identity.tlv", "wb") as f:
    f.write(identity)
with open(f"{outdir}/address.tlv", "wb") as f:
    f.write(address)
with open(f"{work}/appl-version.bin", "wb") as f:
    f.write(b"\x17")
with open(f"{work}/national-number", "w") as f:
    f.write(national)
PY

national=$(cat "$work/national-number")
wait "$auth_pid" || { cat "$work/auth-keygen.err" >&2; die "authentication key generation failed"; }
wait "$sign_pid" || { cat "$work/sign-keygen.err" >&2; die "signature key generation failed"; }

# Self-signed certificates shaped like the card's: the holder in CN, SN, GN
# and serialNumber, the key usage of each role.
make_cert() {  # role key-usage key cert
  cat >"$work/$1.cnf" <<EOF
[req]
distinguished_name = dn
prompt = no
x509_extensions = ext
[dn]
C = BE
CN = Velora Alice Demo ($1)
SN = Demo
GN = Velora Alice
serialNumber = $national
[ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, $2
subjectKeyIdentifier = hash
EOF
  openssl req -new -x509 -config "$work/$1.cnf" -key "$3" "$digest" -days 3650 \
    -outform DER -out "$4" 2>"$work/$1-req.err" || { cat "$work/$1-req.err" >&2; die "certificate for $1 failed"; }
}
make_cert Authentication digitalSignature "$outdir/auth-key.pem" "$outdir/auth-cert.der"
make_cert Signature nonRepudiation "$outdir/sign-key.pem" "$outdir/sign-cert.der"

"$importer" --module "$module" \
  --data DATA_FILE "$outdir/identity.tlv" \
  --data ADDRESS_FILE "$outdir/address.tlv" \
  --data PHOTO_FILE "$outdir/photo.jpg" \
  --data carddata_appl_version "$work/appl-version.bin" \
  --cert Authentication 0200000000000000 "$outdir/auth-cert.der" \
  --cert Signature 0300000000000000 "$outdir/sign-cert.der" \
  --key Authentication 0200000000000000 "$outdir/auth-key.pem" \
  --key Signature 0300000000000000 "$outdir/sign-key.pem"
