/*
 * Lets the same end-to-end scenarios drive either this build's program or the Windows build under
 * Wine, against a repository served over HTTPS. windows_target() settles the choice once per
 * process, and the helpers for commands, paths, directories and sealed records branch on it: paths
 * go in as drive C: forms, and output comes back with LF. Programs of the Windows build are
 * started through program_command, which boots the Wine session first and yields arguments for
 * /usr/bin/env. Directories handed to the Windows program must lie under drive_c(), as
 * windows_path throws for others.
 */
#include "support/e2e.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "beta_install/activation_record.h"
#include "beta_install/sealed_record.h"
#include "platform/sha256.h"
#include "platform/unicode.h"

namespace beta::test {

E2eRepository::E2eRepository() : builder_(RepoBuilder::load(std::filesystem::path(BETA_E2E_FIXTURE) / "keys")) {
  HttpsServerOptions options;
  options.port = BETA_E2E_PORT;
  options.identity = TlsIdentity::load(std::filesystem::path(BETA_E2E_FIXTURE) / "certs");
  // server_ is declared after docroot_ and so destroyed before it: the served directory outlives
  // the server.
  server_ = std::make_unique<HttpsServer>(docroot_.path(), options);
}

void E2eRepository::publish(const ReleaseSpec& release, std::optional<std::string> release_bytes) {
  std::set<std::string> now = {"release.json"};
  builder_.add_target("release.json",
                      release_bytes ? *release_bytes : json::dump(release.manifest(), json::Separators::compact));
  for (const auto& [path, content] : release.files) {
    builder_.add_target("client/" + path, content);
    now.insert("client/" + path);
  }
  // The builder keeps its targets between calls, so those listed last time but not now are taken
  // out. Publishing release 2 of transition() after release 1 removes client/Data/Old.txt this
  // way.
  for (const auto& old : listed_)
    if (!now.contains(old)) builder_.remove_target(old);
  listed_ = std::move(now);
  builder_.release();
  builder_.publish(docroot_.path());
}

void E2eRepository::publish_as_is() { builder_.publish(docroot_.path()); }

namespace {

// True in the test processes of the registration that drives the Windows
// program.
bool windows_chosen() {
  const char* program = std::getenv("BETA_E2E_PROGRAM");
  return program != nullptr && std::string_view(program) == "windows";
}

// Skips every test of a process that should drive the Windows program when
// no Windows build is named, instead of letting it drive this build's.
class ProgramChoice : public ::testing::Environment {
 public:
  void SetUp() override {
    if (windows_chosen() && windows_target() == nullptr) GTEST_SKIP() << "BETA_WIN_BUILD_DIR names no Windows build";
  }
};
// GoogleTest owns and deletes the environment; the variable exists so that the registration runs
// before main starts the tests.
[[maybe_unused]] ::testing::Environment* const program_choice = ::testing::AddGlobalTestEnvironment(new ProgramChoice);

// `text` under drive C: in that drive's form, or absent for anything else.
std::optional<std::string> drive_c_form(const WindowsBuild& windows, const std::string& text) {
  if (text.empty() || text.front() != '/') return std::nullopt;
  // Purely lexical, so the argument need not exist yet. A first component of `..` means outside:
  // /p/other against /p/drive_c gives ../other.
  const std::filesystem::path relative = std::filesystem::path(text).lexically_relative(windows.drive_c());
  if (relative.empty() || *relative.begin() == "..") return std::nullopt;
  return windows.windows_path(text);
}

// `text` with every CR LF made LF; a lone CR or LF fails the test.
std::string lf_lines(const std::string& text, const char* stream) {
  std::string out;
  out.reserve(text.size());
  bool all_crlf = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // In CR CR LF the first CR counts as lone: it is kept and fails the test, while the pair after
    // it becomes one LF.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += '\n';
      ++i;
      continue;
    }
    if (text[i] == '\r' || text[i] == '\n') all_crlf = false;
    out += text[i];
  }
  if (!all_crlf) ADD_FAILURE() << "a line of the Windows program's " << stream << " ends without CR LF:\n" << text;
  return out;
}

const WindowsBuild& windows_or_fail() {
  const WindowsBuild* windows = windows_target();
  if (windows == nullptr) throw std::logic_error("the scenarios drive no Windows program");
  return *windows;
}

}  // namespace

const WindowsBuild* windows_target() {
  // Static, so the environment is read on the first call only and the returned pointer stays valid
  // for later callers.
  static const std::optional<WindowsBuild> build =
      windows_chosen() ? WindowsBuild::from_environment() : std::optional<WindowsBuild>();
  return build ? &*build : nullptr;
}

Command guard_command(const std::vector<std::string>& args, const std::string& variant) {
  const std::string relative = "tests/" + variant + "/beta-guard";
  const WindowsBuild* windows = windows_target();
  if (windows == nullptr) return {built_program(relative), args};
  std::vector<std::string> shown;
  // Each argument is judged as a whole: an option name, a relative path or `--client=/...` does
  // not start with a slash and passes unchanged.
  for (const auto& arg : args) shown.push_back(drive_c_form(*windows, arg).value_or(arg));
  return windows->command(relative, shown);
}

std::string noise(std::size_t n, std::uint64_t seed) {
  std::string s(n, '\0');
  // The arithmetic wraps modulo 2^64. Bytes come from the top of the state because the low bits of
  // such a generator repeat after short periods. Seed 0 starts x at 1 and gives 108 as the first
  // byte.
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 1;
  for (auto& c : s) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    c = static_cast<char>(x >> 56);
  }
  return s;
}

void add_block_map(json::Value& doc, const std::string& path, const std::string& content) {
  constexpr std::size_t kBlock = 1048576;
  // `doc` must already have a Files array, as the result of find is used unchecked; a path without
  // a row leaves the document as it was.
  for (auto& row : doc.find("Files")->as_array())
    if (row.at("Path").as_string() == path) {
      json::Array hashes;
      // substr cuts the last block short: 2.5 MiB of content gives three hashes, the third over
      // 512 KiB, and empty content gives none.
      for (std::size_t off = 0; off < content.size(); off += kBlock)
        hashes.push_back(platform::sha256_hex(std::string_view(content).substr(off, kBlock)));
      json::Object chunks;
      chunks.push_back({"Schema", 1});
      chunks.push_back({"BlockSize", kBlock});
      chunks.push_back({"Hashes", std::move(hashes)});
      row.set("Chunks", std::move(chunks));
    }
}

ProcessResult run_guard(const std::vector<std::string>& args, const std::string& variant,
                        const std::filesystem::path& cwd, Stdout out) {
  const Command command = guard_command(args, variant);
  ProcessResult r = run_process(command.program, command.args, cwd, out);
  if (windows_target() != nullptr) {
    r.out = lf_lines(r.out, "standard output");
    r.err = lf_lines(r.err, "standard error");
  }
  return r;
}

std::string shown_path(const std::filesystem::path& path) {
  const WindowsBuild* windows = windows_target();
  return windows != nullptr ? windows->windows_path(path) : path.string();
}

std::filesystem::path local_path(const std::string& shown) {
  if (windows_target() == nullptr) return shown;
  if (shown.rfind("C:\\", 0) != 0) throw std::invalid_argument("not on drive C: " + shown);
  // Drops the three characters `C:\`, so that `C:\a\b.txt` becomes a/b.txt under drive_c().
  std::string relative = shown.substr(3);
  for (char& c : relative)
    if (c == '\\') c = '/';
  return windows_or_fail().drive_c() / relative;
}

E2eDir::E2eDir() {
  // Just one of wine_ and posix_ is set; it owns the directory and removes it, while path_ is a
  // copy that serves both cases.
  if (const WindowsBuild* windows = windows_target()) {
    wine_ = std::make_unique<WineTempDir>(*windows);
    path_ = wine_->path();
  } else {
    posix_ = std::make_unique<TempDir>();
    path_ = posix_->path();
  }
}

// Defined here because WineTempDir is only forward-declared where the header declares E2eDir, and
// deleting through a unique_ptr needs the complete type.
E2eDir::~E2eDir() = default;

std::string activation_root(const std::filesystem::path& root) {
  const WindowsBuild* windows = windows_target();
  // The C: form is made before upper-casing, so the prefix's location on this side does not appear
  // in the result.
  return windows != nullptr ? unicode::to_upper(windows->windows_path(root)) : activation_root_text(root);
}

std::optional<json::Value> read_record(const std::filesystem::path& root, const std::string& name) {
  const WindowsBuild* windows = windows_target();
  if (windows == nullptr) return read_sealed(root, name);
  const ProcessResult r = windows->run("tests/programs/sealed_record", {"read", windows->windows_path(root), name});
  // Status 1 with nothing on standard output means an absent record; status 1 with output falls
  // through and fails the test like other errors.
  if (r.exit_status == 1 && r.out.empty()) return std::nullopt;
  if (r.exit_status != 0) {
    ADD_FAILURE() << "sealed_record read " << name << ": " << r.err;
    return std::nullopt;
  }
  return json::parse(r.out);
}

void write_record(const std::filesystem::path& root, const std::string& name, const json::Value& value) {
  const WindowsBuild* windows = windows_target();
  if (windows == nullptr) return write_sealed(root, name, value);
  // The value is handed over in a file, which must be on drive C: for windows_path to name it. The
  // process number keeps test processes that run side by side from sharing one.
  const std::filesystem::path text = windows->drive_c() / ("beta-record-" + std::to_string(::getpid()) + ".json");
  write_file(text, json::dump(value, json::Separators::compact));
  const ProcessResult r = windows->run("tests/programs/sealed_record",
                                       {"write", windows->windows_path(root), name, windows->windows_path(text)});
  // Removed before the status is looked at, so a failed write leaves no file behind either.
  std::filesystem::remove(text);
  if (r.exit_status != 0) ADD_FAILURE() << "sealed_record write " << name << ": " << r.err;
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
  // The counts are taken as given and not derived from the manifest, so a test states what it
  // expects. The result is text, so the order in which members are added matters.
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
  // A variable that is set but empty counts as unset.
  if (tree == nullptr || *tree == '\0') return std::nullopt;
  // Made absolute because run_guard may start the program in another directory, where a relative
  // tree or prefix would not be found.
  return WindowsBuild(std::filesystem::absolute(tree));
}

// prefix_ is built from tree_, not from the moved-from parameter; this relies on tree_ being
// declared first.
WindowsBuild::WindowsBuild(std::filesystem::path tree) : tree_(std::move(tree)), prefix_(tree_ / "wine-e2e") {}

std::vector<std::string> WindowsBuild::wine_command(const std::string& program) const {
  // env takes the settings up to the first word without `=`, which is the program. WINEDEBUG=-all
  // keeps Wine's diagnostics out of the standard error that tests read, and the empty override
  // disables mscoree and mshtml, so a new prefix does not ask to install Mono or Gecko.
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
  // If the lambda throws, the flag stays unset and the next call tries again.
  std::call_once(booted, [this] {
    // The shell takes /usr/bin/env as $0 and the words after it as $@, so the quoted exec passes
    // each on unsplit. As exec replaces the shell, the status checked below is that of env and
    // wineboot.
    std::vector<std::string> command = {"-c", "exec \"$0\" \"$@\" </dev/null >/dev/null 2>&1", "/usr/bin/env"};
    for (auto& a : wine_command("wineboot")) command.push_back(std::move(a));
    const auto r = run_process("/bin/sh", command);
    if (r.exit_status != 0) throw std::runtime_error("wineboot failed in " + prefix_.string());
  });
}

Command WindowsBuild::command(const std::string& relative, const std::vector<std::string>& args) const {
  return {"/usr/bin/env", program_command(exe(relative), args)};
}

ProcessResult WindowsBuild::run(const std::string& relative, const std::vector<std::string>& args) const {
  return run_with({}, relative, args);
}

std::string WindowsBuild::windows_path(const std::filesystem::path& path) const {
  const std::filesystem::path relative = path.lexically_relative(drive_c());
  if (relative.empty() || *relative.begin() == "..") throw std::invalid_argument("not on drive C: " + path.string());
  // With a/b.txt under drive_c() this gives C:/a/b.txt at first, and the loop then turns the
  // slashes round.
  std::string text = "C:\\" + relative.string();
  for (char& c : text)
    if (c == '/') c = '\\';
  return text;
}

WineTempDir::WineTempDir(const WindowsBuild& windows) : windows_(windows) {
  // Comes first, so that Wine makes a new prefix and its drive_c before a directory is added
  // there.
  windows.boot();
  static std::atomic<unsigned> made{0};
  // The process number separates test processes and the counter the directories within one:
  // beta-e2e-4711-0, then beta-e2e-4711-1.
  path_ = windows.drive_c() / ("beta-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(made++));
  // A directory of an earlier run whose process had this number goes first.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

WineTempDir::~WineTempDir() {
  std::error_code ec;
  // The overload with an error code is used because an exception must not leave a destructor.
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> WindowsBuild::program_command(const std::filesystem::path& exe,
                                                       const std::vector<std::string>& args) const {
  // Every start passes through here, so no program can be the first of a session and have its
  // pipes inherited by Wine's system processes.
  boot();
  std::vector<std::string> command = wine_command("wine");
  command.push_back(exe.string());
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

std::string WindowsBuild::program_path(const std::string& relative) const {
  // The path follows the drive letter directly, so the tree must be absolute: /b/x.exe becomes
  // Z:\b\x.exe.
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
  // The caller's settings must precede the program's name, or env would pass them on as arguments.
  // The prefix's own settings come after them and win when a name occurs twice.
  std::vector<std::string> command = env;
  for (auto& a : program_command(exe, args)) command.push_back(std::move(a));
  return run_process("/usr/bin/env", command);
}

std::unique_ptr<ChildProcess> WindowsBuild::start(const std::string& relative,
                                                  const std::vector<std::string>& args) const {
  return std::make_unique<ChildProcess>("/usr/bin/env", program_command(exe(relative), args));
}

void WindowsBuild::terminate(std::int64_t pid) const {
  // `pid` is a Windows process number, which has meaning only in this prefix's session, so
  // taskkill runs under the same settings. Its exit status is dropped: a process that has already
  // ended is no error here.
  std::vector<std::string> command = wine_command("wine");
  command.insert(command.end(), {"taskkill", "/f", "/pid", std::to_string(pid)});
  run_process("/usr/bin/env", command);
}

}  // namespace beta::test
