#!/usr/bin/python3
"""Writes a black RGB PNG of the given size, compressed as it goes: a file of
a few hundred kilobytes can declare an image of hundreds of megabytes.

    make_png.py PATH WIDTH HEIGHT
"""
import struct
import sys
import zlib


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def main():
    path, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    deflate = zlib.compressobj(6)
    row = b"\x00" * (1 + 3 * width)  # filter byte, then the pixels
    data = b"".join(deflate.compress(row) for _ in range(height)) + deflate.flush()
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        out.write(chunk(b"IDAT", data))
        out.write(chunk(b"IEND", b""))


if __name__ == "__main__":
    main()
