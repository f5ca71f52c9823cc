/*
 * Works out which file trees a power cut could leave behind, from a snapshot taken before a run
 * and a trace of the run's file operations. The constructor gives each operation the identity of
 * the file it touches and finds the later fsync or directory fsync that forces it. For a cut after
 * a given number of operations, at() asks build() for trees that keep all forced operations and
 * vary the fate of the unforced ones. Names and contents are held apart, joined by file identity,
 * so renames and hard links carry content with them. materialise() then writes a chosen tree to
 * disk for a recovery to run on.
 */
#include "power/crash_states.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "support/client_tree.h"
#include "support/temp_dir.h"

namespace beta::test::power {
namespace {

using Kind = Op::Kind;

// Searched by name when a trace is read and by kind when a state is described; the second search
// takes the first match, so the plain rename entry has to stand before rename1.
const std::pair<const char*, Kind> kKinds[] = {
    {"create", Kind::create},
    {"mkdir", Kind::mkdir},
    {"chmod", Kind::chmod},
    {"trunc", Kind::trunc},
    {"write", Kind::write},
    {"fsync", Kind::fsync},
    {"fsyncdir", Kind::fsyncdir},
    {"rename", Kind::rename},
    {"link", Kind::link},
    {"unlink", Kind::unlink},
    {"rmdir", Kind::rmdir},
    // A rename that refuses a taken name (RENAME_NOREPLACE): once it has
    // succeeded, the same change of entries as a plain rename onto a free name.
    {"rename1", Kind::rename},
};

// Turns %XX into the byte it stands for, so "a%09b" yields a tab between a and b; a % with fewer
// than two characters after it is kept as it is.
std::string unescaped(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string unhex(const std::string& text) {
  std::string out(text.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
  return out;
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

// The slash check keeps siblings out: "/t/ab" starts with "/t/a" but is not below it.
bool below(const std::string& path, const std::string& top) {
  return path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/';
}

std::string parent(const std::string& path) { return path.substr(0, path.rfind('/')); }

// These operations change directory entries and need a directory fsync; is_data covers those that
// need a file fsync. chmod and the two fsync kinds belong to neither group.
bool is_metadata(Kind kind) {
  return kind == Kind::create || kind == Kind::mkdir || kind == Kind::rename || kind == Kind::link ||
         kind == Kind::unlink || kind == Kind::rmdir;
}

bool is_data(Kind kind) { return kind == Kind::write || kind == Kind::trunc; }

// The directory whose force makes an entry operation durable.
std::string entry_dir(const Op& op) {
  // A rename or link counts as durable once the folder of its new name is forced, even if the old
  // name's folder never is.
  return parent(op.kind == Kind::rename || op.kind == Kind::link ? op.to : op.path);
}

// Where each name points while operations are applied: a directory, or a
// file by its identity.
struct Node {
  bool dir = false;
  std::size_t file = 0;
  std::uint32_t mode = 0;
};
using Names = std::map<std::string, Node>;

bool has_children(const Names& names, const std::string& path) {
  const auto next = names.upper_bound(path);
  return next != names.end() && below(next->first, path);
}

// Applies entry operation `op` (its file identity `file`) to `names`, as far as
// what it needs is there. `tops` always exist.
void apply(Names& names, const Op& op, std::size_t file, const std::vector<std::string>& tops) {
  // The top folders are not among the names, since a snapshot lists only what lies beneath them,
  // so they are accepted here separately.
  const auto parent_exists = [&](const std::string& path) {
    const std::string dir = parent(path);
    if (std::find(tops.begin(), tops.end(), dir) != tops.end()) return true;
    const auto it = names.find(dir);
    return it != names.end() && it->second.dir;
  };
  // An operation whose needs are not met is passed over without error: a crash state may have
  // dropped the mkdir that a later create relied on.
  switch (op.kind) {
    case Kind::create:
    case Kind::mkdir:
      if (parent_exists(op.path) && !names.contains(op.path))
        names[op.path] = Node{op.kind == Kind::mkdir, file, static_cast<std::uint32_t>(op.value)};
      return;
    case Kind::link: {
      const auto from = names.find(op.path);
      // Copying the node gives both names one file identity, so they share content, whichever name
      // a write went through.
      if (from != names.end() && !from->second.dir && parent_exists(op.to) && !names.contains(op.to))
        names[op.to] = from->second;
      return;
    }
    case Kind::unlink: {
      const auto it = names.find(op.path);
      if (it != names.end() && !it->second.dir) names.erase(it);
      return;
    }
    case Kind::rmdir: {
      const auto it = names.find(op.path);
      if (it != names.end() && it->second.dir && !has_children(names, op.path)) names.erase(it);
      return;
    }
    case Kind::rename: {
      const auto from = names.find(op.path);
      if (from == names.end() || !parent_exists(op.to) || op.path == op.to) return;
      const auto to = names.find(op.to);
      if (to != names.end() && (to->second.dir != from->second.dir || has_children(names, op.to))) return;
      // merge() does not overwrite a key that is already there, so the replaced name has to go
      // first or the moved one would be lost.
      if (to != names.end()) names.erase(to);
      // Moved entries are gathered apart so that the loop cannot walk into names it has just
      // added.
      Names moved;
      for (auto it = names.find(op.path); it != names.end() && (it->first == op.path || below(it->first, op.path));) {
        moved[op.to + it->first.substr(op.path.size())] = it->second;
        it = names.erase(it);
      }
      names.merge(moved);
      return;
    }
    default:
      return;
  }
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

std::vector<Op> read_trace(const fs::path& file, const std::vector<fs::path>& tops) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("no trace at " + file.string());
  const auto inside = [&](const std::string& path) {
    return std::any_of(tops.begin(), tops.end(),
                       [&](const fs::path& top) { return path == top.string() || below(path, top.string()); });
  };
  std::vector<Op> ops;
  std::string line;
  while (std::getline(in, line)) {
    const std::vector<std::string> f = fields(line);
    const auto kind =
        std::find_if(std::begin(kKinds), std::end(kKinds), [&](const auto& k) { return f[0] == k.first; });
    // Checked before the path is looked at, so an unknown operation stops the reading even when it
    // lies outside the traced trees.
    if (kind == std::end(kKinds)) throw std::runtime_error("trace operation not modelled: " + line.substr(0, 80));
    Op op{kind->second, unescaped(f.at(1)), "", 0, ""};
    switch (op.kind) {
      case Kind::rename:
      case Kind::link:
        op.to = unescaped(f.at(2));
        // With one end inside and one outside, the entry would appear from or vanish to a place
        // that is not modelled. With both ends outside, the operation is dropped below.
        if (inside(op.path) != inside(op.to)) throw std::runtime_error("operation crosses the traced trees: " + line);
        break;
      case Kind::create:
      case Kind::mkdir:
      case Kind::chmod:
      case Kind::trunc:
        op.value = std::stoull(f.at(2));
        break;
      case Kind::write:
        op.value = std::stoull(f.at(2));
        op.bytes = unhex(f.at(3));
        break;
      default:
        break;
    }
    if (inside(op.path)) ops.push_back(std::move(op));
  }
  return ops;
}

// The content's length goes ahead of its bytes, so content holding line breaks can be told from
// the entries after it. File identity is left out: trees that differ only in which names are hard
// links of each other give the same text.
std::string fingerprint(const Tree& tree) {
  std::string out;
  for (const auto& [path, entry] : tree) {
    out += path + (entry.dir ? "/" : "") + " " + std::to_string(entry.mode) + " " +
           std::to_string(entry.content.size()) + "\n" + entry.content + "\n";
  }
  return out;
}

Tree snapshot(const std::vector<fs::path>& tops) {
  Tree tree;
  std::map<std::pair<dev_t, ino_t>, std::size_t> files;
  for (const fs::path& top : tops) {
    for (const auto& e : fs::recursive_directory_iterator(top)) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) != 0) throw std::runtime_error("lstat " + e.path().string());
      Entry entry;
      entry.mode = st.st_mode & 07777;
      if (S_ISDIR(st.st_mode)) {
        entry.dir = true;
      } else if (S_ISREG(st.st_mode)) {
        entry.content = read_all(e.path());
        // Identities count from 1 in the order files are met. A second hard link finds its device
        // and inode pair already present and gets the same number.
        entry.file = files.try_emplace({st.st_dev, st.st_ino}, files.size() + 1).first->second;
      } else {
        throw std::runtime_error("neither a file nor a folder: " + e.path().string());
      }
      tree[e.path().string()] = std::move(entry);
    }
  }
  return tree;
}

void materialise(const Tree& tree, const std::vector<fs::path>& tops) {
  // Files older than the run that recovers them, as they are when a machine
  // starts again after a power cut.
  const auto written = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // A folder the state keeps stays the folder it is (a sealed record is bound
  // to its client root's identity); every other entry goes.
  for (const fs::path& top : tops) {
    std::vector<fs::path> present;
    for (const auto& e : fs::recursive_directory_iterator(top)) present.push_back(e.path());
    // In reverse order a folder's contents come before the folder itself, which fs::remove needs
    // because it deletes only empty folders.
    std::sort(present.rbegin(), present.rend());
    for (const fs::path& path : present) {
      const auto kept = tree.find(path.string());
      if (fs::is_directory(fs::symlink_status(path)) && kept != tree.end() && kept->second.dir) continue;
      fs::remove(path);
    }
  }
  std::map<std::size_t, std::string> linked;  // identity to the first path written
  for (const auto& [path, entry] : tree) {
    if (entry.dir) {
      fs::create_directory(path);
    } else if (const auto first = linked.find(entry.file); first != linked.end()) {
      // The mode belongs to the file, not the name, so it was already set with the first path.
      fs::create_hard_link(first->second, path);
      continue;
    } else {
      write_file(path, entry.content);
      fs::last_write_time(path, written);
      linked[entry.file] = path;
    }
    fs::permissions(path, static_cast<fs::perms>(entry.mode));
  }
}

std::string CrashState::describe() const {
  return "after " + std::to_string(point) + " operations (last: " + (last.empty() ? "none" : last) + "), " +
         std::to_string(prefix) + " unforced entry operations kept, unforced data " + data;
}

CrashStates::CrashStates(Tree before, std::vector<Op> trace, const std::vector<fs::path>& tops)
    : before_(std::move(before)),
      trace_(std::move(trace)),
      file_of_(trace_.size(), 0),
      forced_by_(trace_.size(), trace_.size()) {
  for (const fs::path& top : tops) tops_.push_back(top.string());
  // Every name as the whole trace leaves it, to give each operation the file
  // it touches.
  Names names;
  for (const auto& [path, entry] : before_) {
    names[path] = Node{entry.dir, entry.file, entry.mode};
    files_ = std::max(files_, entry.file);
  }
  for (std::size_t i = 0; i < trace_.size(); ++i) {
    const Op& op = trace_[i];
    if (op.kind == Kind::create) {
      // Each create starts a new identity above those of the snapshot, so a temporary file made
      // again at the same path is not confused with the earlier one that was renamed away.
      file_of_[i] = ++files_;
    } else if (is_data(op.kind) || op.kind == Kind::fsync || op.kind == Kind::chmod || op.kind == Kind::link) {
      const auto it = names.find(op.path);
      if (it == names.end() || it->second.dir) throw std::runtime_error("trace names no file at " + op.path);
      file_of_[i] = it->second.file;
    }
    apply(names, op, file_of_[i], tops_);
  }
  // Finds the first later operation that forces each one; the trace's size stands for never. For
  // create /t/a, write /t/a, fsync /t/a, fsyncdir /t, the results are 3, 2, 4, 4: the write is
  // durable before the name is. Data is matched by file identity, so an fsync through a new name
  // still covers writes made under the old one.
  for (std::size_t i = 0; i < trace_.size(); ++i) {
    const Op& op = trace_[i];
    for (std::size_t j = i + 1; j < trace_.size() && forced_by_[i] == trace_.size(); ++j) {
      const Op& later = trace_[j];
      if ((is_metadata(op.kind) && later.kind == Kind::fsyncdir && later.path == entry_dir(op)) ||
          (is_data(op.kind) && later.kind == Kind::fsync && file_of_[j] == file_of_[i]))
        forced_by_[i] = j;
    }
  }
}

Tree CrashStates::build(std::size_t point, std::size_t prefix, const std::string& data) const {
  Names names;
  for (const auto& [path, entry] : before_) names[path] = Node{entry.dir, entry.file, entry.mode};
  std::map<std::size_t, std::string> content;
  std::map<std::size_t, std::uint32_t> modes;
  for (const auto& [path, entry] : before_) content[entry.file] = entry.content;
  std::map<std::size_t, std::uint64_t> zero_from;
  std::size_t unforced_seen = 0;
  for (std::size_t i = 0; i < point; ++i) {
    const Op& op = trace_[i];
    // The force must itself come before the cut. In a trace whose create is forced by operation 3,
    // a cut at point 3 leaves the create unforced and a cut at point 4 makes it durable.
    const bool forced = forced_by_[i] < point;
    if (is_metadata(op.kind)) {
      // Only unforced operations advance the counter, so the first `prefix` of them in trace order
      // are kept and the rest dropped. A forced create can still be lost here if the unforced
      // mkdir of its folder was dropped.
      if (forced || unforced_seen++ < prefix) apply(names, op, file_of_[i], tops_);
      if (op.kind == Kind::create) modes[file_of_[i]] = static_cast<std::uint32_t>(op.value);
    } else if (op.kind == Kind::chmod) {
      // Mode changes before the cut take effect in every state, whether forced or not.
      modes[file_of_[i]] = static_cast<std::uint32_t>(op.value);
    } else if (is_data(op.kind)) {
      // An fsync covers all earlier data operations on its file, so the unforced ones come after
      // the forced ones and skipping them leaves the content as last forced.
      if (!forced && data == "absent") continue;
      std::string& bytes = content[file_of_[i]];
      if (op.kind == Kind::trunc) {
        bytes.resize(op.value, '\0');
      } else {
        // A write past the end fills the gap with zeros: 4 bytes at offset 6 of a 3-byte file give
        // 10 bytes, with 3 to 5 zero.
        if (bytes.size() < op.value + op.bytes.size()) bytes.resize(op.value + op.bytes.size(), '\0');
        bytes.replace(op.value, op.bytes.size(), op.bytes);
      }
      if (!forced && data == "zeroed") {
        // Keeps the lowest offset an unforced operation touched. After unforced writes at 100 and
        // 40, the file keeps its full length but is zeros from 40 to its end.
        auto [it, fresh] = zero_from.try_emplace(file_of_[i], op.value);
        if (!fresh) it->second = std::min(it->second, op.value);
      }
    }
  }
  for (const auto& [file, from] : zero_from) {
    std::string& bytes = content[file];
    if (from < bytes.size()) std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), '\0');
  }
  Tree tree;
  for (const auto& [path, node] : names) {
    Entry entry{node.dir, node.mode, "", node.file};
    if (!node.dir) {
      // A file whose name was kept but whose data was all left out has no content yet and comes
      // out empty.
      entry.content = content[node.file];
      if (const auto mode = modes.find(node.file); mode != modes.end()) entry.mode = mode->second;
    }
    tree[path] = std::move(entry);
  }
  return tree;
}

std::size_t CrashStates::unforced(std::size_t point) const {
  std::size_t count = 0;
  for (std::size_t i = 0; i < point; ++i) count += is_metadata(trace_[i].kind) && forced_by_[i] >= point;
  return count;
}

std::vector<CrashState> CrashStates::at(std::size_t point, bool sampled) const {
  const std::size_t most = unforced(point);
  std::vector<CrashState> states;
  // Both ends count, from no unforced entry operation kept to all of them: with 3 unforced there
  // are 4 prefixes and at most 12 states. Sampling stays with prefix 0, so at most 3.
  for (std::size_t prefix = 0; prefix <= most; ++prefix) {
    if (sampled && prefix != 0) break;
    for (const char* data : {"kept", "absent", "zeroed"}) {
      Tree tree = build(point, prefix, data);
      // Different choices often give the same tree, as when no data is unforced; the first is
      // kept, and its description with it.
      if (std::any_of(states.begin(), states.end(), [&](const CrashState& s) { return s.tree == tree; })) continue;
      std::string last;
      if (point > 0) {
        const Op& op = trace_[point - 1];
        last = std::find_if(std::begin(kKinds), std::end(kKinds), [&](const auto& k) { return k.second == op.kind; })
                   ->first +
               std::string(" ") + op.path + (op.to.empty() ? "" : " -> " + op.to);
      }
      states.push_back(CrashState{point, prefix, data, last, std::move(tree)});
    }
  }
  return states;
}

}  // namespace beta::test::power
