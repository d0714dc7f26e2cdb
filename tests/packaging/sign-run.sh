#!/usr/bin/env bash
# Signing as the release does it: a throwaway self-signed certificate, the zips made with
# it (every binary stripped at the link, then signed), each signature verified against
# that certificate, an unsigned DLL refused by the same check, and the signed karvo.dll
# loaded from the signed zip by its own lua.exe under Wine, its version still readable.
# usage: sign-run.sh <build tree> <zip name> <work directory> <version-read.exe>  (KARVO_WINE_ENV)
set -u
# shellcheck source=/dev/null  # the build tree's wine-env.sh
. "$KARVO_WINE_ENV"
here=$(cd "$(dirname "$0")" && pwd)
. "$here/common.sh"
build=$1 name=$2 work=$3 version_read=$4
command -v osslsigncode >/dev/null && command -v openssl >/dev/null ||
  { echo "skipped: osslsigncode or openssl is not installed"; exit 77; }
rm -rf "$work" "$work.keys" && mkdir -p "$work.keys/out"
keys=$work.keys
openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -subj "/CN=karvo test signing" \
  -keyout "$keys/key.pem" -out "$keys/cert.pem" >/dev/null 2>&1 || fail "openssl could not make a certificate"
# A key with a password, given in a file as package.sh --pass-file gives it: the same
# certificate, so both runs' signatures verify against it.
printf 'throwaway-%s\n' "$$" >"$keys/pass"
openssl pkey -in "$keys/key.pem" -aes256 -passout "file:$keys/pass" -out "$keys/key-pass.pem" 2>/dev/null ||
  fail "openssl could not encrypt the key"
KARVO_SIGN_CERT=$keys/cert.pem KARVO_SIGN_KEY=$keys/key-pass.pem KARVO_SIGN_PASSFILE=$keys/pass \
  KARVO_PACKAGE_OUT=$keys/out cmake --build "$build" --target karvo_zip >"$keys/zip.log" 2>&1 ||
  { cat "$keys/zip.log"; fail "the zips signed with a key that has a password"; }
grep -q "$(cat "$keys/pass")" "$keys/zip.log" && fail "the key's password appears in the build's output"
for zip in "$name" "$name-lua"; do
  rm -rf "$keys/check" && mkdir "$keys/check" && (cd "$keys/check" && cmake -E tar xf "$keys/out/$zip.zip")
  osslsigncode verify -CAfile "$keys/cert.pem" -in "$keys/check/$zip/karvo.dll" >/dev/null 2>&1 ||
    fail "$zip.zip signed with a key that has a password: karvo.dll does not verify"
done
echo "signed with a key that has a password: verified"
echo wrong >"$keys/wrong"
if KARVO_SIGN_CERT=$keys/cert.pem KARVO_SIGN_KEY=$keys/key-pass.pem KARVO_SIGN_PASSFILE=$keys/wrong \
   KARVO_PACKAGE_OUT=$keys/out-wrong cmake --build "$build" --target karvo_zip >"$keys/wrong.log" 2>&1; then
  fail "a wrong password made zips"
fi
grep -q 'signing karvo.dll failed' "$keys/wrong.log" || { cat "$keys/wrong.log"; fail "a wrong password was not reported"; }
[ ! -e "$keys/out-wrong/.stage" ] || fail "the failed run left its stage in $keys/out-wrong"
if compgen -G "$keys/out-wrong/*.zip" >/dev/null; then fail "the failed run left a zip"; fi
echo "a wrong password: the zip target fails, naming the file it could not sign, and leaves nothing behind"
KARVO_SIGN_CERT=$keys/cert.pem KARVO_SIGN_KEY=$keys/key.pem KARVO_PACKAGE_OUT=$keys/out \
  cmake --build "$build" --target karvo_zip >"$keys/zip.log" 2>&1 || { cat "$keys/zip.log"; fail "the signed zip"; }
echo "$(grep -c '^-- signed ' "$keys/zip.log") binaries signed"
trap cleanup_prefix EXIT
fresh_prefix "$work"
for zip in "$name" "$name-lua"; do
  (cd "$WINEPREFIX/drive_c" && cmake -E tar xf "$keys/out/$zip.zip") || fail "cannot unpack $zip.zip"
done
top=$WINEPREFIX/drive_c/$name-lua
for f in "$name/karvo.dll" "$name-lua/karvo.dll" "$name-lua/lua.exe" "$name-lua/lua51.dll"; do
  osslsigncode verify -CAfile "$keys/cert.pem" -in "$WINEPREFIX/drive_c/$f" >"$keys/verify.log" 2>&1 ||
    { cat "$keys/verify.log"; fail "the signature of $f does not verify"; }
  echo "$f: $(grep -m 1 'Signature verification' "$keys/verify.log")"
done
# The check can fail: the DLL of the unsigned build has no signature to verify.
if osslsigncode verify -CAfile "$keys/cert.pem" -in "$build/bin/karvo.dll" >/dev/null 2>&1; then
  fail "an unsigned karvo.dll passed the verification"
fi
cp "$here/load-check.lua" "$version_read" "$top/"
out=$(in_prefix "$name-lua" lua.exe load-check.lua)
printf '%s\n' "$out"
printf '%s\n' "$out" | grep -q "loaded with 94 functions" || fail "the signed karvo.dll did not load"
in_prefix "$name-lua" version-read.exe karvo.dll | grep -x 'ProductVersion=.*' || fail "no version in the signed karvo.dll"
rm -rf "$keys"
echo PASS
