#include "beta_cache/file_stamp.h"

#include <utility>

namespace beta {
namespace {

constexpr std::size_t kUsnRecordMinimum = 32;
constexpr std::size_t kUsnVersionOffset = 4;
constexpr std::size_t kUsnOffset = 24;

std::uint64_t little_endian(std::span<const std::byte> bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) value = (value << 8) | std::to_integer<std::uint64_t>(bytes[i]);
  return value;
}

}  // namespace

json::Value stamp_json(const FileStamp& stamp) {
  return json::Array{
      json::Value(static_cast<std::uint64_t>(stamp.volume_serial)),
      json::Value(stamp.file_id),
      json::Value(stamp.size),
      json::Value(stamp.creation_time),
      json::Value(stamp.last_write_time),
      json::Value(stamp.change_time),
      stamp.update_sequence ? json::Value(*stamp.update_sequence) : json::Value(nullptr),
  };
}

std::optional<std::int64_t> usn_from_record(std::span<const std::byte> record) {
  if (record.size() < kUsnRecordMinimum || little_endian(record.subspan(kUsnVersionOffset, 2)) != 2)
    return std::nullopt;
  return static_cast<std::int64_t>(little_endian(record.subspan(kUsnOffset, 8)));
}

const std::string& VolumeTypes::name_of(std::uint32_t serial,
                                        const std::function<std::optional<std::string>()>& query) {
  {
    std::lock_guard lock(mutex_);
    const auto known = names_.find(serial);
    if (known != names_.end()) return known->second;
  }
  std::string name = query().value_or("");
  std::lock_guard lock(mutex_);
  return names_.emplace(serial, std::move(name)).first->second;
}

std::optional<FileStamp> read_stamp(const platform::LockedFile& file, VolumeTypes& volumes,
                                    const StampQueries& queries) {
  const std::optional<platform::HandleIdentity> identity = queries.identity(file);
  if (!identity) return std::nullopt;
  // The stamp's values are NTFS's: elsewhere file indexes, change times and
  // update sequence numbers are missing or unreliable, and a stamp built from
  // them would prove nothing.
  if (volumes.name_of(identity->volume_serial, [&] { return queries.file_system(file); }) != "NTFS")
    return std::nullopt;
  // Another link or a reparse point lets the content change under a name the
  // cache does not watch; a change time of 0 means none is kept.
  if (identity->link_count != 1 || (identity->attributes & platform::kReparsePointAttribute) != 0 ||
      identity->change_time == 0)
    return std::nullopt;

  FileStamp stamp;
  stamp.volume_serial = identity->volume_serial;
  stamp.file_id = identity->file_id;
  stamp.size = identity->size;
  stamp.creation_time = identity->creation_time;
  stamp.last_write_time = identity->last_write_time;
  stamp.change_time = identity->change_time;
  if (const std::optional<std::vector<std::byte>> record = queries.usn_record(file))
    stamp.update_sequence = usn_from_record(*record);
  return stamp;
}

std::optional<FileStamp> stamp(const platform::LockedFile& file) {
  // One program run sees few volumes, and a volume's file system does not
  // change under a running program.
  static VolumeTypes volumes;
  static const StampQueries queries;
  return read_stamp(file, volumes, queries);
}

}  // namespace beta
