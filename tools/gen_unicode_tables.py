#!/usr/bin/env python3
"""Generate src/platform/unicode_tables.inc from the Unicode Character Database.

The case mappings of beta::unicode must not depend on ICU or on the platform,
so they are compiled from UnicodeData.txt, SpecialCasing.txt and
CaseFolding.txt into a two-level lookup that the C++ code includes. The
generated file is committed; run this script again after changing the UCD
files and commit the result. `--check` exits with status 1 when the committed
file differs from what the UCD files give (the unit tests run it).

Standard library only, so that it runs on any machine with python3.
"""

import argparse
import difflib
import os
import re
import sys

SCRIPT_DIR = os.path.dirname(os.path.abspath(__file__))
DEFAULT_UCD_DIR = "/usr/share/unicode"
DEFAULT_OUTPUT = os.path.join(SCRIPT_DIR, os.pardir, "src", "platform", "unicode_tables.inc")

MAX_CODE_POINT = 0x10FFFF
SPECIAL_FLAG = 1  # low bit of a mapping value: 0 = delta, 1 = UTF-8 string in the pool
SPECIAL_LENGTH_BITS = 4  # bytes of a pool string; full mappings are at most 3 code points


def data_lines(path):
    """Yields the semicolon-separated fields of each data line, comments removed."""
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [field.strip() for field in line.split(";")]


def code_points(field):
    return [int(cp, 16) for cp in field.split()]


def file_version(path):
    """Returns the version in the first line of a UCD file ("# CaseFolding-15.0.0.txt")."""
    with open(path, encoding="utf-8") as f:
        first = f.readline()
    match = re.match(r"#\s*\w+-(\d+\.\d+\.\d+)\.txt", first)
    if not match:
        sys.exit(f"{path}: no version in the first line")
    return match.group(1)


def read_unicode_data(path):
    """Returns the simple upper- and lower-case mappings of UnicodeData.txt."""
    upper, lower = {}, {}
    for fields in data_lines(path):
        cp = int(fields[0], 16)
        # The <..., First>/<..., Last> ranges (CJK, Hangul, private use) have no case.
        if fields[12]:
            upper[cp] = [int(fields[12], 16)]
        if fields[13]:
            lower[cp] = [int(fields[13], 16)]
    return upper, lower


def apply_special_casing(path, upper, lower):
    """Overrides the simple mappings with the unconditional SpecialCasing entries."""
    for fields in data_lines(path):
        # code; lower; title; upper; [condition_list;]
        if len(fields) > 4 and fields[4]:
            continue  # locale- or context-dependent: never applied here
        cp = int(fields[0], 16)
        lower[cp] = code_points(fields[1])
        upper[cp] = code_points(fields[3])


def read_case_folding(path):
    """Returns the full (C+F) and simple (C+S) foldings of CaseFolding.txt."""
    full, simple = {}, {}
    for fields in data_lines(path):
        cp, status, mapping = int(fields[0], 16), fields[1], code_points(fields[2])
        if status in ("C", "F"):
            full[cp] = mapping
        if status in ("C", "S"):
            simple[cp] = mapping
    return full, simple


def utf8(cps):
    return "".join(chr(cp) for cp in cps).encode("utf-8")


class Pool:
    """UTF-8 strings of the multi-code-point mappings, each stored once."""

    def __init__(self):
        self.data = bytearray()
        self.offsets = {}

    def add(self, encoded):
        if encoded not in self.offsets:
            self.offsets[encoded] = len(self.data)
            self.data += encoded
        return self.offsets[encoded]


def mapping_value(cp, mapping, pool):
    """Encodes a full mapping as a delta (one code point) or a pool reference."""
    if mapping is None or mapping == [cp]:
        return 0
    if len(mapping) == 1:
        return (mapping[0] - cp) * 2
    encoded = utf8(mapping)
    assert len(encoded) < (1 << SPECIAL_LENGTH_BITS), (hex(cp), mapping)
    offset = pool.add(encoded)
    return (offset << (SPECIAL_LENGTH_BITS + 1)) | (len(encoded) << 1) | SPECIAL_FLAG


def build(ucd_dir):
    paths = {name: os.path.join(ucd_dir, name + ".txt")
             for name in ("UnicodeData", "SpecialCasing", "CaseFolding")}
    version = file_version(paths["CaseFolding"])
    if file_version(paths["SpecialCasing"]) != version:
        sys.exit("CaseFolding.txt and SpecialCasing.txt are from different Unicode versions")

    upper, lower = read_unicode_data(paths["UnicodeData"])
    apply_special_casing(paths["SpecialCasing"], upper, lower)
    full_fold, simple_fold = read_case_folding(paths["CaseFolding"])

    pool = Pool()
    mapped = sorted(set(upper) | set(lower) | set(full_fold) | set(simple_fold))
    records = {(0, 0, 0, 0): 0}  # record 0: maps to itself under every mapping
    record_of = {}
    for cp in mapped:
        simple = simple_fold.get(cp, [cp])
        assert len(simple) == 1
        record = (mapping_value(cp, full_fold.get(cp), pool),
                  mapping_value(cp, upper.get(cp), pool),
                  mapping_value(cp, lower.get(cp), pool),
                  simple[0] - cp)
        if record != (0, 0, 0, 0):
            record_of[cp] = records.setdefault(record, len(records))

    # Everything from `limit` up maps to itself, so the stage-1 index stops there.
    last = max(record_of)
    best = None
    for shift in range(3, 10):
        block_size = 1 << shift
        limit = ((last >> shift) + 1) << shift
        blocks, stage1, stage2 = {}, [], []
        for start in range(0, limit, block_size):
            block = tuple(record_of.get(cp, 0) for cp in range(start, start + block_size))
            if block not in blocks:
                blocks[block] = len(blocks)
                stage2.extend(block)
            stage1.append(blocks[block])
        size = (len(stage1) * int_bytes(max(stage1)) + len(stage2) * int_bytes(max(stage2)))
        if best is None or size < best[0]:
            best = (size, shift, limit, stage1, stage2)
    _, shift, limit, stage1, stage2 = best

    return {
        "version": version,
        "shift": shift,
        "limit": limit,
        "stage1": stage1,
        "stage2": stage2,
        "records": sorted(records, key=records.get),
        "pool": bytes(pool.data),
        "mapped": len(record_of),
    }


def int_bytes(largest):
    return 1 if largest < 0x100 else 2 if largest < 0x10000 else 4


def c_type(values):
    return {1: "std::uint8_t", 2: "std::uint16_t", 4: "std::uint32_t"}[int_bytes(max(values))]


def wrap(items, indent="    ", width=100):
    lines, line = [], indent
    for item in items:
        piece = item + ","
        if len(line) + len(piece) + 1 > width and line.strip():
            lines.append(line.rstrip())
            line = indent
        line += piece + " "
    if line.strip():
        lines.append(line.rstrip())
    return "\n".join(lines)


def render(t):
    stage1, stage2, records, pool = t["stage1"], t["stage2"], t["records"], t["pool"]
    size = (len(stage1) * int_bytes(max(stage1)) + len(stage2) * int_bytes(max(stage2))
            + len(records) * 16 + len(pool))
    out = [
        f"// Generated by tools/gen_unicode_tables.py from the Unicode Character Database,",
        f"// version {t['version']} (UnicodeData.txt, SpecialCasing.txt, CaseFolding.txt).",
        "// Do not edit: change the script or the UCD files and run it again.",
        "//",
        f"// {t['mapped']} code points have a mapping; {len(records)} distinct records,"
        f" {len(stage1)} stage-1 entries, {len(stage2) >> t['shift']} distinct blocks"
        f" of {1 << t['shift']}, {len(pool)} pool bytes ({size} bytes in all).",
        "//",
        "// Lookup of code point c below kCaseLimit:",
        "//   kCaseRecords[kCaseStage2[(kCaseStage1[c >> kCaseBlockShift] << kCaseBlockShift)",
        "//                            + (c & ((1 << kCaseBlockShift) - 1))]]",
        "// and record 0 from kCaseLimit up. The full mappings of a record are encoded with",
        "// the low bit clear as (target - c) << 1, and with the low bit set as",
        f"// (pool offset << {SPECIAL_LENGTH_BITS + 1}) | (UTF-8 length << 1) | 1, naming bytes of"
        " kCaseSpecialUtf8;",
        "// the simple folding is the plain difference target - c.",
        "",
        f"constexpr unsigned kCaseBlockShift = {t['shift']};",
        f"constexpr char32_t kCaseLimit = 0x{t['limit']:X};",
        f"constexpr unsigned kCaseSpecialLengthBits = {SPECIAL_LENGTH_BITS};",
        "",
        "struct CaseRecord {",
        "    std::int32_t full_fold;",
        "    std::int32_t full_upper;",
        "    std::int32_t full_lower;",
        "    std::int32_t simple_fold;",
        "};",
        "",
        f"constexpr {c_type(stage1)} kCaseStage1[{len(stage1)}] = {{",
        wrap(str(v) for v in stage1),
        "};",
        "",
        f"constexpr {c_type(stage2)} kCaseStage2[{len(stage2)}] = {{",
        wrap(str(v) for v in stage2),
        "};",
        "",
        f"constexpr CaseRecord kCaseRecords[{len(records)}] = {{",
        wrap("{%d, %d, %d, %d}" % r for r in records),
        "};",
        "",
        # A string literal would need care with escapes running into digits; hex bytes do not.
        f"constexpr unsigned char kCaseSpecialUtf8[{max(len(pool), 1)}] = {{",
        wrap("0x%02X" % b for b in (pool or b"\0")),
        "};",
        "",
    ]
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ucd-dir", default=DEFAULT_UCD_DIR,
                        help="directory of UnicodeData.txt, SpecialCasing.txt, CaseFolding.txt")
    parser.add_argument("--output", default=DEFAULT_OUTPUT, help="file to write or check")
    parser.add_argument("--check", action="store_true",
                        help="compare with --output instead of writing it; status 1 if stale")
    args = parser.parse_args()

    tables = build(args.ucd_dir)
    text = render(tables)
    output = os.path.normpath(args.output)

    if args.check:
        try:
            with open(output, encoding="utf-8") as f:
                current = f.read()
        except FileNotFoundError:
            current = ""
        if current != text:
            diff = difflib.unified_diff(current.splitlines(), text.splitlines(),
                                        output, "regenerated", lineterm="", n=1)
            print("\n".join(list(diff)[:40]))
            print(f"{output} is stale: run tools/gen_unicode_tables.py", file=sys.stderr)
            return 1
        return 0

    with open(output, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    print(f"wrote {output}: Unicode {tables['version']}, {tables['mapped']} mapped code points, "
          f"{len(tables['records'])} records, block {1 << tables['shift']}, "
          f"{len(tables['stage1'])} stage-1 entries, {len(tables['stage2'])} stage-2 entries, "
          f"{len(tables['pool'])} pool bytes", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
