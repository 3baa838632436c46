// Shared pieces of the turn-loop tests: messages-API replies written as server-sent events, and
// a fixture that runs real runs against the loopback fake provider with a recording queue and
// event sink.
//
// Reply builds the event stream a messages-API server sends for one reply: message_start with
// the usage given, one content block per text and tool call, message_delta with the stop
// reason, message_stop. Every notice and sink call a run makes is recorded in order, so tests
// assert on the sequence of events rather than on time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/loop/run_options.h"
#include "engine/loop/turn_loop.h"
#include "engine/providers/provider_client.h"
#include "engine/providers/transcript.h"
#include "engine/run/run_status.h"
#include "engine/support/json_escape.h"
#include "engine/tools/core/observation_record.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/file_tools/install.h"
#include "engine/tools/permissions/permission_decision.h"
#include "engine/tools/shell/install.h"
#include "tests/support/fake_provider.h"
#include "tests/support/temp_dir.h"

namespace engine::loop::testing_loop {

// The fixture's provider is created with this name and the replies carry it in message_start, so
// request and reply agree on the model.
inline constexpr std::string_view kModel = "zoziri-sonnet-4-5";

// One reply of the messages API.
struct Reply {
  // The tool flag decides which fields are read: head() uses text alone for a text block, and id,
  // name and input for a tool call.
  struct Block {
    bool tool = false;
    std::string text{};   // text blocks
    std::string id{};     // tool_use blocks
    std::string name{};
    std::string input{};  // as streamed, possibly broken JSON
  };
  std::vector<Block> blocks;
  // Doubles as the mark that no special reason was chosen: tool() replaces this value and leaves
  // others alone.
  std::string stopReason = "end_turn";
  std::uint64_t inputTokens = 0;
  std::uint64_t outputTokens = 0;
  std::uint64_t cacheReadTokens = 0;
  std::uint64_t cacheCreationTokens = 0;

  // Returns the reply itself so that calls chain. The order of the calls is the order of the
  // blocks: text("a").tool("t1", "Bash", "{}") streams the text as index 0 and the call as index
  // 1.
  Reply& text(std::string t) {
    blocks.push_back(Block{.text = std::move(t)});
    return *this;
  }
  Reply& tool(std::string id, std::string name, std::string input) {
    blocks.push_back(Block{.tool = true, .id = std::move(id), .name = std::move(name),
                           .input = std::move(input)});
    // A reason set earlier survives, so stop("max_tokens").tool(...) still ends with max_tokens.
    // An explicit "end_turn" looks like the default and is replaced here; to keep it, call stop()
    // after tool().
    if (stopReason == "end_turn") stopReason = "tool_use";
    return *this;
  }
  Reply& stop(std::string reason) {
    stopReason = std::move(reason);
    return *this;
  }
  // Sets all four counters, so an argument left out goes back to 0: usage(10) after usage(10, 5)
  // clears the output count.
  Reply& usage(std::uint64_t input, std::uint64_t output = 0, std::uint64_t cacheRead = 0,
               std::uint64_t cacheCreation = 0) {
    inputTokens = input;
    outputTokens = output;
    cacheReadTokens = cacheRead;
    cacheCreationTokens = cacheCreation;
    return *this;
  }

  // Gives a complete JSON string literal, quotes included, which is why the placeholders it fills
  // in head() have no quotes around them.
  static std::string quoted(std::string_view text) {
    std::string out;
    support::appendJsonString(out, text);
    return out;
  }

  // The events up to and including the last content block (no message_delta, no stop).
  [[nodiscard]] std::string head() const {
    // Doubled braces are fmt's escape for one literal brace. The counters are passed in the order
    // of the JSON keys, cache creation before cache read, which is the reverse of usage(). The
    // output count is 0 here because the real one comes with message_delta in sse().
    std::string sse = fmt::format(
        "event: message_start\ndata: {{\"type\":\"message_start\",\"message\":{{\"id\":\"msg_01\","
        "\"type\":\"message\",\"role\":\"assistant\",\"content\":[],\"model\":\"{}\",\"stop_reason\":"
        "null,\"stop_sequence\":null,\"usage\":{{\"input_tokens\":{},\"cache_creation_input_tokens\":"
        "{},\"cache_read_input_tokens\":{},\"output_tokens\":0}}}}}}\n\n",
        kModel, inputTokens, cacheCreationTokens, cacheReadTokens);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const Block& b = blocks[i];
      if (b.tool) {
        sse += fmt::format(
            "event: content_block_start\ndata: {{\"type\":\"content_block_start\",\"index\":{},"
            "\"content_block\":{{\"type\":\"tool_use\",\"id\":{},\"name\":{},\"input\":{{}}}}}}\n\n",
            i, quoted(b.id), quoted(b.name));
        // The whole input travels as one delta. It is escaped as a string, so input that is broken
        // JSON still sits inside a well-formed event and fails only when the receiver parses the
        // collected text.
        sse += fmt::format(
            "event: content_block_delta\ndata: {{\"type\":\"content_block_delta\",\"index\":{},"
            "\"delta\":{{\"type\":\"input_json_delta\",\"partial_json\":{}}}}}\n\n",
            i, quoted(b.input));
      } else {
        sse += fmt::format(
            "event: content_block_start\ndata: {{\"type\":\"content_block_start\",\"index\":{},"
            "\"content_block\":{{\"type\":\"text\",\"text\":\"\"}}}}\n\n",
            i);
        sse += fmt::format(
            "event: content_block_delta\ndata: {{\"type\":\"content_block_delta\",\"index\":{},"
            "\"delta\":{{\"type\":\"text_delta\",\"text\":{}}}}}\n\n",
            i, quoted(b.text));
      }
      // Closes the block before the next one opens, so the blocks never overlap in the stream.
      sse += fmt::format(
          "event: content_block_stop\ndata: {{\"type\":\"content_block_stop\",\"index\":{}}}\n\n", i);
    }
    return sse;
  }

  // A test that wants a reply cut off before its end sends head() instead. The stop reason goes in
  // without escaping, so it has to be a plain word with no quotes or backslashes.
  [[nodiscard]] std::string sse() const {
    return head() +
           fmt::format(
               "event: message_delta\ndata: {{\"type\":\"message_delta\",\"delta\":{{\"stop_reason\":"
               "\"{}\",\"stop_sequence\":null}},\"usage\":{{\"output_tokens\":{}}}}}\n\n"
               "event: message_stop\ndata: {{\"type\":\"message_stop\"}}\n\n",
               stopReason, outputTokens);
  }

  // The request id is the same for every reply, so it can't tell two replies of one run apart.
  [[nodiscard]] testing_support::ScriptedResponse response() const {
    return testing_support::sseResponse(sse(), "req_fake_01");
  }
};

// One recorded status notice: its kind and the fields the tests read.
struct SeenNotice {
  std::uint8_t kind = 0;
  std::string text;   // text of 0/1/4/5, tool name of 6/3/8/19, outcome of 28, reason of 37, ...
  std::string extra;  // decision source of 36, input of 3/6, output of 8, detail of 19
  // What a and b count depends on the payload, as set in RecordingQueue::report; they stay 0 where
  // the payload has no number to record.
  std::uint64_t a = 0;
  std::uint64_t b = 0;
};

// Records every notice and answers polls from a queue of inputs; safe from any thread.
class RecordingQueue {
 public:
  // The returned value holds a plain pointer to this object, so the RecordingQueue must stay in
  // place and outlive the run that uses it.
  run::UserMessageQueue queue() {
    return run::UserMessageQueue{.context = this, .reportStatus = &RecordingQueue::report,
                                 .pollUserMessage = &RecordingQueue::poll};
  }
  void push(run::PolledUserInput input) {
    std::lock_guard guard(mutex_);
    inputs_.push_back(std::move(input));
  }
  void pushMessage(std::string text) {
    push(run::PolledUserInput{.kind = run::PolledUserInput::Kind::Message, .text = std::move(text)});
  }
  // Returns a copy made under the lock. kinds() and ofKind() walk such a copy, so they don't hold
  // the lock while they filter and may be called during a run.
  std::vector<SeenNotice> notices() const {
    std::lock_guard guard(mutex_);
    return notices_;
  }
  std::vector<std::uint8_t> kinds() const {
    std::vector<std::uint8_t> out;
    for (const SeenNotice& n : notices()) out.push_back(n.kind);
    return out;
  }
  std::vector<SeenNotice> ofKind(std::uint8_t kind) const {
    std::vector<SeenNotice> out;
    for (const SeenNotice& n : notices()) {
      if (n.kind == kind) out.push_back(n);
    }
    return out;
  }
  // Counts polls that found nothing as well as those that took an input.
  std::size_t polls() const {
    std::lock_guard guard(mutex_);
    return polls_;
  }

 private:
  static void report(void* context, const run::RunTag&, const run::RunStatusNotice& notice);
  static run::PolledUserInput poll(void* context, const run::RunTag&) {
    auto* self = static_cast<RecordingQueue*>(context);
    std::lock_guard guard(self->mutex_);
    ++self->polls_;
    // With no input left the answer is a default-constructed one; otherwise inputs are handed out
    // once, in the order they were pushed.
    if (self->inputs_.empty()) return {};
    run::PolledUserInput next = std::move(self->inputs_.front());
    self->inputs_.pop_front();
    return next;
  }

  mutable std::mutex mutex_;
  std::vector<SeenNotice> notices_;
  std::deque<run::PolledUserInput> inputs_;
  std::size_t polls_ = 0;
};

// Static because the queue takes a plain function and a context pointer; the context is the object
// that queue() put there. Strings are copied into the record, so it stays valid after the notice
// is gone.
inline void RecordingQueue::report(void* context, const run::RunTag&,
                                   const run::RunStatusNotice& notice) {
  auto* self = static_cast<RecordingQueue*>(context);
  SeenNotice seen;
  seen.kind = notice.kind;
  // Picks the branch by the payload's exact type at compile time. For example, a retry notice for
  // attempt 2 of 5 is recorded as a = 2, b = 5. A payload type without a branch compiles too and
  // is recorded with its kind alone, so a new payload needs a branch here before tests can read
  // its fields.
  std::visit(
      [&seen](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, run::TextPayload>) {
          seen.text = p.text;
        } else if constexpr (std::is_same_v<P, run::SearchProgressPayload>) {
          seen.text = p.status;
          seen.a = p.word0;
          seen.b = p.word1;
        } else if constexpr (std::is_same_v<P, run::ToolCallPayload>) {
          seen.text = p.toolName;
          seen.extra = p.input;
        } else if constexpr (std::is_same_v<P, run::ProgressPayload>) {
          seen.text = p.toolName;
          seen.extra = p.input;
          seen.a = p.turn;
          seen.b = p.toolCalls;
        } else if constexpr (std::is_same_v<P, run::ToolResultPayload>) {
          seen.text = p.toolName;
          seen.extra = p.output;
          seen.a = p.isError ? 1 : 0;
        } else if constexpr (std::is_same_v<P, run::RequestOutcomePayload>) {
          seen.text = p.outcome;
          seen.a = p.turn;
          seen.b = p.recoveries;
        } else if constexpr (std::is_same_v<P, run::RunFinishedPayload>) {
          seen.text = p.stopReason;
          seen.a = p.turns;
          seen.b = p.toolCalls;
        } else if constexpr (std::is_same_v<P, run::SegmentEndPayload>) {
          seen.a = p.disposition;
          seen.b = p.index;
        } else if constexpr (std::is_same_v<P, run::SegmentBeginPayload>) {
          seen.a = p.index;
          seen.b = p.group;
        } else if constexpr (std::is_same_v<P, run::ToolDecisionPayload>) {
          seen.text = p.decision;
          seen.extra = p.source;
          seen.a = p.allowed;
        } else if constexpr (std::is_same_v<P, run::EnvironmentFaultPayload>) {
          seen.text = p.firstLabel;
          seen.extra = p.detail;
          seen.a = p.count;
          seen.b = p.limit;
        } else if constexpr (std::is_same_v<P, run::TurnEndedPayload>) {
          seen.a = p.turn;
          seen.b = p.further;
        } else if constexpr (std::is_same_v<P, run::ContinuationPayload>) {
          seen.a = p.continuation;
          seen.b = p.budget;
        } else if constexpr (std::is_same_v<P, run::ToolLoopPayload>) {
          seen.a = p.faultCount;
        } else if constexpr (std::is_same_v<P, run::RetryPayload>) {
          seen.a = p.attempt;
          seen.b = p.maxAttempts;
        } else if constexpr (std::is_same_v<P, run::PendingCallPayload>) {
          seen.text = p.toolUseId;
          seen.extra = p.json;
        } else if constexpr (std::is_same_v<P, run::UsagePayload>) {
          // Keeps the first two counters; a test that needs others has to extend SeenNotice.
          seen.a = p.counters[0];
          seen.b = p.counters[1];
        }
      },
      notice.payload);
  // The record is built before the lock is taken, so the lock covers just the append. The order of
  // notices_ is therefore the order in which reporters get here.
  std::lock_guard guard(self->mutex_);
  self->notices_.push_back(std::move(seen));
}

// Records the event sink's calls as words: "started 1/0", "text", "thinking", "reasoning",
// "tool <name>", "checkpoint 1", "ended 1/0 0,0".
class RecordingSink {
 public:
  // The lambdas capture nothing, so that they can serve as plain callbacks; each gets its sink
  // back from the context pointer that install() stored.
  RecordingSink() {
    ops_.turnStarted = [](void* c, const TurnRecord& t) {
      static_cast<RecordingSink*>(c)->add(fmt::format("started {}/{}", t.turn, t.streamsOpened));
    };
    ops_.emitStreamEvent = [](void* c, const TurnRecord&, const StreamSinkEvent& e) {
      auto* self = static_cast<RecordingSink*>(c);
      // Indexed by the numeric value of SinkEventKind, so the words must keep the enum's order.
      // The last entry only fills its place, since a tool event is formatted with its name
      // instead.
      static constexpr std::string_view kWords[] = {"text", "thinking", "reasoning", "tool"};
      self->add(e.kind == SinkEventKind::ToolUse ? fmt::format("tool {}", e.second)
                                                 : std::string(kWords[static_cast<int>(e.kind)]));
      // Runs after add() has released the lock, so the callback may call calls() without a
      // deadlock. The event is already recorded by then.
      if (self->onEmit) self->onEmit(e);
      // True asks the loop to stop. The test is for equality: with stopAtEmit = 2 the first event
      // answers false, the second true, and a third would answer false again.
      return self->stopAtEmit != 0 && self->emits_ == self->stopAtEmit;
    };
    ops_.turnCheckpoint = [](void* c, const TurnRecord& t) {
      auto* self = static_cast<RecordingSink*>(c);
      self->add(fmt::format("checkpoint {}", t.turn));
      return self->refuseCheckpoint;
    };
    ops_.turnEnded = [](void* c, const TurnRecord& t, const TurnEndCode& code) {
      static_cast<RecordingSink*>(c)->add(
          fmt::format("ended {}/{} {},{}", t.turn, t.streamsOpened, code.present, code.code));
    };
  }
  // After install() the options hold the address of this object and of its ops_, and a copy would
  // not be the one they point to.
  RecordingSink(const RecordingSink&) = delete;
  RecordingSink& operator=(const RecordingSink&) = delete;

  // LoopRun::SetUp does not call this, so a test that wants the sink's calls installs it before
  // run(). The sink must outlive the use of the options.
  void install(RunOptions& options) {
    options.eventSinkContext = this;
    options.eventSinkOps = &ops_;
    options.hasEventSink = true;
  }
  std::vector<std::string> calls() const {
    std::lock_guard guard(mutex_);
    return calls_;
  }
  // Calls whose word begins with `prefix`.
  std::vector<std::string> callsStartingWith(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const std::string& c : calls()) {
      if (std::string_view(c).starts_with(prefix)) out.push_back(c);
    }
    return out;
  }

  // The n-th emitted stream event (1-based) asks the loop to stop; 0: never.
  std::size_t stopAtEmit = 0;
  bool refuseCheckpoint = false;
  // Set it before the run starts, as it is read without the lock.
  std::function<void(const StreamSinkEvent&)> onEmit;

 private:
  void add(std::string word) {
    std::lock_guard guard(mutex_);
    // Tells stream events from turn events by their first word, so that emits_ counts stream
    // events alone and stopAtEmit is not shifted by "started" or "checkpoint" lines. A new kind of
    // turn event needs its word added here.
    if (!word.starts_with("started") && !word.starts_with("checkpoint") &&
        !word.starts_with("ended")) {
      ++emits_;
    }
    calls_.push_back(std::move(word));
  }

  EventSinkOps ops_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::size_t emits_ = 0;
};

// Records the executor's dispatch observations and lets a test wait for one.
class DispatchLog final : public tools::DispatchObserver {
 public:
  // Anything other than DispatchStarted is filed as finished. Waiters are woken for both kinds and
  // check their own condition again.
  bool accept(const tools::ObservationRecord& record) override {
    std::lock_guard guard(mutex_);
    if (record.kind == tools::ObservationKind::DispatchStarted) {
      started_.push_back(record.started.id);
    } else {
      finished_.push_back(record.finished.id);
    }
    changed_.notify_all();
    return true;
  }
  // The condition is checked before the first wait, so a dispatch that finished earlier returns
  // true at once. False means the timeout passed without it.
  bool waitFinished(std::string_view id, std::chrono::seconds timeout) {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, timeout, [&] {
      return std::find(finished_.begin(), finished_.end(), id) != finished_.end();
    });
  }
  // Ids are stored once per start, so a call dispatched twice counts as 2 and one never dispatched
  // as 0.
  std::size_t startsOf(std::string_view id) const {
    std::lock_guard guard(mutex_);
    return static_cast<std::size_t>(std::count(started_.begin(), started_.end(), id));
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> started_;
  std::vector<std::string> finished_;
};

// Stores the characters themselves and decodes no hex: "01" becomes the bytes 0x30 0x31. Text
// longer than the tag is cut, and a shorter one leaves zero bytes at the end.
inline run::RunTag tagOf(std::string_view hex24) {
  run::RunTag tag{};
  for (std::size_t i = 0; i < tag.size() && i < hex24.size(); ++i) {
    tag[i] = static_cast<std::uint8_t>(hex24[i]);
  }
  return tag;
}

// The texts of every block of a transcript message, one line per block ("text: ...",
// "tool_use <id> <name> <input>", "tool_result <id> <content>").
inline std::vector<std::string> blockLines(const providers::TranscriptMessage& message) {
  std::vector<std::string> lines;
  for (const providers::ContentBlock& b : message.blocks) {
    switch (b.kind) {
      case providers::BlockKind::Text:
        lines.push_back("text: " + b.first);
        break;
      case providers::BlockKind::ToolUse:
        lines.push_back("tool_use " + b.first + " " + b.second + " " + b.third);
        break;
      case providers::BlockKind::ToolResult:
        // A failed result has the word "error" before its content, as in "tool_result t1 error no
        // such file", so one string comparison checks the flag as well.
        lines.push_back("tool_result " + b.first + (b.isError ? " error " : " ") + b.second);
        break;
      case providers::BlockKind::Thinking:
        lines.push_back("thinking: " + b.first);
        break;
      // Kinds without a case still give a line, which keeps line i matched to block i.
      default:
        lines.push_back("other");
        break;
    }
  }
  return lines;
}

// A run against the fake provider: the provider client, a transcript with the user's message,
// options with a 24-character tag, a recording queue and sink.
class LoopRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto handle = providers::makeProvider(0, "test-key", kModel, std::string_view(url_), false,
                                          providers::builtinDialectLookup(), {});
    // A fatal failure here leaves SetUp, and GoogleTest then skips the test body, so no test runs
    // with an empty handle.
    ASSERT_TRUE(handle.has_value());
    handle_ = std::move(*handle);
    record_ = handle_.record();
    options_.runTag = tagOf("0123456789abcdef01234567");
    options_.maxTurns = 8;
    // The loop, the tools and the permission matching each have their own working directory; all
    // three are set to the temporary one so that paths resolve alike. A test that changes one
    // should change the others.
    options_.workingDirectory = work_.path();
    options_.toolContext.workingDirectory = work_.path();
    permissions_.matchContext.workingDirectory = work_.path();
    // The transcript starts with this user message at index 0, so what a run adds is found from
    // index 1 on.
    transcript_.messages.push_back(providers::TranscriptMessage{
        .blocks = {providers::ContentBlock::text("read the notes please")}, .assistant = false});
  }

  void enqueue(const Reply& reply) { provider_.enqueue("/v1/messages", reply.response()); }
  // For responses that Reply::response() does not give, such as a stream cut off after head().
  void enqueue(testing_support::ScriptedResponse response) {
    provider_.enqueue("/v1/messages", std::move(response));
  }

  // Each call passes the same transcript and queue_, so the notices of a second run in one test
  // follow those of the first.
  std::expected<run::RunOutcome, Error> run() {
    return runTurnLoop(transcript_, record_, tools_, permissions_, options_, queue_.queue());
  }

  // The request bodies the provider received, in order.
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (const auto& r : provider_.requests()) out.push_back(r.body);
    return out;
  }

  testing_support::TempDir work_;
  testing_support::FakeProvider provider_;
  // Its initializer calls provider_, so it must stay declared after it: members are initialized in
  // declaration order.
  std::string url_ = provider_.url("/v1/messages");
  providers::ProviderHandle handle_;
  providers::ProviderRecord record_;
  providers::Transcript transcript_;
  std::vector<providers::ToolDefinition> tools_;
  tools::PermissionContext permissions_;
  RunOptions options_;
  RecordingQueue queue_;
  RecordingSink sink_;
};

// A LoopRun whose model can call the file tools and Bash: their handlers are installed once for
// the suite.
class ToolLoopRun : public LoopRun {
 protected:
  // GoogleTest calls this once before the suite's first test. It installs handlers only; tools_
  // stays empty until a test fills in the definitions to offer the model.
  static void SetUpTestSuite() {
    tools::installFileToolHandlers();
    tools::installShellToolHandlers();
  }
};

}  // namespace engine::loop::testing_loop
