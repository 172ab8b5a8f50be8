#!/usr/bin/env bash
# The update path end to end under Xvfb: a release published by scripts/publish, served over
# HTTPS by a local server whose certificate authority this test makes, reaches a running
# 1.1.1 program (built with a clock this test drives) and replaces it; the refusals hold.
# Usage: update_e2e_test.sh ROOT STATE_DIR SITE_SERVER
set -uo pipefail
if [ -z "${DAYFOLD_E2E_XVFB:-}" ]; then
  DAYFOLD_E2E_XVFB=1 exec xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$@"
fi
root=$1; state=$2; site_server=$3
work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
# The display's cookie, readable by the other user of the read-only case too.
cp "${XAUTHORITY:?xvfb-run sets XAUTHORITY}" "$work/xauth" && chmod 644 "$work/xauth"
# Polls `condition` (a command) up to 60 s.
until_true() {
  for _ in $(seq 600); do eval "$1" && return 0; sleep 0.1; done
  return 1
}

# Keys and builds live in the build tree between runs, so later runs build incrementally.
mkdir -p "$state"
[ -f "$state/dayfold.key" ] ||
  minisign -G -W -p "$state/dayfold.pub" -s "$state/dayfold.key" >/dev/null || fail "minisign -G"
pubkey=$(base64 -w0 "$state/dayfold.pub")

# The local release site, over HTTPS with the test's own authority.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ca.key" \
  -out "$work/ca.pem" -days 2 -subj "/CN=Dayfold e2e CA" 2>/dev/null || fail "openssl CA"
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/server.key" \
  -out "$work/server.csr" -subj /CN=localhost 2>/dev/null || fail "openssl request"
printf 'basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost\n' >"$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -out "$work/server.pem" -days 2 -extfile "$work/server.ext" 2>/dev/null ||
  fail "openssl certificate"
mkdir -p "$work/site"
"$site_server" "$work/site" "$work/server.pem" "$work/server.key" "$work/requests.log" \
  >"$work/ports" 2>"$work/server.err" &
pids+=($!)
until_true '[ "$(wc -l <"$work/ports")" -ge 2 ]' || fail "the site server did not start"
https_port=$(awk '$1=="https"{print $2}' "$work/ports")
http_port=$(awk '$1=="http"{print $2}' "$work/ports")
feed=https://localhost:$https_port/desktop/latest.json
touch "$work/requests.log"
requests() { wc -l <"$work/requests.log"; }

# Release 1.2.0, published as a maker would.
"$root/scripts/publish" --key "$state/dayfold.key" --out "$work/site" --version 1.2.0 \
  --base-url "https://localhost:$https_port/desktop/" --build-dir "$state/new" >"$work/publish.log" 2>&1 ||
  { cat "$work/publish.log"; fail "scripts/publish"; }
unzip -p "$work/site/desktop/dayfold-1.2.0-linux-x86_64.zip" dayfold >"$work/new-program"

# The installed 1.1.1 program, with the same key and a clock this test drives.
if ! { cmake -S "$root" -B "$state/old" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDAYFOLD_SERVER=OFF \
         -DDAYFOLD_TESTS=OFF -DDAYFOLD_UPDATE_TEST_CLOCK=ON -DDAYFOLD_UPDATE_PUBKEY="$pubkey" \
         -DDAYFOLD_VERSION=1.1.1 && cmake --build "$state/old" --target dayfold -j 4; } \
       >"$work/old-build.log" 2>&1; then
  tail -30 "$work/old-build.log"; fail "building the 1.1.1 program"
fi

# Starts the 1.1.1 program in its own folders; "$@" are extra VAR=value settings. Sets
# $app (its folder), $clock (the clock's folder) and $pid.
start_program() {
  local name=$1; shift
  app=$work/$name/app; clock=$work/$name/clock
  mkdir -p "$app" "$clock" "$work/$name/home" && mkdir -m 700 "$work/$name/run"
  mkfifo "$clock/ticks"
  cp "$state/old/dayfold" "$app/dayfold"
  local runner=()
  if [ "${AS_OTHER_USER:-}" = 1 ]; then
    # Root may write anywhere, so the program then runs as "nobody", owning only its folders.
    if [ "$(id -u)" = 0 ]; then
      runner=(runuser -u nobody --)
      chown -R nobody "$work/$name/home" "$work/$name/run" "$clock"
    else
      chmod 555 "$app"
    fi
  fi
  "${runner[@]}" env -i PATH="$PATH" DISPLAY="$DISPLAY" XAUTHORITY="$work/xauth" HOME="$work/$name/home" \
    XDG_RUNTIME_DIR="$work/$name/run" XDG_CONFIG_HOME="$work/$name/home/.config" \
    XDG_DATA_HOME="$work/$name/home/.local/share" XDG_CACHE_HOME="$work/$name/home/.cache" \
    SSL_CERT_FILE="$work/ca.pem" DAYFOLD_UPDATE_TEST_CLOCK="$clock" "$@" \
    "$app/dayfold" >"$work/$name/log" 2>&1 &
  pid=$!
  pids+=($pid)
  until_true '[ -S "$work/$name/run/app.dayfold.desktop.sock" ]' ||
    { cat "$work/$name/log"; fail "$name: the program did not start"; }
}
asks() { cat "$clock/asks" 2>/dev/null | tr '\n' ' ' | sed 's/ $//'; }
tick() { echo tick >"$clock/ticks"; }
visible() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | wc -l; }
press() {  # press KEY in the one visible box titled $1
  local w; w=$(xdotool search --onlyvisible --name "^$1\$" | head -1)
  xdotool windowfocus --sync "$w" key "$2"
}

# 1. DAYFOLD_NO_UPDATES set to the empty value: no watcher, so no wait and no request.
start_program no-updates DAYFOLD_NO_UPDATES= DAYFOLD_UPDATE_URL="$feed"
until_true '[ "$(visible Dayfold)" -ge 1 ]' || fail "no-updates: no window"
[ -z "$(asks)" ] || fail "no-updates: the watcher waited: $(asks)"
[ "$(requests)" -eq 0 ] || fail "no-updates: a request was made"
kill $pid; wait $pid 2>/dev/null

# 2. A plain-http DAYFOLD_UPDATE_URL: the cycle fails before any request, on either port.
start_program plain-http DAYFOLD_UPDATE_URL="http://127.0.0.1:$http_port/desktop/latest.json"
until_true '[ "$(asks)" = "wait 15" ]' || fail "plain-http: no first wait: $(asks)"
tick
until_true '[ "$(asks)" = "wait 15 wait 21600" ]' || fail "plain-http: the cycle did not return"
[ "$(requests)" -eq 0 ] || fail "plain-http: requests were made: $(cat "$work/requests.log")"
kill $pid; wait $pid 2>/dev/null

# 3. The release reaches the program: nothing before the first wait, "Later" waits for the
#    next cycle, "Restart Now" puts 1.2.0 in place and runs it.
start_program update DAYFOLD_UPDATE_URL="$feed"
until_true '[ "$(asks)" = "wait 15" ]' || fail "update: no first wait"
[ "$(requests)" -eq 0 ] || fail "update: a request before the first wait"
tick
until_true '[ "$(visible "Update ready")" -eq 1 ]' || fail "update: no Update ready box"
until_true '[ "$(asks)" = "wait 15 wait 21600" ]' || fail "update: the period did not start"
[ "$(requests)" -eq 2 ] || fail "update: expected the feed and the package: $(cat "$work/requests.log")"
grep -q 'GET /desktop/latest.json 200' "$work/requests.log" || fail "update: no feed request"
press "Update ready" Escape  # "Later" (closing the box)
until_true '[ "$(visible "Update ready")" -eq 0 ]' || fail "update: the box stayed"
# The watcher is held in its period wait by the clock, so no cycle can come in between.
[ "$(visible "Update ready")" -eq 0 ] || fail "update: a new box before the next cycle"
[ "$(requests)" -eq 2 ] || fail "update: requests before the next cycle"
cmp -s "$app/dayfold" "$state/old/dayfold" || fail "update: changed without Restart Now"
tick
until_true '[ "$(visible "Update ready")" -eq 1 ]' || fail "update: no box in the next cycle"
[ "$(requests)" -eq 4 ] || fail "update: the next cycle did not download again"
# The page has stored its first book by now; it must outlive the update.
stored_book() { grep -rqaF book-personal "$work/update/home/.local/share/app.dayfold.desktop/databases"; }
until_true stored_book || fail "update: the page stored nothing"
press "Update ready" Return  # "Restart Now"
until_true '! kill -0 $pid 2>/dev/null' || fail "update: the old program kept running"
wait $pid; code=$?
[ $code -eq 0 ] || fail "update: the old program ended with $code"
cmp -s "$app/dayfold" "$work/new-program" || fail "update: the program file is not 1.2.0"
[ "$(ls -A "$app")" = dayfold ] || fail "update: files left beside the program: $(ls -A "$app")"
until_true 'pgrep -f "^$app/dayfold" >/dev/null' || fail "update: the new program did not start"
new_pid=$(pgrep -f "^$app/dayfold" | head -1); pids+=($new_pid)
until_true '[ "$(visible Dayfold)" -ge 1 ]' || fail "update: the new program shows no window"
grep -qaF "1.2.0" "/proc/$new_pid/exe" || fail "update: the running program is not 1.2.0"
stored_book || fail "update: the page's stored book went away"
kill $new_pid; wait $new_pid 2>/dev/null

# 4. A program file the user cannot replace: exactly one "Update failed" box; it runs on.
AS_OTHER_USER=1 start_program read-only DAYFOLD_UPDATE_URL="$feed"
until_true '[ "$(asks)" = "wait 15" ]' || fail "read-only: no first wait"
tick
until_true '[ "$(visible "Update ready")" -eq 1 ]' || fail "read-only: no Update ready box"
press "Update ready" Return
until_true '[ "$(visible "Update failed")" -eq 1 ]' || fail "read-only: no Update failed box"
[ "$(visible "Update failed")" -eq 1 ] || fail "read-only: not exactly one Update failed box"
[ "$(visible "Update ready")" -eq 0 ] || fail "read-only: the Update ready box stayed"
kill -0 $pid 2>/dev/null || fail "read-only: the program ended"
cmp -s "$app/dayfold" "$state/old/dayfold" || fail "read-only: the program file changed"
[ "$(ls -A "$app")" = dayfold ] || fail "read-only: files left beside the program"
kill $pid; wait $pid 2>/dev/null
echo "update end-to-end test passed"
