#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/errors.h"

// A JSON value model and text forms that follow Python's json module, which
// defines the formats this program reads and writes:
//  - integers of any length are kept digit for digit;
//  - a number with a fraction or an exponent is a double; NaN, Infinity and
//    -Infinity are doubles;
//  - an object keeps its members in document order; a repeated key keeps the
//    position of its first occurrence and the value of its last;
//  - text is strict UTF-8: invalid sequences, a byte-order mark and escapes that
//    leave a lone surrogate are malformed input.
namespace beta::json {

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

// An integer kept as its decimal text: an optional '-' and digits without
// leading zeros ("0" for zero, never "-0").
struct Integer {
  std::string digits;
  bool operator==(const Integer&) const = default;
};

class Value {
 public:
  enum class Kind { null, boolean, integer, real, string, array, object };

  // Defined after Member: a constructor must be able to destroy the variant,
  // which needs Member complete (clang insists; g++ lets it pass).
  Value();
  Value(std::nullptr_t);
  Value(bool b);
  Value(int i);
  Value(std::int64_t i);
  Value(std::uint64_t i);
  Value(Integer i);
  Value(double d);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  // True only for a number written without fraction or exponent.
  bool is_integer() const { return kind() == Kind::integer; }
  bool is_double() const { return kind() == Kind::real; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  // Accessors throw MalformedInput when the value is of another kind.
  bool as_bool() const;
  const Integer& as_integer() const;
  // Returns the integer when it fits in 64 signed bits; absent otherwise.
  std::optional<std::int64_t> as_int64() const;
  double as_double() const;
  const std::string& as_string() const;
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // Returns the member named `key` of an object, or nullptr when this is not an
  // object or has no such member.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Returns the member named `key`; throws MalformedInput when this is not an
  // object or the member is missing.
  const Value& at(std::string_view key) const;
  // Sets member `key` of an object: in place when present, appended otherwise.
  void set(std::string_view key, Value value);

  // Structural equality. Objects compare as maps (member order does not
  // matter); integers by their digits; doubles by value (NaN equals nothing);
  // an integer never equals a double or a boolean.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::nullptr_t, bool, Integer, double, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(int i) : v_(Integer{std::to_string(i)}) {}
inline Value::Value(std::int64_t i) : v_(Integer{std::to_string(i)}) {}
inline Value::Value(std::uint64_t i) : v_(Integer{std::to_string(i)}) {}
inline Value::Value(Integer i) : v_(std::move(i)) {}
inline Value::Value(double d) : v_(d) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Object o) : v_(std::move(o)) {}

// The deepest nesting of arrays and objects that parse accepts; deeper text is
// malformed input rather than a risk to the stack.
inline constexpr std::size_t max_depth = 512;

// Parses one JSON document from UTF-8 `text` (white space allowed around it).
// Throws MalformedInput with a description and the byte offset on any error.
Value parse(std::string_view text);

enum class Separators {
  compact,  // "," and ":"
  spaced,   // ", " and ": "
};

// Writes `value` as ASCII-only JSON: '"' and '\' escaped, \b \t \n \f \r for those
// controls, every other character below U+0020 or above U+007E as \u with four
// lower-case hex digits (a surrogate pair beyond U+FFFF). Doubles are written in
// Python's repr form (shortest round trip: "100.0", "1e-05", "1e+16", "-0.0",
// "NaN", "Infinity", "-Infinity"). With `sort_keys`, members are ordered by key
// code point at every depth; otherwise in their own order. This is exactly
// Python's json.dumps(value, separators=..., sort_keys=..., ensure_ascii=True).
// Throws MalformedInput for a string that is not UTF-8 or an Integer whose
// digits break its invariant, neither of which parse produces.
std::string dump(const Value& value, Separators separators, bool sort_keys = false);
// Same, appended to `out`.
void dump_append(std::string& out, const Value& value, Separators separators, bool sort_keys = false);
// Same (members in their own order), appended to `buffer`, which is handed to
// `sink` and emptied whenever it reaches about 64 KiB between two elements:
// the text of a large document is never whole in memory. What is left at the
// end stays in `buffer`, for the caller to go on writing after it.
using Sink = std::function<void(std::string_view piece)>;
void dump_to(std::string& buffer, const Sink& sink, const Value& value, Separators separators);

// Writes `value` in the OLPC canonical JSON that TUF signs: keys sorted by
// code point, no white space, strings as raw UTF-8 with only '"' and '\'
// escaped, integers only. Throws MalformedInput for a double (and, as dump does,
// for a string that is not UTF-8 or malformed Integer digits).
std::string dump_canonical(const Value& value);

// Returns Python's repr of a finite double ("100.0", "1e-05"); NaN and the
// infinities in the forms dump writes: "NaN", "Infinity", "-Infinity".
std::string double_repr(double d);

}  // namespace beta::json
