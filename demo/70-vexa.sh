#!/usr/bin/env bash
# The vexa plug-in inside the Bluetooth daemon stand-in: a small application (vexa_demo_app)
# registers, lays out a battery service and serves its level; a simulated Low Energy device
# connects (the application learns its transmit power), reads and writes the level, gets a
# notification and an indication whose result goes back to the application. Another local client
# is refused.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
plugins=$build/external/bluetooth/bluez/vexa/plugins
app=$build/demo/vexa_demo_app
peer=AA:BB:CC:DD:EE:01
# The application's input (descriptor 4) is closed before the processes end.
before_cleanup() { exec 4>&- 2>/dev/null || true; }

# show NAME FILE: prints the lines of FILE that are new since the last call for NAME.
declare -A seen
show() {
  local name=$1 file=$2 count
  sleep 0.1
  count=$(wc -l <"$file")
  tail -n +"$((${seen[$name]:-0} + 1))" "$file" | head -n "$((count - ${seen[$name]:-0}))" |
    sed "s/^/   $name| /"
  seen[$name]=$count
}
show_all() {
  show daemon "$work/sim.log"
  show app "$work/app.out"
}
step() { printf '\n== %s\n' "$*"; }
run() { echo "   \$ bluetoothd-sim-ctl $*"; "$ctl" "$@" | sed 's/^/     /'; }

echo "-- a private bus shaped like the system bus, with the plug-in's bus policy included"
start_private_bus

echo "-- the daemon stand-in, loading the plug-ins of $plugins"
start_daemon --plugin-dir "$plugins"
: >"$work/app.out"
show daemon "$work/sim.log"

echo "-- a Low Energy device in range, whose link reports a transmit power of -12 dBm"
"$ctl" add-device "" $peer none >/dev/null
"$ctl" set-link "" $peer le-public 1 >/dev/null
"$ctl" set-tx-power "" $peer -12 >/dev/null

step "the application registers, lays out its battery service and publishes its SDP record"
mkfifo "$work/app.in"
"$app" <"$work/app.in" >"$work/app.out" 2>&1 &
pids+=($!)
exec 4>"$work/app.in"
wait_for "$work/app.out" "ready:"
show_all
note "\"log: D/BtDebug: ...\" lines are the plug-in's own Android log lines (tag BtDebug, debug
priority) as the stand-in prints them; \"error: ...\" lines are its error() lines. \"Added
attribute 0x5605...\" is the address of the daemon's attribute record, which the plug-in logs as
it is: a pointer that changes from run to run."
level=$(sed -n 's/.*battery level at \(0x[0-9A-F]*\),.*/\1/p' "$work/app.out")
ccc=$(sed -n 's/.*client configuration at \(0x[0-9A-F]*\)$/\1/p' "$work/app.out")
run attributes ""
note "CALLBACKS: the attribute at $level reads and writes through the plug-in's callbacks, named
by their place in the plug-in (vexa.so+offset); \"data\" is the plug-in's record of the adapter
they get, again an address."
run gatt-server ""

step "the device connects: the plug-in reads the link's transmit power for the application"
run connect "" $peer
wait_for "$work/app.out" "TxPower"
show_all
note "\"dev 0x5605...\" in the plug-in's line is the address of the daemon's device object."

step "the device reads the battery level twice: each read asks the application (ReadCB)"
run read "" $peer "$level"
run read "" $peer "$level"
show_all

step "the device writes the level: 42 is taken, 200 refused by the application (WriteCB)"
run write "" $peer "$level" 2a
run write "" $peer "$level" c8 || true
run read "" $peer "$level"
show_all

step "the device turns notifications and indications on; the application notifies"
run set-config "" $peer "$ccc" 3
echo "notify $peer" >&4
wait_for "$work/app.out" "SendNotification"
show_all
run deliveries ""

step "an indication with the caller's value 7: the device confirms, the result goes back"
echo "indicate $peer 7" >&4
wait_for "$work/app.out" "IndicationResult"
show_all
echo "-- the device now answers indications with status 0x13; caller's value 8"
"$ctl" indication-status "" $peer 0x13 >/dev/null
echo "indicate $peer 8" >&4
wait_for "$work/app.out" "caller's value 8"
show_all
note "\"ind_result_cb() 19\" is the device's status 0x13 in decimal: the plug-in logs the
indication's result code as a decimal number and passes it on to the application unchanged."

step "another local client tries to remove the application's level: refused"
adapter=$(dbus-send --system --print-reply --dest=org.bluez / org.bluez.Manager.DefaultAdapter |
  sed -n 's/.*object path "\(.*\)"/\1/p')
status=0
dbus-send --system --print-reply --dest=org.bluez "$adapter" org.bluez.vexa.RemoveAttribute \
  "uint16:$((level))" >"$work/stranger.out" 2>&1 || status=$?
sed 's/^/   other client| /' "$work/stranger.out"
show daemon "$work/sim.log"
[[ $status -ne 0 ]] && grep -q "org.bluez.Error.NotAuthorized" "$work/stranger.out"
run read "" $peer "$level"
show app "$work/app.out"

echo "quit" >&4
exec 4>&-
"$ctl" leave >/dev/null
echo
echo "vexa demonstration finished"
