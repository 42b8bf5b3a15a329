#!/usr/bin/env bash
# Builds the Debian package from a build directory and installs it into a fresh Debian bookworm
# root made with debootstrap: checks the files, their owners (the program out of the service
# user's reach), a stripped program, the service user, the unit (systemd-analyze verify); that
# the program starts there (in a network namespace of its own, so its ports meet nothing else)
# with no devices and says so, then with a site's configuration serves its web page, metrics
# and OPC UA port; that an upgrade to a newer build keeps the site's configuration and
# certificates; and that remove keeps the configuration while purge removes everything.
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
for t in debootstrap cpack dpkg-deb systemd-analyze unshare chroot curl ip tar readelf sha256sum; do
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
version="$(dpkg-deb -f "$deb" Version)"
listing="$(dpkg-deb -c "$deb")"
for f in ./etc/kardo/velmord ./etc/kardo/libopcua3.so ./etc/kardo/libopcuacli4.so ./etc/kardo/config_server.cfg \
    ./etc/kardo/cnf.ini ./etc/kardo/web/help.html ./lib/systemd/system/velmord.service; do
    grep -q " $f\$" <<<"$listing" || fail "package lacks $f"
done
# Every file in the package belongs to root; the service's user gets only what postinst gives it.
if grep -v ' root/root ' <<<"$listing" | grep -q .; then
    grep -v ' root/root ' <<<"$listing"; fail "files in the package not owned by root"
fi
# The same build as a newer version, for the upgrade.
(cd "$build" && cpack -G DEB -B "$work/deb-next" -R "$version+1" >"$work/cpack-next.log" 2>&1) || {
    cat "$work/cpack-next.log"; fail "cpack of the newer version"; }
deb_next="$(ls "$work"/deb-next/velmord_*.deb 2>/dev/null | head -1)"
[ -n "$deb_next" ] || fail "no newer package built"

step "cmake --install keeps an existing configuration and strips the program"
inst="$work/install"
DESTDIR="$inst" cmake --install "$build" >"$work/install.log" 2>&1 || {
    cat "$work/install.log"; fail "cmake --install"; }
cfg="$inst/etc/kardo/config_server.cfg"
[ -f "$cfg" ] || fail "cmake --install put no configuration in place"
printf '%s\n' '{"devices":[],"Conf":{"OPC_UA_Port":4841}}' >"$cfg"
printf '[pwd]\npwd=site\n' >"$inst/etc/kardo/cnf.ini"
DESTDIR="$inst" cmake --install "$build" --strip >>"$work/install.log" 2>&1 || {
    cat "$work/install.log"; fail "cmake --install --strip"; }
grep -q 4841 "$cfg" || fail "cmake --install overwrote config_server.cfg"
grep -q 'pwd=site' "$inst/etc/kardo/cnf.ini" || fail "cmake --install overwrote cnf.ini"
if readelf -S "$inst/etc/kardo/velmord" | grep -q '\.symtab'; then
    fail "cmake --install --strip left the program unstripped"
fi
rm -rf "$inst"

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
cp "$deb" "$deb_next" "$root/tmp/"
debname="$(basename "$deb")"
debname_next="$(basename "$deb_next")"

in_root() {  # command... : runs in the root with /proc mounted, in a mount namespace
    unshare --mount --fork -- sh -c 'mount -t proc proc "$0/proc" && exec chroot "$0" "$@"' \
        "$root" "$@"
}

step "apt-get install ./$debname (dependencies from the mirror)"
in_root env DEBIAN_FRONTEND=noninteractive apt-get -qq update >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log"; fail "apt-get update in the root"; }
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "/tmp/$debname" >>"$work/apt.log" 2>&1 || { tail -40 "$work/apt.log"; fail "install"; }

step "installed files, owners, user, unit"
for f in /etc/kardo/velmord /etc/kardo/libopcua3.so /etc/kardo/libopcuacli4.so /etc/kardo/web/index-7.html \
    /etc/kardo/config_server.cfg /etc/kardo/cnf.ini /lib/systemd/system/velmord.service; do
    [ -e "$root$f" ] || fail "$f missing after install"
done
[ -x "$root/etc/kardo/velmord" ] || fail "program not executable"
[[ "$(in_root id velmord)" == *dialout* ]] || fail "service user velmord missing or not in dialout"
check_owners() {
    # Names as the installed system knows them (its user and group ids are its own).
    local st
    st="$(in_root stat -c '%U:%G %a' /etc/kardo)"
    [ "$st" = "root:velmord 770" ] || fail "/etc/kardo is $st, not root:velmord 770"
    for f in velmord libopcua3.so libopcuacli4.so web web/help.html; do
        [ "$(in_root stat -c %U "/etc/kardo/$f")" = root ] || fail "/etc/kardo/$f not owned by root"
    done
    for f in config_server.cfg cnf.ini; do
        st="$(in_root stat -c '%U %a' "/etc/kardo/$f")"
        [ "$st" = "velmord 640" ] || fail "$f is $st, not velmord 640"
    done
}
check_owners
# The service's user can make and remove files of its own there, but not change the program,
# its libraries or pages; under the unit they are read-only mounts besides, so that it cannot
# replace them either.
as_service() { chroot --userspec=velmord:velmord --groups=dialout "$root" /bin/sh -c "$1"; }
as_service 'touch /etc/kardo/probe && rm /etc/kardo/probe' || fail "service user cannot write its files"
for f in velmord libopcua3.so libopcuacli4.so web/help.html; do
    ! as_service "echo x >>/etc/kardo/$f" 2>/dev/null || fail "service user can write $f"
done
! as_service "touch /etc/kardo/web/new.html" 2>/dev/null || fail "service user can add pages"
unit_ro="$(grep '^ReadOnlyPaths=' "$root/lib/systemd/system/velmord.service")"
for f in velmord libopcua3.so libopcuacli4.so web; do
    [[ " ${unit_ro#ReadOnlyPaths=} " == *" /etc/kardo/$f "* ]] || fail "unit leaves $f writable"
done
# Stripped: no symbol table, no debug sections, and small.
if readelf -S "$root/etc/kardo/velmord" | grep -qE '\.symtab|\.debug_'; then
    fail "program not stripped"
fi
size=$(stat -c %s "$root/etc/kardo/velmord")
[ "$size" -lt 1048576 ] || fail "program is $size bytes, more than 1 MiB"
echo "program: $size bytes"
[ -L "$root/etc/systemd/system/multi-user.target.wants/velmord.service" ] ||
    fail "unit not enabled"
systemd-analyze verify --root="$root" velmord.service || fail "systemd-analyze verify"
[[ "$(in_root /etc/kardo/velmord --help)" == *--foreground* ]] || fail "--help"
[[ "$(in_root /etc/kardo/velmord --version)" == "velmord "* ]] || fail "--version"

# Starts the program as the unit does (the service user, the foreground mode) in a network
# namespace of its own, runs the named checks against it, stops it with SIGTERM.
run_service() {  # run_service fresh|configured
    unshare --net --mount --pid --fork -- bash -s "$root" "$1" <<'INNER' || fail "service run in the root ($1)"
set -euo pipefail
root="$1"
mode="$2"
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
page="$(curl -sf --max-time 5 http://127.0.0.1:8888/titek.php | iconv -f CP1251 -t UTF-8)"
metrics="$(curl -sf --max-time 5 http://127.0.0.1:8888/metrics)"
api="$(curl -sf --max-time 5 http://127.0.0.1:8888/api/devices)"
if [ "$mode" = fresh ]; then
    # Nothing is polled until the site says what: the log and the page say so.
    [[ "$page" == *"Устройства не настроены"* ]] || { echo "page: $page"; exit 1; }
    grep -q 'no devices configured' "$root/tmp/run.log" || { cat "$root/tmp/run.log"; exit 1; }
    grep -q '^velmord_tags 0$' <<<"$metrics" || { echo "metrics: $metrics"; exit 1; }
    ! grep -q ttyUSB "$root/tmp/run.log" || { cat "$root/tmp/run.log"; echo "polls a port"; exit 1; }
else
    [[ "$page" == *Meter1* ]] || { echo "data page without the site's device"; exit 1; }
    grep -q '^velmord_tags 5$' <<<"$metrics" || { echo "metrics: $metrics"; exit 1; }
    [[ "$api" == *'"name":"Meter1"'* ]] || { echo "api: $api"; exit 1; }
fi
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
}

step "fresh install: starts with no devices and says so"
run_service fresh

step "the site configures a meter and a web password"
site_cfg='{"devices":[{"Driver_Name":"Mercury_200","Params":[{"Name":"Name_dev","Value":"Meter1"},{"Name":"Address","Value":"1234567"},{"Name":"Com_port","Value":"ttyUSB0"},{"Name":"BaudRate","Value":"9600"},{"Name":"timeout_dev","Value":"100"}],"tags":[{"Number":0},{"Number":1},{"Number":2},{"Number":3},{"Number":4}]}],"Conf":{"OPC_UA_use":true,"OPC_UA_Port":4840}}'
printf '%s\n' "$site_cfg" >"$root/etc/kardo/config_server.cfg"
printf '[pwd]\npwd=site-secret\n[UseWebServer]\nUseWebServer=1\n[Port_WebServ]\nPort_WebServ=8888\n' \
    >"$root/etc/kardo/cnf.ini"
run_service configured
[ -d "$root/etc/kardo/pki" ] || fail "no pki/ after the OPC UA server's first start"
site_sums() { (cd "$root/etc/kardo" && find config_server.cfg cnf.ini pki -type f -print0 | sort -z |
    xargs -0 sha256sum); }
before="$(site_sums)"

step "upgrade to $debname_next keeps the site's configuration and certificates"
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "/tmp/$debname_next" >>"$work/apt.log" 2>&1 || { tail -40 "$work/apt.log"; fail "upgrade"; }
[ "$(in_root dpkg-query -W -f='${Version}' velmord)" = "$version+1" ] || fail "not upgraded"
[ "$(site_sums)" = "$before" ] || { diff <(echo "$before") <(site_sums); fail "site files changed by the upgrade"; }
check_owners
run_service configured

step "remove keeps the configuration, purge removes everything"
in_root env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q velmord >>"$work/apt.log" 2>&1 ||
    fail "apt-get remove"
[ ! -e "$root/etc/kardo/velmord" ] || fail "program left after remove"
[ -f "$root/etc/kardo/config_server.cfg" ] && [ -f "$root/etc/kardo/cnf.ini" ] ||
    fail "configuration lost on remove"
grep -q Meter1 "$root/etc/kardo/config_server.cfg" || fail "site configuration lost on remove"
in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q velmord >>"$work/apt.log" 2>&1 ||
    fail "apt-get purge"
[ ! -e "$root/etc/kardo" ] || { ls -la "$root/etc/kardo"; fail "/etc/kardo left after purge"; }
[ ! -e "$root/lib/systemd/system/velmord.service" ] || fail "unit left after purge"
echo "package test passed: $debname, upgraded to $debname_next"
