/*
 * Checks which releases validate_manifest accepts or refuses, which paths PACK_PATH matches and
 * what manifest_id depends on. Most cases build valid_release(), change one thing through an edit
 * and hand the document to outcome(), which turns the result into text, so an expected "" means
 * accepted. The id tests skip validation: they parse JSON text and compare ids with each other,
 * with a hash of the expected canonical text and with Python's own dump.
 */
#include "beta_guard/manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "beta_guard/path_rules.h"
#include "beta_guard/security_error.h"
#include "beta_install/manifest_id.h"
#include "beta_pack/block_map.h"
#include "platform/sha256.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace beta {
namespace {

namespace fs = std::filesystem;

// Has the one form the hash check accepts, 64 lower-case hex digits. The cases with 63 digits,
// upper case or a trailing line break each differ from it in one respect.
const std::string kHash(64, 'a');

// Size and Sha256 are JSON values, not typed arguments, so a case can pass a bool, a float or a
// number where text belongs. Sha256 must stay the last member: the missing-hash cases remove it
// with pop_back().
json::Value row(const std::string& path, json::Value size = 1, json::Value sha = kHash) {
  json::Object r;
  r.push_back({"Path", path});
  r.push_back({"Size", std::move(size)});
  r.push_back({"Sha256", std::move(sha)});
  return r;
}

// A release that passes every check: the six required targets.
json::Value valid_release() {
  json::Array files;
  // The cases rely on this order. Cutting the list to four rows leaves the packs and makes vto.exe
  // the first target missed, pop_back() removes the launcher, and row 0 is the one respelled with
  // a Kelvin sign.
  for (const char* p : {"Data/Pack01.pf", "Data/Pack01.hf", "Data/Pack03.pf", "Data/Pack03.hf", "vto.exe",
                        "VTO Launcher.exe"})
    files.push_back(row(p));
  json::Object doc;
  doc.push_back({"Channel", "tangent-beta"});
  doc.push_back({"Version", 1});
  doc.push_back({"Files", std::move(files)});
  return doc;
}

// The number of hashes is given separately and never derived from a file size, so a case can pair
// a size with a count that does not fit it. Zero gives an empty list, as an empty pack needs.
json::Value chunks(json::Value schema, json::Value block_size, std::size_t hashes) {
  json::Object c;
  c.push_back({"Schema", std::move(schema)});
  c.push_back({"BlockSize", std::move(block_size)});
  c.push_back({"Hashes", json::Array(hashes, json::Value(kHash))});
  return c;
}

// Returns a reference into the document, so edits through it change the document itself. The
// lookup is not checked: the document must still have its Files member.
json::Value& files(json::Value& doc) { return *doc.find("Files"); }

// The map may be any JSON value, null included, because some cases need a Chunks member that is
// present but is not a map.
json::Value pack_row(const std::string& path, std::uint64_t size, json::Value map) {
  json::Value r = row(path, json::Value(size));
  r.set("Chunks", std::move(map));
  return r;
}

// Returns "" when the document passes, the refusal's message otherwise. A
// passing document hands out the key of every row and nothing else, also
// where the keys object held another release's keys before.
std::string outcome(const json::Value& doc) {
  ReleaseKeys keys;
  json::Value earlier = valid_release();
  files(earlier).as_array().push_back(row("left/over.txt"));
  // Runs outside the try block, so a failure on this earlier release escapes and fails the test
  // instead of passing for a refusal of the document under test.
  validate_manifest(earlier, keys);
  try {
    validate_manifest(doc, keys);
  } catch (const SecurityError& e) {
    return e.what();
  } catch (const MalformedInput&) {
    return "malformed";
  }
  const json::Array& rows = doc.at("Files").as_array();
  // Duplicates are refused, so the rows of a passing document have distinct keys. Equal sizes
  // together with every row's key being found therefore prove that the two sets are the same.
  EXPECT_EQ(keys.size(), rows.size());
  bool listed_left_over = false;
  for (const json::Value& r : rows) {
    const std::string key = path_key(r.at("Path").as_string());
    EXPECT_TRUE(keys.contains(key)) << key;
    listed_left_over = listed_left_over || key == "left/over.txt";
  }
  EXPECT_EQ(keys.contains("left/over.txt"), listed_left_over);
  return "";
}

constexpr std::uint64_t MiB = 1 << 20;

// Rows with two faults pin down which check comes first. A null map on a .bin file is refused for
// the file name, not for the map, and a negative size is reported even when the hash is missing
// too.
TEST(ValidateManifest, RefusesInTheOrderOfItsChecks) {
  using Edit = std::function<void(json::Value&)>;
  // The new row goes behind the six valid ones, so those are in place when it is checked and a
  // duplicate has something to collide with. The edit keeps its own copy of the row because it
  // runs later, in the loop.
  const auto add = [](json::Value r) { return [r](json::Value& d) { files(d).as_array().push_back(r); }; };
  const auto top = [](const char* key, json::Value v) { return [=](json::Value& d) { d.set(key, v); }; };
  // The limits are tested from both sides. Three rows fail the count, while four pass it and fail
  // later on a missing target. One MiB in 1 MiB blocks needs one hash, and one byte more needs
  // two. The largest file size needs 65536 hashes at that block size, since 64 GiB / 1 MiB =
  // 65536. Block sizes of 512 KiB, 3 MiB and 32 MiB are all refused.
  const struct {
    const char* label;
    Edit edit;
    // Either "", the exact SecurityError text, or "malformed" for a MalformedInput, whose own text
    // is not compared.
    std::string error;
  } cases[] = {
      {"valid", [](json::Value&) {}, ""},
      {"Version 1 is the least", top("Version", 1), ""},
      {"huge Version", top("Version", json::Integer{"123456789012345678901234567890"}), ""},
      {"Version true", top("Version", true), "Invalid beta release"},
      {"Version 1.0", top("Version", 1.0), "Invalid beta release"},
      {"Version 0", top("Version", 0), "Invalid beta release"},
      {"Version -5", top("Version", -5), "Invalid beta release"},
      {"Version string", top("Version", "1"), "Invalid beta release"},
      {"Version missing", [](json::Value& d) { std::erase_if(d.as_object(), [](auto& m) { return m.key == "Version"; }); },
       "Invalid beta release"},
      {"Channel case", top("Channel", "Tangent-Beta"), "Invalid beta release"},
      {"Files not array", top("Files", json::Object{}), "Invalid file count"},
      {"too few rows", [](json::Value& d) { files(d).as_array().resize(3); }, "Invalid file count"},
      {"four rows pass the count", [](json::Value& d) { files(d).as_array().resize(4); },
       "Missing required target vto.exe"},
      {"bad path", add(row("a\\b")), "Invalid release path"},
      {"path not text", add([] { auto r = row("x"); r.set("Path", 5); return r; }()), "Invalid release path"},
      {"reserved name first", add(row("CON/a:b")), "Reserved filename"},
      {"launcher state", add(row(".Launcher/x.txt")), "Reserved launcher state path"},
      {"deeper .launcher", add(row("Data/.launcher/x.txt")), ""},
      {"duplicate by case", add(row("DATA/PACK01.PF")), "Duplicate release path"},
      {"duplicate by folding", add(row("data/pack01.pf")), "Duplicate release path"},
      {"largest size", add(row("big.bin", json::Value(kMaxFileSize))), ""},
      {"size too big", add(row("big.bin", json::Value(kMaxFileSize + 1))), "Invalid target hash or size"},
      {"size negative", add(row("x.bin", -1)), "Invalid target hash or size"},
      {"size true", add(row("x.bin", true)), "Invalid target hash or size"},
      {"size 5.0", add(row("x.bin", 5.0)), "Invalid target hash or size"},
      {"upper-case hash", add(row("x.bin", 1, std::string(64, 'A'))), "Invalid target hash or size"},
      {"short hash", add(row("x.bin", 1, std::string(63, 'a'))), "Invalid target hash or size"},
      {"hash with line break", add(row("x.bin", 1, std::string(64, 'a') + "\n")), "Invalid target hash or size"},
      {"bad size before missing hash",
       add([] { auto r = row("x.bin", -1); r.as_object().pop_back(); return r; }()), "Invalid target hash or size"},
      {"missing hash", add([] { auto r = row("x.bin"); r.as_object().pop_back(); return r; }()), "malformed"},
      {"hash not text", add(row("x.bin", 1, 7)), "malformed"},
      {"missing Size", add([] { json::Object r; r.push_back({"Path", "x"}); return json::Value(r); }()), "malformed"},
      {"missing Path", add(json::Object{}), "malformed"},
      {"row not object", add(json::Value(3)), "malformed"},
      {"map on non-pack, even malformed", add(pack_row("Data/Pack01.bin", 1, json::Value())),
       "Block map is only supported for pack payloads"},
      {"map null", add(pack_row("Data/Packs/Pack12.PF", 1, json::Value())), "Invalid pack block map"},
      {"map fourth member",
       add(pack_row("Data/Packs/Pack12.pf", 1, [] { auto c = chunks(1, MiB, 1); c.set("X", 1); return c; }())),
       "Invalid pack block map"},
      {"correct map", add(pack_row("data/packs/pack12.PF", 1, chunks(1, MiB, 1))), ""},
      {"3 MiB blocks", add(pack_row("Data/Packs/Pack12.pf", 1, chunks(1, 3 * MiB, 1))),
       "Unsupported pack block map schema or block size"},
      {"512 KiB blocks", add(pack_row("Data/Packs/Pack12.pf", 1, chunks(1, MiB / 2, 1))),
       "Unsupported pack block map schema or block size"},
      {"32 MiB blocks", add(pack_row("Data/Packs/Pack12.pf", 1, chunks(1, 32 * MiB, 1))),
       "Unsupported pack block map schema or block size"},
      {"schema 2", add(pack_row("Data/Packs/Pack12.pf", 1, chunks(2, MiB, 1))),
       "Unsupported pack block map schema or block size"},
      {"schema true", add(pack_row("Data/Packs/Pack12.pf", 1, chunks(true, MiB, 1))),
       "Unsupported pack block map schema or block size"},
      {"empty pack", add(pack_row("Data/Packs/Pack12.pf", 0, chunks(1, MiB, 0))), ""},
      {"one whole block", add(pack_row("Data/Packs/Pack12.pf", MiB, chunks(1, MiB, 1))), ""},
      {"one byte more needs two", add(pack_row("Data/Packs/Pack12.pf", MiB + 1, chunks(1, MiB, 1))),
       "Invalid pack block hashes or count"},
      {"64 GiB at 1 MiB", add(pack_row("Data/Packs/Pack12.pf", kMaxFileSize, chunks(1, MiB, 65536))), ""},
      {"hash upper-case in map",
       add(pack_row("Data/Packs/Pack12.pf", 1,
                    [] { auto c = chunks(1, MiB, 1); c.find("Hashes")->as_array()[0] = std::string(64, 'F'); return c; }())),
       "Invalid pack block hashes or count"},
      {"PS1 suffix", add(row("tools/Setup.PS1")), "Development or private material in release"},
      {"bak suffix", add(row("x.tar.bak")), "Development or private material in release"},
      {"dot-only name", add(row("docs/.cs")), ""},
      {"suffix of a folder", add(row("a.cs/readme.txt")), ""},
      {"missing launcher",
       [](json::Value& d) { files(d).as_array().pop_back(); files(d).as_array().push_back(row("other.txt")); },
       "Missing required target vto launcher.exe"},
      {"Kelvin sign satisfies a target", [](json::Value& d) { files(d).as_array()[0] = row("Data/Pac\u212A01.pf"); },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Built anew for each case, so no edit carries over into the next one.
    json::Value doc = valid_release();
    c.edit(doc);
    EXPECT_EQ(outcome(doc), c.error);
  }
}

TEST(ValidateManifest, AcceptsTheLargestFileCountAndNoMore) {
  json::Value doc = valid_release();
  // Six rows are there already, so the loop adds f/0 to f/29993 to reach 30000.
  for (int i = 0; files(doc).as_array().size() < 30000; ++i) files(doc).as_array().push_back(row("f/" + std::to_string(i)));
  EXPECT_EQ(outcome(doc), "");
  // The overload without keys returns the document's own array, not a copy, hence the comparison
  // of addresses.
  EXPECT_EQ(&validate_manifest(doc), &files(doc).as_array());
  json::Value last = files(doc).as_array().back();
  // Replacing the last row keeps the count at 30000, so the duplicate is the only fault. F/0 folds
  // to f/0, the first row the loop added, which shows that keys are remembered across the whole
  // list.
  files(doc).as_array().back() = row("F/0");  // the key of a row listed early
  EXPECT_EQ(outcome(doc), "Duplicate release path");
  // The valid row goes back first, so that the next refusal can come only from the count of 30001.
  files(doc).as_array().back() = std::move(last);
  files(doc).as_array().push_back(row("one-more"));
  EXPECT_EQ(outcome(doc), "Invalid file count");
}

TEST(ValidateManifest, RefusesADocumentThatIsNotAnObject) {
  EXPECT_EQ(outcome(json::Array{}), "malformed");
}

TEST(PackPath, MatchesTheWholePathUnderSimpleCaseFolding) {
  // The digits must be exactly two, and the folder is either Data or Data/Packs with nothing
  // deeper. A leading x or a trailing space fails because the whole path has to match. The Kelvin
  // sign folds to k and the long s, U+017F, folds to s, so both spellings match.
  const struct {
    const char* path;
    bool match;
  } cases[] = {
      {"Data/Pack01.pf", true},         {"data/packs/pack12.PF", true}, {"DATA/PACKS/PACK99.PF", true},
      {"Data/Pac\u212A01.pf", true},    {"Data/Pack\u017F/Pack01.pf", true},
      {"Data/Pack1.pf", false},         {"Data/Pack001.pf", false},     {"Data/Packs/Sub/Pack01.pf", false},
      {"Data/Pack01.pf ", false},       {"xData/Pack01.pf", false},     {"Data/Pack01.hf", false},
      {"Data/Pack\u0661\u0662.pf", false},  // Arabic-Indic digits are not [0-9]
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(PACK_PATH.matches(c.path), c.match);
  }
}

TEST(ManifestId, DependsOnContentNotSpelling) {
  const std::string base =
      R"({"Channel":"tangent-beta","Version":2,"Files":[{"Path":"a","Size":1,"Sha256":"x","Extra":1.5}]})";
  // Member order, white space and the spelling of a number do not count: 1.5, 1.50 and 15e-1 are
  // one value and give one id.
  const std::string same[] = {
      R"({ "Version" : 2, "Files" : [ { "Extra":1.50, "Sha256":"x", "Size":1, "Path":"a" } ], "Channel":"tangent-beta" })",
      R"({"Channel":"tangent-beta","Version":2,"Files":[{"Path":"a","Size":1,"Sha256":"x","Extra":15e-1}]})",
  };
  // An added member changes the id even when its value is null, and so does the case of a path,
  // although validation treats such paths as duplicates.
  const std::string different[] = {
      R"({"Channel":"tangent-beta","Version":2,"Files":[{"Path":"a","Size":1,"Sha256":"x","Extra":1.5}],"New":null})",
      R"({"Channel":"tangent-beta","Version":2,"Files":[{"Path":"A","Size":1,"Sha256":"x","Extra":1.5}]})",
      R"({"Channel":"tangent-beta","Version":2,"Files":[{"Path":"a","Size":1,"Sha256":"x","Extra":1}]})",
  };
  // These documents would not pass validate_manifest, having a single row and "x" for a hash. The
  // id is taken from any parsed document.
  const std::string id = manifest_id(json::parse(base));
  for (const auto& s : same) EXPECT_EQ(manifest_id(json::parse(s)), id) << s;
  for (const auto& d : different) EXPECT_NE(manifest_id(json::parse(d)), id) << d;
  // The canonical text of the smallest document, hashed.
  EXPECT_EQ(manifest_id(json::parse(R"({"Version":2,"Files":[],"Channel":"tangent-beta"})")),
            platform::sha256_hex(R"({"Channel": "tangent-beta", "Files": [], "Version": 2})"));
}

TEST(ManifestId, MatchesPythonSortedDumpByteForByte) {
  const fs::path python = "/usr/bin/python3";
  if (!fs::exists(python)) GTEST_SKIP() << "python3 is not installed; the id is checked against its json module";
  const std::vector<std::string> docs = {
      R"({"Version":2,"Files":[],"Channel":"tangent-beta"})",
      R"({"b":1,"a":{"z":[1,2,{"y":null,"x":true}],"A":false}})",
      R"({"big":123456789012345678901234567890123,"neg":-98765432109876543210})",
      R"({"d":[-0.0,1e-05,1e+16,1E16,100.0,1.50,0.0001,2.5e20,1e400,-1e400,NaN,Infinity,-Infinity,123456789.125]})",
      R"({"s":"caf\u00e9 \ud83d\ude00 \u007f \u0001 \"q\" \\ / \t","\u00e9":1,"z\u00e9":2,"Z":3})",
      "{\"raw\":\"Stra\u00dfe \U0001F600\"}",
  };
  test::TempDir t;
  std::string all;
  for (const auto& d : docs) all += d + "\n";
  test::write_file(t / "docs.txt", all);
  const auto r = test::run_process(
      python, {"-c",
               "import json,sys,hashlib\n"
               "for line in open(sys.argv[1],encoding='utf-8'):\n"
               "  print(hashlib.sha256(json.dumps(json.loads(line),sort_keys=True).encode()).hexdigest())",
               (t / "docs.txt").string()});
  // Stops here with Python's error output, since comparing ids after a failed run would only hide
  // the cause.
  ASSERT_EQ(r.exit_status, 0) << r.err;
  std::string expected;
  // One digest and one line break per document, just as Python's print writes them, so a single
  // comparison covers all documents in order.
  for (const auto& d : docs) expected += manifest_id(json::parse(d)) + "\n";
  EXPECT_EQ(r.out, expected);
}

}  // namespace
}  // namespace beta
