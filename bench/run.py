#!/usr/bin/env python3
"""Times idxmerge against cp of a file of the same size, and against two
floor designs of the merge.

For every data set, the merge, `cp` of the destination data file and the
floors run interleaved for several rounds (the order turns every round),
each writing fresh outputs. The floors (bench/floor_mapped.cpp,
bench/floor_copy.cpp) merge the set's destination pair, writing zeros in
place of each replaced record, as many bytes as the merge takes from the
source record (or --floor-bytes), and check nothing: one maps the data
file whole and writes with writev, the other copies runs with
copy_file_range.
Printed per data set: the median time of each, the median of the per-round
ratios of the tool to cp and to the faster floor of the round, and the peak
memory of the tool: its anonymous (heap and stack) memory and its whole
resident set, which also counts mapped input pages of the page cache.

  python3 bench/run.py [--build build] [--data DIR] [--sets a,b,c,d] [--rounds N]
                       [--cold] [--tiny] [--check] [--patch] [--floor-bytes N]

Data sets are generated once into DIR (default build/bench-data) from a fixed
seed and reused. --cold drops the inputs from the page cache before every
run. --tiny runs one round on a tiny data set: a check that the benchmark
still works, nothing more. --check instead times idxcheck on each set's
destination pair (default: set a) against `cat` of its index. --patch
instead times the application of a patch of 256 records made by idxdiff,
whose base is checked, against the same merge from the patch's
configuration without its base lines (default: set a).
"""
import argparse
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

# name: (records, average bytes, description, generator options)
DATA_SETS = {
    "a": (65536, 4096, "65,536 records of 4 KiB average, skewed, shuffled", []),
    "s": (65536, 4096, "as (a), data in id order", ["--in-order"]),
    "b": (4096, 65536, "4,096 records of 64 KiB average", []),
    "c": (65536, 16384, "65,536 records of 16 KiB average", []),
    "d": (1, 1 << 30, "one record of 1 GiB", []),
    "tiny": (300, 512, "300 records of 512 bytes average", []),
}


def generate(build, data_dir, name):
    records, average, _, options = DATA_SETS[name]
    target = os.path.join(data_dir, name)
    stamp = os.path.join(target, "made")
    wanted = " ".join(["%d %d" % (records, average)] + options) + "\n"
    if os.path.exists(stamp) and open(stamp).read() == wanted:
        return target
    shutil.rmtree(target, ignore_errors=True)
    os.makedirs(target)
    subprocess.run([os.path.join(build, "bench", "make_dataset")] + options +
                   [target, str(records), str(average)], check=True)
    with open(stamp, "w") as f:
        f.write(wanted)
    return target


def drop_from_cache(paths):
    for path in paths:
        if not os.path.exists(path):
            continue
        fd = os.open(path, os.O_RDONLY)
        try:
            os.fsync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def remove(paths):
    for path in paths:
        if os.path.exists(path):
            os.remove(path)


def timed(argv, cwd):
    start = time.perf_counter()
    # Standard error goes to a file, so that warnings of the generated
    # configurations do not fill the table; it is shown if the run fails.
    with tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=err)
        _, status, _ = os.wait4(proc.pid, 0)
        elapsed = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            err.seek(0)
            sys.stderr.write(err.read().decode(errors="replace"))
            sys.exit("bench: %s failed with status %d" % (" ".join(argv), proc.returncode))
    return elapsed


def peak_memory(argv, cwd, keys=("RssAnon", "VmHWM")):
    """Runs argv once, sampling /proc for the peaks of `keys` of its status
    (KiB): by default its anonymous and resident memory."""
    proc = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    peaks = dict((key, 0) for key in keys)

    def sample():
        path = "/proc/%d/status" % proc.pid
        while proc.poll() is None:
            try:
                with open(path) as f:
                    for line in f:
                        key = line.split(":")[0]
                        if key in peaks:
                            peaks[key] = max(peaks[key], int(line.split()[1]))
            except (OSError, ValueError):
                pass
            time.sleep(0.0005)

    sampler = threading.Thread(target=sample)
    sampler.start()
    proc.wait()
    sampler.join()
    return tuple(peaks[key] for key in keys)


def replaced_ids(data, fixed_bytes=None):
    """The destination ids that the set's merge.cfg maps, one a line in
    ids.txt for the floors, each with the bytes the merge puts there: the
    length of the source record it takes (the first mapping of an id
    counts), or fixed_bytes for every id where that is given."""
    with open(os.path.join(data, "src.idx"), "rb") as f:
        source = f.read()
    destination_records = os.path.getsize(os.path.join(data, "dst.idx")) // 12
    taken = {}
    with open(os.path.join(data, "merge.cfg")) as f:
        for line in f:
            left, sep, right = line.partition("=")
            if not sep or not right.strip().isdigit():
                continue
            first, _, last = left.strip().partition("-")
            count = int(last) - int(first) + 1 if last else 1
            for k in range(count):
                taken.setdefault(int(right) + k, int(first) + k)
    lines = []
    for dst in sorted(taken):
        src = taken[dst]
        if dst >= destination_records or (src + 1) * 12 > len(source):
            continue
        offset, length, _ = struct.unpack_from("<III", source, src * 12)
        if fixed_bytes is not None:
            length = fixed_bytes
        elif offset == 0xFFFFFFFF:
            length = 0
        lines.append("%d %d\n" % (dst, length))
    path = os.path.join(data, "ids.txt")
    with open(path, "w") as f:
        f.write("".join(lines))
    return path


def check_floor_sizes(argvs, data, floor_bytes):
    """Runs each floor once and checks that it writes as many data bytes as
    the merge did, unless the floors were given fixed replacements."""
    merged = os.path.getsize(os.path.join(data, "mul.wfg"))
    for floor in ("mapped", "copy"):
        if floor not in argvs:
            continue
        timed(argvs[floor], data)
        written = os.path.getsize(os.path.join(data, "floor.mul"))
        if floor_bytes is None and written != merged:
            sys.exit("bench: the %s floor wrote %d data bytes, the merge %d" % (
                floor, written, merged))


def bench_set(build, tool, data, name, rounds, cold, tool_options, floor_bytes):
    inputs = [os.path.join(data, f) for f in ("dst.idx", "dst.mul", "src.idx", "src.mul")]
    outputs = [os.path.join(data, f) for f in ("idx.wfg", "mul.wfg", "cp.out", "floor.idx",
                                               "floor.mul")]
    argvs = {"tool": [tool] + tool_options + ["merge.cfg"], "cp": ["cp", "dst.mul", "cp.out"]}
    ids = replaced_ids(data, floor_bytes)
    for floor in ("mapped", "copy"):
        program = os.path.join(build, "bench", "floor_" + floor)
        if os.path.exists(program):
            argvs[floor] = [program, "dst.idx", "dst.mul", ids, "floor.idx", "floor.mul"]
    names = list(argvs)
    times = {which: [] for which in names}
    ratios, floor_ratios = [], []
    # The inputs come into the cache as a merge reads them from disk, not as
    # the generator's small writes left them: how a file came into the cache
    # decides the size of its cached pages, and with it the cost of mapping
    # the file. One run then warms the cache and checks that the tool runs.
    drop_from_cache(inputs)
    timed(argvs["tool"], data)
    if not tool_options:  # an option may put the outputs elsewhere
        check_floor_sizes(argvs, data, floor_bytes)
    for r in range(rounds):
        pair = {}
        for which in names[r % len(names):] + names[:r % len(names)]:
            remove(outputs)
            # Start every run with no dirty pages of earlier runs, whose
            # writeback would otherwise land on whichever run comes next.
            os.sync()
            if cold:
                drop_from_cache(inputs)
            pair[which] = timed(argvs[which], data)
            times[which].append(pair[which])
        ratios.append(pair["tool"] / pair["cp"])
        floors = [pair[f] for f in ("mapped", "copy") if f in pair]
        if floors:
            floor_ratios.append(pair["tool"] / min(floors))
    remove(outputs)
    anon, rss = peak_memory(argvs["tool"], data)
    remove(outputs)
    size = os.path.getsize(os.path.join(data, "dst.mul"))
    median = lambda values: statistics.median(values) if values else float("nan")
    return {
        "name": name,
        "mib": size / (1 << 20),
        "tool": median(times["tool"]),
        "cp": median(times["cp"]),
        "mapped": median(times.get("mapped", [])),
        "copy": median(times.get("copy", [])),
        "ratio": median(ratios),
        "floor_ratio": median(floor_ratios),
        "anon": anon / 1024.0,
        "rss": rss / 1024.0,
    }


def corrupt_length_memory(tool, data_dir):
    """Peak anonymous memory (KiB) of a run whose one record claims `length`
    bytes of a 16-byte data file, for a small length and for 1 GiB."""
    peaks = {}
    for length in (8, 1 << 30):
        d = os.path.join(data_dir, "corrupt-%d" % length)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "dst.idx"), "wb") as f:
            f.write(struct.pack("<III", 0, length, 0))
        for name in ("dst.mul", "src.mul"):
            with open(os.path.join(d, name), "wb") as f:
                f.write(b"x" * 16)
        with open(os.path.join(d, "src.idx"), "wb") as f:
            f.write(struct.pack("<III", 0, 1, 0))
        with open(os.path.join(d, "merge.cfg"), "w") as f:
            f.write("SRCIDX=src.idx\nSRCMUL=src.mul\nDSTIDX=dst.idx\nDSTMUL=dst.mul\n0 = 5\n")
        peaks[length] = peak_memory([tool, "merge.cfg"], d)[0]
    return peaks


def bench_check(build, data, rounds):
    """Times idxcheck on a set's destination pair against cat of its index,
    interleaved like the merge and cp; the exit status 1 of a pair with
    faults is fine here, so the runs are timed without timed()."""
    check_argv = [os.path.join(build, "tool", "idxcheck"), "dst.idx", "dst.mul"]
    cat_argv = ["cat", "dst.idx"]

    def once(argv):
        start = time.perf_counter()
        status = subprocess.run(argv, cwd=data, stdout=subprocess.DEVNULL).returncode
        if status not in (0, 1) or (argv is cat_argv and status != 0):
            sys.exit("bench: %s failed with status %d" % (" ".join(argv), status))
        return time.perf_counter() - start

    once(check_argv)
    check_times, cat_times = [], []
    for r in range(rounds):
        for which in ((check_argv, cat_argv) if r % 2 == 0 else (cat_argv, check_argv)):
            (check_times if which is check_argv else cat_times).append(once(which))
    anon, rss = peak_memory(check_argv, data)
    return statistics.median(check_times), statistics.median(cat_times), anon / 1024.0, rss / 1024.0


def without_base_lines(text):
    return "".join(line for line in text.splitlines(True)
                   if not line.startswith(("// idxmerge patch", "// base ")))


def bench_patch(build, data, rounds):
    """Makes a patch of 256 records of the set with idxdiff (the new pair
    being the merge of the destination with 256 source records), then times
    its application with the base checked against the same merge from the
    configuration without base lines, interleaved."""
    tool = os.path.join(build, "tool", "idxmerge")
    patch_dir = os.path.join(data, "patch256")
    out_dir = os.path.join(patch_dir, "out")
    os.makedirs(out_dir, exist_ok=True)
    count = min(256, os.path.getsize(os.path.join(data, "src.idx")) // 12,
                os.path.getsize(os.path.join(data, "dst.idx")) // 12)
    with open(os.path.join(patch_dir, "new.cfg"), "w") as f:
        f.write("SRCIDX=../src.idx\nSRCMUL=../src.mul\nDSTIDX=../dst.idx\nDSTMUL=../dst.mul\n"
                "0-%d = 0\n" % (count - 1))
    timed([tool, "-o", ".", "new.cfg"], patch_dir)
    for ext in ("idx", "mul"):
        os.replace(os.path.join(patch_dir, ext + ".wfg"), os.path.join(patch_dir, "new." + ext))
    # Made, and applied, in the directory of the old pair, which its patch.cfg
    # names by its names alone.
    timed([os.path.join(build, "tool", "idxdiff"), "-o", "patch256", "dst.idx", "dst.mul",
           "patch256/new.idx", "patch256/new.mul"], data)
    with open(os.path.join(patch_dir, "patch.cfg")) as f:
        plain = without_base_lines(f.read())
    with open(os.path.join(patch_dir, "plain.cfg"), "w") as f:
        f.write(plain)
    argvs = {"checked": [tool, "-o", "patch256/out", "patch256/patch.cfg"],
             "plain": [tool, "-o", "patch256/out", "patch256/plain.cfg"]}
    outputs = [os.path.join(out_dir, name) for name in ("idx.wfg", "mul.wfg")]
    timed(argvs["checked"], data)
    times = {which: [] for which in argvs}
    for r in range(rounds):
        for which in (("checked", "plain") if r % 2 == 0 else ("plain", "checked")):
            remove(outputs)
            os.sync()
            times[which].append(timed(argvs[which], data))
    remove(outputs)
    return count, statistics.median(times["checked"]), statistics.median(times["plain"])


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description="idxmerge against cp")
    parser.add_argument("--build", default=os.path.join(here, "..", "build"))
    parser.add_argument("--data", default=None)
    parser.add_argument("--sets", default=None, help="default a,s,b,c,d; with --check, a")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--cold", action="store_true")
    parser.add_argument("--tiny", action="store_true")
    parser.add_argument("--tool-option", action="append", default=[],
                        help="an option for every timed merge, e.g. --tool-option=--sync")
    parser.add_argument("--floor-bytes", type=int, default=None,
                        help="bytes the floors write at each replaced id; default: as many as "
                        "the merge takes from the source record")
    parser.add_argument("--check", action="store_true",
                        help="time idxcheck on each set's pair against cat of its index")
    parser.add_argument("--patch", action="store_true",
                        help="time a patch of 256 records applied with its base checked "
                        "against the same merge without the base")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    data_dir = os.path.abspath(args.data or os.path.join(build, "bench-data"))
    tool = os.path.join(build, "tool", "idxmerge")
    single = args.check or args.patch
    sets = ["tiny"] if args.tiny else (args.sets or ("a" if single else "a,s,b,c,d")).split(",")
    rounds = 1 if args.tiny else args.rounds

    if args.patch:
        print("%-5s %8s %9s %10s %9s %7s" % ("set", "MiB", "records", "checked s", "plain s",
                                             "ratio"))
        for name in sets:
            data = generate(build, data_dir, name)
            count, checked_s, plain_s = bench_patch(build, data, rounds)
            print("%-5s %8.1f %9d %10.4f %9.4f %7.3f" % (
                name, os.path.getsize(os.path.join(data, "dst.mul")) / (1 << 20), count,
                checked_s, plain_s, checked_s / plain_s), flush=True)
        return

    if args.check:
        print("%-5s %10s %12s %12s %7s %10s %10s" % (
            "set", "index KiB", "idxcheck s", "cat idx s", "ratio", "anon MiB", "RSS MiB"))
        for name in sets:
            data = generate(build, data_dir, name)
            check_s, cat_s, anon, rss = bench_check(build, data, rounds)
            print("%-5s %10.0f %12.4f %12.4f %7.2f %10.1f %10.1f" % (
                name, os.path.getsize(os.path.join(data, "dst.idx")) / 1024.0, check_s, cat_s,
                check_s / cat_s, anon, rss), flush=True)
        return

    print("%-5s %-52s %7s %8s %8s %8s %8s %7s %7s %9s %8s" % (
        "set", "data", "MiB", "tool s", "cp s", "mapped s", "kcopy s", "/cp", "/floor",
        "anon MiB", "RSS MiB"))
    results = {}
    for name in sets:
        data = generate(build, data_dir, name)
        res = bench_set(build, tool, data, name, rounds, args.cold, args.tool_option,
                        args.floor_bytes)
        results[name] = res
        print("%-5s %-52s %7.1f %8.4f %8.4f %8.4f %8.4f %7.3f %7.3f %9.1f %8.1f" % (
            name + ("*" if args.cold else ""), DATA_SETS[name][2], res["mib"], res["tool"],
            res["cp"], res["mapped"], res["copy"], res["ratio"], res["floor_ratio"], res["anon"],
            res["rss"]), flush=True)
    if "a" in results and "b" in results:
        print("time of (a) over (b), same bytes, 16 times the records: %.3f" % (
            results["a"]["tool"] / results["b"]["tool"]))
    if args.cold:
        print("* cold page cache: inputs dropped from the cache before every run")
    peaks = corrupt_length_memory(tool, data_dir)
    print("anonymous memory of a run on a record claiming 8 bytes: %.1f MiB, 1 GiB: %.1f MiB" % (
        peaks[8] / 1024.0, peaks[1 << 30] / 1024.0))


if __name__ == "__main__":
    main()
