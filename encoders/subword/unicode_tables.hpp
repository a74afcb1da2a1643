#pragma once

// Character tables of the subword tokenizers, generated from the Unicode
// Character Database 15.1.0 by scripts/gen_unicode_tables.py --subword. The
// document model's case tables stay on 15.0; these follow the version the
// tokenizers' vocabularies were built with. Every table is sorted ascending by
// code point; range tables hold maximal, disjoint ranges.

#include <span>

#include "lintara/unicode.hpp"

namespace lintara::detail::subword {

// A code point with the code points its canonical decomposition leaves once
// every nonspacing mark (Mn) is removed: none for a mark itself, up to three
// for a Hangul syllable. Laid out as a special case mapping.
using AccentStripping = SpecialCaseMapping;

// General categories Cc, Cf, Cs, Co and Cn (unassigned).
extern const std::span<const CodePointRange> kOtherRanges;
// General categories Pc, Pd, Ps, Pe, Pi, Pf and Po.
extern const std::span<const CodePointRange> kPunctuationRanges;
// Separators (Zs) and the bidirectional classes WS, B and S: tab to carriage
// return, U+001C to space, U+0085, U+00A0 and the wide spaces.
extern const std::span<const CodePointRange> kWhitespaceRanges;
// General categories Lu, Ll, Lt, Lm and Lo.
extern const std::span<const CodePointRange> kLetterRanges;
// General categories Mn, Mc and Me.
extern const std::span<const CodePointRange> kMarkRanges;
// General categories Nd, Nl and No.
extern const std::span<const CodePointRange> kNumberRanges;
// Every code point whose canonical decomposition without its Mn marks differs
// from the code point itself.
extern const std::span<const AccentStripping> kAccentStrippings;

}  // namespace lintara::detail::subword
