/*
 * Drives the attachment methods end to end: a page call goes through the router, a worker or the
 * call itself does the work, and the reply comes back to the fake platform. Tests that make page
 * calls connect first, because later calls depend on that binding and batch calls name its
 * generation. A call that returns an empty string has been parked, and awaitReply then wakes the
 * application until the answer arrives. Results are checked from several sides at once: the reply
 * text, the files in the staging folder, and the store's entries and tokens. The last test starts
 * no application and runs the PNG encoder directly over the desktop platform.
 */
#include "app/shell/attachment_composition.h"

#include <jpeglib.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "app/base/state_allocator.h"
#include "app/commands/run_attachments.h"
#include "app/commands/worker_pool_shutdown.h"
#include "app/shell/driven_primary_test.h"
#include "app/stores/compose.h"
#include "platform/codec/base64.h"
#include "tests/support/freed_heap_blocks.h"
#include "ui/host_gtk/linux_platform.h"

namespace app::shell::testing {
namespace {

// Builds a 32 x 24 RGB picture in memory. The noise comes from a generator with a fixed seed, so
// the pixels are the same on each run, and the caller gets an ordinary string with nothing left to
// free.
std::string smallJpeg() {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Given a null buffer, the library allocates the output itself and may replace it as it grows,
  // so buffer and size are to be read after jpeg_finish_compress and not before.
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = 32;
  cinfo.image_height = 24;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The defaults are chosen from in_color_space, so the input fields have to be set before this
  // call.
  jpeg_set_defaults(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  // One row is 32 pixels of 3 components, 96 bytes, and is refilled for each scanline.
  std::vector<std::uint8_t> row(32 * 3);
  std::mt19937 random(7);
  // jpeg_write_scanlines advances next_scanline, so writing one row per turn ends the loop after
  // 24 turns.
  while (cinfo.next_scanline < cinfo.image_height) {
    for (auto& c : row) c = static_cast<std::uint8_t>(random());
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  // Finishing flushes the last compressed data and settles buffer and size. Destroying the
  // compressor leaves the output buffer alone, which is why it can still be copied below and must
  // be freed by hand.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

// Wakes the application until the page got a reply (the operation worker posts the wake).
std::string awaitReply(Driven& d) {
  // The bound keeps a lost reply from hanging the test: 100,000 turns of at least 200 microseconds
  // are 20 seconds or more of sleep, after which an empty string is returned and the caller's
  // comparison fails. If a reply is already there on entry, the loop does not run at all.
  for (int i = 0; i < 100'000 && d.platform.bridgeReply.length == 0; ++i) {
    (void)d.wake();
    if (d.platform.bridgeReply.length == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::string reply(d.platform.bridgeReply.view());
  // Whatever stands before the "ok" field is cut off and the object reopened, so the result
  // compares directly with Driven::ok. For example {"x":1,"ok":true} becomes {"ok":true}. Text
  // without that field comes back whole.
  const auto comma = reply.find(",\"ok\"");
  return comma == std::string::npos ? reply : "{" + reply.substr(comma + 1);
}

// Lists the names in folder "0" under the attachment root, where files wait until a Run claims
// them; claimed files move to a folder named by the task number. The order is the file system's,
// so callers count or search and do not index.
std::vector<std::string> staged(Driven& d) {
  std::vector<std::string> out;
  // With the error code, a folder that cannot be opened gives an empty list instead of an
  // exception.
  std::error_code ec;
  const std::string folder = "/proc/self/fd/" + std::to_string(d.app().workbench->attachmentRoot) + "/0";
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  return out;
}

// Finds the token numbered n, counting from 0, in the order the reply lists the attachments. Fewer
// than n + 1 tokens gives an empty string.
std::string tokenOf(const std::string& reply, std::size_t n = 0) {
  std::size_t at = 0;
  for (std::size_t i = 0; i <= n; ++i) {
    at = reply.find("\"token\":\"", at);
    if (at == std::string::npos) return "";
    // Steps over the 9 characters of "token":" so that the position is the token's first character
    // and the next search cannot find the same field again.
    at += 9;
  }
  // Tokens are 48 characters long; the closing quotation mark is not looked for.
  return reply.substr(at, 48);
}

// Sent for every connect in these tests. Sending it again makes a new binding: the first test sees
// generation "1" and then "2".
constexpr std::string_view kConnect = R"({"contractId":"orvane.renderer-bridge","contractRevision":1})";

// Follows one add batch through begin, append and finish, then a Run claim, releases, a receive
// batch and a new connect. The steps share one application, so each count of staged files depends
// on the steps before it.
TEST(AttachmentComposition, BytesReachTheStagingFolderThroughTheRouter) {
  TestHome home;
  const std::string result = runDriven(home, [](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    ASSERT_TRUE(d.app().attachments.composed);
    ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"generation\":\"1\""), std::string::npos);
    const std::string jpeg = smallJpeg();
    const std::string text = "a few lines\n";
    // Sizes travel as decimal strings, and the batch declares them before any byte is sent.
    const std::string sizes = "[{\"name\":\"shot.jpeg\",\"sizeBytes\":\"" + std::to_string(jpeg.size()) +
                              "\"},{\"name\":\"notes.txt\",\"sizeBytes\":\"" + std::to_string(text.size()) + "\"}]";
    // The empty return means the request is parked; its answer is collected by awaitReply on the
    // next line.
    EXPECT_EQ(d.call("orvane.attachments.beginAdd",
                     R"({"generation":"1","batchId":"1","source":{"kind":"file_bytes","files":)" + sizes + "}}"),
              "");
    EXPECT_EQ(awaitReply(d), Driven::ok("{\"status\":\"accepted\"}"));
    // Both files exist in the staging folder as soon as the batch is accepted, before any content
    // has arrived.
    EXPECT_EQ(staged(d).size(), 2u);
    // Sends a whole file as one chunk, hence offset 0. The file index is a bare number while
    // generation, batch id and offset are strings.
    const auto chunk = [](int index, std::string_view bytes) {
      return "{\"generation\":\"1\",\"batchId\":\"1\",\"fileIndex\":" + std::to_string(index) +
             ",\"offset\":\"0\",\"dataBase64\":\"" + platform::codec::encodeBase64(bytes) + "\"}";
    };
    EXPECT_EQ(d.call("orvane.attachments.appendAdd", chunk(0, jpeg)), "");
    EXPECT_EQ(awaitReply(d), Driven::ok("{\"status\":\"accepted\"}"));
    EXPECT_EQ(d.call("orvane.attachments.appendAdd", chunk(1, text)), "");
    EXPECT_EQ(awaitReply(d), Driven::ok("{\"status\":\"accepted\"}"));
    // Another window may not use the batch.
    EXPECT_EQ(d.call("orvane.attachments.finishAdd", R"({"generation":"1","batchId":"1"})", 2),
              Driven::failed("EventWindowMismatch"));
    // The refusal above did not harm the batch, since its own window can still finish it.
    EXPECT_EQ(d.call("orvane.attachments.finishAdd", R"({"generation":"1","batchId":"1"})"), "");
    const std::string ready = awaitReply(d);
    // Tokens cannot be known in advance, so they are read from the reply and put into the expected
    // text. The comparison then still fixes the order, the kinds and every other field; the image
    // alone carries a format.
    const std::string image = tokenOf(ready, 0);
    const std::string notes = tokenOf(ready, 1);
    EXPECT_EQ(ready, Driven::ok("{\"status\":\"ready\",\"attachments\":[{\"token\":\"" + image +
                                "\",\"kind\":\"image\",\"format\":\"jpeg\",\"displayName\":\"shot.jpeg\",\"sizeBytes\":\"" +
                                std::to_string(jpeg.size()) + "\"},{\"token\":\"" + notes +
                                "\",\"kind\":\"file\",\"displayName\":\"notes.txt\",\"sizeBytes\":\"" +
                                std::to_string(text.size()) + "\"}]}"));
    // The page named the file shot.jpeg, but the staged name has the extension .jpg.
    bool jpg = false;
    for (const auto& name : staged(d)) jpg = jpg || name.ends_with(".jpg");
    EXPECT_TRUE(jpg);
    // The picture's bytes for the model are the PNG encoder's.
    const attachments::StagedAttachmentEntry* entry = nullptr;
    for (const auto& e : d.app().attachments.store.table.entries)
      if (e.inUse && e.image) entry = &e;
    ASSERT_NE(entry, nullptr);
    // Makes sure there are 8 bytes to read before the comparison with the PNG signature.
    ASSERT_GE(entry->imageBytes.size(), 8u);
    EXPECT_EQ(std::memcmp(entry->imageBytes.data(), "\x89PNG\r\n\x1a\n", 8), 0);
    EXPECT_LE(entry->imageBytes.size(), 1'400'000u);
    // A Run that takes the picture gives the model those PNG bytes as a PNG, though the page was
    // told the file is a JPEG; a claim given back leaves both files staged.
    {
      AttachmentComposition& a = d.app().attachments;
      // The source is a set of functions with their context, the same slot a Run start uses. Claim
      // returns 0 on success and an error number otherwise.
      const commands::RunAttachmentSource source = runAttachmentSource(a);
      std::vector<commands::RunAttachmentItem> items;
      // The claim takes views of the token, so the string image has to stay alive until finish.
      const std::vector<std::string_view> taken = {image};
      ASSERT_EQ(source.claim(source.context, taken, a.services.connection.currentGeneration(),
                             a.services.connection.currentWindow(), 7, items),
                0);
      ASSERT_EQ(items.size(), 1u);
      EXPECT_TRUE(items[0].image);
      EXPECT_EQ(items[0].imageFormat, static_cast<std::uint8_t>(attachments::AttachmentImageFormat::png));
      // False gives the claim back, so the picture returns to folder "0"; the counts further down
      // rely on that.
      source.finish(source.context, false);
      EXPECT_EQ(staged(d).size(), 2u);
    }

    EXPECT_EQ(d.call("orvane.attachments.release", "{\"token\":\"" + notes + "\"}"), Driven::ok("{\"released\":true}"));
    // Releasing a token that is already gone is no error: the call succeeds and says that nothing
    // was released.
    EXPECT_EQ(d.call("orvane.attachments.release", "{\"token\":\"" + notes + "\"}"), Driven::ok("{\"released\":false}"));
    EXPECT_EQ(staged(d).size(), 1u);

    // The receive side answers in its own replies.
    EXPECT_EQ(d.call("orvane.attachments.beginReceive",
                     R"({"generation":"1","batchId":"2","files":[{"name":"r.txt","sizeBytes":"3"}]})"),
              Driven::ok("{\"status\":\"accepted\"}"));
    // The four base64 characters carry three bytes, the size declared for the file. These replies
    // come back from the call itself, so awaitReply is not needed.
    EXPECT_EQ(d.call("orvane.attachments.appendReceive",
                     R"({"generation":"1","batchId":"2","fileIndex":0,"offset":"0","dataBase64":"YWJj"})"),
              Driven::ok("{\"status\":\"accepted\"}"));
    EXPECT_NE(d.call("orvane.attachments.finishReceive", R"({"generation":"1","batchId":"2"})").find("\"status\":\"ready\""),
              std::string::npos);
    // The picture is still staged, and the received file makes two.
    EXPECT_EQ(staged(d).size(), 2u);

    // A new binding withdraws every token and deletes the staged files; batch ids start again.
    ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"generation\":\"2\""), std::string::npos);
    EXPECT_TRUE(staged(d).empty());
    EXPECT_EQ(d.call("orvane.attachments.release", "{\"token\":\"" + image + "\"}"), Driven::ok("{\"released\":false}"));
    // Batch id 1 was already used under generation 1 and is accepted again because the generation
    // is now 2.
    EXPECT_EQ(d.call("orvane.attachments.beginReceive",
                     R"({"generation":"2","batchId":"1","files":[{"name":"r.txt","sizeBytes":"3"}]})"),
              Driven::ok("{\"status\":\"accepted\"}"));
  });
  EXPECT_EQ(result, "");
}

// The window's files-dropped event, as the host raises it for a real drop of these files.
ui::PlatformError dropOnTheWindow(Driven& d, const std::vector<std::string>& paths) {
  // The payload gets a pointer into this vector and a count, so the vector has to live until
  // dispatch returns.
  std::vector<ui::Text> texts;
  for (const std::string& p : paths) texts.emplace_back(p);
  ui::PlatformEvent e = ui::makePlatformEvent(ui::PlatformEventKind::files_dropped);
  e.payload.filesDropped = {1, ui::Text("", 0), texts.data(), texts.size(), 0, 0, false};
  return d.dispatch(e);
}

// A path from the page is accepted only if a drop on the window named it. The sequence tries a
// path before any drop, a path the drop did not name, the dropped path, and the dropped path a
// second time.
TEST(AttachmentComposition, ThePageStagesByPathOnlyWhatWasDroppedOnTheWindow) {
  TestHome home;
  testing_support::TempDir dir;
  // Both files really exist, so a refusal comes from the missing drop and not from a missing file.
  const std::string given = dir.write("given.txt", "dropped"), other = dir.write("other.txt", "never dropped");
  const std::string result = runDriven(home, [&](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
    const std::string refused = Driven::ok("{\"status\":\"rejected\",\"reason\":\"invalid_transfer\"}");
    EXPECT_EQ(d.call("orvane.attachments.addDropped", "{\"paths\":[\"" + other + "\"]}"), refused);
    ASSERT_EQ(dropOnTheWindow(d, {given}), ui::PlatformError::Success);
    EXPECT_EQ(d.call("orvane.attachments.addDropped", "{\"paths\":[\"" + other + "\"]}"), refused);
    // The refused name did not spend the drop: the dropped file is taken, once.
    EXPECT_EQ(d.call("orvane.attachments.addDropped", "{\"paths\":[\"" + given + "\"]}"), "");
    EXPECT_NE(awaitReply(d).find("\"status\":\"ready\""), std::string::npos);
    EXPECT_EQ(staged(d).size(), 1u);
    // Taking the file spent the drop, so the same path is now refused like one that was never
    // dropped.
    EXPECT_EQ(d.call("orvane.attachments.addDropped", "{\"paths\":[\"" + given + "\"]}"), refused);
  });
  EXPECT_EQ(result, "");
}

// The add is parked and the application is stopped with no wake in between, so the reply has to
// come from the shutdown path itself.
TEST(AttachmentComposition, ShutdownAnswersAParkedAddAndLeavesNothingStaged) {
  TestHome home;
  testing_support::TempDir dir;
  // 16 << 20 is 16,777,216 bytes, which gives the worker a real copy to be busy with when the stop
  // arrives.
  const std::string big = dir.write("big.bin", std::string(16 << 20, 'b'));
  std::size_t threadsBefore = 0;
  const std::string result = runDriven(home, [&](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
    ASSERT_EQ(dropOnTheWindow(d, {big}), ui::PlatformError::Success);
    EXPECT_EQ(d.call("orvane.attachments.addDropped", "{\"paths\":[\"" + big + "\"]}"), "");
    (void)d.stop();
    // The reply is read straight from the platform without awaitReply: it must already be there
    // when stop returns. Comparing from the "ok" field on leaves out the part that varies with the
    // call.
    EXPECT_EQ(std::string(d.platform.bridgeReply.view()).substr(std::string(d.platform.bridgeReply.view()).find(",\"ok\"")),
              ",\"ok\":true,\"result\":{\"status\":\"rejected\",\"reason\":\"shutting_down\"}}");
    EXPECT_TRUE(d.app().attachments.store.shutdownDone);
    EXPECT_EQ(d.app().attachments.store.worker.queue, nullptr);  // its threads joined
    // Nothing of the interrupted copy may remain in the staging folder either.
    EXPECT_TRUE(staged(d).empty());
  });
  (void)threadsBefore;
  EXPECT_EQ(result, "");
}

// The worker pool's second half releases a receive the page left open: its staged files are
// deleted and the batch is forgotten before the queues close.
TEST(AttachmentComposition, TheWorkerPoolShutdownReleasesAnOpenReceive) {
  TestHome home;
  const std::string result = runDriven(home, [&](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"generation\":\"1\""), std::string::npos);
    // Two files are declared, but just the first gets its bytes and finishReceive is not called,
    // so the batch is still open when the pool shuts down.
    EXPECT_EQ(d.call("orvane.attachments.beginReceive",
                     R"({"generation":"1","batchId":"1","files":[{"name":"a.txt","sizeBytes":"3"},)"
                     R"({"name":"b.txt","sizeBytes":"3"}]})"),
              Driven::ok("{\"status\":\"accepted\"}"));
    EXPECT_EQ(d.call("orvane.attachments.appendReceive",
                     R"({"generation":"1","batchId":"1","fileIndex":0,"offset":"0","dataBase64":"YWJj"})"),
              Driven::ok("{\"status\":\"accepted\"}"));
    // Shows there is something to release; without these two checks the empty folder below would
    // prove nothing. A receive batch uses the same add state as an add batch.
    ASSERT_FALSE(staged(d).empty());
    ASSERT_TRUE(d.app().attachments.services.add.active);

    EXPECT_EQ(workerPoolShutdown(d.app().tasks), 0);
    EXPECT_TRUE(staged(d).empty());
    EXPECT_FALSE(d.app().attachments.services.add.active);
    // The space counted for the files must be given back along with the files themselves.
    EXPECT_EQ(d.app().attachments.store.table.usedBytes, 0u);
    // The normal stop still has to succeed after the pool has been shut down, so the teardown must
    // cope with work already done.
    EXPECT_EQ(d.stop(), ui::PlatformError::Success);
  });
  EXPECT_EQ(result, "");
}

// The claim a multimodal Run start makes through the store's slot, over files received for
// real: every refusal before anything changes, a file that cannot be placed under the task
// stages all four again, and a good claim writes each note, adds the capability text to a
// file's part and, once consumed, takes the entries and their tokens away.
TEST(AttachmentComposition, TheRunClaimRefusesFirstPlacesEveryFileAndUndoesAFailedPlace) {
  TestHome home;
  const std::string result = runDriven(home, [](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
    AttachmentComposition& a = d.app().attachments;
    ASSERT_TRUE(a.composed);
    // The third name contains quotation marks, to follow them through the request's JSON and into
    // the quoted name in the note.
    const std::vector<std::string> names = {"a.txt", "b.txt", "c \"q\".txt", "d.txt"};
    std::string files;
    for (const std::string& name : names) {
      std::string quoted = name;
      // Inserting the backslash moves the quotation mark to at + 1, so the search resumes at at +
      // 2; starting one earlier would find the same mark for ever. In the third name the first
      // mark is at 2, moves to 3, and the search goes on from 4.
      for (std::size_t at = quoted.find('"'); at != std::string::npos; at = quoted.find('"', at + 2))
        quoted.insert(at, "\\");
      files += std::string(files.empty() ? "" : ",") + "{\"name\":\"" + quoted + "\",\"sizeBytes\":\"3\"}";
    }
    ASSERT_EQ(d.call("orvane.attachments.beginReceive", R"({"generation":"1","batchId":"1","files":[)" + files + "]}"),
              Driven::ok("{\"status\":\"accepted\"}"));
    for (int i = 0; i < 4; ++i) {
      // The contents are "ab0" to "ab3": three bytes as declared, and different for each file, so
      // that a mix-up between files shows when they are read back.
      const std::string chunk = "{\"batchId\":\"1\",\"generation\":\"1\",\"fileIndex\":" + std::to_string(i) +
                                ",\"offset\":\"0\",\"dataBase64\":\"" + platform::codec::encodeBase64("ab" + std::to_string(i)) +
                                "\"}";
      ASSERT_EQ(d.call("orvane.attachments.appendReceive", chunk), Driven::ok("{\"status\":\"accepted\"}"));
    }
    const std::string ready = d.call("orvane.attachments.finishReceive", R"({"generation":"1","batchId":"1"})");
    ASSERT_NE(ready.find("\"status\":\"ready\""), std::string::npos) << ready;
    // The views in tokens point into these strings, so owned must not change while tokens is in
    // use.
    std::vector<std::string> owned;
    for (std::size_t i = 0; i < 4; ++i) owned.push_back(tokenOf(ready, i));
    std::vector<std::string_view> tokens(owned.begin(), owned.end());
    const std::uint64_t generation = a.services.connection.currentGeneration();
    const std::uint64_t window = a.services.connection.currentWindow();
    const commands::RunAttachmentSource source = runAttachmentSource(a);
    std::vector<commands::RunAttachmentItem> items;
    // Generation is fixed while the token list, task and window vary. The items vector is shared
    // by the calls, so what one successful claim put there is visible to the next check.
    const auto claim = [&](std::vector<std::string_view> list, std::uint64_t task, std::uint64_t win) {
      return source.claim(source.context, list, generation, win, task, items);
    };
    // True when the table and the disk agree that nothing is claimed: the entries in use are ready
    // and in folder 0, and four files lie there. Free slots are skipped, as their contents say
    // nothing.
    const auto allStaged = [&] {
      for (const auto& e : a.store.table.entries)
        if (e.inUse && (e.state != attachments::EntryState::ready || e.path.directory != 0)) return false;
      return staged(d).size() == 4;
    };

    // Refusals, before any entry changes.
    const std::string stranger(48, 'a');
    struct Case {
      const char* name;
      std::vector<std::string_view> list;
      std::uint64_t task;
      std::uint64_t window;
      Error want;
    };
    // The expected errors also fix which check wins. The nine-token list repeats the stranger, yet
    // the answer is TooManyFiles, so the count is judged before the tokens are. Another window's
    // token is reported as unknown, and task 0, the number of the staging folder, is refused with
    // the same error as a list that is too long.
    const Case refusals[] = {
        {"the same token twice", {tokens[0], tokens[1], tokens[0]}, 7, window, Error::DuplicateAttachment},
        {"a token never given", {tokens[0], stranger}, 7, window, Error::UnknownAttachment},
        {"another window's", {tokens[0]}, 7, window + 1, Error::UnknownAttachment},
        {"task 0", {tokens[0]}, 0, window, Error::TooManyFiles},
        {"nine tokens", {tokens[0], tokens[1], tokens[2], tokens[3], stranger, stranger, stranger, stranger, stranger},
         7, window, Error::TooManyFiles},
    };
    for (const Case& c : refusals) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(claim(c.list, c.task, c.window), errorNumber(c.want));
      EXPECT_TRUE(items.empty());
      EXPECT_TRUE(allStaged());
    }
    // Known is true only if the whole list is known; one stranger among good tokens makes it
    // false.
    EXPECT_TRUE(source.known(source.context, tokens, generation, window));
    EXPECT_FALSE(source.known(source.context, std::vector<std::string_view>{tokens[0], stranger}, generation, window));

    // A Run takes 64 attachments at most, however large the store's batch limit is set.
    {
      // With the store's limit raised to 100, 65 tokens are still too many. At 64 the count passes
      // and the answer becomes UnknownAttachment, which shows that the limit lies exactly there.
      const std::uint64_t limit = a.store.table.maxFiles;
      a.store.table.maxFiles = 100;
      std::vector<std::string_view> many(65, stranger);
      many[0] = tokens[0];
      EXPECT_EQ(claim(many, 7, window), errorNumber(Error::TooManyFiles));
      many.pop_back();
      EXPECT_EQ(claim(many, 7, window), errorNumber(Error::UnknownAttachment));
      // The claims that follow use the same table, so the limit has to be put back.
      a.store.table.maxFiles = limit;
      EXPECT_TRUE(items.empty());
      EXPECT_TRUE(allStaged());
    }

    // The third file cannot be placed: a folder stands where it would go under task 7. All four
    // are staged again, without notes.
    const std::string root = "/proc/self/fd/" + std::to_string(d.app().workbench->attachmentRoot);
    // The way from a token to its file: the token gives an index into the token table, that slot
    // holds an entry id, and the id finds the entry with its path.
    const auto index = attachments::findStagedAttachmentByToken(a.services.tokens, tokens[2]);
    ASSERT_TRUE(index.has_value());
    const attachments::StagedAttachmentEntry* third =
        attachments::findStagedEntryById(a.store.table, a.services.tokens[*index].entryId);
    ASSERT_NE(third, nullptr);
    std::array<char, attachments::kStagedPathCapacity> buffer{};
    const auto relative = attachments::formatStagedAttachmentPath(third->path, buffer);
    ASSERT_TRUE(relative.has_value());
    // The relative path starts with "0/"; dropping those two characters leaves the file name,
    // which the claim keeps when it moves the file to folder 7.
    const std::string obstacle = root + "/7/" + std::string(relative->substr(2));
    // The folder is made with another inside it, so it is not empty. Two tokens come before the
    // third in the list, so the claim has earlier files to put back when this one fails.
    ASSERT_TRUE(std::filesystem::create_directories(obstacle + "/inside"));
    EXPECT_NE(claim(tokens, 7, window), 0);
    EXPECT_TRUE(items.empty());
    EXPECT_TRUE(allStaged());
    EXPECT_FALSE(a.runClaim.active);
    // Removes the obstacle alone; the next claim uses task 7 again and needs that place free.
    std::filesystem::remove_all(obstacle);

    // With no capability text a file's part text is its note alone; a claim given back puts
    // every file back in the staging folder, ready, its token still good.
    ASSERT_TRUE(a.store.archiveCapability.view().empty());
    ASSERT_EQ(claim(tokens, 7, window), 0);
    ASSERT_EQ(items.size(), 4u);
    for (const commands::RunAttachmentItem& item : items) {
      // Starting with the prefix and ending with the tail means nothing was added after the note.
      EXPECT_TRUE(item.primary.starts_with(commands::kAttachmentNotePrefix)) << item.primary;
      EXPECT_TRUE(item.primary.ends_with(commands::kAttachmentNoteTail)) << item.primary;
    }
    source.finish(source.context, false);
    EXPECT_TRUE(allStaged());
    EXPECT_FALSE(a.runClaim.active);
    EXPECT_TRUE(source.known(source.context, tokens, generation, window));

    // An entry some other owner has taken is busy, and the claim takes none of the others.
    attachments::StagedAttachmentEntry* held =
        attachments::findStagedEntryById(a.store.table, a.services.tokens[*index].entryId);
    ASSERT_NE(held, nullptr);
    // The state is set by hand to stand for another owner. The entry is the third token's, so the
    // claim meets two ready entries before the busy one and must leave them as they were.
    held->state = attachments::EntryState::taken;
    // Emptied here so that the check below speaks of this claim and not of the earlier one's
    // items.
    items.clear();
    EXPECT_EQ(claim(tokens, 7, window), errorNumber(Error::AttachmentBusy));
    EXPECT_TRUE(items.empty());
    EXPECT_FALSE(a.runClaim.active);
    held->state = attachments::EntryState::ready;
    EXPECT_TRUE(allStaged());

    // A good claim; a second one while it is held is refused.
    const std::string capability = "Local archive tools: python_path=null, helper_path=null.";
    const StateAllocator& allocator = systemStateAllocator();
    // The buffer is handed to HistoryBytes together with its size and allocator, and is not freed
    // here; the size passed must be the size allocated.
    auto* bytes = static_cast<char*>(allocator.allocate(capability.size(), 1));
    std::memcpy(bytes, capability.data(), capability.size());
    a.store.archiveCapability = HistoryBytes(bytes, capability.size(), &allocator);
    ASSERT_EQ(claim(tokens, 7, window), 0);
    // There is room for one claim at a time, so even another task is refused until finish. The
    // size check that follows shows the refusal left the four items alone.
    EXPECT_EQ(claim({tokens[0]}, 8, window), errorNumber(Error::AttachmentBusy));
    ASSERT_EQ(items.size(), 4u);
    EXPECT_TRUE(staged(d).empty());
    for (std::size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(names[i]);
      // Tokens stay in the table while the claim is held; it is the entry's state and path that
      // change.
      const auto at = attachments::findStagedAttachmentByToken(a.services.tokens, tokens[i]);
      ASSERT_TRUE(at.has_value());
      const attachments::StagedAttachmentEntry* e =
          attachments::findStagedEntryById(a.store.table, a.services.tokens[*at].entryId);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->state, attachments::EntryState::taken);
      std::array<char, attachments::kStagedPathCapacity> path{};
      const auto placed = attachments::formatStagedAttachmentPath(e->path, path);
      ASSERT_TRUE(placed.has_value());
      EXPECT_TRUE(placed->starts_with("7/"));
      // Ties token i to its own file: the content read back from folder 7 must be the one sent for
      // index i.
      EXPECT_EQ(testing_support::TempDir::read(root + "/" + std::string(*placed)), "ab" + std::to_string(i));
      const std::string quotedName = i == 2 ? R"("c \"q\".txt")" : "\"" + names[i] + "\"";
      // The note gives the path under directoryPath, not the /proc path this test reads through,
      // and the name in its quoted form. The item's own name field, checked below, stays
      // unescaped.
      const std::string note = std::string(commands::kAttachmentNotePrefix) + quotedName +
                               ", size=3 bytes, file_path=\"" + a.directoryPath + "/" + std::string(*placed) + "\"" +
                               std::string(commands::kAttachmentNoteTail);
      EXPECT_EQ(items[i].name, names[i]);
      EXPECT_EQ(items[i].size, 3u);
      EXPECT_FALSE(items[i].image);
      EXPECT_EQ(items[i].primary, note + "\n\n" + capability);
    }
    // True means the Run has consumed the attachments: entries, tokens and counted bytes go away.
    source.finish(source.context, true);
    for (const auto& e : a.store.table.entries) EXPECT_FALSE(e.inUse);
    for (const auto& t : a.services.tokens) EXPECT_FALSE(t.inUse);
    EXPECT_EQ(a.store.table.usedBytes, 0u);
    EXPECT_FALSE(source.known(source.context, std::vector<std::string_view>{tokens[0]}, generation, window));
    // The files themselves remain under folder 7, where the notes say they are; consuming a claim
    // forgets them but does not delete them.
    std::size_t taken = 0;
    for (const auto& e : std::filesystem::directory_iterator(root + "/7")) taken += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(taken, 4u);
  });
  EXPECT_EQ(result, "");
}

#if defined(__SANITIZE_ADDRESS__)
// The notes name the file: a claim and its release give back no memory that still holds the
// name, though the quoting of a name full of quotation marks has to grow its buffer, and with the
// local archive helper configured, where a file's part text is its note with the capability text.
TEST(AttachmentComposition, TheRunClaimLeavesNoCopyOfTheNameInMemoryGivenBack) {
  for (const bool archive : {false, true}) {
    SCOPED_TRACE(archive ? "with the archive capability text" : "without it");
    TestHome home;
    // Set before the application starts, since the capability text is built during start-up.
    if (archive) home.env.set("ORVANE_LOCAL_ARCHIVE_HELPER", home.dir.write("tool", "#!/bin/sh\n"));
    const std::string result = runDriven(home, [&](Driven& d) {
      ASSERT_EQ(d.start(), ui::PlatformError::Success);
      ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
      AttachmentComposition& a = d.app().attachments;
      ASSERT_TRUE(a.composed);
      // The name ends in a run of quotation marks, each of which takes two characters once
      // escaped, so the quoted form is much longer than the name.
      const std::string files = R"([{"name":"Qz7-wipe-check-memo)" + std::string(24, 'q') + R"(\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\".txt","sizeBytes":"3"}])";
      ASSERT_EQ(d.call("orvane.attachments.beginReceive", R"({"generation":"1","batchId":"1","files":)" + files + "}"),
                Driven::ok("{\"status\":\"accepted\"}"));
      ASSERT_EQ(d.call("orvane.attachments.appendReceive",
                       R"({"batchId":"1","generation":"1","fileIndex":0,"offset":"0","dataBase64":")" +
                           platform::codec::encodeBase64("abc") + "\"}"),
                Driven::ok("{\"status\":\"accepted\"}"));
      const std::string ready = d.call("orvane.attachments.finishReceive", R"({"generation":"1","batchId":"1"})");
      ASSERT_NE(ready.find("\"status\":\"ready\""), std::string::npos) << ready;
      const std::string token = tokenOf(ready);
      const std::vector<std::string_view> tokens = {token};
      const commands::RunAttachmentSource source = runAttachmentSource(a);
      const std::uint64_t generation = a.services.connection.currentGeneration();
      const std::uint64_t window = a.services.connection.currentWindow();
      std::vector<commands::RunAttachmentItem> items;
      // Room is made beforehand so that the measured call does not have to allocate for the vector
      // itself.
      items.reserve(1);
      // This part of the name has no quotation marks, so it reads the same in the plain and in the
      // quoted form and finds copies of both.
      const std::string_view sought = "z7-wipe-check-memo";
      EXPECT_EQ(testing_support::heapBlocksLeftHolding(sought, [&] {
                  EXPECT_EQ(source.claim(source.context, tokens, generation, window, 7, items), 0);
                }),
                0)
          << "the claim gave back memory that still held the name";
      ASSERT_EQ(items.size(), 1u);
      // Confirms that the claim did write the name into its text; otherwise a count of zero would
      // mean nothing.
      EXPECT_NE(items[0].primary.find(sought), std::string_view::npos) << items[0].primary;
      EXPECT_EQ(archive, !a.store.archiveCapability.view().empty());
      if (archive) {
        EXPECT_NE(items[0].primary.find("\n\n"), std::string_view::npos) << items[0].primary;
      }
      // The release is measured by itself, because it is here that the claim's own texts are given
      // up.
      EXPECT_EQ(testing_support::heapBlocksLeftHolding(sought, [&] { source.finish(source.context, false); }), 0)
          << "the release gave back memory that still held the name";
    });
    EXPECT_EQ(result, "");
  }
}
#endif

// With the local archive helper configured, the attachment store holds the capability text the
// store composition built (the stores keep no copy).
TEST(AttachmentComposition, TheStoreTakesTheArchiveCapabilityText) {
  TestHome home;
  const std::string helper = home.dir.write("tool", "#!/bin/sh\n");
  home.env.set("ORVANE_LOCAL_ARCHIVE_HELPER", helper);
  const std::string result = runDriven(home, [&](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    const std::string_view text = d.app().attachments.store.archiveCapability.view();
    // The text must contain the configured helper's path, which shows it was built from this
    // setting and is not a fixed string.
    EXPECT_NE(text.find(helper), std::string_view::npos) << text;
    EXPECT_TRUE(d.app().workbench->stores->archiveCapability.view().empty());
  });
  EXPECT_EQ(result, "");
}

// The application's image operation is the PNG encoder over the desktop platform's slots: a
// picture the user adds is decoded there, so the platform must decode it.
TEST(AttachmentComposition, TheDesktopPlatformDecodesTheImagesTheEncoderPrepares) {
  // The context outlives everything built on it here: the interface is made from it, the encoder
  // points to the interface, and it is deleted last.
  ui::host_gtk::LinuxPlatformContext* context = ui::host_gtk::createLinuxPlatformContext(nullptr, {});
  ASSERT_NE(context, nullptr);
  const ui::PlatformInterface platform = ui::host_gtk::linuxPlatformInterface(*context);
  const PngEncoderContext encoder{&platform, true, std::this_thread::get_id()};
  const std::string jpeg = smallJpeg();
  const StateAllocator& allocator = systemStateAllocator();
  auto png = pngEncoder(&encoder, allocator, reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size());
  ASSERT_TRUE(png.has_value()) << errorNumber(png.error());
  // More than 24 bytes are needed for the signature and for the size fields read below, the last
  // of them at index 23.
  ASSERT_GT(png->length, 24u);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(png->bytes), 8), "\x89PNG\r\n\x1a\n");
  // The header's width and height are the picture's (32 x 24).
  EXPECT_EQ(png->bytes[19], 32);
  EXPECT_EQ(png->bytes[23], 24);
  // The encoder's output came from this allocator, so it goes back to the same one with its
  // length.
  allocator.free(png->bytes, png->length);
  delete context;
}

}  // namespace
}  // namespace app::shell::testing
