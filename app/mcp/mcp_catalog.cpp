/*
 * Turns the catalog an engine describes as JSON into a result whose tools can be selected. The
 * text is read into a checked document, the document is bound to the adapter's bindings by
 * identity and namespace, the bindings are judged against that catalog, and a default selection is
 * built from the tools that pass. fetchMcpCatalog drives this path on the shared runtime state: it
 * claims the operation under the lock, works outside it, and publishes the catalog's generation
 * under the lock at the end. selectMcpTools then builds further selections, and works only while
 * the generation of its result is still the published one. Memory shortages surface as
 * OutOfMemory, and what was half built is dropped.
 */
#include "app/mcp/mcp_catalog.h"

#include <cstring>
#include <limits>
#include <new>

#include "app/tasks/documents/session_description.h"
#include "platform/json/parse.h"
#include "platform/json/utf8.h"

namespace app::mcp {
namespace {

namespace json = platform::json;

constexpr std::string_view kSchema = "duvadavaz.mcp-catalog/v1";

// Thrown by Members and the reader for a payload of the wrong shape. readMcpCatalogDocument is
// noexcept, so its catch at the end must turn this into an answer; a use of Members outside such a
// try would end the program.
struct Reject {
  Error error;
};

// Upper-case digits are refused, so one digest has exactly one accepted spelling and texts can be
// compared directly, as the reader does for the tools in a server's range.
bool isLowerHex64(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A closed list: a protocol revision missing here makes the whole document InvalidPayload, not
// just the server that negotiated it.
bool isProtocol(std::string_view text) noexcept {
  return text == "2026-07-28" || text == "2025-11-25" || text == "2025-06-18";
}

// Two characters make one byte, the high half first: "a3" gives 10 * 16 + 3 = 163. Anything but 64
// lower-case hex digits gives nullopt.
std::optional<Digest> decodeIdentity(std::string_view text) noexcept {
  if (!isLowerHex64(text)) return std::nullopt;
  Digest digest{};
  // Right only for characters isLowerHex64 has let through, since whatever lies above '9' is taken
  // for a letter from 'a' on.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i < 32; ++i) {
    digest[i] = static_cast<std::uint8_t>(nibble(text[2 * i]) * 16 + nibble(text[2 * i + 1]));
  }
  return digest;
}

// The exact unsigned integer of a JSON number text, when it is one no larger than maximum. The
// digits are read where they lie in the text, so the reading takes no memory: it may not fail.
std::optional<std::uint64_t> integerOfNumberText(std::string_view text, std::uint64_t maximum) noexcept {
  // The value is tracked as a run of digits and a power of ten. "12.50e1" has the digits 1250 and
  // the exponent -2 + 1 = -1, so one digit is dropped, it is a zero, and the result is 125. "1.5"
  // would have to drop the 5 and is refused.
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  // The whole part follows JSON's grammar: at least one digit, no leading zero, no plus sign. This
  // matters for numbers sent as strings, which the JSON parser has not checked as numbers.
  const std::size_t intStart = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  const std::string_view whole = text.substr(intStart, i - intStart);
  if (whole.empty()) return std::nullopt;
  if (whole.size() > 1 && whole.front() == '0') return std::nullopt;
  std::string_view fraction;
  if (i < text.size() && text[i] == '.') {
    ++i;
    const std::size_t fracStart = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == fracStart) return std::nullopt;
    fraction = text.substr(fracStart, i - fracStart);
  }
  // Writing the fraction's digits behind the whole part multiplies the number by ten for each of
  // them; starting the exponent at minus their count takes that back.
  std::int64_t exponent = -static_cast<std::int64_t>(fraction.size());
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool expNegative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) expNegative = text[i++] == '-';
    const std::size_t expStart = i;
    // The exponent stops growing once it passes every count of digits a text of the catalog's
    // limit can hold: an exponent that large already decides the verdict, while one that cancels
    // a long run of digits ("0.000...12e1000001") must be read exactly.
    constexpr std::int64_t kExponentCeiling = 1'000'000'000'000;
    // Growth stops after the first value at or above the ceiling, so it stays below ten times the
    // ceiling and cannot overflow 64 bits. The remaining digits are still stepped over, so that
    // the check for trailing text holds.
    std::int64_t value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (value < kExponentCeiling) value = value * 10 + (text[i] - '0');
      ++i;
    }
    if (i == expStart) return std::nullopt;
    exponent += expNegative ? -value : value;
  }
  // Trailing characters, spaces included, refuse the text.
  if (i != text.size()) return std::nullopt;
  // The significant digits are the whole part's then the fraction's, read as one run.
  const std::size_t count = whole.size() + fraction.size();
  auto digitAt = [&](std::size_t k) { return k < whole.size() ? whole[k] : fraction[k - whole.size()]; };
  // Leading zeros are skipped over both parts: "0.001e3" has the digits 0001 and the exponent 0,
  // starts at its fourth digit and gives 1.
  std::size_t first = 0;
  while (first < count && digitAt(first) == '0') ++first;
  if (first == count) return 0;  // zero, whatever its sign or exponent
  // Tested after the zero case, so "-0" and "-0.0" count as 0 while other negative numbers are
  // refused.
  if (negative) return std::nullopt;
  std::size_t last = count;  // one past the last digit of the integer
  std::size_t zeros = 0;     // the zeros the exponent appends
  if (exponent < 0) {
    const auto drop = static_cast<std::size_t>(-exponent);
    // Dropping everything from the first non-zero digit on leaves a value between 0 and 1, as with
    // "5e-1". The test also keeps last above first, so at least one digit remains below.
    if (drop >= count - first) return std::nullopt;  // a non-zero fraction
    last = count - drop;
    for (std::size_t k = last; k < count; ++k) {
      if (digitAt(k) != '0') return std::nullopt;
    }
  } else {
    // The digits hold a non-zero one, so a power above 20 is beyond 64 bits whatever they are.
    // Refusing it here also bounds the loop that appends zeros.
    if (exponent > 20) return std::nullopt;
    zeros = static_cast<std::size_t>(exponent);
  }
  // The largest 64-bit value, 18446744073709551615, has 20 digits. A 20-digit number may still be
  // too large, which append finds.
  if (last - first + zeros > 20) return std::nullopt;
  std::uint64_t value = 0;
  auto append = [&](char c) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because an unsigned overflow would wrap silently. With
    // 1844674407370955161 gathered so far, a 5 still fits and a 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
    return true;
  };
  for (std::size_t k = first; k < last; ++k) {
    if (!append(digitAt(k))) return std::nullopt;
  }
  for (std::size_t k = 0; k < zeros; ++k) {
    if (!append('0')) return std::nullopt;
  }
  if (value > maximum) return std::nullopt;
  return value;
}

// The listed members of one object: each required, none twice. The parser keeps repeated keys,
// so that a member the reader does not know may repeat and is skipped like any other.
class Members {
 public:
  // The node must be an object before a member is asked for; a string or an array in a list of
  // servers ends the reading here.
  explicit Members(const json::Node& value) : object_(value) {
    if (!value.isObject()) throw Reject{Error::InvalidPayload};
  }
  json::Node get(std::string_view name) const {
    std::optional<json::Node> found;
    // The scan goes on after a match, since a second member of the same name must be found to be
    // refused. The lookup is therefore linear in the object's members.
    for (const json::NodeMember member : object_.members()) {
      if (member.key != name) continue;
      if (found) throw Reject{Error::InvalidPayload};
      found = member.value;
    }
    if (!found) throw Reject{Error::InvalidPayload};
    return *found;
  }
  std::string_view text(std::string_view name) const {
    auto s = get(name).asString();
    if (!s) throw Reject{Error::InvalidPayload};
    return *s;
  }
  // A number may come as a JSON number or as a string holding one, so 7 and "7" read alike. Both
  // pass the same reader and the same maximum; a fraction, a negative or a larger value is
  // InvalidPayload.
  std::uint64_t integer(std::string_view name, std::uint64_t maximum) const {
    const json::Node value = get(name);
    std::optional<std::uint64_t> out;
    if (auto number = value.numberText()) {
      out = integerOfNumberText(*number, maximum);
    } else if (auto s = value.asString()) {
      out = integerOfNumberText(*s, maximum);
    }
    if (!out) throw Reject{Error::InvalidPayload};
    return *out;
  }
  bool boolean(std::string_view name) const {
    auto b = get(name).asBool();
    if (!b) throw Reject{Error::InvalidPayload};
    return *b;
  }
  json::Node array(std::string_view name) const {
    const json::Node a = get(name);
    if (!a.isArray()) throw Reject{Error::InvalidPayload};
    return a;
  }

 private:
  json::Node object_;
};

// Sorts the parser's errors by what the caller does with them: a shortage and a broken limit stay
// distinct from bad content, since fetchMcpCatalog reports each differently. A code not named here
// counts as malformed JSON.
Error mapParseError(json::ParseErrorCode code) noexcept {
  switch (code) {
    case json::ParseErrorCode::OutOfMemory:
      return Error::OutOfMemory;
    case json::ParseErrorCode::TooLarge:
      return Error::ResourceLimit;
    case json::ParseErrorCode::DuplicateKey:
    case json::ParseErrorCode::InvalidUtf8:
    case json::ParseErrorCode::NumberOutOfRange:
    case json::ParseErrorCode::TooDeep:
    case json::ParseErrorCode::Unsupported:
      return Error::InvalidPayload;
    default:
      return Error::MalformedJson;
  }
}

// Identities compared as words, inline: the lookups run this tens of thousands of times per catalog.
bool sameIdentity(const Digest& a, const Digest& b) noexcept {
  // Copied with memcpy because a byte array need not be aligned for 64-bit reads. The four
  // differences are joined by OR, so the result is zero only when all 32 bytes agree.
  std::uint64_t x[4];
  std::uint64_t y[4];
  std::memcpy(x, a.data(), sizeof x);
  std::memcpy(y, b.data(), sizeof y);
  return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3])) == 0;
}

// Null when the identity is not listed. The pointer leads into the catalog's own list and holds as
// long as that list is not changed.
const McpBoundServer* findServer(const McpBoundCatalog& catalog, const Digest& identity) noexcept {
  for (const McpBoundServer& server : catalog.servers) {
    if (sameIdentity(server.identity, identity)) return &server;
  }
  return nullptr;
}

// Scans the whole tool list. During binding that list holds just the tools taken so far, which
// makes this the test for duplicates.
bool hasTool(const McpBoundCatalog& catalog, const Digest& identity, std::string_view name) noexcept {
  for (const McpBoundTool& tool : catalog.tools) {
    if (sameIdentity(tool.identity, identity) && tool.name == name) return true;
  }
  return false;
}

// What the catalog says about one server identity, gathered in one pass over its tools and
// issues, so that checking each allowed tool scans only that server's entries. The lists are made
// in the scratch memory given.
struct ServerView {
  // Null when the catalog does not list the server. The tools and issues are gathered even then,
  // so callers must test this before they rely on selectable.
  const McpBoundServer* server = nullptr;
  // Counts issues of the server itself and of its tools together; serverIssue tells whether one of
  // them names no tool.
  std::size_t issues = 0;
  bool serverIssue = false;
  std::pmr::vector<std::string_view> issueTools;
  std::pmr::vector<std::string_view> tools;

  // The name lists are views into the catalog, so the view must not outlive it, nor the scratch
  // memory. Filling them may throw bad_alloc, which the callers' try blocks take.
  ServerView(const McpBoundCatalog& catalog, const Digest& identity, std::pmr::memory_resource* scratch)
      : issueTools(scratch), tools(scratch) {
    server = findServer(catalog, identity);
    for (const McpBoundIssue& issue : catalog.issues) {
      if (!sameIdentity(issue.identity, identity)) continue;
      ++issues;
      if (issue.toolName) {
        issueTools.push_back(*issue.toolName);
      } else {
        serverIssue = true;
      }
    }
    for (const McpBoundTool& tool : catalog.tools) {
      if (sameIdentity(tool.identity, identity)) tools.push_back(tool.name);
    }
  }
  // Listed and without an issue of its own.
  [[nodiscard]] bool selectable(std::string_view name) const noexcept {
    // An issue outweighs a listing, so it is looked for first. A serverIssue is not considered
    // here: both callers rule such servers out before asking for single tools.
    for (std::string_view blocked : issueTools) {
      if (blocked == name) return false;
    }
    for (std::string_view listed : tools) {
      if (listed == name) return true;
    }
    return false;
  }
};

}  // namespace

// The maximum counts bytes, not characters, so a name in a script with longer encodings reaches it
// sooner. An empty text is refused.
bool isBoundedUtf8Text(std::string_view text, std::size_t maximum) noexcept {
  return !text.empty() && text.size() <= maximum && json::isValidUtf8(text);
}

// Works in two passes: first the members are read into the lists, with Reject thrown at a wrong
// shape, then the values and their relations are checked. The document comes back whole or not at
// all.
std::expected<McpCatalogDocument, Error> readMcpCatalogDocument(const StateAllocator& allocator,
                                                                std::string_view text) noexcept {
  // Tested before the parse, so that an oversized text costs no memory.
  if (text.size() > kMcpCatalogMaxBytes) return std::unexpected(Error::ResourceLimit);
  try {
    McpCatalogDocument document(makeStateRecord<McpRecordArena>(allocator, allocator));
    auto root = document.parsed.parse(text, json::Limits{kMcpCatalogMaxBytes, 256, false});
    if (!root) return std::unexpected(mapParseError(root.error().code));
    const Members top(*root);
    // Members are found by name, not by position, so their order in the text is free, and unknown
    // ones pass unnoticed.
    document.schema = top.text("schema");
    document.catalogGeneration = top.integer("catalog_generation", std::numeric_limits<std::uint64_t>::max());
    document.catalogFingerprint = top.text("catalog_fingerprint");
    const json::Node servers = top.array("servers");
    const json::Node tools = top.array("tools");
    const json::Node issues = top.array("issues");
    document.servers.reserve(servers.size());
    for (const json::Node value : servers.elements()) {
      const Members m(value);
      McpCatalogServerEntry s;
      s.bindingIdentity = m.text("server_binding_identity");
      s.nameSpace = m.text("namespace");
      s.negotiatedProtocol = m.text("negotiated_protocol");
      s.serverFingerprint = m.text("server_fingerprint");
      s.cacheScope = m.text("cache_scope");
      s.fresh = m.boolean("fresh");
      s.ttlRemainingMs = m.integer("ttl_remaining_ms", std::numeric_limits<std::uint64_t>::max());
      s.toolOffset = static_cast<std::uint32_t>(m.integer("tool_offset", std::numeric_limits<std::uint32_t>::max()));
      s.toolCount = static_cast<std::uint32_t>(m.integer("tool_count", std::numeric_limits<std::uint32_t>::max()));
      document.servers.push_back(s);
    }
    document.tools.reserve(tools.size());
    for (const json::Node value : tools.elements()) {
      const Members m(value);
      document.tools.push_back({m.text("server_binding_identity"), m.text("canonical_name"),
                                m.text("schema_fingerprint"), m.text("permission_binding")});
    }
    document.issues.reserve(issues.size());
    for (const json::Node value : issues.elements()) {
      const Members m(value);
      McpCatalogIssueEntry issue;
      issue.issueId = m.text("issue_id");
      issue.bindingIdentity = m.text("server_binding_identity");
      // The member must be there, but may be null: null makes it an issue of the server, a string
      // an issue of that tool. Leaving it out is InvalidPayload.
      const json::Node toolName = m.get("tool_name");
      if (!toolName.isNull()) {
        auto name = toolName.asString();
        if (!name) throw Reject{Error::InvalidPayload};
        issue.toolName = *name;
      }
      issue.kind = m.text("kind");
      issue.detail = m.text("detail");
      document.issues.push_back(issue);
    }

    if (document.schema != kSchema || !isLowerHex64(document.catalogFingerprint)) {
      return std::unexpected(Error::InvalidPayload);
    }
    // The counts are checked after the lists are filled; until then the byte limit of the text
    // bounds them. A list that is both too long and wrong in an entry therefore answers
    // InvalidPayload.
    if (document.servers.size() > kMcpCatalogMaxServers || document.tools.size() > kMcpCatalogMaxTools ||
        document.issues.size() > kMcpCatalogMaxIssues) {
      return std::unexpected(Error::ResourceLimit);
    }
    for (const McpCatalogServerEntry& s : document.servers) {
      if (!isLowerHex64(s.bindingIdentity) || !isLowerHex64(s.serverFingerprint) || !isBoundedUtf8Text(s.nameSpace, 128) ||
          !isProtocol(s.negotiatedProtocol) || (s.cacheScope != "public" && s.cacheScope != "private")) {
        return std::unexpected(Error::InvalidPayload);
      }
      // Added in 64 bits so the sum cannot wrap: the offset 4294967295 with the count 1 gives
      // 4294967296, where 32 bits would give 0 and pass the range check.
      const std::uint64_t end = std::uint64_t{s.toolOffset} + s.toolCount;
      if (end > std::numeric_limits<std::uint32_t>::max() || end > document.tools.size()) {
        return std::unexpected(Error::InvalidPayload);
      }
      // A server's range must hold its own tools alone. An empty range passes, and may start right
      // at the end of the list.
      for (std::uint64_t t = s.toolOffset; t < end; ++t) {
        if (document.tools[t].bindingIdentity != s.bindingIdentity) return std::unexpected(Error::InvalidPayload);
      }
    }
    for (const McpCatalogToolEntry& t : document.tools) {
      if (!validateMcpCatalogEntry(t.bindingIdentity, t.canonicalName, t.schemaFingerprint, t.permissionBinding,
                                   std::nullopt)) {
        return std::unexpected(Error::InvalidPayload);
      }
    }
    for (const McpCatalogIssueEntry& i : document.issues) {
      // The detail is free text: it may be empty and has no length limit of its own, while the
      // kind and the tool name must be non-empty and at most 128 bytes.
      if (!isLowerHex64(i.issueId) || !isLowerHex64(i.bindingIdentity) || !isBoundedUtf8Text(i.kind, 128) ||
          !json::isValidUtf8(i.detail) || (i.toolName && !isBoundedUtf8Text(*i.toolName, 128))) {
        return std::unexpected(Error::InvalidPayload);
      }
    }
    return document;
  } catch (const Reject& reject) {
    // Carries the verdict of any Members call above out as a plain error.
    return std::unexpected(reject.error);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// Ties each entry to a binding of the running adapter and turns hex identities into digests, so
// that later lookups compare words rather than texts. An error part way drops the half-filled
// catalog with its record.
std::expected<StateRecord<McpBoundCatalog>, Error> bindMcpCatalog(const StateAllocator& allocator,
                                                                  std::uint64_t runtimeIdentity,
                                                                  const McpCatalogDocument& document,
                                                                  std::span<const McpBindingRecord> bindings) noexcept {
  auto bindingOf = [&](const Digest& identity) -> const McpBindingRecord* {
    for (const McpBindingRecord& binding : bindings) {
      if (sameIdentity(binding.bindingIdentity, identity)) return &binding;
    }
    return nullptr;
  };
  try {
    StateRecord<McpBoundCatalog> catalog = makeStateRecord<McpBoundCatalog>(allocator, allocator);
    catalog->runtimeIdentity = runtimeIdentity;
    catalog->catalogGeneration = document.catalogGeneration;
    catalog->servers.reserve(document.servers.size());
    for (const McpCatalogServerEntry& entry : document.servers) {
      auto identity = decodeIdentity(entry.bindingIdentity);
      if (!identity) return std::unexpected(Error::InvalidCatalogDescriptor);
      const McpBindingRecord* binding = bindingOf(*identity);
      // Knowing the identity is not enough: the namespace must be the binding's too, or tools
      // would appear under another server's names.
      if (binding == nullptr || std::string_view(binding->nameSpace) != entry.nameSpace) {
        return std::unexpected(Error::CatalogBindingMismatch);
      }
      // Neither an identity nor a namespace may appear twice; one of the two is enough to refuse
      // the catalog.
      for (const McpBoundServer& earlier : catalog->servers) {
        if (sameIdentity(earlier.identity, *identity) || earlier.nameSpace == entry.nameSpace) {
          return std::unexpected(Error::DuplicateCatalogIdentity);
        }
      }
      catalog->servers.emplace_back(entry.nameSpace, entry.ttlRemainingMs, entry.toolOffset, entry.toolCount, *identity,
                                    entry.fresh);
    }
    catalog->tools.reserve(document.tools.size());
    for (const McpCatalogToolEntry& entry : document.tools) {
      auto identity = decodeIdentity(entry.bindingIdentity);
      if (!identity) return std::unexpected(Error::InvalidCatalogDescriptor);
      // A tool or an issue of a server without a binding refuses the whole catalog; it is not
      // skipped.
      if (bindingOf(*identity) == nullptr) return std::unexpected(Error::CatalogBindingMismatch);
      // The same name under two servers is allowed; the same name twice under one server is not.
      // Issues have no such test and may repeat.
      if (hasTool(*catalog, *identity, entry.canonicalName)) return std::unexpected(Error::DuplicateCatalogIdentity);
      catalog->tools.emplace_back(entry.canonicalName, *identity);
    }
    catalog->issues.reserve(document.issues.size());
    for (const McpCatalogIssueEntry& entry : document.issues) {
      auto identity = decodeIdentity(entry.bindingIdentity);
      if (!identity) return std::unexpected(Error::InvalidCatalogDescriptor);
      if (bindingOf(*identity) == nullptr) return std::unexpected(Error::CatalogBindingMismatch);
      catalog->issues.emplace_back(entry.toolName, *identity, entry.kind, entry.detail);
    }
    // The second copies, each text made again in the arena.
    catalog->serversCopy.assign(catalog->servers.begin(), catalog->servers.end());
    catalog->toolsCopy.assign(catalog->tools.begin(), catalog->tools.end());
    catalog->issuesCopy.assign(catalog->issues.begin(), catalog->issues.end());
    return catalog;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// All or nothing: one tool that is unknown, stale or repeated refuses the selection. The checks
// come before the record is made, so a refusal allocates nothing. An empty list of tools gives an
// empty selection.
std::expected<StateRecord<McpSelection>, Error> buildMcpSelection(const StateAllocator& allocator,
                                                                  std::uint64_t runtimeIdentity,
                                                                  const McpBoundCatalog& catalog,
                                                                  std::span<const McpSelectedTool> tools) noexcept {
  // A catalog bound for another engine run must not feed a selection for this one, even if its
  // identities happen to match.
  if (catalog.runtimeIdentity != runtimeIdentity) return std::unexpected(Error::CatalogBindingMismatch);
  if (tools.size() > kMcpSelectionMaxEntries) return std::unexpected(Error::InvalidSelection);
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const McpSelectedTool& tool = tools[i];
    const McpBoundServer* server = findServer(catalog, tool.identity);
    if (server == nullptr || !server->fresh || !hasTool(catalog, tool.identity, tool.name)) {
      return std::unexpected(Error::InvalidSelection);
    }
    // Compares each tool with those before it, which is quadratic; the limit on entries above
    // keeps that bounded.
    for (std::size_t j = 0; j < i; ++j) {
      if (tools[j].name == tool.name && sameIdentity(tools[j].identity, tool.identity)) {
        return std::unexpected(Error::InvalidSelection);
      }
    }
  }
  try {
    StateRecord<McpSelection> selection = makeStateRecord<McpSelection>(allocator, allocator);
    selection->runtimeIdentity = catalog.runtimeIdentity;
    selection->catalogGeneration = catalog.catalogGeneration;
    selection->entries.reserve(tools.size());
    for (const McpSelectedTool& tool : tools) selection->entries.emplace_back(tool.identity, tool.name);
    return selection;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// Appends to the pairs already there. A shortage part way may leave some of the new pairs added,
// so a caller must drop the selection on an error, as the callers below do.
std::expected<void, Error> addMcpSelectionPairs(McpSelection& selection, std::span<const McpSelectionPair> pairs) noexcept {
  try {
    selection.pairs.reserve(selection.pairs.size() + pairs.size());
    for (const McpSelectionPair& pair : pairs) selection.pairs.emplace_back(pair.serverId, pair.toolName);
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// The caller owns the copy and gives it back with releaseMcpSelection. It is made with the
// allocator given here, which need not be the source's.
std::expected<McpSelection*, Error> copyMcpSelection(const StateAllocator& allocator,
                                                     const McpSelection& selection) noexcept {
  try {
    StateRecord<McpSelection> copy = makeStateRecord<McpSelection>(allocator, allocator);
    copy->runtimeIdentity = selection.runtimeIdentity;
    copy->catalogGeneration = selection.catalogGeneration;
    copy->entries.assign(selection.entries.begin(), selection.entries.end());
    copy->pairs.assign(selection.pairs.begin(), selection.pairs.end());
    // Ownership leaves the record only when both lists are complete; a throw before this frees the
    // copy.
    return copy.release();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// The allocator is found in the record itself, so a caller needs nothing but the pointer. Null is
// accepted and does nothing.
void releaseMcpSelection(McpSelection* selection) noexcept {
  if (selection == nullptr) return;
  StateRecordDeleter<McpSelection>{selection->allocator}(selection);
}

// Builds the C view of a selection. The tool names are not copied, so the selection must outlive
// the records. Unlike its neighbours this is not noexcept: a shortage reaches the caller as
// bad_alloc.
McpSelectionRecords mcpSelectionRecords(const McpSelection& selection) {
  McpSelectionRecords records;
  records.entries.reserve(selection.entries.size());
  for (const McpSelectionEntry& entry : selection.entries) {
    McpSelectionEntryV1 record{};
    record.struct_size = MCP_SELECTION_ENTRY_V1_SIZE;
    std::memcpy(record.server_binding_id, entry.identity.data(), 32);
    record.tool_name = {reinterpret_cast<const std::uint8_t*>(entry.toolName.data()), entry.toolName.size()};
    records.entries.push_back(record);
  }
  records.selection.struct_size = MCP_SELECTION_V1_SIZE;
  // Taken after the list is full, so no growth can move the entries. Moving the records keeps the
  // vector's buffer and with it this pointer. An empty selection gives null with the count 0.
  records.selection.entries = records.entries.empty() ? nullptr : records.entries.data();
  records.selection.entry_count = records.entries.size();
  return records;
}

// Lets a list in polymorphic memory hand its own memory to the summaries it makes. The texts of
// failure are given it one by one, since a string made without it would use the default memory.
// The numbers are the ones describeMcpServerFailure resets to.
McpServerCatalogSummary::McpServerCatalogSummary(const allocator_type& memory)
    : serverId(memory),
      failure{std::pmr::string(memory), -1, 0, std::pmr::string(memory), std::pmr::string(memory),
              std::pmr::string(memory), 0} {}

// Makes empty texts in the given memory first and assigns afterwards, because assigning a
// polymorphic string keeps the target's memory. A member added to the summary must be added here
// and in the move below, or it is lost when a list grows.
McpServerCatalogSummary::McpServerCatalogSummary(const McpServerCatalogSummary& other, const allocator_type& memory)
    : McpServerCatalogSummary(memory) {
  serverId = other.serverId;
  allowedTools = other.allowedTools;
  selectedTools = other.selectedTools;
  issues = other.issues;
  identity = other.identity;
  state = other.state;
  failure = other.failure;  // the texts copied into this summary's memory
}

McpServerCatalogSummary::McpServerCatalogSummary(McpServerCatalogSummary&& other, const allocator_type& memory)
    : McpServerCatalogSummary(memory) {
  // Moved when the memories are equal, copied into this summary's memory when they are not.
  serverId = std::move(other.serverId);
  allowedTools = other.allowedTools;
  selectedTools = other.selectedTools;
  issues = other.issues;
  identity = other.identity;
  state = other.state;
  failure = std::move(other.failure);
}

// The selection is held by a bare pointer, so it must be given back by hand; it goes before the
// catalog it was built from.
McpCatalogResult::~McpCatalogResult() {
  releaseMcpSelection(defaultSelection);
  defaultSelection = nullptr;
  catalog.reset();
}

void releaseMcpCatalogResult(McpCatalogResult* result) noexcept {
  if (result == nullptr) return;
  StateRecordDeleter<McpCatalogResult>{result->allocator}(result);
}

// The numbers are the classes fetchMcpCatalog puts into its failure answers directly, so the two
// must be changed together: 1 descriptor, 2 limit, 3 generation, 4 binding, 5 selection, and 0 for
// the rest.
std::uint8_t mcpFetchFailureClass(Error error) noexcept {
  switch (error) {
    case Error::InvalidMcpCatalogDescriptor:
      return 1;
    case Error::McpCatalogResourceLimit:
      return 2;
    case Error::McpCatalogGenerationMismatch:
      return 3;
    case Error::McpCatalogBindingMismatch:
      return 4;
    case Error::InvalidMcpSelection:
    case Error::StaleMcpSelection:
      return 5;
    default:
      return 0;
  }
}

McpServerFailureView describeMcpServerFailure(const McpFailureReport& transport,
                                              std::span<const McpBoundIssue> serverIssues) {
  McpServerFailureView view;
  describeMcpServerFailure(transport, serverIssues, view);
  return view;
}

void describeMcpServerFailure(const McpFailureReport& transport, std::span<const McpBoundIssue> serverIssues,
                              McpServerFailureView& view) {
  // Every field is reset first, so a view can be used again without showing the last failure. The
  // texts are cleared in place and stay in the view's own memory.
  view.reason.clear();
  view.exitStatus = -1;
  view.timeoutMs = 0;
  view.limit.clear();
  view.issue.clear();
  view.errorOutput.clear();
  view.httpStatus = 0;
  for (const McpBoundIssue& issue : serverIssues) {
    // Issues of single tools say nothing about why the server failed.
    if (issue.toolName) continue;
    // The first issue of the server is kept, unless a broken limit follows: that one replaces it
    // and ends the search.
    if (view.issue.empty()) view.issue = issue.kind;
    // A limit the engine saw broken is the reason, whatever the transport saw meanwhile.
    if (issue.kind == "server_resource_limit" || issue.kind == "resource_limit") {
      view.reason = "limit_broken";
      view.issue = issue.kind;
      view.limit = issue.detail;
      return;
    }
  }
  // The cases that break go on to take the transport's error output; the ones that return leave it
  // empty.
  switch (transport.reason) {
    case McpFailureReason::exited:
      view.reason = "exited";
      view.exitStatus = transport.exitStatus;
      break;
    case McpFailureReason::timedOut:
      view.reason = "timed_out";
      view.timeoutMs = transport.timeoutMs;
      break;
    case McpFailureReason::notStarted:
      view.reason = "not_started";
      break;
    case McpFailureReason::outputClosed:
      view.reason = "output_closed";
      break;
    case McpFailureReason::lineTooLong:
      view.reason = "answer_too_long";
      break;
    case McpFailureReason::httpStatus:
      view.reason = "http_status";
      view.httpStatus = transport.httpStatus;
      return;
    case McpFailureReason::connecting:
      // Given up only for the apply: a later build contacts it again with its whole time-out.
      view.reason = "connecting";
      return;
    case McpFailureReason::none:
      // With neither a transport failure nor an issue, the reason stays empty: there is nothing to
      // explain.
      if (view.issue.empty()) return;
      // The transport carried the answers; the engine found them wrong ("invalid_json", ...) or
      // could not connect ("connection_network_error", ...).
      view.reason = view.issue.starts_with("connection_") ? "connection_failed" : "invalid_answer";
      return;
  }
  view.errorOutput = transport.errorTail;
}

// Adds one summary per binding, in the bindings' order, with the state 0 for whole, 1 for impaired
// and 2 for unusable. The tools put into selected point at texts in the bindings, which must live
// until the selection is built.
void evaluateMcpCatalogBindings(const McpBoundCatalog& catalog, std::span<const McpBindingRecord> bindings,
                                McpCatalogResult& result, std::pmr::vector<McpSelectedTool>& selected) {
  StateMemoryResource scratch(result.allocator);
  bool anyUsable = false;
  bool anyImpaired = false;
  result.summaries.reserve(result.summaries.size() + bindings.size());
  for (const McpBindingRecord& binding : bindings) {
    McpServerCatalogSummary& summary = result.summaries.emplace_back();
    summary.serverId = std::string_view(binding.serverId);
    summary.identity = binding.bindingIdentity;
    summary.allowedTools = static_cast<std::uint32_t>(binding.allowedTools.size());
    const ServerView view(catalog, binding.bindingIdentity, &scratch);
    summary.issues = static_cast<std::uint32_t>(view.issues);
    // A server that is missing from the catalog or no longer fresh is unusable whatever its tools,
    // and is the one case that gets a failure description.
    if (view.server == nullptr || !view.server->fresh) {
      summary.state = 2;
      std::pmr::vector<McpBoundIssue> serverIssues(&scratch);
      for (const McpBoundIssue& issue : catalog.issues) {
        if (!issue.toolName && sameIdentity(issue.identity, binding.bindingIdentity)) serverIssues.push_back(issue);
      }
      describeMcpServerFailure(readMcpFailure(binding.note, &scratch), serverIssues, summary.failure);
    } else if (binding.allowedTools.empty() || view.serverIssue) {
      // Nothing is selected here. A server with no allowed tools and no issue is whole, since
      // nothing was asked of it; an issue of the server itself makes it impaired and holds back
      // all its tools.
      summary.state = (summary.issues > 0 || !binding.allowedTools.empty()) ? 1 : 0;
    } else {
      bool missing = false;
      for (const auto& allowed : binding.allowedTools) {
        const std::string_view tool(allowed);
        // A tool that fails this does not stop the others: with a and b allowed and only a listed,
        // a is selected, selectedTools is 1 and the state is 1.
        if (view.selectable(tool)) {
          selected.push_back({tool, binding.bindingIdentity});
          result.selectedPairs.emplace_back(std::string_view(binding.serverId), tool);
          ++summary.selectedTools;
        } else {
          missing = true;
        }
      }
      // Any issue counts here, even one about a tool that is not allowed.
      summary.state = (missing || summary.issues > 0) ? 1 : 0;
    }
    if (summary.state != 2) anyUsable = true;
    if (summary.state != 0) anyImpaired = true;
  }
  // Servers in the states 0 and 2 together give 1, and 2 is left for the case where none is
  // usable. An empty list of bindings would also give 2.
  result.overallState = !anyUsable ? 2 : (anyImpaired ? 1 : 0);
}

// Built, when given, is the generation of a catalog already refreshed, so the refresh call is
// skipped. Troubles with the catalog come back as a failure answer with its class; shortages,
// shutdown and a busy state come back as errors.
std::expected<McpFetchAnswer, Error> fetchMcpCatalog(McpRuntimeState& state, std::optional<std::uint64_t> built) noexcept {
  // The bindings taken from the active adapter and every scratch list of the fetch are blocks of
  // the session host's allocator, like the document and the result.
  const StateAllocator allocator = state.allocator;
  // Declared before the lists that draw on it, so that it is destroyed after them.
  StateMemoryResource memory(allocator);
  std::pmr::vector<McpBindingRecord> bindings(&memory);
  std::uint64_t runtimeIdentity = 0;
  std::uint64_t appliedGeneration = 0;
  bool installed = false;
  {
    std::lock_guard guard(state.lock);
    // The tests and the claim share one hold of the lock, so two fetches cannot both get through.
    // These refusals come before the claim and so have nothing to undo.
    if (state.shuttingDown) return std::unexpected(Error::RuntimeShuttingDown);
    if (state.operationBusy) return std::unexpected(Error::McpRefreshInProgress);
    if (state.runtime == nullptr) return std::unexpected(Error::RuntimeShuttingDown);
    state.operationBusy = true;
    ++state.pendingOperations;
    // The old generation is withdrawn at once: selectMcpTools refuses results of the earlier
    // catalog from here on, also when this fetch fails later.
    state.publishedCatalogGeneration = 0;
    state.catalogPublished = false;
    try {
      // The bindings are copied because the active adapter may be replaced once the lock is let
      // go. Without an adapter the list stays empty and the answer is noServers.
      if (state.activeAdapter != nullptr) {
        bindings.assign(state.activeAdapter->bindings.begin(), state.activeAdapter->bindings.end());
      }
    } catch (const std::bad_alloc&) {
      bindings.clear();
      state.operationBusy = false;
      --state.pendingOperations;
      state.waiters.notify_all();
      return std::unexpected(Error::OutOfMemory);
    }
    runtimeIdentity = state.runtimeIdentity;
    appliedGeneration = state.appliedRegistryGeneration;
    installed = state.adapterInstalled;
  }
  // From the claim on, each way out must end the operation exactly once, or later fetches and
  // selections find the state busy. This and error below do so; the places that hold state.lock
  // clear the flag, drop the count and wake the waiters by hand.
  auto failure = [&](std::uint8_t failureClass) -> std::expected<McpFetchAnswer, Error> {
    endMcpRuntimeOperation(state);
    return McpFetchAnswer{McpFetchAnswer::Kind::failure, nullptr, failureClass};
  };
  auto error = [&](Error e) -> std::expected<McpFetchAnswer, Error> {
    endMcpRuntimeOperation(state);
    return std::unexpected(e);
  };
  if (bindings.empty()) {
    endMcpRuntimeOperation(state);
    return McpFetchAnswer{McpFetchAnswer::Kind::noServers, nullptr, 0};
  }
  // More servers than a document may list could not be matched, so the engine is not asked at all.
  if (bindings.size() > kMcpCatalogMaxServers) return failure(4);

  std::uint64_t refreshed = built.value_or(0);
  AbiBuffer errorText{};
  AbiStatus status = DUVADAVAZ_OK;
  if (!built) {
    // Called without the lock, so others are not held up while the engine works; the operation
    // claimed above stands for it meanwhile.
    status = state.abi->mcp->refreshMcpCatalog(state.runtime, &refreshed, &errorText);
    if (errorText.length != 0) state.abi->freeAbiBuffer(&errorText);
    if (status != DUVADAVAZ_OK) return failure(0);
  }
  AbiBuffer description{};
  errorText = {};
  status = state.abi->mcp->describeMcpCatalog(state.runtime, &description, &errorText);
  if (errorText.length != 0) state.abi->freeAbiBuffer(&errorText);
  if (status != DUVADAVAZ_OK) {
    if (description.length != 0) state.abi->freeAbiBuffer(&description);
    return failure(0);
  }
  if (description.length == 0 || description.bytes == nullptr) return failure(1);
  std::expected<StateRecord<McpBoundCatalog>, Error> bound;
  {
    // The document lives only until it is bound.
    auto document = readMcpCatalogDocument(
        allocator,
        std::string_view(reinterpret_cast<const char*>(description.bytes), static_cast<std::size_t>(description.length)));
    // The engine's buffer goes back before the document is looked at, on success and failure
    // alike, so the document's texts must not point into it.
    state.abi->freeAbiBuffer(&description);
    if (!document) {
      if (document.error() == Error::OutOfMemory) return error(Error::OutOfMemory);
      return failure(document.error() == Error::ResourceLimit ? 2 : 1);
    }
    // Refreshing and describing are two calls. If the described generation is not the refreshed
    // one, the catalog changed in between and is refused.
    if (document->catalogGeneration != refreshed) return failure(3);
    bound = bindMcpCatalog(allocator, runtimeIdentity, *document, bindings);
  }
  if (!bound) {
    if (bound.error() == Error::OutOfMemory) return error(Error::OutOfMemory);
    return failure(bound.error() == Error::CatalogBindingMismatch ? 4 : 1);
  }
  // This was noted at the claim, and is answered as an error rather than a failure class.
  if (!installed) return error(Error::McpCatalogBindingMismatch);
  {
    std::lock_guard guard(state.lock);
    // The bound catalog carries the identity noted at the claim; a different one now means that
    // the engine was replaced while the lock was free. An applied generation of 0 is refused in
    // the same way.
    if (appliedGeneration == 0 || (*bound)->runtimeIdentity != state.runtimeIdentity) {
      state.operationBusy = false;
      --state.pendingOperations;
      state.waiters.notify_all();
      return McpFetchAnswer{McpFetchAnswer::Kind::failure, nullptr, 4};
    }
  }
  StateRecord<McpCatalogResult> result;
  try {
    result = makeStateRecord<McpCatalogResult>(allocator, allocator);
    result->appliedRegistryGeneration = appliedGeneration;
    result->catalog = std::move(*bound);
    const McpBoundCatalog& catalog = *result->catalog;
    std::pmr::vector<McpSelectedTool> selected(&memory);
    evaluateMcpCatalogBindings(catalog, bindings, *result, selected);
    // The selected tools name their texts in the bindings; they outlive the selection's build.
    if (result->overallState != 2) {
      auto selection = buildMcpSelection(allocator, runtimeIdentity, catalog, selected);
      if (!selection) {
        if (selection.error() == Error::OutOfMemory) return error(Error::OutOfMemory);
        return failure(selection.error() == Error::CatalogBindingMismatch ? 4 : 5);
      }
      if (!addMcpSelectionPairs(**selection, result->selectedPairs)) return error(Error::OutOfMemory);
      // The result owns the selection from here on, and its destructor gives it back.
      result->defaultSelection = selection->release();
    }
  } catch (const std::bad_alloc&) {
    return error(Error::OutOfMemory);
  }
  {
    std::lock_guard guard(state.lock);
    // The operation ends before the shutdown test, so the waiters are woken whichever way the
    // fetch goes.
    state.operationBusy = false;
    --state.pendingOperations;
    state.waiters.notify_all();
    // A catalog read from an engine that has gone meanwhile is nobody's to publish.
    if (state.shuttingDown || state.runtime == nullptr) {
      result.reset();
      return std::unexpected(Error::RuntimeShuttingDown);
    }
    // Set under the same lock that ends the operation, so no selection can see the state idle with
    // the generation missing.
    state.publishedCatalogGeneration = result->catalog->catalogGeneration;
    state.catalogPublished = true;
  }
  // The caller owns the result and gives it back with releaseMcpCatalogResult.
  return McpFetchAnswer{McpFetchAnswer::Kind::catalog, result.release(), 0};
}

// Builds a selection from a caller's own lists of allowed tools. A null pointer is a valid answer
// and means that none of them can be selected. The lock is held throughout, so no fetch can
// withdraw the catalog half way.
std::expected<McpSelection*, Error> selectMcpTools(McpRuntimeState& state, const McpCatalogResult& result,
                                                   std::span<const McpServerRequest> requests) noexcept {
  std::lock_guard guard(state.lock);
  if (state.shuttingDown) return std::unexpected(Error::RuntimeShuttingDown);
  if (state.operationBusy) return std::unexpected(Error::McpRefreshInProgress);
  const McpBoundCatalog& catalog = *result.catalog;
  // The result may be older than the last fetch. With generation 4 in hand and 5 published, or
  // nothing published, the caller has to fetch again.
  if (!state.catalogPublished || state.publishedCatalogGeneration != catalog.catalogGeneration) {
    return std::unexpected(Error::StaleMcpSelection);
  }
  if (catalog.runtimeIdentity != state.runtimeIdentity || requests.size() != result.summaries.size()) {
    return std::unexpected(Error::McpCatalogBindingMismatch);
  }
  try {
    // The selection and the lists on the way are blocks of the session host's allocator.
    StateMemoryResource scratch(state.allocator);
    std::pmr::vector<McpSelectedTool> selected(&scratch);
    std::pmr::vector<McpSelectionPair> pairs(&scratch);
    for (const McpServerCatalogSummary& summary : result.summaries) {
      const McpServerRequest* request = nullptr;
      for (const McpServerRequest& candidate : requests) {
        if (std::string_view(candidate.serverId) == summary.serverId) {
          request = &candidate;
          break;
        }
      }
      // Each summarized server needs a request, even one with an empty list. Leaving a server out
      // is an error, not a wish for no tools.
      if (request == nullptr) return std::unexpected(Error::InvalidMcpSelection);
      const ServerView view(catalog, summary.identity, &scratch);
      // An unusable server is passed over without an error, and so is a tool that cannot be
      // selected; the selection then holds what remains.
      if (view.server == nullptr || !view.server->fresh || view.serverIssue) continue;
      for (const std::string_view tool : request->allowedTools) {
        if (!view.selectable(tool)) continue;
        // The name points into the request and is needed only within this call. A tool named twice
        // in one request is not filtered here: buildMcpSelection refuses it, and the caller gets
        // InvalidMcpSelection.
        selected.push_back({tool, summary.identity});
        pairs.emplace_back(summary.serverId, tool);
      }
    }
    if (selected.empty()) return nullptr;
    auto selection = buildMcpSelection(state.allocator, state.runtimeIdentity, catalog, selected);
    if (!selection) {
      // The builder's general errors are renamed to the ones callers of this function know;
      // others, such as OutOfMemory, pass unchanged.
      if (selection.error() == Error::CatalogBindingMismatch) return std::unexpected(Error::McpCatalogBindingMismatch);
      if (selection.error() == Error::InvalidSelection) return std::unexpected(Error::InvalidMcpSelection);
      return std::unexpected(selection.error());
    }
    if (!addMcpSelectionPairs(**selection, pairs)) return std::unexpected(Error::OutOfMemory);
    return selection->release();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace app::mcp
