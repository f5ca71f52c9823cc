#include "support/e2e.h"

#include "platform/sha256.h"

namespace beta::test {

ReleaseSpec ReleaseSpec::standard() {
  ReleaseSpec release;
  for (const char* p : {"Data/Pack01.pf", "Data/Pack01.hf", "Data/Pack03.pf", "Data/Pack03.hf", "vto.exe",
                        "VTO Launcher.exe", "Data/Config/Opções.txt"})
    release.files.emplace_back(p, std::string("content of ") + p + "\n");
  return release;
}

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

void ReleaseSpec::write_client(const std::filesystem::path& client) const {
  for (const auto& [path, content] : files) write_file(client / path, content);
}

std::uint64_t ReleaseSpec::total_size() const {
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.second.size();
  return total;
}

E2eRepository::E2eRepository() : builder_(RepoBuilder::load(std::filesystem::path(BETA_E2E_FIXTURE) / "keys")) {
  HttpsServerOptions options;
  options.port = BETA_E2E_PORT;
  options.identity = TlsIdentity::load(std::filesystem::path(BETA_E2E_FIXTURE) / "certs");
  server_ = std::make_unique<HttpsServer>(docroot_.path(), options);
}

void E2eRepository::publish(const ReleaseSpec& release, std::optional<std::string> release_bytes) {
  std::set<std::string> now = {"release.json"};
  builder_.add_target("release.json", release_bytes ? *release_bytes
                                                    : json::dump(release.manifest(), json::Separators::compact));
  for (const auto& [path, content] : release.files) {
    builder_.add_target("client/" + path, content);
    now.insert("client/" + path);
  }
  for (const auto& old : listed_)
    if (!now.contains(old)) builder_.remove_target(old);
  listed_ = std::move(now);
  builder_.release();
  builder_.publish(docroot_.path());
}

void E2eRepository::publish_as_is() { builder_.publish(docroot_.path()); }

ProcessResult run_guard(const std::vector<std::string>& args, const std::string& variant,
                        const std::filesystem::path& cwd, Stdout out) {
  return run_process(built_program("tests/" + variant + "/beta-guard"), args, cwd, out);
}

}  // namespace beta::test
