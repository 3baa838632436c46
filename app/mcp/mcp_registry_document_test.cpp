/*
 * Pins down the form of the registry text by sending documents through the writer, the strict
 * reader and the prescan. Most tests build a document from Samples, turn it into text with textOf,
 * damage or trim that text and read it again, so the expected refusal hangs on one small change.
 * The records hold views into strings kept by the test's Samples or into literals, so the Samples
 * object has to outlive the documents made with it. The later tests parse the text as generic JSON
 * and walk its objects with forEachObject, checking them against tables of member names; a member
 * added to the format has to be added to those tables too.
 */
#include "app/mcp/mcp_registry_document.h"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/mcp/mcp_registry_check.h"
#include "app/mcp/mcp_registry_compare.h"
#include "app/mcp/registry_samples_test.h"
#include "platform/json/parse.h"
#include "platform/json/write.h"
#include "tests/support/matchers.h"

namespace app::mcp {
namespace {

using testing::documentOf;
using testing::Samples;
using testing::textOf;
using testing_support::ErrorIs;

// A document with a stdio and an HTTP server, OAuth with consent and grant, an operation in
// progress and a generation above 2^53.
McpSettingsDocument fullDocument(Samples& samples) {
  // 2^53 + 7 is 9007199254740999, an odd number past the range in which a double holds every
  // integer. A reader or writer that passed the generation through a double would change it.
  McpSettingsDocument d = documentOf((std::uint64_t{1} << 53) + 7, {samples.stdio("files", "files"),
                                                                   samples.http("docs", "docs", "v1/docs-key"),
                                                                   samples.oauth("tracker", "tracker")});
  d.servers[0].transport.environment = {};
  // Two names that differ only in case: both have to pass the document check and come back, so
  // tool names are not folded when duplicates are looked for.
  d.servers[1].tools = {"search", "Search"};
  d.oauth_operation = samples.refreshOf(d.servers[2]);
  return d;
}

TEST(McpRegistryDocument, WriterReaderWriterIsByteIdentical) {
  Samples samples;
  const McpSettingsDocument d = fullDocument(samples);
  // Each server is classified before anything is written, so a sample with a defect is reported by
  // its id and defect rather than as an unexplained failure of the writer.
  for (const auto& s : d.servers) {
    const auto c = classifyMcpServerConnection(s, kMcpRegistryLimits);
    EXPECT_FALSE(c.failed) << s.id << " defect " << int(c.defect);
  }
  const std::string first = textOf(d);
  ASSERT_EQ(first.front(), '{') << first;
  // The comma in the searched text matters: it shows that the number ends there, with all its
  // digits, and without a closing quote.
  EXPECT_NE(first.find("\"generation\":9007199254740999,"), std::string::npos) << "unquoted above 2^53";
  auto read = readMcpSettingsDocument(first, kMcpRegistryLimits);
  ASSERT_TRUE(read.has_value()) << errorName(read.error());
  EXPECT_EQ(read->generation, d.generation);
  ASSERT_EQ(read->servers.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(mcpServerSettingsEqual(read->servers[i], d.servers[i])) << i;
  EXPECT_TRUE(mcpOAuthOperationEqual(read->oauth_operation, d.oauth_operation));
  // The byte comparison covers every member that is written, whatever the equality functions above
  // look at, and shows that a second pass through the writer changes nothing.
  EXPECT_EQ(textOf(*read), first);
}

// One whole text, compared byte for byte: the order of the members, no white space, null for each
// absent optional and [] for each empty list. The literal has to change with any change to what
// the writer puts out.
TEST(McpRegistryDocument, TheFileFormIsFixed) {
  Samples samples;
  McpSettingsDocument d = documentOf(1, {samples.stdio("a", "a")});
  // Without an approval the server is still written with enabled true; the missing approval shows
  // as null, not as a missing member.
  d.servers[0].connection_approval.reset();
  d.servers[0].transport.arguments = {{"x", std::nullopt}};
  d.servers[0].tools = {};
  EXPECT_EQ(textOf(d),
            "{\"schema_version\":2,\"generation\":1,\"oauth_operation\":null,\"servers\":[{\"id\":\"a\",\"namespace\":"
            "\"a\",\"display_name\":\"Local files\",\"enabled\":true,\"negotiation\":\"automatic\",\"timeout_ms\":30000,"
            "\"transport\":{\"kind\":\"stdio\",\"command\":\"/usr/bin/mcp-files\",\"arguments\":[{\"literal\":\"x\","
            "\"credential_ref\":null}],\"cwd\":\"/srv\",\"environment\":[],\"url\":null,\"headers\":[]},\"auth\":{"
            "\"kind\":\"none\",\"oauth\":null},\"connection_approval\":null,\"tools\":[]}]}");
}

// Inserts right behind the first occurrence of the marker, so a marker of "{" puts the new member
// first in the top-level object. The inserted text brings its own trailing comma, since another
// member follows it.
std::string withMember(const std::string& text, std::string_view after, std::string_view insert) {
  std::string out = text;
  const std::size_t at = out.find(after);
  EXPECT_NE(at, std::string::npos) << after;
  out.insert(at + after.size(), insert);
  return out;
}

TEST(McpRegistryDocument, ReaderRefusesAnythingButTheExactForm) {
  Samples samples;
  const std::string good = textOf(documentOf(3, {samples.stdio("a", "a")}));
  // JSON allows white space after the value, so padding with spaces makes a text of exactly
  // 262,144 bytes that is still valid. One more space makes 262,145, and only the size can be the
  // cause of that refusal.
  std::string exact(kMcpRegistryMaxBytes, ' ');
  exact.replace(0, good.size(), good);
  std::string over = exact + " ";
  // The server has all the members a version 1 server needs, tools included, which leaves auth, a
  // member known only to version 2, as the one to refuse.
  const std::string v1Auth =
      "{\"schema_version\":1,\"generation\":1,\"servers\":[{\"id\":\"a\",\"namespace\":\"a\",\"display_name\":\"A\","
      "\"enabled\":true,\"negotiation\":\"automatic\",\"timeout_ms\":1,\"transport\":{\"kind\":\"stdio\"},"
      "\"auth\":{\"kind\":\"none\",\"oauth\":null},\"tools\":[]}]}";
  struct Case {
    const char* name;
    std::string text;
    Error want;
  };
  // The short literal texts use an empty servers list, which is acceptable in itself (the number
  // test below reads such documents), so each is refused for the one thing its name states.
  const Case cases[] = {
      {"empty", "", Error::RegistryEmpty},
      {"262,145 bytes", over, Error::RegistryTooLarge},
      {"not an object", "[]", Error::RegistryCorrupt},
      {"malformed", "{\"schema_version\":2,", Error::RegistryCorrupt},
      {"unknown top-level member", withMember(good, "{", "\"extra\":1,"), Error::RegistryCorrupt},
      {"unknown server member", withMember(good, "\"id\":\"a\",", "\"colour\":\"red\","), Error::RegistryCorrupt},
      {"unknown transport member", withMember(good, "\"kind\":\"stdio\",", "\"shell\":true,"), Error::RegistryCorrupt},
      {"generation 0", "{\"schema_version\":2,\"generation\":0,\"oauth_operation\":null,\"servers\":[]}",
       Error::RegistryCorrupt},
      {"schema 3", "{\"schema_version\":3,\"generation\":1,\"oauth_operation\":null,\"servers\":[]}",
       Error::RegistryCorrupt},
      {"missing member", "{\"schema_version\":2,\"generation\":1,\"servers\":[]}", Error::RegistryCorrupt},
      {"null list", "{\"schema_version\":2,\"generation\":1,\"oauth_operation\":null,\"servers\":null}",
       Error::RegistryCorrupt},
      {"fractional generation", "{\"schema_version\":2,\"generation\":1.5,\"oauth_operation\":null,\"servers\":[]}",
       Error::RegistryCorrupt},
      {"time-out past 32 bits", [&] {
         // 4294967296 is 2^32, one more than the 32-bit timeout_ms can hold. Cut to 32 bits it
         // would become 0, so the reader has to refuse it rather than narrow it.
         std::string t = good;
         t.replace(t.find("30000"), 5, "4294967296");
         return t;
       }(), Error::RegistryCorrupt},
      {"version 1 server with auth", v1Auth, Error::RegistryCorrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(readMcpSettingsDocument(c.text, kMcpRegistryLimits), ErrorIs(c.want));
  }
  // Comparing the expected with a plain value is false when it holds an error, so one check covers
  // both success and value. The same text prefix of an unknown member is refused by the full
  // reader in the cases above.
  EXPECT_EQ(readMcpSchemaVersion(withMember(good, "{", "\"extra\":{\"deep\":[1]},")), std::uint8_t{2})
      << "the prescan alone skips unknown top-level members";
  EXPECT_TRUE(readMcpSettingsDocument(exact, kMcpRegistryLimits).has_value()) << "262,144 bytes are read";
  EXPECT_THAT(readMcpSchemaVersion(over), ErrorIs(Error::RegistryTooLarge));
  EXPECT_EQ(readMcpSchemaVersion(exact), std::uint8_t{2}) << "the prescan reads 262,144 bytes too";
  // The prescan's own refusals: all of them read as a damaged file.
  for (const std::string_view text : {"[]", "{\"generation\":1}", "{\"schema_version\":2,\"schema_version\":2}",
                                      "{\"schema_version\":256}", "{\"schema_version\":\"x\"}", "{\"schema_version\":2} {}"}) {
    // In turn: no object, no schema_version, the member given twice, a number past 8 bits (256
    // would wrap to 0), a text that is no number, and a second value after the object.
    SCOPED_TRACE(text);
    EXPECT_THAT(readMcpSchemaVersion(text), ErrorIs(Error::RegistryCorrupt));
  }
  // An empty text has its own error, apart from a damaged one, so a caller can tell the two cases
  // from each other.
  EXPECT_THAT(readMcpSchemaVersion(""), ErrorIs(Error::RegistryEmpty));
}

TEST(McpRegistryDocument, NumbersMayBeWholeFractionsOrQuoted) {
  const auto generation = [](std::string_view g) -> std::uint64_t {
    const auto d = readMcpSettingsDocument(
        "{\"schema_version\":2,\"generation\":" + std::string(g) + ",\"oauth_operation\":null,\"servers\":[]}",
        kMcpRegistryLimits);
    // 0 can stand for a refusal here because a generation of 0 is itself refused, so no accepted
    // document returns it.
    return d ? d->generation : 0;
  };
  // A fraction or an exponent is accepted as long as the value is whole: 4.0 is 4 and 2e3 is 2000.
  EXPECT_EQ(generation("4.0"), 4u);
  EXPECT_EQ(generation("2e3"), 2000u);
  EXPECT_EQ(generation("\"12\""), 12u);
  EXPECT_EQ(generation("\"12x\""), 0u) << "a string that only begins with a number";
  EXPECT_EQ(generation("\"\""), 0u);
  // The largest 64-bit value is read exactly; the next line adds one, which no longer fits and is
  // refused instead of being wrapped or clamped.
  EXPECT_EQ(generation("18446744073709551615"), 18446744073709551615u);
  EXPECT_EQ(generation("18446744073709551616"), 0u);
  EXPECT_EQ(generation("-1"), 0u);
  // A long run of digits scaled by an exponent of seven digits: whole only when the exponent
  // leaves no digit below the point.
  EXPECT_EQ(generation("1" + std::string(100'004, '0') + "e-1000000"), 0u) << "far below 1";
  // The value is 10^100004 times 10^-1000000, which is 10^-899996 and not whole. An exponent cut
  // to its first six digits would leave 10^4, a whole number, and the text would be wrongly
  // accepted. Quoting has to make no difference.
  EXPECT_EQ(generation("\"1" + std::string(100'004, '0') + "e-1000000\""), 0u) << "far below 1, quoted";
  // Here the exponent takes away exactly the 100,004 zeros and leaves 1, so a long run of digits
  // is no reason to refuse by itself.
  EXPECT_EQ(generation("1" + std::string(100'004, '0') + "e-100004"), 1u);
}

// In a transport only kind is demanded; the optional texts default to absent and the lists to
// empty. The text is written by hand because the writer puts out all seven members and could not
// produce it.
TEST(McpRegistryDocument, ATransportWithOnlyAKindReadsEmpty) {
  const std::string text =
      "{\"schema_version\":2,\"generation\":1,\"oauth_operation\":null,\"servers\":[{\"id\":\"a\",\"namespace\":\"a\","
      "\"display_name\":\"A\",\"enabled\":false,\"negotiation\":\"automatic\",\"timeout_ms\":1,\"transport\":{"
      "\"kind\":\"stdio\"},\"auth\":{\"kind\":\"none\",\"oauth\":null},\"connection_approval\":null,\"tools\":[]}]}";
  const auto d = readMcpSettingsDocument(text, kMcpRegistryLimits);
  ASSERT_TRUE(d.has_value()) << errorName(d.error());
  const McpTransportSettings& t = d->servers[0].transport;
  EXPECT_FALSE(t.command || t.url || t.cwd);
  EXPECT_TRUE(t.arguments.empty() && t.environment.empty() && t.headers.empty());
}

TEST(McpRegistryDocument, VersionOneConvertsWithoutItsLiteralValues) {
  // The first server has one header with a literal value and one that already points to a
  // credential, and it leaves out tools. The second has neither headers nor environment, which
  // lets the test compare the two kinds of auth that the conversion chooses.
  const std::string text =
      "{\"schema_version\":1,\"generation\":4,\"servers\":[{\"id\":\"docs\",\"namespace\":\"docs\",\"display_name\":"
      "\"Docs\",\"enabled\":true,\"negotiation\":\"automatic\",\"timeout_ms\":5000,\"transport\":{\"kind\":"
      "\"streamable_http\",\"url\":\"https://mcp.example.com/mcp\",\"headers\":[{\"name\":\"Authorization\","
      "\"value\":{\"literal\":\"Bearer s3cret-literal\"}},{\"name\":\"X-Key\",\"value\":{\"literal\":null,"
      "\"credential_ref\":\"v1/docs-key\"}}]}},{\"id\":\"plain\",\"namespace\":\"plain\","
      "\"display_name\":\"Plain\",\"enabled\":true,\"negotiation\":\"automatic\",\"timeout_ms\":1,\"transport\":{"
      "\"kind\":\"stdio\",\"command\":\"/bin/p\",\"arguments\":[{\"literal\":\"-v\"}]},\"tools\":[\"t\"]}]}";
  const auto d = readMcpSettingsDocument(text, kMcpRegistryLimits);
  ASSERT_TRUE(d.has_value()) << errorName(d.error());
  // The converted document carries the current schema number while the generation stays at the 4
  // of the file: reading does not count as a change.
  EXPECT_EQ(d->schema_version, 2);
  EXPECT_EQ(d->generation, 4u);
  const McpServerRecord& docs = d->servers[0];
  // The file says enabled true, so the false comes from the conversion.
  EXPECT_FALSE(docs.enabled);
  // Version 1 has no auth member, so the kind is worked out on conversion: "static" for this
  // server with its header credentials, "none" for the plain one below.
  EXPECT_EQ(docs.auth.kind, "static");
  EXPECT_FALSE(docs.auth.oauth);
  EXPECT_FALSE(docs.connection_approval);
  ASSERT_EQ(docs.transport.headers.size(), 2u);
  EXPECT_EQ(docs.transport.headers[0].name, "Authorization");
  // The header survives by name with no reference, which is how the document says that a value has
  // still to be captured.
  EXPECT_FALSE(docs.transport.headers[0].credential_ref);
  EXPECT_EQ(docs.transport.headers[1].name, "X-Key");
  EXPECT_EQ(docs.transport.headers[1].credential_ref, std::optional<std::string_view>("v1/docs-key"))
      << "a value captured as a credential keeps its reference";
  EXPECT_TRUE(docs.tools.empty());
  EXPECT_EQ(d->servers[1].auth.kind, "none");
  // Writing the converted document shows that the literal is gone from the whole text, not just
  // from the header that held it.
  EXPECT_EQ(textOf(*d).find("s3cret"), std::string::npos);
}

TEST(McpRegistryDocument, WriterRefusesWhatTheCheckRefuses) {
  Samples samples;
  char small[16];
  McpSettingsDocument d = documentOf(1, {samples.stdio("a", "a")});
  // A capacity of 0 is refused as such; the next call offers 16 bytes, too few for any document
  // with a server. Both end in the same error as a document the check refuses.
  EXPECT_THAT(writeMcpSettingsDocument(small, 0, d, kMcpRegistryLimits), ErrorIs(Error::RegistryEncodeFailed));
  EXPECT_THAT(writeMcpSettingsDocument(small, sizeof small, d, kMcpRegistryLimits),
              ErrorIs(Error::RegistryEncodeFailed));
  d.generation = 0;
  // This buffer is as large as a text may ever be, so the refusal below comes from the generation
  // of 0 and not from a lack of room.
  std::string buffer(kMcpRegistryMaxBytes, '\0');
  EXPECT_THAT(writeMcpSettingsDocument(buffer.data(), buffer.size(), d, kMcpRegistryLimits),
              ErrorIs(Error::RegistryEncodeFailed));
  // A document past 262,144 bytes in a larger buffer.
  d.generation = 1;
  // Thirty names of a little over 10,000 bytes make more than 300,000 bytes, past the 262,144
  // allowed. The number added to each name keeps them distinct, and samples.keep holds the
  // strings, since the list stores only views.
  const std::string_view huge = samples.keep(std::string(10'000, 'x'));
  for (auto& s : d.servers) s.tools.clear();
  for (int i = 0; i < 30; ++i) d.servers[0].tools.push_back(samples.keep(std::string(huge) + std::to_string(i)));
  std::string big(2 * kMcpRegistryMaxBytes, '\0');
  // With 524,288 bytes there is room for the text, so only the ceiling can stop it. The second
  // call uses a buffer of just the ceiling's size, where room and ceiling run out together, and
  // too large is the error that has to win.
  EXPECT_THAT(writeMcpSettingsDocument(big.data(), big.size(), d, kMcpRegistryLimits), ErrorIs(Error::RegistryTooLarge));
  EXPECT_THAT(writeMcpSettingsDocument(buffer.data(), buffer.size(), d, kMcpRegistryLimits),
              ErrorIs(Error::RegistryTooLarge));
}

TEST(McpRegistryDocument, StringsKeepTheirEscapes) {
  Samples samples;
  McpSettingsDocument d = documentOf(1, {samples.stdio("a", "a")});
  // The argument mixes characters with a short escape, a control character without one (7) and a
  // letter outside ASCII.
  d.servers[0].transport.arguments = {{"quote \" back \\ nl \n tab \t bell \x07 é", std::nullopt}};
  samples.approve(d.servers[0]);
  const std::string text = textOf(d);
  EXPECT_NE(text.find(R"("quote \" back \\ nl \n tab \t bell \u0007 é")"), std::string::npos) << text;
  const auto read = readMcpSettingsDocument(text, kMcpRegistryLimits);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read->servers[0].transport.arguments[0].literal, *d.servers[0].transport.arguments[0].literal);
}

TEST(McpRegistryDocument, AnOperationWithoutItsDraftMemberReadsWithoutADraft) {
  Samples samples;
  const std::string text = textOf(fullDocument(samples));
  std::string without = text;
  // The leading comma is part of the erased piece because consent_draft is the last member of the
  // operation; taking the comma along leaves valid JSON, so the test is about the member and not
  // about syntax.
  const std::string_view draft = ",\"consent_draft\":null";
  const std::size_t at = without.find(draft);
  ASSERT_NE(at, std::string::npos) << text;
  without.erase(at, draft.size());
  const auto read = readMcpSettingsDocument(without, kMcpRegistryLimits);
  ASSERT_TRUE(read.has_value()) << errorName(read.error());
  ASSERT_TRUE(read->oauth_operation.has_value());
  EXPECT_FALSE(read->oauth_operation->consent_draft);
  EXPECT_EQ(textOf(*read), text) << "written back with the member, as null";
  // Every other member of the operation is required.
  std::string noRevision = text;
  const std::string_view revision = ",\"token_revision\":";
  const std::size_t r = noRevision.find(revision);
  ASSERT_NE(r, std::string::npos);
  // The piece ends just before the next comma, the one in front of consent_draft. That works
  // because the revision of a refresh is a bare number with no comma in it.
  noRevision.erase(r, noRevision.find(',', r + 1) - r);
  EXPECT_THAT(readMcpSettingsDocument(noRevision, kMcpRegistryLimits), ErrorIs(Error::RegistryCorrupt));
  // Also where the revision is null: a code exchange that omits the member is damaged, not a
  // code exchange without one.
  McpSettingsDocument exchange = documentOf(2, {samples.oauth("tracker", "tracker")});
  exchange.servers[0].auth.oauth->status = "awaiting_tokens";
  samples.approve(exchange.servers[0]);
  // The operation is made as a refresh while the grant is still in place and then turned into a
  // code exchange: the grant goes, the kind changes and the token revision becomes null.
  exchange.oauth_operation = samples.refreshOf(exchange.servers[0]);
  exchange.servers[0].auth.oauth->grant.reset();
  exchange.oauth_operation->kind = "code_exchange";
  exchange.oauth_operation->token_revision.reset();
  const std::string exchangeText = textOf(exchange);
  // The complete text has to read first; otherwise the refusal at the end could come from an
  // inconsistent exchange instead of the missing member.
  ASSERT_TRUE(readMcpSettingsDocument(exchangeText, kMcpRegistryLimits).has_value()) << exchangeText;
  std::string exchangeWithout = exchangeText;
  const std::string_view nullRevision = ",\"token_revision\":null";
  const std::size_t n = exchangeWithout.find(nullRevision);
  ASSERT_NE(n, std::string::npos) << exchangeText;
  exchangeWithout.erase(n, nullRevision.size());
  EXPECT_THAT(readMcpSettingsDocument(exchangeWithout, kMcpRegistryLimits), ErrorIs(Error::RegistryCorrupt));
}

// A version 1 file within the ceiling whose version 2 form would pass it: the conversion is
// refused as too large, not as a damaged file.
TEST(McpRegistryDocument, AVersionOneFileThatGrowsPastTheCeilingIsTooLarge) {
  // Builds the text by hand, as the writer puts out only version 2. The count of tools sets the
  // size; each name starts with its number, which keeps the names of a server distinct.
  const auto v1 = [](int toolsPerServer) {
    std::string text = "{\"schema_version\":1,\"generation\":2,\"servers\":[";
    for (int s = 0; s < 64; ++s) {
      const std::string id = "s" + std::to_string(s);
      if (s != 0) text += ",";
      text += "{\"id\":\"" + id + "\",\"namespace\":\"" + id +
              "\",\"display_name\":\"S\",\"enabled\":true,\"negotiation\":\"automatic\",\"timeout_ms\":1000,"
              "\"transport\":{\"kind\":\"stdio\",\"command\":\"/bin/x\"},\"tools\":[";
      for (int t = 0; t < toolsPerServer; ++t) {
        if (t != 0) text += ",";
        text += "\"" + std::to_string(t) + std::string(240, 'a') + "\"";
      }
      text += "]}";
    }
    return text + "]}";
  };
  // One tool per server proves that this shape converts, so the refusal of the large text can only
  // be a matter of size.
  const std::string small = v1(1);
  ASSERT_TRUE(readMcpSettingsDocument(small, kMcpRegistryLimits).has_value()) << "the form converts";
  // Sixteen names of about 244 bytes on 64 servers come to about 250,000 bytes, and the other
  // members bring the file just under the ceiling.
  const std::string large = v1(16);
  ASSERT_LE(large.size(), kMcpRegistryMaxBytes);
  // The 100 bytes a server are a low estimate of the growth: auth and connection_approval alone
  // take more than 60, and the empty or null transport members that version 1 left out add the
  // rest. 64 times 100 is 6,400, more than the room left.
  ASSERT_GT(large.size() + 64 * 100, kMcpRegistryMaxBytes) << "each converted server gains its new members";
  EXPECT_THAT(readMcpSettingsDocument(large, kMcpRegistryLimits), ErrorIs(Error::RegistryTooLarge));
}

// A dynamic registration in progress, with its consent draft, beside a server with consent and
// grant that no operation names (so that only the reader stands between its members and a
// damaged file).
McpSettingsDocument registrationDocument(Samples& samples) {
  McpSettingsDocument d = documentOf(2, {samples.oauth("tracker", "tracker"), samples.oauth("board", "board")});
  // Refers into the servers list, so nothing may be added to or removed from that list while the
  // reference is in use.
  McpOAuthState& oauth = *d.servers[0].auth.oauth;
  // Takes the sample back to a server that has not registered yet: no client, no consent, no grant
  // and a credential revision of 0, to match the registration that the operation below has in
  // progress.
  oauth.status = "client_registration_required";
  oauth.registration.kind = "dynamic_registration";
  oauth.registration.issuer.reset();
  oauth.registration.client_id.reset();
  oauth.registration.client_secret_ref.reset();
  oauth.registration.token_endpoint_auth_method.reset();
  oauth.grant.reset();
  oauth.consent.reset();
  oauth.registration.client_credential_revision = 0;
  // The approval is renewed after these changes and before its fingerprint is copied into the
  // operation, so that both hold the same one.
  samples.approve(d.servers[0]);
  McpOAuthOperation op;
  op.id = "oauth-0123456789abcdef0123";
  op.kind = "dynamic_registration";
  op.server_id = d.servers[0].id;
  op.connection_fingerprint = d.servers[0].connection_approval->fingerprint;
  op.consent_epoch = 1;
  op.consent_draft = McpOAuthConsentDraft{"https://mcp.example.com/", "https://auth.example.com", {"read"},
                                          "http://127.0.0.1:5000/auth/callback"};
  // Exactly 64 characters with no terminator, which is why the length is given when the string is
  // made. The array ends with this function, so the operation has to view the copy kept by
  // samples.
  char fingerprint[64];
  // The epoch passed here has to equal op.consent_epoch, and the draft has to be complete by now,
  // since both go into the fingerprint that is stored next to them.
  EXPECT_TRUE(mcpOAuthConsentDraftFingerprintInto(d.servers[0], 1, *op.consent_draft, fingerprint));
  op.consent_fingerprint = samples.keep(std::string(fingerprint, 64));
  d.oauth_operation = op;
  return d;
}

// A registration in progress carries its consent draft, every member of which is required.
TEST(McpRegistryDocument, AConsentDraftReadsOnlyWhole) {
  Samples samples;
  const std::string text = textOf(registrationDocument(samples));
  ASSERT_NE(text.find("\"consent_draft\":{"), std::string::npos) << text;
  const auto read = readMcpSettingsDocument(text, kMcpRegistryLimits);
  ASSERT_TRUE(read.has_value()) << errorName(read.error()) << " " << text;
  EXPECT_EQ(textOf(*read), text);
  for (const std::string_view member : {",\"redirect_uri\":\"http://127.0.0.1:5000/auth/callback\"}", "\"resource\":\"https://mcp.example.com/\","}) {
    SCOPED_TRACE(member);
    std::string without = text;
    const std::size_t draft = without.find("\"consent_draft\":{");
    // The search starts at the draft because the consent of the other server has members of the
    // same names earlier or later in the text, and removing one of those would test another
    // object.
    const std::size_t at = without.find(member, draft);
    ASSERT_NE(at, std::string::npos);
    // The last member is erased with the comma before it and the first with the comma after it.
    // The pattern for the last one also holds the closing brace, which pins its place in the
    // object and has to stay, hence one character less.
    without.erase(at, member.size() - (member.back() == '}' ? 1 : 0));
    EXPECT_THAT(readMcpSettingsDocument(without, kMcpRegistryLimits), ErrorIs(Error::RegistryCorrupt));
  }
}

// null is read exactly where a member is optional: a grant without a refresh token or an expiry
// reads back as written, while null for a required text or record is a damaged file.
TEST(McpRegistryDocument, NullReadsAsAbsentOnlyWhereAMemberIsOptional) {
  Samples samples;
  McpSettingsDocument d = documentOf(2, {samples.oauth("tracker", "tracker")});
  d.servers[0].auth.oauth->grant->refresh_token_ref.reset();
  d.servers[0].auth.oauth->grant->expires_at_unix_ms.reset();
  const std::string text = textOf(d);
  ASSERT_NE(text.find("\"refresh_token_ref\":null,\"expires_at_unix_ms\":null"), std::string::npos) << text;
  const auto read = readMcpSettingsDocument(text, kMcpRegistryLimits);
  ASSERT_TRUE(read.has_value()) << errorName(read.error());
  ASSERT_TRUE(read->servers[0].auth.oauth && read->servers[0].auth.oauth->grant);
  EXPECT_FALSE(read->servers[0].auth.oauth->grant->refresh_token_ref);
  EXPECT_FALSE(read->servers[0].auth.oauth->grant->expires_at_unix_ms);
  EXPECT_EQ(textOf(*read), text);
  // Replaces the value after the first occurrence of the member with null. It handles a text
  // without escaped quotes, or an object, whose end is found by counting braces: {"a":{}} goes
  // from depth 1 to 2, 1 and 0. A number would lose only its first digit.
  const auto nulled = [&](std::string_view member) {
    std::string t = text;
    const std::size_t at = t.find(member);
    EXPECT_NE(at, std::string::npos) << member;
    const std::size_t value = at + member.size();
    std::size_t end = value;
    if (t[value] == '"') {
      end = t.find('"', value + 1) + 1;
    } else {
      int depth = 0;
      do {
        if (t[end] == '{') ++depth;
        if (t[end] == '}') --depth;
        ++end;
      } while (depth != 0);
    }
    return t.replace(value, end - value, "null");
  };
  // The last entry reaches into the approval and nulls its fingerprint, since null for
  // connection_approval itself is allowed and means that there is no approval.
  for (const std::string_view member : {"\"access_token_ref\":", "\"registration\":", "\"auth\":", "\"display_name\":",
                                        "\"connection_approval\":{\"fingerprint\":"}) {
    SCOPED_TRACE(member);
    EXPECT_THAT(readMcpSettingsDocument(nulled(member), kMcpRegistryLimits), ErrorIs(Error::RegistryCorrupt));
  }
  // An approval without its fingerprint is no approval the reader accepts.
  std::string bare = text;
  const std::size_t approval = bare.find("\"connection_approval\":{");
  ASSERT_NE(approval, std::string::npos) << text;
  const std::size_t open = bare.find('{', approval);
  // Leaves "connection_approval":{}, an object that is present but holds nothing.
  bare.erase(open + 1, bare.find('}', open) - open - 1);
  EXPECT_THAT(readMcpSettingsDocument(bare, kMcpRegistryLimits), ErrorIs(Error::RegistryCorrupt));
}

// An environment or header entry names its credential_ref member even while it holds none.
TEST(McpRegistryDocument, ACredentialEntryWithoutItsReferenceMemberIsCorrupt) {
  Samples samples;
  const std::string text = textOf(documentOf(2, {samples.http("docs", "docs", "v1/docs-key")}));
  ASSERT_TRUE(readMcpSettingsDocument(text, kMcpRegistryLimits).has_value());
  std::string without = text;
  const std::string_view member = ",\"credential_ref\":\"v1/docs-key\"";
  const std::size_t at = without.find(member);
  ASSERT_NE(at, std::string::npos) << text;
  without.erase(at, member.size());
  EXPECT_THAT(readMcpSettingsDocument(without, kMcpRegistryLimits), ErrorIs(Error::RegistryCorrupt));
}

// The members of each object of the file, in the order they are written. The kind of an object
// is the member (or list) that holds it.
struct FileObject {
  // Found by name alone, so two objects of different shape must not sit under members of the same
  // name.
  std::string_view kind;
  // An initializer_list does not own its elements. The tables below are at namespace scope, so the
  // arrays behind their lists last as long as the program; a FileObject built in a function would
  // not give that.
  std::initializer_list<std::string_view> members;
  std::initializer_list<std::string_view> defaulted;  // may be missing on read
};
const FileObject kFileObjects[] = {
    {"", {"schema_version", "generation", "oauth_operation", "servers"}, {}},
    {"oauth_operation",
     {"id", "kind", "server_id", "connection_fingerprint", "consent_fingerprint", "consent_epoch", "token_revision",
      "consent_draft"},
     {"consent_draft"}},
    {"consent_draft", {"resource", "issuer", "scopes", "redirect_uri"}, {}},
    {"servers",
     {"id", "namespace", "display_name", "enabled", "negotiation", "timeout_ms", "transport", "auth",
      "connection_approval", "tools"},
     {}},
    {"transport",
     {"kind", "command", "arguments", "cwd", "environment", "url", "headers"},
     {"command", "arguments", "cwd", "environment", "url", "headers"}},
    {"arguments", {"literal", "credential_ref"}, {"literal", "credential_ref"}},
    {"environment", {"name", "credential_ref"}, {}},
    {"headers", {"name", "credential_ref"}, {}},
    {"auth", {"kind", "oauth"}, {}},
    {"oauth", {"status", "registration", "consent", "grant"}, {}},
    {"registration",
     {"kind", "issuer", "client_id", "token_endpoint_auth_method", "client_credential_revision", "client_secret_ref"},
     {}},
    {"consent", {"epoch", "fingerprint", "resource", "issuer", "scopes", "redirect_uri", "client_credential_revision"},
     {}},
    {"grant", {"consent_epoch", "token_revision", "access_token_ref", "refresh_token_ref", "expires_at_unix_ms"}, {}},
    {"connection_approval", {"fingerprint"}, {}},
};

// Returns a pointer into the table, or null for a kind the table does not know; the callers treat
// null as a failure, so a new kind of object in the file cannot pass unnoticed.
const FileObject* fileObject(std::string_view kind, std::span<const FileObject> forms = kFileObjects) {
  for (const FileObject& o : forms) {
    if (o.kind == kind) return &o;
  }
  return nullptr;
}

// Calls f(object, kind) on every object of the value, parents before their members.
void forEachObject(platform::json::Value& v, std::string_view kind,
                   const std::function<void(platform::json::Value&, std::string_view)>& f) {
  // f runs before the loop over the members starts, so it may erase members of the object it is
  // given without upsetting an iteration in progress.
  if (v.isObject()) {
    f(v, kind);
    for (auto& m : *v.asObject()) forEachObject(m.value, m.key, f);
  } else if (v.isArray()) {
    // The elements of a list take the list's own name as their kind, so each server is visited as
    // "servers". Plain values, such as the tool names, are passed over.
    for (auto& e : *v.asArray()) forEachObject(e, kind, f);
  }
}

// Texts of every object kind of the file: two servers of each transport, OAuth with consent,
// grant and a refresh under way, and a registration under way with its consent draft.
std::vector<std::string> everyObjectKind(Samples& samples) {
  McpSettingsDocument full = fullDocument(samples);
  McpServerRecord& local = full.servers[0];
  // The base document has no environment, so the local server gets an argument and an environment
  // entry to bring those object kinds into the text. Its auth becomes "static" to go with the
  // credential, and the approval is renewed last.
  local.transport.arguments = {{"--root", std::nullopt}};
  local.transport.environment = {{"TOKEN", "v1/files-token"}};
  local.auth.kind = "static";
  samples.approve(local);
  // The second text is there for the consent draft, which is null in the refresh of the first.
  return {textOf(full), textOf(registrationDocument(samples))};
}

TEST(McpRegistryDocument, EveryObjectIsWrittenWithAllItsMembersInTheFilesOrder) {
  Samples samples;
  std::set<std::string_view> seen;
  for (const std::string& text : everyObjectKind(samples)) {
    auto root = platform::json::parse(text);
    ASSERT_TRUE(root.has_value()) << text;
    forEachObject(*root, "", [&](platform::json::Value& object, std::string_view kind) {
      const FileObject* form = fileObject(kind);
      // A failed assertion here leaves only the lambda, so the walk goes on with the next object.
      ASSERT_NE(form, nullptr) << "an object under " << kind;
      // Stores the table's own view of the kind. The one passed in may view a key of the parsed
      // root, which is destroyed at the end of each round while the set lives on.
      seen.insert(form->kind);
      std::vector<std::string_view> keys;
      for (const auto& m : *object.asObject()) keys.push_back(m.key);
      EXPECT_EQ(keys, std::vector<std::string_view>(form->members)) << "the members of " << kind;
    });
  }
  // Without this count a row of the table that no text exercises would go unchecked, here and in
  // the test of missing members, which uses the same texts.
  EXPECT_EQ(seen.size(), std::size(kFileObjects)) << "every kind of object was written";
}

// Takes each member of each object out of a text the reader accepts, in turn: a member the
// reader demands makes the file damaged; one with a default may be missing.
void expectEveryRequiredMember(const std::string& text, std::span<const FileObject> forms) {
  // The untouched text has to be accepted first, or every refusal below would prove nothing.
  ASSERT_TRUE(readMcpSettingsDocument(text, kMcpRegistryLimits).has_value()) << text;
  auto root = platform::json::parse(text);
  ASSERT_TRUE(root.has_value());
  // The objects in walk order, each by its form and member count.
  std::vector<std::pair<const FileObject*, std::size_t>> objects;
  forEachObject(*root, "", [&](platform::json::Value& o, std::string_view kind) {
    objects.emplace_back(fileObject(kind, forms), o.asObject()->size());
  });
  for (std::size_t at = 0; at < objects.size(); ++at) {
    const FileObject* form = objects[at].first;
    ASSERT_NE(form, nullptr) << "object " << at;
    for (std::size_t member = 0; member < objects[at].second; ++member) {
      // Parsed afresh for every member, since the removal changes the tree and each text must lack
      // exactly one member.
      auto copy = platform::json::parse(text);
      std::size_t index = 0;
      std::string name;
      forEachObject(*copy, "", [&](platform::json::Value& o, std::string_view) {
        // Counts the objects in the same order as the first walk. The removal happens at the
        // object sought, so the numbering of those before it is the same in every copy.
        if (index++ != at) return;
        auto& members = *o.asObject();
        // Copied into a string before the erase, which destroys the key.
        name = members[member].key;
        members.erase(members.begin() + static_cast<std::ptrdiff_t>(member));
      });
      // A member with a default is skipped without a read, so this function does not show that the
      // text is still accepted without it.
      if (std::find(form->defaulted.begin(), form->defaulted.end(), name) != form->defaulted.end()) continue;
      SCOPED_TRACE(std::string(form->kind) + "." + name);
      EXPECT_THAT(readMcpSettingsDocument(platform::json::write(*copy), kMcpRegistryLimits),
                  ErrorIs(Error::RegistryCorrupt));
    }
  }
}

TEST(McpRegistryDocument, EveryRequiredMemberMissingIsCorrupt) {
  Samples samples;
  for (const std::string& text : everyObjectKind(samples)) expectEveryRequiredMember(text, kFileObjects);
}

// The objects of a version 1 file: no auth, approval or operation, and entries whose value is
// an argument value.
const FileObject kVersionOneObjects[] = {
    {"", {"schema_version", "generation", "servers"}, {}},
    {"servers",
     {"id", "namespace", "display_name", "enabled", "negotiation", "timeout_ms", "transport", "tools"},
     {"tools"}},
    {"transport",
     {"kind", "command", "arguments", "cwd", "environment", "url", "headers"},
     {"command", "arguments", "cwd", "environment", "url", "headers"}},
    {"arguments", {"literal", "credential_ref"}, {"literal", "credential_ref"}},
    {"environment", {"name", "value"}, {}},
    {"headers", {"name", "value"}, {}},
    {"value", {"literal", "credential_ref"}, {"literal", "credential_ref"}},
};

TEST(McpRegistryDocument, EveryRequiredMemberOfAVersionOneFileMissingIsCorrupt) {
  // Written out with its optional members present, so that each can be taken out. The first server
  // supplies a header and the second an argument and an environment entry; between them they reach
  // every row of the version 1 table, the value objects included.
  const std::string text =
      "{\"schema_version\":1,\"generation\":4,\"servers\":[{\"id\":\"docs\",\"namespace\":\"docs\","
      "\"display_name\":\"Docs\",\"enabled\":true,\"negotiation\":\"automatic\",\"timeout_ms\":5000,"
      "\"transport\":{\"kind\":\"streamable_http\",\"command\":null,\"arguments\":[],\"cwd\":null,"
      "\"environment\":[],\"url\":\"https://mcp.example.com/mcp\",\"headers\":[{\"name\":\"X-Key\","
      "\"value\":{\"literal\":null,\"credential_ref\":\"v1/docs-key\"}}]},\"tools\":[\"search\"]},"
      "{\"id\":\"files\",\"namespace\":\"files\",\"display_name\":\"Files\",\"enabled\":false,"
      "\"negotiation\":\"automatic\",\"timeout_ms\":1000,\"transport\":{\"kind\":\"stdio\","
      "\"command\":\"/bin/files\",\"arguments\":[{\"literal\":\"-v\",\"credential_ref\":null}],"
      "\"cwd\":\"/srv\",\"environment\":[{\"name\":\"TOKEN\",\"value\":{\"literal\":\"plain\","
      "\"credential_ref\":null}}],\"url\":null,\"headers\":[]},\"tools\":[]}]}";
  expectEveryRequiredMember(text, kVersionOneObjects);
}

}  // namespace
}  // namespace app::mcp
