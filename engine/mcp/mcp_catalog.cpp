/*
 * Turns a list of server definitions into a published catalog snapshot, for an apply or for a
 * refresh. Both pass the control gate first; buildMcpCatalog then carries servers over or contacts
 * them on threads, enters the results one after another on the calling thread, and sorts and
 * fingerprints them. The finished snapshot is swapped in under the published lock, and the old one
 * is released after that lock is dropped. Connector holds taken on the way sit in Leases until the
 * snapshot takes them over, so an early return gives them back.
 */
#include "engine/mcp/mcp_catalog.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <system_error>
#include <thread>

#include "engine/mcp/mcp_tools_list.h"
#include "engine/mcp/tool_schema.h"
#include "engine/support/clock.h"
#include "platform/crypto/sha256.h"

namespace engine::mcp {
namespace {

using platform::crypto::Sha256;

// Hashes the eight bytes as they lie in memory, so the digest depends on the byte order of the
// machine.
void feedU64(Sha256& sha, std::uint64_t v) {
  sha.update(std::string_view(reinterpret_cast<const char*>(&v), sizeof v));
}
void feedDigest(Sha256& sha, const Digest32& d) { sha.update(std::span<const std::uint8_t>(d.data(), d.size())); }

// The first test keeps the sum from wrapping: with account 10 and bytes UINT64_MAX - 5 the room
// left is 5, so the result is false and the account stays 10. Over budget is false too, but the
// account has then already grown; the callers end the build in both cases. Landing exactly on the
// budget passes.
bool charge(std::uint64_t& account, std::uint64_t bytes, std::uint64_t budget) noexcept {
  if (account > UINT64_MAX - bytes) return false;
  account += bytes;
  return account <= budget;
}

// The holds a build has taken; released unless the build hands them to its snapshot.
class Leases {
 public:
  explicit Leases(McpManager& manager) : manager_(manager) {}
  Leases(const Leases&) = delete;
  Leases& operator=(const Leases&) = delete;
  // Each release takes the registry lock, so a Leases must not be destroyed by a thread that holds
  // that lock.
  ~Leases() {
    for (std::uint64_t key : ids_) releaseMcpConnectorHold(manager_, key);
  }
  void add(std::uint64_t id) { ids_.push_back(id); }
  void handOver() noexcept { ids_.clear(); }

 private:
  McpManager& manager_;
  std::vector<std::uint64_t> ids_;
};

// Keeps a server's two halves together while the build sorts; they are split at the end into
// catalog->servers and details->records, which must agree index by index.
struct BuiltServer {
  McpServerEntry entry;
  McpCatalogServerRecord record;
};

struct Build {
  McpCatalogManager& manager;
  bool applyMode;
  const McpCatalogSnapshot* previous;
  const McpCatalogDetails* details;
  // Starts above zero, so a budget of 100 fails even for a build with no servers and no issues:
  // 176 + 0 is more than 100.
  std::uint64_t account = 176;
  std::vector<BuiltServer> servers;
  std::vector<McpCatalogIssue> issues;
  Leases leases;

  Build(McpCatalogManager& m, bool apply, const McpCatalogSnapshot* prev)
      : manager(m), applyMode(apply), previous(prev), details(prev != nullptr ? mcpCatalogDetails(*prev) : nullptr),
        leases(m.published) {}

  // The cap counts the marker as well. With maxIssues 4, three issues are stored, the fourth call
  // stores the Truncated marker in place of its issue, and later calls store nothing. With
  // maxIssues 1 the marker is the sole entry.
  void addIssue(McpCatalogIssue issue) {
    const std::uint64_t max = manager.limits.maxIssues;
    if (issues.size() + 1 < max) {
      issues.push_back(std::move(issue));
    } else if (issues.size() + 1 == max) {
      McpCatalogIssue marker;
      marker.category = McpIssueCategory::Truncated;
      issues.push_back(std::move(marker));
    }
  }

  void serverIssue(const McpServerDefinition& def, const McpServerFailure& failure, std::string_view limit = {}) {
    McpCatalogIssue issue;
    issue.serverIdentity = def.bindingIdentity;
    issue.issueClass = failure.connectionClass;
    if (!limit.empty()) issue.detail = std::string(limit);
    // Class 0 marks a protocol issue, and just then do code and phase mean something; for a
    // connection failure they keep their zero defaults and issueClass tells the kind.
    if (failure.connectionClass == 0) {
      issue.code = static_cast<std::uint16_t>(failure.issue.code);
      issue.phase = static_cast<std::uint8_t>(failure.issue.phase);
    }
    addIssue(std::move(issue));
  }
};

const McpServerDefinition* findDefinition(const McpServerDefinitions& defs, const Digest32& identity) {
  for (const McpServerDefinition& d : defs) {
    if (d.bindingIdentity == identity) return &d;
  }
  return nullptr;
}

// The index found also selects the server's record in the snapshot's details, which are kept in
// the same order.
std::optional<std::size_t> findServer(const McpCatalogSnapshot& catalog, const Digest32& identity) {
  for (std::size_t i = 0; i < catalog.servers.size(); ++i) {
    if (catalog.servers[i].serverBindingId == identity) return i;
  }
  return std::nullopt;
}

bool limitsUsable(const McpLimits& l) noexcept {
  return l.maxResponseBytes != 0 && l.maxTools != 0 && l.maxToolNameBytes != 0 && l.maxTextBytes != 0 &&
         l.maxSchemaBytes != 0 && l.maxCursorBytes != 0 && l.maxSupportedVersions != 0 && l.maxJsonValues != 0 &&
         l.maxJsonDepth != 0 && l.maxSchemaBytes <= l.maxResponseBytes;
}

JsonLimits jsonLimitsOf(const McpLimits& l) noexcept {
  return JsonLimits{l.maxJsonValues, l.maxResponseBytes + 1, l.maxJsonValues, l.maxJsonDepth};
}

// Carries a fresh, live, unchanged server over from the previous snapshot. False when it cannot.
std::expected<bool, Error> carryOver(Build& b, const McpServerDefinition& def) {
  // A refresh passes neither apply mode nor a previous snapshot, so it stops here for each server
  // and contacts them all.
  if (!b.applyMode || b.previous == nullptr || b.details == nullptr) return false;
  // The active definitions describe what the previous snapshot was built from, because
  // applyMcpServers replaces them only after the new snapshot is published.
  const McpServerDefinition* current = findDefinition(b.manager.definitions, def.bindingIdentity);
  if (current == nullptr || !mcpServerDefinitionsEqual(*current, def)) return false;
  auto index = findServer(*b.previous, def.bindingIdentity);
  if (!index) return false;
  const McpServerEntry& old = b.previous->servers[*index];
  const McpCatalogServerRecord& record = b.details->records[*index];
  // Strictly before the deadline: a clock reading equal to it already counts as stale.
  if (!(b.previous->clock() < old.freshnessDeadline)) return false;
  // The new snapshot needs a hold of its own. A connector held once by the old snapshot goes to 2
  // here and back to 1 when the old snapshot is released, so the session stays open across the
  // swap.
  auto held = holdMcpConnector(b.manager.published, record.connectorId);
  if (!held) return std::unexpected(held.error());
  if (!*held) return false;
  // Recorded before the charge, so that a failed charge gives the hold back through the leases.
  b.leases.add(record.connectorId);
  if (!charge(b.account, record.charge, b.manager.limits.catalogByteBudget)) {
    return std::unexpected(Error::ResourceLimit);
  }
  // The old deadline is copied unchanged: carrying a server over does not make it fresh for
  // longer.
  b.servers.push_back(BuiltServer{old, record});
  return true;
}

Digest32 serverFingerprint(const Digest32& identity, std::uint8_t version, const std::vector<McpToolDescriptor>& tools) {
  std::vector<Digest32> digests;
  digests.reserve(tools.size());
  for (const McpToolDescriptor& t : tools) {
    Sha256 sha;
    feedU64(sha, t.toolName.size());
    sha.update(t.toolName);
    feedDigest(sha, t.schemaFingerprint);
    digests.push_back(sha.digest());
  }
  // Sorting makes the fingerprint independent of the order in which the server listed its tools.
  std::sort(digests.begin(), digests.end());
  Sha256 sha;
  // The explicit length takes in the closing zero byte, 31 characters and the zero making 32; a
  // string_view made from the pointer alone would stop before it. A changed label needs a changed
  // length.
  sha.update(std::string_view("duvadavaz-r6-mcp-server-catalog\0", 32));
  feedDigest(sha, identity);
  sha.update(kMcpProtocolVersions[version]);
  for (const Digest32& d : digests) feedDigest(sha, d);
  return sha.digest();
}

// What contacting one server brought back before it enters the build: its open session, the
// negotiated version and the listing, or how the server failed.
struct Reached {
  std::shared_ptr<McpLiveSession> session;
  McpToolListing listing;
  std::uint8_t version = 0;
  std::optional<McpServerFailure> failure;
  std::string limit;  // the limit a listing broke, with a failure of class 9
};

// The manager whose build the current thread contacts a server for: a connector callback on it
// that enters the same manager's control gate is refused as re-entrant, as on the calling thread.
thread_local const McpCatalogManager* tContactingFor = nullptr;

// Contacts one server: the guard, the negotiation and the listing. Nothing of the build is
// touched, so the servers of one build can be contacted at once. Errors: OutOfMemory.
std::expected<Reached, Error> reach(const McpCatalogManager& manager, const McpServerDefinition& def) {
  Reached reached;
  // A failure is returned as a value, not as an Error: enter() turns it into this server's issue,
  // while an Error from here ends the whole build.
  auto fail = [&](const McpServerFailure& failure, std::string_view limit = {}) -> std::expected<Reached, Error> {
    reached.failure = failure;
    reached.limit = std::string(limit);
    reached.session.reset();  // a failed server's connection ends at once
    return std::move(reached);
  };
  // Checked before a session is made, so unusable limits cost no connection and are reported like
  // any other failure of this server.
  if (!limitsUsable(def.limits) || def.bindingIdentity == Digest32{} || def.requestTimeoutMs == 0 ||
      manager.limits.catalogByteBudget == 0) {
    return fail(McpServerFailure{kMcpClassServerResourceLimit, {}});
  }
  auto session = std::make_shared<McpLiveSession>();
  auto own = shareMcpServerDefinition(def);
  if (!own) return std::unexpected(own.error());
  session->definition = std::move(*own);
  McpServerSlot& slot = session->slot;
  // The slot points at the session's own copy, which outlives the caller's list. The session is
  // shared by pointer and never moved, so this address holds for its whole life.
  slot.definition = &session->definition;
  slot.catalogByteBudget = manager.limits.catalogByteBudget;
  reached.session = session;

  auto negotiated = negotiateMcpServer(slot);
  if (!negotiated) return std::unexpected(negotiated.error());
  if (auto* failure = std::get_if<McpServerFailure>(&*negotiated)) return fail(*failure);
  reached.version = std::get<McpNegotiated>(*negotiated).versionIndex;
  reached.listing.versionIndex = reached.version;
  // If slot.tools is not set after the negotiation, no listing is requested and the server enters
  // the catalog with no tools.
  if (slot.tools) {
    auto listed = listMcpTools(slot, reached.version);
    if (!listed) {
      // Lack of memory ends the build; the other errors become a failure of this server alone. For
      // a resource limit, the text in slot.brokenLimit goes along and ends up as the issue's
      // detail.
      switch (listed.error()) {
        case Error::OutOfMemory:
          return std::unexpected(Error::OutOfMemory);
        case Error::ResourceLimit:
          return fail(McpServerFailure{kMcpClassServerResourceLimit, {}}, slot.brokenLimit);
        case Error::TransportFailure:
          return fail(mcpServerFailure(slot, McpIssueCode::InvalidField, McpIssuePhase::ToolsList));
        default:
          return fail(McpServerFailure{0, McpProtocolIssue{0, false, McpIssueCode::InvalidField, McpIssuePhase::ToolsList}});
      }
    }
    reached.listing = std::move(*listed);
  }
  return reached;
}

// Runs as a thread's body, where an escaping exception would end the process, so bad_alloc is
// turned into a result. The former marker is put back afterwards, because a contact made for one
// manager can lead, through a callback, to a build of another on the same thread.
std::expected<Reached, Error> reachOnThisThread(const McpCatalogManager& manager, const McpServerDefinition& def) noexcept {
  const McpCatalogManager* outer = tContactingFor;
  tContactingFor = &manager;
  std::expected<Reached, Error> result = std::unexpected(Error::OutOfMemory);
  try {
    result = reach(manager, def);
  } catch (const std::bad_alloc&) {
    result = std::unexpected(Error::OutOfMemory);
  }
  tContactingFor = outer;
  return result;
}

// Contacts the servers at once, each on a thread of its own (the calling thread takes the last
// one, and any whose thread could not be started), so a server that answers only at its time-out
// holds the build for that one time-out while the others are contacted beside it. The results
// stay in configuration order.
std::vector<std::expected<Reached, Error>> reachAll(const McpCatalogManager& manager,
                                                    const std::vector<const McpServerDefinition*>& defs) {
  // Sized once before the threads start. Each contact writes just its own element and the vector
  // is not resized, so no lock is needed.
  std::vector<std::expected<Reached, Error>> results(defs.size());
  std::vector<std::thread> threads;
  // Both vectors get their room before the first thread starts. Growing later could throw while
  // threads run, and destroying a joinable std::thread terminates the process.
  threads.reserve(defs.size());
  std::vector<std::size_t> here;
  here.reserve(defs.size());
  // Written as i + 1 < size so that an empty list does not wrap. With three servers, 0 and 1 get
  // threads and 2 runs here; a single server needs no thread.
  for (std::size_t i = 0; i + 1 < defs.size(); ++i) {
    try {
      threads.emplace_back([&manager, &results, &defs, i] { results[i] = reachOnThisThread(manager, *defs[i]); });
    } catch (const std::system_error&) {
      here.push_back(i);
    }
  }
  if (!defs.empty()) here.push_back(defs.size() - 1);
  for (const std::size_t i : here) results[i] = reachOnThisThread(manager, *defs[i]);
  // The threads use results and defs by reference, so they must all have ended before this
  // function returns.
  for (std::thread& t : threads) t.join();
  return results;
}

// Enters one contacted server into the build: a server in the catalog, an issue, or the end of
// the build. A server that failed is that server's issue, in apply mode as in refresh mode, new or
// not: one server that cannot be loaded never keeps the others of the configuration from being
// applied.
std::expected<void, Error> enter(Build& b, const McpServerDefinition& def, Reached& reached) {
  if (reached.failure) {
    // Lack of memory reported as a connection class is treated like the plain error: it ends the
    // build instead of becoming an issue.
    if (reached.failure->connectionClass == kMcpClassOutOfMemory) return std::unexpected(Error::OutOfMemory);
    b.serverIssue(def, *reached.failure, reached.limit);
    return {};
  }
  std::shared_ptr<McpLiveSession> session = std::move(reached.session);
  McpToolListing& listing = reached.listing;
  const std::uint8_t version = reached.version;
  const std::uint64_t budget = b.manager.limits.catalogByteBudget;
  std::uint64_t serverCharge = 112 + listing.meta.size();
  // Counts each listed tool once as received. A tool that is accepted is counted again below for
  // its descriptor, so a refused one costs just this first share.
  for (const McpToolRecord& t : listing.tools) serverCharge += mcpToolRecordFootprint(t);

  // Register the live session: from here on the build holds it, and the connector owns it.
  auto connector = std::make_unique<McpConnector>();
  connector->started = true;
  // The callback shares ownership of the session, so the slot still exists when the connector is
  // closed, even if the snapshot's records are already gone.
  connector->close = [session] { closeMcpSession(session->slot); };
  McpConnector* live = connector.get();
  std::uint64_t key = 0;
  {
    std::lock_guard lock(b.manager.published.lock);
    key = b.manager.nextConnectorKey++;
    b.manager.published.holds.push_back(McpConnectorHold{key, live, 1});
    // Ownership is given up only after push_back has succeeded; if that throws, the unique_ptr
    // still destroys the connector. The entry starts with a count of 1, which is this build's
    // hold.
    connector.release();
  }
  // From here an early return, such as the one for a namespace of 25 bytes, gives the hold back
  // and with it closes the session.
  b.leases.add(key);

  BuiltServer server;
  server.entry.serverName = def.nameSpace;
  server.entry.serverBindingId = def.bindingIdentity;
  server.entry.protocol = static_cast<McpProtocol>(version);
  server.entry.jsonLimits = jsonLimitsOf(def.limits);
  server.entry.byteLimit = def.limits.maxSchemaBytes;
  server.entry.connector = live;
  server.record.connectorId = key;
  server.record.limits = def.limits;
  if (def.nameSpace.empty() || def.nameSpace.size() > 24) return std::unexpected(Error::InvalidConfig);
  const SchemaLimits schemaLimits{jsonLimitsOf(def.limits), def.limits.maxSchemaBytes};
  for (McpToolRecord& tool : listing.tools) {
    const std::string modelName = mcpModelFacingName(def.nameSpace, def.bindingIdentity, tool.name);
    // Such a tool is left out and noted as an issue; the server and its other tools stay in the
    // catalog.
    if (tool.taskSupport == 2) {
      McpCatalogIssue issue;
      issue.category = McpIssueCategory::Tool;
      issue.toolName = tool.name;
      issue.issueClass = 1;
      issue.serverIdentity = def.bindingIdentity;
      b.addIssue(std::move(issue));
      continue;
    }
    ToolListEntry entry{tool.name, tool.title, tool.description, tool.inputSchema, std::nullopt};
    if (tool.hasOutputSchema) entry.outputSchema = tool.outputSchema;
    auto validated = validateToolInputSchema(modelName, entry, schemaLimits);
    // An Error ends the build, whereas a SchemaRefusal, handled next, costs just this one tool.
    if (!validated) return std::unexpected(validated.error());
    if (auto* refusal = std::get_if<SchemaRefusal>(&*validated)) {
      McpCatalogIssue issue;
      issue.category = McpIssueCategory::Tool;
      issue.toolName = tool.name;
      issue.code = static_cast<std::uint16_t>(refusal->code);
      issue.detail = std::string(schemaKeywordText(refusal->keyword));
      issue.serverIdentity = def.bindingIdentity;
      b.addIssue(std::move(issue));
      continue;
    }
    serverCharge += 248 + modelName.size() + mcpToolRecordFootprint(tool);
    McpToolDescriptor d;
    // The strings are moved out of the listing only now, after the name, the validation and the
    // footprint have read them.
    d.toolName = std::move(tool.name);
    d.serverBindingId = tool.serverIdentity;
    d.schemaFingerprint = tool.schemaFingerprint;
    d.title = std::move(tool.title);
    d.description = std::move(tool.description);
    d.inputSchema = std::move(tool.inputSchema);
    d.outputSchema = std::move(tool.outputSchema);
    d.hasOutputSchema = tool.hasOutputSchema;
    d.modelFacingName = modelName;
    server.entry.tools.push_back(std::move(d));
  }
  serverCharge += 192 + def.nameSpace.size();
  // A server that does not fit the budget ends the build with ResourceLimit; it is not turned into
  // an issue.
  if (!charge(b.account, serverCharge, budget)) return std::unexpected(Error::ResourceLimit);
  // Kept so that carryOver can charge the same amount later without the listing.
  server.record.charge = serverCharge;
  // Made after the loop, so it covers the accepted tools alone; a refused tool shows up as an
  // issue but not in the fingerprint.
  server.record.serverFingerprint = serverFingerprint(def.bindingIdentity, version, server.entry.tools);
  session->serverDigest = server.record.serverFingerprint;
  server.record.session = session;

  const Int128 now = b.manager.clock();
  // The server's hint wins over the default but not over the maximum: with the default limits, a
  // hint of 600000 ms is cut to 300000 ms, which is 300000000000 ns. A hint of 0 puts the deadline
  // at now, so the entry is never fresh and is contacted again by the next build.
  const double ttl = listing.hints ? listing.hints->ttlMs : static_cast<double>(b.manager.limits.defaultTtlMs);
  // Must come before the conversion to an integer, which is undefined for NaN or infinity. Such a
  // value or a negative one ends the build.
  if (!std::isfinite(ttl) || ttl < 0) return std::unexpected(Error::InvalidConfig);
  const double capped = std::min(ttl, static_cast<double>(b.manager.limits.maxTtlMs));
  const auto nanos = static_cast<Int128>(std::ceil(capped * 1000000.0));
  server.entry.freshnessDeadline = now + nanos;
  server.record.cacheScope = listing.hints ? listing.hints->scope : 0;
  b.servers.push_back(std::move(server));
  return {};
}

struct CatalogDeleter {
  // Drops a reference instead of calling delete, since the snapshot was made from a memory
  // resource and may be shared.
  void operator()(McpCatalogSnapshot* c) const noexcept { releaseMcpCatalogSnapshot(c); }
};
using CatalogPtr = std::unique_ptr<McpCatalogSnapshot, CatalogDeleter>;

// The snapshot's clock, carrying the catalog's own records.
struct CatalogClock {
  std::shared_ptr<McpCatalogDetails> details;
  std::function<Int128()> now;
  Int128 operator()() const { return now(); }
};

std::expected<CatalogPtr, Error> buildMcpCatalog(McpCatalogManager& manager, const McpServerDefinitions& defs,
                                                std::uint64_t generation, const McpCatalogSnapshot* previous,
                                                bool applyMode) {
  Build b(manager, applyMode, previous);
  std::vector<const McpServerDefinition*> toContact;
  // Carrying over comes first, so that a full hold count or an exceeded budget found there ends
  // the build before a server is contacted.
  for (const McpServerDefinition& def : defs) {
    auto carried = carryOver(b, def);
    if (!carried) return std::unexpected(carried.error());
    if (!*carried) toContact.push_back(&def);
  }
  std::vector<std::expected<Reached, Error>> reached = reachAll(manager, toContact);
  for (std::size_t i = 0; i < toContact.size(); ++i) {
    if (!reached[i]) return std::unexpected(reached[i].error());
    auto entered = enter(b, *toContact[i], *reached[i]);
    if (!entered) return std::unexpected(entered.error());
  }
  // Brings carried and contacted servers into one order by identity, so the catalog fingerprint
  // does not depend on the order of the configuration.
  std::sort(b.servers.begin(), b.servers.end(), [](const BuiltServer& x, const BuiltServer& y) {
    return x.entry.serverBindingId < y.entry.serverBindingId;
  });
  // Each issue costs a flat 88 bytes: a full list of 4096 adds 360448 to the account.
  if (!charge(b.account, 88 * b.issues.size(), manager.limits.catalogByteBudget)) {
    return std::unexpected(Error::ResourceLimit);
  }
  auto details = std::make_shared<McpCatalogDetails>();
  std::pmr::memory_resource* memory = std::pmr::new_delete_resource();
  CatalogPtr catalog(std::pmr::polymorphic_allocator<McpCatalogSnapshot>(memory).new_object<McpCatalogSnapshot>());
  catalog->allocator = memory;
  // The clock gets its own copy of the shared pointer, so the records, issues and creation time
  // filled in below are visible through it.
  catalog->clock = CatalogClock{details, manager.clock};
  catalog->catalogGeneration = generation;
  Sha256 sha;
  // The same label as in emptyMcpCatalogFingerprint; with no servers the loop adds nothing and the
  // two digests are equal, so the labels must change together.
  sha.update(std::string_view("duvadavaz-r6-mcp-runtime-catalog\0", 33));
  for (BuiltServer& s : b.servers) {
    feedDigest(sha, s.entry.serverBindingId);
    feedDigest(sha, s.record.serverFingerprint);
    catalog->servers.push_back(std::move(s.entry));
    details->records.push_back(s.record);
  }
  catalog->catalogFingerprint = sha.digest();
  details->issues = std::move(b.issues);
  details->createdAt = manager.clock();
  // From here on the snapshot's release gives back the holds the leases took.
  catalog->manager = &manager.published;
  // Nothing can throw between setting the manager and this call, so the holds have one owner at a
  // time: the leases before, the snapshot after.
  b.leases.handOver();
  return catalog;
}

// The control gate: ReentrantControlCall for the thread inside; others wait.
std::expected<void, Error> enterControl(McpCatalogManager& m) {
  // A contact thread is not the gate's owner, so the owner test below would miss it. Letting it
  // wait would deadlock, as the operation holding the gate joins that thread.
  if (tContactingFor == &m) return std::unexpected(Error::ReentrantControlCall);
  std::unique_lock lock(m.gateLock);
  if (m.busy && m.owner == std::this_thread::get_id()) return std::unexpected(Error::ReentrantControlCall);
  m.gateFree.wait(lock, [&] { return !m.busy; });
  m.busy = true;
  m.owner = std::this_thread::get_id();
  return {};
}

void leaveMcpControl(McpCatalogManager& m) noexcept {
  {
    std::lock_guard lock(m.gateLock);
    m.busy = false;
    m.owner = std::thread::id();
  }
  // All waiters are woken, and each tests busy again under the lock, so one gets in and the rest
  // go on waiting.
  m.gateFree.notify_all();
}

// Leaves the gate but does not enter it: create one only after enterControl has succeeded. A copy
// would leave a second time.
struct GateHold {
  McpCatalogManager& m;
  ~GateHold() { leaveMcpControl(m); }
};

// Order does not matter. Given distinct identities within each list, equal sizes and a match for
// each entry mean the same set.
bool definitionsEqual(const McpServerDefinitions& current, const McpServerDefinitions& next) {
  if (current.size() != next.size()) return false;
  for (const McpServerDefinition& c : current) {
    const McpServerDefinition* n = findDefinition(next, c.bindingIdentity);
    if (n == nullptr || !mcpServerDefinitionsEqual(c, *n)) return false;
  }
  return true;
}

// Under the snapshot lock: every definition has a fresh, live server of the same namespace.
bool covered(McpCatalogManager& m, const McpCatalogSnapshot* s, const McpServerDefinitions& defs) {
  const McpCatalogDetails* details = s != nullptr ? mcpCatalogDetails(*s) : nullptr;
  // A server that failed in the last build is missing from the snapshot: three definitions against
  // two servers is not covered, so applying the same revision again retries the third and can
  // carry the other two over.
  if (details == nullptr || s->servers.size() != defs.size()) return false;
  const Int128 now = s->clock();
  for (const McpServerDefinition& d : defs) {
    auto index = findServer(*s, d.bindingIdentity);
    if (!index) return false;
    const McpServerEntry& entry = s->servers[*index];
    if (entry.serverName != d.nameSpace || !(now < entry.freshnessDeadline)) return false;
    bool live = false;
    for (const McpConnectorHold& h : m.published.holds) {
      if (h.key == details->records[*index].connectorId) live = h.connector != nullptr;
    }
    if (!live) return false;
  }
  return true;
}

McpCatalogSnapshot* currentCatalog(McpCatalogManager& m) noexcept { return m.published.current; }

}  // namespace

std::expected<bool, Error> holdMcpConnector(McpManager& manager, std::uint64_t key) noexcept {
  std::lock_guard lock(manager.lock);
  for (McpConnectorHold& h : manager.holds) {
    if (h.key != key) continue;
    // Refused at the top of the range, because wrapping to 0 would make a connector in use look
    // unheld.
    if (h.count == UINT32_MAX) return std::unexpected(Error::ResourceLimit);
    ++h.count;
    return true;
  }
  return false;
}

void releaseMcpConnectorHold(McpManager& manager, std::uint64_t key) noexcept {
  std::unique_lock lock(manager.lock);
  for (McpConnectorHold& h : manager.holds) {
    if (h.key == key) {
      // Gives up the lock, after which the list may change, so neither h nor the loop may be used
      // again. A key that is not found is ignored.
      releaseMcpConnector(manager, lock, h);  // unlocks
      return;
    }
  }
}

const McpCatalogDetails* mcpCatalogDetails(const McpCatalogSnapshot& snapshot) noexcept {
  // target() matches the exact type, so a snapshot with any other clock yields null here.
  const CatalogClock* clock = snapshot.clock.target<CatalogClock>();
  return clock != nullptr ? clock->details.get() : nullptr;
}

McpCatalogManager::~McpCatalogManager() {
  // Done in the destructor's body, while published still exists, because the snapshot gives its
  // connector holds back to it.
  releaseMcpCatalogSnapshot(published.current);
  published.current = nullptr;
}

std::string mcpModelFacingName(std::string_view nameSpace, const Digest32& bindingIdentity, std::string_view toolName) {
  Sha256 sha;
  sha.update(std::string_view("duvadavaz-r6-mcp-model-tool\0", 28));
  feedDigest(sha, bindingIdentity);
  sha.update(toolName);
  const Digest32 digest = sha.digest();
  std::string name = "mcp__";
  name += nameSpace;
  name += "__";
  // Half of the 32-byte digest gives 32 hex digits, so a 24-byte namespace makes a name of 5 + 24
  // + 2 + 32 = 63 bytes. The tool's own name enters through the digest alone, and equal tool names
  // on two servers are told apart by the identity hashed before them.
  name += platform::crypto::toHex(std::span<const std::uint8_t>(digest.data(), 16));
  return name;
}

Digest32 emptyMcpCatalogFingerprint() noexcept {
  return platform::crypto::sha256(std::string_view("duvadavaz-r6-mcp-runtime-catalog\0", 33));
}

std::expected<std::unique_ptr<McpCatalogManager>, Error> createMcpManager(const McpServerDefinitions& initial,
                                                                         const McpManagerLimits& limits) noexcept {
  if (limits.maxServers == 0 || limits.maxNamespaceBytes == 0 || limits.maxIssues == 0 ||
      limits.catalogByteBudget == 0 || limits.defaultTtlMs == 0 || limits.maxTtlMs == 0 ||
      limits.defaultTtlMs > limits.maxTtlMs || initial.size() > limits.maxServers) {
    return std::unexpected(Error::InvalidConfig);
  }
  try {
    auto copies = copyMcpServerEntries(initial, limits.maxServers, limits.maxNamespaceBytes);
    if (!copies) return std::unexpected(copies.error());
    // No server is contacted here; readMcpCatalog answers NotRefreshed until an apply or a refresh
    // has published a snapshot.
    auto manager = std::make_unique<McpCatalogManager>();
    manager->definitions = std::move(*copies);
    manager->limits = limits;
    manager->clock = [] { return support::monotonicNanos(); };
    return manager;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<McpApplyResult, Error> applyMcpServers(McpCatalogManager& m, std::uint64_t revision,
                                                     const McpServerDefinitions& entries) noexcept {
  try {
    // Copied and checked before the gate, so faulty entries are refused without waiting for a
    // running operation.
    auto copies = copyMcpServerEntries(entries, m.limits.maxServers, m.limits.maxNamespaceBytes);
    if (!copies) return std::unexpected(copies.error());
    if (auto entered = enterControl(m); !entered) return std::unexpected(entered.error());
    GateHold gate{m};
    McpCatalogSnapshot* s = nullptr;
    std::uint64_t generation = 0, desired = 0, active = 0;
    bool rejected = false, isCovered = false;
    {
      std::lock_guard lock(m.published.lock);
      // The pointer stays usable after the lock is dropped: current is replaced only by operations
      // inside the gate, which this call holds, and the manager keeps its reference until then.
      s = currentCatalog(m);
      generation = s != nullptr ? s->catalogGeneration : 0;
      desired = m.desiredRevision;
      active = m.activeRevision;
      rejected = m.rejected;
      isCovered = covered(m, s, *copies);
    }
    if (revision < desired) return McpApplyResult{desired, active, generation, 1};
    const bool equal = definitionsEqual(m.definitions, *copies);
    // A revision number stands for one content unless it was rejected: repeating it with other
    // entries is an error, and repeating it unchanged does nothing if the catalog still covers it.
    if (revision == desired && !rejected) {
      if (!equal) return std::unexpected(Error::InvalidConfig);
      if (isCovered) return McpApplyResult{revision, active, generation, 0};
    } else if (equal && isCovered) {
      // A newer revision with the same, covered content moves just the revision numbers; the
      // snapshot and its generation stay.
      std::lock_guard lock(m.published.lock);
      m.desiredRevision = m.activeRevision = revision;
      m.rejected = false;
      return McpApplyResult{revision, revision, generation, 0};
    }
    // One more would wrap to 0, the value used above for having no catalog.
    if (generation == UINT64_MAX) return std::unexpected(Error::ResourceLimit);
    auto built = buildMcpCatalog(m, *copies, generation + 1, s, true);
    if (!built) {
      if (built.error() != Error::CandidateRejected) return std::unexpected(built.error());
      std::lock_guard lock(m.published.lock);
      m.desiredRevision = revision;
      m.rejected = true;
      return McpApplyResult{revision, active, generation, 2};
    }
    // Read before release() empties the pointer below.
    const std::uint64_t newGeneration = (*built)->catalogGeneration;
    McpCatalogSnapshot* old = nullptr;
    {
      std::lock_guard lock(m.published.lock);
      old = currentCatalog(m);
      m.published.current = built->release();
      m.desiredRevision = m.activeRevision = revision;
      m.rejected = false;
    }
    // Replaced only now, since the build compared against the old definitions and an error on the
    // way must leave them in force. The gate guards this field, not the published lock.
    m.definitions = std::move(*copies);
    // Dropping the last reference gives back connector holds and can close sessions through the
    // host, so it must happen outside the lock.
    releaseMcpCatalogSnapshot(old);
    return McpApplyResult{revision, revision, newGeneration, 0};
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<std::uint64_t, Error> refreshMcpCatalogNow(McpCatalogManager& m) noexcept {
  try {
    if (auto entered = enterControl(m); !entered) return std::unexpected(entered.error());
    GateHold gate{m};
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(m.published.lock);
      if (const McpCatalogSnapshot* s = currentCatalog(m)) generation = s->catalogGeneration;
    }
    if (generation == UINT64_MAX) return std::unexpected(Error::ResourceLimit);
    // The definitions are passed by reference and cannot change during the build, because
    // applyMcpServers replaces them inside the gate. The revisions are left as they are.
    auto built = buildMcpCatalog(m, m.definitions, generation + 1, nullptr, false);
    if (!built) return std::unexpected(built.error());
    McpCatalogSnapshot* old = nullptr;
    {
      std::lock_guard lock(m.published.lock);
      old = currentCatalog(m);
      m.published.current = built->release();
    }
    releaseMcpCatalogSnapshot(old);
    return generation + 1;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<McpCatalogReading, Error> readMcpCatalog(McpCatalogManager& m) noexcept {
  std::lock_guard lock(m.published.lock);
  McpCatalogSnapshot* s = currentCatalog(m);
  if (s == nullptr) return std::unexpected(Error::NotRefreshed);
  // Taken under the lock that guards the swap; otherwise a publisher could release the snapshot
  // between reading the pointer and raising its count.
  if (auto held = acquireMcpCatalogSnapshot(*s); !held) return std::unexpected(held.error());
  return McpCatalogReading{s, m.desiredRevision, m.activeRevision, m.rejected};
}

}  // namespace engine::mcp
