#include "beta_guard/path_rules.h"

#include <array>

#include "beta_guard/security_error.h"
#include "platform/file_status.h"
#include "platform/sha256.h"
#include "platform/unicode.h"
#include "platform/utf8_path.h"

namespace beta {
namespace {

// The bytes no component may hold: everything below U+0020 and <>:"|?*. Every
// byte of a multi-byte UTF-8 sequence is 0x80 or above, so testing bytes tests
// characters.
constexpr std::array<bool, 256> kUnsafeByte = [] {
  std::array<bool, 256> unsafe{};
  for (std::size_t b = 0; b < 0x20; ++b) unsafe[b] = true;
  for (const char c : std::string_view("<>:\"|?*")) unsafe[static_cast<unsigned char>(c)] = true;
  return unsafe;
}();

bool is_unsafe_component(std::string_view c) {
  if (c.empty() || c == "." || c == ".." || c.back() == ' ' || c.back() == '.') return true;
  for (const char ch : c)
    if (kUnsafeByte[static_cast<unsigned char>(ch)]) return true;
  return false;
}

// Device names are ASCII, and no other character upper-cases into one, so an
// ASCII case-insensitive comparison is exact.
bool is_reserved_base(std::string_view component) {
  const std::string_view base = component.substr(0, component.find('.'));
  if (base.size() != 3 && base.size() != 4) return false;
  std::array<char, 4> up{};
  for (std::size_t i = 0; i < base.size(); ++i) {
    const char ch = base[i];
    up[i] = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
  }
  const std::string_view u(up.data(), base.size());
  if (u.size() == 3) return u == "CON" || u == "PRN" || u == "AUX" || u == "NUL";
  return (u.substr(0, 3) == "COM" || u.substr(0, 3) == "LPT") && u[3] >= '0' && u[3] <= '9';
}

// safe_relative(name) for a `name` whose first `checked` bytes are 0 or a
// valid release path and a '/': those bytes hold no '\', '%', broken UTF-8 or
// refused component, so only the rest is searched, in the same order.
const std::string& check_from(const std::string& name, std::size_t checked) {
  const std::string_view rest = std::string_view(name).substr(checked);
  if (name.empty() || rest.find('\\') != std::string_view::npos || rest.find('%') != std::string_view::npos ||
      !unicode::is_valid(rest) || unicode::length(name) > kMaxReleasePath)
    throw SecurityError("Invalid release path");
  std::size_t start = checked;
  for (;;) {
    const std::size_t end = name.find('/', start);
    const std::string_view component =
        std::string_view(name).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (is_unsafe_component(component)) throw SecurityError("Unsafe release path: " + name);
    if (is_reserved_base(component)) throw SecurityError("Reserved filename");
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return name;
}

}  // namespace

const std::string& safe_relative(const std::string& name) { return check_from(name, 0); }

const std::string& safe_relative_below(const std::string& path, std::size_t checked) {
  // A prefix that cannot be a checked folder followed by '/' gets the full
  // check: the shortcut must never accept what the full check refuses.
  if (checked > path.size() || (checked != 0 && path[checked - 1] != '/')) return safe_relative(path);
  return check_from(path, checked);
}

const std::string& safe_relative(const json::Value& name) {
  if (!name.is_string()) throw SecurityError("Invalid release path");
  return safe_relative(name.as_string());
}

std::string path_key(std::string_view release_path) { return unicode::casefold(release_path); }

void append_path_key(std::string& out, std::string_view name) {
  // ASCII folds to ASCII lower case, byte for byte; anything else takes the
  // full table walk.
  std::size_t ascii = 0;
  while (ascii < name.size() && static_cast<unsigned char>(name[ascii]) < 0x80) ++ascii;
  if (ascii < name.size()) {
    out += unicode::casefold(name);
    return;
  }
  const std::size_t at = out.size();
  out.resize(at + name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    out[at + i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
}

std::string path_suffix(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) return {};
  return unicode::to_lower(last.substr(dot));
}

std::filesystem::path absolute_lexical(const std::filesystem::path& root) {
  std::filesystem::path abs = std::filesystem::absolute(root);
  // A trailing separator or "." names the same directory; neither can pass
  // through a link, so dropping them resolves nothing.
  while ((!abs.has_filename() || abs.filename() == ".") && abs.has_relative_path()) abs = abs.parent_path();
  return abs;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (a == b) return true;
  return platform::names_ignore_case() &&
         path_key(platform::generic_utf8_of(a)) == path_key(platform::generic_utf8_of(b));
}

std::filesystem::path safe_local(const std::filesystem::path& root, const std::string& name) {
  safe_relative(name);
  const std::filesystem::path base = absolute_lexical(root);

  for (std::filesystem::path dir = base;; dir = dir.parent_path()) {
    if (platform::exists_followed(dir) && platform::entry_status(dir).is_link)
      throw SecurityError("Reparse point in client root");
    if (dir == dir.parent_path()) break;
  }

  std::filesystem::path current = base;
  std::size_t start = 0;
  bool walking = true;
  for (;;) {
    const std::size_t end = name.find('/', start);
    current /= platform::path_from_utf8(
        std::string_view(name).substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (walking) {
      const platform::EntryStatus st = platform::entry_status(current);
      if (!st.exists) {
        walking = false;  // nothing below a missing component exists either
      } else if (st.is_link) {
        throw SecurityError("Reparse point: " + name);
      } else if (st.is_regular && st.link_count != 1) {
        throw SecurityError("Hard link: " + name);
      }
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return current;
}

std::string digest(const std::filesystem::path& path) { return platform::sha256_file_hex(path); }

}  // namespace beta
