#pragma once

#include <array>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/json.h"

// The client tree that the inventory benchmarks walk, shared by the Google
// Benchmark suite and the generator that scripts/bench/run times with hyperfine.
namespace beta::bench {

inline constexpr int kTreeFiles = 30000;
inline constexpr int kTreeFolders = 2000;  // Data, 19 areas and 1980 leaves (plus 2 parents of deeper areas)

// Writes `dir`/client, a game client of kTreeFiles files (empty, since the walk
// reads no content) in kTreeFolders folders, and `dir`/release.json, a valid
// release listing most of them. About every fifth file outside the packed
// folders is an unlisted user file, so the walk exercises both ways a file is
// allowed; listed files include executables and shaders under packed folders.
// Returns the manifest. Throws std::runtime_error when a file cannot be written.
inline json::Value write_inventory_tree(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  static constexpr std::array<std::string_view, 19> kAreas = {
      "Interface", "Map",     "Effect",   "Packs",       "Bin",     "Vaskoru", "Achievements",
      "Config",    "Sound",   "Textures", "Models",      "Shaders/Generated",   "Lang/Português",
      "Music",     "Scripts", "Fonts",    "Video",       "Cursors", "QuestAssistant"};
  static constexpr std::array<bool, 19> kPacked = {true,  true,  true,  true,  true,  true,  true,
                                                   false, false, false, false, false, false, false,
                                                   false, false, false, false, true};
  static constexpr std::array<std::string_view, 6> kSuffixes = {".dds", ".dll", ".fx", ".ogg", ".xml", ".bin"};
  static constexpr std::array<std::string_view, 6> kRequired = {
      "Data/Pack01.pf", "Data/Pack01.hf", "Data/Pack03.pf", "Data/Pack03.hf", "vto.exe", "VTO Launcher.exe"};
  constexpr int kLeaves = kTreeFolders - 1 - static_cast<int>(kAreas.size());

  const fs::path client = dir / "client";
  const auto touch = [](const fs::path& p) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + p.string());
  };
  const auto row = [](std::string path) {
    json::Object r;
    r.push_back({"Path", std::move(path)});
    r.push_back({"Size", 0});
    r.push_back({"Sha256", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"});
    return json::Value(std::move(r));
  };

  json::Array files;
  for (const auto p : kRequired) {
    fs::create_directories((client / p).parent_path());
    touch(client / p);
    files.push_back(row(std::string(p)));
  }
  for (int leaf = 0; leaf < kLeaves; ++leaf)
    fs::create_directories(client / "Data" / kAreas[leaf % kAreas.size()] / ("Sub" + std::to_string(leaf)));
  for (int i = 0; i < kTreeFiles - static_cast<int>(kRequired.size()); ++i) {
    const int leaf = i % kLeaves;
    const std::size_t area = static_cast<std::size_t>(leaf) % kAreas.size();
    const bool user_file = !kPacked[area] && i % 5 == 0;
    const std::string rel = "Data/" + std::string(kAreas[area]) + "/Sub" + std::to_string(leaf) + "/Asset_" +
                            std::to_string(i) + std::string(user_file ? ".txt" : kSuffixes[i % kSuffixes.size()]);
    touch(client / rel);
    if (!user_file) files.push_back(row(rel));
  }

  json::Object doc;
  doc.push_back({"Channel", "tangent-beta"});
  doc.push_back({"Version", 1});
  doc.push_back({"Files", std::move(files)});
  json::Value manifest(std::move(doc));
  std::ofstream out(dir / "release.json", std::ios::binary | std::ios::trunc);
  out << json::dump(manifest, json::Separators::compact);
  if (!out) throw std::runtime_error("cannot write " + (dir / "release.json").string());
  return manifest;
}

}  // namespace beta::bench
