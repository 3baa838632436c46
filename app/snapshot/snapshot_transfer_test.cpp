/*
 * Checks the snapshot transfer from taking a document to reading it back, mostly by sending bridge
 * calls through a shared fixture and comparing whole replies. A typical test connects, takes a
 * snapshot and reads chunks, then alters the context or the workbench data and checks which error
 * comes back and what state is left. Some tests call the chunk method directly to control the
 * payload or the buffer size, and one drives the intake decision as a pure function. Because a
 * long run of snapshot requests stops building, the tests that expect a new id each time keep
 * their runs short.
 */
#include "app/snapshot/snapshot_transfer.h"

#include <limits>

#include "app/snapshot/snapshot_test_support.h"

namespace app::snapshot {
namespace {

// A title that brings the whole document to exactly `length` bytes (titles are plain ASCII).
void padDocumentTo(Workbench& w, SnapshotState& state, std::string& title, std::size_t length) {
  TaskSlot& task = w.tasks[0];
  task.present = 1;
  task.id = 1;
  // The base document is measured with an empty title. Each plain ASCII letter added afterwards
  // needs no escaping and adds exactly one byte, so the missing length can be filled in one step.
  title.clear();
  task.title = byteText(title);
  std::vector<char> scratch(kSnapshotBufferBytes);
  auto base = buildWorkbenchSnapshot(state, scratch.data(), scratch.size());
  ASSERT_TRUE(base.has_value());
  // Keeps the subtraction below from wrapping when the base document is already as long as the
  // wanted length.
  ASSERT_LT(base->size(), length);
  title.assign(length - base->size(), 'a');
  // The assignment changed the string's size and may have moved its storage, so the task's title
  // has to be set from it again.
  task.title = byteText(title);
}

// Whitespace outside strings: none in a compact document.
bool compact(std::string_view text) {
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // Steps over the character after a backslash, so an escaped quote does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      return false;
    }
  }
  return true;
}

TEST_F(SnapshotBridgeTest, ASnapshotIsTakenAndReadInChunksAtAnyOffset) {
  std::string title;
  // 300000 bytes make one full chunk of 262144 and a rest of 37856, so joining the two gives the
  // whole document.
  padDocumentTo(*workbench_, state_, title, 300'000);
  connect();
  EXPECT_EQ(call("orvane.workbench.snapshot", "null"), ok("{\"snapshotId\":\"1\",\"bytes\":300000,\"chunkBytes\":262144}"));

  const Chunk first = readChunk("1", 0);
  const Chunk second = readChunk("1", 262'144);
  // Offsets need not be multiples of the chunk size. This read runs from byte 100 to 262243 and so
  // crosses the border between the other two chunks; 299900 bytes remain at that point, enough for
  // a full count.
  const Chunk middle = readChunk("1", 100);
  EXPECT_EQ(first.bytes, 262'144u);
  EXPECT_EQ(second.bytes, 300'000u - 262'144u);
  EXPECT_EQ(middle.bytes, 262'144u);
  // A reply names the id, the offset asked for and the count, in this order, before the data.
  EXPECT_TRUE(chunk("1", "100").starts_with(R"({"ok":true,"result":{"snapshotId":"1","offset":100,"bytes":262144,"data":")"));
  const std::string document = first.decoded + second.decoded;
  EXPECT_EQ(middle.decoded, document.substr(100, 262'144));
  EXPECT_TRUE(compact(document));
  auto parsed = platform::json::parse(document);
  ASSERT_TRUE(parsed.has_value());
  std::vector<std::string> keys;
  for (const platform::json::Member& m : *parsed->asObject()) keys.push_back(m.key);
  // Compares a list and not a set, so the order of the top-level members is checked as well as
  // their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"revision", "capabilities", "permissions", "account", "models",
                                            "newTaskAdmission", "automaticWorkspaceRoot", "skillCatalog",
                                            "skillManagement", "mcp", "workspaces", "scheduledTasks", "tasks"}));
  // A chunk can be read again, and the last byte alone.
  EXPECT_EQ(readChunk("1", 0).decoded, first.decoded);
  EXPECT_EQ(readChunk("1", 299'999).decoded, document.substr(299'999));
}

TEST_F(SnapshotBridgeTest, ChunkBoundariesAtAndPastOneFullChunk) {
  std::string title;
  // The first length fills one chunk exactly; the second leaves a single byte for another chunk.
  for (std::size_t length : {std::size_t{262'144}, std::size_t{262'145}}) {
    SCOPED_TRACE(length);
    padDocumentTo(*workbench_, state_, title, length);
    // The second pass connects while the first connection is still open, which gives a new
    // generation. The id keeps counting across passes, so it is taken from the reply and not
    // assumed.
    connect();
    const platform::json::Value taken = takeSnapshot();
    const std::string id(*taken.find("snapshotId")->asString());
    EXPECT_EQ(*taken.find("bytes")->asUint64(), length);
    const Chunk first = readChunk(id, 0);
    EXPECT_EQ(first.bytes, 262'144u);
    // 262144 is 3 * 87381 + 1, so base64 needs 87382 groups of 4 characters, and the one byte left
    // over in the last group brings two padding signs.
    EXPECT_EQ(first.data.size(), 349'528u);
    EXPECT_TRUE(first.data.ends_with("=="));
    if (length == 262'145) {
      const Chunk last = readChunk(id, 262'144);
      EXPECT_EQ(last.bytes, 1u);
      // The one remaining byte is the document's closing brace.
      EXPECT_EQ(last.decoded, "}");
    } else {
      // Here the offset equals the length, so there is nothing left to send and the request is
      // refused instead of answered with an empty chunk.
      EXPECT_EQ(chunk(id, "262144"), failed("InvalidBridgePayload"));
    }
  }
}

TEST_F(SnapshotBridgeTest, IdsCountUpWrapToOneAndAFailedBuildTakesNone) {
  connect();
  // Two requests in a row stay under kSnapshotBuildsPerRun, so each one builds and gets an id of
  // its own.
  EXPECT_EQ(*takeSnapshot().find("snapshotId")->asString(), "1");
  EXPECT_EQ(*takeSnapshot().find("snapshotId")->asString(), "2");

  // A document that does not fit: the build fails, the old snapshot is gone, no id is used.
  context_.slot.capacity = 64;
  EXPECT_EQ(call("orvane.workbench.snapshot", "null"), failed("SnapshotTooLarge"));
  // Id 2 is still the last id given out, yet it is unreadable because the slot was emptied before
  // the failing build began.
  EXPECT_EQ(chunk("2", "0"), failed("StaleSnapshot"));
  EXPECT_EQ(context_.slot.lastId, 2u);
  context_.slot.capacity = kSnapshotBufferBytes;
  EXPECT_EQ(*takeSnapshot().find("snapshotId")->asString(), "3");

  // Sets the counter to its top value so that the next id has to wrap; it becomes 1, since 0
  // stands for no snapshot yet.
  context_.slot.lastId = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(*takeSnapshot().find("snapshotId")->asString(), "1");
  // The failed requests above must have left the in-flight count too, not just the successful
  // ones.
  EXPECT_EQ(inFlight_, 0u);
}

TEST_F(SnapshotBridgeTest, ADocumentPastTheBufferFailsWhole) {
  // Seventy tool results of 1 MiB each, all sharing one text.
  const std::string content(1u << 20, 'x');
  // The run and task slots are given pointers into these vectors, so they have to outlive the
  // snapshot calls below.
  std::vector<RunSlot> runs(1);
  // 70 results of 1048576 bytes come to 73400320, above the buffer's 67108864. Sharing one text
  // keeps the test's own data near 1 MiB.
  std::vector<ToolRow> rows(70);
  for (ToolRow& row : rows) {
    row.present = 1;
    row.state = 1;
    row.name = byteText("Other");
    row.content = byteText(content);
  }
  runs[0].present = 1;
  runs[0].id = 1;
  runs[0].tools = {rows.data(), rows.size()};
  TaskSlot& task = workbench_->tasks[0];
  task.present = 1;
  task.runs = {runs.data(), runs.size()};
  task.present = 0;
  connect();
  // Taken while the task is marked absent, so the large results stay out and a readable snapshot
  // exists for the failing build to end.
  ASSERT_EQ(*takeSnapshot().find("snapshotId")->asString(), "1");
  task.present = 1;
  EXPECT_EQ(call("orvane.workbench.snapshot", "null"), failed("SnapshotTooLarge"));
  EXPECT_EQ(chunk("1", "0"), failed("StaleSnapshot"));
  // The failure is whole: no partial length remains, and the last id is still that of the earlier
  // snapshot.
  EXPECT_EQ(context_.slot.length, 0u);
  EXPECT_EQ(context_.slot.lastId, 1u);
}

TEST_F(SnapshotBridgeTest, ChunkRequestsThatAreRefused) {
  connect();
  ASSERT_EQ(*takeSnapshot().find("snapshotId")->asString(), "1");
  const std::uint64_t length = context_.slot.length;
  struct Case {
    std::string name, payload;
    std::string_view error;
  };
  // Each payload breaks one rule, and the error names tell which stage refused it. Id "0" is well
  // formed and gets as far as the slot comparison, while "007" fails as an id.
  // 18446744073709551616 is 2^64, one more than fits. The fixed text around the offset takes 30
  // bytes, so 4097 - 30 zeros give 4097 bytes whose offset would still be 0: only the size can be
  // at fault.
  const std::vector<Case> cases = {
      {"id zero", R"({"snapshotId":"0","offset":"0"})", "StaleSnapshot"},
      {"id not yet taken", R"({"snapshotId":"2","offset":"0"})", "StaleSnapshot"},
      {"leading zero", R"({"snapshotId":"007","offset":"0"})", "InvalidBridgeId"},
      {"empty id", R"({"snapshotId":"","offset":"0"})", "InvalidBridgeId"},
      {"not digits", R"({"snapshotId":"12a","offset":"0"})", "InvalidBridgeId"},
      {"id past 64 bits", R"({"snapshotId":"18446744073709551616","offset":"0"})", "InvalidBridgeId"},
      {"offset a number", R"({"snapshotId":"1","offset":0})", "InvalidBridgePayload"},
      {"third member", R"({"snapshotId":"1","offset":"0","x":"1"})", "InvalidBridgePayload"},
      {"offset twice", R"({"snapshotId":"1","offset":"0","offset":"1"})", "InvalidBridgePayload"},
      {"offset missing", R"({"snapshotId":"1"})", "InvalidBridgePayload"},
      {"not an object", R"(["1","0"])", "InvalidBridgePayload"},
      {"offset not digits", R"({"snapshotId":"1","offset":"-1"})", "InvalidBridgePayload"},
      {"offset at the end", R"({"snapshotId":"1","offset":")" + std::to_string(length) + "\"}",
       "InvalidBridgePayload"},
      {"payload of 4097 bytes", R"({"snapshotId":"1","offset":")" + std::string(4097 - 30, '0') + "\"}",
       "InvalidBridgePayload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "payload of 4097 bytes") {
      // Confirms the count of 30 fixed bytes, without which the size case could pass for another
      // reason.
      ASSERT_EQ(c.payload.size(), 4097u);
    }
    EXPECT_EQ(call("orvane.workbench.snapshot.chunk", c.payload), failed(c.error));
  }
  // Payload texts the router's envelope never carries, handed to the method itself.
  for (const std::string_view payload : {R"({"snapshotId":"1","offset":"0"}x)", R"({"snapshotId":"1","offset":"0")"}) {
    SCOPED_TRACE(payload);
    // These payloads are refused before a reply is started, so a small buffer is enough.
    char out[256];
    const ui::bridge::BridgeCall request{"9", "orvane.workbench.snapshot.chunk", payload, "orbel://app", 1, {}, 0};
    const auto reply = readWorkbenchSnapshotChunk(&context_, request, out, sizeof out);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), "InvalidBridgePayload");
  }
  // 4096 bytes with the same shape is read.
  const std::string atLimit = R"({"snapshotId":"1","offset":")" + std::string(4096 - 30, '0') + "\"}";
  // The 4066 zeros parse to offset 0, which shows that the payload size is limited but not the
  // number of digits.
  EXPECT_NE(call("orvane.workbench.snapshot.chunk", atLimit).find("\"ok\":true"), std::string::npos);
  // A second window may neither read nor take.
  EXPECT_EQ(chunk("1", "0", 2), failed("EventWindowMismatch"));
  // The window is checked before the slot is emptied, so this refused take leaves the first
  // window's snapshot in place, as the read below confirms.
  EXPECT_EQ(call("orvane.workbench.snapshot", "null", 2), failed("EventWindowMismatch"));
  EXPECT_EQ(call("orvane.events.connect", "{}", 2), failed("EventWindowMismatch"));
  // A failed chunk changes nothing.
  EXPECT_EQ(readChunk("1", 0).bytes, length);
  EXPECT_EQ(inFlight_, 0u);
}

// A chunk reply is written straight into the caller's output buffer: one byte short of the
// whole reply fails with NoSpaceLeft, and the exact size is served; the snapshot stays readable.
TEST_F(SnapshotBridgeTest, AChunkReplyThatDoesNotFitTheOutputBufferIsNoSpaceLeft) {
  connect();
  ASSERT_EQ(*takeSnapshot().find("snapshotId")->asString(), "1");
  const std::uint64_t length = context_.slot.length;
  // The expected sizes below hold only while the whole document fits in one chunk, where the count
  // equals the length.
  ASSERT_LT(length, kSnapshotChunkBytes);
  const std::string payload = R"({"snapshotId":"1","offset":"0"})";
  const ui::bridge::BridgeCall request{"9", "orvane.workbench.snapshot.chunk", payload, "orbel://app", 1, {}, 0};
  const std::string head = R"({"snapshotId":"1","offset":0,"bytes":)" + std::to_string(length) + R"(,"data":")";
  // The exact reply size: the text up to the opening quote of the data, the base64 characters, and
  // the closing quote and brace.
  const std::size_t whole = head.size() + platform::codec::encodedBase64Length(length) + 2;
  std::vector<char> out(whole);
  // Each size stops at a different point: no room at all, room for the head but no data, both
  // closing characters missing, and one of them missing.
  for (const std::size_t room : {std::size_t{0}, head.size(), whole - 2, whole - 1}) {
    SCOPED_TRACE(room);
    // The vector always has the full size; only the capacity passed in shrinks.
    const auto reply = readWorkbenchSnapshotChunk(&context_, request, out.data(), room);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), "NoSpaceLeft");
  }
  const auto reply = readWorkbenchSnapshotChunk(&context_, request, out.data(), whole);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->size(), whole);
  EXPECT_TRUE(reply->starts_with(head));
  EXPECT_TRUE(reply->ends_with("\"}"));
  EXPECT_EQ(readChunk("1", 0).bytes, length);
  EXPECT_EQ(inFlight_, 0u);
}

TEST_F(SnapshotBridgeTest, ANewSnapshotOrConnectionEndsTheOldOne) {
  EXPECT_EQ(call("orvane.workbench.snapshot", "null"), failed("NoConnection"));
  connect();
  ASSERT_EQ(*takeSnapshot().find("snapshotId")->asString(), "1");
  ASSERT_EQ(*takeSnapshot().find("snapshotId")->asString(), "2");
  // There is one slot, so taking snapshot 2 replaced snapshot 1 even though the connection stayed
  // the same.
  EXPECT_EQ(chunk("1", "0"), failed("StaleSnapshot"));
  EXPECT_EQ(readChunk("2", 0).bytes, context_.slot.length);

  EXPECT_EQ(call("orvane.events.disconnect", R"({"generation":"1"})"), ok(R"({"generation":"1","detached":true})"));
  // The connection is checked before the id, so a closed page gets NoConnection here and
  // StaleSnapshot only after it has connected again.
  EXPECT_EQ(chunk("2", "0"), failed("NoConnection"));
  // The generation outlives the disconnect and counts on to 2, which is why the late disconnect
  // for generation 1 below is refused.
  EXPECT_EQ(call("orvane.events.connect", "{}"), ok(R"({"generation":"2"})"));
  EXPECT_EQ(chunk("2", "0"), failed("StaleSnapshot"));
  EXPECT_EQ(call("orvane.events.disconnect", R"({"generation":"1"})"), failed("StaleConnection"));

  // Ids go on across connections: the new one starts at 3, not at 1.
  ASSERT_EQ(*takeSnapshot().find("snapshotId")->asString(), "3");
  // Connecting again drops the snapshot too.
  connect();
  EXPECT_EQ(chunk("3", "0"), failed("StaleSnapshot"));
}

TEST(SnapshotIntakeTest, OnlyALongRunOfSnapshotRequestsFromTheOwnerReusesTheSnapshot) {
  // The starting state meets every condition for reuse: sequence 41 follows 40, the run has
  // reached its limit, and window 1 with generation 3 owns the snapshot. Each case but the first
  // then breaks one condition.
  SnapshotSlot held;
  held.length = 10;
  held.ownerGeneration = 3;
  held.ownerWindow = 1;
  held.answeredSequence = 40;
  held.runLength = kSnapshotBuildsPerRun;
  const UiConnection connection{3, 1, true};
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*change)(SnapshotSlot&, UiConnection&, std::uint64_t& window, std::uint64_t& sequence);
    SnapshotIntake intake;
  };
  const Case cases[] = {
      {"the next request of a long run", [](SnapshotSlot&, UiConnection&, std::uint64_t&, std::uint64_t&) {},
       SnapshotIntake::reuse},
      {"a run still short", [](SnapshotSlot& s, UiConnection&, std::uint64_t&, std::uint64_t&) { s.runLength -= 1; },
       SnapshotIntake::build},
      {"another request came between", [](SnapshotSlot&, UiConnection&, std::uint64_t&, std::uint64_t& q) { q = 42; },
       SnapshotIntake::build},
      {"an unnumbered call", [](SnapshotSlot&, UiConnection&, std::uint64_t&, std::uint64_t& q) { q = 0; },
       SnapshotIntake::build},
      {"no snapshot held", [](SnapshotSlot& s, UiConnection&, std::uint64_t&, std::uint64_t&) { s.length = 0; },
       SnapshotIntake::build},
      {"another window", [](SnapshotSlot&, UiConnection&, std::uint64_t& w, std::uint64_t&) { w = 2; },
       SnapshotIntake::build},
      {"a newer connection", [](SnapshotSlot&, UiConnection& c, std::uint64_t&, std::uint64_t&) { c.generation = 4; },
       SnapshotIntake::build},
      {"nothing answered yet", [](SnapshotSlot& s, UiConnection&, std::uint64_t&, std::uint64_t& q) {
         // With these values sequence - 1 equals answeredSequence, so only the rule that 0 means
         // "none answered" keeps this from counting as a run.
         s.answeredSequence = 0;
         q = 1;
       },
       SnapshotIntake::build},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Works on copies, so a change made by one case does not reach the next.
    SnapshotSlot slot = held;
    UiConnection c = connection;
    std::uint64_t window = 1, sequence = 41;
    k.change(slot, c, window, sequence);
    EXPECT_EQ(decideSnapshotIntake(slot, c, window, sequence), k.intake);
  }
}

// A flood of snapshot requests with nothing between them: every one is answered, and at most
// kSnapshotBuildsPerRun builds run; the snapshot they share stays readable. The next request of
// another kind ends the run, and the snapshot after it is built anew.
TEST_F(SnapshotBridgeTest, AFloodOfSnapshotRequestsIsAnsweredWithFewBuilds) {
  // Static because the build hook is a plain function pointer, and a lambda that captured a local
  // could not convert to one. The assignment below resets it, since a static keeps its value if
  // the test runs again in the same process.
  static int builds = 0;
  builds = 0;
  context_.build = [](void* application, char* buffer, std::size_t capacity) noexcept {
    ++builds;
    return buildSnapshotForTransfer(application, buffer, capacity);
  };
  connect();
  std::string last;
  for (int i = 0; i < 5000; ++i) {
    last = *takeSnapshot().find("snapshotId")->asString();
    // Stops at the first failure, which would otherwise repeat for up to 5000 requests.
    if (HasFailure()) return;
  }
  EXPECT_EQ(builds, static_cast<int>(kSnapshotBuildsPerRun));
  // Requests 1 to 4 build and take ids 1 to 4; the other 4996 are answered with id 4.
  EXPECT_EQ(last, std::to_string(kSnapshotBuildsPerRun));
  EXPECT_EQ(readChunk(last, 0).bytes, context_.slot.length);
  // The chunk read just above broke the run, so this request builds again and gets id 5.
  EXPECT_EQ(*takeSnapshot().find("snapshotId")->asString(), std::to_string(kSnapshotBuildsPerRun + 1));
  EXPECT_EQ(builds, static_cast<int>(kSnapshotBuildsPerRun) + 1);
  EXPECT_EQ(inFlight_, 0u);
}

TEST_F(SnapshotBridgeTest, AdmissionRefusals) {
  connect();
  // Only 1 counts as running, so 2 is refused just as 0 is in the next test.
  context_.bridgeState = 2;
  EXPECT_EQ(call("orvane.workbench.snapshot", "null"), failed("BridgeStopping"));
  context_.bridgeState = 1;
  inFlight_ = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(call("orvane.workbench.snapshot.chunk", R"({"snapshotId":"1","offset":"0"})"),
            failed("BridgeCallbackCapacity"));
  // A refused entry must leave the counter as it was: adding to the maximum would wrap it to 0,
  // and leaving without having entered would lower it.
  EXPECT_EQ(inFlight_, std::numeric_limits<std::uint64_t>::max());
  inFlight_ = 0;
  // This refusal comes after the connection checks and only on the way to a build; no snapshot has
  // been taken here that could be reused.
  context_.application = nullptr;
  EXPECT_EQ(call("orvane.workbench.snapshot", "null"), failed("RuntimeUnavailable"));
  context_.connection.generation = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(call("orvane.events.connect", "{}"), failed("ConnectionExhausted"));
  // The refused connect left the connection open, so this request passes the open check and is
  // stopped by generation 0.
  context_.connection.generation = 0;
  EXPECT_EQ(call("orvane.workbench.snapshot", "null"), failed("StaleConnection"));
}


TEST_F(SnapshotBridgeTest, BothMethodsRefuseWhileTheBridgeStopsOrItsCounterIsFull) {
  connect();
  // Takes a snapshot first, so the last line can show that it survived the refusals.
  ASSERT_EQ(*takeSnapshot().find("snapshotId")->asString(), "1");
  constexpr std::string_view chunkPayload = R"({"snapshotId":"1","offset":"0"})";
  for (const char* method : {"orvane.workbench.snapshot", "orvane.workbench.snapshot.chunk"}) {
    SCOPED_TRACE(method);
    const std::string_view payload = std::string_view(method).ends_with("chunk") ? chunkPayload : std::string_view("null");
    context_.bridgeState = 0;
    EXPECT_EQ(call(method, payload), failed("BridgeStopping"));
    context_.bridgeState = 1;
    inFlight_ = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(call(method, payload), failed("BridgeCallbackCapacity"));
    // Reset only after this check, so that the next method starts from an idle counter.
    EXPECT_EQ(inFlight_, std::numeric_limits<std::uint64_t>::max());
    inFlight_ = 0;
  }
  // Nothing refused touched the snapshot.
  EXPECT_EQ(readChunk("1", 0).bytes, context_.slot.length);
}

// A build that answers no text, or one that does not start at the buffer's start, leaves no
// readable snapshot and takes no id.
TEST_F(SnapshotBridgeTest, ABuildAnsweringAnEmptyOrMisplacedTextIsInvalidStorage) {
  connect();
  ASSERT_EQ(*takeSnapshot().find("snapshotId")->asString(), "1");
  using Build = std::expected<std::string_view, Error> (*)(void*, char*, std::size_t) noexcept;
  // Answers success with a text of length 0 at the right address, so the refusal can only come
  // from its being empty.
  const Build empty = [](void*, char* buffer, std::size_t) noexcept -> std::expected<std::string_view, Error> {
    return std::string_view(buffer, 0);
  };
  // Writes "{}" one byte into the buffer. The text is well formed and inside the buffer, but a
  // chunk from offset 0 with count 2 would return " {" instead.
  const Build misplaced = [](void*, char* buffer, std::size_t) noexcept -> std::expected<std::string_view, Error> {
    buffer[0] = ' ';
    buffer[1] = '{';
    buffer[2] = '}';
    return std::string_view(buffer + 1, 2);
  };
  for (const Build build : {empty, misplaced}) {
    context_.build = build;
    EXPECT_EQ(call("orvane.workbench.snapshot", "null"), failed("InvalidStorage"));
    EXPECT_EQ(context_.slot.length, 0u);
    // Holds in both passes, because the id moves on only after the returned text has been
    // accepted.
    EXPECT_EQ(context_.slot.lastId, 1u);
    EXPECT_EQ(chunk("1", "0"), failed("StaleSnapshot"));
  }
  context_.build = buildSnapshotForTransfer;
  // The next good build gets id 2, directly after the last one given out, despite two failures in
  // between.
  EXPECT_EQ(*takeSnapshot().find("snapshotId")->asString(), "2");
}

}  // namespace
}  // namespace app::snapshot
