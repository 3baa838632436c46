/*
 * Exercises the batch runner against a host that notes the input and thread of each call it
 * serves. BatchTest connects that host to a ToolContext, runs short lists of calls, and compares
 * thread ids, run order and output texts to see how the list was grouped. Further tests cover the
 * eligibility rules, the release of spool files, and the two text scanners.
 */
#include "engine/tools/core/queued_call.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/providers/provider_client.h"
#include "engine/tools/artifacts/artifact_store.h"
#include "engine/tools/artifacts/spool.h"
#include "engine/tools/core/tool_context.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

using testing_support::ErrorIs;
using testing_support::IsOk;
using testing_support::TempDir;

// A host registry that serves every name: it records which thread ran each call, in order.
// "Fatal" ends in a fatal host failure; "Pause" sleeps a little so neighbours overlap.
class RecordingHost : public ToolSource {
 public:
  std::expected<ToolOutcome, Error> invokeTool(ToolContext&, std::string_view name,
                                               std::string_view input) override {
    // The sleep comes before the lock; sleeping while holding it would make neighbouring calls
    // wait for each other.
    if (name == "Pause") std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
      // Calls of a parallel group arrive on several worker threads, and the vector is shared by
      // them.
      std::lock_guard lock(mutex);
      ran.push_back({std::string(input), std::this_thread::get_id()});
    }
    ToolOutcome outcome;
    // The call is recorded before this point, so a fatal call still counts in ran, but it returns
    // no output.
    if (name == "Fatal") {
      outcome.hostOutcome = HostOutcome::HostFatal;
      return outcome;
    }
    outcome.outputText = std::string(name) + " " + std::string(input);
    return outcome;
  }
  ToolDescription describeTool(std::string_view name) override {
    ToolDescription d;
    d.found = true;
    // Only Pause gets the value that makes a host tool eligible by itself. Every other name is
    // judged by the name rules.
    d.provenance = name == "Pause" ? 1 : 2;
    return d;
  }
  std::optional<std::string> toolNameAt(std::size_t) override { return std::nullopt; }

  struct Ran {
    std::string input;
    std::thread::id thread;
  };
  std::mutex mutex;
  std::vector<Ran> ran;
};

// Moves each call into the vector; a braced initializer list would have to copy its elements.
template <typename... Calls>
std::vector<QueuedToolCall> batch(Calls&&... calls) {
  std::vector<QueuedToolCall> out;
  (out.push_back(std::forward<Calls>(calls)), ...);
  return out;
}

QueuedToolCall call(std::string name, std::string input) {
  QueuedToolCall c;
  c.toolName = std::move(name);
  c.input = std::move(input);
  // Built from c.input because the parameter was moved from on the line before.
  c.toolUseId = "toolu_" + c.input;
  return c;
}

struct BatchTest : ::testing::Test {
  BatchTest() { context.toolSource = &host; }

  // Looks calls up by input, so each call in a test needs its own input text. It reads ran without
  // the lock and must be called after the batch has returned.
  std::thread::id threadOf(std::string_view input) {
    for (const auto& r : host.ran) {
      if (r.input == input) return r.thread;
    }
    // The failure has to be recorded here: the default thread id returned next differs from the
    // caller's, so an EXPECT_NE check would pass for a call that never ran.
    ADD_FAILURE() << "call " << input << " did not run";
    return {};
  }

  RecordingHost host;
  ToolContext context;
};

TEST_F(BatchTest, GroupsNeighboursByEligibilityAndKeepsOrder) {
  // Forms four groups: Read and Read, Edit, Grep and Glob, Bash. The first and third have two
  // eligible calls and go to workers; the others stay on the caller's thread.
  std::vector<QueuedToolCall> calls = batch(call("Read", "1"), call("Read", "2"), call("Edit", "3"),
                                    call("Grep", "4"), call("Glob", "5"), call("Bash", "6"));
  ASSERT_THAT(runToolBatchParallel(calls, context, "req000000001"), IsOk());
  const auto self = std::this_thread::get_id();
  EXPECT_NE(threadOf("1"), self);
  EXPECT_NE(threadOf("2"), self);
  EXPECT_NE(threadOf("1"), threadOf("2"));
  EXPECT_EQ(threadOf("3"), self);
  EXPECT_NE(threadOf("4"), self);
  EXPECT_NE(threadOf("5"), self);
  EXPECT_EQ(threadOf("6"), self);
  // Groups run one after another: Edit after both Reads, Bash last.
  ASSERT_EQ(host.ran.size(), 6u);
  // Just these two positions are fixed. Calls within a parallel group may finish in either order,
  // so positions 0, 1, 3 and 4 are not checked.
  EXPECT_EQ(host.ran[2].input, "3");
  EXPECT_EQ(host.ran[5].input, "6");
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].outputText, calls[i].toolName + " " + calls[i].input);
    EXPECT_FALSE(calls[i].isError);
  }
}

TEST_F(BatchTest, LoneEligibleCallsAndSplitGroupsRunOnTheCallersThread) {
  // No group reaches two calls: Write separates inputs 1 and 3, and the resolved call separates 3
  // and 5. All four calls that run therefore stay on this thread.
  std::vector<QueuedToolCall> calls = batch(call("Read", "1"), call("Write", "2"), call("Read", "3"),
                                    call("Read", "4"), call("Read", "5"));
  calls[3].status = QueuedCallStatus::Resolved;
  calls[3].outputText = "kept";
  ASSERT_THAT(runToolBatchParallel(calls, context, "req000000001"), IsOk());
  const auto self = std::this_thread::get_id();
  for (std::string_view input : {"1", "2", "3", "5"}) EXPECT_EQ(threadOf(input), self) << input;
  EXPECT_EQ(calls[3].outputText, "kept");
  EXPECT_EQ(host.ran.size(), 4u);
}

TEST_F(BatchTest, PreExecutedAndDeferredCallsAreNotRunAgain) {
  std::vector<QueuedToolCall> calls = batch(call("Read", "1"), call("Read", "2"), call("ReadArtifact", "3"));
  calls[0].preExecuted = true;
  calls[0].outputText = "early";
  calls[2].status = QueuedCallStatus::Deferred;
  ASSERT_THAT(runToolBatchParallel(calls, context, "req000000001"), IsOk());
  // Only the middle call reaches the host: the first keeps its early output, and the deferred one
  // stays empty for the turn loop to answer.
  ASSERT_EQ(host.ran.size(), 1u);
  EXPECT_EQ(host.ran[0].input, "2");
  EXPECT_EQ(calls[0].outputText, "early");
  EXPECT_TRUE(calls[2].outputText.empty());
}

TEST_F(BatchTest, WithdrawnCallStopsASequentialGroup) {
  // Edit, Fatal and Write form one sequential group, and Read would start the next. The stop at
  // Fatal must hold for both, so the host sees two calls.
  std::vector<QueuedToolCall> calls = batch(call("Edit", "1"), call("Fatal", "2"), call("Write", "3"),
                                    call("Read", "4"));
  EXPECT_THAT(runToolBatchParallel(calls, context, "req000000001"), ErrorIs(Error::HostToolFatal));
  EXPECT_EQ(calls[0].outputText, "Edit 1");
  EXPECT_TRUE(calls[1].outputText.empty());
  EXPECT_TRUE(calls[2].outputText.empty());
  EXPECT_TRUE(calls[3].outputText.empty());
  // Edit and Fatal itself; the withdrawn call did reach the host.
  EXPECT_EQ(host.ran.size(), 2u);
}

TEST(ParallelEligibility, FollowsHostClassProvidersAndReadOnlyNames) {
  ToolContext context;
  // Captures the context by reference, so each change made to it below is seen by the next check.
  const auto eligible = [&](std::string name) {
    return isParallelEligible(context, call(std::move(name), "{}"));
  };
  EXPECT_TRUE(eligible("Read"));
  EXPECT_TRUE(eligible("BashOutput"));
  EXPECT_FALSE(eligible("Bash"));
  // Tool names are compared with regard to case.
  EXPECT_FALSE(eligible("read"));
  EXPECT_FALSE(eligible("Task"));
  EXPECT_FALSE(eligible("Agent"));
  EXPECT_FALSE(eligible("WebSearch"));
  const providers::ProviderRecord provider;
  context.runProvider = &provider;
  EXPECT_TRUE(eligible("Task"));
  EXPECT_TRUE(eligible("Agent"));
  EXPECT_FALSE(eligible("WebSearch"));
  // Eligibility asks only whether a factory is set and does not call it, so one that returns an
  // error is enough.
  context.childRunProviderFactory = []() -> std::expected<providers::ProviderHandle, Error> {
    return std::unexpected(Error::NotImplemented);
  };
  EXPECT_TRUE(eligible("WebSearch"));
  RecordingHost host;
  context.toolSource = &host;
  EXPECT_TRUE(eligible("Pause"));  // a read-only host tool that may run in parallel
  // The host knows this tool, but its class is not the eligible one and its name is not on the
  // read-only list.
  EXPECT_FALSE(eligible("Lookup"));
  EXPECT_TRUE(eligible("Grep"));  // another class falls through to the names
}

TEST(ReleaseQueuedCall, DeletesOnlyUnpublishedSpoolsAndIsRepeatable) {
  TempDir store;
  // Takes a spool through create, write and seal, which is the state a finished capture has before
  // it is published.
  auto sealedWith = [&](std::string_view bytes) {
    auto spool = spoolCreate(store.path());
    EXPECT_THAT(spool, IsOk());
    EXPECT_THAT(spoolWrite(*spool, bytes), IsOk());
    auto sealed = spoolSeal(*spool);
    EXPECT_THAT(sealed, IsOk());
    CaptureSlot slot;
    slot.spool = std::move(*sealed);
    return slot;
  };
  QueuedToolCall c = call("Bash", "{}");
  c.outputText = "out";
  ASSERT_TRUE(attachCapture(c.captures, sealedWith("published bytes")));
  ASSERT_TRUE(attachCapture(c.captures, sealedWith("unpublished bytes")));
  // Publishes the first capture only, so one release meets both cases: a blob that must stay and a
  // temporary file that must go.
  auto published = publishArtifact(c.captures.slots[0].spool);
  ASSERT_THAT(published, IsOk());
  // Copied now because the release clears the captures that hold the path.
  const std::string tempPath = c.captures.slots[1].spool.tempPath;
  ASSERT_EQ(::access(tempPath.c_str(), F_OK), 0);

  releaseQueuedCall(c);
  EXPECT_NE(::access(tempPath.c_str(), F_OK), 0);
  auto blob = readArtifactRange(store.path(), published->artifactId, 0, 100);
  ASSERT_THAT(blob, IsOk());
  EXPECT_EQ(blob->data, "published bytes");
  EXPECT_TRUE(c.outputText.empty());
  EXPECT_EQ(c.captures.count, 0);
  // The second call meets a record that is already empty and must change nothing.
  releaseQueuedCall(c);
  EXPECT_EQ(c.captures.count, 0);
}

TEST(ContainsAssertionWord, FindsAssertOrExpectInAnyCase) {
  EXPECT_TRUE(containsAssertionWord(R"x({"new_string":"self.assertEqual(a, b)"})x"));
  EXPECT_TRUE(containsAssertionWord("EXPECT_EQ(x, 1);"));
  // Exactly six bytes, so there is a single window to compare.
  EXPECT_TRUE(containsAssertionWord("expect"));
  // The window "assess" shares its first four letters with "assert" but is not a match.
  EXPECT_FALSE(containsAssertionWord("the assessment is done"));
  EXPECT_FALSE(containsAssertionWord("asser"));
  EXPECT_FALSE(containsAssertionWord(""));
}

TEST(FindJsonBoolField, ReadsTheFirstOccurrenceByItsLeadingWord) {
  struct Case {
    std::string_view text;
    std::optional<bool> want;
  };
  // The rows fix how loose the scan is: a nested key counts, spaces and tabs may follow the colon
  // but not precede it, and "truest" reads as true because the end of the word is not examined. A
  // quoted "true" and the cut-off "fals" give none.
  const Case kCases[] = {
      {R"({"error":{"recoverable":false}})", false},
      {R"({"recoverable":	 true})", true},
      {R"({"recoverable":"true"})", std::nullopt},
      {R"({"recoverable" :true})", std::nullopt},
      {R"({"recoverable":truest})", true},
      {R"({"recoverable":null,"recoverable":true})", std::nullopt},
      {R"({"x":"a","recoverable":fals})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(findJsonBoolField(c.text, "recoverable"), c.want);
  }
}

}  // namespace
}  // namespace engine::tools
