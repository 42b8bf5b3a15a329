#!/usr/bin/env bash
# Builds the fuzz targets with the "fuzz" preset (clang-14, libFuzzer) and runs each for a
# short while on a copy of its seed corpus, as many at once as there are cores (FUZZ_JOBS).
# Usage: scripts/fuzz-short.sh [seconds per target | --build-only]
# (at most 60 s; scripts/fuzz-long.sh runs the same targets for longer).
set -eu
cd "$(dirname "$0")/.."
seconds="${1:-60}"
build_only=0
if [ "$seconds" = --build-only ]; then build_only=1; seconds=0; fi
cap="${FUZZ_SECONDS_CAP:-60}"
[ "$cap" -gt 0 ] && [ "$seconds" -gt "$cap" ] && seconds=$cap

cmake --preset fuzz >/dev/null
targets="opcua_decode_fuzz opcua_connection_fuzz opcua_service_fuzz opcua_client_fuzz merc200_reply_fuzz
         modbus_reply_fuzz
         milur_reply_fuzz snmp_reply_fuzz mqtt_message_fuzz
         web_request_fuzz config_fuzz"
# A target that does not exist in this build is skipped; the others are built in one go, so that
# both cores stay busy across targets; a compile error is fatal.
known="$(cmake --build --preset fuzz --target help)"
built=""
for t in $targets; do
    if printf '%s\n' "$known" | grep -q "^$t:"; then built="$built $t"; fi
done
[ -n "$built" ] || { echo "fuzz-short: no fuzz target in this build" >&2; exit 1; }
# shellcheck disable=SC2086
cmake --build --preset fuzz -j2 --target $built >/dev/null || cmake --build --preset fuzz -j2 --target $built
[ "$build_only" -eq 0 ] || exit 0

# One target's run; its status is its exit code.
run_one() {
    local t="$1" seeds work exe max_len
    # A target's own seeds (corpus/opcua_service for opcua_service_fuzz), else its family's
    # (corpus/opcua for every other opcua_* target, corpus/merc200 for merc200_reply_fuzz).
    seeds="fuzz/corpus/${t%_fuzz}"
    [ -d "$seeds" ] || seeds="fuzz/corpus/${t%%_*}"
    work="fuzz/corpus-run/$t"
    mkdir -p "$work"
    [ -d "$seeds" ] && cp -n "$seeds"/* "$work"/ 2>/dev/null || true
    # Targets of fuzz/ are built in build-fuzz/fuzz, the drivers' beside their libraries.
    exe="build-fuzz/fuzz/$t"
    [ -x "$exe" ] || exe="$(find build-fuzz -type f -name "$t" -perm -u+x | head -1)"
    [ -n "$exe" ] || { echo "fuzz-short: $t built but not found" >&2; return 1; }
    # Payloads of up to 1 MiB reach the MQTT handler, as a broker delivers them.
    max_len=""
    [ "$t" = mqtt_message_fuzz ] && max_len="-max_len=1048576"
    if ! "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 $max_len \
            -artifact_prefix="$work/" -print_final_stats=1 "$work" >"$work.log" 2>&1; then
        echo "fuzz-short: $t found a fault; see $work.log and the crash-* file in $work/" >&2
        tail -40 "$work.log" >&2
        return 1
    fi
    echo "fuzz-short: $t for ${seconds}s: $(grep -E "^Done" "$work.log" | tail -1)"
}

# Every target gets its full time on a core of its own; the targets share the cores in turn.
jobs="${FUZZ_JOBS:-$(nproc)}"
status=0
running=0
for t in $built; do
    if [ "$running" -ge "$jobs" ]; then
        wait -n || status=1
        running=$((running - 1))
    fi
    run_one "$t" &
    running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
    wait -n || status=1
    running=$((running - 1))
done
exit $status
