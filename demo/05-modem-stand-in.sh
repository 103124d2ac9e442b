#!/usr/bin/env bash
# The modem stand-in by hand: modem-sim puts a scripted modem behind "/dev/ttyUSB2" and runs a
# shell that talks to it through the real path: the handshake, a command whose answer is followed
# by a message indication, an SMS with its "> " prompt, an unknown command, the power file.
set -euo pipefail
sim="$ADDONS_BUILD/sim/modem/modem-sim"
rules="$ADDONS_SOURCE/sim/modem/examples/phone.rules"
if [[ ! -x $sim ]]; then
  echo "modem-sim is not built in $ADDONS_BUILD" >&2
  exit 1
fi
echo "modem-sim makes the phone's modem devices with umockdev, a scripted modem behind each,"
echo "and runs a command among them. 'ttyUSB2 <' lines are what the modem received, 'ttyUSB2 >'"
echo "what it sent (narrated by modem-sim); 'shell' lines are the shell's side of /dev/ttyUSB2."
echo "Rules: sim/modem/examples/phone.rules"
echo

timeout 20 "$sim" --rules "$rules" --device /dev/ttyUSB2 -- bash -c '
set -euo pipefail
final() { [[ $1 == OK || $1 == ERROR || $1 == "+CME ERROR:"* || $1 == "+CMS ERROR:"* ]]; }
# Reads answer lines until a final line (or `count` lines with a second argument); 2 s at most
# for each.
receive() {
  local want=${1:-final} got=0 line
  while IFS= read -r -t 2 line <&3; do
    line=${line%$'"'"'\r'"'"'}
    [[ -z $line ]] && continue
    echo "shell    receives $line"
    got=$((got + 1))
    if [[ $want == final ]]; then final "$line" && return 0; else ((got == want)) && return 0; fi
  done
  echo "shell    nothing more within 2 s" >&2
  return 1
}
send() { echo "shell    sends    $1"; printf "%s\r" "$1" >&3; }

echo "shell    the power file reads: $(cat /sys/devices/platform/xmm_power/state)"
exec 3<>/dev/ttyUSB2
send ATE0Q0V1; receive
send AT^LOGSAVE; receive
echo "shell    (the modem follows up on its own: a message indication and its PDU)"
receive 2
send AT+CMGS=24
IFS= read -r -t 2 -N 2 prompt <&3
echo "shell    receives the prompt \"$prompt\" (no line end); sends the PDU and Ctrl-Z"
printf "0011000B915121551532F40000AA0AE8329BFD4697D9EC37\032" >&3
receive
send AT+NOSUCH; receive
exec 3>&-
' 2>&1  # the narration (standard error) in line with the shell's own lines
echo
echo "The shell saw each answer as the libraries will: the same path, the same bytes."
