#include "beta_install/legacy_layout.h"

#include <cstdint>
#include <stdexcept>

#include "platform/directory.h"
#include "platform/errors.h"
#include "platform/file_io.h"
#include "platform/utf8_path.h"

namespace beta {
namespace {

// Journals and result files are a few hundred bytes; anything near this size
// is not one, and is refused before it is taken into memory.
constexpr std::uint64_t kMaxLegacyFile = 1 << 20;

}  // namespace

std::string client_name(const std::filesystem::path& root) {
  return platform::utf8_of(root.filename());
}

json::Value read_json_file(const std::filesystem::path& path, std::string_view what) {
  std::string text;
  try {
    text = platform::read_file(path, kMaxLegacyFile);
  } catch (const std::length_error&) {
    throw MalformedInput(std::string(what) + " is too large: " + platform::utf8_of(path));
  }
  return json::parse(text);
}

json::Value read_json_object(const std::filesystem::path& path, std::string_view what) {
  json::Value value = read_json_file(path, what);
  if (!value.is_object()) throw MalformedInput(std::string(what) + " is not a JSON object: " + platform::utf8_of(path));
  return value;
}

std::string text_member(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

void remove_directory_tree(const std::filesystem::path& dir) {
  platform::Directory::open(dir.parent_path()).remove_tree(dir.filename());
}

}  // namespace beta
