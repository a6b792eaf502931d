#!/bin/bash
# Records the scheduler for one second in the middle of a sequential round-trip benchmark and
# reports, per thread, where and how fast it was woken (bench/wakeups.py). Needs perf and root.
#
#   bench/wakeups.sh [benchmark filter] [build folder]
#   bench/wakeups.sh RoundTripAlone_HandOffFloor
#
# The benchmark runs on the CPUs of TAVRIN_BENCH_CPUS (default 4-13, when the machine has them).
set -euo pipefail
filter=${1:-RoundTripAlone_Module}
build=${2:-build/linux}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cpus=${TAVRIN_BENCH_CPUS:-}
if [[ -z $cpus && $(nproc) -ge 14 ]]; then cpus=4-13; fi
pin=()
if [[ -n $cpus ]]; then pin=(taskset -c "$cpus"); fi

"${pin[@]}" "$build/bin/tavrin_bench" --benchmark_filter="$filter" --benchmark_min_time=5 \
  > "$work/bench.txt" 2>&1 &
bench=$!
sleep 3  # past the peer's start and its 2 s warm-up
perf sched record -o "$work/perf.data" -- sleep 1 > /dev/null 2>&1
wait "$bench"
grep BM_ "$work/bench.txt" || true
perf sched timehist -i "$work/perf.data" -w > "$work/wakes.txt" 2> /dev/null
perf sched timehist -i "$work/perf.data" -I > "$work/idle.txt" 2> /dev/null
# How an idle CPU waits decides what waking it costs: with no idle driver (none) it halts, and
# on a virtual machine every wake-up of a halted CPU goes through the hypervisor. The haltpoll
# driver first polls for up to guest_halt_poll_ns; at 0 it halts at once, as with none.
idle=/sys/devices/system/cpu/cpuidle
poll=/sys/module/haltpoll/parameters/guest_halt_poll_ns
polling=""
if [[ -r $poll ]]; then polling=", polling up to $(cat "$poll") ns before halting"; fi
echo "idle CPUs: driver $(cat "$idle/current_driver" 2>/dev/null || echo unknown)," \
  "governor $(cat "$idle/current_governor" 2>/dev/null || echo unknown)$polling"
python3 "$here/wakeups.py" "$work/wakes.txt" "$work/idle.txt"
