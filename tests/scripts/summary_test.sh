#!/usr/bin/env bash
# scripts/test's summary counting (scripts/test-summary.sh) fed saved ctest and node logs, as
# ctest 3.25 and node 20 print them: a skipped or disabled case is counted apart, never as
# passed; a cancelled node test counts as failed; a case that must run here and skipped fails the
# run, and so does a PostgreSQL server that could not start, whatever the PostgreSQL cases are
# named, and a step that ran no test.
# Usage: summary_test.sh ROOT
set -uo pipefail
root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source-path=SCRIPTDIR/../.. source=scripts/test-summary.sh
source "$root/scripts/test-summary.sh"
errors=0
fail() { echo "FAILED: $*" >&2; errors=$((errors + 1)); }

# The real-window cases that "ctest -N -L gui" lists for any build folder.
ctest() {
  printf 'Test project %s\n' "$2"
  printf '  Test #%d: %s\n' 7 "Window.ShowsThePage" 8 "Window.SavesAFile"
  printf '\nTotal Tests: 2\n'
}

fresh() { passed=0; failed=0; skipped=0; problems=(); }

# CASE PASSED FAILED SKIPPED PROBLEMS: the totals after the case.
expect() {
  local got="$passed/$failed/$skipped/${#problems[@]}" want="$2/$3/$4/$5"
  [ "$got" = "$want" ] || fail "$1: passed/failed/skipped/problems are $got, not $want"
}

# FILE TEXT: the listing that the case printed holds TEXT.
expect_listed() { grep -qF -- "$2" "$1" || fail "$(basename "$1"): does not list '$2'"; }
expect_not_listed() { ! grep -qF -- "$2" "$1" || fail "$(basename "$1"): lists '$2'"; }

ctest_log() {  # FILE "N% ... out of T" [LINES UNDER "did not run"] [LINES UNDER "FAILED"]
  {
    printf '%s\n\nLabel Time Summary:\nserver    =   2.31 sec*proc (5 tests)\n\n' "$2"
    printf 'Total Test time (real) =   1.20 sec\n'
    [ -z "${3:-}" ] || printf '\nThe following tests did not run:\n%b\n' "$3"
    [ -z "${4:-}" ] || printf '\nThe following tests FAILED:\n%b\nErrors while running CTest\n' "$4"
  } >"$1"
}

# A failed case and a skipped PostgreSQL case of a suite run for both back ends.
ctest_log "$work/ctest-pg.log" "80% tests passed, 1 tests failed out of 5" \
  '\t  5 - Db/P.Works/PostgreSQL  # GetParam() = "PostgreSQL" (Skipped)' \
  '\t  2 - Db/P.Works/SQLite  # GetParam() = "SQLite" (Failed)'
fresh; count_ctest "$work/ctest-pg.log"
expect "ctest, one failed and one skipped of five" 3 1 1 0
check_ctest_skips "$work/ctest-pg.log" build ctest >"$work/listing-pg"
expect "ctest, a PostgreSQL case skipped" 3 2 1 1
expect_listed "$work/listing-pg" 'Db/P.Works/PostgreSQL  # GetParam() = "PostgreSQL"'
expect_not_listed "$work/listing-pg" 'SQLite'

# A skipped real-window case fails the run; a skipped case that may skip is only counted; a
# case that ctest could not run ("Not Run") is among its failed, not among the skipped.
ctest_log "$work/ctest-gui.log" "75% tests passed, 1 tests failed out of 8" \
  '\t  7 - Window.ShowsThePage (Skipped)\n\t  3 - Clock.OnlyOnSlowDisks (Skipped)\n\t  4 - Gone.Missing (Not Run)' \
  '\t  4 - Gone.Missing (Not Run)'
fresh; count_ctest "$work/ctest-gui.log"
expect "ctest, two skipped and one not run of eight" 5 1 2 0
check_ctest_skips "$work/ctest-gui.log" build ctest >"$work/listing-gui"
expect "ctest, a real-window case skipped" 5 2 2 1
expect_listed "$work/listing-gui" 'Window.ShowsThePage'
expect_not_listed "$work/listing-gui" 'Clock.OnlyOnSlowDisks'

# A disabled case (the DISABLED property, or a GoogleTest DISABLED_ test) is listed as "did not
# run" but is not among ctest's total: it counts as skipped, never as passed, and a disabled
# PostgreSQL case is a must-run case skipped.
ctest_log "$work/ctest-off.log" "80% tests passed, 1 tests failed out of 5" \
  '\t  2 - A.Later (Disabled)\n\t  3 - A.Skips (Skipped)\n\t  5 - Db/P.Later/PostgreSQL (Disabled)\n\t  7 - off (Disabled)' \
  '\t  4 - A.Fails (Failed)'
fresh; count_ctest "$work/ctest-off.log" ctest 8
expect "ctest, three disabled and one skipped" 3 1 4 0
check_ctest_skips "$work/ctest-off.log" build ctest >"$work/listing-off"
expect "ctest, a PostgreSQL case disabled" 3 2 4 1
expect_listed "$work/listing-off" 'Db/P.Later/PostgreSQL'
expect_not_listed "$work/listing-off" 'A.Later'

# Nothing skipped: nothing listed, no problem.
ctest_log "$work/ctest-all.log" "100% tests passed, 0 tests failed out of 4"
fresh; count_ctest "$work/ctest-all.log"
check_ctest_skips "$work/ctest-all.log" build ctest >"$work/listing-all"
expect "ctest, all four passed" 4 0 0 0
[ ! -s "$work/listing-all" ] || fail "ctest, all four passed: listed $(cat "$work/listing-all")"

# No PostgreSQL server: the run fails even when the skipped cases' names do not say PostgreSQL
# the way a suite run for both back ends does; they are still listed.
printf 'with-postgres: PostgreSQL 15 is not installed (/usr/lib/postgresql/15/bin/postgres missing)\n\n' \
  >"$work/with-postgres.log"
ctest_log "$work/ctest-nopg.log" "100% tests passed, 0 tests failed out of 3" \
  '\t  2 - PostgresDeadline.AStatementNotAnsweredIsAbandoned (Skipped)'
fresh; postgres_did_not_start "$work/with-postgres.log"
count_ctest "$work/ctest-nopg.log"
check_ctest_skips "$work/ctest-nopg.log" build ctest >"$work/listing-nopg"
expect "ctest, no PostgreSQL server" 2 2 1 2
[ "${problems[0]:-}" = "PostgreSQL could not start: with-postgres: PostgreSQL 15 is not installed (/usr/lib/postgresql/15/bin/postgres missing)" ] ||
  fail "no PostgreSQL server: the problem reads '${problems[0]:-}'"
expect_listed "$work/listing-nopg" 'PostgresDeadline.AStatementNotAnsweredIsAbandoned'
: >"$work/empty.log"
fresh; postgres_did_not_start "$work/empty.log"
[ "${problems[0]:-}" = "PostgreSQL could not start: scripts/with-postgres failed" ] ||
  fail "no PostgreSQL server, silent: the problem reads '${problems[0]:-}'"

# node: cancelled counts as failed, skipped and todo as skipped; where every test must run, a
# skip or a todo (passing or failing) is listed and fails the run.
cat >"$work/node.log" <<'EOF'
ok 1 - adds a day
ok 2 - keeps the order # SKIP
not ok 3 - rounds halves # TODO
  ---
  duration_ms: 0.9
  ...
ok 4 - prints the total # TODO
1..10
# tests 10
# suites 0
# pass 5
# fail 1
# cancelled 2
# skipped 1
# todo 2
# duration_ms 109.26
EOF
fresh; count_node "$work/node.log" "node unit tests" 0 >"$work/listing-node0"
expect "node, may skip" 5 3 3 0
[ ! -s "$work/listing-node0" ] || fail "node, may skip: listed $(cat "$work/listing-node0")"
fresh; count_node "$work/node.log" "browser tests" 1 >"$work/listing-node1"
expect "node, must run" 5 4 3 1
[ "${problems[0]:-}" = "browser tests: 3 tests skipped" ] || fail "node, must run: the problem reads '${problems[0]:-}'"
expect_listed "$work/listing-node1" 'ok 2 - keeps the order # SKIP'
expect_listed "$work/listing-node1" 'not ok 3 - rounds halves # TODO'
expect_listed "$work/listing-node1" 'ok 4 - prints the total # TODO'
expect_not_listed "$work/listing-node1" 'adds a day'

# A step that ran no test is one problem, whatever its exit status: ctest that found no test
# (--no-tests=error) or ended before its summary, or whose every case skipped; node without a
# summary, with no test, or with every test skipped; and a failing exit without a failed test.
# NAME TOOL STATUS LOG PASSED FAILED SKIPPED PROBLEM (the start of the one problem, or "")
no_test_cases=(
  "ctest found no test|ctest|8|Test project /b\nNo tests were found!!!\n|0|1|0|ctest: no test ran"
  "ctest ended early|ctest|2|Test project /b\n    Start 1: A.Works\n|0|1|0|ctest: no test ran"
  "ctest skipped every case|ctest|0|100% tests passed, 0 tests failed out of 1\n\nThe following tests did not run:\n\t  1 - A.One (Skipped)\n\t  2 - A.Two (Disabled)\n|0|1|2|ctest: no test ran"
  "ctest failed without a failed case|ctest|8|100% tests passed, 0 tests failed out of 3\n|3|1|0|ctest: ended with exit status 8"
  "ctest passed|ctest|0|100% tests passed, 0 tests failed out of 3\n|3|0|0|"
  "node found no test|node|0|TAP version 13\n1..0\n# tests 0\n# pass 0\n# fail 0\n|0|1|0|node unit tests: no test ran"
  "node printed nothing|node|1||0|1|0|node unit tests: no test ran"
  "node skipped every test|node|0|1..2\n# tests 2\n# pass 0\n# fail 0\n# skipped 1\n# todo 1\n|0|1|2|node unit tests: no test ran"
  "node failed without a failed test|node|1|# tests 3\n# pass 3\n# fail 0\n|3|1|0|node unit tests: ended with exit status 1"
  "node passed|node|0|# tests 3\n# pass 3\n# fail 0\n|3|0|0|"
)
for case in "${no_test_cases[@]}"; do
  IFS='|' read -r name tool status text want_p want_f want_s problem <<<"$case"
  printf '%b' "$text" >"$work/step.log"
  fresh
  if [ "$tool" = ctest ]; then
    count_ctest "$work/step.log" ctest "$status"
  else
    count_node "$work/step.log" "node unit tests" 0 "$status"
  fi
  expect "$name" "$want_p" "$want_f" "$want_s" "$([ -n "$problem" ] && echo 1 || echo 0)"
  case ${problems[0]:-} in
    "$problem"*) ;;
    *) fail "$name: the problem reads '${problems[0]:-}', not '$problem…'" ;;
  esac
done

# The totals add up over the steps of a run.
fresh; count_ctest "$work/ctest-pg.log"; count_ctest "$work/ctest-gui.log"
count_node "$work/node.log" "node unit tests" 0
expect "a whole run" 13 5 6 0

[ "$errors" -eq 0 ] || exit 1
echo "summary counting: all cases hold"
