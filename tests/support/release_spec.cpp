// The release a test publishes and plants, apart from the server that
// publishes it, so that the tests of a system without that server use it too.
#include "platform/sha256.h"
#include "platform/utf8_path.h"
#include "support/e2e.h"

namespace beta::test {

// Each file's content is derived from its path, so no two files hold the same bytes: vto.exe holds
// "content of vto.exe" and a line feed.
ReleaseSpec ReleaseSpec::standard() {
  ReleaseSpec release;
  for (const char* p : {"Data/Pack01.pf", "Data/Pack01.hf", "Data/Pack03.pf", "Data/Pack03.hf", "vto.exe",
                        "VTO Launcher.exe", "Data/Config/Opções.txt"})
    release.files.emplace_back(p, std::string("content of ") + p + "\n");
  return release;
}

std::pair<ReleaseSpec, ReleaseSpec> ReleaseSpec::transition() {
  ReleaseSpec old_release = standard();
  old_release.files.emplace_back("Data/Old.txt", "only in release 1\n");
  ReleaseSpec new_release = standard();
  new_release.version = 2;
  for (auto& [path, content] : new_release.files)
    if (path == "vto.exe" || path == "Data/Pack03.hf") content = "changed " + content;
  new_release.files.emplace_back("Data/New.txt", "only in release 2\n");
  return {std::move(old_release), std::move(new_release)};
}

// Size and hash come from the same bytes that write_client plants, so the two agree. The members
// in `extra` go last, with no check for a name already there.
json::Value ReleaseSpec::manifest() const {
  json::Array rows;
  for (const auto& [path, content] : files) {
    json::Object row;
    row.push_back({"Path", path});
    row.push_back({"Size", static_cast<std::uint64_t>(content.size())});
    row.push_back({"Sha256", platform::sha256_hex(content)});
    rows.push_back(std::move(row));
  }
  json::Object doc;
  doc.push_back({"Channel", "tangent-beta"});
  doc.push_back({"Version", version});
  doc.push_back({"Files", std::move(rows)});
  for (const auto& m : extra) doc.push_back(m);
  return doc;
}

// The paths are UTF-8 text, and one has accented letters, so they are converted rather than handed
// over as narrow strings.
void ReleaseSpec::write_client(const std::filesystem::path& client) const {
  for (const auto& [path, content] : files) write_file(client / platform::path_from_utf8(path), content);
}

std::uint64_t ReleaseSpec::total_size() const {
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.second.size();
  return total;
}

}  // namespace beta::test
