#!/usr/bin/env bash
# The certification plug-in inside the Bluetooth daemon stand-in on a private bus: a tester
# installs the "large1" test database with two of its variants, looks at what it made, has a
# simulated device read a forbidden and an authenticated attribute, sends a test indication and
# sees its result signal, and puts the normal database back.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
plugin_dir=$build/external/bluetooth/bluez/cert/plugins

# cert METHOD [ARGUMENT...]: calls a method of "org.bluez.Cert" as the tester does.
cert() {
  local method=$1
  shift
  echo "   tester> org.bluez.Cert.$method $*"
  dbus-send --system --print-reply --dest=org.bluez / "org.bluez.Cert.$method" "$@" |
    sed '1s/.*/   (empty method return)/'
}

echo "-- a private bus shaped like the system bus"
start_private_bus

echo "-- the daemon stand-in loading certification.so from $plugin_dir"
start_daemon --plugin-dir "$plugin_dir"
sed 's/^/   daemon| /' "$work/sim.log"
lines_seen=$(wc -l <"$work/sim.log")
show_daemon() {  # prints the daemon's log lines that are new since the last call
  sleep 0.1
  # One line each attribute added would drown the rest: they are counted instead.
  tail -n +"$((lines_seen + 1))" "$work/sim.log" | awk '
      / attribute 0x[0-9A-F]+ added: / { added++; next }
      { if (added) { printf "   daemon| (%d attributes added)\n", added; added = 0 }
        print "   daemon| " $0 }
      END { if (added) printf "   daemon| (%d attributes added)\n", added }'
  lines_seen=$(wc -l <"$work/sim.log")
}
# attributes: the database as a table, values over 16 bytes cut short.
attributes() {
  "$ctl" attributes "" | awk -F '  +' '{
      value = $5
      if (length(value) > 47) value = substr(value, 1, 44) "..."
      printf "   %-6s  %-36s  %-14s  %-9s  %-47s  %s\n", $1, $2, $3, $4, value, $6 }' |
    sed 's/ *$//'
}

echo
echo "== StartCertification(\"large1\", 0x44): bit 0x04 makes 0x0096 ask for authentication"
echo "   instead of being forbidden, bit 0x40 puts the authenticated-read check on 0x0092"
cert StartCertification string:large1 uint32:68
show_daemon
note "\"quirks=68\" is 0x44 in decimal. \"Registered interface org.bluez.Cert on\" (at start-up)
ends there in the plug-in's own text. \"server started with an empty database\": an installer
restarts the GATT server empty, then adds the test database's attributes itself."
echo "-- the database it made (values over 16 bytes cut short here)"
attributes
echo "   ($("$ctl" attributes "" | tail -n +2 | wc -l) attributes; the GATT server is" \
  "$("$ctl" gatt-server "" | sed -n 's/^state //p'))"
note "READ and WRITE are the attributes' requirements (none, authentication, forbidden); the
state \"empty\" means the server runs on a database the plug-in filled, not the daemon's own."
"$ctl" attributes "" | grep -q '^0x0092 .*check_authenticated_cb'
"$ctl" attributes "" | grep -q '^0x0096 .*authentication'

echo
echo "== a simulated LE device at security level 1 reads"
peer=AA:BB:CC:DD:EE:01
"$ctl" add-device "" "$peer" none >/dev/null
"$ctl" set-link "" "$peer" le-public 1
"$ctl" connect "" "$peer" >/dev/null
show_daemon
# read_as HANDLE EXPECTED WHAT: one read by the device; its outcome printed and checked.
read_as() {
  local out
  out=$("$ctl" read "" "$peer" "$1" 2>&1) || true
  out=${out#bluetoothd-sim-ctl: read: }  # a refused read is the client's failure, on standard error
  echo "   read $1 ($3): $out"
  [[ $out == "$2"* ]]
}
read_as 0x0028 "ATT error 0x02" "write-only value, forbidden"
read_as 0x0096 "ATT error 0x05" "128-bit descriptor, authentication under bit 0x04"
read_as 0x0092 "ATT error 0x05" "characteristic with the authenticated-read check of bit 0x40"
show_daemon
note "ATT error 0x02: the read is not permitted (requirement forbidden); 0x05: the link's
security is too low (authentication needed)."
echo "-- the same device on a link of security level 3 (authenticated)"
"$ctl" set-link "" "$peer" le-public 3
read_as 0x0096 "value" "128-bit descriptor"
read_as 0x0092 "value" "characteristic"
read_as 0x0028 "ATT error 0x02" "write-only value: still forbidden"
echo "-- the long value at 0x0026, read in pieces of 22 bytes"
"$ctl" read-long "" "$peer" 0x0026 | sed 's/^/   /'
show_daemon

echo
echo "== TestIndication: the device enables indications at 0x0063 (the configuration large1"
echo "   leaves for the tests) and answers them with status 0x0E"
"$ctl" set-config "" "$peer" 0x0063 2
"$ctl" indication-status "" "$peer" 0x0E
dbus-monitor --system "type='signal',sender='org.bluez',interface='org.bluez.Cert'" \
  >"$work/monitor.txt" 2>&1 &
monitor=$!
pids+=($monitor)
wait_for "$work/monitor.txt" "NameAcquired"
cert TestIndication
wait_for "$work/monitor.txt" "member=IndicationResult"
sleep 0.1
show_daemon
note "The two \"ind_result_cb()\" lines: first the indication's result code as the daemon
reported it (14 is the device's status 0x0E), then whether the IndicationResult signal was
sent (1 yes, 0 no). The signal carries the result code as one byte: \"byte 14\"."
echo "-- what the device got:"
"$ctl" deliveries "" | sed 's/^/   /'
echo "-- the signal, as dbus-monitor saw it:"
grep -A1 "member=IndicationResult" "$work/monitor.txt" | sed 's/^/   /'
grep -A1 "member=IndicationResult" "$work/monitor.txt" | grep -q "byte 14"

echo
echo "== StopCertification: the normal database is back"
cert StopCertification
show_daemon
attributes
"$ctl" gatt-server "" | grep -qx "state normal"

"$ctl" leave >/dev/null
echo
echo "certification demonstration finished"
