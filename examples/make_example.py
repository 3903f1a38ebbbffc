#!/usr/bin/env python3
"""Writes the small example pairs that example.cfg merges.

dst.idx/dst.mul: 8 records with the texts "dst record N", record 3 empty
(offset 0xFFFFFFFF) and record 6 empty (length 0). src.idx/src.mul: 4 records
"SOURCE N", stored in reverse order in the data file. new.idx/new.mul: what
example.cfg merges of them, the pair that idxdiff makes a patch towards.
"""
import struct

def write_pair(stem, texts, order, extras=None):
    extras = extras or [100 + i for i in range(len(texts))]
    data = bytearray()
    offsets = {}
    for i in order:
        if texts[i] is not None:
            offsets[i] = len(data)
            data += texts[i]
    with open(stem + ".idx", "wb") as idx:
        for i, text in enumerate(texts):
            if text is None:
                idx.write(struct.pack("<III", 0xFFFFFFFF, 0, extras[i]))
            elif text == b"":
                idx.write(struct.pack("<III", 0, 0, extras[i]))
            else:
                idx.write(struct.pack("<III", offsets[i], len(text), extras[i]))
    with open(stem + ".mul", "wb") as mul:
        mul.write(data)

dst = [b"dst record %d\n" % i for i in range(8)]
dst[3] = None
dst[6] = b""
write_pair("dst", dst, range(8))
src = [b"SOURCE %d\n" % i for i in range(4)]
write_pair("src", src, reversed(range(4)))

# example.cfg: destination 1 takes source 0, destinations 4-6 take 1-3.
taken = {1: 0, 4: 1, 5: 2, 6: 3}
new = [src[taken[i]] if i in taken else dst[i] for i in range(8)]
write_pair("new", new, range(8), [100 + taken.get(i, i) for i in range(8)])
