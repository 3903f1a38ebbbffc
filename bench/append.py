#!/usr/bin/env python3
"""Times a patch of 256 records applied in place to a large pair, side by
side in one run:

  append       idxmerge --append patch.cfg
  append+undo  idxmerge --append --undo undo patch.cfg (undo/ emptied between
               rounds, outside the time)
  inplace      idxmerge --in-place patch.cfg (the whole pair written anew)
  cp           cp of the destination data file
  repack       idxmerge --repack -o out dst.idx dst.mul
  floor        bench/floor_append: the patch's data copied to the end of the
               data file with copy_file_range, the new index written to a
               temporary and renamed; no configuration, checks or record

The runs take turns for several rounds (the order turns every round); after
each one the pair is put back as it was (the data file cut back to its
length, the index copied back), outside the time. Printed per data set: the
median time of each, the medians of the per-round ratios of the append to
the floor and to cp and of the append with its undo to the append alone,
and the append's peak anonymous memory (heap and stack).

  python3 bench/append.py [--build build] [--data DIR] [--sets a,c] [--rounds N]
                          [--runs append,append+undo,...] [--cold] [--tiny]

--runs times only the runs named (append is always among them: the ratios
are taken to it).

The sets are bench/run.py's: (a) 65,536 records of 4 KiB average (256 MiB),
(c) 65,536 records of 16 KiB average (1 GiB). --cold drops the pair from the
page cache before every run. --tiny runs one round on a tiny set: a check
that the benchmark still works, nothing more.
"""
import argparse
import os
import shutil
import statistics
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as bench  # noqa: E402  (the data sets and the timing)

PATCH_RECORDS = 256
# The undo of append+undo, removed after every run: an undo is never
# written over an earlier one.
UNDO_FILES = ("undo/patch.cfg", "undo/patch.idx", "undo/patch.mul")


def write_patch(work, destination_records):
    """patch.cfg maps source records 0-255 onto ids spread evenly over the
    destination; patch.txt gives the floor the same records."""
    with open(os.path.join(work, "src.idx"), "rb") as f:
        source = f.read()
    count = min(PATCH_RECORDS, len(source) // 12, destination_records)
    step = max(1, destination_records // max(count, 1))
    config = ["SRCIDX=src.idx\nSRCMUL=src.mul\nDSTIDX=dst.idx\nDSTMUL=dst.mul\n"]
    floor = []
    for i in range(count):
        destination = min(i * step + step // 2, destination_records - 1)
        offset, length, _ = struct.unpack_from("<III", source, i * 12)
        config.append("%d = %d\n" % (i, destination))
        if offset != 0xFFFFFFFF and length > 0:
            floor.append("%d %d %d\n" % (destination, offset, length))
    with open(os.path.join(work, "patch.cfg"), "w") as f:
        f.write("".join(config))
    with open(os.path.join(work, "patch.txt"), "w") as f:
        f.write("".join(floor))


def make_work(data, name):
    """A working directory `name` beside the set, with out/ and undo/: its
    inputs linked in, the index and the data file copied (the runs replace
    the index; the append grows the data file, which must have no other
    name, and --in-place puts a new file in its place). Returns it and the
    copied data file's inode."""
    work = os.path.join(data, name)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, "out"))
    os.makedirs(os.path.join(work, "undo"))
    for name in ("src.idx", "src.mul"):
        os.link(os.path.join(data, name), os.path.join(work, name))
    for name in ("dst.idx", "dst.mul"):
        shutil.copyfile(os.path.join(data, name), os.path.join(work, name))
    return work, os.stat(os.path.join(work, "dst.mul")).st_ino


def prepare(data):
    work, mul_inode = make_work(data, "append-work")
    write_patch(work, os.path.getsize(os.path.join(data, "dst.idx")) // 12)
    return work, mul_inode


def restore(data, work, data_size, mul_inode):
    """The pair as the set holds it, whatever the last run did to it: an
    append only added bytes to the copy, which are cut off; a new file in
    its place is copied over again. Returns the copy's inode."""
    mul = os.path.join(work, "dst.mul")
    if os.stat(mul).st_ino == mul_inode:
        os.truncate(mul, data_size)
    else:
        os.remove(mul)
        shutil.copyfile(os.path.join(data, "dst.mul"), mul)
        mul_inode = os.stat(mul).st_ino
    shutil.copyfile(os.path.join(data, "dst.idx"), os.path.join(work, "dst.idx"))
    for name in ("cp.out", "out/idx.wfg", "out/mul.wfg") + UNDO_FILES:
        path = os.path.join(work, name)
        if os.path.exists(path):
            os.remove(path)
    return mul_inode


def interleaved_rounds(argvs, work, rounds, put_back, before_each=lambda: None):
    """Runs each of `argvs` once, which warms the cache and checks that it
    runs, then `rounds` rounds of all of them in turn (the order turns every
    round), with put_back() after every run and before_each() before it,
    outside the time. Returns each one's times and each round's times."""
    names = list(argvs)
    times = {which: [] for which in names}
    rounds_times = []
    for which in names:
        bench.timed(argvs[which], work)
        put_back()
    for r in range(rounds):
        pair = {}
        for which in names[r % len(names):] + names[:r % len(names)]:
            os.sync()
            before_each()
            pair[which] = bench.timed(argvs[which], work)
            times[which].append(pair[which])
            put_back()
        rounds_times.append(pair)
    return times, rounds_times


def ratio_medians(rounds_times):
    """The medians of the per-round ratios: the append to the floor and to
    cp, and the append with its undo to the append alone."""
    ratios = {"floor_ratio": [], "cp_ratio": [], "undo_ratio": []}
    for pair in rounds_times:
        for key, other in (("floor_ratio", "floor"), ("cp_ratio", "cp")):
            if other in pair:
                ratios[key].append(pair["append"] / pair[other])
        if "append+undo" in pair:
            ratios["undo_ratio"].append(pair["append+undo"] / pair["append"])
    return dict((key, statistics.median(values) if values else float("nan"))
                for key, values in ratios.items())


def bench_set(build, data, name, rounds, cold, runs):
    tool = os.path.join(build, "tool", "idxmerge")
    # A run that was stopped may have left its appended bytes in the set.
    size_file = os.path.join(data, "dst.mul.size")
    if os.path.exists(size_file):
        data_size = int(open(size_file).read())
        os.truncate(os.path.join(data, "dst.mul"), data_size)
    else:
        data_size = os.path.getsize(os.path.join(data, "dst.mul"))
        with open(size_file, "w") as f:
            f.write("%d\n" % data_size)
    work, mul_inode = prepare(data)
    argvs = {
        "append": [tool, "--append", "patch.cfg"],
        "append+undo": [tool, "--append", "--undo", "undo", "patch.cfg"],
        "inplace": [tool, "--in-place", "patch.cfg"],
        "cp": ["cp", "dst.mul", "cp.out"],
        "repack": [tool, "--repack", "-o", "out", "dst.idx", "dst.mul"],
    }
    floor = os.path.join(build, "bench", "floor_append")
    if os.path.exists(floor):
        argvs["floor"] = [floor, "dst.idx", "dst.mul", "patch.txt", "src.mul"]
    if runs:
        argvs = dict((which, argv) for which, argv in argvs.items()
                     if which in runs or which == "append")
    inputs = [os.path.join(work, f) for f in ("dst.idx", "dst.mul", "src.idx", "src.mul")]
    names = list(argvs)
    state = {"inode": mul_inode}

    def put_back():
        state["inode"] = restore(data, work, data_size, state["inode"])

    times, rounds_times = interleaved_rounds(
        argvs, work, rounds, put_back, lambda: cold and bench.drop_from_cache(inputs))
    mul_inode = state["inode"]
    anon, _ = bench.peak_memory(argvs["append"], work)
    mul_inode = restore(data, work, data_size, mul_inode)
    shutil.rmtree(work, ignore_errors=True)
    median = lambda values: statistics.median(values) if values else float("nan")
    row = {which: median(times[which]) * 1000 for which in names}
    row.update(ratio_medians(rounds_times))
    row.update(name=name, mib=data_size / (1 << 20), anon=anon / 1024.0)
    return row


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description="idxmerge --append against its floor and cp")
    parser.add_argument("--build", default=os.path.join(here, "..", "build"))
    parser.add_argument("--data", default=None)
    parser.add_argument("--sets", default="a,c")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--runs", default="",
                        help="comma-separated runs to time (append is always timed)")
    parser.add_argument("--cold", action="store_true")
    parser.add_argument("--tiny", action="store_true")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    data_dir = os.path.abspath(args.data or os.path.join(build, "bench-data"))
    sets = ["tiny"] if args.tiny else args.sets.split(",")
    rounds = 1 if args.tiny else args.rounds
    runs = [which for which in args.runs.split(",") if which]
    print("%-5s %8s %9s %11s %9s %9s %9s %9s %8s %8s %7s %8s" % (
        "set", "MiB", "append", "append+undo", "inplace", "cp", "repack", "floor", "/floor",
        "/cp", "undo/", "heap MiB"))
    nan = float("nan")
    for name in sets:
        data = bench.generate(build, data_dir, name)
        row = bench_set(build, data, name, rounds, args.cold, runs)
        print("%-5s %8.0f %8.1fms %9.1fms %8.1fms %8.1fms %8.1fms %8.1fms %8.2f %7.2f%% %7.2f "
              "%8.1f" % (
                  row["name"], row["mib"], row["append"], row.get("append+undo", nan),
                  row.get("inplace", nan), row.get("cp", nan), row.get("repack", nan),
                  row.get("floor", nan), row["floor_ratio"], row["cp_ratio"] * 100,
                  row["undo_ratio"], row["anon"]))


if __name__ == "__main__":
    main()
