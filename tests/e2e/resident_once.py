#!/usr/bin/env python3
"""Prints the memory that a group of processes holds: each resident page
counted once, however many of the processes (and of other programs) map it.
Unlike PSS and USS it does not change with what else runs. Reading page
frame numbers needs CAP_SYS_ADMIN; without it nothing is printed.

    resident_once.py PID...
"""
import re, struct, sys
frames, anon = set(), set()
for pid in sys.argv[1:]:
    try:
        smaps = open(f"/proc/{pid}/smaps").read().splitlines()
        pagemap = open(f"/proc/{pid}/pagemap", "rb")
    except OSError:
        continue
    ranges, cur = [], None
    for line in smaps:
        m = re.match(r"^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ (\d+)\s*(.*)$", line)
        if m:
            cur = [int(m[1], 16), int(m[2], 16), m[4], int(m[3])]
        elif line.startswith("Rss:") and cur and int(line.split()[1]) > 0:
            ranges.append(cur)
    for start, end, _name, inode in ranges:
        pagemap.seek(start // 4096 * 8)
        data = pagemap.read((end - start) // 4096 * 8)
        for (entry,) in struct.iter_unpack("<Q", data):
            if entry >> 63 & 1:
                pfn = entry & ((1 << 55) - 1)
                if pfn:
                    frames.add(pfn)
                    if inode == 0:
                        anon.add(pfn)
if frames:
    print(f"{len(frames) * 4} kB resident once ({len(anon) * 4} kB without a file)")
