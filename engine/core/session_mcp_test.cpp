/*
 * Exercises the selection path at two levels. The resolving and copying tests work on a hand-built
 * catalog or host record without a Session, while the SessionMcpTest cases use a live Runtime and
 * Session, either through the ABI table or by calling applyMcpSelection with the hand-built
 * catalog's manager. Snapshot reference counts and a counter of closed connectors show whether
 * each path gave back what it took. Refusal cases also compare the Session's state before and
 * after.
 */
#include "engine/core/session_mcp.h"

#include <cstring>
#include <fstream>
#include <memory_resource>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/admission.h"
#include "engine/core/grants.h"
#include "engine/core/mcp_peer_script_test.h"
#include "engine/core/policy_records.h"
#include "engine/core/runtime.h"
#include "engine/core/session.h"
#include "engine/core/session_checkpoint.h"
#include "engine/core/session_fixture_test.h"
#include "tests/support/matchers.h"
#include "tests/support/mcp_connector.h"

namespace engine::core {
namespace {

using testing_support::ErrorIs;

// An object at the top level, which validation accepts; the refusal case below swaps in a schema
// of type string.
constexpr std::string_view kSchema = R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})";

// The last byte is fixed and non-zero, so even digestOf(0) is not the all-zero identity that
// copyMcpSelectionItems refuses. Different arguments give different digests.
mcp::McpDigest digestOf(std::uint8_t first) {
  mcp::McpDigest d{};
  d[0] = first;
  d[31] = 0x5a;
  return d;
}

// The server number goes into the model-facing name, so toolOf("read", 1, 0x11) becomes
// mcp__s1__read and equal tool names on two servers do not clash. The binding id must match the
// one addServer gives the entry, because grantMcp derives its grants from the tool alone.
mcp::McpToolDescriptor toolOf(std::string name, std::uint8_t server, std::uint8_t schema) {
  mcp::McpToolDescriptor tool;
  tool.toolName = name;
  tool.serverBindingId = digestOf(server);
  tool.schemaFingerprint = digestOf(schema);
  tool.description = "a tool";
  tool.inputSchema = kSchema;
  tool.modelFacingName = "mcp__s" + std::to_string(server) + "__" + name;
  return tool;
}

// A catalog as the MCP client would publish it: two servers ("one" with read and write, "two"
// with search), each with a started connector held once by the manager, and a clock that
// tests move.
struct TestCatalog {
  // The snapshot, the clock and the connectors keep pointers to this object or its manager, so a
  // catalog must stay where it was built.
  mcp::McpManager manager;
  mcp::McpCatalogSnapshot* snapshot = nullptr;
  // Below the deadline of 1000 that addServer sets, so the servers start out fresh.
  Int128 now = 100;
  // Raised by each connector's close callback.
  int closed = 0;

  TestCatalog() {
    // Taken from the same memory resource that is recorded in the snapshot below. Nothing here
    // deletes it: it ends with its last reference.
    snapshot = std::pmr::polymorphic_allocator<mcp::McpCatalogSnapshot>(std::pmr::new_delete_resource())
                   .new_object<mcp::McpCatalogSnapshot>();
    snapshot->allocator = std::pmr::new_delete_resource();
    // The way back to the holds: when the snapshot ends, its connectors are returned to this
    // manager.
    snapshot->manager = &manager;
    snapshot->catalogGeneration = 7;
    snapshot->catalogFingerprint = digestOf(0xcf);
    snapshot->clock = [this] { return now; };
    addServer("one", 1, {toolOf("read", 1, 0x11), toolOf("write", 1, 0x12)});
    addServer("two", 2, {toolOf("search", 2, 0x21)});
    // No extra reference is taken for `current`. The count is 1 from here on, which is the value
    // the tests expect whenever no resolution is alive.
    manager.current = snapshot;
  }
  ~TestCatalog() {
    // Cleared first, so the manager does not point at a snapshot that is being freed.
    manager.current = nullptr;
    mcp::releaseMcpCatalogSnapshot(snapshot);
  }

  // `id` serves as the first byte of the server's identity and as the key of its connector hold,
  // so both can be found from one number.
  void addServer(std::string name, std::uint8_t id, std::vector<mcp::McpToolDescriptor> tools) {
    mcp::McpServerEntry server;
    server.freshnessDeadline = 1000;
    server.serverName = std::move(name);
    server.jsonLimits = {.maxMembers = 64, .maxTokens = 1024, .maxValues = 1024, .maxDepth = 16};
    server.byteLimit = 65536;
    server.tools = std::move(tools);
    server.serverBindingId = digestOf(id);
    server.protocol = mcp::McpProtocol::V20251125;
    // Freed through the manager's hold and not by the catalog. Its close callback just counts.
    server.connector = new mcp::McpConnector{.started = true, .close = [this] { ++closed; }};
    manager.holds.push_back({.key = id, .connector = server.connector, .count = 1});
    snapshot->servers.push_back(std::move(server));
  }
  // Indices follow the addServer order: (0, 0) is read, (0, 1) is write and (1, 0) is search.
  mcp::McpToolDescriptor& tool(std::size_t server, std::size_t index) { return snapshot->servers[server].tools[index]; }
};

// Unpinned, so the schema fingerprint left at its default is not compared.
mcp::McpSelectionItem itemOf(std::string name, std::uint8_t server) {
  return mcp::McpSelectionItem{.toolName = std::move(name), .serverBindingId = digestOf(server)};
}

// Asks for the tools in the opposite order to the catalog's, so a result in catalog order would
// fail. The inner scope ends the resolution before the last count is read.
TEST(ResolveMcpSelection, ResolvesInRequestOrderAndDropsItsReferenceWithIt) {
  TestCatalog catalog;
  const std::vector<mcp::McpSelectionItem> items{itemOf("search", 2), itemOf("read", 1)};
  {
    auto resolution = resolveMcpSelection(*catalog.snapshot, items, kMcpResolveStrict);
    ASSERT_TRUE(resolution.has_value()) << errorName(resolution.error());
    // One reference from the catalog and one from the resolution.
    EXPECT_EQ(catalog.snapshot->references.load(), 2u);
    ASSERT_EQ(resolution->tools.size(), 2u);
    EXPECT_EQ(resolution->tools[0].modelFacingName, "mcp__s2__search");
    EXPECT_EQ(resolution->tools[1].tool->toolName, "read");
    EXPECT_EQ(resolution->catalogGeneration, 7u);
    EXPECT_EQ(resolution->skippedCount, 0u);
    EXPECT_EQ(resolution->catalogFingerprint, digestOf(0xcf));

    auto selection = buildSessionMcpSelection(*resolution);
    ASSERT_TRUE(selection.has_value());
    ASSERT_EQ(selection->items.size(), 2u);
    EXPECT_EQ(selection->items[0].pinned, 1);
    EXPECT_EQ(selection->items[0].schemaFingerprint, digestOf(0x21));
    EXPECT_EQ(selection->tools[1].serverName, "one");
    EXPECT_EQ(selection->tools[1].protocol, mcp::McpProtocol::V20251125);
    // The resolution computes its fingerprint from a list of its own; this ties it to the items
    // the Session will store.
    EXPECT_EQ(resolution->selectionFingerprint, computeSelectionFingerprint(selection->items));
    // The Session's copy is a record a checkpoint can carry.
    EXPECT_TRUE(encodeMcpSelectionRecord(&*selection).has_value());
  }
  // The Session's copy holds no reference, so destroying the resolution brings the count back to
  // 1.
  EXPECT_EQ(catalog.snapshot->references.load(), 1u);
}

// Each case adds one bad item, or spoils one, next to a good "read". A lenient mode must then
// either keep "read" and count one skip, or fail with the same error as strict mode.
TEST(ResolveMcpSelection, StrictRefusesWhatLenientSkipsAndCounts) {
  struct Case {
    std::string_view name;
    std::function<void(TestCatalog&, std::vector<mcp::McpSelectionItem>&)> arrange;
    Error strict;
    std::optional<Error> lenient;  // none: the item is skipped and counted
  };
  const Case cases[] = {
      {"two equal items", [](TestCatalog&, auto& items) { items.push_back(itemOf("read", 1)); },
       Error::InvalidSelection, Error::InvalidSelection},
      {"no such tool", [](TestCatalog&, auto& items) { items.push_back(itemOf("delete", 1)); },
       Error::InvalidSelection, std::nullopt},
      {"no such server", [](TestCatalog&, auto& items) { items.push_back(itemOf("read", 9)); },
       Error::InvalidSelection, std::nullopt},
      {"a stale server",
       [](TestCatalog& c, auto& items) {
         // Set to exactly the current time, which pins down that the deadline itself counts as
         // stale.
         c.snapshot->servers[1].freshnessDeadline = c.now;
         items.push_back(itemOf("search", 2));
       },
       Error::NotRefreshed, std::nullopt},
      {"a pinned item whose schema changed",
       [](TestCatalog&, auto& items) {
         mcp::McpSelectionItem pinned = itemOf("write", 1);
         pinned.pinned = 1;
         // The catalog has 0x12 for "write", so the tool is found and the pin alone causes the
         // mismatch.
         pinned.schemaFingerprint = digestOf(0x99);
         items.push_back(pinned);
       },
       Error::InvalidSelection, std::nullopt},
      {"one model-facing name twice",
       [](TestCatalog& c, auto& items) {
         // The two tools differ in name and server, so the duplicate check lets them pass and the
         // name clash is what refuses them.
         c.tool(1, 0).modelFacingName = c.tool(0, 0).modelFacingName;
         items.push_back(itemOf("search", 2));
       },
       Error::InvalidSelection, Error::InvalidSelection},
      {"a schema the engine refuses",
       [](TestCatalog& c, auto& items) {
         c.tool(1, 0).inputSchema = R"({"type":"string"})";
         items.push_back(itemOf("search", 2));
       },
       Error::AdmissionInvariantViolation, Error::AdmissionInvariantViolation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The value 3 has no named constant and must behave like the other lenient modes.
    for (std::uint8_t mode : {kMcpResolveStrict, kMcpResolveRestore, kMcpResolveSkillRun, std::uint8_t{3}}) {
      SCOPED_TRACE(static_cast<int>(mode));
      // Built anew for each mode, since `arrange` changes the catalog itself.
      TestCatalog catalog;
      std::vector<mcp::McpSelectionItem> items{itemOf("read", 1)};
      c.arrange(catalog, items);
      auto resolution = resolveMcpSelection(*catalog.snapshot, items, mode);
      const std::optional<Error> want = mode == kMcpResolveStrict ? std::optional(c.strict) : c.lenient;
      if (want) {
        EXPECT_THAT(resolution, ErrorIs(*want));
      } else {
        ASSERT_TRUE(resolution.has_value()) << errorName(resolution.error());
        EXPECT_EQ(resolution->skippedCount, 1u);
        ASSERT_EQ(resolution->tools.size(), 1u);
        EXPECT_EQ(resolution->tools[0].tool->toolName, "read");
      }
      // Counted on failure only: a resolution that succeeded is still alive here and holds its own
      // reference.
      if (!resolution) {
        EXPECT_EQ(catalog.snapshot->references.load(), 1u);
      }
    }
  }
}

// Covers the two refusals that come before any item is looked at.
TEST(ResolveMcpSelection, RefusesTooManyItemsAndASnapshotBeingFreed) {
  TestCatalog catalog;
  // One more than the limit of 1,024. The items are all equal, so ResourceLimit also shows that
  // the size is checked before the duplicates, which would give InvalidSelection.
  std::vector<mcp::McpSelectionItem> items(1025, itemOf("read", 1));
  EXPECT_THAT(resolveMcpSelection(*catalog.snapshot, items, kMcpResolveStrict), ErrorIs(Error::ResourceLimit));
  // Stands for a snapshot whose last reference is gone. Acquiring must refuse it and leave the
  // count at 0 instead of bringing it back to life.
  catalog.snapshot->references.store(0);
  // A single item keeps the size limit out of the way, so the error must come from the acquire.
  EXPECT_THAT(resolveMcpSelection(*catalog.snapshot, std::span(items).first(1), kMcpResolveStrict),
              ErrorIs(Error::ResourceLimit));
  EXPECT_EQ(catalog.snapshot->references.load(), 0u);
  // Gives the catalog's destructor a reference to drop again.
  catalog.snapshot->references.store(1);
}

// Server one's connector has a second hold and server two's has not, so ending the snapshot must
// close one connector and keep the other.
TEST(McpCatalogSnapshot, TheLastReferenceGivesBackTheConnectorsAndClosesThem) {
  auto catalog = std::make_unique<TestCatalog>();
  // A second holder of server one's connector keeps it open.
  catalog->manager.holds[0].count = 2;
  ASSERT_TRUE(mcp::acquireMcpCatalogSnapshot(*catalog->snapshot).has_value());
  // Drops the reference just taken; the catalog's own remains, so nothing may be closed yet.
  mcp::releaseMcpCatalogSnapshot(catalog->snapshot);
  EXPECT_EQ(catalog->closed, 0);
  // Remembered now because its entry in `holds` will be gone by the time it is destroyed.
  mcp::McpConnector* kept = catalog->manager.holds[0].connector;
  mcp::McpManager& manager = catalog->manager;
  catalog->manager.current = nullptr;
  // Empties the member as well, so the catalog's destructor does not drop the same snapshot again.
  mcp::releaseMcpCatalogSnapshot(std::exchange(catalog->snapshot, nullptr));
  // Server two went from one hold to none and was closed; server one went from two to one and
  // stays listed.
  EXPECT_EQ(catalog->closed, 1);
  ASSERT_EQ(manager.holds.size(), 1u);
  EXPECT_EQ(manager.holds[0].connector, kept);
  EXPECT_EQ(manager.holds[0].count, 1u);
  // Removes the last hold and its entry. The connector is then destroyed by hand, which brings the
  // total to two closes, one for each server.
  mcp::releaseMcpConnectorById(manager, manager.holds[0].key);
  EXPECT_TRUE(manager.holds.empty());
  mcp::destroyMcpConnector(kept);
  EXPECT_EQ(catalog->closed, 2);
}

// Owns the storage behind an ABI selection record. The record points into `entries`, and the
// entries into `names`, so the object must outlive every use of the record.
struct HostSelection {
  std::vector<std::string> names;
  std::vector<McpSelectionEntryV1> entries;
  McpSelectionV1 record{};

  // Leaves the entry's name pointer unset: growing `names` can move the strings, and short ones
  // keep their bytes inside the string object. Only get() fills the pointers in.
  HostSelection& add(std::string name, std::uint8_t server) {
    names.push_back(std::move(name));
    McpSelectionEntryV1 e{};
    e.struct_size = MCP_SELECTION_ENTRY_V1_SIZE;
    const mcp::McpDigest id = digestOf(server);
    std::copy(id.begin(), id.end(), e.server_binding_id);
    entries.push_back(e);
    return *this;
  }
  // Call it again after each add(). It rewrites the name pointers and the record's size, list and
  // count but leaves reserved words and server ids alone, so a test may change those beforehand.
  const McpSelectionV1* get() {
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].tool_name = text(names[i]);
    record.struct_size = MCP_SELECTION_V1_SIZE;
    record.entries = entries.empty() ? nullptr : entries.data();
    record.entry_count = entries.size();
    return &record;
  }
};

TEST(CopyMcpSelectionItems, ChecksTheHostRecordInOrder) {
  struct Case {
    std::string_view name;
    std::function<void(HostSelection&)> arrange;
    Error want;
  };
  // The 1,025-entry case has one real entry behind its count, so the refusal must come before the
  // list is read. The 257-byte name is one past the longest allowed.
  const Case cases[] = {
      {"struct size", [](HostSelection& s) { s.record.struct_size = 48; }, Error::InvalidArgument},
      {"reserved word", [](HostSelection& s) { s.record.reserved1[3] = 1; }, Error::InvalidArgument},
      {"1,025 entries", [](HostSelection& s) { s.record.entry_count = 1025; }, Error::ResourceLimit},
      {"null entries", [](HostSelection& s) { s.record.entries = nullptr; }, Error::InvalidArgument},
      {"entry size", [](HostSelection& s) { s.entries[0].struct_size = 72; }, Error::InvalidArgument},
      {"zero server", [](HostSelection& s) { std::fill(std::begin(s.entries[0].server_binding_id), std::end(s.entries[0].server_binding_id), 0); },
       Error::InvalidArgument},
      {"empty name", [](HostSelection& s) { s.entries[0].tool_name.length = 0; }, Error::ResourceLimit},
      {"257-byte name", [](HostSelection& s) { s.names[0] = std::string(257, 'a'); s.entries[0].tool_name = text(s.names[0]); },
       Error::ResourceLimit},
      {"null name", [](HostSelection& s) { s.entries[0].tool_name.bytes = nullptr; }, Error::InvalidArgument},
      {"bad UTF-8", [](HostSelection& s) { s.names[0] = "\xc3("; s.entries[0].tool_name = text(s.names[0]); },
       Error::InvalidUtf8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostSelection s;
    s.add("read", 1).get();
    // Spoils the record after get(), which would otherwise put the size, list and count right
    // again.
    c.arrange(s);
    // Passes the record itself for the same reason, not another get().
    EXPECT_THAT(copyMcpSelectionItems(s.record), ErrorIs(c.want));
  }
  HostSelection ok;
  auto items = copyMcpSelectionItems(*ok.add("read", 1).add("search", 2).get());
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[1].toolName, "search");
  EXPECT_EQ((*items)[1].serverBindingId, digestOf(2));
  EXPECT_EQ((*items)[1].pinned, 0);
  // get() sets a null list with a count of zero here, the valid form of an empty selection.
  HostSelection none;
  EXPECT_THAT(copyMcpSelectionItems(*none.get()), testing_support::IsOkAndHolds(testing::IsEmpty()));
  // createSession counts the names on from its other texts.
  HostSelection four;
  four.add("read", 1).get();
  // "read" takes 4 bytes: starting 4 below the limit lands exactly on it and passes, while
  // starting 3 below ends one past it and fails.
  EXPECT_TRUE(copyMcpSelectionItems(four.record, kSessionTextTotalMaxBytes - 4, kSessionTextTotalMaxBytes));
  EXPECT_THAT(copyMcpSelectionItems(four.record, kSessionTextTotalMaxBytes - 3, kSessionTextTotalMaxBytes),
              ErrorIs(Error::ResourceLimit));
}

// Adds MCP helpers to a fixture that owns the Runtime and the Session. select() goes through the
// ABI table and so covers admission and error texts, which direct calls to applyMcpSelection leave
// out.
class SessionMcpTest : public SessionSettingsFixture {
 public:
  EntryAnswer select(const McpSelectionV1* selection) {
    return answerOf([&](AbiBuffer* e) { return abi->mcp->setMcpSelection(session, selection, e); });
  }
  // An MCP grant for a tool of the catalog, as an "allow_session" answer leaves it.
  void grantMcp(const mcp::McpToolDescriptor& tool) {
    GrantView view{.toolName = tool.toolName, .targetKind = kTargetMcp};
    // Derived from tool name, server identity and schema fingerprint, the same three values a
    // resolved item carries. That is how the grant can be matched with a selection later.
    view.targetBindingId = deriveMcpToolBindingId(
        {.toolName = tool.toolName, .serverBindingId = tool.serverBindingId, .schemaFingerprint = tool.schemaFingerprint});
    // The name's length keeps the rule ids apart: 4 for read, 5 for write and 6 for search.
    view.ruleId[0] = static_cast<std::uint8_t>(tool.toolName.size());
    view.targetDigest[0] = 1;
    ASSERT_TRUE(addPermissionRule(session->grants, kDecisionAllowSession, view, session->grants.generation()));
  }

  // The test's MCP peer is the fixture's, so that it goes after TearDown has destroyed the
  // Runtime that talks to it, whichever assertion ends the test.
  std::optional<tests::McpTestConnector> peer;
};

// Walks through the refusals one at a time, undoing each change before the next so that every
// answer has a single cause.
TEST_F(SessionMcpTest, TheEntryChecksItsRecordThenItsGateAndNeedsAnMcpManager) {
  ASSERT_EQ(open(), (EntryAnswer{0, ""}));
  HostSelection none;
  // Succeeds although the manager has no catalog yet, because an empty list on a Session without a
  // selection returns before either is needed.
  EXPECT_EQ(select(none.get()), (EntryAnswer{0, ""}));
  EXPECT_FALSE(session->mcpSelection.has_value());
  EXPECT_EQ(session->visibleToolNames, (std::vector<std::string>{"Read", "Bash", "ReadArtifact"}));

  HostSelection one;
  one.add("read", 1);
  EXPECT_EQ(select(nullptr), (EntryAnswer{1, "MCP selection is required"}));
  // The Runtime's manager has no catalog before its first refresh.
  EXPECT_EQ(select(one.get()), (EntryAnswer{24, "MCP catalog not refreshed: NotRefreshed"}));
  // The flag alone makes runtimeMcpManager return null; the manager object stays and is usable
  // again once the flag is back.
  runtime->hasMcpManager = false;
  EXPECT_EQ(select(one.get()), (EntryAnswer{25, "invalid MCP selection: InvalidMcpBinding"}));
  runtime->hasMcpManager = true;
  // Survives the get() below. The answer is 1 and not 24, so the record is checked before the
  // catalog is asked for.
  one.entries[0].reserved0 = 1;
  EXPECT_EQ(select(one.get()), (EntryAnswer{1, "invalid argument: InvalidArgument"}));
  one.entries[0].reserved0 = 0;
  {
    // Another call keeps the Session's gate until the end of this scope.
    auto other = admitSessionCall(&session->admission, &runtime->catalogs.admission, kExportCheckpointAdmission);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(select(one.get()), (EntryAnswer{3, "busy: SessionBusy"}));
    // The poisoned check comes first.
    markSessionPoisoned(session->admission);
    // The gate is still taken here, so 6 instead of 3 shows the order of the two checks.
    EXPECT_EQ(select(one.get()), (EntryAnswer{6, "invalid state: InvalidSessionState"}));
  }
  // The other call has ended with its scope, and neither refused call left the Session marked as
  // in use.
  EXPECT_EQ(session->admission.callState, 0);
}

// A refresh without configured servers publishes an empty catalog. The same request that was
// answered with 24 before a refresh now gets 25: there is a catalog, but not the tool.
TEST_F(SessionMcpTest, TheRuntimesRefreshedCatalogIsWhatASelectionIsResolvedAgainst) {
  std::uint64_t generation = 0;
  ASSERT_EQ(answerOf([&](AbiBuffer* e) { return abi->mcp->refreshMcpCatalog(runtime, &generation, e); }),
            (EntryAnswer{0, ""}));
  ASSERT_NE(generation, 0u);
  HostSelection one;
  one.add("read", 1);
  host.mcp_selection = one.get();
  // A catalog without servers has no such tool, at creation and later.
  EXPECT_EQ(open(), (EntryAnswer{25, "invalid MCP selection: InvalidSelection"}));
  // Without this the next open() would fail on the same selection.
  host.mcp_selection = nullptr;
  ASSERT_EQ(open(), (EntryAnswer{0, ""}));
  EXPECT_EQ(select(one.get()), (EntryAnswer{25, "invalid MCP selection: InvalidSelection"}));
  EXPECT_FALSE(session->mcpSelection.has_value());
  // No entries after a refresh: still nothing to change.
  HostSelection none;
  EXPECT_EQ(select(none.get()), (EntryAnswer{0, ""}));
  EXPECT_FALSE(session->mcpSelection.has_value());
}

// Runs the whole route through the ABI table: configure a server, refresh, open a Session and
// select. The tool comes from a scripted peer process instead of a hand-built snapshot.
TEST_F(SessionMcpTest, AToolOfTheRefreshedCatalogIsSelectedThroughTheTable) {
  const std::string scriptPath = temp.path() + "/peer.json";
  // The temporary stream closes the file at the end of the statement, so the script is complete
  // before the peer starts.
  std::ofstream(scriptPath) << peerScript(
      R"({"name":"search","inputSchema":{"type":"object","properties":{"q":{"type":"string"}}}})");
  peer.emplace(tests::McpTestConnectorOptions{
      .transport = 1,
      .argv = {ORVANE_MCP_PEER_PROGRAM, "--script", scriptPath, "--log", temp.path() + "/peer.log"},
      .env = {},
      .url = {}});
  // Gives the server an identity made of the byte 0x33, which the entries below must repeat.
  const DocsServerConfiguration docs(peer->table(), 1, 0x33);
  McpApplyReportV1 report{};
  ASSERT_EQ(answerOf([&](AbiBuffer* e) { return abi->mcp->applyMcpConfiguration(runtime, &docs.configuration, &report, e); }),
            (EntryAnswer{0, ""}));
  std::uint64_t generation = 0;
  ASSERT_EQ(answerOf([&](AbiBuffer* e) { return abi->mcp->refreshMcpCatalog(runtime, &generation, e); }),
            (EntryAnswer{0, ""}));

  ASSERT_EQ(open(), (EntryAnswer{0, ""}));
  HostSelection one;
  one.add("search", 0x33);
  // Replaces the digestOf pattern that add() wrote, since this server's identity has 0x33 in all
  // 32 bytes. get() leaves the id alone.
  std::memset(one.entries[0].server_binding_id, 0x33, 32);
  ASSERT_EQ(select(one.get()), (EntryAnswer{0, ""}));
  ASSERT_TRUE(session->mcpSelection.has_value());
  ASSERT_EQ(session->mcpSelection->tools.size(), 1u);
  const mcp::SessionMcpTool& tool = session->mcpSelection->tools[0];
  EXPECT_EQ(tool.toolName, "search");
  EXPECT_EQ(tool.protocol, mcp::McpProtocol::V20251125);
  // Ties the selection to the catalog this refresh produced.
  EXPECT_EQ(session->mcpSelection->catalogGeneration, generation);
  EXPECT_EQ(session->visibleToolNames.back(), tool.modelFacingName);
  EXPECT_EQ(session->mcpSelection->items[0].pinned, 1);
  // A tool the server does not list is refused whole; the selection stays.
  HostSelection other;
  other.add("fetch", 0x33);
  std::memset(other.entries[0].server_binding_id, 0x33, 32);
  EXPECT_EQ(select(other.get()), (EntryAnswer{25, "invalid MCP selection: InvalidSelection"}));
  EXPECT_EQ(session->mcpSelection->tools.size(), 1u);
  // Session first, then Runtime, and both before the count: while either lives, the connector may
  // still be referenced.
  ASSERT_EQ(destroySession(), (EntryAnswer{0, ""}));
  ASSERT_EQ(destroyRuntime(), (EntryAnswer{0, ""}));
  EXPECT_EQ(peer->references(), 0);  // every hold on the connector was given back
}

// Creation runs the same checks as the later call and must give the same statuses. After each
// failure no Session may be left behind.
TEST_F(SessionMcpTest, CreateSessionChecksItsSelectionRecordAndNeedsAnMcpManager) {
  HostSelection one;
  one.add("read", 1).get();
  // Set after get() and passed through the record's address, so the value stays in place.
  one.record.reserved0 = 1;
  host.mcp_selection = &one.record;
  EXPECT_EQ(open(), (EntryAnswer{1, "invalid argument: InvalidArgument"}));
  one.record.reserved0 = 0;
  EXPECT_EQ(open(), (EntryAnswer{24, "MCP catalog not refreshed: NotRefreshed"}));
  runtime->hasMcpManager = false;
  EXPECT_EQ(open(), (EntryAnswer{25, "invalid MCP selection: InvalidMcpBinding"}));
  runtime->hasMcpManager = true;
  EXPECT_EQ(session, nullptr);
  // A record without entries selects nothing, so no catalog is needed.
  HostSelection none;
  host.mcp_selection = none.get();
  ASSERT_EQ(open(), (EntryAnswer{0, ""}));
  EXPECT_FALSE(session->mcpSelection.has_value());
}

// Starts with three grants: a deny on the Session's own Read, one for a tool about to be selected
// and one for a tool that is not. Just the last may go.
TEST_F(SessionMcpTest, ASelectionAddsItsToolsAndKeepsOnlyTheGrantsThatStillPointAtOne) {
  ASSERT_EQ(open(), (EntryAnswer{0, ""}));
  TestCatalog catalog;
  GrantView own{.toolName = "Read"};
  own.ruleId[0] = 0x42;
  ASSERT_TRUE(addPermissionRule(session->grants, kDecisionDenySession, own, 1));
  grantMcp(catalog.tool(0, 0));  // read, selected below
  grantMcp(catalog.tool(0, 1));  // write, not selected
  const Digest32 fingerprint = session->policyFingerprint;
  // Kept for its address alone; the commit releases the snapshot, so it must not be read
  // afterwards. The new one is created while the old one still exists, so the two addresses
  // differ.
  PolicySnapshot* before = session->policySnapshot;

  const std::vector<mcp::McpSelectionItem> items{itemOf("read", 1), itemOf("search", 2)};
  ASSERT_EQ(applyMcpSelection(*session, &catalog.manager, items).write(nullptr), 0);
  ASSERT_TRUE(session->mcpSelection.has_value());
  EXPECT_EQ(session->mcpSelection->tools.size(), 2u);
  // Own tools first, then the selected ones in request order.
  EXPECT_EQ(session->visibleToolNames,
            (std::vector<std::string>{"Read", "Bash", "ReadArtifact", "mcp__s1__read", "mcp__s2__search"}));
  EXPECT_NE(session->policySnapshot, before);
  EXPECT_EQ(session->policySnapshot->visibleToolNames.size(), 5u);
  const std::vector<SessionGrant> grants = session->grants.snapshot();
  // The three grants less the one for write, still in their order and with their effects.
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_EQ(grants[0].toolName, "Read");
  EXPECT_EQ(grants[0].effect, kEffectDeny);
  EXPECT_EQ(grants[1].toolName, "read");
  // One dropped grant and no skipped item, since this path resolves in strict mode.
  EXPECT_EQ(session->invalidatedMcpBindings, 1u);
  EXPECT_TRUE(session->mcpBindingsInvalidated);
  EXPECT_EQ(session->policyFingerprint, fingerprint);
  EXPECT_EQ(session->policyGeneration, 1u);
  EXPECT_EQ(session->grants.generation(), 1u);
  // The resolution's references are gone; the Session keeps working from its copy.
  EXPECT_EQ(catalog.snapshot->references.load(), 1u);

  // A refused selection keeps all of it.
  const std::vector<mcp::McpSelectionItem> twice{itemOf("read", 1), itemOf("read", 1)};
  // Two equal items fail while resolving, long before the commit, so the earlier selection and
  // both grants stay.
  const AbiOutcome refused = applyMcpSelection(*session, &catalog.manager, twice);
  EXPECT_EQ(refused.status, 25u);
  EXPECT_EQ(refused.error, Error::InvalidSelection);
  EXPECT_EQ(session->mcpSelection->tools.size(), 2u);
  EXPECT_EQ(session->grants.size(), 2u);

  // A stale server, and a manager that has no catalog yet.
  catalog.now = 5000;
  EXPECT_EQ(applyMcpSelection(*session, &catalog.manager, items).status, 24u);
  // The status stays 24: a missing catalog and a stale server share the error NotRefreshed.
  catalog.manager.current = nullptr;
  const AbiOutcome unrefreshed = applyMcpSelection(*session, &catalog.manager, items);
  EXPECT_EQ(unrefreshed.status, 24u);
  EXPECT_EQ(unrefreshed.error, Error::NotRefreshed);
  catalog.manager.current = catalog.snapshot;
}

// The budget is checked after the new grants and policy snapshot are built, so this refusal also
// covers giving those back.
TEST_F(SessionMcpTest, ASelectionPastTheBudgetLeavesTheSessionAsItWasButMarked) {
  ASSERT_EQ(open(), (EntryAnswer{0, ""}));
  TestCatalog catalog;
  auto measured = estimateCheckpointBytes(*session);
  ASSERT_TRUE(measured.has_value());
  CheckpointBudget& budget = smallBudget();
  // Measured from this Session's own image, so the test does not depend on how large an empty
  // Session happens to be.
  budget.budgetTotal = measured->imageBytes + 1200 + 10;  // no room for an MCPSEL record
  PolicySnapshot* before = session->policySnapshot;
  const std::vector<mcp::McpSelectionItem> items{itemOf("read", 1)};
  const AbiOutcome refused = applyMcpSelection(*session, &catalog.manager, items);
  EXPECT_EQ(refused.status, 18u);
  EXPECT_EQ(refused.error, Error::CheckpointBudgetRequired);
  EXPECT_FALSE(session->mcpSelection.has_value());
  EXPECT_EQ(session->policySnapshot, before);
  EXPECT_EQ(session->visibleToolNames.size(), 3u);
  // The one trace of the refusal: the checkpoint state changes although selection, policy and
  // visible tools do not.
  EXPECT_EQ(session->checkpoint.state, 1);
  EXPECT_EQ(catalog.snapshot->references.load(), 1u);
}

// An empty list means two things: nothing to do on a Session without a selection, and removing
// every tool on one that has a selection. This covers the second.
TEST_F(SessionMcpTest, NoItemsOnASessionWithASelectionLeaveAnEmptyOneWithoutMcpGrants) {
  ASSERT_EQ(open(), (EntryAnswer{0, ""}));
  TestCatalog catalog;
  // Both grants exist before the first selection, which names both tools and so keeps them.
  grantMcp(catalog.tool(0, 0));
  grantMcp(catalog.tool(1, 0));
  const std::vector<mcp::McpSelectionItem> items{itemOf("read", 1), itemOf("search", 2)};
  ASSERT_EQ(applyMcpSelection(*session, &catalog.manager, items).write(nullptr), 0);
  ASSERT_EQ(session->grants.size(), 2u);
  ASSERT_EQ(applyMcpSelection(*session, &catalog.manager, {}).write(nullptr), 0);
  // The optional stays set, so a Session whose tools were all removed differs from one that had no
  // selection at all.
  ASSERT_TRUE(session->mcpSelection.has_value());
  EXPECT_TRUE(session->mcpSelection->tools.empty());
  EXPECT_EQ(session->mcpSelection->selectionFingerprint, computeSelectionFingerprint({}));
  EXPECT_EQ(session->grants.size(), 0u);
  // Nothing was dropped by the first change and two grants by the second; the counter runs on
  // across both.
  EXPECT_EQ(session->invalidatedMcpBindings, 2u);
  EXPECT_EQ(session->visibleToolNames.size(), 3u);
}

}  // namespace
}  // namespace engine::core
