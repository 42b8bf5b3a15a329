# Sourced by scripts/demo.sh: starts simulated meters and fills $devices with their entries.
# One simulator serves a pseudo-terminal (two Mercury 200 and one Milur 307 sharing the line),
# another a TCP port as a serial converter would (one meter of each kind).

start_sim() {  # config file, output file
  "$sim" "$1" --seconds 86400 > "$2" 2>&1 < /dev/null &
  pids+=($!)
  for _ in $(seq 1 50); do
    grep -qE '^(PTY|TCP) ' "$2" && return 0
    sleep 0.1
  done
  echo "meter simulator did not start: $(cat "$2")" >&2
  return 1
}

sed -E 's/"tcp_port": *[0-9]+/"tcp_port": 0/' sim/demo-meters-tcp.json > "$demo/sim-tcp.json"
start_sim sim/demo-meters.json "$demo/sim-pty.out"
start_sim "$demo/sim-tcp.json" "$demo/sim-tcp.out"
pty="$(sed -nE 's|^PTY /dev/(.*)$|\1|p' "$demo/sim-pty.out" | head -1)"
tcp_port="$(sed -nE 's|^TCP ([0-9]+).*$|\1|p' "$demo/sim-tcp.out" | head -1)"
echo "simulated meters: serial line /dev/$pty, converter 127.0.0.1:$tcp_port"

numbers() {  # first last -> [{"Number":first},...]
  local out="" n
  for n in $(seq "$1" "$2"); do out="$out{\"Number\":$n},"; done
  echo "[${out%,}]"
}
param() { printf '{"Name":"%s","Value":"%s"}' "$1" "$2"; }

merc_serial() {  # name address
  printf '{"Driver_Name":"Mercury_200","Params":[%s,%s,%s,%s,%s,%s],"tags":%s}' \
    "$(param Name_dev "$1")" "$(param Address "$2")" "$(param Com_port "$pty")" \
    "$(param BaudRate 9600)" "$(param timeout_dev 100)" "$(param IsSynchrTime True)" \
    "$(numbers 0 30)"
}
milur_serial() {
  printf '{"Driver_Name":"Milur_307","Params":[%s,%s,%s,%s,%s,%s],"tags":%s}' \
    "$(param Name_dev "$1")" "$(param Address "$2")" "$(param Com_port "$pty")" \
    "$(param password "01 02 03 04 05 06")" "$(param timeout_dev 100)" \
    "$(param IsSynchrTime True)" "$(numbers 0 30)"
}
merc_tcp() {
  printf '{"Driver_Name":"Mercury_200","Params":[%s,%s,%s,%s,%s,%s],"tags":%s}' \
    "$(param Name_dev "$1")" "$(param Address "$2")" "$(param Over_tcp True)" \
    "$(param IP_address 127.0.0.1)" "$(param tcp_port "$tcp_port")" "$(param timeout_dev 100)" \
    "$(numbers 0 30)"
}
milur_tcp() {
  printf '{"Driver_Name":"Milur_307","Params":[%s,%s,%s,%s,%s,%s],"tags":%s}' \
    "$(param Name_dev "$1")" "$(param Address "$2")" "$(param Over_tcp True)" \
    "$(param IP_address 127.0.0.1)" "$(param tcp_port "$tcp_port")" "$(param timeout_dev 100)" \
    "$(numbers 0 30)"
}

# Device names in Windows-1251: "Счётчик 1" and "Щит 2".
name1="$(printf '\xD1\xF7\xB8\xF2\xF7\xE8\xEA 1')"
name2="$(printf '\xD9\xE8\xF2 2')"
devices="$(merc_serial "$name1" 170),$(milur_serial "Milur 31" 31),$(merc_serial "$name2" 171)"
devices="$devices,$(merc_tcp "Mercury TCP" 1234567),$(milur_tcp "Milur TCP" 32)"
