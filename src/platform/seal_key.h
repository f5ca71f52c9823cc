#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

// Where the sealing key of the current user account lives and how it is kept.
// Only the sealing uses this; its OS part holds every file-system rule that
// makes the key the account's own.
namespace beta::platform {

inline constexpr std::size_t kSealKeySize = 32;
using SealKey = std::array<std::uint8_t, kSealKeySize>;

// Returns the numeric identity of the account that runs the program (the
// effective user id on POSIX); envelopes are bound to it.
std::uint64_t current_user_id();

// Returns the directory that holds the current account's key, found from the
// account database and not from the environment:
// <home>/.local/share/beta-guard on POSIX. Throws an operating-system error when
// the account has no usable home directory.
std::filesystem::path default_seal_key_dir();

// Returns the key kept in `dir`, or absent when `dir` or the key file is
// missing. Throws an operating-system error when the directory or the key file
// is not private to the account (a link, another owner, any access for group or
// others, a key file that is not a regular file of mode 0600 and exactly
// kSealKeySize bytes) or cannot be read.
std::optional<SealKey> read_seal_key(const std::filesystem::path& dir);

// Returns the key kept in `dir`, storing `candidate` there first when there is
// none yet. The directory and its missing ancestors are created private to the
// account; the key file appears complete, forced to disk, in one step and is
// never replaced, so of several creators racing one wins and all return its key.
// Throws as read_seal_key does, and when the key cannot be stored.
SealKey create_seal_key(const std::filesystem::path& dir, const SealKey& candidate);

}  // namespace beta::platform
