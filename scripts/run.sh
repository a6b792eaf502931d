#!/usr/bin/env bash
# Runs the system for real and shows it working: installs what is missing, builds the Linux
# programs, starts bus-router, pagegate-host with the module, and bus-send watchers as the
# sibling apps CanvasApp, BrowserApp and CasterApp; then sends every web command as the
# PageGate app does (an Event "OnWebSocketReceive" to "Business_PageGate"), shows in a few
# lines per command what each app received, stops everything with Ctrl-C, and exits 0 only
# when every expected message arrived. The programs' logs, the router's among them, stay in
# build/linux/run-logs (replaced by the next run), whose path it prints.
#
#   bash scripts/run.sh             the whole demonstration
#   bash scripts/run.sh --web       the system with its web front and console page, until
#                                   Ctrl-C (scripts/run-web.sh)
#   TAVRIN_RUN_NO_SETUP=1 ...       skip scripts/setup.sh (the packages are known to be there)
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

# --web: the web front and its console instead of the scripted demonstration.
if [ "${1:-}" = "--web" ]; then
  shift
  exec bash scripts/run-web.sh "$@"
fi

say() { printf '\n=== %s\n' "$*"; }
fail() { printf 'run: %s\n' "$*" >&2; exit 1; }

if [ -z "${TAVRIN_RUN_NO_SETUP:-}" ]; then
  bash scripts/setup.sh || fail "setup failed"
fi

say "building (preset linux, folder build/linux)"
mkdir -p build
build_log="$root/build/run-build.log"
# Quiet unless it fails; then its output tells why.
if ! { cmake --preset linux && cmake --build build/linux --target PageGateBusiness pagegate-host \
    bus-router bus-send; } >"$build_log" 2>&1; then
  cat "$build_log"
  fail "build failed (output above, also in $build_log)"
fi
echo "built"
bin="$root/build/linux/bin"

work="$root/build/linux/run-logs"
rm -rf "$work"
mkdir -p "$work" || fail "cannot make $work"
pids=()              # the host and the watchers while they run
router_pid=          # the router while it runs; it is stopped after all the others
declare -A names=()  # pid -> what it runs, for the messages
# forget PID: it has ended; nothing is left to stop.
forget() {
  local kept=() pid
  for pid in "${pids[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  pids=("${kept[@]}")
  [ "$router_pid" = "$1" ] && router_pid=
}
# finish PID...: Ctrl-C to each, up to 5 s for each to end, then killed.
finish() {
  local pid
  for pid in "$@"; do kill -INT "$pid" 2>/dev/null; done
  for pid in "$@"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
  done
}
cleanup() {
  # Whatever still runs, the router last.
  [ ${#pids[@]} -eq 0 ] || finish "${pids[@]}"
  [ -z "$router_pid" ] || finish "$router_pid"
}
trap cleanup EXIT

# wait_for FILE TEXT [SECONDS]: until FILE contains TEXT.
wait_for() {
  local deadline=$(( $(date +%s) + ${3:-10} ))
  until grep -qF -- "$2" "$1" 2>/dev/null; do
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

# wait_registered NAME [SECONDS]: until the router logged the registration of NAME; false when
# it did not in time, or when NAME's first message was not a RegTrace (the router remarks on
# that), which no app of the bus sends.
wait_registered() {
  local deadline=$(( $(date +%s) + ${2:-10} )) lines
  until lines=$(grep -E -- "registered as $1( |\$)" "$work/router.log" 2>/dev/null); do
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 0.05
  done
  ! grep -qF "not a RegTrace" <<<"$lines"
}

say "starting the router, the host with the module, and the sibling apps"
"$bin/bus-router" --address-file "$work/router.address" >"$work/router.log" 2>&1 &
router_pid=$!
names[$router_pid]=bus-router
wait_for "$work/router.log" "listening on" || fail "the router did not start: $(cat "$work/router.log")"
addr=$(cat "$work/router.address")
echo "router:  $addr (its log: $work/router.log)"

apps=(CanvasApp BrowserApp CasterApp)
for app in "${apps[@]}"; do
  "$bin/bus-send" --addr "$addr" --name "Business_$app" --listen >"$work/$app.log" 2>&1 &
  pids+=($!)
  names[$!]="bus-send Business_$app"
  wait_registered "Business_$app" || fail "$app did not register: $(cat "$work/$app.log")"
done
echo "apps:    ${apps[*]/#/Business_} (bus-send --listen)"

"$bin/pagegate-host" --addr "sock://$work/router.address" >"$work/host.log" 2>&1 &
host_pid=$!
names[$host_pid]=pagegate-host
pids=("$host_pid" "${pids[@]}")
wait_registered Business_PageGate 20 ||
  fail "the module did not register: $(cat "$work/host.log")"
echo "host:    Business_PageGate registered (its log: $work/host.log)"

# The web commands: code, the page's "Param", the app that receives the result ("Platform":
# the router itself), and a text its log must show.
commands=(
  'WHITEBOARD_SCAN_ACTIVATE|{"Mode":"scan"}|-|'
  'WHITEBOARD_SCAN_SAVE_EMAIL|{"Mail":"team@example.org"}|CanvasApp|"Action":"QrCodeSaveFile"'
  'WHITEBOARD_SCAN_OPEN_FILE|{"openUrl":"http://files.local/list"}|CanvasApp|"FileListUrl":"http://files.local/list"'
  'BROWSERAPP_START_SHARELINK|{"Url":"http://share.local/1"}|BrowserApp|"Action":"StartShareLink"'
  'BROWSERAPP_STOP_SHARELINK|{"Url":"http://share.local/1"}|BrowserApp|"Action":"StopShareLink"'
  'BROWSERAPP_SENDEMAIL|{"To":"guest@example.org"}|BrowserApp|"Action":"SendEMail"'
  'PLIMSA-SAVE-ROOM|{"Room":"R-12"}|CasterApp|"Action":"PlimsaEducationSaveRoom"'
  'PLIMSA-DELETE-ROOM|{"Room":"R-12"}|CasterApp|"Action":"PlimsaEducationDeleteRoom"'
  'UPDATE-APP|{"Version":"2.4.1"}|Platform|[Platform entry: {"Action":"UpdateApp","Version":"2.4.1"}]'
  'SOMETHING-ELSE|{"Any":"thing"}|CanvasApp|"Action":"GetWebsocketData"'
)

failures=0
passed=0
index=0
for entry in "${commands[@]}"; do
  IFS='|' read -r func param app expect <<<"$entry"
  index=$((index + 1))
  session="web-page-$index"
  echo
  echo "$func  Param $param"
  declare -A before=()
  for a in "${apps[@]}"; do before[$a]=$(wc -c <"$work/$a.log"); done
  before[Platform]=$(wc -c <"$work/router.log")
  message='{"ReqType":"Event","Receiver":"Business_PageGate","SessionId":"'$session'",'
  message+='"Parameter":{"Action":"OnWebSocketReceive","Parameter":{"Func":"'$func'","Param":'$param'}}}'
  # --wait: the module answers after its handler ran, on the same connection, so once the
  # answer is back the router has passed on whatever the command sent.
  if ! "$bin/bus-send" --addr "$addr" --name PageGate --json "$message" --wait >"$work/answer.log" 2>&1; then
    echo "  FAILED: no \"Success\" answer from Business_PageGate"; cat "$work/answer.log"
    failures=$((failures + 1)); continue
  fi
  echo "  answer: \"Success\" from Business_PageGate"
  if [ "$app" = "-" ]; then
    sleep 0.3
    quiet=1
    for a in "${apps[@]}"; do
      [ "$(wc -c <"$work/$a.log")" = "${before[$a]}" ] || quiet=0
    done
    if [ $quiet = 1 ]; then echo "  ok: no app received anything, as expected"
    else echo "  FAILED: an app received a message"; failures=$((failures + 1)); fi
    passed=$((passed + 1))
    continue
  fi
  log="$work/$app.log"
  [ "$app" = Platform ] && log="$work/router.log"
  got=0
  for _ in $(seq 100); do
    if tail -c +$(( ${before[$app]} + 1 )) "$log" | grep -qF -- "$expect"; then got=1; break; fi
    sleep 0.05
  done
  # One line per message: the router's line for Platform, the app's compact JSON otherwise.
  if [ "$app" = Platform ]; then
    tail -c +$(( ${before[$app]} + 1 )) "$log" | grep -F -- "-> Platform" |
      sed 's/^[0-9:.]* /  the router (Platform) logged: /'
  else
    tail -c +$(( ${before[$app]} + 1 )) "$log" | grep -v '^bus-send:' | sed -e '/^$/d' \
      -e "s/^/  Business_$app received: /"
  fi
  if [ $got = 1 ]; then echo "  ok"; passed=$((passed + 1))
  else echo "  FAILED: expected $expect"; failures=$((failures + 1)); fi
done

say "stopping: Ctrl-C to the host, then to the apps and the router"
# stop PID: Ctrl-C, up to 5 s for it to end, and its exit status; false, with a line that says
# why, when it did not end or did not end with 0 (each program ends with 0 on Ctrl-C, so
# another status is a crash, a failed stop or an earlier death).
stop() {
  local name="${names[$1]} (process $1)" status
  kill -INT "$1" 2>/dev/null
  for _ in $(seq 50); do
    if ! kill -0 "$1" 2>/dev/null; then
      wait "$1"
      status=$?
      forget "$1"
      [ $status -eq 0 ] && return 0
      if [ $status -gt 128 ]; then echo "  $name was ended by signal $((status - 128))"
      else echo "  $name exited with status $status"; fi
      return 1
    fi
    sleep 0.1
  done
  echo "  $name did not stop"
  return 1
}
stop_failures=0
stopped=0
host_before=$(wc -c <"$work/host.log")
for pid in "${pids[@]}" "$router_pid"; do
  if stop "$pid"; then stopped=$((stopped + 1)); else stop_failures=$((stop_failures + 1)); fi
done
# What the host said while it stopped (its earlier lines are in its log).
tail -c +$((host_before + 1)) "$work/host.log" | grep '^pagegate-host:' | sed 's/^/  /'

say "summary"
echo "web commands:  $passed of ${#commands[@]} arrived where they belong"
echo "programs:      $stopped of $((stopped + stop_failures)) stopped cleanly on Ctrl-C"
echo "router log:    $work/router.log ($(wc -l <"$work/router.log") lines)"
echo "other logs:    $work"
[ $stop_failures -ne 0 ] && say "FAILED: $stop_failures program(s) did not stop cleanly"
[ $failures -ne 0 ] && say "FAILED: $failures command(s) did not arrive as expected"
[ $failures -eq 0 ] && [ $stop_failures -eq 0 ] || exit 1
exit 0
