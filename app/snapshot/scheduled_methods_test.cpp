/*
 * Drives the scheduled-task bridge commands end to end and compares the reply text, the list as
 * the page's snapshot shows it and the JSON document on disk. Two plain tests pin down the
 * next-run arithmetic first; the others share a fixture that composes an application state over a
 * temporary directory and supplies its clock, timer, notifications and execution slot from fields
 * a test can set or read. Time moves only when a test changes now_, and due work runs only when a
 * test calls a tick itself. File faults are armed by operation and ordinal after the counts are
 * reset. A test that needs a particular stored list writes the document and calls restart(), which
 * loads it and installs the hooks again.
 */
#include "app/snapshot/scheduled_methods.h"

#include <array>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/snapshot/composed_state_test.h"
#include "app/snapshot/scheduled_member.h"
#include "app/snapshot/snapshot_document.h"
#include "ui/bridge/bridge_test_support.h"

namespace app::snapshot {
namespace {

// The next-run rules, case by case.
TEST(ScheduledTiming, NextRunRules) {
  // Each row feeds one schedule and one clock value to two functions that differ at the boundary:
  // nextRunAtOrAfter accepts a run at the current second, computeNextRunTime wants a later one.
  // With start 1000 and period 60, a clock of 1000 gives 1000 from the first and 1060 from the
  // second, while a clock of 1059 gives 1060 from both.
  struct Case {
    std::uint8_t kind;
    std::uint64_t first, second, now;
    std::optional<std::uint64_t> atOrAfter;  // none: InvalidSchedule
    std::optional<std::uint64_t> after;      // none: InvalidSchedule; 0: completed
  };
  constexpr std::uint64_t kMax = UINT64_MAX;
  // The refused rows cover a period below 60, a start of 0 and sums that leave 64 bits. For start
  // kMax - 100 and period 60 the last boundary that fits is kMax - 40, so a clock of kMax - 30
  // would need kMax + 20 and gets no value instead of a wrapped one. A once time in the past is
  // refused by the first function but completes the record in the second.
  const Case cases[] = {
      {kRecurrenceInterval, 1000, 60, 999, 1000, 1000},
      {kRecurrenceInterval, 1000, 60, 1000, 1000, 1060},
      {kRecurrenceInterval, 1000, 60, 1059, 1060, 1060},
      {kRecurrenceInterval, 1000, 60, 1060, 1060, 1120},
      {kRecurrenceInterval, 1000, 59, 999, std::nullopt, std::nullopt},
      {kRecurrenceInterval, 0, 60, 5, std::nullopt, std::nullopt},
      {kRecurrenceInterval, kMax - 100, 60, kMax - 30, std::nullopt, std::nullopt},
      {kRecurrenceInterval, 1000, 60, kMax, std::nullopt, std::nullopt},
      {kRecurrenceOnce, 500, 0, 500, 500, 0},
      {kRecurrenceOnce, 500, 0, 499, 500, 500},
      {kRecurrenceOnce, 500, 0, 501, std::nullopt, 0},
      {kRecurrenceOnce, 0, 0, 1, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const ScheduledRecurrence rec{c.kind, c.first, c.second};
    const auto a = nextRunAtOrAfter(rec, c.now);
    // Presence is compared before the values, so a row that disagrees is reported here and an
    // empty optional is not dereferenced below.
    EXPECT_EQ(a.has_value(), c.atOrAfter.has_value()) << c.first << "/" << c.second << " at " << c.now;
    if (a && c.atOrAfter) {
      EXPECT_EQ(*a, *c.atOrAfter) << c.first << "/" << c.second << " at " << c.now;
    }
    ScheduledTaskRecord r;
    r.recurrence = rec;
    r.enabled = 1;
    // The next run starts out present with the value 1, which no row expects. A completed schedule
    // must therefore clear the flag itself, and a repeating one must overwrite the value, for the
    // checks below to pass.
    r.nextRun = OptionalU64{1, 1};
    const auto b = computeNextRunTime(r, c.now);
    EXPECT_EQ(b.has_value(), c.after.has_value()) << c.first << "/" << c.second << " at " << c.now;
    // A refused schedule has no result to look at in the record, and a disagreement about refusal
    // has already been reported above.
    if (!b || !c.after) continue;
    // Completion is more than the missing next run: the record is also switched off and its health
    // says completed, so a once task that has had its time is not due again.
    if (*c.after == 0) {
      EXPECT_EQ(r.nextRun.present, 0);
      EXPECT_EQ(r.enabled, 0);
      EXPECT_EQ(r.health, kScheduledCompleted);
    } else {
      EXPECT_EQ(r.nextRun.value, *c.after) << c.first << "/" << c.second << " at " << c.now;
      EXPECT_EQ(r.enabled, 1);
    }
  }
}

// A next run more than one period after the clock is what a clock set back leaves behind.
TEST(ScheduleClockTest, OnlyARepeatingNextRunPastOnePeriodIsAheadOfTheClock) {
  struct Case {
    std::uint8_t kind;
    std::uint64_t first, period, nextRun, now;
    bool ahead;
  };
  // The rows fit one bound: a repeating next run is ahead when it lies beyond the later of the
  // clock and the start, plus one period. In the first row 1000 + 25 * 3600 = 91000 is past 1030 +
  // 3600 = 4630. With a start of 90000 and a clock of 1000 the bound is 93600, so 93600 is
  // accepted and 93601 is ahead. The bound itself still counts as on schedule.
  const Case cases[] = {
      {kRecurrenceInterval, 0 + 1000, 3600, 1000 + 25 * 3600, 1000 + 30, true},   // a day ahead, then back
      {kRecurrenceInterval, 1000, 3600, 1000 + 3600, 1000 + 30, false},          // the next boundary
      {kRecurrenceInterval, 1000, 3600, 1000 + 3600, 1000, false},               // exactly one period
      {kRecurrenceInterval, 1000, 3600, 1000 + 3601, 1000, true},                // one second past it
      {kRecurrenceInterval, 1000, 3600, 1000 + 3600, 1000 + 7200, false},        // overdue: the tick runs it
      {kRecurrenceInterval, 90'000, 3600, 90'000, 1000, false},                  // not started: its start
      {kRecurrenceInterval, 90'000, 3600, 90'000 + 3600, 1000, false},
      {kRecurrenceInterval, 90'000, 3600, 90'000 + 3601, 1000, true},
      {kRecurrenceOnce, 90'000, 0, 90'000, 1000, false},                         // a once time stays
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << "/" << c.period << " next " << c.nextRun << " at " << c.now);
    ScheduledTaskRecord r;
    r.present = 1;
    r.enabled = 1;
    r.recurrence = ScheduledRecurrence{c.kind, c.first, c.period};
    r.nextRun = OptionalU64{c.nextRun, 1};
    EXPECT_EQ(scheduleAheadOfClock(r, c.now), c.ahead);
    // A disabled record is not ahead of the clock whatever its times are, so the same row is asked
    // again with only this flag changed.
    r.enabled = 0;
    EXPECT_FALSE(scheduleAheadOfClock(r, c.now));
  }
}

// Model catalogue callback that ignores its arguments and agrees. With it in place, a binding
// refused in these tests is refused for its source, generation, revision or missing execution, not
// because the catalogue lacks the model.
bool acceptsEveryModel(void*, std::string_view, std::string_view, std::uint64_t) noexcept { return true; }

// Fixture that owns both ends of a bridge call: the settings that route a command to its handler,
// and the composed application state the handler changes. The handler entries are built once from
// methods_ and see later changes to its fields, so a test can swap the workbench pointer or change
// exec_ between two calls without starting the bridge again.
class ScheduledMethodsTest : public ui::bridge::BridgeTest {
 protected:
  // The execution values set here are the ones binding() writes into a payload: revision 5,
  // generation 3, the same source and the same model. They have to be changed together, or a
  // default create is refused or its task soon needs attention. Handlers and policies are filled
  // in before start(), and the state is composed after it, which works because methods_ is read
  // when a call arrives.
  void SetUp() override {
    BridgeTest::SetUp();
    exec_.installed = true;
    exec_.ready = true;
    exec_.id = 1;
    exec_.revision = 5;
    exec_.providerId = "zoziri";
    exec_.selectionSourceId = "zoziri";
    exec_.selectionSourceGeneration = 3;
    exec_.credential = "sk-scheduled-secret";
    exec_.modelId = "m1";
    exec_.protocol = ExecutionProtocol::messages;
    exec_.catalog.accepts = acceptsEveryModel;
    bridge_.inFlight = &inFlight_;
    methods_.bridge = &bridge_;
    methods_.execution = &exec_;
    // Counts the wake requests a method makes, so a test can tell a create that was accepted from
    // one that was refused.
    methods_.wake = {&wakes_, [](void* c) noexcept -> std::uint16_t {
                       ++*static_cast<int*>(c);
                       return 0;
                     }};
    const auto entries = scheduledTaskBridgeEntries(methods_);
    handlers_[0] = {"orvane.events.connect", &bridge_, connectUiConnectionForTesting};
    // Slot 0 holds the connect command and the method entries follow it, so the two arrays of
    // seven have room for six entries. Another method needs both arrays enlarged, since this loop
    // writes one slot per entry without a bound of its own.
    for (std::size_t i = 0; i < entries.size(); ++i) handlers_[1 + i] = entries[i];
    for (std::size_t i = 0; i < handlers_.size(); ++i)
      policies_[i] = {handlers_[i].name, {}, {origins_.data(), origins_.size()}};
    settings_.config.present = true;
    // The settings keep pointers into handlers_, policies_ and origins_, not copies, so these
    // arrays must keep their place and contents for as long as the bridge runs.
    settings_.config.dispatcher = {handlers_.data(), handlers_.size(), nullptr, 0};
    settings_.config.policy.policyEnabled = true;
    settings_.config.policy.commandPolicies = {policies_.data(), policies_.size()};
    start();
    composed_ = std::make_unique<ComposedState>(tmp_);
    restart();
    // The page connection is made before the first scheduled-task call. A fatal failure in SetUp
    // keeps the test body from running, so a connect that fails shows up here and not as a
    // puzzling reply later.
    ASSERT_NE(call("orvane.events.connect", "{}").find("\"ok\":true"), std::string::npos);
  }
  void TearDown() override {
    // The handlers reach the state through this pointer. It is cleared before composed_ destroys
    // what it points to, and the bridge itself is torn down last.
    methods_.workbench = nullptr;
    composed_.reset();
    BridgeTest::TearDown();
  }
  // Composes the application state anew from the documents in the temporary directory, as a new
  // process would, and hooks up the fixture. The hooks live in the store that has just been
  // composed, so they are set again each time. References taken from wb() or store() before the
  // call must not be used after it, whereas armed_, notified_ and the other recordings carry over
  // and are cleared by the tests that count them.
  void restart() {
    methods_.workbench = composed_->compose(faulting_.io());
    ASSERT_NE(methods_.workbench, nullptr);
    runtime_.workbench = methods_.workbench;
    runtime_.execution = &exec_;
    methods_.run = taskRuntimeRunCallbacks(runtime_);
    ScheduledTaskStore& s = store();
    s.timerOps.context = this;
    s.timerOps.present = 1;
    // The hooks are lambdas without captures, which convert to plain function pointers; the
    // fixture comes back to them through the context argument. The clock reads now_ at each call,
    // so a change of now_ takes effect at once.
    s.timerOps.clock = [](void* self) noexcept -> std::optional<std::uint64_t> {
      return static_cast<ScheduledMethodsTest*>(self)->now_;
    };
    // The deadline is recorded even when armWorks_ makes the call report failure, so armed_ lists
    // the attempts to arm and not only the timers that were set.
    s.timerOps.arm = [](void* self, std::uint64_t deadline) noexcept {
      auto* t = static_cast<ScheduledMethodsTest*>(self);
      t->armed_.push_back(deadline);
      return t->armWorks_;
    };
    s.timerOps.cancel = [](void* self) noexcept { ++static_cast<ScheduledMethodsTest*>(self)->cancels_; };
    s.notify.context = this;
    s.notify.present = 1;
    // Kind and task id go into two vectors at matching positions, so the entry at one index in
    // each describes the same notification.
    s.notify.notify = [](void* self, const ScheduledTaskNotification& n) noexcept {
      static_cast<ScheduledMethodsTest*>(self)->notified_.push_back(n.kind);
      static_cast<ScheduledMethodsTest*>(self)->notifiedTasks_.push_back(n.taskId);
      return true;
    };
    s.schedulingActive = 1;
    s.backgroundWake = 1;
  }
  Workbench& wb() { return *methods_.workbench; }
  // Both accessors follow methods_.workbench at the time of the call, so they need a state to be
  // composed and cannot be used while a test has set the pointer to null.
  ScheduledTaskStore& store() { return wb().stores->scheduledTasks; }

  // Sends one command with a fresh request id and takes that id out of the reply, so the expected
  // texts do not depend on how many calls came before. A reply of {"id":"2","ok":true,...} is
  // returned as {"ok":true,...}; SetUp's connect has already used id 1. A reply with another id
  // fails the check and is returned whole, which leaves it visible in the next failure message.
  std::string call(std::string_view command, std::string_view payload) {
    const std::string id = std::to_string(++counter_);
    const std::string reply = route(request(id, command, payload));
    const std::string prefix = "{\"id\":\"" + id + "\",";
    EXPECT_TRUE(reply.starts_with(prefix)) << reply;
    return reply.starts_with(prefix) ? "{" + reply.substr(prefix.size()) : reply;
  }
  static std::string ok(std::string_view result) { return "{\"ok\":true,\"result\":" + std::string(result) + "}"; }
  // A method's refusal arrives under one fixed code, and only the message tells the errors apart,
  // so the tests compare the error's name there.
  static std::string failed(std::string_view name) {
    return "{\"ok\":false,\"error\":{\"code\":\"handler_failed\",\"message\":\"" + std::string(name) + "\"}}";
  }
  // The binding as the page would send it for the execution set in SetUp. Revision and generation
  // are decimal strings here, while the stored document holds them as numbers.
  static std::string binding() {
    return R"({"modelRef":{"sourceId":"zoziri","modelId":"m1"},"selectionRevision":"5","sourceGeneration":"3",)"
           R"("protocol":"anthropic_messages"})";
  }
  // Builds a create payload from raw JSON pieces. Nothing is escaped on the way in, so a title
  // with a tab has to be passed as the two characters of its JSON escape. The default title has
  // blanks at both ends so that ordinary creates pass through trimming too. Update payloads are
  // made from the same text: the opening brace is cut off with substr(1) and the task id and
  // expected epoch are put in front.
  static std::string createPayload(std::string_view title = "  Nightly  ",
                                   std::string_view recurrence =
                                       R"({"kind":"interval","startAtUnixSeconds":"1000","everySeconds":"60"})",
                                   std::string_view input = R"({"kind":"text","text":"run"})") {
    return R"({"title":")" + std::string(title) + R"(","binding":)" + binding() + R"(,"input":)" + std::string(input) +
           R"(,"permissionProfile":"approval_required","recurrence":)" + std::string(recurrence) + "}";
  }
  // Names a task together with the epoch the caller last saw, which the methods compare with the
  // stored one before they change it. The extra text is inserted as it stands and has to begin
  // with its own comma.
  static std::string ref(std::string_view id, std::string_view epoch, std::string_view extra = "") {
    return R"({"scheduledTaskId":")" + std::string(id) + R"(","expectedEpoch":")" + std::string(epoch) + "\"" +
           std::string(extra) + "}";
  }
  // Renders the list the way the page receives it, from the records in memory. Comparing this text
  // with file() shows whether a change reached memory, the disk or both. The sink has no more than
  // the buffer's 1 MiB to write to, and only the written length is returned.
  std::string member() {
    std::vector<char> buffer(1u << 20);
    OutputSink sink{buffer.data(), buffer.size(), 0, nullptr, nullptr};
    SnapshotText t{&wb(), sink};
    EXPECT_TRUE(writeScheduledTasksSnapshot(t, &store().list).has_value());
    return std::string(buffer.data(), sink.length);
  }
  // Reads the stored document from disk at the time of the call, past the fault injection, so an
  // armed fault does not affect the check itself.
  std::string file() {
    std::ifstream in(composed_->storeFile("scheduled-tasks.json"), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing_support::TempDir tmp_;
  // Wraps the real file operations and makes a chosen one fail. It is declared before composed_,
  // and members are destroyed in reverse order, so it outlives the state that does its file work
  // through it.
  FaultingIo faulting_{posixStoreIo()};
  std::unique_ptr<ComposedState> composed_;
  std::uint64_t inFlight_ = 0;  // the page connection's in-flight counter
  SnapshotBridgeContext bridge_;
  ExecutionConfigSlot exec_;
  TaskRuntime runtime_;
  ScheduledTaskMethodsContext methods_;
  std::uint64_t now_ = 1000;
  bool armWorks_ = true;
  std::vector<std::uint64_t> armed_;
  int cancels_ = 0;
  std::vector<std::uint8_t> notified_;
  std::vector<std::uint64_t> notifiedTasks_;  // the task id of each notification
  int wakes_ = 0;
  std::array<ui::bridge::BridgeHandlerEntry, 7> handlers_{};
  std::array<ui::bridge::CommandPolicy, 7> policies_{};
  std::uint64_t counter_ = 0;
};

TEST_F(ScheduledMethodsTest, CreateStoresTheTrimmedTaskAndArmsTheTimer) {
  // One accepted create must move the revision by exactly one, ask for one wake and arm the timer.
  // The start of 1000 equals the clock, so the first run is 1000 itself and not 1060: a new task
  // may run in the current second.
  const std::uint64_t revision = wb().revision;
  EXPECT_EQ(call("orvane.scheduledTasks.create", createPayload()),
            ok(R"({"scheduledTaskId":"1","epoch":"1","accepted":true})"));
  EXPECT_EQ(wb().revision, revision + 1);
  EXPECT_EQ(wakes_, 1);
  ASSERT_FALSE(armed_.empty());
  EXPECT_EQ(armed_.back(), 1000u);
  // The whole text is compared, so a member that is added, renamed or moved shows up here. Times,
  // ids and revisions are strings in this view, which keeps 64-bit values exact for a reader whose
  // numbers are floating point.
  EXPECT_EQ(member(),
            R"([{"id":"1","epoch":"1","title":"Nightly","titleRedacted":false,"enabled":true,"health":"ready",)"
            R"("failureReason":null,"binding":{"status":"bound","modelRef":{"sourceId":"zoziri","modelId":"m1"},)"
            R"("sourceGeneration":"3","selectionRevision":"5","protocol":"anthropic_messages"},)"
            R"("permissionProfile":"approval_required","input":{"kind":"text","text":"run","redacted":false},)"
            R"("recurrence":{"kind":"interval","startAtUnixSeconds":"1000","everySeconds":"60"},)"
            R"("nextRunAtUnixSeconds":"1000","occurrences":[]}])");
  // The stored form uses other member names and plain numbers. next_id is already 2 after the
  // first task, so the id just given out is not handed out again after a restart.
  EXPECT_EQ(file(),
            R"({"schema_version":1,"next_id":2,"items":[{"id":1,"epoch":1,"title":"Nightly","binding":{"model_ref":)"
            R"({"source_id":"zoziri","model_id":"m1"},"source_generation":3,"selection_revision":5,)"
            R"("protocol":"anthropic_messages"},"permission_profile":"approval_required","input":{"kind":"text",)"
            R"("text":"run"},"recurrence":{"kind":"interval","start_at_unix_seconds":1000,"every_seconds":60},)"
            R"("enabled":true,"health":"ready","failure_reason":null,"next_run_at_unix_seconds":1000,)"
            R"("occurrences":[]}]})");
  // The document member shows the same list.
  SnapshotState state;
  state.workbench = &wb();
  std::vector<char> buffer(4u << 20);
  auto doc = buildWorkbenchSnapshot(state, buffer.data(), buffer.size());
  ASSERT_TRUE(doc.has_value());
  EXPECT_NE(doc->find(R"(,"scheduledTasks":[{"id":"1","epoch":"1","title":"Nightly")"), std::string::npos);
  // The in-flight counter returns to 0 once the call has been answered. A path that left it raised
  // would be seen here, and the tests that provoke refusals repeat the check for those paths.
  EXPECT_EQ(inFlight_, 0u);
}

TEST_F(ScheduledMethodsTest, RefusedCreatesChangeNothing) {
  struct Case {
    const char* name;
    std::string payload;
    const char* error;
  };
  // The errors fall into groups. Wrong members or an unknown kind give InvalidBridgePayload, a
  // number with a leading zero gives InvalidBridgeId, and only a well-formed payload gets as far
  // as the title, input or schedule errors. The once schedule with a period shows the order: its
  // time of 100 is long past, yet the surplus member decides the answer.
  const Case cases[] = {
      {"period 59", createPayload("t", R"({"kind":"interval","startAtUnixSeconds":"1000","everySeconds":"59"})"),
       "InvalidSchedule"},
      {"once one second past", createPayload("t", R"({"kind":"once","atUnixSeconds":"999"})"), "InvalidSchedule"},
      {"leading zero", createPayload("t", R"({"kind":"interval","startAtUnixSeconds":"007","everySeconds":"60"})"),
       "InvalidBridgeId"},
      {"once with a period",
       createPayload("t", R"({"kind":"once","atUnixSeconds":"100","everySeconds":"60"})"), "InvalidBridgePayload"},
      {"unknown kind", createPayload("t", R"({"kind":"daily","atUnixSeconds":"100"})"), "InvalidBridgePayload"},
      {"only spaces", createPayload("   "), "InvalidTaskTitle"},
      {"a tab inside", createPayload("a\\tb"), "InvalidTaskTitle"},
      {"empty input", createPayload("t", R"({"kind":"once","atUnixSeconds":"2000"})", R"({"kind":"text","text":" "})"),
       "InvalidScheduledTaskInput"},
      {"another input kind",
       createPayload("t", R"({"kind":"once","atUnixSeconds":"2000"})", R"({"kind":"skill","text":"x"})"),
       "InvalidBridgePayload"},
      {"a missing member", R"({"title":"t"})", "InvalidBridgePayload"},
      {"not an object", "[]", "InvalidBridgePayload"},
  };
  // The title with a tab inside is refused, not repaired, because trimming works on the edges
  // only. The input of one blank is refused because nothing is left of it after trimming.
  for (const Case& c : cases)
    EXPECT_EQ(call("orvane.scheduledTasks.create", c.payload), failed(c.error)) << c.name;
  // A binding that no longer resolves.
  exec_.selectionSourceGeneration = 4;
  // The payload still names generation 3 while the slot is at 4, so the refusal comes from
  // comparing the two and not from the payload's form. The slot is put back afterwards because the
  // remaining creates need a binding that resolves.
  EXPECT_EQ(call("orvane.scheduledTasks.create", createPayload()), failed("ExecutionGenerationMismatch"));
  exec_.selectionSourceGeneration = 3;
  // A binding that names no model at all resolves to nothing: a scheduled task has no default to
  // fall back on, whatever the execution in force.
  std::string unbound = createPayload();
  unbound.replace(unbound.find(binding()), binding().size(),
                  R"({"modelRef":{"sourceId":"","modelId":""},"selectionRevision":"0","sourceGeneration":"0",)"
                  R"("protocol":"anthropic_messages"})");
  // Makes sure the replacement took place. Otherwise the next call would send an ordinary payload
  // and the test would no longer be about an unbound task.
  ASSERT_NE(unbound, createPayload());
  EXPECT_EQ(call("orvane.scheduledTasks.create", unbound), failed("ExecutionUnavailable"));
  // After this series of refusals the list is empty and no wake was requested. The create that
  // follows still receives id 1, so a refused create does not use up an id either.
  EXPECT_EQ(member(), "[]");
  EXPECT_EQ(wakes_, 0);
  // The current second is due at once.
  EXPECT_EQ(call("orvane.scheduledTasks.create", createPayload("t", R"({"kind":"once","atUnixSeconds":"1000"})")),
            ok(R"({"scheduledTaskId":"1","epoch":"1","accepted":true})"));
  EXPECT_NE(member().find(R"("nextRunAtUnixSeconds":"1000")"), std::string::npos);
  // Without a clock nothing can be scheduled.
  store().timerOps.present = 0;
  EXPECT_EQ(call("orvane.scheduledTasks.create", createPayload()), failed("ScheduleTimerUnavailable"));
  EXPECT_EQ(inFlight_, 0u);
}

// The title and the input lose the tabs, line feeds, returns and spaces at their edges, and only
// those; what is left is what the record keeps.
TEST_F(ScheduledMethodsTest, TheTitleAndInputLoseOnlyTheirEdgeBlanks) {
  struct Case {
    const char* title;  // as written in the JSON payload
    const char* input;
    const char* storedTitle;  // null: refused
    const char* storedInput;
  };
  // The doubled backslashes leave JSON escapes in the payload, so the method receives real tabs,
  // returns and line feeds after decoding. In the first row the title decodes to a tab, a blank,
  // Nightly, a return and a line feed, and Nightly is what remains.
  const Case cases[] = {
      {"\\t Nightly\\r\\n", "\\n\\trun \\r", "Nightly", "run"},
      {"\\r\\n\\t", "run", nullptr, nullptr},
      {"Nightly", "\\t\\n\\r ", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string payload = createPayload(c.title, R"({"kind":"interval","startAtUnixSeconds":"1000","everySeconds":"60"})",
                                              std::string(R"({"kind":"text","text":")") + c.input + "\"}");
    const std::string reply = call("orvane.scheduledTasks.create", payload);
    if (c.storedTitle == nullptr) {
      // One text is faulty in each refused row. If the input is the plain word run, the blank
      // title is to blame; otherwise the title is good and the input is.
      EXPECT_EQ(reply, failed(c.input == std::string_view("run") ? "InvalidTaskTitle" : "InvalidScheduledTaskInput"));
      continue;
    }
    // Only the first row creates a task, so the id is 1 and the searches below cannot match a
    // record from another row.
    ASSERT_EQ(reply, ok(R"({"scheduledTaskId":"1","epoch":"1","accepted":true})"));
    EXPECT_NE(member().find(std::string(R"("title":")") + c.storedTitle + R"(","titleRedacted")"), std::string::npos);
    EXPECT_NE(member().find(std::string(R"("input":{"kind":"text","text":")") + c.storedInput + "\""), std::string::npos);
  }
}

TEST_F(ScheduledMethodsTest, AFailedStartNeedsAttentionUntilPausedAndUpdated) {
  // Follows one task through its states and epochs. The epoch counts changes asked for by the
  // page: it goes from 1 to 2 on pausing, to 3 on the update and to 4 on enabling. The refused run
  // switches the task off but leaves the epoch at 1, so a page that holds epoch 1 can still act on
  // it.
  ASSERT_EQ(call("orvane.scheduledTasks.create", createPayload()),
            ok(R"({"scheduledTaskId":"1","epoch":"1","accepted":true})"));
  // The configuration goes away: a manual run is refused by the task runtime and recorded.
  exec_.installed = false;
  // The call fails and yet leaves a trace: the rejected occurrence, the new health and one
  // notification are kept, and the document is written. That is how the page can show later why
  // the task stopped.
  EXPECT_EQ(call("orvane.scheduledTasks.runNow", ref("1", "1")), failed("ExecutionUnavailable"));
  const std::string shown = member();
  EXPECT_NE(shown.find(R"("enabled":false,"health":"needs_attention","failureReason":"execution_changed")"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find(R"("occurrences":[{"plannedAtUnixSeconds":"1000","triggeredAtUnixSeconds":"1000",)"
                       R"("source":"manual","result":"rejected","taskId":null,"reason":"execution_changed",)"
                       R"("taskOutcome":null}])"),
            std::string::npos)
      << shown;
  ASSERT_EQ(notified_.size(), 1u);
  EXPECT_EQ(notified_[0], kNotifyNeedsAttention);
  EXPECT_NE(file().find(R"("result":"rejected")"), std::string::npos);
  exec_.installed = true;

  // A task that needs attention cannot simply be switched on again. It has to be paused first, as
  // here, or updated with a binding that resolves. Pausing clears the failure reason, which is why
  // enabling works further down.
  EXPECT_EQ(call("orvane.scheduledTasks.setEnabled", ref("1", "1", R"(,"enabled":true)")),
            failed("ScheduledTaskNeedsAttention"));
  // The stored epoch is 1, so an expected epoch of 2 is refused although the change itself would
  // be allowed.
  EXPECT_EQ(call("orvane.scheduledTasks.setEnabled", ref("1", "2", R"(,"enabled":false)")),
            failed("ScheduledTaskEpochMismatch"));
  EXPECT_EQ(call("orvane.scheduledTasks.setEnabled", ref("1", "1", R"(,"enabled":false)")),
            ok(R"({"scheduledTaskId":"1","epoch":"2","enabled":false})"));
  EXPECT_NE(member().find(R"("enabled":false,"health":"paused","failureReason":null)"), std::string::npos);
  // Disabling a paused task changes nothing.
  EXPECT_EQ(call("orvane.scheduledTasks.setEnabled", ref("1", "2", R"(,"enabled":false)")),
            ok(R"({"scheduledTaskId":"1","epoch":"2","enabled":false})"));
  // An update keeps a paused task paused, and keeps its occurrences.
  const std::string update = R"({"scheduledTaskId":"1","expectedEpoch":"2",)" + createPayload("Renamed").substr(1);
  EXPECT_EQ(call("orvane.scheduledTasks.update", update), ok(R"({"scheduledTaskId":"1","epoch":"3","accepted":true})"));
  EXPECT_NE(member().find(R"("title":"Renamed","titleRedacted":false,"enabled":false,"health":"paused")"),
            std::string::npos);
  EXPECT_NE(member().find(R"("result":"rejected")"), std::string::npos);
  // The clock stands between two boundaries when the task is enabled again. The next run is
  // computed from the schedule, 1000 + 60 = 1060, and not from the moment of enabling, so pausing
  // does not shift the rhythm.
  now_ = 1030;
  EXPECT_EQ(call("orvane.scheduledTasks.setEnabled", ref("1", "3", R"(,"enabled":true)")),
            ok(R"({"scheduledTaskId":"1","epoch":"4","enabled":true})"));
  EXPECT_NE(member().find(R"("enabled":true,"health":"ready")"), std::string::npos);
  EXPECT_NE(member().find(R"("nextRunAtUnixSeconds":"1060")"), std::string::npos);
  // Enabling a task that is already enabled answers with the epoch it has. A repeated request
  // therefore does not make the epoch held by another caller stale.
  EXPECT_EQ(call("orvane.scheduledTasks.setEnabled", ref("1", "4", R"(,"enabled":true)")),
            ok(R"({"scheduledTaskId":"1","epoch":"4","enabled":true})"));

  // Id 0 belongs to no task and is answered as unknown, and the stale epoch after it is refused
  // without deleting anything. Only the call with the current epoch removes the task.
  EXPECT_EQ(call("orvane.scheduledTasks.delete", ref("0", "4")), failed("UnknownScheduledTask"));
  EXPECT_EQ(call("orvane.scheduledTasks.delete", ref("1", "3")), failed("ScheduledTaskEpochMismatch"));
  EXPECT_EQ(call("orvane.scheduledTasks.delete", ref("1", "4")), ok(R"({"scheduledTaskId":"1","deleted":true})"));
  EXPECT_EQ(member(), "[]");
  // next_id stays at 2 although the list is empty, so the id of a deleted task does not come back
  // for a different one.
  EXPECT_EQ(file(), R"({"schema_version":1,"next_id":2,"items":[]})");
  EXPECT_EQ(inFlight_, 0u);
}

TEST_F(ScheduledMethodsTest, ABusyPreviousTaskIsSkippedByTheTimerAndRefusedByHand) {
  // A task that a run of this scheduled task started and that is still busy.
  tmp_.write("workbench/scheduled-tasks.json",
             R"({"schema_version":1,"next_id":2,"items":[{"id":1,"epoch":1,"title":"Nightly","binding":{"model_ref":)"
             R"({"source_id":"zoziri","model_id":"m1"},"source_generation":3,"selection_revision":5,)"
             R"("protocol":"anthropic_messages"},"permission_profile":"approval_required","input":{"kind":"text",)"
             R"("text":"run"},"recurrence":{"kind":"interval","start_at_unix_seconds":1000,"every_seconds":60},)"
             R"("enabled":true,"health":"ready","failure_reason":null,"next_run_at_unix_seconds":1000,)"
             R"("occurrences":[{"planned_at_unix_seconds":940,"triggered_at_unix_seconds":940,"source":"timer",)"
             R"("result":"submitted","task_id":7,"reason":null,"task_outcome":null,"notification_sent":false}]}]})");
  restart();
  // The slot carries id 7, the task_id of the stored occurrence, and that link is what makes the
  // scheduled task count as still running. The active operation id 3 matches the row's id in the
  // same way, so the slot refers to a row that is present.
  TaskSlot& busy = wb().tasks[0];
  CompactionRow compaction;  // a compaction runs: its row is there and has published nothing yet
  compaction.present = 1;
  compaction.id = 3;
  busy.present = 1;
  busy.id = 7;
  busy.compacts = List<CompactionRow>{&compaction, 1};
  busy.activeOperationKind = 2;
  busy.activeOperationId = 3;
  const std::string before = file();
  // A run by hand is refused with an error and records nothing, so the document stays the same
  // byte for byte. The timer has no caller to tell, so it records the skip as an occurrence
  // instead.
  EXPECT_EQ(call("orvane.scheduledTasks.runNow", ref("1", "1")), failed("TaskBusy"));
  EXPECT_EQ(file(), before);
  // The tick reports true although it starts no task: the skipped run was handled and stored. The
  // schedule moves on from 1000 to 1060 and the timer is armed for that time, so a long-running
  // task does not keep the scheduler on the same due second.
  EXPECT_TRUE(runScheduledTaskTick(wb(), &exec_, methods_.run));
  const std::string shown = member();
  EXPECT_NE(shown.find(R"({"plannedAtUnixSeconds":"1000","triggeredAtUnixSeconds":"1000","source":"timer",)"
                       R"("result":"skipped","taskId":null,"reason":"previous_task_running","taskOutcome":null})"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find(R"("nextRunAtUnixSeconds":"1060")"), std::string::npos);
  ASSERT_EQ(notified_.size(), 1u);
  EXPECT_EQ(notified_[0], kNotifySkipped);
  EXPECT_EQ(notifiedTasks_, std::vector<std::uint64_t>{7}) << "the skip names the task still at work";
  EXPECT_EQ(armed_.back(), 1060u);
  // The slot points at the compaction row on this function's stack, and the state lives on until
  // TearDown. Emptying the slot removes that pointer before the row goes out of scope.
  busy = TaskSlot{};
}

TEST_F(ScheduledMethodsTest, AClaimLeftByAnEarlierProcessIsRejectedAtStart) {
  // The stored occurrence is still claimed and has task id 0: the process that claimed it ended
  // before it could record a started task. Whether the work began cannot be told from the
  // document.
  tmp_.write("workbench/scheduled-tasks.json",
             R"({"schema_version":1,"next_id":2,"items":[{"id":1,"epoch":1,"title":"Nightly","binding":{"model_ref":)"
             R"({"source_id":"zoziri","model_id":"m1"},"source_generation":3,"selection_revision":5,)"
             R"("protocol":"anthropic_messages"},"permission_profile":"approval_required","input":{"kind":"text",)"
             R"("text":"run"},"recurrence":{"kind":"interval","start_at_unix_seconds":1000,"every_seconds":60},)"
             R"("enabled":true,"health":"ready","failure_reason":null,"next_run_at_unix_seconds":1060,)"
             R"("occurrences":[{"planned_at_unix_seconds":1000,"triggered_at_unix_seconds":1000,"source":"timer",)"
             R"("result":"claimed","task_id":0,"reason":null,"task_outcome":null,"notification_sent":false}]}]})");
  restart();
  // Composing the state is enough to bring this about; the test calls no method and no tick. The
  // claim becomes a rejection with the reason host_interrupted and the task is switched off
  // instead of being run a second time, and the result is already on disk.
  const std::string shown = member();
  EXPECT_NE(shown.find(R"("enabled":false,"health":"needs_attention","failureReason":"host_interrupted")"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find(R"("result":"rejected","taskId":null,"reason":"host_interrupted")"), std::string::npos);
  EXPECT_NE(file().find(R"("result":"rejected")"), std::string::npos);
}

TEST_F(ScheduledMethodsTest, RecoverStoreAfterAnUnknownWriteOutcome) {
  ASSERT_EQ(call("orvane.scheduledTasks.create", createPayload()),
            ok(R"({"scheduledTaskId":"1","epoch":"1","accepted":true})"));
  const std::string revision = std::to_string(wb().revision);
  // recoverStore acts only for a caller that has seen the current state. The revision is judged
  // before the health: the store is healthy in both calls, yet revision 0 is answered with
  // stale_revision and not with not_required.
  EXPECT_EQ(call("orvane.scheduledTasks.recoverStore", R"({"expectedRevision":")" + revision + "\"}"),
            ok(R"({"outcome":"not_required"})"));
  EXPECT_EQ(call("orvane.scheduledTasks.recoverStore", R"({"expectedRevision":"0"})"),
            ok(R"({"outcome":"stale_revision"})"));
  // The plain write: the temporary's flush, then the flush of the file under its name.
  faulting_.resetCounts();
  // The first flush succeeds and the second fails, when the new document already has its final
  // name. The write can then be called neither done nor undone, which is a different error from a
  // write that plainly failed.
  faulting_.arm(IoOp::fsync, 2);
  const std::uint64_t beforeUnknown = wb().revision;
  EXPECT_EQ(call("orvane.scheduledTasks.delete", ref("1", "1")), failed("ScheduledTaskPersistenceOutcomeUnknown"));
  faulting_.disarm();
  EXPECT_EQ(store().health, 5);
  // The refusal changed the store's health, so the page is given a new revision to read it by.
  EXPECT_EQ(wb().revision, beforeUnknown + 1);
  // Once the outcome is unknown, further changes are refused with the same error until a recovery
  // succeeds. The refused delete also left the task in memory, which is what the recovery writes
  // out again.
  EXPECT_EQ(call("orvane.scheduledTasks.delete", ref("1", "1")), failed("ScheduledTaskPersistenceOutcomeUnknown"));
  EXPECT_EQ(call("orvane.scheduledTasks.create", createPayload()), failed("ScheduledTaskPersistenceOutcomeUnknown"));
  EXPECT_NE(member().find(R"("id":"1")"), std::string::npos);
  const std::string now = std::to_string(wb().revision);
  EXPECT_EQ(call("orvane.scheduledTasks.recoverStore", R"({"expectedRevision":")" + now + "\"}"),
            ok(R"({"outcome":"recovered"})"));
  EXPECT_EQ(store().health, 1);
  // The task is still at epoch 1 after the failed delete and the recovery, so the page can repeat
  // its request unchanged.
  EXPECT_EQ(call("orvane.scheduledTasks.delete", ref("1", "1")), ok(R"({"scheduledTaskId":"1","deleted":true})"));
  // A string that is not a number is an invalid id, whereas a JSON number in place of the string
  // is a payload of the wrong shape.
  EXPECT_EQ(call("orvane.scheduledTasks.recoverStore", R"({"expectedRevision":"x"})"), failed("InvalidBridgeId"));
  EXPECT_EQ(call("orvane.scheduledTasks.recoverStore", R"({"expectedRevision":1})"), failed("InvalidBridgePayload"));
}

// A recovery write whose outcome cannot be known leaves the store in outcome_unknown, the state
// from which only a later recovery gets it out, and tells the page by a new revision.
TEST_F(ScheduledMethodsTest, ARecoveryWriteOfUnknownOutcomeLeavesTheStoreOutcomeUnknown) {
  ASSERT_EQ(call("orvane.scheduledTasks.create", createPayload()),
            ok(R"({"scheduledTaskId":"1","epoch":"1","accepted":true})"));
  faulting_.resetCounts();
  // The counts are reset just before arming, so ordinal 1 means the first write from here on and
  // not one made by the create above. Failing there leaves the old document untouched, so the
  // failure is certain and the health becomes 4, not 5.
  faulting_.arm(IoOp::pwrite, 1);
  EXPECT_EQ(call("orvane.scheduledTasks.delete", ref("1", "1")), failed("ScheduledTaskPersistenceFailed"));
  faulting_.disarm();
  ASSERT_EQ(store().health, 4);
  faulting_.resetCounts();
  // The recovery write's last step, the removal of its marker, fails: the new file may or may
  // not be the one a later start reads.
  faulting_.arm(IoOp::deleteAt, 1);
  const std::uint64_t before = wb().revision;
  // recoverStore reports how the write went in an ok reply with an outcome, so a caller must read
  // the outcome and not take ok to mean that the store is usable again.
  EXPECT_EQ(call("orvane.scheduledTasks.recoverStore", R"({"expectedRevision":")" + std::to_string(before) + "\"}"),
            ok(R"({"outcome":"outcome_unknown"})"));
  faulting_.disarm();
  EXPECT_EQ(store().health, 5);
  EXPECT_EQ(wb().revision, before + 1);
  EXPECT_NE(member().find(R"("id":"1")"), std::string::npos);
  // The failed recovery moved the revision on, so the second attempt has to send the new one; the
  // earlier value would be answered as stale.
  EXPECT_EQ(call("orvane.scheduledTasks.recoverStore", R"({"expectedRevision":")" + std::to_string(wb().revision) + "\"}"),
            ok(R"({"outcome":"recovered"})"));
  EXPECT_EQ(store().health, 1);
}

TEST_F(ScheduledMethodsTest, ATimerThatCannotBeArmedPutsTheTaskIntoNeedsAttention) {
  // The task is stored before the timer is armed, so the create is still accepted when arming
  // fails. The failure shows in the list: the task is disabled, gives timer_unavailable as its
  // reason and has no next run, so it does not look scheduled when nothing would wake for it.
  armWorks_ = false;
  ASSERT_EQ(call("orvane.scheduledTasks.create", createPayload()),
            ok(R"({"scheduledTaskId":"1","epoch":"1","accepted":true})"));
  EXPECT_NE(member().find(R"("enabled":false,"health":"needs_attention","failureReason":"timer_unavailable")"),
            std::string::npos);
  EXPECT_NE(member().find(R"("nextRunAtUnixSeconds":null)"), std::string::npos);
}

// The clock is set a day ahead: the hourly task runs there and its next run is armed a day and
// an hour on. The clock is set back: the next tick takes the next run back to the schedule's
// next boundary after the clock, and the timer is armed for it.
TEST_F(ScheduledMethodsTest, AClockSetBackTakesTheNextRunBackToTheSchedule) {
  ASSERT_EQ(call("orvane.scheduledTasks.create",
                 createPayload("Hourly", R"({"kind":"interval","startAtUnixSeconds":"1000","everySeconds":"3600"})")),
            ok(R"({"scheduledTaskId":"1","epoch":"1","accepted":true})"));
  // The start equals the clock, so the first run is due at 1000. The next step changes this record
  // directly: for a clock of 89200 the following hourly boundary is 1000 + 25 * 3600 = 91000.
  ASSERT_EQ(store().list.records[0].nextRun.value, 1000u);
  // What a timed run on the clock a day ahead arms (no task can start here: no session host).
  ASSERT_TRUE(computeNextRunTime(store().list.records[0], 1000 + 24 * 3600 + 1800).has_value());
  ASSERT_EQ(store().list.records[0].nextRun.value, 1000u + 25 * 3600);
  // The clock now reads 2800, and 91000 lies beyond 2800 + 3600 = 6400, so the stored next run
  // counts as ahead. The tick moves it to 4600, the first boundary after the clock. It returns
  // false because no run was due.
  now_ = 1000 + 1800;
  // Forgets the deadlines armed by the create, so the last entry below must come from the tick.
  armed_.clear();
  EXPECT_FALSE(runScheduledTaskTick(wb(), &exec_, methods_.run));
  EXPECT_EQ(store().list.records[0].nextRun.value, 1000u + 3600);
  ASSERT_FALSE(armed_.empty());
  EXPECT_EQ(armed_.back(), 1000u + 3600);
  EXPECT_NE(member().find(R"("nextRunAtUnixSeconds":"4600")"), std::string::npos) << member();
  // The next run on the schedule is left as it is.
  now_ = 1000 + 1900;
  EXPECT_FALSE(runScheduledTaskTick(wb(), &exec_, methods_.run));
  // At 2900 the next run of 4600 is within one period of the clock, so a second tick must leave it
  // alone.
  EXPECT_EQ(store().list.records[0].nextRun.value, 1000u + 3600);
}

TEST_F(ScheduledMethodsTest, TwoTasksDueAtOnceStartOnTwoTicksEarlierSlotFirst) {
  ASSERT_EQ(call("orvane.scheduledTasks.create", createPayload("first")),
            ok(R"({"scheduledTaskId":"1","epoch":"1","accepted":true})"));
  ASSERT_EQ(call("orvane.scheduledTasks.create", createPayload("second")),
            ok(R"({"scheduledTaskId":"2","epoch":"1","accepted":true})"));
  // No task can be started here (no session host), so each tick records one rejection.
  exec_.installed = false;
  // Both tasks are due at 1000 and the clock does not move. The rejection disables the first task,
  // so the second tick finds the second one due, and the third tick finds nothing and returns
  // false. One tick handles at most one due task.
  EXPECT_TRUE(runScheduledTaskTick(wb(), &exec_, methods_.run));
  EXPECT_EQ(store().list.records[0].occurrenceCount, 1u);
  EXPECT_EQ(store().list.records[1].occurrenceCount, 0u);
  EXPECT_TRUE(runScheduledTaskTick(wb(), &exec_, methods_.run));
  EXPECT_EQ(store().list.records[1].occurrenceCount, 1u);
  EXPECT_FALSE(runScheduledTaskTick(wb(), &exec_, methods_.run));
}

// A repeating task whose period passes the end of time from its start has no next run after its
// first: its timed run writes nothing and starts nothing. It needs attention rather than staying
// the earliest due task, so the timer goes on to the other tasks instead of waking for it every
// second.
TEST_F(ScheduledMethodsTest, ATaskWithoutAFurtherRunNeedsAttentionAndTheOthersStillRun) {
  ASSERT_EQ(call("orvane.scheduledTasks.create",
                 createPayload("endless", R"({"kind":"interval","startAtUnixSeconds":"1000",)"
                                          R"("everySeconds":"18446744073709551615"})")),
            ok(R"({"scheduledTaskId":"1","epoch":"1","accepted":true})"));
  ASSERT_EQ(call("orvane.scheduledTasks.create",
                 createPayload("later", R"({"kind":"interval","startAtUnixSeconds":"1030","everySeconds":"60"})")),
            ok(R"({"scheduledTaskId":"2","epoch":"1","accepted":true})"));
  // Of the two next runs, 1000 and 1030, the timer is armed for the earlier one. That is why a
  // task stuck at 1000 would hold back the other.
  ASSERT_EQ(armed_.back(), 1000u);
  const std::uint64_t revision = wb().revision;
  (void)runScheduledTaskTick(wb(), &exec_, methods_.run);
  // The first run was possible, but 1000 plus a period of 18446744073709551615 does not fit in 64
  // bits, so there is no following run to store along with a claim. The occurrence count stays 0
  // because the claim is not made without one.
  const ScheduledTaskRecord& endless = store().list.records[0];
  EXPECT_EQ(endless.occurrenceCount, 0u) << "nothing was claimed";
  EXPECT_EQ(endless.enabled, 0);
  EXPECT_EQ(endless.health, kScheduledNeedsAttention);
  EXPECT_EQ(endless.failureReason.value, kReasonTaskStartFailed);
  EXPECT_EQ(endless.nextRun.present, 0);
  EXPECT_NE(file().find(R"("health":"needs_attention","failure_reason":"task_start_failed")"), std::string::npos)
      << file();
  // One notification and one step of the revision show that the task was switched off in a single
  // change and not reported once per attempt.
  EXPECT_EQ(notified_, std::vector<std::uint8_t>{kNotifyNeedsAttention});
  EXPECT_EQ(wb().revision, revision + 1);
  ASSERT_FALSE(armed_.empty());
  EXPECT_EQ(armed_.back(), 1030u) << "the timer is armed for the other task";
  // Moving the clock to 1030 makes the second task due. Its recorded occurrence proves that the
  // scheduler got past the first one.
  now_ = 1030;
  exec_.installed = false;  // no task can start here: the run is recorded as refused
  EXPECT_TRUE(runScheduledTaskTick(wb(), &exec_, methods_.run));
  EXPECT_EQ(store().list.records[1].occurrenceCount, 1u);
}

// The same task when the store cannot write that it needs attention: it stays as it was, ready,
// on disk and in memory, no notification says otherwise, and the store is write_failed, so the
// timer is not armed again.
TEST_F(ScheduledMethodsTest, ATaskWithoutAFurtherRunStaysAsItWasWhenItsChangeCannotBeWritten) {
  ASSERT_EQ(call("orvane.scheduledTasks.create",
                 createPayload("endless", R"({"kind":"interval","startAtUnixSeconds":"1000",)"
                                          R"("everySeconds":"18446744073709551615"})")),
            ok(R"({"scheduledTaskId":"1","epoch":"1","accepted":true})"));
  const std::string before = file();
  // The number of arms so far is kept so that the end of the test can show that none was added,
  // whatever the create armed.
  const std::size_t arms = armed_.size();
  faulting_.resetCounts();
  faulting_.arm(IoOp::pwrite, 1);
  (void)runScheduledTaskTick(wb(), &exec_, methods_.run);
  faulting_.disarm();
  // The failed write is counted as well, so a count of 1 means one attempt and no retry within the
  // tick.
  EXPECT_EQ(faulting_.count(IoOp::pwrite), 1u);
  const ScheduledTaskRecord& endless = store().list.records[0];
  EXPECT_EQ(endless.enabled, 1);
  EXPECT_EQ(endless.health, kScheduledReady);
  EXPECT_EQ(endless.failureReason.present, 0);
  EXPECT_EQ(endless.nextRun.present, 1);
  // Memory and disk must agree after a refused write. If the record had changed in memory alone,
  // the page would show a task that needs attention while a restart would bring it back as ready.
  EXPECT_EQ(file(), before);
  EXPECT_TRUE(notified_.empty());
  EXPECT_EQ(store().health, 4);
  EXPECT_EQ(armed_.size(), arms);
}

// Two submitted occurrences whose tasks are gone are due at once. Each is settled by its own
// commit, so a refused write of the second keeps the first settled, on disk and in memory.
TEST_F(ScheduledMethodsTest, EachFinishedOccurrenceIsSettledByItsOwnCommit) {
  // Builds one stored task whose occurrence was submitted as the given task and has no outcome
  // yet. The next run of 1060 is later than the clock, so only the settling of outcomes has work
  // to do here.
  const auto item = [](int id, int taskId) {
    return R"({"id":)" + std::to_string(id) + R"(,"epoch":1,"title":"T)" + std::to_string(id) +
           R"(","binding":{"model_ref":{"source_id":"zoziri","model_id":"m1"},"source_generation":3,)"
           R"("selection_revision":5,"protocol":"anthropic_messages"},"permission_profile":"approval_required",)"
           R"("input":{"kind":"text","text":"run"},"recurrence":{"kind":"interval","start_at_unix_seconds":1000,)"
           R"("every_seconds":60},"enabled":true,"health":"ready","failure_reason":null,)"
           R"("next_run_at_unix_seconds":1060,"occurrences":[{"planned_at_unix_seconds":1000,)"
           R"("triggered_at_unix_seconds":1000,"source":"timer","result":"submitted","task_id":)" +
           std::to_string(taskId) + R"(,"reason":null,"task_outcome":null,"notification_sent":false}]})";
  };
  const std::string settledText = R"("task_outcome":"unavailable","notification_sent":true)";
  struct Case {
    const char* name;
    bool refuseSecondWrite;
    std::size_t settled;
    std::uint8_t health;
  };
  // The document is written again and loaded for each case, since the first case leaves its
  // occurrences settled. The two rows differ in the second write alone: it either succeeds, or it
  // fails and leaves the health at 4 with one occurrence settled.
  for (const Case c : {Case{"both written", false, 2, 1}, Case{"second write refused", true, 1, 4}}) {
    SCOPED_TRACE(c.name);
    tmp_.write("workbench/scheduled-tasks.json",
               R"({"schema_version":1,"next_id":3,"items":[)" + item(1, 7) + "," + item(2, 8) + "]}");
    restart();
    // The recordings belong to the fixture and survive restart(), so notifications from the case
    // before would otherwise be counted in this one.
    notified_.clear();
    // Each commit writes its document once; the second one's write fails.
    faulting_.resetCounts();
    if (c.refuseSecondWrite) faulting_.arm(IoOp::pwrite, 2);
    EXPECT_TRUE(settleScheduledTaskOutcomes(wb(), &exec_));
    faulting_.disarm();
    // Two writes are attempted in both cases, because the refused one is counted too. A single
    // commit for both occurrences would show one write, and a refusal would then lose the first
    // result as well.
    EXPECT_EQ(faulting_.count(IoOp::pwrite), 2u);
    EXPECT_EQ(store().health, c.health);
    const ScheduledOccurrence& first = store().list.records[0].occurrences[0];
    const ScheduledOccurrence& second = store().list.records[1].occurrences[0];
    EXPECT_EQ(first.notificationSent, 1);
    EXPECT_EQ(first.taskOutcome.present, 1);
    // Tasks 7 and 8 are not among the tasks of the state just composed, so their outcome cannot be
    // read any more. The value 6 in memory is written as unavailable in the document.
    EXPECT_EQ(first.taskOutcome.value, 6);
    EXPECT_EQ(second.notificationSent, c.settled == 2 ? 1 : 0);
    EXPECT_EQ(second.taskOutcome.present, c.settled == 2 ? 1 : 0);
    const std::string onDisk = file();
    const std::size_t at = onDisk.find(settledText);
    EXPECT_NE(at, std::string::npos) << onDisk;
    // The search goes on behind the first match, so a second match means that the other occurrence
    // is settled on disk too.
    EXPECT_EQ(onDisk.find(settledText, at + 1) != std::string::npos, c.settled == 2) << onDisk;
    // One notification of this kind is expected for each occurrence whose commit was written, and
    // none for the refused one. The parentheses matter: they build a vector of c.settled equal
    // entries, where braces would build a list of two values.
    EXPECT_EQ(notified_, std::vector<std::uint8_t>(c.settled, kNotifyFailed));
  }
}


TEST_F(ScheduledMethodsTest, CommonChecksRunBeforeAnyChangeInTheirOrder) {
  struct Case {
    const char* name;
    const char* command;
    std::string payload;
    const char* error;
  };
  // A create padded with title spaces (trimmed away) to exactly the payload limit, and one byte over.
  const std::string base = createPayload("t");
  // The padding is worked out from the length of the payload around it, so the whole text, not the
  // title, reaches the limit. Trimming then leaves the one-letter title, so the accepted call
  // below proves that the limit is inclusive and is measured before trimming.
  const std::string padded = createPayload("t" + std::string(kScheduledPayloadLimit - base.size(), ' '));
  ASSERT_EQ(padded.size(), kScheduledPayloadLimit);
  const std::string over = createPayload("t" + std::string(kScheduledPayloadLimit - base.size() + 1, ' '));
  // The rows follow the order of judgement: size and shape, then the numbers, then whether the
  // task exists. Enabled sent as 1 next to the id 007 breaks two rules, and the shape is reported.
  // 18446744073709551616 is one more than 64 bits can hold and is refused as an id instead of
  // being wrapped to 0.
  const Case cases[] = {
      {"one byte over the limit", "orvane.scheduledTasks.create", over, "InvalidBridgePayload"},
      {"a leading zero in an id", "orvane.scheduledTasks.runNow", ref("007", "1"), "InvalidBridgeId"},
      {"an empty epoch", "orvane.scheduledTasks.delete", ref("1", ""), "InvalidBridgeId"},
      {"above the largest id", "orvane.scheduledTasks.delete", ref("18446744073709551616", "1"), "InvalidBridgeId"},
      {"a repeated member", "orvane.scheduledTasks.runNow", R"({"scheduledTaskId":"1","scheduledTaskId":"1"})",
       "InvalidBridgePayload"},
      {"an extra member", "orvane.scheduledTasks.delete", ref("1", "1", R"(,"x":1)"), "InvalidBridgePayload"},
      {"enabled as a string", "orvane.scheduledTasks.setEnabled", ref("1", "1", R"(,"enabled":"true")"),
       "InvalidBridgePayload"},
      {"a wrong shape wins over a bad number", "orvane.scheduledTasks.setEnabled", ref("007", "1", R"(,"enabled":1)"),
       "InvalidBridgePayload"},
      {"an unknown protocol", "orvane.scheduledTasks.create",
       std::string(R"({"title":"t","binding":{"modelRef":{"sourceId":"zoziri","modelId":"m1"},"selectionRevision":"5",)"
                   R"("sourceGeneration":"3","protocol":"other"},"input":{"kind":"text","text":"run"},)"
                   R"("permissionProfile":"approval_required","recurrence":{"kind":"once","atUnixSeconds":"2000"}})"),
       "InvalidBridgePayload"},
      {"an unknown task", "orvane.scheduledTasks.runNow", ref("0", "1"), "UnknownScheduledTask"},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.command, c.payload), failed(c.error)) << c.name;
  EXPECT_EQ(call("orvane.scheduledTasks.create", padded), ok(R"({"scheduledTaskId":"1","epoch":"1","accepted":true})"));
  EXPECT_NE(member().find(R"("title":"t","titleRedacted")"), std::string::npos);

  // Without a clock setEnabled refuses before it looks for the task; runNow looks first.
  store().timerOps.present = 0;
  EXPECT_EQ(call("orvane.scheduledTasks.setEnabled", ref("9", "1", R"(,"enabled":false)")),
            failed("ScheduleTimerUnavailable"));
  // Task 9 does not exist and there is no clock, so two refusals apply to both calls. The pair
  // shows which one each method finds first, and the call for the existing task 1 shows that
  // runNow needs the clock as well.
  EXPECT_EQ(call("orvane.scheduledTasks.runNow", ref("9", "1")), failed("UnknownScheduledTask"));
  EXPECT_EQ(call("orvane.scheduledTasks.runNow", ref("1", "1")), failed("ScheduleTimerUnavailable"));
  store().timerOps.present = 1;

  // While the application shuts down only delete still changes the list.
  wb().shuttingDown = 1;
  const std::string update = R"({"scheduledTaskId":"1","expectedEpoch":"1",)" + createPayload("u").substr(1);
  EXPECT_EQ(call("orvane.scheduledTasks.create", createPayload()), failed("ExecutorShuttingDown"));
  EXPECT_EQ(call("orvane.scheduledTasks.update", update), failed("ExecutorShuttingDown"));
  EXPECT_EQ(call("orvane.scheduledTasks.setEnabled", ref("1", "1", R"(,"enabled":false)")),
            failed("ExecutorShuttingDown"));
  EXPECT_EQ(call("orvane.scheduledTasks.runNow", ref("1", "1")), failed("ExecutorShuttingDown"));
  // A malformed payload is still a malformed payload.
  EXPECT_EQ(call("orvane.scheduledTasks.create", "[]"), failed("InvalidBridgePayload"));
  // For recoverStore a shutdown is an outcome in an ok reply, not an error like the one the other
  // refused methods give.
  EXPECT_EQ(call("orvane.scheduledTasks.recoverStore",
                 R"({"expectedRevision":")" + std::to_string(wb().revision) + "\"}"),
            ok(R"({"outcome":"shutting_down"})"));
  // Deleting still counts as a full change during shutdown: the revision moves by one and the list
  // is empty afterwards. The flag is taken back so that the calls below are judged by the missing
  // state alone.
  const std::uint64_t revision = wb().revision;
  EXPECT_EQ(call("orvane.scheduledTasks.delete", ref("1", "1")), ok(R"({"scheduledTaskId":"1","deleted":true})"));
  EXPECT_EQ(wb().revision, revision + 1);
  EXPECT_EQ(member(), "[]");
  wb().shuttingDown = 0;

  // Without an application state nothing is read beyond the payload.
  Workbench* state = methods_.workbench;
  // The entries read methods_ at each call, so clearing the pointer is enough to take the state
  // away. A well-formed request then gets RuntimeUnavailable, while the id 01 is still refused for
  // its form, because the payload is parsed before the state is needed.
  methods_.workbench = nullptr;
  EXPECT_EQ(call("orvane.scheduledTasks.delete", ref("1", "1")), failed("RuntimeUnavailable"));
  EXPECT_EQ(call("orvane.scheduledTasks.delete", ref("01", "1")), failed("InvalidBridgeId"));
  methods_.workbench = state;
  EXPECT_EQ(inFlight_, 0u);
}

// The counterpart to updating a paused task: a task that needs attention was not switched off by
// the user, so an update brings it back as enabled and ready.
TEST_F(ScheduledMethodsTest, AnUpdateMakesANeedsAttentionTaskEnabledAndReady) {
  ASSERT_EQ(call("orvane.scheduledTasks.create", createPayload()),
            ok(R"({"scheduledTaskId":"1","epoch":"1","accepted":true})"));
  exec_.installed = false;
  ASSERT_EQ(call("orvane.scheduledTasks.runNow", ref("1", "1")), failed("ExecutionUnavailable"));
  ASSERT_NE(member().find(R"("health":"needs_attention")"), std::string::npos);
  exec_.installed = true;
  now_ = 1030;
  const std::string update = R"({"scheduledTaskId":"1","expectedEpoch":"1",)" + createPayload("Again").substr(1);
  EXPECT_EQ(call("orvane.scheduledTasks.update", update), ok(R"({"scheduledTaskId":"1","epoch":"2","accepted":true})"));
  const std::string shown = member();
  EXPECT_NE(shown.find(R"("title":"Again","titleRedacted":false,"enabled":true,"health":"ready","failureReason":null)"),
            std::string::npos)
      << shown;
  // The update at 1030 computes the next run from the schedule again and arrives at 1060. The
  // record had lost its usefulness as a schedule when the refused run switched it off.
  EXPECT_NE(shown.find(R"("nextRunAtUnixSeconds":"1060")"), std::string::npos) << shown;
  EXPECT_NE(shown.find(R"("result":"rejected")"), std::string::npos) << shown;
  // The kept occurrence is still the newest one, which the timer's busy check reads.
  const ScheduledTaskRecord& updated = store().list.records[0];
  // The newest occurrence is kept twice, in the list and as lastOccurrence. An update rebuilds the
  // record, so both have to be carried over and still describe the same run.
  ASSERT_EQ(updated.occurrenceCount, 1u);
  EXPECT_EQ(updated.hasLastOccurrence, 1);
  EXPECT_EQ(updated.lastOccurrence.result, kOccurrenceRejected);
  EXPECT_EQ(updated.lastOccurrence.plannedAt, updated.occurrences[0].plannedAt);
  // A stale epoch, and an epoch of 0, are refused and change nothing.
  EXPECT_EQ(call("orvane.scheduledTasks.update", R"({"scheduledTaskId":"1","expectedEpoch":"1",)" +
                                                     createPayload("X").substr(1)),
            failed("ScheduledTaskEpochMismatch"));
  EXPECT_EQ(call("orvane.scheduledTasks.update", R"({"scheduledTaskId":"1","expectedEpoch":"0",)" +
                                                     createPayload("X").substr(1)),
            failed("ScheduledTaskEpochMismatch"));
  EXPECT_EQ(call("orvane.scheduledTasks.update", R"({"scheduledTaskId":"2","expectedEpoch":"2",)" +
                                                     createPayload("X").substr(1)),
            failed("UnknownScheduledTask"));
  // The complete text is compared with the one taken before the three refused updates, so a
  // partial change to any member would show.
  EXPECT_EQ(member(), shown);

  ASSERT_EQ(call("orvane.scheduledTasks.setEnabled", ref("1", "2", R"(,"enabled":false)")),
            ok(R"({"scheduledTaskId":"1","epoch":"3","enabled":false})"));
  EXPECT_NE(member().find(R"("epoch":"3","title":"Again","titleRedacted":false,"enabled":false,"health":"paused")"),
            std::string::npos);
  // The title may take the whole title limit after trimming, and not one byte more.
  const std::string longest(wb().limits.titleBytes, 'a');
  // The title is one byte over the limit and has no blanks to lose. The next update is longer
  // still, by a blank at each end, and is accepted because the limit applies to what remains after
  // trimming.
  EXPECT_EQ(call("orvane.scheduledTasks.update", R"({"scheduledTaskId":"1","expectedEpoch":"3",)" +
                                                     createPayload(longest + "a").substr(1)),
            failed("InvalidTaskTitle"));
  EXPECT_EQ(call("orvane.scheduledTasks.update", R"({"scheduledTaskId":"1","expectedEpoch":"3",)" +
                                                     createPayload(" " + longest + " ").substr(1)),
            ok(R"({"scheduledTaskId":"1","epoch":"4","accepted":true})"));
  EXPECT_NE(member().find(R"("title":")" + longest + "\""), std::string::npos);
}

// setEnabled checks the whole list against the binding in force and commits it, even when the
// request itself changes nothing: a task enabled (or left enabled) against a changed binding
// goes to needs_attention at once, and a store that cannot be written refuses the request.
TEST_F(ScheduledMethodsTest, SetEnabledChecksTheBindingAndCommitsEvenWhenNothingChanges) {
  ASSERT_EQ(call("orvane.scheduledTasks.create", createPayload()),
            ok(R"({"scheduledTaskId":"1","epoch":"1","accepted":true})"));
  exec_.revision = 6;  // the default selection moved on since the task was bound
  // The reply and the list differ on purpose in this check. The reply answers the request, which
  // changed nothing, so it says enabled with epoch 1. The check against the current binding
  // follows, finds revision 6 where the task holds 5, and switches the task off without changing
  // its epoch.
  EXPECT_EQ(call("orvane.scheduledTasks.setEnabled", ref("1", "1", R"(,"enabled":true)")),
            ok(R"({"scheduledTaskId":"1","epoch":"1","enabled":true})"));
  EXPECT_NE(member().find(R"("epoch":"1","title":"Nightly","titleRedacted":false,"enabled":false,)"
                          R"("health":"needs_attention","failureReason":"execution_changed")"),
            std::string::npos)
      << member();
  EXPECT_NE(file().find(R"("health":"needs_attention","failure_reason":"execution_changed")"), std::string::npos);
  ASSERT_EQ(call("orvane.scheduledTasks.setEnabled", ref("1", "1", R"(,"enabled":false)")),
            ok(R"({"scheduledTaskId":"1","epoch":"2","enabled":false})"));
  // This time the request does change the task, from paused to enabled, so the epoch goes to 3.
  // The binding is still the old one, and the task ends up needing attention again within the same
  // call.
  EXPECT_EQ(call("orvane.scheduledTasks.setEnabled", ref("1", "2", R"(,"enabled":true)")),
            ok(R"({"scheduledTaskId":"1","epoch":"3","enabled":true})"));
  EXPECT_NE(member().find(R"("epoch":"3","title":"Nightly","titleRedacted":false,"enabled":false,)"
                          R"("health":"needs_attention","failureReason":"execution_changed")"),
            std::string::npos)
      << member();
  ASSERT_EQ(call("orvane.scheduledTasks.setEnabled", ref("1", "3", R"(,"enabled":false)")),
            ok(R"({"scheduledTaskId":"1","epoch":"4","enabled":false})"));
  const std::string shown = member();
  // The task is already disabled, so the request has nothing to change. It is refused all the
  // same, because the commit it makes needs a store that can be written.
  store().health = 4;  // an earlier write failed
  EXPECT_EQ(call("orvane.scheduledTasks.setEnabled", ref("1", "4", R"(,"enabled":false)")),
            failed("ScheduledTaskPersistenceUnavailable"));
  store().health = 1;
  EXPECT_EQ(member(), shown);
}

// recoverStore writes the list again from each state a failed load or write leaves (read_failed,
// corrupt, write_failed), then reconciles it with the binding in force and arms the timer; a
// document that would still hold a known secret is not written; a store never loaded is not
// recoverable.
TEST_F(ScheduledMethodsTest, RecoverStoreRepairsEachFailedStateAndReconcilesTheList) {
  ASSERT_EQ(call("orvane.scheduledTasks.create", createPayload()),
            ok(R"({"scheduledTaskId":"1","epoch":"1","accepted":true})"));
  const std::string written = file();
  // The current revision is read at each call, since a recovery can move it. A value fixed at the
  // start could be answered as stale and hide the outcome under test.
  const auto recover = [&] {
    return call("orvane.scheduledTasks.recoverStore",
                R"({"expectedRevision":")" + std::to_string(wb().revision) + "\"}");
  };
  for (const std::uint8_t health : {std::uint8_t{2}, std::uint8_t{3}, std::uint8_t{4}}) {
    SCOPED_TRACE(int{health});
    store().health = health;
    // The broken document shows where the recovered list comes from. It cannot be parsed, so only
    // the records in memory can produce the same bytes that were on disk before.
    tmp_.write("workbench/scheduled-tasks.json", "{\"schema_version\":");
    armed_.clear();
    EXPECT_EQ(recover(), ok(R"({"outcome":"recovered"})"));
    EXPECT_EQ(store().health, 1);
    EXPECT_EQ(file(), written);
    EXPECT_EQ(armed_, std::vector<std::uint64_t>{1000}) << "the recovered list arms the timer";
  }

  // A known secret that the masking of the texts cannot reach (it is the source id).
  store().health = 4;
  // The capacity is checked before six bytes are copied into the buffer. The copied text counts as
  // a secret only once the length is set, and setting the length back to 0 removes it again.
  ASSERT_GE(wb().knownSecrets.primaryCapacity, 6u);
  std::memcpy(wb().knownSecrets.primary, "zoziri", 6);
  wb().knownSecrets.primaryLength = 6;
  EXPECT_EQ(recover(), ok(R"({"outcome":"failed"})"));
  wb().knownSecrets.primaryLength = 0;
  // A refused recovery leaves the health and the document as they were. The store is still
  // recoverable, and the next call depends on that.
  EXPECT_EQ(store().health, 4);
  EXPECT_EQ(file(), written);

  // Recovered while the default selection moved on: the task can no longer run as configured.
  exec_.revision = 6;
  const std::uint64_t revision = wb().revision;
  // The list is written and then compared with the binding in force, now at revision 6. The reply
  // says recovered although the task was switched off, since the outcome describes the store and
  // not the tasks in it.
  EXPECT_EQ(recover(), ok(R"({"outcome":"recovered"})"));
  EXPECT_GT(wb().revision, revision);
  EXPECT_NE(member().find(R"("enabled":false,"health":"needs_attention","failureReason":"execution_changed")"),
            std::string::npos)
      << member();
  EXPECT_NE(file().find(R"("failure_reason":"execution_changed")"), std::string::npos);

  // Health 0 is the store that was never loaded. Its list does not stand for what is on disk, so
  // writing it out could replace a good document.
  store().health = 0;
  EXPECT_EQ(recover(), ok(R"({"outcome":"unavailable"})"));
  store().health = 1;
}

// An id or epoch at its last value can go no further: create, update and a change of setEnabled
// refuse, while a setEnabled that changes nothing still answers the epoch as it is.
TEST_F(ScheduledMethodsTest, IdentitiesAtTheirLastValueAreRefused) {
  tmp_.write("workbench/scheduled-tasks.json",
             R"({"schema_version":1,"next_id":18446744073709551615,"items":[{"id":18446744073709551614,)"
             R"("epoch":18446744073709551615,"title":"Nightly","binding":{"model_ref":)"
             R"({"source_id":"zoziri","model_id":"m1"},"source_generation":3,"selection_revision":5,)"
             R"("protocol":"anthropic_messages"},"permission_profile":"approval_required","input":{"kind":"text",)"
             R"("text":"run"},"recurrence":{"kind":"interval","start_at_unix_seconds":1000,"every_seconds":60},)"
             R"("enabled":true,"health":"ready","failure_reason":null,"next_run_at_unix_seconds":1000,)"
             R"("occurrences":[]}]})");
  restart();
  // Makes sure the largest 64-bit values came through the loader exactly. The task's own id is one
  // below next_id, as it must be for a task created earlier.
  ASSERT_EQ(store().list.nextId, UINT64_MAX);
  const std::string shown = member();
  const std::string id = "18446744073709551614";
  const std::string epoch = "18446744073709551615";
  // Creating would have to move next_id past its last value, and updating or disabling would do
  // the same to the epoch. A wrap to 0 would let old ids or epochs match again, so these calls are
  // refused and the list stays as it was.
  EXPECT_EQ(call("orvane.scheduledTasks.create", createPayload()), failed("ScheduledTaskIdentityExhausted"));
  EXPECT_EQ(call("orvane.scheduledTasks.update", R"({"scheduledTaskId":")" + id + R"(","expectedEpoch":")" + epoch +
                                                     "\"," + createPayload("Renamed").substr(1)),
            failed("ScheduledTaskIdentityExhausted"));
  EXPECT_EQ(call("orvane.scheduledTasks.setEnabled", ref(id, epoch, R"(,"enabled":false)")),
            failed("ScheduledTaskIdentityExhausted"));
  EXPECT_EQ(member(), shown);
  // The task is already enabled, so no new epoch is needed and the request succeeds with the last
  // one.
  EXPECT_EQ(call("orvane.scheduledTasks.setEnabled", ref(id, epoch, R"(,"enabled":true)")),
            ok(R"({"scheduledTaskId":")" + id + R"(","epoch":")" + epoch + R"(","enabled":true})"));
  EXPECT_EQ(member(), shown);
}

// Without an automatic workspace root no task can be scheduled; the title is judged before it and
// the schedule after it.
TEST_F(ScheduledMethodsTest, ATaskIsRefusedWithoutAnAutomaticWorkspaceRoot) {
  AutomaticRootState& root = wb().stores->automaticRoot;
  // The flag is remembered and must be 1 to begin with. Otherwise the refusals below would prove
  // nothing about clearing it.
  const std::uint8_t held = root.hasHeld;
  ASSERT_EQ(held, 1);
  root.hasHeld = 0;
  const struct {
    const char* name;
    std::string payload;
    const char* error;
  } cases[] = {
      {"a good task", createPayload(), "WorkspaceUnavailable"},
      {"a bad schedule", createPayload("t", R"({"kind":"interval","startAtUnixSeconds":"1000","everySeconds":"59"})"),
       "WorkspaceUnavailable"},
      {"a bad title", createPayload("   "), "InvalidTaskTitle"},
  };
  // Two rows break a second rule each and so show the order. The period of 59 is not reported
  // because the workspace root is judged first, while the blank title is reported because it comes
  // before the root.
  for (const auto& c : cases) EXPECT_EQ(call("orvane.scheduledTasks.create", c.payload), failed(c.error)) << c.name;
  root.hasHeld = held;
  EXPECT_EQ(member(), "[]");
  // With the flag restored the same payload is accepted, so the missing root was the only reason
  // for the refusal, and id 1 was still free.
  EXPECT_EQ(call("orvane.scheduledTasks.create", createPayload()),
            ok(R"({"scheduledTaskId":"1","epoch":"1","accepted":true})"));
}

// The application pump runs once before each method changes the list, and create, update and
// setEnabled run it once more after their change; every call here sees the list as it is then.
TEST_F(ScheduledMethodsTest, ThePumpRunsBeforeTheChangeAndAgainAfterCreateUpdateAndSetEnabled) {
  std::vector<std::string> seen;
  // The pump notes what the list holds at the moment it is called: e and the epoch for each task,
  // or a dash for an empty list. It walks the whole capacity and tests each slot, because a slot
  // without a task is marked as not present and not removed from the array.
  wb().applicationPump = {[](void* context, Workbench& w) {
                            std::string shown;
                            const ScheduledTaskList& list = w.stores->scheduledTasks.list;
                            for (std::uint64_t i = 0; i < list.capacity; ++i)
                              if (list.records[i].present != 0) shown += "e" + std::to_string(list.records[i].epoch);
                            static_cast<std::vector<std::string>*>(context)->push_back(shown.empty() ? "-" : shown);
                          },
                          &seen};
  // Clears the notes, makes one call and returns a copy of what the pump saw during that call
  // alone. The copy keeps the result independent of the next call, which clears the vector again.
  const auto pumped = [&](std::string_view command, const std::string& payload, std::string_view reply) {
    seen.clear();
    EXPECT_EQ(call(command, payload), std::string(reply)) << command;
    return seen;
  };
  using Seen = std::vector<std::string>;
  // The dash comes from the call before the change and e1 from the one after it, so the order of
  // the two entries tells on which side of the change the pump ran.
  EXPECT_EQ(pumped("orvane.scheduledTasks.create", createPayload(),
                   ok(R"({"scheduledTaskId":"1","epoch":"1","accepted":true})")),
            (Seen{"-", "e1"}));
  EXPECT_EQ(pumped("orvane.scheduledTasks.update",
                   R"({"scheduledTaskId":"1","expectedEpoch":"1",)" + createPayload("Again").substr(1),
                   ok(R"({"scheduledTaskId":"1","epoch":"2","accepted":true})")),
            (Seen{"e1", "e2"}));
  EXPECT_EQ(pumped("orvane.scheduledTasks.setEnabled", ref("1", "2", R"(,"enabled":false)"),
                   ok(R"({"scheduledTaskId":"1","epoch":"3","enabled":false})")),
            (Seen{"e2", "e3"}));
  exec_.installed = false;  // the run is refused by the task runtime
  // The task is paused at epoch 3 here, and a run by hand still gets as far as the task runtime.
  // The pump runs once, before the run, and the delete that follows sees e3 again because the
  // refused run does not change the epoch.
  EXPECT_EQ(pumped("orvane.scheduledTasks.runNow", ref("1", "3"), failed("ExecutionUnavailable")), (Seen{"e3"}));
  exec_.installed = true;
  EXPECT_EQ(pumped("orvane.scheduledTasks.delete", ref("1", "3"), ok(R"({"scheduledTaskId":"1","deleted":true})")),
            (Seen{"e3"}));
  EXPECT_EQ(pumped("orvane.scheduledTasks.recoverStore",
                   R"({"expectedRevision":")" + std::to_string(wb().revision) + "\"}", ok(R"({"outcome":"not_required"})")),
            (Seen{"-"}));
  // A payload refused before the common steps reaches no pump.
  EXPECT_EQ(pumped("orvane.scheduledTasks.create", "[]", failed("InvalidBridgePayload")), Seen{});
  // A refused change runs the pump before it and not again after.
  EXPECT_EQ(pumped("orvane.scheduledTasks.create", createPayload("   "), failed("InvalidTaskTitle")), (Seen{"-"}));
  // The task has been deleted by now, so the update is refused as unknown. The pump has run by
  // then, which places it before the lookup of the task.
  EXPECT_EQ(pumped("orvane.scheduledTasks.update",
                   R"({"scheduledTaskId":"1","expectedEpoch":"1",)" + createPayload("Again").substr(1),
                   failed("UnknownScheduledTask")),
            (Seen{"-"}));
  EXPECT_EQ(pumped("orvane.scheduledTasks.setEnabled", ref("1", "1", R"(,"enabled":true)"),
                   failed("UnknownScheduledTask")),
            (Seen{"-"}));
  // The pump's context is a local vector, and the state outlives this function until TearDown.
  // Removing the pump makes sure that it is not called with a pointer to a vector that is gone.
  wb().applicationPump = {};
}

}  // namespace
}  // namespace app::snapshot
