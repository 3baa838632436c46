#include "app/stores/scheduled_reader.h"

#include <string>

#include <gtest/gtest.h>

namespace app {
namespace {

namespace json = platform::json;

// One item touching every key, with "ID" standing where the test puts its id value and the
// placeholders below replaced case by case.
constexpr std::string_view kItem =
    R"({"id":ID,"epoch":3,"title":"Nightly","binding":{"model_ref":{"source_id":"s","model_id":"m"},)"
    R"("source_generation":1,"selection_revision":2,"protocol":"messages"},"permission_profile":"approval_required",)"
    R"("input":{"kind":"text","text":"run it"},"recurrence":RECURRENCE,"enabled":ENABLED,"health":"ok",)"
    R"(FAILURE"next_run_at_unix_seconds":null,"occurrences":[{"planned_at_unix_seconds":10,)"
    R"("triggered_at_unix_seconds":"11","source":"timer","result":"started","task_id":7,"reason":null,)"
    R"("task_outcome":"completed","notification_sent":false}]EXTRA})";

struct Parts {
  std::string id = "42";
  std::string recurrence = R"({"kind":"interval","start_at_unix_seconds":5,"every_seconds":60})";
  std::string enabled = "true";
  std::string failure = R"("failure_reason":"none",)";
  std::string extra;
};

std::string replaceAll(std::string s, std::string_view from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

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
  std::expected<List<ScheduledTaskItem>, Error> read(const std::string& items) {
    const std::string doc = R"({"items":)" + items + "}";
    auto root = parseHistoryPayload(document_, doc);
    if (!root) return std::unexpected(root.error());
    return readScheduledTaskItems(arena_, *root->find("items"), ScheduledReadOptions{});
  }
  std::expected<List<ScheduledTaskItem>, Error> readOne(const Parts& p) { return read("[" + itemJson(p) + "]"); }

  json::Document document_;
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
  EXPECT_FALSE(item.recurrence.atUnixSeconds.present);
  EXPECT_EQ(item.recurrence.everySeconds.value, 60u);
  EXPECT_EQ(item.enabled, 1);
  EXPECT_EQ(item.failureReason.view(), "none");
  EXPECT_FALSE(item.nextRunAtUnixSeconds.present);
  ASSERT_EQ(item.occurrences.count, 1u);
  EXPECT_EQ(item.occurrences[0].triggeredAtUnixSeconds, 11u);
  EXPECT_EQ(item.occurrences[0].taskId, 7u);
  EXPECT_FALSE(item.occurrences[0].reason.present());
  EXPECT_EQ(item.occurrences[0].taskOutcome.view(), "completed");
}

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
  const Case kCases[] = {
      {"quoted id", with([](Parts& p) { p.id = R"("42")"; }), std::nullopt},
      {"whole real id", with([](Parts& p) { p.id = "42.0"; }), std::nullopt},
      {"exponent id", with([](Parts& p) { p.id = "4.2e1"; }), std::nullopt},
      {"largest id", with([](Parts& p) { p.id = "18446744073709551615"; }), std::nullopt, UINT64_MAX},
      {"fraction id", with([](Parts& p) { p.id = "42.5"; }), Error::InvalidNumber},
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
      {"duplicate key", with([](Parts& p) { p.extra = R"(,"health":"ok")"; }), Error::DuplicateField},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = readOne(c.parts);
    if (c.want) {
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

TEST_F(ScheduledReaderTest, WrongShapes) {
  EXPECT_EQ(read(R"("[]")").error(), Error::UnexpectedToken);
  EXPECT_EQ(read("{}").error(), Error::UnexpectedToken);
  EXPECT_EQ(read("[1]").error(), Error::UnexpectedToken);
  auto root = parseHistoryPayload(document_, R"({"o":{"a":1},"m":{"source_id":"s"}})");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(readScheduledItemOccurrences(arena_, *root->find("o"), {}).error(), Error::UnexpectedToken);
  EXPECT_EQ(readScheduledItemModelRef(*root->find("m"), {}).error(), Error::MissingField);
  EXPECT_EQ(readScheduledItemInput(*root->find("o"), {}).error(), Error::UnknownField);
  EXPECT_EQ(readScheduledItemInput(*root->find("o"), {ReadMode::Lenient}).error(), Error::MissingField);
  EXPECT_EQ(read("[{]").error(), Error::SyntaxError);
}

}  // namespace
}  // namespace app
