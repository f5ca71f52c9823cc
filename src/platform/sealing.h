#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Sealing bound to the current user account: bytes sealed here can be unsealed
// only by the same account on the same machine, and any change to them is
// detected.
//
// POSIX has no user-scoped data-protection service, so the envelope is built
// here with AES-256-GCM under a random 32-byte key that belongs to the account
// alone: the file <home>/.local/share/beta-guard/seal.key (home from the account
// database), mode 0600 in a directory of mode 0700, created on the first seal
// and never replaced. Envelope, 32 bytes longer than the sealed data:
//
//   offset 0   4 bytes  "BGS" followed by the version byte (kSealVersion)
//   offset 4  12 bytes  random nonce, fresh for every seal
//   offset 16  n bytes  AES-256-GCM ciphertext of the n data bytes
//   offset 16+n 16 bytes GCM tag
//
// The additional authenticated data is the envelope's own 4 header bytes, the
// account's numeric user id as 8 bytes big-endian, then the caller's binding
// bytes, so an envelope of another account refuses even under a copied key,
// and one sealed under another binding (another record name) refuses too.
//
// Envelopes of the earlier version byte (kEarlierSealVersion) have the same
// layout and are authenticated the same way; they still open, so that what was
// sealed before keeps opening. Only what their callers bound them to differs
// (see beta_cache/protect.h), and version_of tells the caller which form it
// holds. seal writes the current version only.
namespace beta::platform {

// The version byte of the envelopes seal writes.
inline constexpr std::uint8_t kSealVersion = 0x03;
// The version byte of the earlier envelopes, which unseal still opens.
inline constexpr std::uint8_t kEarlierSealVersion = 0x02;

class Sealer {
 public:
  // Seals with the current account's key at its default location.
  Sealer() = default;
  // Seals with the key kept in `key_dir` instead; tests give each case its own.
  explicit Sealer(std::filesystem::path key_dir);

  // Returns the envelope of `data` bound to `binding` (authenticated, not
  // stored), creating the account's key when it has none. Throws an
  // operating-system error whose text is exactly "Cannot protect integrity
  // cache" on every failure.
  std::string seal(std::string_view data, std::string_view binding = {}) const;
  // Returns the data sealed in `envelope` under the same `binding`. Never
  // creates a key: without one nothing sealed here can be opened. Throws the
  // same error as seal for altered, truncated or foreign envelopes, for one
  // sealed under another binding, and every other failure.
  std::string unseal(std::string_view envelope, std::string_view binding = {}) const;

  // Returns the version byte of `envelope` (kSealVersion or kEarlierSealVersion)
  // when it starts with the header of one of the two, else absent. Says nothing
  // about whether the rest of it will open.
  static std::optional<std::uint8_t> version_of(std::string_view envelope);

 private:
  std::filesystem::path key_dir_;  // empty: the account's default location
};

}  // namespace beta::platform
