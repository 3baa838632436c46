#include "engine/mcp/mcp_tools_list.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <unordered_set>

#include "engine/mcp/tool_schema.h"
#include "engine/support/json_escape.h"
#include "platform/crypto/sha256.h"
#include "platform/json/write.h"

namespace engine::mcp {
namespace {

namespace json = platform::json;

bool isIntegerLiteral(std::string_view text) noexcept { return text.find_first_of(".eE") == std::string_view::npos; }

class SchemaHasher {
 public:
  explicit SchemaHasher(const McpLimits& limits) : limits_(limits) {}

  // The encoding comes a few bytes at a time; the hasher is fed in blocks, since one update per
  // tag costs more than the hashing.
  void raw(std::string_view bytes) {
    pending_.append(bytes);
    if (pending_.size() >= 8192) flush();
  }
  void u64(std::uint64_t v) {
    static_assert(std::endian::native == std::endian::little);
    raw(std::string_view(reinterpret_cast<const char*>(&v), sizeof v));
  }
  void text(std::string_view s) {
    u64(s.size());
    raw(s);
  }

  bool value(const json::Value& v, std::uint64_t depth) {
    if (depth > limits_.maxJsonDepth || ++values_ > limits_.maxJsonValues) return false;
    switch (v.kind()) {
      case json::Kind::Null:
        raw("n");
        return true;
      case json::Kind::Bool:
        raw(*v.asBool() ? "t" : "f");
        return true;
      case json::Kind::Number:
        number(*v.asNumber());
        return true;
      case json::Kind::String:
        raw("s");
        text(*v.asString());
        return true;
      case json::Kind::Array:
        raw("a");
        u64(v.size());
        for (const json::Value& item : *v.asArray()) {
          if (!value(item, depth + 1)) return false;
        }
        return true;
      case json::Kind::Object: {
        std::vector<const json::Member*> sorted;
        sorted.reserve(v.size());
        for (const json::Member& m : *v.asObject()) sorted.push_back(&m);
        std::sort(sorted.begin(), sorted.end(), [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
        raw("o");
        u64(sorted.size());
        for (const json::Member* m : sorted) {
          text(m->key);
          if (!value(m->value, depth + 1)) return false;
        }
        return true;
      }
    }
    return true;
  }

  Digest32 digest() {
    flush();
    return sha_.digest();
  }

 private:
  void flush() {
    sha_.update(pending_);
    pending_.clear();
  }

  void number(const json::Number& n) {
    if (const auto i = n.asInt64()) {
      raw("i");
      u64(static_cast<std::uint64_t>(*i));
    } else if (isIntegerLiteral(n.text())) {
      raw("q");
      text(n.text());
    } else {
      double d = n.asDouble();
      if (d == 0) d = 0;  // negative zero is fed as zero
      raw("d");
      u64(std::bit_cast<std::uint64_t>(d));
    }
  }

  const McpLimits& limits_;
  platform::crypto::Sha256 sha_;
  std::string pending_;
  std::uint64_t values_ = 0;
};

std::expected<std::string, Error> boundedCompact(const json::Value& v, std::uint64_t maxBytes) {
  return writeBoundedJson(v, maxBytes);
}

// "title" and "description": a bounded text when present.
std::expected<std::string, Error> optionalText(const json::Value& descriptor, std::string_view key,
                                               std::uint64_t maxBytes) {
  const json::Value* v = descriptor.find(key);
  if (v == nullptr) return std::string{};
  auto s = v->asString();
  if (!s) return std::unexpected(Error::InvalidValue);
  auto ok = validateBoundedText(*s, maxBytes);
  if (!ok) return std::unexpected(ok.error());
  return std::string(*s);
}

std::expected<std::string, Error> optionalJson(const json::Value& descriptor, std::string_view key, bool array,
                                               std::uint64_t maxBytes) {
  const json::Value* v = descriptor.find(key);
  if (v == nullptr) return std::string{};
  if (array ? !v->isArray() : !v->isObject()) return std::unexpected(Error::InvalidValue);
  return boundedCompact(*v, maxBytes);
}

bool addSaturating(std::uint64_t& count, std::uint64_t add, std::uint64_t budget) noexcept {
  if (count > UINT64_MAX - add) return false;
  count += add;
  return count <= budget;
}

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

// ProtocolFailure for any rejection.
std::expected<Page, Error> checkPage(const McpServerSlot& slot, std::string_view body, std::uint64_t id,
                                     std::uint8_t versionIndex) {
  const McpLimits& limits = slot.definition->limits;
  const auto reject = std::unexpected(Error::ProtocolFailure);
  McpEnvelopeResult parsed = parseResponseEnvelope(body, id, McpIssuePhase::ToolsList, limits);
  auto* envelope = std::get_if<McpEnvelope>(&parsed);
  if (envelope == nullptr || envelope->result == nullptr) return reject;
  const json::Value& result = *envelope->result;
  if (checkResultType(result, versionIndex, McpIssuePhase::ToolsList, limits)) return reject;
  const json::Value* tools = result.find("tools");
  if (tools == nullptr || !tools->isArray() || tools->size() > limits.maxTools) return reject;
  Page page;
  // Names seen on this page: a set, so a page of many tools is not checked pair by pair.
  std::unordered_set<std::string> names;
  names.reserve(tools->size());
  for (const json::Value& descriptor : *tools->asArray()) {
    auto record = checkMcpToolDescriptor(descriptor, versionIndex, slot.definition->bindingIdentity, limits);
    if (!record) return reject;
    if (versionIndex != 2) {
      auto task = readTaskSupport(descriptor);
      if (!task) return reject;
      record->taskSupport = *task;
    }
    if (!names.insert(record->name).second) return reject;
    page.tools.push_back(std::move(*record));
  }
  if (const json::Value* cursor = result.find("nextCursor")) {
    auto s = cursor->asString();
    if (!s || !validateBoundedText(*s, limits.maxCursorBytes)) return reject;
    page.nextCursor.emplace(*s);
  }
  if (const json::Value* meta = result.find("_meta")) {
    if (!meta->isObject()) return reject;
    auto text = boundedCompact(*meta, limits.maxTextBytes);
    if (!text) return reject;
    page.meta = std::move(*text);
  }
  if (versionIndex == 0) {
    auto hints = parseCacheHints(result);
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
  if (!schema.isObject()) return std::unexpected(Error::InvalidValue);
  std::uint64_t values = 0;
  auto shape = checkJsonShape(schema, values, limits);
  if (!shape) return shape;
  if (!output || strict) {
    const json::Value* type = schema.find("type");
    if (type == nullptr || type->asString() != std::optional<std::string_view>("object")) {
      return std::unexpected(Error::InvalidValue);
    }
  }
  if (const json::Value* properties = schema.find("properties"); properties != nullptr && !properties->isObject()) {
    return std::unexpected(Error::InvalidValue);
  }
  if (const json::Value* required = schema.find("required")) {
    if (!required->isArray()) return std::unexpected(Error::InvalidValue);
    for (const json::Value& name : *required->asArray()) {
      if (!name.isString()) return std::unexpected(Error::InvalidValue);
    }
  }
  return {};
}

std::expected<Digest32, Error> mcpSchemaFingerprint(const json::Value& inputSchema, const json::Value* outputSchema,
                                                    const McpLimits& limits) {
  SchemaHasher hasher(limits);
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

std::expected<std::uint8_t, Error> readTaskSupport(const json::Value& descriptor) {
  const json::Value* execution = descriptor.find("execution");
  if (execution == nullptr) return std::uint8_t{0};
  if (!execution->isObject()) return std::unexpected(Error::InvalidValue);
  const json::Value* task = execution->find("taskSupport");
  if (task == nullptr) return std::uint8_t{0};
  auto s = task->asString();
  if (s == std::optional<std::string_view>("forbidden")) return std::uint8_t{0};
  if (s == std::optional<std::string_view>("optional")) return std::uint8_t{1};
  if (s == std::optional<std::string_view>("required")) return std::uint8_t{2};
  return std::unexpected(Error::InvalidValue);
}

std::expected<McpToolRecord, Error> checkMcpToolDescriptor(const json::Value& descriptor, std::uint8_t versionIndex,
                                                           const Digest32& serverIdentity, const McpLimits& limits) {
  const bool strict = versionIndex != 0;
  if (serverIdentity == Digest32{} || !descriptor.isObject()) return std::unexpected(Error::InvalidValue);
  McpToolRecord r;
  const json::Value* name = descriptor.find("name");
  if (name == nullptr || !name->isString() || name->asString()->empty()) return std::unexpected(Error::InvalidValue);
  if (name->asString()->size() > limits.maxToolNameBytes) return std::unexpected(Error::ResourceLimit);
  if (!validateBoundedText(*name->asString(), limits.maxToolNameBytes)) return std::unexpected(Error::InvalidValue);
  r.name.assign(*name->asString());
  const json::Value* input = descriptor.find("inputSchema");
  if (input == nullptr) return std::unexpected(Error::InvalidValue);
  if (auto ok = checkToolSchema(*input, false, strict, limits); !ok) return std::unexpected(ok.error());
  const json::Value* output = descriptor.find("outputSchema");
  if (output != nullptr) {
    if (auto ok = checkToolSchema(*output, true, strict, limits); !ok) return std::unexpected(ok.error());
  }
  auto title = optionalText(descriptor, "title", limits.maxTextBytes);
  if (!title) return std::unexpected(title.error());
  auto description = optionalText(descriptor, "description", limits.maxTextBytes);
  if (!description) return std::unexpected(description.error());
  auto annotations = optionalJson(descriptor, "annotations", false, limits.maxTextBytes);
  if (!annotations) return std::unexpected(annotations.error());
  auto meta = optionalJson(descriptor, "_meta", false, limits.maxTextBytes);
  if (!meta) return std::unexpected(meta.error());
  auto execution = optionalJson(descriptor, "execution", false, limits.maxTextBytes);
  if (!execution) return std::unexpected(execution.error());
  auto icons = optionalJson(descriptor, "icons", true, limits.maxTextBytes);
  if (!icons) return std::unexpected(icons.error());
  auto inputText = boundedCompact(*input, limits.maxSchemaBytes);
  if (!inputText) return std::unexpected(inputText.error());
  if (output != nullptr) {
    auto outputText = boundedCompact(*output, limits.maxSchemaBytes);
    if (!outputText) return std::unexpected(outputText.error());
    r.outputSchema = std::move(*outputText);
    r.hasOutputSchema = true;
  }
  auto whole = boundedCompact(descriptor, limits.maxResponseBytes);
  if (!whole) return std::unexpected(whole.error());
  auto fingerprint = mcpSchemaFingerprint(*input, output, limits);
  if (!fingerprint) return std::unexpected(fingerprint.error());
  r.serverIdentity = serverIdentity;
  r.schemaFingerprint = *fingerprint;
  r.title = std::move(*title);
  r.description = std::move(*description);
  r.inputSchema = std::move(*inputText);
  r.annotations = std::move(*annotations);
  r.icons = std::move(*icons);
  r.meta = std::move(*meta);
  r.execution = std::move(*execution);
  r.descriptor = std::move(*whole);
  return r;
}

std::expected<McpToolListing, Error> listMcpTools(McpServerSlot& slot, std::uint8_t versionIndex) {
  const McpServerDefinition& def = *slot.definition;
  McpToolListing listing;
  listing.versionIndex = versionIndex;
  std::optional<std::string> cursor;
  std::uint64_t pages = 0;
  std::uint64_t bytes = 112;
  // The names of the tools listed so far, over all pages.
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
    if (listing.tools.size() + page->tools.size() > def.limits.maxTools) return std::unexpected(Error::ResourceLimit);
    for (McpToolRecord& tool : page->tools) {
      if (!listed.insert(tool.name).second) return std::unexpected(Error::ProtocolFailure);
      if (!addSaturating(bytes, mcpToolRecordFootprint(tool), budget)) return std::unexpected(Error::ResourceLimit);
      listing.tools.push_back(std::move(tool));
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
    if (++pages > def.limits.maxTools) return std::unexpected(Error::ResourceLimit);
    cursor = std::move(page->nextCursor);
  }
}

}  // namespace engine::mcp
