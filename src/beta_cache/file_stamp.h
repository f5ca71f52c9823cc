#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/file_identity.h"
#include "platform/json.h"

// The identity under which the integrity cache remembers a file: whatever
// changes the file's content on NTFS changes at least one of these values.
namespace beta {

// One file's NTFS identity. Times are FILETIME values (100-nanosecond units
// since 1601-01-01 UTC). Two stamps are equal when all seven values are; a
// missing update sequence number equals only another missing one.
struct FileStamp {
  std::uint32_t volume_serial = 0;
  std::uint64_t file_id = 0;
  std::uint64_t size = 0;
  std::int64_t creation_time = 0;
  std::int64_t last_write_time = 0;
  std::int64_t change_time = 0;  // never 0 in a stamp
  std::optional<std::int64_t> update_sequence;

  bool operator==(const FileStamp&) const = default;
};

// Returns `stamp` as the seven-element JSON array integrity.dat stores, in the
// order of the fields above, with null for a missing update sequence number.
json::Value stamp_json(const FileStamp& stamp);

// Returns the update sequence number held in `record`, the output of
// FSCTL_READ_FILE_USN_DATA: the signed 64-bit little-endian value at byte 24 of
// a USN_RECORD_V2 (major version 2, 16-bit little-endian at byte 4). Returns
// absent for fewer than 32 bytes or another version.
std::optional<std::int64_t> usn_from_record(std::span<const std::byte> record);

// File-system names by volume serial number, each asked for once and then kept
// for as long as the object lives. Safe to use from several threads at once.
class VolumeTypes {
 public:
  // Returns the name known for `serial`. The first time a serial is seen,
  // `query` is asked (outside the lock; two threads meeting a new serial at
  // once may both ask, and the first answer kept wins) and its answer kept,
  // "" when it has none.
  const std::string& name_of(std::uint32_t serial, const std::function<std::optional<std::string>()>& query);

 private:
  std::mutex mutex_;
  // Never erased: a name handed out stays where it is.
  std::map<std::uint32_t, std::string> names_;
};

// The system queries a stamp is read from. The defaults ask the platform;
// tests put their own answers in.
struct StampQueries {
  std::function<std::optional<platform::HandleIdentity>(const platform::LockedFile&)> identity =
      &platform::handle_identity;
  std::function<std::optional<std::string>(const platform::LockedFile&)> file_system = &platform::volume_file_system;
  std::function<std::optional<std::vector<std::byte>>(const platform::LockedFile&)> usn_record =
      &platform::usn_record;
};

// Returns the stamp of the open `file`, or absent when the cache must not vouch
// for it: no identity, a volume whose file system is not exactly "NTFS" (asked
// once per volume through `volumes`), more than one link, the reparse-point
// attribute, or a change time of 0. An update sequence number that cannot be
// read is left missing. A failed query never throws; it only costs the stamp.
std::optional<FileStamp> read_stamp(const platform::LockedFile& file, VolumeTypes& volumes,
                                    const StampQueries& queries);

// Same with the platform's answers and one memo of volumes for the whole
// process. Always absent on a system other than Windows.
std::optional<FileStamp> stamp(const platform::LockedFile& file);

}  // namespace beta
