#!/bin/sh
# The long fuzz run, for a nightly job or by hand: every target of scripts/fuzz-short.sh for
# 10 minutes (or the given number of seconds) on its seeds. Findings fail the run and stay in
# fuzz/corpus-run/<target>/; the corpus grown there is reused by the next run.
# Usage: scripts/fuzz-long.sh [seconds per target]
set -eu
FUZZ_SECONDS_CAP=0 exec "$(dirname "$0")/fuzz-short.sh" "${1:-600}"
