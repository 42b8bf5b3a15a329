#!/bin/bash
# velmord --check-config: the shipped sample passes; a configuration with one of each problem
# gets every one of them, with file and position, and exit status 1.
set -u
bin="$1"
src="$(cd "$(dirname "$0")/../.." && pwd)"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail=0
check() {  # name expected actual
    if [ "$2" == "$3" ]; then echo "ok   $1"; else echo "FAIL $1: expected [$2], got [$3]"; fail=1; fi
}

mkdir "$dir/sample" "$dir/bad" "$dir/none" "$dir/multi"
# The sample's serial port may be missing here: /dev/null, a character device, stands in.
sed 's/"ttyUSB0"/"null"/g' "$src/scripts/packaging/config_server.cfg" >"$dir/sample/config_server.cfg"
cp "$src/scripts/packaging/cnf.ini" "$dir/sample/"
out=$("$bin" --check-config "$dir/sample"); rc=$?
check "sample configuration passes" 0 "$rc"
check "sample summary" "configuration in $dir/sample is fine: 0 devices, 0 tags" "$out"

printf '%s\n' '{"devices":[{"Driver_Name":"mercury_200"},{"Driver_Name":"Mercury_200","Params":[{"Name":"Name_dev","Value":"M"},{"Name":"BaudRte","Value":"9600"},{"Name":"BaudRate","Value":"96k"},{"Name":"tcp_port","Value":70000},{"Name":"IsSynchrTime","Value":true},{"Name":"Name_dev","Value":"N"}],"tags":[{"Number":1},{"Number":9999}]},{"Driver_Name":"Milur_307","Params":"x"}],"Conf":{"OPC_UA_use":"false","OPC_UA_Port":8888,"OPC_UA_by_pwd":true,"OPC_UA_username":"u"}}' >"$dir/bad/config_server.cfg"
printf '[UseWebServer]\nUseWebServer=true\n[Port_WebServ]\nPort_WebServ=8888\n[pwd]\nPort_WebServ=70000\nbogus\n[Extra]\n' >"$dir/bad/cnf.ini"
out=$("$bin" --check-config "$dir/bad"); rc=$?
check "problems: exit status 1" 1 "$rc"
expected=(
    'config_server.cfg: /devices/0/Driver_Name: unknown driver "mercury_200"; names are case-sensitive: "Mercury_200"'
    'config_server.cfg: /devices/1/Params/1: unknown parameter "BaudRte" for driver Mercury_200'
    'config_server.cfg: /devices/1/Params/2/Value: "BaudRate" is "96k", not an integer'
    'config_server.cfg: /devices/1/Params/3/Value: "tcp_port" is 70000, outside 1..65535'
    'config_server.cfg: /devices/1/Params/4/Value: "IsSynchrTime" is a boolean; only the text "True" turns it on'
    'config_server.cfg: /devices/1/Params/5: parameter "Name_dev" given again; the later one is used'
    'config_server.cfg: /devices/1/tags/1: tag Number 9999 does not exist'
    'config_server.cfg: /devices/2/Params: "Params" is not an array; the entry is skipped'
    'config_server.cfg: /Conf/OPC_UA_use: is a text, not true or false; read as true'
    'config_server.cfg: /Conf/OPC_UA_password: empty while OPC_UA_by_pwd is on: the log-in has no password'
    'cnf.ini: line 2: UseWebServer=true is read as off'
    'cnf.ini: line 6: key "Port_WebServ" is in section [pwd]; it is read only in [Port_WebServ]'
    'cnf.ini: line 7: not a key=value line'
    'cnf.ini: line 8: unknown section [Extra]'
)
for e in "${expected[@]}"; do
    grep -qF -- "$e" <<<"$out"; check "reports: $e" 0 $?
done
check "no other problem" "${#expected[@]}" "$(grep -c '^\(config_server.cfg\|cnf.ini\): ' <<<"$out")"

# Ports: the web server on the OPC UA server's port, a web port out of range.
printf '{"devices":[],"Conf":{"OPC_UA_use":true,"OPC_UA_Port":4840}}\n' >"$dir/multi/config_server.cfg"
printf '[UseWebServer]\nUseWebServer=1\n[Port_WebServ]\nPort_WebServ=4840\n' >"$dir/multi/cnf.ini"
out=$("$bin" --check-config "$dir/multi")
grep -qF 'cnf.ini: line 4: the web server and the OPC UA server (config_server.cfg /Conf/OPC_UA_Port) both use port 4840' <<<"$out"
check "duplicate port" 0 $?
printf '[UseWebServer]\nUseWebServer=1\n[Port_WebServ]\nPort_WebServ=70000\n' >"$dir/multi/cnf.ini"
out=$("$bin" --check-config "$dir/multi")
grep -qF 'cnf.ini: line 4: Port_WebServ=70000 is outside 1..65535' <<<"$out"; check "web port 70000" 0 $?

# A document over several lines and missing files.
printf '{"devices":\n[]}\n' >"$dir/multi/config_server.cfg"
out=$("$bin" --check-config "$dir/multi"); rc=$?
check "multi-line document: exit 1" 1 "$rc"
grep -qF 'config_server.cfg: line 1, column 12: not valid JSON' <<<"$out"; check "parse error position" 0 $?
grep -qF 'the whole document must be on it' <<<"$out"; check "explains the first line" 0 $?
out=$("$bin" --check-config "$dir/none"); rc=$?
check "missing files: exit 1" 1 "$rc"
grep -qF 'config_server.cfg: file: missing' <<<"$out"; check "missing configuration" 0 $?

[ $fail -eq 0 ] && echo "check-config test passed" || { echo "check-config test FAILED"; exit 1; }
