#!/usr/bin/env bash
# scripts/run and scripts/publish, run in both orders in a copy of the checkout with a cmake
# that only notes how it was called: each must use a build folder of its own and name every
# switch that decides what gets built, so neither can inherit the other's cached options
# ("unknown target" for the program it wants). scripts/test, run there too with a ctest and a
# node that find no test: both its builds switch the server and the suites on, whatever a folder
# holds from before, ctest is told that finding no test is an error, and every step that ran no
# test is a problem. The real builds are left to the makers' hands.
# Usage: build_dirs_test.sh ROOT
set -euo pipefail
root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

# The copy: the two scripts, a setup that installs nothing, and the project's version line.
mkdir -p "$work/tree/scripts" "$work/bin" "$work/keys"
cp "$root/scripts/run" "$root/scripts/publish" "$root/scripts/test" "$root/scripts/test-summary.sh" \
  "$work/tree/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$work/tree/scripts/setup"
printf '#!/bin/sh\nexec "$@"\n' >"$work/tree/scripts/with-postgres"
grep '^project(' "$root/CMakeLists.txt" >"$work/tree/CMakeLists.txt"
chmod +x "$work/tree/scripts/"*

# Tools that only note their calls; "cmake --build" fails, which ends scripts/run and
# scripts/publish there. For scripts/test every build succeeds, and ctest and node find no test.
for tool in cmake cpack minisign zip dpkg-deb ctest node; do
  cat >"$work/bin/$tool" <<EOF
#!/usr/bin/env bash
printf '%s|%s\n' "\$PWD" "\$*" >>"$work/calls.\$DAYFOLD_SCRIPT"
case "\$DAYFOLD_SCRIPT \$(basename "\$0") \${1:-}" in
  "test cmake "*) exit 0 ;;
  "test ctest "*) echo 'No tests were found!!!'; exit 8 ;;
  "test node "*) printf '1..0\\n# tests 0\\n# pass 0\\n# fail 0\\n'; exit 0 ;;
  *" --build") exit 1 ;;
esac
exit 0
EOF
  chmod +x "$work/bin/$tool"
done
echo key >"$work/keys/dayfold.key"
echo pub >"$work/keys/dayfold.pub"

run_script() {  # NAME: runs it, which must stop at the (failing) build
  local name=$1
  case $name in
    run) (cd "$work/tree" && DAYFOLD_SCRIPT=run PATH="$work/bin:$PATH" scripts/run) ;;
    publish) (cd "$work/tree" && DAYFOLD_SCRIPT=publish PATH="$work/bin:$PATH" scripts/publish \
                --key "$work/keys/dayfold.key" --out "$work/site" --version 1.2.0) ;;
  esac >/dev/null 2>&1 && fail "scripts/$name went past a failed build"
  return 0
}

# configure NAME: the folder and the -D settings of the script's cmake configure call.
configure_line() { grep -E -- '[| ]-S ' "$work/calls.$1" | tail -1; }
build_dir() {
  local line dir pwd
  line=$(configure_line "$1"); pwd=${line%%|*}
  dir=$(sed -E 's/.* -B ([^ ]+).*/\1/' <<<"${line#*|}")
  case $dir in /*) ;; *) dir=$pwd/$dir ;; esac
  realpath -m "$dir"
}
setting() { sed -nE "s/.* -D$2=([^ ]*).*/\1/p" <<<"$(configure_line "$1")"; }
built_target() { sed -nE 's/.*--build .* --target ([^ ]+).*/\1/p' "$work/calls.$1" | tail -1; }

for order in "run publish" "publish run"; do
  rm -f "$work"/calls.*
  for name in $order; do run_script "$name"; done
  [ -s "$work/calls.run" ] && [ -s "$work/calls.publish" ] || fail "$order: cmake was not called"

  [ "$(build_dir run)" != "$(build_dir publish)" ] ||
    fail "$order: both scripts build in $(build_dir run)"
  [ "$(built_target run)" = dayfold-server ] || fail "scripts/run builds $(built_target run)"
  [ "$(built_target publish)" = dayfold ] || fail "scripts/publish builds $(built_target publish)"
  # What each builds must be switched on by itself, not left to a cache.
  for name in run publish; do
    for switch in CMAKE_BUILD_TYPE DAYFOLD_SERVER DAYFOLD_DESKTOP DAYFOLD_TESTS; do
      [ -n "$(setting $name $switch)" ] || fail "scripts/$name leaves $switch to the cache"
    done
  done
  [ "$(setting run DAYFOLD_SERVER)" = ON ] || fail "scripts/run does not switch the server on"
  [ "$(setting publish DAYFOLD_DESKTOP)" = ON ] ||
    fail "scripts/publish does not switch the desktop program on"
done

# scripts/test: the warnings build with the desktop program, the sanitizer build without it,
# both with the server and the suites whatever their folders cached; ctest fails on no test.
(cd "$work/tree" && DAYFOLD_SCRIPT=test PATH="$work/bin:$PATH" scripts/test) >"$work/test.out" 2>&1 &&
  fail "scripts/test passed though no test ran"
test_configure() { grep -E -- "[| ]-S \\. -B $1 " "$work/calls.test" | tail -1; }
for dir in build build-asan; do
  line=$(test_configure $dir)
  [ -n "$line" ] || fail "scripts/test does not configure $dir"
  for switch in DAYFOLD_SERVER DAYFOLD_TESTS; do
    [ "$(sed -nE "s/.* -D$switch=([^ ]*).*/\\1/p" <<<"$line")" = ON ] ||
      fail "scripts/test leaves $switch to the cache of $dir"
  done
done
grep -q -- '-DDAYFOLD_ASAN=ON' <<<"$(test_configure build-asan)" ||
  fail "scripts/test builds build-asan without the sanitizers"
grep -q -- '-DDAYFOLD_ASAN=OFF' <<<"$(test_configure build)" ||
  fail "scripts/test's build may inherit the sanitizers from its cache"
runs=$(grep -E '[|]--test-dir [^ ]+ ' "$work/calls.test" | grep -v -- ' -N' || true)
[ "$(grep -c . <<<"$runs")" -eq 2 ] || fail "scripts/test runs ctest $(grep -c . <<<"$runs") times, not 2"
while read -r run; do
  grep -q -- '--no-tests=error' <<<"$run" || fail "scripts/test runs ctest without --no-tests=error: $run"
done <<<"$runs"
for step in "ctest: no test ran" "ctest (AddressSanitizer): no test ran" \
            "node unit tests: no test ran" "browser tests: no test ran"; do
  grep -qF "problem: $step" "$work/test.out" || fail "scripts/test does not say '$step'"
done
grep -qx 'summary: 0 passed, 4 failed, 0 skipped' "$work/test.out" ||
  fail "scripts/test ends with '$(grep '^summary:' "$work/test.out")', not 0 passed, 4 failed"

# Both default build folders are ignored by git (in a checkout).
git -C "$root" rev-parse --git-dir >/dev/null 2>&1 || { echo "build folders test passed"; exit 0; }
for name in run publish; do
  rel=$(realpath -m --relative-to="$work/tree" "$(build_dir $name)")
  git -C "$root" check-ignore -q "$rel/CMakeCache.txt" || fail "$rel is not ignored by git"
done
echo "build folders test passed"
