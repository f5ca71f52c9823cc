#include "beta_install/sealed_record.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <system_error>

#include "beta_cache/protect.h"
#include "beta_guard/path_rules.h"
#include "beta_guard/security_error.h"
#include "beta_install/workspace.h"
#include "platform/atomic_file.h"
#include "platform/directory.h"
#include "platform/file_io.h"

namespace beta {
namespace {

constexpr const char* kUnreadable = "Unreadable updater record; preserve it for recovery";

std::string record_name(const std::string& name) { return ".launcher/" + name; }

// Returns the whole record file, or absent when it (or the workspace) is
// missing. Reading stops past the limit, so a file that grows while it is read
// is still refused as oversized rather than taken into memory.
std::optional<std::string> read_record_file(const std::filesystem::path& path) {
  try {
    // Opened inside the held workspace, never through a link and never waiting
    // on a FIFO: what safe_local checked is what is read, or nothing is.
    platform::InputFile file(platform::Directory::open(path.parent_path()), path.filename());
    if (file.size() > kMaxSealedRecord) throw SecurityError("Oversized updater record");
    std::optional<std::string> bytes = platform::read_rest(file, kMaxSealedRecord);
    if (!bytes) throw SecurityError("Oversized updater record");
    return bytes;
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) return std::nullopt;
    throw SecurityError(kUnreadable);
  }
}

// Returns the text sealed in `sealed`, the bytes of `.launcher/<name>`.
std::string unseal_record(const std::filesystem::path& root, const std::string& name, std::string_view sealed,
                          const platform::Sealer& sealer) {
  try {
    return protect_file(sealed, true, sealer, root, name);
  } catch (const std::system_error&) {
    throw SecurityError(kUnreadable);
  } catch (const MalformedInput&) {
    throw SecurityError(kUnreadable);
  }
}

// Seals `text` and stores it as `.launcher/<name>` in one atomic step.
void write_sealed_text(const std::filesystem::path& root, const std::string& name, std::string_view text,
                       const platform::Sealer& sealer) {
  workspace(root);
  const std::filesystem::path path = safe_local(root, record_name(name));
  const std::filesystem::path temporary = safe_local(root, record_name(name) + ".new");
  // Sealed before the temporary is opened, so a refusal to seal writes nothing.
  const std::string sealed = protect_file(text, false, sealer, root, name);
  platform::AtomicFile file(temporary);
  file.write(sealed);
  file.commit_as(path);
}

// Returns whether the record file at `path` starts with the header of an
// earlier build's envelope, reading only that header: the usual record, of
// the current form, costs one open and a few bytes, however large it is.
bool is_earlier_form(const std::filesystem::path& path) {
  try {
    platform::InputFile file(platform::Directory::open(path.parent_path()), path.filename());
    std::array<std::byte, 4> header{};
    std::size_t got = 0;
    while (got < header.size()) {
      const std::size_t n = file.read(std::span(header).subspan(got));
      if (n == 0) break;
      got += n;
    }
    const std::string_view text(reinterpret_cast<const char*>(header.data()), got);
    return platform::Sealer::version_of(text) == platform::kEarlierSealVersion;
  } catch (const std::system_error&) {
    return false;  // missing or unreadable: its reader reports it
  }
}

}  // namespace

std::optional<std::string> read_sealed_text(const std::filesystem::path& root, const std::string& name,
                                            const platform::Sealer& sealer) {
  const std::filesystem::path path = safe_local(root, record_name(name));
  const std::optional<std::string> sealed = read_record_file(path);
  if (!sealed) return std::nullopt;
  return unseal_record(root, name, *sealed, sealer);
}

void reseal_earlier_form(const std::filesystem::path& root, const std::string& name,
                         const platform::Sealer& sealer) {
  std::optional<std::string> text;
  try {
    const std::filesystem::path path = safe_local(root, record_name(name));
    if (!is_earlier_form(path)) return;
    const std::optional<std::string> sealed = read_record_file(path);
    if (!sealed) return;
    text = unseal_record(root, name, *sealed, sealer);
  } catch (const SecurityError&) {
    return;  // left as it is for its owner to report
  }
  write_sealed_text(root, name, *text, sealer);
}

std::optional<json::Value> parse_sealed_text(std::string_view text) {
  json::Value value;
  try {
    // parse accepts strict UTF-8 only, so it is the decoding check as well.
    value = json::parse(text);
  } catch (const MalformedInput&) {
    throw SecurityError(kUnreadable);
  }
  if (value.is_null()) return std::nullopt;
  return value;
}

std::optional<json::Value> read_sealed(const std::filesystem::path& root, const std::string& name,
                                       const platform::Sealer& sealer) {
  const std::optional<std::string> text = read_sealed_text(root, name, sealer);
  if (!text) return std::nullopt;
  return parse_sealed_text(*text);
}

// The one place the records' text form is chosen: record_text and
// is_record_text must agree byte for byte.
constexpr json::Separators kRecordSeparators = json::Separators::spaced;

std::string record_text(const json::Value& value) { return json::dump(value, kRecordSeparators); }

bool is_record_text(std::string_view text, const json::Value& value) {
  struct Differs {};
  std::size_t at = 0;
  const json::Sink compare = [&](std::string_view piece) {
    if (at > text.size() || text.substr(at, piece.size()) != piece) throw Differs{};
    at += piece.size();
  };
  try {
    std::string buffer;
    json::dump_to(buffer, compare, value, kRecordSeparators);
    compare(buffer);
  } catch (const Differs&) {
    return false;
  }
  return at == text.size();
}

void write_sealed(const std::filesystem::path& root, const std::string& name, const json::Value& value,
                  const platform::Sealer& sealer) {
  write_sealed_text(root, name, record_text(value), sealer);
}

bool is_empty_record(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::null:
      return true;
    case json::Value::Kind::boolean:
      return !v.as_bool();
    case json::Value::Kind::integer:
      return v.as_integer().digits == "0";
    case json::Value::Kind::real:
      return v.as_double() == 0.0;
    case json::Value::Kind::string:
      return v.as_string().empty();
    case json::Value::Kind::array:
      return v.as_array().empty();
    case json::Value::Kind::object:
      return v.as_object().empty();
  }
  return false;
}

}  // namespace beta
