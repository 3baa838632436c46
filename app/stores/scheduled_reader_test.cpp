/*
 * Checks the scheduled-task reader by substituting pieces of JSON into one complete item and
 * comparing the resulting fields or error code. Most tests go through the fixture's read, which
 * keeps the input alive, scans it, reads the list and then requires the end of the text; companion
 * readers get a scanner of their own from scan. The cases cover value forms, missing, repeated and
 * unknown keys, escaped keys and texts, size limits and misplaced tokens. The last test uses its
 * own arena and refuses one allocation after another.
 */
#include "app/stores/scheduled_reader.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json/parse.h"
#include "platform/json/write.h"

namespace app {
namespace {

// One item touching every key, with "ID" standing where the test puts its id value and the
// placeholders below replaced case by case.
constexpr std::string_view kItem =
    R"({"id":ID,"epoch":3,"title":"Nightly","binding":{"model_ref":{"source_id":"s","model_id":"m"},)"
    R"("source_generation":1,"selection_revision":2,"protocol":"messages"},"permission_profile":"approval_required",)"
    R"("input":{"kind":"text","text":"run it"},"recurrence":RECURRENCE,"enabled":ENABLED,"health":"ok",)"
    R"(FAILURE"next_run_at_unix_seconds":null,"occurrences":[{"planned_at_unix_seconds":10,)"
    R"("triggered_at_unix_seconds":"11","source":"timer","result":"started","task_id":7,"reason":null,)"
    R"("task_outcome":"completed","notification_sent":false}]EXTRA})";

// Each part is raw JSON text, so a case can insert a quoted number or a malformed literal.
// `failure` carries its trailing comma and `extra` its leading one, so emptying either still
// leaves valid JSON.
struct Parts {
  std::string id = "42";
  std::string recurrence = R"({"kind":"interval","start_at_unix_seconds":5,"every_seconds":60})";
  std::string enabled = "true";
  std::string failure = R"("failure_reason":"none",)";
  std::string extra;
};

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again: "aXb" with X to XX gives "aXXb". `from` must not be empty, as it would match at
// each position and the loop would not end.
std::string replaceAll(std::string s, std::string_view from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Later replacements also run over text inserted by earlier ones, so a part must not contain the
// name of a placeholder still to come.
std::string itemJson(const Parts& p) {
  std::string s(kItem);
  s = replaceAll(s, "ID", p.id);
  s = replaceAll(s, "RECURRENCE", p.recurrence);
  s = replaceAll(s, "ENABLED", p.enabled);
  s = replaceAll(s, "FAILURE", p.failure);
  s = replaceAll(s, "EXTRA", p.extra);
  return s;
}

class ScheduledReaderTest : public ::testing::Test {
 protected:
  // The items read from `items` (kept alive here: texts without escapes are views into it), and
  // nothing after them.
  std::expected<List<ScheduledTaskItem>, Error> read(const std::string& items, ScheduledReadOptions options = {}) {
    // Held by pointer because the vector may move its elements as it grows. A short string can
    // keep its characters inside the object, so moving the string itself would leave earlier views
    // dangling.
    texts_.push_back(std::make_unique<std::string>(items));
    // The options are split here: the byte limit goes to the scanner, the two key rules to the
    // reader.
    JsonScanner scanner(*texts_.back(), arena_, options.maxValueBytes);
    auto got = readScheduledTaskItems(arena_, scanner, options);
    // The end of the text is checked only after a good read, so a reader's error is not replaced
    // by a later one.
    if (got) {
      if (auto end = scanner.finish(); !end) return std::unexpected(end.error());
    }
    return got;
  }
  std::expected<List<ScheduledTaskItem>, Error> readOne(const Parts& p, ScheduledReadOptions options = {}) {
    return read("[" + itemJson(p) + "]", options);
  }
  // A scanner over one value for a companion reader.
  JsonScanner& scan(std::string value) {
    texts_.push_back(std::make_unique<std::string>(std::move(value)));
    // Also held by pointer, so the returned reference stays good when later calls add scanners.
    // The limit equals the default of maxValueBytes.
    scanners_.push_back(std::make_unique<JsonScanner>(*texts_.back(), arena_, 262'144));
    return *scanners_.back();
  }

  // Grows for the length of one test; the last element is the input of the latest read or scan.
  std::vector<std::unique_ptr<std::string>> texts_;
  std::vector<std::unique_ptr<JsonScanner>> scanners_;
  HistoryArena arena_{systemStateAllocator()};
};

TEST_F(ScheduledReaderTest, EmptyItemsAndAFullItem) {
  auto empty = read("[]");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->count, 0u);

  auto one = readOne(Parts{});
  ASSERT_TRUE(one.has_value()) << errorName(one.error());
  ASSERT_EQ(one->count, 1u);
  const ScheduledTaskItem& item = (*one)[0];
  EXPECT_EQ(item.id, 42u);
  EXPECT_EQ(item.epoch, 3u);
  EXPECT_EQ(item.title.view(), "Nightly");
  EXPECT_EQ(item.binding.modelRef.sourceId.view(), "s");
  EXPECT_EQ(item.binding.modelRef.modelId.view(), "m");
  EXPECT_EQ(item.binding.selectionRevision, 2u);
  EXPECT_EQ(item.binding.protocol.view(), "messages");
  EXPECT_EQ(item.input.text.view(), "run it");
  EXPECT_EQ(item.recurrence.kind.view(), "interval");
  // The default recurrence has no such key, which covers absence by omission;
  // next_run_at_unix_seconds below is an explicit null and covers the other way.
  EXPECT_FALSE(item.recurrence.atUnixSeconds.present);
  EXPECT_EQ(item.recurrence.everySeconds.value, 60u);
  EXPECT_EQ(item.enabled, 1);
  EXPECT_EQ(item.failureReason.view(), "none");
  EXPECT_FALSE(item.nextRunAtUnixSeconds.present);
  ASSERT_EQ(item.occurrences.count, 1u);
  // The template writes this one as the string "11", so the quoted form of an integer is covered
  // too.
  EXPECT_EQ(item.occurrences[0].triggeredAtUnixSeconds, 11u);
  EXPECT_EQ(item.occurrences[0].taskId, 7u);
  EXPECT_FALSE(item.occurrences[0].reason.present());
  EXPECT_EQ(item.occurrences[0].taskOutcome.view(), "completed");
  EXPECT_EQ(item.occurrences[0].notificationSent, 0);

  // The field defaults to 0, so the check for 1 above shows that a value gets stored, and this one
  // that false does not become 1.
  Parts disabled;
  disabled.enabled = "false";
  auto off = readOne(disabled);
  ASSERT_TRUE(off.has_value()) << errorName(off.error());
  EXPECT_EQ((*off)[0].enabled, 0);
}

// Each row departs from the default item in one part, so its error can be put down to that part.
// Accepted rows also compare the id, 42 unless the row gives another.
TEST_F(ScheduledReaderTest, ValueAndKeyRules) {
  struct Case {
    const char* name;
    Parts parts;
    std::optional<Error> want;  // none: accepted
    std::uint64_t id = 42;
  };
  const auto with = [](auto change) {
    Parts p;
    change(p);
    return p;
  };
  // Numbers must be judged by their exact decimal value. As a double, 42.0000000000000000001 would
  // round to 42 and 18446744073709551615.0 to 2^64, yet the first has to be refused and the second
  // accepted. A negative integer counts as out of range, so -1 is Overflow and not InvalidNumber.
  const Case kCases[] = {
      {"quoted id", with([](Parts& p) { p.id = R"("42")"; }), std::nullopt},
      {"whole real id", with([](Parts& p) { p.id = "42.0"; }), std::nullopt},
      {"exponent id", with([](Parts& p) { p.id = "4.2e1"; }), std::nullopt},
      {"largest id", with([](Parts& p) { p.id = "18446744073709551615"; }), std::nullopt, UINT64_MAX},
      {"largest id as a whole real", with([](Parts& p) { p.id = "18446744073709551615.0"; }), std::nullopt,
       UINT64_MAX},
      {"fraction id", with([](Parts& p) { p.id = "42.5"; }), Error::InvalidNumber},
      {"fraction past a double's precision", with([](Parts& p) { p.id = "42.0000000000000000001"; }),
       Error::InvalidNumber},
      {"negative id", with([](Parts& p) { p.id = "-1"; }), Error::Overflow},
      {"id past u64", with([](Parts& p) { p.id = "18446744073709551616"; }), Error::Overflow},
      {"id not digits", with([](Parts& p) { p.id = R"("4x")"; }), Error::InvalidCharacter},
      {"id null", with([](Parts& p) { p.id = "null"; }), Error::UnexpectedToken},
      {"no failure_reason", with([](Parts& p) { p.failure = ""; }), Error::MissingField},
      {"null failure_reason", with([](Parts& p) { p.failure = R"("failure_reason":null,)"; }), std::nullopt},
      {"recurrence without every_seconds", with([](Parts& p) { p.recurrence = R"({"kind":"once","at_unix_seconds":9})"; }),
       std::nullopt},
      {"recurrence without kind", with([](Parts& p) { p.recurrence = R"({"every_seconds":9})"; }), Error::MissingField},
      {"extra label", with([](Parts& p) { p.extra = R"(,"label":"x")"; }), Error::UnknownField},
      {"enabled 1", with([](Parts& p) { p.enabled = "1"; }), Error::UnexpectedToken},
      {"enabled \"true\"", with([](Parts& p) { p.enabled = R"("true")"; }), Error::UnexpectedToken},
      // What stands in a value's place but is no JSON value at all is a syntax fault, whatever
      // kind the key wants.
      {"id a misspelt literal", with([](Parts& p) { p.id = "nul"; }), Error::SyntaxError},
      {"enabled a misspelt literal", with([](Parts& p) { p.enabled = "nul"; }), Error::SyntaxError},
      {"enabled a malformed number", with([](Parts& p) { p.enabled = "01"; }), Error::SyntaxError},
      {"failure_reason a misspelt literal", with([](Parts& p) { p.failure = R"("failure_reason":tru,)"; }),
       Error::SyntaxError},
      {"duplicate key", with([](Parts& p) { p.extra = R"(,"health":"ok")"; }), Error::DuplicateField},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = readOne(c.parts);
    if (c.want) {
      // A failed ASSERT returns from the test, so the rows after it do not run; a wrong error code
      // alone lets the loop go on.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.want) << errorName(got.error());
    } else {
      ASSERT_TRUE(got.has_value()) << errorName(got.error());
      EXPECT_EQ((*got)[0].id, c.id);
    }
  }
}

TEST_F(ScheduledReaderTest, EscapedKeyIsTheKeyItDecodesTo) {
  std::string item = itemJson(Parts{});
  item.replace(item.find(R"("id")"), 4, R"("\u0069d")");
  auto got = read("[" + item + "]");
  ASSERT_TRUE(got.has_value()) << errorName(got.error());
  EXPECT_EQ((*got)[0].id, 42u);
}

// However long its escaped form, a key is the key it decodes to.
TEST_F(ScheduledReaderTest, AKeyEscapedInFullIsTheKeyItDecodesTo) {
  std::string item = itemJson(Parts{});
  std::string escaped = "\"";
  for (const char c : std::string_view("next_run_at_unix_seconds")) {
    char unit[7];
    std::snprintf(unit, sizeof unit, "\\u%04x", static_cast<unsigned>(c));
    escaped += unit;
  }
  escaped += "\"";
  // 24 letters at 6 bytes each and two quotes make 146 bytes. The check keeps the key long should
  // its name be changed.
  ASSERT_GT(escaped.size(), 64u);
  // 31 is the length of the quoted key (26), the colon and null (4). The value becomes 77 because
  // null would look the same as a key that was not matched.
  item.replace(item.find(R"("next_run_at_unix_seconds":null)"), 31, escaped + ":77");
  auto got = read("[" + item + "]");
  ASSERT_TRUE(got.has_value()) << errorName(got.error());
  EXPECT_EQ((*got)[0].nextRunAtUnixSeconds.value, 77u);
  EXPECT_EQ((*got)[0].nextRunAtUnixSeconds.present, 1);
}

// Every key of every object of an item, left out in turn: MissingField, except the four that
// read as null when absent.
TEST_F(ScheduledReaderTest, EveryKeyIsRequiredUnlessItMayBeAbsent) {
  const std::string full = itemJson(Parts{});
  auto parsed = platform::json::parse(full);
  ASSERT_TRUE(parsed.has_value());
  // The key counts tie this table to the template. recurrence has 3 because the default item
  // leaves out at_unix_seconds.
  const struct {
    std::vector<std::string_view> path;  // "0" is the first occurrence
    std::vector<std::string_view> optional;
    std::size_t keys;
  } kObjects[] = {
      {{}, {}, 12},
      {{"binding"}, {}, 4},
      {{"binding", "model_ref"}, {}, 2},
      {{"input"}, {"text"}, 2},
      {{"recurrence"}, {"start_at_unix_seconds", "every_seconds"}, 3},
      {{"occurrences", "0"}, {}, 8},
  };
  // Follows the path from the root and returns a pointer into that same tree; an empty path gives
  // the root itself. A step that finds nothing comes back as null for the caller to check.
  const auto walk = [](platform::json::Value& root, const std::vector<std::string_view>& path) {
    platform::json::Value* at = &root;
    for (const std::string_view step : path) {
      if (at == nullptr) return at;
      at = step == "0" ? &(*at->asArray())[0] : at->find(step);
    }
    return at;
  };
  for (const auto& object : kObjects) {
    platform::json::Value* members = walk(*parsed, object.path);
    ASSERT_NE(members, nullptr);
    // A key added to the template fails here until the table is updated, so it cannot go untested
    // unnoticed.
    ASSERT_EQ(members->size(), object.keys);
    for (std::size_t i = 0; i < object.keys; ++i) {
      // A fresh copy for each key, so that exactly one is missing at a time.
      platform::json::Value copy = *parsed;
      platform::json::Value::Object& in = *walk(copy, object.path)->asObject();
      // Copied before the erase, which shifts the later members into this slot.
      const std::string key = in[i].key;
      SCOPED_TRACE(key);
      in.erase(in.begin() + static_cast<std::ptrdiff_t>(i));
      auto got = read("[" + platform::json::write(copy) + "]");
      if (std::find(object.optional.begin(), object.optional.end(), key) != object.optional.end()) {
        ASSERT_TRUE(got.has_value()) << errorName(got.error());
        // Picks the field by key name. The last branch stands for start_at_unix_seconds, so
        // another optional key would need a branch of its own.
        EXPECT_FALSE(key == "text" ? (*got)[0].input.text.present()
                                   : key == "every_seconds" ? (*got)[0].recurrence.everySeconds.present != 0
                                                            : (*got)[0].recurrence.startAtUnixSeconds.present != 0);
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), Error::MissingField) << errorName(got.error());
      }
    }
  }
}

TEST_F(ScheduledReaderTest, TheDuplicateKeyRuleDecidesWhichValueStands) {
  // "health" twice, and a whole "binding" twice: the second one's protocol is "chat".
  Parts twice;
  twice.extra = R"(,"health":"failed","binding":{"model_ref":{"source_id":"s2","model_id":"m2"},)"
                R"("source_generation":8,"selection_revision":9,"protocol":"chat"})";
  // The null texts in the Refuse row are not compared, since the loop moves on after checking the
  // error.
  const struct {
    DuplicateKeys rule;
    std::optional<Error> error;
    const char* health;
    const char* protocol;
  } kCases[] = {
      {DuplicateKeys::Refuse, Error::DuplicateField, nullptr, nullptr},
      {DuplicateKeys::FirstWins, std::nullopt, "ok", "messages"},
      {DuplicateKeys::LastWins, std::nullopt, "failed", "chat"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.rule));
    ScheduledReadOptions options;
    options.duplicateKeys = c.rule;
    auto got = readOne(twice, options);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << errorName(got.error());
    EXPECT_EQ((*got)[0].health.view(), c.health);
    EXPECT_EQ((*got)[0].binding.protocol.view(), c.protocol);
    // The list stands before the repeated keys and is given once, so handling them must leave it
    // untouched under both accepting rules.
    EXPECT_EQ((*got)[0].occurrences.count, 1u);
  }
  // A value dropped under first-wins must still be good JSON of the key's kind.
  Parts bad;
  bad.extra = R"(,"enabled":"yes")";
  ScheduledReadOptions first;
  // Under the default rule the second "enabled" would be DuplicateField before "yes" was even
  // read.
  first.duplicateKeys = DuplicateKeys::FirstWins;
  EXPECT_EQ(readOne(bad, first).error(), Error::UnexpectedToken);
}

TEST_F(ScheduledReaderTest, TextsAreViewsOfTheInputUnlessEscapedAndNoValueIsLongerThanTheLimit) {
  Parts escaped;
  escaped.failure = R"("failure_reason":"line\nbreak \u00e9",)";
  auto got = readOne(escaped);
  ASSERT_TRUE(got.has_value()) << errorName(got.error());
  // readOne stores its text last, so this is the input just read; it has to be taken before the
  // next read adds another.
  const std::string& input = *texts_.back();
  // Compares addresses and not contents, which is what tells a view from a copy.
  const auto inside = [&](ByteText t) { return t.data >= input.data() && t.data < input.data() + input.size(); };
  EXPECT_TRUE(inside((*got)[0].title));
  EXPECT_EQ((*got)[0].title.view(), "Nightly");
  // The decoded text exists nowhere in the input: the line break is two characters there and one
  // byte here.
  EXPECT_FALSE(inside((*got)[0].failureReason));
  EXPECT_EQ((*got)[0].failureReason.view(), "line\nbreak \u00e9");

  // The title "Nightly" is 7 bytes, "approval_required" the longest text (17): the limit holds
  // each value, the key names are not values.
  ScheduledReadOptions options;
  options.maxValueBytes = 17;
  EXPECT_TRUE(readOne(Parts{}, options).has_value());
  // One byte below the longest text, so "approval_required" no longer fits.
  options.maxValueBytes = 16;
  EXPECT_EQ(readOne(Parts{}, options).error(), Error::FieldTooLarge);
  Parts longId;
  // 20 digits against a limit of 19 break two rules at once; the leading zero is the one that must
  // be reported.
  longId.id = "00000000000000000042";
  options.maxValueBytes = 19;
  EXPECT_EQ(readOne(longId, options).error(), Error::SyntaxError) << "a leading zero is not JSON";
  // 17 digits, exactly the limit.
  longId.id = "42" + std::string(15, '0');
  options.maxValueBytes = 17;
  auto wide = readOne(longId, options);
  ASSERT_TRUE(wide.has_value()) << errorName(wide.error());
  EXPECT_EQ((*wide)[0].id, 42'000'000'000'000'000u);
  // An 18th digit makes 420'000'000'000'000'000, which still fits 64 bits, so the error comes from
  // the length and not from the range.
  longId.id += "0";
  EXPECT_EQ(readOne(longId, options).error(), Error::FieldTooLarge);
}

TEST_F(ScheduledReaderTest, UnderTheSkipRuleAnUnknownKeysWholeValueIsPassedOver) {
  Parts extra;
  extra.extra = R"(,"label":{"nested":[1,"two",{"three":null}],"x":true})";
  ScheduledReadOptions lenient;
  lenient.unknownKeys = ReadMode::Lenient;
  auto got = readOne(extra, lenient);
  ASSERT_TRUE(got.has_value()) << errorName(got.error());
  EXPECT_EQ((*got)[0].id, 42u);
  EXPECT_EQ(readOne(extra).error(), Error::UnknownField);
  // The array is closed by a brace. Skipping a value still checks its structure, so leniency about
  // keys does not extend to broken JSON.
  extra.extra = R"(,"label":{"nested":[1,}})";
  EXPECT_EQ(readOne(extra, lenient).error(), Error::SyntaxError);
}

TEST_F(ScheduledReaderTest, WrongShapes) {
  // A JSON string whose content looks like an empty array is still a string.
  EXPECT_EQ(read(R"("[]")").error(), Error::UnexpectedToken);
  EXPECT_EQ(read("{}").error(), Error::UnexpectedToken);
  EXPECT_EQ(read("[1]").error(), Error::UnexpectedToken);
  const std::string o = R"({"a":1})", m = R"({"source_id":"s"})";
  EXPECT_EQ(readScheduledItemOccurrences(arena_, scan(o), {}).error(), Error::UnexpectedToken);
  EXPECT_EQ(readScheduledItemModelRef(arena_, scan(m), {}).error(), Error::MissingField);
  EXPECT_EQ(readScheduledItemInput(arena_, scan(o), {}).error(), Error::UnknownField);
  // Sets the first option and leaves the others at their defaults. The unknown "a" is now skipped,
  // and what remains lacks "kind".
  EXPECT_EQ(readScheduledItemInput(arena_, scan(o), {ReadMode::Lenient}).error(), Error::MissingField);
  EXPECT_EQ(read("[{]").error(), Error::SyntaxError);
  // A value where a key belongs is a stray token; what is no JSON token at all stays the
  // scanner's error.
  const struct {
    std::string_view items;
    Error error;
  } kKeyPlaces[] = {
      {R"([{7:1}])", Error::UnexpectedToken},
      {R"([{"id":1,2}])", Error::UnexpectedToken},
      {R"([{"id":1,{}}])", Error::UnexpectedToken},
      {R"([{"input":{null:1}}])", Error::UnexpectedToken},
      {R"([{"id":1,[]:1}])", Error::UnexpectedToken},
      {R"([{"id":1,true:1}])", Error::UnexpectedToken},
      {R"([{"binding":{false:1}}])", Error::UnexpectedToken},
      {R"([{-1:1}])", Error::UnexpectedToken},
      {R"([{"id":1,}])", Error::SyntaxError},
      {R"([{x:1}])", Error::SyntaxError},
      {R"([{"id":1 "epoch":2}])", Error::SyntaxError},
  };
  for (const auto& c : kKeyPlaces) {
    SCOPED_TRACE(c.items);
    // The second read serves the failure message and runs only when the comparison fails.
    EXPECT_EQ(read(std::string(c.items)).error(), c.error) << errorName(read(std::string(c.items)).error());
  }
}

// Enough items that the list grows through several arena blocks, each with a text decoded from
// escapes: every refused allocation, whichever it is, ends the read with OutOfMemory.
TEST_F(ScheduledReaderTest, ARefusedAllocationAnywhereIsOutOfMemory) {
  Parts escaped;
  escaped.failure = R"("failure_reason":"line\nbreak",)";
  std::string items = "[";
  for (int i = 0; i < 600; ++i) items += (i == 0 ? "" : ",") + itemJson(escaped);
  items += "]";
  TestStateAllocator allocator;
  std::uint64_t refused = 0;
  // Round n refuses the n-th request. The rounds go on until the whole read needs fewer than n
  // requests and succeeds; 64 bounds the loop.
  for (std::uint64_t n = 1; n < 64; ++n) {
    SCOPED_TRACE(n);
    // Counting restarts with each round, so n is relative to this round's first request.
    allocator.resetCounts();
    allocator.refuseRequest(n);
    {
      // Scanner and arena live in an inner scope, so both are gone when the live blocks are
      // counted below.
      HistoryArena arena(allocator.allocator());
      JsonScanner scanner(items, arena, 262'144);
      auto got = readScheduledTaskItems(arena, scanner, {});
      if (got) {
        // Must hold before element 599 is touched.
        ASSERT_EQ(got->count, 600u);
        EXPECT_EQ((*got)[599].failureReason.view(), "line\nbreak");
        break;
      }
      EXPECT_EQ(got.error(), Error::OutOfMemory) << errorName(got.error());
      ++refused;
    }
    // A read cut short must give back what it had already taken: no block may outlive the arena.
    EXPECT_EQ(allocator.liveBlocks(), 0u);
  }
  allocator.refuseRequest(0);
  // The list alone needs more than one block of the arena.
  EXPECT_GE(refused, 3u);
}

}  // namespace
}  // namespace app
