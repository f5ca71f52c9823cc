#include "beta_guard/command_result.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace beta {
namespace {

// The text is written piece by piece around the manifest; it must be exactly
// the compact dump of the document, whatever members are present.
TEST(CommandResult, TextIsTheCompactDumpOfTheDocument) {
  const json::Value manifest = json::parse(
      R"({"Channel":"tangent-beta","Version":7,"Files":[{"Path":"Data/Ünïcode.txt","Size":3,"Sha256":"ab"},)"
      R"({"Path":"vto.exe","Size":1,"Sha256":"cd"}]})");
  const json::Array rows = manifest.at("Files").as_array();

  CommandResult bare;
  CommandResult verified;
  verified.manifest = manifest;
  verified.changed_files = rows;
  verified.integrity_metrics = IntegrityMetrics{12, 3, 4};
  verified.cleanup_pending = "File in use: \"a\"\\b";
  CommandResult staged;
  staged.manifest = manifest;
  staged.changed_files = {rows[1]};
  staged.staged_directory = "/games/vto/.launcher/candidates/x";
  CommandResult activated;
  activated.manifest = manifest;
  activated.backup_directory = "None";

  for (const CommandResult* result : {&bare, &verified, &staged, &activated})
    EXPECT_EQ(result->text(), json::dump(result->to_json(), json::Separators::compact));
  EXPECT_EQ(bare.text(), R"({"Manifest":null,"ChangedFiles":[]})");
}

// A result listing a large client goes out in many pieces, none of them the
// whole text, and together they are the text.
TEST(CommandResult, ALargeResultIsWrittenInPieces) {
  json::Array files;
  for (int i = 0; i < 3000; ++i)
    files.push_back(json::Object{{"Path", "Data/Config/item" + std::to_string(i) + ".txt"},
                                 {"Size", i},
                                 {"Sha256", std::string(64, 'a')}});
  CommandResult result;
  result.manifest = json::Object{{"Channel", "tangent-beta"}, {"Version", 2}, {"Files", files}};
  result.changed_files = files;
  result.integrity_metrics = IntegrityMetrics{1, 2, 3};
  std::string joined;
  std::size_t pieces = 0, largest = 0;
  result.write_to([&](std::string_view piece) {
    joined += piece;
    ++pieces;
    largest = std::max(largest, piece.size());
  });
  EXPECT_EQ(joined, json::dump(result.to_json(), json::Separators::compact));
  EXPECT_GT(pieces, 4u);
  EXPECT_LT(largest, joined.size() / 2);
}

}  // namespace
}  // namespace beta
