/*
 * Searches the project and global scopes through the side tool and merges the replies into one
 * ranked list. kgSearch resolves both scope ids without creating them, then calls kgSearchScope
 * for each distinct one. Both calls append to the same vector, which is how the second scope sees
 * and skips ids the first has delivered. Sorting and cutting wait until both are in, so a good
 * global hit can push out a weak project hit. Allocation failures are caught in both functions and
 * become OutOfMemory.
 */
#include "engine/kg/kg_search.h"

#include <algorithm>
#include <new>

#include <fmt/format.h>

#include "engine/kg/kg_runner.h"
#include "engine/kg/kg_scope.h"
#include "engine/support/kg_state.h"
#include "platform/json/parse.h"
#include "platform/json/value.h"

namespace engine::tools {
namespace {

namespace json = platform::json;

// UTF-8 continuation bytes have the form 10xxxxxx: 0xA9 masks to 0x80 and matches, while the lead
// byte 0xC3 masks to 0xC0 and does not.
bool isContinuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::expected<void, Error> failData(KgTransport& transport, std::string_view message) {
  support::setKgLastError(transport.errorState, std::string(message));
  return std::unexpected(Error::Data);
}

// A null or non-object parent, a missing key and a value that is not a string all give an empty
// text, so callers can pass the result of find unchecked.
std::string stringOr(const json::Value* object, std::string_view key) {
  if (object == nullptr || !object->isObject()) return {};
  const json::Value* v = object->find(key);
  const auto text = v != nullptr ? v->asString() : std::nullopt;
  return text ? std::string(*text) : std::string();
}

// node."id" as a JSON integer of 0 or more.
std::optional<std::uint64_t> nodeIdOf(const json::Value& node) noexcept {
  const json::Value* v = node.find("id");
  const json::Number* n = v != nullptr ? v->asNumber() : nullptr;
  // Looks at the number as written, so -1, 1.5 and also 1e3 are refused before any conversion.
  if (n == nullptr || n->text().find_first_of(".eE-") != std::string_view::npos) return std::nullopt;
  return n->asUint64();
}

}  // namespace

std::string makeSnippet(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  // The marker takes 5 bytes, which would leave at most 1 byte for text here, so a plain prefix is
  // used.
  if (max <= 6) {
    std::size_t cut = max;
    for (int step = 0; step < 5 && isContinuation(text[cut]); ++step) --cut;
    if (isContinuation(text[cut])) return {};
    return std::string(text.substr(0, cut));
  }
  const std::size_t budget = max - 5;
  // For max 800 the budget is 795: 198 bytes go to the tail and 597 to the head, and 597 + 5 + 198
  // is 800.
  std::size_t head = budget - budget / 4;
  while (head > 0 && isContinuation(text[head])) --head;
  // Computed after the head has moved back, so bytes the head gave up go to the tail. The tail
  // start then moves forward, which can only shorten the result.
  const std::size_t tail = std::min(budget - head, text.size());
  std::size_t tailStart = text.size() - tail;
  while (tailStart < text.size() && isContinuation(text[tailStart])) ++tailStart;
  std::string out;
  out.reserve(head + 5 + (text.size() - tailStart));
  out.append(text.substr(0, head));
  out.append("\n...\n");
  out.append(text.substr(tailStart));
  return out;
}

std::expected<void, Error> kgSearchScope(KgTransport& transport, std::vector<SearchHit>& hits,
                                         std::uint64_t scopeNodeId, std::string_view scopeLabel,
                                         std::string_view query, std::uint64_t limit,
                                         bool includeTaskKinds,
                                         std::optional<std::string_view> schemaType,
                                         std::optional<std::string_view> kind) {
  try {
    // Asks for more than limit because the filters and the repeat check below drop hits after the
    // reply has arrived; a limit of 3 asks for 10.
    std::vector<std::string> line{"search",
                                  std::string(kgStoreDesignation(transport)),
                                  std::string(query),
                                  "--project",
                                  fmt::format_int(scopeNodeId).str(),
                                  "--limit",
                                  fmt::format_int(2 * limit + 4).str(),
                                  "--profile",
                                  "agent-memory",
                                  "--format",
                                  "json",
                                  "--include-text"};
    if (schemaType) {
      line.emplace_back("--schema-type");
      line.emplace_back(*schemaType);
    }
    if (kind) {
      line.emplace_back("--kind");
      line.emplace_back(*kind);
    }
    auto got = runKgCommand(transport, line, true);
    if (!got) return std::unexpected(got.error());

    auto reply = json::parse(got->standardOutput);
    if (!reply) {
      // Running out of memory says nothing about the reply, so no parse message is recorded for
      // it.
      if (reply.error().code == json::ParseErrorCode::OutOfMemory) {
        return std::unexpected(Error::OutOfMemory);
      }
      return failData(transport, "search JSON 解析失败");
    }
    if (!reply->isObject()) return failData(transport, "search JSON 顶层非 object");
    const json::Value* list = reply->find("hits");
    if (list == nullptr) return failData(transport, "search JSON 无 hits");
    const json::Value::Array* items = list->asArray();
    if (items == nullptr) return failData(transport, "search hits 非数组");

    for (const json::Value& item : *items) {
      if (!item.isObject()) continue;
      const json::Value* node = item.find("node");
      if (node == nullptr || !node->isObject()) continue;
      const json::Value* kindValue = node->find("kind");
      const auto nodeKind = kindValue != nullptr ? kindValue->asString() : std::nullopt;
      if (!nodeKind) continue;
      if (kind && *nodeKind != *kind) continue;
      // Holds even when the caller asks for kind "project", which therefore finds nothing.
      if (*nodeKind == "project") continue;
      const json::Value* schema = node->find("schema");
      std::string type = stringOr(schema, "schema_type");
      if (!includeTaskKinds &&
          (*nodeKind == "task" || *nodeKind == "verification" || type == "todo")) {
        continue;
      }
      const auto id = nodeIdOf(*node);
      if (!id) continue;
      // Covers hits of this reply and of a scope searched before. The first occurrence stays even
      // if a later one scores higher.
      if (std::any_of(hits.begin(), hits.end(),
                      [&](const SearchHit& h) { return h.nodeId == *id; })) {
        continue;
      }
      SearchHit hit;
      hit.nodeId = *id;
      hit.kind = std::string(*nodeKind);
      hit.scopeLabel = std::string(scopeLabel);
      hit.schemaType = std::move(type);
      const json::Value* textValue = node->find("text");
      if (const auto text = textValue != nullptr ? textValue->asString() : std::nullopt) {
        hit.snippet = makeSnippet(*text, kSearchSnippetBytes);
        hit.textBytes = text->size();
      }
      const json::Value* score = item.find("score");
      const json::Number* number = score != nullptr ? score->asNumber() : nullptr;
      // A missing or non-numeric score ranks as 0 and does not drop the hit.
      hit.score = number != nullptr ? number->asDouble() : 0.0;
      hit.sourceLabel = stringOr(schema, "source_label");
      // Compares the full text length, since a cut snippet can be shorter than the limit when its
      // ends move to character boundaries.
      hit.snippetTruncated = hit.textBytes > kSearchSnippetBytes;
      hits.push_back(std::move(hit));
    }
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<std::vector<SearchHit>, Error> kgSearch(KgTransport& transport,
                                                      std::string_view query, std::uint64_t limit,
                                                      bool includeTaskKinds,
                                                      std::optional<std::string_view> schemaType,
                                                      std::optional<std::string_view> kind) {
  try {
    auto project = kgEnsureScopeNode(transport, false, false);
    if (!project) return std::unexpected(project.error());
    auto global = kgEnsureScopeNode(transport, true, false);
    if (!global) return std::unexpected(global.error());

    std::vector<SearchHit> hits;
    if (*project) {
      auto searched = kgSearchScope(transport, hits, **project, transport.domain, query, limit,
                                    includeTaskKinds, schemaType, kind);
      if (!searched) return std::unexpected(searched.error());
    }
    // Compares the optionals: with no project node any global id differs and is searched, while
    // equal ids were already covered above.
    if (*global && *global != *project) {
      auto searched = kgSearchScope(transport, hits, **global, "global", query, limit,
                                    includeTaskKinds, schemaType, kind);
      if (!searched) return std::unexpected(searched.error());
    }
    // Project hits were appended first, so on equal scores they stay ahead of global ones.
    std::stable_sort(hits.begin(), hits.end(),
                     [](const SearchHit& a, const SearchHit& b) { return a.score > b.score; });
    if (hits.size() > limit) hits.resize(static_cast<std::size_t>(limit));
    return hits;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::tools
