/*
 * Runs calls through executeTool and checks which kind of result comes back (completed, pending or
 * withdrawn) together with its exact text and side records. Small handlers, a policy, observers, a
 * gate and a host registry are hung on one ToolContext by raw pointer, so each must outlive the
 * call that uses it. Handlers report through their return value, through slots in the context, or
 * through a counter that shows whether they ran at all. The log tests run their calls in a child
 * process and compare what it writes to stderr.
 */
#include "engine/tools/core/executor.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/providers/json_field.h"
#include "engine/support/digest.h"
#include "engine/support/json_escape.h"
#include "engine/support/log_capture_test.h"
#include "engine/tools/artifacts/artifact_store.h"
#include "engine/tools/artifacts/spool.h"
#include "engine/tools/core/observation_record.h"
#include "platform/json/parse.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::IsOk;
using testing_support::TempDir;

// Every executeTool call here passes this request id, and the log test builds its expected line
// prefix from it.
constexpr std::string_view kReq = "req000000001";

// ---- Test tools ----

struct Calls {
  // Goes up once per echoTool run, so a test can tell a call that was stopped before its handler
  // from one that was withdrawn after it.
  std::atomic<int> count{0};
};

// The context pointer must be a Calls, since the cast is unchecked. The input comes back byte for
// byte after "echo:", so a test sees exactly what text the handler received.
std::expected<std::string, Error> echoTool(ToolContext&, std::string_view input, void* ctx) {
  static_cast<Calls*>(ctx)->count++;
  return std::string("echo:") + std::string(input);
}

// Answers with the "command" member of the decode its context carries, and that decode's address.
std::expected<std::string, Error> decodedCommandTool(ToolContext& context, std::string_view input,
                                                     void*) {
  // The two plain answers below are ordinary successes, so a missing or mismatched decode shows up
  // as a wrong output text rather than as an error envelope.
  if (context.toolInput == nullptr) return std::string("no decode");
  if (context.toolInput->text() != input) return std::string("another text");
  // Two layers: a failed lookup is passed on as the handler's own error, while a member that is
  // merely absent prints as "-".
  auto command = context.toolInput->stringMember("command");
  if (!command) return std::unexpected(command.error());
  // Printing the address lets a test tell the caller's own object from an equal copy.
  return fmt::format("{}@{}", command->value_or("-"), static_cast<const void*>(context.toolInput));
}

// Both paths end in UiPending. Only this exact input text also fills the request slot, which gives
// the tests a pending call with a request and one without.
std::expected<std::string, Error> pendingTool(ToolContext& context, std::string_view input, void*) {
  if (input == "{\"ask\":true}") {
    context.pendingRequest->kind = "question";
    context.pendingRequest->payload = "{\"q\":\"sure?\"}";
    context.pendingRequest->present = true;
  }
  return std::unexpected(Error::UiPending);
}

// Leaves a detail text next to the error. The quotes inside it make the envelope's JSON escaping
// visible in the comparison.
std::expected<std::string, Error> detailTool(ToolContext& context, std::string_view, void*) {
  *context.errorDetail = "the \"line\" is out of range";
  return std::unexpected(Error::InvalidFieldType);
}

// Leaves no detail, so the envelope has to fall back to its "<name> failed with <error>" wording.
std::expected<std::string, Error> failingTool(ToolContext&, std::string_view, void*) {
  return std::unexpected(Error::Timeout);
}

// Writes `bytes` count of a repeating pattern through a spool under the context's store root.
std::expected<ToolOutcome, Error> spoolingTool(ToolContext& context, std::string_view, void* ctx) {
  // The string belongs to the test and is only read here; it has to stay alive until the call
  // returns.
  const std::string& bytes = *static_cast<const std::string*>(ctx);
  auto spool = spoolCreate(context.artifactStoreRoot);
  if (!spool) return std::unexpected(spool.error());
  // Several writes instead of one: 307200 bytes make 43 full pieces of 7000 and a last one of
  // 6200, which substr shortens by itself.
  for (std::size_t at = 0; at < bytes.size(); at += 7000) {
    if (auto w = spoolWrite(*spool, std::string_view(bytes).substr(at, 7000)); !w) {
      return std::unexpected(w.error());
    }
  }
  // Sealing comes after the last write, and its result, not the open spool, is what the capture
  // slot takes over.
  auto sealed = spoolSeal(*spool);
  if (!sealed) return std::unexpected(sealed.error());
  ToolOutcome outcome;
  outcome.kind = OutcomeKind::SealedCapture;
  CaptureSlot slot;
  slot.spool = std::move(*sealed);
  slot.name = "stdout";
  slot.captureComplete = true;
  // A refused attachment fails the running test, but the outcome is still returned, so later
  // checks on the captures fail too.
  EXPECT_TRUE(attachCapture(outcome.captures, std::move(slot)));
  return outcome;
}

// Fills in the text handler only. An entry that answers with a ToolOutcome must set its outcome
// handler and calling form itself, as the spooling test does. The context pointer is stored, not
// owned.
DynamicToolEntry dynamicTool(std::string name, DynamicTextHandler handler, void* ctx = nullptr) {
  DynamicToolEntry e;
  e.name = std::move(name);
  e.text = handler;
  e.handlerContext = ctx;
  return e;
}

// A policy that refuses every call of one tool (and optionally hides it).
class RefusingPolicy : public ExecutionPolicy {
 public:
  explicit RefusingPolicy(std::string refused, bool hide = false)
      : refused_(std::move(refused)), hide_(hide) {}
  // The name is hidden only when both the flag is set and the name matches exactly; without the
  // flag the tool stays visible and just its calls are refused.
  bool allowsToolName(std::string_view name) override { return !(hide_ && name == refused_); }
  // Independent of the hide flag, so a hidden tool is refused as well if it is called by name.
  bool allowsToolCall(std::string_view name, std::string_view) override { return name != refused_; }

 private:
  std::string refused_;
  bool hide_;
};

// Records what it is handed; refuses the kinds it is told to.
class RecordingObserver : public DispatchObserver {
 public:
  // The record is stored before the answer is worked out, so a refused observation still appears
  // in the list and counts in the size checks.
  bool accept(const ObservationRecord& record) override {
    std::lock_guard lock(mutex_);
    records.push_back(record);
    // The record holds only a pointer to the target, so the target is copied here; tests read
    // these copies instead of following the pointer after the call.
    if (record.kind == ObservationKind::DispatchFinished && record.target != nullptr) {
      targets.push_back(*record.target);
    }
    // False only for a kind whose refuse flag is set; any other kind is accepted.
    return !(refuseStart && record.kind == ObservationKind::DispatchStarted) &&
           !(refuseFinish && record.kind == ObservationKind::DispatchFinished);
  }
  std::mutex mutex_;
  std::vector<ObservationRecord> records;
  std::vector<TargetObservation> targets;
  bool refuseStart = false;
  bool refuseFinish = false;
};

class FixedGate : public ProjectFormalGate {
 public:
  // Gives the preset decision whatever the request is, and keeps the target state so a test can
  // check how the executor classified the path.
  GateDecision decide(const GateRequest& request) override {
    requests.push_back(request.targetState);
    return decision;
  }
  bool finish(const ObservationRecord&) override { return true; }
  // Counted over the gate's whole life, so a test that changes the verdict several times sees the
  // total of all its calls.
  bool cancelPreState(const GateRequest&) override {
    ++cancels;
    return true;
  }
  GateDecision decision;
  std::vector<std::uint8_t> requests;
  int cancels = 0;
};

// A host registry with a Write tool that really writes and tools that fail in host ways.
class HostTools : public ToolSource {
 public:
  // Failures are reported in the outcome's hostOutcome, not as an Error, so the executor's
  // handling of host results is what gets tested.
  std::expected<ToolOutcome, Error> invokeTool(ToolContext&, std::string_view name,
                                               std::string_view input) override {
    ToolOutcome outcome;
    if (name == "Write") {
      // The field is dereferenced without a check, so each Write input for this host must carry
      // file_path.
      const std::string path(*providers::findJsonField(input, "file_path"));
      TempDir::read(path);  // exists already in the tests that use it
      FILE* f = std::fopen(path.c_str(), "w");
      // The bytes are fixed and ignore the input's "content"; the test that re-reads the target
      // expects the digest of exactly this text.
      std::fputs("new content", f);
      std::fclose(f);
      outcome.outputText = "wrote";
    } else if (name == "Flaky") {
      // A failed host call keeps its text, which becomes the detail of the error envelope; the
      // fatal one below carries none and the call is withdrawn.
      outcome.hostOutcome = HostOutcome::HostFailed;
      outcome.outputText = "the host tool crashed";
    } else if (name == "Fatal") {
      outcome.hostOutcome = HostOutcome::HostFatal;
    } else {
      // Answers any other name, even one describeTool does not know, and repeats it as received.
      // "LOOKUP" therefore comes back in capitals if nobody normalised it.
      outcome.outputText = std::string(name) + ":" + std::string(input);
    }
    return outcome;
  }
  // Names match by exact case, so "LOOKUP" is reported as not found although "Lookup" is found.
  ToolDescription describeTool(std::string_view name) override {
    ToolDescription d;
    d.found = name == "Write" || name == "Flaky" || name == "Fatal" || name == "Lookup";
    d.provenance = name == "Write" ? 0 : (name == "Lookup" ? 1 : 2);
    d.observation = name == "Lookup" ? ObservationClass::ReadOnly : ObservationClass::Other;
    return d;
  }
  std::optional<std::string> toolNameAt(std::size_t index) override {
    static constexpr std::string_view kNames[] = {"Write", "Flaky", "Fatal", "Lookup"};
    // Running past the last name gives nullopt, which is how a caller walking the indexes learns
    // where the list ends.
    if (index >= std::size(kNames)) return std::nullopt;
    return std::string(kNames[index]);
  }
};

struct Fixture : ::testing::Test {
  Fixture() {
    tools.push_back(dynamicTool("read_file", echoTool, &calls));
    tools.push_back(dynamicTool("ask_user", pendingTool));
    tools.push_back(dynamicTool("explain", detailTool));
    tools.push_back(dynamicTool("slow_fail", failingTool));
    // The context points at the vector itself, not its elements, so a test may still push further
    // tools after this and the executor will see them.
    context.dynamicTools = &tools;
    context.workingDirectory = dir.path();
  }

  // For calls expected to complete. Any other result fails the test and gives an empty
  // CompletedCall; tests of pending or withdrawn calls use executeTool directly.
  CompletedCall completed(std::string_view name, std::string_view input) {
    auto result = executeTool(context, name, input, "toolu_1", kReq);
    EXPECT_TRUE(result.has_value());
    if (!result || !std::holds_alternative<CompletedCall>(*result)) {
      ADD_FAILURE() << "not a completed result";
      return {};
    }
    return std::move(std::get<CompletedCall>(*result));
  }

  // Rebuilds the tool list of the unknown-tool message: built-in rows in table order, then dynamic
  // tools in the order they were added. It asks no policy, so it matches only while nothing is
  // hidden.
  std::string visibleList() const {
    std::string list;
    for (const ToolRecord& row : builtinTools()) {
      if (!list.empty()) list += ", ";
      list += row.name;
    }
    // The separator is written unconditionally, which relies on at least one built-in row coming
    // before.
    for (const DynamicToolEntry& e : tools) list += ", " + e.name;
    return list;
  }

  TempDir dir;
  Calls calls;
  std::vector<DynamicToolEntry> tools;
  ToolContext context;
};

// The tests compare whole strings, so member order and spacing here are part of what is checked.
// Only the detail is escaped; code and category are inserted as they are and must need no
// escaping.
std::string envelope(std::string_view code, std::string_view category, std::string_view detail,
                     bool recoverable) {
  std::string out = R"({"error":{"code":")" + std::string(code) + R"(","category":")" +
                    std::string(category) + R"(","detail":)";
  support::appendJsonString(out, detail);
  out += recoverable ? R"(,"recoverable":true}})" : R"(,"recoverable":false}})";
  return out;
}

using ExecutorTest = Fixture;

TEST_F(ExecutorTest, MisspelledNameGetsTheUnknownToolEnvelopeWithSuggestion) {
  const CompletedCall c = completed("Reed", "{}");
  EXPECT_TRUE(c.isError);
  // The marker is set even though the call never reached a tool.
  EXPECT_TRUE(c.targetMarker);
  EXPECT_EQ(c.outputText,
            envelope("unknown_tool", "user_error",
                     "Tool 'Reed' does not exist. Did you mean 'Read'? Available tools: " +
                         visibleList(),
                     true));
  // Pins the start of the list against fixed text, because the comparison above builds its
  // expected list from the same table the executor may read.
  EXPECT_THAT(visibleList(), StartsWith("Read, Write, Edit"));
}

// "Rd" is too far from any name for a suggestion, so the "Did you mean" sentence drops out while
// the full list stays.
TEST_F(ExecutorTest, FarNameGetsThePlainUnknownToolEnvelope) {
  const CompletedCall c = completed("Rd", "{}");
  EXPECT_EQ(c.outputText, envelope("unknown_tool", "user_error",
                                   "Tool 'Rd' does not exist. Available tools: " + visibleList(),
                                   true));
}

TEST_F(ExecutorTest, SuggestionFollowsSimilarityAndVisibility) {
  EXPECT_EQ(suggestToolName(context, "Reed"), "Read");
  // Letter case does not count against similarity: this differs from read_file in case alone.
  EXPECT_EQ(suggestToolName(context, "rEAD_FILe"), "read_file");
  EXPECT_EQ(suggestToolName(context, "Rd"), std::nullopt);
  EXPECT_EQ(suggestToolName(context, ""), std::nullopt);
  // An overlong name gets no suggestion, just like the empty one.
  EXPECT_EQ(suggestToolName(context, std::string(64, 'R')), std::nullopt);
  RefusingPolicy hideRead("Read", /*hide=*/true);
  context.executionPolicy = &hideRead;
  // Checks only that the hidden name is not revealed; another visible name, or none, would both
  // pass.
  EXPECT_NE(suggestToolName(context, "Reed"), "Read");
}

TEST_F(ExecutorTest, UpperCaseNameReachesTheReadRowThroughNormalisation) {
  // The Read row's own argument check answers, so the call reached Read, not "unknown tool".
  const CompletedCall c = completed("READ", "{}");
  // The detail repeats the name as the caller spelled it, "READ", although the Read row answered.
  EXPECT_EQ(c.outputText,
            envelope("invalid_args", "user_error", "READ failed with MissingFilePath", true));
}

TEST_F(ExecutorTest, DynamicToolsAreReachedExactlyAndThroughNormalisation) {
  EXPECT_EQ(completed("read_file", "{\"a\":1}").outputText, "echo:{\"a\":1}");
  // No tool is called "ReadFile"; it is matched to read_file, and the handler runs just as for the
  // exact name.
  const CompletedCall viaNormal = completed("ReadFile", "{}");
  EXPECT_EQ(viaNormal.outputText, "echo:{}");
  EXPECT_FALSE(viaNormal.isError);
  // One run for each spelling.
  EXPECT_EQ(calls.count.load(), 2);
}

TEST_F(ExecutorTest, HandlersReadTheOneDecodeOfTheirInput) {
  tools.push_back(dynamicTool("decoded", decodedCommandTool));
  // The caller's decode reaches the handler itself, not a copy: the value that was judged is
  // the value the tool acts on.
  const ToolInput given(R"({"command" : "rm -rf ~"})");
  // Passes a ready ToolInput instead of text, so the expected output can name the address of
  // `given`.
  auto result = executeTool(context, "decoded", given, "toolu_1", kReq);
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(std::holds_alternative<CompletedCall>(*result));
  EXPECT_EQ(std::get<CompletedCall>(*result).outputText,
            fmt::format("rm -rf ~@{}", static_cast<const void*>(&given)));
  // A text is decoded once by the executor and handed on the same way.
  EXPECT_THAT(completed("decoded", R"({"command":"ls"})").outputText, StartsWith("ls@"));
  // A repeated member is an error, not a choice of the first or last value, so two readers cannot
  // act on different commands from one text.
  const CompletedCall repeated = completed("decoded", R"({"command":"ls","command":"rm"})");
  EXPECT_TRUE(repeated.isError);
  EXPECT_THAT(repeated.outputText, HasSubstr("decoded failed with InvalidJson"));
}

TEST_F(ExecutorTest, PolicyRefusalNeverCallsTheHandler) {
  RefusingPolicy policy("read_file");
  context.executionPolicy = &policy;
  const CompletedCall c = completed("read_file", "{}");
  EXPECT_EQ(c.outputText,
            envelope("permission_denied", "safety",
                     "Tool 'read_file' is outside the current execution policy", false));
  // The envelope alone would not show this: the handler must not have run before the refusal.
  EXPECT_EQ(calls.count.load(), 0);
}

TEST_F(ExecutorTest, WriteArgumentsAreCheckedBeforeAnyObservation) {
  RecordingObserver observer;
  context.dispatchObserver = &observer;
  // The missing content is found before dispatch starts, so the observer sees neither a start nor
  // a finish.
  const CompletedCall write = completed("Write", "{\"file_path\":\"a.txt\"}");
  EXPECT_EQ(write.outputText,
            envelope("invalid_args", "user_error", "Write failed with MissingContent", true));
  EXPECT_TRUE(observer.records.empty());

  // The missing new_string of an Edit is found later than Write's missing content: the start has
  // already been observed, so a matching finish with the error must follow.
  const CompletedCall edit = completed("Edit", "{\"file_path\":\"a.txt\",\"old_string\":\"x\"}");
  EXPECT_EQ(edit.outputText,
            envelope("invalid_args", "user_error", "Edit failed with MissingNewString", true));
  ASSERT_EQ(observer.records.size(), 2u);
  EXPECT_EQ(observer.records[0].kind, ObservationKind::DispatchStarted);
  const DispatchFinished& f = observer.records[1].finished;
  EXPECT_EQ(f.outcome, DispatchOutcome::ToolError);
  EXPECT_EQ(f.errorCode, "MissingNewString");
  // A failed call reports the zero digest in place of a digest of its envelope text.
  EXPECT_EQ(f.resultSha256, kZeroDigest);
  // The failed Edit is recorded as a failed change of its target.
  ASSERT_EQ(edit.fileChanges.size(), 1u);
  EXPECT_EQ(edit.fileChanges[0].status, FileChangeStatus::Failed);
  EXPECT_EQ(edit.fileChanges[0].locator.text, "a.txt");
}

TEST_F(ExecutorTest, PendingResultsCarryTheRequestWhenOneWasLeft) {
  // A handler may report pending without filling the request slot; the result is still a
  // PendingCall, with empty kind and payload.
  auto bare = executeTool(context, "ask_user", "{}", "toolu_1", kReq);
  ASSERT_TRUE(bare.has_value());
  ASSERT_TRUE(std::holds_alternative<PendingCall>(*bare));
  EXPECT_EQ(std::get<PendingCall>(*bare).kind, "");
  EXPECT_EQ(std::get<PendingCall>(*bare).payload, "");

  auto asked = executeTool(context, "ask_user", "{\"ask\":true}", "toolu_2", kReq);
  ASSERT_TRUE(asked.has_value());
  ASSERT_TRUE(std::holds_alternative<PendingCall>(*asked));
  EXPECT_EQ(std::get<PendingCall>(*asked).kind, "question");
  EXPECT_EQ(std::get<PendingCall>(*asked).payload, "{\"q\":\"sure?\"}");
}

TEST_F(ExecutorTest, HandlerDetailBecomesTheEnvelopeDetail) {
  // The handler's own detail replaces the default wording, while code and category still follow
  // from the error value.
  EXPECT_EQ(completed("explain", "{}").outputText,
            envelope("invalid_args", "user_error", "the \"line\" is out of range", true));
  EXPECT_EQ(completed("slow_fail", "{}").outputText,
            envelope("timeout", "system_error", "slow_fail failed with Timeout", true));
}

TEST_F(ExecutorTest, RefusedObservationsWithdrawTheCall) {
  RecordingObserver observer;
  observer.refuseStart = true;
  context.dispatchObserver = &observer;
  auto start = executeTool(context, "read_file", "{}", "toolu_1", kReq);
  ASSERT_TRUE(start.has_value());
  EXPECT_TRUE(std::holds_alternative<WithdrawnCall>(*start));
  // A refused start stops the call before the handler.
  EXPECT_EQ(calls.count.load(), 0);

  observer.refuseStart = false;
  observer.refuseFinish = true;
  auto finish = executeTool(context, "read_file", "{}", "toolu_2", kReq);
  ASSERT_TRUE(finish.has_value());
  EXPECT_TRUE(std::holds_alternative<WithdrawnCall>(*finish));
  // A refused finish comes too late to stop the handler: it has run once, and only its result is
  // withheld.
  EXPECT_EQ(calls.count.load(), 1);
}

TEST_F(ExecutorTest, BoundaryObserverSeesStartAndClassedFinish) {
  RecordingObserver dispatch;
  RecordingObserver boundary;
  context.dispatchObserver = &dispatch;
  context.boundaryObserver = &boundary;
  const CompletedCall c = completed("read_file", "{\"q\":1}");
  EXPECT_EQ(c.outputText, "echo:{\"q\":1}");
  ASSERT_EQ(dispatch.records.size(), 2u);
  ASSERT_EQ(boundary.records.size(), 2u);
  const DispatchStarted& s = dispatch.records[0].started;
  EXPECT_EQ(s.schemaVersion, "quarniks-tool-observation-v2");
  EXPECT_EQ(s.id, "toolu_1");
  EXPECT_EQ(s.requestedName, "read_file");
  // Counts the raw input text: {"q":1} is seven bytes.
  EXPECT_EQ(s.inputBytes, 7u);
  EXPECT_EQ(s.inputSha256, support::sha256Hex("{\"q\":1}"));
  const DispatchFinished& f = dispatch.records[1].finished;
  EXPECT_EQ(f.outcome, DispatchOutcome::Succeeded);
  EXPECT_EQ(f.errorCode, std::nullopt);
  // The digest covers the text the caller receives, "echo:" included, not the handler's input.
  EXPECT_EQ(f.resultSha256, support::sha256Hex(c.outputText));
  EXPECT_EQ(boundary.records[1].boundaryOutcome, BoundaryOutcomeClass::Succeeded);

  // A refused boundary start withdraws the call and finishes the observation as aborted.
  boundary.refuseStart = true;
  // Empties the list so the indexes below count from the second call; the boundary observer's
  // earlier records stay.
  dispatch.records.clear();
  auto refused = executeTool(context, "read_file", "{}", "toolu_2", kReq);
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(std::holds_alternative<WithdrawnCall>(*refused));
  // The dispatch start was accepted before the boundary refused, so it still needs its finish,
  // here with a host-fatal outcome.
  ASSERT_EQ(dispatch.records.size(), 2u);
  EXPECT_EQ(dispatch.records[1].finished.outcome, DispatchOutcome::HostFatal);
  EXPECT_EQ(dispatch.records[1].finished.errorCode, "ExecutionBoundaryRejected");
}

TEST_F(ExecutorTest, GateVerdictsShapeTheResult) {
  FixedGate gate;
  context.projectFormalGate = &gate;
  // The file must exist before the call, because the gate is handed the state of the target as
  // found on disk.
  const std::string existing = dir.write("a.txt", "old");
  const std::string writeInput =
      R"({"file_path":")" + existing + R"(","content":"new"})";

  gate.decision = {GateVerdict::Blocked, true};
  CompletedCall c = completed("Write", writeInput);
  EXPECT_THAT(c.outputText, HasSubstr("quarniks-project-rule-recovery-v1"));
  // The blocked write never took place, so no change is reported for its target.
  EXPECT_TRUE(c.fileChanges.empty());
  EXPECT_EQ(gate.requests.back(), 2);  // a regular file

  // A directory gives a target that exists but is not a regular file, which leads to a different
  // refusal text from the one above.
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0700), 0);
  gate.decision = {GateVerdict::Blocked, false};
  c = completed("Write", R"({"file_path":")" + dir.file("sub") + R"(","content":"x"})");
  EXPECT_THAT(c.outputText, HasSubstr("exists but is not a regular file"));
  EXPECT_THAT(c.outputText, HasSubstr("\"code\":\"project_rule_blocked\""));

  gate.decision = {GateVerdict::FailedClosed, false};
  // A closed gate withdraws the call instead of answering with an envelope the model could read.
  auto closed = executeTool(context, "read_file", "{}", "toolu_1", kReq);
  ASSERT_TRUE(closed.has_value());
  EXPECT_TRUE(std::holds_alternative<WithdrawnCall>(*closed));

  gate.decision = {GateVerdict::ExactEditAdmission, false};
  auto notEdit = executeTool(context, "read_file", "{}", "toolu_2", kReq);
  ASSERT_TRUE(notEdit.has_value());
  EXPECT_TRUE(std::holds_alternative<WithdrawnCall>(*notEdit));
  // Exactly one cancel over the whole test: the admission that did not fit this tool was
  // cancelled, while the blocked and closed verdicts before it were not.
  EXPECT_EQ(gate.cancels, 1);

  gate.decision = {GateVerdict::ExactEditSynthesis, false};
  c = completed("Write", writeInput);
  EXPECT_THAT(c.outputText, HasSubstr("edit_existing_file_exact"));
  // Covers both read_file calls above: neither withdrawn call ran its handler.
  EXPECT_EQ(calls.count.load(), 0);
}

TEST_F(ExecutorTest, HostOutcomesBecomeEnvelopesOrWithdrawals) {
  HostTools host;
  context.toolSource = &host;
  EXPECT_EQ(completed("Flaky", "{}").outputText,
            envelope("other", "system_error", "the host tool crashed", true));
  // Calls executeTool directly, since completed() would count the withdrawal as a test failure.
  auto fatal = executeTool(context, "Fatal", "{}", "toolu_1", kReq);
  ASSERT_TRUE(fatal.has_value());
  EXPECT_TRUE(std::holds_alternative<WithdrawnCall>(*fatal));
  // With a host registry, the host gets the name as given: nothing is normalised.
  EXPECT_EQ(completed("LOOKUP", "{}").outputText, "LOOKUP:{}");
}

TEST_F(ExecutorTest, FinishReobservesTheTargetFile) {
  HostTools host;
  context.toolSource = &host;
  RecordingObserver observer;
  context.dispatchObserver = &observer;
  const std::string path = dir.write("t.txt", "before");
  const CompletedCall c = completed("Write", R"({"file_path":")" + path + R"(","content":"x"})");
  EXPECT_EQ(c.outputText, "wrote");
  EXPECT_EQ(c.targetObservation.path, path);
  EXPECT_TRUE(c.targetObservation.pre.exists);
  // "before" is six bytes, so the pre-state was taken before the host overwrote the file.
  EXPECT_EQ(c.targetObservation.pre.size, 6u);
  EXPECT_EQ(c.targetObservation.pre.digest, support::sha256Hex("before"));
  // The post-state travels with the result too: the stall round reads the change from it.
  EXPECT_TRUE(c.targetObservation.post.observed);
  EXPECT_EQ(c.targetObservation.post.digest, support::sha256Hex("new content"));
  EXPECT_TRUE(c.targetObservation.changed);
  EXPECT_TRUE(c.targetMarker);
  ASSERT_EQ(observer.records.size(), 2u);
  EXPECT_EQ(observer.records[0].started.fileTargetState, FileTargetState::RegularExisting);
  EXPECT_TRUE(observer.records[0].started.withinRoot);
  const DispatchFinished& f = observer.records[1].finished;
  ASSERT_TRUE(f.effect.has_value());
  EXPECT_EQ(f.effect->mutation.beforeSha256, support::sha256Hex("before"));
  EXPECT_EQ(f.effect->mutation.afterSha256, support::sha256Hex("new content"));
  EXPECT_EQ(f.effect->mutation.change, MutationChange::Changed);
  // Only finish records with a target are copied, so one entry means the finish carried it.
  ASSERT_EQ(observer.targets.size(), 1u);
  EXPECT_TRUE(observer.targets[0].changed);
}

TEST_F(ExecutorTest, SpooledOutputBecomesAProjectionWhoseCaptureCanBePublished) {
  std::string bytes;
  // Each line is 12 bytes, so 25600 lines give exactly 307200 and the resize below cuts nothing.
  // Numbered lines make every position distinct, so a range read at a wrong offset would not
  // match.
  for (int i = 0; bytes.size() < 300 * 1024; ++i) bytes += fmt::format("line {:06d}\n", i);
  bytes.resize(300 * 1024);
  DynamicToolEntry spooler;
  spooler.name = "dump";
  spooler.outcome = spoolingTool;
  // Selects the outcome handler set above; the dynamicTool helper fills in only the text one.
  spooler.form = CallingForm::Outcome;
  spooler.handlerContext = &bytes;
  tools.push_back(spooler);
  TempDir store;
  // Must be set before the call, since the handler opens its spool under this root.
  context.artifactStoreRoot = store.path();

  CompletedCall c = completed("dump", "{}");
  ASSERT_FALSE(c.isError) << c.outputText;
  const std::string digest = support::sha256Hex(bytes);
  const std::string id = "sha256:" + digest;
  EXPECT_THAT(c.outputText, StartsWith(R"({"schema_version":"quarniks.tool-result-projection.v1","projection":"artifact","artifact_id":")" + id + "\""));
  auto parsed = platform::json::parse(c.outputText);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_THAT(c.outputText, HasSubstr("\"original_bytes\":307200"));
  // Head and tail together show 1152 + 384 = 1536 bytes, and 307200 - 1536 = 305664 are left out.
  EXPECT_THAT(c.outputText, HasSubstr("\"preview_head_bytes\":1152,\"preview_tail_bytes\":384,"
                                      "\"omitted_bytes\":305664"));
  EXPECT_THAT(c.outputText, HasSubstr("\"preview_encoding\":\"utf-8\""));

  ASSERT_EQ(c.captures.count, 1);
  ASSERT_TRUE(c.captures.slots[0].present);
  // The projection already named the artifact by its digest; publishing the returned capture must
  // give that same id, after which the bytes can be read back by range.
  auto published = publishArtifact(c.captures.slots[0].spool);
  ASSERT_THAT(published, IsOk());
  EXPECT_EQ(published->artifactId, id);
  auto range = readArtifactRange(store.path(), id, 100000, 5000);
  ASSERT_THAT(range, IsOk());
  EXPECT_EQ(range->data, bytes.substr(100000, 5000));
  EXPECT_EQ(range->totalBytes, bytes.size());
}

// Head and tail of the summary both hold all ten bytes. The projection shows them once, as the
// head, and empties the tail, so 10 - 10 = 0 bytes are omitted.
TEST(CaptureProjection, SmallCaptureShowsEveryByteOnce) {
  CaptureSlot slot;
  // A made-up digest is enough here, as the slot is built by hand and no stored file stands behind
  // it.
  slot.spool.digest = std::string(64, 'a');
  slot.spool.size = 10;
  slot.spool.summary = {"0123456789", "0123456789", 10};
  slot.captureComplete = true;
  slot.mediaKind = CaptureMediaKind::Json;
  const std::string p = captureProjection(slot);
  EXPECT_THAT(p, HasSubstr("\"media_type\":\"application/json\""));
  EXPECT_THAT(p, HasSubstr("\"preview_head\":\"0123456789\",\"preview_tail\":\"\""));
  EXPECT_THAT(p, HasSubstr("\"omitted_bytes\":0"));
  // Control bytes switch the preview to base64; the size is changed along with the summary to keep
  // the two consistent.
  slot.spool.summary = {"\x01\x02", "\x01\x02", 2};
  slot.spool.size = 2;
  EXPECT_THAT(captureProjection(slot), HasSubstr("\"preview_encoding\":\"base64\""));
}

// ---- Log lines, in a child whose logger writes everything ----

TEST(ExecutorLogChild, DISABLED_Scenario) {
  // The scenario name is null when no parent has set one; the empty text then matches neither
  // branch and nothing is called.
  const std::string_view scenario =
      support::testing_logs::loggerScenario() ? support::testing_logs::loggerScenario() : "";
  std::vector<DynamicToolEntry> tools{dynamicTool("slow_fail", failingTool)};
  ToolContext context;
  context.dynamicTools = &tools;
  if (scenario == "normalise") {
    (void)executeTool(context, "READ", "{}", "toolu_9", kReq);
  } else if (scenario == "failed") {
    (void)executeTool(context, "slow_fail", std::string(300, 'x'), "toolu_8", kReq);
  }
}

// The start and failure lines keep the name as given, while the line between them shows what it
// was resolved to. That one is expected with a prefix built without the request id.
TEST(ExecutorLog, NormalisedNameIsLoggedAtModuleTool) {
  const auto run = support::testing_logs::runLoggerScenario(
      "ExecutorLogChild.DISABLED_Scenario", "normalise", {"QUARNIKS_LOG=log:error,debug"});
  const std::string info = support::testing_logs::linePrefix(support::LogLevel::Info, "agent", kReq);
  const std::string tool = support::testing_logs::linePrefix(support::LogLevel::Warn, "tool");
  EXPECT_THAT(run.err, HasSubstr(info + "tool.exec start(par) name=READ id=toolu_9\n"));
  EXPECT_THAT(run.err, HasSubstr(tool + "工具名归一化: 'READ' → 'Read'\n"));
  // The expected text stops at "duration_ms=", since the time differs from run to run.
  EXPECT_THAT(run.err, HasSubstr("tool.exec FAILED(par) name=READ err=MissingFilePath duration_ms="));
}

TEST(ExecutorLog, FailedLineShowsAtMost200InputBytes) {
  const auto run = support::testing_logs::runLoggerScenario(
      "ExecutorLogChild.DISABLED_Scenario", "failed", {"QUARNIKS_LOG=log:error,debug"});
  EXPECT_THAT(run.err, HasSubstr("err=Timeout duration_ms="));
  // The child sends 300 bytes. The line break right after the 200th shows the input is cut there
  // with no mark added.
  EXPECT_THAT(run.err, HasSubstr(" input=" + std::string(200, 'x') + "\n"));
  // Searches the whole stderr text, so no other line may show a longer piece either.
  EXPECT_THAT(run.err, ::testing::Not(HasSubstr(std::string(201, 'x'))));
}

}  // namespace
}  // namespace engine::tools
