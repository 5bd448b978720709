#!/bin/sh
# Start-up of one tenant of ITEMS items with -resume against start-up from
# synthesis of the same tenant: whole one-shot runs of the real binary to
# their exit (the tenant built or read, served, probed), run in turn
# (resume, synthesis, resume, ...), medians of wall time and peak resident
# set, and the ratio pair by pair.
#
#   bench/resume_bench.sh BUILD_DIR [PAIRS] [ITEMS] [SAMPLE]
#
# BUILD_DIR must hold cmd/vessand/vessand (ninja -C BUILD_DIR vessand); the
# script builds nothing. PAIRS counted runs of each (default 11) follow one
# run of each that is not counted. The synthesis runs write their snapshot
# into one temporary directory, the resumed runs read theirs from another
# (written once, by a synthesis of the same -n and -seed, and never
# rewritten), both removed at the end.
#
# A one-shot run with -sample SAMPLE (default 0) ends once its tenant is
# served: the snapshot loaded into the tenant's holder, then the probe of
# SAMPLE lookups (none by default; the same SKUs in both runs otherwise),
# and the exit. Both runs pay the same process start and exit; the
# synthesis run writes and syncs its snapshot, the resumed one does not:
# not writing is the point of resuming. With lookups, each one that lands on
# a page not mapped yet maps the kernel's whole page-cache folio around it
# (up to 2 MiB on ext4 with large folios), so a few hundred random lookups
# add tens of MiB to either run's resident set at its end.
set -eu

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [PAIRS] [ITEMS]" >&2
  exit 2
fi
build=$1
pairs=${2:-11}
items=${3:-1000000}
sample=${4:-0}
vessand=$build/cmd/vessand/vessand
if [ ! -x "$vessand" ]; then
  echo "$0: no $vessand: build it first (ninja -C $build vessand)" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/synth" "$work/resume"
"$vessand" -schemas /nonexistent -n "$items" -sample 0 -out-dir "$work/resume" >/dev/null

/usr/bin/python3 - "$vessand" "$work" "$pairs" "$items" "$sample" <<'EOF'
import os, statistics, sys, time

vessand, work, pairs, items, sample = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
base = [vessand, "-schemas", "/nonexistent", "-n", items, "-sample", sample]
commands = {
    "resume": base + ["-out-dir", os.path.join(work, "resume"), "-resume"],
    "synthesis": base + ["-out-dir", os.path.join(work, "synth")],
}
snapshot = os.path.join(work, "resume", "default.bin")
before = open(snapshot, "rb").read()

def run(argv):
    """Wall seconds and peak RSS in bytes of one whole process."""
    with open(os.devnull, "wb") as null:
        start = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, dict(os.environ),
                             file_actions=[(os.POSIX_SPAWN_DUP2, null.fileno(), 1)])
        _, status, usage = os.wait4(pid, 0)
        wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv} failed: {status}")
    return wall, usage.ru_maxrss * 1024

for name in commands:  # not counted
    run(commands[name])
wall = {name: [] for name in commands}
peak = {name: [] for name in commands}
for _ in range(pairs):
    for name, argv in commands.items():
        w, p = run(argv)
        wall[name].append(w)
        peak[name].append(p)
if open(snapshot, "rb").read() != before:
    sys.exit("the resumed snapshot was rewritten")

mib = 1024 * 1024
print(f"{items} items, -sample {sample}, {pairs} pairs, load average {os.getloadavg()[0]:.1f}")
print(f"{'':12} {'wall ms':>9} {'min':>8} {'max':>8} {'peak MiB':>9}")
for name in commands:
    print(f"{name:12} {statistics.median(wall[name]) * 1e3:9.1f} "
          f"{min(wall[name]) * 1e3:8.1f} {max(wall[name]) * 1e3:8.1f} "
          f"{statistics.median(peak[name]) / mib:9.1f}")
wr = [a / b for a, b in zip(wall["resume"], wall["synthesis"])]
pr = [a / b for a, b in zip(peak["resume"], peak["synthesis"])]
print(f"resume/synthesis wall (median of pair ratios): {statistics.median(wr):.3f} "
      f"({min(wr):.3f} to {max(wr):.3f}); target at most 0.5")
print(f"resume/synthesis peak RSS (median of pair ratios): {statistics.median(pr):.3f} "
      f"({min(pr):.3f} to {max(pr):.3f}); target at most 1.0")
EOF
