#!/usr/bin/python3
"""The Python module vessand against python3-lmdb, on the same SKU -> JSON texts.

Makes a snapshot of N synthetic items with the vessand binary of a build,
copies its SKU -> JSON texts into an LMDB database and into a Python dict,
then times lookups of every SKU in a random order:

  Snapshot.get           against  lmdb get + json.loads   (target: at most 0.8x)
  Snapshot.get_json      against  lmdb get                (target: at most 1.0x)
  Follower.get / get_json beside them, and the in-memory ceiling: a dict of
  the same JSON texts, d[sku] and json.loads(d[sku]).

Every case runs once per round, the rounds rotate the order of the cases,
and the figures are medians over the rounds (per lookup); each ratio is the
median of the rounds' own ratios, so both sides of it ran under the same load.

Usage (Debian's python3, with python3-lmdb installed):

    /usr/bin/python3 bench/python_bench.py BUILD_DIR [--items 100000] [--rounds 15]

BUILD_DIR is a CMake build of this tree with the targets vessand and
vessand_python built (ninja -C BUILD_DIR vessand vessand_python).
"""

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build_dir", help="CMake build directory with vessand and vessand_python built")
    ap.add_argument("--items", type=int, default=100_000, help="items in the snapshot (100000)")
    ap.add_argument("--rounds", type=int, default=15, help="interleaved rounds (15)")
    ap.add_argument("--lookups", type=int, default=100_000,
                    help="lookups per case and round, cycling over the SKUs (100000)")
    return ap.parse_args()


def make_data(build_dir, items, work):
    binary = os.path.join(build_dir, "cmd", "vessand", "vessand")
    if not os.access(binary, os.X_OK):
        sys.exit(f"no {binary}: build it first (ninja -C {build_dir} vessand vessand_python)")
    subprocess.run([binary, "-schemas", "/nonexistent", "-n", str(items), "-sample", "0",
                    "-out-dir", work], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(work, "default.bin")


def timed(fn, keys):
    start = time.perf_counter_ns()
    fn(keys)
    return (time.perf_counter_ns() - start) / len(keys)


def main():
    args = parse_args()
    sys.path.insert(0, os.path.join(os.path.abspath(args.build_dir), "python"))
    try:
        import lmdb
        import vessand
    except ImportError as e:
        sys.exit(f"{e}: build the module (ninja -C {args.build_dir} vessand_python) and run "
                 "this with /usr/bin/python3 and python3-lmdb installed")

    with tempfile.TemporaryDirectory(prefix="vessand-pybench-") as work:
        path = make_data(args.build_dir, args.items, work)
        snap = vessand.Snapshot(path)
        follow = vessand.Follower(path)
        texts = {sku: snap.get_json(sku) for sku, _ in snap}

        env = lmdb.open(os.path.join(work, "lmdb"), map_size=4 * 1024**3)
        with env.begin(write=True) as txn:
            for sku, text in texts.items():
                txn.put(sku.encode(), text)
        txn = env.begin()  # one read transaction for the whole run: LMDB's best case

        rng = random.Random(42)
        skus = list(texts)
        rng.shuffle(skus)
        skus = (skus * (args.lookups // len(skus) + 1))[: args.lookups]
        raw = [s.encode() for s in skus]  # LMDB takes bytes; encoding is not timed
        loads = json.loads

        for s, r in zip(skus[:1000], raw[:1000]):  # the same answers everywhere
            assert snap.get_json(s) == txn.get(r) == follow.get_json(s) == texts[s]
            assert snap.get(s) == loads(txn.get(r)) == follow.get(s)

        def lmdb_get(keys, get=txn.get):
            for k in keys:
                get(k)

        def lmdb_get_loads(keys, get=txn.get):
            for k in keys:
                loads(get(k))

        def snap_get_json(keys, get=snap.get_json):
            for k in keys:
                get(k)

        def snap_get(keys, get=snap.get):
            for k in keys:
                get(k)

        def follow_get_json(keys, get=follow.get_json):
            for k in keys:
                get(k)

        def follow_get(keys, get=follow.get):
            for k in keys:
                get(k)

        def dict_get(keys, d=texts):
            for k in keys:
                d[k]

        def dict_get_loads(keys, d=texts):
            for k in keys:
                loads(d[k])

        cases = [
            ("lmdb get", lmdb_get, raw),
            ("lmdb get + json.loads", lmdb_get_loads, raw),
            ("Snapshot.get_json", snap_get_json, skus),
            ("Snapshot.get", snap_get, skus),
            ("Follower.get_json", follow_get_json, skus),
            ("Follower.get", follow_get, skus),
            ("dict d[sku]", dict_get, skus),
            ("dict json.loads(d[sku])", dict_get_loads, skus),
        ]
        times = {name: [] for name, _, _ in cases}
        for r in range(args.rounds):
            order = cases[r % len(cases):] + cases[: r % len(cases)]
            for name, fn, keys in order:
                times[name].append(timed(fn, keys))

        def ratio(a, b):
            """The median of the rounds' ratios, and their quartiles."""
            q = statistics.quantiles([x / y for x, y in zip(times[a], times[b])], n=4)
            return q[1], q[0], q[2]

        print(f"{args.items} items, {len(skus)} lookups per case and round, "
              f"{args.rounds} rounds; load average {os.getloadavg()[0]:.1f}")
        print(f"{'case':<26} {'median ns/lookup':>17}")
        for name, _, _ in cases:
            print(f"{name:<26} {statistics.median(times[name]):>17.0f}")
        print()
        rows = [
            ("Snapshot.get / (lmdb get + json.loads)", "Snapshot.get", "lmdb get + json.loads", 0.8),
            ("Snapshot.get_json / lmdb get", "Snapshot.get_json", "lmdb get", 1.0),
            ("Follower.get / (lmdb get + json.loads)", "Follower.get", "lmdb get + json.loads", None),
            ("Follower.get_json / lmdb get", "Follower.get_json", "lmdb get", None),
            ("Snapshot.get / dict json.loads(d[sku])", "Snapshot.get", "dict json.loads(d[sku])",
             None),
            ("Snapshot.get_json / dict d[sku]", "Snapshot.get_json", "dict d[sku]", None),
        ]
        print(f"{'ratio':<42} {'median':>6}  quartiles")
        for label, a, b, target in rows:
            mid, lo, hi = ratio(a, b)
            goal = f"  (target at most {target:.1f}x)" if target else ""
            print(f"{label:<42} {mid:5.2f}x  {lo:.2f}-{hi:.2f}{goal}")

        txn.abort()
        env.close()
        follow.close()
        snap.close()


if __name__ == "__main__":
    main()
