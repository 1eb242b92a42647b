#!/usr/bin/env python3
"""Pads a Windows program or library to a multiple of 8 bytes and writes its PE
checksum, in place, so that signing it and then removing the signature
(osslsigncode remove-signature) gives back the same bytes: a signature goes at an
8-byte boundary (the signer pads to one), and its removal cuts the file back there and
writes the checksum anew. The checksum is the one the loader and the signer compute.

usage: pe_pad.py PROGRAM
"""
import struct
import sys


def checksum(data, field):
    total = 0
    padded = data + b"\0" * (len(data) % 2)
    for i in range(0, len(padded), 2):
        if field <= i < field + 4:
            continue
        total += struct.unpack_from("<H", padded, i)[0]
        total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: pe_pad.py PROGRAM")
    with open(sys.argv[1], "rb") as f:
        data = bytearray(f.read())
    if data[:2] != b"MZ" or len(data) < 0x40:
        sys.exit(f"pe_pad: {sys.argv[1]}: not an MZ executable")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        sys.exit(f"pe_pad: {sys.argv[1]}: no PE signature")
    # A signature already there would be cut off by padding: refuse rather than damage it.
    magic = struct.unpack_from("<H", data, pe + 24)[0]
    directories = pe + 24 + (112 if magic == 0x20B else 96)
    if struct.unpack_from("<II", data, directories + 4 * 8) != (0, 0):
        sys.exit(f"pe_pad: {sys.argv[1]}: already signed")
    data += b"\0" * (-len(data) % 8)
    field = pe + 24 + 64
    struct.pack_into("<I", data, field, checksum(bytes(data), field))
    with open(sys.argv[1], "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
