#!/usr/bin/env bash
# The command-line driver on the stand-in, as a person runs it.
#   cortex_command_test.sh CORTEX_COMMAND LIBHCI_SIM BTS_TOOL
set -euo pipefail
driver=$1 sim=$2 bts=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/firmware"
printf 'command 0xfc01 01\ncommand 0xfc02\n' | "$bts" write "$dir/firmware/BLE_10.6.bts"
export HCI_SIM_FIRMWARE_DIR=$dir/firmware HCI_SIM_RECORD=$dir/received

fail() { echo "FAIL: $*"; echo "--- output:"; echo "$out"; exit 1; }

if "$driver" >/dev/null 2>&1; then fail "no argument must be a usage error"; fi
if "$driver" twelve >/dev/null 2>&1; then fail "a word must be a usage error"; fi

out=$(LD_PRELOAD=$sim "$driver" 1)
grep -q '^script_download_init:[0-9]* script_download_init: Downloaded BLE: 0$' <<<"$out" || fail "no download line"
grep -q '^set_cortex_command(1) = 0$' <<<"$out" || fail "no result line"
[[ $(cat "$dir/received") == $'01 01 10 00\n01 01 fc 01 01\n01 02 fc 00' ]] || fail "packets: $(cat "$dir/received")"

out=$(LD_PRELOAD=$sim HCI_SIM_CONTROLLER=absent "$driver" 0x0c) && fail "a missing controller must fail"
grep -q 'Can.t open device hci0: No such device (19)$' <<<"$out" || fail "no open failure line"
grep -q '^set_cortex_command(12) = -1, errno 19 (No such device)$' <<<"$out" || fail "no failure result"
echo ok
