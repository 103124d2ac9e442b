#!/usr/bin/env bash
# libkelvar on the simulated controller 0: a BLE firmware script download, then a codec switch,
# with the packets the controller received.
set -euo pipefail
build=${ADDONS_BUILD:?} source_dir=${ADDONS_SOURCE:?}
sim=$build/sim/hci/libhci_sim.so
bts=$build/sim/hci/bts_tool
driver=$build/chip/kelvar/cortex_command
for file in "$sim" "$bts" "$driver"; do
  [[ -x $file || -f $file ]] || { echo "missing $file: build sim/hci and chip/kelvar"; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/firmware"

say() { printf '\n--- %s\n' "$*"; }
# Each received packet with what it is.
show_received() {
  while read -r line; do
    set -- $line
    printf '  %-60s opcode 0x%s%s, %d parameter bytes\n' "$line" "$3" "$2" "0x$4"
  done <"$work/received"
}

say "The controller: chip 10, major version 6 (LMP subversion 0x2B00). A BLE script for it,"
echo "    written from this description into the directory that /system/etc/firmware/ leads to:"
cat >"$work/ble.txt" <<'TEXT'
command 0xfd1c 01 00 ff    # vendor: a setting for the LE core
delay 10                   # let it settle
command 0xfd5b 02 01       # vendor: LE coexistence
action 6 6e 6f 74 65       # a remark, skipped
command 0x2001 ff ff ff ff ff ff 00 00   # LE Set Event Mask
TEXT
sed 's/^/    /' "$work/ble.txt"
"$bts" write "$work/firmware/BLE_10.6.bts" "$work/ble.txt"
say "bts_tool dump BLE_10.6.bts:"
"$bts" dump "$work/firmware/BLE_10.6.bts" | sed 's/^/    /'

export HCI_SIM_FIRMWARE_DIR=$work/firmware HCI_SIM_RECORD=$work/received HCI_SIM_LMP_SUBVER=0x2B00
say "cortex_command 1 (enable BLE); the library prints:"
LD_PRELOAD=$sim "$driver" 1 | sed 's/^/    /'
echo "    (\"Failed to read cmd header or END of file\" and the empty line after it are the library's"
echo "    own words for reaching the end of the script: it appears on every successful download."
echo "    \"Downloaded BLE: 0\" and \"set_cortex_command(1) = 0\" say that it succeeded.)"
say "The controller received:"
show_received
[[ $(wc -l <"$work/received") -eq 4 ]] || { echo "expected the version read and three commands"; exit 1; }

: >"$work/received"
say "cortex_command 12 (codecs to mSBC); the library prints:"
LD_PRELOAD=$sim "$driver" 12 | sed 's/^/    /'
say "The controller received (the version read, the 16 kHz codec block, the 16 kHz host block):"
show_received
grep -q '^01 06 fd 22 00 0c 00 80 3e' "$work/received" || { echo "no 16 kHz codec packet"; exit 1; }
grep -q '^01 36 fd 09 .* 14$' "$work/received" || { echo "no 16 kHz host codec packet"; exit 1; }

: >"$work/received"
say "The same on a controller whose vendor command 0xfd5b fails with status 0x0c (narrated):"
HCI_SIM_OPCODE=0xfd5b HCI_SIM_STATUS=0x0c HCI_SIM_TRACE=1 LD_PRELOAD=$sim stdbuf -oL "$driver" 1 2>&1 \
  | sed 's/^/    /' || true
say "The script stopped there: the last command was not sent."
show_received
[[ $(wc -l <"$work/received") -eq 3 ]] || { echo "the script did not stop at the failure"; exit 1; }
