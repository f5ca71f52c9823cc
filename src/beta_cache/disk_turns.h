#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>

// Letting many threads hash files while few of their reads wait on a
// rotational disk at once.
namespace beta {

// The most reads of hashing threads that wait on a rotational disk at once:
// more readers there only add seeks.
inline constexpr unsigned kMaxRotationalHashingThreads = 2;

// Returns how many hashing reads of files under `root` may wait on its disk
// at once: kMaxRotationalHashingThreads on a rotational disk, 0 (no limit)
// on any other or when that cannot be told. The second form decides from
// what the system said of the disk.
unsigned disk_readers(const std::filesystem::path& root);
unsigned disk_readers(std::optional<bool> rotational);

// Turns for the reads that must wait on one disk, shared by the threads that
// hash its files. A read first takes what the system can give without I/O;
// only when that gives nothing does it wait for a turn, read as usual and
// give the turn back. So files in the page cache are hashed on every thread
// at once, while at most `readers` threads wait on the disk.
class DiskTurns {
 public:
  // `readers` turns; 0: no turns at all, every read is a plain read.
  explicit DiskTurns(unsigned readers) : readers_(readers) {}
  DiskTurns(const DiskTurns&) = delete;
  DiskTurns& operator=(const DiskTurns&) = delete;

  unsigned readers() const { return readers_; }

  // Reads up to `buffer.size()` bytes of `file` at `offset` as its read_at
  // does, returning the number read (0 at the end), through
  // read_at_if_cached first when there are turns.
  template <class File>
  std::size_t read(File& file, std::uint64_t offset, std::span<std::byte> buffer) {
    if (readers_ == 0) return file.read_at(offset, buffer);
    if (const std::optional<std::size_t> n = file.read_at_if_cached(offset, buffer)) return *n;
    const Turn turn(*this);
    return file.read_at(offset, buffer);
  }

 private:
  // Held for one read that may wait on the disk.
  class Turn {
   public:
    explicit Turn(DiskTurns& turns);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    DiskTurns& turns_;
  };

  const unsigned readers_;
  std::mutex mutex_;
  std::condition_variable freed_;
  unsigned reading_ = 0;  // turns held
};

}  // namespace beta
