#!/bin/bash
# GET /metrics through Prometheus' own checker (promtool) with values from known activity, and
# GET /api/tags and /api/devices against their JSON schemas, in UTF-8 and without secrets; then
# the exchange counts of the real service's ping, SNMP and MQTT drivers.
set -u
host_bin="$1"
service_bin="$2"
here="$(cd "$(dirname "$0")" && pwd)"
for t in promtool python3 curl ss; do
    command -v "$t" >/dev/null || { echo "FAIL $t is not installed (scripts/install-deps.sh)"; exit 1; }
done
python3 -c 'import jsonschema' || { echo "FAIL python3-jsonschema is not installed"; exit 1; }
dir=$(mktemp -d)
pid=""
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT

fail=0
check() {  # name expected actual
    if [ "$2" == "$3" ]; then echo "ok   $1"; else echo "FAIL $1: expected [$2], got [$3]"; fail=1; fi
}

# The entries behind the host's devices: the first with a secret and a plain parameter.
printf '%s\n' '{"devices":[{"Driver_Name":"Milur_307","Params":[{"Name":"Name_dev","Value":"Счетчик"},{"Name":"password","Value":"01 02 03 04 05 06"},{"Name":"Com_port","Value":"ttyUSB0"}]},{"Driver_Name":"ping","Params":[{"Name":"Host","Value":"127.0.0.1"}]},{"Driver_Name":"SNMP","Params":[{"Name":"Community","Value":"public"},{"Name":"AuthPassword","Value":"s3cret-auth"}]},{"Driver_Name":"Unknown"}],"Conf":{}}' \
    | iconv -f UTF-8 -t CP1251 >"$dir/config_server.cfg"
"$host_bin" --dir "$dir" --max-seconds 100 >"$dir/host.out" 2>&1 &
pid=$!
for _ in $(seq 1 100); do
    grep -q '^PORT ' "$dir/host.out" 2>/dev/null && break
    sleep 0.1
done
port=$(sed -n 's/^PORT //p' "$dir/host.out")
[ -n "$port" ] || { echo "web host did not start"; cat "$dir/host.out"; exit 1; }
base="http://127.0.0.1:$port"
c() { curl -s --max-time 10 "$@"; }

# Some known traffic first: 3 answered pages and 2 misses.
for p in / /tstek.php /config.php /missing.html /nothing.png; do c -o /dev/null "$base$p"; done

type=$(c -o "$dir/metrics.txt" -w '%{http_code} %{content_type}' "$base/metrics")
check "GET /metrics" "200 text/plain; version=0.0.4; charset=utf-8" "$type"
if promtool check metrics <"$dir/metrics.txt" >"$dir/promtool.out" 2>&1; then
    echo "ok   promtool check metrics"
else
    echo "FAIL promtool check metrics"; cat "$dir/promtool.out"; fail=1
fi
metric() { grep -E "^$1 " "$dir/metrics.txt" | awk '{print $NF}'; }
check "exchanges of device 0" 6 "$(metric 'velmord_device_exchanges_total\{position="0",device="Scetcik_1",driver="Milur_307"\}')"
check "failed exchanges of device 0" 2 "$(metric 'velmord_device_exchanges_failed_total\{position="0"[^}]*\}')"
check "link of device 0" 1 "$(metric 'velmord_device_link_up\{position="0"[^}]*\}')"
check "link of device 1" 0 "$(metric 'velmord_device_link_up\{position="1"[^}]*\}')"
check "no last good poll of device 1" "" "$(metric 'velmord_device_last_good_poll_timestamp_seconds\{position="1"[^}]*\}')"
check "device without a driver left out" "" "$(grep -c 'position="3"' "$dir/metrics.txt" | grep -v '^0$')"
check "tags" 7 "$(metric velmord_tags)"
check "bad tags (one bad, one without a value yet)" 2 "$(metric velmord_tags_bad)"
check "link of a device without exchanges" 0 "$(metric 'velmord_device_link_up\{position="2"[^}]*\}')"
check "answered 200" 3 "$(metric 'velmord_http_requests_total\{code="200"\}')"
check "answered 404" 2 "$(metric 'velmord_http_requests_total\{code="404"\}')"
check "open descriptors present" 1 "$(metric process_open_fds | grep -c '^[1-9]')"
start=$(metric process_start_time_seconds)
# Now with its fraction: a scrape in the second the host started is not "before the start".
check "start time within the last minute" 1 "$(awk -v s="$start" -v n="$(date +%s.%N)" 'BEGIN { print (n - s >= 0 && n - s < 60) ? 1 : 0 }')"
# A scrape counts itself only after it is answered.
c -o "$dir/metrics2.txt" "$base/metrics"
check "scrape counted" 4 "$(grep -E '^velmord_http_requests_total\{code="200"\} ' "$dir/metrics2.txt" | awk '{print $NF}')"

type=$(c -o "$dir/tags.json" -w '%{http_code} %{content_type}' "$base/api/tags")
check "GET /api/tags" "200 application/json; charset=utf-8" "$type"
c -o "$dir/devices.json" "$base/api/devices"
c -o "$dir/ping.json" "$base/api/tags?device=Ping_router"
c -o "$dir/none.json" "$base/api/tags?device=No%20such"
python3 - "$here/schema" "$dir" <<'PY' || fail=1
import json, sys, jsonschema
schema_dir, d = sys.argv[1], sys.argv[2]
def load(name):
    with open(f"{d}/{name}", "rb") as f:
        raw = f.read()
    return json.loads(raw.decode("utf-8"))  # strict UTF-8
ok = True
def check(name, cond, detail=""):
    global ok
    print(("ok   " if cond else "FAIL ") + name + ("" if cond else f": {detail}"))
    ok = ok and cond
tags, devices = load("tags.json"), load("devices.json")
for doc, schema in ((tags, "api_tags"), (devices, "api_devices")):
    try:
        jsonschema.validate(doc, json.load(open(f"{schema_dir}/{schema}.schema.json")))
        check(f"{schema} matches its schema", True)
    except jsonschema.ValidationError as e:
        check(f"{schema} matches its schema", False, e.message)
by_no = {t["number"]: t for t in tags}
check("seven tags", len(tags) == 7, len(tags))
check("Cyrillic name in UTF-8", by_no[1]["name"] == "Напряжение фазы А", by_no[1]["name"])
check("double value", by_no[1]["value"] == 230.5 and by_no[1]["quality"] == "good", by_no[1])
check("time stamp", by_no[1]["timestamp"] == "2024-03-05T07:08:09.123Z", by_no[1]["timestamp"])
check("bad tag has no value", by_no[2]["quality"] == "bad" and by_no[2]["value"] is None, by_no[2])
check("UInt64 exact", by_no[3]["value"] == 18446744073709551615, by_no[3]["value"])
check("UInt32 unsigned", by_no[6]["value"] == 4294967295, by_no[6]["value"])
check("string value", by_no[5]["value"] == "Коммутатор <core>", by_no[5]["value"])
check("boolean", by_no[4]["value"] is True, by_no[4]["value"])
check("no value yet: bad, null", by_no[7]["quality"] == "bad" and by_no[7]["value"] is None, by_no[7])
ping = load("ping.json")
check("?device= filters", [t["number"] for t in ping] == [4], ping)
check("unknown device: empty", load("none.json") == [], load("none.json"))
check("four devices", len(devices) == 4, len(devices))
check("driver and counts", devices[0]["driver"] == "Milur_307" and devices[0]["exchanges"] == 6
      and devices[0]["failed_exchanges"] == 2 and devices[0]["link"] == "up", devices[0])
check("plain parameter shown", devices[0]["params"].get("Com_port") == "ttyUSB0", devices[0]["params"])
check("Cyrillic parameter in UTF-8", devices[0]["params"].get("Name_dev") == "Счетчик", devices[0]["params"])
raw = open(f"{d}/devices.json", encoding="utf-8").read()
for secret in ("01 02 03 04 05 06", "s3cret-auth", "password", "AuthPassword"):
    check(f"no secret {secret!r}", secret not in raw)
sys.exit(0 if ok else 1)
PY

# The real service with network drivers: their exchange counts move between two scrapes. A ping
# device (a name that never resolves, then the loopback), an SNMP agent and an MQTT broker on
# loopback ports where nothing answers.
kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; pid=""
free_port() {  # proto(t|u)
    local p
    for _ in $(seq 1 20); do
        # Below the kernel's ephemeral range, where client sockets of other tests take theirs.
        p=$((10000 + RANDOM % ($(cut -f1 /proc/sys/net/ipv4/ip_local_port_range) - 10000)))
        if ! ss -Han"$1" "sport = :$p" | grep -q .; then echo "$p"; return; fi
    done
}
web_port=$(free_port t); snmp_port=$(free_port u); mqtt_port=$(free_port t)
[ -n "$web_port" ] && [ -n "$snmp_port" ] && [ -n "$mqtt_port" ] || { echo "FAIL no free port"; exit 1; }
long=$(printf 'x%.0s' $(seq 1 70))
mkdir "$dir/svc"
printf '{"devices":[{"Driver_Name":"ping","Params":[{"Name":"Name_dev","Value":"Hosts"},{"Name":"interval","Value":"0"}],"tags":[{"Name":"none","IP":"%s.invalid"},{"Name":"lo","IP":"127.0.0.1"}]},{"Driver_Name":"SNMP","Params":[{"Name":"Name_dev","Value":"Agent"},{"Name":"IP_addr","Value":"127.0.0.1"},{"Name":"Port","Value":"%s"},{"Name":"Timeout","Value":"100"},{"Name":"Povtor_zapros","Value":"0"},{"Name":"Interval","Value":"0"}],"tags":[{"Name":"up","OID":"1.3.6.1.2.1.1.3.0"}]},{"Driver_Name":"mqtt","Params":[{"Name":"Name_dev","Value":"Broker"},{"Name":"IP_addr","Value":"127.0.0.1"},{"Name":"Port","Value":"%s"}],"tags":[{"Name":"t","Topic_sub":"a/b"}]}],"Conf":{}}\n' \
    "$long" "$snmp_port" "$mqtt_port" >"$dir/svc/config_server.cfg"
printf '[UseWebServer]\nUseWebServer=1\n[Port_WebServ]\nPort_WebServ=%s\n' "$web_port" >"$dir/svc/cnf.ini"
VELMORD_INSTALL_PATH="$dir/svc/velmord" VELMORD_WEB_ADDRESS=127.0.0.1 "$service_bin" --foreground >"$dir/svc/out.txt" 2>&1 &
pid=$!
svc="http://127.0.0.1:$web_port"
for _ in $(seq 1 100); do
    [ "$(c -o /dev/null -w '%{http_code}' "$svc/metrics")" == "200" ] && break
    sleep 0.1
done
sleep 1.5
c -o "$dir/svc/m1.txt" "$svc/metrics"
sleep 2.5
c -o "$dir/svc/m2.txt" "$svc/metrics"
c -o "$dir/svc/devices.json" "$svc/api/devices"
c -o "$dir/svc/journal.json" "$svc/api/journal"
c -o "$dir/svc/config.html" "$svc/config.php"
kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; pid=""
value() {  # file family position
    grep -E "^$2\{position=\"$3\"" "$1" | awk '{print $NF}'
}
for pos_driver in 0:ping 1:SNMP 2:mqtt; do
    pos=${pos_driver%%:*}; drv=${pos_driver#*:}
    e1=$(value "$dir/svc/m1.txt" velmord_device_exchanges_total "$pos")
    e2=$(value "$dir/svc/m2.txt" velmord_device_exchanges_total "$pos")
    f2=$(value "$dir/svc/m2.txt" velmord_device_exchanges_failed_total "$pos")
    check "$drv exchanges counted" 1 "$(awk -v a="${e1:-0}" 'BEGIN { print (a > 0) ? 1 : 0 }')"
    check "$drv exchanges move" 1 "$(awk -v a="${e1:-0}" -v b="${e2:-0}" 'BEGIN { print (b > a) ? 1 : 0 }')"
    check "$drv failed exchanges counted" 1 "$(awk -v f="${f2:-0}" 'BEGIN { print (f > 0) ? 1 : 0 }')"
done
# Ping: every cycle one name that fails and one reply; the reply comes last.
e2=$(value "$dir/svc/m2.txt" velmord_device_exchanges_total 0)
f2=$(value "$dir/svc/m2.txt" velmord_device_exchanges_failed_total 0)
check "ping: as many replies as failures" 1 "$(awk -v e="$e2" -v f="$f2" 'BEGIN { print (e - f == f || e - f == f + 1 || e - f == f - 1) ? 1 : 0 }')"
check "ping link up" 1 "$(value "$dir/svc/m2.txt" velmord_device_link_up 0)"
check "ping last good poll" 1 "$(value "$dir/svc/m2.txt" velmord_device_last_good_poll_timestamp_seconds 0 | grep -c '^[1-9]')"
check "SNMP: every exchange failed" "$(value "$dir/svc/m2.txt" velmord_device_exchanges_total 1)" "$(value "$dir/svc/m2.txt" velmord_device_exchanges_failed_total 1)"
check "SNMP link down" 0 "$(value "$dir/svc/m2.txt" velmord_device_link_up 1)"
check "MQTT link down" 0 "$(value "$dir/svc/m2.txt" velmord_device_link_up 2)"
python3 - "$dir/svc/devices.json" <<'PY' || fail=1
import json, sys
devices = json.load(open(sys.argv[1], encoding="utf-8"))
ok = [d["driver"] for d in devices] == ["ping", "SNMP", "mqtt"] and all(
    d["exchanges"] >= d["failed_exchanges"] > 0 for d in devices) and [
    d["link"] for d in devices] == ["up", "down", "down"]
print(("ok   " if ok else "FAIL ") + "/api/devices counts of the running drivers" + ("" if ok else f": {devices}"))
sys.exit(0 if ok else 1)
PY

# The change journal of the real service: on by default, its figures in /metrics, /api/journal
# and the configuration page.
if promtool check metrics <"$dir/svc/m2.txt" >"$dir/promtool2.out" 2>&1; then
    echo "ok   promtool check metrics of the service"
else
    echo "FAIL promtool check metrics of the service"; cat "$dir/promtool2.out"; fail=1
fi
check "journal running in /metrics" 1 "$(grep -E '^velmord_journal_running ' "$dir/svc/m2.txt" | awk '{print $NF}')"
check "journal healthy in /metrics" 1 "$(grep -E '^velmord_journal_healthy ' "$dir/svc/m2.txt" | awk '{print $NF}')"
check "journal changes in /metrics" 1 "$(grep -E '^velmord_journal_changes_flushed_total ' "$dir/svc/m2.txt" | awk '{print ($NF > 0) ? 1 : 0}')"
check "journal file in the program directory" 1 "$([ -s "$dir/svc/journal.db" ] && echo 1)"
check "journal on the configuration page" 1 "$(iconv -f CP1251 -t UTF-8 "$dir/svc/config.html" | grep -c 'Журнал изменений')"
python3 - "$here/schema" "$dir/svc/journal.json" <<'PY' || fail=1
import json, sys, jsonschema
j = json.load(open(sys.argv[2], encoding="utf-8"))
try:
    jsonschema.validate(j, json.load(open(f"{sys.argv[1]}/api_journal.schema.json")))
    ok = True
except jsonschema.ValidationError as e:
    ok = False
    print(f"FAIL api_journal matches its schema: {e.message}")
# Ping changes its tags' quality; each is one change, never a repeat of an identical poll.
ok = ok and j["running"] and j["enabled"] and j["recorded"] > 0 and j["recorded"] < 40 \
    and j["dropped"] == 0 and j["error"] == "" and j["flush_ms"] == 100 and j["max_mb"] == 1024
print(("ok   " if ok else "FAIL ") + "/api/journal of the running service" + ("" if ok else f": {j}"))
sys.exit(0 if ok else 1)
PY

if [ $fail -ne 0 ]; then echo "api/metrics test FAILED"; exit 1; fi
echo "api/metrics test passed"
