#include "platform/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <utility>

namespace beta::unicode {
namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;

bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

std::string hex(const std::u32string& text) {
    std::string out;
    for (const char32_t c : text) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%s%04X", out.empty() ? "" : " ", static_cast<unsigned>(c));
        out += buf;
    }
    return "[" + out + "]";
}

// --- Decoding, validation, encoding, length -------------------------------------

TEST(UnicodeDecodeTest, RejectsMalformedUtf8) {
    const struct {
        std::string_view bytes;
        const char* why;
    } cases[] = {
        {"\x80", "lone continuation byte"},
        {"a\xBF" "b", "continuation byte between ASCII"},
        {"\xC0\xAF", "overlong '/' in two bytes"},
        {"\xC1\xBF", "overlong U+007F in two bytes"},
        {"\xE0\x80\xAF", "overlong '/' in three bytes"},
        {"\xE0\x9F\xBF", "overlong U+07FF in three bytes"},
        {"\xF0\x80\x80\xAF", "overlong '/' in four bytes"},
        {"\xF0\x8F\xBF\xBF", "overlong U+FFFF in four bytes"},
        {"\xED\xA0\x80", "high surrogate U+D800"},
        {"\xED\xBF\xBF", "low surrogate U+DFFF"},
        {"\xED\xA0\xBD\xED\xB8\x80", "surrogate pair (CESU-8)"},
        {"\xF4\x90\x80\x80", "U+110000"},
        {"\xF5\x80\x80\x80", "lead byte F5"},
        {"\xFE", "byte FE"},
        {"\xFF", "byte FF"},
        {"\xC3", "truncated two-byte sequence"},
        {"\xE2\x82", "truncated three-byte sequence"},
        {"\xF0\x9F\x98", "truncated four-byte sequence"},
        {"a\xC3" "b", "truncated sequence followed by ASCII"},
        {"\xC3\x28", "two-byte sequence with ASCII continuation"},
        {"\xE2\x28\xA1", "bad second byte of three"},
        {"\xE2\x82\x28", "bad third byte of three"},
        {"\xF0\x9F\x98\xC3\xA9", "four-byte sequence cut by a new lead byte"},
        {"abcdefgh\x80", "invalid byte after a full ASCII word"},
        {"0123456789abcde\xED\xA0\x80", "surrogate straddling the ASCII word boundary"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_FALSE(is_valid(c.bytes));
        EXPECT_EQ(decode(c.bytes), std::nullopt);
    }
}

TEST(UnicodeDecodeTest, AcceptsBoundaryScalarValues) {
    const struct {
        std::string_view bytes;
        char32_t code_point;
    } cases[] = {
        {std::string_view("\0", 1), 0x0000},
        {"\x7F", 0x007F},
        {"\xC2\x80", 0x0080},
        {"\xDF\xBF", 0x07FF},
        {"\xE0\xA0\x80", 0x0800},
        {"\xED\x9F\xBF", 0xD7FF},
        {"\xEE\x80\x80", 0xE000},
        {"\xEF\xBF\xBF", 0xFFFF},
        {"\xF0\x90\x80\x80", 0x10000},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex({c.code_point}));
        EXPECT_TRUE(is_valid(c.bytes));
        EXPECT_EQ(decode(c.bytes), std::u32string(1, c.code_point));
        EXPECT_EQ(encode(std::u32string(1, c.code_point)), c.bytes);
        EXPECT_EQ(length(c.bytes), 1u);
    }
}

TEST(UnicodeDecodeTest, EveryScalarValueRoundTrips) {
    std::size_t failures = 0;
    std::string first;
    for (char32_t c = 0; c <= kMaxCodePoint; ++c) {
        if (is_surrogate(c)) continue;
        const std::string bytes = encode(std::u32string(1, c));
        if (decode(bytes) != std::u32string(1, c) || !is_valid(bytes) || length(bytes) != 1) {
            if (failures++ < 5) first += hex({c}) + " ";
        }
    }
    EXPECT_EQ(failures, 0u) << "code points that do not round-trip, first: " << first;
}

TEST(UnicodeDecodeTest, EncodeReplacesNonScalarValues) {
    const std::u32string text = {char32_t{0xD800}, U'a', char32_t{0xDFFF}, char32_t{0x110000},
                                 char32_t{0xFFFFFFFF}};
    EXPECT_EQ(encode(text), "\xEF\xBF\xBD" "a" "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(UnicodeLengthTest, CountsCodePointsNotBytes) {
    const struct {
        std::string_view text;
        std::size_t code_points;
    } cases[] = {
        {"", 0},
        {"manifest.json", 13},
        {"Stra\u00DFe", 6},
        {"\u65E5\u672C\u8A9E", 3},
        {"a\U0001F600b", 3},
        {"\U00010400\U00010428", 2},
        {"e\u0301", 2},  // a combining mark is a code point of its own
        {"data/levels/0123456789/\u00E9t\u00E9.pak", 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(length(c.text), c.code_points);
    }
}

// --- Case mappings --------------------------------------------------------------

TEST(UnicodeCaseTest, MapsKnownExamples) {
    const struct {
        std::string_view text, folded, upper, lower;
    } cases[] = {
        {"", "", "", ""},
        {"Stra\u00DFe", "strasse", "STRASSE", "stra\u00DFe"},
        {"STRASSE", "strasse", "STRASSE", "strasse"},
        // ASCII on both sides of non-ASCII: the fast path hands over and back.
        {"Saves/\u00C4rger/README.TXT", "saves/\u00E4rger/readme.txt", "SAVES/\u00C4RGER/README.TXT",
         "saves/\u00E4rger/readme.txt"},
        {"\u212A", "k", "\u212A", "k"},                // KELVIN SIGN
        {"\u017F", "s", "S", "\u017F"},                // LATIN SMALL LETTER LONG S
        {"\u1E9E", "ss", "\u1E9E", "\u00DF"},          // CAPITAL SHARP S
        {"\u0130", "i\u0307", "\u0130", "i\u0307"},    // I WITH DOT ABOVE, no Turkish rule
        {"\u0149", "\u02BCn", "\u02BCN", "\u0149"},    // N PRECEDED BY APOSTROPHE
        {"\uFB03", "ffi", "FFI", "\uFB03"},            // LIGATURE FFI
        {"\u01C5", "\u01C6", "\u01C4", "\u01C6"},      // title-case digraph Dz with caron
        // Greek: no final-sigma context, so every capital sigma lowers to U+03C3.
        {"\u03A3\u038A\u03A3\u03A5\u03A6\u039F\u03A3", "\u03C3\u03AF\u03C3\u03C5\u03C6\u03BF\u03C3",
         "\u03A3\u038A\u03A3\u03A5\u03A6\u039F\u03A3", "\u03C3\u03AF\u03C3\u03C5\u03C6\u03BF\u03C3"},
        {"\u03C2", "\u03C3", "\u03A3", "\u03C2"},
        {"\u0390", "\u03B9\u0308\u0301", "\u0399\u0308\u0301", "\u0390"},
        {"\u1FB3", "\u03B1\u03B9", "\u0391\u0399", "\u1FB3"},
        {"\u1F88", "\u1F00\u03B9", "\u1F08\u0399", "\u1F80"},
        // Cherokee folds to the capitals, which were encoded first.
        {"\u13A0", "\u13A0", "\u13A0", "\uAB70"},
        {"\uAB70", "\u13A0", "\u13A0", "\uAB70"},
        {"\u13F8", "\u13F0", "\u13F0", "\u13F8"},
        // Deseret, outside the BMP.
        {"\U00010400", "\U00010428", "\U00010400", "\U00010428"},
        {"\U00010428", "\U00010428", "\U00010400", "\U00010428"},
        // Caseless text survives unchanged.
        {"\u65E5\u672C\u8A9E 123_-.", "\u65E5\u672C\u8A9E 123_-.", "\u65E5\u672C\u8A9E 123_-.",
         "\u65E5\u672C\u8A9E 123_-."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(casefold(c.text), c.folded);
        EXPECT_EQ(to_upper(c.text), c.upper);
        EXPECT_EQ(to_lower(c.text), c.lower);
    }
}

TEST(UnicodeCaseTest, SimpleFoldKeepsOneCodePoint) {
    const struct {
        char32_t from, to;
    } cases[] = {
        {U'A', U'a'},       {U'z', U'z'},       {U'@', U'@'},
        {0x212A, U'k'},     {0x017F, U's'},     {0x1E9E, 0x00DF},
        {0x00DF, 0x00DF},   {0x0130, 0x0130},   {0x03A3, 0x03C3},
        {0x03C2, 0x03C3},   {0x1F88, 0x1F80},   {0xAB70, 0x13A0},
        {0x10400, 0x10428}, {0x1E900, 0x1E922},  // Adlam, the last cased script
        {0xD800, 0xD800},   {0x10FFFF, 0x10FFFF},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(simple_fold(c.from), c.to) << hex({c.from});
    }
}

TEST(UnicodeCaseTest, PassesInvalidBytesThrough) {
    // Outside the contract, but it must neither crash nor read past the end.
    EXPECT_EQ(to_lower("\xC3Z\xED\xA0\x80Q\xF0\x9F"), "\xC3z\xED\xA0\x80q\xF0\x9F");
    EXPECT_EQ(to_upper("\xC3\xA9\xFF" "e"), "\xC3\x89\xFF" "E");
}

// --- Agreement with ICU over every code point -----------------------------------

using IcuStringMapping = int32_t (*)(UChar* dest, int32_t capacity, const UChar* src, int32_t n,
                                     UErrorCode* status);

// Returns ICU's mapping of the one-character string `c`, as UTF-8 so that it
// compares directly with ours.
std::string icu_map(IcuStringMapping mapping, char32_t c) {
    UChar src[2];
    int32_t n = 0;
    U16_APPEND_UNSAFE(src, n, static_cast<UChar32>(c));
    UChar mapped[16];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t mapped_size = mapping(mapped, 16, src, n, &status);
    char utf8[64];
    int32_t utf8_size = 0;
    u_strToUTF8(utf8, sizeof utf8, &utf8_size, mapped, mapped_size, &status);
    if (U_FAILURE(status)) return "<ICU error>";
    return std::string(utf8, static_cast<std::size_t>(utf8_size));
}

// Returns the Unicode version named in the header of the generated tables.
std::string tables_unicode_version() {
    std::ifstream in(std::string(BETA_SOURCE_DIR) + "/src/platform/unicode_tables.inc");
    std::string line;
    const std::regex version(R"(version (\d+\.\d+))");
    for (int i = 0; i < 5 && std::getline(in, line); ++i) {
        std::smatch match;
        if (std::regex_search(line, match, version)) return match[1];
    }
    return "unknown";
}

struct Disagreement {
    explicit Disagreement(std::string mapping) : name(std::move(mapping)) {}

    std::string name;
    std::size_t count = 0;
    std::string first;

    void check(char32_t c, const std::string& ours, const std::string& icu) {
        if (ours == icu) return;
        if (count++ < 5) {
            first += "\n  " + hex({c}) + " ours " + hex(decode(ours).value_or(U"?")) + " ICU " +
                     hex(decode(icu).value_or(U"?"));
        }
    }
};

TEST(UnicodeIcuTest, EveryCodePointMapsLikeIcuRootLocale) {
    UVersionInfo info;
    u_getUnicodeVersion(info);
    const std::string icu_version = std::to_string(info[0]) + "." + std::to_string(info[1]);
    if (icu_version != tables_unicode_version()) {
        GTEST_SKIP() << "ICU implements Unicode " << icu_version << " but the tables are Unicode "
                     << tables_unicode_version() << "; a comparison would only show the difference";
    }

    // The empty locale is ICU's root locale: no Turkish, Lithuanian or Greek rules.
    const IcuStringMapping icu_fold = [](UChar* d, int32_t cap, const UChar* s, int32_t n,
                                         UErrorCode* st) {
        return u_strFoldCase(d, cap, s, n, U_FOLD_CASE_DEFAULT, st);
    };
    const IcuStringMapping icu_upper = [](UChar* d, int32_t cap, const UChar* s, int32_t n,
                                          UErrorCode* st) { return u_strToUpper(d, cap, s, n, "", st); };
    const IcuStringMapping icu_lower = [](UChar* d, int32_t cap, const UChar* s, int32_t n,
                                          UErrorCode* st) { return u_strToLower(d, cap, s, n, "", st); };

    Disagreement fold{"casefold"}, upper{"to_upper"}, lower{"to_lower"}, simple{"simple_fold"};
    for (char32_t c = 0; c <= kMaxCodePoint; ++c) {
        if (is_surrogate(c)) continue;
        const std::string text = encode(std::u32string(1, c));
        fold.check(c, casefold(text), icu_map(icu_fold, c));
        upper.check(c, to_upper(text), icu_map(icu_upper, c));
        lower.check(c, to_lower(text), icu_map(icu_lower, c));
        const auto icu_simple = u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT);
        simple.check(c, encode(std::u32string(1, simple_fold(c))),
                     encode(std::u32string(1, static_cast<char32_t>(icu_simple))));
    }
    for (const Disagreement* d : {&fold, &upper, &lower, &simple}) {
        EXPECT_EQ(d->count, 0u) << d->name << " differs from ICU on " << d->count
                                << " code points, first:" << d->first;
    }
}

// --- Generated tables ----------------------------------------------------------

TEST(UnicodeTablesTest, GeneratedTablesMatchTheUcdFiles) {
    const std::filesystem::path python = "/usr/bin/python3";
    const std::filesystem::path case_folding = "/usr/share/unicode/CaseFolding.txt";
    if (!std::filesystem::exists(python)) GTEST_SKIP() << python << " is missing";
    if (!std::filesystem::exists(case_folding)) {
        GTEST_SKIP() << case_folding << " is missing (Debian package unicode-data)";
    }
    const std::string command = python.string() + " '" + BETA_SOURCE_DIR +
                                "/tools/gen_unicode_tables.py' --check --ucd-dir /usr/share/unicode";
    EXPECT_EQ(std::system(command.c_str()), 0)
        << "src/platform/unicode_tables.inc is stale: run tools/gen_unicode_tables.py";
}

}  // namespace
}  // namespace beta::unicode
