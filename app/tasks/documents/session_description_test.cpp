/*
 * Exercises readSessionDescription, validateMcpCatalogEntry, readRestoreReport and the value and
 * parsing helpers beneath them. A valid base document is built as text, and most cases change one
 * piece of it through replaced, so a refusal can be traced to that piece. The fixture passes a
 * counting allocator to each read and checks that refused documents leave no additional blocks
 * behind and that nothing is live when a test ends. Several cases break two rules at once to pin
 * the order of the checks.
 */
#include "app/tasks/documents/session_description.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/tasks/documents/document_reading.h"

namespace app {
namespace {

// Has the 24 lower-case hex digits the session id check demands. Cases derive their bad neighbours
// from it: substr(1) gives 23 characters and an appended "8" gives 25.
const std::string kId = "0123456789abcdef01234567";
// Valid wherever 64 hex digits are required. It uses 'a' while the base document's selection
// fingerprint uses '0', so replacing a run of 64 zeros reaches the fingerprint and nothing else.
const std::string kHex = std::string(64, 'a');

// A description as the engine writes it for a new session, with a trailing key this reader
// does not know ("last_provider_error").
std::string description() {
  // The numbers satisfy the checks after reading: 100 hard minus 40 durable leaves the 60
  // available, and policy_generation is 1 because 0 is refused. The tests find their targets by
  // exact text, so a change of spacing, key order or value here breaks their replacements.
  return R"({"schema":"duvadavaz.session-description/v1","session_id":")" + kId +
         R"(","origin":"fresh","lifecycle":"idle","registered":true,"last_run_id":0,"last_compact_id":0,)"
         R"("checkpoint_generation":0,"policy_generation":1,"permission_mode":"full_access","catalog_generation":0,)"
         R"("model":"zoziri-sonnet-4-5","conversation":{"message_count":0,"compact_boundary":0},)"
         R"("skill":{"catalog_revision":null},"mcp":{"selection_fingerprint":")" + std::string(64, '0') +
         R"(","tools":[]},"budget":{"hard_bytes":100,"soft_bytes":100,"durable_usage_bytes":40,"available_bytes":60,)"
         R"("compaction_recommended":false,"last_outcome":"none","required_bytes":0},)"
         R"("restore":{"health":"complete","invalidated_skill_authority":0,"invalidated_permission_rules":0,)"
         R"("invalidated_mcp_bindings":0,"issues":[]},"prompt":{"profile":[],"manifest":null},"last_provider_error":null})";
}

// Changes the first occurrence only, so a pattern that appears more than once needs its key in
// front of it. When the pattern is missing, the test is marked as failed and the text comes back
// unchanged. EXPECT is used because a gtest ASSERT cannot stand in a function that returns a
// value.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // Without this guard, replace at npos would throw std::out_of_range and hide the failed
  // expectation's message.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// One tool entry that passes validateMcpCatalogEntry by default. The protocol is a parameter so
// that a case can vary it alone; the three hex values are equal, which matters when replacing one
// of them.
std::string tool(std::string_view protocol = "2025-06-18") {
  return R"({"model_name":"mcp__s__t","namespace":"s","canonical_name":"t","server_binding_identity":")" + kHex +
         R"(","schema_fingerprint":")" + kHex + R"(","permission_binding":")" + kHex +
         R"(","negotiated_protocol":")" + std::string(protocol) + "\"}";
}

// Builds a description with n identical tools. The parameter before is not text placed ahead of
// the list: it replaces the whole policy_generation member, so a check that runs before the tool
// count can be made to fail in the same document.
std::string withTools(std::size_t n, std::string_view before = "") {
  std::string list;
  for (std::size_t i = 0; i < n; ++i) list += (i == 0 ? "" : ",") + tool();
  std::string d = replaced(description(), "\"tools\":[]", "\"tools\":[" + list + "]");
  return before.empty() ? d : replaced(d, "\"policy_generation\":1", before);
}

// One restore issue. The id is placed between quotes, but the name is inserted as raw JSON, so a
// caller passes either null or a string with its own quotes.
std::string issue(std::string_view id = kHex, std::string_view name = "null") {
  return R"({"issue_id":")" + std::string(id) +
         R"(","subsystem":"mcp","reason":"unavailable","skill_id":null,"permission_rule_id":null,)"
         R"("server_binding_identity":null,"canonical_name":)" + std::string(name) + R"(,"authority_binding":null})";
}

// One manifest section. The order is inserted as a bare JSON number, which lets the tests pass
// negative values such as "-5".
std::string section(std::string_view id, std::string_view order) {
  return R"({"id":")" + std::string(id) + R"(","order":)" + std::string(order) +
         R"(,"origin":"host","class":"locked","sha256":")" + kHex + "\"}";
}

// Keeps the sections in the order given, since their sequence is itself under test, and supplies a
// manifest hash of valid length.
std::string withManifest(const std::vector<std::string>& sections) {
  std::string list;
  for (const std::string& s : sections) list += (list.empty() ? "" : ",") + s;
  return replaced(description(), "\"manifest\":null",
                  "\"manifest\":{\"sha256\":\"" + kHex + "\",\"sections\":[" + list + "]}");
}

// Repeats one identical add operation n times. That 64 copies are accepted below shows that equal
// ids and orders are not refused in a profile, unlike in a manifest.
std::string withProfile(std::size_t n) {
  std::string list;
  for (std::size_t i = 0; i < n; ++i) {
    list += std::string(i == 0 ? "" : ",") + R"({"op":"add","id":"host:x","order":1,"text":"","interpolate":false})";
  }
  return replaced(description(), "\"profile\":[]", "\"profile\":[" + list + "]");
}

// Holds the allocator for all reads of a test. As a fixture member it outlives the records made in
// the test body, which are destroyed before TearDown counts the blocks, so a nonzero count there
// means a leak.
class SessionDescriptionTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(alloc.liveBlocks(), 0u); }
  std::expected<SessionDescription, Error> read(std::string_view d) { return readSessionDescription(alloc.allocator(), d); }
  // Expects one error and no growth in live blocks. The count is compared with the one before the
  // read, not with zero, because several tests still hold an earlier record while calling this.
  // The ASSERT leaves only this helper, before error() is called on a result that holds a value;
  // the calling test goes on.
  void expectError(const std::string& d, Error e, std::string_view label) {
    const std::uint64_t before = alloc.liveBlocks();
    auto r = read(d);
    ASSERT_FALSE(r.has_value()) << label;
    EXPECT_EQ(r.error(), e) << label;
    EXPECT_EQ(alloc.liveBlocks(), before) << label;
  }
  TestStateAllocator alloc;
};

TEST_F(SessionDescriptionTest, ReadsTheEnginesDescription) {
  auto d = read(description());
  // gtest evaluates the streamed message only when the assertion fails, so error() is not called
  // on a successful result. The same form is used throughout.
  ASSERT_TRUE(d.has_value()) << errorName(d.error());
  EXPECT_EQ(d->schema.view(), "duvadavaz.session-description/v1");
  EXPECT_EQ(d->sessionId.view(), kId);
  EXPECT_EQ(d->lifecycle, 0u);
  EXPECT_TRUE(d->registered);
  // Enumerations are stored as positions: "full_access" is the fifth permission mode, hence 4.
  EXPECT_EQ(d->permissionMode, 4u);
  EXPECT_EQ(d->model.view(), "zoziri-sonnet-4-5");
  EXPECT_FALSE(d->catalogRevision.has_value());
  EXPECT_EQ(d->budget.availableBytes, 60u);
  EXPECT_FALSE(d->manifest.has_value());
}

// Pins which JSON spellings count as an unsigned integer, an enumeration and a text. Refusals show
// up as InvalidPayload here; the distinct errors beneath are tested in ErrorsBeforeMapping.
TEST_F(SessionDescriptionTest, ValueRules) {
  struct Case {
    std::string_view value;
    std::uint64_t expected;  // of last_run_id
    std::optional<Error> error;
  };
  // What counts is the value, not the spelling: 1e3 is a whole number and reads as 1000, and
  // digits in a string may be grouped with underscores. 1.5 is not whole, 18446744073709551616 is
  // one more than 64 bits hold, and -0 is zero whereas -1 is below the range.
  for (const Case& c : std::vector<Case>{{"\"1_000\"", 1000, {}},
                                         {"1e3", 1000, {}},
                                         {"1.5", 0, Error::InvalidPayload},
                                         {"\"12a\"", 0, Error::InvalidPayload},
                                         {"18446744073709551616", 0, Error::InvalidPayload},
                                         {"-0", 0, {}},
                                         {"\"-00\"", 0, {}},
                                         {"-1", 0, Error::InvalidPayload},
                                         {"true", 0, Error::InvalidPayload}}) {
    // last_run_id takes part in no check after reading, so the outcome here comes from the integer
    // reader alone.
    auto d = read(replaced(description(), "\"last_run_id\":0", "\"last_run_id\":" + std::string(c.value)));
    if (c.error) {
      ASSERT_FALSE(d.has_value()) << c.value;
      EXPECT_EQ(d.error(), *c.error) << c.value;
    } else {
      ASSERT_TRUE(d.has_value()) << c.value;
      EXPECT_EQ(d->lastRunId, c.expected) << c.value;
    }
  }
  // An enumeration may come as its word, as its position, or as its position in a string, even
  // with a plus sign. All four spellings must give 1.
  for (std::string_view origin : {"\"restored\"", "1", "\"1\"", "\"+1\""}) {
    auto d = read(replaced(description(), "\"origin\":\"fresh\"", "\"origin\":" + std::string(origin)));
    ASSERT_TRUE(d.has_value()) << origin;
    EXPECT_EQ(d->origin, 1u);
  }
  // Words are matched by case, and 2 is one past the last origin. A position is stricter than a
  // plain integer: -0 is accepted for last_run_id above but refused here, and so is 1.0.
  for (std::string_view origin : {"\"Restored\"", "2", "1.0", "-0"}) {
    expectError(replaced(description(), "\"origin\":\"fresh\"", "\"origin\":" + std::string(origin)),
                Error::InvalidPayload, origin);
  }
  // A text may also be given as an array of byte values: 104 and 105 are the ASCII codes of "hi".
  // 256 does not fit in a byte, so the next case is refused.
  auto bytes = read(replaced(description(), "\"zoziri-sonnet-4-5\"", "[104,105]"));
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->model.view(), "hi");
  expectError(replaced(description(), "\"zoziri-sonnet-4-5\"", "[256]"), Error::InvalidPayload, "[256]");
  expectError(replaced(description(), "\"zoziri-sonnet-4-5\"", "true"), Error::InvalidPayload, "model true");
}

// Calls the number parsers directly, where a fraction, a stray character and a value out of range
// still have separate errors. A negative number for an unsigned target counts as Overflow, not as
// a bad character.
TEST(DocumentValueRulesTest, ErrorsBeforeMapping) {
  EXPECT_EQ(parseUnsignedText("1.5", UINT64_MAX).error(), Error::InvalidNumber);
  EXPECT_EQ(parseUnsignedText("12a", UINT64_MAX).error(), Error::InvalidCharacter);
  EXPECT_EQ(parseUnsignedText("18446744073709551616", UINT64_MAX).error(), Error::Overflow);
  EXPECT_EQ(parseUnsignedText("-1", UINT64_MAX).error(), Error::Overflow);
  EXPECT_EQ(*parseUnsignedText("18446744073709551615", UINT64_MAX), UINT64_MAX);
  // The negative limit is one larger in magnitude than the positive one, so 9223372036854775808 is
  // valid with a minus sign and overflows without it. Each limit is tested together with the first
  // value beyond it.
  EXPECT_EQ(*parseSignedText("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parseSignedText("-9223372036854775809").error(), Error::Overflow);
  EXPECT_EQ(*parseSignedText("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parseSignedText("9223372036854775808").error(), Error::Overflow);
}

// Only a key the record declares may not repeat; an unknown key may, at any depth, and an
// unknown value may nest as deep as the reader has room for.
TEST_F(SessionDescriptionTest, RepeatedKeysAndDepth) {
  const std::string d = description();
  // Gives the opening brackets followed by as many closing ones; nested(2) is "[[]]".
  const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  struct Case {
    const char* name;
    std::string document;
    std::optional<Error> error;  // none: the document reads
  };
  // The repeats cover the root, a nested object and a list element, because each is read through
  // its own node. In the depth cases the root object takes one level itself, so an unknown value
  // may use kMaxEngineDocumentDepth - 1 levels, and one more gives ResourceLimit.
  const Case cases[] = {
      {"a declared key twice, equal values",
       replaced(d, "\"registered\":true,", "\"registered\":true,\"registered\":true,"), Error::InvalidPayload},
      {"a declared key of a nested object twice",
       replaced(d, "\"message_count\":0,", "\"message_count\":0,\"message_count\":0,"), Error::InvalidPayload},
      {"a declared key of a list element twice",
       replaced(withTools(1), "\"canonical_name\":\"t\",", "\"canonical_name\":\"t\",\"canonical_name\":\"t\","),
       Error::InvalidPayload},
      {"an unknown key twice", replaced(d, "\"last_provider_error\":null", "\"note\":1,\"note\":2"), std::nullopt},
      {"an unknown key twice in a declared object",
       replaced(d, "\"message_count\":0,", "\"x\":1,\"x\":[],\"message_count\":0,"), std::nullopt},
      {"a key twice inside an unknown value",
       replaced(d, "\"last_provider_error\":null", "\"note\":{\"a\":1,\"a\":{\"b\":2,\"b\":2}}"), std::nullopt},
      {"an unknown value 1,000 levels deep", replaced(d, "\"last_provider_error\":null", "\"note\":" + nested(1000)),
       std::nullopt},
      {"an unknown value as deep as the reader allows",
       replaced(d, "\"last_provider_error\":null", "\"note\":" + nested(kMaxEngineDocumentDepth - 1)), std::nullopt},
      {"an unknown value one level deeper",
       replaced(d, "\"last_provider_error\":null", "\"note\":" + nested(kMaxEngineDocumentDepth)),
       Error::ResourceLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error) {
      expectError(c.document, *c.error, c.name);
    } else {
      auto r = read(c.document);
      EXPECT_TRUE(r.has_value()) << errorName(r.error());
    }
  }
}

// The escape of a lone surrogate half names no character: a bad escape wherever it stands,
// in a text the record keeps or in a value it skips; an escaped pair is one character.
TEST_F(SessionDescriptionTest, ALoneSurrogateEscapeIsABadEscapeWhereverItStands) {
  const std::string d = description();
  struct Case {
    const char* name;
    std::string document;
    std::optional<Error> error;
  };
  // The backslashes are doubled for C++, so the JSON text holds the escape itself and the parser
  // has to decode it.
  const Case cases[] = {
      {"a low half in a declared text", replaced(d, "\"zoziri-sonnet-4-5\"", "\"m\\udc00\""), Error::MalformedJson},
      {"a high half alone in a declared text", replaced(d, "\"zoziri-sonnet-4-5\"", "\"m\\ud83d x\""),
       Error::MalformedJson},
      {"a high half in a skipped value", replaced(d, "\"last_provider_error\":null", "\"note\":[\"\\ud800\"]"),
       Error::MalformedJson},
      {"an escaped pair", replaced(d, "\"zoziri-sonnet-4-5\"", "\"m\\ud83d\\ude00\""), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error) {
      expectError(c.document, *c.error, c.name);
    } else {
      auto r = read(c.document);
      ASSERT_TRUE(r.has_value()) << errorName(r.error());
      // The pair d83d de00 combines to U+1F600, which is these four bytes in UTF-8. The comparison
      // can serve the whole branch because the escaped pair is the only case in the table without
      // an error.
      EXPECT_EQ(r->model.view(), "m\xF0\x9F\x98\x80");
    }
  }
}

// The reading errors themselves, before a document maps them.
TEST(DocumentValueRulesTest, RepeatsAndDepthBeforeMapping) {
  platform::json::Document doc;
  // With no third argument, a repeated key already fails the parse. LeftToTheReader lets the same
  // text parse, and the repeat is then reported by a lookup of "a", while "b" in the same object
  // stays readable.
  EXPECT_EQ(parseEngineDocument(doc, R"({"a":1,"b":2,"a":3})").error(), Error::DuplicateField);
  auto root = parseEngineDocument(doc, R"({"a":1,"b":2,"a":3})", KeyRepeats::LeftToTheReader);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(member(*root, "a").error(), Error::DuplicateField);
  EXPECT_EQ(optionalMember(*root, "a").error(), Error::DuplicateField);
  // The two lookups differ on an absent key: member reports MissingField, while optionalMember
  // succeeds with an empty optional. Both treat a repeated key as an error.
  EXPECT_EQ(member(*root, "c").error(), Error::MissingField);
  EXPECT_FALSE(optionalMember(*root, "c")->has_value());
  EXPECT_EQ(*member(*root, "b")->numberText(), "2");
  // Refused applies to nested objects as well: the outer object has a single key here and the
  // repeat lies inside its value.
  EXPECT_EQ(parseEngineDocument(doc, R"({"a":{"b":1,"b":1}})", KeyRepeats::Refused).error(), Error::DuplicateField);
  // The object adds a level to kMaxEngineDocumentDepth arrays, so this text is one level too deep.
  const std::string deep = "{\"x\":" + std::string(kMaxEngineDocumentDepth, '[') + std::string(kMaxEngineDocumentDepth, ']') + "}";
  EXPECT_EQ(parseEngineDocument(doc, deep).error(), Error::ResourceLimit);
  // Repeats left to the reader, the fault after them is the one named.
  EXPECT_EQ(parseEngineDocument(doc, R"({"a":1,"a":2} x)", KeyRepeats::LeftToTheReader).error(), Error::SyntaxError);
}

// Separates two kinds of refusal: text that is not one complete JSON value gives MalformedJson,
// and well-formed JSON that breaks a rule of the record gives InvalidPayload.
TEST_F(SessionDescriptionTest, Refusals) {
  const std::string d = description();
  expectError("", Error::MalformedJson, "empty");
  expectError(d.substr(0, 40), Error::MalformedJson, "cut");
  expectError(d + "x", Error::MalformedJson, "trailing");
  // This is valid JSON, so parsing succeeds; the refusal comes from the test in readFields that
  // the root is an object.
  expectError("[" + d + "]", Error::InvalidPayload, "array");
  expectError(replaced(d, "\"model\":", "\"model\":\"m\",\"model\":"), Error::InvalidPayload, "model twice");
  expectError(replaced(d, "\"registered\":true,", ""), Error::InvalidPayload, "no registered");
  // The lifecycles run from 0 to 2, so 3 is the first position out of range.
  expectError(replaced(d, "\"lifecycle\":\"idle\"", "\"lifecycle\":3"), Error::InvalidPayload, "lifecycle 3");
  expectError(replaced(d, "\"lifecycle\":\"idle\"", "\"lifecycle\":\"Busy\""), Error::InvalidPayload, "Busy");
  expectError(replaced(d, "\"policy_generation\":1", "\"policy_generation\":0"), Error::InvalidPayload, "policy 0");
  expectError(replaced(d, kId, "0123456789ABCDEF01234567"), Error::InvalidPayload, "upper id");
  expectError(replaced(d, kId, kId.substr(1)), Error::InvalidPayload, "23 chars");
  expectError(replaced(d, "\"message_count\":0,\"compact_boundary\":0", "\"message_count\":5,\"compact_boundary\":6"),
              Error::InvalidPayload, "boundary");
  // 100 minus 40 is 60, and the stated number must be exactly that; 59 here and 61 below miss it
  // by one on either side.
  expectError(replaced(d, "\"available_bytes\":60", "\"available_bytes\":59"), Error::InvalidPayload, "available");
  expectError(replaced(d, "\"soft_bytes\":100", "\"soft_bytes\":101"), Error::InvalidPayload, "soft");
  expectError(replaced(d, "\"available_bytes\":60", "\"available_bytes\":61"), Error::InvalidPayload, "available 61");
  // The available value is what 100 - 101 wraps to in 64 bits, so the equation alone would hold.
  // The refusal depends on the separate rule that durable usage may not exceed the hard limit.
  expectError(replaced(replaced(d, "\"durable_usage_bytes\":40", "\"durable_usage_bytes\":101"), "\"available_bytes\":60",
                       "\"available_bytes\":18446744073709551615"),
              Error::InvalidPayload, "durable 101");
  expectError(replaced(d, "\"catalog_revision\":null", "\"catalog_revision\":\"\""), Error::InvalidPayload, "revision");
  expectError(replaced(d, "\"manifest\":null", "\"manifest\":{\"sha256\":\"x\",\"sections\":[]}"),
              Error::InvalidPayload, "manifest");
  // The value of an unknown key is skipped by the reader but must still be well-formed JSON.
  expectError(replaced(d, "\"last_provider_error\":null", "\"last_provider_error\":[1,}"), Error::MalformedJson,
              "unknown key malformed");
  // The passing side of the boundary rule: a compact boundary equal to the message count is
  // accepted.
  EXPECT_TRUE(read(replaced(d, "\"message_count\":0,\"compact_boundary\":0", "\"message_count\":5,\"compact_boundary\":5")));
  EXPECT_TRUE(read(replaced(d, "\"last_provider_error\":null", "\"note\":{\"a\":[[{}]]}")));
}

// The bounds of the model's name, the MCP selection's fingerprint and the restore's issue list,
// each on both sides of its limit.
TEST_F(SessionDescriptionTest, ModelFingerprintAndIssueBounds) {
  const std::string d = description();
  const std::string model = "\"zoziri-sonnet-4-5\"";
  // The model's limit counts bytes. One 'm' is one byte, so 4,096 of them fit exactly and the next
  // case is one too many.
  auto longest = read(replaced(d, model, "\"" + std::string(4096, 'm') + "\""));
  ASSERT_TRUE(longest.has_value()) << errorName(longest.error());
  EXPECT_EQ(longest->model.size, 4096u);
  expectError(replaced(d, model, "\"" + std::string(4097, 'm') + "\""), Error::InvalidPayload, "model 4097");
  expectError(replaced(d, model, "\"\""), Error::InvalidPayload, "empty model");

  const std::string fingerprint = std::string(64, '0');
  // Length and letter case are tested apart: 63 and 65 digits have the wrong length, while the
  // last text has the right length but begins with a capital.
  expectError(replaced(d, fingerprint, std::string(63, '0')), Error::InvalidPayload, "fingerprint 63");
  expectError(replaced(d, fingerprint, std::string(65, '0')), Error::InvalidPayload, "fingerprint 65");
  expectError(replaced(d, fingerprint, "A" + std::string(63, '0')), Error::InvalidPayload, "fingerprint upper");

  // The health must change along with the list, because "complete" with an issue is refused as
  // InvalidPayload and would hide the result of the count limit.
  const auto withIssues = [&](std::size_t n) {
    std::string list;
    for (std::size_t i = 0; i < n; ++i) list += (i == 0 ? "" : ",") + issue();
    return replaced(replaced(d, "\"issues\":[]", "\"issues\":[" + list + "]"), "\"health\":\"complete\"",
                    "\"health\":\"degraded\"");
  };
  // All 4,096 issues share one id, so this also shows that equal issue ids are accepted in the
  // list.
  auto most = read(withIssues(4096));
  ASSERT_TRUE(most.has_value()) << errorName(most.error());
  EXPECT_EQ(most->restore.issues.count, 4096u);
  expectError(withIssues(4097), Error::ResourceLimit, "4097 issues");
}

TEST_F(SessionDescriptionTest, SizeLimitComesBeforeParsing) {
  std::string exact = description();
  // Pads with spaces just before the closing brace, where JSON allows whitespace. The document
  // then has exactly the largest permitted size and keeps its meaning.
  exact.insert(exact.size() - 1, std::string(kMaxEngineDocumentBytes - exact.size(), ' '));
  ASSERT_EQ(exact.size(), kMaxEngineDocumentBytes);
  EXPECT_TRUE(read(exact).has_value());
  // A run of 'x' is not JSON. Were it parsed before its size was tested, the error would be
  // MalformedJson.
  expectError(std::string(kMaxEngineDocumentBytes + 1, 'x'), Error::ResourceLimit, "over");
}

TEST_F(SessionDescriptionTest, McpTools) {
  // 1,024 tools is the largest count accepted. The record ok stays alive through the calls below,
  // which is why expectError compares block counts instead of expecting zero.
  auto ok = read(withTools(1024));
  ASSERT_TRUE(ok.has_value()) << errorName(ok.error());
  EXPECT_EQ(ok->tools.count, 1024u);
  EXPECT_EQ(ok->tools.items[3].canonicalName.view(), "t");
  expectError(withTools(1025), Error::ResourceLimit, "1025");
  // Breaks two rules at once: policy_generation is tested before the number of tools, so
  // InvalidPayload wins over ResourceLimit.
  expectError(withTools(1025, "\"policy_generation\":0"), Error::InvalidPayload, "earlier check first");
  expectError(replaced(description(), "\"tools\":[]", "\"tools\":[" + tool("2024-11-05") + "]"), Error::InvalidPayload,
              "protocol");
}

TEST(McpCatalogEntryTest, Rules) {
  const std::string h = std::string(64, 'a');
  EXPECT_TRUE(validateMcpCatalogEntry(h, "t", h, h, "2026-07-28").has_value());
  // Takes the longest name allowed, 128 bytes, and leaves the protocol out, which the function
  // accepts. A session description differs there, since its tools must carry negotiated_protocol.
  EXPECT_TRUE(validateMcpCatalogEntry(h, std::string(128, 'n'), h, h, std::nullopt).has_value());
  for (const std::string_view protocol : {"2026-07-28", "2025-11-25", "2025-06-18"}) {
    EXPECT_TRUE(validateMcpCatalogEntry(h, "t", h, h, protocol).has_value()) << protocol;
  }
  struct Case {
    const char* name;
    // Owning strings, because many rows are built from temporaries; the views passed to the
    // function point into the row.
    std::string identity, tool, schema, permission;
    std::optional<std::string_view> protocol;
  };
  // Each row spoils one argument and leaves the others valid, so removing any one of the rules
  // would make at least one row pass. The hex cases spread wrong case, length and digit over the
  // three hash arguments.
  const Case refused[] = {
      {"a name of 129 bytes", h, std::string(129, 'n'), h, h, std::nullopt},
      {"an empty name", h, "", h, h, std::nullopt},
      {"a name that is not UTF-8", h, "t\xff", h, h, std::nullopt},
      {"an upper-case identity", std::string(64, 'A'), "t", h, h, std::nullopt},
      {"an identity of 63 characters", h.substr(1), "t", h, h, std::nullopt},
      {"a schema fingerprint not hex", h, "t", std::string(63, 'a') + "g", h, std::nullopt},
      {"an upper-case permission binding", h, "t", h, std::string(64, 'F'), std::nullopt},
      {"a short schema fingerprint", h, "t", h.substr(1), h, std::nullopt},
      {"a long permission binding", h, "t", h, h + "a", std::nullopt},
      {"a protocol not spoken", h, "t", h, h, "2025-03-26"},
  };
  for (const Case& c : refused) {
    const auto checked = validateMcpCatalogEntry(c.identity, c.tool, c.schema, c.permission, c.protocol);
    ASSERT_FALSE(checked.has_value()) << c.name;
    EXPECT_EQ(checked.error(), Error::InvalidPayload) << c.name;
  }
}

TEST_F(SessionDescriptionTest, PromptPieces) {
  // An id is a known prefix followed by a name that may contain dots, hyphens and underscores. The
  // refused list shows that the name may not be empty, hold a capital or a space, or start with a
  // dot, and that "other:" is not an accepted prefix.
  for (std::string_view id : {"host:a.b-c_d", "quarniks:identity"}) EXPECT_TRUE(isPromptSectionId(id)) << id;
  for (std::string_view id : {"host:", "host:Ab", "host:.a", "host:a b", "other:a"}) EXPECT_FALSE(isPromptSectionId(id)) << id;
  // The limit of 64 applies to the part after the prefix, so the longest "host:" id has 69
  // characters in all.
  EXPECT_TRUE(isPromptSectionId("host:" + std::string(64, 'a')));
  EXPECT_FALSE(isPromptSectionId("host:" + std::string(65, 'a')));
  // Sections must ascend strictly, first by order and then by id. Orders compare as signed
  // numbers, so -5 comes before 3. At equal order "host:a" precedes "host:ab", and an exact repeat
  // is refused because it does not ascend.
  EXPECT_TRUE(read(withManifest({section("host:a", "-5"), section("host:a", "3")})));
  expectError(withManifest({section("host:a", "3"), section("host:a", "-5")}), Error::InvalidPayload, "3 then -5");
  EXPECT_TRUE(read(withManifest({section("host:a", "1"), section("host:ab", "1")})));
  expectError(withManifest({section("host:ab", "1"), section("host:a", "1")}), Error::InvalidPayload, "ab then a");
  expectError(withManifest({section("host:a", "1"), section("host:a", "1")}), Error::InvalidPayload, "twice");
  std::vector<std::string> many;
  // Orders 0 to 128 ascend, which makes the same id acceptable each time and leaves the count of
  // 129 as the only reason for refusal. Dropping the last section then gives the largest manifest
  // accepted.
  for (int i = 0; i < 129; ++i) many.push_back(section("host:a", std::to_string(i)));
  expectError(withManifest(many), Error::InvalidPayload, "129 sections");
  many.pop_back();
  auto manifest = read(withManifest(many));
  ASSERT_TRUE(manifest.has_value());
  EXPECT_EQ(manifest->manifest->sections.count, 128u);
  EXPECT_TRUE(read(withProfile(64)));
  // Too many operations give InvalidPayload, not the ResourceLimit used for too many tools or
  // issues.
  expectError(withProfile(65), Error::InvalidPayload, "65 ops");
  expectError(replaced(withProfile(1), "\"op\":\"add\"", "\"op\":\"insert\""), Error::InvalidPayload, "op word");
}

TEST_F(SessionDescriptionTest, RestoreSummary) {
  const std::string base = description();
  // Replaces the run from health to issues in one step, so the combination under test stands whole
  // at the call. The text searched for must match the base document's key order exactly.
  const auto restore = [&](std::string_view health, std::string_view counts, const std::string& issues) {
    return replaced(base,
                    "\"health\":\"complete\",\"invalidated_skill_authority\":0,\"invalidated_permission_rules\":0,"
                    "\"invalidated_mcp_bindings\":0,\"issues\":[]",
                    "\"health\":\"" + std::string(health) + "\"," + std::string(counts) + ",\"issues\":[" + issues + "]");
  };
  const std::string zero = "\"invalidated_skill_authority\":0,\"invalidated_permission_rules\":0,\"invalidated_mcp_bindings\":0";
  const std::string two = "\"invalidated_skill_authority\":0,\"invalidated_permission_rules\":2,\"invalidated_mcp_bindings\":0";
  // The health word must agree with the losses reported. "complete" allows no issue, and
  // "degraded" in a fresh session needs a nonzero count or an issue; each of the two is sufficient
  // alone in the passing cases below.
  expectError(restore("complete", zero, issue()), Error::InvalidPayload, "complete with an issue");
  expectError(restore("degraded", zero, ""), Error::InvalidPayload, "degraded clean");
  // A restored session is degraded with nothing counted when its skill binding did not come back.
  EXPECT_TRUE(read(replaced(restore("degraded", zero, ""), "\"origin\":\"fresh\"", "\"origin\":\"restored\"")));
  EXPECT_TRUE(read(restore("degraded", two, "")));
  EXPECT_TRUE(read(restore("degraded", zero, issue())));
  // Issue fields have bounds of their own: the id needs 64 hex digits, and a canonical name, when
  // it is not null, has 1 to 128 bytes.
  expectError(restore("degraded", zero, issue(kHex.substr(1))), Error::InvalidPayload, "63-char id");
  EXPECT_TRUE(read(restore("degraded", zero, issue(kHex, "\"" + std::string(128, 'n') + "\""))));
  expectError(restore("degraded", zero, issue(kHex, "\"" + std::string(129, 'n') + "\"")), Error::InvalidPayload,
              "129-byte name");
  expectError(restore("degraded", zero, issue(kHex, "\"\"")), Error::InvalidPayload, "empty name");
}

TEST_F(SessionDescriptionTest, EveryAllocationFailureLeavesNothing) {
  // Uses a manifest with a section so that the read also takes the branch for a manifest that is
  // not null.
  const std::string d = withManifest({section("host:a", "1")});
  // The document reads when nothing is refused, so the refusals below come to an end.
  ASSERT_TRUE(read(d).has_value());
  // Refuses the first allocation request, then the second, and so on, one per attempt. The loop
  // ends at the first n beyond the number of requests a full read makes, so each point where
  // memory can run out is visited.
  for (std::uint64_t n = 1;; ++n) {
    // The count of requests has to restart for each attempt; otherwise n would be measured against
    // the requests of earlier reads as well.
    alloc.resetCounts();
    alloc.refuseRequest(n);
    auto r = read(d);
    if (r) break;
    EXPECT_EQ(r.error(), Error::OutOfMemory);
    EXPECT_EQ(alloc.liveBlocks(), 0u);
  }
  alloc.refuseRequest(0);
}

// Every value lands in its own field: each integer of the document is distinct, so a field read
// from a neighbour's key shows.
TEST_F(SessionDescriptionTest, EveryValueLandsInItsOwnField) {
  // Replacements are chained on one document, so each pattern must still be present when its turn
  // comes. The new values are distinct yet must obey the checks after reading, or the document
  // would be refused before a field could be compared.
  std::string d = description();
  d = replaced(d, "\"origin\":\"fresh\"", "\"origin\":\"restored\"");
  d = replaced(d, "\"lifecycle\":\"idle\"", "\"lifecycle\":\"poisoned\"");
  d = replaced(d, "\"registered\":true", "\"registered\":false");
  d = replaced(d, "\"last_run_id\":0,\"last_compact_id\":0", "\"last_run_id\":11,\"last_compact_id\":12");
  d = replaced(d, "\"checkpoint_generation\":0,\"policy_generation\":1", "\"checkpoint_generation\":13,\"policy_generation\":14");
  d = replaced(d, "\"permission_mode\":\"full_access\",\"catalog_generation\":0",
               "\"permission_mode\":\"dont_ask\",\"catalog_generation\":15");
  // The boundary has to stay at or below the count, so the smaller number, 16, goes to
  // compact_boundary.
  d = replaced(d, "\"message_count\":0,\"compact_boundary\":0", "\"message_count\":17,\"compact_boundary\":16");
  d = replaced(d, "\"catalog_revision\":null", "\"catalog_revision\":\"" + std::string(64, 'c') + "\"");
  // The revision was filled with 'c' just before, so the first run of 64 zeros is still the
  // selection fingerprint.
  d = replaced(d, std::string(64, '0'), std::string(64, 'f'));
  // Four different numbers that keep the budget rules: 90 is within 100, and 100 minus 30 is 70.
  d = replaced(d, "\"hard_bytes\":100,\"soft_bytes\":100,\"durable_usage_bytes\":40,\"available_bytes\":60",
               "\"hard_bytes\":100,\"soft_bytes\":90,\"durable_usage_bytes\":30,\"available_bytes\":70");
  d = replaced(d, "\"compaction_recommended\":false,\"last_outcome\":\"none\",\"required_bytes\":0",
               "\"compaction_recommended\":true,\"last_outcome\":\"budget_exhausted\",\"required_bytes\":18");
  // Model name, namespace and protocol are changed from the defaults of tool(), and the namespace
  // "srv" differs from the canonical name "t", so swapped texts would show.
  d = replaced(d, "\"tools\":[]",
               "\"tools\":[" + replaced(replaced(tool("2025-11-25"), "\"mcp__s__t\"", "\"mcp__srv__tool\""),
                                        "\"namespace\":\"s\"", "\"namespace\":\"srv\"") +
                   "]");
  auto r = read(d);
  ASSERT_TRUE(r.has_value()) << errorName(r.error());
  EXPECT_EQ(r->origin, 1u);
  EXPECT_EQ(r->lifecycle, 2u);
  EXPECT_FALSE(r->registered);
  EXPECT_EQ(r->lastRunId, 11u);
  EXPECT_EQ(r->lastCompactId, 12u);
  EXPECT_EQ(r->checkpointGeneration, 13u);
  EXPECT_EQ(r->policyGeneration, 14u);
  EXPECT_EQ(r->permissionMode, 3u);
  EXPECT_EQ(r->catalogGeneration, 15u);
  EXPECT_EQ(r->messageCount, 17u);
  EXPECT_EQ(r->compactBoundary, 16u);
  ASSERT_TRUE(r->catalogRevision.has_value());
  EXPECT_EQ(r->catalogRevision->view(), std::string(64, 'c'));
  EXPECT_EQ(r->selectionFingerprint.view(), std::string(64, 'f'));
  EXPECT_EQ(r->budget.hardBytes, 100u);
  EXPECT_EQ(r->budget.softBytes, 90u);
  EXPECT_EQ(r->budget.durableUsageBytes, 30u);
  EXPECT_EQ(r->budget.availableBytes, 70u);
  EXPECT_TRUE(r->budget.compactionRecommended);
  EXPECT_EQ(r->budget.lastOutcome, 2u);
  EXPECT_EQ(r->budget.requiredBytes, 18u);
  ASSERT_EQ(r->tools.count, 1u);
  const McpToolBinding& t = r->tools.items[0];
  EXPECT_EQ(t.modelName.view(), "mcp__srv__tool");
  EXPECT_EQ(t.toolNamespace.view(), "srv");
  EXPECT_EQ(t.canonicalName.view(), "t");
  EXPECT_EQ(t.negotiatedProtocol.view(), "2025-11-25");
}

// The checks after reading, each on the side that must refuse and, where the document allows
// it, the side that must pass; and the two count limits against the checks before and after them.
TEST_F(SessionDescriptionTest, ChecksAfterReading) {
  const std::string d = description();
  const std::string upper(64, 'A');
  // Edits a single tool before placing it in the document. The three hash fields hold equal text,
  // so a pattern has to include the key name to reach the second or third of them.
  const auto withTool = [&](std::string_view from, std::string_view to) {
    return replaced(d, "\"tools\":[]", "\"tools\":[" + replaced(tool(), from, to) + "]");
  };
  // Raises the health to "degraded" so that the issue list itself is acceptable. The optional pair
  // from and to then breaks a second rule, which shows which of the two checks comes first.
  const auto withIssues = [&](std::size_t n, std::string_view from = "", std::string_view to = "") {
    std::string list;
    for (std::size_t i = 0; i < n; ++i) list += (i == 0 ? "" : ",") + issue();
    std::string r = replaced(replaced(d, "\"issues\":[]", "\"issues\":[" + list + "]"), "\"health\":\"complete\"",
                             "\"health\":\"degraded\"");
    return from.empty() ? r : replaced(r, from, to);
  };
  struct Case {
    const char* name;
    std::string document;
    std::optional<Error> error;  // none: the document reads
  };
  // The last rows fix the order of the checks: policy_generation comes first, then the issue
  // count, then the tools and the budget. The bytes [109,255] read as a text and fail later as
  // UTF-8, while a tool's model name and namespace are stored without such a check, so [255]
  // passes there. A missing negotiated_protocol is an absent key and is refused during reading.
  const Case cases[] = {
      {"another schema", replaced(d, "session-description/v1", "session-description/v2"), Error::InvalidPayload},
      {"the schema with a space after it", replaced(d, "session-description/v1\"", "session-description/v1 \""),
       Error::InvalidPayload},
      {"a session id of 25 characters", replaced(d, kId, kId + "8"), Error::InvalidPayload},
      {"policy_generation as a string of digits", replaced(d, "\"policy_generation\":1", "\"policy_generation\":\"7\""),
       std::nullopt},
      {"a model that is not UTF-8", replaced(d, "\"zoziri-sonnet-4-5\"", "[109,255]"), Error::InvalidPayload},
      {"a catalog revision of 64 hex digits",
       replaced(d, "\"catalog_revision\":null", "\"catalog_revision\":\"" + kHex + "\""), std::nullopt},
      {"a catalog revision of 63 hex digits",
       replaced(d, "\"catalog_revision\":null", "\"catalog_revision\":\"" + kHex.substr(1) + "\""),
       Error::InvalidPayload},
      {"a tool with any model name and namespace",
       withTool("\"model_name\":\"mcp__s__t\",\"namespace\":\"s\"", "\"model_name\":\"\",\"namespace\":[255]"),
       std::nullopt},
      {"a tool's binding identity in capitals", withTool("\"server_binding_identity\":\"" + kHex,
                                                         "\"server_binding_identity\":\"" + upper),
       Error::InvalidPayload},
      {"a tool's schema fingerprint in capitals",
       withTool("\"schema_fingerprint\":\"" + kHex, "\"schema_fingerprint\":\"" + upper), Error::InvalidPayload},
      {"a tool's permission binding in capitals",
       withTool("\"permission_binding\":\"" + kHex, "\"permission_binding\":\"" + upper), Error::InvalidPayload},
      {"a tool's name of 129 bytes", withTool("\"canonical_name\":\"t\"", "\"canonical_name\":\"" + std::string(129, 't') + "\""),
       Error::InvalidPayload},
      {"a tool's protocol in another key",
       withTool("\"negotiated_protocol\":\"2025-06-18\"", "\"negotiated_protocol\":\"2025-06-18\",\"protocol\":\"x\""),
       std::nullopt},
      {"a tool without its protocol", withTool(",\"negotiated_protocol\":\"2025-06-18\"", ""), Error::InvalidPayload},
      {"4,097 issues after a failed earlier check", withIssues(4097, "\"policy_generation\":1", "\"policy_generation\":0"),
       Error::InvalidPayload},
      {"4,097 issues before a bad tool",
       replaced(withIssues(4097), "\"tools\":[]",
                "\"tools\":[" + replaced(tool(), "\"2025-06-18\"", "\"2024-11-05\"") + "]"),
       Error::ResourceLimit},
      {"4,097 issues before a broken budget", withIssues(4097, "\"available_bytes\":60", "\"available_bytes\":59"),
       Error::ResourceLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error) {
      expectError(c.document, *c.error, c.name);
    } else {
      auto r = read(c.document);
      EXPECT_TRUE(r.has_value()) << errorName(r.error());
    }
  }
  // Position 1 of the lifecycles is "busy", and the three spellings must give the same number.
  for (std::string_view busy : {"\"busy\"", "1", "\"1\""}) {
    auto r = read(replaced(d, "\"lifecycle\":\"idle\"", "\"lifecycle\":" + std::string(busy)));
    ASSERT_TRUE(r.has_value()) << busy;
    EXPECT_EQ(r->lifecycle, 1u) << busy;
  }
  // The table above shows only that a string of digits is accepted; this confirms the value that
  // is stored.
  auto seven = read(replaced(d, "\"policy_generation\":1", "\"policy_generation\":\"7\""));
  ASSERT_TRUE(seven.has_value());
  EXPECT_EQ(seven->policyGeneration, 7u);
}

// --- The restore report ---

std::string report(std::string_view health = "complete", std::string_view skill = "\"invalidated\":0",
                   std::string_view disposition = "\"not_bound\"") {
  // Builds a restore report whose parts agree by default. The skill argument is a whole member,
  // such as "invalidated":1 with its key, and the disposition is raw JSON, so a case can pass a
  // word in quotes, a bare number or a number in quotes.
  return R"({"schema":"duvadavaz.restore-report/v1","health":")" + std::string(health) + R"(","session_id":")" + kId +
         R"(","checkpoint_generation":1,"policy_generation":1,"catalog_generation":0,)"
         R"("skill":{"disposition":)" + std::string(disposition) +
         R"(,"checkpoint_enabled":0,"restored_enabled":0,)" + std::string(skill) +
         R"(},"permission":{"restored_rules":0,"invalidated_rules":0},)"
         R"("mcp":{"restored_bindings":0,"invalidated_bindings":0},"issues":[]})";
}

// Derives from the session fixture to share its allocator and the leak check in TearDown. The
// tests of the base fixture are not run again, since gtest ties them to the class named in TEST_F.
class RestoreReportTest : public SessionDescriptionTest {
 protected:
  std::expected<RestoreReport, Error> readReport(std::string_view r) { return readRestoreReport(alloc.allocator(), r); }
};

TEST_F(RestoreReportTest, ReadsAndChecks) {
  auto r = readReport(report());
  ASSERT_TRUE(r.has_value()) << errorName(r.error());
  EXPECT_EQ(r->health, 0u);
  EXPECT_EQ(r->sessionId.view(), kId);
  EXPECT_EQ(r->checkpointGeneration, 1u);
  // The counterpart of expectError for reports. The record r above is still alive, so the block
  // count is again compared with its value before the read.
  const auto refused = [&](const std::string& text, Error e, std::string_view label) {
    const std::uint64_t before = alloc.liveBlocks();
    auto x = readReport(text);
    ASSERT_FALSE(x.has_value()) << label;
    EXPECT_EQ(x.error(), e) << label;
    EXPECT_EQ(alloc.liveBlocks(), before) << label;
  };
  // A counted loss contradicts "complete", even when the issue list is empty.
  refused(report("complete", "\"invalidated\":1"), Error::InvalidPayload, "complete with invalidated");
  // The engine degrades a session for losses it does not count: a skill binding that did not
  // come back (also when nothing was enabled), and a changed permission policy (another approval
  // mode) without a grant to drop, whatever the skill disposition.
  for (std::string_view d : {"\"not_bound\"", "\"restored\"", "\"narrowed\"", "\"unavailable\"", "\"changed\""})
    EXPECT_TRUE(readReport(report("degraded", "\"invalidated\":0", d))) << d;
  // With a loss counted, "degraded" is accepted too; the loop above covers the same health with a
  // count of zero.
  EXPECT_TRUE(readReport(report("degraded", "\"invalidated\":1")));
  // "changed" is position 4, and the word, the number and the digits in a string must all be
  // stored as 4.
  for (std::string_view d : {"4", "\"4\"", "\"changed\""}) {
    auto x = readReport(report("complete", "\"invalidated\":0", d));
    ASSERT_TRUE(x.has_value()) << d;
    EXPECT_EQ(x->disposition, 4u) << d;
  }
  // 5 is one past the last disposition. 4.0 is refused as well, although its value is whole,
  // because a position must be written without a fraction.
  refused(report("complete", "\"invalidated\":0", "5"), Error::InvalidPayload, "5");
  refused(report("complete", "\"invalidated\":0", "4.0"), Error::InvalidPayload, "4.0");
  EXPECT_TRUE(readReport(replaced(report(), "\"issues\":[]", "\"issues\":[],\"note\":{\"x\":[1]}")));
  // A report is stricter than a session description here: an unknown key is skipped when it
  // appears once, but a repeat is refused.
  refused(replaced(report(), "\"issues\":[]", "\"issues\":[],\"note\":1,\"note\":2"), Error::InvalidPayload, "note twice");
  refused(replaced(report(), kId, "0123456789ABCDEF01234567"), Error::InvalidPayload, "upper id");
  // Zero is refused for the generation of a report's checkpoint, while a session description may
  // state checkpoint_generation 0, as the base document does.
  refused(replaced(report(), "\"checkpoint_generation\":1", "\"checkpoint_generation\":0"), Error::InvalidPayload,
          "generation 0");
  refused(replaced(report(), ",\"catalog_generation\":0", ""), Error::InvalidPayload, "missing key");
  // The text is one byte too long and consists of opening braces, which could not parse either, so
  // ResourceLimit shows that the size is tested first.
  refused(std::string(kMaxEngineDocumentBytes + 1, '{'), Error::ResourceLimit, "over");
  std::string exact = report();
  // Newlines before the closing brace bring the report to exactly the size limit, which must still
  // be accepted.
  exact.insert(exact.size() - 1, std::string(kMaxEngineDocumentBytes - exact.size(), '\n'));
  EXPECT_TRUE(readReport(exact));
}

}  // namespace
}  // namespace app
