#!/usr/bin/env python3
"""Peak memory and time of idxmerge reading large configurations.

What the reader holds is bounded by the configuration's distinct mapping
(at most 65,536 ids) and its longest line, never by its number of lines.
What it costs grows with the text alone, not with the ids its lines map
again. A patch's base is read in the same pass, kept by its runs. These
configurations show it:

  ids      10,000,000 lines of "0 = 1": one mapping, every later line warned of
  lines2m  2,000,000 lines mapping ids 0 to 65535 over and over
  ranges   20,000 lines of "0-65535 = 0": each maps all ids again
  rejected 200 MB of id lines that do not convert
  patch    a 33 MB patch configuration through a pipe: a base line and an id
           line for each of 65,536 ids among 100-byte comments

Each is read by `idxmerge -n CONFIG` (the patch by `idxmerge -n /dev/stdin`)
with the four paths naming files that do not exist, so the run ends right
after the reading (status 1, which is expected here). Printed per configuration: its size, the time of the run
(median of --rounds) and the peak resident set (VmHWM) of the process.

  python3 bench/config.py [--build build] [--data DIR] [--rounds N] [--tiny]

Needs GNU time (/usr/bin/time) for the peak.

Configurations are generated once into DIR (default build/bench-data/config)
and reused. --tiny uses a thousandth of each: a check that the benchmark
still runs, nothing more.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

PATHS = "SRCIDX=none.idx\nSRCMUL=none.mul\nDSTIDX=none.idx\nDSTMUL=none.mul\n"


# Each yields the configuration's id lines in pieces, so that this script
# stays small: the peak of the process it starts must be the tool's own.
def lines_of_ids(count):
    for _ in range(count // 100000):
        yield "0 = 1\n" * 100000
    yield "0 = 1\n" * (count % 100000)


def lines_over_all_ids(count):
    for start in range(0, count, 65536):
        yield "".join("%d = %d\n" % (i, i) for i in range(min(65536, count - start)))


def lines_of_ranges(count):
    yield "0-65535 = 0\n" * count


def patch_lines(ids):
    digest = "0" * 32
    comment = "// " + "c" * 96 + "\n"
    yield "// idxmerge patch 1 from idxdiff 1.0.0: 8:none.idx 8:none.mul\n"
    yield "// base records %d\n" % ids
    for first in range(0, ids, 4096):
        yield "".join("// base ids %d old %s new %s\n%d = %d\n%s" % (i, digest, digest, i, i,
                                                                    comment * 4)
                      for i in range(first, min(ids, first + 4096)))


def rejected_lines(size):
    line = "source id not a number = 1\n"
    count = size // len(line)
    for _ in range(count // 100000):
        yield line * 100000
    yield line * (count % 100000)


def configurations(scale):
    return [
        ("ids", lambda: lines_of_ids(10000000 // scale)),
        ("lines2m", lambda: lines_over_all_ids(2000000 // scale)),
        ("ranges", lambda: lines_of_ranges(20000 // scale)),
        ("rejected", lambda: rejected_lines(200000000 // scale)),
        ("patch", lambda: patch_lines(65536 // scale)),
    ]


# Read through a pipe, /dev/stdin: a configuration that cannot be read twice.
THROUGH_A_PIPE = {"patch"}


def generate(data_dir, name, make, scale):
    path = os.path.join(data_dir, "%s-%d.cfg" % (name, scale))
    if not os.path.exists(path):
        os.makedirs(data_dir, exist_ok=True)
        with open(path + ".part", "w") as f:
            f.write(PATHS)
            for piece in make():
                f.write(piece)
        os.rename(path + ".part", path)
    return path


def run_once(argv, cwd, piped=None):
    """Seconds and peak resident set in KiB of one run; `piped`, a file that
    `cat` hands to the tool's standard input.

    GNU time starts the tool from a process of its own, whose small memory
    is all that the tool's peak can inherit (a peak counts the memory of the
    process before it ran the tool)."""
    with tempfile.NamedTemporaryFile("r") as measured:
        start = time.perf_counter()
        cat = subprocess.Popen(["cat", piped], stdout=subprocess.PIPE) if piped else None
        proc = subprocess.run(["/usr/bin/time", "-q", "-f", "%x %M", "-o", measured.name] + argv,
                              cwd=cwd, stdin=cat.stdout if cat else subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if cat:
            cat.stdout.close()
            cat.wait()
        elapsed = time.perf_counter() - start
        err = proc.stderr
        code, peak = (int(field) for field in measured.read().split()[-2:])
    ended_at_inputs = b"cannot open" in err or b"nothing to merge" in err
    if code != 1 or not ended_at_inputs:
        sys.stderr.write(err.decode(errors="replace")[-2000:])
        sys.exit("bench: %s ended with status %d, not as a read that ends at the inputs"
                 % (" ".join(argv), code))
    return elapsed, peak


def main():
    parser = argparse.ArgumentParser(description="idxmerge reading large configurations")
    parser.add_argument("--build", default="build")
    parser.add_argument("--data")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--tiny", action="store_true")
    args = parser.parse_args()
    exe = os.path.abspath(os.path.join(args.build, "tool", "idxmerge"))
    data_dir = os.path.abspath(args.data or os.path.join(args.build, "bench-data", "config"))
    scale = 1000 if args.tiny else 1
    rounds = 1 if args.tiny else args.rounds
    print("%-9s %12s %10s %12s" % ("config", "size (MB)", "time (s)", "peak (MiB)"))
    for name, make in configurations(scale):
        path = generate(data_dir, name, make, scale)
        piped = name in THROUGH_A_PIPE
        argv = [exe, "-n", "/dev/stdin" if piped else path]
        runs = [run_once(argv, data_dir, path if piped else None) for _ in range(rounds)]
        seconds = statistics.median(r[0] for r in runs)
        peak = max(r[1] for r in runs) / 1024.0
        print("%-9s %12.1f %10.2f %12.1f" % (name, os.path.getsize(path) / 1e6, seconds, peak))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
