#!/usr/bin/env python3
"""The version resource and the application manifest of the Windows programs, read
back from the files with tools/pe_version.py: what Explorer, the installer and the
program loader see.

and the linker's marks on them and on the installer's library: DEP, ASLR, high-entropy
ASLR, and no link time (the same sources link to the same bytes).

usage: version_resource_test.py VERSION vesk-service.exe veskctl.exe vesk-setup.dll
"""
import os
import struct
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import pe_version  # noqa: E402

VERSION, SERVICE, VESKCTL, SETUP = sys.argv[1:5]
WINDOWS_10_AND_11 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPAT = "{urn:schemas-microsoft-com:compatibility.v1}"


def check_program(test, path, name):
    info = pe_version.read(path)
    test.assertEqual(info["fileVersion"], VERSION + ".0")
    test.assertEqual(info["productVersion"], VERSION + ".0")
    test.assertEqual(info["translations"], ["040904b0"])
    strings = info["strings"]
    test.assertEqual(strings["CompanyName"], "Vesk")
    test.assertEqual(strings["ProductName"], "Vesk service")
    test.assertEqual(strings["FileVersion"], VERSION)
    test.assertEqual(strings["ProductVersion"], VERSION)
    test.assertEqual(strings["OriginalFilename"], name + (".dll" if path.endswith(".dll") else ".exe"))
    test.assertTrue(strings["FileDescription"])
    if path.endswith(".dll"):
        test.assertFalse(info.get("manifest"))
        return strings["FileDescription"]

    manifest = ET.fromstring(info["manifest"])
    test.assertEqual(manifest.tag, ASM_V1 + "assembly")
    identity = manifest.find(ASM_V1 + "assemblyIdentity")
    test.assertEqual(identity.get("version"), VERSION + ".0")
    test.assertEqual(identity.get("processorArchitecture"), "amd64")
    level = manifest.find(f"{ASM_V3}trustInfo/{ASM_V3}security/{ASM_V3}requestedPrivileges/"
                          f"{ASM_V3}requestedExecutionLevel")
    test.assertEqual((level.get("level"), level.get("uiAccess")), ("asInvoker", "false"))
    systems = [e.get("Id") for e in manifest.iter(COMPAT + "supportedOS")]
    test.assertEqual(systems, [WINDOWS_10_AND_11])
    return strings["FileDescription"]


class VersionResource(unittest.TestCase):
    def test_both_programs_carry_the_version_and_a_manifest(self):
        service = check_program(self, SERVICE, "vesk-service")
        veskctl = check_program(self, VESKCTL, "veskctl")
        self.assertNotEqual(service, veskctl)

    def test_the_installers_library_carries_the_version(self):
        check_program(self, SETUP, "vesk-setup")

    def test_the_linker_marks(self):
        IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA, DYNAMIC_BASE, NX_COMPAT = 0x20, 0x40, 0x100
        for path in (SERVICE, VESKCTL, SETUP):
            with self.subTest(os.path.basename(path)), open(path, "rb") as f:
                data = f.read()
                pe = struct.unpack_from("<I", data, 0x3C)[0]
                self.assertEqual(data[pe:pe + 4], b"PE\0\0")
                timestamp = struct.unpack_from("<I", data, pe + 8)[0]
                self.assertEqual(timestamp, 0)
                optional = pe + 24
                self.assertEqual(struct.unpack_from("<H", data, optional)[0], 0x20B)  # PE32+
                flags = struct.unpack_from("<H", data, optional + 70)[0]
                for bit in (IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA, DYNAMIC_BASE, NX_COMPAT):
                    self.assertTrue(flags & bit, f"{path}: DllCharacteristics {flags:#x} lacks {bit:#x}")

    def test_a_file_that_is_not_a_windows_program_is_refused_clearly(self):
        with open(SERVICE, "rb") as f:
            program = f.read()
        cases = [
            ("empty", b"", "not an MZ executable"),
            ("a script", b"#!/bin/sh\n", "not an MZ executable"),
            ("cut inside the section table", program[:0x200], "the file ends before"),
            ("cut before the resources", program[:0x1000], "the file ends before"),
            ("no PE signature", program[:0x80] + b"XX" + program[0x82:], "no PE signature"),
        ]
        for name, data, error in cases:
            with self.subTest(name), tempfile.NamedTemporaryFile() as f:
                f.write(data)
                f.flush()
                with self.assertRaises(pe_version.Malformed) as caught:
                    pe_version.read(f.name)
                self.assertIn(error, str(caught.exception))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
