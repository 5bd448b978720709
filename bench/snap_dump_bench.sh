#!/bin/sh
# vessand-snap dump of a million-item snapshot against cat of the same file,
# both writing to /dev/null with the file in the page cache: whole processes,
# run in turn (dump, cat, dump, cat, ...), medians and the ratio pair by pair.
#
#   bench/snap_dump_bench.sh BUILD_DIR [PAIRS] [ITEMS]
#
# BUILD_DIR must hold cmd/vessand/vessand and cmd/vessand-snap/vessand-snap
# (ninja -C BUILD_DIR vessand vessand-snap); the script builds nothing. PAIRS
# counted runs of each (default 21) follow one run of each that is not
# counted. The snapshot (ITEMS synthetic items, default 1000000) is written
# by vessand into a temporary directory that is removed at the end.
#
# Memory, two ways. The dump maps the whole file and reads every page of it,
# so its peak resident set is the file's pages plus its own memory: the peak
# (getrusage's ru_maxrss) minus the file's size bounds its anonymous memory
# from above (it also holds the pages of the binary and its libraries). A
# child's peak starts at what the python that starts it had resident (some
# 10 MiB): cat's column shows that floor, not cat.
# Exactly: a dump whose standard output is a pipe that stops being read 90%
# of the way through, blocked there, has its RssAnon read from
# /proc/PID/status; the dump allocates nothing after the open and the first
# line, so that is its peak.
set -eu

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [PAIRS] [ITEMS]" >&2
  exit 2
fi
build=$1
pairs=${2:-21}
items=${3:-1000000}
vessand=$build/cmd/vessand/vessand
snap=$build/cmd/vessand-snap/vessand-snap
for b in "$vessand" "$snap"; do
  if [ ! -x "$b" ]; then
    echo "$0: no $b: build it first (ninja -C $build vessand vessand-snap)" >&2
    exit 2
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$vessand" -schemas /nonexistent -n "$items" -sample 0 -out-dir "$work" >/dev/null
file=$work/default.bin
cat "$file" >/dev/null # into the page cache

/usr/bin/python3 - "$snap" "$file" "$pairs" <<'EOF'
import os, statistics, subprocess, sys, time

snap, path, pairs = sys.argv[1], sys.argv[2], int(sys.argv[3])
commands = {"dump": [snap, "dump", path], "cat": ["cat", path]}
size = os.path.getsize(path)

def run(argv):
    """Wall seconds, CPU seconds and peak RSS in bytes of one whole process."""
    with open(os.devnull, "wb") as null:
        start = time.perf_counter()
        pid = os.posix_spawnp(argv[0], argv, dict(os.environ),
                              file_actions=[(os.POSIX_SPAWN_DUP2, null.fileno(), 1)])
        _, status, ru = os.wait4(pid, 0)
        wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv}: exit status {os.waitstatus_to_exitcode(status)}")
    return wall, ru.ru_utime + ru.ru_stime, ru.ru_maxrss * 1024

results = {name: [] for name in commands}
for i in range(pairs + 1):
    for name, argv in commands.items():
        r = run(argv)
        if i > 0:  # the first pair warms up
            results[name].append(r)

def med(name, k):
    return statistics.median(r[k] for r in results[name])

print(f"file: {size} bytes ({size / 2**20:.1f} MiB), {pairs} pairs after one warm-up pair")
print(f"{'':6}{'wall ms':>10}{'cpu ms':>10}{'peak RSS MiB':>14}")
for name in commands:
    print(f"{name:6}{med(name, 0) * 1e3:10.1f}{med(name, 1) * 1e3:10.1f}"
          f"{med(name, 2) / 2**20:14.1f}")
for k, label in ((0, "wall"), (1, "cpu")):
    ratios = [d[k] / c[k] for d, c in zip(results["dump"], results["cat"]) if c[k] > 0]
    print(f"dump/cat {label}: median of pair ratios {statistics.median(ratios):.2f} "
          f"(min {min(ratios):.2f}, max {max(ratios):.2f})")
anon = med("dump", 2) - size
print(f"dump peak RSS - file size: {anon / 2**20:.1f} MiB")

def proc_status(pid):
    with open(f"/proc/{pid}/status") as f:
        return {k: v.strip() for k, v in (line.split(":", 1) for line in f)}

total = 0
with subprocess.Popen(commands["dump"], stdout=subprocess.PIPE) as p:
    while chunk := p.stdout.read(1 << 20):
        total += len(chunk)
with subprocess.Popen(commands["dump"], stdout=subprocess.PIPE) as p:
    got = 0
    while got < total * 9 // 10:
        got += len(p.stdout.read(min(1 << 20, total * 9 // 10 - got)))
    time.sleep(0.5)  # the dump fills the pipe and blocks
    st = proc_status(p.pid)
    p.stdout.close()  # the rest goes to a closed pipe: status 141
print(f"dump 90% through its {total} bytes of output: RssAnon {st['RssAnon']}, "
      f"RssFile {st['RssFile']}, VmHWM {st['VmHWM']}")
EOF
