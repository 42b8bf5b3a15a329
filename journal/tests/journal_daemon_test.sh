#!/bin/bash
# The whole service journaling the values of an MQTT device fed through a real mosquitto broker,
# killed with SIGKILL twice: once after everything was flushed (nothing may be missing), once
# while values stream in (each tag keeps an unbroken, ordered run of what it got). The journal is
# then read back by journal_dump, which opens it as the service does.
set -u
service_bin="$1"
dump_bin="$2"
for t in mosquitto mosquitto_pub curl ss python3; do
    command -v "$t" >/dev/null || { echo "FAIL $t is not installed (scripts/install-deps.sh)"; exit 1; }
done
dir=$(mktemp -d)
pid=""
broker=""
cleanup() {
    [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null
    [ -n "$broker" ] && kill "$broker" 2>/dev/null && wait "$broker" 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT
fail=0
check() {  # name expected actual
    if [ "$2" == "$3" ]; then echo "ok   $1"; else echo "FAIL $1: expected [$2], got [$3]"; fail=1; fi
}
free_port() {
    local p
    for _ in $(seq 1 20); do
        p=$((20000 + RANDOM % 40000))
        if ! ss -Hlnt "sport = :$p" | grep -q .; then echo "$p"; return; fi
    done
}
mqtt_port=$(free_port); web_port=$(free_port)
[ -n "$mqtt_port" ] && [ -n "$web_port" ] && [ "$mqtt_port" != "$web_port" ] || { echo "FAIL no free port"; exit 1; }

{ [ "$(id -u)" = 0 ] && echo "user root"; echo "persistence false"; echo "listener $mqtt_port 127.0.0.1"; echo "allow_anonymous true"; echo "max_queued_messages 0"; } >"$dir/mosquitto.conf"
mosquitto -c "$dir/mosquitto.conf" >"$dir/broker.log" 2>&1 &
broker=$!

tags=5
mkdir "$dir/svc"
tag_list=$(for i in $(seq 0 $((tags - 1))); do printf '{"Name":"t%d","Topic_sub":"j/%d","Type_tag":"analog"},' "$i" "$i"; done)
printf '{"devices":[{"Driver_Name":"mqtt","Params":[{"Name":"Name_dev","Value":"Meters"},{"Name":"IP_addr","Value":"127.0.0.1"},{"Name":"Port","Value":"%s"},{"Name":"QoS","Value":"1"}],"tags":[%s]}],"Conf":{"Journal":{"Flush_ms":100}}}\n' \
    "$mqtt_port" "${tag_list%,}" >"$dir/svc/config_server.cfg"
printf '[UseWebServer]\nUseWebServer=1\n[Port_WebServ]\nPort_WebServ=%s\n' "$web_port" >"$dir/svc/cnf.ini"
c() { curl -s --max-time 5 "$@"; }
svc="http://127.0.0.1:$web_port"
start_service() {
    VELMORD_INSTALL_PATH="$dir/svc/velmord" VELMORD_WEB_ADDRESS=127.0.0.1 "$service_bin" --foreground >>"$dir/svc/out.txt" 2>&1 &
    pid=$!
    for _ in $(seq 1 100); do
        [ "$(c -o /dev/null -w '%{http_code}' "$svc/api/journal")" == "200" ] && break
        sleep 0.1
    done
    # Subscribed once a value sent now arrives.
    for _ in $(seq 1 100); do
        mosquitto_pub -h 127.0.0.1 -p "$mqtt_port" -q 1 -t j/probe -m 1 2>/dev/null && \
            c "$svc/api/devices" | grep -q '"link":"up"' && return 0
        sleep 0.1
    done
    echo "FAIL the service did not come up"; cat "$dir/svc/out.txt"; exit 1
}
json() {  # field of /api/journal
    c "$svc/api/journal" | python3 -c "import json,sys; print(json.load(sys.stdin)['$1'])"
}
publishers=()
publish() {  # first last: each tag gets first..last, all tags at once
    local i
    publishers=()
    for i in $(seq 0 $((tags - 1))); do
        seq "$1" "$2" | timeout 60 mosquitto_pub -h 127.0.0.1 -p "$mqtt_port" -q 1 -t "j/$i" -l &
        publishers+=($!)
    done
}

# 1: everything flushed, then SIGKILL: nothing may be missing.
start_service
check "journal running" True "$(json running)"
publish 1 500
wait_all() {
    for _ in $(seq 1 300); do
        done_tags=$(c "$svc/api/tags" | python3 -c "import json,sys; print(sum(1 for t in json.load(sys.stdin) if t['value']==500))")
        [ "$done_tags" == "$tags" ] && [ "$(json flushed)" == "$(json recorded)" ] && return 0
        sleep 0.1
    done
    return 1
}
wait_all || { echo "FAIL values did not arrive"; c "$svc/api/journal"; c "$svc/api/tags"; tail "$dir/svc/out.txt"; exit 1; }
wait "${publishers[@]}" 2>/dev/null
first_run=$(json flushed)
kill -9 "$pid"; wait "$pid" 2>/dev/null; pid=""

# 2: SIGKILL while values stream in.
start_service
publish 501 3000
for _ in $(seq 1 100); do
    [ "$(json flushed)" -gt 200 ] && break
    sleep 0.05
done
flushed_before_kill=$(json flushed)
kill -9 "$pid"; wait "$pid" 2>/dev/null; pid=""
wait "${publishers[@]}" 2>/dev/null

keys=$(for i in $(seq 0 $((tags - 1))); do printf 'Meters/t%d ' "$i"; done)
# shellcheck disable=SC2086
"$dump_bin" "$dir/svc" $keys >"$dir/dump.txt" 2>"$dir/dump.err" || { echo "FAIL journal_dump"; cat "$dir/dump.err"; exit 1; }
python3 - "$dir/dump.txt" "$tags" "$first_run" "$flushed_before_kill" <<'PY' || fail=1
import sys
lines = open(sys.argv[1]).read().split("\n")
tags, first_run, flushed_before_kill = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
ok = True
def check(name, cond, detail=""):
    global ok
    print(("ok   " if cond else "FAIL ") + name + ("" if cond else f": {detail}"))
    ok = ok and cond
total = 0
for line in lines[:tags]:
    key, *vals = line.split()
    nums = [float(v) for v in vals if v != "bad"]
    total += len(vals)
    check(f"{key}: 1..500 all there", nums[:500] == [float(i) for i in range(1, 501)], nums[:5])
    rest = nums[500:]
    check(f"{key}: second run unbroken and in order",
          rest == [float(i) for i in range(501, 501 + len(rest))],
          [(a, b) for a, b in zip(rest, range(501, 501 + len(rest))) if a != b][:5])
log = lines[tags].split()
check("log seqs without a hole", log[0] == "log" and log[4] == "1", log)
check("log holds every change of the tags", int(log[1]) == total, (log, total))
check("first run: every flushed change kept", total >= first_run, (total, first_run))
check("second run: every change flushed before the kill kept",
      total - first_run >= flushed_before_kill, (total, first_run, flushed_before_kill))
sys.exit(0 if ok else 1)
PY
grep -q "Journal: the store file was damaged" "$dir/svc/log_service.txt" 2>/dev/null && { echo "FAIL the store was taken for damaged"; fail=1; }

if [ $fail -ne 0 ]; then echo "journal daemon test FAILED"; exit 1; fi
echo "journal daemon test passed"
