/*
 * Decides whether a candidate settings document may replace the current one, and builds the plan
 * that records the change. The planner checks generations first, then document validity and mode
 * rules, and then compares the locators both documents use to find which are new and which are
 * retired. Those two lists form a transaction record, which has its own validator and a JSON
 * encoder and decoder. A refusal is a plan that carries just an error. An accepted change carries
 * the committed document and the record, whose lists live in an arena the plan owns.
 */
#include "app/mcp/mcp_commit_plan.h"

#include <memory>
#include <new>

#include "app/base/json_buffer_writer.h"
#include "app/mcp/mcp_classification.h"
#include "app/mcp/mcp_registry_check.h"
#include "app/mcp/mcp_registry_compare.h"
#include "app/mcp/mcp_store_files.h"
#include "platform/json/document.h"

namespace app::mcp {
namespace {

// The largest generation has no successor: adding 1 would wrap to 0, so it is refused as a base
// wherever a next generation is needed.
constexpr std::uint64_t kMaxGeneration = ~std::uint64_t{0};

bool contains(std::span<const std::string_view> list, std::string_view x) {
  for (std::string_view l : list) {
    if (l == x) return true;
  }
  return false;
}

McpCommitPlan refused(Error e) {
  McpCommitPlan plan;
  plan.error = e;
  return plan;
}

// Mode rules against the current document; false refuses the candidate.
bool modeAllows(const McpSettingsDocument& current, const McpSettingsDocument& candidate, McpCommitMode mode) {
  // An edit must leave a pending OAuth operation as it is, and the server that operation names
  // must exist in both documents with equal settings. Other servers may be added, changed or
  // removed.
  if (mode == McpCommitMode::Edit) {
    if (!mcpOAuthOperationEqual(current.oauth_operation, candidate.oauth_operation)) return false;
    if (!current.oauth_operation) return true;
    const McpServerRecord* a = findMcpServerById(current.servers, current.oauth_operation->server_id);
    const McpServerRecord* b = findMcpServerById(candidate.servers, current.oauth_operation->server_id);
    return a != nullptr && b != nullptr && mcpServerSettingsEqual(*a, *b);
  }
  // The other modes end an operation, so it must be present before and gone after. Given unique
  // ids, the equal counts and the lookup of each current id below mean no server is added or
  // dropped.
  if (!current.oauth_operation || candidate.oauth_operation || current.servers.size() != candidate.servers.size()) {
    return false;
  }
  const std::string_view opServer = current.oauth_operation->server_id;
  for (const McpServerRecord& was : current.servers) {
    const McpServerRecord* now = findMcpServerById(candidate.servers, was.id);
    if (now == nullptr) return false;
    if (was.id != opServer) {
      if (!mcpServerSettingsEqual(was, *now)) return false;
      continue;
    }
    // In this mode the operation's server may differ in just two ways: the status becomes
    // reauth-required and the grant is gone. Building the expected record and comparing it whole
    // catches an edit to any other compared setting. In the remaining modes that server's settings
    // may change here.
    if (mode == McpCommitMode::ReauthRequired) {
      if (!was.auth.oauth) return false;
      McpServerRecord expected = was;
      expected.auth.oauth->status = kOAuthReauthRequired;
      expected.auth.oauth->grant.reset();
      if (!mcpServerSettingsEqual(expected, *now)) return false;
    }
  }
  return true;
}

// Compares servers by position, so the same servers in another order count as a change. The
// generation is left out, because the candidate's is already one higher by the time this runs.
bool unchanged(const McpSettingsDocument& current, const McpSettingsDocument& candidate) {
  if (current.schema_version != candidate.schema_version ||
      !mcpOAuthOperationEqual(current.oauth_operation, candidate.oauth_operation) ||
      current.servers.size() != candidate.servers.size())
    return false;
  for (std::size_t i = 0; i < current.servers.size(); ++i) {
    if (!mcpServerSettingsEqual(current.servers[i], candidate.servers[i])) return false;
  }
  return true;
}

bool isLocatorChar(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == '_';
}

bool isLocator(std::string_view l, std::uint64_t maxLength) {
  if (l.empty() || l.size() > maxLength) return false;
  for (const char c : l) {
    if (!isLocatorChar(c)) return false;
  }
  return true;
}

}  // namespace

// Checks a record on its own, without the documents: consecutive generations, a shared cap on both
// lists, well-formed locators, and no locator named twice within a list or across the two. A zero
// cap refuses even empty lists.
std::expected<void, Error> validateMcpRegistryTransaction(const McpRegistryTransaction& t, std::uint64_t maxLocators,
                                                          std::uint64_t maxLength) noexcept {
  const auto invalid = std::unexpected(Error::Invalid);
  if (t.schema_version != 1 || t.base_generation == kMaxGeneration) return invalid;
  if (t.target_generation != t.base_generation + 1) return invalid;
  // The candidate count is tested first so that the subtraction cannot wrap. With a cap of 4 and 3
  // candidates, 1 retired locator still fits and 2 are refused.
  if (maxLocators == 0 || t.candidate_locators.size() > maxLocators ||
      t.retired_locators.size() > maxLocators - t.candidate_locators.size())
    return invalid;
  for (std::size_t i = 0; i < t.candidate_locators.size(); ++i) {
    if (!isLocator(t.candidate_locators[i], maxLength)) return invalid;
    for (std::size_t j = 0; j < i; ++j) {
      if (t.candidate_locators[j] == t.candidate_locators[i]) return invalid;
    }
  }
  for (std::size_t i = 0; i < t.retired_locators.size(); ++i) {
    const std::string_view r = t.retired_locators[i];
    if (!isLocator(r, maxLength)) return invalid;
    for (std::size_t j = 0; j < i; ++j) {
      if (t.retired_locators[j] == r) return invalid;
    }
    // A locator cannot be both brought in and retired by the same commit.
    for (const std::pmr::string& c : t.candidate_locators) {
      if (c == r) return invalid;
    }
  }
  return {};
}

// Validates against the built-in limits, then writes into a buffer of the maximum size and trims
// it. The returned string keeps using the memory behind the record's lists, so it must not outlive
// the plan that owns that arena.
std::expected<std::pmr::string, Error> encodeMcpRegistryTransaction(const McpRegistryTransaction& t) {
  if (!validateMcpRegistryTransaction(t, kMcpRegistryLimits.bound(12), kMcpRegistryLimits.bound(13))) {
    return std::unexpected(Error::TransactionEncodeFailed);
  }
  // In the memory of the record's locator lists: a plan's arena, so the registry's allocator.
  std::pmr::string out(t.candidate_locators.get_allocator());
  try {
    out.assign(kMcpTransactionMaxBytes, '\0');
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);  // no room for the record's 64 KiB buffer
  }
  JsonBufferWriter w(out.data(), out.size());
  w.raw("{\"schema_version\":");
  w.number(t.schema_version);
  w.raw(",\"base_generation\":");
  w.number(t.base_generation);
  w.raw(",\"target_generation\":");
  w.number(t.target_generation);
  const auto list = [&](const std::pmr::vector<std::pmr::string>& l) {
    w.raw("[");
    for (std::size_t i = 0; i < l.size(); ++i) {
      if (i != 0) w.raw(",");
      w.string(l[i]);
    }
    w.raw("]");
  };
  w.raw(",\"candidate_locators\":");
  list(t.candidate_locators);
  w.raw(",\"retired_locators\":");
  list(t.retired_locators);
  w.raw("}");
  // Overflow is tested once, after the last write, so a record that does not fit is refused whole
  // and never returned cut short.
  if (w.overflowed()) return std::unexpected(Error::TransactionEncodeFailed);
  out.resize(w.size());
  return out;
}

// Checks the shape and the types only. Generation order, the schema version's value and the
// locator rules are the business of validateMcpRegistryTransaction, which this does not call.
std::expected<McpRegistryTransaction, Error> decodeMcpRegistryTransaction(std::string_view text) noexcept {
  namespace json = platform::json;
  try {
    json::Document doc;
    const auto root = doc.parse(text, json::Limits{kMcpTransactionMaxBytes, 4});
    if (json::ranOutOfMemory(root)) return std::unexpected(Error::OutOfMemory);  // not a damaged file
    if (!root || !root->isObject() || root->size() != 5) return std::unexpected(Error::Invalid);
    McpRegistryTransaction t;
    const auto number = [&](std::string_view key, std::uint64_t& out) {
      const auto n = root->find(key);
      if (!n) return false;
      const auto v = n->asUint64();
      if (!v) return false;
      out = *v;
      return true;
    };
    const auto strings = [&](std::string_view key, std::pmr::vector<std::pmr::string>& out) {
      const auto n = root->find(key);
      if (!n || !n->isArray()) return false;
      for (json::Node e : n->elements()) {
        const auto s = e.asString();
        if (!s) return false;
        out.emplace_back(*s);
      }
      return true;
    };
    std::uint64_t schema = 0;
    // Five members, each of the five names once (the parser refuses repeated names).
    if (!number("schema_version", schema) || schema > 0xFF || !number("base_generation", t.base_generation) ||
        !number("target_generation", t.target_generation) || !strings("candidate_locators", t.candidate_locators) ||
        !strings("retired_locators", t.retired_locators))
      return std::unexpected(Error::Invalid);
    t.schema_version = static_cast<std::uint8_t>(schema);
    return t;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);  // the locators' copies: a shortage, not a damaged file
  }
}

// The lists take their memory from the arena, so the arena member has to be declared, and thus
// initialised, before the transaction.
McpCommitPlan::McpCommitPlan(StateRecord<StateMemoryResource> arena) noexcept
    : memory(std::move(arena)),
      transaction{1, 0, 0, std::pmr::vector<std::pmr::string>(memory.get()),
                  std::pmr::vector<std::pmr::string>(memory.get())} {}

McpCommitPlan& McpCommitPlan::operator=(McpCommitPlan&& other) noexcept {
  // Member-wise assignment would drop this plan's arena before its lists are given back to it;
  // the other plan's lists stay in the other's arena, which comes along.
  if (this != &other) {
    std::destroy_at(this);
    std::construct_at(this, std::move(other));
  }
  return *this;
}

// Writes the document as text and reads that text back, so the result is a separate document made
// through the given allocator, holding what a later read of the same text would give. The text
// buffer is freed on every return path, with the size and alignment it was allocated with.
std::expected<McpSettingsDocument, Error> encodeMcpSettingsDocument(const StateAllocator& allocator,
                                                                   const McpSettingsDocument& document,
                                                                   const McpRegistryLimits& limits) {
  struct Buffer {
    const StateAllocator& allocator;
    char* bytes;
    ~Buffer() {
      if (bytes != nullptr) allocator.free(bytes, kMcpRegistryMaxBytes, 1);
    }
  } buffer{allocator, static_cast<char*>(allocator.allocate(kMcpRegistryMaxBytes, 1))};
  if (buffer.bytes == nullptr) return std::unexpected(Error::OutOfMemory);
  const auto text = writeMcpSettingsDocument(buffer.bytes, kMcpRegistryMaxBytes, document, limits);
  if (!text) return std::unexpected(text.error());
  return readMcpSettingsDocument(*text, limits, allocator);
}

McpCommitPlan planMcpRegistryCommit(const StateAllocator& allocator, const McpSettingsDocument* current,
                                    const McpSettingsDocument& candidate,
                                    std::uint64_t base, std::span<const std::string_view> captured,
                                    const McpRegistryLimits& limits, McpCommitMode mode) {
  if (current != nullptr) {
    if (current->generation != base) return refused(Error::GenerationMismatch);
    // Must precede the next test, where base + 1 would wrap to 0.
    if (base == kMaxGeneration) return refused(Error::GenerationExhausted);
    if (candidate.generation != base + 1 || !validateMcpSettingsDocument(*current, limits)) {
      return refused(Error::InvalidMutation);
    }
  } else {
    // With no current document the base is 0 and the first generation is 1. The mode is not
    // consulted then; the candidate just may not carry an OAuth operation.
    if (base != 0) return refused(Error::GenerationMismatch);
    if (candidate.generation != 1) return refused(Error::InvalidMutation);
  }
  if (!validateMcpSettingsDocument(candidate, limits)) return refused(Error::InvalidMutation);
  // The mode's check copies a server of the current document, in that document's memory.
  bool allowed = false;
  try {
    allowed = current != nullptr ? modeAllows(*current, candidate, mode) : !candidate.oauth_operation.has_value();
  } catch (const std::bad_alloc&) {
    return refused(Error::OutOfMemory);
  }
  if (!allowed) return refused(Error::InvalidMutation);
  // A commit may carry a failing server over unchanged, but may not create or edit one.
  for (const McpServerRecord& s : candidate.servers) {
    if (!classifyMcpServerConnection(s, limits).failed) continue;
    const McpServerRecord* was = current != nullptr ? findMcpServerById(current->servers, s.id) : nullptr;
    if (was == nullptr || !mcpServerSettingsEqual(*was, s)) return refused(Error::InvalidMutation);
  }
  // A no-op needs an empty captured list too. With captured locators the checks below run and
  // refuse, since an unchanged document has no new reference for them.
  if (current != nullptr && captured.empty() && unchanged(*current, candidate)) return McpCommitPlan{};

  // The locators in use and wanted, as scratch lists of the allocator's memory.
  StateMemoryResource scratch(allocator);
  std::pmr::vector<std::string_view> used(&scratch);
  std::pmr::vector<std::string_view> wanted(&scratch);
  if (current != nullptr && !collectMcpCredentialLocators(current->servers, used, limits.bound(13))) {
    return refused(Error::OutOfMemory);
  }
  if (!collectMcpCredentialLocators(candidate.servers, wanted, limits.bound(13))) return refused(Error::OutOfMemory);
  // Captured locators must be exactly those wanted but not yet used, each once. With used {a, b}
  // and wanted {b, c}, captured has to be {c}; the record then lists c as candidate and a as
  // retired.
  for (std::size_t i = 0; i < captured.size(); ++i) {
    const std::string_view l = captured[i];
    if (!isLocator(l, limits.bound(13)) || contains(used, l) || !contains(wanted, l)) {
      return refused(Error::InvalidMutation);
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (captured[j] == l) return refused(Error::InvalidMutation);
    }
  }
  for (std::string_view l : wanted) {
    if (contains(used, l)) continue;
    bool isCaptured = false;
    for (std::string_view c : captured) isCaptured = isCaptured || c == l;
    // A new reference must come with the secret captured for it.
    if (!isCaptured) return refused(Error::InvalidMutation);
  }
  std::size_t retired = 0;
  for (std::string_view l : used) retired += contains(wanted, l) ? 0 : 1;
  // Captured stands for the new locators here, so this sum is the record's total. In the example
  // above it is 1 + 1 = 2.
  if (captured.size() + retired > limits.bound(12)) return refused(Error::InvalidMutation);

  auto committed = encodeMcpSettingsDocument(allocator, candidate, limits);
  if (!committed) return refused(committed.error());
  // The locator lists, in the plan's arena.
  std::optional<McpCommitPlan> made;
  try {
    made.emplace(makeStateRecord<StateMemoryResource>(allocator, allocator));
    McpRegistryTransaction& t = made->transaction;
    for (std::string_view l : wanted) {
      if (!contains(used, l)) t.candidate_locators.emplace_back(l);
    }
    for (std::string_view l : used) {
      if (!contains(wanted, l)) t.retired_locators.emplace_back(l);
    }
  } catch (const std::bad_alloc&) {
    return refused(Error::OutOfMemory);
  }
  McpCommitPlan& plan = *made;
  McpRegistryTransaction& t = plan.transaction;
  t.schema_version = 1;
  t.base_generation = current != nullptr ? current->generation : 0;
  t.target_generation = candidate.generation;
  if (!validateMcpRegistryTransaction(t, limits.bound(12), limits.bound(13))) return refused(Error::InvalidMutation);
  plan.committed = std::move(*committed);
  plan.committedPresent = true;
  plan.changed = true;
  // The plan is a reference into the optional, so the move has to be spelled out; it carries the
  // arena along with the lists that live in it.
  return std::move(plan);
}

}  // namespace app::mcp
