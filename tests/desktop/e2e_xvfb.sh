#!/bin/bash
# End-to-end run of settlement-desktop under a virtual X display with its own
# session bus and a stand-in notification area: the service becomes ready,
# the 430 x 430 window appears, a second start hands over to the first, the
# user signs in and the window grows to the workbench size, a password
# sign-in is remembered (sealed) and fills in the next sign-in page, the
# page's title bar moves and maximises the window, an export is saved where
# the user chooses in the save dialog, the page's edge resizes the window
# (not below the minimum), closing hides it to the tray, and the
# tray's "退出软件" stops the service cleanly. Screenshots of each step go to
# $SETTLEMENT_E2E_SHOTS (default: desktop-e2e beside the program).
#   e2e_xvfb.sh /path/to/settlement-desktop
set -u
BIN=${1:?usage: e2e_xvfb.sh SETTLEMENT_DESKTOP}
HERE=$(cd "$(dirname "$0")" && pwd)
# A private session bus for the tray (and no secret service on it).
if [ -z "${SETTLEMENT_E2E_OWN_BUS:-}" ]; then
  SETTLEMENT_E2E_OWN_BUS=1 exec dbus-run-session -- bash "$0" "$@"
fi
SHOTS=${SETTLEMENT_E2E_SHOTS:-$(cd "$(dirname "$BIN")" && pwd)/desktop-e2e}
WORK=$(mktemp -d /tmp/settlement-desktop-e2e.XXXXXX)
LAUNCHER_PID=""
HOST_PID=""
cleanup() {
  [ -n "$LAUNCHER_PID" ] && kill -KILL "$LAUNCHER_PID" 2>/dev/null
  [ -n "$HOST_PID" ] && kill "$HOST_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  echo "--- launcher log"; cat "$LOG" 2>/dev/null
  echo "--- launcher output"; cat "$WORK/out" 2>/dev/null
  exit 1
}

mkdir -p "$WORK/run" "$WORK/share" "$WORK/hook" "$SHOTS" && chmod 700 "$WORK/run"
rm -f "$SHOTS"/desktop-*.png
export APP_ENV=test DEV_AUTH_SHOW_VERIFICATION_CODE=1
export JWT_SECRET=e2e-desktop-secret-0123456789abcdef0123
export PROJECT_SETTLEMENT_DATA_DIR="$WORK/data"
export XDG_DATA_HOME="$WORK/share" XDG_CONFIG_HOME="$WORK/config"
export XDG_RUNTIME_DIR="$WORK/run"
export PROJECT_SETTLEMENT_CREDENTIAL_PATH="$WORK/share/velmark/desktop_credentials.dat"
export SETTLEMENT_DESKTOP_TEST_HOOK="$WORK/hook"
# GTK and WebKit keep caches for the life of the process; leaks are not the
# subject here.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-}:print_stacktrace=1"
LOG="$WORK/share/velmark/logs/desktop_launcher.log"
PY=/usr/bin/python3

# wait_for SECONDS COMMAND...: polls until the command succeeds.
wait_for() {
  local limit=$(( $1 * 20 )); shift
  for ((i = 0; i < limit; i++)); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}

# page SCRIPT: runs SCRIPT (an async function body) in the page; prints its
# JSON result.
page() {
  rm -f "$WORK/hook/result.json"
  printf '%s' "$1" > "$WORK/hook/eval.tmp" && mv "$WORK/hook/eval.tmp" "$WORK/hook/eval.js"
  wait_for 60 test -s "$WORK/hook/result.json" || fail "no answer from the page to: $1"
  cat "$WORK/hook/result.json"
}

shot() { "$PY" "$HERE/e2e_helper.py" shot "$SHOTS/desktop-$1.png" || fail "screenshot $1"; }

# The tray host: a StatusNotifierWatcher on the private bus.
"$PY" "$HERE/e2e_helper.py" serve "$WORK/tray" &
HOST_PID=$!
wait_for 10 test -e "$WORK/tray" || fail "the stand-in notification area did not start"

xvfb-run -a -s "-screen 0 1600x1000x24" \
  sh -c 'echo "$DISPLAY" > "$2/display"; echo "${XAUTHORITY:-}" > "$2/xauthority"; "$1" & echo $! > "$2/pid"; wait $!' sh "$BIN" "$WORK" \
  > "$WORK/out" 2>&1 &
XVFB_PID=$!

wait_for 30 test -s "$WORK/pid" || fail "the launcher did not start"
LAUNCHER_PID=$(cat "$WORK/pid")
wait_for 60 grep -qs "INFO Local server is ready at http://127.0.0.1:80" "$LOG" || fail "the service did not become ready"
export DISPLAY=$(cat "$WORK/display") XAUTHORITY=$(cat "$WORK/xauthority")

window_id() { xdotool search --name '^Talvenor' 2>/dev/null | head -1; }
# geometry: "WIDTHxHEIGHT+X+Y" of the window, empty while it is not shown.
geometry() {
  local id info
  id=$(window_id)
  [ -n "$id" ] || return
  info=$(xwininfo -id "$id" 2>/dev/null)
  echo "$info" | grep -q 'IsViewable' || return
  echo "$info" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4} /Width:/ {w=$2} /Height:/ {h=$2}
                      END {print w "x" h "+" x "+" y}'
}
geometry_is() { [ "$(geometry)" = "$1" ]; }
size_is() { [[ "$(geometry)" == "$1"+* ]]; }

# The sign-in window: 430 x 430, centred, with the bridge and the tray.
wait_for 30 geometry_is "430x430+585+285" || fail "the sign-in window was not shown centred (geometry $(geometry))"
grep -q "INFO System tray icon ready" "$LOG" || fail "no tray icon"
[ "$(page 'return typeof window.pywebview.api.toggle_maximize')" = '"function"' ] || fail "no desktop bridge in the page"
page 'for (let i = 0; i < 200 && !document.querySelector(".title-bar"); i++) await new Promise(r => setTimeout(r, 50));
      return !!document.querySelector(".title-bar")' | grep -q true || fail "the sign-in page drew no title bar"
shot 01-signin

# A second start hands over to the running instance and exits 0.
"$BIN" > "$WORK/second" 2>&1
[ $? -eq 0 ] || fail "the second start did not exit 0"
grep -q "An existing formal desktop instance handled the request" "$LOG" || fail "the second start was not handed over"

# Another site is not opened inside the window.
page 'location.href = "http://example.invalid/"; await new Promise(r => setTimeout(r, 300)); return location.origin' \
  | grep -q '"http://127.0.0.1:80' || fail "the window navigated away from the local service"

# Register a company in the test environment (the code is shown) and sign in.
RESULT=$(page '
  const until = async (f, what) => { for (let i = 0; i < 400; i++) { const v = f(); if (v) return v; await new Promise(r => setTimeout(r, 50)); } throw new Error("timed out: " + what); };
  const fill = (name, value) => { const el = document.querySelector(`input[name="${name}"]`); el.value = value; el.dispatchEvent(new Event("input", { bubbles: true })); };
  (await until(() => [...document.querySelectorAll("[role=tab]")].find(t => t.textContent.includes("注册公司")), "register tab")).click();
  await until(() => document.querySelector("input[name=company_name]"), "register form");
  fill("phone", "13800000001");
  document.querySelector("[data-test=send-code]").click();
  await until(() => /^\d{6}$/.test(document.querySelector("input[name=code]").value), "verification code");
  fill("name", "张会计"); fill("company_name", "城建测试有限公司");
  fill("password", "secret123"); fill("confirm_password", "secret123");
  document.querySelector("[data-test=submit]").click();
  await until(() => document.querySelector("[data-nav]"), "workbench");
  return location.hash')
[[ "$RESULT" == *'#/'* ]] || fail "sign-in did not reach the workbench: $RESULT"
# The workbench window: 1280 x 720, centred on the 1600 x 1000 screen.
wait_for 10 geometry_is "1280x720+160+140" || fail "the window did not grow to the workbench size (geometry $(geometry))"
shot 02-workbench

# Sign in again with the password, remembering it: the window goes back to
# the sign-in size and out again, the credential file is sealed, and the next
# sign-in page is filled in from it.
to_sign_in() {
  page 'sessionStorage.clear(); location.hash = "#/login"; location.reload(); return true' > /dev/null
  wait_for 10 geometry_is "430x430+585+285" || fail "the sign-in page did not bring back the sign-in window (geometry $(geometry))"
}
UNTIL='const until = async (f, what) => { for (let i = 0; i < 400; i++) { const v = f(); if (v) return v; await new Promise(r => setTimeout(r, 50)); } throw new Error("timed out: " + what); };'
to_sign_in
RESULT=$(page "$UNTIL"'
  const fill = (name, value) => { const el = document.querySelector(`input[name="${name}"]`); el.value = value; el.dispatchEvent(new Event("input", { bubbles: true })); };
  await until(() => document.querySelector("input[name=password]") && document.querySelector(".el-checkbox"), "sign-in form");
  fill("phone", "13800000001"); fill("password", "secret123");
  document.querySelector(".el-checkbox").click();
  document.querySelector("[data-test=submit]").click();
  await until(() => document.querySelector("[data-nav]"), "workbench");
  return location.hash')
[[ "$RESULT" == *'#/'* ]] || fail "password sign-in did not reach the workbench: $RESULT"
wait_for 10 geometry_is "1280x720+160+140" || fail "the window did not grow again (geometry $(geometry))"
wait_for 10 test -s "$PROJECT_SETTLEMENT_CREDENTIAL_PATH" || fail "the credentials were not remembered"
[ "$(head -c 4 "$PROJECT_SETTLEMENT_CREDENTIAL_PATH")" = "VMK1" ] || fail "the credential file is not sealed"
grep -q "secret123\|13800000001" "$PROJECT_SETTLEMENT_CREDENTIAL_PATH" && fail "the credential file shows the password"
[ "$(stat -c %a "$PROJECT_SETTLEMENT_CREDENTIAL_PATH")" = "600" ] || fail "the credential file is readable by others"
[ "$(stat -c %a "$XDG_CONFIG_HOME/velmark/local_protection.key")" = "600" ] || fail "the key file is readable by others"
grep -q "INFO Local protection key kept in the key file" "$LOG" || fail "the log does not name the key store"
to_sign_in
RESULT=$(page "$UNTIL"'
  await until(() => document.querySelector("input[name=password]")?.value, "remembered password");
  return [document.querySelector("input[name=phone]").value, document.querySelector("input[name=password]").value,
          document.querySelector(".el-checkbox").classList.contains("is-checked")]')
[ "$RESULT" = '["13800000001","secret123",true]' ] || fail "the sign-in page was not filled in from the remembered credentials: $RESULT"
shot 03-remembered
page "$UNTIL"'
  document.querySelector("[data-test=submit]").click();
  await until(() => document.querySelector("[data-nav]"), "workbench"); return true' > /dev/null
wait_for 10 geometry_is "1280x720+160+140" || fail "the window did not grow again (geometry $(geometry))"

# Drag the page's title bar 100 px left and 60 px up.
ID=$(window_id)
# drag X Y DX DY GEOMETRY: presses at X,Y of the window, moves the pointer
# by DX,DY and holds it there (nudging it, so that the window system sees
# motion once it follows) until the window has GEOMETRY, then releases.
drag() {
  xdotool mousemove --window "$ID" "$1" "$2" mousedown 1 mousemove_relative -- "$3" "$4" || fail "xdotool drag"
  nudged() { xdotool mousemove_relative 1 0 mousemove_relative -- -1 0; geometry_is "$1"; }
  wait_for 10 nudged "$5"
  local status=$?
  xdotool mouseup 1
  return $status
}
drag 300 16 -100 -60 "1280x720+60+80" || fail "the title bar did not move the window (geometry $(geometry))"
shot 04-moved

# The title bar's maximise button covers the screen's work area.
# centre SELECTOR: "X Y" of the element's centre in the window.
centre() {
  page "for (let i = 0; i < 100 && !document.querySelector('$1'); i++) await new Promise(r => setTimeout(r, 50));
        const b = document.querySelector('$1').getBoundingClientRect();
        return Math.round(b.x + b.width / 2) + ' ' + Math.round(b.y + b.height / 2)" | tr -d '"'
}
xdotool mousemove --window "$ID" $(centre '.title-bar button[title=最大化]') click 1 || fail "xdotool click"
wait_for 10 geometry_is "1600x1000+0+0" || fail "the window was not maximised (geometry $(geometry))"
RESTORE=$(centre '.title-bar button[title=还原]')
[ -n "$RESTORE" ] || fail "the title bar does not offer restore"
shot 05-maximised
xdotool mousemove --window "$ID" $RESTORE click 1
wait_for 10 geometry_is "1280x720+60+80" || fail "restoring did not bring back the window (geometry $(geometry))"

# An export the page saves goes where the user chooses in the save dialog,
# under the cleaned proposed name's extension.
page 'const a = document.createElement("a");
      a.href = URL.createObjectURL(new Blob(["\ufeff项目,金额\r\n一号楼,100.00\r\n"], { type: "text/csv" }));
      a.download = "..\\报表:2024?.csv"; document.body.appendChild(a); a.click(); a.remove(); return true' > /dev/null
dialog_id() { xwininfo -root -tree 2>/dev/null | grep -F '"另存为"' | awk '{print $1}' | head -1; }
dialog_shown() { [ -n "$(dialog_id)" ]; }
wait_for 20 dialog_shown || fail "no save dialog for the export"
shot 06-save-dialog
DIALOG=$(dialog_id)
xwininfo -id "$DIALOG" 2>/dev/null | grep -q IsViewable || fail "the save dialog is not shown"
mkdir -p "$WORK/exports"
xdotool windowfocus --sync "$DIALOG" key ctrl+a type "$WORK/exports/project-report.txt"
xdotool key Return
wait_for 20 test -s "$WORK/exports/project-report.csv" || fail "the export was not saved where chosen ($(ls "$WORK/exports"))"
printf '\xef\xbb\xbf项目,金额\r\n一号楼,100.00\r\n' | cmp -s - "$WORK/exports/project-report.csv" || fail "the saved export differs"

# The bottom-right resize edge follows the pointer; the window keeps its
# workbench minimum (1180 x 720).
drag 1276 716 50 30 "1330x750+60+80" || fail "the edge did not resize the window (geometry $(geometry))"
drag 1326 746 -400 -300 "1180x720+60+80" || fail "the window shrank below its minimum (geometry $(geometry))"
shot 07-resized

# Closing hides the window to the tray; the program keeps running.
xdotool mousemove --window "$ID" $(centre '.title-bar button.close') click 1
wait_for 10 geometry_is "" || fail "closing did not hide the window"
kill -0 "$LAUNCHER_PID" 2>/dev/null || fail "closing ended the program although the tray is there"
shot 08-hidden-to-tray

# The tray's "打开主界面" brings it back, "退出软件" ends the program.
"$PY" "$HERE/e2e_helper.py" click "$WORK/tray" "打开主界面" || fail "tray menu"
wait_for 10 geometry_is "1180x720+60+80" || fail "the tray did not show the window again (geometry $(geometry))"
shot 09-shown-from-tray
"$PY" "$HERE/e2e_helper.py" click "$WORK/tray" "退出软件" || fail "tray menu"
wait "$XVFB_PID"
STATUS=$?
LAUNCHER_PID=""
[ "$STATUS" -eq 0 ] || fail "exit status $STATUS after the tray's exit"
grep -q "INFO Formal desktop window closed normally" "$LOG" || fail "no 'window closed normally'"
grep -q "INFO Local server stopped" "$LOG" || fail "no 'Local server stopped'"
if grep -q "ERROR" "$LOG"; then fail "errors in the log"; fi
echo "desktop end-to-end: passed (screenshots in $SHOTS)"
