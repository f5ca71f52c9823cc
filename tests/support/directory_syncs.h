#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

// Which directories the program forces to disk, and what they hold then.
namespace beta::test {

// While it lives, records every directory the program is about to force to
// disk (through the before-sync crash point) with the names in it at that
// moment, in order; a test notes its own events (a deletion) in the same
// order. One at a time.
class DirectorySyncs {
 public:
  DirectorySyncs();
  ~DirectorySyncs();
  DirectorySyncs(const DirectorySyncs&) = delete;
  DirectorySyncs& operator=(const DirectorySyncs&) = delete;

  // Records `event` at this point of the order.
  void note(const std::string& event);
  // Returns whether the parent of `made` was forced to disk while it held
  // `made`'s name: before `event` was noted, or at any time when `event` is
  // empty. False when a non-empty `event` was never noted.
  bool entered(const std::filesystem::path& made, const std::string& event) const;

 private:
  struct Entry {
    std::filesystem::path synced;  // empty for a noted event
    std::set<std::string> names;
    std::string event;
  };
  static void record(const std::filesystem::path& dir);
  std::vector<Entry> log_;
};

}  // namespace beta::test
