#!/usr/bin/env bash
# The AT channel against the scripted modem on a raw pty: the handshake, a command with an
# intermediate and a final line, an unsolicited line, a message indication and a CME error.
set -euo pipefail
demo="$ADDONS_BUILD/demo/atchannel_demo"
if [[ ! -x $demo ]]; then
  echo "atchannel_demo is not built in $ADDONS_BUILD" >&2
  exit 1
fi
echo "The AT channel sends one command at a time to the modem and hands back its reply;"
echo "lines that belong to no command go to the unsolicited handler."
echo "Lines marked 'modem' are the scripted modem's side, lines marked 'channel' the library's."
echo
timeout 30 "$demo"
