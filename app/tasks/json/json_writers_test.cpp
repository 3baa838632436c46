#include "app/tasks/json/json_writers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/known_secrets.h"
#include "app/stores/budget.h"
#include "app/stores/history_vocabulary.h"
#include "platform/json/parse.h"

namespace app {
namespace {

namespace json = platform::json;

// A sink over a std::string of fixed capacity.
struct FixedSink {
  explicit FixedSink(std::size_t capacity) : bytes(capacity, '\0') {
    sink.data = bytes.data();
    sink.capacity = capacity;
  }
  std::string text() const { return std::string(sink.data, sink.length); }
  std::string bytes;
  OutputSink sink;
};

class MaskingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wb->allocator = &alloc.allocator();
    ASSERT_TRUE(createKnownSecretRecord(*wb).has_value());
  }
  void TearDown() override {
    releaseKnownSecretRecord(*wb);
    EXPECT_EQ(alloc.liveBlocks(), 0u);
  }
  void setPrimary(std::string_view secret) {
    std::memcpy(wb->knownSecrets.primary, secret.data(), secret.size());
    wb->knownSecrets.primaryLength = secret.size();
  }
  void addTaskSecret(std::size_t row, const std::string& secret) {
    TaskSlot& t = wb->tasks[row];
    t.present = 1;
    t.bindingState = 2;
    t.bindingSecret = byteText(secrets.emplace_back(secret));
  }
  std::deque<std::string> secrets;  // the task slots borrow these
  std::string escaped(std::string_view text) {
    FixedSink s(4096);
    EXPECT_TRUE(writeJsonEscapedAscii(*wb, s.sink, text).has_value());
    return s.text();
  }
  TestStateAllocator alloc;
  std::unique_ptr<Workbench> wb = std::make_unique<Workbench>();
};

TEST(DecimalU64Test, WritesQuotedDigits) {
  for (auto [value, expected] : std::vector<std::pair<std::uint64_t, std::string>>{
           {0, "\"0\""}, {7, "\"7\""}, {10, "\"10\""}, {1234, "\"1234\""}, {100, "\"100\""},
           {18446744073709551615ull, "\"18446744073709551615\""}}) {
    FixedSink s(64);
    ASSERT_TRUE(writeDecimalU64(s.sink, value).has_value());
    EXPECT_EQ(s.text(), expected);
  }
}

TEST_F(MaskingTest, EscapesControlsAndLeavesTheRestRaw) {
  EXPECT_EQ(escaped(""), "\"\"");
  EXPECT_EQ(escaped(std::string("\x01", 1)), "\"\\u0001\"");
  EXPECT_EQ(escaped("\x1F"), "\"\\u001f\"");
  EXPECT_EQ(escaped("\x7F/\xE2\x82\xAC"), "\"\x7F/\xE2\x82\xAC\"");
  EXPECT_EQ(escaped("\"\\\b\t\n\f\r"), "\"\\\"\\\\\\b\\t\\n\\f\\r\"");
}

TEST_F(MaskingTest, EscapesEveryByteOfLongTextsAtEveryOffset) {
  // Each byte that needs an escape (and some that do not) at every offset of texts long enough
  // to be scanned in blocks, through the plain writer and the segmented writer with and without
  // a secret set (that the texts do not hold).
  const auto reference = [](std::string_view text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    return out + "\"";
  };
  for (const bool withSecret : {false, true}) {
    if (withSecret) setPrimary("never-in-the-text");
    for (const unsigned char special : std::initializer_list<unsigned char>{0x00, 0x01, 0x0A, 0x1F, 0x20, 0x22, 0x5C, 0x7F, 0x80, 0xC0, 0xE0, 0xFF}) {
      for (std::size_t at = 0; at < 48; ++at) {
        std::string text(40 + at % 7, 'q');
        text.resize(std::max(text.size(), at + 1), 'r');
        text[at] = static_cast<char>(special);
        if (at % 5 == 0) text[text.size() - 1 - at % 3] = '"';
        const std::string want = reference(text);
        FixedSink plain(1024);
        ASSERT_TRUE(writeJsonEscapedAscii(*wb, plain.sink, text).has_value());
        ASSERT_EQ(plain.text(), want) << int{special} << " at " << at;
        const std::uint64_t boundary = at;
        FixedSink segmented(1024);
        const RedactedWriteResult r = writeSegmentedTextRedacted(*wb, segmented.sink, text, {&boundary, 1});
        if (special >= 0x80) continue;  // a boundary after a lone lead byte may fall inside it
        ASSERT_EQ(r.error, 0);
        ASSERT_EQ(segmented.text(), "[" + reference(text.substr(0, at)) + "],\"response\":" +
                                        reference(text.substr(at)))
            << int{special} << " at " << at;
      }
    }
  }
}

TEST_F(MaskingTest, MasksKnownSecretsWithAtMostThreeAsterisks) {
  setPrimary("sk-live-123");
  addTaskSecret(0, "ab");
  EXPECT_EQ(escaped("sk-live-123"), "\"***\"");
  EXPECT_EQ(escaped("x sk-live-123 y"), "\"x *** y\"");
  EXPECT_EQ(escaped("sk-live-123sk-live-123"), "\"******\"");  // two groups, nothing between
  EXPECT_EQ(escaped("<ab>"), "\"<**>\"");                      // a two-byte secret: two asterisks
}

TEST_F(MaskingTest, MasksSecretsInLongTextsAtEveryOffset) {
  setPrimary("sk-live-123");
  addTaskSecret(3, "tsk");
  for (std::size_t at : {0u, 4090u, 4095u, 4096u, 8191u, 12000u}) {
    std::string text(13000, 'x');
    text.replace(at, 11, "sk-live-123");
    text.replace(at + 11 < 12990 ? at + 200 : 0, 3, "tsk");
    std::string expected = text;
    expected.replace(at + 200 < 12990 ? at + 200 : 0, 3, "***");
    expected.replace(at, 11, "***");
    FixedSink s(20000);
    ASSERT_TRUE(writeJsonEscapedAscii(*wb, s.sink, text).has_value());
    EXPECT_EQ(s.text(), "\"" + expected + "\"") << at;
  }
}

TEST_F(MaskingTest, ASecretBeginningInsideACharacterAtABlockEndIsMaskedFromTheCharacterStart) {
  // A long text is searched a 4 KiB block at a time. A secret that begins on a continuation
  // byte of a four-byte character is masked from that character's first byte, so the search of
  // a block whose last byte starts such a character must reach past the character's tail.
  const std::string face = "\xF0\x9F\x98\x80";
  for (std::size_t lead : {4093u, 4094u, 4095u, 8191u}) {
    for (std::size_t into = 1; into <= 3; ++into) {
      SCOPED_TRACE(::testing::Message() << lead << " +" << into);
      setPrimary(face.substr(into) + "-mid");
      const std::string text = std::string(lead, 'x') + face + "-mid" + std::string(9000, 'y');
      const std::string expected = "\"" + std::string(lead, 'x') + "***" + std::string(9000, 'y') + "\"";
      FixedSink s(20000);
      ASSERT_TRUE(writeJsonEscapedAscii(*wb, s.sink, text).has_value());
      EXPECT_EQ(s.text(), expected);
    }
  }
}

TEST_F(MaskingTest, JoinedTextFindsASecretAcrossTheJoin) {
  setPrimary("sk-live-123");
  FixedSink s(256);
  const RedactedWriteResult r = writeJoinedTextRedacted(*wb, s.sink, "key sk-li", "ve-123 end");
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.flag, 1);
  EXPECT_EQ(s.text(), "\"key *** end\"");
  FixedSink plain(256);
  const RedactedWriteResult none = writeJoinedTextRedacted(*wb, plain.sink, "a", "b");
  EXPECT_EQ(none.flag, 0);
  EXPECT_EQ(plain.text(), "\"ab\"");
}

TEST_F(MaskingTest, JoinedTextRefusedAllocationIsOutOfMemory) {
  alloc.refuseRequest(alloc.requests() + 1);
  FixedSink s(256);
  EXPECT_EQ(writeJoinedTextRedacted(*wb, s.sink, "a", "b").error, errorNumber(Error::OutOfMemory));
  EXPECT_EQ(s.sink.length, 0u);
}

// Each of the segmented writer's two scratch blocks (the masked copy, then the mapped
// boundaries) refused in turn: OutOfMemory, not a sink failure, and nothing written.
TEST_F(MaskingTest, SegmentedTextRefusedAllocationIsOutOfMemory) {
  const std::uint64_t boundary = 2;
  for (const std::uint64_t refused : {1u, 2u}) {
    SCOPED_TRACE(refused);
    alloc.refuseRequest(alloc.requests() + refused);
    FixedSink s(256);
    EXPECT_EQ(writeSegmentedTextRedacted(*wb, s.sink, "abcd", {&boundary, 1}).error, errorNumber(Error::OutOfMemory));
    alloc.refuseRequest(0);
    EXPECT_EQ(s.sink.length, 0u);
  }
}

TEST_F(MaskingTest, SegmentedTextLayout) {
  setPrimary("SECRET");
  struct Case {
    std::string text;
    std::vector<std::uint64_t> boundaries;
    std::string expected;  // empty: SnapshotTooLarge
    std::uint8_t masked;
  };
  const std::vector<Case> cases = {
      {"hello world", {}, "[],\"response\":\"hello world\"", 0},
      {"hello world", {11}, "[\"hello world\"],\"response\":\"\"", 0},
      {"hello world", {5, 6}, "[\"hello\",\" \"],\"response\":\"world\"", 0},
      {"hello world", {5, 3}, "", 0},
      {"hello world", {12}, "", 0},
      {"a\xE2\x82\xAC" "b", {2}, "", 0},  // inside a three-byte character
      {"a\xE2\x82\xAC" "b", {4}, "[\"a\xE2\x82\xAC\"],\"response\":\"b\"", 0},
      // A boundary inside the secret, and one at its end, both fall after its asterisks.
      {"xSECRETy", {3, 7}, "[\"x***\",\"\"],\"response\":\"y\"", 1},
      {"xSECRETy", {1}, "[\"x\"],\"response\":\"***y\"", 1},
      // Boundaries that go back within one secret are refused as any others that go back.
      {"xSECRETy", {7, 3}, "", 1},
  };
  for (const Case& c : cases) {
    FixedSink s(256);
    const RedactedWriteResult r = writeSegmentedTextRedacted(*wb, s.sink, c.text, c.boundaries);
    if (c.expected.empty()) {
      EXPECT_EQ(r.error, errorNumber(Error::SnapshotTooLarge)) << c.text;
    } else {
      EXPECT_EQ(r.error, 0) << c.text;
      EXPECT_EQ(s.text(), c.expected) << c.text;
      EXPECT_EQ(r.flag, c.masked) << c.text;
    }
  }
}

// The segmented writer's result with the matcher asked at every character, as it once was
// written: the masked copy, the boundaries mapped onto it, then the pieces escaped.
std::string segmentedByEveryCharacter(const Workbench& masking, std::string_view text,
                                      const std::vector<std::uint64_t>& boundaries, std::uint8_t& maskedAny) {
  std::string copy;
  std::vector<std::uint64_t> mapped;
  std::size_t bi = 0;
  std::uint64_t last = 0;
  bool bad = false;
  maskedAny = 0;
  const auto take = [&](std::uint64_t b) {
    if (b < last) bad = true;
    last = b;
    mapped.push_back(copy.size());
    ++bi;
  };
  const std::size_t k = boundaries.size();
  std::size_t p = 0;
  while (p < text.size() && !bad) {
    while (bi < k && boundaries[bi] <= p && !bad) {
      if (boundaries[bi] != p) bad = true;
      else take(boundaries[bi]);
    }
    if (bad) break;
    if (const auto end = matchSecretAt(masking, text, p)) {
      copy.append(std::min<std::uint64_t>(*end - p, 3), '*');
      maskedAny = 1;
      while (bi < k && boundaries[bi] > p && boundaries[bi] <= *end && !bad) take(boundaries[bi]);
      p = static_cast<std::size_t>(*end);
      continue;
    }
    const std::size_t n = utf8CharLength(text, p);
    if (bi < k && boundaries[bi] > p && boundaries[bi] < p + n) bad = true;
    copy.append(text.substr(p, n));
    p += n;
  }
  while (bi < k && !bad) {
    if (boundaries[bi] != text.size()) bad = true;
    else take(boundaries[bi]);
  }
  if (bad) return {};
  const auto escape = [&](std::string_view piece) {
    std::string out(piece.size() * 6 + 2, '\0');
    OutputSink sink;
    sink.data = out.data();
    sink.capacity = out.size();
    EXPECT_TRUE(writeJsonEscapedAscii(masking, sink, piece).has_value());
    out.resize(sink.length);
    return out;
  };
  std::string result = "[";
  std::size_t from = 0;
  for (std::size_t i = 0; i < mapped.size(); ++i) {
    if (i != 0) result += ",";
    result += escape(std::string_view(copy).substr(from, mapped[i] - from));
    from = mapped[i];
  }
  return result + "],\"response\":" + escape(std::string_view(copy).substr(from));
}

// A text and its boundaries for the segmented writer.
struct SegmentedCase {
  std::string text;
  std::vector<std::uint64_t> boundaries;
};

struct SegmentedTally {
  std::size_t masked = 0;
  std::size_t refused = 0;
};

// Writes each case through the segmented writer and expects the character walk's result: the
// same bytes and masked flag, or SnapshotTooLarge where the walk refuses the boundaries.
SegmentedTally expectSegmentedAsTheCharacterWalk(const Workbench& wb, const std::vector<SegmentedCase>& cases) {
  SegmentedTally tally;
  for (const SegmentedCase& c : cases) {
    std::uint8_t wantMasked = 0;
    const std::string want = segmentedByEveryCharacter(wb, c.text, c.boundaries, wantMasked);
    std::string out(c.text.size() * 6 + 64, '\0');
    OutputSink sink;
    sink.data = out.data();
    sink.capacity = out.size();
    const RedactedWriteResult r = writeSegmentedTextRedacted(wb, sink, c.text, c.boundaries);
    const std::string shown = ::testing::PrintToString(c.boundaries) + " " + std::to_string(c.text.size());
    if (want.empty()) {
      ++tally.refused;
      EXPECT_EQ(r.error, errorNumber(Error::SnapshotTooLarge)) << shown;
      continue;
    }
    EXPECT_EQ(r.error, 0) << shown;
    if (r.error != 0) continue;
    EXPECT_EQ(std::string(out.data(), sink.length), want) << shown;
    EXPECT_EQ(r.flag, wantMasked) << shown;
    tally.masked += wantMasked;
  }
  return tally;
}

TEST_F(MaskingTest, SegmentedTextMasksLongTextsAsTheCharacterWalkDid) {
  // The primary secret, two task secrets of which one is a prefix of the other, and a captured
  // secret: placed at the start, the end, across the 4 KiB windows, overlapping, next to
  // multi-byte characters, with boundaries falling on and inside them.
  setPrimary("sk-live-123");
  addTaskSecret(2, "tok-");
  addTaskSecret(7, "tok-abcdef");
  ASSERT_TRUE(rememberKnownSecret("test/segmented", "captured-9876"));
  const std::vector<std::string> placed = {"sk-live-123", "tok-", "tok-abcdef", "captured-9876",
                                            "sk-live-12", "tok-abcdef" "sk-live-123"};
  const std::string euro = "\xE2\x82\xAC";
  std::uint64_t seed = 12345;
  const auto next = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::size_t>(seed >> 33);
  };
  std::vector<SegmentedCase> cases;
  const auto filler = [&](std::size_t size) {
    std::string t;
    while (t.size() < size) t += next() % 11 == 0 ? euro : (next() % 17 == 0 ? std::string("\"\n") : std::string("ab c"));
    return t;
  };
  for (std::size_t at : {0u, 1u, 4090u, 4093u, 4095u, 4096u, 4097u, 8190u, 12287u}) {
    for (const std::string& secret : placed) {
      std::string t = filler(13000);
      t.replace(at, secret.size(), secret);
      cases.push_back({t, {}});
      cases.push_back({t, {at, at + 1, at + secret.size(), t.size()}});
      cases.push_back({t.substr(0, at + secret.size()), {at}});  // the secret at the very end
    }
  }
  for (int i = 0; i < 200; ++i) {
    std::string t = filler(next() % 9000);
    for (std::size_t n = next() % 6; n > 0; --n) {
      const std::string& secret = placed[next() % placed.size()];
      t.insert(t.empty() ? 0 : next() % t.size(), secret);
    }
    std::vector<std::uint64_t> b;
    for (std::size_t n = next() % 4; n > 0; --n) b.push_back(t.empty() ? 0 : next() % (t.size() + 1));
    std::sort(b.begin(), b.end());
    cases.push_back({t, b});
  }
  const SegmentedTally tally = expectSegmentedAsTheCharacterWalk(*wb, cases);
  forgetKnownSecret("test/segmented");
  EXPECT_GT(tally.masked, cases.size() / 2);  // the table does exercise the masking
  EXPECT_GT(tally.refused, 0u);               // and boundaries inside characters
}

TEST_F(MaskingTest, SegmentedTextMasksOddlyShapedSecretsAsTheCharacterWalkDid) {
  // A one-byte account secret, a task key that begins inside a multi-byte character (the walk
  // masks from that character's start), a task key longer than a 4 KiB window, and two captured
  // secrets, placed across the windows' ends: the key inside a character whose bytes straddle
  // a window's end is the case where the clear run must stop before that character.
  std::string longKey;
  for (int i = 0; longKey.size() < 5000; ++i) longKey += "long-key-" + std::to_string(i) + ";";
  const std::string euro = "\xE2\x82\xAC";
  setPrimary("#");
  addTaskSecret(1, "\x82\xAC-mid");
  addTaskSecret(4, longKey);
  ASSERT_TRUE(rememberKnownSecret("test/odd-alpha", "captured-alpha"));
  ASSERT_TRUE(rememberKnownSecret("test/odd-beta", "captured-beta"));
  const std::vector<std::string> placed = {"#", euro + "-mid", longKey, "captured-alpha", "captured-beta",
                                            euro + "-mi", "captured-alph"};
  std::string filler;
  while (filler.size() < 14000) filler += filler.size() % 7 == 0 ? euro : std::string("ab c");
  std::vector<SegmentedCase> cases;
  for (std::size_t at : {0u, 1u, 4093u, 4094u, 4095u, 4096u, 4097u, 8190u, 8191u, 8192u}) {
    for (const std::string& secret : placed) {
      // Dots before the secret end any character of the filler it would cut.
      const std::size_t pre = std::min<std::size_t>(at, 3);
      std::string t = filler;
      t.replace(at - pre, pre + secret.size(), std::string(pre, '.') + secret);
      cases.push_back({t, {}});
      cases.push_back({t, {at, at + secret.size(), t.size()}});
      cases.push_back({t.substr(0, at + secret.size()), {}});
    }
  }
  const SegmentedTally tally = expectSegmentedAsTheCharacterWalk(*wb, cases);
  forgetKnownSecret("test/odd-alpha");
  forgetKnownSecret("test/odd-beta");
  EXPECT_GT(tally.masked, cases.size() / 2);
}

TEST_F(MaskingTest, ASecretCapturedBeforeTheSegmentedPiecesAreWrittenIsMaskedInThem) {
  // Another thread may capture a secret after the segmented text was searched and before its
  // pieces are written; like every write after the capture, the pieces are masked against it.
  // The sink's first write (the opening bracket) stands in for that moment.
  struct Capturing {
    std::string storage;
  } capturing;
  OutputSink sink;
  sink.context = &capturing;
  sink.drain = [](void* context, OutputSink& s, std::size_t needed) {
    auto* self = static_cast<Capturing*>(context);
    if (self->storage.empty() && !rememberKnownSecret("test/late", "late-secret-42")) return false;
    self->storage.resize(s.length + needed + 256);
    s.data = self->storage.data();
    s.capacity = self->storage.size();
    return true;
  };
  const std::string text = "before late-secret-42 after";
  const std::uint64_t boundary = 7;
  const RedactedWriteResult r = writeSegmentedTextRedacted(*wb, sink, text, {&boundary, 1});
  forgetKnownSecret("test/late");
  ASSERT_EQ(r.error, 0);
  EXPECT_EQ(std::string(sink.data, sink.length), "[\"before \"],\"response\":\"*** after\"");
}

TEST_F(MaskingTest, ASecretCapturedWhileALongTextIsWrittenIsMaskedInTheBlocksAfter) {
  // A long string is written in many pieces through a sink that drains; a secret captured by
  // another thread at a drain early in the text is masked where it occurs later on. The sink's
  // first drain stands in for that moment.
  struct Capturing {
    std::string storage = std::string(64, '\0');
    bool captured = false;
  } capturing;
  OutputSink sink;
  sink.data = capturing.storage.data();
  sink.capacity = capturing.storage.size();
  sink.context = &capturing;
  sink.drain = [](void* context, OutputSink& s, std::size_t needed) {
    auto* self = static_cast<Capturing*>(context);
    if (!self->captured && !rememberKnownSecret("test/late-long", "late-secret-42")) return false;
    self->captured = true;
    self->storage.resize(s.length + needed + 4096);
    s.data = self->storage.data();
    s.capacity = self->storage.size();
    return true;
  };
  std::string text;
  while (text.size() < 9000) text += "line of text\n";
  text += "late-secret-42 end";
  ASSERT_TRUE(writeJsonEscapedAscii(*wb, sink, text).has_value());
  forgetKnownSecret("test/late-long");
  ASSERT_TRUE(capturing.captured);
  const std::string written(sink.data, sink.length);
  EXPECT_EQ(written.find("late-secret"), std::string::npos);
  EXPECT_TRUE(written.ends_with("*** end\""));
}

TEST_F(MaskingTest, AFullSinkFailsEveryWriterWithNothingMoreWritten) {
  FixedSink s(4);
  s.sink.length = 4;
  const std::uint64_t boundary = 1;
  // The decimal and the plain string writers pass the sink's own error through.
  EXPECT_EQ(writeDecimalU64(s.sink, 5).error(), Error::NoSpaceLeft);
  EXPECT_EQ(writeJsonEscapedAscii(*wb, s.sink, "x").error(), Error::SnapshotTooLarge);
  EXPECT_EQ(writeJsonEscapedCallback(*wb, s.sink, "x").error(), Error::SnapshotTooLarge);
  EXPECT_EQ(writeJoinedTextRedacted(*wb, s.sink, "a", "b").error, errorNumber(Error::SnapshotTooLarge));
  EXPECT_EQ(writeSegmentedTextRedacted(*wb, s.sink, "ab", {&boundary, 1}).error,
            errorNumber(Error::SnapshotTooLarge));
  EXPECT_EQ(writeJsonStringWithOptions("x", {}, s.sink).error(), Error::NoSpaceLeft);
  EXPECT_EQ(s.sink.length, 4u);
}

// The process allocator, noting every freed block that still held a given text.
struct TextWatchingAllocator {
  std::string text;
  int freedHolding = 0;
  int frees = 0;
  StateAllocator allocator{this, &allocateFn, nullptr, &freeFn};
  static void* allocateFn(void*, std::size_t size, std::size_t alignment) {
    return systemStateAllocator().allocate(size, alignment);
  }
  static void freeFn(void* self, void* block, std::size_t size, std::size_t alignment) {
    auto* me = static_cast<TextWatchingAllocator*>(self);
    ++me->frees;
    if (size >= me->text.size() && memmem(block, size, me->text.data(), me->text.size()) != nullptr) {
      ++me->freedHolding;
    }
    systemStateAllocator().free(block, size, alignment);
  }
};

// The scratch copies of the redacting writers are zeroed before they are freed, on success and
// on every failure, so neither the secret nor the text around it is left in freed memory.
TEST_F(MaskingTest, TheRedactingWritersLeaveNoCopyOfTheTextInFreedMemory) {
  setPrimary("sk-live-123");
  const StateAllocator* kept = wb->allocator;
  for (const std::string watched : {"sk-live-123", "private note"}) {
    SCOPED_TRACE(watched);
    TextWatchingAllocator watching;
    watching.text = watched;
    wb->allocator = &watching.allocator;
    const std::uint64_t good[] = {4, 12};
    const std::uint64_t backwards[] = {12, 4};
    for (const std::size_t room : {std::size_t{256}, std::size_t{8}}) {
      FixedSink joined(room);
      (void)writeJoinedTextRedacted(*wb, joined.sink, "private note sk-li", "ve-123");
      FixedSink segmented(room);
      (void)writeSegmentedTextRedacted(*wb, segmented.sink, "private note sk-live-123", good);
      FixedSink refused(room);
      EXPECT_EQ(writeSegmentedTextRedacted(*wb, refused.sink, "private note sk-live-123", backwards).error,
                errorNumber(Error::SnapshotTooLarge));
    }
    wb->allocator = kept;
    EXPECT_GE(watching.frees, 6);
    EXPECT_EQ(watching.freedHolding, 0);
  }
}

TEST(SinkTest, DrainMakesRoom) {
  std::string grown;
  struct Growing {
    std::string storage = std::string(2, '\0');
  } g;
  OutputSink sink;
  sink.data = g.storage.data();
  sink.capacity = g.storage.size();
  sink.context = &g;
  sink.drain = [](void* context, OutputSink& s, std::size_t needed) {
    auto* self = static_cast<Growing*>(context);
    self->storage.resize(s.length + needed + 8);
    s.data = self->storage.data();
    s.capacity = self->storage.size();
    return true;
  };
  ASSERT_TRUE(writeDecimalU64(sink, 123456).has_value());
  EXPECT_EQ(std::string(sink.data, sink.length), "\"123456\"");
}

std::string engineJson(std::string_view source, JsonWriterOptions options = {}) {
  json::Document doc;
  auto root = doc.parse(source);
  EXPECT_TRUE(root.has_value()) << source;
  FixedSink s(4096);
  JsonWriter w{s.sink, options};
  EXPECT_TRUE(formatEngineEventJson(w, *root).has_value());
  // The owning tree writes the same bytes.
  auto value = json::parse(source);
  FixedSink s2(4096);
  JsonWriter w2{s2.sink, options};
  EXPECT_TRUE(formatEngineEventJson(w2, *value).has_value());
  EXPECT_EQ(s.text(), s2.text());
  return s.text();
}

TEST(EngineEventJsonTest, NumbersStringsAndContainers) {
  EXPECT_EQ(engineJson("{\"n\":1.5}"), "{\"n\":1.5e0}");
  EXPECT_EQ(engineJson("[100.0, 1e2, 2.5e-7, -0.0, 7]"), "[1e2,1e2,2.5e-7,-0e0,7]");
  EXPECT_EQ(engineJson("[-5, 18446744073709551615, -9223372036854775808]"),
            "[-5,18446744073709551615,-9223372036854775808]");
  EXPECT_EQ(engineJson("[1152921504606846976, 9007199254740991, -9007199254740992]", {.largeNumbersAsStrings = true}),
            "[\"1152921504606846976\",9007199254740991,\"-9007199254740992\"]");
  EXPECT_EQ(engineJson("123456789012345678901234567890"), "123456789012345678901234567890");
  EXPECT_EQ(engineJson("{\"a\" : [true, false, null], \"b\":\"x/\\u0001\"}"),
            "{\"a\":[true,false,null],\"b\":\"x/\\u0001\"}");
  EXPECT_EQ(engineJson("\"hi\"", {.stringsAsArrays = true}), "[104,105]");
}

TEST(EngineEventJsonTest, NumbersHeldAsFloatsAreWrittenAsFloats) {
  // A value holding a double is a float however short its text: 100.0 is 1e2, never 100,
  // while integers keep their digits and an integer past 64 bits keeps its source text.
  const auto written = [](const json::Value& value, JsonWriterOptions options = {}) {
    FixedSink s(64);
    JsonWriter w{s.sink, options};
    EXPECT_TRUE(formatEngineEventJson(w, value).has_value());
    return s.text();
  };
  EXPECT_EQ(written(json::Value(100.0)), "1e2");
  EXPECT_EQ(written(json::Value(-0.0)), "-0e0");
  EXPECT_EQ(written(json::Value(123456789.0)), "1.23456789e8");
  EXPECT_EQ(written(json::Value(1.5)), "1.5e0");
  EXPECT_EQ(written(json::Value(9007199254740992.0), {.largeNumbersAsStrings = true}), "9.007199254740992e15");
  EXPECT_EQ(written(json::Value(std::int64_t{100})), "100");
  EXPECT_EQ(written(json::Value(std::int64_t{-7})), "-7");
  EXPECT_EQ(written(json::Value(std::uint64_t{18446744073709551615ull})), "18446744073709551615");
  EXPECT_EQ(written(*json::parse("-123456789012345678901234567890")), "-123456789012345678901234567890");
}

TEST(EngineEventJsonTest, NanIsQuoted) {
  FixedSink s(64);
  JsonWriter w{s.sink, {}};
  ASSERT_TRUE(formatEngineEventJson(w, json::Value(std::nan(""))).has_value());
  // A Value built from NaN keeps no number text; it is written as a float.
  EXPECT_EQ(s.text(), "\"nan\"");
}

TEST(JsonStringValueTest, IllFormedTextIsAByteArray) {
  FixedSink s(64);
  ASSERT_TRUE(writeJsonStringWithOptions("h\xFF", {}, s.sink).has_value());
  EXPECT_EQ(s.text(), "[104,255]");
  FixedSink t(64);
  ASSERT_TRUE(writeJsonStringWithOptions("\xE2\x82\xAC\"", {}, t.sink).has_value());
  EXPECT_EQ(t.text(), "\"\xE2\x82\xAC\\\"\"");
}

}  // namespace
}  // namespace app
