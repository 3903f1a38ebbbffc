#!/usr/bin/env python3
"""Times ten configurations applied in one run against one configuration
that maps the same final records, side by side in one run:

  ten-append  idxmerge --in-place --append p0/c.cfg ... p9/c.cfg dst.idx dst.mul
  one-append  idxmerge --in-place --append one/c.cfg dst.idx dst.mul
  ten-merge   idxmerge -o out p0/c.cfg ... p9/c.cfg dst.idx dst.mul
  one-merge   idxmerge -o out one/c.cfg dst.idx dst.mul

Each of the ten configurations is written by hand (no base lines, so that
no base check is timed) and maps 64 records of its own source pair, in a
directory of its own, onto ids spread over the destination; each shares 16
of its ids with the next, whose records win there. one/ holds, in one
source pair, exactly the records the ten leave.

Each round times the appends, then the merges, each kind twice in the
order ten, one, one, ten (one, ten, ten, one in every other round), so
that what the system does between runs (the page cache's writeback of the
merge's gigabyte, which makes some runs of one command take half as long
again as others) falls on both alike; the round's ratio is the ten's two
times to the one's. After each run the pair is put back as it was, outside
the time. Printed per data set: the median time of each, and the medians
of the per-round ratios of the ten to the one, for the append and for the
merge.

  python3 bench/patches.py [--build build] [--data DIR] [--sets c] [--rounds N] [--tiny]

The sets are bench/run.py's; (c) is 65,536 records of 16 KiB average
(1 GiB). --tiny runs one round on a tiny set: a check that the benchmark
still works, nothing more.
"""
import argparse
import os
import shutil
import statistics
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import append as append_bench  # noqa: E402  (putting the pair back)
import run as bench  # noqa: E402  (the data sets and the timing)

CONFIGS = 10
RECORDS_EACH = 64
SHARED = 16  # ids each configuration shares with the next


def write_source(directory, records):
    """A source pair of `records` (data bytes, extra) in `directory`."""
    os.makedirs(directory)
    index, data = bytearray(), bytearray()
    for bytes_, extra in records:
        index += struct.pack("<III", len(data), len(bytes_), extra)
        data += bytes_
    with open(os.path.join(directory, "src.idx"), "wb") as f:
        f.write(index)
    with open(os.path.join(directory, "src.mul"), "wb") as f:
        f.write(data)


def write_config(work, name, ids):
    """work/NAME/c.cfg, written by hand: source record i of NAME's pair
    takes destination id `ids`[i]; its paths lead from `work`, where the
    runs start."""
    lines = ["SRCIDX=%s/src.idx\nSRCMUL=%s/src.mul\n" % (name, name)]
    lines += ["%d = %d\n" % (i, destination) for i, destination in enumerate(ids)]
    with open(os.path.join(work, name, "c.cfg"), "w") as f:
        f.write("".join(lines))


def write_configurations(work, destination_records):
    """p0..p9 and one/, from the set's source pair: configuration k takes
    records of its own and maps them onto its run of ids; the runs overlap
    by SHARED ids. one/ holds what the last configuration to map each id
    brings."""
    with open(os.path.join(work, "src.idx"), "rb") as f:
        source = f.read()
    with open(os.path.join(work, "src.mul"), "rb") as f:
        source_data = f.read()
    each = min(RECORDS_EACH, max(1, destination_records // (CONFIGS * 2)))
    shared = min(SHARED, each // 4)
    stride = max(1, destination_records // (CONFIGS * (each - shared) + shared))
    final = {}
    taken = 0
    for k in range(CONFIGS):
        records, ids = [], []
        for i in range(each):
            offset, length, extra = struct.unpack_from("<III", source, (taken % (len(source) // 12)) * 12)
            taken += 1
            bytes_ = source_data[offset:offset + length] if offset != 0xFFFFFFFF else b""
            records.append((bytes_, extra))
            destination = min((k * (each - shared) + i) * stride, destination_records - 1)
            ids.append(destination)
            final[destination] = (bytes_, extra)
        name = "p%d" % k
        write_source(os.path.join(work, name), records)
        write_config(work, name, ids)
    ids = sorted(final)
    write_source(os.path.join(work, "one"), [final[i] for i in ids])
    write_config(work, "one", ids)


def prepare(data):
    """A working directory beside the set, as the append benchmark makes
    one, with the configurations written."""
    work, mul_inode = append_bench.make_work(data, "patches-work")
    write_configurations(work, os.path.getsize(os.path.join(data, "dst.idx")) // 12)
    return work, mul_inode


def bench_set(build, data, name, rounds):
    tool = os.path.join(build, "tool", "idxmerge")
    data_size = os.path.getsize(os.path.join(data, "dst.mul"))
    work, mul_inode = prepare(data)
    ten = ["p%d/c.cfg" % k for k in range(CONFIGS)]
    pair = ["dst.idx", "dst.mul"]
    argvs = {
        "ten-append": [tool, "--in-place", "--append"] + ten + pair,
        "one-append": [tool, "--in-place", "--append", "one/c.cfg"] + pair,
        "ten-merge": [tool, "-o", "out"] + ten + pair,
        "one-merge": [tool, "-o", "out", "one/c.cfg"] + pair,
    }
    names = list(argvs)
    times = {which: [] for which in names}
    ratios = {"append": [], "merge": []}

    def run(which):
        os.sync()
        elapsed = bench.timed(argvs[which], work)
        state["inode"] = append_bench.restore(data, work, data_size, state["inode"])
        return elapsed

    state = {"inode": mul_inode}
    # One run of each warms the cache and checks that it runs.
    for which in names:
        run(which)
    for r in range(rounds):
        for kind in ratios:
            order = ["ten", "one", "one", "ten"] if r % 2 == 0 else ["one", "ten", "ten", "one"]
            spent = {"ten": 0.0, "one": 0.0}
            for side in order:
                elapsed = run(side + "-" + kind)
                times[side + "-" + kind].append(elapsed)
                spent[side] += elapsed
            ratios[kind].append(spent["ten"] / spent["one"])
    shutil.rmtree(work, ignore_errors=True)
    row = dict((which, statistics.median(times[which]) * 1000) for which in names)
    row.update((kind + "_ratio", statistics.median(values)) for kind, values in ratios.items())
    row.update(name=name, mib=data_size / (1 << 20))
    return row


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description="ten configurations in one run against one")
    parser.add_argument("--build", default=os.path.join(here, "..", "build"))
    parser.add_argument("--data", default=None)
    parser.add_argument("--sets", default="c")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--tiny", action="store_true")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    data_dir = os.path.abspath(args.data or os.path.join(build, "bench-data"))
    sets = ["tiny"] if args.tiny else args.sets.split(",")
    rounds = 1 if args.tiny else args.rounds
    print("%-5s %8s %11s %11s %10s %10s %8s %8s" % (
        "set", "MiB", "ten-append", "one-append", "ten-merge", "one-merge", "append/", "merge/"))
    for name in sets:
        data = bench.generate(build, data_dir, name)
        row = bench_set(build, data, name, rounds)
        print("%-5s %8.0f %9.1fms %9.1fms %8.1fms %8.1fms %8.2f %8.2f" % (
            row["name"], row["mib"], row["ten-append"], row["one-append"], row["ten-merge"],
            row["one-merge"], row["append_ratio"], row["merge_ratio"]))


if __name__ == "__main__":
    main()
