// Pack staging with the weak sums of the new pack's pieces, against the HTTPS
// test server: how many bytes cross the network when bytes are inserted or a
// piece of a block is rewritten, that a weak match that is not the signed
// bytes never reaches the output, that a row without usable sums is fetched
// block by block as before, and what a partial made just now is taken to hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "beta_pack/pack_plan.h"
#include "beta_pack/pieces.h"
#include "platform/sha256.h"
#include "support/https_server.h"
#include "support/random_bytes.h"
#include "support/temp_dir.h"

namespace beta {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kBlock = 4194304;
constexpr std::uint64_t kPiece = MIN_PIECE_SIZE;
constexpr std::uint64_t kPlenty = std::uint64_t{1} << 50;

using test::random_bytes;

std::span<const std::byte> bytes_of(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

// The Pieces member of `bytes`, as the owners' tool writes it.
json::Value pieces_of(const std::string& bytes) {
  PieceSums sums(piece_size_for(bytes.size(), kBlock));
  sums.update(bytes_of(bytes));
  return sums.finish();
}

// `bytes` with the three bytes at `at` set to `first`, `second` and
// `third`. Two such runs that differ by +1, -2, +1 give every piece
// holding them the same weak sum: a and b both stay the same.
std::string with_run(std::string bytes, std::size_t at, int first, int second, int third) {
  bytes[at] = static_cast<char>(first);
  bytes[at + 1] = static_cast<char>(second);
  bytes[at + 2] = static_cast<char>(third);
  return bytes;
}

class PackPiecesTest : public ::testing::Test {
 protected:
  // Serves `content` as the new pack, keeps `old` as the live one (none when
  // absent), and
  // returns the plan and download of its row (`pieces` as its member, none
  // when absent).
  PackDownloadResult stage(const std::optional<std::string>& old, const std::string& content,
                           std::optional<json::Value> pieces) {
    fs::remove_all(tmp / "stage");
    fs::remove(base);
    if (old) test::write_file(base, *old);
    json::Array hashes;
    for (std::uint64_t at = 0; at < content.size(); at += kBlock)
      hashes.emplace_back(platform::sha256_hex(std::string_view(content).substr(at, kBlock)));
    row = json::Object{{"Path", "Data/Pack01.pf"},
                       {"Size", static_cast<std::uint64_t>(content.size())},
                       {"Sha256", platform::sha256_hex(content)},
                       {"Chunks", json::Object{{"Schema", 1}, {"BlockSize", kBlock}, {"Hashes", std::move(hashes)}}}};
    if (pieces) row.set(PIECES_MEMBER, std::move(*pieces));
    test::write_file(tmp / "www/targets/client/Data" / (platform::sha256_hex(content) + ".Pack01.pf"), content);
    first_request = server.request_count();
    std::optional<PackPlan> p = prepare_pack(base, output, row, {}, [](const fs::path&) { return kPlenty; });
    plan.emplace(std::move(*p));
    PackDownloadSettings settings;
    settings.https.extra_ca_pem = server.ca_pem();
    settings.report = [this](std::uint64_t current, std::uint64_t total, TransferState) { EXPECT_LE(current, total); };
    return plan->download(server.url("/targets/"), settings);
  }

  // The ranges asked for since the last stage, as "start-end".
  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    const auto log = server.requests();
    for (std::size_t i = first_request; i < log.size(); ++i) {
      const std::string range = log[i].header("Range").value_or("");
      out.push_back(range.substr(range.find('=') + 1));
    }
    return out;
  }
  // The bytes those ranges cover.
  std::uint64_t bytes_asked() const {
    std::uint64_t total = 0;
    for (const std::string& r : ranges())
      total += std::stoull(r.substr(r.find('-') + 1)) - std::stoull(r.substr(0, r.find('-'))) + 1;
    return total;
  }

  test::TempDir tmp;
  test::HttpsServer server{tmp / "www"};
  fs::path base = tmp / "client/Data/Pack01.pf";
  fs::path output = tmp / "stage/Data/Pack01.pf";
  json::Value row;
  std::optional<PackPlan> plan;
  std::size_t first_request = 0;
};

std::string range(std::uint64_t start, std::uint64_t length) {
  return std::to_string(start) + "-" + std::to_string(start + length - 1);
}

TEST(WeakSums, AreRsyncsSumOfEachPieceTheLastOneShort) {
  // a = 97 + 98 + 99, b = 3 * 97 + 2 * 98 + 99.
  EXPECT_EQ(weak_sum(bytes_of("abc")), (586u << 16) | 294u);

  const std::string bytes = random_bytes(3 * kPiece + 100, 3);
  PieceSums sums(kPiece);
  // Fed in uneven parts that straddle the pieces' ends.
  for (std::size_t at = 0; at < bytes.size(); at += 50001)
    sums.update(bytes_of(bytes).subspan(at, std::min<std::size_t>(50001, bytes.size() - at)));
  const json::Value member = sums.finish();
  EXPECT_EQ(member.at("PieceSize").as_int64(), static_cast<std::int64_t>(kPiece));
  json::Value carrier = json::Object{{"Pieces", member}};
  const BlockMap map{kBlock, bytes.size(), nullptr};
  const std::optional<PieceMap> read = read_pieces(carrier, map);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->count(), 4u);
  for (std::uint64_t i = 0; i < 4; ++i)
    EXPECT_EQ(read->sums[i], weak_sum(bytes_of(bytes).subspan(i * kPiece, read->piece_length(i)))) << i;
}

TEST(WeakSums, PiecesGrowOnlyWhenAPackOrItsReleaseWouldListTooManyAndNeverPastABlock) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  struct Case {
    std::uint64_t size;
    std::uint64_t block;
    std::uint64_t release;  // the bytes of every pack of the release with pieces
    std::uint64_t piece;
  };
  const Case cases[] = {
      {MIN_SIZE, kBlock, 0, kPiece},
      {MAX_PIECES * kPiece, kBlock, 0, kPiece},
      {MAX_PIECES * kPiece + 1, kBlock, 0, 2 * kPiece},
      {std::uint64_t{1} << 36, kBlock, 0, kBlock},    // the largest pack: 16384 pieces of a block
      {std::uint64_t{1} << 36, 1048576, 0, 1048576},  // at 1 MiB blocks, more pieces rather than larger
      // A release's members together stay within a quarter of the document:
      // a small pack of a large release gets the release's grain.
      {MIN_SIZE, kBlock, 4 * kGiB, kPiece},
      {MIN_SIZE, kBlock, 4 * kGiB + 1, 2 * kPiece},
      {MIN_SIZE, kBlock, 40 * kGiB, 16 * kPiece},
      {MIN_SIZE, kBlock, 4096 * kGiB, kBlock},
      {MAX_PIECES * kPiece + 1, kBlock, 4 * kGiB, 2 * kPiece},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " in " << c.release);
    EXPECT_EQ(piece_size_for(c.size, c.block, c.release), c.piece);
    // Whatever the grain, the release's sums fit the bound, unless its pieces
    // are as large as its blocks.
    if (c.piece < c.block) {
      EXPECT_LE((c.release + c.piece - 1) / c.piece, MAX_RELEASE_PIECES);
    }
  }
}

TEST_F(PackPiecesTest, InsertedBytesCostAboutThemselves) {
  const std::string old = random_bytes(4 * kBlock + 12345, 1);
  const std::string fresh = random_bytes(1048576, 2);
  const std::string zeroed = std::string(old).replace(2 * kBlock, 3 * 1048576, 3 * 1048576, '\0');
  struct Case {
    const char* name;
    std::string old;
    std::string content;
    std::vector<std::string> ranges;
  };
  const Case cases[] = {
      // Blocks 1 to 4 all move by 1 MiB: only the inserted bytes are fetched;
      // the short last piece, which no window can find, is found as far from
      // the live file's end as it is from the new pack's.
      {"1 MiB inserted inside block 1",
       old,
       old.substr(0, kBlock + 1048576) + fresh + old.substr(kBlock + 1048576),
       {range(kBlock + 1048576, 1048576)}},
      // The same with 3 MiB of zeros in block 2 (192 pieces of one weak sum):
      // every one of them is found.
      {"1 MiB inserted before a run of zeros",
       zeroed,
       zeroed.substr(0, kBlock + 1048576) + fresh + zeroed.substr(kBlock + 1048576),
       {range(kBlock + 1048576, 1048576)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PackDownloadResult result = stage(c.old, c.content, pieces_of(c.content));
    std::vector<std::string> asked = ranges();
    std::vector<std::string> expected = c.ranges;
    std::sort(asked.begin(), asked.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(asked, expected);
    EXPECT_EQ(result.downloaded_bytes, bytes_asked());
    EXPECT_EQ(plan->download_bytes(), bytes_asked());
    EXPECT_EQ(test::read_file(output), c.content);
  }
}

TEST_F(PackPiecesTest, A64KiBRewriteAnywhereCostsTheSmallestRunOfWholePiecesAroundIt) {
  // The pack ends 5000 bytes short of its third block, so its last piece is
  // short (11384 bytes) and its last full piece ends 11384 bytes before the
  // end. Nothing moves: each case fetches the pieces its 64 KiB touch, at
  // most one piece more than the change, and no untouched piece beside it.
  constexpr std::uint64_t kChange = 65536;
  constexpr std::uint64_t kSize = 3 * kBlock - 5000;
  constexpr std::uint64_t kShort = kSize % kPiece;
  const std::string old = random_bytes(kSize, 11);
  const std::string change = random_bytes(kChange, 12);
  struct Case {
    const char* name;
    std::uint64_t at;
    std::uint64_t piece;  // the member's piece size
  };
  const Case cases[] = {
      {"on the grain inside block 1", kBlock + 40 * kPiece, kPiece},
      {"across pieces inside block 1", kBlock + 100000, kPiece},
      {"at the start of block 1", kBlock, kPiece},
      {"at the end of block 1", 2 * kBlock - kChange, kPiece},
      {"across the end of block 1", 2 * kBlock - 30000, kPiece},
      // The untouched first piece has no piece before it.
      {"beside the pack's first piece", kPiece + 8192, kPiece},
      // The untouched last full piece has no full piece after it, and the
      // short last piece no window of its own length.
      {"beside the pack's last pieces", kSize - kShort - kPiece - 8192 - kChange, kPiece},
      {"at the pack's end", kSize - kChange, kPiece},
      // The member of earlier releases, at 64 KiB pieces, staged as it always
      // was: two of its pieces.
      {"across pieces of a 64 KiB member", kBlock + 100000, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = std::string(old).replace(c.at, kChange, change);
    PieceSums sums(c.piece);
    sums.update(bytes_of(content));
    const PackDownloadResult result = stage(old, content, sums.finish());
    const std::uint64_t first = c.at / c.piece * c.piece;
    const std::uint64_t end = std::min(kSize, (c.at + kChange + c.piece - 1) / c.piece * c.piece);
    EXPECT_EQ(result.downloaded_bytes, end - first);
    EXPECT_EQ(bytes_asked(), end - first);
    if (c.piece == kPiece) {
      EXPECT_LE(10 * bytes_asked(), 13 * kChange);
    }
    EXPECT_EQ(test::read_file(output), content);
  }
}

TEST_F(PackPiecesTest, ABlockAsksForAtMostEightRangesJoiningItsGapsAcrossTheShortestStretches) {
  // One byte changed in each listed piece of block 1: a gap of one piece
  // each, one request each up to eight; a ninth joins the two gaps with the
  // shortest stretch of found pieces between them (pieces 21 and 22).
  const std::string old = random_bytes(3 * kBlock, 13);
  struct Case {
    const char* name;
    std::vector<std::uint64_t> pieces;
    std::vector<std::string> ranges;
  };
  const auto at = [](std::uint64_t piece, std::uint64_t count = 1) {
    return range(kBlock + piece * kPiece, count * kPiece);
  };
  const Case cases[] = {
      {"eight gaps", {0, 10, 20, 40, 50, 60, 70, 80}, {at(0), at(10), at(20), at(40), at(50), at(60), at(70), at(80)}},
      {"nine gaps",
       {0, 10, 20, 23, 40, 50, 60, 70, 80},
       {at(0), at(10), at(20, 4), at(40), at(50), at(60), at(70), at(80)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content = old;
    for (const std::uint64_t piece : c.pieces) content[kBlock + piece * kPiece + 5] ^= 1;
    const PackDownloadResult result = stage(old, content, pieces_of(content));
    EXPECT_EQ(ranges(), c.ranges);
    EXPECT_EQ(result.downloaded_bytes, bytes_asked());
    EXPECT_EQ(plan->download_bytes(), c.pieces.size() * kPiece);
    EXPECT_EQ(test::read_file(output), content);
  }
}

TEST_F(PackPiecesTest, AWeakMatchThatIsNotTheSignedBytesIsFetchedWhole) {
  const std::string content = with_run(random_bytes(3 * kBlock, 4), kBlock + 10, 10, 20, 30);
  // The first piece of block 1 in the live file has the new piece's weak sum
  // but other bytes; in the second case another piece of that block is new.
  const std::string colliding = with_run(content, kBlock + 10, 11, 18, 31);
  std::string with_gap = colliding;
  with_gap.replace(kBlock + 5 * kPiece, kPiece, random_bytes(kPiece, 5));
  struct Case {
    const char* name;
    std::string old;
    std::vector<std::string> ranges;
  };
  const Case cases[] = {
      {"every piece of the block matched", colliding, {range(kBlock, kBlock)}},
      {"the block's gap fetched, then the block",
       with_gap,
       {range(kBlock + 5 * kPiece, kPiece), range(kBlock, kBlock)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(weak_sum(bytes_of(c.old).subspan(kBlock, kPiece)), weak_sum(bytes_of(content).subspan(kBlock, kPiece)));
    stage(c.old, content, pieces_of(content));
    EXPECT_EQ(ranges(), c.ranges);
    EXPECT_EQ(test::read_file(output), content);
  }
}

TEST_F(PackPiecesTest, ARowWithoutUsableSumsIsFetchedBlockByBlockAsBefore) {
  // The release's checks do not examine row members they do not name, so a
  // damaged member cannot be refused there; staging ignores it and stages
  // the row as one without sums.
  const std::string old = random_bytes(2 * kBlock + 12345, 1);
  const std::string content = old.substr(0, kBlock + 7) + "inserted" + old.substr(kBlock + 7);
  json::Value good = pieces_of(content);
  const std::string& sums = good.at("Sums").as_string();
  const auto with = [&](json::Value piece_size, json::Value text) {
    return json::Value(json::Object{{"PieceSize", std::move(piece_size)}, {"Sums", std::move(text)}});
  };
  struct Case {
    const char* name;
    std::optional<json::Value> pieces;
  };
  const Case cases[] = {
      {"no member", std::nullopt},
      {"one sum short", with(kPiece, sums.substr(8))},
      {"an upper-case digit", with(kPiece, "A" + sums.substr(1))},
      {"pieces larger than a block", with(2 * kBlock, sums.substr(0, 24))},
      {"a piece size not a power of two", with(3 * kPiece, sums)},
      {"sums as a list", with(kPiece, json::Array{sums})},
      {"a third member", json::Value(json::Object{{"PieceSize", kPiece}, {"Sums", sums}, {"More", 1}})},
  };
  // Blocks 1 and 2 differ at their own offsets: each is asked for whole, in
  // parallel, exactly as the blocks of a row without sums always were.
  std::vector<std::string> whole = {range(kBlock, kBlock), range(2 * kBlock, content.size() - 2 * kBlock)};
  std::sort(whole.begin(), whole.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PackDownloadResult result = stage(old, content, c.pieces);
    EXPECT_TRUE(plan->gaps.empty());
    std::vector<std::string> asked = ranges();
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, whole);
    EXPECT_EQ(result.downloaded_bytes, content.size() - kBlock);
    for (const auto& r : server.requests()) EXPECT_EQ(r.header("User-Agent"), "SilverTangent-Verified-PartialPacks/2");
    EXPECT_EQ(test::read_file(output), content);
  }
}

TEST_F(PackPiecesTest, GapsOfManyBlocksKeepAtMostFourRequestsOpen) {
  // Six blocks, each with one piece rewritten: six gap requests, which the
  // server holds, letting one go only while the client holds the full window
  // (four, or fewer near the end), so a fifth request at once would be seen.
  const std::string old = random_bytes(6 * kBlock, 8);
  std::string content = old;
  for (std::uint64_t b = 0; b < 6; ++b)
    content.replace(b * kBlock + 3 * kPiece, kPiece, random_bytes(kPiece, 20 + static_cast<unsigned>(b)));
  server.hold_requests("/targets/client/");
  std::exception_ptr failure;
  std::thread downloader([&] {
    try {
      stage(old, content, pieces_of(content));
    } catch (...) {
      failure = std::current_exception();
    }
  });
  std::size_t released = 0;
  for (; released < 6; ++released) {
    if (!server.wait_held(std::min<std::size_t>(4, 6 - released), std::chrono::seconds(60))) {
      ADD_FAILURE() << "the client never held " << std::min<std::size_t>(4, 6 - released) << " requests open";
      break;
    }
    server.release_held(1);
  }
  server.release_held(6 - released);
  downloader.join();
  if (failure) std::rethrow_exception(failure);
  EXPECT_EQ(server.peak_held(), 4u);
  EXPECT_EQ(bytes_asked(), 6 * kPiece);
  EXPECT_EQ(test::read_file(output), content);
}

TEST_F(PackPiecesTest, ABlockOfZerosIsValidInAPartialMadeJustNow) {
  // A new pack, no live file: the partial made for it is not read back, yet
  // its block of zeros counts as present, as when the partial's holes were
  // read and hashed.
  const std::string content = random_bytes(kBlock, 6) + std::string(kBlock, '\0') + random_bytes(1000, 7);
  const PackDownloadResult result = stage(std::nullopt, content, pieces_of(content));
  EXPECT_EQ(plan->missing, (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(result.reused_bytes, kBlock);
  std::vector<std::string> asked = ranges();
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{range(0, kBlock), range(2 * kBlock, 1000)}));
  EXPECT_EQ(test::read_file(output), content);
}

}  // namespace
}  // namespace beta
