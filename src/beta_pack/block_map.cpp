/*
 * Decides whether a manifest row carries a usable block map. validate_chunks tests the path with
 * PACK_PATH, then the member names, then schema and block size, and last the hashes, whose
 * expected count comes from the block size. The returned map borrows the row's hash array, so the
 * row must outlive it and stay unchanged.
 */
#include "beta_pack/block_map.h"

#include <array>

#include "beta_guard/security_error.h"
#include "platform/unicode.h"

namespace beta {
namespace {

// Advances `at` past `literal` (lower-case ASCII letters and punctuation) when
// the text there matches it under simple case folding.
bool match_literal(const std::u32string& text, std::size_t& at, std::string_view literal) {
  // Works on a copy, so a failed match leaves `at` where it was.
  std::size_t i = at;
  for (const char want : literal) {
    if (i >= text.size() || unicode::simple_fold(text[i]) != static_cast<char32_t>(want)) return false;
    ++i;
  }
  at = i;
  return true;
}

bool match_digit(const std::u32string& text, std::size_t& at) {
  if (at >= text.size() || text[at] < U'0' || text[at] > U'9') return false;
  ++at;
  return true;
}

}  // namespace

bool PackPathPattern::matches(std::string_view path) const {
  // Folding needs whole code points; a path that does not decode matches nothing.
  const std::optional<std::u32string> text = unicode::decode(path);
  if (!text) return false;
  std::size_t at = 0;
  if (!match_literal(*text, at, "data/")) return false;
  // The first attempt moves only copies, so `at` still stands after "data/" for the second:
  // "Data/Pack07.pf" fails "packs/" at the '0' and is matched by the last return.
  std::size_t after_packs = at;
  if (match_literal(*text, after_packs, "packs/")) {
    // "Packs/" is optional; try with it first, then without, as a regex would.
    std::size_t a = after_packs;
    if (match_literal(*text, a, "pack") && match_digit(*text, a) && match_digit(*text, a) &&
        match_literal(*text, a, ".pf") && a == text->size())
      return true;
  }
  return match_literal(*text, at, "pack") && match_digit(*text, at) && match_digit(*text, at) &&
         match_literal(*text, at, ".pf") && at == text->size();
}

bool is_lower_hex64(const json::Value& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.as_string();
  if (s.size() != 64) return false;
  for (const char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<BlockMap> validate_chunks(const json::Value& row) {
  const json::Value* chunks = row.find("Chunks");
  if (chunks == nullptr) return std::nullopt;
  if (!PACK_PATH.matches(row.at("Path").as_string()))
    throw SecurityError("Block map is only supported for pack payloads");

  static constexpr std::array<std::string_view, 3> kMembers = {"Schema", "BlockSize", "Hashes"};
  // Three members with all three names found leave no room for an unknown one.
  bool shape = chunks->is_object() && chunks->as_object().size() == kMembers.size();
  for (const auto name : kMembers) shape = shape && chunks->find(name) != nullptr;
  if (!shape) throw SecurityError("Invalid pack block map");

  const json::Value& schema = chunks->at("Schema");
  const json::Value& block_size = chunks->at("BlockSize");
  // Anything that is not an integer in 64 bits reads as 0, which the range refuses.
  const std::int64_t bs = block_size.is_integer() ? block_size.as_int64().value_or(0) : 0;
  // The digits are compared as text, so a schema number of any length needs no conversion. A power
  // of two shares no bit with its predecessor: 3 MiB is in range but leaves 2 MiB set, and is
  // refused.
  if (!schema.is_integer() || schema.as_integer().digits != "1" || bs < (1 << 20) || bs > (1 << 24) ||
      (bs & (bs - 1)) != 0)
    throw SecurityError("Unsupported pack block map schema or block size");

  BlockMap map;
  map.block_size = static_cast<std::uint64_t>(bs);
  map.size = static_cast<std::uint64_t>(*row.at("Size").as_int64());
  const json::Value& hashes = chunks->at("Hashes");
  // The type test comes first because as_array needs an array. A Size of 5 MiB in 2 MiB blocks
  // needs exactly 3 hashes, the last for a short block; a Size of 0 needs an empty array.
  bool good = hashes.is_array() && hashes.as_array().size() == map.block_count() && hashes.as_array().size() <= 65536;
  if (good)
    for (const auto& h : hashes.as_array()) good = good && is_lower_hex64(h);
  if (!good) throw SecurityError("Invalid pack block hashes or count");
  map.hashes = &hashes.as_array();
  return map;
}

}  // namespace beta
