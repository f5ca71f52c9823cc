#include "beta_guard/inventory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "beta_guard/path_rules.h"
#include "beta_guard/security_error.h"
#include "platform/file_status.h"
#include "platform/utf8_path.h"
#include "support/client_tree.h"
#include "support/temp_dir.h"

namespace beta {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

json::Value row(const std::string& path) {
  json::Object r;
  r.push_back({"Path", path});
  r.push_back({"Size", 1});
  r.push_back({"Sha256", std::string(64, 'a')});
  return r;
}

// A valid release: the six targets every release carries, then `listed`.
json::Value release(const std::vector<std::string>& listed = {}) {
  json::Array files;
  for (const char* p :
       {"Data/Pack01.pf", "Data/Pack01.hf", "Data/Pack03.pf", "Data/Pack03.hf", "vto.exe", "VTO Launcher.exe"})
    files.push_back(row(p));
  for (const auto& p : listed) files.push_back(row(p));
  json::Object doc;
  doc.push_back({"Channel", "tangent-beta"});
  doc.push_back({"Version", 1});
  doc.push_back({"Files", std::move(files)});
  return doc;
}

// Returns "" when the scan passes, the refusal's message otherwise.
std::string refusal(const fs::path& root, const json::Value& manifest = release(),
                    const std::unordered_set<std::string>& extra = {}) {
  try {
    inspect_resources(root, manifest, extra);
    return "";
  } catch (const SecurityError& e) {
    return e.what();
  }
}

// The installed release's files, in other letter cases than the release lists
// them, with nested folders so that directories have several links.
void install_release(const fs::path& root) {
  for (const char* p : {"DATA/pack01.PF", "DATA/Pack01.hf", "DATA/Pack03.pf", "DATA/Pack03.hf", "VTO.exe",
                        "VTO Launcher.exe", "DATA/Config/options.ini", "DATA/Sound/Voice/hello.ogg"})
    write_file(root / p, "x");
}

// Every entry as key -> full path, each full path found back by its key.
std::map<std::string, fs::path::string_type> full_paths(const Inventory& inv) {
  std::map<std::string, fs::path::string_type> out;
  for (std::size_t i = 0; i < inv.size(); ++i) {
    const std::string key = inv.entry(i).key;
    const auto full = inv.find(key);
    out.emplace(key, full ? full->native() : fs::path::string_type());
  }
  return out;
}

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : platform::list_directory(dir)) names.push_back(e.name);
  return names;
}

TEST(InspectResources, KeysByFoldedPathAndKeepsTheOnDiskSpelling) {
  TempDir t;
  const fs::path root = t / "client";
  install_release(root);
  write_file(root / platform::path_from_utf8("DATA/Config/Stra\u00dfe.TXT"), "x");
  write_file(root / "DATA/.launcher/state.txt", "x");  // only the top-level workspace is skipped
  write_file(root / ".launcher/integrity.dat", "x");
  write_file(root / ".LAUNCHER/journal.json", "x");
  fs::create_directories(root / "DATA/Empty/Deeper");

  const Inventory inv = inspect_resources(root, release());
  std::map<std::string, fs::path::string_type> expected;
  for (const auto& [key, rel] : std::vector<std::pair<std::string, std::string>>{
           {"data/pack01.pf", "DATA/pack01.PF"},
           {"data/pack01.hf", "DATA/Pack01.hf"},
           {"data/pack03.pf", "DATA/Pack03.pf"},
           {"data/pack03.hf", "DATA/Pack03.hf"},
           {"vto.exe", "VTO.exe"},
           {"vto launcher.exe", "VTO Launcher.exe"},
           {"data/config/options.ini", "DATA/Config/options.ini"},
           {"data/sound/voice/hello.ogg", "DATA/Sound/Voice/hello.ogg"},
           {"data/config/strasse.txt", "DATA/Config/Stra\u00dfe.TXT"},
           {"data/.launcher/state.txt", "DATA/.launcher/state.txt"},
       })
    expected.emplace(key, (root / platform::path_from_utf8(rel)).make_preferred().native());
  EXPECT_EQ(full_paths(inv), expected);
  EXPECT_FALSE(inv.contains("data/config/stra\u00dfe.txt"));  // keys are folded, not lower-cased
  EXPECT_FALSE(inv.find("DATA/Pack01.hf"));

  // A relative root is made absolute before the full paths are built.
  const fs::path saved = fs::current_path();
  fs::current_path(t.path());
  const Inventory relative = inspect_resources("client", release());
  fs::current_path(saved);
  EXPECT_EQ(full_paths(relative), expected);
}

TEST(InspectResources, RefusesASecondLiveFileWithAKeyAlreadySeen) {
  // Where names are case-sensitive a planted twin must not replace the
  // genuine file's entry and escape hashing: the scan names both spellings, the
  // one scanned first first.
  const struct {
    const char* earlier_or_later;
    const char* other;
  } cases[] = {
      {"vto.exe", "VTO.EXE"},                        // a listed executable and its twin
      {"Notes/a.txt", "Notes/A.txt"},                // unlisted user files
      {"Data/Stra\u00dfe.txt", "Data/STRASSE.txt"},  // full folding, not just letter case
      {"Data/Config/x.ini", "DATA/Config/x.ini"},    // the twin in a folder of its own
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.other);
    TempDir t;
    const fs::path root = t / "client";
    write_file(root / c.earlier_or_later, "x");
    write_file(root / c.other, "x");
    const std::string a = c.earlier_or_later, b = c.other;
    EXPECT_THAT(refusal(root),
                ::testing::AnyOf("Duplicate path key: " + a + " and " + b, "Duplicate path key: " + b + " and " + a));
  }
}

TEST(InspectResources, SkipsOnlyTheTopLevelWorkspaceDirectory) {
  TempDir t;
  const fs::path outside = t / "outside.txt";
  write_file(outside, "x");
  const fs::path root = t / "client";
  // Nothing below the workspace is looked at, whatever it holds.
  for (const char* ws : {".launcher", ".LAUNCHER", ".LaUnChEr"}) {
    write_file(root / ws / "hook.dll", "x");
    write_file(root / ws / "con.txt", "x");
    test::plant_link(outside, root / ws / "link");
    fs::create_hard_link(outside, root / ws / "hard");
  }
  EXPECT_EQ(refusal(root), "");
  EXPECT_TRUE(inspect_resources(root, release()).empty());

  const struct {
    const char* label;
    std::function<void(const fs::path&)> add;
    std::string error;
  } cases[] = {
      {"deeper workspace name is an ordinary folder",
       [](const fs::path& r) { write_file(r / "Data/.launcher/hook.dll", "x"); },
       "Unexpected executable or protected resource: Data/.launcher/hook.dll"},
      {"link named like the workspace", [&](const fs::path& r) { test::plant_link(t.path(), r / ".launcher"); },
       "Reparse point: .launcher"},
      {"dangling link in upper case", [&](const fs::path& r) { test::plant_link(t / "none", r / ".LAUNCHER"); },
       "Reparse point: .LAUNCHER"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir d;
    fs::create_directories(d / "client");
    c.add(d / "client");
    EXPECT_EQ(refusal(d / "client"), c.error);
  }

  // A file of that name is no workspace and is inventoried.
  TempDir f;
  write_file(f / "client/.launcher", "x");
  EXPECT_TRUE(inspect_resources(f / "client", release()).contains(".launcher"));
}

TEST(InspectResources, AllowsUnlistedFilesOnlyOutsideProtectedPlaces) {
  struct Case {
    std::string file;
    std::string error;  // "" when allowed
    std::vector<std::string> listed = {};
    std::unordered_set<std::string> extra = {};
  };
  const auto refused = [](const std::string& rel) { return "Unexpected executable or protected resource: " + rel; };
  std::vector<Case> cases = {
      {"Data/Config/new.txt", ""},
      {"Data/Config/settings.ini", ""},
      {"Data/Interface/new.txt", refused("Data/Interface/new.txt")},
      {"DATA/Packs/readme.txt", refused("DATA/Packs/readme.txt")},
      {"Data/Config/hook.dll", refused("Data/Config/hook.dll")},
      {"Tools/helper.EXE", refused("Tools/helper.EXE")},
      {"Data/Shaders/Generated/x.fx", ""},
      {"DATA/SHADERS/GENERATED/Sub/x.HLSL", ""},
      {"Data/Shaders/Generated/x.dll", ""},
      {"Data/Shaders/x.fx", refused("Data/Shaders/x.fx")},
      {"Data/Shaders/GeneratedOld/x.fx", refused("Data/Shaders/GeneratedOld/x.fx")},
      {"Data/Interfaces/new.txt", ""},  // a prefix ends at its '/'
      {"Data/Config/.dll", ""},         // a leading dot starts no suffix
      {"Data/Config/hook.dll.txt", ""},
      {"Data/plugin.asi/readme.txt", ""},  // a folder's suffix does not count
      // Listed files are allowed whatever they are, matched by path key.
      {"Tools/helper.EXE", "", {"tools/Helper.exe"}},
      {"Data/Interface/new.txt", "", {"DATA/INTERFACE/NEW.TXT"}},
      {"Data/Map/Old.bin", refused("Data/Map/Old.bin")},
      {"Data/Map/Old.bin", "", {}, {"data/map/old.bin"}},
      // extra_expected holds path keys, not spellings.
      {"Data/Map/Old.bin", refused("Data/Map/Old.bin"), {}, {"Data/Map/Old.bin"}},
  };
  for (const char* prefix : {"Data/Interface/", "Data/Vaskoru/", "Data/Effect/", "Data/Map/", "Data/Bin/",
                             "Data/Packs/", "Data/Achievements/", "Data/QuestAssistant/"})
    cases.push_back({std::string(prefix) + "Sub/a.txt", refused(std::string(prefix) + "Sub/a.txt")});
  for (const char* suffix :
       {".fx", ".hf", ".pf", ".asi", ".dll", ".exe", ".flt", ".fxh", ".nsb", ".nsf", ".hlsl", ".Fx", ".HLSL"})
    cases.push_back({std::string("Mods/x") + suffix, refused(std::string("Mods/x") + suffix)});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir t;
    const fs::path root = t / "client";
    install_release(root);
    write_file(root / c.file, "x");
    EXPECT_EQ(refusal(root, release(c.listed), c.extra), c.error);
  }
}

TEST(InspectResources, AppliesTheReleasePathRulesToEveryName) {
  const std::string a200(200, 'a');
  std::string e100;  // 100 code points in 200 bytes
  for (int i = 0; i < 100; ++i) e100 += "\u00e9";
  const struct {
    std::string rel;
    bool directory;
    std::string error;
  } cases[] = {
      {"Data/Config/Readme.", false, "Unsafe release path: Data/Config/Readme."},
      {"Data/con.txt", false, "Reserved filename"},
      {"Data/a%b.txt", false, "Invalid release path"},
      {"Data/a\\b.txt", false, "Invalid release path"},
      {"Data/\xff.txt", false, "Invalid release path"},
      {"Data/Trailing ", true, "Unsafe release path: Data/Trailing "},  // folders are checked too
      {"Data/COM1", true, "Reserved filename"},
      {"Data/" + a200 + "/bbbbbbbbbb.txt", false, ""},  // 220 code points
      {"Data/" + a200 + "/bbbbbbbbbbb.txt", false, "Invalid release path"},
      {"Data/" + e100 + "/" + e100 + ".txt", false, ""},  // 210 code points in 410 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    TempDir t;
    const fs::path root = t / "client";
    install_release(root);
    if (c.directory)
      fs::create_directories(root / c.rel);
    else
      write_file(root / c.rel, "x");
    EXPECT_EQ(refusal(root), c.error);
  }
}

TEST(InspectResources, RefusesLinksAndHardLinksAnywhere) {
  const struct {
    const char* label;
    std::function<void(const fs::path& root, const fs::path& outside)> add;
    std::string error;
  } cases[] = {
      {"plain tree", [](const fs::path&, const fs::path&) {}, ""},
      {"link to a file",
       [](const fs::path& r, const fs::path& o) { test::plant_link(o / "file.txt", r / "DATA/Config/user.txt"); },
       "Reparse point: DATA/Config/user.txt"},
      {"dangling link",
       [](const fs::path& r, const fs::path& o) { test::plant_link(o / "gone", r / "DATA/Sound/Voice/gone"); },
       "Reparse point: DATA/Sound/Voice/gone"},
      {"link to a folder", [](const fs::path& r, const fs::path& o) { test::plant_link(o, r / "DATA/Extra"); },
       "Reparse point: DATA/Extra"},
      {"link to a folder inside the tree",
       [](const fs::path& r, const fs::path&) { test::plant_link(r / "DATA/Sound", r / "Sound"); },
       "Reparse point: Sound"},
      {"link that a release lists",
       [](const fs::path& r, const fs::path& o) {
         fs::remove(r / "VTO.exe");
         test::plant_link(o / "file.txt", r / "VTO.exe");
       },
       "Reparse point: VTO.exe"},
      {"hard link to a file outside",
       [](const fs::path& r, const fs::path& o) { fs::create_hard_link(o / "file.txt", r / "DATA/Config/user.txt"); },
       "Hard link: DATA/Config/user.txt"},
      {"hard link on a listed file",
       [](const fs::path& r, const fs::path& o) { fs::create_hard_link(r / "VTO.exe", o / "copy.exe"); },
       "Hard link: VTO.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir t;
    const fs::path root = t / "client";
    install_release(root);
    write_file(t / "outside/file.txt", "x");
    c.add(root, t / "outside");
    EXPECT_EQ(refusal(root), c.error);
  }
}

// A walk checks that a folder is no link before it lists it; should a link
// take the folder's place in between, the listing must fail rather than list
// what the link points to.
TEST(InspectResources, ListingsWithStatusNeverFollowALinkInTheFolderPlace) {
  TempDir t;
  write_file(t / "outside/secret.txt", "x");
  test::plant_link(t / "outside", t / "folder");
  const auto listing_fails = [](const std::function<void()>& list) {
    try {
      list();
    } catch (const std::system_error& e) {
      // ELOOP, or ENOTDIR where the kernel tests for a folder first.
      return e.code() == std::errc::too_many_symbolic_link_levels || e.code() == std::errc::not_a_directory;
    }
    return false;
  };
  EXPECT_TRUE(listing_fails(
      [&] { platform::for_each_entry_status(t / "folder", [](std::string_view, const platform::EntryStatus&) {}); }));
  EXPECT_TRUE(listing_fails([&] { platform::list_directory_with_status(t / "folder"); }));
  // The plain listing still follows it: it serves folders a link may name,
  // such as the one holding the client.
  EXPECT_EQ(platform::list_directory(t / "folder").size(), 1u);
}

TEST(InspectResources, ChecksTheRootAndTheManifestBeforeWalking) {
  json::Value invalid = release();
  invalid.set("Channel", "stable");

  const struct {
    const char* label;
    std::function<fs::path(const fs::path& t)> make_root;
    json::Value manifest;
    std::string error;
  } cases[] = {
      {"missing root", [](const fs::path& t) { return t / "none/client"; }, release(), ""},
      {"missing root, invalid release", [](const fs::path& t) { return t / "none/client"; }, invalid,
       "Invalid beta release"},
      {"refused file, invalid release",
       [](const fs::path& t) {
         write_file(t / "client/hook.dll", "x");
         return t / "client";
       },
       invalid, "Invalid beta release"},
      {"root below a linked folder",
       [](const fs::path& t) {
         install_release(t / "real/client");
         test::plant_link(t / "real", t / "via");
         return t / "via/client";
       },
       release(), "Reparse point in client root"},
      {"root is a link",
       [](const fs::path& t) {
         install_release(t / "real");
         test::plant_link(t / "real", t / "client");
         return t / "client";
       },
       release(), "Reparse point in client root"},
      {"root is a dangling link",
       [](const fs::path& t) {
         test::plant_link(t / "gone", t / "client");
         return t / "client";
       },
       release(), "Reparse point in client root"},
      {"linked probe before the release",
       [](const fs::path& t) {
         write_file(t / "file.txt", "x");
         fs::create_directories(t / "client");
         test::plant_link(t / "file.txt", t / "client/probe");
         return t / "client";
       },
       invalid, "Reparse point: probe"},
      {"hard-linked probe before the release",
       [](const fs::path& t) {
         write_file(t / "client/probe", "x");
         fs::create_hard_link(t / "client/probe", t / "second");
         return t / "client";
       },
       invalid, "Hard link: probe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir t;
    const fs::path root = c.make_root(t.path());
    EXPECT_EQ(refusal(root, c.manifest), c.error);
  }

  TempDir t;
  EXPECT_TRUE(inspect_resources(t / "none", release()).empty());
  // A root that cannot be listed is the system's failure, not a refusal.
  write_file(t / "file", "x");
  EXPECT_THROW(inspect_resources(t / "file", release()), std::system_error);
}

TEST(InspectResources, ReportsTheFirstRefusalInWalkOrder) {
  // A folder's own entries come before any folder below it.
  {
    TempDir t;
    const fs::path root = t / "client";
    write_file(root / "A/B/deep.dll", "x");
    write_file(root / "A/top.dll", "x");
    EXPECT_EQ(refusal(root), "Unexpected executable or protected resource: A/top.dll");
  }
  // The last folder listed is scanned first and to the bottom before the next.
  TempDir t;
  const fs::path root = t / "client";
  fs::create_directories(root / "P/Sub");
  fs::create_directories(root / "Q/Sub");
  const auto order = listing(root);
  ASSERT_EQ(order.size(), 2u);
  const std::string& first = order.front();
  const std::string& last = order.back();
  write_file(root / first / "near.dll", "x");
  write_file(root / last / "Sub/far.dll", "x");
  ASSERT_EQ(listing(root), order);
  EXPECT_EQ(refusal(root), "Unexpected executable or protected resource: " + last + "/Sub/far.dll");
}

TEST(Inventory, FindsEveryKeyAfterGrowingManyTimesAndNothingElse) {
  // Nothing reserved: the arena, the records and the table all grow many
  // times, and a table three quarters full has long runs of taken slots to
  // probe through, wrapping around its end. Files come in runs of a few per
  // folder, folders come back after others, and some files lie at the top.
  Inventory inv("/client");
  constexpr int kFiles = 20000;
  const auto relative = [](int i) {
    const std::string name = "Item" + std::to_string(i) + std::string(i % 50, 'x') + ".TXT";
    return i % 11 == 0 ? name : "Set" + std::to_string(i / 7 % 97) + "/Sub/" + name;
  };
  for (int i = 0; i < kFiles; ++i)
    if (const auto earlier = inv.add(path_key(relative(i)), relative(i))) FAIL() << i << " taken by " << *earlier;
  ASSERT_EQ(inv.size(), static_cast<std::size_t>(kFiles));

  for (int i = 0; i < kFiles; ++i) {
    const std::string rel = relative(i), key = path_key(rel);
    const auto full = inv.find(key);
    ASSERT_TRUE(full) << key;
    ASSERT_EQ(platform::generic_utf8_of(*full), "/client/" + rel);
    ASSERT_EQ(inv.entry(i).key, key);
    ASSERT_EQ(inv.entry(i).relative, rel);
    for (const std::string& absent : {key + "x", key.substr(0, key.size() - 1), rel, key + '\0'}) {
      ASSERT_FALSE(inv.contains(absent)) << absent;
      ASSERT_FALSE(inv.find(absent)) << absent;
    }
  }
  EXPECT_FALSE(inv.contains(""));

  // A key already held keeps its entry, and the caller learns its spelling.
  const std::string seventh = path_key(relative(7));
  EXPECT_EQ(inv.add(seventh, "SET7/other.txt"), relative(7));
  EXPECT_EQ(inv.size(), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(platform::generic_utf8_of(*inv.find(seventh)), "/client/" + relative(7));
}

TEST(Inventory, TellsKeysApartWhenEveryHashCollides) {
  // Under one hash for all, every lookup compares against every entry: the
  // folder part and the last component must both match, at their lengths.
  Inventory inv("/client", 0, 0, [](std::string_view) -> std::uint32_t { return 7; });
  const auto spelled = [](std::string key) {  // the on-disk spelling: upper case
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return key;
  };
  const std::vector<std::string> held = {"f1",    "f12",      "d1/f1",     "d1/f2", "d1/f12", "d2/f1",
                                         "d2/f2", "d1/d2/f2", "d1/d2/f12", "d1/f9", "f2"};  // d1/ twice, apart
  for (const auto& key : held) ASSERT_FALSE(inv.add(key, spelled(key))) << key;
  for (std::size_t i = 0; i < held.size(); ++i) {
    const auto full = inv.find(held[i]);
    ASSERT_TRUE(full) << held[i];
    EXPECT_EQ(platform::generic_utf8_of(*full), "/client/" + spelled(held[i]));
    EXPECT_EQ(inv.entry(i).key, held[i]);
    EXPECT_EQ(inv.entry(i).relative, spelled(held[i]));
  }
  for (const char* absent : {"d2/f12", "d1/d2/f1", "f", "f123", "d1", "d1/", "d1f1", "d1/f", "d2/d1/f1", "d1/d2/d2/f2",
                             "d1/f1/", "/f1", "D1/F1", ""}) {
    EXPECT_FALSE(inv.contains(absent)) << absent;
    EXPECT_FALSE(inv.find(absent)) << absent;
  }
  EXPECT_EQ(inv.add("d1/f12", "d1/F12"), "D1/F12");
  EXPECT_EQ(inv.size(), held.size());
}

TEST(Inventory, JoinsTheRootOnceAndAnswersWhenEmpty) {
  const Inventory none;
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(none.contains("vto.exe"));
  EXPECT_FALSE(none.find("vto.exe"));

  Inventory top("/", 1000, 1 << 20);  // room to spare is only a hint
  EXPECT_FALSE(top.add("data/vto.exe", "Data/VTO.exe"));
  EXPECT_EQ(platform::generic_utf8_of(*top.find("data/vto.exe")), "/Data/VTO.exe");
  EXPECT_EQ(top.size(), 1u);
}

}  // namespace
}  // namespace beta
