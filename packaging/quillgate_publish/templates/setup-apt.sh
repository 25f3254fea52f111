(
set -e
url=@URL@
fingerprint="@FINGERPRINT@"
fingerprint=$(echo "$fingerprint" | tr -d '[:space:]' | tr a-f A-F)
echo "$fingerprint" | grep -qx '[0-9A-F]\{40\}' || { echo "fingerprint \"$fingerprint\" is not 40 hexadecimal digits" >&2; exit 1; }
apt-get update
apt-get install -y curl ca-certificates gpgv
cd "$(mktemp -d)"
for f in SHA256SUMS SHA256SUMS.asc quillgate-archive-keyring.gpg; do
  curl -fsSLO "$url/$f"
done
gpgv --status-fd 1 --keyring ./quillgate-archive-keyring.gpg SHA256SUMS.asc SHA256SUMS >gpgv.status || true
grep -q "^\[GNUPG:\] VALIDSIG $fingerprint " gpgv.status || {
  echo "SHA256SUMS is not signed by $fingerprint" >&2
  sed -n "s/^\[GNUPG:\] VALIDSIG \([0-9A-F]*\) .*/It is signed by \1 instead: the publisher's key may have been rotated; check which key it announces now./p" gpgv.status >&2
  exit 1
}
kv=$(sed -n 's/^[0-9a-f]\{64\}  quillgate-archive-keyring_\([0-9]\{1,\}\)_all\.deb$/\1/p' SHA256SUMS | sort -n | tail -n 1)
test "${kv:-0}" -ge @KEYRING_VERSION@
curl -fsSLO "$url/quillgate-archive-keyring_${kv}_all.deb"
sha256sum -c --ignore-missing SHA256SUMS
apt-get install -y "./quillgate-archive-keyring_${kv}_all.deb"
apt-get update
apt-get install -y quillgate
)
