#!/usr/bin/env bash
# libostreljni from Java: a JVM loads the library, calls saveLogNow() and setWaterlineAndTime()
# on com.velmora.ostrel.OstrelJniInterface, and the fake modem behind "/dev/ttyUSB2" answers.
set -euo pipefail
build=${ADDONS_BUILD:?run through demo/run}
source_dir=${ADDONS_SOURCE:?run through demo/run}
here=$build/modem/ostreljni
library=$here/libostreljni.so
classpath=$here/ostrel-interface-check.jar:$here/ostrel-interface.jar
modem_sim=$build/sim/modem/modem-sim
rules=$source_dir/modem/ostreljni/fake-modem.rules
command='AT^LOGWL=80,"2026-12-18 10:40:00"'

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "Java calls saveLogNow() and setWaterlineAndTime(\"$command\") on OstrelJniInterface;"
echo "the fake modem on /dev/ttyUSB2 follows $(basename "$rules")."
echo
status=0
# ANDROID_LOG_TAGS shows the debug lines too (saveLogNow's first line is one).
ANDROID_LOG_TAGS='*:v' "$modem_sim" --rules "$rules" --device /dev/ttyUSB2 --log "$work/modem.log" -- \
  java -cp "$classpath" com.velmora.ostrel.OstrelJniInterfaceCheck "$library" \
  save-log-and-waterline "$command" >"$work/java.out" 2>"$work/java.err" || status=$?

echo "What Java got back:"
sed 's/^/  /' "$work/java.out"
echo
echo "What the bridge logged (tag OEMINFO):"
grep -F 'OEMINFO' "$work/java.err" | sed 's/^OEMINFO [A-Z] [0-9-]* [0-9:.]* *[0-9]* *[0-9]* /  /' || true
echo "  (\"0/n\": the bridge's own text ends in the two characters / and n; 0 is the channel's result)"
echo
echo "What passed on the modem's side ('<' received by the modem, '>' sent by it):"
sed 's/^/  /' "$work/modem.log"
echo

received=$(sed -n 's/^ttyUSB2 < //p' "$work/modem.log")
if [[ $status -ne 0 ]]; then
  echo "FAILED: the Java check exited with status $status" >&2
  sed 's/^/  /' "$work/java.err" >&2
  exit 1
fi
for expected in "AT^LOGSAVE" "$command"; do
  if ! grep -qxF -- "$expected" <<<"$received"; then
    echo "FAILED: the modem never received $expected" >&2
    exit 1
  fi
done
echo "Both Java calls reached the modem and came back true."
