// Generates a client of about 2 GiB in argv[1]: 30 pack-sized files of 60 MiB
// and 3000 small files (4 to 124 KiB), with the release.json listing them
// written to argv[1]/../release.json.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/sha256.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  try {
    const fs::path root = argv[1];
    // The fixed seed gives the same bytes on each run. All files draw from this one generator, so
    // a new add call changes the content of the files after it.
    std::mt19937_64 rng(7);
    beta::json::Array rows;
    // Writes and hashes a file one block at a time, so a 60 MiB file needs only 1 MiB of buffer,
    // and appends its row with the digest of those same bytes.
    const auto add = [&](const std::string& rel, std::size_t size) {
      fs::create_directories((root / rel).parent_path());
      std::ofstream out(root / rel, std::ios::binary);
      beta::platform::Sha256 h;
      std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
      for (std::size_t left = size; left > 0;) {
        for (auto& w : block) w = rng();
        // The last block may be cut short: a 4096-byte file refills the whole buffer but writes
        // and hashes only its first 4096 bytes.
        const std::size_t n = std::min(left, block.size() * 8);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        h.update(std::string_view(reinterpret_cast<const char*>(block.data()), n));
        left -= n;
      }
      beta::json::Object row;
      row.push_back({"Path", rel});
      row.push_back({"Size", static_cast<std::uint64_t>(size)});
      row.push_back({"Sha256", h.finish_hex()});
      rows.push_back(std::move(row));
    };
    add("Data/Pack01.pf", 60u << 20);
    add("Data/Pack03.pf", 60u << 20);
    // Names run from Pack12 to Pack39: 28 files, which make 30 with the two above.
    for (int i = 2; i < 30; ++i) add("Data/Packs/Pack" + std::to_string(10 + i) + ".pf", 60u << 20);
    for (const char* p : {"Data/Pack01.hf", "Data/Pack03.hf", "vto.exe", "VTO Launcher.exe"}) add(p, 1 << 20);
    for (int i = 0; i < 3000; ++i)
      add("Data/Assets/Group" + std::to_string(i % 40) + "/asset" + std::to_string(i) + ".dds",
          4096 + static_cast<std::size_t>(i % 31) * 4096);
    beta::json::Object doc;
    doc.push_back({"Channel", "tangent-beta"});
    doc.push_back({"Version", 1});
    doc.push_back({"Files", std::move(rows)});
    // Written last, as it needs the rows of every file.
    std::ofstream(root.parent_path() / "release.json") << beta::json::dump(doc, beta::json::Separators::compact);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
