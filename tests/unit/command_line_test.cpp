/*
 * Exercises parse_command_line from argument vectors to the fields of the returned CommandLine, or
 * to the text of the CommandLineError it throws. Accepted lines are checked field by field,
 * including options left out. Refused ones come from a table pairing the arguments with the exact
 * message, so a change of wording in the parser has to be made here as well.
 */
#include "beta_guard/command_line.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "beta_guard/path_rules.h"

namespace beta {
namespace {

TEST(CommandLine, TakesTheActionBeforeOrAfterTheOptions) {
  // The last form mixes both spellings of an option, two arguments and a single one joined by an
  // equals sign, with the action between them.
  const std::vector<std::vector<std::string>> forms = {
      {"verify", "--client", "c", "--state", "s"},
      {"--client", "c", "--state", "s", "verify"},
      {"--client", "c", "verify", "--state=s"},
  };
  for (const auto& args : forms) {
    const CommandLine cl = parse_command_line(args);
    EXPECT_EQ(cl.action, "verify");
    EXPECT_EQ(cl.client, "c");
    EXPECT_EQ(cl.state, "s");
    // Options left out must convert to false, so a caller can tell them from given ones.
    EXPECT_FALSE(cl.staged || cl.parent_pid || cl.parent_start || cl.ready);
  }
}

TEST(CommandLine, ReadsEveryOption) {
  const CommandLine cl = parse_command_line({"handoff", "--client", "c d", "--state", "s", "--staged", "st",
                                             "--parent-pid", "4242", "--parent-start", "133500000000000000",
                                             "--ready", "r.json"});
  EXPECT_EQ(cl.action, "handoff");
  EXPECT_EQ(cl.client, "c d");
  EXPECT_EQ(cl.staged, "st");
  EXPECT_EQ(cl.parent_pid, 4242);
  // This value needs more than 32 bits, so a narrower integer on the way would change it.
  EXPECT_EQ(cl.parent_start, 133500000000000000);
  EXPECT_EQ(cl.ready, "r.json");
}

TEST(CommandLine, AnEmptyPathIsTheWorkingDirectoryAndARepeatedOptionKeepsItsLastValue) {
  const CommandLine empty = parse_command_line({"verify", "--client", "", "--state="});
  // An empty value counts as given in both spellings: it raises no missing-argument error and
  // resolves to the current directory.
  EXPECT_EQ(absolute_lexical(empty.client), std::filesystem::current_path());
  EXPECT_EQ(absolute_lexical(empty.state), std::filesystem::current_path());

  const CommandLine twice = parse_command_line({"activate", "--client", "a", "--state", "s", "--client=b", "--staged",
                                                "x", "--staged", "y", "--parent-pid", "1x", "--parent-pid", "7"});
  EXPECT_EQ(twice.client, "b");
  EXPECT_EQ(twice.staged, "y");
  EXPECT_EQ(twice.parent_pid, 7);  // only the value kept is read as a number
}

TEST(CommandLine, RefusesBadCommandLines) {
  // An option name is not taken as the value of the option before it, and a shortened name such as
  // --cl is unknown. The twenty nines exceed the 64-bit range and are refused, not clamped.
  const struct {
    std::vector<std::string> args;
    std::string problem;
  } cases[] = {
      {{}, "the following argument is required: action"},
      {{"--client", "c", "--state", "s"}, "the following argument is required: action"},
      {{"verify", "--state", "s"}, "the following argument is required: --client"},
      {{"handoff", "--client", "c", "--staged", "x"}, "the following argument is required: --state"},
      {{"install", "--client", "c", "--state", "s"},
       "argument action: invalid choice: 'install' (choose from 'verify', 'repair', 'stage', 'activate', "
       "'handoff')"},
      {{"verify", "--client", "c", "--state"}, "argument --state: expected one argument"},
      {{"verify", "--client", "--state", "s"}, "argument --client: expected one argument"},
      {{"verify", "--client", "c", "--state", "s", "--parent-pid", "12x"},
       "argument --parent-pid: invalid integer value: '12x'"},
      {{"verify", "--client", "c", "--state", "s", "--parent-start", ""},
       "argument --parent-start: invalid integer value: ''"},
      {{"verify", "--client", "c", "--state", "s", "--parent-start", "99999999999999999999"},
       "argument --parent-start: invalid integer value: '99999999999999999999'"},
      {{"verify", "--client", "c", "--state", "s", "extra"}, "unrecognized argument: extra"},
      {{"verify", "--client", "c", "--state", "s", "--verbose"}, "unrecognized argument: --verbose"},
      {{"verify", "--cl", "c", "--state", "s"}, "unrecognized argument: --cl"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    try {
      parse_command_line(c.args);
      // Reached only when nothing was thrown. It records a failure without throwing, so the loop
      // goes on to the remaining cases.
      ADD_FAILURE() << "accepted";
    } catch (const CommandLineError& e) {
      EXPECT_EQ(e.what(), c.problem);
    }
  }
}

}  // namespace
}  // namespace beta
