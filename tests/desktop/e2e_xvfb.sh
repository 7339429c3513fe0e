#!/bin/bash
# End-to-end run of settlement-desktop under a virtual X display: the service
# becomes ready, the window is created, a second start hands over to the
# first, and SIGTERM closes the window and stops the service cleanly.
#   e2e_xvfb.sh /path/to/settlement-desktop
set -u
BIN=${1:?usage: e2e_xvfb.sh SETTLEMENT_DESKTOP}
WORK=$(mktemp -d /tmp/settlement-desktop-e2e.XXXXXX)
LAUNCHER_PID=""
cleanup() {
  [ -n "$LAUNCHER_PID" ] && kill -KILL "$LAUNCHER_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  echo "--- launcher log"; cat "$LOG" 2>/dev/null
  echo "--- launcher output"; cat "$WORK/out" 2>/dev/null
  exit 1
}

mkdir -p "$WORK/run" "$WORK/share" && chmod 700 "$WORK/run"
export APP_ENV=test
export JWT_SECRET=e2e-desktop-secret-0123456789abcdef0123
export PROJECT_SETTLEMENT_DATA_DIR="$WORK/data"
export XDG_DATA_HOME="$WORK/share"
export XDG_RUNTIME_DIR="$WORK/run"
export PROJECT_SETTLEMENT_CREDENTIAL_PATH="$WORK/share/velmark/desktop_credentials.dat"
# GTK and WebKit keep caches for the life of the process; leaks are not the
# subject here.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
LOG="$WORK/share/velmark/logs/desktop_launcher.log"

# wait_for SECONDS COMMAND...: polls until the command succeeds.
wait_for() {
  local limit=$(( $1 * 10 )); shift
  for ((i = 0; i < limit; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

xvfb-run -a -s "-screen 0 1280x800x24" \
  sh -c 'echo "$DISPLAY" > "$2/display"; echo "${XAUTHORITY:-}" > "$2/xauthority"; "$1" & echo $! > "$2/pid"; wait $!' sh "$BIN" "$WORK" \
  > "$WORK/out" 2>&1 &
XVFB_PID=$!

wait_for 30 test -s "$WORK/pid" || fail "the launcher did not start"
LAUNCHER_PID=$(cat "$WORK/pid")
wait_for 60 grep -qs "INFO Local server is ready at http://127.0.0.1:80" "$LOG" || fail "the service did not become ready"

# The window exists, 430 x 430, once the application page has loaded.
if command -v xwininfo > /dev/null; then
  export DISPLAY=$(cat "$WORK/display") XAUTHORITY=$(cat "$WORK/xauthority")
  viewable() {
    local id
    id=$(xwininfo -root -tree 2>/dev/null | grep -F '"Talvenor' | grep -F '430x430' | awk '{print $1}' | head -1)
    [ -n "$id" ] && xwininfo -id "$id" 2>/dev/null | grep -q 'IsViewable'
  }
  wait_for 30 viewable || fail "the window was not shown"
fi

# A second start hands over to the running instance and exits 0.
"$BIN" > "$WORK/second" 2>&1
[ $? -eq 0 ] || fail "the second start did not exit 0"
grep -q "An existing formal desktop instance handled the request" "$LOG" || fail "the second start was not handed over"

kill -TERM "$LAUNCHER_PID"
wait "$XVFB_PID"
STATUS=$?
LAUNCHER_PID=""
[ "$STATUS" -eq 0 ] || fail "exit status $STATUS after SIGTERM"
grep -q "INFO Formal desktop window closed normally" "$LOG" || fail "no 'window closed normally'"
grep -q "INFO Local server stopped" "$LOG" || fail "no 'Local server stopped'"
if grep -q "ERROR" "$LOG"; then fail "errors in the log"; fi
echo "desktop end-to-end: 1 passed, 0 failed"
