#!/usr/bin/env bash
# Builds the Debian package from a build directory and installs it into a fresh Debian bookworm
# root made with debootstrap: checks the files, the service user, the unit (systemd-analyze
# verify), that the program starts there with the sample configuration (in a network namespace of
# its own, so its ports meet nothing else) and serves its web page, metrics and OPC UA port, and
# that remove keeps the configuration while purge removes everything.
#
# Needs root and Debian's package mirror (debootstrap and apt-get in the root). The debootstrap
# result is kept as a tarball in VELMORD_PKGTEST_CACHE so that later runs only unpack it.
#   deb_install_test.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:?usage: deb_install_test.sh BUILD_DIR}" && pwd)"
cache="${VELMORD_PKGTEST_CACHE:-/var/cache/velmord-pkgtest}"
mirror="${VELMORD_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
work="$build/pkgtest"
root="$work/root"

fail() { echo "PACKAGE TEST FAILED: $*" >&2; exit 1; }
step() { echo "-- $*"; }
[ "$(id -u)" -eq 0 ] || fail "must run as root (debootstrap, chroot, network namespaces)"
for t in debootstrap cpack dpkg-deb systemd-analyze unshare chroot curl ip tar; do
    command -v "$t" >/dev/null || fail "$t is not installed (scripts/install-deps.sh installs it)"
done

cleanup() {
    # Nothing stays mounted: every mount below is made inside a mount namespace of its own.
    rm -rf "$root"
}
trap cleanup EXIT

step "package"
rm -rf "$work" && mkdir -p "$work"
(cd "$build" && cpack -G DEB -B "$work/deb" >"$work/cpack.log" 2>&1) || {
    cat "$work/cpack.log"; fail "cpack"; }
deb="$(ls "$work"/deb/velmord_*.deb 2>/dev/null | head -1)"
[ -n "$deb" ] || fail "no package built"
info="$(dpkg-deb -I "$deb")"
grep -q 'Depends:.*libmicrohttpd' <<<"$info" || fail "package depends on no libmicrohttpd"
listing="$(dpkg-deb -c "$deb")"
for f in ./etc/kardo/velmord ./etc/kardo/libopcua3.so ./etc/kardo/libopcuacli4.so ./etc/kardo/config_server.cfg \
    ./etc/kardo/cnf.ini ./etc/kardo/web/help.html ./lib/systemd/system/velmord.service; do
    grep -q " $f\$" <<<"$listing" || fail "package lacks $f"
done

base="$cache/bookworm-base.tar"
if [ ! -f "$base" ]; then
    step "debootstrap bookworm (first run only; kept in $base)"
    mkdir -p "$cache"
    tmp="$cache/root.tmp"
    rm -rf "$tmp"
    debootstrap --variant=minbase --include=systemd --cache-dir="$cache" bookworm "$tmp" \
        "$mirror" >"$work/debootstrap.log" 2>&1 || { tail -30 "$work/debootstrap.log"; fail "debootstrap"; }
    tar -C "$tmp" -cf "$base.part" . && mv "$base.part" "$base"
    rm -rf "$tmp"
fi
step "fresh root"
mkdir -p "$root"
tar -C "$root" -xf "$base"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
cp "$deb" "$root/tmp/"
debname="$(basename "$deb")"

in_root() {  # command... : runs in the root with /proc mounted, in a mount namespace
    unshare --mount --fork -- sh -c 'mount -t proc proc "$0/proc" && exec chroot "$0" "$@"' \
        "$root" "$@"
}

step "apt-get install ./$debname (dependencies from the mirror)"
in_root env DEBIAN_FRONTEND=noninteractive apt-get -qq update >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log"; fail "apt-get update in the root"; }
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "/tmp/$debname" >>"$work/apt.log" 2>&1 || { tail -40 "$work/apt.log"; fail "install"; }

step "installed files, user, unit"
for f in /etc/kardo/velmord /etc/kardo/libopcua3.so /etc/kardo/libopcuacli4.so /etc/kardo/web/index-7.html \
    /etc/kardo/config_server.cfg /etc/kardo/cnf.ini /lib/systemd/system/velmord.service; do
    [ -e "$root$f" ] || fail "$f missing after install"
done
[ -x "$root/etc/kardo/velmord" ] || fail "program not executable"
[[ "$(in_root id velmord)" == *dialout* ]] || fail "service user velmord missing or not in dialout"
[ "$(in_root stat -c %U /etc/kardo)" = velmord ] || fail "/etc/kardo not owned by velmord"
[ "$(stat -c %a "$root/etc/kardo/cnf.ini")" = 640 ] || fail "cnf.ini readable by others"
[ -L "$root/etc/systemd/system/multi-user.target.wants/velmord.service" ] ||
    fail "unit not enabled"
systemd-analyze verify --root="$root" velmord.service || fail "systemd-analyze verify"
[[ "$(in_root /etc/kardo/velmord --help)" == *--foreground* ]] || fail "--help"
[[ "$(in_root /etc/kardo/velmord --version)" == "velmord "* ]] || fail "--version"

step "start with the sample configuration (own network namespace)"
# As the unit does: the service user, the foreground mode; Ctrl-C/SIGTERM stop it in order.
unshare --net --mount --pid --fork -- bash -s "$root" <<'INNER' || fail "service run in the root"
set -euo pipefail
root="$1"
ip link set lo up
mount -t proc proc "$root/proc"
chroot --userspec=velmord:velmord --groups=dialout "$root" /etc/kardo/velmord --foreground \
    >"$root/tmp/run.log" 2>&1 &
pid=$!
ok=""
for _ in $(seq 1 100); do
    if curl -s -o /dev/null --max-time 2 http://127.0.0.1:8888/; then ok=1; break; fi
    sleep 0.1
done
[ -n "$ok" ] || { cat "$root/tmp/run.log"; echo "web server did not answer"; exit 1; }
page="$(curl -sf --max-time 5 http://127.0.0.1:8888/titek.php)"
[[ "$page" == *Meter1* ]] || { echo "data page without the sample device"; exit 1; }
metrics="$(curl -sf --max-time 5 http://127.0.0.1:8888/metrics)"
grep -q '^velmord_tags 5$' <<<"$metrics" || { echo "metrics: $metrics"; exit 1; }
api="$(curl -sf --max-time 5 http://127.0.0.1:8888/api/devices)"
[[ "$api" == *'"name":"Meter1"'* ]] || { echo "api: $api"; exit 1; }
# The OPC UA server: port 4840 (0x12E8) listening (state 0A), IPv4 or dual-stack IPv6.
listening=""
for _ in $(seq 1 50); do
    if cat /proc/net/tcp /proc/net/tcp6 | grep -qiE ':12E8 0+:0000 0A'; then listening=1; break; fi
    sleep 0.1
done
[ -n "$listening" ] || { echo "OPC UA port 4840 not listening"; cat "$root/tmp/run.log"; exit 1; }
kill -TERM "$pid"
rc=0
wait "$pid" || rc=$?
[ "$rc" -eq 0 ] || { echo "exit status $rc after SIGTERM"; cat "$root/tmp/run.log"; exit 1; }
grep -q 'stopped' "$root/tmp/run.log" || { echo "no orderly stop"; cat "$root/tmp/run.log"; exit 1; }
[ -f "$root/etc/kardo/log_service.txt" ] || { echo "service log not written in /etc/kardo"; exit 1; }
INNER

step "remove keeps the configuration, purge removes everything"
in_root env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q velmord >>"$work/apt.log" 2>&1 ||
    fail "apt-get remove"
[ ! -e "$root/etc/kardo/velmord" ] || fail "program left after remove"
[ -f "$root/etc/kardo/config_server.cfg" ] && [ -f "$root/etc/kardo/cnf.ini" ] ||
    fail "configuration lost on remove"
in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q velmord >>"$work/apt.log" 2>&1 ||
    fail "apt-get purge"
[ ! -e "$root/etc/kardo" ] || { ls -la "$root/etc/kardo"; fail "/etc/kardo left after purge"; }
[ ! -e "$root/lib/systemd/system/velmord.service" ] || fail "unit left after purge"
echo "package test passed: $debname"
