#!/usr/bin/env bash
# Authenticode-signs Windows programs and installers in place with osslsigncode,
# a SHA-256 digest and, when a time-stamping authority is named, its RFC 3161
# time stamp (a signature then outlives the certificate):
#
#   sign.sh FILE...
#
# The key and certificate come from either
#   VELORA_SIGN_PKCS12          a .p12 file with the code-signing key and its chain, and
#   VELORA_SIGN_PASSWORD_FILE   the file holding its password (never on a command line),
# or a hardware token, through osslsigncode's PKCS#11 engine (libengine-pkcs11-openssl):
#   VELORA_SIGN_PKCS11_MODULE   the token's PKCS#11 module,
#   VELORA_SIGN_PKCS11_KEY      the key's PKCS#11 URI ("pkcs11:token=…;object=…"),
#   VELORA_SIGN_PKCS11_CERTS    the certificate and its chain, PEM,
#   VELORA_SIGN_PASSWORD_FILE   the token's PIN, in a file;
# and VELORA_SIGN_TIMESTAMP_URL, optional, the time-stamping authority.
# build_msi.cmake signs the programs before they go into the installer, then the installer.
set -euo pipefail

[ $# -gt 0 ] || { echo "usage: sign.sh FILE..." >&2; exit 2; }
: "${VELORA_SIGN_PASSWORD_FILE:?VELORA_SIGN_PASSWORD_FILE must name the file holding the password}"

if [ -n "${VELORA_SIGN_PKCS12:-}" ]; then
  key=(-pkcs12 "$VELORA_SIGN_PKCS12")
elif [ -n "${VELORA_SIGN_PKCS11_MODULE:-}" ]; then
  : "${VELORA_SIGN_PKCS11_KEY:?VELORA_SIGN_PKCS11_KEY must give the PKCS#11 URI of the key}"
  : "${VELORA_SIGN_PKCS11_CERTS:?VELORA_SIGN_PKCS11_CERTS must name the certificate chain (PEM)}"
  engine=${VELORA_SIGN_PKCS11_ENGINE:-$(find /usr/lib -path '*/engines-3/pkcs11.so' -print -quit)}
  key=(-pkcs11engine "$engine" -pkcs11module "$VELORA_SIGN_PKCS11_MODULE" -key "$VELORA_SIGN_PKCS11_KEY"
       -certs "$VELORA_SIGN_PKCS11_CERTS")
else
  echo "sign.sh: neither VELORA_SIGN_PKCS12 nor VELORA_SIGN_PKCS11_MODULE is set" >&2
  exit 2
fi
timestamp=()
[ -z "${VELORA_SIGN_TIMESTAMP_URL:-}" ] || timestamp=(-ts "$VELORA_SIGN_TIMESTAMP_URL")

for f in "$@"; do
  # An installer's signature covers its storage's metadata too (MsiDigitalSignatureEx), not only its streams.
  extra=()
  case $f in *.msi) extra=(-add-msi-dse) ;; esac
  rm -f "$f.signed"
  osslsigncode sign "${key[@]}" -readpass "$VELORA_SIGN_PASSWORD_FILE" -h sha256 "${extra[@]}" \
    -n "Velora Helper" -i "https://velora-helper.example.org" "${timestamp[@]}" \
    -in "$f" -out "$f.signed" >/dev/null
  mv "$f.signed" "$f"
done
