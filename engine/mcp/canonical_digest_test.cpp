/*
 * Checks the digest from three sides: pairs of texts that must agree or differ, one digest
 * compared with the hash of bytes assembled by hand, and texts that must be refused with a given
 * error. The hand-assembled form shares no code with the writer under test, so a change to the
 * byte form shows up here even when the digests still agree with each other.
 */
#include "engine/mcp/canonical_digest.h"

#include <bit>
#include <cstdint>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace engine::mcp {
namespace {

using testing_support::ErrorIs;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;

// The byte form written out by hand, for the vectors below.
struct Form {
  std::string bytes;
  Form& tag(char c) {
    bytes.push_back(c);
    return *this;
  }
  Form& u64(std::uint64_t v) {
    // Shifts put the lowest byte first whatever the machine's byte order: 4 becomes 04 and seven
    // zero bytes.
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
  Form& text(std::string_view s) {
    u64(s.size());
    bytes.append(s);
    return *this;
  }
};

TEST(CanonicalSchemaDigest, SaysTheSameForTheSameMeaning) {
  // The last pair is 2^63 written twice: the integer literal is hashed as its digits and the other
  // as a double, so they differ.
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
      {R"({"x":0.0})", R"({"x":-0.0})", true},
      {R"({"x":1})", R"({"x":1.0})", false},
      {R"({"x":1.0})", R"({"x":10e-1})", true},
      {R"({"x":-0})", R"({"x":0})", true},
      {R"( { "a" : [ 1 , { "d" : null , "c" : true } ] } )", R"({"a":[1,{"c":true,"d":null}]})", true},
      {R"({"a":[1,2]})", R"({"a":[2,1]})", false},
      {R"({"x":"1"})", R"({"x":1})", false},
      {R"({"x":"\u0041"})", R"({"x":"A"})", true},
      {R"({"x":9223372036854775808})", R"({"x":9223372036854775808.0})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    const auto a = canonicalSchemaDigest(c.a);
    const auto b = canonicalSchemaDigest(c.b);
    ASSERT_THAT(a, IsOk());
    // A refused second text passes only for a pair listed as different; the first text must always
    // give a digest.
    if (!b) {
      EXPECT_FALSE(c.equal);
      continue;
    }
    EXPECT_EQ(*a == *b, c.equal);
  }
}

TEST(CanonicalSchemaDigest, IsTheSha256OfTheByteForm) {
  // Members sorted by unsigned bytes, a prefix first: "a" < "ab" < "b" < "\xC3\xA9".
  const std::string text =
      "{\"b\":[null,true,false],\"\xC3\xA9\":\"s\",\"ab\":-5,\"a\":{\"q\":18446744073709551616,\"d\":0.5}}";
  Form f;
  // The calls follow the sorted order, not the order in the text, where "b" comes first.
  f.tag('o').u64(4);
  f.text("a").tag('o').u64(2);
  f.text("d").tag('d').u64(std::bit_cast<std::uint64_t>(0.5));
  // This is 2^64, beyond a signed 64-bit value, so its 20 digits are written as text.
  f.text("q").tag('q').text("18446744073709551616");
  f.text("ab").tag('i').u64(static_cast<std::uint64_t>(std::int64_t{-5}));
  f.text("b").tag('a').u64(3).tag('n').tag('t').tag('f');
  // The key's first byte is 0xC3; compared as signed chars it would be negative and sort ahead of
  // "a".
  f.text("\xC3\xA9").tag('s').text("s");
  EXPECT_THAT(canonicalSchemaDigest(text), IsOkAndHolds(platform::crypto::sha256(f.bytes)));
}

TEST(CanonicalSchemaDigest, RefusesWhatItCannotDigest) {
  // {"a":[0,0,...]} holds the object, the array and `zeros` numbers.
  const auto zerosObject = [](int zeros) {
    std::string t = "{\"a\":[0";
    // Starts at 1 because the opening text already holds the first zero; 65535 zeros plus the
    // object and the array make 65,537 values.
    for (int i = 1; i < zeros; ++i) t += ",0";
    return t + "]}";
  };
  // The object is level 1, so nested(64) reaches level 65.
  const auto nested = [](int arrays) {
    return "{\"a\":" + std::string(static_cast<std::size_t>(arrays), '[') +
           std::string(static_cast<std::size_t>(arrays), ']') + "}";
  };
  const struct {
    const char* name;
    std::string text;
    Error want;
  } cases[] = {
      {"the empty text", "", Error::ResourceLimit},
      {"a text past 1 MiB", "{\"a\":\"" + std::string(1 << 20, 'x') + "\"}", Error::ResourceLimit},
      {"nesting of 65", nested(64), Error::ResourceLimit},
      {"65,537 values", zerosObject(65535), Error::ResourceLimit},
      {"not JSON", "{\"a\":", Error::InvalidArguments},
      {"a duplicate key", R"({"a":1,"a":1})", Error::InvalidArguments},
      {"not an object", "[1]", Error::InvalidArguments},
      {"a number beyond a double", R"({"x":1e400})", Error::InvalidArguments},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(canonicalSchemaDigest(c.text), ErrorIs(c.want));
  }
  // These two sit exactly on the limits that the rows above pass by one, so together they fix each
  // boundary from both sides.
  EXPECT_THAT(canonicalSchemaDigest(zerosObject(65534)), IsOk());  // 65,536 values
  EXPECT_THAT(canonicalSchemaDigest(nested(63)), IsOk());          // nesting of 64
}

}  // namespace
}  // namespace engine::mcp
