#!/usr/bin/env bash
# The cell database: the celldb driver records cells in a fresh database file through libravelin,
# the table is held to the 40 most recently used cells, and the file is an ordinary SQLite
# database that the standard sqlite3 shell reads.
set -euo pipefail
celldb=${ADDONS_BUILD:?}/celldb/celldb
[[ -x $celldb ]] || { echo "celldb driver not built at $celldb"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
db=$work/cellid_base.db

# Runs the driver, showing the command, the library's own log lines (debug priority, no tag; the
# host's liblog prints the program name in the tag's place) marked "log D:", then what the driver
# printed.
run() {
  local shown="\$ celldb $(basename "$db")" word
  for word in "$@"; do
    if [[ $word =~ ^[-A-Za-z0-9_./:]+$ ]]; then shown+=" $word"; else shown+=" \"$word\""; fi
  done
  echo "$shown"
  local status=0
  "$celldb" -v "$db" "$@" >"$work/out" 2>"$work/err" || status=$?
  sed -e '/^$/d' -e 's/^celldb D [0-9-]* [0-9:.]* *[0-9]* *[0-9]* /    log D: /;t' -e 's/^/           /' \
    "$work/err"
  sed 's/^/    /' "$work/out"
  return $status
}
sql() { sqlite3 "$db" "$@"; }
rows() { sql "select count(*) from members;"; }

echo "== The first cell creates the file and its table"
run insert 4101 9800 "home"
echo "sqlite3 sees the table:"
sql ".schema members" | sed 's/^/    /'

echo
echo "== 39 more cells, one driver call each (output not shown)"
for i in $(seq 2 40); do "$celldb" "$db" insert $((4100 + i)) 9800 "cell $i" >/dev/null; done
# All were recorded within a second or two; spread their dates over the last 40 minutes so that
# their order is plain to see (cell 4101 the oldest).
sql "update members set use_date = datetime('now', printf('-%d minutes', 4141 - cellid));"
echo "rows: $(rows); the three oldest, as sqlite3 shows them:"
sql -header -column "select cellid, freq, use_date, param from members order by use_date limit 3;" \
  | sed 's/^/    /'

echo
echo "== Seeing a known cell again refreshes its date: no new row, no trim"
run insert 4101 9800 "ignored: the first param stays"
[[ $(rows) == 40 ]] || { echo "expected 40 rows"; exit 1; }
run search 4101

echo
echo "== A 41st cell: the table is full, and the oldest cell (now 4102) goes"
run insert 5000 1200 "O'Brien street"
[[ $(rows) == 40 ]] || { echo "expected 40 rows after the trim"; exit 1; }
[[ -z $(sql "select 1 from members where cellid=4102;") ]] || { echo "4102 should be gone"; exit 1; }
echo "rows: $(rows); the newest two:"
sql -header -column "select cellid, freq, param from members order by use_date desc, rowid desc limit 2;" \
  | sed 's/^/    /'

echo
echo "== Deleting a cell"
run delete 5000 1200
run search 5000
echo "rows: $(rows)"
echo
echo "== A row written around the library with text in its integer columns is trimmed alone"
echo "(the table holds 39 cells; one odd row makes it 40)"
run sql "insert into members values('0 or 1=1', '0 or 1=1', '1999-01-01 00:00:00', 'odd');"
run insert 5001 1200 "another"
echo "rows: $(rows); odd rows left: $(sql "select count(*) from members where param='odd';");" \
  "the oldest cell, 4103, is still there: $(sql "select count(*) from members where cellid=4103;")"
[[ $(rows) == 40 && $(sql "select count(*) from members where cellid=4103;") == 1 ]] \
  || { echo "expected only the odd row to go"; exit 1; }

