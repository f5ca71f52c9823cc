#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

// The states a power cut can leave on disk during a traced run of the
// program, built from a snapshot of the trees taken before the run and the
// run's trace (written by the preloaded recorder, tests/power/recorder.cpp).
//
// The persistence model, at a crash after the first k operations:
//  - a file's data written before an fsync of that file that completed
//    survives;
//  - a directory entry's create, mkdir, link, unlink, rmdir or rename survives
//    once its directory (for a rename, the target's) has been forced by an
//    fsync of it that completed;
//  - of the entry operations not yet forced, any prefix in trace order
//    survives, the rest are lost (an operation whose source or parent is then
//    missing has no effect);
//  - a file's data not yet forced is either all there, or absent (the file
//    as its last fsync left it: shorter, or with its truncation undone), or
//    zero-filled from where its first unforced write began to its full size.
//    One of the three holds for every file with unforced data at once.
//  - a mode change takes effect with the file's data (it is never lost).
namespace beta::test::power {

namespace fs = std::filesystem;

struct Op {
  enum class Kind { create, mkdir, chmod, trunc, write, fsync, fsyncdir, rename, link, unlink, rmdir };
  Kind kind;
  std::string path;
  std::string to;           // rename and link: the new name
  std::uint64_t value = 0;  // create, mkdir, chmod: the mode; trunc: the length; write: the offset
  std::string bytes;        // write
};

// Reads a trace, keeping the operations on paths below one of `tops` (an
// operation that crosses into or out of them is an error). `tops` must be
// spelled as the kernel spells them (canonical).
std::vector<Op> read_trace(const fs::path& file, const std::vector<fs::path>& tops);

// What a tree holds: absolute path to an entry.
struct Entry {
  bool dir = false;
  std::uint32_t mode = 0;
  std::string content;   // a file's bytes
  std::size_t file = 0;  // a file's identity: entries sharing one are hard links
  bool operator==(const Entry& other) const {
    return dir == other.dir && mode == other.mode && content == other.content;
  }
};
using Tree = std::map<std::string, Entry>;

// The tree as text, one line per entry, for comparing and keeping states.
std::string fingerprint(const Tree& tree);

// Reads every entry below each of `tops` (the tops themselves excluded).
Tree snapshot(const std::vector<fs::path>& tops);

// Replaces what each of `tops` holds with the entries of `tree` below it,
// keeping the top directories themselves and every folder the tree has where
// one is (a sealed record is bound to its client root's identity).
void materialise(const Tree& tree, const std::vector<fs::path>& tops);

struct CrashState {
  std::size_t point = 0;   // the number of operations completed
  std::size_t prefix = 0;  // unforced entry operations that survived
  std::string data;        // "kept", "absent" or "zeroed": the unforced data
  std::string last;        // the last operation completed, as the trace has it
  Tree tree;
  std::string describe() const;
};

class CrashStates {
 public:
  // `before` is the snapshot of `tops` taken before the traced run.
  CrashStates(Tree before, std::vector<Op> trace, const std::vector<fs::path>& tops);

  std::size_t points() const { return trace_.size() + 1; }
  // Every state of the model after the first `point` operations, those with
  // the same trees given once. With `sampled`, only those that keep none of
  // the unforced entry operations.
  std::vector<CrashState> at(std::size_t point, bool sampled = false) const;
  // The entry operations among the first `point` not yet forced there.
  std::size_t unforced(std::size_t point) const;
  const std::vector<Op>& trace() const { return trace_; }
  const Tree& before() const { return before_; }

 private:
  Tree build(std::size_t point, std::size_t prefix, const std::string& data) const;

  Tree before_;
  std::vector<std::string> tops_;
  std::vector<Op> trace_;
  std::vector<std::size_t> file_of_;    // the file identity each data operation and fsync touches
  std::vector<std::size_t> forced_by_;  // the operation that forces each one; trace size if none
  std::size_t files_ = 0;
};

}  // namespace beta::test::power
