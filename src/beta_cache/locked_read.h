#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "beta_cache/disk_turns.h"
#include "platform/file_identity.h"
#include "platform/sha256.h"

// Reading a file while no other process can change it, for the integrity cache
// and for every reader that must hash exactly what it uses.
namespace beta {

// An open file: readable from its start, with writers and deleters excluded
// for as long as it lives (on Windows; platform::LockedFile says what POSIX
// can and cannot exclude).
using LockedRead = platform::LockedFile;

// Opens `path` for reading with writers excluded. Throws an operating-system
// error whose text is exactly "File in use or inaccessible: <path>" when it
// cannot be opened, while another process holds it open for writing included.
LockedRead locked_read(const std::filesystem::path& path);

// What one hashing thread reuses for every file it hashes: a 1 MiB read
// buffer, allocated once and never zero-filled (every byte hashed is a byte
// just read into it), one digest context, and the disk turns it shares with
// the other threads hashing files of the same root (none: plain reads).
class HashScratch {
 public:
  static constexpr std::size_t kBufferSize = std::size_t{1} << 20;

  HashScratch();
  // `turns` must outlive the scratch.
  explicit HashScratch(DiskTurns& turns);
  std::span<std::byte> buffer() { return {buffer_.get(), kBufferSize}; }
  platform::Sha256& hash() { return hash_; }
  DiskTurns* turns() const { return turns_; }

 private:
  std::unique_ptr<std::byte[]> buffer_;
  platform::Sha256 hash_;
  DiskTurns* turns_ = nullptr;
};

// Returns the SHA-256 of every byte of `file` from its start to its end, read
// through `scratch` (whose digest context it resets first, and whose turns
// its reads take when they must wait on the disk), so that nothing is
// allocated per file and memory does not grow with the file. Throws an
// operating-system error when a read fails.
std::array<std::uint8_t, 32> stream_digest(LockedRead& file, HashScratch& scratch);

// Same as lower-case hex, with a scratch of its own.
std::string stream_digest(LockedRead& file);

}  // namespace beta
