#!/bin/bash
# curl against the web test host on a loopback port: pages, downloads with the password, uploads
# and refused paths, and the restart request after an upload of cnf.ini.
set -u
host_bin="$1"
dir=$(mktemp -d)
pid=""
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
    rm -rf "$dir"
}
trap cleanup EXIT

fail=0
check() {  # name expected actual
    if [ "$2" == "$3" ]; then
        echo "ok   $1"
    else
        echo "FAIL $1: expected [$2], got [$3]"
        fail=1
    fi
}

printf '{"devices":[{"Driver_Name":"ping","Params":[{"Name":"Password","Comment":"pw","Value":"topsecret"}]}],"Conf":{}}' >"$dir/config_server.cfg"
printf '[pwd]\npwd=ignored\n' >"$dir/cnf.ini"
mkdir -p "$dir/web/css"
printf 'body{}\r\n' >"$dir/web/css/style.css"
printf 'outside' >"$dir/outside.css"

"$host_bin" --dir "$dir" --pwd 'pa:ss w' --max-seconds 100 >"$dir/host.out" 2>&1 &
pid=$!
for _ in $(seq 1 100); do
    grep -q '^PORT ' "$dir/host.out" 2>/dev/null && break
    sleep 0.1
done
port=$(sed -n 's/^PORT //p' "$dir/host.out")
[ -n "$port" ] || { echo "web host did not start"; cat "$dir/host.out"; exit 1; }
base="http://127.0.0.1:$port"
c() { curl -s --max-time 10 "$@"; }

# Pages and files: status and content type.
while read -r path code type; do
    got=$(c -o /dev/null -w '%{http_code} %{content_type}' "$base$path")
    check "GET $path" "$code $type" "$got"
done <<'CASES'
/ 200 text/html; charset=windows-1251
/titek.php?p_ti=all 200 text/html; charset=windows-1251
/tstek.php 200 text/html; charset=windows-1251
/config.php 200 text/html; charset=windows-1251
/reg.php 200 text/html; charset=windows-1251
/css/style.css 200 text/css
/alarm.php 404 text/html; charset=windows-1251
CASES
check "cache-control on pages" "Cache-control: no-cache" "$(c -D - -o /dev/null "$base/" | tr -d '\r' | grep -i '^cache-control')"
check "text files end lines with LF" "626f64797b7d0a" "$(c "$base/css/style.css" | od -An -tx1 | tr -d ' \n')"
check "secrets masked" "no" "$(c "$base/config.php" | grep -q topsecret && echo yes || echo no)"

# Downloads.
check "download without password" "401" "$(c -o /dev/null -w '%{http_code}' "$base/config_server.cfg")"
check "realm" 'WWW-Authenticate: Basic realm="Orvanta. Enter your password "' \
    "$(c -D - -o /dev/null "$base/config_server.cfg" | tr -d '\r' | grep -i '^www-authenticate')"
check "download wrong password" "401" "$(c -o /dev/null -w '%{http_code}' -u 'x:pa:ss' "$base/config_server.cfg")"
c -u 'anyone:pa:ss w' -o "$dir/got.cfg" "$base/config_server.cfg"
check "download bytes" "same" "$(cmp -s "$dir/got.cfg" "$dir/config_server.cfg" && echo same || echo differ)"
check "download test.cfg" "200 0" "$(c -o /dev/null -w '%{http_code} %{size_download}' -u 'a:pa:ss w' "$base/test.cfg")"

# Paths that leave the web folder or the program directory.
for p in /../outside.css /%2e%2e/outside.css /css/..%2f..%2foutside.css '/..%5coutside.css' /css/%2e%2e/%2e%2e/outside.css; do
    check "GET $p" "404" "$(c --path-as-is -o /dev/null -w '%{http_code}' "$base$p")"
done
for p in /velmord /web/css/style.css /%2e%2e/cnf.ini /../cnf.ini /test.cfg; do
    check "POST $p" "403" "$(c --path-as-is -o /dev/null -w '%{http_code}' -u 'a:pa:ss w' --data-binary x "$base$p")"
done
check "nothing written" "absent" "$( [ -e "$dir/velmord" ] && echo present || echo absent)"

# Uploads.
printf '{"devices":\n[]}' >"$dir/bad.cfg"
check "bad configuration refused" "400" "$(c -o "$dir/msg" -w '%{http_code}' -u 'a:pa:ss w' --data-binary @"$dir/bad.cfg" "$base/config_server.cfg")"
grep -q 'line 1 is not valid JSON' "$dir/msg"; check "refusal says why" "0" "$?"
# The whole configuration check runs on an upload: every problem, with its position.
printf '{"devices":[{"Params":[]}],"Conf":{"OPC_UA_use":true,"OPC_UA_Port":99999,"OPC_UA_by_pwd":true}}\n' >"$dir/bad2.cfg"
check "checked configuration refused" "400" "$(c -o "$dir/msg" -w '%{http_code}' -u 'a:pa:ss w' --data-binary @"$dir/bad2.cfg" "$base/config_server.cfg")"
check "every problem listed" "4" "$(grep -c '^config_server.cfg: /' "$dir/msg")"
grep -qF 'config_server.cfg: /Conf/OPC_UA_Port: is 99999, outside 1..65535' "$dir/msg"; check "port problem" "0" "$?"
printf '{"devices":[],"Conf":{}}\n' >"$dir/good.cfg"
check "configuration upload" "200" "$(c -o /dev/null -w '%{http_code}' -u 'a:pa:ss w' --data-binary @"$dir/good.cfg" "$base/config_server.cfg")"
check "configuration written" "same" "$(cmp -s "$dir/good.cfg" "$dir/config_server.cfg" && echo same || echo differ)"
check "host still running" "yes" "$(kill -0 $pid 2>/dev/null && echo yes || echo no)"
printf '[pwd]\npwd=next\n' >"$dir/new.ini"
check "cnf.ini upload" "200" "$(c -o /dev/null -w '%{http_code}' -u 'a:pa:ss w' --data-binary @"$dir/new.ini" "$base/cnf.ini")"
check "cnf.ini written" "same" "$(cmp -s "$dir/new.ini" "$dir/cnf.ini" && echo same || echo differ)"
for _ in $(seq 1 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
wait $pid
rc=$?
pid=""
check "host ends after cnf.ini" "0 RECONFIGURE" "$rc $(grep -c RECONFIGURE "$dir/host.out" | sed 's/1/RECONFIGURE/')"
check "no temporary files" "" "$(ls -A "$dir" | grep upload)"
exit $fail
