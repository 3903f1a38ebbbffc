#!/usr/bin/env python3
"""Times idxdiff against cmp of two identical copies of the same data file.

The old pair is data set (a) of run.py: 65,536 records of 4 KiB average,
256 MiB, stored shuffled. The new pair is its merge with 256 records
replaced, so every record's data has moved. idxdiff of the two and `cmp` of
two copies of the old data file run interleaved for several rounds (the
first of each pair alternates), warm cache. Printed: the median time of
each, the median of the per-round ratios, and idxdiff's peak anonymous
(heap and stack) and resident memory; then the same memory for a pair of
one 256 MiB record whose last byte changed.

  python3 bench/diff.py [--build build] [--data DIR] [--rounds N] [--tiny]

--tiny runs one round on a tiny data set: a check that the benchmark still
works, nothing more.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as merge_bench  # noqa: E402  (the data sets and the measuring)

REPLACED = 256


def make_new_pair(build, data):
    """Merges REPLACED spread ids of the set into new/idx.wfg, new/mul.wfg."""
    new = os.path.join(data, "diff-new")
    if os.path.exists(os.path.join(new, "mul.wfg")):
        return new
    os.makedirs(new, exist_ok=True)
    records = os.path.getsize(os.path.join(data, "dst.idx")) // 12
    sources = os.path.getsize(os.path.join(data, "src.idx")) // 12
    step = max(1, min(records, 65536) // REPLACED)
    with open(os.path.join(data, "diff.cfg"), "w") as f:
        f.write("SRCIDX=src.idx\nSRCMUL=src.mul\nDSTIDX=dst.idx\nDSTMUL=dst.mul\n")
        for k in range(min(REPLACED, records)):
            f.write("%d = %d\n" % (k % sources, k * step))
    subprocess.run([os.path.join(build, "tool", "idxmerge"), "-o", new, "diff.cfg"], cwd=data,
                   check=True, stdout=subprocess.DEVNULL)
    return new


def single_record_pair(build, data_dir, size):
    """One record of `size` bytes; the new pair's last byte differs."""
    d = os.path.join(data_dir, "diff-single-%d" % size)
    if not os.path.exists(os.path.join(d, "new.mul")):
        os.makedirs(d, exist_ok=True)
        subprocess.run([os.path.join(build, "bench", "make_dataset"), d, "1", str(size)],
                       check=True)
        shutil.copyfile(os.path.join(d, "dst.idx"), os.path.join(d, "new.idx"))
        shutil.copyfile(os.path.join(d, "dst.mul"), os.path.join(d, "new.mul"))
        with open(os.path.join(d, "new.mul"), "r+b") as f:
            f.seek(size - 1)
            last = f.read(1)
            f.seek(size - 1)
            f.write(bytes([last[0] ^ 1]))
    return d


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description="idxdiff against cmp")
    parser.add_argument("--build", default=os.path.join(here, "..", "build"))
    parser.add_argument("--data", default=None)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--tiny", action="store_true")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    data_dir = os.path.abspath(args.data or os.path.join(build, "bench-data"))
    tool = os.path.join(build, "tool", "idxdiff")
    name = "tiny" if args.tiny else "a"
    rounds = 1 if args.tiny else args.rounds

    data = merge_bench.generate(build, data_dir, name)
    new = make_new_pair(build, data)
    copy = os.path.join(data, "dst.mul.copy")
    if not os.path.exists(copy) or os.path.getsize(copy) != os.path.getsize(
            os.path.join(data, "dst.mul")):
        shutil.copyfile(os.path.join(data, "dst.mul"), copy)
    out = os.path.join(data, "diff-out")
    os.makedirs(out, exist_ok=True)
    outputs = [os.path.join(out, f) for f in ("patch.idx", "patch.mul", "patch.cfg")]
    tool_argv = [tool, "-o", out, "dst.idx", "dst.mul", os.path.join(new, "idx.wfg"),
                 os.path.join(new, "mul.wfg")]
    cmp_argv = ["cmp", "dst.mul", "dst.mul.copy"]
    inputs = [os.path.join(data, f) for f in ("dst.idx", "dst.mul", "dst.mul.copy")] + [
        os.path.join(new, f) for f in ("idx.wfg", "mul.wfg")]

    # The inputs come into the cache as they are read, then one run warms it.
    merge_bench.drop_from_cache(inputs)
    merge_bench.timed(tool_argv, data)
    merge_bench.timed(cmp_argv, data)
    tool_times, cmp_times, ratios = [], [], []
    for r in range(rounds):
        pair = {}
        for which in (("tool", "cmp") if r % 2 == 0 else ("cmp", "tool")):
            merge_bench.remove(outputs)
            os.sync()
            pair[which] = merge_bench.timed(tool_argv if which == "tool" else cmp_argv, data)
        tool_times.append(pair["tool"])
        cmp_times.append(pair["cmp"])
        ratios.append(pair["tool"] / pair["cmp"])
    merge_bench.remove(outputs)
    anon, rss = merge_bench.peak_memory(tool_argv, data)
    merge_bench.remove(outputs)
    size = os.path.getsize(os.path.join(data, "dst.mul"))
    print("%-44s %9s %9s %9s %7s %10s %10s" % ("idxdiff, old pair against its merge", "MiB",
                                              "idxdiff s", "cmp s", "ratio", "anon MiB",
                                              "RSS MiB"))
    print("%-44s %9.1f %9.4f %9.4f %7.3f %10.1f %10.1f" % (
        merge_bench.DATA_SETS[name][2][:44], size / (1 << 20), statistics.median(tool_times),
        statistics.median(cmp_times), statistics.median(ratios), anon / 1024.0, rss / 1024.0),
        flush=True)

    single_size = (1 << 16) if args.tiny else (1 << 28)
    d = single_record_pair(build, data_dir, single_size)
    single_argv = [tool, "dst.idx", "dst.mul", "new.idx", "new.mul"]
    anon, rss = merge_bench.peak_memory(single_argv, d)
    merge_bench.remove([os.path.join(d, f) for f in ("patch.idx", "patch.mul", "patch.cfg")])
    print("one record of %d MiB, its last byte changed: anon %.1f MiB, RSS %.1f MiB" % (
        single_size >> 20, anon / 1024.0, rss / 1024.0))


if __name__ == "__main__":
    main()
