// The data built-ins (encodings, JSON, YAML, schemas, hashes, certificates): each pays for its
// work before it does it, so a large input ends at the bound before the output is made; and their
// texts read back as the values written, over generated values and texts (both directions: what
// is broken is refused, what is whole reads back).
#include <gtest/gtest.h>

#include <cstddef>
#include <nlohmann/json.hpp>
#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <map>
#include <random>
#include <string>
#include <vector>

#include "driver/core/rego/builtins.h"
#include "driver/core/rego/failure.h"
#include "driver/core/rego/regex_cache.h"
#include "testing/property_seed.h"

namespace qor::core::rego {
namespace data_builtins_test {
namespace {

// AddressSanitizer puts its own allocator in place of malloc, so under it the count comes from the
// sanitizer and not from the C library's statistics.
std::size_t held_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const auto info = mallinfo2();
  // Large blocks are mapped on their own and counted in hblkhd, apart from the arena's uordblks.
  // Without that part the sum would miss the multi-megabyte buffers the tests look for.
  return info.uordblks + info.hblkhd;
#endif
}

// A built-in's context that allows `units` of work and then refuses, noting what the process
// held from the allocator at that moment.
class Allowance final : public BuiltinContext {
 public:
  explicit Allowance(std::uint64_t units) : left_(units) {}
  struct Refused {};

  // A price equal to what is left still passes. Comparing before subtracting keeps left_ from
  // wrapping below zero and turning a refusal into an almost endless allowance.
  void pay(std::uint64_t units) override {
    if (units > left_) {
      // Measured before the throw, because unwinding frees whatever the built-in had already made
      // and would hide it.
      held_at_refusal_ = held_bytes();
      throw Refused{};
    }
    left_ -= units;
  }
  RegexUse regex(const Datum& pattern) override {
    // The tally of states is this context's own, so several patterns used in one call add to the
    // same count, and the context must outlive the RegexUse it hands out.
    return {compile_pattern(*plan_pattern(pattern.string_value())).compiled, &paid_};
  }
  // Nothing is kept between calls, so a built-in finds no earlier result here that could stand in
  // for work whose price is being tested.
  const Datum* kept(BuiltinFn, const Datum&) override { return nullptr; }
  void keep(BuiltinFn, const Datum&, const Datum&) override {}

  std::size_t held_at_refusal() const { return held_at_refusal_; }

 private:
  std::uint64_t left_;
  std::size_t held_at_refusal_ = 0;
  StatesPaid paid_;
};

Datum str(std::string s) { return Datum::string(std::move(s)); }

// Runs a built-in that is expected to succeed within `units`; a refusal is recorded as a test
// failure and gives undefined. A BuiltinError is not caught here, so a test that expects one calls
// the built-in itself.
Datum call(const char* name, std::vector<Datum> args, std::uint64_t units = UINT64_MAX / 4) {
  const Builtin* b = find_builtin(name);
  // EXPECT with a return by hand, since gtest's ASSERT macros can only be used in functions that
  // return void.
  EXPECT_NE(b, nullptr) << name;
  if (b == nullptr) return {};
  Allowance allowance(units);
  try {
    return b->fn(allowance, Args(args));
  } catch (const Allowance::Refused&) {
    ADD_FAILURE() << name << " refused within " << units << " units";
    return {};
  }
}

std::string repeat(std::string_view part, std::size_t times) {
  std::string out;
  out.reserve(part.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += part;
  return out;
}

TEST(RegoDataBuiltins, LargeInputsArePaidForBeforeTheOutputIsMade) {
  // Each input is some 4 MB; the context allows a quarter of a mebibyte of work. The refusal must
  // come before the output (or the parsed value) is made, not after.
  const std::size_t n = 4u << 20;
  // 2^18 strings of 16 bytes make 4 MiB of text once written out, though the copies share one
  // payload in memory.
  std::vector<Datum> many_strings(1u << 18, str("0123456789abcdef"));
  const Datum big_array = Datum::array(many_strings);
  std::vector<Datum> many_paths;
  for (int i = 0; i < 50'000; ++i) many_paths.push_back(str("a/" + std::to_string(i)));
  const Datum object = Datum::object({{str("a"), Datum::integer(1)}});
  // A few hundred bytes of YAML whose aliases stand for a billion copies: shared, they would
  // take no memory, but each copy is paid for as if made.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level lists the level before it ten times: a stands for 10 texts, b for 100, and i, the
  // ninth letter, for 10^9.
  for (char c = 'b'; c <= 'i'; ++c) {
    laughs += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) laughs += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
    laughs += "]\n";
  }
  struct Case {
    const char* builtin;
    std::vector<Datum> args;
  };
  // Repeated pieces are counted by their length so that the text comes to about n bytes, as with
  // "%41" taken n / 3 times. In the filter, remove and patch cases the document is tiny and the
  // size lies in the paths, so the price has to follow the paths too.
  const Case cases[] = {
      {"base64.encode", {str(std::string(n, 'x'))}},
      {"base64.decode", {str(std::string(n, 'A'))}},
      {"base64.is_valid", {str(std::string(n, 'A'))}},
      {"base64url.encode_no_pad", {str(std::string(n, 'x'))}},
      {"base64url.decode", {str(std::string(n, 'A'))}},
      {"hex.encode", {str(std::string(n, 'x'))}},
      {"hex.decode", {str(std::string(n, 'a'))}},
      {"urlquery.encode", {str(std::string(n, '/'))}},
      {"urlquery.decode", {str(repeat("%41", n / 3))}},
      {"urlquery.decode_object", {str(repeat("a=1&", n / 4))}},
      {"urlquery.encode_object", {Datum::object({{str("a"), big_array}})}},
      {"json.marshal", {big_array}},
      {"json.marshal_with_options", {big_array, Datum::object({{str("indent"), str("    ")}})}},
      {"json.size", {big_array}},
      {"json.unmarshal", {str("[" + repeat("1,", n / 2) + "1]")}},
      {"json.is_valid", {str("[" + repeat("1,", n / 2) + "1]")}},
      {"yaml.unmarshal", {str(repeat("- 1\n", n / 4))}},
      {"yaml.is_valid", {str(repeat("- 1\n", n / 4))}},
      {"yaml.marshal", {big_array}},
      {"yaml.unmarshal", {str(laughs)}},
      {"json.filter", {object, Datum::array(many_paths)}},
      {"json.remove", {object, Datum::array(many_paths)}},
      {"json.patch",
       {object, Datum::array({Datum::object({{str("op"), str("add")},
                                             {str("path"), str(repeat("/a", n / 2))},
                                             {str("value"), Datum::integer(1)}})})}},
      {"object.subset", {big_array, big_array}},
      {"json.match_schema", {str("[" + repeat("1,", n / 2) + "1]"), Datum::object({})}},
      {"json.verify_schema", {str("{\"enum\": [" + repeat("1,", n / 2) + "1]}")}},
      {"crypto.sha256", {str(std::string(n, 'x'))}},
      {"crypto.hmac.sha512", {str(std::string(n, 'x')), str("k")}},
      {"crypto.x509.parse_certificates", {str(std::string(n, 'A'))}},
      {"crypto.parse_private_keys", {str(std::string(n, 'A'))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.builtin);
    const Builtin* b = find_builtin(c.builtin);
    ASSERT_NE(b, nullptr);
    Allowance allowance(1u << 18);
    // Taken once the inputs and the context exist, so that the difference is what the call itself
    // holds.
    const std::size_t before = held_bytes();
    bool refused = false;
    try {
      b->fn(allowance, Args(c.args));
    } catch (const Allowance::Refused&) {
      refused = true;
    }
    EXPECT_TRUE(refused);
    // Without a refusal held_at_refusal() is still 0, which would pass the comparison below
    // without having measured anything.
    if (refused) {
      // The 2 MiB margin leaves room for small working memory and is still below a full output
      // such as that of base64.decode, which makes 3 MiB of bytes from 4 MiB of text.
      EXPECT_LT(allowance.held_at_refusal(), before + (2u << 20))
          << (allowance.held_at_refusal() - before) / (1u << 20) << " MB made before paying";
    }
  }
}

TEST(RegoDataBuiltins, WithinTheBoundTheSameInputsDecide) {
  // The prices are not so high that ordinary sizes fail: a mebibyte of text in each form within
  // the 1,000,000-step bound of a decision (64 units a step).
  const std::uint64_t bound = 64'000'000;
  const std::size_t n = 1u << 20;
  // The length is a multiple of four and has no padding, so every four characters give three
  // bytes: 1,048,576 become 786,432.
  EXPECT_EQ(call("base64.decode", {str(std::string(n, 'A'))}, bound).string_value().size(),
            n / 4 * 3);
  const std::string record = R"({"id":12345,"name":"abcdefgh"},)";
  // A record is 31 bytes with its trailing comma, so 33,825 of them fit in n. The closing {}
  // follows the last comma and adds one more item.
  const std::size_t records = n / record.size();
  EXPECT_EQ(
      call("json.unmarshal", {str("[" + repeat(record, records) + "{}]")}, bound).items().size(),
      records + 1);
  // Each line is 24 bytes with its newline, which gives 43,690 items.
  EXPECT_EQ(call("yaml.unmarshal", {str(repeat("- id: abcdefghijklmnopq\n", n / 24))}, bound)
                .items()
                .size(),
            n / 24);
  EXPECT_EQ(call("crypto.sha256", {str(std::string(n, 'x'))}, bound).string_value().size(), 64u);
  // Each of the 65,536 strings takes 13 bytes: ten characters, two quotes and a comma. The last
  // has no comma and the brackets add two, hence the + 1.
  EXPECT_EQ(
      call("json.marshal", {Datum::array(std::vector<Datum>(n / 16, str("0123456789")))}, bound)
          .string_value()
          .size(),
      n / 16 * 13 + 1);
}

// --- generated values

struct Counts {
  // Tallies how often the generator took each interesting branch, so that a test can fail when its
  // random values never got to the cases it is meant to cover.
  std::map<std::string, int> reached;
  void hit(const std::string& branch) { ++reached[branch]; }
};

// Texts that every writer must quote or escape to read them back as texts.
const char* const kTrickyTexts[] = {
    "yes", "No",  "on",    "null",       "~",          "",          "1e3",    "0x1F",
    "017", "<<",  "1_000", "2001-12-14", "12:30:45",   " lead",     "trail ", "a: b",
    "- x", "#c",  "'q'",   "\"d\"",      "two\nlines", "tab\there", "ü ✓",    "<a&b>",
    "\\",  "{x}", "[y]",   "@at",        "%pct",       "true",      ".inf",   "-",
};

// Draws its values from one seeded engine. The standard does not fix how uniform_int_distribution
// maps the engine's output, so a seed is sure to replay a run only with the same standard library.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  // Gives 0 to n - 1; n must be at least 1, or the distribution's range is empty.
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  Datum text(Counts& counts) {
    if (below(3) == 0) {
      counts.hit("tricky text");
      return str(kTrickyTexts[below(static_cast<int>(std::size(kTrickyTexts)))]);
    }
    std::string s;
    // Lengths run from 0 to 11, so empty texts also come up outside the tricky list.
    const int length = below(12);
    for (int i = 0; i < length; ++i) s.push_back(static_cast<char>('a' + below(26)));
    return str(s);
  }

  Datum number(Counts& counts) {
    switch (below(4)) {
      case 0:
        counts.hit("fraction");
        // The final 5 keeps the fraction from being whole or ending in a zero: 7, 30 and the 5
        // make 7.305.
        return Datum::number(
            *Number::parse(std::to_string(below(1000)) + "." + std::to_string(1 + below(99)) + "5"),
            true);
      case 1:
        counts.hit("negative");
        return Datum::integer(-below(1'000'000));
      default:
        return Datum::integer(below(1'000'000'000));
    }
  }

  Datum value(int depth, Counts& counts) {
    // From depth 4 on only picks 0 to 4 remain, which are the scalars; this is what ends the
    // recursion. Above that, 5 makes an array and 6 an object.
    const int pick = depth >= 4 ? below(5) : below(7);
    switch (pick) {
      case 0:
        return Datum::null();
      case 1:
        return Datum::boolean(below(2) == 0);
      case 2:
        return number(counts);
      case 3:
      case 4:
        return text(counts);
      case 5: {
        std::vector<Datum> items;
        const int n = below(4);
        if (n == 0) counts.hit("empty array");
        for (int i = 0; i < n; ++i) items.push_back(value(depth + 1, counts));
        if (depth >= 2) counts.hit("nested three deep");
        return Datum::array(std::move(items));
      }
      default: {
        Datum::Members members;
        const int n = below(4);
        if (n == 0) counts.hit("empty object");
        // Names may repeat; Datum::object then keeps one member for the name, so the object can
        // end up with fewer than n.
        for (int i = 0; i < n; ++i) members.emplace_back(text(counts), value(depth + 1, counts));
        return Datum::object(std::move(members));
      }
    }
  }

 private:
  std::mt19937_64 rng_;
};

TEST(RegoDataBuiltins, JsonAndYamlTextsReadBackAsTheValuesWritten) {
  const std::uint64_t seed = fixtures::property_seed("RegoDataBuiltins.JsonAndYaml");
  Generator gen(seed);
  Counts counts;
  for (int run = 0; run < 400; ++run) {
    const Datum v = gen.value(0, counts);
    SCOPED_TRACE(to_text(v, 300));
    const Datum json = call("json.marshal", {v});
    // Go's encoder writes JSON any reader takes; and ours reads it back to the same value.
    EXPECT_FALSE(nlohmann::json::parse(json.string_value(), nullptr, false).is_discarded())
        << json.string_value();
    EXPECT_EQ(call("json.unmarshal", {json}), v) << json.string_value();
    const Datum yaml = call("yaml.marshal", {v});
    EXPECT_EQ(call("yaml.unmarshal", {yaml}), v) << yaml.string_value();
    // A text cut short inside a container is refused, never read as something else.
    const std::string& text = json.string_value();
    // Scalars are left out because a cut one can still be valid JSON: 123 cut to 12 is a number.
    if (text.size() > 2 && (text[0] == '[' || text[0] == '{')) {
      counts.hit("cut container");
      // The cut keeps between 1 and size - 1 bytes, so the opening bracket stays and the closing
      // one is lost: "[1]" becomes "[" or "[1".
      const std::string cut = text.substr(
          0, 1 + static_cast<std::size_t>(gen.below(static_cast<int>(text.size()) - 1)));
      EXPECT_EQ(call("json.is_valid", {str(cut)}), Datum::boolean(false)) << cut;
    }
  }
  for (const char* branch : {"tricky text", "fraction", "negative", "empty array", "empty object",
                             "nested three deep", "cut container"}) {
    // A branch that was never hit is created here with a count of 0, so it fails as well.
    EXPECT_GT(counts.reached[branch], 5) << branch << " (seed " << seed << ")";
  }
}

TEST(RegoDataBuiltins, Base64ReadsBackWhatItWroteAndNamesTheFirstByteItRefuses) {
  const std::uint64_t seed = fixtures::property_seed("RegoDataBuiltins.Base64");
  std::mt19937_64 rng(seed);
  std::map<std::size_t, int> tails;
  int refused = 0;
  for (int run = 0; run < 300; ++run) {
    std::string bytes(static_cast<std::size_t>(rng() % 40), '\0');
    for (char& c : bytes) c = static_cast<char>(rng() & 0xFF);
    // The remainder by 3 decides the padding: none for 0, two signs for 1 and one sign for 2. Each
    // case has to come up.
    ++tails[bytes.size() % 3];
    const Datum b = str(bytes);
    EXPECT_EQ(call("base64.decode", {call("base64.encode", {b})}), b);
    EXPECT_EQ(call("base64url.decode", {call("base64url.encode", {b})}), b);
    EXPECT_EQ(call("base64url.decode", {call("base64url.encode_no_pad", {b})}), b);
    EXPECT_EQ(call("hex.decode", {call("hex.encode", {b})}), b);
    // A byte outside the alphabet before the padding: refused at that very offset.
    std::string text = call("base64.encode", {b}).string_value();
    const std::size_t data = text.find('=') == std::string::npos ? text.size() : text.find('=');
    // Empty input encodes to an empty text, which has no byte to spoil, and the remainder by zero
    // below would be undefined.
    if (data == 0) continue;
    const std::size_t at = static_cast<std::size_t>(rng() % data);
    // Bytes before this offset stay valid, so the decoder must name exactly this one: "TWFu"
    // spoiled at 2 may become "TW!u", refused at byte 2.
    text[at] = "*!. "[rng() % 4];
    try {
      const Builtin* decode = find_builtin("base64.decode");
      Allowance allowance(UINT64_MAX / 4);
      const std::vector<Datum> args = {str(text)};
      decode->fn(allowance, Args(args));
      ADD_FAILURE() << "accepted " << text;
    } catch (const BuiltinError& e) {
      ++refused;
      EXPECT_EQ(e.text, "illegal base64 data at input byte " + std::to_string(at)) << text;
    }
  }
  // Over 300 runs each remainder is expected about 100 times, so 20 is a wide margin against an
  // unlucky seed.
  for (std::size_t tail = 0; tail < 3; ++tail) {
    EXPECT_GT(tails[tail], 20) << "lengths of remainder " << tail << " (seed " << seed << ")";
  }
  // Only empty inputs, about one in forty, skip the refusal, so a much lower count would mean the
  // loop is not testing it.
  EXPECT_GT(refused, 200) << "seed " << seed;
}

}  // namespace
}  // namespace data_builtins_test
}  // namespace qor::core::rego
