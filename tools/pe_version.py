#!/usr/bin/env python3
"""Reads the version resource and the application manifest of a Windows program
(a PE file), as JSON on standard output:

    {"fileVersion": "1.0.71.0", "productVersion": "1.0.71.0",
     "strings": {"CompanyName": "Vesk", ...}, "translations": ["040904b0"],
     "manifest": "<?xml ..."}

The packaging script takes the file versions for the installer's File table from
here, and the tests read both programs back with it.

usage: pe_version.py PROGRAM.exe
"""
import json
import struct
import sys

RT_VERSION = 16
RT_MANIFEST = 24


class Malformed(Exception):
    pass


def unpack(layout, data, at):
    if at < 0 or at + struct.calcsize(layout) > len(data):
        raise Malformed(f"the file ends before offset {at:#x}")
    return struct.unpack_from(layout, data, at)


def u16(data, at):
    return unpack("<H", data, at)[0]


def u32(data, at):
    return unpack("<I", data, at)[0]


def sections(data):
    """The PE's section table as (virtual address, virtual size, file offset, file size),
    and the resource directory's RVA."""
    if data[:2] != b"MZ":
        raise Malformed("not an MZ executable")
    pe = u32(data, 0x3C)
    if data[pe:pe + 4] != b"PE\0\0":
        raise Malformed("no PE signature")
    coff = pe + 4
    count = u16(data, coff + 2)
    optional_size = u16(data, coff + 16)
    optional = coff + 20
    magic = u16(data, optional)
    if magic == 0x20B:  # PE32+
        directories = optional + 112
    elif magic == 0x10B:  # PE32
        directories = optional + 96
    else:
        raise Malformed(f"unknown optional header magic {magic:#x}")
    resource_rva = u32(data, directories + 2 * 8)
    table = optional + optional_size
    out = []
    for i in range(count):
        at = table + 40 * i
        vsize, vaddr, rsize, raw = unpack("<IIII", data, at + 8)
        out.append((vaddr, max(vsize, rsize), raw, rsize))
    return out, resource_rva


def offset_of(table, rva):
    for vaddr, vsize, raw, rsize in table:
        if vaddr <= rva < vaddr + vsize and rva - vaddr < rsize:
            return raw + rva - vaddr
    raise Malformed(f"RVA {rva:#x} is in no section")


def first_resource(data, table, root, kind):
    """The bytes of the first resource of `kind` (first name, first language), or None."""
    def entries(directory):
        named, ids = u16(data, directory + 12), u16(data, directory + 14)
        for i in range(named + ids):
            at = directory + 16 + 8 * i
            yield u32(data, at), u32(data, at + 4)

    for name, target in entries(root):
        if name != kind:
            continue
        node = target
        for _ in range(2):  # name, then language
            if not node & 0x80000000:
                raise Malformed("resource tree too shallow")
            node = next(entries(root + (node & 0x7FFFFFFF)))[1]
        if node & 0x80000000:
            raise Malformed("resource tree too deep")
        rva, size = u32(data, root + node), u32(data, root + node + 4)
        start = offset_of(table, rva)
        return data[start:start + size]
    return None


def align4(n):
    return (n + 3) & ~3


def version_node(block, at):
    """One node of a VS_VERSIONINFO tree: (key, value bytes, value type, children, end)."""
    length, value_length, kind = unpack("<HHH", block, at)
    if length < 6 or at + length > len(block):
        raise Malformed("version node out of bounds")
    key_end = at + 6
    while block[key_end:key_end + 2] != b"\0\0":
        key_end += 2
        if key_end >= at + length:
            raise Malformed("version node key without an end")
    key = block[at + 6:key_end].decode("utf-16-le")
    value_at = align4(key_end + 2)
    value_bytes = value_length * 2 if kind == 1 else value_length
    value = block[value_at:value_at + value_bytes]
    children, child = [], align4(value_at + value_bytes)
    while child < at + length:
        node = version_node(block, child)
        children.append(node)
        child = align4(node[4])
    return key, value, kind, children, at + length


def text(value):
    return value.decode("utf-16-le").rstrip("\0")


def read(path):
    with open(path, "rb") as f:
        data = f.read()
    table, root_rva = sections(data)
    if root_rva == 0:
        raise Malformed("no resources")
    root = offset_of(table, root_rva)
    result = {}

    block = first_resource(data, table, root, RT_VERSION)
    if block is None:
        raise Malformed("no version resource")
    key, fixed, _, children, _ = version_node(block, 0)
    if key != "VS_VERSION_INFO" or len(fixed) < 52 or u32(fixed, 0) != 0xFEEF04BD:
        raise Malformed("not a VS_VERSION_INFO block")
    file_ms, file_ls, product_ms, product_ls = unpack("<IIII", fixed, 8)
    result["fileVersion"] = f"{file_ms >> 16}.{file_ms & 0xFFFF}.{file_ls >> 16}.{file_ls & 0xFFFF}"
    result["productVersion"] = f"{product_ms >> 16}.{product_ms & 0xFFFF}.{product_ls >> 16}.{product_ls & 0xFFFF}"
    result["strings"], result["translations"] = {}, []
    for key, _, _, tables, _ in children:
        if key == "StringFileInfo":
            for language, _, _, strings, _ in tables:
                result["translations"].append(language.lower())
                for name, value, _, _, _ in strings:
                    result["strings"][name] = text(value)

    manifest = first_resource(data, table, root, RT_MANIFEST)
    result["manifest"] = manifest.decode("utf-8") if manifest is not None else None
    return result


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    try:
        print(json.dumps(read(sys.argv[1]), indent=1, sort_keys=True))
    except (OSError, Malformed, UnicodeDecodeError) as e:
        print(f"pe_version: {sys.argv[1]}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
