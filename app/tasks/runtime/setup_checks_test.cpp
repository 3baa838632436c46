/*
 * Exercises the setup checks, and the scheduler's busy question, with text tables, hand-built
 * application records and real files in a temporary directory. Text checks run one table row at a
 * time under a trace, so a failure names its row. Checks that use the file system or allocate go
 * through an I/O wrapper that can fail a chosen call and an allocator that counts live blocks, so
 * refusals are also tested for what they leave behind. Checks that change state run in the order a
 * caller needs, reserve then set then undo, or hold then release, and the record is read again
 * after each step.
 */
#include "app/tasks/runtime/setup_checks.h"

#include <filesystem>
#include <fstream>
#include <memory>

#include <fcntl.h>
#include <cstring>

#include <gtest/gtest.h>

#include "app/tasks/runtime/run_prepare.h"
#include "tests/support/temp_dir.h"

namespace app {
namespace {

TEST(SetupChecks, CleanAbsolutePaths) {
  // The lone "/" is the one path that may end in a slash. A space, a dot inside a name and a
  // backslash are ordinary bytes, so "/a\b" is a single part and not two.
  for (std::string_view good : {"/", "/a", "/a/b", "/a b/c.d", "/a\\b"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(isCleanAbsolutePath(good));
  }
  // Each entry breaks a rule of its own: no leading slash, a trailing slash, an empty part ("//a",
  // "/a//b"), or a part that is exactly "." or "..".
  for (std::string_view bad : {"", "a", "a/b", "/a/", "//a", "/a//b", "/./a", "/a/..", "/a/../b", "./a"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(isCleanAbsolutePath(bad));
  }
}

TEST(SetupChecks, CheckDirectoryPathWantsTheResolvedSpelling) {
  testing_support::TempDir temp;
  // The temporary directory may itself be reached through a symbolic link. Without canonical() the
  // accepted case below could fail, because the check compares the path given with the resolved
  // one.
  const std::string root = std::filesystem::canonical(temp.path()).string();
  std::filesystem::create_directories(root + "/Dir/sub");
  std::ofstream(root + "/file") << "x";
  std::filesystem::create_directory_symlink(root + "/Dir", root + "/link");
  const IoInterface io = posixStoreIo();
  EXPECT_EQ(checkDirectoryPath(io, systemStateAllocator(), root + "/Dir"), 0);
  // The first three fail on spelling alone. "/dir" is either missing or, where the file system
  // ignores case, resolves to "/Dir" and so differs. "/link" and "/link/sub" do reach directories,
  // but resolve to "/Dir" and "/Dir/sub". "/file" exists and is no directory, and "/missing"
  // cannot be opened.
  for (const std::string& bad : {root + "/Dir/", root + "/Dir/..", std::string("Dir"), root + "/dir", root + "/file",
                                 root + "/link", root + "/link/sub", root + "/missing"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(checkDirectoryPath(io, systemStateAllocator(), bad), errorNumber(Error::InvalidCatalogQuery));
  }
}

// The resolved spelling comes from the I/O interface: each of its calls that fails, and each
// allocation refused, fails the check, and the descriptor it opened is closed on every road.
TEST(SetupChecks, CheckDirectoryPathAsksTheIoInterfaceAndFailsWithIt) {
  testing_support::TempDir temp;
  const std::string dir = std::filesystem::canonical(temp.path()).string();
  FaultingIo faulting(posixStoreIo());
  TestStateAllocator counting;
  // The unfaulted run comes first: it proves this directory passes, so each refusal below is due
  // to the injected failure and not to the path.
  EXPECT_EQ(checkDirectoryPath(faulting.io(), counting.allocator(), dir), 0);
  EXPECT_EQ(faulting.count(IoOp::realPath), 1u);
  // These are the three calls the answer rests on: opening the directory, asking for the real path
  // of the descriptor, and reading what kind of entry it is. Whichever fails, the caller sees the
  // same error number and no block stays allocated.
  for (const IoOp op : {IoOp::openDirectoryAt, IoOp::realPath, IoOp::statAt}) {
    SCOPED_TRACE(static_cast<int>(op));
    faulting.arm(op, 1);
    EXPECT_EQ(checkDirectoryPath(faulting.io(), counting.allocator(), dir), errorNumber(Error::InvalidCatalogQuery));
    faulting.disarm();
    EXPECT_EQ(counting.liveBlocks(), 0u);
  }
  // The counts are reset before each round so that n numbers the requests of this one call.
  // Refusing the first or the second must each fail the check, and a refusal of the second must
  // still free the first block.
  for (std::uint64_t n = 1; n <= 2; ++n) {
    counting.resetCounts();
    counting.refuseRequest(n);
    EXPECT_EQ(checkDirectoryPath(faulting.io(), counting.allocator(), dir), errorNumber(Error::InvalidCatalogQuery)) << n;
    counting.refuseRequest(0);
    EXPECT_EQ(counting.liveBlocks(), 0u);
  }
  // The opening that was made to fail is counted as a call but yields no descriptor, so there is
  // exactly one close fewer than there are openings.
  EXPECT_EQ(faulting.count(IoOp::close), faulting.count(IoOp::openDirectoryAt) - 1) << "every opened descriptor closed";
}

TEST(SetupChecks, ProviderEndpoints) {
  struct Case {
    std::string_view url;
    bool ok;
  };
  const Case kCases[] = {
      {"https://api.example.com/v1", true},
      {"HTTPS://api.example.com", true},
      {"http://localhost:8080/v1/messages", true},
      {"http://LocalHost", true},
      {"http://127.0.0.1:9/x", true},
      {"http://[::1]:5000", true},
      {"https://[2001:db8::7]:8443/v1", true},
      {"https://[]/v1", false},
      {"https://[10.0.0.1]/v1", false},
      // A bracketed host is an IPv6 address as RFC 3986 writes one, or an IPvFuture.
      {"https://[1:2:3:4:5:6:7:8]/v1", true},
      {"https://[::ffff:10.0.0.1]", true},
      {"https://[1:2:3:4:5:6:10.0.0.1]", true},
      {"https://[1:2:3:4:5:6:7:10.0.0.1]", false},
      {"https://[1:2:3:4:5:6:7::]", true},
      {"https://[::]", true},
      {"https://[v7.a:b]", true},
      {"https://[:]", false},
      {"https://[:::1]", false},
      {"https://[1::2::3]", false},
      {"https://[1:2:3:4:5:6:7:8:9]", false},
      {"https://[1:2:3:4:5:6:7]", false},
      {"https://[1:2:3:4:5:6:7:8::]", false},
      {"https://[12345::1]", false},
      {"https://[::ffff:10.0.0.256]", false},
      {"https://[::ffff:10.0.01.1]", false},
      {"https://[10.0.0.1::1]", false},
      {"https://[v.a]", false},
      {"https://[v7.]", false},
      {"https://[V1F.x]", true},
      {"https://[vg.a]", false},
      {"https://[v7.a%41]", false},
      {"https://[v7.a<b]", false},
      {"http://10.0.0.2/v1", false},
      {"http://127.0.0.2", false},
      {"https://user:pw@api.example.com", false},
      {"https://api.example.com/?q=1", false},
      {"https://api.example.com/#f", false},
      {"ftp://api.example.com", false},
      {"ws://localhost:8080", false},
      {"file://localhost/etc", false},
      {"Http://127.0.0.1", true},
      {"https:/api.example.com", false},
      {"https://", false},
      {"1http://x", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    // Only zero or non-zero is compared, so the table settles which URLs pass and not which error
    // a refusal carries. The other three fields stay valid, which leaves the URL as the sole
    // cause.
    EXPECT_EQ(resolveProviderEndpoint({"provider", c.url, "model", 10}, false) == 0, c.ok);
  }
  // The same empty URL passes or fails by the flag alone.
  EXPECT_EQ(resolveProviderEndpoint({"provider", "", "model", 10}, true), 0);
  EXPECT_NE(resolveProviderEndpoint({"provider", "", "model", 10}, false), 0);
  EXPECT_NE(resolveProviderEndpoint({"provider", "https://a.b", "model", 0}, true), 0);
  EXPECT_NE(resolveProviderEndpoint({"provider", "https://a.b", "model", 4097}, true), 0);
  // The prefix is 12 bytes, so this URL has 12 + 2040 = 2052 bytes and is over the limit of 2048.
  EXPECT_NE(resolveProviderEndpoint({"provider", std::string("https://a.b/") + std::string(2040, 'p'), "m", 1}, true), 0);
}

// The bounds of each part of the binding, with the last value inside each accepted.
TEST(SetupChecks, ProviderBindingBounds) {
  const std::string url2048 = std::string("https://a.b/") + std::string(2048 - 12, 'p');
  const std::string t256(256, 't');
  const std::string t257(257, 't');
  struct Case {
    const char* name;
    ProviderBinding binding;
    bool ok;
  };
  const Case kCases[] = {
      {"a URL of 2048 bytes", {"p", url2048, "m", 1}, true},
      {"a URL of 2049 bytes", {"p", url2048 + "p", "m", 1}, false},
      {"a first text of 256 bytes", {t256, "https://a.b", "m", 1}, true},
      {"a first text of 257 bytes", {t257, "https://a.b", "m", 1}, false},
      {"an empty first text", {"", "https://a.b", "m", 1}, false},
      {"a first text not UTF-8", {"\xFF", "https://a.b", "m", 1}, false},
      {"a second text of 256 bytes", {"p", "https://a.b", t256, 1}, true},
      {"a second text of 257 bytes", {"p", "https://a.b", t257, 1}, false},
      {"an empty second text", {"p", "https://a.b", "", 1}, false},
      {"a second text not UTF-8", {"p", "https://a.b", "\xC3", 1}, false},
      {"a value of 4096", {"p", "https://a.b", "m", 4096}, true},
      {"a URL not UTF-8", {"p", "https://a.b/\xFF", "m", 1}, false},
      {"an empty URL with a bad first text", {"", "", "m", 1}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // An empty URL is allowed throughout, so the last row can fail only through its empty first
    // text: leaving the URL out does not skip the checks of the other fields.
    EXPECT_EQ(resolveProviderEndpoint(c.binding, true) == 0, c.ok);
  }
}

// Containment works on whole path parts. "/workshop" starts with the bytes of "/work", but the
// next byte is "s" and not "/", so it lies outside. The root "/" already ends in the separator and
// contains every clean path.
TEST(SetupChecks, WorkspaceContainmentIsExact) {
  EXPECT_EQ(checkWorkspaceContainment("/work", "/work", false), 0);
  EXPECT_EQ(checkWorkspaceContainment("/work/sub", "/work", false), 0);
  EXPECT_EQ(checkWorkspaceContainment("/anything", "/", false), 0);
  EXPECT_EQ(checkWorkspaceContainment("/workshop", "/work", false), errorNumber(Error::WorkspaceNotTrusted));
  EXPECT_EQ(checkWorkspaceContainment("/Work/sub", "/work", false), errorNumber(Error::WorkspaceNotTrusted));
  // The spelling of the directory is judged before its place: "/work/" is reported as invalid, not
  // as outside the root.
  EXPECT_EQ(checkWorkspaceContainment("/work/", "/work", false), errorNumber(Error::InvalidWorkspace));
  // A root that is not a clean absolute path contains nothing. When no root is required the same
  // root is no obstacle, and the clean directory passes.
  EXPECT_EQ(checkWorkspaceContainment("/x", "relative", false), errorNumber(Error::WorkspaceNotTrusted));
  EXPECT_EQ(checkWorkspaceContainment("/x", "relative", true), 0);
}

TEST(SetupChecks, SkillPolicyNamesAreDistinct) {
  const std::string_view names[] = {"a", "b"};
  AbiText entries[2];
  auto policy = buildSkillPolicy(names, entries);
  ASSERT_TRUE(policy.has_value());
  // The size is pinned as a number because the engine reads this struct across a binary interface;
  // a change of the reported size fails here.
  EXPECT_EQ(policy->struct_size, 56u);
  EXPECT_EQ(policy->entry_count, 2u);
  const std::string_view twice[] = {"a", "a"};
  EXPECT_EQ(buildSkillPolicy(twice, entries).error(), Error::InvalidSkillPolicy);
  const std::string_view empty[] = {""};
  // The span is cut to one place to match the single name. With both places the length mismatch
  // would give the same error and hide whether the empty name was refused.
  EXPECT_EQ(buildSkillPolicy(empty, std::span<AbiText>(entries, 1)).error(), Error::InvalidSkillPolicy);
  // 0xC3 begins a two-byte UTF-8 sequence and nothing follows it. It stands second, so names after
  // the first must be checked too.
  const std::string_view notUtf8[] = {"a", "\xC3"};
  EXPECT_EQ(buildSkillPolicy(notUtf8, entries).error(), Error::InvalidSkillPolicy);
}

// The policy lends the engine the caller's array, one text a name in order, and the array must
// have exactly one place a name: a shorter one would be written past its end.
TEST(SetupChecks, SkillPolicyFillsAnArrayOfExactlyItsLength) {
  const std::string_view names[] = {"alpha", "beta"};
  // Three places let the same array be offered as too short (1), exact (2) and too long (3)
  // without a span reaching past its end.
  AbiText entries[3]{};
  auto policy = buildSkillPolicy(names, std::span<AbiText>(entries, 2));
  ASSERT_TRUE(policy.has_value());
  // The policy points into the caller's array and holds no copy of it, so the array must outlive
  // every use of the policy.
  EXPECT_EQ(policy->entries, entries);
  EXPECT_EQ(policy->reserved0, 0u);
  for (const std::uint64_t word : policy->reserved1) EXPECT_EQ(word, 0u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(entries[i].bytes), entries[i].length), names[i]);
  }
  EXPECT_EQ(buildSkillPolicy(names, std::span<AbiText>(entries, 1)).error(), Error::InvalidSkillPolicy);
  EXPECT_EQ(buildSkillPolicy(names, std::span<AbiText>(entries, 3)).error(), Error::InvalidSkillPolicy);
  // No names is a valid policy, not an error: the entries pointer is null and the count is zero.
  auto none = buildSkillPolicy({}, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->entries, nullptr);
  EXPECT_EQ(none->entry_count, 0u);
}

// The scheduler's question: only a present task of that id, and never task 0, can be busy.
TEST(SetupChecks, TaskBusyAsksOnlyAPresentTaskOfThatId) {
  auto wb = std::make_unique<Workbench>();
  // Rows with a restore as their operation: busy whenever they are the task asked about.
  wb->tasks[0].present = 0;
  wb->tasks[0].id = 5;
  wb->tasks[0].activeOperationKind = 3;
  wb->tasks[1].present = 1;
  wb->tasks[1].id = 0;
  wb->tasks[1].activeOperationKind = 3;
  wb->tasks[2].present = 1;
  wb->tasks[2].id = 6;
  wb->tasks[2].activeOperationKind = 3;
  // Row 0 has id 5 but is not present, and row 1 is present but has id 0. Both carry an operation,
  // so only the presence and id rules can make these answers false.
  EXPECT_FALSE(taskBusyCallback(*wb, 5));
  EXPECT_FALSE(taskBusyCallback(*wb, 0));
  EXPECT_TRUE(taskBusyCallback(*wb, 6));
  // With the operation kind back at 0, the same present row is no longer busy.
  wb->tasks[2].activeOperationKind = 0;
  EXPECT_FALSE(taskBusyCallback(*wb, 6));
}

TEST(SetupChecks, WorkspaceOrderReservationsUndo) {
  auto wb = std::make_unique<Workbench>();
  // A row other than the first is used, so a reservation that left its row index at the default 0
  // would write to the wrong row and be noticed.
  wb->workspaces[3].present = 1;
  wb->workspaces[3].id = 7;
  wb->workspaces[3].recentOrder = 4;
  wb->nextWorkspaceRecentOrder = 9;
  // Reserving finds the row by workspace id, remembers the counter 9 and the row's order 4, and
  // moves the counter on to 10. The caller then writes the order itself with
  // setWorkspaceRecentOrder.
  auto r = reserveWorkspaceOrder(*wb, 7);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(wb->nextWorkspaceRecentOrder, 10u);
  setWorkspaceRecentOrder(*wb, *r, 9);
  EXPECT_EQ(wb->workspaces[3].recentOrder, 9u);
  // Undo restores both halves, the row from 9 to 4 and the counter from 10 to 9, so a Run that
  // fails to start leaves the workspace order as it was.
  undoWorkspaceOrderReservation(*wb, *r);
  EXPECT_EQ(wb->workspaces[3].recentOrder, 4u);
  EXPECT_EQ(wb->nextWorkspaceRecentOrder, 9u);
  EXPECT_EQ(reserveWorkspaceOrder(*wb, 8).error(), Error::UnknownWorkspace);
  // A counter of 0 is refused, and so is the largest value, since adding one would wrap it to 0.
  // The refusal must leave the counter untouched.
  for (std::uint64_t counter : {std::uint64_t{0}, UINT64_MAX}) {
    wb->nextWorkspaceRecentOrder = counter;
    EXPECT_EQ(reserveWorkspaceOrder(*wb, 7).error(), Error::WorkspaceOrderExhausted);
    EXPECT_EQ(wb->nextWorkspaceRecentOrder, counter);
  }
}


TEST(SetupChecks, ExecutionConfigViewIsPresentOnlyWhenComplete) {
  ExecutionConfigSlot slot;
  slot.installed = true;
  slot.id = 4;
  slot.revision = 9;
  slot.providerId = "zoziri";
  slot.credential = "key";
  slot.modelId = "m-1";
  slot.protocol = ExecutionProtocol::chat;
  // The texts of the view are string_views and own nothing, so the slot has to stay alive and
  // unchanged while the view is read.
  const ExecutionConfigView view = viewExecutionConfig(&slot);
  ASSERT_TRUE(view.present);
  EXPECT_EQ(view.id, 4u);
  EXPECT_EQ(view.revision, 9u);
  EXPECT_EQ(view.providerId, "zoziri");
  EXPECT_EQ(view.baseUrl, "");  // the provider's own endpoint
  EXPECT_EQ(view.credential, "key");
  EXPECT_EQ(view.modelId, "m-1");
  EXPECT_EQ(view.protocol, ExecutionProtocol::chat);

  EXPECT_FALSE(viewExecutionConfig(nullptr).present);
  // Each fault spoils one field. A revision of 0 counts as incomplete as well, although the id and
  // the texts are all there.
  const std::pair<const char*, void (*)(ExecutionConfigSlot&)> faults[] = {
      {"not installed", [](ExecutionConfigSlot& s) { s.installed = false; }},
      {"no id", [](ExecutionConfigSlot& s) { s.id = 0; }},
      {"no revision", [](ExecutionConfigSlot& s) { s.revision = 0; }},
      {"no provider", [](ExecutionConfigSlot& s) { s.providerId = {}; }},
      {"no credential", [](ExecutionConfigSlot& s) { s.credential = {}; }},
      {"no model", [](ExecutionConfigSlot& s) { s.modelId = {}; }},
  };
  for (const auto& [name, fault] : faults) {
    SCOPED_TRACE(name);
    // Every round starts from a copy of the complete slot, so faults do not add up and each is
    // shown to be enough by itself.
    ExecutionConfigSlot bad = slot;
    fault(bad);
    const ExecutionConfigView empty = viewExecutionConfig(&bad);
    EXPECT_FALSE(empty.present);
    // An incomplete slot gives a wholly empty view. In the "no model" round the slot still holds a
    // credential, and the view must not pass it on.
    EXPECT_TRUE(empty.credential.empty());
    EXPECT_EQ(empty.id, 0u);
  }
}

TEST(SetupChecks, BindingTextsMatchByteForByte) {
  // The middle text is left empty on purpose: an empty text matches an empty one, but it is no
  // wildcard, as the "x" below shows.
  CatalogBinding binding{true, {"/work/a", "", "rev-1"}};
  EXPECT_TRUE(bindingTextsMatch(binding, "/work/a", "", "rev-1"));
  EXPECT_FALSE(bindingTextsMatch(binding, "/work/A", "", "rev-1"));
  EXPECT_FALSE(bindingTextsMatch(binding, "/work/a", "x", "rev-1"));
  EXPECT_FALSE(bindingTextsMatch(binding, "/work/a", "", "rev-1 "));
  binding.valid = false;
  EXPECT_FALSE(bindingTextsMatch(binding, "/work/a", "", "rev-1"));
  // All three texts are equal here, being empty. The answer is still false because the valid flag
  // decides first, so a catalog that was never bound matches nothing.
  EXPECT_FALSE(bindingTextsMatch(CatalogBinding{}, "", "", ""));
}

namespace {
// A store with one custom provider that meets every condition, for tests to spoil one field at a
// time. A model is ready when its readySourceGeneration equals the provider's sourceGeneration:
// "m-ready" has 5 against 5, "m-stale" has 4 against 5.
models::ModelsStore usableStore() {
  models::ModelsStore store;
  models::CustomProviderRecord p;
  p.id = "local";
  p.sourceGeneration = 5;
  p.catalogGeneration = 6;
  p.protocol = models::ProviderProtocol::openai_chat_completions;
  p.state = models::ProviderState::ready;
  p.credentialStatus = models::CredentialStatus::ready;
  p.enabled = true;
  models::CustomModelRecord ready;
  ready.id = "m-ready";
  ready.readySourceGeneration = 5;
  models::CustomModelRecord stale;
  stale.id = "m-stale";
  stale.readySourceGeneration = 4;
  p.models = {ready, stale};
  store.providers.push_back(p);
  return store;
}

// The matcher's context: the answer it is to give, and a count of calls that shows whether it was
// asked at all.
struct SorvikCalls {
  int calls = 0;
  bool answer = false;
};
// Also requires the model id "s-1", so a true answer proves that the reference reached the matcher
// unchanged.
bool sorvikAnswer(void* context, const ModelReference& reference, std::uint64_t, std::uint64_t,
                  models::ProviderProtocol) noexcept {
  auto* calls = static_cast<SorvikCalls*>(context);
  ++calls->calls;
  return calls->answer && reference.modelId == "s-1";
}
}  // namespace

TEST(SetupChecks, ModelReferenceResolvesForAUsableCustomProvider) {
  constexpr auto chat = models::ProviderProtocol::openai_chat_completions;
  models::ModelsStore store = usableStore();
  const SorvikMatcher none;
  EXPECT_TRUE(modelReferenceResolves(store, none, {"local", "m-ready"}, 5, 6, chat));
  EXPECT_FALSE(modelReferenceResolves(store, none, {"local", "m-stale"}, 5, 6, chat));  // not enabled
  // A proper prefix of a ready model's id is not a match.
  EXPECT_FALSE(modelReferenceResolves(store, none, {"local", "m-read"}, 5, 6, chat));
  EXPECT_FALSE(modelReferenceResolves(store, none, {"other", "m-ready"}, 5, 6, chat));
  EXPECT_FALSE(modelReferenceResolves(store, none, {"local", "m-ready"}, 5, 7, chat));
  // The expected generation 4 is the one "m-stale" was ready for, but it is compared with the
  // provider's present 5, so an outdated expectation fails even for a ready model.
  EXPECT_FALSE(modelReferenceResolves(store, none, {"local", "m-ready"}, 4, 6, chat));
  EXPECT_FALSE(modelReferenceResolves(store, none, {"local", "m-ready"}, 0, 6, chat));
  EXPECT_FALSE(modelReferenceResolves(store, none, {"local", "m-ready"}, 5, 6, models::ProviderProtocol::openai_responses));

  const std::pair<const char*, void (*)(models::CustomProviderRecord&)> faults[] = {
      {"configuring", [](models::CustomProviderRecord& p) { p.state = models::ProviderState::configuring; }},
      {"disabled state", [](models::CustomProviderRecord& p) { p.state = models::ProviderState::disabled; }},
      {"credential missing", [](models::CustomProviderRecord& p) { p.credentialStatus = models::CredentialStatus::missing; }},
      {"credential invalid", [](models::CustomProviderRecord& p) { p.credentialStatus = models::CredentialStatus::invalid; }},
      {"not enabled", [](models::CustomProviderRecord& p) { p.enabled = false; }},
  };
  for (const auto& [name, fault] : faults) {
    SCOPED_TRACE(name);
    models::ModelsStore bad = usableStore();
    fault(bad.providers[0]);
    EXPECT_FALSE(modelReferenceResolves(bad, none, {"local", "m-ready"}, 5, 6, chat));
  }
}

TEST(SetupChecks, ModelReferenceOfSorvikAsksTheCatalogMatcher) {
  constexpr auto chat = models::ProviderProtocol::openai_chat_completions;
  models::ModelsStore store = usableStore();
  store.providers[0].id = "sorvik";  // a custom entry of that id is never consulted
  // Provider and model are both usable under these ids, so a lookup among the custom providers
  // would succeed. The false answer without a matcher therefore shows that no such lookup takes
  // place.
  store.providers[0].models[0].id = "s-1";
  EXPECT_FALSE(modelReferenceResolves(store, SorvikMatcher{}, {"sorvik", "s-1"}, 5, 6, chat));
  SorvikCalls calls{0, true};
  const SorvikMatcher matcher{&calls, &sorvikAnswer};
  // Generations of 0 are accepted here: the rule that both be non-zero belongs to custom
  // providers, and for "sorvik" the answer is the matcher's alone.
  EXPECT_TRUE(modelReferenceResolves(store, matcher, {"sorvik", "s-1"}, 0, 0, chat));
  calls.answer = false;
  EXPECT_FALSE(modelReferenceResolves(store, matcher, {"sorvik", "s-1"}, 5, 6, chat));
  EXPECT_EQ(calls.calls, 2);
  // The source id is compared byte for byte. "Sorvik" is treated as a custom provider's id, none
  // is found, and the call count stays at 2.
  EXPECT_FALSE(modelReferenceResolves(store, matcher, {"Sorvik", "s-1"}, 5, 6, chat));
  EXPECT_EQ(calls.calls, 2);
}

TEST(SetupChecks, HeldFilesAreClosedAndFreedOnce) {
  testing_support::TempDir temp;
  const std::string name = temp.path() + "/held";
  std::ofstream(name) << "x";
  TestStateAllocator counting;
  const IoInterface io = posixStoreIo();
  // Builds a held file as a store would. HeldFile has no destructor, so returning it by value
  // neither closes nor frees anything, and one of the release functions must be called on it
  // exactly once.
  auto hold = [&] {
    HeldFile file;
    file.allocator = counting.allocator();
    file.io = io;
    EXPECT_EQ(io.operations->open(io.context, Text{name.data(), name.size()}, 0, &file.fd), PlatformError::Success);
    // The path comes from the allocator recorded in the file, which is also the one that frees it,
    // and has one byte more than the name for the terminating zero.
    file.path = static_cast<char*>(counting.allocator().allocate(name.size() + 1));
    std::memcpy(file.path, name.data(), name.size());
    file.path[name.size()] = '\0';
    file.pathLength = name.size();
    file.held = true;
    return file;
  };
  HeldFile file = hold();
  // The number is kept aside before closing, so that the descriptor can be tested afterwards
  // without relying on what the record still holds.
  const int fd = file.fd;
  closeHeldFile(file);
  EXPECT_FALSE(file.held);
  EXPECT_EQ(file.path, nullptr);
  EXPECT_EQ(counting.liveBlocks(), 0u);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // the descriptor is closed
  closeHeldFile(file);                  // not held: nothing more is closed or freed

  HeldFile store = hold();
  releaseHeldStoreFile(&store);
  EXPECT_EQ(counting.liveBlocks(), 0u);
  EXPECT_FALSE(store.held);
  // Unlike the flag and the path, the descriptor is checked only here: releasing a store's file
  // puts the whole record back to its defaults, where fd is -1.
  EXPECT_EQ(store.fd, -1);
  // Releasing again is harmless because the cleared record is no longer held, and a null pointer
  // stands for a store without a file.
  releaseHeldStoreFile(&store);
  releaseHeldStoreFile(nullptr);
}

}  // namespace
}  // namespace app
