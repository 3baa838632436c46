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
  // Escapes deep inside sixteen-byte blocks, several in one block, and blocks of bytes above 0x7F
  // (which need none).
  for (char c : {'\x01', '\x1f', '"', '\\'})
    for (std::size_t at : {17u, 20u, 31u, 32u, 47u}) texts.push_back(std::string(at, 'q') + c + std::string(40, 'r'));
  texts.push_back(std::string(20, 'a') + "\"\\\n\"" + std::string(5, 'b') + "\t" + std::string(30, 'c'));
  {
    std::string high;
    for (int b = 0x7f; b <= 0xff; ++b) high += static_cast<char>(b);
    texts.push_back(high);
    texts.push_back(high + '"' + high);
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::vector<char> a(8192), b(8192);
    OutputSink plain{a.data(), a.size()}, masked{b.data(), b.size()};
    ASSERT_TRUE(writePlainJsonString(plain, text));
    ASSERT_TRUE(writeJsonEscapedAscii(*none, masked, text).has_value());
    const std::string want(b.data(), masked.length);
    EXPECT_EQ(std::string(a.data(), plain.length), want);
    // A sink with room for exactly the string (too little for copying a block at a time) writes
    // the same bytes, and nothing past its end.
    std::vector<char> c(want.size() + 16, '#');
    OutputSink exact{c.data(), want.size()};
    ASSERT_TRUE(writePlainJsonString(exact, text));
    EXPECT_EQ(std::string(c.data(), exact.length), want);
    EXPECT_EQ(std::string(c.data() + want.size(), 16), std::string(16, '#'));
  }
  // A fixed sink without room for the whole string fails instead of writing past its end.
  for (std::size_t room : {0u, 1u, 10u, 30u}) {
    SCOPED_TRACE(room);
    std::vector<char> c(room + 1, '#');
    OutputSink small{c.data(), room};
    EXPECT_FALSE(writePlainJsonString(small, std::string(20, 'a') + "\"" + std::string(20, 'b')));
    EXPECT_LE(small.length, room);
    EXPECT_EQ(c[room], '#');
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
