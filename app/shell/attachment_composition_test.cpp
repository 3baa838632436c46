#include "app/shell/attachment_composition.h"

#include <jpeglib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "app/shell/driven_primary_test.h"
#include "platform/codec/base64.h"

namespace app::shell::testing {
namespace {

std::string smallJpeg() {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = 32;
  cinfo.image_height = 24;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<std::uint8_t> row(32 * 3);
  std::mt19937 random(7);
  while (cinfo.next_scanline < cinfo.image_height) {
    for (auto& c : row) c = static_cast<std::uint8_t>(random());
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  return out;
}

// Wakes the application until the page got a reply (the operation worker posts the wake).
std::string awaitReply(Driven& d) {
  for (int i = 0; i < 100'000 && d.platform.bridgeReply.length == 0; ++i) {
    (void)d.wake();
    if (d.platform.bridgeReply.length == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::string reply(d.platform.bridgeReply.view());
  const auto comma = reply.find(",\"ok\"");
  return comma == std::string::npos ? reply : "{" + reply.substr(comma + 1);
}

std::vector<std::string> staged(Driven& d) {
  std::vector<std::string> out;
  std::error_code ec;
  const std::string folder = "/proc/self/fd/" + std::to_string(d.app().workbench->attachmentRoot) + "/0";
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  return out;
}

std::string tokenOf(const std::string& reply, std::size_t n = 0) {
  std::size_t at = 0;
  for (std::size_t i = 0; i <= n; ++i) {
    at = reply.find("\"token\":\"", at);
    if (at == std::string::npos) return "";
    at += 9;
  }
  return reply.substr(at, 48);
}

constexpr std::string_view kConnect = R"({"contractId":"orvane.renderer-bridge","contractRevision":1})";

TEST(AttachmentComposition, BytesReachTheStagingFolderThroughTheRouter) {
  TestHome home;
  const std::string result = runDriven(home, [](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    ASSERT_TRUE(d.app().attachments.composed);
    ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"generation\":\"1\""), std::string::npos);
    const std::string jpeg = smallJpeg();
    const std::string text = "a few lines\n";
    const std::string sizes = "[{\"name\":\"shot.jpeg\",\"sizeBytes\":\"" + std::to_string(jpeg.size()) +
                              "\"},{\"name\":\"notes.txt\",\"sizeBytes\":\"" + std::to_string(text.size()) + "\"}]";
    EXPECT_EQ(d.call("orvane.attachments.beginAdd",
                     R"({"generation":"1","batchId":"1","source":{"kind":"file_bytes","files":)" + sizes + "}}"),
              "");
    EXPECT_EQ(awaitReply(d), Driven::ok("{\"status\":\"accepted\"}"));
    EXPECT_EQ(staged(d).size(), 2u);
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
    EXPECT_EQ(d.call("orvane.attachments.finishAdd", R"({"generation":"1","batchId":"1"})"), "");
    const std::string ready = awaitReply(d);
    const std::string image = tokenOf(ready, 0);
    const std::string notes = tokenOf(ready, 1);
    EXPECT_EQ(ready, Driven::ok("{\"status\":\"ready\",\"attachments\":[{\"token\":\"" + image +
                                "\",\"kind\":\"image\",\"format\":\"jpeg\",\"displayName\":\"shot.jpeg\",\"sizeBytes\":\"" +
                                std::to_string(jpeg.size()) + "\"},{\"token\":\"" + notes +
                                "\",\"kind\":\"file\",\"displayName\":\"notes.txt\",\"sizeBytes\":\"" +
                                std::to_string(text.size()) + "\"}]}"));
    bool jpg = false;
    for (const auto& name : staged(d)) jpg = jpg || name.ends_with(".jpg");
    EXPECT_TRUE(jpg);
    // The picture's bytes for the model are the PNG encoder's.
    const attachments::StagedAttachmentEntry* entry = nullptr;
    for (const auto& e : d.app().attachments.store.table.entries)
      if (e.inUse && e.image) entry = &e;
    ASSERT_NE(entry, nullptr);
    ASSERT_GE(entry->imageBytes.size(), 8u);
    EXPECT_EQ(std::memcmp(entry->imageBytes.data(), "\x89PNG\r\n\x1a\n", 8), 0);
    EXPECT_LE(entry->imageBytes.size(), 1'400'000u);

    EXPECT_EQ(d.call("orvane.attachments.release", "{\"token\":\"" + notes + "\"}"), Driven::ok("{\"released\":true}"));
    EXPECT_EQ(d.call("orvane.attachments.release", "{\"token\":\"" + notes + "\"}"), Driven::ok("{\"released\":false}"));
    EXPECT_EQ(staged(d).size(), 1u);

    // The receive side answers in its own replies.
    EXPECT_EQ(d.call("orvane.attachments.beginReceive",
                     R"({"generation":"1","batchId":"2","files":[{"name":"r.txt","sizeBytes":"3"}]})"),
              Driven::ok("{\"status\":\"accepted\"}"));
    EXPECT_EQ(d.call("orvane.attachments.appendReceive",
                     R"({"generation":"1","batchId":"2","fileIndex":0,"offset":"0","dataBase64":"YWJj"})"),
              Driven::ok("{\"status\":\"accepted\"}"));
    EXPECT_NE(d.call("orvane.attachments.finishReceive", R"({"generation":"1","batchId":"2"})").find("\"status\":\"ready\""),
              std::string::npos);
    EXPECT_EQ(staged(d).size(), 2u);

    // A new binding withdraws every token and deletes the staged files; batch ids start again.
    ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"generation\":\"2\""), std::string::npos);
    EXPECT_TRUE(staged(d).empty());
    EXPECT_EQ(d.call("orvane.attachments.release", "{\"token\":\"" + image + "\"}"), Driven::ok("{\"released\":false}"));
    EXPECT_EQ(d.call("orvane.attachments.beginReceive",
                     R"({"generation":"2","batchId":"1","files":[{"name":"r.txt","sizeBytes":"3"}]})"),
              Driven::ok("{\"status\":\"accepted\"}"));
  });
  EXPECT_EQ(result, "");
}

TEST(AttachmentComposition, ShutdownAnswersAParkedAddAndLeavesNothingStaged) {
  TestHome home;
  testing_support::TempDir dir;
  const std::string big = dir.write("big.bin", std::string(16 << 20, 'b'));
  std::size_t threadsBefore = 0;
  const std::string result = runDriven(home, [&](Driven& d) {
    ASSERT_EQ(d.start(), ui::PlatformError::Success);
    ASSERT_NE(d.call("orvane.events.connect", kConnect).find("\"accepted\":true"), std::string::npos);
    EXPECT_EQ(d.call("orvane.attachments.addDropped", "{\"paths\":[\"" + big + "\"]}"), "");
    (void)d.stop();
    EXPECT_EQ(std::string(d.platform.bridgeReply.view()).substr(std::string(d.platform.bridgeReply.view()).find(",\"ok\"")),
              ",\"ok\":true,\"result\":{\"status\":\"rejected\",\"reason\":\"shutting_down\"}}");
    EXPECT_TRUE(d.app().attachments.store.shutdownDone);
    EXPECT_EQ(d.app().attachments.store.worker.queue, nullptr);  // its threads joined
    EXPECT_TRUE(staged(d).empty());
  });
  (void)threadsBefore;
  EXPECT_EQ(result, "");
}

}  // namespace
}  // namespace app::shell::testing
