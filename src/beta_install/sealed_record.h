#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/sealing.h"

// Sealed records: JSON values kept across runs in the workspace as
// `.launcher/<name>`, sealed for the current user account and bound to their
// name (sealed_file_binding), so a record never opens under another name. A
// client copied, moved or restored from a backup keeps its records: where it
// stands is not bound. Records sealed by earlier builds, which were also bound
// to their client root's identity, still open in that same root
// (protect_file), and the next write replaces them in the current form.
namespace beta {

// The largest record file read_sealed accepts, in bytes (32 MiB).
inline constexpr std::uint64_t kMaxSealedRecord = 33554432;

// Returns the JSON value sealed in `.launcher/<name>` under `root`, or absent
// when the file or the workspace does not exist or the record holds JSON null.
// Throws the path rules' SecurityError unchanged, SecurityError "Oversized
// updater record" for a file larger than kMaxSealedRecord, and SecurityError
// "Unreadable updater record; preserve it for recovery" for every other failure:
// an operating-system error, an envelope that will not unseal (another
// account's, altered, truncated, sealed under another name, or of the earlier
// form and sealed for another client root), content that is not UTF-8 JSON, a
// link, a FIFO or anything but a regular file in the record's place (opened
// without following or waiting).
// The file is never changed.
std::optional<json::Value> read_sealed(const std::filesystem::path& root, const std::string& name,
                                       const platform::Sealer& sealer = platform::Sealer());

// Returns the text sealed in `.launcher/<name>` under `root`, unsealed and not
// yet parsed, or absent when the file or the workspace does not exist; with
// read_sealed's refusals, except that the text is not checked to be JSON.
// Lets a caller that expects a known value compare texts instead of parsing.
std::optional<std::string> read_sealed_text(const std::filesystem::path& root, const std::string& name,
                                            const platform::Sealer& sealer);
// Returns the value of a text read_sealed_text gave, as read_sealed returns
// it (absent for JSON null); throws its refusal for text that is not UTF-8 JSON.
std::optional<json::Value> parse_sealed_text(std::string_view text);

// Returns the text write_sealed seals for `value`.
std::string record_text(const json::Value& value);
// Returns whether `text` is exactly record_text(value), without holding that
// text whole: it is compared piece by piece as it is written, and writing
// stops at the first difference.
bool is_record_text(std::string_view text, const json::Value& value);

// Stores `value` as the sealed record `.launcher/<name>` of the client root
// `root`, creating the workspace when needed and replacing the previous record
// in one atomic step through `.launcher/<name>.new`. The sealed text is spaced
// ASCII JSON with the members in their own order. Throws the path rules'
// SecurityError, "Cannot protect integrity cache" when sealing fails (nothing is
// written then) and operating-system errors; the previous record is untouched
// after any failure, and the temporary may remain.
void write_sealed(const std::filesystem::path& root, const std::string& name, const json::Value& value,
                  const platform::Sealer& sealer = platform::Sealer());

// Rewrites `.launcher/<name>` under `root` in the current form when an earlier
// build sealed it, its text unchanged, so that the client can be copied, moved
// or restored afterwards without losing it. Does nothing for a missing record,
// one already in the current form, or one that will not open (its owner's next
// read reports that). Throws write_sealed's failures.
void reseal_earlier_form(const std::filesystem::path& root, const std::string& name,
                         const platform::Sealer& sealer = platform::Sealer());

// Returns true when a record's value holds nothing, read as Python reads a
// value's truth: null, false, zero, and an empty string, array or object.
bool is_empty_record(const json::Value& value);

}  // namespace beta
