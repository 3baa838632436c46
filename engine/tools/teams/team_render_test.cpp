/*
 * Checks the escaper, the protocol classification, the block format and the sender check. The
 * escaper is tested twice over: against fixed expected strings, and against a simple
 * byte-at-a-time version on texts chosen to put special bytes at block and piece edges. The
 * rendering tests write a real team config to a temporary directory, then run the lead pass and
 * the teammate pass into one text and one consumed list, so they see the order, the separators and
 * which messages count as used.
 */
#include "engine/tools/teams/team_render.h"

#include <cstdint>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/tools/teams/team_store.h"
#include "tests/support/escape_texts.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::tools::teams {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using testing_support::IsOk;
using testing_support::TempDir;

// The lead session id, which a genuine lead message carries as its lease id too. kLeaseA is the
// lease the config records for member "a"; kLeaseOld is just as well formed but recorded nowhere,
// so it fails on the comparison and not on its form.
constexpr std::string_view kLead = "0123456789abcdef01234567";
constexpr std::string_view kLeaseA = "00000000000000000000000a";
constexpr std::string_view kLeaseOld = "00000000000000000000000f";

std::string escaped(std::string_view text) {
  std::string out;
  escapeXmlText(out, text);
  return out;
}

// Replacement goes byte by byte, not once per broken sequence: the cut pair E2 82 gives two U+FFFD
// and a three-byte surrogate gives three. The apostrophe is copied, and a NUL needs the string
// constructor that takes a length, since a literal would end there.
TEST(EscapeXmlTextTest, EntitiesControlBytesAndBrokenUtf8) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const Case cases[] = {
      {"entities", "a<b & \"c\" > 'd'", "a&lt;b &amp; &quot;c&quot; &gt; 'd'"},
      {"bell", "x\x07y", "x\xEF\xBF\xBDy"},
      {"nul and del", std::string("\0\x7F", 2), "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"vertical tab and form feed", "\x0B\x0C", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"tab lf cr kept", "\t\n\r", "\t\n\r"},
      {"lone continuation", "a\x80z", "a\xEF\xBF\xBDz"},
      {"cut sequence", "\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"four-byte emoji", "\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
      {"two and three bytes", "\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong three bytes", "\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"specials inside long runs", "abcdefgh<ijklmnop&qrstuvw\"xyz0123>45678\x01",
       "abcdefgh&lt;ijklmnop&amp;qrstuvw&quot;xyz0123&gt;45678\xEF\xBF\xBD"},
      {"a multi-byte character inside a run", "abcdef\xC3\xA9ghijklmn", "abcdef\xC3\xA9ghijklmn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escaped(c.in), c.want);
  }
  // Output longer than the writer's buffer, appended after what the text held.
  std::string out = "head:";
  // 5 bytes of head, 5000 quotes of 6 bytes each and 5000 plain bytes make 35005. The last entity
  // starts at 5 + 4999 * 6 = 29999, so finding "&quot;x" there shows that nothing was lost or
  // repeated on the way.
  escapeXmlText(out, std::string(5000, '"') + std::string(5000, 'x'));
  EXPECT_EQ(out.size(), 5 + 5000 * 6 + 5000u);
  EXPECT_EQ(out.substr(0, 11), "head:&quot;");
  EXPECT_EQ(out.substr(out.size() - 3), "xxx");
  EXPECT_EQ(out.find("&quot;x"), 5 + 4999 * 6u);
}

// The escape written one byte at a time, as the writer did before it scanned blocks: the
// reference the block scan must match byte for byte.
std::string escapedByteByByte(std::string_view text) {
  // False past the end of the text, which is how a sequence cut short by the end comes out as
  // invalid.
  const auto continuation = [&](std::size_t at) {
    return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else if (c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c < 0x7F)) out += static_cast<char>(c);
    // The chain above added nothing for control bytes and DEL; they get their replacement here,
    // and each ASCII byte moves on by one.
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') out += "\xEF\xBF\xBD";
      if (c == 0x7F) out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::size_t length = 0;
    // 0 stands in for a missing second byte; the branches below test continuation(i + 1) first, so
    // it does not decide anything.
    const auto second = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    // Two-byte leads start at C2 because C0 and C1 could only encode ASCII in overlong form. The
    // limits on the second byte do the same work further down: E0 below A0 and F0 below 90 are
    // overlong, ED above 9F is a surrogate, and F4 above 8F lies past U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF && continuation(i + 1)) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF && continuation(i + 1) && continuation(i + 2) &&
               !(c == 0xE0 && second < 0xA0) && !(c == 0xED && second > 0x9F)) {
      length = 3;
    } else if (c >= 0xF0 && c <= 0xF4 && continuation(i + 1) && continuation(i + 2) && continuation(i + 3) &&
               !(c == 0xF0 && second < 0x90) && !(c == 0xF4 && second > 0x8F)) {
      length = 4;
    }
    // Only the lead byte is replaced and skipped, so the bytes after it are judged afresh. For E2
    // 82 at the end of a text, E2 fails for want of a third byte, then 82 fails as a lone
    // continuation.
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

// The block scan and the simple version have to agree on every input here; a difference points at
// the mask, the table or the handling of characters that cross a block edge.
TEST(EscapeXmlTextTest, BlockScanMatchesTheByteByByteEscape) {
  // Pieces that need work, each set at every offset of two 32-byte blocks inside plain text, with
  // text after it or at the very end, so each lands at each block position and across each edge.
  const std::string pieces[] = {
      "&",
      "<",
      ">",
      "\"",
      "'",
      std::string(1, '\0'),
      "\x7F",
      "\x01",
      "\x1F",
      "\t\n\r",
      "\xC3\xA9",                  // two bytes
      "\xE2\x82\xAC",              // three bytes
      "\xF0\x9F\x98\x80",          // four bytes
      "\xEF\xBF\xBF",              // U+FFFF
      "\xF4\x8F\xBF\xBF",          // U+10FFFF
      "\xED\x9F\xBF",              // U+D7FF, the last before the surrogates
      "\xED\xA0\x80",              // a surrogate
      "\xC0\xAF",                  // an overlong two-byte form
      "\xE0\x80\xAF",              // an overlong three-byte form
      "\xF0\x8F\xBF\xBF",          // an overlong four-byte form
      "\xF4\x90\x80\x80",          // above U+10FFFF
      "\x80",                      // a lone continuation
      "\xBF\xBF\xBF\xBF\xBF",      // continuations only
      "\xE2\x82",                  // a cut three-byte sequence
      "\xF0\x9F\x98",              // a cut four-byte sequence
      "\xC3",                      // a lone lead
      "\xFF\xFE\xF5\xF8",          // bytes that lead nothing
      "\xC3\xA9\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x82\xAC",  // a run of characters
      "&<>\"&<>\"&<>\"&<>\"&<>\"",  // a run of entities
  };
  // Bytes from both sides of the decisions in the escape: the specials, the first and last valid
  // leads, and second bytes such as 9F and A0 or 8F and 90, where a sequence turns from valid to
  // invalid.
  const std::string alphabet = std::string("ab &<>\"\t\n\r\x7F\x01", 13) + std::string(1, '\0') +
                               "\x80\xBF\xC2\xC3\xDF\xE0\xE2\xED\xEF\xF0\xF4\xF5\xFF\xA0\x9F\x90\x8F";
  testing_support::expectEscapeMatchesReference(pieces, alphabet, escaped, escapedByteByByte);
  // Every text of one or two bytes, and texts shorter than a block of every length.
  for (unsigned a = 0; a < 256; ++a) {
    // Together 256 one-byte and 65536 two-byte texts. ASSERT stops at the first mismatch and
    // prints the byte values, rather than thousands of failures.
    const std::string one(1, static_cast<char>(a));
    ASSERT_EQ(escaped(one), escapedByteByByte(one)) << a;
    for (unsigned b = 0; b < 256; ++b) {
      const std::string two = one + static_cast<char>(b);
      ASSERT_EQ(escaped(two), escapedByteByByte(two)) << a << ' ' << b;
    }
  }
}

TEST(EscapeXmlTextTest, LongTextsAcrossThePiecesTheWriterTakes) {
  // More than one 16 KiB piece of input, with a character and an entity at each piece edge.
  std::string text;
  while (text.size() < 70000) text += "Step <3> \"x\" & caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x80\x94 plain text\n";
  // The first three multiples of 16384; the text is at least 70000 bytes long, so each edge has
  // plenty of text after it.
  for (const std::size_t edge : {16384u, 32768u, 49152u}) {
    for (std::size_t back = 0; back < 4; ++back) {
      std::string cut = text;
      // Puts a four-byte character so that it starts 0 to 3 bytes before the edge: with back at 1,
      // one byte lies before the edge and three after. Four bytes replace four, so the length
      // stays the same. The overwrite may also cut a character that was already there, which both
      // versions must treat alike.
      cut.replace(edge - back, 4, "\xF0\x9F\x98\x80");
      // An entity and an invalid byte shortly after the edge, to show that escaping carries on
      // correctly in the next piece.
      cut.insert(edge + 8, "&\xFF");
      ASSERT_EQ(escaped(cut), escapedByteByByte(cut)) << edge << ' ' << back;
    }
  }
  std::string out = "head:";
  escapeXmlText(out, text);
  EXPECT_EQ(out, "head:" + escapedByteByByte(text));
}

// The name must match byte for byte, so "Shutdown_Request" is plain. So are a type that is no
// string, the right word under another key, an object with no closing brace, and an array. Blanks
// and line ends around the object are ignored.
TEST(TeammateMessageTypeTest, OnlyAnObjectWithAKnownTypeIsAProtocolMessage) {
  struct Case {
    const char* text;
    TeammateMessageType want;
  };
  const Case cases[] = {
      {" \n\t{\"type\":\"shutdown_request\",\"request_id\":\"r\"}\r\n", TeammateMessageType::ShutdownRequest},
      {"{\"type\":\"Shutdown_Request\"}", TeammateMessageType::Plain},
      {"{\"type\":\"idle_notification\"}", TeammateMessageType::IdleNotification},
      {"{\"type\":\"mode_set_request\"}", TeammateMessageType::ModeSetRequest},
      {"{\"type\":7}", TeammateMessageType::Plain},
      {"{\"kind\":\"shutdown_request\"}", TeammateMessageType::Plain},
      {"{\"type\":\"shutdown_request\"", TeammateMessageType::Plain},
      {"[\"shutdown_request\"]", TeammateMessageType::Plain},
      {"please stop", TeammateMessageType::Plain},
      {"", TeammateMessageType::Plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseTeammateMessageType(c.text), c.want);
  }
}

// The first block has neither attribute; the second adds values that contain a quote and an
// ampersand, to show that attributes are escaped just as the text is.
TEST(TeammateBlockTest, ABlockHasColourAndSummaryOnlyWhenTheMessageHasThem) {
  support::MailboxMessage m;
  m.from = "worker";
  m.text = "a < b";
  std::string out;
  renderTeammateBlock(out, m);
  EXPECT_EQ(out, "<teammate-message teammate_id=\"worker\">\na &lt; b\n</teammate-message>");
  m.color = "bl\"ue";
  m.summary = "s&s";
  out.clear();
  renderTeammateBlock(out, m);
  EXPECT_EQ(out,
            "<teammate-message teammate_id=\"worker\" color=\"bl&quot;ue\" summary=\"s&amp;s\">\na &lt; "
            "b\n</teammate-message>");
}

// Gives each test its own config file, whose single member is "a" with the lead's session and
// kLeaseA.
class RenderTeammateMessagesTest : public ::testing::Test {
 protected:
  // The lead is not listed as a member; its messages are judged by the reader's session id alone.
  // A failed write here is fatal, so googletest skips the test body.
  void SetUp() override {
    TeamConfig config;
    config.name = "t";
    config.leadAgentId = "team-lead@t";
    config.leadSessionId = std::string(kLead);
    TeamMember a;
    a.agentId = "a@t";
    a.name = "a";
    a.sessionId = std::string(kLead);
    a.leaseId = std::string(kLeaseA);
    config.members.push_back(a);
    configPath_ = dir_.file("config.json");
    ASSERT_THAT(writeTeamConfig(config, configPath_), IsOk());
  }

  // Sets the position by hand, since these messages do not come from a parsed inbox; the tests use
  // it to tell which message was consumed.
  static support::MailboxMessage from(std::string sender, std::string text, std::string_view sid,
                                      std::string_view lease, std::uint64_t position) {
    support::MailboxMessage m;
    m.from = std::move(sender);
    m.text = std::move(text);
    m.timestamp = "2026-01-01T00:00:00.000Z";
    m.sessionId = std::string(sid);
    m.leaseId = std::string(lease);
    m.position = position;
    return m;
  }

  // Both passes, as the runner makes them.
  std::string render(const support::MailboxList& messages, support::MailboxList& consumed) {
    // The lead pass comes first, and both passes append to the same out and consumed; the second
    // pass therefore supplies the blank line between the blocks.
    std::string out;
    const TeammateMailReader reader{.leadSessionId = kLead, .configPath = configPath_};
    EXPECT_THAT(renderTeammateMessages(reader, out, messages, true, consumed), IsOk());
    EXPECT_THAT(renderTeammateMessages(reader, out, messages, false, consumed), IsOk());
    return out;
  }

  TempDir dir_;
  std::string configPath_;
};

// The teammate's message is older, yet the lead's block is rendered first. consumed follows the
// order of rendering, so its positions read 1, then 0.
TEST_F(RenderTeammateMessagesTest, TheLeadsBlockComesFirstThenABlankLineThenTheTeammates) {
  const support::MailboxList messages = {from("a", "from a", kLead, kLeaseA, 0),
                                         from("team-lead", "from lead", kLead, kLead, 1)};
  support::MailboxList consumed;
  EXPECT_EQ(render(messages, consumed),
            "<teammate-message teammate_id=\"team-lead\">\nfrom lead\n</teammate-message>\n\n"
            "<teammate-message teammate_id=\"a\">\nfrom a\n</teammate-message>");
  EXPECT_THAT(consumed, ElementsAre(Field(&support::MailboxMessage::position, 1u),
                                    Field(&support::MailboxMessage::position, 0u)));
}

TEST_F(RenderTeammateMessagesTest, SendersOutsideTheCurrentTeamAreConsumedWithoutBeingRendered) {
  struct Case {
    const char* name;
    support::MailboxMessage message;
  };
  // Starts from a message that would be accepted and removes its two ids, so their absence is the
  // sole reason for refusal.
  support::MailboxMessage noIds = from("a", "x", kLead, kLeaseA, 0);
  noIds.sessionId.reset();
  noIds.leaseId.reset();
  // Each case breaks one condition of the sender check and keeps the rest as a genuine message
  // would have them, so a dropped condition shows up under its own name.
  const Case refused[] = {
      {"lead stamped with another lease", from("team-lead", "x", kLead, kLeaseA, 0)},
      {"former teammate with an old lease", from("a", "x", kLead, kLeaseOld, 0)},
      {"another lead session", from("a", "x", kLeaseOld, kLeaseA, 0)},
      {"upper-case session id", from("a", "x", "0123456789ABCDEF01234567", kLeaseA, 0)},
      {"23-character lease", from("a", "x", kLead, kLeaseA.substr(1), 0)},
      {"no ids", noIds},
      {"unknown member", from("b", "x", kLead, kLeaseA, 0)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    support::MailboxList consumed;
    EXPECT_EQ(render({c.message}, consumed), "");
    // Refused mail still counts as used, and exactly once: of the two passes only one takes a
    // given sender.
    EXPECT_EQ(consumed.size(), 1u);
  }
}

// The message carries the lead's correct ids, so it would pass the sender check. It stays out of
// both results because its type is looked at first.
TEST_F(RenderTeammateMessagesTest, ProtocolMessagesAreLeftForTheRunner) {
  const support::MailboxList messages = {
      from("team-lead", "{\"type\":\"shutdown_request\",\"request_id\":\"r1\"}", kLead, kLead, 0)};
  support::MailboxList consumed;
  EXPECT_EQ(render(messages, consumed), "");
  EXPECT_TRUE(consumed.empty());
}

// With the file gone, member "a" cannot be confirmed and is refused, although its ids are right.
// The lead's message still renders because its check does not read the config. Both are consumed.
TEST_F(RenderTeammateMessagesTest, AnUnreadableConfigRefusesEveryTeammateSender) {
  ASSERT_EQ(::unlink(configPath_.c_str()), 0);
  support::MailboxList consumed;
  EXPECT_EQ(render({from("a", "x", kLead, kLeaseA, 0), from("team-lead", "y", kLead, kLead, 1)}, consumed),
            "<teammate-message teammate_id=\"team-lead\">\ny\n</teammate-message>");
  EXPECT_EQ(consumed.size(), 2u);
}

}  // namespace
}  // namespace engine::tools::teams
