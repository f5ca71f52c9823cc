#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

namespace beta::platform {

// A durable replacement of one file: the new content is written to a temporary
// sibling, forced to disk, and then renamed over the target in one step, so a
// reader of the target finds the old file or the complete new one, never a mix,
// even after a crash or a power loss.
//
// The temporary is left in place when the object goes away without a commit (a
// failed or interrupted write): nothing ever reads it, and the next write
// through the same temporary replaces it.
//
// The directories of the temporary and of the target are reached without
// following a link at any component and held open (platform::Directory);
// the temporary is created exclusively inside its held directory and renamed
// within the held directories, so a link swapped into either path after the
// caller checked it is refused, never followed.
class AtomicFile {
 public:
  // Creates `temporary` exclusively for writing in byte mode; a regular file
  // left there by an interrupted write is removed first. Throws an
  // operating-system error, ELOOP for a link in the temporary's place (never
  // followed) and EEXIST for any other entry that is not a regular file.
  explicit AtomicFile(std::filesystem::path temporary);
  // Returns an AtomicFile on a new temporary named `<prefix><32 random hex
  // digits><suffix>` in `dir`, created exclusively so that no existing file is
  // ever reused. Unlike the plain form, such a temporary is removed when the
  // object goes away without a completed commit.
  static AtomicFile create_unique(const std::filesystem::path& dir, std::string_view prefix,
                                  std::string_view suffix);
  ~AtomicFile();
  AtomicFile(AtomicFile&&) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  const std::filesystem::path& temporary() const { return temporary_; }
  // Appends `bytes` to the temporary. Throws an operating-system error.
  void write(std::string_view bytes);
  // Forces the temporary's data to disk, closes it and renames it over
  // `target`; then forces the directory entry to disk as well. Throws an
  // operating-system error, leaving `target` as it was unless the rename
  // itself has happened. The object accepts nothing more afterwards.
  void commit_as(const std::filesystem::path& target);
  // Like commit_as, but gives the file the name `target` only when no entry
  // has it: throws an operating-system error with EEXIST, leaving what is
  // there untouched, when one does. Of several writers racing for one name,
  // exactly one succeeds.
  void commit_new(const std::filesystem::path& target);

 private:
  void commit(const std::filesystem::path& target, bool never_replace);
  AtomicFile(std::filesystem::path temporary, bool exclusive);
  std::unique_ptr<struct AtomicFileHandle> handle_;  // the file and its held directory
  std::filesystem::path temporary_;
  bool remove_unless_committed_ = false;
  bool committed_ = false;
};

}  // namespace beta::platform
