// Divisions: reading a tree (a json::Value or a json::Document's nodes); the fingerprint; the
// descriptor; the listing.
#include "engine/mcp/mcp_tools_list.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "engine/mcp/tool_schema.h"
#include "engine/support/json_escape.h"
#include "platform/crypto/sha256.h"
#include "platform/json/document.h"
#include "platform/json/write.h"

namespace engine::mcp {
namespace {

namespace json = platform::json;

// ---- reading a tree ----
// The descriptor checks read a json::Value (the public calls) or the nodes of the listing's
// json::Document (a page is walked once where it was parsed, never copied into a tree) through
// these few overloads.

const json::Value* member(const json::Value& v, std::string_view key) noexcept { return v.find(key); }
std::optional<json::Node> member(const json::Node& n, std::string_view key) noexcept { return n.find(key); }
const json::Value::Array& elementsOf(const json::Value& v) noexcept { return *v.asArray(); }
json::Node::Elements elementsOf(const json::Node& n) noexcept { return n.elements(); }
const json::Value::Object& membersOf(const json::Value& v) noexcept { return *v.asObject(); }
json::Node::Members membersOf(const json::Node& n) noexcept { return n.members(); }
// What member() gives for an object's member.
const json::Value* refOf(const json::Member& m) noexcept { return &m.value; }
std::optional<json::Node> refOf(const json::NodeMember& m) noexcept { return m.value; }

// A number as the fingerprint reads it.
struct NumberParts {
  std::optional<std::int64_t> exact;  // an integer literal that fits i64
  std::string_view text;
  double value = 0;
};
NumberParts numberOf(const json::Value& v) noexcept {
  const json::Number& n = *v.asNumber();
  return NumberParts{n.asInt64(), n.text(), n.asDouble()};
}
NumberParts numberOf(const json::Node& n) noexcept { return NumberParts{n.asInt64(), *n.numberText(), *n.asDouble()}; }

// An object's members as the fingerprint sorts them.
const json::Member& memberOf(const json::Member* m) noexcept { return *m; }
const json::NodeMember& memberOf(const json::NodeMember& m) noexcept { return m; }
const json::Member* entryOf(const json::Member& m) noexcept { return &m; }
json::NodeMember entryOf(const json::NodeMember& m) noexcept { return m; }

bool isIntegerLiteral(std::string_view text) noexcept { return text.find_first_of(".eE") == std::string_view::npos; }

// ---- the fingerprint ----

// The typed encoding of schemas, fed to SHA-256. One hasher serves a page's descriptors one
// after the other (start() before each), so its context and buffers are made once per page.
class SchemaHasher {
 public:
  explicit SchemaHasher(const McpLimits& limits) : limits_(limits) {}

  // Forgets what an earlier fingerprint fed, also one that stopped at a limit.
  void start() {
    if (flushed_) (void)sha_.digest();
    flushed_ = false;
    pendingSize_ = 0;
    valueOrder_.clear();
    nodeOrder_.clear();
    values_ = 0;
  }

  // The encoding comes a few bytes at a time; the hasher is fed in blocks, since one update per
  // tag costs more than the hashing.
  void raw(std::string_view bytes) {
    if (bytes.size() > kPendingBytes - pendingSize_) {
      flush();
      if (bytes.size() >= kPendingBytes) {
        sha_.update(bytes);
        return;
      }
    }
    std::memcpy(pending_.data() + pendingSize_, bytes.data(), bytes.size());
    pendingSize_ += bytes.size();
  }
  void u64(std::uint64_t v) {
    static_assert(std::endian::native == std::endian::little);
    raw(std::string_view(reinterpret_cast<const char*>(&v), sizeof v));
  }
  void text(std::string_view s) {
    u64(s.size());
    raw(s);
  }

  template <class Tree>
  bool value(const Tree& v, std::uint64_t depth) {
    if (depth > limits_.maxJsonDepth || ++values_ > limits_.maxJsonValues) return false;
    switch (v.kind()) {
      case json::Kind::Null:
        raw("n");
        return true;
      case json::Kind::Bool:
        raw(*v.asBool() ? "t" : "f");
        return true;
      case json::Kind::Number:
        number(numberOf(v));
        return true;
      case json::Kind::String:
        raw("s");
        text(*v.asString());
        return true;
      case json::Kind::Array:
        raw("a");
        u64(v.size());
        for (const auto& item : elementsOf(v)) {
          if (!value(item, depth + 1)) return false;
        }
        return true;
      case json::Kind::Object: {
        // The members in key order, on top of the orders of the objects that enclose this one.
        auto& order = orderFor(v);
        const std::size_t base = order.size();
        for (const auto& m : membersOf(v)) order.push_back(entryOf(m));
        std::sort(order.begin() + static_cast<std::ptrdiff_t>(base), order.end(),
                  [](const auto& a, const auto& b) { return memberOf(a).key < memberOf(b).key; });
        raw("o");
        u64(order.size() - base);
        for (std::size_t i = base; i < order.size(); ++i) {
          const auto entry = order[i];  // a copy: the order grows under the member's value
          text(memberOf(entry).key);
          if (!value(memberOf(entry).value, depth + 1)) return false;
        }
        order.erase(order.begin() + static_cast<std::ptrdiff_t>(base), order.end());
        return true;
      }
    }
    return true;
  }

  Digest32 digest() {
    flush();
    flushed_ = false;
    return sha_.digest();
  }

 private:
  void flush() {
    sha_.update(std::string_view(pending_.data(), pendingSize_));
    pendingSize_ = 0;
    flushed_ = true;
  }

  void number(const NumberParts& n) {
    if (n.exact) {
      raw("i");
      u64(static_cast<std::uint64_t>(*n.exact));
    } else if (isIntegerLiteral(n.text)) {
      raw("q");
      text(n.text);
    } else {
      double d = n.value;
      if (d == 0) d = 0;  // negative zero is fed as zero
      raw("d");
      u64(std::bit_cast<std::uint64_t>(d));
    }
  }

  std::vector<const json::Member*>& orderFor(const json::Value&) noexcept { return valueOrder_; }
  std::vector<json::NodeMember>& orderFor(const json::Node&) noexcept { return nodeOrder_; }

  const McpLimits& limits_;
  platform::crypto::Sha256 sha_;
  static constexpr std::size_t kPendingBytes = 8192;
  std::array<char, kPendingBytes> pending_;
  std::size_t pendingSize_ = 0;
  std::vector<const json::Member*> valueOrder_;
  std::vector<json::NodeMember> nodeOrder_;
  std::uint64_t values_ = 0;
  bool flushed_ = false;  // sha_ holds bytes of the fingerprint in progress
};

// The fingerprint above with `hasher`; ResourceLimit past the depth or value limits.
template <class Tree>
std::expected<Digest32, Error> fingerprint(SchemaHasher& hasher, const Tree& inputSchema, const Tree* outputSchema) {
  hasher.start();
  hasher.raw(std::string_view("duvadavaz-r6-mcp-schema\0", 24));
  if (!hasher.value(inputSchema, 1)) return std::unexpected(Error::ResourceLimit);
  if (outputSchema != nullptr) {
    hasher.raw(std::string_view("output\0", 7));
    if (!hasher.value(*outputSchema, 1)) return std::unexpected(Error::ResourceLimit);
  } else {
    hasher.raw(std::string_view("no-output\0", 10));
  }
  return hasher.digest();
}

// ---- the descriptor ----

template <class Tree>
std::expected<std::string, Error> boundedCompact(const Tree& v, std::uint64_t maxBytes) {
  std::string text = json::write(v);
  if (text.size() > maxBytes) return std::unexpected(Error::ResourceLimit);
  return text;
}

// "title" and "description": a bounded text when present.
template <class Ref>
std::expected<std::string, Error> optionalText(const Ref& v, std::uint64_t maxBytes) {
  if (!v) return std::string{};
  auto s = v->asString();
  if (!s) return std::unexpected(Error::InvalidValue);
  auto ok = validateBoundedText(*s, maxBytes);
  if (!ok) return std::unexpected(ok.error());
  return std::string(*s);
}

// An optional object or array member: its compact text, empty when absent.
template <class Ref>
std::expected<std::string, Error> optionalJson(const Ref& v, bool array, std::uint64_t maxBytes) {
  if (!v) return std::string{};
  if (array ? !v->isArray() : !v->isObject()) return std::unexpected(Error::InvalidValue);
  return boundedCompact(*v, maxBytes);
}

// A member of the descriptor whose compact text the record holds already. Only the first
// member of each name is one: the one find() gives.
struct WrittenPart {
  std::string_view key;
  const std::string* text;  // null when the descriptor has no such member
  bool used = false;
};

// The descriptor's compact text, exactly json::write's, built from the texts of its parts that
// were written already, so that no byte of a schema is written twice.
template <class Tree>
std::string descriptorText(const Tree& descriptor, std::span<WrittenPart> parts) {
  std::size_t size = 2;
  for (const WrittenPart& part : parts) size += part.text != nullptr ? part.text->size() : 0;
  std::string out;
  out.reserve(size + 64);
  out += '{';
  bool first = true;
  for (const auto& m : membersOf(descriptor)) {
    if (!first) out += ',';
    first = false;
    json::appendString(out, m.key);
    out += ':';
    const auto part = std::find_if(parts.begin(), parts.end(), [&](const WrittenPart& p) {
      return p.text != nullptr && !p.used && p.key == m.key;
    });
    if (part != parts.end()) {
      part->used = true;
      out += *part->text;
    } else if (m.value.isString()) {
      json::appendString(out, *m.value.asString());
    } else {
      out += json::write(m.value);
    }
  }
  out += '}';
  return out;
}

bool addSaturating(std::uint64_t& count, std::uint64_t add, std::uint64_t budget) noexcept {
  if (count > UINT64_MAX - add) return false;
  count += add;
  return count <= budget;
}

// The members of a descriptor that the checks read, found in one pass: the first of each name,
// as find() would give it.
template <class Tree>
struct DescriptorMembers {
  using Ref = decltype(member(std::declval<const Tree&>(), std::string_view{}));
  Ref name{}, inputSchema{}, outputSchema{}, title{}, description{}, annotations{}, meta{}, execution{}, icons{};

  explicit DescriptorMembers(const Tree& descriptor) {
    for (const auto& m : membersOf(descriptor)) {
      if (Ref* slot = slotFor(m.key); slot != nullptr && !*slot) *slot = refOf(m);
    }
  }

 private:
  Ref* slotFor(std::string_view key) noexcept {
    if (key == "name") return &name;
    if (key == "inputSchema") return &inputSchema;
    if (key == "outputSchema") return &outputSchema;
    if (key == "title") return &title;
    if (key == "description") return &description;
    if (key == "annotations") return &annotations;
    if (key == "_meta") return &meta;
    if (key == "execution") return &execution;
    if (key == "icons") return &icons;
    return nullptr;
  }
};

// The schema rules; `walkShape` off skips the shape walk for a schema inside an envelope that
// passed it, where the walk of the schema alone cannot fail.
template <class Tree>
std::expected<void, Error> checkSchema(const Tree& schema, bool output, bool strict, const McpLimits& limits,
                                       bool walkShape) {
  if (!schema.isObject()) return std::unexpected(Error::InvalidValue);
  if constexpr (std::is_same_v<Tree, json::Value>) {
    if (walkShape) {
      std::uint64_t values = 0;
      auto shape = checkJsonShape(schema, values, limits);
      if (!shape) return shape;
    }
  }
  if (!output || strict) {
    const auto type = member(schema, "type");
    if (!type || type->asString() != std::optional<std::string_view>("object")) {
      return std::unexpected(Error::InvalidValue);
    }
  }
  if (const auto properties = member(schema, "properties"); properties && !properties->isObject()) {
    return std::unexpected(Error::InvalidValue);
  }
  if (const auto required = member(schema, "required")) {
    if (!required->isArray()) return std::unexpected(Error::InvalidValue);
    for (const auto& name : elementsOf(*required)) {
      if (!name.isString()) return std::unexpected(Error::InvalidValue);
    }
  }
  return {};
}

// taskSupport of a descriptor's "execution" member (absent: "forbidden").
template <class Ref>
std::expected<std::uint8_t, Error> taskSupportOf(const Ref& execution) {
  if (!execution) return std::uint8_t{0};
  if (!execution->isObject()) return std::unexpected(Error::InvalidValue);
  const auto task = member(*execution, "taskSupport");
  if (!task) return std::uint8_t{0};
  auto s = task->asString();
  if (s == std::optional<std::string_view>("forbidden")) return std::uint8_t{0};
  if (s == std::optional<std::string_view>("optional")) return std::uint8_t{1};
  if (s == std::optional<std::string_view>("required")) return std::uint8_t{2};
  return std::unexpected(Error::InvalidValue);
}

// checkMcpToolDescriptor into `r` with the page's hasher; `walkShape` as for checkSchema.
template <class Tree>
std::expected<void, Error> checkDescriptor(const Tree& descriptor, const DescriptorMembers<Tree>& found,
                                           std::uint8_t versionIndex, const Digest32& serverIdentity,
                                           const McpLimits& limits, SchemaHasher& hasher, bool walkShape,
                                           McpToolRecord& r) {
  const bool strict = versionIndex != 0;
  const auto& name = found.name;
  if (!name || !name->isString() || name->asString()->empty()) return std::unexpected(Error::InvalidValue);
  if (name->asString()->size() > limits.maxToolNameBytes) return std::unexpected(Error::ResourceLimit);
  if (!validateBoundedText(*name->asString(), limits.maxToolNameBytes)) return std::unexpected(Error::InvalidValue);
  r.name.assign(*name->asString());
  const auto& input = found.inputSchema;
  if (!input) return std::unexpected(Error::InvalidValue);
  if (auto ok = checkSchema(*input, false, strict, limits, walkShape); !ok) return std::unexpected(ok.error());
  const auto& output = found.outputSchema;
  if (output) {
    if (auto ok = checkSchema(*output, true, strict, limits, walkShape); !ok) return std::unexpected(ok.error());
  }
  auto title = optionalText(found.title, limits.maxTextBytes);
  if (!title) return std::unexpected(title.error());
  auto description = optionalText(found.description, limits.maxTextBytes);
  if (!description) return std::unexpected(description.error());
  auto annotations = optionalJson(found.annotations, false, limits.maxTextBytes);
  if (!annotations) return std::unexpected(annotations.error());
  auto meta = optionalJson(found.meta, false, limits.maxTextBytes);
  if (!meta) return std::unexpected(meta.error());
  auto execution = optionalJson(found.execution, false, limits.maxTextBytes);
  if (!execution) return std::unexpected(execution.error());
  auto icons = optionalJson(found.icons, true, limits.maxTextBytes);
  if (!icons) return std::unexpected(icons.error());
  auto inputText = boundedCompact(*input, limits.maxSchemaBytes);
  if (!inputText) return std::unexpected(inputText.error());
  if (output) {
    auto outputText = boundedCompact(*output, limits.maxSchemaBytes);
    if (!outputText) return std::unexpected(outputText.error());
    r.outputSchema = std::move(*outputText);
    r.hasOutputSchema = true;
  }
  // A present member's text is never empty ("{}" at least); an absent one's is.
  const auto written = [](const std::string& text) { return text.empty() ? nullptr : &text; };
  WrittenPart parts[] = {{"inputSchema", &*inputText},
                         {"outputSchema", written(r.outputSchema)},
                         {"annotations", written(*annotations)},
                         {"_meta", written(*meta)},
                         {"execution", written(*execution)},
                         {"icons", written(*icons)}};
  std::string whole = descriptorText(descriptor, parts);
  if (whole.size() > limits.maxResponseBytes) return std::unexpected(Error::ResourceLimit);
  const Tree* outputTree = nullptr;
  if (output) outputTree = &*output;
  auto digest = fingerprint(hasher, *input, outputTree);
  if (!digest) return std::unexpected(digest.error());
  r.serverIdentity = serverIdentity;
  r.schemaFingerprint = *digest;
  r.title = std::move(*title);
  r.description = std::move(*description);
  r.inputSchema = std::move(*inputText);
  r.annotations = std::move(*annotations);
  r.icons = std::move(*icons);
  r.meta = std::move(*meta);
  r.execution = std::move(*execution);
  r.descriptor = std::move(whole);
  return {};
}

// ---- the listing ----

// The page request of the listing's version.
std::expected<std::string, Error> pageRequest(const McpServerSlot& slot, std::uint64_t id, std::uint8_t versionIndex,
                                              const std::optional<std::string>& cursor) {
  const McpServerDefinition& def = *slot.definition;
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += std::to_string(id);
  out += R"(,"method":"tools/list","params":{)";
  if (versionIndex == 0) {
    for (std::string_view text : {std::string_view(def.clientName), std::string_view(def.clientVersion)}) {
      if (text.empty() || !validateBoundedText(text, def.limits.maxTextBytes)) {
        return std::unexpected(Error::ResourceLimit);
      }
    }
    out += R"("_meta":)";
    writeDiscoveryMeta(out, kMcpProtocolVersions[0], def.clientName, def.clientVersion);
  }
  if (cursor) {
    if (!validateBoundedText(*cursor, def.limits.maxCursorBytes)) return std::unexpected(Error::ResourceLimit);
    if (versionIndex == 0) out += ',';
    out += R"("cursor":)";
    support::appendJsonString(out, *cursor);
  }
  out += "}}";
  return out;
}

struct Page {
  std::vector<McpToolRecord> tools;
  std::optional<std::string> nextCursor;
  std::optional<std::string> meta;
  std::optional<McpCacheHints> hints;
};

// A result member copied into an object of its own, for the checks that read a json::Value.
json::Value membersCopied(const json::Node& object, std::initializer_list<std::string_view> keys) {
  json::Value out = json::Value::object();
  for (std::string_view key : keys) {
    if (const auto m = object.find(key)) out.set(std::string(key), m->toValue());
  }
  return out;
}

// The page's document: the response is parsed into it and walked there. Pages up to this size
// reuse one document per thread, as json::parse does.
constexpr std::size_t kReusablePageBytes = std::size_t{1} << 20;

// ProtocolFailure for any rejection.
std::expected<Page, Error> checkPage(McpServerSlot& slot, std::string_view body, std::uint64_t id,
                                     std::uint8_t versionIndex) {
  const McpLimits& limits = slot.definition->limits;
  const auto reject = std::unexpected(Error::ProtocolFailure);
  auto limitBroken = [&](std::string_view limit) {
    slot.brokenLimit = limit;
    return std::unexpected(Error::ResourceLimit);
  };
  thread_local json::Document reusable;
  json::Document own;
  json::Document& document = body.size() <= kReusablePageBytes ? reusable : own;
  McpDocumentEnvelopeResult parsed = parseResponseDocument(document, body, id, McpIssuePhase::ToolsList, limits);
  if (const auto* issue = std::get_if<McpProtocolIssue>(&parsed); issue != nullptr && issue->code == McpIssueCode::ResourceLimit) {
    return limitBroken(body.size() > limits.maxResponseBytes ? "response_bytes" : "json_values");
  }
  auto* envelope = std::get_if<McpDocumentEnvelope>(&parsed);
  if (envelope == nullptr || !envelope->result) return reject;
  const json::Node result = *envelope->result;
  if (versionIndex == 0 &&
      checkResultType(membersCopied(result, {"resultType", "inputRequests", "requestState"}), versionIndex,
                      McpIssuePhase::ToolsList, limits)) {
    return reject;
  }
  const auto tools = result.find("tools");
  if (!tools || !tools->isArray()) return reject;
  if (tools->size() > limits.maxTools) return limitBroken("max_tools");
  Page page;
  page.tools.reserve(tools->size());
  // The page's names (views into the document), sorted at the end to find one given twice,
  // so that a page of many tools is not checked pair by pair.
  std::vector<std::string_view> names;
  names.reserve(tools->size());
  // The envelope passed the shape walk, which covers every schema in it.
  SchemaHasher hasher(limits);
  for (const json::Node descriptor : tools->elements()) {
    if (slot.definition->bindingIdentity == Digest32{} || !descriptor.isObject()) return reject;
    const DescriptorMembers<json::Node> found(descriptor);
    // A name past its limit is that limit broken, not a malformed listing.
    if (found.name && found.name->isString() && found.name->asString()->size() > limits.maxToolNameBytes) {
      return limitBroken("tool_name_bytes");
    }
    McpToolRecord& record = page.tools.emplace_back();
    if (!checkDescriptor(descriptor, found, versionIndex, slot.definition->bindingIdentity, limits, hasher, false,
                         record)) {
      return reject;
    }
    if (versionIndex != 2) {
      auto task = taskSupportOf(found.execution);
      if (!task) return reject;
      record.taskSupport = *task;
    }
    names.push_back(*found.name->asString());
  }
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) return reject;
  if (const auto cursor = result.find("nextCursor")) {
    auto s = cursor->asString();
    if (!s || !validateBoundedText(*s, limits.maxCursorBytes)) return reject;
    page.nextCursor.emplace(*s);
  }
  if (const auto meta = result.find("_meta")) {
    if (!meta->isObject()) return reject;
    auto text = boundedCompact(*meta, limits.maxTextBytes);
    if (!text) return reject;
    page.meta = std::move(*text);
  }
  if (versionIndex == 0) {
    auto hints = parseCacheHints(membersCopied(result, {"ttlMs", "cacheScope"}));
    if (!hints) return reject;
    page.hints = *hints;
  }
  return page;
}

}  // namespace

std::uint64_t mcpToolRecordFootprint(const McpToolRecord& r) noexcept {
  return 232 + r.name.size() + r.title.size() + r.description.size() + r.inputSchema.size() + r.outputSchema.size() +
         r.annotations.size() + r.icons.size() + r.meta.size() + r.execution.size() + r.descriptor.size();
}

std::expected<void, Error> checkToolSchema(const json::Value& schema, bool output, bool strict,
                                           const McpLimits& limits) {
  return checkSchema(schema, output, strict, limits, true);
}

std::expected<Digest32, Error> mcpSchemaFingerprint(const json::Value& inputSchema, const json::Value* outputSchema,
                                                    const McpLimits& limits) {
  SchemaHasher hasher(limits);
  return fingerprint(hasher, inputSchema, outputSchema);
}

std::expected<std::uint8_t, Error> readTaskSupport(const json::Value& descriptor) {
  return taskSupportOf(descriptor.find("execution"));
}

std::expected<McpToolRecord, Error> checkMcpToolDescriptor(const json::Value& descriptor, std::uint8_t versionIndex,
                                                           const Digest32& serverIdentity, const McpLimits& limits) {
  if (serverIdentity == Digest32{} || !descriptor.isObject()) return std::unexpected(Error::InvalidValue);
  const DescriptorMembers<json::Value> found(descriptor);
  SchemaHasher hasher(limits);
  McpToolRecord record;
  if (auto ok = checkDescriptor(descriptor, found, versionIndex, serverIdentity, limits, hasher, true, record); !ok) {
    return std::unexpected(ok.error());
  }
  return record;
}

std::expected<McpToolListing, Error> listMcpTools(McpServerSlot& slot, std::uint8_t versionIndex) {
  const McpServerDefinition& def = *slot.definition;
  McpToolListing listing;
  listing.versionIndex = versionIndex;
  std::optional<std::string> cursor;
  std::uint64_t pages = 0;
  std::uint64_t bytes = 112;
  // The names of the tools listed so far, once a second page comes (the names of one page are
  // distinct already).
  std::unordered_set<std::string> listed;
  const std::uint64_t budget = slot.catalogByteBudget;
  for (;;) {
    if (slot.nextRequestId == UINT64_MAX) return std::unexpected(Error::ResourceLimit);
    const std::uint64_t id = slot.nextRequestId++;
    auto request = pageRequest(slot, id, versionIndex, cursor);
    if (!request) return std::unexpected(request.error());
    auto body = exchangeMcpSlotRequest(slot, *request);
    if (!body) return std::unexpected(body.error());
    auto page = checkPage(slot, *body, id, versionIndex);
    if (!page) return std::unexpected(page.error());
    if (listing.tools.size() + page->tools.size() > def.limits.maxTools) {
      slot.brokenLimit = "max_tools";
      return std::unexpected(Error::ResourceLimit);
    }
    if (pages != 0 && listed.empty()) {
      for (const McpToolRecord& tool : listing.tools) listed.insert(tool.name);
    }
    for (const McpToolRecord& tool : page->tools) {
      if (pages != 0 && !listed.insert(tool.name).second) return std::unexpected(Error::ProtocolFailure);
      if (!addSaturating(bytes, mcpToolRecordFootprint(tool), budget)) {
        slot.brokenLimit = "catalog_bytes";
        return std::unexpected(Error::ResourceLimit);
      }
    }
    if (listing.tools.empty()) {
      listing.tools = std::move(page->tools);
    } else {
      std::move(page->tools.begin(), page->tools.end(), std::back_inserter(listing.tools));
    }
    if (page->meta) {
      if (!addSaturating(bytes, page->meta->size(), budget)) return std::unexpected(Error::ResourceLimit);
      listing.meta = std::move(*page->meta);
    }
    if (pages == 0) {
      listing.hints = page->hints;
    } else if (listing.hints && page->hints) {
      listing.hints->ttlMs = std::min(listing.hints->ttlMs, page->hints->ttlMs);
      listing.hints->scope = static_cast<std::uint8_t>(listing.hints->scope | page->hints->scope);
    } else {
      listing.hints.reset();
    }
    if (!page->nextCursor) return listing;
    if (!addSaturating(bytes, page->nextCursor->size(), budget)) return std::unexpected(Error::ResourceLimit);
    if (++pages > def.limits.maxTools) {
      slot.brokenLimit = "max_pages";
      return std::unexpected(Error::ResourceLimit);
    }
    cursor = std::move(page->nextCursor);
  }
}

}  // namespace engine::mcp
