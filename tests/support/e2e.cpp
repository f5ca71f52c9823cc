#include "support/e2e.h"

namespace beta::test {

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
