#!/usr/bin/env bash
# scripts/publish with a key the test makes: the Debian package passes dpkg-deb and lintian and
# holds the icons at their sizes, the program from it starts in a real window (a second start
# hands over to it and ends with 0), and the feed, signature and update package it wrote are
# accepted by the feed reader.
# Usage: publish_test.sh ROOT STATE_DIR FEED_CHECK_TOOL
# STATE_DIR keeps the test's key pair and the Release build between runs (shared with the
# end-to-end update test), so later runs build incrementally.
set -euo pipefail
root=$1; state=$2; feed_check=$3
build=$state/new
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

mkdir -p "$state" "$work/keys"
[ -f "$state/dayfold.key" ] ||
  minisign -G -W -p "$state/dayfold.pub" -s "$state/dayfold.key" >/dev/null
cp "$state/dayfold.key" "$state/dayfold.pub" "$work/keys/"

"$root/scripts/publish" --key "$work/keys/dayfold.key" --out "$work/site" --version 1.2.0 \
  --notes 'Faster "month" view' --base-url https://releases.test/desktop/ --build-dir "$build" \
  || fail "scripts/publish"
site=$work/site/desktop
deb=$site/Dayfold-linux.deb
zip=$site/dayfold-1.2.0-linux-x86_64.zip
for f in "$deb" "$zip" "$zip.minisig" "$site/latest.json"; do [ -s "$f" ] || fail "no $f"; done

# The Debian package.
info=$(dpkg-deb --info "$deb") || fail "dpkg-deb --info"
grep -qx ' Package: dayfold' <<<"$info" || fail "package name: $info"
grep -qx ' Version: 1.2.0' <<<"$info" || fail "package version: $info"
dpkg-deb -x "$deb" "$work/root" || fail "dpkg-deb -x"
[ -x "$work/root/usr/bin/dayfold" ] || fail "no usr/bin/dayfold in the package"
# The bundle icons (and the page's largest) in the icon theme, each of its folder's size.
for size in 32 128 256 512; do
  icon=$work/root/usr/share/icons/hicolor/${size}x${size}/apps/dayfold.png
  [ -s "$icon" ] || fail "no ${size}x${size} icon in the package"
  for at in 16 20; do  # the PNG header's width and height
    [ "$(od -An -tu4 --endian=big -j$at -N4 "$icon" | tr -d ' ')" = "$size" ] ||
      fail "the ${size}x${size} icon is not $size pixels"
  done
done
lintian --fail-on error "$deb" || fail "lintian found errors"

# The packaged program is built with the signing key's public half and the release's version.
grep -qaF "$(base64 -w0 "$work/keys/dayfold.pub")" "$work/root/usr/bin/dayfold" ||
  fail "the program does not carry the release key"
unzip -p "$zip" dayfold | cmp -s - "$work/root/usr/bin/dayfold" ||
  fail "the update package and the .deb hold different programs"

# The program starts: its window comes up, and a second start hands over to it and ends with 0.
mkdir -p "$work/home" && mkdir -m 700 "$work/run"
export HOME=$work/home XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/home/.config \
  XDG_DATA_HOME=$work/home/.local/share XDG_CACHE_HOME=$work/home/.cache DAYFOLD_NO_UPDATES=
export program=$work/root/usr/bin/dayfold
xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
  "$program" >"$HOME/first.log" 2>&1 & first=$!
  for _ in $(seq 600); do
    [ -S "$XDG_RUNTIME_DIR/app.dayfold.desktop.sock" ] && break
    kill -0 $first 2>/dev/null || { cat "$HOME/first.log" >&2; exit 3; }
    sleep 0.1
  done
  [ -S "$XDG_RUNTIME_DIR/app.dayfold.desktop.sock" ] || exit 4
  "$program"; second=$?
  kill -0 $first 2>/dev/null; running=$?
  kill $first; wait $first 2>/dev/null
  [ $second -eq 0 ] && [ $running -eq 0 ]
' || fail "the packaged program did not start and keep running"

# The feed, as the program reads it.
"$feed_check" "$site/latest.json" "$work/keys/dayfold.pub" "$zip" 1.1.1 >"$work/offer" ||
  fail "the feed reader refused the published release"
[ "$(cat "$work/offer")" = "1.2.0 https://releases.test/desktop/dayfold-1.2.0-linux-x86_64.zip" ] ||
  fail "offer: $(cat "$work/offer")"
# A program already at 1.2.0 is offered nothing.
! "$feed_check" "$site/latest.json" "$work/keys/dayfold.pub" "$zip" 1.2.0 2>/dev/null ||
  fail "a program at the published version was offered the release"

# --new-key refuses a folder inside the checkout.
! "$root/scripts/publish" --new-key "$root/build-keys-test" </dev/null 2>/dev/null ||
  fail "--new-key made a key inside the checkout"
[ ! -e "$root/build-keys-test" ] || fail "--new-key wrote into the checkout"
echo "publish test passed"
