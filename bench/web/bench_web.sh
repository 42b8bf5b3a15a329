#!/bin/bash
# Data page and /api/tags, each against a static file of the same size, from the same server in
# the same run: 10 000 tags, 16 connections (wrk). Prints both rates, latencies and the ratios,
# then the server's CPU time per /metrics scrape.
set -u
host_bin="$1"
duration="${BENCH_SECONDS:-5}"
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

server_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
ticks_per_s=$(getconf CLK_TCK)

run() {  # url -> "requests/s avg-latency p99-latency server-cpu-ms-per-request"
    local t0 t1 rps avg p99 n cpu
    t0=$(server_ticks)
    wrk -t2 -c16 -d"${duration}s" --latency "$1" >"$dir/wrk.out" 2>&1
    t1=$(server_ticks)
    rps=$(awk '/^Requests\/sec:/ {print $2}' "$dir/wrk.out")
    avg=$(awk '$1 == "Latency" {print $2; exit}' "$dir/wrk.out")
    p99=$(awk '$1 == "99%" {print $2}' "$dir/wrk.out")
    n=$(awk '/requests in/ {print $1}' "$dir/wrk.out")
    cpu=$(awk -v d=$((t1 - t0)) -v hz="$ticks_per_s" -v n="$n" 'BEGIN { printf "%.3f", (n > 0 ? d * 1000 / hz / n : 0) }')
    if grep -q 'Non-2xx\|Socket errors' "$dir/wrk.out"; then grep 'Non-2xx\|Socket errors' "$dir/wrk.out" >&2; fi
    echo "$rps $avg $p99 $cpu"
}

echo "workload: data page, $rows rows of 10000 tags (p_ti=all), $size bytes; static file $ref_size bytes"
echo "clients: wrk, 2 threads, 16 connections, ${duration} s each, loopback"
# Alternate the two in rounds so that load from elsewhere on the machine hits both alike. The
# server's own CPU time per request is printed too: it does not depend on that load.
rounds="${BENCH_ROUNDS:-3}"
page_sum=0
file_sum=0
page_cpu_sum=0
file_cpu_sum=0
for r in $(seq 1 "$rounds"); do
    read -r page_rps page_avg page_p99 page_cpu <<<"$(run "$base/titek.php?p_ti=all")"
    read -r file_rps file_avg file_p99 file_cpu <<<"$(run "$base/reference.html")"
    printf 'round %d  data page %7.1f req/s (avg %s, p99 %s, server %s ms CPU/req)   static file %7.1f req/s (avg %s, p99 %s, server %s ms CPU/req)\n' \
        "$r" "$page_rps" "$page_avg" "$page_p99" "$page_cpu" "$file_rps" "$file_avg" "$file_p99" "$file_cpu"
    page_sum=$(awk -v a="$page_sum" -v b="$page_rps" 'BEGIN { print a + b }')
    file_sum=$(awk -v a="$file_sum" -v b="$file_rps" 'BEGIN { print a + b }')
    page_cpu_sum=$(awk -v a="$page_cpu_sum" -v b="$page_cpu" 'BEGIN { print a + b }')
    file_cpu_sum=$(awk -v a="$file_cpu_sum" -v b="$file_cpu" 'BEGIN { print a + b }')
done
mean() { awk -v a="$1" -v n="$rounds" -v f="$2" 'BEGIN { printf f, a / n }'; }
echo "data page   : $(mean "$page_sum" %.1f) req/s, server $(mean "$page_cpu_sum" %.3f) ms CPU per request (mean of $rounds rounds)"
echo "static file : $(mean "$file_sum" %.1f) req/s, server $(mean "$file_cpu_sum" %.3f) ms CPU per request (mean of $rounds rounds)"
ratio=$(awk -v a="$page_sum" -v b="$file_sum" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
cpu_ratio=$(awk -v a="$file_cpu_sum" -v b="$page_cpu_sum" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
echo "ratio data page / static file: $ratio requests per second (target >= 0.80); $cpu_ratio by server CPU per request"

# GET /api/tags (JSON of the same 10 000 tags) against a static file of its size.
curl -s --max-time 10 "$base/api/tags" >"$dir/web/reference-api.html"
api_size=$(wc -c <"$dir/web/reference-api.html")
echo
echo "workload: /api/tags, 10000 tags, $api_size bytes of JSON; static file of the same bytes"
api_sum=0
api_file_sum=0
for r in $(seq 1 "$rounds"); do
    read -r api_rps api_avg api_p99 api_cpu <<<"$(run "$base/api/tags")"
    read -r f_rps f_avg f_p99 f_cpu <<<"$(run "$base/reference-api.html")"
    printf 'round %d  /api/tags %7.1f req/s (avg %s, p99 %s, server %s ms CPU/req)   static file %7.1f req/s (avg %s, p99 %s, server %s ms CPU/req)\n' \
        "$r" "$api_rps" "$api_avg" "$api_p99" "$api_cpu" "$f_rps" "$f_avg" "$f_p99" "$f_cpu"
    api_sum=$(awk -v a="$api_sum" -v b="$api_rps" 'BEGIN { print a + b }')
    api_file_sum=$(awk -v a="$api_file_sum" -v b="$f_rps" 'BEGIN { print a + b }')
done
echo "ratio /api/tags / static file: $(awk -v a="$api_sum" -v b="$api_file_sum" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }') requests per second (target >= 0.80)"

# GET /metrics: what one scrape costs the server, and so a scrape every second.
n=500
t0=$(server_ticks)
for _ in $(seq 1 "$n"); do curl -s --max-time 5 -o /dev/null "$base/metrics"; done
t1=$(server_ticks)
size=$(curl -s --max-time 5 "$base/metrics" | wc -c)
awk -v d=$((t1 - t0)) -v hz="$ticks_per_s" -v n="$n" -v size="$size" 'BEGIN {
    ms = d * 1000 / hz / n
    printf "/metrics: %d bytes, %d scrapes, server %.3f ms CPU per scrape = %.3f %% of a core at one scrape per second (target < 1 %%)\n", size, n, ms, ms / 10
}'
