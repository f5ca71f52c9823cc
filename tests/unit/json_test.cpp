/*
 * Checks the JSON parser, the two text writers and the accessors of the value type, first against
 * tables of fixed cases and then against Python's own json module. The table tests loop over rows
 * under SCOPED_TRACE, so a failure names its row; bad input and bad access are expected to surface
 * as MalformedInput. The last test needs the helpers defined just before it: a seeded generator
 * writes JSON text by hand, without the writers under test, and may corrupt it. Those documents
 * travel hex-encoded to a Python script, whose verdicts and output are then compared line by line
 * with what parse and dump give here.
 */
#include "platform/json.h"
#include "platform/unicode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace beta::json {
namespace {

using namespace std::string_literals;

// Returns `text` with every byte outside printable ASCII as \xNN, for traces.
std::string printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // The cast comes first because plain char may be signed: a byte such as 0xC3 would then be
    // negative, fail the range test wrongly and index kHex out of bounds.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      // The high four bits come first, so byte 0xC3 prints as \xC3. A backslash in the text is
      // printable and passes through unchanged, which is fine for a trace but makes the result
      // impossible to decode exactly.
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

// Expected texts below are what Python 3.11 prints for json.loads(input) with
// json.dumps(v, separators=(',', ':')), json.dumps(v) and
// json.dumps(v, separators=(',', ':'), sort_keys=True).
TEST(JsonRoundTrip, MatchesPythonOutput) {
  // One input with its three expected renderings. compact and spaced keep the members in document
  // order, while sorted is the compact form with keys ordered at each depth.
  struct Case {
    const char* name;
    std::string input;
    std::string compact;
    std::string spaced;
    std::string sorted;
  };
  const Case cases[] = {
      {"huge integer", "123456789012345678901234567890", "123456789012345678901234567890",
       "123456789012345678901234567890", "123456789012345678901234567890"},
      {"huge negative integer with white space", " -123456789012345678901234567890 ",
       "-123456789012345678901234567890", "-123456789012345678901234567890", "-123456789012345678901234567890"},
      {"negative zero integer", "-0", "0", "0", "0"},
      {"negative zero double", "-0.0", "-0.0", "-0.0", "-0.0"},
      {"small magnitudes", "[1e-05, 1E-5, 0.00001, 1.5e-7, 0.0001, 0.1]", "[1e-05,1e-05,1e-05,1.5e-07,0.0001,0.1]",
       "[1e-05, 1e-05, 1e-05, 1.5e-07, 0.0001, 0.1]", "[1e-05,1e-05,1e-05,1.5e-07,0.0001,0.1]"},
      {"exponent 16 switches form", "[1e16, 1E+16, 10000000000000000.0, 1234567890123456.0, 9999999999999998.0, 2.5e20]",
       "[1e+16,1e+16,1e+16,1234567890123456.0,9999999999999998.0,2.5e+20]",
       "[1e+16, 1e+16, 1e+16, 1234567890123456.0, 9999999999999998.0, 2.5e+20]",
       "[1e+16,1e+16,1e+16,1234567890123456.0,9999999999999998.0,2.5e+20]"},
      {"overflow, underflow and extremes", "[1E400, -1e400, 1e-400, -1e-400, 5e-324, 1.7976931348623157e308]",
       "[Infinity,-Infinity,0.0,-0.0,5e-324,1.7976931348623157e+308]",
       "[Infinity, -Infinity, 0.0, -0.0, 5e-324, 1.7976931348623157e+308]",
       "[Infinity,-Infinity,0.0,-0.0,5e-324,1.7976931348623157e+308]"},
      {"integral doubles keep .0", "[100.0, 1.50, 1e2, 100, 0.5e1, 12345678901234567890.0]",
       "[100.0,1.5,100.0,100,5.0,1.2345678901234567e+19]", "[100.0, 1.5, 100.0, 100, 5.0, 1.2345678901234567e+19]",
       "[100.0,1.5,100.0,100,5.0,1.2345678901234567e+19]"},
      {"non-finite tokens", "[NaN, Infinity, -Infinity]", "[NaN,Infinity,-Infinity]", "[NaN, Infinity, -Infinity]",
       "[NaN,Infinity,-Infinity]"},
      {"duplicate keys keep first place and last value", R"({"b": 1, "a": 2, "b": 3, "c": {"x": 1, "x": [2]}})",
       R"({"b":3,"a":2,"c":{"x":[2]}})", R"({"b": 3, "a": 2, "c": {"x": [2]}})", R"({"a":2,"b":3,"c":{"x":[2]}})"},
      {"every escape", R"("\" \\ \/ \b \f \n \r \t \u0000 \u001F \u007f \u0080 \u00e9 \uFFFF")",
       R"("\" \\ / \b \f \n \r \t \u0000 \u001f \u007f \u0080 \u00e9 \uffff")",
       R"("\" \\ / \b \f \n \r \t \u0000 \u001f \u007f \u0080 \u00e9 \uffff")",
       R"("\" \\ / \b \f \n \r \t \u0000 \u001f \u007f \u0080 \u00e9 \uffff")"},
      {"raw non-ASCII and DEL", "\"é€😀\x7f\"", R"("\u00e9\u20ac\ud83d\ude00\u007f")",
       R"("\u00e9\u20ac\ud83d\ude00\u007f")", R"("\u00e9\u20ac\ud83d\ude00\u007f")"},
      {"surrogate pair escapes in either case", R"(["\ud83d\ude00", "\uD834\uDD1E"])",
       R"(["\ud83d\ude00","\ud834\udd1e"])", R"(["\ud83d\ude00", "\ud834\udd1e"])",
       R"(["\ud83d\ude00","\ud834\udd1e"])"},
      {"empty containers and empty key", R"({"a": [], "b": {}, "": "", "c": [[], [{}]]})",
       R"({"a":[],"b":{},"":"","c":[[],[{}]]})", R"({"a": [], "b": {}, "": "", "c": [[], [{}]]})",
       R"({"":"","a":[],"b":{},"c":[[],[{}]]})"},
      {"all four white space bytes", " \t\r\n[ {\"k\" : [ true , false , null ] } ]\n", R"([{"k":[true,false,null]}])",
       R"([{"k": [true, false, null]}])", R"([{"k":[true,false,null]}])"},
      // U+FFFF sorts before U+1F600 by code point, though not by UTF-16 unit.
      {"sorting by code point at every depth", R"({"z": [1, {"é": 2, "e": 3, "😀": 4, "\uffff": 5}], "a": -12.5e-3, "A": 0})",
       R"({"z":[1,{"\u00e9":2,"e":3,"\ud83d\ude00":4,"\uffff":5}],"a":-0.0125,"A":0})",
       R"({"z": [1, {"\u00e9": 2, "e": 3, "\ud83d\ude00": 4, "\uffff": 5}], "a": -0.0125, "A": 0})",
       R"({"A":0,"a":-0.0125,"z":[1,{"e":3,"\u00e9":2,"\uffff":5,"\ud83d\ude00":4}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed once and kept const, so the three dumps all start from the same tree and the sorted
    // one cannot disturb member order for the others.
    const Value v = parse(c.input);
    EXPECT_EQ(dump(v, Separators::compact), c.compact);
    EXPECT_EQ(dump(v, Separators::spaced), c.spaced);
    EXPECT_EQ(dump(v, Separators::compact, true), c.sorted);
  }
}

TEST(JsonParse, KeepsNumberKindsAndExactDigits) {
  const Value v = parse(R"([7, -0, 1.0, 1e0, 340282366920938463463374607431768211456, -5])");
  // A reference into v, so v has to stay alive for as long as a is used.
  const Array& a = v.as_array();
  ASSERT_EQ(a.size(), 6u);
  EXPECT_TRUE(a[0].is_integer());
  // An integer has no negative zero, so the sign is dropped on parsing. The double -0.0 does keep
  // its sign, as the round-trip table shows.
  EXPECT_EQ(a[1].as_integer().digits, "0");
  EXPECT_TRUE(a[2].is_double());
  EXPECT_TRUE(a[3].is_double());
  // This is 2 to the power 128, too large for any built-in 64-bit type, so the check is on the
  // stored decimal digits.
  EXPECT_EQ(a[4].as_integer().digits, "340282366920938463463374607431768211456");
  EXPECT_EQ(a[5].as_int64(), -5);
  // The magnitude underflows to zero but the sign must survive. An ordinary comparison could not
  // show that, because 0.0 == -0.0 is true; signbit can.
  EXPECT_TRUE(std::signbit(parse("-1e-999").as_double()));
  EXPECT_TRUE(std::isnan(parse("NaN").as_double()));
}

TEST(JsonParse, DuplicateKeysInLargeObjects) {
  // Large objects find repeats through a hash index rather than a scan; the
  // outcome must be the same: first position, last value.
  std::string text = "{";
  for (int i = 0; i < 200; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Repeats every third key from k199 down to k1 with the negated number, so the second
  // occurrences come in a different order from the first ones.
  for (int i = 199; i >= 0; i -= 3) text += "\"k" + std::to_string(i) + "\":" + std::to_string(-i) + ",";
  // Both loops leave a comma behind, and this last member uses it up. It also checks that a new
  // key still lands at the end after many repeats.
  text += "\"new\":true}";
  const Value v = parse(text);
  const Object& members = v.as_object();
  // The 200 distinct numbered keys plus "new"; the repeats must add no members.
  ASSERT_EQ(members.size(), 201u);
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(members[i].key, "k" + std::to_string(i));
    // Mirrors the step of the second loop: for 196, (199 - 196) % 3 is 0, so the later value -196
    // wins; for 198 the remainder is 1 and the first value 198 stays.
    const int expected = (199 - i) % 3 == 0 ? -i : i;
    EXPECT_EQ(members[i].value, Value(expected));
  }
  EXPECT_EQ(members[200].key, "new");
}

TEST(JsonParse, AcceptsNestingUpToTheLimit) {
  // Written without white space, so the text is also its own expected compact output. The same
  // holds for the objects below.
  const std::string arrays = std::string(max_depth, '[') + std::string(max_depth, ']');
  EXPECT_EQ(dump(parse(arrays), Separators::compact), arrays);
  std::string objects;
  for (std::size_t i = 0; i < max_depth; ++i) objects += "{\"a\":";
  // The innermost 1 is a scalar and opens no further level, so the nesting is exactly max_depth
  // objects.
  objects += "1" + std::string(max_depth, '}');
  EXPECT_EQ(dump(parse(objects), Separators::compact), objects);
}

TEST(JsonParse, RejectsMalformedInputWithItsOffset) {
  struct Case {
    const char* name;
    std::string input;
    // Zero-based byte position that the error message must report.
    std::size_t offset;
  };
  std::string too_deep_objects;
  // The <= opens one object more than the limit. Each opening is five bytes long, so the first
  // brace past the limit sits at 5 * max_depth, the offset expected in the last row.
  for (std::size_t i = 0; i <= max_depth; ++i) too_deep_objects += "{\"a\":";
  // The offsets follow a pattern. A bad escape is reported at its backslash, and a surrogate pair
  // at the backslash of its first half; bad UTF-8 at the lead byte; an unterminated string at its
  // opening quote; a misspelt literal at its first letter. Where something is still required, the
  // offset is that of the byte found instead, or the input length if the text ends there. Rows
  // holding a NUL use the s suffix, since a plain literal would be cut at the NUL when converted.
  const Case cases[] = {
      {"empty input", "", 0},
      {"only white space", " \n\t\r", 4},
      {"other white space", "\f1", 0},
      {"no-break space", "\xC2\xA0" "1", 0},
      {"byte-order mark", "\xEF\xBB\xBF{}", 0},
      {"overlong two bytes", "\"\xC0\xAF\"", 1},
      {"overlong three bytes", "[\"\xE0\x80\xAF\"]", 2},
      {"overlong four bytes", "\"\xF0\x8F\xBF\xBF\"", 1},
      {"encoded surrogate", "\"a\xED\xA0\x80\"", 2},
      {"above U+10FFFF", "\"\xF4\x90\x80\x80\"", 1},
      {"F5 lead byte", "\"\xF5\x80\x80\x80\"", 1},
      {"truncated sequence", "\"\xE2\x82\"", 1},
      {"truncated at end", "\"\xE2\x82", 1},
      {"stray continuation byte", "\x80", 0},
      {"invalid byte outside a string", "[1,\xFF]", 3},
      {"lone high surrogate", R"("\ud800")", 1},
      {"high surrogate then a non-surrogate", R"("ab\uD800\u0041")", 3},
      {"high surrogate then high surrogate", R"("\ud800\ud800")", 1},
      {"high surrogate then a character past the low ones", R"("\uDBFF\uE000")", 1},
      {"lone low surrogate", R"(["\udc00"])", 2},
      {"high surrogate at end", R"("\ud83d)", 1},
      {"trailing garbage", "{} x", 3},
      {"second document", "[1] [2]", 4},
      {"leading zero", "01", 1},
      {"leading zero in array", "[-01]", 3},
      {"plus sign", "+1", 0},
      {"no integer part", ".5", 0},
      {"no fraction digits", "1.", 2},
      {"no fraction before exponent", "1.e5", 2},
      {"no exponent digits", "1e+", 3},
      {"bare minus", "-", 1},
      {"minus before NaN", "-NaN", 1},
      {"lower-case nan", "nan", 0},
      {"title-case true", "True", 0},
      {"cut literal", "nul", 0},
      {"raw tab in a string", "\"a\tb\"", 2},
      {"raw newline in a key", "{\"a\nb\":1}", 3},
      {"raw NUL in a string", "\"\0\""s, 1},
      {"NUL after the document", "[1]\0"s, 3},
      {"single-quoted string", "'a'", 0},
      {"single-quoted key", "{'a': 1}", 1},
      {"trailing comma in array", "[1,]", 3},
      {"trailing comma in object", R"({"a":1,})", 7},
      {"missing comma", "[1 2]", 3},
      {"missing colon", R"({"a" 1})", 5},
      {"non-string key", "{1:2}", 1},
      {"unknown escape", R"("\x41")", 1},
      {"short \\u escape", R"("\u12G4")", 1},
      {"unterminated string", "\"abc", 0},
      {"unclosed array", "[1, 2", 5},
      {"unclosed object", R"({"a":1)", 6},
      {"arrays too deep", std::string(max_depth + 1, '['), max_depth},
      {"objects too deep", too_deep_objects, 5 * max_depth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      parse(c.input);
      // Reached only when parse returns normally. An exception of another type passes the handler
      // below and fails the test as well.
      ADD_FAILURE() << "accepted " << printable(c.input);
    } catch (const MalformedInput& e) {
      // The words before the number and the colon after it make the match exact: offset 1 cannot
      // be satisfied by "at byte 12:" or "at byte 21:".
      EXPECT_NE(std::string(e.what()).find("at byte " + std::to_string(c.offset) + ":"), std::string::npos)
          << e.what();
    }
  }
}

TEST(JsonWrite, DoubleReprMatchesPython) {
  struct Case {
    double value;
    const char* repr;
  };
  // The rows straddle both points where the notation changes: 0.0001 stays positional but 0.00001
  // becomes 1e-05, and 9999999999999998.0 stays positional but 1e16 becomes 1e+16. Exponents have
  // a sign when positive and at least two digits. A NaN prints without a sign, whatever its sign
  // bit.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5e-7, "1.5e-07"},
      {123e-300, "1.23e-298"},
      {1e16, "1e+16"},
      {1234567890123456.0, "1234567890123456.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {2.5e20, "2.5e+20"},
      {-1e100, "-1e+100"},
      {1.0 / 3.0, "0.3333333333333333"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repr);
    // Comparing text rather than numbers also separates -0.0 from 0.0 and lets NaN be checked,
    // neither of which == on doubles can do.
    EXPECT_EQ(double_repr(c.value), c.repr);
  }
}

TEST(JsonWrite, RejectsValuesNoDocumentCouldHold) {
  struct Case {
    const char* name;
    Value value;
  };
  // These trees are built by hand because parse cannot produce them: it refuses bad UTF-8 and
  // leading zeros, and turns -0 into 0. Integer stores its digits as text, so the writers have to
  // validate them on output.
  const Case cases[] = {
      {"truncated UTF-8 string", Value("ok\xE2\x82")},
      {"encoded surrogate in a key", Value(Object{{"\xED\xA0\x80", Value(1)}})},
      {"leading zero digits", Value(Integer{"01"})},
      {"negative zero digits", Value(Integer{"-0"})},
      {"empty digits", Value(Integer{""})},
      {"letters in digits", Value(Array{Value(Integer{"12a"})})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both writers must refuse the value, including when the bad part is a key or sits inside an
    // array.
    EXPECT_THROW(dump(c.value, Separators::compact), MalformedInput);
    EXPECT_THROW(dump_canonical(c.value), MalformedInput);
  }
}

TEST(JsonCanonical, WritesTufCanonicalBytes) {
  struct Case {
    const char* name;
    std::string input;
    std::string canonical;
  };
  // In this form strings are written as raw UTF-8 and just the quote and the backslash are
  // escaped, so an escaped newline in the input comes out as a real newline byte. The output is
  // therefore not always text that parse would accept. Keys sort by code point, which puts U+FFFF
  // before U+1F600.
  const Case cases[] = {
      {"sorted keys, only quote and backslash escaped", R"({"b":1,"a":"é\"\\"})", R"({"a":"é\"\\","b":1})"},
      {"controls and non-ASCII stay raw", R"(["\n\t\u0001\u007f", "\u00e9\ud83d\ude00/"])",
       "[\"\n\t\x01\x7f\",\"é😀/\"]"},
      {"key order by code point", R"({"😀":1,"\uffff":2,"é":3,"z":4,"Z":5})",
       "{\"Z\":5,\"z\":4,\"é\":3,\"\xEF\xBF\xBF\":2,\"😀\":1}"},
      {"literals and integers", R"({"y": null, "x": [true, false, -0, -123456789012345678901234567890]})",
       R"({"x":[true,false,0,-123456789012345678901234567890],"y":null})"},
      {"empty containers", R"({"b": {}, "a": []})", R"({"a":[],"b":{}})"},
      {"empty string", R"("")", R"("")"},
      {"nested object", R"({"A": [99], "B": {"y": 2, "x": 3}})", R"({"A":[99],"B":{"x":3,"y":2}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dump_canonical(parse(c.input)), c.canonical);
  }
  // Doubles are refused at any depth, even when integral like 8.0, whereas the integer -0 is
  // accepted above as 0. Texts added here must be ones parse accepts, because parse throws the
  // same exception type and would satisfy the check by itself.
  for (const char* with_double : {"8.0", R"({"x": 8.0})", "[[1, NaN]]", "-0.0"}) {
    SCOPED_TRACE(with_double);
    EXPECT_THROW(dump_canonical(parse(with_double)), MalformedInput);
  }
}

TEST(JsonValue, Equality) {
  std::string forward = "{";
  std::string backward = "{";
  // Builds the same 40 members in opposite orders: forward runs from k0 to k39, backward from k39
  // to k0. The comma goes in front of each member but the first, which avoids a trailing one.
  for (int i = 0; i < 40; ++i) {
    forward += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    backward += (i ? ",\"k" : "\"k") + std::to_string(39 - i) + "\":" + std::to_string(39 - i);
  }
  forward += "}";
  backward += "}";
  std::string backward_changed = backward;
  // The closing quote in the pattern ties the match to k0 itself. The pattern is six bytes long,
  // and the edit changes one value in the last member, so a comparison that stops early would miss
  // it.
  backward_changed.replace(backward_changed.find("\"k0\":0"), 6, "\"k0\":1");

  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Member order is ignored but array order counts. Integers and doubles are different kinds, so 1
  // and 1.0 differ; between doubles the usual floating-point rules hold, so 0.0 equals -0.0 and
  // NaN differs from itself. The c_str() pointers borrow from the strings above, which must not
  // change while the rows are in use.
  const Case cases[] = {
      {R"({"a": 1, "b": [2, {"c": 3, "d": 4}]})", R"({"b": [2, {"d": 4, "c": 3}], "a": 1})", true},
      {R"({"a": 1, "b": 2})", R"({"a": 1, "c": 2})", false},
      {R"({"a": 1, "b": 2})", R"({"b": 1, "a": 2})", false},
      {R"({"a": 1})", R"({"a": 1, "b": 2})", false},
      {"[1, 2]", "[2, 1]", false},
      {"[1]", "[1, 1]", false},
      {"1", "1.0", false},
      {"1", "true", false},
      {"0", "false", false},
      {"null", "false", false},
      {"0.0", "-0.0", true},
      {"1e2", "100.0", true},
      {"NaN", "NaN", false},
      {"123456789012345678901234567890", "123456789012345678901234567891", false},
      {R"("é")", R"("\u00e9")", true},
      {"{}", "[]", false},
      {forward.c_str(), backward.c_str(), true},
      {forward.c_str(), backward_changed.c_str(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const Value a = parse(c.a);
    const Value b = parse(c.b);
    EXPECT_EQ(a == b, c.equal);
    // Checked from both sides, because a comparison that only looks up the left side's members
    // could accept a right side that holds more.
    EXPECT_EQ(b == a, c.equal);
  }
}

TEST(JsonValue, AccessorsNameTheExpectedKind) {
  const Value v = parse(R"({"n": 5, "s": "x", "a": [], "f": 1.5, "b": true, "z": null, "o": {}})");
  struct Case {
    const char* name;
    // A plain function pointer is enough since the lambdas capture nothing. The cast to void in
    // each one drops the result, as only the exception matters.
    void (*access)(const Value&);
    const char* member;
    const char* expected;
  };
  const Case cases[] = {
      {"string of integer", [](const Value& x) { (void)x.as_string(); }, "n", "expected a string"},
      {"integer of double", [](const Value& x) { (void)x.as_integer(); }, "f", "expected an integer"},
      {"int64 of string", [](const Value& x) { (void)x.as_int64(); }, "s", "expected an integer"},
      {"double of integer", [](const Value& x) { (void)x.as_double(); }, "n", "expected a floating-point number"},
      {"bool of null", [](const Value& x) { (void)x.as_bool(); }, "z", "expected a boolean"},
      {"array of object", [](const Value& x) { (void)x.as_array(); }, "o", "expected an array"},
      {"object of array", [](const Value& x) { (void)x.as_object(); }, "a", "expected an object"},
      {"member of bool", [](const Value& x) { (void)x.at("k"); }, "b", "expected an object"},
      {"missing member", [](const Value& x) { (void)x.at("k"); }, "o", "missing member \"k\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // The lookup of the row's member is inside the try block too, so a row has to name a member
      // that v really has; otherwise the "missing member" message would be caught in place of the
      // expected one.
      c.access(v.at(c.member));
      ADD_FAILURE() << "no exception";
    } catch (const MalformedInput& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(v.find("missing"), nullptr);
  // Member n is an integer. Unlike at, find does not throw on a value that is not an object but
  // returns null, just as for a missing key.
  EXPECT_EQ(v.at("n").find("n"), nullptr);
  // ASSERT rather than EXPECT, because the next line dereferences the pointer.
  ASSERT_NE(v.find("s"), nullptr);
  EXPECT_EQ(v.find("s")->as_string(), "x");
}

TEST(JsonValue, Int64Range) {
  struct Case {
    const char* text;
    // An integer outside the 64-bit range gives nullopt, not an exception; the exception is for
    // values that are not integers.
    std::optional<std::int64_t> expected;
  };
  // Both limits are paired with their neighbour just outside. 18446744073709551616 is 2 to the
  // power 64, which would wrap around to 0 in 64-bit arithmetic and look like a valid result.
  const Case cases[] = {
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"-0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse(c.text).as_int64(), c.expected);
  }
}

TEST(JsonValue, SetReplacesInPlaceOrAppends) {
  Value v = parse(R"({"a": 1, "b": 2})");
  v.set("a", Value("x"));
  v.set("c", Value(Array{Value(nullptr)}));
  EXPECT_EQ(dump(v, Separators::compact), R"({"a":"x","b":2,"c":[null]})");
  // find on a non-const value gives access to the stored member itself, so the push shows up in
  // the next dump. The number is the largest unsigned 64-bit value, above what int64 holds, and
  // must not come out negative.
  v.find("c")->as_array().push_back(Value(std::uint64_t{18446744073709551615u}));
  EXPECT_EQ(dump(v, Separators::compact), R"({"a":"x","b":2,"c":[null,18446744073709551615]})");
  Value array = parse("[]");
  EXPECT_THROW(array.set("a", Value(1)), MalformedInput);
}

// --- Differential test against Python's json module -------------------------

// A small deterministic generator: the standard distributions differ between
// library implementations, so draws are taken from the raw engine.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    // splitmix64
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    // The mixing works on the copy z, while state_ moves only by the fixed constant. As that
    // constant is odd, the state passes through all 64-bit values before repeating. The unsigned
    // multiplications are meant to wrap.
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1. n must not be zero, since the remainder would be undefined.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  // True about once in one_in calls. It uses up a draw either way, so adding or removing a call
  // shifts everything generated afterwards.
  bool chance(std::size_t one_in) { return below(one_in) == 0; }

 private:
  std::uint64_t state_;
};


// Produces JSON text by appending to a string passed from method to method. All methods draw from
// the one random_, so the output depends on the seed and on the order of the calls made so far.
class DocumentGenerator {
 public:
  explicit DocumentGenerator(std::uint64_t seed) : random_(seed) {}

  std::string document() {
    std::string out;
    space(out);
    value(out, 0);
    space(out);
    return out;
  }

  // Returns one array of many doubles spread over every magnitude.
  std::string doubles(std::size_t count) {
    std::string out = "[";
    for (std::size_t i = 0; i < count; ++i) {
      if (i) out += ',';
      real(out);
    }
    return out + "]";
  }

  // Returns an object large enough to need the hash index, with repeats.
  std::string large_object(std::size_t count) {
    std::string out = "{";
    for (std::size_t i = 0; i < count; ++i) {
      if (i) out += ',';
      // Names come from half as many numbers as there are members: for 300 members, k0 to k149, so
      // repeats are frequent. count must be at least 2 to keep the range from being empty. string
      // may append an escaped control character, which makes that name a distinct key.
      string(out, "k" + std::to_string(random_.below(count / 2)));
      out += ':';
      integer(out);
    }
    return out + "}";
  }

  // Corrupts `text` with one or two byte-level edits.
  std::string mutate(std::string text) {
    static constexpr char kBytes[] = ",:[]{}\"\\0-.eE+ \x01\x7f\xC3\xA9\xED\xFFu";
    const std::size_t edits = 1 + random_.below(2);
    // An erase can empty the text between two edits; the second condition stops the loop before
    // below(0) is called.
    for (std::size_t i = 0; i < edits && !text.empty(); ++i) {
      const std::size_t at = random_.below(text.size());
      // The - 1 leaves out the literal's terminating NUL. The byte is drawn even when the edit
      // turns out to be an erase.
      const char byte = kBytes[random_.below(sizeof kBytes - 1)];
      switch (random_.below(3)) {
        case 0: text.erase(at, 1); break;
        case 1: text.insert(at, 1, byte); break;
        // The new byte may equal the old one, and other edits can be harmless too, so a mutated
        // document is not necessarily invalid. The comparison with Python settles which it is.
        default: text[at] = byte; break;
      }
    }
    return text;
  }

 private:
  void space(std::string& out) {
    // The four bytes JSON allows as white space. The loop continues with a chance of one in four,
    // so most calls add nothing but runs of any length can occur.
    static constexpr char kSpace[] = " \t\n\r";
    while (random_.chance(4)) out += kSpace[random_.below(4)];
  }

  void value(std::string& out, std::size_t depth) {
    // Mostly containers at the top, and no containers past depth 5.
    const std::size_t pick = depth == 0 && !random_.chance(5) ? 7 + random_.below(3) : random_.below(depth < 5 ? 10 : 7);
    switch (pick) {
      case 0: out += random_.chance(2) ? "true" : "false"; return;
      case 1: out += "null"; return;
      case 2: integer(out); return;
      case 3: real(out); return;
      case 4:
      case 5: string(out, key_text()); return;
      case 6: {
        static constexpr const char* kSpecial[] = {"NaN", "Infinity", "-Infinity", "-0", "0", "-0.0"};
        out += kSpecial[random_.below(6)];
        return;
      }
      case 7:
      case 8: {
        out += '[';
        const std::size_t n = random_.below(6);
        for (std::size_t i = 0; i < n; ++i) {
          if (i) separator(out, ',');
          space(out);
          value(out, depth + 1);
          space(out);
        }
        out += ']';
        return;
      }
      default: {
        out += '{';
        // Usually up to 5 members, but one object in eight can have up to 39. With half the keys
        // coming from a pool of eight, larger objects often contain repeats.
        const std::size_t n = random_.below(random_.chance(8) ? 40 : 6);
        for (std::size_t i = 0; i < n; ++i) {
          if (i) separator(out, ',');
          space(out);
          string(out, key_text());
          space(out);
          separator(out, ':');
          value(out, depth + 1);
          space(out);
        }
        out += '}';
        return;
      }
    }
  }

  void separator(std::string& out, char c) {
    space(out);
    out += c;
    space(out);
  }

  void integer(std::string& out) {
    if (random_.chance(2)) out += '-';
    // One number in three may have up to 60 digits, far beyond 64 bits; the others have at most
    // four.
    const std::size_t digits = random_.chance(3) ? 1 + random_.below(60) : 1 + random_.below(4);
    // The first digit is 1 to 9, so there is never a leading zero. Plain 0 and -0 come from the
    // special tokens in value instead.
    out += static_cast<char>('1' + random_.below(9));
    for (std::size_t i = 1; i < digits; ++i) out += static_cast<char>('0' + random_.below(10));
  }

  void real(std::string& out) {
    // Large enough for every form below: the fixed form is limited to values under 1e20 with at
    // most 25 decimals, about 47 characters. That is why the error code in r is not examined.
    char buffer[512];
    if (random_.chance(10)) {
      // Past the double range either way: overflow and underflow.
      out += random_.chance(2) ? "-" : "";
      out += "1." + std::to_string(random_.below(1000)) + (random_.chance(2) ? "e" : "E");
      // Exponents from 310 up exceed the largest double, about 1.8e308, and those from -330 down
      // lie below the smallest, about 5e-324, so the number must read as infinity or zero with its
      // sign kept.
      out += random_.chance(2) ? "-" + std::to_string(330 + random_.below(2000)) : std::to_string(310 + random_.below(2000));
      return;
    }
    double d;
    if (random_.chance(2)) {
      const std::uint64_t bits = random_.next();
      // Random bits spread the values evenly over all exponents, including subnormal ones. Bit
      // patterns for infinity and NaN have no JSON number form, so 1.0 takes their place.
      std::memcpy(&d, &bits, sizeof d);
      if (!std::isfinite(d)) d = 1.0;
    } else {
      // An integer between -1000000 and 1000000, scaled by a power of ten from -25 to 24, gives
      // ordinary-looking decimals that random bits would hardly ever hit.
      d = static_cast<double>(random_.below(2000001)) - 1000000.0;
      d *= std::pow(10.0, static_cast<double>(random_.below(50)) - 25.0);
    }
    std::to_chars_result r;
    switch (random_.below(3)) {
      case 0: r = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific); break;
      case 1:
        // Between 0 and 24 decimals, so the text may have fewer or more digits than the double
        // needs, which exercises the parser's rounding. Few digits can also round the largest
        // doubles up to 2e+308, which reads back as infinity.
        r = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific,
                          static_cast<int>(random_.below(25)));
        break;
      default:
        // Very large or small values would need long runs of digits in fixed form, so they go to
        // the general form with 17 significant digits. Zero fails the lower bound and goes there
        // too.
        if (std::fabs(d) < 1e20 && std::fabs(d) > 1e-20) {
          r = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::fixed,
                            static_cast<int>(1 + random_.below(25)));
        } else {
          r = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::general, 17);
        }
        break;
    }
    std::string text(buffer, r.ptr);
    // JSON has no "+" in front of the number, but does allow "E".
    if (random_.chance(3)) {
      for (char& c : text) c = c == 'e' ? 'E' : c;
    }
    // A zero from the general form is printed as a bare 0, which would read as an integer; the
    // suffix keeps it a double.
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    out += text;
  }

  std::string key_text() {
    static constexpr const char* kPool[] = {"a", "b", "é", "\xF0\x9F\x98\x80", "\xEF\xBF\xBF", "A", "", "k"};
    // Half the strings come from this small pool so that keys repeat within an object. It includes
    // U+FFFF and U+1F600, whose order differs between code points and UTF-16 units.
    if (random_.chance(2)) return kPool[random_.below(8)];
    std::string text;
    const std::size_t n = random_.below(8);
    for (std::size_t i = 0; i < n; ++i) {
      switch (random_.below(4)) {
        case 0: text += static_cast<char>(0x20 + random_.below(0x60)); break;  // includes DEL
        // Covers U+0080 to U+D7FF, and the next case U+E000 to U+FFFF. The gap between them is the
        // surrogate range, which UTF-8 cannot encode.
        case 1: beta::unicode::append_utf8(text, static_cast<char32_t>(0x80 + random_.below(0xD800 - 0x80))); break;
        case 2: beta::unicode::append_utf8(text, static_cast<char32_t>(0xE000 + random_.below(0x2000))); break;
        default: beta::unicode::append_utf8(text, static_cast<char32_t>(0x10000 + random_.below(0x100000))); break;
      }
    }
    return text;
  }

  // Writes `text` as a JSON string, escaping some characters each possible way.
  void string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
      const auto lead = static_cast<unsigned char>(text[i]);
      // The lead byte alone gives the sequence length, so text has to be valid UTF-8: continuation
      // bytes are read below without a bounds check.
      const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      // The shifted mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for
      // three, 0x07 for four. For é, bytes C3 A9, that leaves 3, and the loop makes (3 << 6) |
      // 0x29 = 0xE9.
      char32_t cp = len == 1 ? lead : lead & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      // These two would end the string or start an escape if written raw. All other characters may
      // appear either way, and about a quarter are escaped.
      const bool must = cp == '"' || cp == '\\';
      if (must || random_.chance(4)) {
        escape(out, cp);
      } else {
        out.append(text.substr(i, len));
      }
      i += len;
    }
    // Controls only ever appear escaped.
    if (random_.chance(6)) escape(out, static_cast<char32_t>(random_.below(0x20)));
    out += '"';
  }

  void escape(std::string& out, char32_t cp) {
    switch (cp) {
      case '"': out += "\\\""; return;
      case '\\': out += "\\\\"; return;
      case '/': out += random_.chance(2) ? "\\/" : "/"; return;
      case '\n': out += "\\n"; return;
      case '\t': out += "\\t"; return;
      default: break;
    }
    // Drawn once per call, so both halves of a surrogate pair use the same letter case.
    const char* hex = random_.chance(2) ? "0123456789abcdef" : "0123456789ABCDEF";
    const auto unit = [&](unsigned u) {
      out += "\\u";
      // Takes four bits at a time from the top and always writes four digits, so 0xE9 becomes
      // 00e9.
      for (int shift = 12; shift >= 0; shift -= 4) out += hex[(u >> shift) & 0xF];
    };
    if (cp >= 0x10000) {
      // Code points past U+FFFF need two units. For U+1F600 the offset is 0xF600: its upper bits
      // 0x3D give D83D and its lower ten bits 0x200 give DE00.
      unit(static_cast<unsigned>(0xD800 + ((cp - 0x10000) >> 10)));
      unit(static_cast<unsigned>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      unit(static_cast<unsigned>(cp));
    }
  }

  Random random_;
};

// Prints, per input line of hex-encoded bytes, "ERR" or "OK", the compact
// sorted form and the default (spaced) form, tab-separated. A string that
// holds a lone surrogate counts as an error because this program's strings
// are UTF-8, even when a later duplicate key drops it from the result.
constexpr const char* kPythonScript = R"(
import json, sys

def utf8_only(pairs):
    for key, value in pairs:
        json.dumps([key, value], ensure_ascii=False).encode('utf-8')
    return dict(pairs)

results = []
with open(sys.argv[1]) as f:
    # Every document ends with a newline; an empty line is an empty document.
    for line in f.read().split('\n')[:-1]:
        try:
            v = json.loads(bytes.fromhex(line).decode('utf-8'), object_pairs_hook=utf8_only)
            json.dumps(v, ensure_ascii=False).encode('utf-8')
            results.append('OK\t' + json.dumps(v, separators=(',', ':'), sort_keys=True) + '\t' + json.dumps(v))
        except (ValueError, RecursionError):
            results.append('ERR')
with open(sys.argv[2], 'w') as f:
    f.write('\n'.join(results) + '\n')
)";

// Hex keeps each document on one line of plain ASCII, even if it contains newlines or bytes that
// are not valid UTF-8. An empty document becomes an empty line, which the script still counts.
std::string to_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    out += kHex[static_cast<unsigned char>(c) >> 4];
    out += kHex[static_cast<unsigned char>(c) & 0xF];
  }
  return out;
}

TEST(JsonDifferential, AgreesWithPython) {
  const std::filesystem::path python = "/usr/bin/python3";
  if (!std::filesystem::exists(python)) GTEST_SKIP() << "/usr/bin/python3 is missing; cannot compare with Python's json";

  // The fixed seed makes a failing document number refer to the same document on the next run.
  DocumentGenerator generator(20240521);
  std::vector<std::string> documents;
  for (int i = 0; i < 400; ++i) {
    std::string doc = generator.document();
    // Corrupts documents 3, 7, 11 and so on, 100 of the 400. The others stay as generated.
    if (i % 4 == 3) doc = generator.mutate(doc);
    documents.push_back(std::move(doc));
  }
  // Generated after the loop, so changing their sizes leaves the first 400 documents as they were.
  documents.push_back(generator.doubles(3000));
  documents.push_back(generator.large_object(300));

  // The process id keeps test processes running at the same time from sharing a directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("beta_json_differential_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // Both streams live in this block so that they are flushed and closed before Python opens the
    // files.
    std::ofstream script(dir / "compare.py");
    script << kPythonScript;
    std::ofstream input(dir / "documents.hex");
    for (const std::string& doc : documents) input << to_hex(doc) << '\n';
  }
  // The single quotes keep a temporary path with spaces together as one shell argument.
  const std::string command = python.string() + " '" + (dir / "compare.py").string() + "' '" +
                              (dir / "documents.hex").string() + "' '" + (dir / "results.txt").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::vector<std::string> expected;
  {
    std::ifstream results(dir / "results.txt");
    // One line per document, in input order. The writer escapes tabs and newlines inside strings,
    // so splitting by line cannot cut a result in two.
    for (std::string line; std::getline(results, line);) expected.push_back(line);
  }
  std::filesystem::remove_all(dir);
  // Has to stop the test on a mismatch, because the loop below indexes expected by document
  // number.
  ASSERT_EQ(expected.size(), documents.size());

  std::size_t accepted = 0;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    // Cut to 2000 characters, as the array of 3000 doubles would otherwise flood the failure
    // output.
    SCOPED_TRACE("document " + std::to_string(i) + ": " + printable(documents[i]).substr(0, 2000));
    std::string ours;
    std::string error;
    try {
      const Value v = parse(documents[i]);
      // Must match the layout the script writes: OK, the compact sorted form, then the spaced form
      // in document order, separated by tabs.
      ours = "OK\t" + dump(v, Separators::compact, true) + "\t" + dump(v, Separators::spaced);
      ++accepted;
    } catch (const MalformedInput& e) {
      // Only the fact of rejection is compared, since Python's messages are worded differently.
      // Our own message is kept in error to explain a mismatch.
      ours = "ERR";
      error = e.what();
    }
    EXPECT_EQ(ours, expected[i]) << error;
  }
  // The corrupted quarter must not crowd out the documents that test output.
  EXPECT_GT(accepted, documents.size() / 2);
}

}  // namespace
}  // namespace beta::json
