#!/bin/bash
# Data page against a static file of the same size, from the same server in the same run:
# 10 000 tags, "p_ti=all", 16 connections (wrk). Prints both rates, latencies and the ratio.
set -u
host_bin="$1"
duration="${BENCH_SECONDS:-10}"
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)"; exit 1; }
dir=$(mktemp -d)
pid=""
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/web"
# Values keep changing under the tag lock while the page is served, as in the service.
"$host_bin" --dir "$dir" --tags 10000 --updates --max-seconds 300 >"$dir/host.out" 2>&1 &
pid=$!
for _ in $(seq 1 100); do
    grep -q '^PORT ' "$dir/host.out" 2>/dev/null && break
    sleep 0.1
done
port=$(sed -n 's/^PORT //p' "$dir/host.out")
[ -n "$port" ] || { echo "web host did not start"; cat "$dir/host.out"; exit 1; }
base="http://127.0.0.1:$port"

# The reference: the page itself, saved as a static file.
curl -s --max-time 10 "$base/titek.php?p_ti=all" >"$dir/web/reference.html"
size=$(wc -c <"$dir/web/reference.html")
ref_size=$(curl -s --max-time 10 "$base/reference.html" | wc -c)
rows=$(grep -c '^<tr class=' "$dir/web/reference.html")

run() {  # url -> "requests/s avg-latency p99-latency"
    wrk -t2 -c16 -d"${duration}s" --latency "$1" >"$dir/wrk.out" 2>&1
    local rps avg p99
    rps=$(awk '/^Requests\/sec:/ {print $2}' "$dir/wrk.out")
    avg=$(awk '$1 == "Latency" {print $2; exit}' "$dir/wrk.out")
    p99=$(awk '$1 == "99%" {print $2}' "$dir/wrk.out")
    if grep -q 'Non-2xx\|Socket errors' "$dir/wrk.out"; then grep 'Non-2xx\|Socket errors' "$dir/wrk.out" >&2; fi
    echo "$rps $avg $p99"
}

echo "workload: data page, $rows rows of 10000 tags (p_ti=all), $size bytes; static file $ref_size bytes"
echo "clients: wrk, 2 threads, 16 connections, ${duration} s each, loopback"
read -r page_rps page_avg page_p99 <<<"$(run "$base/titek.php?p_ti=all")"
read -r file_rps file_avg file_p99 <<<"$(run "$base/reference.html")"
printf 'data page   : %10.1f req/s  latency avg %s  p99 %s\n' "$page_rps" "$page_avg" "$page_p99"
printf 'static file : %10.1f req/s  latency avg %s  p99 %s\n' "$file_rps" "$file_avg" "$file_p99"
ratio=$(awk -v a="$page_rps" -v b="$file_rps" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
echo "ratio data page / static file: $ratio (target >= 0.80)"
