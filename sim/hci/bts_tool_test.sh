#!/usr/bin/env bash
# bts_tool by hand: a description written to a script and dumped back; errors reported.
set -euo pipefail
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf 'command 0xfc01 01 02\ndelay 5\naction 9\n' | "$tool" write "$dir/a.bts"
[[ $(stat -c %s "$dir/a.bts") -eq 32+10+8+4 ]]
out=$("$tool" dump "$dir/a.bts")
expected='header: magic "BTSB", 32 bytes
@32 action 1, 6 bytes: send command 0xfc01 (ogf 0x3f, ocf 0x001), 2 parameter bytes: 01 02
@42 action 4, 4 bytes: delay 5 ms
@50 action 9, 0 bytes: unknown type, skipped with a message
end @54: end of file after 3 records'
[[ $out == "$expected" ]] || { echo "unexpected dump:"; echo "$out"; exit 1; }
printf 'magic NOPE\n' >"$dir/bad.txt"
"$tool" write "$dir/bad.bts" "$dir/bad.txt"
if "$tool" dump "$dir/bad.bts" >/dev/null; then echo "a bad magic must fail the dump"; exit 1; fi
if err=$(printf 'command zz\n' | "$tool" write "$dir/c.bts" 2>&1); then exit 1; fi
[[ $err == "bts_tool: line 1: command takes an opcode" ]] || { echo "$err"; exit 1; }
echo ok
