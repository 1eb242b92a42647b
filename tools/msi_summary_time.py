#!/usr/bin/env python3
"""Sets the creation and last-saved times of a Windows Installer package's summary
information to a given time, in place, so that a rebuild gives the same bytes (wixl
writes the current time there, and nothing of msitools sets it).

The package is a compound file: the times are two FILETIME properties (12 and 13) of
the "\\x05SummaryInformation" stream, overwritten where they lie without moving
anything else.

usage: msi_summary_time.py PACKAGE.msi SECONDS_SINCE_1970
"""
import struct
import sys

SUMMARY = "\x05SummaryInformation"
PID_CREATE_DTM, PID_LASTSAVE_DTM = 12, 13
VT_FILETIME = 64
END_OF_CHAIN = 0xFFFFFFFE


class Malformed(Exception):
    pass


def u32(data, at):
    if at < 0 or at + 4 > len(data):
        raise Malformed(f"the file ends before offset {at:#x}")
    return struct.unpack_from("<I", data, at)[0]


class CompoundFile:
    def __init__(self, data):
        if data[:8] != b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1":
            raise Malformed("not a compound file")
        self.data = data
        self.sector = 1 << struct.unpack_from("<H", data, 0x1E)[0]
        self.mini = 1 << struct.unpack_from("<H", data, 0x20)[0]
        self.cutoff = u32(data, 0x38)
        fat_sectors = [u32(data, 0x4C + 4 * i) for i in range(109)]
        next_difat, difat_count = u32(data, 0x44), u32(data, 0x48)
        per = self.sector // 4 - 1
        for _ in range(difat_count):
            base = self.offset(next_difat)
            fat_sectors += [u32(data, base + 4 * i) for i in range(per)]
            next_difat = u32(data, base + 4 * per)
        count = u32(data, 0x2C)
        self.fat = []
        for s in fat_sectors[:count]:
            base = self.offset(s)
            self.fat += [u32(data, base + 4 * i) for i in range(self.sector // 4)]
        self.minifat = [u32(data, o + 4 * i) for o in self.chain_offsets(u32(data, 0x3C))
                        for i in range(self.sector // 4)]
        self.entries = [self.data[o:o + self.sector] for o in self.chain_offsets(u32(data, 0x30))]
        self.entries = [e[i:i + 128] for e in self.entries for i in range(0, len(e), 128)]
        self.root_offsets = self.chain_offsets(struct.unpack_from("<I", self.entries[0], 0x74)[0])

    def offset(self, sector):
        return (sector + 1) * self.sector

    def chain(self, start, table):
        seen = set()
        while start != END_OF_CHAIN:
            if start in seen or start >= len(table):
                raise Malformed("a broken sector chain")
            seen.add(start)
            yield start
            start = table[start]

    def chain_offsets(self, start):
        return [self.offset(s) for s in self.chain(start, self.fat)]

    def stream_offsets(self, name):
        """The file offset of each byte of the named stream."""
        for entry in self.entries:
            length = struct.unpack_from("<H", entry, 0x40)[0]
            if entry[0x42] == 2 and entry[:max(length - 2, 0)].decode("utf-16-le") == name:
                start, size = struct.unpack_from("<II", entry, 0x74)
                if size < self.cutoff:
                    pieces = []
                    for m in self.chain(start, self.minifat):
                        at = m * self.mini
                        pieces += [self.root_offsets[at // self.sector] + at % self.sector + i for i in range(self.mini)]
                else:
                    pieces = [o + i for o in self.chain_offsets(start) for i in range(self.sector)]
                if len(pieces) < size:
                    raise Malformed(f"the stream {name!r} is shorter than its size")
                return pieces[:size]
        raise Malformed(f"no stream {name!r}")


def set_times(data, seconds):
    doc = CompoundFile(bytes(data))
    where = doc.stream_offsets(SUMMARY)
    stream = bytes(data[o] for o in where)
    section = u32(stream, 0x2C)
    count = u32(stream, section + 4)
    filetime = struct.pack("<Q", (seconds + 11644473600) * 10_000_000)
    found = set()
    for i in range(count):
        pid, at = struct.unpack_from("<II", stream, section + 8 + 8 * i)
        if pid in (PID_CREATE_DTM, PID_LASTSAVE_DTM):
            if u32(stream, section + at) != VT_FILETIME or section + at + 12 > len(stream):
                raise Malformed(f"property {pid} is not a time")
            for k, b in enumerate(filetime):
                data[where[section + at + 4 + k]] = b
            found.add(pid)
    return found


def main():
    if len(sys.argv) != 3 or not sys.argv[2].isdigit():
        sys.exit("usage: msi_summary_time.py PACKAGE.msi SECONDS_SINCE_1970")
    with open(sys.argv[1], "rb") as f:
        data = bytearray(f.read())
    try:
        found = set_times(data, int(sys.argv[2]))
    except (Malformed, struct.error, UnicodeDecodeError) as e:
        sys.exit(f"msi_summary_time: {sys.argv[1]}: {e}")
    if not found:
        sys.exit(f"msi_summary_time: {sys.argv[1]}: the summary holds no times")
    with open(sys.argv[1], "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
