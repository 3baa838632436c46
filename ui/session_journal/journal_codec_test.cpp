#include "ui/session_journal/journal_codec.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/session_journal/journal_test_codec.h"
#include "ui/session_journal/journal_test_support.h"

namespace ui {
namespace {

using journal_testing::putU16;
using journal_testing::putU32;
using journal_testing::testJournalCodec;

std::string gRequest;  // the last request the recording codec saw
std::size_t recordingCodec(const void* request, std::size_t length, void* answer, std::size_t capacity) {
  gRequest.assign(static_cast<const char*>(request), length);
  return testJournalCodec(request, length, answer, capacity);
}

// A codec answering fixed bytes (the whole answer, head included) and reporting their size.
std::string gCrafted;
std::size_t craftedCodec(const void*, std::size_t, void* answer, std::size_t capacity) {
  std::memcpy(answer, gCrafted.data(), std::min(capacity, gCrafted.size()));
  return gCrafted.size();
}

std::string head(std::uint32_t version, std::uint32_t status, std::uint32_t count, std::uint32_t nameLength) {
  std::string s;
  putU32(s, version);
  putU32(s, status);
  putU32(s, count);
  putU32(s, nameLength);
  return s;
}
void putSpan(std::string& s, std::string_view name, std::uint32_t offset, std::uint32_t length) {
  putU32(s, static_cast<std::uint32_t>(name.size()));
  s.append(name);
  putU32(s, offset);
  putU32(s, length);
}

JournalCodecView encodeWith(ExtensionHook codec, const JournalFieldList& fields, std::string_view storage = "",
                            SessionRecordKind kind = SessionRecordKind::event, std::uint32_t limit = kJournalEventLimit) {
  return callJournalCodec({codec, kind, JournalCodecDirection::encode, storage, &fields, {}, limit});
}
JournalCodecView decodeWith(ExtensionHook codec, std::span<const std::uint8_t> payload,
                            SessionRecordKind kind = SessionRecordKind::event) {
  return callJournalCodec({codec, kind, JournalCodecDirection::decode, "", nullptr, payload, kJournalEventLimit});
}

TEST(JournalCodec, AListOverAScratchAreaGrowsThereFirstThenOnTheGeneralAllocator) {
  std::vector<std::uint8_t> scratch(16 * 1024);
  JournalFieldList list{std::span<std::uint8_t>(scratch)};
  // The first block: 140 bytes at the start of the scratch area.
  ASSERT_EQ(list.addU64("a", 1), PlatformError::Success);  // 17 bytes
  EXPECT_EQ(list.data(), scratch.data());
  EXPECT_EQ(list.capacity(), 140u);
  // An entry that does not fit: the needed size, half of it and 128 more, still in the scratch.
  ASSERT_EQ(list.addText("b", std::string(200, 'b')), PlatformError::Success);  // 209 bytes, 226 in all
  EXPECT_EQ(list.data(), scratch.data());
  EXPECT_EQ(list.capacity(), 226u + 113u + 128u);
  const std::vector<std::uint8_t> before(list.data(), list.data() + list.size());
  // A block past the scratch area's end comes from the general allocator, the entries with it.
  ASSERT_EQ(list.addText("c", std::string(11'000, 'c')), PlatformError::Success);  // 11,235 in all
  EXPECT_NE(list.data(), scratch.data());
  EXPECT_EQ(list.capacity(), 11'235u + 5'617u + 128u);
  EXPECT_EQ(std::memcmp(list.data(), before.data(), before.size()), 0);
  EXPECT_EQ(list.count(), 3u);
  // The codec sees every entry, wherever the list lives.
  const JournalCodecView view = encodeWith(recordingCodec, list, "bridge_message");
  ASSERT_EQ(view.error, PlatformError::Success);
  EXPECT_EQ(gRequest.substr(24 + 14), std::string(reinterpret_cast<const char*>(list.data()), list.size()));
}

TEST(JournalCodec, TheRequestHeadCarriesTheOperationDirectionKindLimitAndLengths) {
  JournalFieldList fields;
  ASSERT_EQ(fields.addU64("frame_index", 7), PlatformError::Success);
  const JournalCodecView view = encodeWith(recordingCodec, fields, "wake", SessionRecordKind::checkpoint, 1'024);
  ASSERT_EQ(view.error, PlatformError::Success);
  const auto* r = reinterpret_cast<const std::uint8_t*>(gRequest.data());
  ASSERT_EQ(gRequest.size(), 24u + 4 + fields.size());
  EXPECT_EQ(loadLittle16(r), 286);
  EXPECT_EQ(r[2], 0);
  EXPECT_EQ(r[3], 4);
  EXPECT_EQ(loadLittle32(r + 4), 1'024u);
  EXPECT_EQ(loadLittle32(r + 8), 64u);
  EXPECT_EQ(loadLittle32(r + 12), 4u);
  EXPECT_EQ(loadLittle32(r + 16), 1u);
  EXPECT_EQ(loadLittle32(r + 20), 0u);
  EXPECT_EQ(gRequest.substr(24, 4), "wake");
  // The field list entry: u32 name length, u32 value length, name, value.
  EXPECT_EQ(loadLittle32(r + 28), 11u);
  EXPECT_EQ(loadLittle32(r + 32), 8u);
  EXPECT_EQ(gRequest.substr(36, 11), "frame_index");
  EXPECT_EQ(journal_testing::loadLittle64ForTest(r + 47), 7u);
  EXPECT_EQ(view.capacity, 16 + std::min<std::size_t>(1'024, gRequest.size()));

  const std::vector<std::uint8_t> payload(view.encoded().begin(), view.encoded().end());
  const JournalCodecView decoded = decodeWith(recordingCodec, payload);
  r = reinterpret_cast<const std::uint8_t*>(gRequest.data());
  EXPECT_EQ(r[2], 1);
  EXPECT_EQ(loadLittle32(r + 12), 0u);
  EXPECT_EQ(loadLittle32(r + 16), 0u);
  EXPECT_EQ(loadLittle32(r + 20), payload.size());
  EXPECT_EQ(decoded.capacity, 65'536u);
}

TEST(JournalCodec, NamedFieldsOfEveryShapeComeBackFromTheirSpans) {
  JournalFieldList f;
  const float insets[4] = {1.5f, 2, 3, 4};
  const float frame[4] = {10, 20, 640, 360};
  const std::uint32_t cursor = 9;
  const std::uint8_t digest[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  char pathName[kJournalPathNameBytes];
  f.addU64("window_id", 42);
  f.addI64("delta", -3);
  f.addU32("count", 0xDEADBEEF);
  f.addBool("modifiers.shift", true);
  f.addEnum("backend", 2);
  f.addText(pathSpanName(pathName, 0), "/tmp/a b");
  f.addText(pathSpanName(pathName, 10), "/tmp/c");
  f.addOptional("composition_cursor", &cursor, 4, true);
  f.addOptional("dirty", nullptr, 0, false);
  f.add("hash", digest, sizeof digest);
  ASSERT_EQ(writeInsetsFields(f, "chrome.insets", insets), PlatformError::Success);
  ASSERT_EQ(writeRectFields(f, "", frame), PlatformError::Success);
  ASSERT_FALSE(f.failed());
  ASSERT_EQ(f.count(), 19u);

  const JournalCodecView enc = encodeWith(testJournalCodec, f, "window_frame_changed");
  ASSERT_TRUE(acceptEncodedJournalRecord(enc, kJournalEventLimit));
  const std::vector<std::uint8_t> payload(enc.encoded().begin(), enc.encoded().end());
  const JournalCodecView dec = decodeWith(testJournalCodec, payload);
  ASSERT_EQ(dec.status, 0u);
  const JournalSpanProgram program = dec.program();
  EXPECT_EQ(program.storageName, "window_frame_changed");
  EXPECT_EQ(program.count, 19u);
  JournalSpanReader r{program, {}};
  EXPECT_EQ(readIntegerSpan(r, "window_id"), 42u);
  EXPECT_EQ(static_cast<std::int64_t>(r.integer("delta")), -3);
  EXPECT_EQ(r.u32("count"), 0xDEADBEEFu);
  EXPECT_EQ(r.usize("window_id"), 42u);
  EXPECT_EQ(r.usize("count"), 0xDEADBEEFu);  // a usize may come in 4 bytes
  EXPECT_TRUE(r.boolean("modifiers.shift"));
  EXPECT_EQ(r.enumeration("backend", 5), 2);
  EXPECT_EQ(r.text("paths/0"), "/tmp/a b");
  EXPECT_EQ(r.text("paths/10"), "/tmp/c");
  EXPECT_TRUE(r.optional("composition_cursor"));
  EXPECT_EQ(r.u32("composition_cursor.value"), 9u);
  EXPECT_FALSE(r.optional("dirty"));
  EXPECT_FALSE(findJournalSpan(program, "dirty.value"));
  std::uint8_t back[16] = {};
  EXPECT_TRUE(r.bytes("hash", back));
  EXPECT_EQ(std::memcmp(back, digest, 16), 0);
  float in[4], rect[4];
  readInsetsSpans(in, r, "chrome.insets");
  readRectSpans(rect, r, "");
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(in[i], insets[i]);
    EXPECT_EQ(rect[i], frame[i]);
  }
  EXPECT_TRUE(hasJournalSpan(program, "chrome"));
  EXPECT_TRUE(hasJournalSpan(program, "chrome.insets"));
  EXPECT_EQ(r.refusal, "");
  // Spans borrow the payload: they point into it.
  const auto span = findJournalSpan(program, "window_id");
  ASSERT_TRUE(span);
  EXPECT_GE(span->data(), payload.data());
  EXPECT_LE(span->data() + span->size(), payload.data() + payload.size());
}

TEST(JournalCodec, AbsentFieldsReadAsTheirDefaults) {
  gCrafted = head(1, 0, 0, 0);
  const std::uint8_t payload[1] = {0};
  const JournalCodecView dec = decodeWith(craftedCodec, payload);
  const JournalSpanProgram program = dec.program();
  JournalSpanReader r{program, {}};
  float rect[4] = {9, 9, 9, 9};
  std::uint8_t digest[16];
  EXPECT_EQ(r.integer("a"), 0u);
  EXPECT_EQ(r.usize("a"), 0u);
  EXPECT_EQ(r.floating("a"), 0.0f);
  EXPECT_FALSE(r.boolean("a"));
  EXPECT_EQ(r.enumeration("a", 3, 1), 1);
  EXPECT_EQ(r.text("a"), "");
  EXPECT_FALSE(r.optional("a"));
  EXPECT_FALSE(r.bytes("a", digest));
  r.rect("frame", rect);
  for (float v : rect) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(r.refusal, "");
}

TEST(JournalCodec, FieldsOfTheWrongShapeRefuseTheRecordWithTheirCheck) {
  // One span per case over a payload of nine bytes: 0, 2, then seven bytes.
  const std::uint8_t payload[9] = {0, 2, 1, 2, 3, 4, 5, 6, 7};
  struct Case {
    std::uint32_t offset, length;
    std::string_view want;
    void (*read)(JournalSpanReader&);
  };
  const Case cases[] = {
      {0, 4, "invalid journal integer span", [](JournalSpanReader& r) { r.integer("f"); }},
      {0, 8, "invalid journal integer span", [](JournalSpanReader& r) { r.u32("f"); }},
      {0, 3, "invalid journal float span", [](JournalSpanReader& r) { r.floating("f"); }},
      {1, 1, "invalid journal bool span", [](JournalSpanReader& r) { r.boolean("f"); }},
      {0, 2, "invalid journal bool span", [](JournalSpanReader& r) { r.boolean("f"); }},
      {1, 1, "invalid journal enum span", [](JournalSpanReader& r) { r.enumeration("f", 2); }},
      {0, 6, "invalid journal usize span", [](JournalSpanReader& r) { r.usize("f"); }},
      {1, 1, "invalid journal optional span", [](JournalSpanReader& r) { r.optional("f"); }},
      {0, 15 - 6, "invalid journal byte array",
       [](JournalSpanReader& r) {
         std::uint8_t out[16];
         r.bytes("f", out);
       }},
      {0, 3, "invalid journal float span",
       [](JournalSpanReader& r) {
         float out[4];
         r.insets("", out);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    gCrafted = head(1, 0, 1, 0);
    putSpan(gCrafted, c.read == cases[9].read ? "right" : "f", c.offset, c.length);
    const JournalCodecView dec = decodeWith(craftedCodec, payload);
    const JournalSpanProgram program = dec.program();
    JournalSpanReader r{program, {}};
    c.read(r);
    EXPECT_EQ(r.refusal, c.want);
  }
  // An enum below its count and a bool of 0 or 1 pass; the first refusal is the one kept.
  gCrafted = head(1, 0, 2, 0);
  putSpan(gCrafted, "e", 1, 1);
  putSpan(gCrafted, "i", 0, 2);
  const JournalCodecView dec = decodeWith(craftedCodec, payload);
  const JournalSpanProgram program = dec.program();
  JournalSpanReader r{program, {}};
  EXPECT_EQ(r.enumeration("e", 3), 2);
  EXPECT_EQ(r.refusal, "");
  r.integer("i");
  r.enumeration("e", 2);
  EXPECT_EQ(r.refusal, "invalid journal integer span");
}

TEST(JournalCodec, SpanLookupTakesTheFirstExactNameAndNestedPresenceNeedsADot) {
  const std::uint8_t payload[4] = {1, 2, 3, 4};
  gCrafted = head(1, 0, 4, 0);
  putSpan(gCrafted, "chrome.insets.top", 0, 1);
  putSpan(gCrafted, "chromeless", 1, 1);
  putSpan(gCrafted, "dup", 2, 1);
  putSpan(gCrafted, "dup", 3, 1);
  const JournalCodecView dec = decodeWith(craftedCodec, payload);
  const JournalSpanProgram p = dec.program();
  EXPECT_TRUE(hasJournalSpan(p, "chrome"));
  EXPECT_TRUE(hasJournalSpan(p, "chrome.insets.top"));
  EXPECT_FALSE(hasJournalSpan(p, "chrome.insets.to"));
  EXPECT_FALSE(hasJournalSpan(p, "chromel"));
  EXPECT_TRUE(hasJournalSpan(p, "chromeless"));
  EXPECT_FALSE(hasJournalSpan(p, "chro"));
  gCrafted = head(1, 0, 1, 0);
  putSpan(gCrafted, "chromeless", 1, 1);
  const JournalCodecView only = decodeWith(craftedCodec, payload);
  EXPECT_FALSE(hasJournalSpan(only.program(), "chrome"));
  const auto dup = findJournalSpan(p, "dup");
  ASSERT_TRUE(dup);
  EXPECT_EQ((*dup)[0], 3);
  EXPECT_FALSE(findJournalSpan(p, "du"));
}

TEST(JournalCodec, FieldAndPathNames) {
  char pathBuffer[kJournalPathNameBytes];
  EXPECT_EQ(pathSpanName(pathBuffer, 0), "paths/0");
  EXPECT_EQ(pathSpanName(pathBuffer, 31), "paths/31");
  EXPECT_EQ(pathSpanName(pathBuffer, UINT64_MAX), "paths/18446744073709551615");
  char buffer[kJournalFieldNameBytes];
  std::string_view name;
  EXPECT_EQ(journalFieldName(name, buffer, "chrome.insets", "top"), PlatformError::Success);
  EXPECT_EQ(name, "chrome.insets.top");
  EXPECT_EQ(journalFieldName(name, buffer, "", "top"), PlatformError::Success);
  EXPECT_EQ(name, "top");
  const std::string prefix(250, 'p');
  EXPECT_EQ(journalFieldName(name, buffer, prefix, "width"), PlatformError::Success);  // 256 bytes
  EXPECT_EQ(name.size(), 256u);
  EXPECT_EQ(journalFieldName(name, buffer, prefix, "height"), PlatformError::NoSpaceLeft);
  JournalFieldList f;
  const float four[4] = {};
  EXPECT_EQ(writeInsetsFields(f, prefix, four), PlatformError::NoSpaceLeft);
}

TEST(JournalCodec, LimitsAtTheEdgeAreAccepted) {
  // An empty encoded payload; 512 spans; a 256-byte span name; spans ending at the payload's end.
  JournalFieldList none;
  gCrafted = head(1, 0, 0, 0);
  EXPECT_EQ(encodeWith(craftedCodec, none).encoded().size(), 0u);
  const std::uint8_t payload[8] = {};
  gCrafted = head(1, 0, 512, 0);
  for (int i = 0; i < 512; ++i) putSpan(gCrafted, "s", 8, 0);
  EXPECT_EQ(decodeWith(craftedCodec, payload).program().count, 512u);
  gCrafted = head(1, 0, 1, 0);
  putSpan(gCrafted, std::string(256, 'n'), 0, 8);
  EXPECT_EQ(decodeWith(craftedCodec, payload).count, 1u);
  gCrafted = head(1, 1, 0, 0);
  EXPECT_EQ(decodeWith(craftedCodec, payload).status, 1u);  // not decodable: the reader's refusal
  gCrafted = head(1, 2, 0, 0);
  EXPECT_FALSE(acceptEncodedJournalRecord(encodeWith(craftedCodec, none), 1'024));  // over budget
}

// Asks the crafted codec: encode with a 1,024 limit, or decode an 8-byte payload.
void askCrafted(bool decode, const std::string& answer) {
  gCrafted = answer;
  JournalFieldList f;
  f.addU64("a", 1);
  const std::uint8_t payload[8] = {};
  if (decode) decodeWith(craftedCodec, payload);
  else encodeWith(craftedCodec, f, "", SessionRecordKind::sessionHeader, 1'024);
}

TEST(JournalCodecDeathTest, AnswersOutsideTheContractEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string manySpans = head(1, 0, 513, 0), longName = head(1, 0, 1, 0), past = head(1, 0, 1, 0),
              trailing = head(1, 0, 1, 0), shortName = head(1, 0, 2, 0), wideSpan = head(1, 0, 1, 0),
              nameOver = head(1, 0, 0, 3), encodeCount = head(1, 0, 7, 0), encodeStatus = head(1, 1, 0, 0);
  for (int i = 0; i < 513; ++i) putSpan(manySpans, "s", 0, 0);
  putSpan(longName, std::string(257, 'n'), 0, 0);
  putSpan(past, "s", 4, 5);
  putSpan(wideSpan, "s", 9, 0);
  putSpan(trailing, "s", 0, 8);
  trailing += "x";
  putSpan(shortName, "s", 0, 0);
  shortName += "ab";
  nameOver += "ab";
  encodeCount += "abc";
  struct Case { bool decode; std::string answer; const char* text; };
  const Case cases[] = {
      {false, head(1, 0, 0, 0).substr(0, 15), "^invalid journal codec header\n"},
      {true, head(2, 0, 0, 0), "^invalid journal codec header\n"},
      {true, head(1, 3, 0, 0), "^invalid journal codec header\n"},
      {true, nameOver, "^invalid journal codec header\n"},
      {false, encodeCount, "^invalid journal encoded extent\n"},
      {false, encodeStatus, "^invalid journal encoded extent\n"},
      {false, head(1, 0, 0, 1) + "w", "^invalid journal encoded extent\n"},
      {true, head(1, 2, 0, 0), "^invalid journal decoded count\n"},
      {true, manySpans, "^invalid journal decoded count\n"},
      {true, longName, "^invalid journal span name\n"},
      {true, past, "^invalid borrowed journal span\n"},
      {true, wideSpan, "^invalid borrowed journal span\n"},
      {true, trailing, "^trailing journal span program\n"},
      {true, shortName, "^short journal span name\n"},
      {false, head(1, 0, 2000, 0) + std::string(2000, 'x'), "^invalid journal codec header\n"},  // past the buffer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_DEATH(askCrafted(c.decode, c.answer), c.text);
  }
}

TEST(JournalCodecDeathTest, AnEncodedFixedRecordOverItsBudgetEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A writer that passed a wider limit than its record's budget gets the codec's answer checked
  // against the budget all the same.
  EXPECT_DEATH(
      {
        JournalFieldList f;
        f.addText("name", std::string(1'100, 'a'));
        gCrafted = head(1, 0, 1'025, 0) + std::string(1'025, 'x');
        acceptEncodedJournalRecord(encodeWith(craftedCodec, f, "", SessionRecordKind::sessionHeader, 4'096), 1'024);
      },
      "^invalid encoded journal capacity\n");
  gCrafted = head(1, 0, 1'024, 0) + std::string(1'024, 'x');
  JournalFieldList f;
  f.addText("name", std::string(1'100, 'a'));
  EXPECT_TRUE(acceptEncodedJournalRecord(encodeWith(craftedCodec, f, "", SessionRecordKind::sessionHeader, 4'096),
                                         1'024));
}

}  // namespace
}  // namespace ui
