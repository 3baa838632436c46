/*
 * Checks the skill listing mostly as exact JSON text, written through the runtime callback or
 * through the writer with counting callbacks. The fixture joins a runtime to a Workbench that has
 * a known-secret record; tests plant a secret in it and expect the listing masked and marked
 * redacted. Other tests cover when revisions are shown, how errors come back and how the task
 * services carry the callback.
 */
#include "app/commands/skill_listing.h"

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/commands/compact_availability.h"
#include "app/stores/budget.h"
#include "app/tasks/runtime/task_runtime.h"

namespace app::commands {
namespace {

// wb_ owns the Workbench and runtime_ only points to it. TearDown releases the secret record while
// the Workbench still exists; the Workbench itself goes with the fixture afterwards.
class SkillListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wb_ = std::make_unique<Workbench>();
    // Must come before a test body, since several tests copy their secret straight into
    // knownSecrets.
    ASSERT_TRUE(createKnownSecretRecord(*wb_).has_value());
    runtime_.workbench = wb_.get();
  }
  void TearDown() override { releaseKnownSecretRecord(*wb_); }
  // Returns just the bytes the sink has counted. The expectation on the callback does not stop the
  // test, so after a failure the caller still compares whatever was written, and a listing over
  // 2048 bytes fails here.
  std::string write(const SkillListingView& view) {
    char buffer[2048];
    OutputSink sink{buffer, sizeof buffer, 0};
    EXPECT_EQ(skillListingCallback(&runtime_, sink, view), 0);
    return std::string(buffer, sink.length);
  }
  std::unique_ptr<Workbench> wb_;
  TaskRuntime runtime_;
};

TEST_F(SkillListingTest, AnUninitializedViewIsExactlyTheEmptyListing) {
  EXPECT_EQ(write({}),
            R"({"availability":"uninitialized","redacted":false,"revision":null,"selectionRevision":null,"skills":[],"issues":[]})");
  SkillListingView unavailable;
  unavailable.availability = skillAvailabilityCode(-4);
  // Both revisions are set on purpose: an unavailable view has to write them as null all the same.
  unavailable.revision = "rev-1";
  unavailable.selectionRevision = 3;
  EXPECT_EQ(write(unavailable),
            R"({"availability":"unavailable","redacted":false,"revision":null,"selectionRevision":null,"skills":[],"issues":[]})");
  EXPECT_EQ(skillAvailabilityWord(-4), "unavailable");
  EXPECT_EQ(skillAvailabilityWord(3), "degraded");
  EXPECT_EQ(skillAvailabilityWord(-1), "unavailable");
}

TEST_F(SkillListingTest, AReadyViewWritesItsSkillsAndMasksASecret) {
  const std::string secret = "sk-listing-secret-value";
  // Two steps plant the secret: the bytes are copied without a terminator, and primaryLength then
  // says how many of them count.
  std::memcpy(wb_->knownSecrets.primary, secret.data(), secret.size());
  wb_->knownSecrets.primaryLength = secret.size();
  const std::string_view arguments[] = {"path"};
  // The secret sits between other words, so the expected "uses *** to log in" shows that only the
  // secret is replaced and the text around it stays.
  const std::string description = "uses " + secret + " to log in";
  // Of the two numbers the first counts the argument names and the second is maxValues, so 1, 3
  // gives one name and "maxValues":3. The second skill pairs a null argument pointer with the
  // count 0 and must give an empty array.
  const SkillListingEntry skills[] = {{"s1", "review", "Review", description, arguments, 1, 3, true},
                                      {"s2", "plain", "Plain", "no args", nullptr, 0, 0, false}};
  // The last value says whether the issue has an invocation name; with false the name is written
  // as null, not as an empty string.
  const SkillListingIssue issues[] = {{"source_conflict", {}, false}, {"invalid_invocation_name", "bad name", true}};
  SkillListingView view;
  view.availability = 2;
  view.revision = "rev-9";
  view.selectionRevision = 7;
  view.skills = skills;
  view.skillCount = 2;
  view.issues = issues;
  view.issueCount = 2;
  const std::string out = write(view);
  EXPECT_EQ(out,
            R"({"availability":"ready","redacted":true,"revision":"rev-9","selectionRevision":"7","skills":[)"
            R"({"skillId":"s1","invocationName":"review","displayName":"Review","description":"uses *** to log in","argumentNames":["path"],"maxValues":3,"enabled":true},)"
            R"({"skillId":"s2","invocationName":"plain","displayName":"Plain","description":"no args","argumentNames":[],"maxValues":0,"enabled":false}],)"
            R"("issues":[{"code":"source_conflict","invocationName":null},{"code":"invalid_invocation_name","invocationName":"bad name"}]})");
  EXPECT_EQ(out.find(secret), std::string::npos);
  // A sink that cannot take the listing is SnapshotTooLarge.
  char small[16];
  // 16 bytes cannot even take the opening {"availability":", which is 17 characters long.
  OutputSink sink{small, sizeof small, 0};
  EXPECT_EQ(skillListingCallback(&runtime_, sink, view), errorNumber(Error::SnapshotTooLarge));
}

}  // namespace
}  // namespace app::commands

namespace app::commands {
namespace {

TEST_F(SkillListingTest, TheRevisionsAreWrittenOnlyWhileReadyOrDegraded) {
  // Covers the values 0 to 3 and two negative ones, the lowest and highest that a signed 3-bit
  // field can hold.
  const struct {
    std::int8_t availability;
    std::string_view word;
    bool listed;
  } cases[] = {{0, "uninitialized", false}, {1, "loading", false}, {2, "ready", true},
               {3, "degraded", true},       {-4, "unavailable", false}, {-1, "unavailable", false}};
  for (const auto& c : cases) {
    SkillListingView view;
    view.availability = skillAvailabilityCode(c.availability);
    view.revision = "rev-4";
    // The largest 64-bit value, 2^64 - 1. It is expected as a string with all 20 digits, which a
    // reader that keeps JSON numbers as doubles could not hold exactly.
    view.selectionRevision = 18'446'744'073'709'551'615u;
    const std::string listed = c.listed ? R"("revision":"rev-4","selectionRevision":"18446744073709551615")"
                                        : R"("revision":null,"selectionRevision":null)";
    EXPECT_EQ(write(view), R"({"availability":")" + std::string(c.word) + R"(","redacted":false,)" + listed +
                               R"(,"skills":[],"issues":[]})")
        << int{c.availability};
  }
}

TEST_F(SkillListingTest, ASecretInAnyTextOfTheViewMarksItRedacted) {
  const std::string secret = "sk-listing-secret-value";
  std::memcpy(wb_->knownSecrets.primary, secret.data(), secret.size());
  wb_->knownSecrets.primaryLength = secret.size();
  // The secret in one text at a time: revision, the four skill texts, an argument name, an
  // issue's invocation name.
  for (int place = 0; place < 7; ++place) {
    // Puts the secret into text number `place` and "plain" into the others: with place 5 only the
    // second argument name reads "x sk-listing-secret-value".
    const auto at = [&](int p) { return p == place ? "x " + secret : std::string("plain"); };
    // These strings own the bytes that the view, its skills and its issues point into, so they
    // have to live until the listing is written.
    const std::string texts[] = {at(0), at(1), at(2), at(3), at(4), at(5), at(6)};
    const std::string_view arguments[] = {"first", texts[5]};
    const SkillListingEntry skills[] = {{texts[1], texts[2], texts[3], texts[4], arguments, 2, 1, true}};
    // The first issue has no name, so place 6 also shows that the search for secrets goes on past
    // a nameless issue.
    const SkillListingIssue issues[] = {{"invalid_definition", {}, false}, {"source_conflict", texts[6], true}};
    SkillListingView view;
    // Degraded is a state in which the revision is written. In a state that writes null instead,
    // place 0 would leave no "x ***" to find.
    view.availability = 3;
    view.revision = texts[0];
    view.skills = skills;
    view.skillCount = 1;
    view.issues = issues;
    view.issueCount = 2;
    const std::string out = write(view);
    // The three checks belong together: the listing is marked, the secret is gone, and the mask
    // stands where it was, so a text that was simply dropped would not pass.
    EXPECT_NE(out.find(R"("redacted":true)"), std::string::npos) << place << ": " << out;
    EXPECT_EQ(out.find(secret), std::string::npos) << place;
    EXPECT_NE(out.find("x ***"), std::string::npos) << place;
  }
  // The view's own mark makes it redacted when no text holds a secret.
  SkillListingView marked;
  marked.redacted = true;
  EXPECT_EQ(write(marked),
            R"({"availability":"uninitialized","redacted":true,"revision":null,"selectionRevision":null,"skills":[],"issues":[]})");
}

}  // namespace
}  // namespace app::commands

namespace app::commands {
namespace {

// Text callbacks that count their calls and hand the texts to the Workbench's, or fail the nth
// write with a chosen error.
struct CountingText {
  // Has to point to a Workbench before either callback runs, since both dereference it.
  const Workbench* masking = nullptr;
  int asks = 0;
  int writes = 0;
  // writes counts up from 0 and so does not meet -1: by default no write is made to fail.
  int failAt = -1;
  Error failure = Error::OutOfMemory;
  // The callbacks carry `this` as their context, so the object must stay in place for as long as
  // they are used.
  SkillListingTextCallbacks callbacks() {
    return {this,
            [](void* c, std::string_view text) noexcept {
              auto* self = static_cast<CountingText*>(c);
              ++self->asks;
              return containsKnownSecret(*self->masking, text);
            },
            [](void* c, OutputSink& sink, std::string_view text) noexcept -> std::expected<void, Error> {
              auto* self = static_cast<CountingText*>(c);
              // Compares the count before raising it. failAt 0 therefore fails the first write and
              // leaves writes at 1: the failed call is counted as well.
              if (self->writes++ == self->failAt) return std::unexpected(self->failure);
              return writeJsonEscapedCallback(*self->masking, sink, text);
            }};
  }
};

TEST_F(SkillListingTest, TheJsonWriterTakesItsTextsFromTheCallbacksItIsGiven) {
  const std::string secret = "sk-listing-secret-value";
  std::memcpy(wb_->knownSecrets.primary, secret.data(), secret.size());
  wb_->knownSecrets.primaryLength = secret.size();
  const std::string description = "uses " + secret;
  const std::string_view arguments[] = {"path", "mode"};
  const SkillListingEntry skills[] = {{"s1", "review", "Review", description, arguments, 2, 3, true}};
  const SkillListingIssue issues[] = {{"source_conflict", {}, false}, {"invalid_definition", "bad", true}};
  SkillListingView view;
  view.availability = 2;
  view.revision = "rev-1";
  view.skills = skills;
  view.skillCount = 1;
  view.issues = issues;
  view.issueCount = 2;
  // Taken from the runtime callback, so the comparisons below also show that both ways of writing
  // give the same bytes.
  const std::string expected = write(view);
  char buffer[2048];
  {
    // The secret is in the fifth text asked: the asking stops there. Every text (revision, four
    // skill texts, two argument names, one issue name) is written through the callback.
    CountingText counting{wb_.get()};
    OutputSink sink{buffer, sizeof buffer, 0};
    ASSERT_TRUE(skillListingJson(sink, counting.callbacks(), view).has_value());
    EXPECT_EQ(std::string(buffer, sink.length), expected);
    // Asked in the order revision, skill id, invocation name, display name, description; the
    // description holds the secret.
    EXPECT_EQ(counting.asks, 5);
    EXPECT_EQ(counting.writes, 8);
  }
  {
    // The view's own mark: the same bytes, and no text is asked about.
    SkillListingView marked = view;
    marked.redacted = true;
    CountingText counting{wb_.get()};
    OutputSink sink{buffer, sizeof buffer, 0};
    ASSERT_TRUE(skillListingJson(sink, counting.callbacks(), marked).has_value());
    // The bytes can be equal because the secret in the description had already made the expected
    // listing redacted.
    EXPECT_EQ(std::string(buffer, sink.length), expected);
    EXPECT_EQ(counting.asks, 0);
  }
  {
    // No text holds a secret: every text is asked about once, the issue without a name not at
    // all (revision, four skill texts, two argument names, one issue name).
    const SkillListingEntry clean[] = {{"s1", "review", "Review", "plain", arguments, 2, 3, true}};
    // Changes only the skills; the revision, the issues and the argument names stay those of the
    // first view.
    SkillListingView plain = view;
    plain.skills = clean;
    CountingText counting{wb_.get()};
    OutputSink sink{buffer, sizeof buffer, 0};
    ASSERT_TRUE(skillListingJson(sink, counting.callbacks(), plain).has_value());
    EXPECT_NE(std::string(buffer, sink.length).find(R"("redacted":false)"), std::string::npos);
    // Equal to the number of writes above: without a hit the asking has no reason to stop early.
    EXPECT_EQ(counting.asks, 8);
  }
  // A text callback's error ends the writing and comes back unchanged, wherever it happens.
  for (int at = 0; at < 8; ++at) {
    CountingText counting{wb_.get()};
    // The listing makes eight text writes, so 0 to 7 lets each of them fail once.
    counting.failAt = at;
    OutputSink sink{buffer, sizeof buffer, 0};
    const auto written = skillListingJson(sink, counting.callbacks(), view);
    ASSERT_FALSE(written.has_value()) << at;
    // The writer keeps the callback's own error here; only skillListingCallback would turn it into
    // SnapshotTooLarge.
    EXPECT_EQ(written.error(), Error::OutOfMemory) << at;
    // With at = 2 the third write fails and the count ends at 3, so nothing was written through
    // the callback after the failure.
    EXPECT_EQ(counting.writes, at + 1) << at;
  }
}

TEST_F(SkillListingTest, TheTaskServicesCarryTheListingCallbackOverTheRuntime) {
  const TaskServices services = runtimeTaskServices(runtime_);
  EXPECT_EQ(services.context, &runtime_);
  // Compares the function pointer itself, so the services must carry this very callback and not
  // merely one that writes the same text.
  ASSERT_EQ(services.writeSkillListing, &skillListingCallback);
  const snapshot::SkillListingWriter writer = skillListingWriter(services);
  char buffer[512];
  OutputSink sink{buffer, sizeof buffer, 0};
  ASSERT_TRUE(snapshot::writeSkillListingWith(writer, nullptr, sink, {}).has_value());
  EXPECT_EQ(std::string(buffer, sink.length),
            R"({"availability":"uninitialized","redacted":false,"revision":null,"selectionRevision":null,"skills":[],"issues":[]})");
  // Any failure of the writer is SnapshotTooLarge, and a runtime without a Workbench fails.
  char small[8];
  // 8 bytes end inside the word "availability", so even an empty listing does not fit.
  OutputSink tight{small, sizeof small, 0};
  EXPECT_EQ(snapshot::writeSkillListingWith(writer, nullptr, tight, {}).error(), Error::SnapshotTooLarge);
  TaskRuntime bare;
  OutputSink other{buffer, sizeof buffer, 0};
  // Both calls return before they reach the sink, so one sink can serve for the two.
  EXPECT_EQ(skillListingCallback(&bare, other, {}), errorNumber(Error::SnapshotTooLarge));
  EXPECT_EQ(skillListingCallback(nullptr, other, {}), errorNumber(Error::SnapshotTooLarge));
}

}  // namespace
}  // namespace app::commands
