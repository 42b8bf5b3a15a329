#!/bin/bash
# The real service in the foreground: an upload of cnf.ini through the web interface makes it end
# with status 0 after writing its reconfiguration and stop lines.
set -u
bin="$1"
dir=$(mktemp -d)
pid=""
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT

# A port no socket uses, below the kernel's ephemeral range (where a client socket of a test
# running beside could take it before the service binds it); a few tries at random.
low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range)
port=""
for _ in $(seq 1 20); do
    p=$((10000 + RANDOM % (low - 10000)))
    if ! ss -Htan "sport = :$p" | grep -q .; then port=$p; break; fi
done
[ -n "$port" ] || { echo "FAIL no free port found"; exit 1; }
printf '{"devices":[],"Conf":{}}\n' >"$dir/config_server.cfg"
printf '[pwd]\npwd=secret\n[UseWebServer]\nUseWebServer=1\n[Port_WebServ]\nPort_WebServ=%s\n' "$port" >"$dir/cnf.ini"

VELMORD_INSTALL_PATH="$dir/velmord" VELMORD_WEB_ADDRESS=127.0.0.1 "$bin" --foreground >"$dir/out.txt" 2>&1 &
pid=$!
up=""
for _ in $(seq 1 100); do
    code=$(curl -s --max-time 2 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/reg.php")
    [ "$code" == "200" ] && { up=yes; break; }
    sleep 0.1
done
[ -n "$up" ] || { echo "FAIL the service did not answer on port $port"; cat "$dir/out.txt"; exit 1; }

new=$(printf '[pwd]\npwd=secret\n[UseWebServer]\nUseWebServer=1\n[Port_WebServ]\nPort_WebServ=%s\n; new\n' "$port")
code=$(curl -s --max-time 10 -o /dev/null -w '%{http_code}' -u admin:secret --data-binary "$new" "http://127.0.0.1:$port/cnf.ini")
[ "$code" == "200" ] || { echo "FAIL upload answered $code"; exit 1; }

for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pid" 2>/dev/null; then echo "FAIL the service still runs after the upload"; exit 1; fi
wait "$pid"
rc=$?
pid=""
fail=0
[ "$rc" == "0" ] || { echo "FAIL exit status $rc"; fail=1; }
grep -q ' Reconfigure Service ' "$dir/log_service.txt" || { echo "FAIL no reconfiguration line"; fail=1; }
grep -q ' End stop ' "$dir/log_service.txt" || { echo "FAIL no stop line"; fail=1; }
[ "$(cat "$dir/cnf.ini")" == "$new" ] || { echo "FAIL cnf.ini not replaced"; fail=1; }
[ $fail == 0 ] && echo "ok   service ended with status 0 and wrote: $(tr '\n' '|' <"$dir/log_service.txt")"
exit $fail
