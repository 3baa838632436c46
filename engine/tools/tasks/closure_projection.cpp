/*
 * Turns what a task acted on, used and produced into edges of the knowledge graph.
 * projectTaskClosure gathers concepts from the tool input first and then from the evidence
 * recorded for the task, merges them into one bounded list without duplicates, and runs graph
 * commands for each concept in turn. A concept needs its node before its edge, and its evidence
 * entry is removed only after the edge is in place, so failed entries stay in the store for
 * another attempt. The store is shared and guarded by its mutex, which is not held while graph
 * commands run. A failure on one concept is counted in the returned stats and does not stop the
 * others.
 */
#include "engine/tools/tasks/closure_projection.h"

#include <algorithm>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "engine/kg/kg_node_read.h"
#include "engine/kg/kg_runner.h"
#include "engine/kg/kg_scope.h"
#include "engine/kg/kg_tasks.h"
#include "engine/support/json_escape.h"
#include "engine/support/kg_state.h"
#include "engine/support/logger.h"
#include "engine/support/text.h"
#include "engine/tools/core/task_evidence.h"
#include "platform/json/parse.h"

namespace engine::tools {
namespace {

namespace json = platform::json;

// Limit on the merged list, shared by all three relations and by explicit and observed concepts
// together.
constexpr std::size_t kMaxConcepts = 128;
// Measured in bytes, not characters, so text outside ASCII reaches it with fewer characters.
constexpr std::size_t kMaxConceptBytes = 512;
// The index into this array is cast to AssociationRelation in projectTaskClosure, so the order
// here must match the values of that enum.
constexpr std::string_view kKeys[] = {"acts_on", "uses", "produces"};

struct Concept {
  AssociationRelation relation;
  std::string text;
};

// Must stay the exact inverse of evidenceOfRelation: an observed concept is stored under its
// relation and later mapped back to find the entry to remove. A value outside the enumerators
// falls through to acts_on.
AssociationRelation relationOfEvidence(TaskEvidenceKind kind) noexcept {
  switch (kind) {
    case TaskEvidenceKind::FileTouched: return AssociationRelation::acts_on;
    case TaskEvidenceKind::ToolUsed: return AssociationRelation::uses;
    case TaskEvidenceKind::FileModified: return AssociationRelation::produces;
  }
  return AssociationRelation::acts_on;
}

TaskEvidenceKind evidenceOfRelation(AssociationRelation relation) noexcept {
  switch (relation) {
    case AssociationRelation::acts_on: return TaskEvidenceKind::FileTouched;
    case AssociationRelation::uses: return TaskEvidenceKind::ToolUsed;
    case AssociationRelation::produces: return TaskEvidenceKind::FileModified;
  }
  return TaskEvidenceKind::FileTouched;
}

// Accepts 1 to kMaxConceptBytes bytes of valid UTF-8 without ASCII control characters. Tabs and
// line breaks inside the text therefore reject it, while those at the ends have already been
// trimmed by the caller.
bool acceptableConcept(std::string_view text) noexcept {
  if (text.empty() || text.size() > kMaxConceptBytes || !support::isValidUtf8(text)) return false;
  // The bytes are read as unsigned char because a signed char would make bytes from 0x80 up
  // negative, and the test below would then refuse all non-ASCII text.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// Relation and text together identify a concept, so the same file under acts_on and produces
// counts as two and gets two edges.
bool holds(const std::vector<Concept>& set, AssociationRelation relation, std::string_view text) {
  return std::any_of(set.begin(), set.end(), [&](const Concept& c) {
    return c.relation == relation && c.text == text;
  });
}

std::string firstBytes(std::string_view output) {
  return std::string(support::trimAnyOf(output, " \r\n\t").substr(0, kKgLastErrorBytes));
}

// The concept's node id; Data with a lastError when the output names none.
std::expected<std::uint64_t, Error> ensureConcept(KgTransport& t, std::string_view text) {
  // A failed run hands its own error back unchanged; lastError is set here only when the command
  // ran but its output could not be read.
  const std::vector<std::string> line{"ensure-node", std::string(kgStoreDesignation(t)), "concept",
                                      std::string(text), "--schema-type", "concept"};
  auto got = runKgCommand(t, line, false);
  if (!got) return std::unexpected(got.error());
  auto id = parseNodeIdLine(got->standardOutput);
  if (!id) {
    support::setKgLastError(t.errorState,
                            "ensure concept 输出不可解析: " + firstBytes(got->standardOutput));
    return std::unexpected(Error::Data);
  }
  return *id;
}

// The first edge from the task with this relation to the concept, if any.
std::expected<std::optional<NeighborEdge>, Error> findEdge(KgTransport& t, std::uint64_t task,
                                                           std::string_view word,
                                                           std::uint64_t conceptNode) {
  const std::vector<std::string> line{"neighbors", std::string(kgStoreDesignation(t)),
                                      fmt::format_int(task).str(), std::string(word), "--limit",
                                      "200", "--format", "json"};
  auto got = runKgCommand(t, line, true);
  if (!got) return std::unexpected(got.error());
  auto parsed = json::parse(got->standardOutput);
  // Starts as an empty list, so a reply object without "edges" means that no edge exists, whereas
  // an unreadable "edges" value becomes Data.
  std::expected<std::vector<NeighborEdge>, Error> edges = std::vector<NeighborEdge>{};
  if (parsed && parsed->isObject()) {
    if (const json::Value* value = parsed->find("edges")) edges = readNeighborEdges(*value);
  }
  if (!parsed || !parsed->isObject() || !edges) {
    support::setKgLastError(t.errorState, "findEdge 解析 neighbors 失败");
    return std::unexpected(Error::Data);
  }
  for (NeighborEdge& e : *edges) {
    if (e.dst == conceptNode && e.rel == word) return std::optional<NeighborEdge>(std::move(e));
  }
  return std::optional<NeighborEdge>{};
}

// The new edge's id from an "add-edge" output ("edge N ...").
std::expected<std::uint64_t, Error> addConceptEdge(KgTransport& t, std::uint64_t task,
                                                   std::string_view word, std::uint64_t conceptNode) {
  const std::vector<std::string> line{"add-edge", std::string(kgStoreDesignation(t)),
                                      fmt::format_int(task).str(), std::string(word),
                                      fmt::format_int(conceptNode).str()};
  auto got = runKgCommand(t, line, false);
  if (!got) return std::unexpected(got.error());
  // For "edge 42 uses", dropping five characters leaves "42 uses" and cutting at the space leaves
  // "42". With no further space, find returns npos and substr keeps the whole rest.
  std::string_view out = support::trimAnyOf(got->standardOutput, " \r\n");
  if (out.size() >= 5 && out.starts_with("edge ")) {
    std::string_view number = out.substr(5);
    number = number.substr(0, number.find(' '));
    if (auto id = support::parseUnsignedDecimal(number)) return *id;
  }
  support::setKgLastError(t.errorState, "add-edge 输出不可解析: " + firstBytes(got->standardOutput));
  return std::unexpected(Error::Data);
}

// Steps 2 to 4 of one concept: the edge from the task exists in a valid state afterwards.
std::expected<void, Error> projectEdge(KgTransport& t, std::uint64_t task, std::string_view word,
                                       std::uint64_t conceptNode) {
  // Looking first keeps a repeated closure from adding a second edge for a pair it has found. An
  // edge already tentative or confirmed is left alone, so a confirmed one is never lowered to
  // tentative.
  auto existing = findEdge(t, task, word, conceptNode);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) {
    const NeighborEdge& edge = **existing;
    if (edge.state == "tentative" || edge.state == "confirmed") return {};
    // An edge without a state only needs the second half of the work, so a run that stopped
    // between adding the edge and setting its state can be completed later.
    if (!edge.state) return setEdgeTentative(t, edge.id);
    support::setKgLastError(t.errorState, fmt::format("edge {} 存在非法 state，拒绝覆盖", edge.id));
    return std::unexpected(Error::Data);
  }
  auto edge = addConceptEdge(t, task, word, conceptNode);
  if (!edge) return std::unexpected(edge.error());
  return setEdgeTentative(t, *edge);
}

// Fills the gap with the last entry instead of shifting the rest, so the order of entries is not
// kept. Finding no match is normal, since explicit concepts need not have been observed.
void removeObserved(TaskEvidenceStore& store, std::uint64_t task, const Concept& c) {
  std::lock_guard lock(store.mutex);
  const TaskEvidenceKind kind = evidenceOfRelation(c.relation);
  auto it = std::find_if(store.entries.begin(), store.entries.end(), [&](const TaskEvidence& e) {
    return e.taskNodeId == task && e.kind == kind && e.text == c.text;
  });
  if (it == store.entries.end()) return;
  *it = std::move(store.entries.back());
  store.entries.pop_back();
}

std::uint64_t countObserved(TaskEvidenceStore& store, std::uint64_t task) {
  std::lock_guard lock(store.mutex);
  return static_cast<std::uint64_t>(std::count_if(
      store.entries.begin(), store.entries.end(),
      [&](const TaskEvidence& e) { return e.taskNodeId == task; }));
}

}  // namespace

// Scans the raw text for the first "key": rather than parsing the whole input. A missing key or a
// value that is not an array gives an empty list, not an error. Unquoted items are taken
// literally, so [a, 12] yields "a" and "12".
std::expected<std::vector<std::string>, Error> readStringArrayArg(std::string_view input,
                                                                  std::string_view key) {
  std::vector<std::string> items;
  const std::string pattern = fmt::format("\"{}\":", key);
  const std::size_t at = input.find(pattern);
  if (at == std::string_view::npos) return items;
  std::size_t i = at + pattern.size();
  while (i < input.size() && (input[i] == ' ' || input[i] == '\t')) ++i;
  if (i >= input.size() || input[i] != '[') return items;
  ++i;
  while (true) {
    while (i < input.size() && (input[i] == ' ' || input[i] == '\t' || input[i] == ',')) ++i;
    if (i >= input.size() || input[i] == ']') return items;
    if (input[i] == '"') {
      const std::size_t begin = ++i;
      while (i < input.size() && input[i] != '"') i += input[i] == '\\' ? 2 : 1;
      if (i >= input.size()) return std::unexpected(Error::MalformedArray);
      auto text = support::unescapeJsonStringStrict(input.substr(begin, i - begin));
      if (!text) return std::unexpected(text.error());
      items.push_back(std::move(*text));
      ++i;
      continue;
    }
    const std::size_t begin = i;
    while (i < input.size() && input[i] != ' ' && input[i] != '\t' && input[i] != '\n' &&
           input[i] != '\r' && input[i] != ',' && input[i] != ']') {
      ++i;
    }
    // An item that begins on a delimiter would be empty and leave i in place, so without this exit
    // the loop would never end.
    if (i == begin) return std::unexpected(Error::MalformedArray);
    items.emplace_back(input.substr(begin, i - begin));
  }
}

// One malformed edge rejects the whole list. Skipping it instead could make findEdge report no
// edge and lead to a duplicate being added. A missing or null state is allowed and becomes
// nullopt.
std::expected<std::vector<NeighborEdge>, Error> readNeighborEdges(const json::Value& edges) {
  const json::Value::Array* items = edges.asArray();
  if (items == nullptr) return std::unexpected(Error::Data);
  std::vector<NeighborEdge> out;
  for (const json::Value& item : *items) {
    if (!item.isObject()) return std::unexpected(Error::Data);
    const json::Value* id = item.find("id");
    const json::Value* dst = item.find("dst");
    auto rel = jsonStringField(item, "rel");
    if (id == nullptr || !id->asUint64() || dst == nullptr || !dst->asUint64() || !rel) {
      return std::unexpected(Error::Data);
    }
    NeighborEdge edge{*id->asUint64(), std::string(*rel), *dst->asUint64(), std::nullopt};
    if (const json::Value* props = item.find("props")) {
      if (!props->isObject()) return std::unexpected(Error::Data);
      if (const json::Value* state = props->find("state")) {
        if (auto text = state->asString()) edge.state.emplace(*text);
        else if (!state->isNull()) return std::unexpected(Error::Data);
      }
    }
    out.push_back(std::move(edge));
  }
  return out;
}

ClosureProjectionStats projectTaskClosure(const ToolContext& /*context*/, KgTransport& transport,
                                          std::uint64_t task, std::string_view input) {
  ClosureProjectionStats stats;
  std::vector<Concept> set;
  // 1. The explicit concepts.
  for (std::size_t k = 0; k < 3; ++k) {
    auto items = readStringArrayArg(input, kKeys[k]);
    if (!items) {
      // An unreadable array counts as one failure, however many items it held, and the other keys
      // are still read.
      ++stats.failed;
      continue;
    }
    for (const std::string& item : *items) {
      const std::string_view text = support::trimAnyOf(item, " \t\n\r");
      const auto relation = static_cast<AssociationRelation>(k);
      if (!acceptableConcept(text)) {
        ++stats.dropped;
        continue;
      }
      // Tested before the limit, so a repeat is neither counted nor dropped even when the list is
      // full. For ["a", " a "] both trim to "a" and explicitCount rises by 1.
      if (holds(set, relation, text)) continue;
      if (set.size() >= kMaxConcepts) {
        ++stats.dropped;
        continue;
      }
      try {
        set.push_back(Concept{relation, std::string(text)});
        ++stats.explicitCount;
      } catch (const std::bad_alloc&) {
        ++stats.failed;
      }
    }
  }
  // 2. and 3. The observed concepts of the task.
  TaskEvidenceStore& store = transport.taskEvidence;
  // Copied under the lock so that the graph commands below can run without holding it.
  std::vector<Concept> observed;
  try {
    std::lock_guard lock(store.mutex);
    for (const TaskEvidence& e : store.entries) {
      if (e.taskNodeId == task) observed.push_back(Concept{relationOfEvidence(e.kind), e.text});
    }
  } catch (const std::bad_alloc&) {
    // The guard was released when the exception left the try block, so countObserved can lock the
    // mutex again. No graph command has run yet, and every entry of the task counts as both failed
    // and retained.
    const std::uint64_t n = countObserved(store, task);
    stats.failed += n;
    stats.observed = n;
    stats.retained = n;
    return stats;
  }
  stats.observed = observed.size();
  stats.dropped += droppedEvidenceCount(store, task);
  for (Concept& c : observed) {
    if (holds(set, c.relation, c.text)) continue;
    // Explicit concepts were added first and have priority for space. With 130 distinct valid
    // ones, 128 are kept and 2 dropped, and each new observed concept then counts as failed but
    // stays in the store.
    if (set.size() >= kMaxConcepts) {
      ++stats.failed;
      continue;
    }
    try {
      set.push_back(std::move(c));
    } catch (const std::bad_alloc&) {
      ++stats.failed;
    }
  }
  // 4. One edge per concept.
  for (const Concept& c : set) {
    const std::string_view word = associationRelationWord(c.relation);
    try {
      auto conceptNode = ensureConcept(transport, c.text);
      if (!conceptNode) {
        // Logged before the counter is raised, so running out of memory while logging reaches the
        // catch below and still counts the concept once.
        support::logCallSite("kg", support::LogLevel::Warn,
                             "closure projection ensureConcept({}) failed: {}", c.text,
                             errorName(conceptNode.error()));
        ++stats.failed;
        continue;
      }
      if (auto done = projectEdge(transport, task, word, *conceptNode); !done) {
        support::logCallSite("kg", support::LogLevel::Warn, "closure projection {}→{} failed: {}",
                             word, *conceptNode, errorName(done.error()));
        ++stats.failed;
        continue;
      }
      ++stats.projected;
      // Runs for explicit concepts too: an observed twin was skipped during the merge, and this is
      // where its entry is cleared.
      removeObserved(store, task, c);
    } catch (const std::bad_alloc&) {
      ++stats.failed;
    }
  }
  // 5. What stays recorded for a later close.
  stats.retained = countObserved(store, task);
  if (stats.projected != 0) {
    try {
      std::lock_guard lock(store.mutex);
      store.projectedTasks.insert(task);
    } catch (const std::bad_alloc&) {
      // The set only records which tasks were projected; a full heap leaves it as it was.
    }
  }
  return stats;
}

}  // namespace engine::tools
