/*
 * Checks the path a catalog text takes until it is a set of tools. readMcpCatalogDocument parses
 * the text, bindMcpCatalog matches it with the configured bindings, evaluateMcpCatalogBindings
 * gives each server a state and gathers the usable tools, and buildMcpSelection or selectMcpTools
 * makes the selection. Most tests start from a Doc, which builds a document the reader accepts,
 * and then spoil one thing in its JSON tree, its written text or the bindings. The runtime
 * identity passed to the binding step, 3 throughout, has to come back in the later steps. Other
 * tests count blocks or refuse them one at a time to check who owns the memory.
 */
#include "app/mcp/mcp_catalog.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/mcp/block_book_test.h"
#include "app/mcp/mcp_fingerprint.h"
#include "app/mcp/mcp_runtime.h"
#include "platform/json/parse.h"
#include "platform/json/write.h"

namespace app::mcp {
namespace {

namespace json = platform::json;

// Fingerprints are taken as exactly 64 lower-case hex digits; the cases below show that 63 digits
// or upper-case letters are refused.
const std::string kHexA(64, 'a');
const std::string kHexB(64, 'b');

std::string hexOf(const Digest& digest) { return digestHex(digest); }

// A catalog document as DuvadAvaz writes one: servers (id, namespace) each with the named
// tools, in order, and the issues given.
struct Doc {
  // The id does not appear in the written document: it goes in as its identity digest in hex,
  // which is how a server, its tools and its issues are tied together.
  struct Server {
    std::string id;
    std::string nameSpace;
    std::vector<std::string> tools;
    // Last, with a default, so that a server can be given as {id, namespace, tools} and counts as
    // fresh.
    bool fresh = true;
  };
  struct Issue {
    std::string id;
    // Without a value it is written as JSON null, which makes the issue one about the whole
    // server.
    std::optional<std::string> tool;
  };
  std::vector<Server> servers;
  std::vector<Issue> issues;
  // The tests that put in another generation look for the text "catalog_generation":12, so a
  // change of this default has to be made there too.
  std::uint64_t generation = 12;

  // Writes the tools of all servers into one flat list, and each server points at its own part by
  // offset and count. For twoServers() "files" gets offset 0 and count 2, "docs" gets offset 2 and
  // count 1, and the list is read, list, search.
  json::Value value() const {
    json::Value top = json::Value::object();
    top.set("schema", "duvadavaz.mcp-catalog/v1");
    top.set("catalog_generation", generation);
    top.set("catalog_fingerprint", kHexA);
    json::Value s = json::Value::array();
    json::Value t = json::Value::array();
    json::Value i = json::Value::array();
    // The sum of the tools of the servers already written. A server takes it as its offset before
    // its own count is added, so the ranges follow each other without gap or overlap.
    std::uint64_t offset = 0;
    for (const Server& server : servers) {
      const std::string identity = hexOf(mcpServerBindingIdentity(server.id));
      json::Value one = json::Value::object();
      one.set("server_binding_identity", identity);
      one.set("namespace", server.nameSpace);
      one.set("negotiated_protocol", "2025-11-25");
      one.set("server_fingerprint", kHexB);
      one.set("cache_scope", "private");
      one.set("fresh", server.fresh);
      one.set("ttl_remaining_ms", std::uint64_t{60000});
      one.set("tool_offset", offset);
      one.set("tool_count", static_cast<std::uint64_t>(server.tools.size()));
      s.push(std::move(one));
      for (const std::string& name : server.tools) {
        json::Value tool = json::Value::object();
        tool.set("server_binding_identity", identity);
        tool.set("canonical_name", name);
        tool.set("schema_fingerprint", kHexA);
        tool.set("permission_binding", kHexB);
        t.push(std::move(tool));
      }
      offset += server.tools.size();
    }
    for (const Issue& issue : issues) {
      json::Value one = json::Value::object();
      one.set("issue_id", kHexA);
      one.set("server_binding_identity", hexOf(mcpServerBindingIdentity(issue.id)));
      one.set("tool_name", issue.tool ? json::Value(*issue.tool) : json::Value(nullptr));
      one.set("kind", "tool_unavailable");
      one.set("detail", "");
      i.push(std::move(one));
    }
    top.set("servers", std::move(s));
    top.set("tools", std::move(t));
    top.set("issues", std::move(i));
    return top;
  }
  std::string text() const { return json::write(value()); }
};

// Cases address these by index: servers 0 "files" and 1 "docs", tools 0 "read", 1 "list" and 2
// "search". A change of order or number here shifts what they edit.
Doc twoServers() {
  Doc doc;
  doc.servers = {{"files", "files", {"read", "list"}}, {"docs", "docs", {"search"}}};
  return doc;
}

// Makes bindings that agree with the document in identity and namespace and allow each tool it
// lists. A test then alters one side to make the two disagree.
std::vector<McpBindingRecord> bindingsOf(const Doc& doc) {
  std::vector<McpBindingRecord> bindings;
  for (const Doc::Server& server : doc.servers) {
    // The reference holds until the next emplace_back, which may move the records, so the binding
    // is filled within its own round.
    McpBindingRecord& binding = bindings.emplace_back();
    binding.serverId = server.id;
    binding.nameSpace = server.nameSpace;
    binding.allowedTools.assign(server.tools.begin(), server.tools.end());
    binding.bindingIdentity = mcpServerBindingIdentity(server.id);
  }
  return bindings;
}

// Gives a reference into the tree, for assigning to one member of one record. Nothing is checked
// on the way: path0 must name an array, the index must be inside it and the key must already be
// there, so this can change a member but not add one.
json::Value& member(json::Value& value, std::string_view path0, std::size_t index, std::string_view key) {
  return *(*value.find(path0)->asArray())[index].find(key);
}

// A case supplies text instead of a tree because cut-off JSON, a member given twice or a number
// spelled 1.2e1 has to be made in the text itself. The errors fall into two kinds: text that is
// not one complete JSON value is MalformedJson, and JSON of the wrong shape is InvalidPayload.
TEST(ReadMcpCatalogDocument, AcceptsOrRejectsEachShape) {
  struct Case {
    const char* name;
    std::function<std::string()> text;
    std::optional<Error> error;  // none: accepted
  };
  // Turns a change of the tree into a function giving the changed text. The tree is built anew at
  // each call, so no case sees what another one changed.
  auto edited = [](std::function<void(json::Value&)> change) {
    // The change is captured by copy, since the parameter is gone by the time the returned
    // function runs.
    return [change] {
      json::Value value = twoServers().value();
      change(value);
      return json::write(value);
    };
  };
  const std::string base = twoServers().text();
  // Puts the number in as written, so that the reader meets its exact spelling and not one the
  // JSON writer chose.
  auto withGeneration = [&](std::string_view number) {
    std::string text = base;
    // This has to match the writer's output exactly, with no space after the colon. If it were not
    // found, find would give npos and replace would throw std::out_of_range.
    const std::string from = "\"catalog_generation\":12";
    text.replace(text.find(from), from.size(), "\"catalog_generation\":" + std::string(number));
    return text;
  };
  const Case cases[] = {
      {"as written", [&] { return base; }, std::nullopt},
      {"an extra member in a tool", edited([](auto& v) { member(v, "tools", 0, "canonical_name");
                                                         (*v.find("tools")->asArray())[0].set("tool_name", "x"); }),
       std::nullopt},
      {"schema twice", [&] { return "{\"schema\":\"x\"," + base.substr(1); }, Error::InvalidPayload},
      {"an unlisted member twice", [&] { return "{\"note\":1,\"note\":2," + base.substr(1); }, std::nullopt},
      {"an unlisted member twice in a tool",
       [&] {
         std::string text = base;
         // The search starts at the tools array because the server records before it have braces
         // of their own; the brace found opens the first tool, and the new members go right behind
         // it. The reader does not know "hint", so its being there twice does no harm.
         const std::size_t tool = text.find("{", text.find("\"tools\":["));
         text.insert(tool + 1, "\"hint\":\"a\",\"hint\":\"b\",");
         return text;
       },
       std::nullopt},
      {"a listed member twice in a tool",
       [&] {
         std::string text = base;
         const std::size_t tool = text.find("{", text.find("\"tools\":["));
         // The first tool is "read" already, so both members hold the same value. The document is
         // still refused: a known member may not come twice, even when the two agree.
         text.insert(tool + 1, "\"canonical_name\":\"read\",");
         return text;
       },
       Error::InvalidPayload},
      {"no issues", edited([](auto& v) { std::erase_if(*v.asObject(), [](auto& m) { return m.key == "issues"; }); }),
       Error::InvalidPayload},
      {"an upper-case fingerprint", edited([](auto& v) { v.set("catalog_fingerprint", std::string(64, 'A')); }),
       Error::InvalidPayload},
      {"another schema", edited([](auto& v) { v.set("schema", "duvadavaz.mcp-catalog/v2"); }), Error::InvalidPayload},
      {"protocol 2024-11-05", edited([](auto& v) { member(v, "servers", 0, "negotiated_protocol") = "2024-11-05"; }),
       Error::InvalidPayload},
      {"protocol 2026-07-28", edited([](auto& v) { member(v, "servers", 0, "negotiated_protocol") = "2026-07-28"; }),
       std::nullopt},
      {"protocol 2025-06-18", edited([](auto& v) { member(v, "servers", 0, "negotiated_protocol") = "2025-06-18"; }),
       std::nullopt},
      {"Public", edited([](auto& v) { member(v, "servers", 0, "cache_scope") = "Public"; }), Error::InvalidPayload},
      {"public", edited([](auto& v) { member(v, "servers", 0, "cache_scope") = "public"; }), std::nullopt},
      {"a 32-bit overflow of the range",
       edited([](auto& v) {
         // Each number fits in 32 bits, but their sum does not: 4294967295 + 1 wraps to 0, which
         // would pass as an end within the 3 tools. The end of a range has to be worked out in a
         // wider type or by subtraction.
         member(v, "servers", 1, "tool_offset") = std::uint64_t{4294967295};
         member(v, "servers", 1, "tool_count") = std::uint64_t{1};
       }),
       Error::InvalidPayload},
      {"a range one past the tools", edited([](auto& v) { member(v, "servers", 1, "tool_offset") = std::uint64_t{3}; }),
       Error::InvalidPayload},
      {"a range of 0 at the end",
       edited([](auto& v) {
         // An offset equal to the length of the list is allowed when the count is 0. Tool 2,
         // "search", is then in no server's range, and the reader accepts that as well.
         member(v, "servers", 1, "tool_offset") = std::uint64_t{3};
         member(v, "servers", 1, "tool_count") = std::uint64_t{0};
       }),
       std::nullopt},
      {"a tool in the range naming another server",
       edited([](auto& v) { member(v, "tools", 1, "server_binding_identity") = hexOf(mcpServerBindingIdentity("docs")); }),
       Error::InvalidPayload},
      {"an issue about the server", [] {
         Doc d = twoServers();
         d.issues = {{"files", std::nullopt}};
         return d.text();
       }, std::nullopt},
      {"an issue with an empty tool name", [] {
         Doc d = twoServers();
         // An empty string is not the same as no value: it is written as "" and refused, while
         // null stands for the whole server and is accepted in the case above.
         d.issues = {{"files", std::string()}};
         return d.text();
       }, Error::InvalidPayload},
      {"generation as a string", edited([](auto& v) { v.set("catalog_generation", "12"); }), std::nullopt},
      {"generation 12.5", [&] { return withGeneration("12.5"); }, Error::InvalidPayload},
      {"generation 1.2e1", [&] { return withGeneration("1.2e1"); }, std::nullopt},
      {"generation 120e-1", [&] { return withGeneration("120e-1"); }, std::nullopt},
      {"generation -12", [&] { return withGeneration("-12"); }, Error::InvalidPayload},
      {"a negative offset", edited([](auto& v) { member(v, "servers", 0, "tool_offset") = std::int64_t{-1}; }),
       Error::InvalidPayload},
      {"fresh as a number", edited([](auto& v) { member(v, "servers", 0, "fresh") = std::uint64_t{1}; }),
       Error::InvalidPayload},
      {"an array", [] { return std::string("[]"); }, Error::InvalidPayload},
      {"empty", [] { return std::string(); }, Error::MalformedJson},
      {"cut short", [&] { return base.substr(0, base.size() - 1); }, Error::MalformedJson},
      {"something after the object", [&] { return base + " {}"; }, Error::MalformedJson},
      {"a byte that is not UTF-8 in a namespace",
       [&] {
         std::string text = base;
         // The only "files" in the text is the namespace. Three past its opening quote is behind
         // "fi", so the byte lands within the string. 0xff occurs in no UTF-8 text, and the answer
         // is InvalidPayload, not MalformedJson.
         text.insert(text.find("\"files\"") + 3, "\xff");
         return text;
       },
       Error::InvalidPayload},
      {"a namespace written with escapes", [&] {
         std::string text = base;
         const std::string from = "\"namespace\":\"files\"";
         text.replace(text.find(from), from.size(), "\"namespace\":\"\\u0066iles\"");
         return text;
       }, std::nullopt},
      {"a namespace of 129 bytes", edited([](auto& v) { member(v, "servers", 0, "namespace") = std::string(129, 'n'); }),
       Error::InvalidPayload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text is a temporary that is gone after this statement, so what the checks below read
    // from the document must not depend on it.
    auto document = readMcpCatalogDocument(systemStateAllocator(), c.text());
    if (c.error) {
      ASSERT_FALSE(document.has_value());
      EXPECT_EQ(document.error(), *c.error) << errorName(document.error());
    } else {
      ASSERT_TRUE(document.has_value()) << errorName(document.error());
      // The accepted cases all keep the value 12, also where it is spelled "12", 1.2e1 or 120e-1.
      EXPECT_EQ(document->catalogGeneration, 12u);
    }
  }
}

// Each check of a server, a tool and an issue rejects the whole document on its own: the
// records changed here fail only the check they name.
TEST(ReadMcpCatalogDocument, EachRecordCheckRejectsTheDocument) {
  struct Case {
    const char* name;
    std::function<void(json::Value&)> change;
    std::optional<Error> error;  // none: accepted
  };
  // Each of the two breaks a single rule: this one has the right length in the wrong case, the
  // next the right case but one digit too few.
  const std::string upperHex(64, 'C');
  const std::string hex63(63, 'c');
  // One server without tools ("none"), the two servers with theirs, one tool outside every range
  // and one issue about a tool.
  auto document = [] {
    // The edits below aim at server 2, tool 3 and issue 0. A tool inside a range must name the
    // server of that range, so a changed identity on server 0 or 1, or on tools 0 to 2, would
    // break that rule too. Server 2 has no tools and tool 3 is in no range, which leaves just the
    // check under test.
    Doc doc = twoServers();
    doc.servers.push_back({"none", "none", {}});
    doc.issues = {{"files", std::string("read")}};
    json::Value value = doc.value();
    json::Value loose = json::Value::object();
    loose.set("server_binding_identity", hexOf(mcpServerBindingIdentity("files")));
    loose.set("canonical_name", "loose");
    loose.set("schema_fingerprint", kHexA);
    loose.set("permission_binding", kHexB);
    // Added after value() has worked out the offsets and counts, so no server's range takes it in;
    // it becomes tool 3.
    value.find("tools")->push(std::move(loose));
    return value;
  };
  // Namespaces, tool names and kinds are tried on both sides of their limit, 128 bytes accepted
  // and 129 refused, while a detail has no such limit. The count 4294967296 cut to 32 bits would
  // be 0, which is the true count of that server, so a reader that cut it would accept the record.
  // The time to live is different: a value past 32 bits is accepted there.
  const Case cases[] = {
      {"as written", [](json::Value&) {}, std::nullopt},
      {"a server identity in upper-case hex", [&](auto& v) { member(v, "servers", 2, "server_binding_identity") = upperHex; },
       Error::InvalidPayload},
      {"a server identity of 63 characters", [&](auto& v) { member(v, "servers", 2, "server_binding_identity") = hex63; },
       Error::InvalidPayload},
      {"a server fingerprint in upper-case hex", [&](auto& v) { member(v, "servers", 2, "server_fingerprint") = upperHex; },
       Error::InvalidPayload},
      {"an empty namespace", [](auto& v) { member(v, "servers", 2, "namespace") = ""; }, Error::InvalidPayload},
      {"a namespace of 128 bytes", [](auto& v) { member(v, "servers", 2, "namespace") = std::string(128, 'n'); },
       std::nullopt},
      {"cache scope privat", [](auto& v) { member(v, "servers", 2, "cache_scope") = "privat"; }, Error::InvalidPayload},
      {"cache scope public with a space", [](auto& v) { member(v, "servers", 2, "cache_scope") = "public "; },
       Error::InvalidPayload},
      {"fresh as a string", [](auto& v) { member(v, "servers", 2, "fresh") = "true"; }, Error::InvalidPayload},
      {"fresh null", [](auto& v) { member(v, "servers", 2, "fresh") = json::Value(nullptr); }, Error::InvalidPayload},
      {"a count as a string", [](auto& v) { member(v, "servers", 2, "tool_count") = "0"; }, std::nullopt},
      {"a count past 32 bits", [](auto& v) { member(v, "servers", 2, "tool_count") = std::uint64_t{4294967296}; },
       Error::InvalidPayload},
      {"a time to live past 32 bits",
       [](auto& v) { member(v, "servers", 2, "ttl_remaining_ms") = std::uint64_t{18446744073709551615u}; },
       std::nullopt},
      {"a loose tool's identity in upper-case hex", [&](auto& v) { member(v, "tools", 3, "server_binding_identity") = upperHex; },
       Error::InvalidPayload},
      {"an empty tool name", [](auto& v) { member(v, "tools", 3, "canonical_name") = ""; }, Error::InvalidPayload},
      {"a tool name of 129 bytes", [](auto& v) { member(v, "tools", 3, "canonical_name") = std::string(129, 't'); },
       Error::InvalidPayload},
      {"a tool name of 128 bytes", [](auto& v) { member(v, "tools", 3, "canonical_name") = std::string(128, 't'); },
       std::nullopt},
      {"a schema fingerprint in upper-case hex", [&](auto& v) { member(v, "tools", 3, "schema_fingerprint") = upperHex; },
       Error::InvalidPayload},
      {"a permission binding of 63 characters", [&](auto& v) { member(v, "tools", 3, "permission_binding") = hex63; },
       Error::InvalidPayload},
      {"an issue id in upper-case hex", [&](auto& v) { member(v, "issues", 0, "issue_id") = upperHex; },
       Error::InvalidPayload},
      {"an issue's identity of 63 characters", [&](auto& v) { member(v, "issues", 0, "server_binding_identity") = hex63; },
       Error::InvalidPayload},
      {"an empty kind", [](auto& v) { member(v, "issues", 0, "kind") = ""; }, Error::InvalidPayload},
      {"a kind of 129 bytes", [](auto& v) { member(v, "issues", 0, "kind") = std::string(129, 'k'); },
       Error::InvalidPayload},
      {"a kind of 128 bytes", [](auto& v) { member(v, "issues", 0, "kind") = std::string(128, 'k'); }, std::nullopt},
      {"a detail of any length", [](auto& v) { member(v, "issues", 0, "detail") = std::string(70000, 'd') + "\xc3\xa9"; },
       std::nullopt},
      {"an issue's tool name of 129 bytes", [](auto& v) { member(v, "issues", 0, "tool_name") = std::string(129, 't'); },
       Error::InvalidPayload},
      {"an issue's tool name of 128 bytes", [](auto& v) { member(v, "issues", 0, "tool_name") = std::string(128, 't'); },
       std::nullopt},
      {"an issue's tool name a number", [](auto& v) { member(v, "issues", 0, "tool_name") = std::uint64_t{1}; },
       Error::InvalidPayload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, as the change is made in place.
    json::Value value = document();
    c.change(value);
    auto read = readMcpCatalogDocument(systemStateAllocator(), json::write(value));
    if (c.error) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), *c.error) << errorName(read.error());
    } else {
      ASSERT_TRUE(read.has_value()) << errorName(read.error());
      // Three tools in ranges and the loose one: the reader keeps a tool that belongs to no range
      // and leaves it to the binding step to judge.
      EXPECT_EQ(read->tools.size(), 4u);
    }
  }
}

// The top level is checked before the counts, the counts before any record; a text of exactly
// 16 MiB is read.
TEST(ReadMcpCatalogDocument, ChecksInTheirOrderAndReadsATextOfTheWholeLimit) {
  Doc many;
  // 65 servers are one more than the limit of 64. They have no tools, so the server count is the
  // only limit passed.
  for (std::size_t i = 0; i < 65; ++i) many.servers.push_back({"s" + std::to_string(i), "n" + std::to_string(i), {}});
  json::Value value = many.value();
  // On its own this protocol gives InvalidPayload. Getting ResourceLimit shows that the lists were
  // counted before the first record was looked at.
  member(value, "servers", 0, "negotiated_protocol") = "2024-11-05";
  EXPECT_EQ(readMcpCatalogDocument(systemStateAllocator(), json::write(value)).error(), Error::ResourceLimit);
  // Now the top level is wrong as well as the count and the record. InvalidPayload in place of
  // ResourceLimit shows that the top level is looked at before the count.
  value.set("catalog_fingerprint", std::string(64, 'A'));
  EXPECT_EQ(readMcpCatalogDocument(systemStateAllocator(), json::write(value)).error(), Error::InvalidPayload);

  std::string text = twoServers().text();
  // JSON allows white space after the value, so spaces bring the text to exactly the limit without
  // changing what it says. ListLimits tries one byte more.
  text.append(kMcpCatalogMaxBytes - text.size(), ' ');
  auto read = readMcpCatalogDocument(systemStateAllocator(), text);
  ASSERT_TRUE(read.has_value()) << errorName(read.error());
  EXPECT_EQ(read->servers.size(), 2u);
}

// The integer members read as numbers or as strings holding one, whatever the length of their
// digits: an exponent or a fraction of zeros still gives an integer, a fraction of anything else,
// a sign or a value past the width does not.
TEST(ReadMcpCatalogDocument, ReadsIntegersOfAnyLength) {
  // The greatest 64-bit number has 20 digits, so thirty zeros are more than can be gathered into
  // an integer digit by digit before the exponent is applied.
  const std::string zeros30(30, '0');
  // The edge is 18446744073709551615, the greatest 64-bit value: 1844674407370955161.5e1 gives
  // exactly that and is read, one more is refused. A minus sign is accepted when the value is
  // zero. Zero digits stay zero whatever the exponent, so 0e99999999999 is 0. A string has to hold
  // exactly one JSON number, hence "007", ".5", "1e", the empty string and a trailing space are
  // refused.
  const struct {
    // Put into the document as it stands, so a number given as a string brings its own quotes.
    std::string generation;  // the member's JSON text
    std::optional<std::uint64_t> value;  // none: the document is rejected
  } cases[] = {
      {"12", 12},
      {"\"12\"", 12},
      {"12." + zeros30, 12},
      {"\"12." + zeros30 + "\"", 12},
      {"0.00000000000000000000000012e26", 12},
      {"12" + zeros30 + "e-30", 12},
      {"1" + zeros30 + "2e-31", std::nullopt},  // 1.000...02
      {"12" + zeros30 + "1e-31", std::nullopt},  // 12.000...01
      {"18446744073709551615", 18446744073709551615u},
      {"1844674407370955161.5e1", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},
      {"1.8446744073709551615e19", 18446744073709551615u},
      {"1e19", 10000000000000000000u},
      {"1e20", std::nullopt},
      {"0.1e21", std::nullopt},
      {"\"007\"", std::nullopt},  // as JSON writes no number
      {"-0." + zeros30, 0},
      {"0e99999999999", 0},
      // An exponent of seven digits cancelling as many digits of fraction.
      {"0." + std::string(999999, '0') + "12e1000001", 12},
      {"0." + std::string(999999, '0') + "12e1000000", std::nullopt},  // 1.2
      {"-1" + zeros30, std::nullopt},
      {"\"12 \"", std::nullopt},
      {"\"\"", std::nullopt},
      {"\"1e\"", std::nullopt},
      {"\".5\"", std::nullopt},
  };
  const std::string base = twoServers().text();
  const std::string from = "\"catalog_generation\":12";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.generation);
    std::string text = base;
    text.replace(text.find(from), from.size(), "\"catalog_generation\":" + c.generation);
    auto document = readMcpCatalogDocument(systemStateAllocator(), text);
    if (c.value) {
      ASSERT_TRUE(document.has_value()) << errorName(document.error());
      EXPECT_EQ(document->catalogGeneration, *c.value);
    } else {
      ASSERT_FALSE(document.has_value());
      EXPECT_EQ(document.error(), Error::InvalidPayload) << errorName(document.error());
    }
  }
  // A 32-bit member past its width, written long.
  std::string text = base;
  // The first match is in the first server, whose offset is 0. The new value is 2 to the power 32,
  // which would turn back into that same 0 if it were cut to 32 bits, so the width has to be
  // checked for the document to be refused.
  const std::string offset = "\"tool_offset\":0";
  text.replace(text.find(offset), offset.size(), "\"tool_offset\":4294967296." + zeros30);
  auto document = readMcpCatalogDocument(systemStateAllocator(), text);
  ASSERT_FALSE(document.has_value());
  EXPECT_EQ(document.error(), Error::InvalidPayload);
}

// Whether the room [p, p + n) lies inside a live block of the book that is not the room's own: the
// block starts before it or runs past it, as an arena's blocks hold the room they hand out.
bool inArenaRoom(const testing::BlockBook& book, const void* p, std::size_t n) {
  // Worked out on the integer, because moving a pointer to before the start of its block is
  // undefined in C++.
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  // A list that had a block of exactly its own size would fail both questions, as the extra byte
  // before it or after it would lie outside. Room handed out from a larger block has at least one
  // of the two.
  return book.inside(reinterpret_cast<const void*>(at - 1), n + 1) || book.inside(p, n + 1);
}

// Asks about the capacity, not the size, since the unused end of a list is part of what was
// allocated. A list with no capacity holds no memory and passes.
template <class List>
bool listInArenaRoom(const testing::BlockBook& book, const List& list) {
  return list.capacity() == 0 || inArenaRoom(book, list.data(), list.capacity() * sizeof(*list.data()));
}

// A document's parse, lists and texts live in a few blocks of the allocator it is read with, its
// arena's, which hand out room for them (no list is a block of its own), and all go back at once
// with the document; a moved document keeps them, and the document moved from holds none. Each
// block refused in turn is OutOfMemory with nothing left.
TEST(ReadMcpCatalogDocument, ItsListsAndTextsLieInAFewBlocksAllGivenBackWithIt) {
  // Gives 6 servers with 20 tools each, 120 in all, and two issues for each server, 12 in all.
  // That is enough for the lists to grow while they are read.
  Doc doc;
  for (int s = 0; s < 6; ++s) {
    Doc::Server server{"server-" + std::to_string(s), "namespace-" + std::to_string(s), {}};
    // Long enough that common string types cannot keep the text inside the object, so each name
    // needs memory that the book can see.
    for (int t = 0; t < 20; ++t) server.tools.push_back("a-tool-name-longer-than-any-short-text-" + std::to_string(t));
    doc.servers.push_back(std::move(server));
    doc.issues.push_back({"server-" + std::to_string(s), std::string("a-tool-name-longer-than-any-short-text-0")});
    doc.issues.push_back({"server-" + std::to_string(s), std::nullopt});
  }
  const std::string text = doc.text();
  std::uint64_t refused = 0;
  // The loop has no end of its own. It refuses the first block, then the second and so on, and
  // stops at the first n the read does not reach. If a read took 5 blocks, rounds 1 to 5 would
  // fail, round 6 would succeed and run the checks, and refused would be 5.
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    // A new book for each round, so that the blocks are counted from the start and none is left
    // from the round before.
    testing::BlockBook memory;
    memory.refuse(n);
    bool read = false;
    {
      auto document = readMcpCatalogDocument(memory.allocator(), text);
      if (document) {
        read = true;
        ASSERT_EQ(document->servers.size(), 6u);
        ASSERT_EQ(document->tools.size(), 120u);
        ASSERT_EQ(document->issues.size(), 12u);
        // Noted before the move; the same number afterwards shows that moving took no new block
        // and gave none back.
        const std::size_t blocks = memory.live();
        EXPECT_LE(blocks, 9u);  // the arena and the blocks it took as the parse and the lists grew
        // The arena itself is a block of the allocator read with, and stays where it is.
        const McpRecordArena* arena = document->arena.get();
        EXPECT_TRUE(memory.inside(arena, sizeof(McpRecordArena)));
        {
          // In a scope of its own, so that the moved document is destroyed while the one it came
          // from still exists.
          const McpCatalogDocument moved(std::move(*document));
          EXPECT_EQ(memory.live(), blocks);
          EXPECT_EQ(moved.arena.get(), arena);
          // The emptied pointer is what keeps the blocks from being given back twice when both
          // documents are destroyed.
          EXPECT_EQ(document->arena.get(), nullptr);
          EXPECT_TRUE(listInArenaRoom(memory, moved.servers));
          EXPECT_TRUE(listInArenaRoom(memory, moved.tools));
          EXPECT_TRUE(listInArenaRoom(memory, moved.issues));
          EXPECT_EQ(moved.schema, "duvadavaz.mcp-catalog/v1");
          EXPECT_TRUE(memory.inside(moved.schema));
          EXPECT_TRUE(memory.inside(moved.catalogFingerprint));
          for (const McpCatalogServerEntry& s : moved.servers) {
            EXPECT_TRUE(memory.inside(s.nameSpace)) << s.nameSpace;
            EXPECT_TRUE(memory.inside(s.bindingIdentity));
          }
          for (const McpCatalogToolEntry& t : moved.tools) EXPECT_TRUE(memory.inside(t.canonicalName)) << t.canonicalName;
          for (const McpCatalogIssueEntry& i : moved.issues) {
            EXPECT_TRUE(memory.inside(i.kind));
            if (i.toolName) {
              EXPECT_TRUE(memory.inside(*i.toolName));
            }
          }
          // The last tool of all: server 5, tool 19, at 5 * 20 + 19 = 119.
          EXPECT_EQ(moved.tools[119].canonicalName, "a-tool-name-longer-than-any-short-text-19");
        }
        // Everything went with the document moved into; the one moved from still stands.
        EXPECT_EQ(memory.live(), 0u);
      } else {
        EXPECT_EQ(document.error(), Error::OutOfMemory) << errorName(document.error());
        ++refused;
      }
    }
    // Comes after the inner scope, when the document or the error is gone, and so covers the
    // refused rounds as well as the successful one.
    EXPECT_EQ(memory.live(), 0u);
    if (read) break;
  }
  EXPECT_GE(refused, 2u);  // the arena's own block and at least one it hands out room from
}

TEST(ReadMcpCatalogDocument, ListLimits) {
  // Puts all tools on the first server and lets all issues name it, so the three lists can be
  // sized independently as long as there is at least one server.
  auto withCounts = [](std::size_t servers, std::size_t tools, std::size_t issues) {
    Doc doc;
    for (std::size_t i = 0; i < servers; ++i) doc.servers.push_back({"s" + std::to_string(i), "n" + std::to_string(i), {}});
    for (std::size_t i = 0; i < tools; ++i) doc.servers[0].tools.push_back("t" + std::to_string(i));
    for (std::size_t i = 0; i < issues; ++i) doc.issues.push_back({"s0", std::nullopt});
    return doc.text();
  };
  // All three lists are at their limits at once. Each text in the loop that follows goes one over
  // in a single list and stays small in the others.
  EXPECT_TRUE(readMcpCatalogDocument(systemStateAllocator(), withCounts(64, 1024, 4096)).has_value());
  for (auto text : {withCounts(65, 1, 1), withCounts(1, 1025, 1), withCounts(1, 1, 4097)}) {
    auto document = readMcpCatalogDocument(systemStateAllocator(), text);
    ASSERT_FALSE(document.has_value());
    EXPECT_EQ(document.error(), Error::ResourceLimit);
  }
  // Spaces alone are no JSON value, yet the answer is ResourceLimit and not MalformedJson: the
  // length is checked before anything is parsed.
  EXPECT_EQ(readMcpCatalogDocument(systemStateAllocator(), std::string(kMcpCatalogMaxBytes + 1, ' ')).error(), Error::ResourceLimit);
  // The fetch maps them onto its classes.
  const std::pair<Error, std::uint8_t> classes[] = {
      {Error::McpRefreshFailed, 0},   {Error::InvalidMcpCatalogDescriptor, 1}, {Error::McpCatalogResourceLimit, 2},
      {Error::McpCatalogGenerationMismatch, 3}, {Error::McpCatalogBindingMismatch, 4}, {Error::InvalidMcpSelection, 5},
      {Error::StaleMcpSelection, 5},  {Error::OutOfMemory, 0},                 {Error::McpRefreshInProgress, 0},
  };
  // Several errors share a class, so the class alone does not tell them apart: 0 covers a failed
  // refresh, lack of memory and a refresh in progress, and 5 covers both kinds of selection error.
  for (const auto& [error, failureClass] : classes) {
    EXPECT_EQ(mcpFetchFailureClass(error), failureClass) << errorName(error);
  }
}

TEST(BindMcpCatalog, ChecksIdentitiesAndNamespacesAgainstTheBindings) {
  const Doc doc = twoServers();
  auto document = readMcpCatalogDocument(systemStateAllocator(), doc.text());
  ASSERT_TRUE(document.has_value());
  const auto bindings = bindingsOf(doc);
  // The 3 is the runtime identity the catalog is bound to. Later steps have to name the same one,
  // or they are refused.
  auto bound = bindMcpCatalog(systemStateAllocator(), 3, *document, bindings);
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ((*bound)->servers.size(), 2u);
  EXPECT_EQ((*bound)->toolsCopy.size(), 3u);
  EXPECT_EQ((*bound)->serversCopy[0].ttlMs, 60000u);

  auto otherNamespace = bindings;
  // The identity still matches here; the namespace alone is different, so both have to agree with
  // the binding.
  otherNamespace[1].nameSpace = "other";
  EXPECT_EQ(bindMcpCatalog(systemStateAllocator(), 3, *document, otherNamespace).error(), Error::CatalogBindingMismatch);
  auto missing = bindings;
  // Leaves "docs" in the catalog with no binding for it.
  missing.pop_back();
  EXPECT_EQ(bindMcpCatalog(systemStateAllocator(), 3, *document, missing).error(), Error::CatalogBindingMismatch);

  Doc sameNamespace = twoServers();
  // The bindings are made from this same document, so they agree with it and the repeated
  // namespace is the one thing left to refuse. The reader lets it through; uniqueness is checked
  // in the binding step.
  sameNamespace.servers[1].nameSpace = "files";
  auto duplicate = readMcpCatalogDocument(systemStateAllocator(), sameNamespace.text());
  ASSERT_TRUE(duplicate.has_value());
  EXPECT_EQ(bindMcpCatalog(systemStateAllocator(), 3, *duplicate, bindingsOf(sameNamespace)).error(), Error::DuplicateCatalogIdentity);

  Doc sameToolName = twoServers();
  sameToolName.servers[1].tools = {"read"};  // one name on two servers is fine
  auto shared = readMcpCatalogDocument(systemStateAllocator(), sameToolName.text());
  ASSERT_TRUE(shared.has_value());
  EXPECT_TRUE(bindMcpCatalog(systemStateAllocator(), 3, *shared, bindingsOf(sameToolName)).has_value());
}

TEST(EvaluateMcpCatalogBindings, VerdictsPerServer) {
  struct Case {
    const char* name;
    // Gets both the document and the bindings, so that a case can make the two disagree.
    std::function<void(Doc&, std::vector<McpBindingRecord>&)> change;
    // One state for each server, in order: 0 with nothing against it, 1 when there is an issue or
    // an allowed tool is not listed, 2 when the server is not fresh. An issue gives 1 even if it
    // concerns a tool that is not allowed and all allowed tools are still selected.
    std::vector<std::uint8_t> states;
    // The names of the tools that stay usable, server by server. An issue about the whole server
    // or a server that is not fresh takes away all of its tools, an issue about one tool takes
    // away that one.
    std::vector<std::string> selected;
    // In these cases 0 when all servers are 0, 2 when all are 2, and 1 for a mixture.
    std::uint8_t overall;
  };
  const Case cases[] = {
      {"all listed", [](auto&, auto&) {}, {0, 0}, {"read", "list", "search"}, 0},
      {"not fresh", [](Doc& d, auto&) { d.servers[1].fresh = false; }, {0, 2}, {"read", "list"}, 1},
      {"none fresh", [](Doc& d, auto&) { d.servers[0].fresh = d.servers[1].fresh = false; }, {2, 2}, {}, 2},
      {"a server-level issue", [](Doc& d, auto&) { d.issues = {{"files", std::nullopt}}; }, {1, 0}, {"search"}, 1},
      {"an issue on one tool", [](Doc& d, auto&) { d.issues = {{"files", std::string("read")}}; }, {1, 0},
       {"list", "search"}, 1},
      {"an issue on a tool not allowed", [](Doc& d, auto&) { d.issues = {{"files", std::string("write")}}; }, {1, 0},
       {"read", "list", "search"}, 1},
      {"an allowed tool not listed", [](auto&, auto& b) { b[1].allowedTools.push_back("absent"); }, {0, 1},
       {"read", "list", "search"}, 1},
      {"no tools allowed", [](auto&, auto& b) { b[0].allowedTools.clear(); }, {0, 0}, {"search"}, 0},
      {"no tools allowed, one issue",
       [](Doc& d, auto& b) {
         // With the issue the state is 1 although no tool is allowed; the case before it, the same
         // without the issue, gives 0.
         b[0].allowedTools.clear();
         d.issues = {{"files", std::string("read")}};
       },
       {1, 0}, {"search"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Doc doc = twoServers();
    // Made before the change, so a change to the document does not reach the bindings by itself.
    auto bindings = bindingsOf(doc);
    c.change(doc, bindings);
    auto document = readMcpCatalogDocument(systemStateAllocator(), doc.text());
    ASSERT_TRUE(document.has_value());
    auto bound = bindMcpCatalog(systemStateAllocator(), 3, *document, bindings);
    ASSERT_TRUE(bound.has_value());
    McpCatalogResult result(systemStateAllocator());
    std::pmr::vector<McpSelectedTool> selected;
    evaluateMcpCatalogBindings(**bound, bindings, result, selected);
    std::vector<std::uint8_t> states;
    for (const auto& summary : result.summaries) states.push_back(summary.state);
    EXPECT_EQ(states, c.states);
    std::vector<std::string> names;
    for (const auto& tool : selected) names.emplace_back(tool.name);
    EXPECT_EQ(names, c.selected);
    EXPECT_EQ(result.overallState, c.overall);
    auto selection = buildMcpSelection(systemStateAllocator(), 3, **bound, selected);
    ASSERT_TRUE(selection.has_value());
    // This holds for an empty list too: with no server fresh, buildMcpSelection gives a selection
    // without entries and not an error.
    EXPECT_EQ((*selection)->entries.size(), selected.size());
    // The catalog was bound to runtime 3, so 4 is refused whatever the tools are, even when there
    // are none.
    EXPECT_EQ(buildMcpSelection(systemStateAllocator(), 4, **bound, selected).error(), Error::CatalogBindingMismatch);
  }
}

// The verdicts' scratch lists are blocks of the result's allocator, each given back by the end:
// the allocator sees more requests than the blocks the summaries and pairs keep. Each of its
// requests refused in turn is std::bad_alloc with nothing of it left once the result is gone.
TEST(EvaluateMcpCatalogBindings, ItsScratchListsAreBlocksOfTheResultsAllocator) {
  // Covers both ways to a verdict: the same server with the same issue, once fresh and once not.
  for (const bool fresh : {true, false}) {
    SCOPED_TRACE(fresh ? "fresh" : "not fresh");
    Doc doc;
    doc.servers = {{"files", "files", {"read"}, fresh}};
    doc.issues = {{"files", std::nullopt}};
    const auto bindings = bindingsOf(doc);
    auto document = readMcpCatalogDocument(systemStateAllocator(), doc.text());
    ASSERT_TRUE(document.has_value());
    auto bound = bindMcpCatalog(systemStateAllocator(), 3, *document, bindings);
    ASSERT_TRUE(bound.has_value());
    {
      TestStateAllocator memory;
      McpCatalogResult result(memory.allocator());
      // A default-made pmr vector takes the process's default memory, so its blocks do not show up
      // in the numbers of the allocator under test.
      std::pmr::vector<McpSelectedTool> selected;
      evaluateMcpCatalogBindings(**bound, bindings, result, selected);
      ASSERT_EQ(result.summaries.size(), 1u);
      // The issue is there both times, so this also shows that a server that is not fresh gets 2
      // and not the 1 its issue would give.
      EXPECT_EQ(result.summaries[0].state, fresh ? 1 : 2);
      // Requests are counted over the whole run, live blocks only as long as they are held. The
      // difference is what was taken for scratch work and given back already.
      EXPECT_GT(memory.requests(), memory.liveBlocks());
    }
    // Starts as true to enter the loop. Each round clears it and the catch sets it again, so the
    // loop ends at the first n that evaluation does not reach.
    bool refused = true;
    for (std::uint64_t n = 1; refused; ++n) {
      TestStateAllocator memory;
      memory.refuseRequest(n);
      refused = false;
      {
        McpCatalogResult result(memory.allocator());
        std::pmr::vector<McpSelectedTool> selected;
        try {
          evaluateMcpCatalogBindings(**bound, bindings, result, selected);
        } catch (const std::bad_alloc&) {
          refused = true;
        }
      }
      // Looked at after the result's scope has closed, so that the blocks the result still held do
      // not count as left over.
      EXPECT_EQ(memory.liveBlocks(), 0u) << n;
    }
  }
}

// A server that is not fresh gets its failure view from its transport's note, the tail read in the
// result's memory: with the process's default memory refusing every block, the view still holds
// the reason and the masked tail.
TEST(EvaluateMcpCatalogBindings, AFailedServersNoteIsReadInTheResultsMemory) {
  Doc doc;
  doc.servers = {{"files", "files", {"read"}, false}};
  StateMemoryResource noteMemory(systemStateAllocator());  // outlives the note the bindings share
  auto bindings = bindingsOf(doc);
  bindings[0].note = std::make_shared<McpServerFailureNote>(&noteMemory);
  constexpr std::string_view kSecret = "catalog-note-secret-0123456789";
  bindings[0].note->secrets.emplace_back(kSecret, &noteMemory);
  appendMcpErrorTail(bindings[0].note->errorTail, "the server stopped: " + std::string(kSecret) + "\n");
  // The report's own tail is empty, so the error output expected below can come only from the
  // note's errorTail.
  bindings[0].note->last = McpFailureReport{McpFailureReason::exited, 2, 0, {}};
  auto document = readMcpCatalogDocument(systemStateAllocator(), doc.text());
  ASSERT_TRUE(document.has_value());
  auto bound = bindMcpCatalog(systemStateAllocator(), 3, *document, bindings);
  ASSERT_TRUE(bound.has_value());
  // The document, the bound catalog and the result are all made before the default memory is
  // switched off, so only the evaluation itself has to do without it.
  TestStateAllocator memory;
  McpCatalogResult result(memory.allocator());
  std::pmr::vector<McpSelectedTool> selected;
  struct RefusingDefault {
    // set_default_resource returns the resource it replaces, so this one initialiser both switches
    // and remembers the old one. null_memory_resource throws std::bad_alloc at any request, which
    // turns a stray use of default memory into a failure of the test.
    std::pmr::memory_resource* old = std::pmr::set_default_resource(std::pmr::null_memory_resource());
    // Done in the destructor, so that the old resource comes back even if the evaluation throws.
    // Otherwise every later test in the process would be refused memory.
    ~RefusingDefault() { std::pmr::set_default_resource(old); }
  };
  {
    // The scope closes before the checks, because the test framework and the comparisons may need
    // default memory themselves. The selected list keeps the resource it was made with, so the
    // switch does not affect it.
    const RefusingDefault refusing;
    evaluateMcpCatalogBindings(**bound, bindings, result, selected);
  }
  ASSERT_EQ(result.summaries.size(), 1u);
  EXPECT_EQ(result.summaries[0].state, 2);
  EXPECT_EQ(result.summaries[0].failure.reason, "exited");
  EXPECT_EQ(result.summaries[0].failure.exitStatus, 2);
  // The secret has become three asterisks and the newline at the end of the tail is gone.
  EXPECT_EQ(result.summaries[0].failure.errorOutput, "the server stopped: ***");
}

// A summary put into a result's list, copied or moved, has every text made again in the
// result's memory, its failure view's included, and keeps every field.
TEST(McpServerCatalogSummary, PutIntoAResultItKeepsEveryFieldInTheResultsMemory) {
  // Forty characters are too many for the short-string room of common string types, so these texts
  // need memory of their own. The different endings would show a mix-up between the three.
  const std::string longText(40, 'x');
  McpServerCatalogSummary alone;
  alone.serverId = "files-of-the-workspace-server";
  alone.allowedTools = 3;
  alone.selectedTools = 1;
  alone.issues = 2;
  alone.identity = mcpServerBindingIdentity("files");
  alone.state = 2;
  alone.failure.reason = "exited";
  alone.failure.exitStatus = 7;
  alone.failure.timeoutMs = 9;
  alone.failure.limit = longText + "limit";
  alone.failure.issue = longText + "issue";
  alone.failure.errorOutput = longText + "output";
  alone.failure.httpStatus = 502;
  for (const bool move : {false, true}) {
    SCOPED_TRACE(move ? "moved" : "copied");
    testing::BlockBook memory;
    {
      McpCatalogResult result(memory.allocator());
      // A copy for each round, because a moved-from summary could no longer serve for the
      // comparison below.
      McpServerCatalogSummary given = alone;
      if (move) {
        result.summaries.push_back(std::move(given));
      } else {
        result.summaries.push_back(given);
      }
      const McpServerCatalogSummary& kept = result.summaries.at(0);
      EXPECT_EQ(kept.serverId, alone.serverId);
      EXPECT_EQ(kept.allowedTools, 3u);
      EXPECT_EQ(kept.selectedTools, 1u);
      EXPECT_EQ(kept.issues, 2u);
      EXPECT_EQ(kept.identity, alone.identity);
      EXPECT_EQ(kept.state, 2);
      EXPECT_EQ(kept.failure.reason, "exited");
      EXPECT_EQ(kept.failure.exitStatus, 7);
      EXPECT_EQ(kept.failure.timeoutMs, 9u);
      EXPECT_EQ(kept.failure.limit, alone.failure.limit);
      EXPECT_EQ(kept.failure.issue, alone.failure.issue);
      EXPECT_EQ(kept.failure.errorOutput, alone.failure.errorOutput);
      EXPECT_EQ(kept.failure.httpStatus, 502);
      for (const std::pmr::string* text : {&kept.serverId, &kept.failure.reason, &kept.failure.limit, &kept.failure.issue,
                                           &kept.failure.errorOutput}) {
        // A pmr string that is simply move-constructed keeps the resource of its source. So this
        // holds for the moved summary only if the list's memory is passed down to each text, the
        // ones in the failure view included.
        EXPECT_EQ(text->get_allocator().resource(), result.arena.resource());
      }
      // The list and the long texts lie inside the arena's blocks, which are fewer than they.
      EXPECT_TRUE(memory.inside(result.summaries.data(), sizeof(McpServerCatalogSummary)));
      // Only the long texts are asked about; a short one such as "exited" can sit in the string
      // object and have no memory of its own.
      for (const std::pmr::string* text : {&kept.failure.limit, &kept.failure.issue, &kept.failure.errorOutput}) {
        EXPECT_TRUE(memory.inside(*text)) << *text;
      }
      // The list and the three long texts are four separate pieces of memory, so fewer than four
      // live blocks means that they share.
      EXPECT_LT(memory.live(), 4u);
    }
    EXPECT_EQ(memory.live(), 0u);
  }
}

// Why a server cannot be used: a limit the engine saw broken first, then what the transport saw
// (with its error output), then the catalog's issue of the whole server; tool issues and no
// report at all say nothing.
TEST(DescribeMcpServerFailure, NamesTheLimitTheExitTheTimeOutOrTheIssue) {
  // Left without a tool, the issue is one about the whole server, the kind that can explain why
  // the server cannot be used.
  auto issue = [](const char* kind, const char* detail, std::optional<std::string> tool = std::nullopt) {
    McpBoundIssue i;
    i.kind = kind;
    i.detail = detail;
    i.toolName = std::move(tool);
    return i;
  };
  // Leaves the HTTP status out, so the report keeps its default; the one case that needs a status
  // builds its report directly.
  auto report = [](McpFailureReason reason, std::int32_t status, std::uint32_t timeoutMs, const char* tail) {
    return McpFailureReport{reason, status, timeoutMs, tail};
  };
  struct Case {
    const char* name;
    McpFailureReport transport;
    std::vector<McpBoundIssue> issues;
    const char* reason;
    // Here -1 stands for no exit status, since 0 is a status a process can really end with.
    std::int32_t exitStatus;
    std::uint32_t timeoutMs;
    const char* limit;
    // The kind of the server-level issue is expected here whatever the reason is, so it adds to
    // the reason and does not replace it.
    const char* issue;
    const char* errorOutput;
    std::uint16_t httpStatus = 0;
  };
  const McpFailureReport answered500{McpFailureReason::httpStatus, -1, 0, "", 500};
  // For a server_resource_limit issue the detail names the limit, so "max_tools" goes into limit.
  // With other kinds the detail is not passed on: "initialize" appears nowhere in the view. When a
  // limit wins over the transport's report, the report's error output is dropped too, so the "x"
  // there becomes an empty text. Without a report the reason comes from the issue's kind:
  // invalid_json gives invalid_answer, connection_network_error gives connection_failed.
  const Case cases[] = {
      {"nothing", {}, {}, "", -1, 0, "", "", ""},
      {"a tool's issue only", {}, {issue("invalid_schema", "type", "read")}, "", -1, 0, "", "", ""},
      {"exited 1", report(McpFailureReason::exited, 1, 0, "fatal: ***"), {issue("connection_child_exit", "")}, "exited", 1, 0,
       "", "connection_child_exit", "fatal: ***"},
      {"timed out", report(McpFailureReason::timedOut, -1, 30000, "waiting"), {issue("connection_timeout", "")}, "timed_out",
       -1, 30000, "", "connection_timeout", "waiting"},
      {"not started", report(McpFailureReason::notStarted, -1, 0, ""), {issue("connection_fatal", "")}, "not_started", -1,
       0, "", "connection_fatal", ""},
      {"20,000 tools", {}, {issue("server_resource_limit", "max_tools")}, "limit_broken", -1, 0, "max_tools",
       "server_resource_limit", ""},
      {"a limit beats what the transport saw", report(McpFailureReason::outputClosed, -1, 0, "x"),
       {issue("server_resource_limit", "json_values")}, "limit_broken", -1, 0, "json_values", "server_resource_limit", ""},
      {"garbage on stdout", {}, {issue("invalid_json", "initialize")}, "invalid_answer", -1, 0, "", "invalid_json", ""},
      {"no connection", {}, {issue("connection_network_error", "")}, "connection_failed", -1, 0, "",
       "connection_network_error", ""},
      {"an HTTP error status", answered500, {issue("connection_server_error", "")}, "http_status", -1, 0, "",
       "connection_server_error", "", 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const McpServerFailureView v = describeMcpServerFailure(c.transport, c.issues);
    EXPECT_EQ(v.reason, c.reason);
    EXPECT_EQ(v.exitStatus, c.exitStatus);
    EXPECT_EQ(v.timeoutMs, c.timeoutMs);
    EXPECT_EQ(v.limit, c.limit);
    EXPECT_EQ(v.issue, c.issue);
    EXPECT_EQ(v.errorOutput, c.errorOutput);
    EXPECT_EQ(v.httpStatus, c.httpStatus);
  }
}

TEST(BuildMcpSelection, RefusesToolsTheCatalogCannotServe) {
  Doc doc = twoServers();
  // "docs" still lists "search", but as the server is not fresh the tool must not be selected.
  doc.servers[1].fresh = false;
  auto document = readMcpCatalogDocument(systemStateAllocator(), doc.text());
  ASSERT_TRUE(document.has_value());
  auto bound = bindMcpCatalog(systemStateAllocator(), 3, *document, bindingsOf(doc));
  ASSERT_TRUE(bound.has_value());
  const Digest files = mcpServerBindingIdentity("files");
  const Digest docs = mcpServerBindingIdentity("docs");
  // Three separate reasons: a tool the catalog does not list, a tool of a server that is not
  // fresh, and the same tool of the same server twice.
  const std::vector<std::vector<McpSelectedTool>> refused = {
      {{"absent", files}}, {{"search", docs}}, {{"read", files}, {"read", files}}};
  for (const auto& tools : refused) EXPECT_EQ(buildMcpSelection(systemStateAllocator(), 3, **bound, tools).error(), Error::InvalidSelection);
  // The same bound catalog that refused the lists above still serves a valid one, so a refusal
  // leaves it usable.
  auto records = buildMcpSelection(systemStateAllocator(), 3, **bound, std::vector<McpSelectedTool>{{"read", files}});
  ASSERT_TRUE(records.has_value());
  const McpSelectionRecords engine = mcpSelectionRecords(**records);
  EXPECT_EQ(engine.selection.struct_size, MCP_SELECTION_V1_SIZE);
  ASSERT_EQ(engine.selection.entry_count, 1u);
  EXPECT_EQ(engine.entries[0].struct_size, MCP_SELECTION_ENTRY_V1_SIZE);
  // The length of "read" in bytes, without a terminating zero.
  EXPECT_EQ(engine.entries[0].tool_name.length, 4u);
}

// A selection holds up to 1024 tools, the most one catalog lists; one more is refused.
TEST(BuildMcpSelection, HoldsUpTo1024Tools) {
  Doc doc;
  doc.servers = {{"files", "files", {}}};
  for (std::size_t i = 0; i < kMcpSelectionMaxEntries; ++i) doc.servers[0].tools.push_back("t" + std::to_string(i));
  auto document = readMcpCatalogDocument(systemStateAllocator(), doc.text());
  ASSERT_TRUE(document.has_value());
  auto bound = bindMcpCatalog(systemStateAllocator(), 3, *document, bindingsOf(doc));
  ASSERT_TRUE(bound.has_value());
  const Digest files = mcpServerBindingIdentity("files");
  std::vector<McpSelectedTool> tools;
  for (const std::string& name : doc.servers[0].tools) tools.push_back({name, files});
  auto whole = buildMcpSelection(systemStateAllocator(), 3, **bound, tools);
  ASSERT_TRUE(whole.has_value()) << errorName(whole.error());
  EXPECT_EQ((*whole)->entries.size(), kMcpSelectionMaxEntries);
  // A catalog can list no more than 1024 tools, so a tool beyond that number has to repeat one of
  // them.
  tools.push_back({"t0", files});
  EXPECT_EQ(buildMcpSelection(systemStateAllocator(), 3, **bound, tools).error(), Error::InvalidSelection);
}

// The fetch's first refusals, in their order: shutting down, then another operation busy, then
// no engine runtime; none of them starts an operation.
TEST(FetchMcpCatalog, RefusesInOrderWithoutStartingAnOperation) {
  // Each row takes away the reason that decided the one before it. The last has neither flag set
  // and still gives RuntimeShuttingDown, this time because the state has no engine runtime.
  const struct {
    bool shuttingDown, busy;
    Error error;
  } cases[] = {
      {true, true, Error::RuntimeShuttingDown},
      {false, true, Error::McpRefreshInProgress},
      {false, false, Error::RuntimeShuttingDown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(errorName(c.error)));
    McpRuntimeState state;  // no engine runtime
    state.shuttingDown = c.shuttingDown;
    state.operationBusy = c.busy;
    const auto got = fetchMcpCatalog(state);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
    // A refused fetch has to leave the flag as it was: clearing it would let a second operation
    // start beside the running one, and setting it would block all later ones.
    EXPECT_EQ(state.operationBusy, c.busy);
    EXPECT_EQ(state.pendingOperations, 0u);
  }
}

// A duplicate tool of one server, and an issue or a tool naming an identity no binding has,
// reject the catalog, each with its own error.
TEST(BindMcpCatalog, RefusesADuplicateToolAndAnIssueOfNoBinding) {
  Doc twice = twoServers();
  // Both the reader and the bindings accept the repeated name, so the refusal comes from the
  // binding step's check that a tool is unique within its server. One name on two different
  // servers is allowed.
  twice.servers[0].tools = {"read", "read"};
  auto document = readMcpCatalogDocument(systemStateAllocator(), twice.text());
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(bindMcpCatalog(systemStateAllocator(), 3, *document, bindingsOf(twice)).error(),
            Error::DuplicateCatalogIdentity);
  Doc ghost = twoServers();
  // The reader checks only that the identity is well-formed hex, so the document reads well; that
  // no binding has it comes out when the catalog is bound.
  ghost.issues = {{"ghost", std::nullopt}};
  auto withIssue = readMcpCatalogDocument(systemStateAllocator(), ghost.text());
  ASSERT_TRUE(withIssue.has_value());
  EXPECT_EQ(bindMcpCatalog(systemStateAllocator(), 3, *withIssue, bindingsOf(ghost)).error(),
            Error::CatalogBindingMismatch);
  // A tool past every server's range, of a server the catalog does not list either.
  json::Value withTool = twoServers().value();
  json::Value tool = json::Value::object();
  tool.set("server_binding_identity", hexOf(mcpServerBindingIdentity("ghost")));
  tool.set("canonical_name", "haunt");
  tool.set("schema_fingerprint", kHexA);
  tool.set("permission_binding", kHexB);
  withTool.find("tools")->push(std::move(tool));
  auto ghostTool = readMcpCatalogDocument(systemStateAllocator(), json::write(withTool));
  ASSERT_TRUE(ghostTool.has_value()) << errorName(ghostTool.error());
  EXPECT_EQ(bindMcpCatalog(systemStateAllocator(), 3, *ghostTool, bindingsOf(twoServers())).error(),
            Error::CatalogBindingMismatch);
}

// A session host that published the catalog of a result made over twoServers() by hand.
struct Published {
  McpRuntimeState state;
  StateRecord<McpCatalogResult> result;

  explicit Published(const std::function<void(Doc&)>& change) {
    Doc doc = twoServers();
    change(doc);
    auto document = readMcpCatalogDocument(systemStateAllocator(), doc.text());
    // EXPECT and not ASSERT, because the ASSERT macros return from the function and cannot be used
    // in a constructor.
    EXPECT_TRUE(document.has_value());
    auto bound = bindMcpCatalog(systemStateAllocator(), 3, *document, bindingsOf(doc));
    EXPECT_TRUE(bound.has_value());
    result = makeStateRecord<McpCatalogResult>(systemStateAllocator(), systemStateAllocator());
    // The result takes over the bound catalog, so from here on it is reached through
    // result->catalog and no longer through bound.
    result->catalog = std::move(*bound);
    std::pmr::vector<McpSelectedTool> selected;
    // The bindings of the unchanged twoServers() fit here because the changes passed in touch only
    // issues and freshness, not servers or tools.
    evaluateMcpCatalogBindings(*result->catalog, bindingsOf(twoServers()), *result, selected);
    // Has to be the 3 the catalog was bound to; with 4 the selection is refused as
    // McpCatalogBindingMismatch.
    state.runtimeIdentity = 3;
    state.catalogPublished = true;
    state.publishedCatalogGeneration = doc.generation;
  }
};

// Writes the selection as "server/tool" texts for comparison. An error and a null selection both
// give an empty list, so a caller has to check for an error first.
std::vector<std::string> pairsOf(const std::expected<McpSelection*, Error>& got) {
  std::vector<std::string> out;
  if (!got || *got == nullptr) return out;
  for (const auto& pair : (*got)->pairs) out.push_back(std::string(pair.serverId) + "/" + std::string(pair.toolName));
  return out;
}

TEST(SelectMcpTools, SelectsOnlyWhatThePublishedCatalogServes) {
  const std::vector<McpServerRequest> all{{"files", {"read", "list"}}, {"docs", {"search"}}};
  const struct {
    const char* name;
    std::function<void(Doc&)> change;
    std::vector<std::string> pairs;
  } cases[] = {
      {"everything listed", [](Doc&) {}, {"files/read", "files/list", "docs/search"}},
      {"a server-level issue", [](Doc& d) { d.issues = {{"files", std::nullopt}}; }, {"docs/search"}},
      {"an issue on one tool", [](Doc& d) { d.issues = {{"files", std::string("read")}}; },
       {"files/list", "docs/search"}},
      {"a server not fresh", [](Doc& d) { d.servers[1].fresh = false; }, {"files/read", "files/list"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Published p(c.change);
    // The requests are the same in all cases; what differs is the catalog, so a tool missing from
    // the pairs was left out because of an issue or a server that is not fresh.
    const auto got = selectMcpTools(p.state, *p.result, all);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(pairsOf(got), c.pairs);
    if (*got != nullptr) {
      EXPECT_EQ((*got)->entries.size(), c.pairs.size());
      EXPECT_EQ((*got)->catalogGeneration, 12u);
    }
    // The selection comes as a plain pointer with no owner, so it has to be given back by hand in
    // each round.
    releaseMcpSelection(*got);
  }
  // Every requested tool blocked or unknown: none, without an error.
  Published blocked([](Doc& d) { d.issues = {{"files", std::nullopt}, {"docs", std::string("search")}}; });
  const auto none = selectMcpTools(blocked.state, *blocked.result, all);
  ASSERT_TRUE(none.has_value());
  // No error but a null pointer: a caller has to test the pointer as well as has_value() before
  // using the selection.
  EXPECT_EQ(*none, nullptr);
}

TEST(SelectMcpTools, RefusesInItsOrder) {
  const std::vector<McpServerRequest> all{{"files", {"read"}}, {"docs", {"search"}}};
  // Two requests for two servers, so the number is right and it is the repeated server that
  // decides. That gives InvalidMcpSelection, while a request too many gives
  // McpCatalogBindingMismatch.
  const std::vector<McpServerRequest> oneTwice{{"files", {"read"}}, {"files", {"list"}}};
  const std::vector<McpServerRequest> toolTwice{{"files", {"read", "read"}}, {"docs", {"search"}}};
  const std::vector<McpServerRequest> oneMore{{"files", {"read"}}, {"docs", {"search"}}, {"extra", {"x"}}};
  // The first row sets both flags to show that shutting down is reported before busy; the other
  // rows have one fault each. Published leaves generation 12 and runtime 3 in the state, so 13 and
  // 4 are the nearest values that do not match.
  const struct {
    const char* name;
    std::function<void(McpRuntimeState&)> change;
    // Points at one of the lists above, which live until the end of the test.
    const std::vector<McpServerRequest>* requests;
    Error error;
  } cases[] = {
      {"shutting down and busy", [](auto& s) { s.shuttingDown = s.operationBusy = true; }, &all,
       Error::RuntimeShuttingDown},
      {"busy", [](auto& s) { s.operationBusy = true; }, &all, Error::McpRefreshInProgress},
      {"nothing published", [](auto& s) { s.catalogPublished = false; }, &all, Error::StaleMcpSelection},
      {"another generation published", [](auto& s) { s.publishedCatalogGeneration = 13; }, &all,
       Error::StaleMcpSelection},
      {"another runtime", [](auto& s) { s.runtimeIdentity = 4; }, &all, Error::McpCatalogBindingMismatch},
      {"one server twice, one missing", [](auto&) {}, &oneTwice, Error::InvalidMcpSelection},
      {"one tool asked for twice", [](auto&) {}, &toolTwice, Error::InvalidMcpSelection},
      {"one request more than the servers", [](auto&) {}, &oneMore, Error::McpCatalogBindingMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, since the change stays in the state.
    Published p([](Doc&) {});
    // Changes the state after publishing, so the result itself stays intact and a refusal comes
    // from the state or from the requests.
    c.change(p.state);
    const auto got = selectMcpTools(p.state, *p.result, *c.requests);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error);
  }
}

}  // namespace
}  // namespace app::mcp
