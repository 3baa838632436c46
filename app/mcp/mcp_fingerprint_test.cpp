/*
 * Checks the fingerprint streams byte for byte: the expected bytes are built by hand with le64 and
 * text, hashed in one piece with sha256, and compared with what a stream gives when the same
 * fields are fed one at a time. Other tests compare digests with each other, to show that
 * different field sequences stay apart and that an approval changes only with the connection's own
 * fields. The tags and the hexadecimal form are held against literals, so that a change to either
 * shows up here.
 */
#include "app/mcp/mcp_fingerprint.h"

#include <string>

#include <gtest/gtest.h>

#include "app/mcp/mcp_classification.h"
#include "app/mcp/registry_samples_test.h"
#include "platform/crypto/sha256.h"

namespace app::mcp {
namespace {

using platform::crypto::sha256;

// Shifting takes the low byte first whatever the host's byte order: 30000 is 0x7530, which gives
// 0x30, 0x75 and six zero bytes.
std::string le64(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
  return out;
}
// Built without the stream's own code, so a mistake in feedText cannot hide in the expected value.
std::string text(std::string_view t) { return le64(t.size()) + std::string(t); }

constexpr std::string_view kTag = "orvane.mcp.test/v1";

TEST(McpFingerprint, FieldsFeedTheirFramedBytes) {
  // The length 11 is 8 frame bytes plus 3 letters; without it the string would end at the first
  // zero byte.
  EXPECT_EQ(text("abc"), std::string("\x03\0\0\0\0\0\0\0abc", 11)) << "the hand-built stream itself";
  EXPECT_EQ(le64(30000), std::string("\x30\x75\0\0\0\0\0\0", 8));
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture and each feeds fixed
    // values only.
    void (*feed)(FingerprintStream&);
    std::string stream;
  };
  const Case cases[] = {
      {"text abc", [](FingerprintStream& s) { s.feedText("abc"); }, text("abc")},
      {"absent optional", [](FingerprintStream& s) { s.feedOptionalText(std::nullopt); }, std::string(1, '\0')},
      {"present empty optional", [](FingerprintStream& s) { s.feedOptionalText(""); }, "\x01" + le64(0)},
      {"32-bit 30000", [](FingerprintStream& s) { s.feedInteger(std::uint32_t{30000}); }, le64(30000)},
      {"integer 0", [](FingerprintStream& s) { s.feedInteger(0); }, le64(0)},
      {"empty list", [](FingerprintStream& s) { s.feedInteger(0); }, le64(0)},
      {"list of one empty", [](FingerprintStream& s) { s.feedInteger(1); s.feedText(""); }, le64(1) + le64(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The total belongs to the thread and is never reset, so only a difference means anything. It
    // grows in finish(), so the second reading must come after that call.
    const std::uint64_t before = mcpFingerprintBytesFedForTesting();
    FingerprintStream s(kTag);
    c.feed(s);
    EXPECT_EQ(s.finish(), sha256(text(kTag) + c.stream));
    // The benchmarks' count of bytes fed is the stream's own length.
    EXPECT_EQ(mcpFingerprintBytesFedForTesting() - before, text(kTag).size() + c.stream.size());
  }
}

TEST(McpFingerprint, FramesKeepNeighbouringValuesApart) {
  const auto digest = [](void (*feed)(FingerprintStream&)) {
    FingerprintStream s(kTag);
    feed(s);
    return s.finish();
  };
  // Absent is the single byte 0; present but empty is the byte 1 and a zero length, nine bytes in
  // all.
  EXPECT_NE(digest([](FingerprintStream& s) { s.feedOptionalText(std::nullopt); }),
            digest([](FingerprintStream& s) { s.feedOptionalText(""); }));
  // Without frames both sides would feed the bytes abc; the lengths 2 and 1 against 1 and 2 tell
  // them apart.
  EXPECT_NE(digest([](FingerprintStream& s) { s.feedText("ab"); s.feedText("c"); }),
            digest([](FingerprintStream& s) { s.feedText("a"); s.feedText("bc"); }));
  // An empty list against a list holding one empty text: 8 bytes after the tag against 16.
  EXPECT_NE(digest([](FingerprintStream& s) { s.feedInteger(0); }),
            digest([](FingerprintStream& s) { s.feedInteger(1); s.feedText(""); }));
}

TEST(McpFingerprint, AFieldAcrossABlockBoundaryDigestsAsOnePiece) {
  // 8 + 18 tag bytes, then a 100-byte text whose frame and bytes straddle the 64- and 128-byte
  // boundaries; a stream nested inside it has a state of its own and must not disturb it.
  const std::string long_(100, 'x');
  FingerprintStream s(kTag);
  // Its 8 + 28 bytes bring the stream to 62, so the next frame covers bytes 62 to 69 and the long
  // text bytes 70 to 169.
  s.feedText("0123456789012345678901234567");
  {
    // Runs while the outer stream has 62 bytes waiting in an unfinished block, which a shared
    // state would mix up or lose.
    FingerprintStream inner("other");
    inner.feedText("y");
    (void)inner.finish();
  }
  s.feedText(long_);
  EXPECT_EQ(s.finish(), sha256(text(kTag) + text("0123456789012345678901234567") + text(long_)));
}

// The tags open every stored approval, consent and proof: a changed letter would make each of
// them stale.
TEST(McpFingerprint, TagsAreWrittenExactly) {
  const struct {
    std::string_view tag, text;
  } tags[] = {
      {kMcpRuntimeDescriptorTag, "orvane.mcp.runtime-descriptor/v1"},
      {kMcpServerBindingTag, "orvane.mcp.server-binding/v1"},
      {kMcpAbsenceProofTag, "orvane.mcp.absence-proof/v1"},
      {kMcpAuthenticationAbsenceTag, "orvane.mcp.authentication-absence/v1"},
      {kMcpConnectionApprovalTag, "orvane.mcp.connection-approval/v1"},
      {kMcpOAuthConsentTag, "orvane.mcp.oauth-consent/v1"},
      {kMcpOAuthConsentDraftTag, "orvane.mcp.oauth-consent-draft/v1"},
  };
  for (const auto& t : tags) EXPECT_EQ(t.tag, t.text);
}

TEST(McpFingerprint, BindingIdentityHasNoLengths) {
  // The zero is added as a char; appended as a string literal it would count as empty and add
  // nothing.
  EXPECT_EQ(mcpServerBindingIdentity("docs"), sha256(std::string("orvane.mcp.server-binding/v1") + '\0' + "docs"));
  EXPECT_EQ(digestHex(mcpServerBindingIdentity("docs")).size(), 64u);
}

// A digest in text: 64 lower-case digits, first byte first, high nibble first.
TEST(McpFingerprint, DigestsAreWrittenLowerCaseFirstByteFirst) {
  // The well-known SHA-256 test vector for abc, a value that does not come from this code.
  EXPECT_EQ(digestHex(sha256(std::string("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Digest d{};
  // The bytes 0x0f and 0xa0 would show swapped nibbles or a dropped leading zero, and the last
  // byte shows that the loop reaches the end; the 29 zero bytes between give the 58 zeros.
  d[0] = 0x0f;
  d[1] = 0xa0;
  d[31] = 0xc3;
  const std::string expected = "0fa0" + std::string(58, '0') + "c3";
  EXPECT_EQ(digestHex(d), expected);
  EXPECT_EQ(McpFingerprintText(d).view(), expected);
}

TEST(McpFingerprint, ApprovalCoversOnlyTheConnection) {
  testing::Samples samples;
  const McpServerRecord base = samples.http("docs", "docs", "v1/h");
  const std::string approval = mcpConnectionApprovalFingerprint(base);
  struct Edit {
    const char* name;
    void (*apply)(McpServerRecord&);
    // Whether the edit must give another fingerprint, and so make a stored approval stale.
    bool changes;
  };
  const Edit edits[] = {
      {"display name", [](McpServerRecord& s) { s.display_name = "Other"; }, false},
      {"enabled", [](McpServerRecord& s) { s.enabled = false; }, false},
      {"time-out", [](McpServerRecord& s) { s.timeout_ms = 1; }, false},
      {"tools", [](McpServerRecord& s) { s.tools = {"x"}; }, false},
      {"credential reference", [](McpServerRecord& s) { s.transport.headers[0].credential_ref = "v1/other"; }, false},
      {"header name", [](McpServerRecord& s) { s.transport.headers[0].name = "X-Api-Key"; }, true},
      {"url", [](McpServerRecord& s) { s.transport.url = "https://mcp.example.com/v2"; }, true},
      {"negotiation", [](McpServerRecord& s) { s.negotiation = "automatic"; }, true},
      {"auth kind", [](McpServerRecord& s) { s.auth.kind = "none"; }, true},
  };
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.name);
    // A fresh copy for each edit, so that a difference comes from that edit alone.
    McpServerRecord s = base;
    e.apply(s);
    EXPECT_EQ(mcpConnectionApprovalFingerprint(s) != approval, e.changes);
  }
  // The approval stream as the classification documents it.
  const std::string stream = text("orvane.mcp.connection-approval/v1") + text("modern_only") + text("static") +
                             text("streamable_http") + std::string(1, '\0') + le64(0) + std::string(1, '\0') +
                             le64(0) + "\x01" + text("https://mcp.example.com/mcp") + le64(1) + text("Authorization");
  // The header adds its name but not its credential reference, which is why the table expects a
  // new reference to keep the approval and a new name to change it.
  EXPECT_EQ(approval, digestHex(sha256(stream)));
}

}  // namespace
}  // namespace app::mcp
