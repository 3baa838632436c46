#include "app/snapshot/snapshot_text.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/known_secrets.h"
#include "app/stores/budget.h"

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

TEST(SnapshotText, OccursInFindsWhatAStringSearchFinds) {
  // Needles of every length from one byte to past a block, placed across the sixteen-byte steps
  // and at the very end, beside near misses whose first and last bytes match but not the middle.
  for (std::size_t m : {1u, 2u, 3u, 8u, 15u, 16u, 17u, 33u}) {
    std::string needle;
    for (std::size_t i = 0; i < m; ++i) needle += static_cast<char>('a' + (i * 7) % 26);
    std::string miss = needle;
    if (m > 2) miss[m / 2] = '#';
    for (std::size_t size : std::vector<std::size_t>{0, m - 1, m, m + 1, 31, 32, 47, 64, 100}) {
      for (std::size_t at = 0; at + m <= size; ++at) {
        SCOPED_TRACE(::testing::Message() << "m " << m << " size " << size << " at " << at);
        std::string hit(size, '.'), near(size, '.');
        hit.replace(at, m, needle);
        near.replace(at, m, miss);
        EXPECT_TRUE(occursIn(hit, needle));
        EXPECT_EQ(occursIn(near, needle), near.find(needle) != std::string::npos);
        EXPECT_EQ(occursIn(hit, miss), hit.find(miss) != std::string::npos);
      }
      EXPECT_FALSE(occursIn(std::string(size, '.'), needle));
    }
  }
  EXPECT_FALSE(occursIn("anything", ""));
  EXPECT_FALSE(occursIn("", "x"));
  // Over two letters every block holds many places whose first and last bytes match, near misses
  // before a real occurrence in the same block, and occurrences that overlap: each text of up to
  // 80 bytes is checked against a string search for needles cut from it and for ones it lacks.
  std::uint32_t seed = 12345;
  const auto letter = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % 7 == 0 ? 'b' : 'a';
  };
  for (int round = 0; round < 400; ++round) {
    std::string text;
    for (std::size_t size = static_cast<std::size_t>(round % 81); text.size() < size;) text += letter();
    for (std::size_t m : {1u, 2u, 3u, 5u, 16u, 17u, 18u}) {
      std::vector<std::string> needles = {std::string(m, 'b'), std::string(m - 1, 'a') + 'b', 'b' + std::string(m - 1, 'a')};
      if (m >= 3) needles.push_back('b' + std::string(m - 2, 'a') + 'b');
      if (text.size() >= m) needles.push_back(text.substr(text.size() / 3, m));
      for (const std::string& needle : needles) {
        SCOPED_TRACE(::testing::Message() << "text " << text << " needle " << needle);
        EXPECT_EQ(occursIn(text, needle), text.find(needle) != std::string::npos);
      }
    }
  }
  EXPECT_TRUE(occursIn(std::string(40, 'x') + "ab", "ab"));
  EXPECT_FALSE(occursIn(std::string(40, 'x') + "a", "ab"));
}

// A masking set of every kind: the primary secret, one credential shared by several bound tasks,
// a pending task's own, and a captured secret; an unbound task's credential is not in the set.
class SnapshotMasking : public ::testing::Test {
 protected:
  void SetUp() override {
    w->knownSecrets.primary = primary.data();
    w->knownSecrets.primaryLength = primary.size();
    w->knownSecrets.primaryCapacity = primary.size();
    for (std::size_t row : {0u, 3u, 9u, 41u}) bind(row, shared, 1);
    bind(12, pending, 2);
    bind(20, unbound, 3);
  }
  void TearDown() override {
    forgetKnownSecret("test/snapshot-captured");
    forgetKnownSecret("test/snapshot-late");
    w->knownSecrets.primary = nullptr;
    w->knownSecrets.primaryLength = w->knownSecrets.primaryCapacity = 0;
    for (TaskSlot& t : w->tasks) t.bindingSecret = {};
  }
  void bind(std::size_t row, const std::string& secret, std::uint8_t state) {
    w->tasks[row].present = 1;
    w->tasks[row].bindingState = state;
    w->tasks[row].bindingSecret = byteText(secret);
  }
  // What the masking writer writes for `text` against the set as it is now.
  std::string masked(std::string_view text) {
    std::vector<char> bytes(text.size() * 6 + 64);
    OutputSink sink{bytes.data(), bytes.size()};
    EXPECT_TRUE(writeJsonEscapedCallback(*w, sink, text).has_value());
    return {bytes.data(), sink.length};
  }
  static std::string written(SnapshotText& t) { return {t.sink.data, t.sink.length}; }

  std::unique_ptr<Workbench> w = std::make_unique<Workbench>();
  std::string primary = "sk-primary-secret-0123";
  std::string shared = "sk-shared-task-key-4567";
  std::string pending = "sk-pending-key-89ab";
  std::string unbound = "sk-unbound-key-cdef";
  std::string captured = "captured-secret-77";
};

TEST_F(SnapshotMasking, TextsAreWrittenAsTheMaskingWriterWritesThem) {
  ASSERT_TRUE(rememberKnownSecret("test/snapshot-captured", captured));
  std::vector<std::string> texts = {"", "no secret here", unbound, "a " + unbound + " b"};
  for (const std::string& secret : {primary, shared, pending, captured}) {
    for (std::size_t at : {0u, 1u, 15u, 16u, 17u, 31u, 40u}) {
      std::string filler(48, 'f');
      texts.push_back(filler.substr(0, at) + secret + filler.substr(at));
      texts.push_back(filler.substr(0, at) + secret);  // at the very end
      texts.push_back(filler.substr(0, at) + secret.substr(0, secret.size() - 1) + "\"" + filler);  // one byte short
    }
    texts.push_back("\xC3\xA9\n" + secret + "\t\"" + secret + "\xE2\x82\xAC");
    // At the edge of the whole search: the longer text is taken a window at a time.
    for (std::size_t size : {kWholeSearchBytes, kWholeSearchBytes + 1, 3 * kWholeSearchBytes}) {
      std::string text(size - secret.size(), 'l');
      texts.push_back(text + secret);
      texts.push_back(secret + text);
    }
  }
  texts.push_back(primary + shared + pending + captured);
  std::vector<char> bytes(1 << 20);
  OutputSink sink{bytes.data(), bytes.size()};
  SnapshotText t{w.get(), sink};
  std::size_t maskedTexts = 0;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    const std::size_t before = sink.length;
    t.text(text);
    ASSERT_FALSE(t.failed);
    const std::string want = masked(text);
    EXPECT_EQ(std::string(sink.data + before, sink.length - before), want);
    EXPECT_EQ(t.holdsSecret(text), containsKnownSecret(*w, text));
    if (want.find("***") != std::string::npos) ++maskedTexts;
  }
  EXPECT_GT(maskedTexts, texts.size() / 2);
  EXPECT_EQ(written(t).find(unbound) != std::string::npos, true);
  for (const std::string& secret : {primary, shared, pending, captured}) EXPECT_EQ(written(t).find(secret), std::string::npos);
}

TEST_F(SnapshotMasking, ASecretCapturedWhileTheSnapshotIsBuiltIsMaskedInTheTextsAfter) {
  const std::string text = "before late-secret-0042 after";
  std::vector<char> bytes(4 * kWholeSearchBytes);
  // With secrets in the state (gathered at the first text) and without any secret at all.
  for (bool stateSecrets : {true, false}) {
    SCOPED_TRACE(stateSecrets);
    if (!stateSecrets) TearDown();
    OutputSink sink{bytes.data(), bytes.size()};
    SnapshotText t{w.get(), sink};
    t.text(text);
    ASSERT_TRUE(rememberKnownSecret("test/snapshot-late", "late-secret-0042"));
    t.text(text);
    t.text(std::string(2 * kWholeSearchBytes, 'x') + text);
    forgetKnownSecret("test/snapshot-late");
    t.text(text);
    EXPECT_EQ(written(t), "\"" + text + "\"" + "\"before *** after\"" + "\"" + std::string(2 * kWholeSearchBytes, 'x') +
                              "before *** after\"" + "\"" + text + "\"");
  }
}

TEST_F(SnapshotMasking, EachBuildGathersTheStateSecretsAnew) {
  // A task bound after one snapshot was built has its credential masked in the next one.
  const std::string late = "sk-late-bound-key-0099";
  const std::string text = "the key " + late + " in a text";
  std::vector<char> bytes(1024);
  OutputSink first{bytes.data(), bytes.size()};
  SnapshotText a{w.get(), first};
  a.text(text);
  EXPECT_EQ(written(a), "\"" + text + "\"");
  bind(30, late, 1);
  OutputSink second{bytes.data(), bytes.size()};
  SnapshotText b{w.get(), second};
  b.text(text);
  EXPECT_EQ(written(b), "\"the key *** in a text\"");
  const StateSecrets g = gatherStateSecrets(*w);
  EXPECT_EQ(g.count, 4u);  // the primary, the shared, the pending and the late one, each once
}

}  // namespace
}  // namespace app::snapshot
