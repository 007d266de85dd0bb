#!/usr/bin/env bash
# Fetches the third-party files of the browser console (www/vendor/) from the
# npm registry at pinned versions, checks the package's integrity as the
# registry recorded it and the copied file's SHA-256, and copies the file.
# www/vendor/README.md lists the same versions and checksums.
#
# Usage: scripts/vendor-www.sh          fetch and copy every pinned file
#        scripts/vendor-www.sh --check  only check the files in www/vendor/
set -Eeuo pipefail

# shellcheck source=scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

vendor="$DURIDA_ROOT/www/vendor"

# package, version, npm integrity of the package, file in the package,
# file in www/vendor/, SHA-256 of that file.
PINNED=(
  "qrcode-generator|2.0.4|sha512-mZSiP6RnbHl4xL2Ap5HfkjLnmxfKcPWpWe/c+5XxCuetEenqmNFf1FH/ftXPCtFG5/TDobjsjz6sSNL0Sr8Z9g==|package/dist/qrcode.mjs|qrcode.js|ea91d7118a5395289170da848b7c6758b996163bfbccf312591ab65a4911b7c0"
)

sha256_of() { sha256sum "$1" | cut -d' ' -f1; }

check_only=0
if [[ ${1:-} == "--check" ]]; then
  check_only=1
elif [[ $# -gt 0 ]]; then
  durida_error "unknown argument: $1"
  exit 2
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

status=0
for entry in "${PINNED[@]}"; do
  IFS='|' read -r name version integrity inner target sha256 <<<"$entry"
  if ((check_only)); then
    if [[ $(sha256_of "$vendor/$target") != "$sha256" ]]; then
      durida_error "www/vendor/$target is not $name $version"
      status=1
    fi
    continue
  fi

  durida_log "fetching $name@$version"
  tarball="$(cd "$work" && npm pack --silent "$name@$version")"
  actual="sha512-$(openssl dgst -sha512 -binary "$work/$tarball" | base64 -w0)"
  if [[ $actual != "$integrity" ]]; then
    durida_error "$name@$version: integrity $actual, expected $integrity"
    exit 1
  fi
  mkdir -p "$work/$name"
  tar -xzf "$work/$tarball" -C "$work/$name" "$inner"
  if [[ $(sha256_of "$work/$name/$inner") != "$sha256" ]]; then
    durida_error "$name@$version: $inner has SHA-256 $(sha256_of "$work/$name/$inner"), expected $sha256"
    exit 1
  fi
  mkdir -p "$vendor"
  cp "$work/$name/$inner" "$vendor/$target"
  durida_log "www/vendor/$target = $name $version $inner (SHA-256 $sha256)"
done
exit "$status"
