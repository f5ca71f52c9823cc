#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>

// What transaction tests compare and plant in a client root.
namespace beta::test {

// Relative `/`-separated path to bytes.
using Tree = std::map<std::string, std::string>;

// Returns every regular file under `root` outside its top-level workspace
// `.launcher`, keyed by its path as spelled on disk.
Tree client_files(const std::filesystem::path& root);

// Runs `fn`; returns the message of the SecurityError it raises, or "" when
// it returns. Any other failure propagates.
std::string refusal(const std::function<void()>& fn);

// Sets the immutable attribute on a file for its lifetime: even root's
// changes to it then fail with an operating-system error, as a file held
// open by the running game does on Windows. Needs CAP_LINUX_IMMUTABLE;
// active() says whether it took.
class Immutable {
 public:
  explicit Immutable(std::filesystem::path path);
  ~Immutable();
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  void release();
  bool active() const { return active_; }

 private:
  bool set(bool on);
  std::filesystem::path path_;
  bool active_ = false;
};

}  // namespace beta::test
