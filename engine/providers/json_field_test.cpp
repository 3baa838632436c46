/*
 * Pins the edge behaviour of the JSON field helpers: what the shallow field scan matches and where
 * a value ends, the cap on the name list, the allowed identifier characters, and the locked
 * transcript append. The first and third are tables of cases; the last runs several threads
 * against one transcript.
 */
#include "engine/providers/json_field.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace engine::providers {
namespace {

TEST(FindJsonField, Cases) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view key;
    // An absent value and an empty one differ: "path":"" gives an empty view, while "path":, gives
    // nullopt.
    std::optional<std::string_view> want;
  };
  // Several rows fix results a real parser would not give. An array value stops at its first
  // comma, so [1, 2] yields [1. In the escaped row the bytes after path are a backslash and a
  // quote, not a quote and a colon, so the scan goes on to the later key and returns 2.
  const Case cases[] = {
      {"two spaces before a string", R"({"name":  "Read"})", "name", "Read"},
      {"a tab is not skipped", "{\"name\":\t\"Read\"}", "name", std::nullopt},
      {"number before a brace", R"({"limit":20})", "limit", "20"},
      {"number before a comma", R"({"limit":-3.5e2,"x":1})", "limit", "-3.5e2"},
      {"array gives its first bytes", R"({"limit":[1, 2]})", "limit", "[1"},
      {"object gives its first bytes", R"({"limit":{"a":1}})", "limit", "{\"a\":1"},
      {"literal", "{\"flag\":true\n}", "flag", "true"},
      {"only nested", R"({"args":{"path":"/tmp/x"}})", "path", "/tmp/x"},
      {"inside an array", R"([{"a":1},{"path":"p"}])", "path", "p"},
      {"first occurrence wins", R"({"a":{"path":"inner"},"path":"outer"})", "path", "inner"},
      {"escapes kept raw", R"({"path":"a\"b\\"})", "path", R"(a\"b\\)"},
      {"empty string", R"({"path":""})", "path", ""},
      {"unterminated string", R"({"path":"abc)", "path", std::nullopt},
      {"value missing at end", R"({"path":)", "path", std::nullopt},
      {"only spaces at end", R"({"path":   )", "path", std::nullopt},
      {"empty scalar", R"({"path":,"x":1})", "path", std::nullopt},
      {"key absent", R"({"other":1})", "path", std::nullopt},
      {"space before colon is no match", R"({"path" : "x"})", "path", std::nullopt},
      {"suffix of a longer key is no match", R"({"xpath":"a","path":"b"})", "path", "b"},
      {"escaped occurrence inside a string is no match", R"({"s":"\"path\":1","path":2})", "path",
       "2"},
      {"unescaped occurrence inside a string counts", R"({"s":"say "path":1","path":2})", "path",
       R"(1")"},
      {"value to end of text", R"({"n":123)", "n", "123"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(findJsonField(c.text, c.key), c.want);
  }
}

// T0 to T39 are listed and T40 to T44 only counted, giving 40 and 5. The exact text also shows
// that no separator follows the last listed name.
TEST(AppendToolNameCapped, FortyNamesThenCounts) {
  ToolNameList list;
  std::string want;
  for (int i = 0; i < 45; ++i) {
    const std::string name = "T" + std::to_string(i);
    appendToolNameCapped(list, name);
    if (i < 40) want += (i == 0 ? "" : ", ") + name;
  }
  EXPECT_EQ(list.text, want);
  EXPECT_EQ(list.listed, 40u);
  EXPECT_EQ(list.omitted, 5u);
}

TEST(IsKeySafeText, Cases) {
  struct Case {
    std::string text;
    bool want;
  };
  // The 128 and 129 byte rows sit on either side of the length limit; the accented letter fails
  // because its UTF-8 bytes are not ASCII letters.
  const Case cases[] = {
      {"a:b_c-d.e", true},
      {std::string(128, 'x'), true},
      {std::string(129, 'x'), false},
      {"", false},
      {"a b", false},
      {"a/b", false},
      {"caf\xc3\xa9", false},
      {"Z9", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isKeySafeText(c.text), c.want);
  }
}

// Four threads append 200 messages each, so both the message count and the generation must reach
// 800; an unlocked update could lose some.
TEST(AppendTranscriptMessageLocked, AppendsAndCountsUnderConcurrency) {
  Transcript transcript;
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes t while threads run.
    threads.emplace_back([&transcript, t] {
      for (int i = 0; i < kEach; ++i) {
        TranscriptMessage m;
        m.blocks.push_back(ContentBlock::text(std::to_string(t)));
        appendTranscriptMessageLocked(transcript, std::move(m));
      }
    });
  }
  // The checks below read the transcript without its lock, so every writer must have finished
  // first.
  for (auto& th : threads) th.join();
  EXPECT_EQ(transcript.messages.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(transcript.generation, std::uint64_t{kThreads * kEach});

  TranscriptMessage last;
  last.assistant = true;
  last.blocks.push_back(ContentBlock::text("end"));
  // One more append after the threads shows that a message goes to the end and moves the
  // generation to 801.
  appendTranscriptMessageLocked(transcript, last);
  ASSERT_FALSE(transcript.messages.empty());
  EXPECT_TRUE(transcript.messages.back().assistant);
  EXPECT_EQ(transcript.messages.back().blocks.at(0).first, "end");
  EXPECT_EQ(transcript.generation, std::uint64_t{kThreads * kEach + 1});
}

}  // namespace
}  // namespace engine::providers
