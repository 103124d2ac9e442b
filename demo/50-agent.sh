#!/usr/bin/env bash
# The pairing agent against the Bluetooth daemon stand-in on a private bus: first in agent mode,
# where the daemon asks it for a PIN code, a passkey and a confirmation and then releases it;
# then in pairing mode, where it asks the daemon to pair with one device and ends on the answer.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
agent=$build/agent/agent

# wait_exit PID: waits (at most 10 s) for a background process to end; its status, or 124.
wait_exit() {
  for _ in $(seq 200); do
    kill -0 "$1" 2>/dev/null || { wait "$1"; return; }
    sleep 0.05
  done
  echo "timed out waiting for process $1 to end" >&2
  return 124
}

echo "-- a private bus shaped like the system bus"
start_private_bus

echo "-- the daemon stand-in, with one remote device that pairs by PIN code 1234"
start_daemon --device hci0,AA:BB:CC:DD:EE:FF,pin,1234
sed 's/^/   daemon| /' "$work/sim.log"
lines_seen=$(wc -l <"$work/sim.log")
show_daemon() {  # prints the daemon's log lines that are new since the last call
  sleep 0.1
  tail -n +"$((lines_seen + 1))" "$work/sim.log" | sed 's/^/   daemon| /'
  lines_seen=$(wc -l <"$work/sim.log")
}

echo
echo "== agent mode: agent 123456"
"$agent" 123456 >"$work/agent.out" 2>"$work/agent.err" &
agent_pid=$!
pids+=($agent_pid)
for _ in $(seq 100); do "$ctl" agent "" >/dev/null 2>&1 && break; sleep 0.05; done
show_daemon
echo "   the daemon's registered agent (owner, path, capability):"
"$ctl" agent "" | sed 's/^/      /'
adapter=$(dbus-send --system --print-reply --dest=org.bluez / org.bluez.Manager.DefaultAdapter |
  sed -n 's/.*object path "\(.*\)"/\1/p')
show_daemon
dev_path=$adapter/dev_00_1A_7D_DA_71_13
for request in "RequestPinCode o $dev_path" "RequestPasskey o $dev_path" \
               "RequestConfirmation ou $dev_path 482913"; do
  set -- $request
  echo "-- the daemon asks the agent: $1(${*:3})"
  answer=$("$ctl" call "" "$@")
  show_daemon
  echo "   agent said: $(tail -n 1 "$work/agent.out")"
  echo "   answer back at the daemon: $answer"
done
echo "-- the daemon releases the agent"
"$ctl" release "" >/dev/null
wait_exit "$agent_pid" && status=0 || status=$?
show_daemon
sed 's/^/   agent stderr| /' "$work/agent.err"
echo "   agent exit status: $status"
[[ $status -eq 0 ]] && grep -qx "Agent has been released" "$work/agent.err"

echo
echo "== pairing mode: agent 1234 AA:BB:CC:DD:EE:FF"
status=0
timeout 30 "$agent" 1234 AA:BB:CC:DD:EE:FF >"$work/pair.out" 2>"$work/pair.err" || status=$?
show_daemon
sed 's/^/   agent stdout| /' "$work/pair.out"
sed 's/^/   agent stderr| /' "$work/pair.err"
echo "   agent exit status: $status"
echo "-- the daemon's view of the device (object path, paired):"
"$ctl" device "" AA:BB:CC:DD:EE:FF | sed 's/^/   /'
[[ $status -eq 0 ]] && "$ctl" device "" AA:BB:CC:DD:EE:FF | grep -qx "b true"

echo
echo "== pairing mode with a wrong PIN: agent 9999 AA:BB:CC:DD:EE:01"
"$ctl" add-device "" AA:BB:CC:DD:EE:01 pin 1234 >/dev/null
status=0
timeout 30 "$agent" 9999 AA:BB:CC:DD:EE:01 >"$work/fail.out" 2>"$work/fail.err" || status=$?
show_daemon
sed 's/^/   agent stdout| /' "$work/fail.out"
sed 's/^/   agent stderr| /' "$work/fail.err"
echo "   agent exit status: $status (the daemon's error reply ends it as a failure)"
[[ $status -eq 1 ]] || exit 1
grep -q "^Can't pair with AA:BB:CC:DD:EE:01: org.bluez.Error.AuthenticationFailed" "$work/fail.err"
"$ctl" device "" AA:BB:CC:DD:EE:01 | grep -qx "b false"

"$ctl" leave >/dev/null
echo
echo "agent demonstration finished"
