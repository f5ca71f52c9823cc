#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Unicode text operations on UTF-8, from tables generated from the Unicode
// Character Database (tools/gen_unicode_tables.py), so that every platform gives
// the same answers without ICU. None depends on a locale.
namespace beta::unicode {

// Returns the code points of `utf8`, or absent when it is not strict UTF-8
// (overlong forms, surrogates, values above U+10FFFF and truncated sequences are
// all invalid).
std::optional<std::u32string> decode(std::string_view utf8);

// Returns true when `utf8` is strict UTF-8.
bool is_valid(std::string_view utf8);

// Returns `text` encoded as UTF-8. Surrogates and values above U+10FFFF are
// written as U+FFFD.
std::string encode(std::u32string_view text);

// Appends the scalar value `c` (not a surrogate, at most U+10FFFF) to `out`
// as UTF-8.
void append_utf8(std::string& out, char32_t c);

// Returns the number of code points of `utf8`, which must be valid.
std::size_t length(std::string_view utf8);

// Returns `text` with every byte that does not start a valid UTF-8 sequence
// replaced by U+FFFD, so that any name a system hands out becomes text.
std::string lossy_utf8(std::string_view text);

// The mappings below take valid UTF-8 and return UTF-8; they are the
// unconditional mappings of the UCD (no locale, no context, no normalisation).

// Returns the full case folding of `utf8` (CaseFolding.txt status C and F):
// "Straße" folds to "strasse".
std::string casefold(std::string_view utf8);
// Returns the full upper-case mapping (UnicodeData plus SpecialCasing): "ß" to "SS".
std::string to_upper(std::string_view utf8);
// Returns the full lower-case mapping (UnicodeData plus SpecialCasing).
std::string to_lower(std::string_view utf8);
// Returns the simple case folding of one code point (status C and S): U+212A
// KELVIN SIGN folds to 'k', U+017F LATIN SMALL LETTER LONG S to 's'.
char32_t simple_fold(char32_t c);

}  // namespace beta::unicode
