/*
 * Checks the tool listing from both ends: single descriptors go straight to
 * checkMcpToolDescriptor, and whole listings run through listPages against a fake server.
 * listPages builds a connector whose send function is pagedSend, opens a session and lists.
 * pagedSend answers initialize itself and then hands out the prepared pages, with the PagedServer
 * behind the connector's context pointer as the shared state. The expected fingerprint is spelled
 * out byte by byte in the first test, so the encoding is pinned apart from the code that makes it.
 * The later tests cover the tool limit, repeated names, equality of listed and single records, and
 * refused descriptors.
 */
#include "engine/mcp/mcp_tools_list.h"

#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <expected>
#include <vector>

#include "engine/mcp/mcp_handshake.h"
#include "engine/mcp/mcp_host_fixture_test.h"
#include "platform/crypto/sha256.h"
#include "platform/json/parse.h"
#include "platform/json/write.h"
#include "tests/support/matchers.h"

namespace engine::mcp {
namespace {

using testing_support::ErrorIs;

// The eight bytes of v in the host's byte order, the form in which the expected encoding holds
// counts, lengths and the bits of a double. On a little-endian machine u64(3) is the byte 3 and
// seven zero bytes.
std::string u64(std::uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

// Builds the fingerprint's input by hand and hashes it. The schema text has odd spacing and its
// members out of key order, neither of which may show in the digest.
TEST(McpToolsListTest, TheSchemaFingerprintIsTheTypedEncodingOfBothSchemas) {
  const Digest32 server = [] {
    Digest32 d{};
    d.fill(3);
    return d;
  }();
  auto descriptor = platform::json::parse(
      R"({"name":"t","inputSchema":{ "type" : "object", "required":[], "x": -0.0 },"outputSchema":{"type":"object","n":12345678901234567890}})");
  ASSERT_TRUE(descriptor.has_value());
  auto record = checkMcpToolDescriptor(*descriptor, 1, server, McpLimits{});
  ASSERT_TRUE(record.has_value());
  // Positive zero, although the schema says -0.0: the two must give the same fingerprint. The
  // recorded inputSchema text still keeps the sign, as the check on it below shows.
  double zero = 0;
  std::uint64_t zeroBits = 0;
  std::memcpy(&zeroBits, &zero, 8);
  // An object is 'o', its member count, then the members sorted by key: required, type, x, where
  // the source has type first. A key is its length and bytes without a tag; a value starts with
  // its tag, so the empty array is 'a' and a zero count.
  const std::string input = "o" + u64(3) + u64(8) + "required" + "a" + u64(0) + u64(4) + "type" + "s" + u64(6) +
                            "object" + u64(1) + "x" + "d" + u64(zeroBits);
  // 12345678901234567890 is above the largest i64, 9223372036854775807, so it is encoded as 'q'
  // with the length 20 and its digits.
  const std::string output = "o" + u64(2) + u64(1) + "n" + "q" + u64(20) + "12345678901234567890" + u64(4) + "type" +
                             "s" + u64(6) + "object";
  // The explicit lengths take in the zero byte: 23 characters and one zero make 24, 6 and one make
  // 7. Without them the string constructor would stop before the zero and the digest would differ.
  const std::string fed = std::string("duvadavaz-r6-mcp-schema\0", 24) + input + std::string("output\0", 7) + output;
  EXPECT_EQ(record->schemaFingerprint, platform::crypto::sha256(fed));
  EXPECT_EQ(record->inputSchema, R"({"type":"object","required":[],"x":-0.0})");
  EXPECT_EQ(record->serverIdentity, server);
}

// A server that answers initialize and then the pages of tools/list in order, each reply
// carrying the request's id.
struct PagedServer {
  std::vector<std::string> pages;  // each the "result" object of one page
  // Index of the next page to send. It moves on with each request other than initialize while
  // pages are left.
  std::size_t next = 0;
};

// Copies the id as it stands in the request, up to the next comma or closing brace: "id":7, gives
// 7. The 5 skips the quoted key and its colon. The request must hold an id written without a space
// after the colon.
std::string idOf(std::string_view request) {
  const auto at = request.find("\"id\":");
  const auto end = request.find_first_of(",}", at);
  return std::string(request.substr(at + 5, end - at - 5));
}

// The connector's send function. It tells initialize from the rest by searching the request text,
// so it depends on the method being written without spaces. Returning 0 reports that the reply is
// in out.
std::uint32_t pagedSend(void* context, std::uint64_t, AbiText request, std::uint32_t, const McpCancelCheckV1*,
                        McpConnectorResponseV1* out) {
  auto& server = *static_cast<PagedServer*>(context);
  const std::string_view text(reinterpret_cast<const char*>(request.bytes), request.length);
  std::string result;
  if (text.find("\"method\":\"initialize\"") != std::string_view::npos) {
    result = R"({"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":"t","version":"1"}})";
  } else if (server.next < server.pages.size()) {
    // Pages go out by position and the request's cursor is not looked at, so a test's cursors only
    // have to make the client ask again.
    result = server.pages[server.next++];
  } else {
    // Past the last page the answer is an empty page without a cursor, which gives the client no
    // reason to go on.
    result = R"({"tools":[]})";
  }
  const std::string reply = R"({"jsonrpc":"2.0","id":)" + idOf(text) + R"(,"result":)" + result + "}";
  // The reply string ends with this call, so the body needs its own memory. It comes from malloc
  // because the release_response set in listPages gives it to free.
  auto* bytes = static_cast<std::uint8_t*>(std::malloc(reply.size()));
  std::memcpy(bytes, reply.data(), reply.size());
  out->body = AbiText{bytes, reply.size()};
  return 0;
}

// One page with a minimal descriptor for each name. A null cursor leaves nextCursor out and so
// makes the last page. Names and cursor go in unescaped and must need no JSON escaping.
std::string toolsPage(std::initializer_list<const char*> names, const char* cursor = nullptr) {
  std::string page = R"({"tools":[)";
  bool first = true;
  for (const char* name : names) {
    if (!first) page += ',';
    first = false;
    page += std::string(R"({"name":")") + name + R"(","inputSchema":{"type":"object"}})";
  }
  page += "]";
  if (cursor != nullptr) page += std::string(R"(,"nextCursor":")") + cursor + "\"";
  return page + "}";
}

// listMcpTools at version 1 against a server answering `pages` in order; the limit it names as
// broken goes to brokenLimit.
std::expected<McpToolListing, Error> listPages(std::vector<std::string> pages, std::string* brokenLimit = nullptr) {
  testing_mcp::Host host;
  McpServerEntryV1 entry = testing_mcp::entryFor(host);
  // The connector's context points at this local. It is declared before the slot and so is
  // destroyed after it, which keeps the pointer good for whatever the slot still calls.
  PagedServer server{std::move(pages)};
  entry.connector.context = &server;
  entry.connector.send_request = pagedSend;
  // The context is owned by this function's scope and not counted, so retain and release have
  // nothing to do.
  entry.connector.retain = [](void*) {};
  entry.connector.release = [](void*) {};
  entry.connector.close_connection = [](void*, std::uint64_t) {};
  entry.connector.release_response = [](void*, std::uint64_t, McpConnectorResponseV1* r) {
    std::free(const_cast<std::uint8_t*>(r->body.bytes));
  };
  entry.connector.open_connection = [](void*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t* handle) {
    *handle = 1;
    return std::uint32_t{0};
  };
  entry.connector.send_notification = [](void*, std::uint64_t, AbiText, std::uint32_t,
                                         const McpCancelCheckV1*) { return std::uint32_t{0}; };
  std::uint64_t total = 0;
  auto defs = parseMcpServerDeclarations(&entry, 1, 64, total);
  if (!defs) return std::unexpected(defs.error());
  McpServerSlot slot;
  // The slot points into defs, so defs has to stay alive and unmoved for as long as the slot is
  // used.
  slot.definition = &defs->front();
  // One MiB leaves the tool limit to break first. By mcpToolRecordFootprint a tool_1000 record is
  // 232 + 9 + 17 + 52 = 310 bytes, so 1,025 of them come to about 318,000.
  slot.catalogByteBudget = 1 << 20;
  // The listing runs over an open session, so this comes first, with the same version index. A
  // failure here comes back as the listing's error.
  if (auto opened = openMcpSession(slot, 1); !opened) return std::unexpected(opened.error());
  auto listed = listMcpTools(slot, 1);
  // Copied whether the listing succeeded or not, and before the slot goes out of scope.
  if (brokenLimit != nullptr) *brokenLimit = std::string(slot.brokenLimit);
  return listed;
}

// A listing past the tool limit says which limit it broke, on one page or over several, so the
// server's issue can name it; one within it names none.
TEST(McpToolsListTest, AListingPastTheToolLimitNamesTheLimit) {
  // Numbers the names from `from`, so names(0, 1000) and names(1000, 25) share none and a repeated
  // name cannot be what fails the two-page case.
  auto names = [](int from, int count) {
    std::vector<std::string> out;
    for (int i = from; i < from + count; ++i) out.push_back("tool_" + std::to_string(i));
    return out;
  };
  auto page = [](const std::vector<std::string>& tools, const char* cursor) {
    std::string text = R"({"tools":[)";
    for (std::size_t i = 0; i < tools.size(); ++i)
      text += (i == 0 ? "" : ",") + std::string(R"({"name":")") + tools[i] + R"(","inputSchema":{"type":"object"}})";
    text += "]";
    if (cursor != nullptr) text += std::string(R"(,"nextCursor":")") + cursor + "\"";
    return text + "}";
  };
  struct Case {
    const char* name;
    std::vector<std::string> pages;
    const char* limit;  // null: listed
  };
  // 1,024 is the last count that passes with default limits. In the two-page case each page is
  // within the limit and only the sum, 1,025, is over it, so the count has to run across pages.
  const Case cases[] = {
      {"1,024 tools on one page", {page(names(0, 1024), nullptr)}, nullptr},
      {"1,025 tools on one page", {page(names(0, 1025), nullptr)}, "max_tools"},
      {"1,000 and 25 over two pages", {page(names(0, 1000), "c1"), page(names(1000, 25), nullptr)}, "max_tools"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string limit;
    auto listing = listPages(c.pages, &limit);
    if (c.limit == nullptr) {
      ASSERT_TRUE(listing.has_value());
      EXPECT_EQ(limit, "");
    } else {
      EXPECT_THAT(listing, ErrorIs(Error::ResourceLimit));
      EXPECT_EQ(limit, c.limit);
    }
  }
}

// Names must be unique over the whole listing, and one repeat rejects all of it.
TEST(McpToolsListTest, AToolNameGivenTwiceOnAPageOrAcrossPagesFailsTheListing) {
  struct Case {
    const char* name;
    std::vector<std::string> pages;
    bool listed;
  };
  // The repeat on the third page is of a first-page name, so comparing with the page just before
  // would miss it. The empty first page checks that names are still gathered after a page that
  // adds none.
  const Case cases[] = {
      {"unique names over two pages", {toolsPage({"a", "b"}, "c1"), toolsPage({"c"})}, true},
      {"a name twice on one page", {toolsPage({"a", "b", "a"})}, false},
      {"a name of the first page again on the second", {toolsPage({"a", "b"}, "c1"), toolsPage({"c", "b"})}, false},
      {"unique names over three pages", {toolsPage({"a"}, "c1"), toolsPage({"b"}, "c2"), toolsPage({"c"})}, true},
      {"a name of the first page again on the third",
       {toolsPage({"a"}, "c1"), toolsPage({"b"}, "c2"), toolsPage({"c", "a"})}, false},
      {"an empty first page, then a name twice",
       {toolsPage({}, "c1"), toolsPage({"a", "b"}, "c2"), toolsPage({"c", "b"})}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto listing = listPages(c.pages);
    if (c.listed) {
      ASSERT_TRUE(listing.has_value());
      // Both listed cases name a, b and c, however they are split into pages.
      EXPECT_EQ(listing->tools.size(), 3u);
    } else {
      EXPECT_THAT(listing, ErrorIs(Error::ProtocolFailure));
    }
  }
}

// The listing reads every descriptor in the page's parsed document, one hasher for the page;
// each record is the one the descriptor alone is checked into, its texts json::write's.
TEST(McpToolsListTest, AListedToolIsRecordedAsItsDescriptorAloneIs) {
  const std::string big(9000, 'x');  // an encoding longer than the hasher's block
  // The descriptors vary member order, number forms, escapes and unknown members. "after big"
  // follows the long one on purpose: anything the shared hasher kept from it would change the next
  // fingerprint.
  const std::vector<std::string> descriptors = {
      R"({"name":"plain","inputSchema":{"type":"object"}})",
      R"({"inputSchema":{"required":["b","a"],"type":"object","properties":{"b":{"type":"integer","minimum":-0.0},)"
      R"("a":{"enum":[1,1.0,1e2,-7,12345678901234567890,null,true,"\u00e9\/"]}}},"name":"reordered","title":"T",)"
      R"("description":"d\u00e9\n\"q\"\t","extra":[1,{"z":2,"y":[]}],"execution":{"taskSupport":"required"}})",
      R"({"name":"n\u00e9 x","outputSchema":{"type":"object","x":"\u0001"},"inputSchema":{"type":"object"},)"
      R"("annotations":{"readOnlyHint":true},"_meta":{"k":"v"},"execution":{"taskSupport":"optional"},)"
      R"("icons":[{"src":"a"}],"k\"ey\u00e9":"v","n":null})",
      R"({"name":"big","inputSchema":{"type":"object","description":")" + big + R"("}})",
      R"({"name":"after big","inputSchema":{"type":"object","properties":{}},"annotations":{}})",
  };
  std::string page = R"({"tools":[)";
  for (std::size_t i = 0; i < descriptors.size(); ++i) page += (i == 0 ? "" : ",") + descriptors[i];
  page += "]}";
  Digest32 identity{};
  identity.fill(1);  // the fixture entry's binding identity
  auto listing = listPages({page});
  ASSERT_TRUE(listing.has_value());
  ASSERT_EQ(listing->tools.size(), descriptors.size());
  // Records come in the order of the page, so index i is the same tool on both sides.
  for (std::size_t i = 0; i < descriptors.size(); ++i) {
    SCOPED_TRACE(descriptors[i].substr(0, 40));
    auto tree = platform::json::parse(descriptors[i]);
    ASSERT_TRUE(tree.has_value());
    auto alone = checkMcpToolDescriptor(*tree, 1, identity, McpLimits{});
    ASSERT_TRUE(alone.has_value());
    const McpToolRecord& listed = listing->tools[i];
    EXPECT_EQ(listed.name, alone->name);
    EXPECT_EQ(listed.serverIdentity, alone->serverIdentity);
    EXPECT_EQ(listed.schemaFingerprint, alone->schemaFingerprint);
    EXPECT_EQ(listed.title, alone->title);
    EXPECT_EQ(listed.description, alone->description);
    EXPECT_EQ(listed.inputSchema, alone->inputSchema);
    EXPECT_EQ(listed.outputSchema, alone->outputSchema);
    EXPECT_EQ(listed.hasOutputSchema, alone->hasOutputSchema);
    EXPECT_EQ(listed.annotations, alone->annotations);
    EXPECT_EQ(listed.icons, alone->icons);
    EXPECT_EQ(listed.meta, alone->meta);
    EXPECT_EQ(listed.execution, alone->execution);
    EXPECT_EQ(listed.descriptor, alone->descriptor);
    // Compared with readTaskSupport and not with alone, because checkMcpToolDescriptor leaves
    // taskSupport at "forbidden" whatever the descriptor says.
    EXPECT_EQ(listed.taskSupport, *readTaskSupport(*tree));
    // The texts are json::write's of the parsed tree, and the fingerprint the one of the schemas.
    EXPECT_EQ(alone->descriptor, platform::json::write(*tree));
    // An absent outputSchema is found as null and passed on as such, which selects the "no-output"
    // form of the fingerprint.
    EXPECT_EQ(alone->inputSchema, platform::json::write(*tree->find("inputSchema")));
    EXPECT_EQ(alone->schemaFingerprint,
              *mcpSchemaFingerprint(*tree->find("inputSchema"), tree->find("outputSchema"), McpLimits{}));
  }
  // Literal expectations, so that an error shared by the listing and the single check would still
  // show. Here 2 is "required".
  EXPECT_EQ(listing->tools[1].taskSupport, 2u);
  EXPECT_EQ(listing->tools[2].annotations, R"({"readOnlyHint":true})");
  EXPECT_EQ(listing->tools[2].descriptor,
            "{\"name\":\"n\xC3\xA9 x\",\"outputSchema\":{\"type\":\"object\",\"x\":\"\\u0001\"},"
            "\"inputSchema\":{\"type\":\"object\"},\"annotations\":{\"readOnlyHint\":true},\"_meta\":{\"k\":\"v\"},"
            "\"execution\":{\"taskSupport\":\"optional\"},\"icons\":[{\"src\":\"a\"}],\"k\\\"ey\xC3\xA9\":\"v\","
            "\"n\":null}");
}

TEST(McpToolsListTest, DescriptorChecks) {
  struct Case {
    const char* name;
    const char* descriptor;
    std::uint8_t version;
    Error want;
  };
  const Case cases[] = {
      {"no input schema", R"({"name":"t"})", 1, Error::InvalidValue},
      {"an empty name", R"({"name":"","inputSchema":{"type":"object"}})", 1, Error::InvalidValue},
      {"a control byte in the title", R"({"name":"t","title":"a\u0001","inputSchema":{"type":"object"}})", 1,
       Error::InvalidValue},
      {"required with a number", R"({"name":"t","inputSchema":{"type":"object","required":[1]}})", 1,
       Error::InvalidValue},
      {"an output schema without type, strict", R"({"name":"t","inputSchema":{"type":"object"},"outputSchema":{}})",
       1, Error::InvalidValue},
  };
  // A filled identity, so that these refusals can only come from the descriptor. The check after
  // the loop turns this round: a good descriptor with no identity.
  Digest32 server{};
  server.fill(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = platform::json::parse(c.descriptor);
    ASSERT_TRUE(d.has_value());
    EXPECT_THAT(checkMcpToolDescriptor(*d, c.version, server, McpLimits{}), ErrorIs(c.want));
  }
  auto d = platform::json::parse(R"({"name":"t","inputSchema":{"type":"object"}})");
  EXPECT_THAT(checkMcpToolDescriptor(*d, 1, Digest32{}, McpLimits{}), ErrorIs(Error::InvalidValue));  // no identity
}

}  // namespace
}  // namespace engine::mcp
