#!/usr/bin/env bash
# The celldb program as a person runs it: exit statuses, where its output goes, and -v.
#   celldb_program_test.sh CELLDB
set -euo pipefail
celldb=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
db=$dir/cells.db
out= err=

fail() { echo "FAIL: $*"; echo "--- out:"; echo "$out"; echo "--- err:"; echo "$err"; exit 1; }
# Runs celldb with the arguments; sets out, err and status.
run() {
  status=0
  "$celldb" "$@" >"$dir/out" 2>"$dir/err" || status=$?
  out=$(cat "$dir/out") err=$(cat "$dir/err")
}

run
[[ $status -eq 2 ]] || fail "no argument: status $status, not 2"
[[ -z $out && $err == "celldb: no database file given"$'\n'"usage: celldb [-v] FILE COMMAND [ARGUMENTS]"* ]] ||
  fail "no reason and usage on standard error"
[[ ! -e $db ]] || fail "a usage error created the file"

run "$db" insert 10 100 first
[[ $status -eq 0 && $out == "inserted cell 10 freq 100" && -z $err ]] || fail "insert"
run "$db" search 10
[[ $status -eq 0 && $out =~ ^10\|100\|[-0-9]+\ [:0-9]+\|first$'\n'"1 row"$ ]] || fail "search"

# Without -v the library's debug lines stay out; with it they go to standard error.
run "$dir/other.db" list
[[ $status -eq 0 && $out == "0 rows" && -z $err ]] || fail "list of a new file"
run -v "$dir/third.db" list
[[ $status -eq 0 && $out == "0 rows" && $err == *"not exist this file!"* ]] || fail "-v shows no debug line"

run "$dir/no-such-dir/cells.db" list
[[ $status -eq 1 && $err == "celldb: cannot open $dir/no-such-dir/cells.db" ]] || fail "unopenable file"
echo ok
