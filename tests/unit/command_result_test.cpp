#include "beta_guard/command_result.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace beta
