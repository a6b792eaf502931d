#!/usr/bin/env bash
# The system with its web front, for a person at a browser: installs what is missing, builds
# the Linux programs, starts bus-router, pagegate-host with the module, bus-send watchers as the
# sibling apps CanvasApp, BrowserApp and CasterApp, a bus-send --monitor, and pagegate-web;
# prints the console's address and runs until Ctrl-C. Started by `scripts/run.sh --web`.
#
#   TAVRIN_WEB_LISTEN=HOST:PORT   where the console is served (default 127.0.0.1:8080)
#   TAVRIN_RUN_NO_SETUP=1         skip scripts/setup.sh
#   TAVRIN_RUN_KEEP=1             keep the folder with the programs' logs afterwards
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

say() { printf '\n=== %s\n' "$*"; }
fail() { printf 'run: %s\n' "$*" >&2; exit 1; }

if [ -z "${TAVRIN_RUN_NO_SETUP:-}" ]; then
  bash scripts/setup.sh || fail "setup failed"
fi

say "building (preset linux, folder build/linux)"
cmake --preset linux >/dev/null || fail "configure failed"
cmake --build build/linux --target PageGateBusiness pagegate-host bus-router bus-send pagegate-web ||
  fail "build failed"
bin="$root/build/linux/bin"

work=$(mktemp -d "${TMPDIR:-/tmp}/pagegate-web.XXXXXX")
pids=()          # everything but the router, while it runs
router_pid=
# stop PID...: Ctrl-C to each, up to 5 s for each to end, then killed.
stop() {
  local pid
  for pid in "$@"; do kill -INT "$pid" 2>/dev/null; done
  for pid in "$@"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
}
cleanup() {
  trap - INT TERM
  [ ${#pids[@]} -eq 0 ] || stop "${pids[@]}"
  [ -z "$router_pid" ] || stop "$router_pid"
  if [ -n "${TAVRIN_RUN_KEEP:-}" ]; then echo "logs kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'echo; say "stopping"; exit 0' INT TERM

# wait_for FILE TEXT [SECONDS]: until FILE contains TEXT.
wait_for() {
  local deadline=$(( $(date +%s) + ${3:-10} ))
  until grep -qF -- "$2" "$1" 2>/dev/null; do
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 0.05
  done
}

say "starting the router, the host with the module, the sibling apps and the web front"
"$bin/bus-router" --address-file "$work/router.address" >"$work/router.log" 2>&1 &
router_pid=$!
wait_for "$work/router.log" "listening on" || fail "the router did not start: $(cat "$work/router.log")"
addr=$(cat "$work/router.address")
echo "router:   $addr"

for app in CanvasApp BrowserApp CasterApp; do
  "$bin/bus-send" --addr "$addr" --name "Business_$app" --listen >"$work/$app.log" 2>&1 &
  pids+=($!)
  wait_for "$work/router.log" "registered as Business_$app" || fail "$app did not register"
  echo "watcher:  Business_$app (what it receives: $work/$app.log)"
done
"$bin/bus-send" --addr "$addr" --name Monitor --monitor >"$work/traffic.log" 2>&1 &
pids+=($!)
"$bin/pagegate-host" --addr "sock://$work/router.address" >"$work/host.log" 2>&1 &
pids+=($!)
wait_for "$work/router.log" "registered as Business_PageGate" 20 ||
  fail "the module did not register: $(cat "$work/host.log")"
echo "host:     Business_PageGate registered (module log: $work/host.log)"

"$bin/pagegate-web" --addr "$addr" --listen "${TAVRIN_WEB_LISTEN:-127.0.0.1:8080}" \
  >"$work/web.log" 2>&1 &
web_pid=$!
pids+=($web_pid)
wait_for "$work/web.log" "listening on http" || fail "the web front did not start: $(cat "$work/web.log")"
url=$(head -n1 "$work/web.log" | sed 's/^listening on //')
echo "traffic:  $work/traffic.log (bus-send --monitor)"
say "the console: $url   (Ctrl-C stops everything)"

# Until Ctrl-C, or until a program ends by itself, which ends the run with its log.
while :; do
  for pid in "$router_pid" "${pids[@]}"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      say "a program ended by itself; logs in $work"
      TAVRIN_RUN_KEEP=1
      exit 1
    fi
  done
  sleep 0.5
done
