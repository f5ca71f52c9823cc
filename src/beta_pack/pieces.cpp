#include "beta_pack/pieces.h"

#include <algorithm>
#include <array>
#include <exception>
#include <thread>
#include <utility>

namespace beta {
namespace {

constexpr std::size_t kReadSize = std::size_t{1} << 20;
// The filter that spares most offsets the table's search: a bit per slot,
// at least 64 slots per entry, from 2^17 (16 KiB, 512 slots for each of the
// 256 pieces of one block) to 2^20 slots, small enough to stay in the
// processor's nearest caches.
constexpr unsigned kMinFilterBits = 17;
constexpr unsigned kMaxFilterBits = 20;
// Candidates examined per offset: only data with many pieces of one weak sum
// has more, and a piece missed there is fetched.
constexpr std::size_t kMostCandidates = 16;
// A file is searched in parts of at least this size, at most this many at once.
constexpr std::uint64_t kPartSize = 8388608;
constexpr std::uint64_t kMostParts = 4;

std::uint32_t filter_slot(std::uint32_t sum, unsigned bits) { return (sum * 0x9e3779b1u) >> (32 - bits); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::uint32_t pack_sum(std::uint32_t a, std::uint32_t b) { return (a & 0xffffu) | ((b & 0xffffu) << 16); }

// Reads `buffer.size()` bytes at `offset` unless the file ends first.
std::size_t read_full(LockedRead& file, std::uint64_t offset, std::span<std::byte> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    const std::size_t n = file.read_at(offset + got, buffer.subspan(got));
    if (n == 0) break;
    got += n;
  }
  return got;
}

}  // namespace

std::uint32_t weak_sum(std::span<const std::byte> bytes) {
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  for (const std::byte x : bytes) {
    a += static_cast<std::uint8_t>(x);
    b += a;
  }
  return pack_sum(a, b);
}

std::uint64_t piece_size_for(std::uint64_t size, std::uint64_t block_size, std::uint64_t release_bytes) {
  const auto pieces = [](std::uint64_t bytes, std::uint64_t piece) { return bytes / piece + (bytes % piece != 0); };
  std::uint64_t piece = MIN_PIECE_SIZE;
  while (piece < block_size && (pieces(size, piece) > MAX_PIECES || pieces(release_bytes, piece) > MAX_RELEASE_PIECES))
    piece *= 2;
  return piece;
}

void PieceSums::update(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    // The rest of the current piece, summed in registers.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece_size_ - held_, bytes.size()));
    std::uint32_t a = a_, b = b_;
    for (const std::byte x : bytes.first(n)) {
      a += static_cast<std::uint8_t>(x);
      b += a;
    }
    a_ = a;
    b_ = b;
    held_ += n;
    bytes = bytes.subspan(n);
    if (held_ == piece_size_) end_piece();
  }
}

void PieceSums::end_piece() {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::uint32_t sum = pack_sum(a_, b_);
  for (int shift = 28; shift >= 0; shift -= 4) hex_.push_back(kDigits[(sum >> shift) & 0xf]);
  held_ = a_ = b_ = 0;
}

json::Value PieceSums::finish() {
  // The short last piece: b holds its sum over its own length.
  if (held_ > 0) end_piece();
  return json::Object{{"PieceSize", piece_size_}, {"Sums", std::move(hex_)}};
}

std::optional<PieceMap> read_pieces(const json::Value& row, const BlockMap& map) {
  const json::Value* member = row.find(PIECES_MEMBER);
  if (member == nullptr || !member->is_object() || member->as_object().size() != 2) return std::nullopt;
  const json::Value* piece_size = member->find("PieceSize");
  const json::Value* sums = member->find("Sums");
  if (piece_size == nullptr || sums == nullptr || !piece_size->is_integer() || !sums->is_string()) return std::nullopt;
  const std::int64_t ps = piece_size->as_int64().value_or(0);
  if (ps < static_cast<std::int64_t>(MIN_PIECE_SIZE) || static_cast<std::uint64_t>(ps) > map.block_size ||
      (ps & (ps - 1)) != 0)
    return std::nullopt;

  PieceMap pieces;
  pieces.piece_size = static_cast<std::uint64_t>(ps);
  pieces.size = map.size;
  const std::uint64_t count = (map.size + pieces.piece_size - 1) / pieces.piece_size;
  const std::string& text = sums->as_string();
  if (text.size() != count * 8) return std::nullopt;
  pieces.sums.reserve(static_cast<std::size_t>(count));
  for (std::size_t at = 0; at < text.size(); at += 8) {
    std::uint32_t sum = 0;
    for (std::size_t i = at; i < at + 8; ++i) {
      const int v = hex_value(text[i]);
      if (v < 0) return std::nullopt;
      sum = (sum << 4) | static_cast<std::uint32_t>(v);
    }
    pieces.sums.push_back(sum);
  }
  return pieces;
}

namespace {

using Table = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// What every part of one search reads and none changes.
struct Search {
  const PieceMap& pieces;
  const std::vector<bool>& wanted;
  std::vector<std::uint64_t> filter;
  unsigned bits = 0;
  std::size_t wanted_count = 0;  // wanted full pieces
};

// Searches the windows that start from `from` and end by `end` (bytes of
// `file`), with a table of its own, and sets `found` (one entry per piece) to
// the first offset of each wanted piece found there.
void scan(LockedRead& file, const Search& search, Table table, std::uint64_t from, std::uint64_t end,
          std::vector<std::uint64_t>& found) {
  const PieceMap& pieces = search.pieces;
  const std::vector<bool>& wanted = search.wanted;
  const std::uint64_t p = pieces.piece_size;
  std::size_t left = search.wanted_count;
  const auto resolved = [&](std::uint64_t index) { return !wanted[index] || found[index] != NOT_FOUND; };
  const auto record = [&](std::uint64_t index, std::uint64_t offset) {
    if (wanted[index] && found[index] == NOT_FOUND) {
      found[index] = offset;
      --left;
    }
  };

  // The buffer holds `held` bytes of the file from `start`, never past
  // `end`; the window at offset start + i covers p bytes, and a1, b1 are its
  // sum's halves. The next piece's window is summed only when the first
  // matches a table entry; when both match, the search jumps a piece ahead,
  // where the window is the one just summed.
  std::vector<std::byte> buffer(static_cast<std::size_t>(2 * p) + kReadSize);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer.data());
  const std::size_t piece = static_cast<std::size_t>(p);
  std::uint64_t start = from;
  const auto fill = [&](std::size_t at) {
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size() - at, end - start - at));
    return read_full(file, start + at, std::span(buffer).subspan(at, room));
  };
  std::size_t held = fill(0);
  std::uint32_t a1 = 0, b1 = 0;
  for (std::size_t k = 0; k < piece && k < held; ++k) {
    a1 += bytes[k];
    b1 += a1;
  }
  const std::uint32_t weight = static_cast<std::uint32_t>(p);
  // The sum of the window after the one at `second_at`, when that is not
  // NOT_FOUND.
  std::uint32_t a2 = 0, b2 = 0;
  std::uint64_t second_at = NOT_FOUND;
  // Returns true when the window at `i` (which the filter admitted) and the
  // one after it are a table entry's piece and its successor, and then sets
  // a1, b1 to the second window.
  const auto matches = [&](std::size_t i) {
    const std::uint32_t first = pack_sum(a1, b1);
    auto it = std::lower_bound(table.begin(), table.end(), std::make_pair(first, std::uint32_t{0}));
    if (it == table.end() || it->first != first) return false;
    // The second window's sum is rolled on from the offset before when that
    // one was summed too (as in a run of zeros, where every offset is
    // admitted), else summed afresh.
    const std::uint64_t at = start + i;
    if (second_at != NOT_FOUND && second_at + 1 == at) {
      const std::uint32_t out = bytes[i - 1 + piece];
      a2 += bytes[i - 1 + 2 * piece] - out;
      b2 += a2 - weight * out;
    } else if (second_at != at) {
      a2 = b2 = 0;
      for (std::size_t k = i + piece; k < i + 2 * piece; ++k) {
        a2 += bytes[k];
        b2 += a2;
      }
    }
    second_at = at;
    const std::uint32_t second = pack_sum(a2, b2);
    bool both = false;
    for (std::size_t n = 0; it != table.end() && it->first == first && n < kMostCandidates; ++n) {
      const std::uint64_t index = it->second;
      if (pieces.sums[index + 1] != second) {
        ++it;
        continue;
      }
      record(index, start + i);
      record(index + 1, start + i + p);
      both = true;
      // An entry with nothing left to find goes, so that many pieces of one
      // sum (a run of zeros) do not keep the later ones from the candidates.
      if (resolved(index) && resolved(index + 1))
        it = table.erase(it);
      else
        ++it;
    }
    if (both) {
      a1 = a2;
      b1 = b2;
      second_at = NOT_FOUND;
    }
    return both;
  };

  const std::uint64_t* const filter_words = search.filter.data();
  std::size_t i = 0;
  for (;;) {
    if (i + 2 * piece >= held) {
      // Both windows and the byte after them are no longer all held.
      if (start + held >= end) {
        if (i + 2 * piece == held) (void)matches(i);
        break;
      }
      std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(i), buffer.begin() + static_cast<std::ptrdiff_t>(held),
                buffer.begin());
      start += i;
      held -= i;
      i = 0;
      const std::size_t more = fill(held);
      if (more == 0) break;  // the file ended sooner than its size said
      held += more;
      continue;
    }
    // The common case, kept in registers: roll on until the filter admits a
    // window or the held bytes run out.
    std::uint32_t a = a1, b = b1;
    const std::size_t stop = held - 2 * piece;
    for (; i < stop; ++i) {
      const std::uint32_t slot = filter_slot(pack_sum(a, b), search.bits);
      if (((filter_words[slot >> 6] >> (slot & 63)) & 1) != 0) break;
      const std::uint32_t out = bytes[i];
      a += bytes[i + piece] - out;
      b += a - weight * out;
    }
    a1 = a;
    b1 = b;
    if (i == stop) continue;
    if (matches(i)) {
      if (left == 0) break;
      i += piece;
      continue;
    }
    const std::uint32_t out = bytes[i];
    a1 += bytes[i + piece] - out;
    b1 += a1 - weight * out;
    ++i;
  }
}

// Returns the first offset of each wanted piece found with a neighbour, the
// search find_pieces describes.
std::vector<std::uint64_t> find_pairs(LockedRead& live, const PieceMap& pieces, const std::vector<bool>& wanted) {
  std::vector<std::uint64_t> found(static_cast<std::size_t>(pieces.count()), NOT_FOUND);
  const std::uint64_t p = pieces.piece_size;
  const auto full = [&](std::uint64_t index) { return index < pieces.count() && pieces.piece_length(index) == p; };

  // The table: every full piece followed by a full piece, where either of the
  // two is wanted, sorted by sum.
  Search search{pieces, wanted, {}, kMinFilterBits, 0};
  Table table;
  for (std::uint64_t i = 0; i < pieces.count(); ++i) {
    if (wanted[i] && full(i)) ++search.wanted_count;
    if (full(i) && full(i + 1) && (wanted[i] || wanted[i + 1]))
      table.emplace_back(pieces.sums[i], static_cast<std::uint32_t>(i));
  }
  while (search.bits < kMaxFilterBits && (std::size_t{1} << search.bits) < table.size() * 64) ++search.bits;
  search.filter.assign((std::size_t{1} << search.bits) / 64, 0);
  for (const auto& entry : table) {
    const std::uint32_t slot = filter_slot(entry.first, search.bits);
    search.filter[slot / 64] |= std::uint64_t{1} << (slot % 64);
  }
  const std::uint64_t size = live.size();
  if (table.empty() || size < 2 * p) return found;
  std::sort(table.begin(), table.end());

  // A large file is searched in up to four parts at once, each from its own
  // open of the file (the first through `live`), each part's windows ending
  // where the next part's begin. The first offset of a piece over all parts
  // is the first offset in the file.
  const std::uint64_t offsets = size - 2 * p + 1;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const auto parts =
      static_cast<unsigned>(std::min<std::uint64_t>({kMostParts, cores, std::max<std::uint64_t>(1, size / kPartSize)}));
  const std::uint64_t each = (offsets + parts - 1) / parts;
  const auto bounds = [&](unsigned k) {
    const std::uint64_t from = std::min(offsets, k * each);
    const std::uint64_t to = std::min(offsets, from + each);
    return std::make_pair(from, to == from ? from : to - 1 + 2 * p);
  };
  std::vector<std::vector<std::uint64_t>> part_found(parts, found);
  std::vector<std::exception_ptr> failures(parts);
  std::vector<std::thread> threads;
  threads.reserve(parts - 1);
  try {
    for (unsigned k = 1; k < parts; ++k)
      threads.emplace_back([&, k] {
        try {
          LockedRead own = locked_read(live.path());
          const auto [from, end] = bounds(k);
          if (from < end) scan(own, search, table, from, end, part_found[k]);
        } catch (...) {
          failures[k] = std::current_exception();
        }
      });
    const auto [from, end] = bounds(0);
    scan(live, search, table, from, end, part_found[0]);
  } catch (...) {
    failures[0] = std::current_exception();
  }
  for (std::thread& t : threads) t.join();
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
  for (const std::vector<std::uint64_t>& part : part_found)
    for (std::size_t i = 0; i < found.size(); ++i) found[i] = std::min(found[i], part[i]);
  return found;
}

}  // namespace

std::vector<std::uint64_t> find_pieces(LockedRead& live, const PieceMap& pieces, const std::vector<bool>& wanted) {
  std::vector<std::uint64_t> found = find_pairs(live, pieces, wanted);
  // A piece at the pack's start or end has a neighbour on one side only, and
  // a change on that side would take it along: it is looked for at its own
  // place too.
  const std::uint64_t size = live.size();
  std::vector<std::byte> buffer;
  const auto at_place = [&](std::uint64_t index, std::uint64_t offset) {
    if (!wanted[index] || found[index] != NOT_FOUND) return;
    buffer.resize(static_cast<std::size_t>(pieces.piece_length(index)));
    if (read_full(live, offset, buffer) == buffer.size() && weak_sum(buffer) == pieces.sums[index])
      found[index] = offset;
  };
  const std::uint64_t count = pieces.count();
  if (count == 0) return found;
  at_place(0, 0);
  // The last two pieces, counted from the end: the last full piece is one of
  // them, and so is the short last piece when there is one.
  for (std::uint64_t index = count - std::min<std::uint64_t>(count, 2); index < count; ++index) {
    const std::uint64_t from_end = pieces.size - index * pieces.piece_size;
    if (from_end <= size) at_place(index, size - from_end);
  }
  return found;
}

}  // namespace beta
