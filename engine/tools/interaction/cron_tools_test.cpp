/*
 * Checks the cron matcher and the three Cron handlers through their public functions, comparing
 * whole answer texts, stored jobs and error codes. The first two tests call the matcher directly
 * with fixed times, so they need no store or clock. The fixture tests share one store whose clock
 * is held at a chosen second, which makes every expected fire time exact. A job goes in through
 * cronCreateTool and is then read back from the store, so both the answer and the stored state are
 * seen. The last two tests use neither fixture nor fixed clock: one runs the handlers without a
 * store, the other compares the default clock with the system's.
 */
#include "engine/tools/interaction/cron_tools.h"

#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/tools/core/tool_context.h"
#include "tests/support/matchers.h"

namespace engine::tools {
namespace {

using testing::MatchesRegex;
using testing_support::ErrorIs;
using testing_support::IsOkAndHolds;

// Unix seconds of a UTC time, counted independently of the code under test.
std::int64_t utc(int year, unsigned month, unsigned day, int hour, int minute, int second) {
  // Years are counted from March, so a leap day is the last day of its year and January and
  // February belong to the year before. 2026-12-28 gives y 2026, era 5, yoe 26, doy 302 and doe
  // 9798, hence day 20815 since 1970, a Monday.
  const std::int64_t y = month <= 2 ? year - 1 : year;
  // Division truncates toward zero, so a negative year is first lowered by 399 to round down to
  // its 400-year era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // The fraction gives the days before a month counted from March: 0 for March, 155 / 5 = 31 for
  // April, 275 for December. The branch also keeps the unsigned month - 3 from wrapping.
  const std::int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. 1970-01-01 comes to 4 * 146097 + 135080 = 719468, so
  // subtracting that makes it day 0.
  const std::int64_t days = era * 146097 + doe - 719468;
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

TEST(CronFire, FirstMatchingMinuteAfterTheCurrentOne) {
  struct Case {
    std::string_view name, expression;
    std::int64_t now;
    std::optional<std::int64_t> want;
  };
  // Some rows depend on the calendar. 28 December 2026 is a Monday, so at 09:00:30 the next "0 9 *
  // * 1" is a week later. 29 February 2028 lies 365 days after 1 March 2027, inside the search
  // window, but two years after 1 March 2026. "0 12 1 * 0" needs the first of a month to be a
  // Sunday as well, which takes until November. In "1,*" the star is a list item that does not
  // parse, so only minute 1 matches.
  const Case cases[] = {
      {"every quarter hour", "*/15 * * * *", utc(2026, 12, 28, 10, 7, 59),
       utc(2026, 12, 28, 10, 15, 0)},
      {"every minute", "* * * * *", utc(2026, 12, 28, 10, 7, 59), utc(2026, 12, 28, 10, 8, 0)},
      {"the current minute is never a candidate", "0 9 * * 1", utc(2026, 12, 28, 9, 0, 30),
       utc(2027, 1, 4, 9, 0, 0)},
      {"blanks and tabs between fields", " \t0  9\t* * 1 ", utc(2026, 12, 21, 8, 0, 0),
       utc(2026, 12, 21, 9, 0, 0)},
      {"31 February never comes", "0 0 31 2 *", utc(2026, 12, 28, 0, 0, 0), std::nullopt},
      {"29 February within 366 days", "0 0 29 2 *", utc(2027, 3, 1, 0, 0, 0),
       utc(2028, 2, 29, 0, 0, 0)},
      {"29 February too far", "0 0 29 2 *", utc(2026, 3, 1, 0, 0, 0), std::nullopt},
      {"a first that is a Sunday", "0 12 1 * 0", utc(2026, 3, 2, 0, 0, 0),
       utc(2026, 11, 1, 12, 0, 0)},
      {"list with a star item", "1,* * * * *", utc(2026, 12, 28, 10, 7, 0),
       utc(2026, 12, 28, 11, 1, 0)},
      {"even months", "0 0 1 */2 *", utc(2026, 12, 28, 0, 0, 0), utc(2027, 2, 1, 0, 0, 0)},
      {"range", "30 8-9 * * *", utc(2026, 12, 28, 9, 30, 0), utc(2026, 12, 29, 8, 30, 0)},
      {"out-of-range value never matches", "60 * * * *", utc(2026, 12, 28, 0, 0, 0),
       std::nullopt},
      {"before 1970", "0 0 1 1 *", utc(1969, 12, 31, 23, 59, 59), utc(1970, 1, 1, 0, 0, 0)},
      {"six fields", "* * * * * *", utc(2026, 12, 28, 0, 0, 0), std::nullopt},
      {"four fields", "* * * *", utc(2026, 12, 28, 0, 0, 0), std::nullopt},
      {"empty", "", utc(2026, 12, 28, 0, 0, 0), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are optionals, so a row that wants nullopt fails if any time at all is returned.
    EXPECT_EQ(nextCronFire(c.expression, c.now), c.want);
  }
}

TEST(CronFire, FieldGrammar) {
  struct Case {
    std::string_view field;
    std::int64_t value;
    bool want;
  };
  // The rows cover the edges of the grammar: both ends of a range belong to it, a reversed range
  // such as "5-1" is empty, and a step of 0 matches nothing. An open range, a sign or a second
  // dash makes an item unparsable, while "1,,3" just skips its empty item. A leading zero is
  // allowed, so "07" is 7.
  const Case cases[] = {
      {"*", 59, true},      {"*/15", 30, true},  {"*/15", 31, false}, {"*/0", 0, false},
      {"*/x", 0, false},    {"5", 5, true},      {"5", 6, false},     {"1-5", 1, true},
      {"1-5", 5, true},     {"1-5", 6, false},   {"5-1", 3, false},   {"1,,3", 3, true},
      {",", 0, false},      {"x", 0, false},     {"5-", 5, false},    {"-5", 0, false},
      {"1-2-3", 2, false},  {"1,*", 2, false},   {"1,*", 1, true},    {"07", 7, true},
      {"+5", 5, false},     {"", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.field, c.value));
    EXPECT_EQ(cronFieldMatches(c.field, c.value), c.want);
  }
}

// Gives each test a fresh store, a context that points at it and a clock that stands still at
// now_.
class CronToolsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The clock reads now_ through the fixture at each call, so a test that assigned now_ would
    // move the store's time too.
    store_.setClockForTesting([this] { return now_; });
    context_.cronStore = &store_;
  }
  // Returns a copy made while the lock is held, because the reference from jobsLocked() must not
  // be used after the guard is gone. Callers must not hold the lock already, as the mutex is not
  // recursive.
  std::vector<CronJob> jobs() {
    const std::lock_guard guard(store_.lock());
    return store_.jobsLocked();
  }

  // The last second of a minute tells the two schedules apart: a cron job fires on a whole minute,
  // 10:08:00 at the earliest, while a delay of 60 counts from the exact second and gives 10:08:59.
  std::int64_t now_ = utc(2026, 12, 28, 10, 7, 59);
  CronJobStore store_;
  ToolContext context_;
};

TEST_F(CronToolsTest, CreateStoresTheJobAndAnswersItsId) {
  auto created = cronCreateTool(context_, R"({"prompt":"check \"ci\"","cron":"*/15 * * * *"})");
  // The id is not known beforehand, so the pattern first checks its form; the comparison below
  // then ties it to the stored job.
  ASSERT_THAT(created, IsOkAndHolds(MatchesRegex(
                           R"(\{"id":"[0-9a-f]{12}","recurring":true,"scheduled":true\})")));
  const auto stored = jobs();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(*created, fmt::format(R"({{"id":"{}","recurring":true,"scheduled":true}})",
                                  stored[0].id));
  // The prompt is stored unescaped: the input's \" has become a plain quote.
  EXPECT_EQ(stored[0].prompt, "check \"ci\"");
  EXPECT_EQ(stored[0].cron, "*/15 * * * *");
  EXPECT_EQ(stored[0].nextFireUnix, utc(2026, 12, 28, 10, 15, 0));
  EXPECT_EQ(stored[0].createdUnix, now_);
  EXPECT_TRUE(stored[0].recurring);
}

TEST_F(CronToolsTest, DelaysAndTheRecurringFlag) {
  struct Case {
    std::string_view name, input;
    std::int64_t wantFire;
    bool wantRecurring;
  };
  // A usable delay beats a cron expression, but one that does not parse falls back to it. Negative
  // delays are accepted and give a fire time in the past. Only the literal false turns recurring
  // off here; the string "no" leaves the default of true.
  const Case cases[] = {
      {"delay wins over cron", R"({"prompt":"p","cron":"0 0 1 1 *","delaySeconds":60})",
       now_ + 60, true},
      {"snake-case key", R"({"prompt":"p","delay_seconds":5})", now_ + 5, true},
      {"camel-case key first", R"({"prompt":"p","delaySeconds":7,"delay_seconds":5})", now_ + 7,
       true},
      {"digits with underscores", R"({"prompt":"p","delaySeconds":1_000})", now_ + 1000, true},
      {"negative delay", R"({"prompt":"p","delaySeconds":-60})", now_ - 60, true},
      {"recurring false", R"({"prompt":"p","delaySeconds":1,"recurring":false})", now_ + 1,
       false},
      {"recurring no", R"({"prompt":"p","delaySeconds":1,"recurring":"no"})", now_ + 1, true},
      {"bad delay with a cron", R"({"prompt":"p","cron":"* * * * *","delaySeconds":"soon"})",
       utc(2026, 12, 28, 10, 8, 0), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The inner block releases the lock before the tool runs and before jobs() takes it again.
      // Clearing the store keeps each row's count at one.
      const std::lock_guard guard(store_.lock());
      store_.jobsLocked().clear();
    }
    auto created = cronCreateTool(context_, c.input);
    ASSERT_THAT(created, IsOkAndHolds(testing::HasSubstr("\"scheduled\":true")));
    const auto stored = jobs();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].nextFireUnix, c.wantFire);
    EXPECT_EQ(stored[0].recurring, c.wantRecurring);
  }
}

TEST_F(CronToolsTest, RefusalsAreResultTextsAndStoreNothing) {
  // The largest 64-bit delay added to a positive clock value cannot be represented, so the tool
  // must refuse instead of storing a wrapped time.
  const std::string overflow =
      fmt::format(R"({{"prompt":"p","delaySeconds":{}}})", std::numeric_limits<std::int64_t>::max());
  struct Case {
    std::string_view name;
    std::string input;
    std::string_view want;
  };
  const Case cases[] = {
      {"no match", R"({"prompt":"p","cron":"0 0 31 2 *"})", R"({"error":"InvalidCronExpr"})"},
      {"six fields", R"({"prompt":"p","cron":"* * * * * *"})", R"({"error":"InvalidCronExpr"})"},
      {"overflow", overflow, R"({"error":"Overflow"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refusal is a successful result holding the reason as text, unlike the input errors in the
    // next test.
    EXPECT_THAT(cronCreateTool(context_, c.input), IsOkAndHolds(std::string(c.want)));
  }
  EXPECT_TRUE(jobs().empty());
}

TEST_F(CronToolsTest, CreateInputErrors) {
  struct Case {
    std::string_view name, input;
    Error want;
  };
  // An empty expression counts as no schedule, not as an invalid one. The delay rows carry no cron
  // to fall back on, so an unusable delay leaves nothing to schedule by. A single underscore
  // between digits is fine, as in 1_000, but 1__0 is not a number.
  const Case cases[] = {
      {"no prompt", R"({"cron":"* * * * *"})", Error::MissingPrompt},
      {"empty prompt", R"({"prompt":"","cron":"* * * * *"})", Error::EmptyPrompt},
      {"bad escape", R"({"prompt":"a\qb","cron":"* * * * *"})", Error::InvalidEscape},
      {"no schedule", R"({"prompt":"p"})", Error::MissingSchedule},
      {"empty cron", R"({"prompt":"p","cron":""})", Error::MissingSchedule},
      {"delay not a number", R"({"prompt":"p","delaySeconds":"soon"})", Error::MissingSchedule},
      {"delay with doubled underscore", R"({"prompt":"p","delaySeconds":1__0})",
       Error::MissingSchedule},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(cronCreateTool(context_, c.input), ErrorIs(c.want));
  }
  EXPECT_TRUE(jobs().empty());
}

TEST_F(CronToolsTest, DeleteAndList) {
  EXPECT_THAT(cronListTool(context_, "{}"), IsOkAndHolds(std::string(R"({"jobs":[],"count":0})")));
  ASSERT_THAT(cronCreateTool(context_, R"({"prompt":"a","cron":"*/15 * * * *"})"),
              IsOkAndHolds(testing::_));
  ASSERT_THAT(cronCreateTool(context_, R"({"prompt":"b","delaySeconds":60,"recurring":false})"),
              IsOkAndHolds(testing::_));
  ASSERT_THAT(cronCreateTool(context_, R"({"prompt":"c","delaySeconds":120})"),
              IsOkAndHolds(testing::_));
  // The snapshot supplies the ids for the expected texts and outlives the deletion below.
  const auto stored = jobs();
  ASSERT_EQ(stored.size(), 3u);

  // The list keeps insertion order, and jobs created from a delay show an empty cron.
  EXPECT_THAT(cronListTool(context_, "{}"),
              IsOkAndHolds(fmt::format(
                  R"({{"jobs":[{{"id":"{}","cron":"*/15 * * * *","recurring":true,"next_fire_unix":{}}},)"
                  R"({{"id":"{}","cron":"","recurring":false,"next_fire_unix":{}}},)"
                  R"({{"id":"{}","cron":"","recurring":true,"next_fire_unix":{}}}],"count":3}})",
                  stored[0].id, utc(2026, 12, 28, 10, 15, 0), stored[1].id, now_ + 60,
                  stored[2].id, now_ + 120)));

  // Deleting the middle job shows that its neighbours stay and keep their order.
  EXPECT_THAT(cronDeleteTool(context_, fmt::format(R"({{"id":"{}"}})", stored[1].id)),
              IsOkAndHolds(fmt::format(R"({{"deleted":true,"id":"{}"}})", stored[1].id)));
  const auto left = jobs();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].prompt, "a");
  EXPECT_EQ(left[1].prompt, "c");

  // A stored id plus one digit must not match, so ids are compared whole and not by prefix.
  const std::string longer = stored[0].id + "0";
  EXPECT_THAT(cronDeleteTool(context_, fmt::format(R"({{"id":"{}"}})", longer)),
              IsOkAndHolds(fmt::format(R"({{"deleted":false,"id":"{}"}})", longer)));
  // Deleting the same id twice is no error; the second answer just says false. Only a missing id
  // key is an error.
  EXPECT_THAT(cronDeleteTool(context_, fmt::format(R"({{"id":"{}"}})", stored[1].id)),
              IsOkAndHolds(fmt::format(R"({{"deleted":false,"id":"{}"}})", stored[1].id)));
  EXPECT_EQ(jobs().size(), 2u);
  EXPECT_THAT(cronDeleteTool(context_, "{}"), ErrorIs(Error::MissingId));
}

TEST(CronTools, WithoutAStoreEveryToolIsUnavailable) {
  ToolContext context;
  // The inputs are otherwise valid, so the missing store is the only reason left for the error.
  EXPECT_THAT(cronCreateTool(context, R"({"prompt":"p","delaySeconds":1})"),
              ErrorIs(Error::CronUnavailable));
  EXPECT_THAT(cronDeleteTool(context, R"({"id":"000000000000"})"), ErrorIs(Error::CronUnavailable));
  EXPECT_THAT(cronListTool(context, "{}"), ErrorIs(Error::CronUnavailable));
}

TEST(CronTools, TheSystemClockIsTheDefault) {
  const auto unixNow = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  CronJobStore store;
  // The second may change between calls, so the store's reading is bracketed by two others instead
  // of being compared for equality.
  const std::int64_t before = unixNow();
  const std::int64_t now = store.now();
  const std::int64_t after = unixNow();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace engine::tools
