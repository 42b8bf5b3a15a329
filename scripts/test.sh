#!/usr/bin/env bash
# The one test command: installs what is missing, builds, runs every test, and a short fuzz run,
# the thread-sanitizer build of the threaded suites and the address + undefined-behaviour
# sanitizer build of the unit and end-to-end suites.
#   VELMORD_SKIP_TSAN=1  skip the thread-sanitizer run
#   VELMORD_SKIP_ASAN=1  skip the address/undefined-behaviour sanitizer run
#   VELMORD_SKIP_PACKAGE=1  skip the Debian package test (it needs root and Debian's mirror)
#   VELMORD_SKIP_FUZZ=1  skip the fuzz run
set -euo pipefail
cd "$(dirname "$0")/.."

# Wall time of every phase, printed at the end: the run must stay well inside CI's limit, and
# these figures show where it goes.
phase_names=()
phase_seconds=()
phase_name=""
phase_start=0
phase() {  # phase NAME: ends the running phase and starts NAME ("" ends only)
  local now
  now=$(date +%s)
  if [ -n "$phase_name" ]; then
    phase_names+=("$phase_name")
    phase_seconds+=($(( now - phase_start )))
  fi
  phase_name="$1"
  phase_start=$now
}
print_phases() {
  phase ""
  local total=0 i
  echo "== phase times"
  for i in "${!phase_names[@]}"; do
    printf '%-24s %5d s\n' "${phase_names[$i]}" "${phase_seconds[$i]}"
    total=$(( total + phase_seconds[i] ))
  done
  printf '%-24s %5d s\n' "total" "$total"
}
trap print_phases EXIT

phase "install"
scripts/install-deps.sh

phase "default build"
cmake --preset default >/dev/null
cmake --build --preset default -j2

status=0
phase "default ctest"
echo "== tests"
ctest --preset default -j2 --timeout 600 --output-on-failure || status=1

if [ "${VELMORD_SKIP_PACKAGE:-0}" != 1 ]; then
  phase "package"
  echo "== Debian package: cpack, install into a debootstrap bookworm root (Debian's mirror), start there"
  tests/package/deb_install_test.sh build || status=1
else
  echo "== Debian package test SKIPPED (VELMORD_SKIP_PACKAGE=1)"
fi

if [ "${VELMORD_SKIP_TSAN:-0}" != 1 ]; then
  phase "tsan build"
  echo "== thread sanitizer"
  cmake --preset tsan >/dev/null
  tsan_targets=(config_tests registry_tests publish_tests line_tests meter_drivers_e2e_tests web_tests
                ua_stack_test opcua3_test mqtt_broker_tests snmp_tests ping_tests
                opcuacli4_test opcua_client_tests journal_tests modbus_tests)
  cmake --build --preset tsan -j2 --target "${tsan_targets[@]}"
  phase "tsan run"
  # Run the sanitized binaries directly: every test in them must pass without a report.
  for t in "${tsan_targets[@]}"; do
    bin="$(find build-tsan -type f -name "$t" -perm -u+x | head -1)"
    if [ -z "$bin" ]; then echo "tsan $t: not built"; status=1; continue; fi
    if TSAN_OPTIONS="halt_on_error=1" "$bin" --gtest_brief=1 >"build-tsan/$t.log" 2>&1; then
      echo "tsan $t: clean"
    else
      echo "tsan $t: FAILED"; tail -40 "build-tsan/$t.log"; status=1
    fi
  done
fi

if [ "${VELMORD_SKIP_ASAN:-0}" != 1 ]; then
  phase "asan-ubsan build"
  echo "== address and undefined-behaviour sanitizers"
  cmake --preset asan-ubsan >/dev/null
  cmake --build --preset asan-ubsan -j2
  phase "asan-ubsan ctest"
  # Every sanitized process writes its reports here, the daemons and hosts that the node tests
  # start included (their exit status is not always looked at): any file here fails the run.
  reports="$PWD/build-asan/sanitizer-reports"
  rm -rf "$reports" && mkdir -p "$reports"
  asan_status=0
  # The browser test only repeats web.curl's pages through Chromium; it stays out.
  ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:check_initialization_order=1" \
  UBSAN_OPTIONS="log_path=$reports/ubsan:halt_on_error=1:print_stacktrace=1" \
  LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0" \
  VELMORD_SANITIZED=1 \
    ctest --preset asan-ubsan -j2 --timeout 900 --output-on-failure -E '^web[.]browser$' \
    || asan_status=1
  for f in "$reports"/*; do
    [ -e "$f" ] || continue
    echo "-- sanitizer report $f"; cat "$f"; asan_status=1
  done
  [ $asan_status -eq 0 ] || status=1
fi

if [ "${VELMORD_SKIP_FUZZ:-0}" != 1 ]; then
  phase "fuzz build"
  echo "== short fuzz run"
  scripts/fuzz-short.sh --build-only || status=1
  phase "fuzz run"
  scripts/fuzz-short.sh 30 || status=1
fi


if [ $status -eq 0 ]; then echo "ALL TESTS PASSED"; else echo "SOME TESTS FAILED"; fi
exit $status
