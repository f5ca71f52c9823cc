#include "beta_guard/path_rules.h"

#include <array>

#include "beta_guard/security_error.h"
#include "platform/file_status.h"
#include "platform/sha256.h"
#include "platform/unicode.h"

namespace beta {
namespace {

constexpr std::string_view kForbidden = "<>:\"|?*";

bool is_unsafe_component(std::string_view c) {
  if (c.empty() || c == "." || c == ".." || c.back() == ' ' || c.back() == '.') return true;
  for (const char ch : c) {
    if (static_cast<unsigned char>(ch) < 0x20 || kForbidden.find(ch) != std::string_view::npos) return true;
  }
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

}  // namespace

const std::string& safe_relative(const std::string& name) {
  if (name.empty() || name.find_first_of("\\%") != std::string::npos || !unicode::is_valid(name) ||
      unicode::length(name) > kMaxReleasePath)
    throw SecurityError("Invalid release path");
  std::size_t start = 0;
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

const std::string& safe_relative(const json::Value& name) {
  if (!name.is_string()) throw SecurityError("Invalid release path");
  return safe_relative(name.as_string());
}

std::string path_key(std::string_view release_path) { return unicode::casefold(release_path); }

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
    current /= name.substr(start, end == std::string::npos ? std::string::npos : end - start);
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
