/*
 * Checks a host's profile on its way from ABI records to checked entries and on to checkpoint
 * bytes and back. checkHostPromptProfile covers the first part: it decodes the record's form and
 * sizes, applies the rules of validatePromptProfile, and reports a refusal as a status and a
 * message. The encode and decode functions cover the second part, where damaged bytes must be
 * refused with the right error. Entries are views over text held elsewhere, so the cases keep
 * their strings alive in named locals or in HostProfile; only a StoredPromptProfile owns its text.
 */
#include "engine/core/prompt_profiles.h"

#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/abi_status.h"
#include "tests/support/matchers.h"

namespace engine::core {
namespace {

using testing_support::ErrorIs;
using testing_support::IsOk;

using Op = PromptProfileOperation;
using Code = PromptProfileCode;

// A host profile built from plain fields; the texts stay owned by the case.
struct HostEntry {
  // The defaults describe an add without interpolation, so a case names only the fields it cares
  // about.
  std::uint32_t op = PROMPT_PROFILE_OP_ADD;
  std::string id;
  std::int64_t order = 0;
  std::string text;
  std::uint32_t interpolate = 0;
};

// An empty string becomes a null pointer with length 0, because the decoder refuses a zero length
// that comes with a pointer. The result is a view, so the string must outlive it.
AbiText abiText(const std::string& s) {
  return s.empty() ? AbiText{nullptr, 0} : AbiText{reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct HostProfile {
  // Holds its own copy of the given entries. The records below point into these strings, so the
  // vector must not change once the constructor has run.
  std::vector<HostEntry> source;  // the bytes the records point at
  std::vector<PromptProfileEntryV1> entries;
  PromptProfileV1 record{};

  explicit HostProfile(std::vector<HostEntry> from) : source(std::move(from)) {
    for (const HostEntry& e : source) {
      PromptProfileEntryV1 r{};
      // The decoder compares this size with the one it knows: 72 for an entry and 56 for the
      // profile. HostRecordRefusals shows 56 refused for an entry and 48 for the profile.
      r.struct_size = 72;
      r.op = e.op;
      r.id = abiText(e.id);
      r.order = e.order;
      r.text = abiText(e.text);
      r.interpolate = e.interpolate;
      entries.push_back(r);
    }
    record.struct_size = 56;
    // The address is taken after the loop, since push_back may move the array while it grows. A
    // profile without entries needs a null pointer here, as count 0 with a pointer is refused.
    record.entries = entries.empty() ? nullptr : entries.data();
    record.count = entries.size();
  }
  // A copy's records would still point into the strings and entries of the object it came from.
  // Declaring this also leaves the type without a move constructor.
  HostProfile(const HostProfile&) = delete;
};

// Copies the message out before freeing the buffer, so it is meant to be called once for each
// filled buffer.
std::string messageOf(AbiBuffer& buffer) {
  std::string text(reinterpret_cast<const char*>(buffer.bytes), buffer.length);
  freeAbiBuffer(&buffer);
  return text;
}

// The entry keeps views of id and text; a string made inside the call's argument would be gone by
// the next statement.
PromptProfileEntry entry(Op op, std::string_view id, std::string_view text = {}, std::int64_t order = 0,
                         bool interpolate = false) {
  return {.id = id, .order = order, .text = text, .operation = op, .interpolate = interpolate};
}

TEST(PromptProfileTest, TwoEntriesWithOneHostIdNameTheSecond) {
  const std::vector<HostEntry> given = {{.id = "host:a", .text = "x"}, {.id = "host:a", .text = "y"}};
  HostProfile host(given);
  AbiBuffer error{};
  auto checked = checkHostPromptProfile(&host.record, &error);
  ASSERT_FALSE(checked.has_value());
  // The error value is the ABI status, not an Error. The index in the message counts from 0, so
  // the second entry is section 1.
  EXPECT_EQ(checked.error(), 1u);
  EXPECT_EQ(messageOf(error), "prompt profile section 1 (host:a): the id appears in more than one profile entry");
}

TEST(PromptProfileTest, AOneEntryRecordIsFortySevenBytesAndReadsBack) {
  const std::vector<HostEntry> given = {{.id = "host:a", .order = 5, .text = "x"}};
  ASSERT_EQ(given[0].id.size(), 6u);
  HostProfile host(given);
  AbiBuffer error{};
  auto entries = checkHostPromptProfile(&host.record, &error);
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(error.length, 0u);

  auto record = encodePromptProfileRecord(*entries);
  ASSERT_THAT(record, IsOk());
  ASSERT_EQ(record->size(), 47u);
  // Numbers are stored with the low byte first. After the 16-byte header, an entry has 24 fixed
  // bytes followed directly by the id and the text, with no terminator or padding: 16 + 24 + 6 + 1
  // = 47.
  const std::uint8_t expected[47] = {'R', '1', '8', 'P', 'R', 'M', 'T', 0,   1,   0,   0,   0,
                                     0,   0,   0,   0,   // header: tag, count 1, zero word
                                     1,   0,   0,   0,   0,   0,   0,   0,   // add, no interpolation
                                     5,   0,   0,   0,   0,   0,   0,   0,   // order 5
                                     6,   0,   0,   0,   1,   0,   0,   0,   // id 6, text 1
                                     'h', 'o', 's', 't', ':', 'a', 'x'};
  EXPECT_EQ(std::memcmp(record->data(), expected, sizeof expected), 0);

  auto back = decodePromptProfileRecord(*record);
  ASSERT_THAT(back, IsOk());
  EXPECT_TRUE(promptProfilesEqual(back->entries(), *entries));
  EXPECT_EQ(back->entries()[0].order, 5);
}

TEST(PromptProfileTest, TheEmptyProfileHasNoRecordBytes) {
  AbiBuffer error{};
  // A null record pointer and a record with count 0 both mean the empty profile. It encodes to
  // zero bytes, and zero bytes decode to it again.
  auto fromNull = checkHostPromptProfile(nullptr, &error);
  ASSERT_TRUE(fromNull.has_value());
  EXPECT_TRUE(fromNull->empty());
  HostProfile none(std::vector<HostEntry>{});
  auto fromZero = checkHostPromptProfile(&none.record, &error);
  ASSERT_TRUE(fromZero.has_value());
  EXPECT_TRUE(fromZero->empty());
  EXPECT_THAT(encodePromptProfileRecord(*fromZero), IsOk());
  EXPECT_TRUE(encodePromptProfileRecord(*fromZero)->empty());
  auto back = decodePromptProfileRecord({});
  ASSERT_THAT(back, IsOk());
  EXPECT_TRUE(back->empty());
}

// Every refusal of the host record, with the status and message the entries write.
TEST(PromptProfileTest, HostRecordRefusals) {
  // Static storage lets the lambdas below name these arrays without a capture, which a plain
  // function-local array would not allow.
  static const std::uint8_t kBadUtf8[] = {0xff};
  static const std::uint8_t kByte[] = {'a'};
  struct Case {
    std::string_view name;
    // Changes one or more fields of a record that was valid before. It may edit the entries but
    // not resize their vector, since the profile record holds the address of its array.
    std::function<void(PromptProfileV1&, std::vector<PromptProfileEntryV1>&)> damage;
    Error want;
    AbiStatus status;
    std::string_view message;
  };
  // Several cases raise a count or length without supplying the memory: 65 entries where two
  // exist, or 65,537 bytes of text behind a pointer to one. The decoder must therefore compare a
  // size with its limit before it reads what the pointer refers to. An empty message means that
  // the text is not compared for that case.
  const std::vector<Case> cases = {
      {"struct_size 48", [](auto& p, auto&) { p.struct_size = 48; }, Error::InvalidPromptProfile, 1,
       "invalid argument: InvalidPromptProfile"},
      {"reserved word", [](auto& p, auto&) { p.reserved0 = 1; }, Error::InvalidPromptProfile, 1, ""},
      {"last reserved byte", [](auto& p, auto&) { p.reserved1[3] = 1u << 30; }, Error::InvalidPromptProfile, 1, ""},
      {"count 0 with entries", [](auto& p, auto&) { p.count = 0; }, Error::InvalidPromptProfile, 1,
       "invalid argument: InvalidPromptProfile"},
      {"65 entries", [](auto& p, auto&) { p.count = 65; }, Error::ResourceLimit, 10, "resource limit: ResourceLimit"},
      {"null entries", [](auto& p, auto&) { p.entries = nullptr; }, Error::InvalidPromptProfile, 1, ""},
      {"entry struct_size", [](auto&, auto& e) { e[1].struct_size = 56; }, Error::InvalidPromptProfile, 1, ""},
      {"entry reserved", [](auto&, auto& e) { e[1].reserved1[1] = 1; }, Error::InvalidPromptProfile, 1, ""},
      {"interpolate 2", [](auto&, auto& e) { e[1].interpolate = 2; }, Error::InvalidPromptProfile, 1, ""},
      {"id of 75 bytes", [](auto&, auto& e) { e[1].id.length = 75; }, Error::ResourceLimit, 10, ""},
      {"text of 65,537 bytes", [](auto&, auto& e) { e[1].text.length = 65537; }, Error::ResourceLimit, 10, ""},
      {"forms before sizes",
       [](auto&, auto& e) {
         // Entry 0 is too large and entry 1 has a bad flag. The expected ResourceLimit shows that
         // the size problem in the earlier entry is the one reported.
         e[0].text.length = 65537;
         e[1].interpolate = 2;
       },
       Error::ResourceLimit, 10, ""},
      {"op 0", [](auto&, auto& e) { e[1].op = 0; }, Error::InvalidPromptProfile, 1, ""},
      {"op 4", [](auto&, auto& e) { e[1].op = 4; }, Error::InvalidPromptProfile, 1, ""},
      {"empty id with a pointer", [](auto&, auto& e) { e[1].id.length = 0; }, Error::InvalidPromptProfile, 1, ""},
      {"empty text with a pointer", [](auto&, auto& e) { e[1].text.length = 0; }, Error::InvalidPromptProfile, 1, ""},
      {"id without bytes", [](auto&, auto& e) { e[1].id.bytes = nullptr; }, Error::InvalidArgument, 1,
       "invalid argument: InvalidArgument"},
      {"text without bytes", [](auto&, auto& e) { e[1].text.bytes = nullptr; }, Error::InvalidArgument, 1, ""},
      {"id not UTF-8", [](auto&, auto& e) { e[1].id = {kBadUtf8, 1}; }, Error::InvalidUtf8, 1, ""},
      {"text not UTF-8", [](auto&, auto& e) { e[1].text = {kBadUtf8, 1}; }, Error::InvalidUtf8, 1, ""},
      {"id checked before text",
       [](auto&, auto& e) {
         // The two fields would give different errors, InvalidUtf8 for the id and InvalidArgument
         // for the text, so the result tells which was looked at first.
         e[1].id = {kBadUtf8, 1};
         e[1].text = {nullptr, 1};
       },
       Error::InvalidUtf8, 1, ""},
      {"an earlier entry first",
       [](auto&, auto& e) {
         e[0].op = 9;
         e[1].id = {kByte, 0};
       },
       Error::InvalidPromptProfile, 1, ""},
  };
  const std::vector<HostEntry> given = {{.id = "host:a", .text = "x"}, {.id = "host:b", .text = "y"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh profile for each case keeps one case's changes out of the next.
    HostProfile host(given);
    c.damage(host.record, host.entries);
    // The decoder is called directly for the Error, then the same record goes through
    // checkHostPromptProfile for the status. Both are needed because several errors share status
    // 1: InvalidPromptProfile, InvalidArgument and InvalidUtf8.
    EXPECT_THAT(decodePromptProfile(&host.record), ErrorIs(c.want));
    AbiBuffer error{};
    auto checked = checkHostPromptProfile(&host.record, &error);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), c.status);
    const std::string message = messageOf(error);
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message);
    }
  }
}

TEST(PromptProfileTest, TextsTogetherAreLimitedTo256KiB) {
  std::vector<HostEntry> given;
  // Four texts of 65,536 bytes make 262,144, exactly 256 KiB. Each is also at the limit for a
  // single text, and the ids do not count towards the sum.
  for (int i = 0; i < 4; ++i) given.push_back({.id = "host:s" + std::to_string(i), .text = std::string(65536, 'a')});
  HostProfile atLimit(given);
  EXPECT_THAT(decodePromptProfile(&atLimit.record), IsOk());
  // One more byte, 262,145 in all, is over the limit. Growing this vector does not disturb
  // atLimit, which holds its own copy.
  given.push_back({.id = "host:t", .text = "b"});
  HostProfile over(given);
  EXPECT_THAT(decodePromptProfile(&over.record), ErrorIs(Error::ResourceLimit));
}

// validatePromptProfile's rules, one case each: the first failing entry, its index and its code.
TEST(PromptProfileTest, ValidationRefusals) {
  // These strings and the two host names below back the views in the table, so they are named
  // locals that live as long as the cases.
  const std::string name64(64, 'a');
  const std::string big(65537, 'a');
  const std::string quarter(65536, 'b');
  struct Case {
    std::string_view name;
    PromptProfileEntries entries;
    // The position, counted from 0, of the entry that must be reported.
    std::optional<std::size_t> index;  // none: the profile passes
    Code code = Code::tooManySections;
  };
  const std::string hostName64 = "host:" + name64;
  const std::string hostName65 = hostName64 + "a";
  // Where an entry breaks two rules, the expected code fixes which comes first: removing host:a
  // with an order gives orderOnlyForAdd, although replacing a host id without one gives
  // unknownKernelSection. Limits are tested on both sides, as with names of 64 and 65 bytes. The
  // text limit for the whole profile is charged to the entry that crosses it: four quarters fill
  // it exactly, so the single byte at index 4 fails. Placeholders are checked only where
  // interpolation is on.
  const std::vector<Case> cases = {
      {"add a host section", {entry(Op::add, "host:notes", "n", -3)}, std::nullopt},
      {"a 64-byte name", {entry(Op::add, hostName64, "n")}, std::nullopt},
      {"a 65-byte name", {entry(Op::add, hostName65, "n")}, 0, Code::invalidId},
      {"host: with an empty name", {entry(Op::add, "host:", "n")}, 0, Code::invalidId},
      {"an uppercase letter", {entry(Op::add, "host:Notes", "n")}, 0, Code::invalidId},
      {"a name starting with a dot", {entry(Op::add, "host:.x", "n")}, 0, Code::invalidId},
      {"no known prefix", {entry(Op::add, "guest:x", "n")}, 0, Code::invalidId},
      {"an empty id", {entry(Op::add, "", "n")}, 0, Code::invalidId},
      {"name bytes . _ -", {entry(Op::add, "host:0a._-", "n")}, std::nullopt},
      {"one id twice", {entry(Op::add, "host:a", "x"), entry(Op::add, "host:a", "y")}, 1, Code::duplicateId},
      {"a text too large", {entry(Op::add, "host:a", big)}, 0, Code::sectionTextTooLarge},
      {"texts too large together",
       {entry(Op::add, "host:a", quarter), entry(Op::add, "host:b", quarter), entry(Op::add, "host:c", quarter),
        entry(Op::add, "host:d", quarter), entry(Op::add, "host:e", "x")},
       4, Code::textsTooLarge},
      {"a text not UTF-8", {entry(Op::add, "host:a", "\xc3")}, 0, Code::textNotUtf8},
      {"add of a kernel id", {entry(Op::add, "quarniks:tone", "x")}, 0, Code::addNeedsHostId},
      {"add with no text", {entry(Op::add, "host:a")}, 0, Code::textRequired},
      {"remove tone", {entry(Op::remove, "quarniks:tone")}, std::nullopt},
      {"remove tone interpolated", {entry(Op::remove, "quarniks:tone", {}, 0, true)}, 0, Code::removeTakesNothing},
      {"remove tone with text", {entry(Op::remove, "quarniks:tone", "x")}, 0, Code::removeTakesNothing},
      {"replace tone", {entry(Op::replace, "quarniks:tone", "x")}, std::nullopt},
      {"replace tone without text", {entry(Op::replace, "quarniks:tone")}, 0, Code::textRequired},
      {"replace identity", {entry(Op::replace, "quarniks:identity", "x")}, std::nullopt},
      {"replace identity without text", {entry(Op::replace, "quarniks:identity")}, 0, Code::textRequired},
      {"remove identity", {entry(Op::remove, "quarniks:identity")}, 0, Code::sectionNotRemovable},
      {"replace env", {entry(Op::replace, "quarniks:env", "x")}, 0, Code::sectionGenerated},
      {"remove kg", {entry(Op::remove, "quarniks:kg")}, 0, Code::sectionGenerated},
      {"replace system", {entry(Op::replace, "quarniks:system", "x")}, 0, Code::sectionLocked},
      {"remove safety-policy", {entry(Op::remove, "quarniks:safety-policy")}, 0, Code::sectionLocked},
      {"replace a host id", {entry(Op::replace, "host:a", "x")}, 0, Code::unknownKernelSection},
      {"replace a host id added before",
       {entry(Op::add, "host:a", "x"), entry(Op::replace, "host:b", "y")}, 1, Code::unknownKernelSection},
      {"replace an unknown kernel id", {entry(Op::replace, "quarniks:weather", "x")}, 0, Code::unknownKernelSection},
      {"replace with an order", {entry(Op::replace, "quarniks:tone", "x", 1)}, 0, Code::orderOnlyForAdd},
      {"remove a host id with an order", {entry(Op::remove, "host:a", {}, -1)}, 0, Code::orderOnlyForAdd},
      {"known variables", {entry(Op::add, "host:a", "{{model}} on {{platform}} in {{workspace_root}}", 0, true)},
       std::nullopt},
      {"another variable", {entry(Op::add, "host:a", "{{user}}", 0, true)}, 0, Code::unknownVariable},
      {"spaces in the braces", {entry(Op::add, "host:a", "{{ model }}", 0, true)}, 0, Code::malformedPlaceholder},
      {"replace checks variables", {entry(Op::replace, "quarniks:tone", "{{Model}}", 0, true)}, 0,
       Code::malformedPlaceholder},
      {"no interpolation, no check",
       {entry(Op::add, "host:a", "{{user}}"), entry(Op::add, "host:b", "{{ model }}")}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<PromptProfileFailure> failure = validatePromptProfile(c.entries);
    if (!c.index) {
      // The streamed part runs only when the expectation fails, so the optional is read only when
      // it holds a value.
      EXPECT_FALSE(failure.has_value()) << static_cast<int>(failure->code);
      // A passing case has no index, and the checks below would read an empty optional.
      continue;
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->index, *c.index);
    EXPECT_EQ(failure->code, c.code);
    EXPECT_EQ(failure->id, c.entries[*c.index].id);
  }
}

TEST(PromptProfileTest, MoreThan64EntriesAreReportedAtIndex64WithoutAnId) {
  std::vector<std::string> ids;
  // The ids are completed before the views are taken; a later push_back could move the strings and
  // leave earlier entries pointing at old memory.
  for (int i = 0; i < 65; ++i) ids.push_back("host:s" + std::to_string(i));
  PromptProfileEntries entries;
  for (const std::string& id : ids) entries.push_back(entry(Op::add, id, "x"));
  const std::optional<PromptProfileFailure> failure = validatePromptProfile(entries);
  ASSERT_TRUE(failure.has_value());
  // Indexes 0 to 63 are allowed, so 64 is the first one over. The failure concerns the count and
  // not one entry's id, so the message has no parentheses after the number.
  EXPECT_EQ(failure->index, 64u);
  EXPECT_EQ(failure->code, Code::tooManySections);
  char buffer[kPromptProfileMessageBufferBytes];
  EXPECT_EQ(formatPromptProfileError(*failure, buffer),
            "prompt profile section 64: the profile has more sections than allowed");
  // One entry fewer gives 64, which is the limit itself and passes.
  entries.pop_back();
  EXPECT_FALSE(validatePromptProfile(entries).has_value());
}

TEST(PromptProfileTest, MessagesNameTheIdAndFallBackWhenTooLong) {
  // An uppercase letter is well-formed UTF-8, so the record decodes and the refusal comes from the
  // id rule, which can name the id in its message.
  HostProfile host(std::vector<HostEntry>{{.id = "host:Upper", .text = "x"}});
  AbiBuffer error{};
  auto checked = checkHostPromptProfile(&host.record, &error);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(messageOf(error),
            "prompt profile section 0 (host:Upper): the id is not quarniks:<name> or host:<name> with a "
            "[a-z0-9][a-z0-9._-]* name of at most 64 bytes");

  char buffer[kPromptProfileMessageBufferBytes];
  const std::string longId(512, 'a');
  // The id alone would fill the buffer, leaving no room for the words around it. The result is
  // then the short general message and not a cut-off one.
  EXPECT_EQ(formatPromptProfileError({.index = 3, .id = longId, .code = Code::duplicateId}, buffer),
            "invalid prompt profile");
  // The longest message that fits exactly: 512 bytes.
  const std::string_view reason = promptProfileReason(Code::duplicateId);
  // The words around the id take 29 bytes with a one-digit index and the reason takes 45, so the
  // id may have 512 - 74 = 438 bytes. A message of 512 bytes fills the buffer completely, and one
  // byte more falls back to the general text.
  const std::size_t fixed = std::string_view("prompt profile section 3 (): ").size() + reason.size();
  const std::string fitting(kPromptProfileMessageBufferBytes - fixed, 'b');
  EXPECT_EQ(formatPromptProfileError({.index = 3, .id = fitting, .code = Code::duplicateId}, buffer).size(), 512u);
  const std::string oneMore = fitting + "b";
  EXPECT_EQ(formatPromptProfileError({.index = 3, .id = oneMore, .code = Code::duplicateId}, buffer),
            "invalid prompt profile");
}

TEST(PromptProfileTest, PlaceholderScanner) {
  struct Case {
    std::string_view text;
    std::optional<Code> want;
  };
  // Only two opening braces start a placeholder, so single braces and a lone closing pair are
  // plain text. A name of lowercase letters and underscores that is not one of the three is
  // unknown; an empty name, a space, a digit, a third brace or a missing end is malformed. The
  // scan goes past valid placeholders, so a bad one later in the text is still found.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"plain { and } and }} alone", std::nullopt},
      {"{{model}}", std::nullopt},
      {"a{{workspace_root}}b{{platform}}c", std::nullopt},
      {"{{model}} then {{other_name}}", Code::unknownVariable},
      {"{{}}", Code::malformedPlaceholder},
      {"{{model", Code::malformedPlaceholder},
      {"{{mo del}}", Code::malformedPlaceholder},
      {"{{model1}}", Code::malformedPlaceholder},
      {"{{{model}}", Code::malformedPlaceholder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(checkProfileVariables(c.text), c.want);
  }
  // Starting at 6 skips {{a}}, which covers bytes 1 to 5. The next placeholder opens at 7 and its
  // last brace is at 15, so end is 16, one past it.
  const PlaceholderFind second = findPlaceholder("x{{a}}y{{model}}", 6);
  ASSERT_EQ(second.scan, PlaceholderScan::found);
  EXPECT_EQ(second.placeholder.start, 7u);
  EXPECT_EQ(second.placeholder.end, 16u);
  EXPECT_EQ(second.placeholder.name, "model");
  // From offset 1 only one opening brace is left, so nothing starts there: the search does not
  // look back.
  EXPECT_EQ(findPlaceholder("{{model}}", 1).scan, PlaceholderScan::none);
}

TEST(PromptProfileTest, EqualityComparesEveryField) {
  const PromptProfileEntries base = {entry(Op::add, "host:a", "x", 5, true)};
  EXPECT_TRUE(promptProfilesEqual(base, base));
  EXPECT_FALSE(promptProfilesEqual(base, {}));
  // The first five differ from base in one field each: operation, id, text, order and interpolate.
  // The last repeats base's entry, so a comparison that ignored the length would pass it.
  const std::vector<PromptProfileEntries> others = {
      {entry(Op::replace, "host:a", "x", 5, true)}, {entry(Op::add, "host:b", "x", 5, true)},
      {entry(Op::add, "host:a", "y", 5, true)},     {entry(Op::add, "host:a", "x", 6, true)},
      {entry(Op::add, "host:a", "x", 5, false)},    {base[0], base[0]},
  };
  for (const PromptProfileEntries& other : others) EXPECT_FALSE(promptProfilesEqual(base, other));
}

TEST(PromptProfileTest, AStoredCopyOutlivesTheHostBytesAndSurvivesAMove) {
  // Held by pointer so that the case can free the strings while the stored copy is still in use.
  auto texts = std::make_unique<std::vector<std::string>>(std::vector<std::string>{"host:a", "first", "second"});
  const PromptProfileEntries source = {entry(Op::add, (*texts)[0], (*texts)[1], -7, true),
                                       entry(Op::replace, "quarniks:tone", (*texts)[2]),
                                       entry(Op::remove, "quarniks:progress")};
  auto stored = copyPromptProfileEntries(source);
  ASSERT_THAT(stored, IsOk());
  // The entries are views into text the profile owns, so they must still point at live memory once
  // that ownership has moved to another object.
  StoredPromptProfile moved = std::move(*stored);
  const PromptProfileEntries expected = source;  // views into texts, compared before they go
  ASSERT_TRUE(promptProfilesEqual(moved.entries(), expected));
  // Overwriting at the same size changes the bytes in place, so a view left on them would show #
  // characters. After the reset below, source and expected must not be read, which is why the
  // comparison comes first.
  for (std::string& t : *texts) t.assign(t.size(), '#');
  texts.reset();
  ASSERT_EQ(moved.entries().size(), 3u);
  EXPECT_EQ(moved.entries()[0].id, "host:a");
  EXPECT_EQ(moved.entries()[0].text, "first");
  EXPECT_EQ(moved.entries()[0].order, -7);
  EXPECT_EQ(moved.entries()[1].text, "second");
  EXPECT_TRUE(moved.entries()[2].text.empty());
}

TEST(PromptProfileTest, RecordsRoundTripEveryOperation) {
  // INT64_MIN checks that the order keeps its sign and all of its 64 bits on the way through the
  // record.
  const PromptProfileEntries entries = {entry(Op::add, "host:a", "{{model}}", INT64_MIN, true),
                                        entry(Op::replace, "quarniks:identity", "me"),
                                        entry(Op::remove, "quarniks:tone")};
  auto record = encodePromptProfileRecord(entries);
  ASSERT_THAT(record, IsOk());
  // The header, then 24 fixed bytes with id and text for each entry: 16 + 39 + 43 + 37 = 135. The
  // remove entry has no text and adds only its 13-byte id.
  EXPECT_EQ(record->size(), 16u + (24 + 6 + 9) + (24 + 17 + 2) + (24 + 13));
  auto back = decodePromptProfileRecord(*record);
  ASSERT_THAT(back, IsOk());
  EXPECT_TRUE(promptProfilesEqual(back->entries(), entries));
}

// The checkpoint reader's checks: each case damages a two-entry record in one place.
TEST(PromptProfileTest, DamagedRecordsAreRefused) {
  const PromptProfileEntries entries = {entry(Op::add, "host:a", "x", 5), entry(Op::remove, "quarniks:tone")};
  const std::vector<std::uint8_t> good = *encodePromptProfileRecord(entries);
  ASSERT_EQ(good.size(), 16u + 31 + 37);
  // The second entry starts at 47. Within an entry, byte 0 is the operation, 1 the interpolate
  // flag, 2 to 7 are zero, 8 to 15 the order, 16 to 19 the id length, 20 to 23 the text length,
  // and the id starts at 24. For the first entry, which starts at 16, byte 32 is thus the id
  // length and byte 39 the high byte of the text length.
  const std::size_t second = 16 + 31;
  struct Case {
    std::string_view name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    Error want;
  };
  // A count must match the bytes exactly: four entries need at least 16 + 4 * 24 = 112 bytes and
  // only 84 exist, while a count of 1 leaves the last 37 unread. An id such as quarniks:zone is
  // well formed but not in the kernel table, so it gives UnsupportedSchema and not Corrupt.
  const std::vector<Case> cases = {
      {"shorter than a header", [](auto& r) { r.resize(15); }, Error::Corrupt},
      {"wrong tag", [](auto& r) { r[6] = 'X'; }, Error::Corrupt},
      {"tag without its zero", [](auto& r) { r[7] = 1; }, Error::Corrupt},
      {"count 0", [](auto& r) { r[8] = 0; }, Error::Corrupt},
      {"count beyond the bytes", [](auto& r) { r[8] = 4; }, Error::Corrupt},
      {"count 1 leaves bytes", [](auto& r) { r[8] = 1; }, Error::Corrupt},
      {"word at 12", [](auto& r) { r[15] = 1; }, Error::Corrupt},
      {"op 0", [](auto& r) { r[16] = 0; }, Error::Corrupt},
      {"op 4", [second](auto& r) { r[second] = 4; }, Error::Corrupt},
      {"interpolate 2", [](auto& r) { r[17] = 2; }, Error::Corrupt},
      {"a padding byte", [](auto& r) { r[23] = 1; }, Error::Corrupt},
      {"id past the end", [](auto& r) { r[32] = 200; }, Error::Corrupt},
      {"text past the end", [second](auto& r) { r[second + 20] = 1; }, Error::Corrupt},
      {"huge text length", [](auto& r) { r[39] = 0xff; }, Error::Corrupt},
      {"one trailing byte", [](auto& r) { r.push_back(0); }, Error::Corrupt},
      {"one byte short", [](auto& r) { r.pop_back(); }, Error::Corrupt},
      {"a duplicate id", [second](auto& r) { r[second] = 1; std::memcpy(&r[second + 24], "host:a\0\0\0\0\0\0\0", 13);
         // The id and text lengths 6 + 7 add up to the 13 bytes the old id took, so the record
         // still ends where it should. The entry is now an add with a text of seven zero bytes,
         // which leaves the repeated id as the reason for refusal.
         r[second + 16] = 6; r[second + 20] = 7; }, Error::Corrupt},
      {"an invalid id", [](auto& r) { r[16 + 24] = 'H'; }, Error::Corrupt},
      {"an unknown kernel section", [second](auto& r) { r[second + 24 + 9] = 'z'; }, Error::UnsupportedSchema},
      {"remove turned into replace without text", [second](auto& r) { r[second] = 2; }, Error::Corrupt},
  };
  // The undamaged record must decode first; otherwise the refusals below could have another cause
  // than the damage.
  ASSERT_THAT(decodePromptProfileRecord(good), IsOk());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> record = good;
    c.damage(record);
    EXPECT_THAT(decodePromptProfileRecord(record), ErrorIs(c.want));
  }
}

TEST(PromptProfileTest, RecordsOfUnknownVariablesAreUnsupported) {
  const PromptProfileEntries entries = {entry(Op::add, "host:a", "{{user}}", 0, false)};
  std::vector<std::uint8_t> record = *encodePromptProfileRecord(entries);
  // With interpolation off the braces are plain text, so the same bytes are accepted until the
  // flag changes.
  ASSERT_THAT(decodePromptProfileRecord(record), IsOk());
  record[17] = 1;  // interpolate: now the text names a variable this build does not have
  EXPECT_THAT(decodePromptProfileRecord(record), ErrorIs(Error::UnsupportedSchema));
}

TEST(PromptProfileTest, TheKernelSectionTable) {
  ASSERT_EQ(kernelSections().size(), 17u);
  EXPECT_EQ(kernelSections().front().id, "quarniks:identity");
  EXPECT_EQ(kernelSections().back().id, "quarniks:kg");
  EXPECT_EQ(findKernelSection("quarniks:output-efficiency")->sectionClass, KernelSectionClass::removable);
  EXPECT_EQ(findKernelSection("quarniks:deferred-tools")->sectionClass, KernelSectionClass::replaceable);
  // The prefix is part of the key: tone exists under quarniks: but is not found under host:.
  EXPECT_FALSE(findKernelSection("host:tone").has_value());
}

}  // namespace
}  // namespace engine::core
