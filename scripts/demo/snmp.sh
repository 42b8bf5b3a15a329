# Sourced by scripts/demo.sh: starts snmpd on a loopback port with a configuration of its own and
# adds two SNMP devices reading it, one over SNMPv2c and one over SNMPv3 (SHA, AES).
snmp_port="${SNMP_PORT:-16161}"
snmpd_bin="$(command -v snmpd || echo /usr/sbin/snmpd)"
if [ -x "$snmpd_bin" ]; then
  mkdir -p "$demo/snmpd/persist"
  cat > "$demo/snmpd/snmpd.conf" <<CONF
[snmp] persistentDir $demo/snmpd/persist
agentAddress udp:127.0.0.1:$snmp_port
rocommunity demo 127.0.0.1
createUser demo SHA "demo-auth-pass" AES "demo-priv-pass"
rouser demo priv
sysName velmord demo agent
override .1.3.6.1.4.1.53864.1.1.0 octet_str "21.75"
CONF
  "$snmpd_bin" -f -C -c "$demo/snmpd/snmpd.conf" -m "" -Lf "$demo/snmpd/snmpd.log" < /dev/null &
  pids+=($!)
  echo "SNMP agent:        udp 127.0.0.1:$snmp_port (community demo, v3 user demo)"
  snmp_param() { printf '{"Name":"%s","Value":"%s"}' "$1" "$2"; }
  snmp_tag() { printf '{"Name":"%s","OID":"%s","Type_tag":"%s"}' "$1" "$2" "$3"; }
  snmp_common="$(snmp_param IP_addr 127.0.0.1),$(snmp_param Port "$snmp_port"),$(snmp_param Interval 5)"
  snmp_tags="[$(snmp_tag Uptime 1.3.6.1.2.1.1.3.0 uint32),$(snmp_tag Sys_name 1.3.6.1.2.1.1.5.0 string),$(snmp_tag In_octets_lo 1.3.6.1.2.1.31.1.1.1.6.1 uint64),$(snmp_tag Temperature 1.3.6.1.4.1.53864.1.1.0 double)]"
  snmp_v2="{\"Driver_Name\":\"SNMP\",\"Params\":[$(snmp_param Name_dev Agent_v2c),$snmp_common,$(snmp_param Version ver_02),$(snmp_param Community demo),$(snmp_param Max_zap_in_packet 10)],\"tags\":$snmp_tags}"
  snmp_v3="{\"Driver_Name\":\"SNMP\",\"Params\":[$(snmp_param Name_dev Agent_v3),$snmp_common,$(snmp_param Version ver_03),$(snmp_param V3Flags AuthPriv),$(snmp_param V3Auth AuthSHA1),$(snmp_param V3Priv PrivAES),$(snmp_param User demo),$(snmp_param Password demo-auth-pass),$(snmp_param PrivPassword demo-priv-pass)],\"tags\":$snmp_tags}"
  devices="${devices:+$devices,}$snmp_v2,$snmp_v3"
else
  echo "snmpd not found: no SNMP devices in the demo" >&2
fi
