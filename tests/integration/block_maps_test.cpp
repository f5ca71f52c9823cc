// Block maps made from a client that holds the release: which rows get one,
// what it holds, and a file that no longer matches its row.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "beta_guard/security_error.h"
#include "beta_install/manifest_id.h"
#include "beta_pack/block_map.h"
#include "beta_pack/pack_plan.h"
#include "beta_pack/pieces.h"
#include "beta_publish/release_document.h"
#include "platform/sha256.h"
#include "support/random_bytes.h"
#include "support/temp_dir.h"

namespace beta {
namespace {

namespace fs = std::filesystem;

using test::random_bytes;

// The size and digest come from the bytes passed in, not from a file, so a test can keep the row
// while it rewrites the file on disk and get a real mismatch. The row has no Chunks member; a
// caller that needs one adds it.
json::Value row_for(const std::string& path, const std::string& bytes) {
  return json::Object{{"Path", path}, {"Size", static_cast<std::uint64_t>(bytes.size())},
                      {"Sha256", platform::sha256_hex(bytes)}};
}

TEST(BlockMaps, AttachChunksMapsLargePacksOnly) {
  test::TempDir client;
  struct Case {
    const char* path;
    std::size_t size;
    bool mapped;
  };
  // Sizes lie on both sides of the bound, and the second path shows that neither letter case nor
  // an extra folder keeps a pack from being mapped.
  const Case cases[] = {
      {"Data/Pack01.pf", MIN_SIZE + 1, true},        // three blocks, the last one byte long
      {"data/packs/PACK12.PF", MIN_SIZE, true},      // exactly the bound, two whole blocks
      {"Data/Pack03.pf", MIN_SIZE - 1, false},       // one byte under
      {"Data/Pack01.hf", MIN_SIZE, false},           // not a pack payload
  };
  json::Array files;
  unsigned seed = 1;
  for (const Case& c : cases) {
    // A new seed for each case, so a map built from another case's file would not match.
    const std::string bytes = random_bytes(c.size, seed++);
    test::write_file(client / c.path, bytes);
    json::Value row = row_for(c.path, bytes);
    // A map already there is replaced, never trusted.
    row.set("Chunks", json::Object{{"Schema", 1}, {"BlockSize", 1048576}, {"Hashes", json::Array{}}});
    files.push_back(std::move(row));
  }
  json::Value manifest = json::Object{{"Files", std::move(files)}};
  ReleaseManifest& same = attach_chunks(manifest, client.path());
  EXPECT_EQ(&same, &manifest);

  const json::Array& rows = manifest.at("Files").as_array();
  // Pairing rows[i] with cases[i] relies on attach_chunks keeping the rows in their order.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.path);
    const json::Value* chunks = rows[i].find("Chunks");
    ASSERT_NE(chunks, nullptr);
    if (!c.mapped) {
      // The placeholder's empty Hashes list tells the outcomes apart: still zero hashes means the
      // row was not given a new map.
      EXPECT_EQ(chunks->at("Hashes").as_array().size(), 0u) << "left alone";
      continue;
    }
    const std::string bytes = test::read_file(client / c.path);
    json::Array expected;
    // substr stops at the end of the data, so the last block may be short: with MIN_SIZE + 1 bytes
    // the third pass hashes a single byte.
    for (std::size_t at = 0; at < bytes.size(); at += BLOCK_SIZE)
      expected.emplace_back(platform::sha256_hex(std::string_view(bytes).substr(at, BLOCK_SIZE)));
    const json::Value want = json::Object{{"Schema", 1}, {"BlockSize", BLOCK_SIZE}, {"Hashes", std::move(expected)}};
    EXPECT_EQ(json::dump(*chunks, json::Separators::compact), json::dump(want, json::Separators::compact));
    EXPECT_TRUE(validate_chunks(rows[i]).has_value());
  }
}

TEST(BlockMaps, ChunksForRefusesAFileThatIsNotTheRow) {
  test::TempDir client;
  const std::string bytes = random_bytes(3 * 1048576 + 5, 9);
  test::write_file(client / "Data/Pack01.pf", bytes);
  const json::Value row = row_for("Data/Pack01.pf", bytes);
  // Three full blocks and a rest of five bytes make four hashes. It also shows that the row is
  // accepted while the file matches it, so the refusals below come from the changed content.
  EXPECT_EQ(chunks_for(client / "Data/Pack01.pf", row, 1048576).at("Hashes").as_array().size(), 4u);

  struct Case {
    const char* name;
    std::string content;
  };
  std::string flipped = bytes;
  // Flips the lowest bit of the first byte after the first 1048576. The size still fits the row,
  // so only the content can give the change away.
  flipped[1048576] = static_cast<char>(flipped[1048576] ^ 1);
  const Case cases[] = {{"same size, other bytes", flipped}, {"one byte longer", bytes + "x"}, {"shorter", bytes.substr(1)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(client / "Data/Pack01.pf", c.content);
    try {
      chunks_for(client / "Data/Pack01.pf", row, 1048576);
      ADD_FAILURE() << "accepted";
    } catch (const SecurityError& e) {
      EXPECT_STREQ(e.what(), "Pack changed while preparing signed block map");
    }
  }
}

TEST(BlockMaps, TheReleaseGivesEachMappedPackItsWeakSumsAndTheManifestIdCoversThem) {
  test::TempDir client;
  const std::string pack = random_bytes(MIN_SIZE + 1, 11);
  test::write_file(client / "Data/Pack01.pf", pack);
  // Each of these files holds just its own path as text, so Data/Pack03.pf is a pack by name but
  // far too small to be mapped.
  for (const char* path : {"Data/Pack01.hf", "Data/Pack03.pf", "Data/Pack03.hf", "vto.exe", "vto launcher.exe"})
    test::write_file(client / path, path);
  json::Value document = publish::release_document(client.path(), "2");

  for (const json::Value& row : document.at("Files").as_array()) {
    SCOPED_TRACE(row.at("Path").as_string());
    if (row.at("Path").as_string() != "Data/Pack01.pf") {
      EXPECT_EQ(row.find(PIECES_MEMBER), nullptr);
      continue;
    }
    const std::optional<BlockMap> map = validate_chunks(row);
    ASSERT_TRUE(map);
    const std::optional<PieceMap> pieces = read_pieces(row, *map);
    ASSERT_TRUE(pieces);
    EXPECT_EQ(pieces->piece_size, MIN_PIECE_SIZE);
    ASSERT_EQ(pieces->count(), MIN_SIZE / MIN_PIECE_SIZE + 1);  // the last piece one byte long
    const auto bytes = std::as_bytes(std::span(pack.data(), pack.size()));
    // piece_length(i) shortens the last piece to the one byte left; a fixed MIN_PIECE_SIZE there
    // would reach past the end of the pack.
    for (std::uint64_t i = 0; i < pieces->count(); ++i)
      ASSERT_EQ(pieces->sums[i], weak_sum(bytes.subspan(i * MIN_PIECE_SIZE, pieces->piece_length(i)))) << i;
  }

  const std::string id = manifest_id(document);
  // A reference into document, so the change made through it is what the second manifest_id call
  // sees. Index 1 depends on the order of the rows, which the next assertion checks before
  // anything is altered.
  json::Value& row = document.find("Files")->as_array()[1];
  ASSERT_EQ(row.at("Path").as_string(), "Data/Pack01.pf");
  std::string sums = row.at(PIECES_MEMBER).at("Sums").as_string();
  // Always picks a different digit: '0' becomes '1' and anything else becomes '0'. The length and
  // the piece size stay the same, so one character is all that can move the id.
  sums[0] = sums[0] == '0' ? '1' : '0';
  row.set(PIECES_MEMBER, json::Object{{"PieceSize", MIN_PIECE_SIZE}, {"Sums", sums}});
  EXPECT_NE(manifest_id(document), id);
}

}  // namespace
}  // namespace beta
