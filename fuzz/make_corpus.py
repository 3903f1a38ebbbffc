#!/usr/bin/env python3
"""Writes the named seed inputs of the fuzz targets into fuzz/corpus/<target>/.

The files there named by a hash are inputs found by fuzzing runs, minimized
with -merge=1, kept so that short runs start from their coverage.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    path = os.path.join(HERE, "corpus", target)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, name), "wb") as f:
        f.write(data)


def rec(offset, length, extra=0):
    return struct.pack("<III", offset, length, extra)


configs = {
    "paths": b"SRCIDX=s.idx\nSRCMUL=s.mul\nDSTIDX=d.idx\nDSTMUL=d.mul\n",
    "ids": b"5 = 7\n10-12 = 100\n0x10 = 0x20\n1-3 = 65535\n65534-65535 = 0\n",
    "rejected": b"12-10 = 100\na = 3\n5 = b\n-5 = 3\nx\na=b=c\n// 5 = 7\n",
    "crlf": b"srcidx = a.idx // c\r\n7-7 = 3\r\n6 = 7\r\n",
    "nul": b"5 = 7\x00junk\n\t\v\f 9\t=\f8 \n",
    "patch": b"// idxmerge patch 1 from idxdiff 1.0.0: 9:patch.idx 11:my patch:2\n"
             b"// base records 8\n"
             b"// base ids 1 old 5663fc0d175a7fbc8ce747153699b1bc new 1ebe8bad9a375f461292c11f72a668e2\n"
             b"// base ids 4-6 old adc626ba33015414946e25956a94b87c new 5bbcfefb6165cef8baeeaeb34bca58b1\n"
             b"SRCIDX=patch.idx\nSRCMUL=patch.mul\nDSTIDX=dst.idx\nDSTMUL=dst.mul\n\n0 = 1\n1-3 = 4\n",
}
configs["patch_indented"] = b"\xef\xbb\xbf \t" + configs["patch"].replace(b"\n//", b"\n  //")
configs["patch_line_above"] = b"SRCIDX=x\n" + configs["patch"]
# Format and base lines spelt otherwise, and standing below the id lines.
configs["patch_spelt"] = (configs["patch"].replace(b"// idxmerge patch", b"///IDXMERGE Patch")
                          .replace(b"// base records", b"//\xc2\xa0BASE\trecords")
                          .replace(b"// base ids 1 ", b"\xa0//  base ids 1 "))
configs["patch_below"] = b"0 = 1\n" + configs["patch"][configs["patch"].index(b"// base"):]
for name, data in configs.items():
    put("fuzz_config", name, data)

numbers = {
    "hex": b"\x030x1F", "inside": b"\x0310x5", "both": b"\x030x10 0X20", "sign": b"\x03-0x10",
    "big": b"\x0118446744073709551615", "octal": b"\x0017", "base16": b"\x02-0x10",
    "real": b"\x01 -1.5e3xyz", "tiny": b"\x011e-320", "huge": b"\x011e400", "bad": b"\x04101",
}
for name, data in numbers.items():
    put("fuzz_numbers", name, data)


def merge_input(pairs, srcidx, srcmul, dstidx, dstmul):
    out = b""
    for piece in (bytes(pairs), srcidx, srcmul, dstidx, dstmul):
        out += bytes([len(piece)]) + piece
    return out


dst = rec(0, 2, 10) + rec(2, 2, 11) + rec(0xFFFFFFFF, 0, 12) + rec(6, 2, 13)
src = rec(2, 2, 20) + rec(0, 2, 21)
put("fuzz_merge", "valid", merge_input([1, 1, 3, 0], src, b"S1S0", dst, b"d0d1xxd3"))
put("fuzz_merge", "beyond", merge_input([0, 5], src, b"S1S0", dst, b"d0d1xxd3"))
put("fuzz_merge", "partial", merge_input([2, 0], src, b"S1S0", dst + b"12345", b"d0d1xxd3"))
put("fuzz_merge", "empty", merge_input([], b"", b"", b"", b""))
put("fuzz_merge", "longlen", merge_input([0, 0], rec(0, 0xFFFFFFFF), b"x", rec(0xFFFFFFF0, 32), b"y"))


# Update records: "/tmp/fuzz-record-XXXXXX" stands for the target's own
# directory, which holds d.idx, d.mul, their temporaries d.idx.tmp-Ab12Cd
# and d.mul.tmp-Ef34Gh, and sub/x.mul. The records beside d.idx, d.mul and
# sub/x.mul are separated by RECORD_SEPARATOR.
D = b"/tmp/fuzz-record-XXXXXX"
RECORD_SEPARATOR = b"\n=====\n"


def counted(text):
    return str(len(text)).encode() + b":" + text


def record(version, lines):
    return b"idxmerge update record %d\n" % version + b"".join(l + b"\n" for l in lines) + b"end\n"


def renames(kind_lines):
    return [kind + b" " + counted(D + a) + b" " + counted(D + b) + rest
            for kind, a, b, rest in kind_lines]


v1 = record(1, renames([(b"F", b"/d.idx.tmp-Ab12Cd", b"/d.idx", b""),
                        (b"F", b"/d.mul.tmp-Ef34Gh", b"/d.mul", b"")]))
v2 = record(2, [b"N " + counted(D + b"/d.idx")] +
            renames([(b"F", b"/d.idx.tmp-Ab12Cd", b"/d.idx", b" 12 " + counted(b"2049:1234")),
                     (b"B", b"/d.mul.tmp-Ef34Gh", b"/d.mul", b" 8 " + counted(b"2049:1235"))]))
appended = record(2, [b"N " + counted(D + b"/d.idx"),
                      b"A " + counted(D + b"/d.mul") + b" 4 8 " + counted(b"")])
unchanged = record(2, [b"N " + counted(D + b"/d.idx"),
                       b"A " + counted(D + b"/d.mul") + b" 4 8 " + counted(b"2049:1235"),
                       b"S " + counted(D + b"/d.idx") + b" " + counted(b"2049:1234 24 1.5")])
pieces = record(2, [b"N " + counted(D + b"/d.idx"),
                    b"A " + counted(D + b"/d.mul") + b" 4 8 " + counted(b""),
                    b"D " + counted(D + b"/d.mul") + b" 3 " + counted(b"0123456789abcdef" * 2)])
over_two = record(2, [b"N " + counted(D + b"/d.idx"),
                      b"A " + counted(D + b"/sub/x.mul") + b" 2 4 " + counted(b"")])


def guard(beside, target):
    return record(2, [b"N " + counted(D + beside), b"G " + counted(D + target)])


records = {
    "v1": v1,
    "v2": v2,
    "appended": appended,
    "unchanged": unchanged,
    "pieces": pieces,
    "guarded": over_two + RECORD_SEPARATOR + RECORD_SEPARATOR +
               guard(b"/sub/x.mul", b"/d.idx.commit"),
    "self-guard": guard(b"/d.idx", b"/d.idx.commit"),
    "guard-ring": guard(b"/d.idx", b"/d.mul.commit") + RECORD_SEPARATOR +
                  guard(b"/d.mul", b"/d.idx.commit"),
    "damaged": v2[:len(v2) // 2],
    "moved": record(2, [b"N " + counted(b"/tmp/elsewhere/d.idx"),
                        b"A " + counted(b"/tmp/elsewhere/d.mul") + b" 4 8 " + counted(b"")]),
    "outside": record(1, [b"F " + counted(D + b"/d.idx.tmp-Ab12Cd") + b" " +
                          counted(b"/tmp/fuzz-record-out")]),
}
for name, data in records.items():
    put("fuzz_record", name, data)
