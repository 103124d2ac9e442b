# Sourced by the demonstration steps that run on a private bus: the build's programs, a scratch
# folder and the background processes, removed and ended when the step exits, and the waits and
# narration those steps share. A step may define before_cleanup, which runs first at exit.
build=${ADDONS_BUILD:?}
source_dir=${ADDONS_SOURCE:?}
sim=$build/sim/bluetoothd/bluetoothd-sim
ctl=$build/sim/bluetoothd/bluetoothd-sim-ctl
work=$(mktemp -d)
pids=()
cleanup() {
  if declare -F before_cleanup >/dev/null; then before_cleanup; fi
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# wait_for FILE TEXT: waits (at most 5 s) until FILE contains TEXT.
wait_for() {
  for _ in $(seq 100); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "timed out waiting for \"$2\" in $1" >&2
  return 1
}

note() { printf '%s\n' "$*" | sed 's/^/   (note) /'; }

# start_private_bus: a dbus-daemon shaped like the system bus, in the background; exports its
# address as DBUS_SYSTEM_BUS_ADDRESS, so that every program the step runs uses it.
start_private_bus() {
  dbus-daemon --config-file="$source_dir/sim/bus/system-like.conf" --print-address=3 --nofork \
    --nopidfile 3>"$work/address" 2>"$work/bus.err" &
  pids+=($!)
  wait_for "$work/address" "unix:"
  export DBUS_SYSTEM_BUS_ADDRESS=$(head -n 1 "$work/address")
  echo "   DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SYSTEM_BUS_ADDRESS"
}

# start_daemon [OPTION...]: the daemon stand-in with OPTIONs, in the background, its output in
# $work/sim.log; returns once it is ready.
start_daemon() {
  "$sim" "$@" >"$work/sim.log" 2>&1 &
  pids+=($!)
  wait_for "$work/sim.log" "ready:"
}
