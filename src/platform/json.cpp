/*
 * Parses JSON text into a tree of Value objects and writes such trees back as text. The parser
 * checks the whole input as UTF-8 first, then descends recursively with one read position,
 * gathering the contents of open arrays and objects on two stacks shared by all levels. Output
 * takes one of two routes: an ASCII writer with a choice of spacing, optional key sorting and an
 * optional sink for long output, or a canonical writer that sorts keys, keeps non-ASCII text raw
 * and refuses floating-point numbers. Integers stay digit strings from input to output, so they
 * lose no precision.
 */
#include "platform/json.h"
#include "platform/unicode.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <system_error>

namespace beta::json {

namespace {

// ---------------------------------------------------------------------------
// UTF-8

// Returns the length of the strict UTF-8 sequence at `p` (at most `avail`
// bytes readable) and stores its code point in `cp`; returns 0 when the bytes
// there are not strict UTF-8 (overlong, surrogate, above U+10FFFF, truncated).
std::size_t utf8_sequence(const unsigned char* p, std::size_t avail, char32_t& cp) {
  // The caller guarantees at least one readable byte: p[0] is read before `avail` is looked at.
  const unsigned char c = p[0];
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len = 0;
  // Limits for the second byte alone, narrowed below for four of the lead bytes. The later bytes
  // need only lie in 80..BF, which the loop checks.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII. They end in the
  // 0 return, as do the continuation bytes 80..BF and everything from F5 up.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0Fu;
    // E0 would start an overlong form below A0; ED would reach the surrogates from A0.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07u;
    // F0 below 90 is overlong; F4 from 90 is beyond U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Has to come before p[1] is read, or a sequence cut off by the end of the text would be read
  // past that end.
  if (avail < len) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((p[k] & 0xC0u) != 0x80u) return 0;
    // Each continuation byte adds six bits: for C3 A9, cp starts as 3 and becomes (3 << 6) | 0x29
    // = U+00E9.
    cp = (cp << 6) | (p[k] & 0x3Fu);
  }
  return len;
}

// Returns the offset of the first byte of `text` that does not start a strict
// UTF-8 sequence, or npos when all of it is valid.
std::size_t first_invalid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Documents are almost all ASCII: skip it eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      // memcpy puts no alignment demand on the text. The mask tests the top bit of all eight bytes
      // at once, so the machine's byte order does not matter.
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t len = utf8_sequence(p + i, n - i, cp);
    // The reported offset is that of the lead byte, even when a later byte of the sequence is the
    // wrong one.
    if (len == 0) return i;
    i += len;
  }
  return std::string_view::npos;
}


// ---------------------------------------------------------------------------
// Reader

// Bytes that end the plain run of a string: the quote, the backslash and the
// controls that strict JSON forbids raw.
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns 0..15, or -1 for anything but a hex digit; read_hex4 relies on the negative value to
// detect a bad escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Objects up to this many members find a repeated key by scanning; larger ones
// get a hash index so that a big object does not cost quadratic time.
constexpr std::size_t kLinearScanMembers = 16;

// An open-addressing set of member positions keyed by the member's name; the
// names themselves stay in the parser's member stack.
class KeyIndex {
 public:
  // The table has no slots until the first find_or_add, so an object that stays small pays for no
  // allocation here.
  bool active() const { return !slots_.empty(); }

  // Returns the position of the member named `key`, or records `position` for
  // it and returns npos. `key_at(i)` gives the name at position i.
  template <typename KeyAt>
  std::size_t find_or_add(std::string_view key, std::size_t position, KeyAt key_at) {
    // Growing before the table gets more than half full keeps empty slots in it, and an empty slot
    // is what ends the probe loop for an unknown key. With 64 slots, the call after 32 recorded
    // names doubles the table.
    if ((count_ + 1) * 2 > slots_.size()) grow(key_at);
    std::size_t i = std::hash<std::string_view>{}(key) & mask_;
    for (;;) {
      const std::uint32_t slot = slots_[i];
      if (slot == 0) {
        // Positions are stored plus one so that 0 can mean an empty slot. The caller must then put
        // the member at exactly this position, or later key_at calls would compare the wrong name.
        slots_[i] = static_cast<std::uint32_t>(position + 1);
        ++count_;
        return std::string_view::npos;
      }
      if (key_at(slot - 1) == key) return slot - 1;
      i = (i + 1) & mask_;
    }
  }

 private:
  template <typename KeyAt>
  void grow(KeyAt key_at) {
    // Slots hold no hash, so each name is fetched through key_at and hashed again for the new
    // mask. Every position recorded so far must therefore already be on the member stack.
    std::vector<std::uint32_t> old = std::move(slots_);
    const std::size_t size = old.empty() ? 64 : old.size() * 2;
    slots_.assign(size, 0);
    // The size is a power of two (64, 128, ...), so masking with size - 1 equals taking the
    // remainder.
    mask_ = size - 1;
    for (const std::uint32_t slot : old) {
      if (slot == 0) continue;
      std::size_t i = std::hash<std::string_view>{}(key_at(slot - 1)) & mask_;
      while (slots_[i] != 0) i = (i + 1) & mask_;
      slots_[i] = slot;
    }
  }

  std::vector<std::uint32_t> slots_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

// A recursive-descent reader for one document. `p_` is the next unread byte, and the reading
// methods leave it just past what they consumed. The text is viewed and not copied, so it must
// outlive the parser. A parser is good for one run, as nothing resets the position.
class Parser {
 public:
  explicit Parser(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  Value run() {
    const std::string_view text(begin_, static_cast<std::size_t>(end_ - begin_));
    // Python reports a UTF-8 BOM specially; a BOM is never valid here, so say so
    // rather than "expected a value".
    if (text.substr(0, 3) == "\xEF\xBB\xBF") fail_at("byte-order mark (U+FEFF) before the document", 0);
    // Checking up front lets string() copy runs of bytes without decoding them. It also means that
    // a bad byte is reported ahead of a syntax error that comes earlier in the text.
    if (const std::size_t bad = first_invalid_utf8(text); bad != std::string_view::npos) {
      fail_at("invalid UTF-8", bad);
    }
    skip_ws();
    Value result = value(0);
    skip_ws();
    if (p_ != end_) fail("unexpected data after the document");
    return result;
  }

 private:
  [[noreturn]] void fail_at(std::string_view what, std::size_t offset) const {
    std::string message = "malformed JSON at byte ";
    message += std::to_string(offset);
    message += ": ";
    message += what;
    throw MalformedInput(message);
  }
  [[noreturn]] void fail(std::string_view what) const { fail_at(what, static_cast<std::size_t>(p_ - begin_)); }
  [[noreturn]] void fail_at_ptr(std::string_view what, const char* at) const {
    fail_at(what, static_cast<std::size_t>(at - begin_));
  }

  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Advances only on a full match, so after a failed one `p_` is still on the word's first byte
  // for the error message. What follows the word is not examined: "truex" matches here and its 'x'
  // is rejected by whoever reads next.
  bool match(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size()) return false;
    if (std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  // `depth` is the number of arrays and objects already open around this value. The caller must
  // have skipped leading whitespace, which is an error here.
  Value value(std::size_t depth) {
    if (p_ == end_) fail("unexpected end of input, expected a value");
    switch (*p_) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"':
        return Value(string());
      case 't':
        if (match("true")) return Value(true);
        break;
      case 'f':
        if (match("false")) return Value(false);
        break;
      case 'n':
        if (match("null")) return Value(nullptr);
        break;
      // NaN, Infinity and -Infinity are outside the JSON grammar but are accepted; double_repr
      // writes the same three words, so dump() output that holds them can be read back.
      case 'N':
        if (match("NaN")) return Value(std::numeric_limits<double>::quiet_NaN());
        break;
      case 'I':
        if (match("Infinity")) return Value(std::numeric_limits<double>::infinity());
        break;
      case '-':
        // Has to be tried before number(), which would stop at the 'I' and demand a digit.
        if (match("-Infinity")) return Value(-std::numeric_limits<double>::infinity());
        return number();
      default:
        if (is_digit(*p_)) return number();
        break;
    }
    fail("expected a value");
  }

  // Bounds the recursion through value() and with it the use of the call stack. Depths 0 to
  // max_depth - 1 pass. Callers run this before they consume the bracket, so the error points at
  // the bracket that goes too deep.
  void enter(std::size_t depth) const {
    if (depth >= max_depth) fail("nesting deeper than " + std::to_string(max_depth) + " levels");
  }

  Value array(std::size_t depth) {
    enter(depth);
    ++p_;
    skip_ws();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return Value(Array{});
    }
    // Elements gather on a stack shared by all levels and move into a vector
    // of the exact size once the array closes: no regrowth per array.
    const std::size_t base = elements_.size();
    for (;;) {
      // Nested arrays push to and trim the same stack, so the element is completed in a local
      // first; by then the top of the stack is this array's again. After a trailing comma this
      // call meets ']' and fails with "expected a value".
      Value element = value(depth + 1);
      elements_.push_back(std::move(element));
      skip_ws();
      if (p_ == end_) fail("unexpected end of input, expected ',' or ']'");
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        break;
      }
      fail("expected ',' or ']' after an array element");
    }
    // `base` is an index because nested arrays may have made the stack reallocate; iterators are
    // formed only now, when nothing more is pushed. Erasing the moved-from tail hands the
    // enclosing array its stack back unchanged.
    const auto first = elements_.begin() + static_cast<std::ptrdiff_t>(base);
    Array result(std::make_move_iterator(first), std::make_move_iterator(elements_.end()));
    elements_.erase(first, elements_.end());
    return Value(std::move(result));
  }

  Value object(std::size_t depth) {
    enter(depth);
    ++p_;
    skip_ws();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return Value(Object{});
    }
    // Members from `base` up belong to this object; those below it belong to the objects still
    // open around it.
    const std::size_t base = members_.size();
    KeyIndex index;
    // Fetches the name anew on each call, since members_ may reallocate as it grows and a stored
    // view of a short name would dangle.
    const auto key_at = [this, base](std::size_t i) -> std::string_view { return members_[base + i].key; };
    for (;;) {
      if (p_ == end_) fail("unexpected end of input, expected a member name");
      if (*p_ != '"') fail("expected a member name in double quotes");
      std::string key = string();
      skip_ws();
      if (p_ == end_ || *p_ != ':') fail("expected ':' after a member name");
      ++p_;
      skip_ws();
      // Read before the search for a repeated key: objects nested in the value have then removed
      // their members, so the count below covers this object alone.
      Value member_value = value(depth + 1);

      // A repeated key keeps the place of its first occurrence and takes the
      // new value, as a Python dict does.
      const std::size_t count = members_.size() - base;
      std::size_t existing = std::string_view::npos;
      // The index starts when a member follows 16 distinct ones: their names are entered at
      // positions 0 to 15, then the new name is looked up with position 16. The stack holds
      // distinct names only, so the filling loop needs no check of its results.
      if (index.active() || count >= kLinearScanMembers) {
        if (!index.active()) {
          for (std::size_t i = 0; i < count; ++i) index.find_or_add(key_at(i), i, key_at);
        }
        existing = index.find_or_add(key, count, key_at);
      } else {
        for (std::size_t i = 0; i < count; ++i) {
          if (members_[base + i].key == key) {
            existing = i;
            break;
          }
        }
      }
      if (existing != std::string_view::npos) {
        // For {"a":1,"b":2,"a":3} the result is a = 3 followed by b = 2. The count does not
        // change, so positions held by the index stay right.
        members_[base + existing].value = std::move(member_value);
      } else {
        members_.push_back(Member{std::move(key), std::move(member_value)});
      }

      skip_ws();
      if (p_ == end_) fail("unexpected end of input, expected ',' or '}'");
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        break;
      }
      fail("expected ',' or '}' after an object member");
    }
    const auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
    Object result(std::make_move_iterator(first), std::make_move_iterator(members_.end()));
    members_.erase(first, members_.end());
    return Value(std::move(result));
  }

  // Expects `p_` just past the 'u' and moves it only once all four digits are good, so `p_ - 2` is
  // the backslash where the escape begins.
  unsigned read_hex4() {
    if (end_ - p_ < 4) fail("truncated \\u escape");
    unsigned cp = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(p_[k]);
      if (h < 0) fail_at_ptr("invalid \\u escape: expected four hex digits", p_ - 2);
      cp = (cp << 4) | static_cast<unsigned>(h);
    }
    p_ += 4;
    return cp;
  }

  // Reads the string that starts at the opening quote under p_.
  std::string string() {
    // `start - 1` is the opening quote. Errors for an unterminated string point there, since the
    // end of the text would not show which string was left open.
    const char* const start = ++p_;
    const char* q = start;
    while (q != end_ && !kStringStop[static_cast<unsigned char>(*q)]) ++q;
    // Without escapes the string is one unbroken run of the input and is copied directly, without
    // passing through scratch_.
    if (q != end_ && *q == '"') {
      p_ = q + 1;
      return std::string(start, q);
    }
    // Escapes or an error: build the text in a reusable buffer.
    scratch_.assign(start, q);
    p_ = q;
    for (;;) {
      if (p_ == end_) fail_at_ptr("unterminated string", start - 1);
      const char c = *p_;
      if (c == '"') {
        ++p_;
        // Returned as a copy on purpose of reuse: moving scratch_ out would give away the storage
        // that the next string with escapes can use.
        return scratch_;
      }
      if (c != '\\') {
        // Plain runs end only at a quote, a backslash or a control, so a raw control shows up here
        // as the current byte. Any other byte starts the next plain run after an escape.
        if (static_cast<unsigned char>(c) < 0x20) fail("control character in a string");
        const char* run = p_;
        while (p_ != end_ && !kStringStop[static_cast<unsigned char>(*p_)]) ++p_;
        scratch_.append(run, p_);
        continue;
      }
      ++p_;
      if (p_ == end_) fail_at_ptr("unterminated string", start - 1);
      switch (*p_++) {
        case '"': scratch_ += '"'; break;
        case '\\': scratch_ += '\\'; break;
        case '/': scratch_ += '/'; break;
        case 'b': scratch_ += '\b'; break;
        case 'f': scratch_ += '\f'; break;
        case 'n': scratch_ += '\n'; break;
        case 'r': scratch_ += '\r'; break;
        case 't': scratch_ += '\t'; break;
        case 'u': {
          const char* const escape = p_ - 2;
          char32_t cp = read_hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail_at_ptr("lone low surrogate escape", escape);
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // Our strings are UTF-8, which cannot carry half a pair.
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') fail_at_ptr("lone high surrogate escape", escape);
            p_ += 2;
            const char32_t low = read_hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail_at_ptr("lone high surrogate escape", escape);
            // Each half carries ten bits. For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
            // U+1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          unicode::append_utf8(scratch_, cp);
          break;
        }
        default:
          fail_at_ptr("invalid escape", p_ - 2);
      }
    }
  }

  Value number() {
    const char* const start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_ || !is_digit(*p_)) fail("expected a digit");
    // No digit is taken after a leading zero, so in 012 the number ends at the 0 and the caller
    // then rejects the 1.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) fail("expected a digit after the decimal point");
      while (p_ != end_ && is_digit(*p_)) ++p_;
      integral = false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) fail("expected a digit in the exponent");
      while (p_ != end_ && is_digit(*p_)) ++p_;
      integral = false;
    }
    if (integral) {
      // Python's int("-0") is 0.
      if (p_ - start == 2 && start[0] == '-' && start[1] == '0') return Value(Integer{"0"});
      // The digits are kept as text, so an integer beyond 64 bits is held exactly; as_int64() does
      // the range check when a caller wants a machine integer.
      return Value(Integer{std::string(start, p_)});
    }
    double d = 0;
    // from_chars does not depend on the locale, so a decimal-comma setting cannot change the
    // result. On a range error it does not say whether the number was too large or too small,
    // hence the separate calculation.
    const auto [ptr, ec] = std::from_chars(start, p_, d);
    if (ec == std::errc::result_out_of_range) {
      d = out_of_range_value(start, p_);
    } else if (ec != std::errc() || ptr != p_) {
      fail_at_ptr("unreadable number", start);
    }
    return Value(d);
  }

  // Returns what Python's float() gives for a number too large or too small
  // for a double: an infinity or a zero of the number's sign.
  static double out_of_range_value(const char* p, const char* end) {
    const bool negative = *p == '-';
    if (negative) ++p;
    // magnitude = 0.d1d2... x 10^scale with d1 the first non-zero digit.
    std::int64_t scale = 0;
    bool seen_nonzero = false;
    for (; p != end && is_digit(*p); ++p) {
      if (*p != '0') seen_nonzero = true;
      // Every integer digit from the first non-zero one on raises the scale by one: 250 is 0.250 x
      // 10^3, so it ends at 3.
      if (seen_nonzero) ++scale;
    }
    if (p != end && *p == '.') {
      for (++p; p != end && is_digit(*p); ++p) {
        // Once a non-zero digit has been seen, fraction digits no longer move the scale. Zeros
        // before it lower the scale: 0.001 is 0.1 x 10^-2, so it ends at -2.
        if (seen_nonzero) continue;
        if (*p != '0') {
          seen_nonzero = true;
        } else {
          --scale;
        }
      }
    }
    std::int64_t exponent = 0;
    if (p != end && (*p == 'e' || *p == 'E')) {
      ++p;
      bool exponent_negative = false;
      if (*p == '+' || *p == '-') exponent_negative = *p++ == '-';
      // The cap also rules out overflow: the last digit accepted leaves the exponent below ten
      // billion, far inside 64 bits, however many digits follow.
      for (; p != end; ++p) {
        // Anything past a billion is as good as infinite here.
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p - '0');
      }
      if (exponent_negative) exponent = -exponent;
    }
    // Only numbers outside double's range get here, so the sign of the sum is enough. For 1e400 it
    // is 1 + 400, giving infinity; for 0.001e-400 it is -2 - 400, giving zero.
    const double magnitude = scale + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  // Shared by all strings that contain escapes. This works because string() finishes one string
  // before another starts; names and values are never read inside each other.
  std::string scratch_;
  // Finished elements of all arrays still open, outermost first. Each array owns the part from its
  // own `base` to the top and removes it when it closes.
  std::vector<Value> elements_;
  // The same arrangement for the members of open objects. Within one object's part the names are
  // distinct, which the repeated-key search both needs and maintains.
  std::vector<Member> members_;
};

// ---------------------------------------------------------------------------
// Writers

const char* kind_name(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean: return "a boolean";
    case Value::Kind::integer: return "an integer";
    case Value::Kind::real: return "a floating-point number";
    case Value::Kind::string: return "a string";
    case Value::Kind::array: return "an array";
    case Value::Kind::object: return "an object";
  }
  return "an unknown value";
}

// Being [[noreturn]], it lets the as_ accessors end in this call without a return statement.
[[noreturn]] void wrong_kind(Value::Kind expected, Value::Kind found) {
  std::string message = "expected ";
  message += kind_name(expected);
  message += " in JSON, found ";
  message += kind_name(found);
  throw MalformedInput(message);
}

[[noreturn]] void invalid_string(std::size_t offset) {
  throw MalformedInput("cannot write JSON: string is not valid UTF-8 at byte " + std::to_string(offset));
}

// Returns true when `digits` is what Integer promises: an optional '-' then
// digits without leading zeros, and not "-0".
bool well_formed_integer(std::string_view digits) {
  std::string_view body = digits;
  if (!body.empty() && body.front() == '-') body.remove_prefix(1);
  if (body.empty()) return false;
  if (!std::all_of(body.begin(), body.end(), is_digit)) return false;
  if (body.size() > 1 && body.front() == '0') return false;
  // The sizes differ only when a '-' was removed, so this refuses "-0" and accepts "0".
  return !(body == "0" && body.size() != digits.size());
}

void write_integer(std::string& out, const Integer& integer) {
  // An Integer can be built from any string, so its digits are checked on output; otherwise
  // arbitrary text could end up in the document unquoted.
  if (!well_formed_integer(integer.digits)) {
    throw MalformedInput("cannot write JSON: malformed integer digits \"" + integer.digits + "\"");
  }
  out += integer.digits;
}

// Whether the members' keys already ascend in code point order, as they do in
// every document a canonical writer produced: then no sorted copy is needed.
bool in_key_order(const Object& object) {
  // The comparison is strict, so equal neighbouring keys count as out of order and such an object
  // goes through the stable sort. Empty and one-member objects are in order.
  for (std::size_t i = 1; i < object.size(); ++i)
    if (!(object[i - 1].key < object[i].key)) return false;
  return true;
}

// Returns members in key order; the sort is stable so equal keys keep their order.
std::vector<const Member*> sorted_members(const Object& object) {
  // Sorting pointers avoids copying members. They point into `object`, which must outlive the
  // result and stay unchanged while it is in use.
  std::vector<const Member*> sorted;
  sorted.reserve(object.size());
  for (const Member& member : object) sorted.push_back(&member);
  // std::string compares bytes as unsigned char, and UTF-8 byte order is code
  // point order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Member* a, const Member* b) { return a->key < b->key; });
  return sorted;
}

// Bytes that the ASCII writer cannot copy as they are.
constexpr std::array<bool, 256> kAsciiEscape = [] {
  std::array<bool, 256> t{};
  // The range takes in DEL (7F) and all bytes from 80 up, so strings come out as printable ASCII.
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c > 0x7E;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// Writes four hex digits and drops higher bits, so `unit` must fit in 16 bits; code points above
// U+FFFF have to be split into a surrogate pair first.
void append_u_escape(std::string& out, unsigned unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char escape[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF],
                          kHex[unit & 0xF]};
  out.append(escape, 6);
}

void write_ascii_string(std::string& out, std::string_view text) {
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Start of the bytes not yet copied: everything from `run` up to `i` is plain and is appended in
  // one go when an escape or the end of the text is reached.
  std::size_t run = 0;
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (!kAsciiEscape[c]) {
      ++i;
      continue;
    }
    out.append(text.data() + run, i - run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x80) {
          append_u_escape(out, c);
        } else {
          char32_t cp;
          const std::size_t len = utf8_sequence(p + i, n - i, cp);
          // Parsed text has passed this check already, but strings can also be put into a Value by
          // code, so decoding checks them again.
          if (len == 0) invalid_string(i);
          if (cp >= 0x10000) {
            // Reverses the parser's pairing: U+1F600 leaves v = 0xF600, whose top ten bits give
            // D83D and whose low ten bits give DE00.
            const char32_t v = cp - 0x10000;
            append_u_escape(out, static_cast<unsigned>(0xD800 + (v >> 10)));
            append_u_escape(out, static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
          } else {
            append_u_escape(out, static_cast<unsigned>(cp));
          }
          i += len;
          // The whole sequence was replaced by escapes, so the next plain run begins after it, not
          // after its first byte.
          run = i;
          continue;
        }
    }
    ++i;
    run = i;
  }
  out.append(text.data() + run, n - run);
  out += '"';
}

// Writes one value tree recursively. It keeps a reference to the output and a pointer to the sink,
// so both must outlive it; the entry points create one per call.
class Writer {
 public:
  // With a `sink`, `out` is handed over and emptied whenever it reaches
  // kPiece bytes between two elements of an array or object; what is left at
  // the end stays in `out`.
  Writer(std::string& out, Separators separators, bool sort_keys, const Sink* sink = nullptr)
      : out_(out),
        item_separator_(separators == Separators::compact ? "," : ", "),
        key_separator_(separators == Separators::compact ? ":" : ": "),
        sort_keys_(sort_keys),
        sink_(sink) {}

  void write(const Value& value) {
    switch (value.kind()) {
      case Value::Kind::null: out_ += "null"; return;
      case Value::Kind::boolean: out_ += value.as_bool() ? "true" : "false"; return;
      case Value::Kind::integer: write_integer(out_, value.as_integer()); return;
      case Value::Kind::real: out_ += double_repr(value.as_double()); return;
      case Value::Kind::string: write_ascii_string(out_, value.as_string()); return;
      case Value::Kind::array: {
        out_ += '[';
        bool first = true;
        for (const Value& element : value.as_array()) {
          if (!first) out_ += item_separator_;
          first = false;
          write(element);
          spill();
        }
        out_ += ']';
        return;
      }
      case Value::Kind::object: {
        const Object& object = value.as_object();
        out_ += '{';
        if (sort_keys_ && !in_key_order(object)) {
          bool first = true;
          for (const Member* member : sorted_members(object)) write_member(*member, first);
        } else {
          bool first = true;
          for (const Member& member : object) write_member(member, first);
        }
        out_ += '}';
        return;
      }
    }
  }

 private:
  // A threshold and not a maximum: the size is looked at only after a complete element or member,
  // so a single long string can make a piece much larger.
  static constexpr std::size_t kPiece = 65536;

  void write_member(const Member& member, bool& first) {
    if (!first) out_ += item_separator_;
    first = false;
    write_ascii_string(out_, member.key);
    out_ += key_separator_;
    write(member.value);
    spill();
  }

  void spill() {
    if (sink_ == nullptr || out_.size() < kPiece) return;
    (*sink_)(out_);
    // The text has been handed over by now; without the clear, the next piece would repeat it.
    out_.clear();
  }

  std::string& out_;
  const std::string_view item_separator_;
  const std::string_view key_separator_;
  const bool sort_keys_;
  const Sink* sink_;
};

void write_canonical_string(std::string& out, std::string_view text) {
  // Checked before anything is appended, because the loop below copies bytes without decoding
  // them.
  if (const std::size_t bad = first_invalid_utf8(text); bad != std::string_view::npos) invalid_string(bad);
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only these two are escaped; all other bytes, controls included, are copied raw. Neither
    // value can occur inside a multi-byte UTF-8 sequence, so a bytewise scan finds real quotes and
    // backslashes only.
    if (text[i] != '"' && text[i] != '\\') continue;
    out.append(text, run, i - run);
    out += '\\';
    run = i;  // the quote or backslash itself starts the next run
  }
  out.append(text, run);
  out += '"';
}

// Has no spacing and a fixed key order, so objects that differ only in the order of distinct keys
// give the same bytes. An exception leaves `out` partly written; dump_canonical writes to a local
// string, so its callers do not see that.
void write_canonical(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::null: out += "null"; return;
    case Value::Kind::boolean: out += value.as_bool() ? "true" : "false"; return;
    case Value::Kind::integer: write_integer(out, value.as_integer()); return;
    // Whole values such as 1.0 are refused too: the kind decides, not the number.
    case Value::Kind::real:
      throw MalformedInput("cannot write canonical JSON: it has no floating-point numbers (found " +
                           double_repr(value.as_double()) + ")");
    case Value::Kind::string: write_canonical_string(out, value.as_string()); return;
    case Value::Kind::array: {
      out += '[';
      bool first = true;
      for (const Value& element : value.as_array()) {
        if (!first) out += ',';
        first = false;
        write_canonical(out, element);
      }
      out += ']';
      return;
    }
    case Value::Kind::object: {
      out += '{';
      bool first = true;
      const auto write_member = [&](const Member& member) {
        if (!first) out += ',';
        first = false;
        write_canonical_string(out, member.key);
        out += ':';
        write_canonical(out, member.value);
      };
      const Object& object = value.as_object();
      if (in_key_order(object)) {
        for (const Member& member : object) write_member(member);
      } else {
        for (const Member* member : sorted_members(object)) write_member(*member);
      }
      out += '}';
      return;
    }
  }
}

// Compares without regard to member order. Members are paired by position as long as the keys
// agree; at the first differing key the comparison starts over on sorted copies, so {"a":1,"b":2}
// equals {"b":2,"a":1}.
bool objects_equal(const Object& a, const Object& b) {
  if (a.size() != b.size()) return false;
  // Documents that went through the same writer usually agree on order.
  std::size_t i = 0;
  for (; i < a.size(); ++i) {
    if (a[i].key != b[i].key) break;
    if (!(a[i].value == b[i].value)) return false;
  }
  if (i == a.size()) return true;
  // The stable sort keeps repeated keys in their original order, so these are equal only if their
  // values come in the same sequence.
  const std::vector<const Member*> sa = sorted_members(a);
  const std::vector<const Member*> sb = sorted_members(b);
  for (std::size_t k = 0; k < sa.size(); ++k) {
    if (sa[k]->key != sb[k]->key || !(sa[k]->value == sb[k]->value)) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Value

bool Value::as_bool() const {
  if (const bool* b = std::get_if<bool>(&v_)) return *b;
  wrong_kind(Kind::boolean, kind());
}

const Integer& Value::as_integer() const {
  if (const Integer* i = std::get_if<Integer>(&v_)) return *i;
  wrong_kind(Kind::integer, kind());
}

// Returns nothing when the digits do not fit, for example 9223372036854775808, one above the
// maximum. A value that is not an integer throws instead, through as_integer().
std::optional<std::int64_t> Value::as_int64() const {
  const std::string& digits = as_integer().digits;
  std::int64_t result = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), result);
  // The pointer check requires that all the digits were consumed, so text with a valid number only
  // at its front gives no result.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return result;
}

// Does not convert: an integer such as 1 throws here, and only a value held as a real, such as
// 1.0, is returned.
double Value::as_double() const {
  if (const double* d = std::get_if<double>(&v_)) return *d;
  wrong_kind(Kind::real, kind());
}

const std::string& Value::as_string() const {
  if (const std::string* s = std::get_if<std::string>(&v_)) return *s;
  wrong_kind(Kind::string, kind());
}

const Array& Value::as_array() const {
  if (const Array* a = std::get_if<Array>(&v_)) return *a;
  wrong_kind(Kind::array, kind());
}

Array& Value::as_array() {
  if (Array* a = std::get_if<Array>(&v_)) return *a;
  wrong_kind(Kind::array, kind());
}

const Object& Value::as_object() const {
  if (const Object* o = std::get_if<Object>(&v_)) return *o;
  wrong_kind(Kind::object, kind());
}

Object& Value::as_object() {
  if (Object* o = std::get_if<Object>(&v_)) return *o;
  wrong_kind(Kind::object, kind());
}

// Returns null both for a missing member and for a value that is not an object, where at() throws
// in both cases. The search is linear and stops at the first match.
const Value* Value::find(std::string_view key) const {
  const Object* object = std::get_if<Object>(&v_);
  if (object == nullptr) return nullptr;
  for (const Member& member : *object) {
    if (member.key == key) return &member.value;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) {
  // Casting const away is allowed because this overload runs on a non-const Value, so the member
  // found is not const either.
  return const_cast<Value*>(static_cast<const Value&>(*this).find(key));
}

// The result refers into this object and is valid only as long as the member stays in place.
const Value& Value::at(std::string_view key) const {
  const Object& object = as_object();
  for (const Member& member : object) {
    if (member.key == key) return member.value;
  }
  std::string message = "missing member \"";
  message += key;
  message += "\" in JSON object";
  throw MalformedInput(message);
}

// Replaces in place, so an existing member keeps its position in the output; a new one goes to the
// end. Throws if this value is not already an object: null is not turned into one.
void Value::set(std::string_view key, Value value) {
  Object& object = as_object();
  for (Member& member : object) {
    if (member.key == key) {
      member.value = std::move(value);
      return;
    }
  }
  object.push_back(Member{std::string(key), std::move(value)});
}

bool operator==(const Value& a, const Value& b) {
  // Kinds are compared first, so the integer 1 and the real 1.0 are unequal. The switch can then
  // use accessors for the same kind on both sides without a throw.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::null: return true;
    case Value::Kind::boolean: return a.as_bool() == b.as_bool();
    case Value::Kind::integer: return a.as_integer() == b.as_integer();
    // Follows floating-point rules: NaN is unequal to itself, so a tree that holds one is not
    // equal to its own copy, while 0.0 equals -0.0.
    case Value::Kind::real: return a.as_double() == b.as_double();
    case Value::Kind::string: return a.as_string() == b.as_string();
    case Value::Kind::array: return a.as_array() == b.as_array();
    case Value::Kind::object: return objects_equal(a.as_object(), b.as_object());
  }
  return false;
}

// ---------------------------------------------------------------------------
// Entry points

Value parse(std::string_view text) { return Parser(text).run(); }

std::string dump(const Value& value, Separators separators, bool sort_keys) {
  std::string out;
  dump_append(out, value, separators, sort_keys);
  return out;
}

// Adds to whatever `out` already holds. If a string or integer is refused midway, the part written
// before it stays there.
void dump_append(std::string& out, const Value& value, Separators separators, bool sort_keys) {
  Writer(out, separators, sort_keys).write(value);
}

// Text already in `buffer` goes to the sink ahead of the document. The caller must still send what
// remains in `buffer` afterwards, which for a short document is all of it. Members keep their
// stored order.
void dump_to(std::string& buffer, const Sink& sink, const Value& value, Separators separators) {
  Writer(buffer, separators, false, &sink).write(value);
}

std::string dump_canonical(const Value& value) {
  std::string out;
  write_canonical(out, value);
  return out;
}

std::string double_repr(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";

  // Shortest round-trip digits, as Python's repr picks them, in the form
  // "-d.ddde+XX"; split into sign, digits and decimal exponent.
  char buffer[64];
  // The longest shortest-form double takes 24 characters, such as -1.2345678901234567e-308, so the
  // buffer has room to spare.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = text.find('e');
  std::string digits;
  bool negative = false;
  for (const char c : text.substr(0, e)) {
    if (c == '-') {
      negative = true;
    } else if (c != '.') {
      digits += c;
    }
  }
  int exponent = 0;
  std::string_view exponent_text = text.substr(e + 1);
  // from_chars accepts a leading '-' but not a '+', so "+16" would otherwise leave the exponent at
  // 0.
  if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
  std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

  std::string out;
  if (negative) out += '-';
  const int count = static_cast<int>(digits.size());
  // Positional form covers 0.0001 up to just below 1e16; outside it the exponent form is used, so
  // 1e16 gives 1e+16 and 0.00001 gives 1e-05.
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      // For 0.00012 the digits are 12 and the exponent is -4, so three zeros go between the point
      // and the digits.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else if (count > exponent + 1) {
      // exponent + 1 digits belong before the point: 12.5 has digits 125 and exponent 1, so the
      // split is 12 and 5.
      out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
      out += '.';
      out.append(digits, static_cast<std::size_t>(exponent + 1));
    } else {
      out += digits;
      // Zeros fill up to the units place: 1500000 has digits 15 and exponent 6, so five are added.
      // The ".0" makes the parser read the number back as a real and not an integer.
      out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
      out += ".0";
    }
  } else {
    out += digits[0];
    if (count > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    // The exponent has at least two digits, as in 1e-05.
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  }
  return out;
}

}  // namespace beta::json
