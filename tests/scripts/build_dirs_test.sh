#!/usr/bin/env bash
# scripts/run and scripts/publish, run in both orders in a copy of the checkout with a cmake
# that only notes how it was called: each must use a build folder of its own and name every
# switch that decides what gets built, so neither can inherit the other's cached options
# ("unknown target" for the program it wants). The real builds are left to the makers' hands.
# Usage: build_dirs_test.sh ROOT
set -euo pipefail
root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

# The copy: the two scripts, a setup that installs nothing, and the project's version line.
mkdir -p "$work/tree/scripts" "$work/bin" "$work/keys"
cp "$root/scripts/run" "$root/scripts/publish" "$work/tree/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$work/tree/scripts/setup"
grep '^project(' "$root/CMakeLists.txt" >"$work/tree/CMakeLists.txt"
chmod +x "$work/tree/scripts/"*

# Tools that only note their calls; "cmake --build" fails, which ends both scripts there.
for tool in cmake cpack minisign zip dpkg-deb; do
  cat >"$work/bin/$tool" <<EOF
#!/usr/bin/env bash
printf '%s|%s\n' "\$PWD" "\$*" >>"$work/calls.\$DAYFOLD_SCRIPT"
[ "\${1:-}" = --build ] && exit 1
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

# Both default build folders are ignored by git (in a checkout).
git -C "$root" rev-parse --git-dir >/dev/null 2>&1 || { echo "build folders test passed"; exit 0; }
for name in run publish; do
  rel=$(realpath -m --relative-to="$work/tree" "$(build_dir $name)")
  git -C "$root" check-ignore -q "$rel/CMakeCache.txt" || fail "$rel is not ignored by git"
done
echo "build folders test passed"
