/*
 * Turns one tool call's JSON input into a stored memory node and builds the JSON reply by hand.
 * All arguments are checked before the first graph command, so a refused call leaves the store
 * untouched. The similarity search comes next, then the node is added, attached, tagged and
 * linked, each later step needing the id that add-node printed. Failures of the graph commands are
 * described in the transport's error state first, then converted by mapKgToolError, while argument
 * errors go straight through failKgTool.
 */
#include "engine/kg/kg_remember.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include "engine/kg/kg_plan.h"
#include "engine/kg/kg_runner.h"
#include "engine/kg/kg_scope.h"
#include "engine/kg/kg_search.h"
#include "engine/kg/kg_tasks.h"
#include "engine/kg/kg_tool_gate.h"
#include "engine/providers/dialect.h"
#include "engine/support/json_escape.h"
#include "engine/support/kg_state.h"
#include "engine/support/logger.h"
#include "engine/support/text.h"
#include "engine/tools/core/task_list.h"

namespace engine::tools {
namespace {

using support::LogLevel;

constexpr std::string_view kTool = "KgRemember";
constexpr std::string_view kBlanks = " \t\r\n";
constexpr std::size_t kOutputExcerptBytes = 200;

// Sent word for word with every relations block. Its closing claim that the memory was stored
// holds because the block is appended only after the node was added and attached.
constexpr std::string_view kRelationsGuidance =
    "Probabilistic advisory judgment, not a verified fact. For a same_fact node, prefer updating "
    "it over keeping two copies. For a contradicts node, check which account is current "
    "(KgContext) and retire or correct the stale one; the new memory was stored either way.";
constexpr std::string_view kInvalidKindText =
    "kind 非法:基类型 decision|user_preference|module|bug|observation,或自定义类型(字母数字/_-:.、≤64"
    "字符);不接受 concept 或空/特殊字符";

// Classes other than the first two collapse to "observation". The exact type is not lost, since
// remember passes its name separately: a "bug" memory is added with kind word observation and
// --schema-type bug.
std::string_view kindWord(std::uint8_t typeClass) noexcept {
  if (typeClass == kMemoryClassDecision) return "decision";
  if (typeClass == kMemoryClassUserPreference) return "user_preference";
  return "observation";
}

bool isGlobalScope(std::optional<std::string_view> raw) noexcept {
  return raw && support::equalsAsciiNoCase(*raw, "global");
}

// The run's session identity: the owner key's bytes up to the first NUL (a key that was never
// set gives an empty text rather than NUL bytes on a command line).
std::string sessionIdOf(const ToolContext& context) {
  // Without a NUL, std::find returns key.end() and the whole key becomes the text.
  const auto& key = context.ownerKey;
  const auto end = std::find(key.begin(), key.end(), std::uint8_t{0});
  return std::string(key.begin(), end);
}

// The node n of an id "kg-<n>" (decimal, non-zero), or none.
std::optional<std::uint64_t> graphTaskNode(std::string_view id) noexcept {
  if (!id.starts_with("kg-") || id.size() == 3) return std::nullopt;
  const std::string_view digits = id.substr(3);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // A number too large for 64 bits sets ec and gives none rather than a wrapped id. Leading zeros
  // are accepted, so "kg-017" gives 17, while "kg-0" is refused.
  if (ec != std::errc() || end != digits.data() + digits.size() || n == 0) return std::nullopt;
  return n;
}

// The in-progress graph task this run may link its memories to: claimed by nobody else, the
// largest claim sequence winning and a later row winning a tie.
std::optional<std::uint64_t> provenanceTask(SessionTaskList& list) {
  std::lock_guard guard(list.mutex);
  std::optional<std::uint64_t> chosen;
  std::int64_t bestSeq = 0;
  for (const SessionTask& task : list.rows) {
    if (task.status != SessionTaskStatus::in_progress) continue;
    const auto node = graphTaskNode(task.id);
    if (!node) continue;
    // A row is skipped only when both claimers are known and differ. An unclaimed row stays
    // eligible, and a list without a claimer accepts rows claimed by anyone.
    if (list.claimer && task.claimedBy && *task.claimedBy != *list.claimer) continue;
    // The first eligible row is taken whatever its sequence; after that >= lets an equal one
    // replace it. Sequences 2, 5, 5 therefore choose the third row.
    if (!chosen || task.claimSeq >= bestSeq) {
      chosen = node;
      bestSeq = task.claimSeq;
    }
  }
  return chosen;
}

// The first similar hit's node id.
std::optional<std::uint64_t> nearDuplicate(std::string_view text, const std::vector<SearchHit>& hits) {
  // Order matters: the hits are tried as the search returned them, and the note names only the
  // first match.
  for (const SearchHit& hit : hits) {
    if (isSimilarMemory(text, hit.snippet)) return hit.nodeId;
  }
  return std::nullopt;
}

void appendRelationEntry(std::string& out, const MemoryRelation& relation) {
  out += "{\"node_id\":";
  out += std::to_string(relation.nodeId);
  out += ",\"percent\":";
  out += std::to_string(relation.percent);
  out += '}';
}

// An empty list still writes [], so both arrays are present in every relations block.
void appendRelationArray(std::string& out, std::span<const MemoryRelation> relations) {
  out += '[';
  for (std::size_t i = 0; i < relations.size(); ++i) {
    if (i > 0) out += ',';
    appendRelationEntry(out, relations[i]);
  }
  out += ']';
}

// Scope attachment failed with `error`: a type of another project takes the new node away again.
std::expected<std::string, Error> attachmentFailed(ToolContext& context, KgTransport& transport,
                                                   std::uint64_t node, std::string_view type,
                                                   Error error) {
  const std::string id = std::to_string(node);
  // Copied before setKgLastError replaces the stored text, because the second message quotes it.
  const std::string previous = transport.lastError();
  if (previous.find("SchemaProjectScopeViolation") != std::string::npos) {
    const std::string store(kgStoreDesignation(transport));
    (void)runKgCommand(transport, std::vector<std::string>{"delete-node", store, id}, false);
    support::setKgLastError(transport.errorState,
                            "类型 '" + std::string(type) +
                                "' 是别的 project 的专属本体,本 project 不可用(严格精确隔离,无继承)。"
                                "已自动清理未挂接节点 " +
                                id + "。改用内置类型(observation/decision/…)或换一个本 project 的类型名");
  } else {
    support::setKgLastError(transport.errorState,
                            "记忆节点 " + id + " 已建但挂接项目失败(" + std::string(errorName(error)) +
                                ": " + previous + ")。请勿整体重试(会重复建节点);可 /kg forget " + id +
                                " 清理后重试");
  }
  // Both branches report Error::Data. The error that the attachment returned appears only in the
  // second message, as its name.
  return mapKgToolError(context, transport, Error::Data, kTool);
}

// The search has to run before add-node; afterwards the new node could turn up as its own
// near-duplicate.
std::expected<std::string, Error> remember(ToolContext& context, KgTransport& transport,
                                           std::string_view input) {
  // "text": required, decoded, not blank; used untrimmed.
  const auto rawText = providers::findJsonStringMember(input, "text");
  // A member that is not a string counts as absent, so a numeric text ends here too.
  if (!rawText) return failKgTool(context, Error::MissingText, "KgRemember 缺少必填字段 text");
  auto decoded = support::unescapeJsonStringStrict(*rawText);
  if (!decoded) return std::unexpected(decoded.error());
  const std::string text = std::move(*decoded);
  if (support::trimAnyOf(text, kBlanks).empty()) {
    return failKgTool(context, Error::MissingText, "KgRemember text 为空");
  }

  // "kind" and "scope", as written.
  MemoryTypeRef type{.valid = true, .name = "observation", .typeClass = kMemoryClassObservation};
  // An absent kind keeps the observation default set above; only a string that fails to resolve is
  // refused.
  if (const auto rawKind = providers::findJsonStringMember(input, "kind")) {
    type = resolveMemoryType(*rawKind);
    if (!type.valid) return failKgTool(context, Error::InvalidKind, kInvalidKindText);
  }
  const bool global = isGlobalScope(providers::findJsonStringMember(input, "scope"));

  // Near-duplicate advice and the judge; neither stops the memory.
  std::optional<std::string> note;
  std::optional<MemoryRelationVerdict> verdict;
  {
    // A failed search is treated like one without hits: the memory is stored without advice.
    auto hits = kgSearch(transport, text, kRememberSearchLimit, false, std::nullopt, std::nullopt);
    if (hits && !hits->empty()) {
      const auto similar = nearDuplicate(text, *hits);
      if (similar) note = buildSimilarMemoryNote(*similar);
      const SystemOneHandle* handle = context.systemOne;
      if (handle != nullptr && handle->client != nullptr &&
          (handle->decisionFlags & kSystemOneMemoryRelation) != 0) {
        // The 0 is a mere placeholder when there is no near-duplicate; the boolean after it tells
        // the judge whether the id counts.
        auto judged = judgeMemoryRelations(context, *handle, text, *hits, similar.value_or(0),
                                           similar.has_value());
        // An error from the judge, unlike any verdict, ends the call. Nothing has been added yet,
        // so there is nothing to undo.
        if (!judged) return std::unexpected(judged.error());
        verdict = *judged;
      }
    }
  }

  support::logCallSite("kg", LogLevel::Info, "kg_remember type={}", type.name);
  const std::string store(kgStoreDesignation(transport));
  auto added = runKgCommand(transport,
                            std::vector<std::string>{"add-node", store, std::string(kindWord(type.typeClass)),
                                                     text, "--schema-type", type.name},
                            false);
  if (!added) return mapKgToolError(context, transport, added.error(), kTool);
  const auto node = parseNodeIdLine(added->standardOutput);
  // A successful exit is not enough. Without a readable id the node cannot be attached, tagged or
  // linked, so the call stops with an excerpt of the output as its explanation.
  if (!node) {
    const std::string_view out = support::trimAnyOf(added->standardOutput, " \r\n\t");
    support::setKgLastError(transport.errorState,
                            "add-node 输出不可解析: " + std::string(out.substr(0, kOutputExcerptBytes)));
    return mapKgToolError(context, transport, Error::Data, kTool);
  }

  // Attachment comes before the tag and the edge, so a node that failed to attach gets neither.
  if (auto attached = kgGovernNode(transport, *node, type.name, global); !attached) {
    return attachmentFailed(context, transport, *node, type.name, attached.error());
  }
  (void)runKgCommand(transport,
                     std::vector<std::string>{"set-property", store, std::to_string(*node), "session_id",
                                              sessionIdOf(context)},
                     true);
  if (context.taskList != nullptr) {
    if (const auto task = provenanceTask(*context.taskList)) {
      (void)kgAddEdge(transport, "derived_from", *node, *task);
    }
  }

  std::string out = "{\"remembered\":{\"node_id\":";
  out += std::to_string(*node);
  out += ",\"type\":";
  support::appendJsonString(out, type.name);
  // This closes only the inner object. The optional members below each bring their own leading
  // comma, and the last brace closes the reply.
  out += global ? ",\"scope\":\"global\"}" : ",\"scope\":\"project\"}";
  if (note) {
    out += ",\"note\":";
    support::appendJsonString(out, *note);
  }
  // A verdict that is not advisory, or that has a changed count of zero, leaves no trace in the
  // reply.
  if (verdict && verdict->advisory && verdict->changed >= 1) appendRelationsBlock(out, *verdict);
  out += '}';
  return out;
}

}  // namespace

std::string buildSimilarMemoryNote(std::uint64_t nodeId) {
  return "已有高度相似记忆 node " + std::to_string(nodeId) + ",若为同一事实请考虑更新而非新增";
}

bool isSimilarMemory(std::string_view newText, std::string_view existingText) noexcept {
  const std::string_view a = support::trimAnyOf(newText, kBlanks);
  const std::string_view b = support::trimAnyOf(existingText, kBlanks);
  // Without this check two blank texts would compare equal and count as similar.
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  const std::string_view shorter = a.size() <= b.size() ? a : b;
  const std::string_view longer = a.size() <= b.size() ? b : a;
  // Integer arithmetic avoids rounding: 95 bytes against 100 gives 950 >= 900 and passes, 95
  // against 106 gives 950 < 954 and fails. The comparison is bytewise, so a different letter case
  // or an added first word also defeats it.
  return shorter.size() * 10 >= longer.size() * 9 && longer.starts_with(shorter);
}

// Expects an object that is still open and already has a member, since it starts with a comma and
// leaves the outer brace to the caller.
void appendRelationsBlock(std::string& out, const MemoryRelationVerdict& verdict) {
  out += ",\"relations\":{\"judge\":\"system_one\",\"same_fact\":";
  appendRelationArray(out, verdict.sameFactList());
  out += ",\"contradicts\":";
  appendRelationArray(out, verdict.contradictsList());
  out += ",\"guidance\":";
  support::appendJsonString(out, kRelationsGuidance);
  out += '}';
}

std::expected<std::string, Error> runKgRemember(ToolContext& context, std::string_view input) {
  try {
    if (context.kgTransport == nullptr) return renderKgUnavailable(nullptr);
    KgTransport& transport = *context.kgTransport;
    if (!ensureKgToolReady(transport)) return renderKgUnavailable(&transport);
    // Set before remember runs, so its graph commands go out on a transport that carries this
    // run's abort flag.
    transport.abortFlag = context.abortFlag;
    return remember(context, transport, input);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace engine::tools
