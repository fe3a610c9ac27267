#!/usr/bin/env python3
"""Mach-O programs for the host's macOS, handled on Linux without Apple's tools.

  macho.py universal OUT ARM64 X86_64
      joins two thin programs into one universal program, byte for byte what `lipo -create`
      writes.
  macho.py check --min-macos 13.0 --allow /usr/lib/libSystem.B.dylib ... [--forbid TEXT ...]
          [--frame-exempt ARCHIVE ...] PROGRAM...
      reads every slice's load commands and fails when a program lacks one of the two slices,
      loads a library that is not allowed, or does not state exactly that minimum macOS; when
      an arm64 function saves the frame pointer (x29) without pointing it at the new frame
      record (but for those of the --frame-exempt archives that do the same); and when a
      program holds any of the --forbid texts (the build machine's folders).
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

FAT_MAGIC = 0xCAFEBABE
MH_MAGIC_64 = 0xFEEDFACF
CPU_NAMES = {0x0100000C: "arm64", 0x01000007: "x86_64"}

LC_LOAD_DYLIB = 0xC
LC_LOAD_WEAK_DYLIB = 0x80000018
LC_REEXPORT_DYLIB = 0x8000001F
LC_LAZY_LOAD_DYLIB = 0x20
LC_LOAD_UPWARD_DYLIB = 0x80000023
DYLIB_COMMANDS = {LC_LOAD_DYLIB, LC_LOAD_WEAK_DYLIB, LC_REEXPORT_DYLIB, LC_LAZY_LOAD_DYLIB,
                  LC_LOAD_UPWARD_DYLIB}
LC_VERSION_MIN_MACOSX = 0x24
LC_BUILD_VERSION = 0x32
PLATFORM_MACOS = 1

CPU_TYPE_ARM64 = 0x0100000C

# The alignment lipo gives a slice (as a power of two): the page size of its architecture.
ALIGN_LOG2 = {0x0100000C: 14, 0x01000007: 12}


def version_text(v):
    return f"{v >> 16}.{(v >> 8) & 0xFF}.{v & 0xFF}"


def version_value(text):
    parts = [int(p) for p in text.split(".")] + [0, 0]
    return (parts[0] << 16) | (parts[1] << 8) | parts[2]


def slices(data):
    """The (cpu type, bytes) of each slice of a thin or universal program."""
    if len(data) >= 8 and struct.unpack_from(">I", data)[0] == FAT_MAGIC:
        count = struct.unpack_from(">I", data, 4)[0]
        out = []
        for i in range(count):
            cpu, _, offset, size, _ = struct.unpack_from(">iiIII", data, 8 + 20 * i)
            out.append((cpu & 0xFFFFFFFF, data[offset:offset + size]))
        return out
    if len(data) >= 32 and struct.unpack_from("<I", data)[0] == MH_MAGIC_64:
        return [(struct.unpack_from("<I", data, 4)[0], data)]
    raise ValueError("not a 64-bit Mach-O program")


def load_commands(thin):
    """(command, bytes of the command) for each load command of a thin 64-bit program."""
    magic, _, _, _, ncmds, sizeofcmds = struct.unpack_from("<IIIIII", thin)
    if magic != MH_MAGIC_64:
        raise ValueError("a slice is not a 64-bit Mach-O image")
    at, end = 32, 32 + sizeofcmds
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", thin, at)
        if size < 8 or at + size > end:
            raise ValueError("a load command runs past the header")
        yield cmd, thin[at:at + size]
        at += size


def slice_facts(thin):
    """The libraries a slice loads, and the minimum macOS versions it states."""
    libraries, minimums = [], []
    for cmd, body in load_commands(thin):
        if cmd in DYLIB_COMMANDS:
            name_at = struct.unpack_from("<I", body, 8)[0]
            libraries.append(body[name_at:].split(b"\0", 1)[0].decode())
        elif cmd == LC_BUILD_VERSION:
            platform, minos = struct.unpack_from("<II", body, 8)
            minimums.append(("build version", platform, minos))
        elif cmd == LC_VERSION_MIN_MACOSX:
            minimums.append(("version min", PLATFORM_MACOS, struct.unpack_from("<I", body, 8)[0]))
    return libraries, minimums


def universal(out, arm64, x86_64):
    parts = []
    for path in (arm64, x86_64):
        with open(path, "rb") as f:
            data = f.read()
        (cpu, thin), = slices(data)
        cpusubtype = struct.unpack_from("<I", thin, 8)[0]
        parts.append((cpu, cpusubtype, ALIGN_LOG2[cpu], thin))
    # lipo's order: arm64 last, the others by alignment; each slice starts on its own alignment,
    # zeros fill the gaps, and the file ends where the last slice ends.
    parts.sort(key=lambda p: (p[0] == CPU_TYPE_ARM64, p[2]))
    offset = 8 + 20 * len(parts)
    entries, layout = b"", []
    for cpu, sub, align, thin in parts:
        offset += -offset % (1 << align)
        entries += struct.pack(">IIIII", cpu, sub, offset, len(thin), align)
        layout.append((offset, thin))
        offset += len(thin)
    data = bytearray(offset)
    data[:8 + len(entries)] = struct.pack(">II", FAT_MAGIC, len(parts)) + entries
    for at, thin in layout:
        data[at:at + len(thin)] = thin
    with open(out + ".tmp", "wb") as f:
        f.write(data)
    os.chmod(out + ".tmp", 0o755)
    os.replace(out + ".tmp", out)


# A frame record is set up by `stp x29, x30, [sp, ...]` followed by `mov x29, sp` or
# `add x29, sp, #n`; without frame pointers the pair is saved and x29 is left alone.
SAVE_X29 = re.compile(r"stp\s+x29, x30, \[sp")
SET_X29 = re.compile(r"(mov\s+x29, sp$|add\s+x29, sp, #)")
INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\s+(\S.*)$")
# How far after the save the frame pointer may be set (the compiler puts it right after).
SET_WITHIN = 3
# A function is known by the operations of its first instructions from the save on: enough to
# tell the few exempt functions apart, and the same before and after linking.
FINGERPRINT = 5


def disassemble(data):
    """(address, instruction text) of every instruction in arm64 code (a slice or an archive)."""
    objdump = shutil.which("llvm-objdump")
    if objdump is None:
        raise ValueError("llvm-objdump is missing: run scripts/install-deps macos")
    with tempfile.NamedTemporaryFile(suffix=".macho") as f:
        f.write(data)
        f.flush()
        listing = subprocess.run([objdump, "-d", "--no-show-raw-insn", f.name], check=True,
                                 capture_output=True, text=True).stdout
    return [(int(m.group(1), 16), m.group(2)) for m in map(INSTRUCTION.match, listing.splitlines())
            if m]


def unset_frame_pointers(code):
    """(number of saves of x29, fingerprints and addresses of those not followed by setting it)."""
    saves, unset = 0, []
    for i, (address, text) in enumerate(code):
        if SAVE_X29.match(text):
            saves += 1
            if not any(SET_X29.match(t) for _, t in code[i + 1:i + 1 + SET_WITHIN]):
                fingerprint = tuple(t.split()[0] for _, t in code[i:i + FINGERPRINT])
                unset.append((fingerprint, address))
    return saves, unset


def check(paths, allowed, min_macos, forbidden, frame_exempt):
    want = version_value(min_macos)
    failures = []
    # Functions of Zig's C++ runtime that clang leaves without a frame record whatever the flags:
    # those it also declares itself (std::terminate, __cxa_begin_catch, __dynamic_cast) lose the
    # frame-pointer setting. They leave x29 untouched, so the chain stays valid without them.
    exempt = set()
    for path in frame_exempt:
        with open(path, "rb") as f:
            exempt.update(fp for fp, _ in unset_frame_pointers(disassemble(f.read()))[1])
    for path in paths:
        name = os.path.basename(path)
        with open(path, "rb") as f:
            data = f.read()
        for text in forbidden:
            at = data.find(text.encode())
            if at >= 0:
                end = data.find(b"\0", at)
                start = data.rfind(b"\0", 0, at) + 1
                failures.append(f"{name} holds {text}: "
                                f"{data[start:end][:160].decode(errors='replace')!r}")
        try:
            found = {CPU_NAMES.get(cpu, hex(cpu)): thin for cpu, thin in slices(data)}
        except (ValueError, struct.error) as e:
            failures.append(f"{name}: {e}")
            continue
        for arch in ("arm64", "x86_64"):
            if arch not in found:
                failures.append(f"{name}: no {arch} slice")
        for arch, thin in sorted(found.items()):
            try:
                libraries, minimums = slice_facts(thin)
            except (ValueError, struct.error) as e:
                failures.append(f"{name} ({arch}): {e}")
                continue
            for lib in libraries:
                if lib not in allowed:
                    failures.append(f"{name} ({arch}) loads {lib}, which is not allowed")
            if not minimums:
                failures.append(f"{name} ({arch}) states no minimum macOS")
            for kind, platform, minos in minimums:
                if platform != PLATFORM_MACOS or minos != want:
                    failures.append(f"{name} ({arch}) {kind}: platform {platform}, minimum "
                                    f"{version_text(minos)}, not macOS {min_macos}")
            print(f"{name} ({arch}, {len(thin)} bytes, macOS "
                  f"{', '.join(version_text(m) for _, _, m in minimums) or '?'}): "
                  f"{' '.join(libraries)}")
            if arch == "arm64":
                try:
                    saves, unset = unset_frame_pointers(disassemble(thin))
                except (ValueError, subprocess.CalledProcessError) as e:
                    failures.append(f"{name} ({arch}): could not disassemble: {e}")
                    continue
                wrong = [address for fp, address in unset if fp not in exempt]
                print(f"{name} ({arch}): {saves} functions save x29, {len(unset) - len(wrong)} "
                      f"of the C++ runtime's and {len(wrong)} others leave it unset")
                if saves == 0:
                    failures.append(f"{name} ({arch}): no function saves x29 (disassembly "
                                    f"not understood)")
                if wrong:
                    failures.append(f"{name} ({arch}): {len(wrong)} of {saves} functions save "
                                    f"x29 without setting it (first at "
                                    f"{', '.join(hex(a) for a in wrong[:5])})")
    for f in failures:
        print("FAIL " + f)
    print(f"load commands: {len(paths)} programs checked, {len(failures)} failures")
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    u = sub.add_parser("universal")
    u.add_argument("out")
    u.add_argument("arm64")
    u.add_argument("x86_64")
    c = sub.add_parser("check")
    c.add_argument("--min-macos", required=True)
    c.add_argument("--allow", action="append", default=[])
    c.add_argument("--forbid", action="append", default=[])
    c.add_argument("--frame-exempt", action="append", default=[])
    c.add_argument("programs", nargs="+")
    args = parser.parse_args()
    if args.command == "universal":
        universal(args.out, args.arm64, args.x86_64)
        return 0
    return check(args.programs, set(args.allow), args.min_macos, args.forbid, args.frame_exempt)


if __name__ == "__main__":
    sys.exit(main())
