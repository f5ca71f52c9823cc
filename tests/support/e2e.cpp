#include "support/e2e.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>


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

namespace beta::test {

std::string unprovisioned_error(std::string_view eol) {
  return "Beta ainda nao provisionado: falta a raiz publica assinada do proprietario ou proprietarios." +
         std::string(eol);
}

std::string missing_state_error(std::string_view eol) {
  return "usage: beta-guard {verify,repair,stage,activate,handoff} --client PATH --state PATH [--staged PATH] "
         "[--parent-pid N] [--parent-start N] [--ready PATH]" +
         std::string(eol) + "beta-guard: error: the following argument is required: --state" + std::string(eol);
}

std::string verify_result(const json::Value& manifest, const json::Array& changed, std::uint64_t hashed,
                          std::uint64_t hits, std::uint64_t checked) {
  json::Object metrics;
  metrics.push_back({"HashedBytes", hashed});
  metrics.push_back({"CacheHits", hits});
  metrics.push_back({"CheckedFiles", checked});
  json::Object doc;
  doc.push_back({"Manifest", manifest});
  doc.push_back({"ChangedFiles", changed});
  doc.push_back({"IntegrityMetrics", metrics});
  return json::dump(doc, json::Separators::compact);
}

std::optional<WindowsBuild> WindowsBuild::from_environment() {
  const char* tree = std::getenv("BETA_WIN_BUILD_DIR");
  if (tree == nullptr || *tree == '\0') return std::nullopt;
  return WindowsBuild(std::filesystem::absolute(tree));
}

WindowsBuild::WindowsBuild(std::filesystem::path tree) : tree_(std::move(tree)), prefix_(tree_ / "wine-e2e") {}

std::vector<std::string> WindowsBuild::wine_command(const std::string& program) const {
  return {"WINEPREFIX=" + prefix_.string(), "WINEDEBUG=-all", "WINEDLLOVERRIDES=mscoree,mshtml=", program};
}

void WindowsBuild::boot() const {
  // Wine starts its server and its system processes (services, devices, the
  // desktop) for the first program of a session, and they inherit that
  // program's standard streams: started by a run whose output is read, they
  // would hold its pipes open as long as they live. A session is started
  // here, once per test process, with those streams on the null device; it
  // also makes a new prefix, which announces itself on standard error.
  static std::once_flag booted;
  std::call_once(booted, [this] {
    std::vector<std::string> command = {"-c", "exec \"$0\" \"$@\" </dev/null >/dev/null 2>&1", "/usr/bin/env"};
    for (auto& a : wine_command("wineboot")) command.push_back(std::move(a));
    const auto r = run_process("/bin/sh", command);
    if (r.exit_status != 0) throw std::runtime_error("wineboot failed in " + prefix_.string());
  });
}

ProcessResult WindowsBuild::run(const std::string& relative, const std::vector<std::string>& args) const {
  return run_with({}, relative, args);
}

std::string WindowsBuild::windows_path(const std::filesystem::path& path) const {
  const std::filesystem::path relative = path.lexically_relative(drive_c());
  if (relative.empty() || *relative.begin() == "..") throw std::invalid_argument("not on drive C: " + path.string());
  std::string text = "C:\\" + relative.string();
  for (char& c : text)
    if (c == '/') c = '\\';
  return text;
}

WineTempDir::WineTempDir(const WindowsBuild& windows) : windows_(windows) {
  windows.boot();
  static std::atomic<unsigned> made{0};
  path_ = windows.drive_c() / ("beta-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(made++));
  // A directory of an earlier run whose process had this number goes first.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

WineTempDir::~WineTempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> WindowsBuild::program_command(const std::filesystem::path& exe,
                                                       const std::vector<std::string>& args) const {
  boot();
  std::vector<std::string> command = wine_command("wine");
  command.push_back(exe.string());
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

std::string WindowsBuild::program_path(const std::string& relative) const {
  std::string text = "Z:" + exe(relative).string();
  for (char& c : text)
    if (c == '/') c = '\\';
  return text;
}

ProcessResult WindowsBuild::run_with(const std::vector<std::string>& env, const std::string& relative,
                                     const std::vector<std::string>& args) const {
  return run_program(exe(relative), args, env);
}

ProcessResult WindowsBuild::run_program(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                        const std::vector<std::string>& env) const {
  std::vector<std::string> command = env;
  for (auto& a : program_command(exe, args)) command.push_back(std::move(a));
  return run_process("/usr/bin/env", command);
}

std::unique_ptr<ChildProcess> WindowsBuild::start(const std::string& relative,
                                                  const std::vector<std::string>& args) const {
  return std::make_unique<ChildProcess>("/usr/bin/env", program_command(exe(relative), args));
}

void WindowsBuild::terminate(std::int64_t pid) const {
  std::vector<std::string> command = wine_command("wine");
  command.insert(command.end(), {"taskkill", "/f", "/pid", std::to_string(pid)});
  run_process("/usr/bin/env", command);
}

}  // namespace beta::test
