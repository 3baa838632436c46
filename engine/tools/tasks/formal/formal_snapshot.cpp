/*
 * Turns untrusted snapshot bytes into an AcceptedSnapshot in two stages and derives the canonical
 * text and the fact counts from the result. readFormalTaskSnapshot checks only JSON shape and
 * value types; checkFormalTaskSnapshot then checks meaning: schema, root, limits, ids, order,
 * references and hierarchy. The writer and the counter do no checking of their own and rely on
 * what the second stage proved, so a rule relaxed there must be followed up in both. The first
 * failed check decides the error, which makes the order of the checks part of the behaviour.
 */
#include "engine/tools/tasks/formal/formal_snapshot.h"

#include <array>
#include <charconv>
#include <cmath>
#include <new>
#include <unordered_map>

#include "engine/support/json_escape.h"
#include "engine/support/text.h"
#include "engine/tools/tasks/formal/formal_json.h"
#include "platform/json/parse.h"

namespace engine::tools::formal {
namespace {

using platform::json::Value;

// The one error for JSON that is malformed or has a member of the wrong type.
std::unexpected<Error> invalid() { return std::unexpected(Error::InvalidJson); }

// The members come back in the order of the name list, so the indexes below must follow it. The
// status stays a plain string here; parseTaskLifecycle judges it later together with the owner.
std::expected<std::vector<SnapshotTask>, Error> readSnapshotTasks(const Value& v) {
  const auto* items = v.asArray();
  if (items == nullptr) return invalid();
  std::vector<SnapshotTask> out;
  out.reserve(items->size());
  for (const Value& item : *items) {
    auto m = readExactMembers<4>(item, {"id", "status", "claimed_by", "text"});
    if (!m) return std::unexpected(m.error());
    SnapshotTask t;
    auto id = readU64((*m)[0]);
    auto status = (*m)[1]->asString();
    auto text = (*m)[3]->asString();
    if (!id || !status || !text) return invalid();
    // The member must be present, but null means no owner. An empty string is kept as an owner and
    // refused later by parseTaskLifecycle.
    if (!(*m)[2]->isNull()) {
      auto owner = (*m)[2]->asString();
      if (!owner) return invalid();
      t.claimedBy = std::string(*owner);
    }
    t.id = *id;
    t.status = std::string(*status);
    t.text = std::string(*text);
    out.push_back(std::move(t));
  }
  return out;
}

// Zero ids, self edges and unknown tasks pass here, since the task list is not at hand;
// checkSnapshot refuses them.
std::expected<std::vector<HierarchyEdge>, Error> readHierarchyEdges(const Value& v) {
  const auto* items = v.asArray();
  if (items == nullptr) return invalid();
  std::vector<HierarchyEdge> out;
  out.reserve(items->size());
  for (const Value& item : *items) {
    auto m = readExactMembers<2>(item, {"src", "dst"});
    if (!m) return std::unexpected(m.error());
    auto src = readU64((*m)[0]);
    auto dst = readU64((*m)[1]);
    if (!src || !dst) return invalid();
    out.push_back({*src, *dst});
  }
  return out;
}

// The relation word is copied as it stands; an unknown one fails in checkSnapshot as
// ReferentialIntegrity, not as InvalidJson.
std::expected<std::vector<DependencyEdge>, Error> readDependencyEdges(const Value& v) {
  const auto* items = v.asArray();
  if (items == nullptr) return invalid();
  std::vector<DependencyEdge> out;
  out.reserve(items->size());
  for (const Value& item : *items) {
    auto m = readExactMembers<3>(item, {"src", "relation", "dst"});
    if (!m) return std::unexpected(m.error());
    auto src = readU64((*m)[0]);
    auto relation = (*m)[1]->asString();
    auto dst = readU64((*m)[2]);
    if (!src || !relation || !dst) return invalid();
    out.push_back({*src, std::string(*relation), *dst});
  }
  return out;
}

std::expected<std::vector<EvidenceItem>, Error> readEvidenceItems(const Value& v) {
  const auto* items = v.asArray();
  if (items == nullptr) return invalid();
  std::vector<EvidenceItem> out;
  out.reserve(items->size());
  for (const Value& item : *items) {
    auto m = readExactMembers<3>(item, {"id", "kind", "text"});
    if (!m) return std::unexpected(m.error());
    auto id = readU64((*m)[0]);
    auto kind = (*m)[1]->asString();
    auto text = (*m)[2]->asString();
    if (!id || !kind || !text) return invalid();
    out.push_back({*id, std::string(*kind), std::string(*text)});
  }
  return out;
}

std::expected<std::vector<VerifiedByEdge>, Error> readVerifiedByEdges(const Value& v) {
  const auto* items = v.asArray();
  if (items == nullptr) return invalid();
  std::vector<VerifiedByEdge> out;
  out.reserve(items->size());
  for (const Value& item : *items) {
    auto m = readExactMembers<3>(item, {"src", "rel", "dst"});
    if (!m) return std::unexpected(m.error());
    auto src = readU64((*m)[0]);
    auto rel = (*m)[1]->asString();
    auto dst = readU64((*m)[2]);
    if (!src || !rel || !dst) return invalid();
    out.push_back({*src, std::string(*rel), *dst});
  }
  return out;
}

// Reads the summary as declared, without comparing it with the lists; checkSnapshotSummary does
// that. The name list fixes the positions: 0 to 5 are counts, 6 and 7 the truncation pair, 8 to 10
// the limits.
std::expected<SnapshotSummary, Error> readSnapshotSummary(const Value& v) {
  auto m = readExactMembers<11>(
      v, {"task_count", "hierarchy_edge_count", "dependency_edge_count", "evidence_count",
          "verified_by_edge_count", "used_text_bytes", "truncated", "truncate_reason", "max_tasks",
          "max_edges", "max_chars"});
  if (!m) return std::unexpected(m.error());
  SnapshotSummary s;
  // Must stay in step with the first six names above, because a swapped pointer would silently
  // fill the wrong count.
  std::array<std::uint64_t*, 6> counts{&s.taskCount,           &s.hierarchyEdgeCount,
                                       &s.dependencyEdgeCount, &s.evidenceCount,
                                       &s.verifiedByEdgeCount, &s.usedTextBytes};
  for (std::size_t i = 0; i < counts.size(); ++i) {
    auto n = readU64((*m)[i]);
    if (!n) return invalid();
    *counts[i] = *n;
  }
  auto truncated = (*m)[6]->asBool();
  if (!truncated) return invalid();
  s.truncated = *truncated;
  if (!(*m)[7]->isNull()) {
    auto reason = (*m)[7]->asString();
    if (!reason) return invalid();
    s.truncateReason = std::string(*reason);
  }
  std::array<std::uint64_t*, 3> bounds{&s.maxTasks, &s.maxEdges, &s.maxChars};
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    // The limits start at position 8, so i = 2 reads member 10, max_chars.
    auto n = readU64((*m)[8 + i]);
    if (!n) return invalid();
    *bounds[i] = *n;
  }
  return s;
}

// Upper-case digits are refused, so a revision has one spelling. The request writers also depend
// on this, since they write the revision without escaping.
bool isLowerHex64(std::string_view s) noexcept {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Adds a text length to the running total; false when 64 bits overflow.
bool addText(std::uint64_t& total, std::size_t bytes) noexcept {
  // On overflow the builtin still stores the wrapped sum in total, so a caller must give up on
  // false and not use the total again.
  return !__builtin_add_overflow(total, static_cast<std::uint64_t>(bytes), &total);
}

// The largest 64-bit value has 20 digits, so the buffer always suffices and the result needs no
// error check. No terminator is written; r.ptr marks the end.
void appendU64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Moves strings out of s as it goes, so s is not usable afterwards, whether the check passes or
// fails.
std::expected<AcceptedSnapshot, Error> checkSnapshot(FormalTaskSnapshot& s,
                                                     std::uint64_t requestedRootId) {
  if (s.schemaVersion != kSnapshotSchema) return std::unexpected(Error::UnsupportedSchema);
  // Zero is never a valid root, even when the caller asked for zero.
  if (s.rootId == 0 || s.rootId != requestedRootId) return std::unexpected(Error::RootMismatch);
  if (!isLowerHex64(s.revision)) return std::unexpected(Error::InvalidRevision);
  // From here on a snapshot is known to be complete, which lets the canonical writer emit
  // truncated and truncate_reason as constants.
  if (s.summary.truncated) return std::unexpected(Error::TruncatedSnapshot);
  // A reason without truncation contradicts itself, hence a summary error.
  if (s.summary.truncateReason) return std::unexpected(Error::InvalidSummary);
  // Runs before the loops, so they work on task and edge lists already known to be within the
  // limits.
  if (auto ok = checkSnapshotSummary(s); !ok) return std::unexpected(ok.error());

  AcceptedSnapshot a;
  a.rootId = s.rootId;
  a.revision = std::move(s.revision);
  a.summary = std::move(s.summary);
  std::uint64_t textTotal = 0;

  // Maps a task id to its position in a.tasks. The edge checks below use it to test that a task
  // exists, and the root lookup uses the position.
  std::unordered_map<std::uint64_t, std::size_t> taskIndex;
  taskIndex.reserve(s.tasks.size());
  a.tasks.reserve(s.tasks.size());
  for (SnapshotTask& t : s.tasks) {
    if (t.id == 0 || !support::isValidUtf8(t.text)) return std::unexpected(Error::InvalidText);
    // Tested before the order so that a repeat gets its own error: ids 3, 5, 3 give DuplicateId,
    // while 5, 3 gives NonCanonicalOrder.
    if (taskIndex.contains(t.id)) return std::unexpected(Error::DuplicateId);
    if (!a.tasks.empty() && t.id <= a.tasks.back().id) {
      return std::unexpected(Error::NonCanonicalOrder);
    }
    if (!addText(textTotal, t.text.size())) return std::unexpected(Error::ResourceLimit);
    auto lifecycle = parseTaskLifecycle(t.status, t.claimedBy);
    if (!lifecycle) return std::unexpected(lifecycle.error());
    // Must come before the push_back, while the size still equals the position the task is about
    // to take.
    taskIndex.emplace(t.id, a.tasks.size());
    // The owner may be dereferenced only for a claimed task, where parseTaskLifecycle has proved
    // it present. Other tasks get an empty owner.
    a.tasks.push_back({t.id, *lifecycle,
                       *lifecycle == TaskLifecycle::Claimed ? std::move(*t.claimedBy) : std::string(),
                       std::move(t.text)});
  }
  auto root = taskIndex.find(a.rootId);
  if (root == taskIndex.end()) return std::unexpected(Error::MissingRoot);

  a.hierarchy.reserve(s.hierarchy.size());
  for (const HierarchyEdge& e : s.hierarchy) {
    if (e.src == 0 || e.dst == 0 || e.src == e.dst || !taskIndex.contains(e.src) ||
        !taskIndex.contains(e.dst)) {
      return std::unexpected(Error::ReferentialIntegrity);
    }
    IdPair pair{e.src, e.dst};
    if (!a.hierarchy.empty()) {
      // Edges must rise strictly, so comparing with the previous one is enough to find repeats.
      // (1,2), (1,3), (2,3) passes; (1,2), (1,2) is DuplicateEdge; (1,2), (1,3), (1,2) fails as
      // NonCanonicalOrder.
      int order = compareIdPairs(a.hierarchy.back(), pair);
      if (order > 0) return std::unexpected(Error::NonCanonicalOrder);
      if (order == 0) return std::unexpected(Error::DuplicateEdge);
    }
    a.hierarchy.push_back(pair);
  }
  // Needs the complete task and edge lists, and the root as a position rather than an id.
  if (auto shape = checkHierarchyShape(a.tasks, root->second, a.hierarchy); !shape) {
    return std::unexpected(shape.error());
  }

  a.dependencies.reserve(s.dependencies.size());
  for (const DependencyEdge& e : s.dependencies) {
    auto relation = parseDependencyRelation(e.relation);
    if (!relation || e.src == 0 || e.dst == 0 || e.src == e.dst) {
      return std::unexpected(Error::ReferentialIntegrity);
    }
    // The constrained end must lie in the snapshot; the other end may be outside it.
    std::uint64_t constrained = *relation == DependencyRelation::DependsOn ? e.src : e.dst;
    // For "7 depends_on 9" task 7 must be in the snapshot; for "7 blocks 9" or "7 precedes 9" it
    // is task 9.
    if (!taskIndex.contains(constrained)) return std::unexpected(Error::ReferentialIntegrity);
    AcceptedDependency d{e.src, e.dst, *relation};
    if (!a.dependencies.empty()) {
      int order = compareDependencyEdges(a.dependencies.back(), d);
      if (order > 0) return std::unexpected(Error::NonCanonicalOrder);
      if (order == 0) return std::unexpected(Error::DuplicateEdge);
    }
    a.dependencies.push_back(d);
  }

  std::unordered_map<std::uint64_t, std::size_t> evidenceIndex;
  evidenceIndex.reserve(s.evidence.size());
  a.evidence.reserve(s.evidence.size());
  for (EvidenceItem& item : s.evidence) {
    // An unacceptable kind is reported as InvalidText, like a zero id or bad UTF-8.
    if (item.id == 0 || !isEvidenceKind(item.kind) || !support::isValidUtf8(item.text)) {
      return std::unexpected(Error::InvalidText);
    }
    if (evidenceIndex.contains(item.id)) return std::unexpected(Error::DuplicateId);
    if (!a.evidence.empty() && item.id <= a.evidence.back().id) {
      return std::unexpected(Error::NonCanonicalOrder);
    }
    if (!addText(textTotal, item.text.size())) return std::unexpected(Error::ResourceLimit);
    evidenceIndex.emplace(item.id, a.evidence.size());
    a.evidence.push_back(std::move(item));
  }

  // One mark per evidence item, set by the edges below and tested after them.
  std::vector<bool> referenced(a.evidence.size(), false);
  a.verifiedBy.reserve(s.verifiedBy.size());
  for (const VerifiedByEdge& e : s.verifiedBy) {
    auto evidence = evidenceIndex.find(e.dst);
    // No separate test for zero is needed, since neither index can hold a zero id.
    if (e.rel != "verified_by" || !taskIndex.contains(e.src) || evidence == evidenceIndex.end()) {
      return std::unexpected(Error::ReferentialIntegrity);
    }
    referenced[evidence->second] = true;
    IdPair pair{e.src, e.dst};
    if (!a.verifiedBy.empty()) {
      int order = compareIdPairs(a.verifiedBy.back(), pair);
      if (order > 0) return std::unexpected(Error::NonCanonicalOrder);
      if (order == 0) return std::unexpected(Error::DuplicateEdge);
    }
    a.verifiedBy.push_back(pair);
  }
  // Evidence that no edge points to is refused. As an edge marks one item, this also keeps the
  // number of items within the edge limit.
  for (bool r : referenced) {
    if (!r) return std::unexpected(Error::ReferentialIntegrity);
  }
  // The total covers task and evidence texts in bytes, not characters, and leaves out owners and
  // kinds. Task texts of 5 and 7 bytes with an evidence text of 4 must be declared as 16.
  if (textTotal != a.summary.usedTextBytes) return std::unexpected(Error::InvalidSummary);
  return a;
}

}  // namespace

// The words must match those parseTaskLifecycle accepts. The last return is reached only by a
// value outside the enumeration.
std::string_view lifecycleWord(TaskLifecycle lifecycle) noexcept {
  switch (lifecycle) {
    case TaskLifecycle::Open: return "open";
    case TaskLifecycle::Claimed: return "claimed";
    case TaskLifecycle::Completed: return "completed";
    case TaskLifecycle::Failed: return "failed";
  }
  return "open";
}

// The counterpart of parseDependencyRelation; these words enter the canonical text, so changing
// one changes its digest.
std::string_view relationWord(DependencyRelation relation) noexcept {
  switch (relation) {
    case DependencyRelation::DependsOn: return "depends_on";
    case DependencyRelation::Blocks: return "blocks";
    case DependencyRelation::Precedes: return "precedes";
  }
  return "depends_on";
}

std::expected<FormalTaskSnapshot, Error> readFormalTaskSnapshot(std::string_view bytes) {
  // The size is tested first, so oversized input costs neither a UTF-8 scan nor a parse. Empty
  // input gets the same error.
  if (bytes.empty() || bytes.size() > kMaxSnapshotBytes) {
    return std::unexpected(Error::ResourceLimit);
  }
  if (!support::isValidUtf8(bytes)) return invalid();
  try {
    auto doc = platform::json::parse(bytes, {.maxBytes = kMaxSnapshotBytes, .maxDepth = 8});
    if (!doc) {
      // Running out of memory says nothing about the input, so it is kept apart from InvalidJson.
      if (doc.error().code == platform::json::ParseErrorCode::OutOfMemory) {
        return std::unexpected(Error::OutOfMemory);
      }
      return invalid();
    }
    auto m = readExactMembers<9>(*doc, {"schema_version", "root_id", "revision", "tasks",
                                         "hierarchy", "dependencies", "evidence", "verified_by",
                                         "summary"});
    if (!m) return std::unexpected(m.error());
    FormalTaskSnapshot s;
    auto schema = (*m)[0]->asString();
    auto root = readU64((*m)[1]);
    auto revision = (*m)[2]->asString();
    if (!schema || !root || !revision) return invalid();
    // Copied into owned strings, so the result outlives both doc and the caller's bytes.
    s.schemaVersion = std::string(*schema);
    s.rootId = *root;
    s.revision = std::string(*revision);
    auto tasks = readSnapshotTasks(*(*m)[3]);
    if (!tasks) return std::unexpected(tasks.error());
    auto hierarchy = readHierarchyEdges(*(*m)[4]);
    if (!hierarchy) return std::unexpected(hierarchy.error());
    auto dependencies = readDependencyEdges(*(*m)[5]);
    if (!dependencies) return std::unexpected(dependencies.error());
    auto evidence = readEvidenceItems(*(*m)[6]);
    if (!evidence) return std::unexpected(evidence.error());
    auto verifiedBy = readVerifiedByEdges(*(*m)[7]);
    if (!verifiedBy) return std::unexpected(verifiedBy.error());
    auto summary = readSnapshotSummary(*(*m)[8]);
    if (!summary) return std::unexpected(summary.error());
    s.tasks = std::move(*tasks);
    s.hierarchy = std::move(*hierarchy);
    s.dependencies = std::move(*dependencies);
    s.evidence = std::move(*evidence);
    s.verifiedBy = std::move(*verifiedBy);
    s.summary = std::move(*summary);
    return s;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// Takes the snapshot by value because checkSnapshot empties it; a caller that no longer needs its
// own should move it in.
std::expected<AcceptedSnapshot, Error> checkFormalTaskSnapshot(FormalTaskSnapshot snapshot,
                                                               std::uint64_t requestedRootId) {
  try {
    return checkSnapshot(snapshot, requestedRootId);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// Compares the declared counts with the lists, then applies two layers of limits: the snapshot's
// own limits must lie between 1 and the built-in maxima, and its contents must fit its own limits.
std::expected<void, Error> checkSnapshotSummary(const FormalTaskSnapshot& s) {
  const SnapshotSummary& m = s.summary;
  if (m.taskCount != s.tasks.size() || m.hierarchyEdgeCount != s.hierarchy.size() ||
      m.dependencyEdgeCount != s.dependencies.size() || m.evidenceCount != s.evidence.size() ||
      m.verifiedByEdgeCount != s.verifiedBy.size()) {
    return std::unexpected(Error::InvalidSummary);
  }
  if (m.maxTasks < 1 || m.maxTasks > kMaxSnapshotTasks || m.maxEdges < 1 ||
      m.maxEdges > kMaxSnapshotEdges || m.maxChars < 1 || m.maxChars > kMaxSnapshotChars ||
      m.taskCount > m.maxTasks || m.usedTextBytes > m.maxChars) {
    return std::unexpected(Error::ResourceLimit);
  }
  std::uint64_t edges = 0;
  // The three edge lists share one limit. With max_edges 10, lists of 4, 3 and 3 pass, while 4, 4
  // and 3 make 11 and fail. The sums are checked for overflow because a wrapped total could look
  // small.
  if (__builtin_add_overflow(m.hierarchyEdgeCount, m.dependencyEdgeCount, &edges) ||
      __builtin_add_overflow(edges, m.verifiedByEdgeCount, &edges) || edges > m.maxEdges) {
    return std::unexpected(Error::ResourceLimit);
  }
  return {};
}

// Status and owner are judged together: a claimed task needs a non-empty, bounded UTF-8 owner, and
// a task in another state must have none. checkSnapshot and countSnapshotFacts both rely on this
// pairing.
std::expected<TaskLifecycle, Error> parseTaskLifecycle(std::string_view status,
                                                       const std::optional<std::string>& claimedBy) {
  if (status == "claimed") {
    if (!claimedBy || claimedBy->empty() || claimedBy->size() > kMaxClaimOwnerBytes ||
        !support::isValidUtf8(*claimedBy)) {
      return std::unexpected(Error::InvalidLifecycle);
    }
    return TaskLifecycle::Claimed;
  }
  if (claimedBy) return std::unexpected(Error::InvalidLifecycle);
  if (status == "open") return TaskLifecycle::Open;
  if (status == "completed") return TaskLifecycle::Completed;
  if (status == "failed") return TaskLifecycle::Failed;
  return std::unexpected(Error::InvalidLifecycle);
}

std::optional<DependencyRelation> parseDependencyRelation(std::string_view word) noexcept {
  if (word == "depends_on") return DependencyRelation::DependsOn;
  if (word == "blocks") return DependencyRelation::Blocks;
  if (word == "precedes") return DependencyRelation::Precedes;
  return std::nullopt;
}

// Accepts 1 to 64 ASCII letters, digits, '#', '-' or '_'. The ranges are spelled out, so the
// answer does not depend on the locale.
bool isEvidenceKind(std::string_view word) noexcept {
  if (word.empty() || word.size() > 64) return false;
  for (char c : word) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '#' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Orders by first, then second. It compares rather than subtracts, since an unsigned difference
// would wrap.
int compareIdPairs(const IdPair& a, const IdPair& b) noexcept {
  if (a.first != b.first) return a.first < b.first ? -1 : 1;
  if (a.second != b.second) return a.second < b.second ? -1 : 1;
  return 0;
}

// Orders by source, relation, then target. Relations compare by their enumerator values, so
// renumbering the enumeration changes which input order is accepted.
int compareDependencyEdges(const AcceptedDependency& a, const AcceptedDependency& b) noexcept {
  if (a.src != b.src) return a.src < b.src ? -1 : 1;
  if (a.relation != b.relation) return a.relation < b.relation ? -1 : 1;
  if (a.dst != b.dst) return a.dst < b.dst ? -1 : 1;
  return 0;
}

// Proves that the hierarchy has no cycle and that every task can be reached from the root. A task
// may have several parents, so this is not a tree check. rootPosition must be a valid position in
// tasks. The root itself can't have a parent: that parent would be either on a cycle or out of
// reach.
std::expected<void, Error> checkHierarchyShape(const std::vector<AcceptedTask>& tasks,
                                               std::size_t rootPosition,
                                               const std::vector<IdPair>& hierarchy) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  try {
    const std::size_t n = tasks.size();
    std::unordered_map<std::uint64_t, std::size_t> index;
    index.reserve(n);
    for (std::size_t i = 0; i < n; ++i) index.emplace(tasks[i].id, i);
    std::vector<std::uint64_t> inDegree(n, 0);
    // Child lists without a vector per task: head holds a parent's latest edge, next the edge
    // before it. If edges 0 and 1 share a parent, head is 1, next[1] is 0 and next[0] is kNone.
    std::vector<std::size_t> head(n, kNone);
    std::vector<std::size_t> child(hierarchy.size());
    std::vector<std::size_t> next(hierarchy.size(), kNone);
    for (std::size_t e = 0; e < hierarchy.size(); ++e) {
      auto parent = index.find(hierarchy[e].first);
      auto kid = index.find(hierarchy[e].second);
      if (parent == index.end() || kid == index.end()) {
        return std::unexpected(Error::ReferentialIntegrity);
      }
      child[e] = kid->second;
      next[e] = head[parent->second];
      head[parent->second] = e;
      if (inDegree[kid->second] == UINT64_MAX) return std::unexpected(Error::ResourceLimit);
      ++inDegree[kid->second];
    }
    // First pass: take tasks without parents, then release each child once its last parent has
    // been taken. This uses up inDegree, which the second pass does not need.
    std::vector<std::size_t> queue;
    queue.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (inDegree[i] == 0) queue.push_back(i);
    }
    // Walks by index because the queue grows during the loop.
    for (std::size_t q = 0; q < queue.size(); ++q) {
      for (std::size_t e = head[queue[q]]; e != kNone; e = next[e]) {
        if (--inDegree[child[e]] == 0) queue.push_back(child[e]);
      }
    }
    // Tasks on a cycle, or below one, never drop to zero. With edges 1-2, 2-3 and 3-2 only task 1
    // is taken, and 1 < 3 reports the cycle.
    if (queue.size() < n) return std::unexpected(Error::HierarchyCycle);

    // Second pass: walk down from the root over the same lists. The visited marks keep a task with
    // two parents from being queued, and counted, twice.
    std::vector<bool> visited(n, false);
    queue.clear();
    visited[rootPosition] = true;
    queue.push_back(rootPosition);
    for (std::size_t q = 0; q < queue.size(); ++q) {
      for (std::size_t e = head[queue[q]]; e != kNone; e = next[e]) {
        if (!visited[child[e]]) {
          visited[child[e]] = true;
          queue.push_back(child[e]);
        }
      }
    }
    // Two tasks without an edge pass the cycle test but stop here, because only the root was
    // reached.
    if (queue.size() < n) return std::unexpected(Error::DisconnectedTask);
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// Writes the canonical form in one fixed member order without white space, so equal snapshots give
// equal bytes. It is not the input format: the summary precedes the tasks, and edge members
// differ. Only an accepted snapshot may be passed, since parts of the text are constants that
// checkSnapshot has proved true.
void writeCanonicalSnapshot(std::string& out, const AcceptedSnapshot& s) {
  using support::writeJsonString;
  const SnapshotSummary& m = s.summary;
  out += "{\"schema_version\":";
  writeJsonString(out, kSnapshotSchema);
  out += ",\"root_id\":";
  appendU64(out, s.rootId);
  out += ",\"revision\":";
  writeJsonString(out, s.revision);
  out += ",\"summary\":{\"task_count\":";
  appendU64(out, m.taskCount);
  out += ",\"hierarchy_edge_count\":";
  appendU64(out, m.hierarchyEdgeCount);
  out += ",\"dependency_edge_count\":";
  appendU64(out, m.dependencyEdgeCount);
  out += ",\"evidence_count\":";
  appendU64(out, m.evidenceCount);
  out += ",\"verified_by_edge_count\":";
  appendU64(out, m.verifiedByEdgeCount);
  out += ",\"used_text_bytes\":";
  appendU64(out, m.usedTextBytes);
  // Constants, because checkSnapshot refuses a truncated snapshot and a stray reason.
  out += ",\"truncated\":false,\"truncate_reason\":null,\"max_tasks\":";
  appendU64(out, m.maxTasks);
  out += ",\"max_edges\":";
  appendU64(out, m.maxEdges);
  out += ",\"max_chars\":";
  appendU64(out, m.maxChars);
  out += "},\"tasks\":[";
  for (std::size_t i = 0; i < s.tasks.size(); ++i) {
    const AcceptedTask& t = s.tasks[i];
    if (i > 0) out += ',';
    out += "{\"id\":";
    appendU64(out, t.id);
    out += ",\"status\":";
    writeJsonString(out, lifecycleWord(t.lifecycle));
    out += ",\"claimed_by\":";
    if (t.lifecycle == TaskLifecycle::Claimed) {
      writeJsonString(out, t.claimedBy);
    } else {
      out += "null";
    }
    out += ",\"text\":";
    writeJsonString(out, t.text);
    out += '}';
  }
  out += "],\"hierarchy\":[";
  for (std::size_t i = 0; i < s.hierarchy.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"src\":";
    appendU64(out, s.hierarchy[i].first);
    // The input has no relation on hierarchy edges; the canonical form adds this fixed word.
    out += ",\"rel\":\"contain\",\"dst\":";
    appendU64(out, s.hierarchy[i].second);
    out += '}';
  }
  out += "],\"dependencies\":[";
  for (std::size_t i = 0; i < s.dependencies.size(); ++i) {
    const AcceptedDependency& d = s.dependencies[i];
    if (i > 0) out += ',';
    out += "{\"src\":";
    appendU64(out, d.src);
    // Named "rel" here, whereas the input calls this member "relation".
    out += ",\"rel\":";
    writeJsonString(out, relationWord(d.relation));
    out += ",\"dst\":";
    appendU64(out, d.dst);
    out += '}';
  }
  out += "],\"evidence\":[";
  for (std::size_t i = 0; i < s.evidence.size(); ++i) {
    const EvidenceItem& e = s.evidence[i];
    if (i > 0) out += ',';
    out += "{\"id\":";
    appendU64(out, e.id);
    out += ",\"kind\":";
    writeJsonString(out, e.kind);
    out += ",\"text\":";
    writeJsonString(out, e.text);
    out += '}';
  }
  out += "],\"verified_by\":[";
  for (std::size_t i = 0; i < s.verifiedBy.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"src\":";
    appendU64(out, s.verifiedBy[i].first);
    out += ",\"rel\":\"verified_by\",\"dst\":";
    appendU64(out, s.verifiedBy[i].second);
    out += '}';
  }
  out += "]}";
}

// The reservation is an estimate that saves regrowth, not a limit: 2 tasks, 1 edge and 10 text
// bytes reserve 512 + 10 + 96 * 3 = 810 bytes. Escapes and long owners may exceed it, and the
// string then grows.
std::string writeCanonicalSnapshot(const AcceptedSnapshot& snapshot) {
  std::string out;
  out.reserve(512 + snapshot.summary.usedTextBytes + 96 * (snapshot.tasks.size() +
                                                           snapshot.hierarchy.size() +
                                                           snapshot.dependencies.size() +
                                                           snapshot.evidence.size() +
                                                           snapshot.verifiedBy.size()));
  writeCanonicalSnapshot(out, snapshot);
  return out;
}

// Fills in only the counts; the flags of SnapshotFacts keep their defaults. Allocation failure is
// not caught here and reaches the caller as std::bad_alloc.
SnapshotFacts countSnapshotFacts(const AcceptedSnapshot& s) {
  SnapshotFacts f;
  f.taskCount = s.tasks.size();
  std::vector<bool> hasEvidence(s.tasks.size(), false);
  std::unordered_map<std::uint64_t, std::size_t> index;
  index.reserve(s.tasks.size());
  for (std::size_t i = 0; i < s.tasks.size(); ++i) {
    index.emplace(s.tasks[i].id, i);
    switch (s.tasks[i].lifecycle) {
      case TaskLifecycle::Open: ++f.openCount; break;
      case TaskLifecycle::Claimed: ++f.claimedCount; break;
      case TaskLifecycle::Completed: ++f.completedCount; break;
      case TaskLifecycle::Failed: ++f.failedCount; break;
    }
  }
  // Marks tasks rather than counting edges, so a task verified by three items still counts once.
  for (const IdPair& e : s.verifiedBy) {
    auto it = index.find(e.first);
    if (it != index.end()) hasEvidence[it->second] = true;
  }
  for (std::size_t i = 0; i < s.tasks.size(); ++i) {
    TaskLifecycle l = s.tasks[i].lifecycle;
    // Evidence on an open or claimed task is not counted. With one completed task, one failed and
    // one open, all having evidence, the count is 2.
    if (hasEvidence[i] && (l == TaskLifecycle::Completed || l == TaskLifecycle::Failed)) {
      ++f.terminalWithEvidenceCount;
    }
  }
  // Equal by proof, not by a second count: parseTaskLifecycle accepts no claimed task without an
  // owner.
  f.claimedWithOwnerCount = f.claimedCount;
  // Likewise, checkHierarchyShape has refused any snapshot with a task out of the root's reach.
  f.reachableTaskCount = f.taskCount;
  return f;
}

}  // namespace engine::tools::formal
