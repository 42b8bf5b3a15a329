#!/usr/bin/env bash
# Runs velmord in the foreground on a demo configuration under build/demo/.
# Stop with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

scripts/install-deps.sh
cmake --preset default >/dev/null
# Only what the demo runs: the service, the OPC UA server library and the simulators.
cmake --build --preset default -j2 --target velmord opcua3 meter_sim modbus_sim

demo="$root/build/demo"
mkdir -p "$demo"
cp -f build/service/velmord "$demo/velmord"
lib="$(find build -name libopcua3.so -type f | head -1 || true)"
[ -n "$lib" ] && cp -f "$lib" "$demo/libopcua3.so"
if [ -d web/static ]; then
  rm -rf "$demo/web"
  cp -r web/static "$demo/web"
fi

opcua_port="${OPCUA_PORT:-4840}"
web_port="${WEB_PORT:-8888}"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

devices=""
# Simulated meters, when the simulator is built.
sim="$(find build -name meter_sim -type f -perm -u+x | head -1 || true)"
if [ -n "$sim" ] && [ -f scripts/demo/meters.sh ]; then
  # shellcheck source=/dev/null
  . scripts/demo/meters.sh
fi
modbus_sim="$(find build -name modbus_sim -type f -perm -u+x | head -1 || true)"
if [ -n "$modbus_sim" ] && [ -f scripts/demo/modbus.sh ]; then
  # shellcheck source=/dev/null
  . scripts/demo/modbus.sh
fi
if [ -f scripts/demo/ping.sh ]; then
  # shellcheck source=/dev/null
  . scripts/demo/ping.sh
fi
if [ -f scripts/demo/snmp.sh ]; then
  # shellcheck source=/dev/null
  . scripts/demo/snmp.sh
fi

# The configuration files hold passwords: readable by their owner only.
umask 077
printf '{"devices":[%s],"Conf":{"OPC_UA_use":true,"OPC_UA_Port":%s,"OPC_UA_writable":true,"OPC_UA_by_pwd":false}}\n' \
  "$devices" "$opcua_port" > "$demo/config_server.cfg"
cat > "$demo/cnf.ini" <<INI
[pwd]
pwd=demo
[UseWebServer]
UseWebServer=1
[Port_WebServ]
Port_WebServ=$web_port
[Save_Obmen_v_File]
Save_Obmen_v_File=0
[Save_Short_log_to_file]
Save_Short_log_to_file=1
INI

echo "program directory: $demo"
echo "web interface:     http://127.0.0.1:$web_port/  (configuration password: demo)"
echo "OPC UA endpoint:   opc.tcp://127.0.0.1:$opcua_port/"
VELMORD_INSTALL_PATH="$demo/velmord" "$demo/velmord" --foreground
