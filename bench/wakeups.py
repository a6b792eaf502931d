#!/usr/bin/env python3
"""Where and how fast the threads of a round trip are woken.

Reads the two reports of `perf sched timehist` (one with -w, the wake-ups; one with -I, the
idle periods) of a recording made while a sequential round-trip benchmark runs, and prints for
every thread that was woken often: who woke it, where it then ran (on a CPU that was idle, after
its waker on the waker's CPU, or after some other task), and the median time from its wake-up
to its running, also by how long the CPU it ran on had been idle before. When the threads of
the module or of the hand-off floor are in the recording, it then follows each round trip along
them and prints the median time of every step.

Use bench/wakeups.sh, which records and calls this; by hand:
    perf sched timehist -i perf.data -w > wakes.txt
    perf sched timehist -i perf.data -I > idle.txt
    bench/wakeups.py wakes.txt idle.txt
"""

import collections
import re
import statistics
import sys

WAKE = re.compile(r'\s*([\d.]+)\s+\[(\d+)\]\s+(\S+)\[(\d+)(?:/\d+)?\]\s+awakened: (\S+)\[(\d+)')
RUN = re.compile(r'\s*([\d.]+)\s+\[(\d+)\]\s+(\S+)\[(\d+)(?:/\d+)?\]\s+[\d.]+\s+[\d.]+\s+([\d.]+)')
IDLE = re.compile(r'\s*([\d.]+)\s+\[(\d+)\]\s+<idle>\s+[\d.]+\s+[\d.]+\s+([\d.]+)')
IDLE_BANDS = [(50, '<50'), (100, '<100'), (150, '<150'), (200, '<200'), (400, '<400'),
              (float('inf'), '>=400')]
MIN_WAKES = 200


def read_events(wakes_path, idle_path):
    """Time-ordered events: (time s, order, kind, tid, cpu, extra)."""
    events = []
    names = {}
    with open(wakes_path) as wakes:
        for line in wakes:
            m = WAKE.match(line)
            if m:
                names[int(m.group(6))] = m.group(5)
                events.append((float(m.group(1)), 0, 'wake', int(m.group(6)), int(m.group(2)),
                               int(m.group(4))))
                continue
            m = RUN.match(line)
            if m and m.group(3) != '<idle>':
                end = float(m.group(1))
                start = end - float(m.group(5)) / 1000
                names.setdefault(int(m.group(4)), m.group(3))
                events.append((start, 1, 'run', int(m.group(4)), int(m.group(2)), end))
    with open(idle_path) as idle:
        for line in idle:
            m = IDLE.match(line)
            if m:
                # the idle period ends at the time shown; extra: its length in µs
                events.append((float(m.group(1)), -1, 'idle', -1, int(m.group(2)),
                               float(m.group(3)) * 1000))
    events.sort()
    return events, names


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    events, names = read_events(sys.argv[1], sys.argv[2])
    last_on_cpu = {}  # cpu -> (tid or -1 for idle, idle length µs)
    pending = {}  # tid -> (wake time, waker tid)
    placed = collections.defaultdict(lambda: collections.defaultdict(list))
    by_idle = collections.defaultdict(lambda: collections.defaultdict(list))
    wakers = collections.defaultdict(collections.Counter)
    for time, _, kind, tid, cpu, extra in events:
        if kind == 'idle':
            last_on_cpu[cpu] = (-1, extra)
        elif kind == 'wake':
            pending[tid] = (time, extra)
        else:
            if tid in pending:
                woken_at, waker = pending.pop(tid)
                latency = (time - woken_at) * 1e6
                before, idle_us = last_on_cpu.get(cpu, (None, 0))
                where = 'idle' if before == -1 else 'waker' if before == waker else 'other'
                placed[tid][where].append(latency)
                wakers[tid][waker] += 1
                if before == -1:
                    band = next(label for limit, label in IDLE_BANDS if idle_us < limit)
                    by_idle[tid][band].append(latency)
            last_on_cpu[cpu] = (tid, 0)
    print('thread (tid): wake-ups; where it ran: count, median µs from wake-up to running')
    for tid in sorted(placed, key=lambda t: -sum(len(v) for v in placed[t].values())):
        total = sum(len(v) for v in placed[tid].values())
        if total < MIN_WAKES:
            continue
        where = ', '.join(f'{k} {len(v)} ({statistics.median(v):.0f})'
                          for k, v in sorted(placed[tid].items()))
        top = ', '.join(f'{names.get(w, "?")}[{w}]' for w, _ in wakers[tid].most_common(2))
        print(f'{names.get(tid, "?")} ({tid}): {total}; {where}; woken mostly by {top}')
        if by_idle[tid]:
            bands = ', '.join(f'{label}: {len(by_idle[tid][label])} '
                              f'({statistics.median(by_idle[tid][label]):.0f})'
                              for _, label in IDLE_BANDS if by_idle[tid][label])
            print(f'    on an idle CPU, by its idle µs: {bands}')
    print_round_trip(events, names)


# One round trip along each peer's threads, as (what happens, who, to whom, what it means);
# names match by prefix.
ROUND_TRIPS = [
    ('the module', [
        ('wake', 'tavrin_bench', 'tavrin-work-', 'the bench wakes a worker with a request'),
        ('start', 'tavrin-work-', None, 'the worker runs'),
        ('wake', 'tavrin-work-', 'tavrin-receive', 'it wakes the receive thread'),
        ('start', 'tavrin-receive', None, 'the receive thread runs'),
        ('wake', 'tavrin-receive', 'tavrin-dispatch', 'it wakes the dispatch thread'),
        ('end', 'tavrin-receive', None, 'it stops running'),
        ('start', 'tavrin-dispatch', None, 'the dispatch thread runs'),
        ('wake', 'tavrin-dispatch', 'tavrin_bench', 'it wakes the bench with the answer'),
        ('start', 'tavrin_bench', None, 'the bench runs'),
    ]),
    ('the hand-off floor', [
        ('wake', 'tavrin_bench', 'handoff-read', 'the bench wakes the reader with a request'),
        ('start', 'handoff-read', None, 'the reader runs'),
        ('wake', 'handoff-read', 'handoff-parse', 'it wakes the parser'),
        ('start', 'handoff-parse', None, 'the parser runs'),
        ('wake', 'handoff-parse', 'handoff-answer', 'it wakes the answerer'),
        ('end', 'handoff-parse', None, 'it stops running'),
        ('start', 'handoff-answer', None, 'the answerer runs'),
        ('wake', 'handoff-answer', 'tavrin_bench', 'it wakes the bench with the answer'),
        ('start', 'tavrin_bench', None, 'the bench runs'),
    ]),
]


def print_round_trip(events, names):
    """Median µs between the steps of each path in ROUND_TRIPS, over every round trip that
    took them all."""
    steps = []  # (time, kind, who, whom)
    for time, _, kind, tid, _, extra in events:
        if kind == 'wake':
            steps.append((time, 'wake', names.get(extra, '?'), names.get(tid, '?')))
        elif kind == 'run':
            steps.append((time, 'start', names.get(tid, '?'), None))
            steps.append((extra, 'end', names.get(tid, '?'), None))
    steps.sort(key=lambda step: step[0])
    for title, path in ROUND_TRIPS:
        print_path(steps, title, path)


def print_path(steps, title, path):
    def matches(step, want):
        _, kind, who, whom = step
        return (kind == want[0] and who.startswith(want[1])
                and (want[2] is None or (whom or '').startswith(want[2])))

    gaps = [[] for _ in path[1:]]
    wholes = []
    times = []
    for step in steps:
        if matches(step, path[len(times)]):
            times.append(step[0])
            if len(times) == len(path):
                for i, gap in enumerate(gaps):
                    gap.append((times[i + 1] - times[i]) * 1e6)
                wholes.append((times[-1] - times[0]) * 1e6)
                times = []
        elif matches(step, path[0]):
            times = [step[0]]
    if len(gaps[0]) < MIN_WAKES:
        return

    def p99(values):
        return sorted(values)[min(len(values) - 1, int(0.99 * len(values)))]

    print(f'{title}: a round trip step by step ({len(gaps[0])} round trips, median and 99th '
          'percentile µs):')
    print(f'    {path[0][3]}')
    for want, gap in zip(path[1:], gaps):
        print(f'    {statistics.median(gap):5.0f} {p99(gap):5.0f}  {want[3]}')
    print(f'    {statistics.median(wholes):5.0f} {p99(wholes):5.0f}  in all, from the first '
          'step to the last')


if __name__ == '__main__':
    main()
