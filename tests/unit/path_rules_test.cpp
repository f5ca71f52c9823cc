/*
 * Checks the rules for release paths: which names are refused and with what message, how a path
 * folds into its comparison key, and what counts as its suffix. safe_relative is the reference for
 * safe_relative_below, and path_key for append_path_key: each pair runs over the same names and
 * must agree. The helper check() turns a refusal into its message, so the tables can list "" for
 * names that pass.
 */
#include "beta_guard/path_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "beta_guard/security_error.h"
#include "support/client_tree.h"

namespace beta {
namespace {

// Returns "" when `name` passes, the refusal's message otherwise.
std::string check(const std::string& name) {
  try {
    // Addresses are compared because the function must hand back its own argument, not a copy.
    // Only a SecurityError counts as a refusal; another exception leaves this helper and fails the
    // test.
    EXPECT_EQ(&safe_relative(name), &name) << "returned something other than its argument";
    return "";
  } catch (const SecurityError& e) {
    return e.what();
  }
}

std::string repeat(std::string_view piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

TEST(SafeRelative, AcceptsAndRefusesByTheRules) {
  struct Case {
    std::string name;
    std::string error;
  };
  // This message ends with the whole path, not just the faulty component, as the a:b/CON case
  // shows.
  const std::string unsafe = "Unsafe release path: ";
  // A reserved name is compared without regard to case and up to its first dot, so nul.tar.gz is
  // refused, while com10 and "con .txt", with its space, pass. Some literals are split in two
  // because a hex escape takes in every hex digit after it: "\xffb" would be read as one escape.
  const Case cases[] = {
      {"a/b.txt", ""},
      {".launcher", ""},
      {" a", ""},
      {"...a", ""},
      {"a\x7f", ""},
      {"Data/Straße.txt", ""},
      {"CONSOLE.txt", ""},
      {"com10", ""},
      {"con .txt", ""},
      {"xcon", ""},
      {"", "Invalid release path"},
      {"a\\b", "Invalid release path"},
      {"a%20b", "Invalid release path"},
      {"a\xff" "b", "Invalid release path"},       // not text: invalid UTF-8
      {"a\xc0\xaf", "Invalid release path"},       // overlong '/'
      {"/a", unsafe + "/a"},
      {"a//b", unsafe + "a//b"},
      {"a/", unsafe + "a/"},
      {"a.", unsafe + "a."},
      {"a ", unsafe + "a "},
      {"a/./b", unsafe + "a/./b"},
      {"a/../b", unsafe + "a/../b"},
      {"..", unsafe + ".."},
      {"a\tb", unsafe + "a\tb"},
      {"a\x1f" "b", unsafe + "a\x1f" "b"},  // the last control character
      {"a b", ""},                             // U+0020 is the first allowed one
      {"a?b", unsafe + "a?b"},
      {"a<b", unsafe + "a<b"},
      {"a>b", unsafe + "a>b"},
      {"a:b", unsafe + "a:b"},
      {"a\"b", unsafe + "a\"b"},
      {"a|b", unsafe + "a|b"},
      {"a*b", unsafe + "a*b"},
      {"con.txt", "Reserved filename"},
      {"Data/aux", "Reserved filename"},
      {"lpt0.log", "Reserved filename"},
      {"Com9", "Reserved filename"},
      {"nul.tar.gz", "Reserved filename"},
      {"PRN", "Reserved filename"},
      // Each component is checked fully before the next one.
      {"CON/a:b", "Reserved filename"},
      {"a:b/CON", unsafe + "a:b/CON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check(c.name), c.error);
  }
}

TEST(SafeRelative, CountsLengthInCodePoints) {
  // The limit is 220 code points whatever their size in bytes: 220 four-byte characters take 880
  // bytes and pass. Separators count as well: 73 times "ab/" is 219, and the last "a" makes 220.
  const struct {
    const char* label;
    std::string name;
    std::string error;
  } cases[] = {
      {"220 ASCII", repeat("a", 220), ""},
      {"221 ASCII", repeat("a", 221), "Invalid release path"},
      {"220 two-byte", repeat("é", 220), ""},
      {"221 two-byte", repeat("é", 221), "Invalid release path"},
      {"220 four-byte", repeat("\xF0\x9F\x98\x80", 220), ""},
      {"with separators", repeat("ab/", 73) + "a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(check(c.name), c.error);
  }
}

TEST(SafeRelative, BelowACheckedFolderAnswersAsTheWholePath) {
  // Folders that pass, among them one 1 code point short of the limit once its
  // '/' is added, in two-byte characters.
  const std::string parents[] = {"", "Data/", "DATA/\u00dcber Stra\u00dfe/", ".launcher/x/",
                                 repeat("\u00e9", 218) + "/"};
  const std::string names[] = {
      "a", "A.TXT", "Stra\u00dfe.txt", "\u212a.pf", "\xF0\x9F\x98\x80", "a\x7f", " a", "...a", "a b",
      "", ".", "..", "a.", "a ", "a..", "a?b", "a<b", "a:b", "a\"b", "a|b", "a*b", "a>b", "a\tb", "a\x1f",
      "a\\b", "a%b", "%", "\xff", "a\xc0\xaf", "\xed\xa0\x80", "\xc3",  // not strict UTF-8
      "con", "CON.txt", "Aux", "nul.tar.gz", "com0", "LPT9.log", "com10", "xcon", "con .txt", "CON/a:b", "a:b/CON",
      "a/b", "a//b", "b/", "/b", "a/con", "a/b.", "aa", "\u00e9\u00e9",  // the last three cross 220 under the longest
  };
  for (const auto& parent : parents) {
    if (!parent.empty()) {
      // The short check takes the folder as already checked, so each parent must pass by itself,
      // without its final slash. The empty parent is left out because an empty path is refused.
      ASSERT_EQ(check(parent.substr(0, parent.size() - 1)), "") << parent;
    }
    for (const auto& name : names) {
      const std::string path = parent + name;
      SCOPED_TRACE(path);
      const std::string whole = test::refusal([&] { safe_relative(path); });
      // The offset is in bytes and includes the slash. Both calls must give the same result, so a
      // message that quotes the path has to quote all of it, not only the part below the folder.
      EXPECT_EQ(test::refusal([&] { safe_relative_below(path, parent.size()); }), whole);
    }
  }
  const std::string path = "Data/a.txt";
  EXPECT_EQ(&safe_relative_below(path, 5), &path);
}

TEST(PathKey, AppendsTheSameKeyAsPathKey) {
  // Plain ASCII, ASCII followed by other letters, and broken UTF-8 are all included. A key can
  // differ from its name in length, as ß becomes ss.
  const std::string names[] = {
      "",         "a",           "ABC.Txt",         "vto launcher.EXE", "Data/Config/X.ini", "MiXeD-_ 09.~@[`{",
      "\x7f",     "Stra\u00dfe",  "\u212a.PF",        "\u0130stanbul",    "\u1e9e",            "caf\u00e9",
      "cafe\u0301", "\u03a3\u03c3\u03c2", "\xF0\x90\x90\x80", "ASCII then \u00c9", "\xff\xfe",   // broken UTF-8 too
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // The second start shows that text already in the output is kept and the key is added behind
    // it.
    for (const std::string start : {"", "data/config/"}) {
      std::string out = start;
      append_path_key(out, name);
      EXPECT_EQ(out, start + path_key(name));
    }
  }
}

TEST(SafeRelative, RefusesJsonValuesThatAreNotText) {
  const json::Value not_text[] = {json::Value(), json::Value(true), json::Value(3), json::Value(json::Array{})};
  // A value of the wrong JSON type is refused as a bad path, with SecurityError, not as malformed
  // input.
  for (const auto& v : not_text) EXPECT_THROW(safe_relative(v), SecurityError);
  const json::Value text("a/b");
  EXPECT_EQ(safe_relative(text), "a/b");
}

TEST(PathKey, FoldsCaseFullyWithoutNormalising) {
  // Full folding turns ß into ss, so this name and the upper-case one below share a key and would
  // count as duplicates in a release.
  EXPECT_EQ(path_key("Data/Straße.txt"), "data/strasse.txt");
  EXPECT_EQ(path_key("DATA/STRASSE.TXT"), "data/strasse.txt");
  EXPECT_EQ(path_key("\u212A.pf"), "k.pf");  // Kelvin sign
  // The composed é and e with a combining accent look alike but remain two different keys.
  EXPECT_NE(path_key("caf\u00e9"), path_key("cafe\u0301"));
}

TEST(PathSuffix, TakesTheLastDotOfTheLastComponent) {
  // A dot that starts the last component opens no suffix, and a final dot gives an empty one. Dots
  // in folder names are ignored. The result is folded, beyond ASCII too: .ÉX becomes .éx.
  const struct {
    const char* path;
    const char* suffix;
  } cases[] = {
      {"tools/Setup.PS1", ".ps1"}, {"build/x.tar.bak", ".bak"}, {"src/.cs", ""},
      {"notes.cs/readme.txt", ".txt"}, {"a.", ""}, {"noext", ""}, {"A.\u00C9X", ".\u00e9x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_suffix(c.path), c.suffix);
  }
}

}  // namespace
}  // namespace beta
