#include "beta_cache/disk_turns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "beta_cache/hash_pool.h"
#include "platform/storage.h"
#include "support/temp_dir.h"

namespace beta {
namespace {

constexpr std::size_t kBlock = 64;

// The byte a FakeDiskFile holds at `offset`.
std::byte byte_at(std::uint64_t offset) { return static_cast<std::byte>((offset * 7) >> 2); }

// A file of 16 blocks whose even blocks are in memory and whose odd ones must
// come from the disk; it counts the disk reads under way at once. A disk read
// lets the other threads run a while before it ends, so that readers that
// were not held back would meet inside it.
class FakeDiskFile {
 public:
  static constexpr std::uint64_t kSize = 16 * kBlock;

  std::optional<std::size_t> read_at_if_cached(std::uint64_t offset, std::span<std::byte> buffer) {
    ++cached_asks;
    if (offset / kBlock % 2 == 1) return std::nullopt;
    return fill(offset, buffer);
  }

  std::size_t read_at(std::uint64_t offset, std::span<std::byte> buffer) {
    const int now = ++reading;
    for (int most_seen = most.load(); now > most_seen && !most.compare_exchange_weak(most_seen, now);) {
    }
    ++disk_reads;
    for (int i = 0; i < 200; ++i) std::this_thread::yield();
    --reading;
    return fill(offset, buffer);
  }

  std::atomic<int> reading{0};
  std::atomic<int> most{0};
  std::atomic<int> disk_reads{0};
  std::atomic<int> cached_asks{0};

 private:
  static std::size_t fill(std::uint64_t offset, std::span<std::byte> buffer) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), kSize - std::min(offset, kSize)));
    for (std::size_t i = 0; i < n; ++i) buffer[i] = byte_at(offset + i);
    return n;
  }
};

// Eight threads read the whole fake file block by block through the same
// turns: with turns, only the odd blocks go to the disk and at most that many
// disk reads are under way at once; without, every read is a plain one. Every
// thread gets every byte.
TEST(DiskTurns, AtMostTheTurnsOfReadsWaitOnTheDiskAndCachedReadsTakeNone) {
  constexpr int kThreads = 8;
  // Each thread reads the 16 blocks and then once more at the end, which is
  // in memory.
  constexpr int kReads = static_cast<int>(FakeDiskFile::kSize / kBlock) + 1;
  struct Case {
    unsigned readers;
    int disk_reads;
    int cached_asks;
  };
  for (const Case c : {Case{0, kThreads * kReads, 0}, Case{1, kThreads * (kReads / 2), kThreads * kReads},
                       Case{2, kThreads * (kReads / 2), kThreads * kReads}}) {
    SCOPED_TRACE(c.readers);
    DiskTurns turns(c.readers);
    FakeDiskFile file;
    std::atomic<int> wrong_bytes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        std::vector<std::byte> buffer(kBlock);
        std::uint64_t offset = 0;
        for (std::size_t n; (n = turns.read(file, offset, buffer)) > 0; offset += n)
          for (std::size_t i = 0; i < n; ++i)
            if (buffer[i] != byte_at(offset + i)) ++wrong_bytes;
        if (offset != FakeDiskFile::kSize) ++wrong_bytes;
      });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong_bytes, 0);
    EXPECT_EQ(file.disk_reads, c.disk_reads);
    EXPECT_EQ(file.cached_asks, c.cached_asks);
    if (c.readers > 0) {
      EXPECT_LE(file.most, static_cast<int>(c.readers));
    }
  }
}

// A fake whose disk reads wait until the test opens a gate.
class GatedFile {
 public:
  std::optional<std::size_t> read_at_if_cached(std::uint64_t offset, std::span<std::byte> buffer) {
    if (offset > 0) return std::nullopt;
    std::fill(buffer.begin(), buffer.end(), std::byte{'c'});
    return buffer.size();
  }
  std::size_t read_at(std::uint64_t, std::span<std::byte> buffer) {
    ++reading;
    while (!open) std::this_thread::yield();
    std::fill(buffer.begin(), buffer.end(), std::byte{'d'});
    return buffer.size();
  }

  std::atomic<int> reading{0};
  std::atomic<bool> open{false};
};

// While every turn is held by a read that waits on the disk, a read the
// system serves from memory still goes through at once.
TEST(DiskTurns, ACachedReadNeedsNoTurnWhileEveryTurnIsHeld) {
  DiskTurns turns(2);
  GatedFile file;
  std::vector<std::thread> holders;
  for (int i = 0; i < 2; ++i)
    holders.emplace_back([&] {
      std::byte b[4];
      turns.read(file, 100, b);
    });
  while (file.reading < 2) std::this_thread::yield();
  std::byte cached[4] = {};
  EXPECT_EQ(turns.read(file, 0, cached), 4u);  // would wait forever for a turn
  EXPECT_EQ(cached[3], std::byte{'c'});
  file.open = true;
  for (std::thread& t : holders) t.join();
}

// The disk of a root no longer narrows the hashing threads; it limits only
// the readers that wait on it, and only a rotational disk does.
TEST(HashingThreads, EveryCoreHashesAndOnlyARotationalDiskLimitsItsReaders) {
  EXPECT_EQ(disk_readers(std::optional<bool>(true)), kMaxRotationalHashingThreads);
  EXPECT_EQ(disk_readers(std::optional<bool>(false)), 0u);
  EXPECT_EQ(disk_readers(std::nullopt), 0u);

  test::TempDir t;
  const std::optional<bool> rotational = platform::on_rotational_disk(t.path());
  SCOPED_TRACE(rotational ? (*rotational ? "rotational" : "not rotational") : "unknown");
  EXPECT_EQ(hashing_threads(), std::clamp(platform::online_cores(), 1u, kMaxHashingThreads));
  EXPECT_EQ(disk_readers(t.path()), disk_readers(rotational));
}

}  // namespace
}  // namespace beta
