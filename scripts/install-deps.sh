#!/usr/bin/env bash
# Installs what building, testing and running velmord needs on Debian bookworm. Idempotent and
# quick when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

base=(
  build-essential cmake ninja-build pkg-config git
  rapidjson-dev libmicrohttpd-dev libmosquitto-dev libsnmp-dev libssl-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  procps iproute2 curl
  libsystemd-dev debootstrap dpkg-dev systemd
  # cpack's Debian generator: `file` finds the executables, dpkg-shlibdeps (dpkg-dev) their
  # library dependencies; a minimal bookworm has neither.
  file binutils
  nodejs
)
extra=()
if [ -f scripts/deps.txt ]; then
  while IFS= read -r line; do
    line="${line%%#*}"
    line="$(echo "$line" | xargs)"
    [ -n "$line" ] && extra+=("$line")
  done < scripts/deps.txt
fi

missing=()
for p in "${base[@]}" "${extra[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# promtool, Prometheus' own checker of the metrics text format, taken from Debian's prometheus
# package without installing the server itself (its postinst would start one).
if ! command -v promtool >/dev/null 2>&1; then
  echo "installing promtool from Debian's prometheus package"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  tmp="$(mktemp -d)"
  (cd "$tmp" && apt-get download -qq prometheus >/dev/null && dpkg-deb -x prometheus_*.deb x)
  $SUDO install -m 0755 "$tmp/x/usr/bin/promtool" /usr/local/bin/promtool
  rm -rf "$tmp"
fi

# npm packages of the test folders, each pinned by its package-lock.json.
while IFS= read -r lock; do
  dir="$(dirname "$lock")"
  if [ ! -d "$dir/node_modules" ] || [ "$lock" -nt "$dir/node_modules/.package-lock.json" ]; then
    echo "npm ci in $dir"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done < <(find tests bench -name package-lock.json -not -path '*/node_modules/*' 2>/dev/null)
