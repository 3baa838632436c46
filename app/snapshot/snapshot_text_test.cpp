#include "app/snapshot/snapshot_text.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace app::snapshot {
namespace {

// The plain escaper writes what the masking escaper writes for a text without secrets, at
// every position of every byte that needs an escape.
TEST(SnapshotText, PlainEscapingMatchesTheMaskingEscaper) {
  auto none = std::make_unique<Workbench>();
  std::vector<std::string> texts = {"", "plain ascii text longer than one word", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"};
  for (int c = 0; c < 0x20; ++c)
    for (std::size_t at : {0u, 3u, 7u, 8u, 9u, 15u, 16u})
      texts.push_back(std::string(at, 'a') + static_cast<char>(c) + std::string(12, 'b'));
  for (char c : {'"', '\\', '\x7f', '/'})
    for (std::size_t at : {0u, 5u, 8u, 13u}) texts.push_back(std::string(at, 'x') + c + "yz0123456789");
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::vector<char> a(256), b(256);
    OutputSink plain{a.data(), a.size()}, masked{b.data(), b.size()};
    ASSERT_TRUE(writePlainJsonString(plain, text));
    ASSERT_TRUE(writeJsonEscapedAscii(*none, masked, text).has_value());
    EXPECT_EQ(std::string(a.data(), plain.length), std::string(b.data(), masked.length));
  }
  EXPECT_FALSE(holdsKnownSecrets(none.get()));
  none->tasks[0].present = 1;
  none->tasks[0].bindingState = 1;
  none->tasks[0].bindingSecret = byteText(std::string_view("k"));
  EXPECT_TRUE(holdsKnownSecrets(none.get()));
  none->tasks[0].bindingState = 3;
  EXPECT_FALSE(holdsKnownSecrets(none.get()));
}

}  // namespace
}  // namespace app::snapshot
