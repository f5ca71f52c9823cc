// Parses arbitrary bytes; whatever parses must come back unchanged through
// both writers' forms, its canonical form must not depend on member order,
// and only MalformedInput may escape.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace {

using beta::json::Value;

bool holds_nan(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::real:
      return std::isnan(v.as_double());
    case Value::Kind::array:
      for (const Value& element : v.as_array()) {
        if (holds_nan(element)) return true;
      }
      return false;
    case Value::Kind::object:
      for (const beta::json::Member& member : v.as_object()) {
        if (holds_nan(member.value)) return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Value v;
  try {
    v = beta::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const beta::MalformedInput&) {
    return 0;
  }
  // NaN equals nothing, not even itself, so such a value cannot be compared.
  if (holds_nan(v)) return 0;
  const std::string compact = beta::json::dump(v, beta::json::Separators::compact);
  if (!(beta::json::parse(compact) == v)) std::abort();
  // The sorted form is a fixed point: writing what it parses to gives it back.
  const std::string sorted = beta::json::dump(v, beta::json::Separators::spaced, true);
  if (beta::json::dump(beta::json::parse(sorted), beta::json::Separators::spaced, true) != sorted) std::abort();
  // The canonical form does not depend on member order: the sorted form's
  // objects, already in key order, give the same text as this value's.
  std::string canonical;
  try {
    canonical = beta::json::dump_canonical(v);
  } catch (const beta::MalformedInput&) {
    return 0;  // a double: there is no canonical form
  }
  if (beta::json::dump_canonical(beta::json::parse(sorted)) != canonical) std::abort();
  return 0;
}
