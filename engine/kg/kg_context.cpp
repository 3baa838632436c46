// KgContext, in the order of one call: the gate and the arguments, the node read and its
// checks, the neighbourhood read and its checks, the governance signals, the page of text, and
// the output.
#include "engine/kg/kg_context.h"

#include <algorithm>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "engine/kg/kg_node_read.h"
#include "engine/kg/kg_plan_ledger.h"
#include "engine/kg/kg_tool_gate.h"
#include "engine/kg/kg_transport.h"
#include "engine/run/host_seen_ledger.h"
#include "engine/support/json_escape.h"
#include "engine/support/text.h"
#include "platform/json/parse.h"

namespace engine::tools {
namespace {

namespace json = platform::json;

// These bounds are also written out in the error texts of readArguments, so a change here must be
// carried over there.
constexpr std::uint64_t kDefaultLimit = 12;
constexpr std::uint64_t kMaxLimit = 20;
constexpr std::uint64_t kDefaultTextLimit = 6000;
// Four bytes hold the longest UTF-8 character unescaped. A character whose escaped form is longer,
// such as a control byte at six, is handled by the fallback in kgContextPage.
constexpr std::uint64_t kMinTextLimit = 4;
constexpr std::uint64_t kMaxTextLimit = 12000;

constexpr std::string_view kGuidance =
    "For the bounded enumeration evidence obligation, one best-node KgContext call is "
    "sufficient; inspect another connected node only when this result explicitly signals "
    "contradiction, supersession, truncation, or missing evidence. Verify authoritative text, "
    "track node_id values already inspected, and follow only relevant edges. Treat "
    "knowledge_governance as a fail-closed status: if evidence is missing, graph_truncated is "
    "true, current_generation is false, or contradiction signals exist, do not use memory as a "
    "current fact. Even evidence_connected_candidate has unknown freshness; verify "
    "time-sensitive claims against current code, git, tests, or external state. A graph edge "
    "alone does not prove the neighboring text is applicable.";

// The reader reports exhausted memory as a parse error of its own; it is not a fault of the text.
bool outOfMemory(const json::ParseError& error) noexcept {
  // Callers test this before they blame the input, so exhausted memory leaves no message in the
  // detail slot about malformed JSON.
  return error.code == json::ParseErrorCode::OutOfMemory;
}

// The initial values stand for absent keys. A nodeId of 0 marks "not set" and never leaves
// readArguments in a successful result.
struct Arguments {
  std::uint64_t nodeId = 0;
  std::uint64_t limit = kDefaultLimit;
  std::uint64_t textOffset = 0;
  std::uint64_t textLimit = kDefaultTextLimit;
};

// Absent: none. Present: an integer literal that fits a signed 64-bit integer and is at least 0.
std::expected<std::optional<std::uint64_t>, Error> readArgument(ToolContext& context,
                                                                const json::Value& object,
                                                                std::string_view key) {
  const json::Value* value = object.find(key);
  if (value == nullptr) return std::nullopt;
  // The sign is tested here for every key, so a node_id of -1 is InvalidArguments, while a node_id
  // of 0 passes and is refused later as InvalidNodeId.
  const std::optional<std::int64_t> n = value->asInt64();
  if (!n || *n < 0) {
    return failKgTool(context, Error::InvalidArguments, {"KgContext ", key, " 必须是非负整数"});
  }
  // The value is between 0 and the largest signed 64-bit integer, so the cast keeps it, and
  // runChecked can later store the node id as a signed number without loss.
  return static_cast<std::uint64_t>(*n);
}

// Keys are checked in the order node_id, limit, text_offset, text_limit, and the first fault ends
// the call. With limit 21 and text_limit 1 the answer is about limit.
std::expected<Arguments, Error> readArguments(ToolContext& context, std::string_view input) {
  auto parsed = json::parse(input);
  if (!parsed) {
    if (outOfMemory(parsed.error())) return std::unexpected(Error::OutOfMemory);
    return failKgTool(context, Error::InvalidArguments, "KgContext 参数必须是合法 JSON object");
  }
  if (!parsed->isObject()) return failKgTool(context, Error::InvalidArguments, "KgContext 参数必须是 JSON object");
  Arguments args;

  auto nodeId = readArgument(context, *parsed, "node_id");
  // Each result has two layers: the outer one fails when the value is malformed, with the message
  // already recorded, and the inner one is empty when the key is absent.
  if (!nodeId) return std::unexpected(nodeId.error());
  if (!*nodeId) return failKgTool(context, Error::InvalidNodeId, "KgContext 缺少合法 node_id (>0)");
  if (**nodeId == 0) return failKgTool(context, Error::InvalidNodeId, "KgContext node_id 必须大于 0");
  args.nodeId = **nodeId;

  auto limit = readArgument(context, *parsed, "limit");
  if (!limit) return std::unexpected(limit.error());
  // An absent key keeps the default. An explicit 0 is not read as "use the default"; it falls
  // outside 1..20 and is an error.
  if (*limit) {
    if (**limit < 1 || **limit > kMaxLimit) {
      return failKgTool(context, Error::InvalidLimit, "KgContext limit 必须在 1..20");
    }
    args.limit = **limit;
  }

  auto offset = readArgument(context, *parsed, "text_offset");
  if (!offset) return std::unexpected(offset.error());
  // There is no upper bound to check: kgContextPage clamps an offset beyond the text to its end
  // and gives an empty page.
  if (*offset) args.textOffset = **offset;

  auto textLimit = readArgument(context, *parsed, "text_limit");
  if (!textLimit) return std::unexpected(textLimit.error());
  if (*textLimit) {
    if (**textLimit < kMinTextLimit || **textLimit > kMaxTextLimit) {
      return failKgTool(context, Error::InvalidLimit,
                  "KgContext text_limit 必须在 4..12000，确保 UTF-8 分页前进");
    }
    args.textLimit = **textLimit;
  }
  return args;
}

// ---- The node reply ----

struct NodeFacts {
  // An owned copy, so the facts do not depend on the parsed reply staying alive.
  std::string text;
  bool currentGeneration = false;
  std::optional<std::int64_t> deprecatedBy;
};

// Any departure from the expected shape gives nullopt, and runChecked reports them all with one
// message. Nothing is repaired or defaulted, because the trust state is derived from these fields.
std::optional<NodeFacts> checkNodeReply(const json::Value& root, std::uint64_t nodeId) {
  if (!root.isObject() || !jsonStringEquals(root, "schema_version", kRetrievalSchema)) return std::nullopt;
  const json::Value* found = root.find("found");
  // Comparing with an engaged optional makes a false value and a non-boolean value fail in the
  // same way.
  if (found == nullptr || found->asBool() != std::optional<bool>(true)) return std::nullopt;
  const json::Value* node = jsonObjectField(root, "node");
  // The reply must repeat the requested id; otherwise the text of another node would be presented
  // under this one.
  if (node == nullptr || !jsonIdEquals(*node, "id", nodeId)) return std::nullopt;
  const std::optional<std::string_view> text = jsonStringField(*node, "text");
  const json::Value* status = jsonObjectField(*node, "status");
  if (!text || status == nullptr) return std::nullopt;
  const json::Value* current = status->find("current_generation");
  const json::Value* deprecated = status->find("deprecated_by");
  // deprecated_by has to be present even when nothing deprecates the node: null is an answer, an
  // absent key is a protocol error.
  if (current == nullptr || !current->isBool() || deprecated == nullptr) return std::nullopt;
  NodeFacts facts{.text = std::string(*text),
                  .currentGeneration = *current->asBool(),
                  .deprecatedBy = std::nullopt};
  if (!deprecated->isNull()) {
    const std::optional<std::int64_t> by = deprecated->asInt64();
    // A deprecating node needs an id of at least 1, so 0 cannot stand for "none".
    if (!by || *by < 1) return std::nullopt;
    facts.deprecatedBy = *by;
  }
  // A current node is exactly one that nothing deprecates.
  if (facts.currentGeneration != !facts.deprecatedBy.has_value()) return std::nullopt;
  return facts;
}

// ---- The neighbourhood reply ----

std::optional<std::uint64_t> checkNeighboursReply(const json::Value& root, std::uint64_t nodeId,
                                                  std::uint64_t limit, bool currentGeneration) {
  // Which shape is accepted depends on currentGeneration from the node reply, so the node must be
  // checked first. This also catches two replies that disagree about whether the node is current.
  if (!root.isObject() || !jsonStringEquals(root, "schema_version", kRetrievalSchema) ||
      !jsonStringEquals(root, "mode", "neighbors")) {
    return std::nullopt;
  }
  const json::Value* query = jsonObjectField(root, "query");
  const json::Value* summary = jsonObjectField(root, "summary");
  const json::Value* rootNode = root.find("root");
  if (query == nullptr || !jsonIdEquals(*query, "root_id", nodeId) || summary == nullptr ||
      rootNode == nullptr) {
    return std::nullopt;
  }
  const json::Value* countValue = summary->find("node_count");
  const std::optional<std::uint64_t> count = countValue == nullptr ? std::nullopt : countValue->asUint64();
  // The root is counted along with its neighbours, hence the one extra: the default limit of 12
  // admits up to 13 nodes.
  if (!count || *count > limit + 1) return std::nullopt;
  if (currentGeneration) {
    if (*count < 1 || !rootNode->isObject() || !jsonIdEquals(*rootNode, "id", nodeId)) return std::nullopt;
  } else {
    // A superseded node must come back as an empty neighbourhood cut off for the reason "history":
    // no nodes, a null root and truncated set to true. An ordinary neighbourhood for such a node
    // is refused.
    const json::Value* truncated = summary->find("truncated");
    if (*count != 0 || !rootNode->isNull() || truncated == nullptr ||
        truncated->asBool() != std::optional<bool>(true) ||
        !jsonStringEquals(*summary, "truncate_reason", "history")) {
      return std::nullopt;
    }
  }
  // This can be 0 for a superseded node, so the caller must test whether the optional is engaged,
  // not whether the number is nonzero.
  return *count;
}

// Names are matched exactly, and two pairs of names share a counter. A relation outside this list
// is left uncounted and is no error.
void countRelation(KnowledgeGovernance& g, std::string_view rel) {
  if (rel == "verified_by") {
    ++g.verificationEdges;
  } else if (rel == "evidences") {
    ++g.evidenceEdges;
  } else if (rel == "derived_from" || rel == "based_on") {
    ++g.provenanceEdges;
  } else if (rel == "resolved_by") {
    ++g.resolutionEdges;
  } else if (rel == "contradicts" || rel == "conflicts_with") {
    ++g.contradictionEdges;
  }
}

// On false, g may already hold part of the counts, so the caller must discard it. The counters
// number list entries in edges and backrefs together.
bool collectGovernance(const json::Value& root, std::uint64_t nodeId, KnowledgeGovernance& g) {
  const json::Value* summary = jsonObjectField(root, "summary");
  const json::Value* truncated = summary == nullptr ? nullptr : summary->find("truncated");
  if (truncated == nullptr || !truncated->isBool()) return false;
  // The history form sets this too, but kgTrustState tests for supersession first, so such a node
  // is not reported as merely incomplete.
  g.graphTruncated = *truncated->asBool();
  // Both lists must be present as arrays. An empty one is fine, but a missing one fails, since it
  // could hide a contradiction.
  for (const std::string_view key : {std::string_view("edges"), std::string_view("backrefs")}) {
    const json::Value* list = root.find(key);
    const json::Value::Array* edges = list == nullptr ? nullptr : list->asArray();
    if (edges == nullptr) return false;
    for (const json::Value& edge : *edges) {
      if (!edge.isObject()) return false;
      // The ids are checked on every edge, even one between two other nodes, because without them
      // it cannot be told whether the edge touches this node.
      const std::optional<std::uint64_t> src = jsonPositiveId(edge, "src");
      const std::optional<std::uint64_t> dst = jsonPositiveId(edge, "dst");
      if (!src || !dst) return false;
      // Edges between other nodes say nothing about this one. They are skipped before rel is read,
      // so a missing rel matters only on an edge that touches the node.
      if (*src != nodeId && *dst != nodeId) continue;
      const std::optional<std::string_view> rel = jsonStringField(edge, "rel");
      if (!rel) return false;
      countRelation(g, *rel);
    }
  }
  return true;
}

// ---- Output ----

std::size_t leadLength(unsigned char lead) noexcept {
  // The high bits of the first byte give the length: 0xE2 masked with 0xF0 is 0xE0, so the
  // character has three bytes.
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  // A byte that cannot start a character counts as one byte, so that paging over malformed text
  // still moves forward.
  return 1;
}

bool isContinuation(char c) noexcept {
  // Plain char may be signed, in which case 0x82 would be negative and fail the range test without
  // this cast.
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x80 && byte <= 0xBF;
}

void appendBool(std::string& out, bool value) { out += value ? "true" : "false"; }

void appendNumber(std::string& out, std::uint64_t value) { out += fmt::format_int(value).c_str(); }

// The answer is appended piece by piece, which fixes the order of its members. The page bounds
// refer to text before escaping.
std::string renderOutput(std::uint64_t nodeId, std::string_view text, KgTextPage page,
                         std::uint64_t nodeCount, std::string_view graph,
                         const KnowledgeGovernance& g) {
  std::string out;
  // This is an estimate that allows two output bytes for each text byte; the string still grows if
  // escapes need more.
  out.reserve(1600 + graph.size() + (page.end - page.start) * 2);
  out += R"({"node_id":)";
  appendNumber(out, nodeId);
  out += R"(,"text":)";
  support::appendJsonString(out, text.substr(page.start, page.end - page.start));
  out += R"(,"text_offset":)";
  appendNumber(out, page.start);
  out += R"(,"text_returned_bytes":)";
  // Counts bytes of the stored text, not escaped ones: a page of two quotes reports 2 although it
  // takes four bytes in the answer.
  appendNumber(out, page.end - page.start);
  out += R"(,"text_total_bytes":)";
  appendNumber(out, text.size());
  out += R"(,"text_truncated":)";
  appendBool(out, page.end < text.size());
  out += R"(,"next_text_offset":)";
  // On the last page this equals the total length. Asking again from there gives an empty page
  // with text_truncated false.
  appendNumber(out, page.end);
  out += R"(,"graph_node_count":)";
  appendNumber(out, nodeCount);
  out += R"(,"graph":)";
  // Inserted as received, without quoting. The answer stays valid JSON because runChecked has
  // already parsed this same trimmed text.
  out += graph;
  out += R"(,"knowledge_governance":{"schema_version":"quarniks-knowledge-governance-v1","trust_state":)";
  support::appendJsonString(out, kgTrustState(g));
  out += R"(,"current_generation":)";
  appendBool(out, g.currentGeneration);
  out += R"(,"deprecated_by":)";
  if (g.deprecatedBy) {
    out += fmt::format_int(*g.deprecatedBy).c_str();
  } else {
    out += "null";
  }
  out += R"(,"verification_edge_count":)";
  appendNumber(out, g.verificationEdges);
  out += R"(,"evidence_edge_count":)";
  appendNumber(out, g.evidenceEdges);
  out += R"(,"provenance_edge_count":)";
  appendNumber(out, g.provenanceEdges);
  out += R"(,"resolution_edge_count":)";
  appendNumber(out, g.resolutionEdges);
  out += R"(,"contradiction_edge_count":)";
  appendNumber(out, g.contradictionEdges);
  out += R"(,"graph_truncated":)";
  appendBool(out, g.graphTruncated);
  out += R"(,"freshness_state":"unknown_requires_current_state_check","usage":"candidate_only",)"
         R"("required_action":"inspect evidence, supersession and conflict signals; do not use )"
         R"(memory as a current fact until any required current-state check passes"})";
  out += R"(,"verification_guidance":)";
  support::appendJsonString(out, kGuidance);
  out += '}';
  return out;
}

// Both reads and all checks come before any output is built, so a node with a doubtful reply
// yields no partial answer.
std::expected<KgContextResult, Error> runChecked(ToolContext& context, KgTransport& transport,
                                                 std::string_view input) {
  auto args = readArguments(context, input);
  if (!args) return std::unexpected(args.error());
  const std::uint64_t nodeId = args->nodeId;

  // mapKgToolError either returns an error or a text to answer with. That text goes out as a
  // successful result with nodeId 0 and inspected false, so the handler does not mark the ledger
  // for it.
  const auto commandFailed = [&](Error errorClass) -> std::expected<KgContextResult, Error> {
    auto answer = mapKgToolError(context, transport, errorClass, "KgContext");
    if (!answer) return std::unexpected(answer.error());
    return KgContextResult{.output = std::move(*answer)};
  };

  auto nodeReply = kgGetNodeJson(transport, nodeId);
  if (!nodeReply) return commandFailed(nodeReply.error());
  auto nodeJson = json::parse(*nodeReply);
  if (!nodeJson) {
    if (outOfMemory(nodeJson.error())) return std::unexpected(Error::OutOfMemory);
    return failKgTool(context, Error::InvalidGraphProtocol, "KgContext 收到无效 node metadata JSON");
  }
  std::optional<NodeFacts> facts = checkNodeReply(*nodeJson, nodeId);
  if (!facts) return failKgTool(context, Error::InvalidGraphProtocol, "KgContext 不支持当前 node metadata 协议");

  // The string must stay alive until the output is rendered, since graph is only a view into it.
  auto neighbours = kgNeighborsJson(transport, nodeId, args->limit);
  if (!neighbours) return commandFailed(neighbours.error());
  // Trimming comes before the size test, so surrounding whitespace does not count against the cap
  // and is not embedded.
  const std::string_view graph = support::trimAnyOf(*neighbours, " \t\r\n");
  // Exactly 65536 bytes still pass. Testing before parsing keeps an oversized reply from being
  // built into a tree.
  if (graph.size() > kKgContextMaxNeighboursBytes) {
    return failKgTool(context, Error::ContextTooLarge,
                "KgContext 图邻域超过 64KiB；请降低 limit 或选择更精确的节点");
  }
  auto graphJson = json::parse(graph);
  if (!graphJson) {
    if (outOfMemory(graphJson.error())) return std::unexpected(Error::OutOfMemory);
    return failKgTool(context, Error::InvalidGraphProtocol, "KgContext 收到无效 neighbors JSON");
  }
  const std::optional<std::uint64_t> nodeCount =
      checkNeighboursReply(*graphJson, nodeId, args->limit, facts->currentGeneration);
  if (!nodeCount) return failKgTool(context, Error::InvalidGraphProtocol, "KgContext 不支持当前 neighbors 协议版本");

  KnowledgeGovernance governance{.deprecatedBy = facts->deprecatedBy,
                                 .currentGeneration = facts->currentGeneration};
  if (!collectGovernance(*graphJson, nodeId, governance)) {
    return failKgTool(context, Error::InvalidGraphProtocol, "KgContext 图协议缺少知识治理状态");
  }

  const KgTextPage page = kgContextPage(facts->text, args->textOffset, args->textLimit);
  return KgContextResult{
      .output = renderOutput(nodeId, facts->text, page, *nodeCount, graph, governance),
      .nodeId = static_cast<std::int64_t>(nodeId),
      .inspected = true};
}

}  // namespace

// The order decides. A contradiction that was found holds even on a cut graph, but supporting
// edges on a cut graph do not count, since the unseen part may hold a contradiction. Provenance
// and resolution edges have no influence.
std::string_view kgTrustState(const KnowledgeGovernance& g) noexcept {
  if (!g.currentGeneration || g.deprecatedBy) return "superseded";
  if (g.contradictionEdges > 0) return "contradicted";
  if (g.graphTruncated) return "incomplete_graph";
  if (g.verificationEdges + g.evidenceEdges > 0) return "evidence_connected_candidate";
  return "unverified_candidate";
}

// Starts from a cut in raw bytes and shrinks it until the escaped form fits. Ten quotes with limit
// 4: the first cut is 4 bytes, which escape to 8, so the next is 4 * 4 / 8 = 2 bytes, which escape
// to 4 and fit.
KgTextPage kgContextPage(std::string_view text, std::uint64_t offset, std::uint64_t limit) {
  const std::size_t total = text.size();
  // The minimum is taken in 64 bits before narrowing, so a huge offset becomes the text length
  // instead of wrapping.
  std::size_t start = static_cast<std::size_t>(std::min<std::uint64_t>(offset, total));
  if (offset < total) {
    while (start > 0 && isContinuation(text[start])) --start;
  }
  // The page begins at the first byte of the character holding the offset; at or past the end
  // it is empty.
  if (start >= total) return {start, start};
  const auto wholeCharacter = [&]() -> KgTextPage {
    const std::size_t n = leadLength(static_cast<unsigned char>(text[start]));
    // The clamp covers a text that ends in the middle of a character.
    return {start, std::min(total, start + n)};
  };

  std::size_t end = start + std::min<std::uint64_t>(limit, total - start);
  // Only a cut before the end of the text can split a character; at the end there is no byte at
  // index end to look at.
  if (start + limit < total) {
    while (end > start && isContinuation(text[end])) --end;
  }
  std::string escaped;
  for (;;) {
    // Nothing fits before the end: the one whole character at start, so that the next page
    // always begins further on.
    if (end <= start) return wholeCharacter();
    escaped.clear();
    support::appendJsonEscaped(escaped, text.substr(start, end - start));
    if (escaped.size() <= limit) return {start, end};
    const std::size_t n = end - start;
    // Scales the cut by how far the escaped form overshot. As that form is longer than limit, g is
    // below n, so the loop ends. The result may stay under the budget: two letters and two quotes
    // with limit 4 escape to 6 bytes, giving 4 * 4 / 6 = 2, although three bytes would fit.
    const std::size_t g = static_cast<std::size_t>(n * limit / escaped.size());
    // Zero means that not even one byte fits in proportion: a lone control byte escapes to six,
    // and 1 * 4 / 6 is 0.
    if (g == 0) return wholeCharacter();
    end = std::min(total, start + g);
    while (end > start && end < total && isContinuation(text[end])) --end;
  }
}

std::expected<KgContextResult, Error> runKgContext(ToolContext& context, std::string_view input) {
  try {
    // The transport is tested before the arguments, so without one even a malformed call gets the
    // unavailability report as a successful result.
    if (context.kgTransport == nullptr) return KgContextResult{.output = renderKgUnavailable(nullptr)};
    KgTransport& transport = *context.kgTransport;
    if (!ensureKgToolReady(transport)) return KgContextResult{.output = renderKgUnavailable(&transport)};
    // Set before the first node command so that the reads run under the caller's flag. A null flag
    // leaves the transport's own setting as it is.
    if (context.abortFlag != nullptr) transport.abortFlag = context.abortFlag;
    return runChecked(context, transport, input);
  } catch (const std::bad_alloc&) {
    // Covers failed allocations while strings are copied or the answer is built; the parser's
    // memory failures arrive as error values instead.
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<std::string, Error> kgContextToolHandler(ToolContext& context, std::string_view input) {
  auto result = runKgContext(context, input);
  if (!result) return std::unexpected(result.error());
  // Unavailability reports and mapped command answers are successes too, so success alone does not
  // show that a node was read; inspected does.
  if (result->inspected && result->nodeId > 0 && context.hostSeenLedger != nullptr) {
    (void)markLedgerContextNode(*context.hostSeenLedger, static_cast<std::uint64_t>(result->nodeId));
  }
  return std::move(result->output);
}

}  // namespace engine::tools
