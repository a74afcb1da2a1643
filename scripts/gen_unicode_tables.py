#!/usr/bin/env python3
"""Generates the library's Unicode tables.

Usage: scripts/gen_unicode_tables.py UCD_DIR [OUTPUT]
       scripts/gen_unicode_tables.py --subword [OUTPUT]

The first form writes document/unicode_tables.cpp, the case tables of the text
helpers. UCD_DIR holds the Unicode Character Database 15.0.0 files
DerivedCoreProperties.txt, UnicodeData.txt and SpecialCasing.txt (Debian's
unicode-data package puts them under /usr/share/unicode).

The second form writes encoders/subword/unicode_tables.cpp, the character
classes and accent-stripping decompositions of the subword tokenizers, which
follow Unicode 15.1.0. They come from the PyPI package unicodedata2==15.1.0
(pinned in requirements.txt; needed only to run this script).

OUTPUT defaults to the file named above, relative to the repository root. The
generated files are kept in the repository; the build never runs this script.
"""

import pathlib
import re
import sys

UNICODE_VERSION = "15.0.0"
SUBWORD_UNICODE_VERSION = "15.1.0"
MAX_SPECIAL_LENGTH = 3
MAX_ACCENT_LENGTH = 3
ROOT = pathlib.Path(__file__).resolve().parent.parent


def fail(message):
    sys.exit(f"gen_unicode_tables: {message}")


def read_lines(path):
    """Yields the semicolon-separated fields of every data line."""
    with open(path, encoding="utf-8") as handle:
        for line in handle:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [field.strip() for field in line.split(";")]


def check_version(path):
    """The first line of a versioned UCD file reads '# Name-X.Y.Z.txt'."""
    with open(path, encoding="utf-8") as handle:
        first = handle.readline()
    match = re.match(r"#\s*\S+-(\d+\.\d+\.\d+)\.txt", first)
    if not match:
        fail(f"{path} has no version line")
    if match.group(1) != UNICODE_VERSION:
        fail(f"{path} is version {match.group(1)}, expected {UNICODE_VERSION}")


def code_point_range(text):
    first, _, last = text.partition("..")
    return int(first, 16), int(last or first, 16)


def derived_property(ucd, name):
    code_points = set()
    for fields in read_lines(ucd / "DerivedCoreProperties.txt"):
        if fields[1] == name:
            first, last = code_point_range(fields[0])
            code_points.update(range(first, last + 1))
    if not code_points:
        fail(f"DerivedCoreProperties.txt has no property {name}")
    return code_points


def merge_ranges(code_points):
    ranges = []
    for c in sorted(code_points):
        if ranges and ranges[-1][1] + 1 == c:
            ranges[-1][1] = c
        else:
            ranges.append([c, c])
    return ranges


def full_case_mappings(ucd):
    """Full lower and upper mappings: UnicodeData's simple mapping, replaced
    by an unconditional SpecialCasing entry where one exists."""
    lower, upper = {}, {}
    for fields in read_lines(ucd / "UnicodeData.txt"):
        c = int(fields[0], 16)
        if fields[12]:
            upper[c] = [int(fields[12], 16)]
        if fields[13]:
            lower[c] = [int(fields[13], 16)]
    for fields in read_lines(ucd / "SpecialCasing.txt"):
        # code; lower; title; upper; (condition_list;)
        if len(fields) > 4 and fields[4]:
            continue
        c = int(fields[0], 16)
        lower[c] = [int(x, 16) for x in fields[1].split()]
        upper[c] = [int(x, 16) for x in fields[3].split()]
    return lower, upper


def split_mapping(mapping):
    """Single code point mappings other than identity, and longer ones."""
    single = sorted((c, to[0]) for c, to in mapping.items() if len(to) == 1 and to[0] != c)
    special = sorted((c, to) for c, to in mapping.items() if len(to) > 1)
    for c, to in special:
        if len(to) > MAX_SPECIAL_LENGTH:
            fail(f"U+{c:04X} maps to {len(to)} code points")
    return single, special


def hex_cp(c):
    return f"0x{c:04X}"


def emit_array(out, type_name, array_name, items, per_row):
    """A constexpr array of the given initialiser texts, per_row to a line."""
    out.append(f"constexpr {type_name} {array_name}[] = {{")
    for start in range(0, len(items), per_row):
        out.append("    " + " ".join(item + "," for item in items[start:start + per_row]))
    out.append("};")
    out.append("")


def emit_pairs(out, type_name, array_name, pairs):
    emit_array(out, type_name, array_name, [f"{{{hex_cp(a)}, {hex_cp(b)}}}" for a, b in pairs], 4)


def emit_special(out, array_name, entries):
    items = []
    for c, to in entries:
        padded = to + [0] * (MAX_SPECIAL_LENGTH - len(to))
        items.append(f"{{{hex_cp(c)}, {len(to)}, {{{', '.join(hex_cp(x) for x in padded)}}}}}")
    emit_array(out, "SpecialCaseMapping", array_name, items, 1)


def case_tables(ucd, output):
    for name in ("DerivedCoreProperties.txt", "UnicodeData.txt", "SpecialCasing.txt"):
        if not (ucd / name).is_file():
            fail(f"{ucd / name} not found")
    # UnicodeData.txt carries no version line; its two siblings do.
    check_version(ucd / "DerivedCoreProperties.txt")
    check_version(ucd / "SpecialCasing.txt")

    cased = merge_ranges(derived_property(ucd, "Cased"))
    uppercase = merge_ranges(derived_property(ucd, "Uppercase"))
    lowercase = merge_ranges(derived_property(ucd, "Lowercase"))
    lower, upper = full_case_mappings(ucd)
    upper_single, upper_special = split_mapping(upper)
    lower_single, lower_special = split_mapping(lower)

    out = [
        "// Generated by scripts/gen_unicode_tables.py from the Unicode Character",
        f"// Database {UNICODE_VERSION} (DerivedCoreProperties, UnicodeData, SpecialCasing).",
        "// Do not edit by hand; run the script again instead.",
        "",
        '#include "lintara/unicode.hpp"',
        "",
        "namespace lintara::detail {",
        "namespace {",
        "",
    ]
    emit_pairs(out, "CodePointRange", "cased_ranges", cased)
    emit_pairs(out, "CodePointRange", "uppercase_ranges", uppercase)
    emit_pairs(out, "CodePointRange", "lowercase_ranges", lowercase)
    emit_pairs(out, "CaseMapping", "upper_mappings", upper_single)
    emit_special(out, "upper_special_mappings", upper_special)
    emit_pairs(out, "CaseMapping", "lower_mappings", lower_single)
    emit_special(out, "lower_special_mappings", lower_special)
    out += [
        "}  // namespace",
        "",
        "constinit const std::span<const CodePointRange> kCasedRanges{cased_ranges};",
        "constinit const std::span<const CodePointRange> kUppercaseRanges{uppercase_ranges};",
        "constinit const std::span<const CodePointRange> kLowercaseRanges{lowercase_ranges};",
        "constinit const std::span<const CaseMapping> kUpperMappings{upper_mappings};",
        "constinit const std::span<const SpecialCaseMapping> kUpperSpecialMappings{upper_special_mappings};",
        "constinit const std::span<const CaseMapping> kLowerMappings{lower_mappings};",
        "constinit const std::span<const SpecialCaseMapping> kLowerSpecialMappings{lower_special_mappings};",
        "",
        "}  // namespace lintara::detail",
        "",
    ]
    output.write_text("\n".join(out), encoding="utf-8")
    print(f"wrote {output}: {len(cased)} cased, {len(uppercase)} uppercase, "
          f"{len(lowercase)} lowercase ranges; {len(upper_single)}+{len(upper_special)} "
          f"upper, {len(lower_single)}+{len(lower_special)} lower mappings")


def subword_classes(unicodedata):
    """The general-category classes of the subword tokenizers, as maximal
    ranges, in one pass over the code points."""
    classes = {name: set() for name in ("other", "punctuation", "letter", "mark", "number", "whitespace")}
    for c in range(0x110000):
        ch = chr(c)
        category = unicodedata.category(ch)
        if category in ("Cc", "Cf", "Cs", "Co", "Cn"):
            classes["other"].add(c)
        group = {"P": "punctuation", "L": "letter", "M": "mark", "N": "number"}.get(category[0])
        if group:
            classes[group].add(c)
        # Python's notion of whitespace: separators, and the bidirectional
        # classes of white space and of paragraph and segment separators.
        if category == "Zs" or unicodedata.bidirectional(ch) in ("WS", "B", "S"):
            classes["whitespace"].add(c)
    return {name: merge_ranges(points) for name, points in classes.items()}


def accent_strippings(unicodedata):
    """Every code point whose canonical decomposition without its
    nonspacing marks (Mn) differs from itself, with that remainder."""
    entries = []
    for c in range(0x110000):
        remainder = [ord(x) for x in unicodedata.normalize("NFD", chr(c))
                     if unicodedata.category(x) != "Mn"]
        if remainder != [c]:
            if len(remainder) > MAX_ACCENT_LENGTH:
                fail(f"U+{c:04X} strips to {len(remainder)} code points")
            entries.append((c, remainder))
    return entries


def emit_ranges(out, array_name, ranges):
    emit_pairs(out, "CodePointRange", array_name, ranges)


def emit_accents(out, array_name, entries):
    emit_array(out, "AccentStripping", array_name,
               [f"{{{hex_cp(c)}, {len(to)}, {{{', '.join(hex_cp(x) for x in to)}}}}}" for c, to in entries], 3)


def subword_tables(output):
    try:
        import unicodedata2 as unicodedata
    except ImportError:
        fail(f"the subword tables need the PyPI package unicodedata2=={SUBWORD_UNICODE_VERSION}")
    if unicodedata.unidata_version != SUBWORD_UNICODE_VERSION:
        fail(f"unicodedata2 has Unicode {unicodedata.unidata_version}, expected {SUBWORD_UNICODE_VERSION}")
    classes = subword_classes(unicodedata)
    accents = accent_strippings(unicodedata)
    names = [("other", "other_ranges", "kOtherRanges"),
             ("punctuation", "punctuation_ranges", "kPunctuationRanges"),
             ("whitespace", "whitespace_ranges", "kWhitespaceRanges"),
             ("letter", "letter_ranges", "kLetterRanges"),
             ("mark", "mark_ranges", "kMarkRanges"),
             ("number", "number_ranges", "kNumberRanges")]
    out = [
        "// Generated by scripts/gen_unicode_tables.py --subword from the Unicode",
        f"// Character Database {SUBWORD_UNICODE_VERSION} (PyPI unicodedata2=={SUBWORD_UNICODE_VERSION}).",
        "// Do not edit by hand; run the script again instead.",
        "",
        '#include "encoders/subword/unicode_tables.hpp"',
        "",
        "namespace lintara::detail::subword {",
        "namespace {",
        "",
    ]
    for key, array_name, _ in names:
        emit_ranges(out, array_name, classes[key])
    emit_accents(out, "accent_strippings", accents)
    out += ["}  // namespace", ""]
    for _, array_name, span_name in names:
        out.append(f"constinit const std::span<const CodePointRange> {span_name}{{{array_name}}};")
    out += [
        "constinit const std::span<const AccentStripping> kAccentStrippings{accent_strippings};",
        "",
        "}  // namespace lintara::detail::subword",
        "",
    ]
    output.write_text("\n".join(out), encoding="utf-8")
    counts = ", ".join(f"{len(classes[key])} {key}" for key, _, _ in names)
    print(f"wrote {output}: {counts} ranges; {len(accents)} accent strippings")


def main(argv):
    if len(argv) in (2, 3) and argv[1] == "--subword":
        subword_tables(pathlib.Path(argv[2]) if len(argv) == 3
                       else ROOT / "encoders" / "subword" / "unicode_tables.cpp")
    elif len(argv) in (2, 3) and not argv[1].startswith("-"):
        case_tables(pathlib.Path(argv[1]), pathlib.Path(argv[2]) if len(argv) == 3
                    else ROOT / "document" / "unicode_tables.cpp")
    else:
        fail("usage: gen_unicode_tables.py UCD_DIR [OUTPUT] | --subword [OUTPUT]")


if __name__ == "__main__":
    main(sys.argv)
