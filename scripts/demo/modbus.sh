# Sourced by scripts/demo.sh: starts a simulated Modbus power meter on a TCP port and one on a
# pseudo-terminal (RTU, unit 5), and adds their entries to $devices.

start_modbus_sim() {  # config file, output file
  "$modbus_sim" "$1" --seconds 86400 > "$2" 2>&1 < /dev/null &
  pids+=($!)
  for _ in $(seq 1 50); do
    grep -qE '^(PTY|TCP) ' "$2" && return 0
    sleep 0.1
  done
  echo "Modbus simulator did not start: $(cat "$2")" >&2
  return 1
}

start_modbus_sim sim/demo-modbus.json "$demo/modbus-tcp.out"
start_modbus_sim sim/demo-modbus-rtu.json "$demo/modbus-rtu.out"
modbus_port="$(sed -nE 's|^TCP ([0-9]+).*$|\1|p' "$demo/modbus-tcp.out" | head -1)"
modbus_pty="$(sed -nE 's|^PTY /dev/(.*)$|\1|p' "$demo/modbus-rtu.out" | head -1)"
echo "simulated Modbus meters: TCP 127.0.0.1:$modbus_port, RTU /dev/$modbus_pty unit 5"

mb_param() { printf '{"Name":"%s","Value":"%s"}' "$1" "$2"; }
mb_tags='[{"Name":"U_L1","Function":3,"Address":0,"Type":"float32"},
{"Name":"I_L1","Function":3,"Address":2,"Type":"float32","Order":"CDAB"},
{"Name":"P_total_kW","Function":3,"Address":4,"Type":"int32","Scale":0.001},
{"Name":"Energy_Wh","Function":3,"Address":6,"Type":"uint64"},
{"Name":"Frequency","Function":4,"Address":0,"Type":"uint16","Scale":0.01},
{"Name":"Status_bit3","Function":3,"Address":10,"Type":"bool","Bit":3},
{"Name":"Breaker","Function":2,"Address":0,"Type":"bool"},
{"Name":"Relay","Function":1,"Address":0,"Type":"bool","Writable":"True"}]'
mb_tags="$(printf '%s' "$mb_tags" | tr -d '\n')"
modbus_tcp_dev="$(printf '{"Driver_Name":"modbus","Params":[%s,%s,%s,%s,%s],"tags":%s}' \
  "$(mb_param Name_dev "Modbus meter TCP")" "$(mb_param IP_addr 127.0.0.1)" \
  "$(mb_param Port "$modbus_port")" "$(mb_param Max_gap 4)" "$(mb_param Interval 1)" "$mb_tags")"
modbus_rtu_dev="$(printf '{"Driver_Name":"modbus","Params":[%s,%s,%s,%s,%s,%s],"tags":%s}' \
  "$(mb_param Name_dev "Modbus meter RTU")" "$(mb_param Mode rtu)" \
  "$(mb_param Com_port "$modbus_pty")" "$(mb_param Unit_id 5)" "$(mb_param Baud 19200)" \
  "$(mb_param Parity E)" "$mb_tags")"
devices="${devices:+$devices,}$modbus_tcp_dev,$modbus_rtu_dev"
