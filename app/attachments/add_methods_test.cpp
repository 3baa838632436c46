#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "app/attachments/attachment_methods_test.h"
#include "platform/codec/base64.h"
#include "tests/support/open_descriptors.h"

namespace app::attachments {
namespace {

std::string bytesSource(std::string_view batch, std::string_view files) {
  return "{\"generation\":\"5\",\"batchId\":\"" + std::string(batch) +
         "\",\"source\":{\"kind\":\"file_bytes\",\"files\":[" + std::string(files) + "]}}";
}
std::string pathsSource(std::string_view batch, const std::vector<std::string>& paths) {
  std::string list;
  for (const auto& p : paths) list += (list.empty() ? "\"" : ",\"") + p + "\"";
  return "{\"generation\":\"5\",\"batchId\":\"" + std::string(batch) +
         "\",\"source\":{\"kind\":\"native_paths\",\"paths\":[" + list + "]}}";
}
std::string dropped(const std::vector<std::string>& paths) {
  std::string list;
  for (const auto& p : paths) list += (list.empty() ? "\"" : ",\"") + p + "\"";
  return "{\"paths\":[" + list + "]}";
}
std::string file(std::string_view name, std::size_t size) {
  return "{\"name\":\"" + std::string(name) + "\",\"sizeBytes\":\"" + std::to_string(size) + "\"}";
}
std::string chunk(std::string_view batch, int index, std::string_view offset, std::string_view bytes) {
  return "{\"batchId\":\"" + std::string(batch) + "\",\"generation\":\"5\",\"fileIndex\":" + std::to_string(index) +
         ",\"offset\":\"" + std::string(offset) + "\",\"dataBase64\":\"" + platform::codec::encodeBase64(bytes) + "\"}";
}
std::string batchRef(std::string_view batch) { return "{\"generation\":\"5\",\"batchId\":\"" + std::string(batch) + "\"}"; }

constexpr std::string_view kAccepted = "{\"status\":\"accepted\"}";
constexpr std::string_view kCancelled = "{\"status\":\"cancelled\"}";

class AddTest : public AttachmentMethodsTest {
 protected:
  // What a real drop of these files on window 1 leaves: the one grant the page may stage by path.
  void grant(const std::vector<std::string>& paths, std::uint64_t window = 1) {
    const std::vector<std::string_view> views(paths.begin(), paths.end());
    grantDroppedPaths(services_, window, views);
  }
  bool nothingStaged() {
    for (const auto& e : store_.table.entries)
      if (e.inUse) return false;
    return stagedFiles().empty() && !store_.table.batch.open && !store_.table.reserved && !store_.inFlight.busy;
  }
};

TEST_F(AddTest, FileBytesBatchBecomesReady) {
  const std::string text = "plain text\n";
  EXPECT_EQ(call("1", "orvane.attachments.beginAdd",
                 bytesSource("1", file("shot.jpeg", kJpegBytes.size()) + "," + file("notes.txt", text.size()))),
            "");
  EXPECT_EQ(awaitReplies(), std::vector<std::string>{result("1", kAccepted)});
  EXPECT_EQ(stagedFiles().size(), 2u);
  for (const auto& name : stagedFiles())
    EXPECT_EQ(std::filesystem::file_size(tmp_.file("attachments/0/" + name)), 0u);

  EXPECT_EQ(call("2", "orvane.attachments.appendAdd", chunk("1", 0, "0", kJpegBytes)), "");
  // A second chunk while the first is being written.
  EXPECT_EQ(call("3", "orvane.attachments.appendAdd", chunk("1", 1, "0", text)), rejected("3", "input_busy"));
  EXPECT_EQ(awaitReplies(), std::vector<std::string>{result("2", kAccepted)});
  // One byte ahead: refused, and the next offset stays.
  EXPECT_EQ(call("4", "orvane.attachments.appendAdd", chunk("1", 1, "1", text)), rejected("4", "invalid_transfer"));
  ASSERT_EQ(call("4b", "orvane.attachments.appendAdd", chunk("1", 1, "1", text.substr(1))),
            rejected("4b", "invalid_transfer"));
  EXPECT_EQ(call("5", "orvane.attachments.finishAdd", batchRef("1")), rejected("5", "invalid_transfer"));
  EXPECT_EQ(call("6", "orvane.attachments.appendAdd", chunk("1", 1, "0", text)), "");
  EXPECT_EQ(awaitReplies(), std::vector<std::string>{result("6", kAccepted)});
  EXPECT_EQ(call("7", "orvane.attachments.finishAdd", batchRef("1")), "");
  const std::string ready = awaitReplies().front();
  const auto tokens = tokensOf(ready);
  ASSERT_EQ(tokens.size(), 2u) << ready;
  EXPECT_EQ(ready, result("7", "{\"status\":\"ready\",\"attachments\":[{\"token\":\"" + tokens[0] +
                                   "\",\"kind\":\"image\",\"format\":\"jpeg\",\"displayName\":\"shot.jpeg\","
                                   "\"sizeBytes\":\"" + std::to_string(kJpegBytes.size()) + "\"},{\"token\":\"" +
                                   tokens[1] + "\",\"kind\":\"file\",\"displayName\":\"notes.txt\",\"sizeBytes\":\"" +
                                   std::to_string(text.size()) + "\"}]}"));
  bool jpg = false;
  for (const auto& name : stagedFiles()) jpg = jpg || name.ends_with(".jpg");
  EXPECT_TRUE(jpg);
  EXPECT_FALSE(services_.add.active);
  EXPECT_EQ(inFlight_, 0u);
}

// A new page connection while an add batch is open and idle: its staged files go, the add record
// with them, and batch ids start again from 1.
TEST_F(AddTest, AReconnectReleasesTheOpenBatch) {
  EXPECT_EQ(call("1", "orvane.attachments.beginAdd", bytesSource("1", file("a.txt", 4))), "");
  EXPECT_EQ(awaitReplies(), std::vector<std::string>{result("1", kAccepted)});
  EXPECT_EQ(call("2", "orvane.attachments.appendAdd", chunk("1", 0, "0", "ab")), "");
  EXPECT_EQ(awaitReplies(), std::vector<std::string>{result("2", kAccepted)});
  ASSERT_EQ(stagedFiles().size(), 1u);
  releaseConnectionAttachmentSlots(services_);
  ++generation_;
  EXPECT_TRUE(nothingStaged());
  EXPECT_FALSE(services_.add.active);
  EXPECT_EQ(call("3", "orvane.attachments.beginReceive",
                 "{\"generation\":\"6\",\"batchId\":\"1\",\"files\":[" + file("b.txt", 1) + "]}"),
            result("3", kAccepted));
}

TEST_F(AddTest, BatchRefusalsTable) {
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += (i ? "," : "") + file("f" + std::to_string(i), 1);
  struct Case {
    std::string payload, reply;
    std::uint64_t window = 1;
  };
  const Case cases[] = {
      {bytesSource("2", file("a.txt", 100'000'001)), "file_too_large"},
      {bytesSource("3", nine), "too_many_files"},
      {bytesSource("4", file("a/b", 1)), "unsupported_type"},
      {bytesSource("4", file("a.txt", 1)), "stale_transfer"},
      {bytesSource("5", "{\"name\":\"a\",\"sizeBytes\":\"01\"}"), "!InvalidBridgeId"},
      {bytesSource("6", file("a.txt", 1)), "!EventWindowMismatch", 2},
      {"{\"generation\":\"5\",\"batchId\":\"7\",\"source\":{\"kind\":\"picker\",\"paths\":[]}}", "!InvalidBridgePayload"},
      {"{\"generation\":\"5\",\"batchId\":\"7\",\"source\":{\"kind\":\"native_paths\",\"paths\":[\"/a\"]}}",
       "!InvalidBridgePayload"},  // the page sends bytes
      {"{\"generation\":\"4\",\"batchId\":\"7\",\"source\":{\"kind\":\"picker\"}}", "!StaleConnection"},
  };
  for (const auto& c : cases) {
    const std::string got = call("x", "orvane.attachments.beginAdd", c.payload, c.window);
    const std::string want = c.reply.starts_with("!") ? failure("x", c.reply.substr(1)) : rejected("x", c.reply);
    if (got.empty()) {
      EXPECT_EQ(awaitReplies().front(), want) << c.payload;
    } else {
      EXPECT_EQ(got, want) << c.payload;
    }
    // A refused batch stays active until the page cancels it.
    if (services_.add.active) {
      EXPECT_EQ(call("c", "orvane.attachments.cancelAdd", batchRef(std::to_string(services_.add.batchId))),
                result("c", "{\"status\":\"cleaned\",\"released\":false}"));
    }
    EXPECT_TRUE(nothingStaged()) << c.payload;
  }
  EXPECT_EQ(inFlight_, 0u);
}

TEST_F(AddTest, NativePathsAndDroppedFiles) {
  inputMode_ = static_cast<std::uint8_t>(AttachmentInputMode::nativePaths);
  const std::string real = write("report.txt", "quarterly figures\n");
  const std::string empty = write("empty.txt", "");
  const std::string fifo = tmp_.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directories(tmp_.file("folder"));

  grant({real});
  EXPECT_EQ(call("1", "orvane.attachments.beginAdd", pathsSource("1", {real})), "");
  const std::string ready = awaitReplies().front();
  ASSERT_EQ(tokensOf(ready).size(), 1u) << ready;
  EXPECT_NE(ready.find("\"displayName\":\"report.txt\""), std::string::npos);
  ASSERT_EQ(stagedFiles().size(), 1u);
  EXPECT_EQ(testing_support::TempDir::read(tmp_.file("attachments/0/" + stagedFiles()[0])), "quarterly figures\n");
  releaseConnectionAttachmentSlots(services_);
  ASSERT_TRUE(nothingStaged());

  struct Case {
    std::string path, reason;
  };
  const Case cases[] = {{tmp_.file("folder"), "unsupported_type"},
                        {empty, "unsupported_type"},
                        {fifo, "unsupported_type"},
                        {tmp_.file("missing.txt"), "read_failed"}};
  std::uint64_t batch = 1;
  for (const auto& c : cases) {
    const std::string id = std::to_string(++batch);
    grant({c.path});
    EXPECT_EQ(call(id, "orvane.attachments.beginAdd", pathsSource(id, {c.path})), "");
    EXPECT_EQ(awaitReplies().front(), rejected(id, c.reason)) << c.path;
    EXPECT_EQ(call("c", "orvane.attachments.cancelAdd", batchRef(id)),
              result("c", "{\"status\":\"cleaned\",\"released\":false}"));
    EXPECT_TRUE(nothingStaged()) << c.path;
    // The same refusal outside a batch.
    grant({c.path});
    EXPECT_EQ(call("d", "orvane.attachments.addDropped", dropped({c.path})), "");
    EXPECT_EQ(awaitReplies().front(), rejected("d", c.reason)) << c.path;
    EXPECT_TRUE(nothingStaged()) << c.path;
  }
  EXPECT_EQ(call("d", "orvane.attachments.addDropped", dropped(std::vector<std::string>(9, real))),
            rejected("d", "too_many_files"));
  grant({"relative.txt"});
  EXPECT_EQ(call("d", "orvane.attachments.addDropped", dropped({"relative.txt"})), rejected("d", "read_failed"));
  EXPECT_EQ(call("d", "orvane.attachments.addDropped", dropped({real}), 2), rejected("d", "shutting_down"));
  grant({real});
  EXPECT_EQ(call("d", "orvane.attachments.addDropped", dropped({real})), "");
  EXPECT_EQ(tokensOf(awaitReplies().front()).size(), 1u);
}

// A path add copies the files, then verifies the staged files as a step of its own, then
// classifies them: each staged file is flushed three times (the copy's check, the verify step,
// classification), in that order, and a failed flush anywhere refuses the add and releases the
// staged files.
TEST_F(AddTest, AfterTheCopyTheStagedFilesAreVerifiedAgain) {
  inputMode_ = static_cast<std::uint8_t>(AttachmentInputMode::nativePaths);
  const std::string a = write("a.txt", "first"), b = write("b.txt", "second");
  struct Case {
    const char* what;
    std::uint32_t failingFlush;  // 0: none
    std::string reply;           // "" : ready (a failed flush is WriteFailed, answered "read_failed")
  };
  const Case cases[] = {
      {"no fault", 0, ""},
      {"the copy's flush of the first file", 1, "read_failed"},
      {"the verify step's flush of the first file", 3, "read_failed"},
      {"the verify step's flush of the second file", 4, "read_failed"},
      {"classification's flush of the second file", 6, "read_failed"},
  };
  std::uint64_t batch = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = std::to_string(++batch);
    faulting_.disarm();
    faulting_.resetCounts();
    if (c.failingFlush != 0) faulting_.arm(IoOp::fsync, c.failingFlush, PlatformError::IoFailed);
    grant({a, b});
    EXPECT_EQ(call(id, "orvane.attachments.beginAdd", pathsSource(id, {a, b})), "");
    const std::string got = awaitReplies().front();
    if (c.reply.empty()) {
      EXPECT_EQ(tokensOf(got).size(), 2u) << got;
      EXPECT_EQ(faulting_.count(IoOp::fsync), 6u);
      releaseConnectionAttachmentSlots(services_);
    } else {
      EXPECT_EQ(got, rejected(id, c.reply));
      EXPECT_EQ(call("c", "orvane.attachments.cancelAdd", batchRef(id)),
                result("c", "{\"status\":\"cleaned\",\"released\":false}"));
    }
    EXPECT_TRUE(nothingStaged());
  }
  faulting_.disarm();
}

// The files a path add found are admitted to the staging table only once they are open: a file
// the table refuses (too large, a name that is not UTF-8, more than the staging space left) is
// rejected with the table's reason, in a batch and outside one, and its source is closed.
TEST_F(AddTest, AFoundFileTheTableRefusesIsRejectedWithItsReason) {
  const std::string large = write("large.txt", "eleven bytes");
  const std::string oddName = write("\xff.txt", "a name that is not UTF-8");
  const std::string small = write("small.txt", "ok");
  struct Case {
    const char* what;
    std::vector<std::string> paths;
    std::uint64_t maxFileBytes, maxStagedBytes;
    std::string reason;
  };
  const Case cases[] = {
      {"a file over the file limit", {small, large}, 11, 800'000'000, "file_too_large"},
      {"a name that is not UTF-8", {oddName}, 100'000'000, 800'000'000, "unsupported_type"},
      {"more than the staging space", {small, large}, 100'000'000, 13, "staging_capacity"},
  };
  const std::size_t before = testing_support::openDescriptorCount();
  int batch = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store_.table.maxFileBytes = c.maxFileBytes;
    store_.table.maxStagedBytes = c.maxStagedBytes;
    for (const bool inBatch : {true, false}) {
      SCOPED_TRACE(inBatch ? "beginAdd" : "choose");
      ui::null_platform::queueDialogAnswer(*platformState_, {ui::null_platform::DialogAnswer::Kind::paths, c.paths, {}});
      const std::string id = std::to_string(++batch);
      EXPECT_EQ(inBatch ? call(id, "orvane.attachments.beginAdd",
                               "{\"generation\":\"5\",\"batchId\":\"" + id + "\",\"source\":{\"kind\":\"picker\"}}")
                        : call(id, "orvane.attachments.choose", "{}"),
                "");
      EXPECT_EQ(awaitReplies().front(), rejected(id, c.reason));
      if (inBatch) {
        EXPECT_EQ(call("c", "orvane.attachments.cancelAdd", batchRef(id)),
                  result("c", "{\"status\":\"cleaned\",\"released\":false}"));
      }
      EXPECT_TRUE(nothingStaged());
      EXPECT_EQ(testing_support::openDescriptorCount(), before);
    }
  }
}

// The files a path add found are admitted only under the key it reserved: when that reservation
// is no longer the table's by the time the files are open, the add is rejected "stale_transfer",
// nothing is staged and the sources are closed.
TEST_F(AddTest, FilesFoundAfterTheReservationWentAreStale) {
  const std::string a = write("a.txt", "first");
  ui::null_platform::queueDialogAnswer(*platformState_, {ui::null_platform::DialogAnswer::Kind::paths, {a}, {}});
  EXPECT_EQ(call("1", "orvane.attachments.choose", "{}"), "");
  ASSERT_TRUE(store_.table.reserved);
  store_.table.reserved = false;  // the completion is applied on this thread, after this
  EXPECT_EQ(awaitReplies().front(), rejected("1", "stale_transfer"));
  EXPECT_TRUE(nothingStaged());
  EXPECT_FALSE(store_.table.batch.open);
}

TEST_F(AddTest, ThePageStagesByPathOnlyTheFilesOfTheLastDropOnce) {
  inputMode_ = static_cast<std::uint8_t>(AttachmentInputMode::nativePaths);
  const std::string a = write("a.txt", "first"), b = write("b.txt", "second");
  struct Case {
    const char* what;
    std::vector<std::string> granted;  // empty: no drop at all
    std::uint64_t grantWindow;
    std::vector<std::string> named;
  };
  const Case refused[] = {
      {"a path named with no drop", {}, 1, {a}},
      {"a path that was not dropped", {b}, 1, {a}},
      {"one more path than was dropped", {a}, 1, {a, b}},
      {"the dropped paths in another order", {a, b}, 1, {b, a}},
      {"a drop on another window", {a}, 2, {a}},
  };
  std::uint64_t batch = 0;
  for (const auto& c : refused) {
    clearStagingGrant(services_);
    if (!c.granted.empty()) grant(c.granted, c.grantWindow);
    EXPECT_EQ(call("d", "orvane.attachments.addDropped", dropped(c.named)), rejected("d", "invalid_transfer")) << c.what;
    if (!c.granted.empty()) grant(c.granted, c.grantWindow);
    const std::string id = std::to_string(++batch);
    EXPECT_EQ(call(id, "orvane.attachments.beginAdd", pathsSource(id, c.named)), rejected(id, "invalid_transfer")) << c.what;
    EXPECT_EQ(call("c", "orvane.attachments.cancelAdd", batchRef(id)), result("c", "{\"status\":\"cleaned\",\"released\":false}"));
    EXPECT_TRUE(nothingStaged()) << c.what;
  }
  // The dropped files are taken once; naming them again is refused.
  grant({a, b});
  EXPECT_EQ(call("1", "orvane.attachments.addDropped", dropped({a, b})), "");
  EXPECT_EQ(tokensOf(awaitReplies().front()).size(), 2u);
  EXPECT_EQ(call("2", "orvane.attachments.addDropped", dropped({a, b})), rejected("2", "invalid_transfer"));
  // A new connection forgets a drop the old page did not take.
  grant({a});
  releaseConnectionAttachmentSlots(services_);
  EXPECT_EQ(call("3", "orvane.attachments.addDropped", dropped({a})), rejected("3", "invalid_transfer"));
}

TEST_F(AddTest, ChooseUsesTheOpenDialog) {
  const std::string a = write("a.txt", "first");
  const std::string b = write("b.md", "second");
  ui::null_platform::queueDialogAnswer(*platformState_, {ui::null_platform::DialogAnswer::Kind::paths, {a, b}, {}});
  EXPECT_EQ(call("1", "orvane.attachments.choose", "{}"), "");
  const std::string ready = awaitReplies().front();
  EXPECT_EQ(tokensOf(ready).size(), 2u) << ready;
  EXPECT_EQ(platformState_->lastDialog.title, "Choose files");
  EXPECT_TRUE(platformState_->lastDialog.allowMultiple);
  releaseConnectionAttachmentSlots(services_);
  // A name with a line feed in it comes through the dialog's answer whole; the page and the
  // model see the line feed as U+FFFD.
  const std::string odd = write("line\nbreak.txt", "odd name");
  ui::null_platform::queueDialogAnswer(*platformState_, {ui::null_platform::DialogAnswer::Kind::paths, {odd, a}, {}});
  EXPECT_EQ(call("5", "orvane.attachments.choose", "{}"), "");
  const std::string both = awaitReplies().front();
  EXPECT_EQ(tokensOf(both).size(), 2u) << both;
  EXPECT_NE(both.find("\"displayName\":\"line\xEF\xBF\xBD" "break.txt\""), std::string::npos) << both;
  std::vector<std::string> contents;
  for (const auto& name : stagedFiles()) contents.push_back(testing_support::TempDir::read(tmp_.file("attachments/0/" + name)));
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"first", "odd name"}));
  ui::null_platform::queueDialogAnswer(*platformState_, {ui::null_platform::DialogAnswer::Kind::cancel, {}, {}});
  EXPECT_EQ(call("2", "orvane.attachments.choose", "{}"), result("2", kCancelled));
  ui::null_platform::queueDialogAnswer(
      *platformState_, {ui::null_platform::DialogAnswer::Kind::error, {}, ui::PlatformError::IoFailed});
  EXPECT_EQ(call("3", "orvane.attachments.choose", "{}"), rejected("3", "read_failed"));
  EXPECT_EQ(call("4", "orvane.attachments.choose", "{\"x\":1}"), rejected("4", "read_failed"));
}

std::string clipboardSource(std::string_view batch) {
  return "{\"generation\":\"5\",\"batchId\":\"" + std::string(batch) + "\",\"source\":{\"kind\":\"clipboard\"}}";
}

// What the clipboard holds when the page's paste brought no file: a picture's bytes become an
// image attachment named for the paste, the local files of a URI list are staged as picked files
// are (the same checks and reasons), and anything else adds nothing.
TEST_F(AddTest, ThePastedClipboardIsStagedLikeAPickedFile) {
  const std::string notes = write("copied notes.txt", "notes copied in a file manager\n");
  const std::string folder = tmp_.file("attachments");
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += "file://" + write("n" + std::to_string(i) + ".txt", "n") + "\r\n";
  struct Case {
    std::string mime, data, reply;  // reply: "ready <kind> <name>", "cancelled" or a reason
  };
  const std::string notesUri = "file://" + tmp_.file("copied%20notes.txt");
  const Case cases[] = {
      {"image/png", std::string(kPngBytes), "ready image pasted-image.png"},
      {"text/uri-list", "# a comment\r\n" + notesUri + "\r\nhttps://host.invalid/x.png\r\n", "ready file copied notes.txt"},
      {"text/uri-list", "file://localhost" + tmp_.file("copied%20notes.txt"), "ready file copied notes.txt"},
      {"text/uri-list", "https://host.invalid/a.png\r\n", "cancelled"},
      {"text/plain", "some text", "cancelled"},
      {"text/uri-list", "file://" + folder + "\r\n", "unsupported_type"},
      {"text/uri-list", "file://" + tmp_.file("missing.png"), "read_failed"},
      {"text/uri-list", nine, "too_many_files"},
  };
  int batch = 0;
  for (const Case& c : cases) {
    const ui::ClipboardData data{ui::Text(c.mime), ui::Text(c.data)};
    ASSERT_EQ(services_.platform->slots.writeClipboardData(services_.platform->context, &data), ui::PlatformError::Success);
    const std::string id = std::to_string(++batch);
    // Answered at once when nothing was staged, else once the file work is done.
    std::string reply = call(id, "orvane.attachments.beginAdd", clipboardSource(id));
    if (reply.empty()) reply = awaitReplies().front();
    if (c.reply.starts_with("ready ")) {
      const auto tokens = tokensOf(reply);
      ASSERT_EQ(tokens.size(), 1u) << reply;
      const std::string kind = c.reply.substr(6, c.reply.find(' ', 6) - 6), name = c.reply.substr(c.reply.find(' ', 6) + 1);
      const std::string bytes = kind == "image" ? std::string(kPngBytes) : testing_support::TempDir::read(notes);
      EXPECT_EQ(reply, result(id, "{\"status\":\"ready\",\"attachments\":[{\"token\":\"" + tokens[0] + "\",\"kind\":\"" +
                                      kind + (kind == "image" ? "\",\"format\":\"png" : "") + "\",\"displayName\":\"" +
                                      name + "\",\"sizeBytes\":\"" + std::to_string(bytes.size()) + "\"}]}"));
      ASSERT_EQ(stagedFiles().size(), 1u);
      EXPECT_EQ(testing_support::TempDir::read(tmp_.file("attachments/0/" + stagedFiles().front())), bytes);
      EXPECT_FALSE(services_.add.active);
      releaseConnectionAttachmentSlots(services_);
    } else if (c.reply == "cancelled") {
      EXPECT_EQ(reply, result(id, kCancelled)) << c.data;
    } else {
      EXPECT_EQ(reply, rejected(id, c.reply)) << c.data;
      // A refused batch stays active until the page cancels it.
      EXPECT_EQ(call("c" + id, "orvane.attachments.cancelAdd", batchRef(id)),
                result("c" + id, "{\"status\":\"cleaned\",\"released\":false}"));
    }
    EXPECT_TRUE(nothingStaged()) << c.data;
    EXPECT_FALSE(services_.add.active) << c.data;
  }
  // A picture over the file limit is refused as a file over it is, and a clipboard source that
  // names paths is malformed.
  store_.table.maxFileBytes = kPngBytes.size() - 1;
  const ui::ClipboardData picture{ui::Text("image/png"), ui::Text(kPngBytes)};
  ASSERT_EQ(services_.platform->slots.writeClipboardData(services_.platform->context, &picture), ui::PlatformError::Success);
  EXPECT_EQ(call("20", "orvane.attachments.beginAdd", clipboardSource("20")), rejected("20", "file_too_large"));
  EXPECT_EQ(call("c", "orvane.attachments.cancelAdd", batchRef("20")), result("c", "{\"status\":\"cleaned\",\"released\":false}"));
  EXPECT_EQ(call("21", "orvane.attachments.beginAdd",
                 "{\"generation\":\"5\",\"batchId\":\"21\",\"source\":{\"kind\":\"clipboard\",\"paths\":[\"/a\"]}}"),
            failure("21", "InvalidBridgePayload"));
  EXPECT_TRUE(nothingStaged());
  EXPECT_EQ(inFlight_, 0u);
}

TEST_F(AddTest, CancelOfAnAddInFlight) {
  inputMode_ = static_cast<std::uint8_t>(AttachmentInputMode::nativePaths);
  const std::string big = write("big.bin", std::string(4 << 20, 'q'));
  grant({big});
  EXPECT_EQ(call("1", "orvane.attachments.beginAdd", pathsSource("1", {big})), "");
  // The operation is in flight until its completion is applied here: the cancel waits for it.
  EXPECT_EQ(call("2", "orvane.attachments.cancelAdd", batchRef("1")), "");
  EXPECT_EQ(call("3", "orvane.attachments.cancelAdd", batchRef("1")), failure("3", "AttachmentCancelBusy"));
  EXPECT_EQ(call("4", "orvane.attachments.beginAdd", pathsSource("2", {big})), rejected("4", "input_busy"));
  const auto answers = awaitReplies(2);
  EXPECT_EQ(answers, (std::vector<std::string>{result("1", kCancelled),
                                               result("2", "{\"status\":\"cleaned\",\"released\":true}")}));
  EXPECT_TRUE(nothingStaged());
  // An unknown batch: nothing released, its id counts as seen.
  EXPECT_EQ(call("5", "orvane.attachments.cancelAdd", batchRef("9")),
            result("5", "{\"status\":\"cleaned\",\"released\":false}"));
  EXPECT_EQ(call("6", "orvane.attachments.beginAdd", pathsSource("9", {big})), rejected("6", "stale_transfer"));
}

TEST_F(AddTest, ACancelWhoseReleaseCannotRunAnswersCleanupFailed) {
  // The store is gone (shutdown took it): no slot is in use, so the release itself fails, and
  // the page reads that as a cleanup that did not happen, not as a broken call.
  services_.store = nullptr;
  const std::string got = call("1", "orvane.attachments.cancelAdd", batchRef("3"));
  services_.store = &store_;
  EXPECT_EQ(got, result("1", "{\"status\":\"cleanup_failed\"}"));
  // The id still counts as seen.
  EXPECT_EQ(call("2", "orvane.attachments.beginAdd", bytesSource("3", file("a.txt", 1))), rejected("2", "stale_transfer"));
  EXPECT_EQ(inFlight_, 0u);
}

TEST_F(AddTest, AReadyResultForAnOldConnectionIsCancelled) {
  inputMode_ = static_cast<std::uint8_t>(AttachmentInputMode::nativePaths);
  const std::string real = write("r.txt", "bytes");
  grant({real});
  EXPECT_EQ(call("1", "orvane.attachments.addDropped", dropped({real})), "");
  ++generation_;  // the page connected again meanwhile
  EXPECT_EQ(awaitReplies().front(), result("1", kCancelled));
  EXPECT_TRUE(nothingStaged());
}

TEST_F(AddTest, ShutdownAnswersParkedRequestsAndLeavesNothing) {
  inputMode_ = static_cast<std::uint8_t>(AttachmentInputMode::nativePaths);
  const std::string big = write("big.bin", std::string(8 << 20, 'q'));
  grant({big});
  EXPECT_EQ(call("1", "orvane.attachments.beginAdd", pathsSource("1", {big})), "");
  shutdownAttachmentServices(services_);
  EXPECT_EQ(replies_.back(), rejected("1", "shutting_down"));
  EXPECT_TRUE(nothingStaged());
  EXPECT_TRUE(store_.shutdownDone);
  shutdownAttachmentServices(services_);  // once only
  grant({big});
  EXPECT_EQ(call("2", "orvane.attachments.beginAdd", pathsSource("2", {big})), rejected("2", "shutting_down"));
}

// With all four request places taken, a request that would park is refused at once: the batch
// methods as "input_busy", a path add outside a batch as "staging_capacity"; nothing is staged
// or reserved for it.
TEST_F(AddTest, AllFourRequestPlacesTakenRefuseTheNextRequest) {
  const auto takeAllPlaces = [&] {
    for (std::size_t i = 0; i < kPendingAttachmentRequests; ++i)
      ASSERT_TRUE(takeRequestSlot(services_, std::nullopt, generation_, 1, BridgeCompletion{}).has_value());
  };
  const auto freeAllPlaces = [&] {
    for (auto& p : services_.pending) p = PendingAttachmentRequest{};
  };
  const std::string real = write("r.txt", "bytes");
  takeAllPlaces();
  grant({real});
  EXPECT_EQ(call("1", "orvane.attachments.addDropped", dropped({real})), rejected("1", "staging_capacity"));
  EXPECT_EQ(call("2", "orvane.attachments.beginAdd", bytesSource("1", file("a.txt", 2))), rejected("2", "input_busy"));
  EXPECT_FALSE(services_.add.active);
  EXPECT_TRUE(nothingStaged());
  freeAllPlaces();

  EXPECT_EQ(call("3", "orvane.attachments.beginAdd", bytesSource("2", file("a.txt", 2))), "");
  EXPECT_EQ(awaitReplies(), std::vector<std::string>{result("3", kAccepted)});
  takeAllPlaces();
  EXPECT_EQ(call("4", "orvane.attachments.appendAdd", chunk("2", 0, "0", "ab")), rejected("4", "input_busy"));
  EXPECT_EQ(call("5", "orvane.attachments.finishAdd", batchRef("2")), rejected("5", "input_busy"));
  freeAllPlaces();
  EXPECT_EQ(call("6", "orvane.attachments.cancelAdd", batchRef("2")),
            result("6", "{\"status\":\"cleaned\",\"released\":true}"));
  EXPECT_TRUE(nothingStaged());
}

std::string rawChunk(std::string_view batch, std::string_view base64) {
  return "{\"batchId\":\"" + std::string(batch) + "\",\"generation\":\"5\",\"fileIndex\":0,\"offset\":\"0\","
         "\"dataBase64\":\"" + std::string(base64) + "\"}";
}
std::string pickerSource(std::string_view batch) {
  return "{\"generation\":\"5\",\"batchId\":\"" + std::string(batch) + "\",\"source\":{\"kind\":\"picker\"}}";
}

// The batch ids a connection has seen only grow: a beginAdd refused as busy still counts its id,
// so the same id after the busy batch is stale and the next one proceeds.
TEST_F(AddTest, ABatchIdRefusedAsBusyIsStillSeen) {
  EXPECT_EQ(call("1", "orvane.attachments.beginAdd", bytesSource("7", file("a.txt", 3))), "");
  EXPECT_EQ(awaitReplies(), std::vector<std::string>{result("1", kAccepted)});
  EXPECT_EQ(call("2", "orvane.attachments.beginAdd", bytesSource("7", file("b.txt", 3))), rejected("2", "stale_transfer"));
  EXPECT_EQ(call("3", "orvane.attachments.beginAdd", bytesSource("8", file("b.txt", 3))), rejected("3", "input_busy"));
  EXPECT_EQ(call("4", "orvane.attachments.cancelAdd", batchRef("7")),
            result("4", "{\"status\":\"cleaned\",\"released\":true}"));
  EXPECT_TRUE(nothingStaged());
  EXPECT_EQ(call("5", "orvane.attachments.beginAdd", bytesSource("8", file("b.txt", 3))), rejected("5", "stale_transfer"));
  EXPECT_EQ(call("6", "orvane.attachments.beginAdd", bytesSource("9", file("b.txt", 3))), "");
  EXPECT_EQ(awaitReplies(), std::vector<std::string>{result("6", kAccepted)});
}

// A chunk's text: a length that is not a multiple of four is refused, four characters without
// padding are three bytes; the decoding buffer is zeroed after every append, accepted or not.
// While a cancel waits for the batch, its chunks and its finish are answered cancelled.
TEST_F(AddTest, ChunkTextsAndAParkedCancel) {
  const auto zeroed = [&] {
    return std::all_of(services_.scratch.begin(), services_.scratch.end(), [](std::uint8_t b) { return b == 0; });
  };
  EXPECT_EQ(call("1", "orvane.attachments.beginAdd", bytesSource("1", file("a.txt", 3))), "");
  EXPECT_EQ(awaitReplies(), std::vector<std::string>{result("1", kAccepted)});
  EXPECT_EQ(call("2", "orvane.attachments.appendAdd", rawChunk("1", "YWJjZA")), rejected("2", "invalid_transfer"));
  EXPECT_TRUE(zeroed());
  EXPECT_EQ(call("3", "orvane.attachments.appendAdd", rawChunk("1", "YWJj")), "");
  EXPECT_TRUE(zeroed());
  EXPECT_EQ(awaitReplies(), std::vector<std::string>{result("3", kAccepted)});
  EXPECT_EQ(call("4", "orvane.attachments.appendAdd", chunk("1", 0, "0", "abc")), rejected("4", "invalid_transfer"));
  EXPECT_TRUE(zeroed());

  services_.cancel = PendingAttachmentCancel{true, 5, 1, 1, {}};
  EXPECT_EQ(call("5", "orvane.attachments.appendAdd", chunk("1", 0, "3", "d")), result("5", kCancelled));
  EXPECT_EQ(call("6", "orvane.attachments.finishAdd", batchRef("1")), result("6", kCancelled));
  EXPECT_EQ(call("7", "orvane.attachments.beginAdd", bytesSource("2", file("b.txt", 1))), rejected("7", "input_busy"));
  services_.cancel = PendingAttachmentCancel{};
  EXPECT_EQ(call("8", "orvane.attachments.finishAdd", batchRef("1")), "");
  EXPECT_EQ(tokensOf(awaitReplies().front()).size(), 1u);

  // A parked cancel alone, with no batch active, keeps a new batch out as well.
  ASSERT_FALSE(services_.add.active);
  services_.cancel = PendingAttachmentCancel{true, 5, 1, 1, {}};
  EXPECT_EQ(call("9", "orvane.attachments.beginAdd", bytesSource("3", file("c.txt", 1))), rejected("9", "input_busy"));
  EXPECT_FALSE(services_.add.active);
  services_.cancel = PendingAttachmentCancel{};
  EXPECT_EQ(call("10", "orvane.attachments.beginAdd", bytesSource("4", file("c.txt", 1))), "");
  EXPECT_EQ(awaitReplies(), std::vector<std::string>{result("10", kAccepted)});
}

// The file picker, in a batch and outside one: nine chosen files are too many, a closed dialog
// adds nothing and answers cancelled, and a dialog that fails is a failed read.
TEST_F(AddTest, ThePickerRefusesNineFilesAndAnswersAClosedDialogCancelled) {
  std::vector<std::string> nine;
  for (int i = 0; i < 9; ++i) nine.push_back(write("f" + std::to_string(i) + ".txt", "x"));
  using Kind = ui::null_platform::DialogAnswer::Kind;
  struct Case {
    const char* what;
    Kind kind;
    std::vector<std::string> paths;
    std::string reply;  // a reason, "cancelled" or "ready"
  };
  const Case cases[] = {
      {"nine files", Kind::paths, nine, "too_many_files"},
      {"eight files", Kind::paths, std::vector<std::string>(nine.begin(), nine.begin() + 8), "ready"},
      {"a closed dialog", Kind::cancel, {}, "cancelled"},
      {"a failed dialog", Kind::error, {}, "read_failed"},
  };
  int batch = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool inBatch : {true, false}) {
      SCOPED_TRACE(inBatch ? "beginAdd" : "choose");
      ui::null_platform::queueDialogAnswer(*platformState_, {c.kind, c.paths, ui::PlatformError::IoFailed});
      const std::string id = std::to_string(++batch);
      std::string got = inBatch ? call(id, "orvane.attachments.beginAdd", pickerSource(id))
                                : call(id, "orvane.attachments.choose", "{}");
      if (got.empty()) got = awaitReplies().front();
      if (c.reply == "ready") {
        EXPECT_EQ(tokensOf(got).size(), 8u) << got;
        releaseConnectionAttachmentSlots(services_);
      } else if (c.reply == "cancelled") {
        EXPECT_EQ(got, result(id, kCancelled));
      } else {
        EXPECT_EQ(got, rejected(id, c.reply));
      }
      if (inBatch && services_.add.active) {
        EXPECT_EQ(call("c", "orvane.attachments.cancelAdd", batchRef(id)),
                  result("c", "{\"status\":\"cleaned\",\"released\":false}"));
      }
      EXPECT_TRUE(nothingStaged());
      EXPECT_FALSE(services_.add.active);
    }
  }
  EXPECT_EQ(platformState_->lastDialog.title, "Choose files");
}

// A chunk or a finish is taken only for the active byte batch it names: with no batch active it
// is stale; for another batch id, or for a batch that takes no chunks (a picker batch the page
// has not cancelled yet), it is an invalid transfer. A last group whose leftover bits are not
// zero is refused as every malformed chunk text is.
TEST_F(AddTest, ChunksAndFinishesNameTheActiveByteBatch) {
  EXPECT_EQ(call("1", "orvane.attachments.appendAdd", chunk("1", 0, "0", "ab")), rejected("1", "stale_transfer"));
  EXPECT_EQ(call("2", "orvane.attachments.finishAdd", batchRef("1")), rejected("2", "stale_transfer"));

  ASSERT_EQ(call("3", "orvane.attachments.beginAdd", bytesSource("2", file("a.txt", 2))), "");
  EXPECT_EQ(awaitReplies(), std::vector<std::string>{result("3", kAccepted)});
  EXPECT_EQ(call("4", "orvane.attachments.appendAdd", chunk("3", 0, "0", "ab")), rejected("4", "invalid_transfer"));
  EXPECT_EQ(call("5", "orvane.attachments.finishAdd", batchRef("3")), rejected("5", "invalid_transfer"));
  EXPECT_EQ(call("6", "orvane.attachments.appendAdd", rawChunk("2", "YWJ=")), rejected("6", "invalid_transfer"));
  EXPECT_EQ(call("7", "orvane.attachments.cancelAdd", batchRef("2")),
            result("7", "{\"status\":\"cleaned\",\"released\":true}"));

  ui::null_platform::queueDialogAnswer(
      *platformState_, {ui::null_platform::DialogAnswer::Kind::error, {}, ui::PlatformError::IoFailed});
  EXPECT_EQ(call("8", "orvane.attachments.beginAdd", pickerSource("4")), rejected("8", "read_failed"));
  ASSERT_TRUE(services_.add.active);
  EXPECT_EQ(call("9", "orvane.attachments.appendAdd", chunk("4", 0, "0", "ab")), rejected("9", "invalid_transfer"));
  EXPECT_EQ(call("10", "orvane.attachments.finishAdd", batchRef("4")), rejected("10", "invalid_transfer"));
  EXPECT_EQ(call("11", "orvane.attachments.cancelAdd", batchRef("4")),
            result("11", "{\"status\":\"cleaned\",\"released\":false}"));
  EXPECT_TRUE(nothingStaged());
  EXPECT_EQ(inFlight_, 0u);
}

// A chunk's offset is a canonical decimal id, else the bridge error InvalidBridgeId; a cancel
// answers its batch's parked requests that wait on no running operation cancelled and leaves
// another batch's alone; a path add without the attachment store is rejected "shutting_down".
TEST_F(AddTest, ChunkOffsetsParkedRequestsOfACancelAndAPathAddWithoutTheStore) {
  ASSERT_EQ(call("1", "orvane.attachments.beginAdd", bytesSource("1", file("a.txt", 2))), "");
  EXPECT_EQ(awaitReplies(), std::vector<std::string>{result("1", kAccepted)});
  EXPECT_EQ(call("2", "orvane.attachments.appendAdd", chunk("1", 0, "01", "ab")), failure("2", "InvalidBridgeId"));
  EXPECT_EQ(call("3", "orvane.attachments.cancelAdd", batchRef("1")),
            result("3", "{\"status\":\"cleaned\",\"released\":true}"));
  ASSERT_TRUE(nothingStaged());

  auto ours = takeRequestSlot(services_, 3, generation_, 1, BridgeCompletion{});
  auto theirs = takeRequestSlot(services_, 4, generation_, 1, BridgeCompletion{});
  ASSERT_TRUE(ours.has_value());
  ASSERT_TRUE(theirs.has_value());
  const auto parked = [&](std::uint64_t slotId) {
    for (const auto& p : services_.pending)
      if (p.inUse && p.slotId == slotId) return true;
    return false;
  };
  EXPECT_EQ(call("4", "orvane.attachments.cancelAdd", batchRef("3")),
            result("4", "{\"status\":\"cleaned\",\"released\":false}"));
  EXPECT_FALSE(parked(*ours));
  EXPECT_TRUE(parked(*theirs));
  for (auto& p : services_.pending) p = PendingAttachmentRequest{};

  const std::string real = write("r.txt", "bytes");
  grant({real});
  services_.store = nullptr;
  EXPECT_EQ(call("5", "orvane.attachments.addDropped", dropped({real})), rejected("5", "shutting_down"));
  services_.store = &store_;
  for (const auto& p : services_.pending) EXPECT_FALSE(p.inUse);
  // A store that is shutting down refuses the key with ExecutorShuttingDown, which the path add's
  // own short table answers as a failed read.
  store_.shuttingDown = true;
  grant({real});
  EXPECT_EQ(call("6", "orvane.attachments.addDropped", dropped({real})), rejected("6", "read_failed"));
  store_.shuttingDown = false;
  EXPECT_TRUE(nothingStaged());
  // A drop's arguments past 16,384 bytes are a failed read, even when the path in them is fine.
  grant({real});
  const std::string padded = "{\"paths\":[\"" + real + "\"]" + std::string(16'400, ' ') + "}";
  EXPECT_EQ(call("7", "orvane.attachments.addDropped", padded), rejected("7", "read_failed"));
}

// Eight files are the most a batch or a drop takes, and eight are taken.
TEST_F(AddTest, EightFilesAreTaken) {
  std::string eight;
  std::vector<std::string> paths;
  for (int i = 0; i < 8; ++i) {
    eight += (i ? "," : "") + file("f" + std::to_string(i) + ".txt", 1);
    paths.push_back(write("d" + std::to_string(i) + ".txt", "x"));
  }
  ASSERT_EQ(call("1", "orvane.attachments.beginAdd", bytesSource("1", eight)), "");
  EXPECT_EQ(awaitReplies(), std::vector<std::string>{result("1", kAccepted)});
  EXPECT_EQ(stagedFiles().size(), 8u);
  EXPECT_EQ(call("2", "orvane.attachments.cancelAdd", batchRef("1")),
            result("2", "{\"status\":\"cleaned\",\"released\":true}"));
  ASSERT_TRUE(nothingStaged());

  grant(paths);
  ASSERT_EQ(call("3", "orvane.attachments.addDropped", dropped(paths)), "");
  EXPECT_EQ(tokensOf(awaitReplies().front()).size(), 8u);
  releaseConnectionAttachmentSlots(services_);

  inputMode_ = static_cast<std::uint8_t>(AttachmentInputMode::nativePaths);
  grant(paths);
  ASSERT_EQ(call("4", "orvane.attachments.beginAdd", pathsSource("1", paths)), "");
  EXPECT_EQ(tokensOf(awaitReplies().front()).size(), 8u);
}

// A parked cancel keeps out a second cancel of its own batch only: a cancel of another batch, or
// of the same batch id for another window, goes its own way.
TEST_F(AddTest, AParkedCancelBlocksOnlyACancelOfItsOwnBatch) {
  services_.cancel = PendingAttachmentCancel{true, 5, 1, 3, {}};
  EXPECT_EQ(call("1", "orvane.attachments.cancelAdd", batchRef("3")), failure("1", "AttachmentCancelBusy"));
  EXPECT_EQ(call("2", "orvane.attachments.cancelAdd", batchRef("4")),
            result("2", "{\"status\":\"cleaned\",\"released\":false}"));
  services_.cancel = PendingAttachmentCancel{true, 5, 2, 5, {}};
  EXPECT_EQ(call("3", "orvane.attachments.cancelAdd", batchRef("5")),
            result("3", "{\"status\":\"cleaned\",\"released\":false}"));
  services_.cancel = PendingAttachmentCancel{};
  EXPECT_EQ(inFlight_, 0u);
}

// A new page connection while a path add is in flight asks its operation to stop; when the
// operation comes back, the parked request is answered cancelled (not with a failure reason) and
// nothing stays staged.
TEST_F(AddTest, AReconnectDuringAPathAddAnswersItCancelled) {
  inputMode_ = static_cast<std::uint8_t>(AttachmentInputMode::nativePaths);
  const std::string a = write("a.txt", "first");
  grant({a});
  EXPECT_EQ(call("1", "orvane.attachments.beginAdd", pathsSource("1", {a})), "");
  ASSERT_TRUE(store_.inFlight.busy);
  releaseConnectionAttachmentSlots(services_);
  ++generation_;
  EXPECT_EQ(awaitReplies().front(), result("1", kCancelled));
  EXPECT_TRUE(nothingStaged());
}

// Holds the worker threads of a queue until let go.
struct HeldThreads {
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;
  int left = 0;
  bool letGo = false;

  static void run(void* context) {
    auto& h = *static_cast<HeldThreads*>(context);
    std::unique_lock hold(h.mutex);
    ++h.entered;
    h.changed.notify_all();
    h.changed.wait(hold, [&] { return h.letGo; });
    ++h.left;
    h.changed.notify_all();
  }
  void release() {
    std::lock_guard hold(mutex);
    letGo = true;
    changed.notify_all();
  }
};

// The files a path add found are admitted, and its copy is handed to the queue again: a queue
// that has closed meanwhile answers "shutting_down", a full one "staging_capacity"; either way the
// admitted files are given back.
TEST_F(AddTest, ACopyTheQueueRefusesIsRejectedWithTheQueuesReason) {
  inputMode_ = static_cast<std::uint8_t>(AttachmentInputMode::nativePaths);
  const std::string a = write("a.txt", "first");
  JobQueue* queue = store_.worker.queue;
  HeldThreads held;
  // Held threads are let go on every way out, so that the queue can close.
  struct LetGo {
    HeldThreads& held;
    ~LetGo() { held.release(); }
  } letGo{held};
  struct Case {
    const char* what;
    bool closeQueue;
    std::string reason;
  };
  const Case cases[] = {{"a full queue", false, "staging_capacity"}, {"a closed queue", true, "shutting_down"}};
  int batch = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = std::to_string(++batch);
    grant({a});
    ASSERT_EQ(call(id, "orvane.attachments.beginAdd", pathsSource(id, {a})), "");
    // The files are open once the worker has woken this thread.
    {
      std::unique_lock hold(wakeLock_);
      woken_.wait(hold, [&] { return wakes_ > drained_; });
    }
    if (c.closeQueue) {
      closeJobQueue(queue);
    } else {
      // Both threads held, then the queue's four places taken.
      const WorkItem holder{0, &held, HeldThreads::run, [](void*) {}};
      for (std::uint64_t i = 0; i < queue->workerCount; ++i) ASSERT_TRUE(enqueueWorkItem(queue, holder).has_value());
      {
        std::unique_lock hold(held.mutex);
        held.changed.wait(hold, [&] { return held.entered == static_cast<int>(queue->workerCount); });
      }
      for (std::uint64_t i = 0; i < queue->capacity; ++i) ASSERT_TRUE(enqueueWorkItem(queue, holder).has_value());
    }
    EXPECT_EQ(awaitReplies().front(), rejected(id, c.reason));
    EXPECT_TRUE(nothingStaged());
    held.release();
    if (!c.closeQueue) {
      // The next case needs the queue's places back: every holder has run and left its worker.
      std::unique_lock hold(held.mutex);
      const auto holders = static_cast<int>(queue->workerCount + queue->capacity);
      held.changed.wait(hold, [&] { return held.left == holders; });
    }
    EXPECT_EQ(call("c", "orvane.attachments.cancelAdd", batchRef(id)),
              result("c", "{\"status\":\"cleaned\",\"released\":false}"));
  }
}

// A cancelAdd ends add batches only: a receive batch under the same id stays open with its file
// and goes on to its finish.
TEST_F(AddTest, ACancelOfAnAddLeavesAReceiveBatchOfTheSameIdOpen) {
  ASSERT_EQ(call("1", "orvane.attachments.beginReceive",
                 "{\"generation\":\"5\",\"batchId\":\"1\",\"files\":[" + file("r.txt", 3) + "]}"),
            result("1", kAccepted));
  EXPECT_EQ(call("2", "orvane.attachments.cancelAdd", batchRef("1")),
            result("2", "{\"status\":\"cleaned\",\"released\":false}"));
  EXPECT_TRUE(services_.add.active);
  EXPECT_EQ(stagedFiles().size(), 1u);
  EXPECT_EQ(call("3", "orvane.attachments.appendReceive", chunk("1", 0, "0", "abc")), result("3", kAccepted));
  EXPECT_EQ(tokensOf(call("4", "orvane.attachments.finishReceive", batchRef("1"))).size(), 1u);
}

// Only a ready file is deleted when its token goes. A file a Run has claimed (its entry taken,
// the file moved to the task's folder) is the Run's: a release of its token, a cancel of its
// batch and a new page connection each leave it where it is, and report nothing released.
TEST_F(AddTest, AFileClaimedByARunOutlivesTheReleaseOfItsToken) {
  const auto stage = [&](std::string_view batch, int files) {
    std::string list;
    for (int i = 0; i < files; ++i) list += (i ? "," : "") + file("f" + std::to_string(i) + ".txt", 1);
    EXPECT_EQ(call("b", "orvane.attachments.beginAdd", bytesSource(batch, list)), "");
    EXPECT_EQ(awaitReplies(), std::vector<std::string>{result("b", kAccepted)});
    for (int i = 0; i < files; ++i) {
      EXPECT_EQ(call("a", "orvane.attachments.appendAdd", chunk(batch, i, "0", "x")), "");
      EXPECT_EQ(awaitReplies(), std::vector<std::string>{result("a", kAccepted)});
    }
    EXPECT_EQ(call("f", "orvane.attachments.finishAdd", batchRef(batch)), "");
    return tokensOf(awaitReplies().front());
  };
  const auto claimReady = [&] {
    for (auto& e : store_.table.entries) {
      if (!e.inUse || e.state != EntryState::ready) continue;
      e.state = EntryState::taken;
      StagedPathRecord to = e.path;
      to.directory = 7;
      ASSERT_TRUE(moveStagedAttachmentFile(io_, dir_, e.path, to).has_value());
    }
  };
  const auto claimedFiles = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(tmp_.file("attachments/7"), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  };
  const auto allTaken = [&](std::size_t count) {
    std::size_t taken = 0;
    for (const auto& e : store_.table.entries)
      if (e.inUse) taken += e.state == EntryState::taken ? 1 : 0;
    return taken == count;
  };

  const auto tokens = stage("1", 2);
  ASSERT_EQ(tokens.size(), 2u);
  claimReady();
  EXPECT_EQ(call("r", "orvane.attachments.release", "{\"token\":\"" + tokens[0] + "\"}"),
            result("r", "{\"released\":false}"));
  EXPECT_EQ(call("c", "orvane.attachments.cancelAdd", batchRef("1")),
            result("c", "{\"status\":\"cleaned\",\"released\":false}"));
  EXPECT_EQ(claimedFiles(), 2u);
  EXPECT_TRUE(allTaken(2));

  ASSERT_EQ(stage("2", 1).size(), 1u);
  claimReady();
  releaseConnectionAttachmentSlots(services_);
  EXPECT_EQ(claimedFiles(), 3u);
  EXPECT_TRUE(allTaken(3));
  for (const auto& r : services_.tokens) EXPECT_FALSE(r.inUse);
}

}  // namespace
}  // namespace app::attachments
