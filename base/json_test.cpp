// Tests of base/json.h: what the strict reader accepts and refuses, the member readers and the
// writer's form.
#include "base/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace base::json {
namespace {

// Checks exact results, error texts and byte offsets, so a reworded message or a moved offset
// fails here as surely as a wrong value. The parsing tests run text through parse and compare
// either what write gives back or the error's text(). The writer tests start from values built in
// code, because parse would refuse the invalid UTF-8 some of them need. The member reader tests
// share one parsed object held by a fixture. Larger sets of cases are tables walked by a loop that
// adds the input, size or message to a failure.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Each level opens with the five bytes {"a": so the brace of level n, counted from 0, sits at byte
// 5n. With 129 levels, the first brace past the default limit of 128 is at 5 * 128 = 640, the
// offset the refusal test expects.
std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

struct Accepted {
  std::string text;
  std::string written;  // the compact form the writer gives back
};

TEST(JsonParse, AcceptsValidTextAndWritesItBackCompactly) {
  // The written form differs from the input where the writer normalises: 1E2 is read as floating
  // point and comes back as 100.0, and -0 comes back as 0. The name that starts with byte 0xC3
  // sorts after z (0x7A) because bytes compare as unsigned. Names need only be unique within one
  // object, so "b" may appear both inside and outside. Depth 128 is the last one the default
  // options accept.
  const Accepted cases[] = {
      {"null", "null"},
      {" \t\r\n true \n", "true"},
      {"0", "0"},
      {"-0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1.5", "1.5"},
      {"1E2", "100.0"},
      {"\"a\\u00e9\\ud83d\\ude00\\n\"", "\"a\xC3\xA9\xF0\x9F\x98\x80\\n\""},
      {"\"\xE2\x82\xAC\"", "\"\xE2\x82\xAC\""},
      {"{ \"b\" : 1 , \"a\" : [ 1 , { } , [ ] ] }", "{\"a\":[1,{},[]],\"b\":1}"},
      {"{\"\xC3\xA9\":1,\"z\":2,\"A\":3}", "{\"A\":3,\"z\":2,\"\xC3\xA9\":1}"},
      {"{\"a\":{\"b\":1},\"b\":{\"b\":2}}", "{\"a\":{\"b\":1},\"b\":{\"b\":2}}"},
      {nested_arrays(128), nested_arrays(128)},
      {nested_objects(128), nested_objects(128)},
  };
  for (const auto& c : cases) {
    const auto value = parse(c.text);
    // The streamed part runs only when the assertion fails, so error() is not called on a result
    // that holds a value.
    ASSERT_TRUE(value.has_value()) << c.text << ": " << value.error().text();
    EXPECT_EQ(write(*value), c.written) << c.text;
  }
}

TEST(JsonParse, KeepsIntegersThatFitAsIntegers) {
  // This is 2^64 - 1, the largest unsigned 64-bit value. One more, or one below the signed
  // minimum, no longer fits an integer and becomes floating point instead of an error.
  EXPECT_TRUE(parse("18446744073709551615")->is_number_unsigned());
  EXPECT_TRUE(parse("-9223372036854775808")->is_number_integer());
  EXPECT_TRUE(parse("18446744073709551616")->is_number_float());
  EXPECT_TRUE(parse("-9223372036854775809")->is_number_float());
  // A whole number written with a fraction stays floating point, which is why the integer readers
  // refuse it.
  EXPECT_TRUE(parse("1.0")->is_number_float());
}

// Message and offset are compared as the one string text() builds, so each case pins both.
struct Refused {
  std::string text;
  std::string message;  // the expected text() of the error
};

TEST(JsonParse, RefusesBadInputWithAClearMessageAndOffset) {
  // Offsets point to where the fault is noticed, not where the token starts. In {"a":1,"a":2} the
  // second name opens at byte 7 and is known to be a repeat at its closing quote, byte 9. For 0xED
  // 0xA0 0x80 it is the second byte, at 2, that rules the sequence out, and a truncated sequence
  // is reported at the quote that cuts it short. The cases with a NUL byte pass an explicit
  // length, since a std::string made from a bare literal would end at that byte.
  const Refused cases[] = {
      {"",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal at byte 0"},
      {"{\"a\":1,\"a\":2}", "duplicate key \"a\" at byte 9"},
      {"{\"x\":{\"k\":[],\"k\":{}}}", "duplicate key \"k\" at byte 15"},
      {nested_arrays(129), "nesting deeper than 128 levels at byte 128"},
      {nested_objects(129), "nesting deeper than 128 levels at byte 640"},
      {"\"a\xFF\"", "invalid UTF-8 in a string at byte 2"},
      {"\"\xC0\xAF\"", "invalid UTF-8 in a string at byte 1"},
      {"\"\xED\xA0\x80\"", "invalid UTF-8 in a string at byte 2"},
      {"{\"\xF5\x80\x80\x80\":1}", "invalid UTF-8 in an object key at byte 2"},
      {"\"\xE2\x82\"", "invalid UTF-8 in a string at byte 3"},
      {"\xEF\xBB\xBF{}", "byte order mark before the JSON value at byte 0"},
      {"{} {}", "trailing data after the JSON value at byte 3"},
      {"1 2", "trailing data after the JSON value at byte 2"},
      {"12x", "trailing data after the JSON value at byte 2"},
      {"\"s\"\"t\"", "trailing data after the JSON value at byte 3"},
      {"[1,]",
       "syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal "
       "at byte 3"},
      {"{\"a\" 1}",
       "syntax error while parsing object separator - unexpected number literal; "
       "expected ':' at byte 5"},
      {"[1", "syntax error while parsing array - unexpected end of input; expected ']' at byte 2"},
      {"nul", "syntax error while parsing value - invalid literal at byte 3"},
      {"01", "trailing data after the JSON value at byte 1"},
      {"\"\\ud800\"",
       "syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF "
       "must be followed by U+DC00..U+DFFF at byte 7"},
      {"\"a\x01\"",
       "syntax error while parsing value - invalid string: control character U+0001 "
       "(SOH) must be escaped to \\u0001 at byte 2"},
      {"[1e400]", "number out of range at byte 5"},
      {"// c\n1", "syntax error while parsing value - invalid literal at byte 0"},
      {"NaN", "syntax error while parsing value - invalid literal at byte 0"},
      // nlohmann's lexer would take a NUL byte for the end of the input.
      {std::string("[1,\0]", 5), "unescaped NUL byte at byte 3"},
      {std::string("1\0x", 3), "unescaped NUL byte at byte 1"},
      {std::string("\"\0\"", 3), "unescaped NUL byte at byte 1"},
  };
  for (const auto& c : cases) {
    const auto value = parse(c.text);
    // Ends the test on an accepted text, since error() may be called only when there is no value.
    ASSERT_FALSE(value.has_value()) << c.text;
    EXPECT_EQ(value.error().text(), c.message) << c.text;
  }
}

TEST(JsonParse, RefusesTooLargeInputBeforeParsing) {
  ParseOptions options;
  options.max_bytes = 8;
  // Exactly eight bytes with the trailing space, so the limit itself is still allowed and white
  // space counts towards it.
  EXPECT_TRUE(parse("[1,2,3] ", options).has_value());
  // Not even valid JSON: the size is checked first.
  const auto value = parse("[1,2,3,4,", options);
  ASSERT_FALSE(value.has_value());
  // The offset is the limit, which is the index of the first byte beyond it.
  EXPECT_EQ(value.error().text(), "input too large: 9 bytes, limit 8 at byte 8");
}

TEST(JsonParse, DepthLimitIsConfigurable) {
  ParseOptions options;
  options.max_depth = 2;
  // The array and the object make two levels; the number inside adds none. In the next text the
  // empty array is a third level and is refused although it holds nothing.
  EXPECT_TRUE(parse("[{\"a\":1}]", options).has_value());
  EXPECT_EQ(parse("[{\"a\":[]}]", options).error().message, "nesting deeper than 2 levels");
  // With no nesting allowed, a lone scalar still parses.
  options.max_depth = 0;
  EXPECT_TRUE(parse("1", options).has_value());
  EXPECT_FALSE(parse("[]", options).has_value());
}

TEST(JsonParse, ValueLimitCountsEveryValueBuilt) {
  ParseOptions options;
  options.max_values = 4;
  // The array, its two elements and the object member: four values.
  EXPECT_TRUE(parse(R"([{}, {"a":1}])", options).has_value());
  // The outer array is the first value and the inner ones are the second to fifth. The fifth opens
  // at byte 10, where the limit of four is passed, before the text is complete.
  const auto value = parse("[[],[],[],[]]", options);
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().text(), "more than 4 values at byte 10");
  // Four members and the object that holds them make five values.
  EXPECT_FALSE(parse(R"({"a":1,"b":2,"c":3,"d":4})", options).has_value());
  options.max_values = 1;
  EXPECT_TRUE(parse("\"x\"", options).has_value());
  EXPECT_FALSE(parse("[0]", options).has_value());
}

TEST(JsonParse, AMemberNameThatNeedsAnAllocationCountsAsAValue) {
  // Two values allowed: the object and one member's value, or the object and a long name.
  ParseOptions options;
  options.max_values = 2;
  // The boundary lies between 15 and 16 characters; libstdc++ keeps up to 15 in the string object
  // itself and allocates beyond that. With 16, the object, the name and the member's value make
  // three against a limit of two.
  const struct {
    std::string name;
    bool fits;
  } cases[] = {
      {std::string(15, 'n'), true},
      {std::string(16, 'n'), false},
      {std::string(4096, 'n'), false},
  };
  for (const auto& c : cases) {
    const std::string text = "{\"" + c.name + "\":1}";
    const auto value = parse(text, options);
    EXPECT_EQ(value.has_value(), c.fits) << c.name.size();
    // EXPECT_EQ lets the loop go on after a failure, so error() is read only if the parse really
    // was refused.
    if (!c.fits && !value) {
      EXPECT_EQ(value.error().message, "more than 2 values") << c.name.size();
    }
  }
  // With three, the object, its long name and the member's value fit.
  options.max_values = 3;
  EXPECT_TRUE(parse("{\"" + std::string(16, 'n') + "\":1}", options).has_value());
}

TEST(JsonParse, KeepLastTakesTheLastValueOfARepeatedMember) {
  ParseOptions options;
  options.duplicates = Duplicates::kKeepLast;
  // Both repeats change the kind of value: "a" goes from a number to an object and "b" from an
  // object to a string. The later value replaces the earlier one whole, with nothing merged or
  // left over.
  const auto value = parse(R"({"a":1,"b":{"c":[1,2]},"a":{"x":true},"b":"s"})", options);
  ASSERT_TRUE(value.has_value()) << value.error().text();
  EXPECT_EQ(write(*value), R"({"a":{"x":true},"b":"s"})");

  // Still strict about everything else.
  EXPECT_FALSE(parse(R"({"a":1,"a":2} x)", options).has_value());
  EXPECT_FALSE(parse("\"\xFF\"", options).has_value());
}

TEST(JsonWrite, InvalidUtf8IsReplacedByWriteAndRefusedByWriteChecked) {
  Value value = Value::object();
  value["k\xFF"] = "a\xC3";  // bad member name, truncated sequence in the value
  // Each bad byte becomes one U+FFFD, the three bytes EF BF BD, in the member name as well as in
  // the value.
  EXPECT_EQ(write(value), "{\"k\xEF\xBF\xBD\":\"a\xEF\xBF\xBD\"}");
  const auto checked = write_checked(value);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), "cannot write JSON: invalid UTF-8 in a string or member name");

  // nlohmann takes a braced list of pairs that each start with a string as an object, and other
  // lists, such as the one under "a", as an array. "b" is given first to show that the writer
  // sorts.
  Value good = {{"b", "\xE2\x82\xAC"}, {"a", {1, nullptr, 2.5}}};
  EXPECT_EQ(write_checked(good).value(), "{\"a\":[1,null,2.5],\"b\":\"\xE2\x82\xAC\"}");
}

TEST(JsonWrite, SortsMembersByUtf8Bytes) {
  // The first bytes are 0x42, 0x62, 0x7F, 0xEF and 0xF0, which gives the expected order. By UTF-16
  // units U+1F600 would start with 0xD83D and so come before 0xFFFD.
  Value value = Value::object();
  value["\xF0\x9F\x98\x80"] = 1;  // U+1F600 sorts after U+FFFD in UTF-8 (unlike UTF-16)
  value["\xEF\xBF\xBD"] = 2;
  value["b"] = 3;
  value["B"] = 4;
  value["\x7F"] = 5;
  EXPECT_EQ(write(value), "{\"B\":4,\"b\":3,\"\x7F\":5,\"\xEF\xBF\xBD\":2,\"\xF0\x9F\x98\x80\":1}");
}

TEST(JsonWrite, OrderedFormKeepsInsertionOrderAndIsAsStrictAboutUtf8) {
  Ordered value = Ordered::object();
  value["phase"] = "idle";
  value["current_version"] = "0.1.21";
  // The nested object must be Ordered too, so that "z" stays ahead of "b".
  value["a"] = Ordered::object({{"z", 1}, {"b", 2}});
  EXPECT_EQ(write_ordered(value),
            R"({"phase":"idle","current_version":"0.1.21","a":{"z":1,"b":2}})");
  value["bad"] = "\xFF";
  // A new member goes to the end, so checking the tail is enough to see the replacement.
  EXPECT_TRUE(write_ordered(value).ends_with(",\"bad\":\"\xEF\xBF\xBD\"}"));
  EXPECT_FALSE(write_ordered_checked(value).has_value());
}

// GoogleTest builds a new fixture for each test, so a test that changed `object` would not affect
// another.
class JsonReaders : public ::testing::Test {
 protected:
  // The text must stay valid with unique names, because the result is dereferenced at once. The
  // members sit on the edges the readers check: "u32max" and "over32" lie on either side of the
  // 32-bit limit, "f" is whole but floating point, and "s" is a digit inside a string.
  Value object = *parse(R"({
    "t": true, "s": "5", "u": 5, "big": 18446744073709551615, "u32max": 4294967295,
    "over32": 4294967296, "neg": -1, "f": 1.0, "half": 0.5, "n": null, "arr": [], "min":
    -9223372036854775808})");
};

TEST_F(JsonReaders, RequiredReaders) {
  // Comparing an expected with a plain value is true only if it holds an equal value, so a refusal
  // shows up as a failed check.
  EXPECT_EQ(get_bool(object, "t"), true);
  EXPECT_EQ(get_string(object, "s"), "5");
  EXPECT_EQ(get_u64(object, "big"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(get_u32(object, "u32max"), std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(get_i64(object, "neg"), -1);
  // parse stores a non-negative integer as unsigned, so the signed reader has to accept that form
  // as well when the value fits.
  EXPECT_EQ(get_i64(object, "u"), 5);
  EXPECT_EQ(get_i64(object, "min"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(get_f64(object, "half"), 0.5);
  // The floating-point reader takes integers too, unlike the integer readers, which refuse 1.0.
  EXPECT_EQ(get_f64(object, "u"), 5.0);
  // Values built in code hold small integers as signed.
  EXPECT_EQ(get_u64(Value{{"c", 7}}, "c"), 7u);
}

// The readers return different expected types. Dropping the value and keeping the error gives them
// one type, so a single table can hold results from all of them.
template <auto Reader>
std::expected<void, std::string> discard(const Value& object, std::string_view key) {
  const auto value = Reader(object, key);
  if (!value) return std::unexpected(value.error());
  return {};
}

TEST_F(JsonReaders, RefusedValuesNameTheMember) {
  // The readers run while the table is built; the loop only compares. A wrong kind and a value out
  // of range have different texts, and a missing member is told apart from null. "big" is refused
  // by the signed reader because 2^64 - 1 exceeds 2^63 - 1.
  const struct {
    std::expected<void, std::string> result;
    std::string message;
  } cases[] = {
      {discard<get_u64>(object, "f"),
       "member \"f\": expected an unsigned integer, got a "
       "floating-point number"},
      {discard<get_u64>(object, "neg"),
       "member \"neg\": expected an unsigned integer, got a negative integer"},
      {discard<get_u64>(object, "s"), "member \"s\": expected an unsigned integer, got a string"},
      {discard<get_u64>(object, "n"), "member \"n\": expected an unsigned integer, got null"},
      {discard<get_u64>(object, "gone"), "member \"gone\": missing"},
      {discard<get_u32>(object, "over32"),
       "member \"over32\": 4294967296 is out of range for an unsigned 32-bit integer"},
      {discard<get_u32>(object, "f"),
       "member \"f\": expected an unsigned 32-bit integer, got a floating-point number"},
      {discard<get_i64>(object, "big"),
       "member \"big\": 18446744073709551615 is out of range for a signed 64-bit integer"},
      {discard<get_i64>(object, "half"),
       "member \"half\": expected an integer, got a floating-point number"},
      {discard<get_f64>(object, "s"), "member \"s\": expected a number, got a string"},
      {discard<get_bool>(object, "u"), "member \"u\": expected a boolean, got an integer"},
      {discard<get_string>(object, "arr"), "member \"arr\": expected a string, got an array"},
      {discard<get_string>(Value::array(), "s"),
       "expected an object holding member \"s\", got an array"},
      {discard<get_optional_u64>(object, "f"),
       "member \"f\": expected an unsigned integer, got a floating-point number"},
      {discard<get_optional_string>(object, "t"), "member \"t\": expected a string, got a boolean"},
      {discard<get_optional_u32>(object, "over32"),
       "member \"over32\": 4294967296 is out of range for an unsigned 32-bit integer"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.message;
    EXPECT_EQ(c.result.error(), c.message);
  }
}

TEST_F(JsonReaders, OptionalReadersTreatMissingAndNullAlike) {
  for (const char* key : {"n", "gone"}) {
    // value() throws if the reader returned an error, so an error cannot pass for nullopt.
    EXPECT_EQ(get_optional_bool(object, key).value(), std::nullopt) << key;
    EXPECT_EQ(get_optional_string(object, key).value(), std::nullopt) << key;
    EXPECT_EQ(get_optional_u64(object, key).value(), std::nullopt) << key;
    EXPECT_EQ(get_optional_u32(object, key).value(), std::nullopt) << key;
    EXPECT_EQ(get_optional_i64(object, key).value(), std::nullopt) << key;
    EXPECT_EQ(get_optional_f64(object, key).value(), std::nullopt) << key;
  }
  EXPECT_EQ(get_optional_u64(object, "u").value(), std::optional<std::uint64_t>(5));
  EXPECT_EQ(get_optional_string(object, "s").value(), std::optional<std::string>("5"));
}

TEST(JsonOnlyMembers, RefusesUnknownMembers) {
  const Value value = *parse(R"({"a":1,"b":2})");
  // The list names what may be present, not what must be: "c" is allowed though the object lacks
  // it.
  EXPECT_TRUE(only_members(value, {"a", "b", "c"}).has_value());
  EXPECT_EQ(only_members(value, {"a"}).error(), "unknown member \"b\"");
  EXPECT_EQ(only_members(Value(1), {"a"}).error(), "expected an object, got an integer");
}

TEST(JsonUtf8, ValidatesWellFormedness) {
  // The valid multi-byte cases are the first and last code points of each length: U+0080 and
  // U+07FF, U+0800 and U+FFFF, U+10000 and U+10FFFF. Several invalid ones lie just outside: E0 9F
  // BF would decode to U+07FF, which fits in two bytes, and F4 90 80 80 to U+110000.
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {std::string("\0", 1), true},
      {"\xC2\x80\xDF\xBF", true},
      {"\xE0\xA0\x80\xEF\xBF\xBF", true},
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true},
      {"\x80", false},                  // lone continuation
      {"\xC0\x80", false},              // overlong NUL
      {"\xE0\x9F\xBF", false},          // overlong three-byte
      {"\xF0\x8F\xBF\xBF", false},      // overlong four-byte
      {"\xED\xA0\x80", false},          // surrogate
      {"\xF4\x90\x80\x80", false},      // past U+10FFFF
      {"\xF8\x88\x80\x80\x80", false},  // five-byte form
      {"\xE2\x82", false},              // truncated
      {"\xE2\x28\xA1", false},          // bad continuation
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace base::json
