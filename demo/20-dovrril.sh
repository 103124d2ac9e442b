#!/usr/bin/env bash
# libdovrril's four card services, called by the dovrril driver against the fake modem behind
# "/dev/mux_qsc3" (modem-sim with the rules in modem/dovrril/fake-modem.rules). Each call opens
# the device, starts the AT channel, sends one command and closes the channel again; modem-sim
# narrates what the modem receives (<) and sends back (>).
set -euo pipefail
dovrril=$ADDONS_BUILD/modem/dovrril/dovrril
modem_sim=$ADDONS_BUILD/sim/modem/modem-sim
rules=$ADDONS_SOURCE/modem/dovrril/fake-modem.rules
narration=$(mktemp)
trap 'rm -f "$narration"' EXIT

# call EXPECTED ARGS...: runs "dovrril ARGS" against the fake modem, narrates, checks the result.
call() {
  local expected=$1; shift
  echo
  echo "\$ dovrril $*"
  local result
  result=$("$modem_sim" --rules "$rules" --device /dev/mux_qsc3 --log "$narration" -- \
    "$dovrril" "$@")
  sed 's/^/    modem /' "$narration"
  echo "  result: \"$result\""
  if [[ $result != "$expected" ]]; then
    echo "  expected \"$expected\"" >&2
    exit 1
  fi
}

echo "The card's IMSI: the first line of the answer to AT+CIMI, taken whole."
call "001010123456789" imsi
echo
echo "Which card authentication the modem supports: what follows \"^UIMAUTH:\"."
call " CAVE,MD5" uimauth
echo
echo "The CAVE computation on a RANDU: what follows \"^CAVE:\", its leading blank kept."
call " 3A91C4" cave 8F3C1A52
echo
echo "The MD5 computation on a CHAP challenge: what follows \"^MD5:\"."
call " 0F1E2D3C4B5A69788796A5B4C3D2E1F0" md5 01A2B3C4D5E6F708

echo
echo "The services' own log lines for the IMSI (debug lines shown): the value appears redacted."
ANDROID_LOG_TAGS='*:d' "$modem_sim" --rules "$rules" --device /dev/mux_qsc3 --quiet -- \
  "$dovrril" imsi 2>&1 >/dev/null | grep 'velmora-dovr-ril' | sed 's/^/    /'

# refused RANDU: runs "dovrril cave RANDU", which must fail without the device being opened.
refused() {
  if "$modem_sim" --rules "$rules" --device /dev/mux_qsc3 --log "$narration" -- \
    "$dovrril" cave "$1" 2>&1 | sed 's/^/    /'; then
    echo "  the RANDU was accepted" >&2
    exit 1
  fi
  if [[ -s $narration ]]; then
    echo "  the device was used:" >&2
    cat "$narration" >&2
    exit 1
  fi
  echo "  the device was never opened; nothing reached the modem."
}

echo
echo "A RANDU too long for the command buffer (248 characters) is refused before the device opens:"
refused "$(printf 'A%.0s' $(seq 248))"
echo
echo "So is one that carries a second command after a ';' (the modem would run it too):"
refused "8F3C1A52;+CFUN=0"
