#!/usr/bin/python3
"""Walks a dBASE III .ndx index from its published layout alone and prints, in key order,
one line per entry: the record number and the key in hexadecimal. Checks the header and the
tree's shape on the way and exits non-zero on anything that disagrees with the layout.

Header block (512 bytes): root block (4), number of blocks (4), reserved (4), key length (2),
keys per block (2), key type (2), group length (2), reserved (2+1), unique flag (1), key
expression (NUL-terminated). Node: key count (2) + 2 bytes, then groups of child block (4),
record number (4), key (key length), padded to the group length. A branch node has one more
child than keys; the group after the last key holds only the rightmost child.
"""
import struct
import sys

BLOCK = 512


def fail(message):
    print("ndx: " + message, file=sys.stderr)
    sys.exit(1)


def main(path):
    data = open(path, "rb").read()
    if len(data) < BLOCK or len(data) % BLOCK:
        fail("file size %d is not a whole number of 512-byte blocks" % len(data))
    root, blocks, _, key_length, per_block, key_type, group = struct.unpack_from("<IIIHHHH", data, 0)
    expression = data[24:BLOCK].split(b"\0", 1)[0].decode("ascii")
    if blocks * BLOCK != len(data):
        fail("header says %d blocks, the file has %d" % (blocks, len(data) // BLOCK))
    if group != (key_length + 8 + 3) // 4 * 4:
        fail("group length %d for key length %d" % (group, key_length))
    if per_block != (BLOCK - 4) // group:
        fail("keys per block %d, expected %d" % (per_block, (BLOCK - 4) // group))
    if key_type != 0:
        fail("key type %d" % key_type)
    print("#expression\t" + expression)
    print("#keylength\t%d" % key_length)

    seen = set()

    def walk(number, depth):
        if number <= 0 or number >= blocks or number in seen or depth > 64:
            fail("bad block number %d" % number)
        seen.add(number)
        base = number * BLOCK
        (count,) = struct.unpack_from("<H", data, base)
        if count > per_block:
            fail("block %d holds %d keys, more than %d" % (number, count, per_block))
        groups = []
        for i in range(count + 1):
            at = base + 4 + i * group
            if i == count:
                # Only the rightmost child of a branch node; it may be all that fits.
                if at + 4 <= base + BLOCK:
                    groups.append((struct.unpack_from("<I", data, at)[0], 0, b""))
                break
            child, recno = struct.unpack_from("<II", data, at)
            key = data[at + 8: at + 8 + key_length]
            groups.append((child, recno, key))
        leaf = all(g[0] == 0 for g in groups[:count])
        if leaf:
            for child, recno, key in groups[:count]:
                yield recno, key
        else:
            if len(groups) < count + 1 or groups[count][0] == 0:
                fail("branch block %d lacks its rightmost child" % number)
            for i in range(count + 1):
                yield from walk(groups[i][0], depth + 1)

    previous = None
    for recno, key in walk(root, 0):
        if previous is not None and key < previous:
            fail("keys out of order at record %d" % recno)
        previous = key
        print("%d\t%s" % (recno, key.hex()))


if __name__ == "__main__":
    main(sys.argv[1])
