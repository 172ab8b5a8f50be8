# shellcheck shell=bash
# The counting behind scripts/test's summary line: sourced by scripts/test and by its test
# (tests/scripts/summary_test.sh), not run on its own. The totals live in `passed`, `failed`,
# `skipped` and `problems`; each problem (a must-run case skipped, a step that ran no test)
# counts as one failed.

passed=0
failed=0
skipped=0
problems=()

note_failure() { failed=$((failed + 1)); problems+=("$1"); }

# ctest prints "N% tests passed, F tests failed out of T" and counts a skipped case among the
# passed ones; it lists the cases that did not run under "The following tests did not run:" as
# "<number> - <name> (Skipped)" (GoogleTest's GTEST_SKIP makes a ctest case skipped) or
# "(Disabled)" (the DISABLED property, which gtest_discover_tests gives a DISABLED_ test). A
# disabled case is not among the T; both count as skipped here.
ctest_listed() { sed -nE "s/^[[:space:]]*[0-9]+ - (.+) \(($2)\)$/\1/p" "$1"; }
ctest_skipped() { ctest_listed "$1" 'Skipped|Disabled'; }

# LOG [WHAT] [STATUS]: adds up a ctest run whose output is LOG and whose exit status was
# STATUS. A run that tested nothing (no summary: no test found, or ctest ended early; or every
# case skipped) is a problem, and so is a failing status without a failed case.
count_ctest() {
  local log=$1 what=${2:-ctest} status=${3:-0} line total fails skips disabled
  line=$(grep -E 'tests failed out of [0-9]+' "$log" | tail -1)
  if [ -z "$line" ]; then
    note_failure "$what: no test ran (no summary; exit status $status)"
    return 0
  fi
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  fails=$(sed -E 's/.* ([0-9]+) tests failed.*/\1/' <<<"$line")
  skips=$(ctest_listed "$log" Skipped | wc -l)
  disabled=$(ctest_listed "$log" Disabled | wc -l)
  passed=$((passed + total - fails - skips))
  failed=$((failed + fails))
  skipped=$((skipped + skips + disabled))
  if [ $((total - skips)) -eq 0 ]; then
    note_failure "$what: no test ran (every case skipped or disabled)"
  elif [ "$status" -ne 0 ] && [ "$fails" -eq 0 ]; then
    note_failure "$what: ended with exit status $status though no case failed"
  fi
}

# ctest cases that must run here, since scripts/test provides what they need: every PostgreSQL
# case (scripts/with-postgres starts a server) and every real-window case (label gui, own Xvfb).
# A skip among them means the run did not test what CI is there to test: it fails the run.
# PostgreSQL cases are found by name, which only lists them: whether a server could start at
# all is checked apart (postgres_did_not_start), so a case named otherwise cannot slip through.
check_ctest_skips() {
  local log=$1 build=$2 what=$3 must
  must=$( { ctest_skipped "$log" | grep -iE 'postgres'
            ctest_skipped "$log" | grep -Fx -f <(ctest --test-dir "$build" -N -L gui |
                                                  sed -nE 's/^ *Test +#[0-9]+: (.+)$/\1/p'); } | sort -u)
  [ -n "$must" ] || return 0
  echo "$what: these cases must run here but were skipped:"
  sed 's/^/  /' <<<"$must"
  note_failure "$what: $(wc -l <<<"$must") PostgreSQL or real-window cases skipped"
}

# scripts/with-postgres could not start a server (its output in the file $1): the PostgreSQL
# cases skip, whatever they are named, so the run fails on that alone.
postgres_did_not_start() {
  local reason
  reason=$(grep -v '^[[:space:]]*$' "$1" | tail -1)
  note_failure "PostgreSQL could not start: ${reason:-scripts/with-postgres failed}"
}

# node's test runner prints "# tests N", "# pass N", "# fail N", "# cancelled N" (a test cut
# short: a timeout, or a file that crashed), "# skipped N" and "# todo N". Cancelled counts as
# failed. A todo test that fails shows as "not ok N - name # TODO", one that passes as "ok ...".
# LOG WHAT MUST_RUN [STATUS]: adds up a run whose output is LOG and whose exit status was STATUS;
# MUST_RUN=1 where every test must run. A run that tested nothing (no summary, no test, every
# test skipped) is a problem, and so is a failing status without a failed test.
count_node() {
  local log=$1 what=$2 must_run=$3 status=${4:-0} p f c s t
  node_count() { grep -E "^# $1 [0-9]+" "$log" | tail -1 | awk '{print $3}'; }
  if [ -z "$(node_count tests)" ]; then
    note_failure "$what: no test ran (no summary; exit status $status)"
    return 0
  fi
  p=$(node_count pass); f=$(node_count fail); c=$(node_count cancelled)
  s=$(node_count skipped); t=$(node_count todo)
  p=${p:-0}; f=${f:-0}; c=${c:-0}
  s=$((${s:-0} + ${t:-0}))
  passed=$((passed + p))
  failed=$((failed + f + c))
  skipped=$((skipped + s))
  if [ $((p + f + c)) -eq 0 ]; then
    if [ "$s" -gt 0 ]; then note_failure "$what: no test ran ($s skipped or todo)"
    else note_failure "$what: no test ran"; fi
  elif [ "$must_run" = 1 ] && [ "$s" -gt 0 ]; then
    grep -E '^ *(not )?ok [0-9]+ .*# (SKIP|TODO)' "$log" | sed 's/^ */  /' || true
    note_failure "$what: $s tests skipped"
  elif [ "$status" -ne 0 ] && [ $((f + c)) -eq 0 ]; then
    note_failure "$what: ended with exit status $status though no test failed"
  fi
}
