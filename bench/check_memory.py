#!/usr/bin/env python3
"""Measures idxcheck's peak memory on indexes that are large in the ways
that must not cost memory, and in the one way that may.

  faults  every record's data lies beyond the end of the data file: each
          fault line is printed as it is found, nothing is kept per fault;
  sound   every record has data: 8 bytes are kept per record (its range);
  sparse  a sparse index of empty records, far larger than the memory:
          nothing is kept per record, nothing is reserved by its size.

Printed per index: its records, the peak anonymous memory (heap and
stack), the peak address space, and the anonymous bytes per record beyond
those of an empty index. Not a test: it asserts nothing, it measures.

  python3 bench/check_memory.py [--build build] [--data DIR] [--records N]
                                [--sparse-gib G] [--tiny]

--tiny measures tiny indexes: a check that the benchmark still works.
"""
import argparse
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run as merge_bench  # noqa: E402  (the measuring of peaks)

DATA_SIZE = 1 << 20


def write_index(path, records, record):
    """`records` copies of the 12-byte `record`, written in pieces."""
    piece = record * 65536
    with open(path, "wb") as f:
        left = records
        while left > 0:
            n = min(left, 65536)
            f.write(piece[:n * 12])
            left -= n


def write_sound_index(path, records):
    """Records with data of 16 bytes each, spread over the data file."""
    with open(path, "wb") as f:
        for first in range(0, records, 65536):
            n = min(65536, records - first)
            f.write(b"".join(struct.pack("<III", (i * 4096) % (DATA_SIZE - 16), 16, 0)
                             for i in range(first, first + n)))


def measure(build, data, index):
    """Peak anonymous memory and address space of idxcheck on `index` (KiB)."""
    argv = [os.path.join(build, "tool", "idxcheck"), index, "check.mul"]
    return merge_bench.peak_memory(argv, data, keys=("RssAnon", "VmPeak"))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description="idxcheck's peak memory")
    parser.add_argument("--build", default=os.path.join(here, "..", "build"))
    parser.add_argument("--data", default=None)
    parser.add_argument("--records", type=int, default=10_000_000,
                        help="records of the faults and sound indexes (default 10,000,000: 120 MB)")
    parser.add_argument("--sparse-gib", type=float, default=40.0,
                        help="size of the sparse index in GiB (default 40)")
    parser.add_argument("--tiny", action="store_true")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    data = os.path.abspath(args.data or os.path.join(build, "bench-check-memory"))
    records = 1000 if args.tiny else args.records
    sparse_bytes = (12 * 100000) if args.tiny else int(args.sparse_gib * (1 << 30)) // 12 * 12
    os.makedirs(data, exist_ok=True)
    with open(os.path.join(data, "check.mul"), "wb") as f:
        f.truncate(DATA_SIZE)

    indexes = [("empty", 0), ("faults", records), ("sound", records),
               ("sparse", sparse_bytes // 12)]
    write_index(os.path.join(data, "empty.idx"), 0, b"")
    write_index(os.path.join(data, "faults.idx"), records, struct.pack("<III", DATA_SIZE, 1, 0))
    write_sound_index(os.path.join(data, "sound.idx"), records)
    with open(os.path.join(data, "sparse.idx"), "wb") as f:
        f.truncate(sparse_bytes)

    print("%-7s %14s %10s %14s %18s" % ("index", "records", "anon MiB", "address MiB",
                                         "anon bytes/record"))
    base = None
    for name, count in indexes:
        anon, space = measure(build, data, name + ".idx")
        if base is None:
            base = anon
        per_record = (anon - base) * 1024.0 / count if count else 0.0
        print("%-7s %14d %10.1f %14.1f %18.2f" % (name, count, anon / 1024.0, space / 1024.0,
                                                   per_record), flush=True)
    for name, _ in indexes:
        os.remove(os.path.join(data, name + ".idx"))


if __name__ == "__main__":
    main()
