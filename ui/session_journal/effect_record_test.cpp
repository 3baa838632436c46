/*
 * Checks the effect-result decoder against records built by effectPayload: exact lengths for the
 * different tails, defaults where a tail is absent, and rejection of bad or cut records. The
 * rejected records are valid ones with a small change, which ties the failure to that change.
 */
#include "ui/session_journal/effect_record.h"

#include <string>

#include <gtest/gtest.h>

#include "ui/session_journal/journal_test_support.h"

namespace ui {
namespace {

using namespace journal_testing;

PlatformError decode(const std::string& bytes, EffectResult* out) {
  return decodeJournalEffect(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), out);
}

TEST(EffectRecord, ShortestRecordsOfEachTail) {
  struct Case {
    std::uint8_t kind;
    std::size_t length;
  };
  // With empty texts the common layout takes 271 bytes. Persist adds an outcome byte and a 24-byte
  // blob reference (296), db the blob reference alone (295), and credentials 1 + 1 + 8 + 16 + 32 =
  // 58 bytes (329).
  for (const Case& c : {Case{1, 271}, Case{16, 296}, Case{17, 295}, Case{18, 329}}) {
    SCOPED_TRACE(c.kind);
    Effect e;
    e.kind = c.kind;
    const std::string bytes = effectPayload(e);
    ASSERT_EQ(bytes.size(), c.length);
    EffectResult r{};
    ASSERT_EQ(decode(bytes, &r), PlatformError::Success);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.key, 7u);
    EXPECT_EQ(decode(bytes + "x", &r), PlatformError::JournalCorrupt);
    EXPECT_EQ(decode(bytes.substr(0, bytes.size() - 1), &r), PlatformError::JournalCorrupt);
  }
}

TEST(EffectRecord, DbRecordsTakeTheDefaultsOfOtherTails) {
  Effect e;
  e.kind = 17;
  EffectResult r{};
  ASSERT_EQ(decode(effectPayload(e), &r), PlatformError::Success);
  EXPECT_EQ(r.persistOutcome, 1);
  EXPECT_EQ(r.credentialsOperation, 1);
  EXPECT_EQ(r.credentialsSecretLength, 0u);
}

TEST(EffectRecord, FieldsAndRangesAreChecked) {
  Effect withPayload;
  withPayload.payload = "hello";
  withPayload.stderrTail = "err";
  withPayload.imageOutcome = 14;
  EffectResult r{};
  const std::string kept = effectPayload(withPayload);  // the decoded texts point into it
  ASSERT_EQ(decode(kept, &r), PlatformError::Success);
  EXPECT_EQ(r.payload.view(), "hello");
  EXPECT_EQ(r.stderrTail.view(), "err");
  EXPECT_EQ(r.imageOutcome, 14);
  const auto with = [](Effect e, auto set) {
    set(e);
    return effectPayload(e);
  };
  std::string longK = effectPayload(Effect{});
  // Byte 0 is the kind and bytes 1 to 8 are the key, so byte 9 is the first byte of the payload's
  // length.
  longK[9] = 0x7f;  // K claims more bytes than follow
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Range cases sit one step past the limit, such as image outcome 15 where 14 was accepted above.
  // The last case keeps 272 bytes: the 271 common ones and the persist outcome, without its blob
  // reference.
  const Case kCases[] = {
      {"kind 0", with(Effect{}, [](Effect& e) { e.kind = 0; })},
      {"kind 21", with(Effect{}, [](Effect& e) { e.kind = 21; })},
      {"exit reason 5", with(Effect{}, [](Effect& e) { e.exitReason = 5; })},
      {"truncated 2", with(Effect{}, [](Effect& e) { e.truncated = 2; })},
      {"image outcome 15", with(Effect{}, [](Effect& e) { e.imageOutcome = 15; })},
      {"payload past the end", longK},
      {"persist cut after its outcome", with(Effect{}, [](Effect& e) { e.kind = 16; }).substr(0, 272)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.bytes, &r), PlatformError::JournalCorrupt);
  }
  EXPECT_EQ(effectKindName(11), "image");
  EXPECT_EQ(effectKindName(20), "channel_source");
}

}  // namespace
}  // namespace ui
