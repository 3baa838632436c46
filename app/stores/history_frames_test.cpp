/*
 * Checks the byte layout of history frames, the scanner that reads them and the encoder that turns
 * a workbench image into them. The scan tests build frames by hand, change single bytes, and
 * compare the callbacks the scanner makes, in order, with an expected list. The encode tests start
 * from the image of a sample workbench, change one part of it, encode it into a buffer the fixture
 * owns, and then either look at the error or scan the bytes back. Recorder serves both halves, so
 * a frame's expected form is written the same way everywhere.
 */
#include "app/stores/history_frames.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/stores/history_image.h"
#include "app/stores/history_sample_test.h"
#include "platform/codec/crc32.h"

namespace app {
namespace {

// Reads four bytes as a little-endian number whatever the host's byte order: the loop starts at
// the highest index, so that byte ends up most significant. Bytes 02 00 00 00 give 2. The caller
// must leave at least four bytes after the offset.
std::uint32_t u32At(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

// One frame as the encoder lays it out.
std::string frame(std::uint8_t kind, std::uint64_t id, std::uint64_t order, std::string_view payload) {
  std::string f(kHistoryFrameHeaderBytes + payload.size(), '\0');
  // The payload goes in before the header is written, because the header writer is pointed at
  // these bytes and stores their checksum.
  std::memcpy(f.data() + kHistoryFrameHeaderBytes, payload.data(), payload.size());
  writeHistoryFrameHeader(f.data(), kind, id, order, f.data() + kHistoryFrameHeaderBytes,
                          static_cast<std::uint32_t>(payload.size()));
  return f;
}

// The frame with one header byte changed and its header checksum made good again, so only that
// byte differs from what the writer lays out.
std::string withHeaderByte(std::string f, std::size_t at, char value) {
  f[at] = value;
  const std::uint32_t c = platform::codec::crc32(f.data(), 28);
  for (int i = 0; i < 4; ++i) f[28 + static_cast<std::size_t>(i)] = static_cast<char>((c >> (8 * i)) & 0xFF);
  return f;
}

// One callback of the scanner, as a value. The defaulted comparison covers each field, so a test
// that compares lists also checks the order of the calls and that a damaged frame came with the
// right id.
struct Seen {
  std::string what;  // "frame" or "damaged"
  std::uint8_t kind;
  std::uint64_t id, order;
  std::string payload;
  bool operator==(const Seen&) const = default;
};

// Appends one Seen for each callback and returns success, so the scan is never stopped from here.
// The overrides are noexcept, so a failed allocation in push_back would end the process rather
// than reach the scanner.
class Recorder : public HistoryFrameVisitor {
 public:
  std::vector<Seen> seen;
  std::expected<void, Error> onFrame(HistoryFrameKind kind, std::uint64_t id, std::uint64_t order,
                                     std::string_view payload) noexcept override {
    // The payload is copied into a string, so the list stays valid after the scanned bytes are
    // gone or overwritten.
    seen.push_back({"frame", static_cast<std::uint8_t>(kind), id, order, std::string(payload)});
    return {};
  }
  // The kind arrives as a raw byte and there is no payload argument; the empty string recorded
  // here stands for that absence.
  std::expected<void, Error> onDamagedPayload(std::uint8_t kind, std::uint64_t id, std::uint64_t order) noexcept override {
    seen.push_back({"damaged", kind, id, order, ""});
    return {};
  }
};

TEST(HistoryFrames, HeaderLayoutAndChecksums) {
  // The eight bytes of this id all differ, so a wrong byte order would show: the lowest, 08, must
  // be at offset 8 and the highest, 01, at offset 15. The size is a 36-byte header plus the two
  // bytes of the payload.
  const std::string f = frame(3, 0x0102030405060708ull, 9, "{}");
  ASSERT_EQ(f.size(), 38u);
  EXPECT_EQ(f.substr(0, 4), "QZTF");
  EXPECT_EQ(f[4], 0);
  EXPECT_EQ(f[5], 3);
  EXPECT_EQ(f[6], 0);
  EXPECT_EQ(f[7], 0);
  EXPECT_EQ(static_cast<unsigned char>(f[8]), 0x08);  // little-endian
  EXPECT_EQ(static_cast<unsigned char>(f[15]), 0x01);
  EXPECT_EQ(f[16], 9);
  EXPECT_EQ(u32At(f, 24), 2u);
  EXPECT_EQ(u32At(f, 28), platform::codec::crc32(f.data(), 28));
  EXPECT_EQ(u32At(f, 32), platform::codec::crc32("{}"));
  // An empty payload stores checksum 0.
  EXPECT_EQ(u32At(frame(1, 0, 0, ""), 32), 0u);
}

// One input for the scanner with the callbacks it must cause. The flag is the scan's overall
// result: it is also true when bytes were skipped without any damaged callback.
struct ScanCase {
  const char* name;
  std::string input;
  std::vector<Seen> want;
  bool damaged;
};

TEST(HistoryFrames, ScanReadsPastDamage) {
  // Frame a is a workspace (kind 2) and b a task (kind 3). Both have a 7-byte payload and so are
  // 43 bytes long.
  const std::string a = frame(2, 4, 9, "{\"a\":1}");
  const std::string b = frame(3, 8, 2, "{\"b\":2}");
  std::string badHeader = a;
  // Byte 10 lies in the id. The stored header checksum is not renewed, so the header as a whole no
  // longer matches and its length cannot be used to step over the frame.
  badHeader[10] ^= 1;  // inside the header checksum's range
  std::string reserved = a;
  reserved[4] = 1;
  // Byte 4 is outside no checksum: rewrite the header checksum so only the reserved byte differs.
  writeHistoryFrameHeader(reserved.data(), 2, 4, 9, reserved.data() + 36, 7);
  reserved[4] = 1;
  {
    // The checksum is taken with byte 4 already set to 1, so the header verifies and the scanner
    // has to judge the byte itself.
    const std::uint32_t c = platform::codec::crc32(reserved.data(), 28);
    for (int i = 0; i < 4; ++i) reserved[28 + static_cast<std::size_t>(i)] = static_cast<char>((c >> (8 * i)) & 0xFF);
  }
  std::string anyU16 = b;
  // Bytes 6 and 7 are the reserved u16. The checksum is renewed below, so the case shows that the
  // value is ignored, not that a mismatch is forgiven.
  anyU16[6] = 7;
  {
    const std::uint32_t c = platform::codec::crc32(anyU16.data(), 28);
    for (int i = 0; i < 4; ++i) anyU16[28 + static_cast<std::size_t>(i)] = static_cast<char>((c >> (8 * i)) & 0xFF);
  }
  std::string badTaskPayload = b;
  // Swapping the closing brace keeps the length, so the header still verifies and only the payload
  // checksum is wrong. That is why the id and order can still be reported.
  badTaskPayload.back() = ']';
  std::string badWorkspacePayload = a;
  badWorkspacePayload.back() = ']';
  std::string emptyWithChecksum = frame(3, 8, 2, "");
  // Byte 32 is the low byte of the payload checksum. It becomes 1 where an empty payload must have
  // 0.
  emptyWithChecksum[32] = 1;  // outside the header checksum's range
  const Seen sa{"frame", 2, 4, 9, "{\"a\":1}"};
  const Seen sb{"frame", 3, 8, 2, "{\"b\":2}"};

  // The cut at 40 bytes used in two cases leaves the whole 36-byte header of b but only 4 of its 7
  // payload bytes, so the length in the header runs past the end of the input.
  const ScanCase kCases[] = {
      {"two intact frames", a + b, {sa, sb}, false},
      {"leading garbage is searched past", "xyz" + a, {sa}, true},
      {"the search starts at the next byte", "x" + a, {sa}, true},
      {"a wrong header checksum skips to the next magic", badHeader + b, {sb}, true},
      {"byte 4 not 0 with a fitting length skips the frame whole", reserved + b, {sb}, true},
      {"the reserved u16 may hold anything", anyU16, {{"frame", 3, 8, 2, "{\"b\":2}"}}, false},
      {"a bad task payload is reported damaged", badTaskPayload + a, {{"damaged", 3, 8, 2, ""}, sa}, true},
      {"a bad workspace payload is reported damaged", badWorkspacePayload, {{"damaged", 2, 4, 9, ""}}, true},
      {"a truncated last frame searches on and ends", a + b.substr(0, 40), {sa}, true},
      {"magic in fewer than 36 bytes ends with nothing", "QZTF0000", {}, true},
      // Past a frame whose header was found the read goes on to assembly, even with nothing read.
      {"a lone frame with a wrong header checksum ends with nothing", badHeader, {}, true},
      {"a lone frame cut short ends with nothing", b.substr(0, 40), {}, true},
      {"an unknown kind is skipped", frame(5, 1, 1, "{}") + frame(0, 1, 1, "{}") + a, {sa}, true},
      // Skipped whole means a frame inside its payload is not read.
      {"byte 4 not 0 skips the frame whole, a frame in its payload too", withHeaderByte(frame(2, 5, 5, a), 4, 1) + b,
       {sb}, true},
      {"byte 4 not 0 skips the last frame whole up to the end of the input",
       withHeaderByte(frame(2, 5, 5, a), 4, 1), {}, true},
      {"an empty payload is intact with checksum 0", frame(3, 8, 2, "") + a, {{"frame", 3, 8, 2, ""}, sa}, false},
      {"an empty payload with a checksum other than 0 is damaged", emptyWithChecksum + a,
       {{"damaged", 3, 8, 2, ""}, sa}, true},
  };
  for (const ScanCase& c : kCases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    auto got = scanHistoryFrames(c.input, r);
    // Each input here contains the magic, and the scan must then succeed even if no frame could be
    // read. Damage is told through the flag, not as an error.
    ASSERT_TRUE(got.has_value()) << errorName(got.error());
    EXPECT_EQ(r.seen, c.want);
    EXPECT_EQ(got->damaged, c.damaged);
  }
}

// These are the inputs that give an error instead of a damaged result. An input without the magic
// is corrupt, while the truncated "QZTF0000" of the test above still succeeds with nothing read.
TEST(HistoryFrames, ScanFatalInputs) {
  struct Case {
    const char* name;
    std::string input;
    Error want;
  };
  const Case kCases[] = {
      {"empty", "", Error::TaskStoreEmpty},
      {"over 16 MiB", std::string(kHistoryFileLimit + 1, 'x'), Error::TaskStoreTooLarge},
      {"no magic anywhere", "just some bytes", Error::TaskStoreCorrupt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    auto got = scanHistoryFrames(c.input, r);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.want);
    EXPECT_TRUE(r.seen.empty());
  }
  // A too-large input is refused before any frame is looked at, even if it begins with one.
  Recorder r;
  std::string big = frame(1, 0, 0, "{}");
  big.resize(kHistoryFileLimit + 1, ' ');
  EXPECT_EQ(scanHistoryFrames(big, r).error(), Error::TaskStoreTooLarge);
  EXPECT_TRUE(r.seen.empty());
}

TEST(HistoryFrames, DroppedFramesStillRaiseTheMaxima) {
  // The damaged frame has the highest task id, 9, and the intact last one the highest order, 50.
  // The expected maxima therefore mix both: an id taken from a frame whose payload was dropped, an
  // order from one that was kept. Workspaces are counted apart from tasks.
  std::string bad = frame(3, 9, 40, "{}");
  bad.back() = ']';
  Recorder r;
  auto got = scanHistoryFrames(frame(2, 4, 9, "{}") + bad + frame(3, 2, 50, "{}"), r);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->maxWorkspaceId, 4u);
  EXPECT_EQ(got->maxWorkspaceRecentOrder, 9u);
  EXPECT_EQ(got->maxTaskId, 9u);
  EXPECT_EQ(got->maxTaskRecentOrder, 50u);
}

// Gives each test an image of the sample workbench that encodes without error. Tests then change
// image_ in one respect, so a refusal can be put down to that change.
class HistoryEncodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sample_ = testing_sample::makeSampleWorkbench(systemStateAllocator());
    // The sample's title is not UTF-8, which the history refuses to write.
    sample_->task7().title = sample_->keep("first task");
    auto image = buildTaskHistoryImage(*sample_->wb);
    ASSERT_TRUE(image.has_value());
    image_ = *image;
    // A second copy that shares the same arrays. Only this one is freed, since freeing needs each
    // list with the pointer and count it was allocated with.
    built_ = image_;
    limits_ = buildHistoryLimits(*sample_->wb);
  }
  // Cases point the image's lists elsewhere; the built arrays are freed as built.
  void TearDown() override { freeWorkbenchImage(built_); }

  // Reads encoder output back and expects it to be free of damage. The result holds its own
  // strings, so the buffer may be reused for the next encoding.
  std::vector<Seen> scan(const EncodedHistory& e) {
    Recorder r;
    auto got = scanHistoryFrames(std::string_view(e.bytes, e.length), r);
    EXPECT_TRUE(got.has_value());
    if (got) {
      EXPECT_FALSE(got->damaged);
    }
    return r.seen;
  }

  std::unique_ptr<testing_sample::SampleWorkbench> sample_;
  WorkbenchImage image_;
  WorkbenchImage built_;
  HistoryLimits limits_;
  // As large as a history file may be, so with this buffer capacity is not what limits an ordinary
  // encoding.
  std::vector<char> buffer_ = std::vector<char>(kHistoryFileLimit);
};

TEST_F(HistoryEncodeTest, GroupsComeInTheirFixedOrder) {
  std::vector<RemovedTaskRecord> removed = {{21, 3, byteText("payload_checksum")}};
  // The last field picks the group: 0 puts the frame after the tasks as kind 3, 1 puts it after
  // the workspaces as kind 2. The task frame is listed first here but must come out later, so the
  // order cannot come from this list.
  std::vector<KeptHistoryFrame> kept = {{99, 5, byteText("{\"task\":1}"), 0}, {98, 6, byteText("{\"ws\":1}"), 1}};
  std::vector<RetainedTaskPayload> retained = {{8, 77, byteText("{\"retained\":true}")}};
  image_.removedTasks = {removed.data(), removed.size()};
  image_.keptFrames = {kept.data(), kept.size()};
  image_.retainedPayloads = {retained.data(), retained.size()};
  auto encoded = encodeWorkbenchHistory(image_, buffer_.data(), buffer_.size(), limits_);
  ASSERT_TRUE(encoded.has_value()) << errorName(encoded.error());
  EXPECT_EQ(encoded->bytes, buffer_.data());
  const auto seen = scan(*encoded);
  // One header record, the workspaces, one kept workspace frame, the tasks, one kept task frame
  // and one removed task. A retained payload adds no frame, because it takes the place of its
  // task's own.
  ASSERT_EQ(seen.size(), 1 + image_.workspaces.count + 1 + image_.tasks.count + 1 + 1);
  std::size_t i = 0;
  EXPECT_EQ(seen[i].kind, 1);
  EXPECT_EQ(seen[i].id, 0u);
  EXPECT_EQ(seen[i].order, 0u);
  EXPECT_NE(seen[i].payload.find("\"default_approval_mode\":"), std::string::npos);
  ++i;
  for (const HistoryWorkspaceRecord& ws : image_.workspaces) {
    EXPECT_EQ(seen[i].kind, 2);
    EXPECT_EQ(seen[i].id, ws.id);
    EXPECT_EQ(seen[i].order, ws.recentOrder);
    ++i;
  }
  EXPECT_EQ(seen[i++], (Seen{"frame", 2, 98, 6, "{\"ws\":1}"}));
  for (const TaskImage& t : image_.tasks) {
    EXPECT_EQ(seen[i].kind, 3);
    EXPECT_EQ(seen[i].id, t.id);
    if (t.id == 8) {
      // The retained bytes are written instead, with their own recent order.
      EXPECT_EQ(seen[i].payload, "{\"retained\":true}");
      EXPECT_EQ(seen[i].order, 77u);
    } else {
      EXPECT_EQ(seen[i].order, t.recentOrder);
      EXPECT_EQ(seen[i].payload.substr(0, 6), "{\"id\":");
    }
    ++i;
  }
  EXPECT_EQ(seen[i++], (Seen{"frame", 3, 99, 5, "{\"task\":1}"}));
  EXPECT_EQ(seen[i++], (Seen{"frame", 4, 21, 3, "{\"task_id\":21,\"recent_order\":3,\"reason\":\"payload_checksum\"}"}));
}

TEST_F(HistoryEncodeTest, HeaderRecordKeysAndAbsentModeAsNull) {
  // A ByteText without data means absent and must be written as null, not as an empty string.
  image_.defaultApprovalMode = ByteText{};
  // The largest 64-bit value, which must come out digit for digit. A signed or floating-point
  // conversion on the way would change it.
  image_.nextTaskId = 18446744073709551615ull;
  image_.workspaces = {};
  image_.tasks = {};
  auto encoded = encodeWorkbenchHistory(image_, buffer_.data(), buffer_.size(), limits_);
  ASSERT_TRUE(encoded.has_value()) << errorName(encoded.error());
  const auto seen = scan(*encoded);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].payload, "{\"default_permission_profile\":\"" + std::string(image_.defaultPermissionProfile.view()) +
                                 "\",\"default_approval_mode\":null,\"next_workspace_id\":" +
                                 std::to_string(image_.nextWorkspaceId) + ",\"next_workspace_recent_order\":" +
                                 std::to_string(image_.nextWorkspaceRecentOrder) +
                                 ",\"next_task_id\":18446744073709551615,\"next_task_recent_order\":" +
                                 std::to_string(image_.nextTaskRecentOrder) + "}");
}

TEST_F(HistoryEncodeTest, RefusalsAndLimits) {
  // Capacity rules.
  EXPECT_EQ(encodeWorkbenchHistory(image_, buffer_.data(), 0, limits_).error(), Error::TaskStoreEncodeFailed);
  // One byte less than a frame header needs, so not even the first header fits. The 40 bytes below
  // leave 4 for the JSON of the header record.
  EXPECT_EQ(encodeWorkbenchHistory(image_, buffer_.data(), 35, limits_).error(), Error::TaskStoreTooLarge);
  // A JSON payload that runs out of room is an encode failure, not a size one.
  EXPECT_EQ(encodeWorkbenchHistory(image_, buffer_.data(), 40, limits_).error(), Error::TaskStoreEncodeFailed);

  std::vector<RemovedTaskRecord> removed(kRemovedTaskLimit + 1, RemovedTaskRecord{1, 1, byteText("r")});
  // Distinct ids keep a repeated id from being what decides the outcome; only the count changes
  // between the two encodings.
  for (std::size_t i = 0; i < removed.size(); ++i) removed[i].taskId = 100 + i;
  image_.removedTasks = {removed.data(), kRemovedTaskLimit};
  EXPECT_TRUE(encodeWorkbenchHistory(image_, buffer_.data(), buffer_.size(), limits_).has_value());
  image_.removedTasks = {removed.data(), removed.size()};
  EXPECT_EQ(encodeWorkbenchHistory(image_, buffer_.data(), buffer_.size(), limits_).error(), Error::TaskStoreTooLarge);

  const std::string reason256(256, 'r'), reason257(257, 'r');
  struct Case {
    const char* name;
    RemovedTaskRecord record;
    bool ok;
  };
  const Case kCases[] = {
      {"reason of 256 bytes", {5, 2, byteText(reason256)}, true},
      {"reason of 257 bytes", {5, 2, byteText(reason257)}, false},
      {"empty reason", {5, 2, byteText("")}, false},
      {"reason not UTF-8", {5, 2, byteText("\xFF")}, false},
      {"task id 0", {0, 2, byteText("x")}, false},
      {"recent order 0", {5, 0, byteText("x")}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The list holds a pointer to non-const records, hence the cast from the const table.
    image_.removedTasks = {const_cast<RemovedTaskRecord*>(&c.record), 1};
    auto got = encodeWorkbenchHistory(image_, buffer_.data(), buffer_.size(), limits_);
    if (c.ok) {
      EXPECT_TRUE(got.has_value());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), Error::TaskStoreEncodeFailed);
    }
  }
  // The last case left an invalid record in the list, which would make the encodings below fail
  // for the wrong reason.
  image_.removedTasks = {};

  // A kept frame whose payload does not fit the room left.
  std::string big(64, 'x');
  // With no removed tasks this frame is the last one written, so a buffer one byte short fails on
  // its payload. Those bytes are copied as they are, and running out of room is then a size error,
  // unlike with generated JSON.
  KeptHistoryFrame kept{3, 3, byteText(big), 0};
  image_.keptFrames = {&kept, 1};
  auto full = encodeWorkbenchHistory(image_, buffer_.data(), buffer_.size(), limits_);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(encodeWorkbenchHistory(image_, buffer_.data(), full->length - 1, limits_).error(), Error::TaskStoreTooLarge);
}

// The whole output has the same 16 MiB limit as one payload, even in a larger buffer: a kept
// frame of exactly 16 MiB fits the payload limit, and with the other frames the file does not.
TEST_F(HistoryEncodeTest, TheWholeOutputIsLimitedTo16MiBWhateverTheBuffer) {
  // Large enough for the payload and all the headers, so the refusals below cannot come from the
  // buffer's capacity.
  std::vector<char> twice(2 * kHistoryFileLimit + 4 * kHistoryFrameHeaderBytes);
  const std::string payload(kHistoryPayloadLimit, 'x');
  KeptHistoryFrame kept{3, 3, byteText(payload), 0};
  image_.keptFrames = {&kept, 1};
  EXPECT_EQ(encodeWorkbenchHistory(image_, twice.data(), twice.size(), limits_).error(), Error::TaskStoreTooLarge);
  // One byte over the payload limit is refused as such.
  const std::string over(kHistoryPayloadLimit + 1, 'x');
  kept.payload = byteText(over);
  EXPECT_EQ(encodeWorkbenchHistory(image_, twice.data(), twice.size(), limits_).error(), Error::TaskStoreTooLarge);
  // Below the limit the same frame is written.
  const std::string small(kHistoryPayloadLimit / 2, 'x');
  // Half the limit leaves ample room for the other frames, which shows that the size alone caused
  // the refusals above.
  kept.payload = byteText(small);
  EXPECT_TRUE(encodeWorkbenchHistory(image_, twice.data(), twice.size(), limits_).has_value());
}

TEST_F(HistoryEncodeTest, AnImageTheInvariantsRefuseIsNotEncoded) {
  // The rest of the image stays as it was built, so the zero counter alone causes the refusal, and
  // it is reported as an encode failure rather than a size error.
  image_.nextTaskId = 0;
  EXPECT_EQ(encodeWorkbenchHistory(image_, buffer_.data(), buffer_.size(), limits_).error(), Error::TaskStoreEncodeFailed);
}

}  // namespace
}  // namespace app
