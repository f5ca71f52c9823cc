// Paths made from UTF-8 text and back: the same characters on every system,
// whatever its narrow code page.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/utf8_path.h"
#include "support/temp_dir.h"

namespace beta {
namespace {

namespace fs = std::filesystem;
using platform::path_from_utf8;
using platform::utf8_of;

TEST(Utf8Path, NamesTheSameCharactersBothWays) {
  struct Case {
    const char* text;
    const char8_t* expected;  // the same characters, as the standard's UTF-8 form reads them
  };
  const Case cases[] = {
      {"data/plain.pak", u8"data/plain.pak"},
      {"caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.pak", u8"café/日本.pak"},
      {"\xc3\x9f\xc3\x9f/\xce\xa3\xcf\x82", u8"ßß/Σς"},
      {"\xf0\x9f\x8e\xae.bin", u8"🎮.bin"},  // beyond U+FFFF: a surrogate pair on Windows
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const fs::path p = path_from_utf8(c.text);
    EXPECT_EQ(p, fs::path(c.expected));
    EXPECT_EQ(utf8_of(p), c.text);
  }
  // One name per component, not one per byte of it.
  const fs::path p = path_from_utf8("caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.pak");
  EXPECT_EQ(utf8_of(p.filename()), "\xe6\x97\xa5\xe6\x9c\xac.pak");
  EXPECT_EQ(utf8_of(p.parent_path()), "caf\xc3\xa9");
  EXPECT_EQ(utf8_of(p.extension()), ".pak");
}

TEST(Utf8Path, AFileMadeFromTextIsFoundByItsName) {
  test::TempDir t;
  const std::string name = "caf\xc3\xa9-\xe6\x97\xa5\xe6\x9c\xac.pak";
  test::write_file(t.path() / path_from_utf8(name), "x");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(t.path())) names.push_back(utf8_of(entry.path().filename()));
  EXPECT_EQ(names, std::vector<std::string>{name});
  EXPECT_TRUE(fs::exists(t.path() / fs::path(u8"café-日本.pak")));
}

}  // namespace
}  // namespace beta
