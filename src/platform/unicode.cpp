#include "platform/unicode.h"

#include <cstdint>
#include <cstring>

namespace beta::unicode {
namespace {

#include "platform/unicode_tables.inc"

// Decodes the scalar value at the start of `p` (n > 0 bytes) following the table
// of well-formed byte sequences in chapter 3 of the Unicode Standard: the second
// byte's range is what excludes overlong forms (E0, F0), surrogates (ED) and
// values above U+10FFFF (F4). Returns the bytes used, or 0 when invalid.
std::size_t decode_one(const unsigned char* p, std::size_t n, char32_t& out) {
    const unsigned lead = p[0];
    if (lead < 0x80) {
        out = lead;
        return 1;
    }
    std::size_t size = 0;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    char32_t c = 0;
    if (lead < 0xC2) {
        return 0;  // a continuation byte, or C0/C1 which only start overlong forms
    } else if (lead < 0xE0) {
        size = 2;
        c = lead & 0x1Fu;
    } else if (lead < 0xF0) {
        size = 3;
        c = lead & 0x0Fu;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead < 0xF5) {
        size = 4;
        c = lead & 0x07u;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (n < size) return 0;
    const unsigned second = p[1];
    if (second < low || second > high) return 0;
    c = (c << 6) | (second & 0x3Fu);
    for (std::size_t i = 2; i < size; ++i) {
        const unsigned next = p[i];
        if ((next & 0xC0u) != 0x80u) return 0;
        c = (c << 6) | (next & 0x3Fu);
    }
    out = c;
    return size;
}

// Returns the mappings of `c`. The stage-1 index stops at kCaseLimit because no
// code point from there up has a case mapping.
const CaseRecord& record_of(char32_t c) {
    if (c >= kCaseLimit) return kCaseRecords[0];
    constexpr char32_t block_mask = (char32_t{1} << kCaseBlockShift) - 1;
    const std::size_t block = kCaseStage1[c >> kCaseBlockShift];
    return kCaseRecords[kCaseStage2[(block << kCaseBlockShift) + (c & block_mask)]];
}

enum class AsciiCase { lower, upper };

// Returns the ASCII mapping of byte `b` < 0x80; no ASCII letter has a full
// mapping that leaves ASCII, under folding or either case.
char map_ascii(unsigned char b, AsciiCase to) {
    if (to == AsciiCase::lower) {
        return static_cast<char>(static_cast<unsigned>(b - 'A') < 26u ? b + 0x20 : b);
    }
    return static_cast<char>(static_cast<unsigned>(b - 'a') < 26u ? b - 0x20 : b);
}

// Returns `utf8` with each code point replaced by its mapping in `field`. Bytes
// that are not part of valid UTF-8 are copied unchanged, so that a caller that
// broke the precondition gets its bytes back rather than undefined behaviour.
std::string map_full(std::string_view utf8, std::int32_t CaseRecord::*field, AsciiCase ascii) {
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const std::size_t n = utf8.size();

    // Paths and manifest keys are overwhelmingly ASCII: map the ASCII prefix in
    // place and leave the table walk to whatever follows it.
    std::string out(utf8);
    std::size_t i = 0;
    for (; i < n && p[i] < 0x80; ++i) out[i] = map_ascii(p[i], ascii);
    if (i == n) return out;
    out.resize(i);

    while (i < n) {
        if (p[i] < 0x80) {
            out.push_back(map_ascii(p[i], ascii));
            ++i;
            continue;
        }
        char32_t c = 0;
        const std::size_t size = decode_one(p + i, n - i, c);
        if (size == 0) {
            out.push_back(static_cast<char>(p[i]));
            ++i;
            continue;
        }
        const std::int32_t value = record_of(c).*field;
        if (value == 0) {
            out.append(utf8.substr(i, size));
        } else if ((value & 1) != 0) {
            const auto offset = static_cast<std::size_t>(value >> (kCaseSpecialLengthBits + 1));
            const auto bytes =
                static_cast<std::size_t>((value >> 1) & ((1 << kCaseSpecialLengthBits) - 1));
            out.append(reinterpret_cast<const char*>(kCaseSpecialUtf8) + offset, bytes);
        } else {
            append_utf8(out, static_cast<char32_t>(c + static_cast<char32_t>(value >> 1)));
        }
        i += size;
    }
    return out;
}

}  // namespace

std::optional<std::u32string> decode(std::string_view utf8) {
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const std::size_t n = utf8.size();
    std::u32string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n;) {
        char32_t c = 0;
        const std::size_t size = decode_one(p + i, n - i, c);
        if (size == 0) return std::nullopt;
        out.push_back(c);
        i += size;
    }
    return out;
}

bool is_valid(std::string_view utf8) {
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const std::size_t n = utf8.size();
    std::size_t i = 0;
    while (i < n) {
        // Skip ASCII eight bytes at a time; memcpy keeps the load aligned-agnostic.
        if (n - i >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, p + i, sizeof word);
            if ((word & 0x8080808080808080u) == 0) {
                i += 8;
                continue;
            }
        }
        char32_t c = 0;
        const std::size_t size = decode_one(p + i, n - i, c);
        if (size == 0) return false;
        i += size;
    }
    return true;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        const char bytes[] = {static_cast<char>(0xC0 | (c >> 6)),
                              static_cast<char>(0x80 | (c & 0x3F))};
        out.append(bytes, sizeof bytes);
    } else if (c < 0x10000) {
        const char bytes[] = {static_cast<char>(0xE0 | (c >> 12)),
                              static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                              static_cast<char>(0x80 | (c & 0x3F))};
        out.append(bytes, sizeof bytes);
    } else {
        const char bytes[] = {static_cast<char>(0xF0 | (c >> 18)),
                              static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                              static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                              static_cast<char>(0x80 | (c & 0x3F))};
        out.append(bytes, sizeof bytes);
    }
}

std::string encode(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char32_t c : text) {
        const bool scalar = c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
        append_utf8(out, scalar ? c : U'\uFFFD');
    }
    return out;
}

std::size_t length(std::string_view utf8) {
    // Counts like the mappings walk: one per valid sequence and, should the
    // precondition be broken, one per stray byte.
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const std::size_t n = utf8.size();
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++count) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        char32_t c = 0;
        const std::size_t size = decode_one(p + i, n - i, c);
        i += size == 0 ? 1 : size;
    }
    return count;
}

std::string casefold(std::string_view utf8) {
    return map_full(utf8, &CaseRecord::full_fold, AsciiCase::lower);
}

std::string to_upper(std::string_view utf8) {
    return map_full(utf8, &CaseRecord::full_upper, AsciiCase::upper);
}

std::string to_lower(std::string_view utf8) {
    return map_full(utf8, &CaseRecord::full_lower, AsciiCase::lower);
}

char32_t simple_fold(char32_t c) {
    if (c < 0x80) return c - U'A' < 26u ? c + 0x20 : c;
    return static_cast<char32_t>(c + static_cast<char32_t>(record_of(c).simple_fold));
}

std::string lossy_utf8(std::string_view text) {
  if (is_valid(text)) return std::string(text);
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    while (length <= 4 && i + length <= text.size() && !is_valid(text.substr(i, length))) ++length;
    if (length <= 4 && i + length <= text.size()) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace beta::unicode
