# Sourced by .ci/run and .ci/cross: the checks of the packages that one workflow made.
#
# check_packages DIR AGAIN: the .deb, the .rpm, the tarball, their SBOMs (SPDX, CycloneDX),
# the build record and SHA256SUMS in DIR are the same bytes as those in AGAIN, the same commit
# packaged in another clone; SHA256SUMS holds and lists every SBOM; CycloneDX's own validator
# accepts the CycloneDX SBOMs (tests/attest); each packaged executable carries the ELF package
# note, the .deb has Static-Built-Using and the RPM provides bundled(glibc) and
# bundled(libstdc++); lintian finds no error or warning in the .deb, and rpmlint nothing in the
# .rpm beyond the findings that .ci/rpmlint-check allows. Run from the top of the source tree.
check_packages() {
  local dir=$1 again=$2 f sbom
  for f in "$dir"/quillgate_*.deb "$dir"/quillgate-*.rpm "$dir"/quillgate-*.tar.gz \
    "$dir"/*.spdx.json "$dir"/*.cdx.json "$dir"/quillgate-*.build.json "$dir/SHA256SUMS"; do
    f=${f##*/}
    cmp "$dir/$f" "$again/$f"
    echo "$f: $(sha256sum <"$dir/$f" | cut -c1-16), the same from both clones"
  done
  (cd "$dir" && sha256sum -c SHA256SUMS)
  for f in "$dir"/quillgate_*.deb "$dir"/quillgate-*.rpm "$dir"/quillgate-*.tar.gz; do
    for sbom in "${f##*/}.spdx.json" "${f##*/}.cdx.json"; do
      grep -qF "  $sbom" "$dir/SHA256SUMS" || { echo "SHA256SUMS does not list $sbom"; return 1; }
    done
  done

  install_attest_validator "$dir/attest-validator"
  node "$dir/attest-validator/validate.mjs" "$dir"/*.cdx.json

  check_package_notes "$dir"
  local field provides
  field=$(dpkg-deb -f "$dir"/quillgate_*.deb Static-Built-Using)
  [[ $field == *"gcc-"*" (= "*")"* ]] || { echo "the .deb's Static-Built-Using is \"$field\""; return 1; }
  echo "Static-Built-Using: $field"
  provides=$(rpm -qp --provides "$dir"/quillgate-*.rpm)
  for f in 'bundled(glibc) = ' 'bundled(libstdc++) = '; do
    grep -F "$f" <<<"$provides" || { echo "the RPM does not provide $f..."; return 1; }
  done

  dpkg-deb -f "$dir"/quillgate_*.deb Architecture Depends
  # lintian leaves a file in TMPDIR on every run; it goes into the build folder.
  TMPDIR=$dir lintian --fail-on error,warning "$dir"/quillgate_*.deb
  echo "lintian: no error or warning"

  # .ci/rpmlint-check holds the findings that every static RPM has, and why.
  .ci/rpmlint-check "$dir"/quillgate-*.rpm
}

# check_package_notes DIR: readelf -n shows the ELF package note of quillgate at the packages'
# version-release and architecture in the executables of the .deb, the RPM and the tarball.
check_package_notes() {
  local dir=$1 unpacked deb_arch rpm_arch version exe type arch note
  unpacked=$(mktemp -d)
  dpkg-deb -x "$dir"/quillgate_*.deb "$unpacked/deb"
  mkdir "$unpacked/rpm" "$unpacked/tar"
  rpm2cpio "$dir"/quillgate-*.rpm | (cd "$unpacked/rpm" && cpio -idm --quiet)
  tar -xzf "$dir"/quillgate-*.tar.gz -C "$unpacked/tar"
  deb_arch=$(dpkg-deb -f "$dir"/quillgate_*.deb Architecture)
  version=$(dpkg-deb -f "$dir"/quillgate_*.deb Version)
  rpm_arch=$(rpm -qp --qf '%{ARCH}' "$dir"/quillgate-*.rpm)
  for exe in deb/usr/bin/quillgate:deb:$deb_arch rpm/usr/bin/quillgate:rpm:$rpm_arch \
    tar/quillgate-*/quillgate:rpm:$rpm_arch; do
    IFS=: read -r exe type arch <<<"$exe"
    note=$(readelf -n "$unpacked"/$exe | sed -n 's/^ *Packaging Metadata: //p')
    case $note in
      '{"type":"'"$type"'","name":"quillgate","version":"'"$version"'","architecture":"'"$arch"'",'*) ;;
      *) echo "$exe carries the package note \"$note\""; rm -rf "$unpacked"; return 1 ;;
    esac
    echo "$exe: package note $note"
  done
  rm -rf "$unpacked"
}

# install_attest_validator FOLDER: installs tests/attest's validator into FOLDER, its npm
# packages pinned by the lock file. Then `node FOLDER/validate.mjs FILE...` validates each
# file by its kind (CycloneDX SBOMs, *.cdx.json), one line per file, exit status 1 if any fails.
install_attest_validator() {
  local folder=$1
  rm -rf "$folder" && mkdir -p "$folder"
  cp tests/attest/package.json tests/attest/package-lock.json tests/attest/.npmrc \
    tests/attest/validate.mjs "$folder/"
  (cd "$folder" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
}

# unpack_on_trixie FOLDER TEST...: runs the pytest files TEST... of the source tree with Debian
# 13's Python, dpkg and rpm (rpm2archive -n, which writes an RPM's payload as a plain tar), in a
# throwaway root under FOLDER that holds a copy of packaging/ and tests/.
unpack_on_trixie() {
  local folder=$1 root=$1/root
  shift
  rm -rf "$folder" && mkdir -p "$folder"
  mmdebstrap --variant=apt --quiet --include=python3-pytest,rpm,rpm2cpio trixie "$root" \
    >"$folder/mmdebstrap.log" 2>&1 ||
    { cat "$folder/mmdebstrap.log"; return 1; }
  mkdir "$root/src" && cp -a packaging tests "$root/src/"
  chroot "$root" env -i PATH=/usr/bin:/bin HOME=/tmp PYTHONDONTWRITEBYTECODE=1 sh -c \
    'cd /src && python3 --version && exec python3 -m pytest -q -p no:cacheprovider "$@"' sh "$@"
  local status=$?
  rm -rf "$root"
  return $status
}

# install_statement_validator FOLDER: builds FOLDER/validate-statement, the in-toto attestation
# framework's own validation of a Statement v1 and its SLSA provenance v1 predicate
# (tests/attest/validate_statement.go), from Debian 13's golang-github-in-toto-attestation-dev
# in a throwaway root. Then `FOLDER/validate-statement FILE...` prints one line per file, exit
# status 1 if any is not valid.
install_statement_validator() {
  local folder=$1 root=$1/root
  rm -rf "$folder" && mkdir -p "$folder"
  mmdebstrap --variant=apt --quiet --include=golang-go,golang-github-in-toto-attestation-dev \
    trixie "$root" >"$folder/mmdebstrap.log" 2>&1 || { cat "$folder/mmdebstrap.log"; return 1; }
  cp tests/attest/validate_statement.go "$root/tmp/"
  # Debian's Go sources in GOPATH form; the result is static, and runs outside the root.
  chroot "$root" env PATH=/usr/lib/go/bin:/usr/bin:/bin GOROOT=/usr/lib/go GO111MODULE=off \
    GOPATH=/usr/share/gocode CGO_ENABLED=0 GOCACHE=/tmp/gocache GOTELEMETRY=off HOME=/tmp \
    go build -trimpath -o /tmp/validate-statement /tmp/validate_statement.go
  mv "$root/tmp/validate-statement" "$folder/"
  rm -rf "$root"
}
