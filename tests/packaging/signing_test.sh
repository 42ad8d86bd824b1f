#!/usr/bin/env bash
# Authenticode signing as ./scripts/package does it, with a throwaway
# code-signing certificate made here: the installer is built again from the
# programs of the Windows package build (build_msi.cmake, with
# VELORA_SIGN_PKCS12 and VELORA_SIGN_PASSWORD_FILE set), and then
#   every program inside the installer passes `osslsigncode verify` (they were
#   signed before they went in), and so does the installer;
#   a copy of each with one byte changed fails it;
#   a file signed with a key whose certificate is not trusted fails it;
#   the same key on a PKCS#11 token (SoftHSM) signs through osslsigncode's engine.
#
#   signing_test.sh SOURCE_DIR WINDOWS_PACKAGE_BUILD VERSION PYTHON      (exit 77: skipped)
set -euo pipefail

source=$1 build=$2 version=$3 python=$4
skip() { echo "SKIP: $*"; exit 77; }
for tool in osslsigncode openssl wixl msibuild msiextract x86_64-w64-mingw32-strip; do
  command -v "$tool" >/dev/null || skip "no $tool (./scripts/lib.sh lists its package)"
done
for exe in velora-helper velora-keys velora-call; do
  [ -f "$build/bin/$exe.exe" ] || skip "no $build/bin/$exe.exe: ./scripts/package builds it"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# ---- A throwaway code-signing certificate, in a .p12 with a password file ------------
cd "$work"
printf 'throwaway-%s\n' "$RANDOM$RANDOM" >password
openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 -subj "/CN=Velora Helper test signer" \
  -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" 2>/dev/null
openssl pkcs12 -export -inkey key.pem -in cert.pem -out signer.p12 -passout file:password
# Another one, which no verifier here trusts.
openssl req -x509 -newkey rsa:2048 -nodes -keyout other-key.pem -out other-cert.pem -days 2 -subj "/CN=Someone else" \
  -addext "extendedKeyUsage=codeSigning" 2>/dev/null

verify() {  # verify FILE [CA]: osslsigncode's verdict against the test certificate
  osslsigncode verify -CAfile "${2:-cert.pem}" -in "$1" >"$work/verify.out" 2>&1
}
# tampered FILE: a copy with one byte of its contents changed (in the middle,
# where the program's code or the installer's cabinet lies).
tampered() {
  local f=$1 out=$work/tampered-$(basename "$1") size at byte
  cp "$f" "$out"
  size=$(stat -c %s "$out")
  at=$((size / 2))
  byte=$(od -An -tu1 -j "$at" -N1 "$out" | tr -d ' ')
  printf "$(printf '\\%03o' $(((byte + 1) % 256)))" | dd of="$out" bs=1 seek="$at" conv=notrunc 2>/dev/null
  echo "$out"
}

# ---- The installer, signed as ./scripts/package signs it -------------------------------
msi=$work/velora-helper-$version-x64.msi
VELORA_SIGN_PKCS12=$work/signer.p12 VELORA_SIGN_PASSWORD_FILE=$work/password \
  cmake -DOUT="$msi" -DSTAGE="$work/stage" -DVERSION="$version" -DWIXL="$(command -v wixl)" \
    -DMSIBUILD="$(command -v msibuild)" -DPYTHON="$python" -DSTRIP="$(command -v x86_64-w64-mingw32-strip)" \
    -DSOURCE_DIR="$source" -DHELPER="$build/bin/velora-helper.exe" -DKEYS="$build/bin/velora-keys.exe" \
    -DCALL="$build/bin/velora-call.exe" -P "$source/packaging/windows/build_msi.cmake" >"$work/build.out" 2>&1 ||
  fail "build_msi.cmake with a signing key: $(cat "$work/build.out")"

verify "$msi" || fail "the signed installer does not verify: $(cat "$work/verify.out")"
grep -qE "^Message digest algorithm +: SHA256" "$work/verify.out" || fail "the installer's digest is not SHA-256: $(cat "$work/verify.out")"
msiextract -C "$work/extracted" "$msi" >/dev/null
n=0
while IFS= read -r -d '' exe; do
  n=$((n + 1))
  verify "$exe" || fail "$(basename "$exe") in the installer does not verify: $(cat "$work/verify.out")"
  ! verify "$(tampered "$exe")" || fail "$(basename "$exe") with a byte changed still verifies"
  ! verify "$exe" other-cert.pem || fail "$(basename "$exe") verifies against a certificate that did not sign it"
done < <(find "$work/extracted" -name '*.exe' -print0)
[ "$n" = 4 ] || fail "the installer holds $n programs, not 4 (velora-helper, its service copy, velora-keys, velora-call)"
! verify "$(tampered "$msi")" || fail "the installer with a byte changed still verifies"
! verify "$msi" other-cert.pem || fail "the installer verifies against a certificate that did not sign it"

# ---- The same key on a token, through osslsigncode's PKCS#11 engine ---------------------
# A SoftHSM token stands in for the organisation's smart card or HSM.
engine=$(find /usr/lib -path '*/engines-3/pkcs11.so' -print -quit)
softhsm=$(find /usr/lib -name libsofthsm2.so -print -quit)
if [ -n "$engine" ] && [ -n "$softhsm" ] && command -v softhsm2-util >/dev/null; then
  export SOFTHSM2_CONF=$work/softhsm2.conf
  mkdir "$work/tokens"
  echo "directories.tokendir = $work/tokens" >"$SOFTHSM2_CONF"
  softhsm2-util --init-token --free --label "Code Signing" --pin 123456 --so-pin 12345678 >/dev/null
  openssl pkcs8 -topk8 -nocrypt -in key.pem -out key8.pem
  softhsm2-util --import key8.pem --token "Code Signing" --label "Signing Key" --id 01 --pin 123456 >/dev/null
  echo 123456 >pin
  cp "$work/stage/velora-call.exe" p12-signed.exe
  osslsigncode remove-signature -in p12-signed.exe -out unsigned.exe >/dev/null
  VELORA_SIGN_PKCS11_MODULE=$softhsm VELORA_SIGN_PKCS11_KEY='pkcs11:token=Code%20Signing;object=Signing%20Key;type=private' \
    VELORA_SIGN_PKCS11_CERTS=$work/cert.pem VELORA_SIGN_PASSWORD_FILE=$work/pin \
    "$source/packaging/windows/sign.sh" unsigned.exe || fail "sign.sh with a PKCS#11 token"
  verify unsigned.exe || fail "a program signed on the token does not verify: $(cat "$work/verify.out")"
  token="; so does a program signed on a PKCS#11 token"
else
  token=" (no PKCS#11 engine or SoftHSM: the token was not tried)"
fi

# The installer still installs what it says: signing left its tables alone.
got=$(msiinfo export "$msi" Property | tr -d '\r' | awk -F'\t' '$1 == "ProductVersion" { print $2 }')
[ "$got" = "$version" ] || fail "the signed installer's ProductVersion is $got"
echo "signing: the installer and its $n programs verify; changed copies and a foreign certificate do not$token"
