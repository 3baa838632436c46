/*
 * Checks which candidate documents a registry commit accepts and what the resulting plan holds.
 * The tests build a current document from sample servers, copy it, raise the generation by one,
 * alter the copy and pass both to the planner, then read the error, the changed flag, the locator
 * lists or the document as read back. A candidate is mostly spoiled in one respect only, so that
 * the expected error can have one cause. Two further groups test the transaction record's rules
 * and text form, and the comparison and locator helpers on their own.
 */
#include "app/mcp/mcp_commit_plan.h"

#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/mcp/mcp_registry_check.h"
#include "app/mcp/mcp_registry_compare.h"
#include "app/mcp/registry_samples_test.h"
#include "tests/support/matchers.h"

namespace app::mcp {
namespace {

using testing::documentOf;
using testing::Samples;
using testing_support::ErrorIs;

// The highest generation a 64-bit counter can hold; adding 1 to it would wrap to 0, so a commit
// based on it has no successor.
constexpr std::uint64_t kMax = ~std::uint64_t{0};

// The two results of a plan that the tables compare, copied out so that nothing refers to the
// plan's arena after the plan is gone.
struct Planned {
  std::optional<Error> error;
  bool changed = false;
};
// Plans with the system allocator and the registry's normal limits. The plan itself ends with this
// call, so tests that look at the transaction or the committed document call planMcpRegistryCommit
// directly instead.
Planned plan(const McpSettingsDocument* current, const McpSettingsDocument& candidate, std::uint64_t base,
             std::vector<std::string_view> captured = {}, McpCommitMode mode = McpCommitMode::Edit) {
  const McpCommitPlan p = planMcpRegistryCommit(systemStateAllocator(), current, candidate, base, captured, kMcpRegistryLimits, mode);
  return {p.error, p.changed};
}

// The ordinary edit rules as a table: current is generation 4, a legal candidate is generation 5
// and the caller's base must be 4. A refused plan must also report changed as false, which the
// loop checks for each row.
TEST(McpCommitPlanning, EditsAgainstTheCurrentDocument) {
  Samples samples;
  const McpSettingsDocument current =
      documentOf(4, {samples.http("docs", "docs", "v1/docs"), samples.stdio("files", "files")});
  // Gives a legal successor before edit runs: a full copy of current with generation 5. The edit
  // comes last so that a case can override the generation too, as the one that sets 6 does.
  const auto next = [&](std::function<void(McpSettingsDocument&)> edit) {
    McpSettingsDocument d = current;
    d.generation = 5;
    edit(d);
    return d;
  };
  struct Case {
    const char* name;
    McpSettingsDocument candidate;
    std::uint64_t base;
    std::vector<std::string_view> captured;
    std::optional<Error> error;
    bool changed;
  };
  // A timeout of 0 makes this server fail its check. It is absent from current, so it can't pass
  // as a failing server carried over unchanged.
  McpServerRecord broken = samples.stdio("broken", "broken");
  broken.timeout_ms = 0;
  // The identical case shows that the higher generation alone is no change, while the order of
  // servers is one. The generation cases differ in error: base 3 against current 4 means the
  // caller worked from another document, whereas base 4 with candidate 6 is a bad candidate.
  // Captured locators must match the newly introduced ones exactly: v1/new without a capture,
  // v1/else captured but unreferenced, and v1/docs captured though current already uses it are all
  // refused.
  const Case cases[] = {
      {"identical", next([](auto&) {}), 4, {}, std::nullopt, false},
      {"reordered", next([](auto& d) { std::swap(d.servers[0], d.servers[1]); }), 4, {}, std::nullopt, true},
      {"renamed", next([](auto& d) { d.servers[1].display_name = "Files"; }), 4, {}, std::nullopt, true},
      {"stale base", next([](auto&) {}), 3, {}, Error::GenerationMismatch, false},
      {"candidate two ahead", next([](auto& d) { d.generation = 6; }), 4, {}, Error::InvalidMutation, false},
      {"new reference without its secret",
       next([](auto& d) { d.servers[0].transport.headers[0].credential_ref = "v1/new"; }), 4, {}, Error::InvalidMutation,
       false},
      {"new reference with its secret",
       next([](auto& d) { d.servers[0].transport.headers[0].credential_ref = "v1/new"; }), 4, {"v1/new"}, std::nullopt,
       true},
      {"captured locator the candidate does not use", next([](auto&) {}), 4, {"v1/else"}, Error::InvalidMutation, false},
      {"captured locator already in use", next([](auto&) {}), 4, {"v1/docs"}, Error::InvalidMutation, false},
      {"new failing server", next([&](auto& d) { d.servers.push_back(broken); }), 4, {}, Error::InvalidMutation, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Planned p = plan(&current, c.candidate, c.base, c.captured);
    EXPECT_EQ(p.error, c.error);
    EXPECT_EQ(p.changed, c.changed);
  }
}

// The order of the generation checks matters here: the base is compared with the current
// generation first, and only a matching base can be reported as exhausted.
TEST(McpCommitPlanning, GenerationRules) {
  Samples samples;
  McpSettingsDocument current = documentOf(kMax, {samples.stdio("a", "a")});
  // The candidate keeps generation 2^64-1, as no higher number exists; the expected errors show
  // that the base is judged before the candidate's own generation.
  McpSettingsDocument candidate = current;
  EXPECT_EQ(plan(&current, candidate, kMax).error, Error::GenerationExhausted);
  EXPECT_EQ(plan(&current, candidate, kMax - 1).error, Error::GenerationMismatch) << "the mismatch is named first";
  // An exhausted base that is not the current generation is a mismatch, not the counter's end.
  const McpSettingsDocument earlier = documentOf(5, {samples.stdio("a", "a")});
  EXPECT_EQ(plan(&earlier, candidate, kMax).error, Error::GenerationMismatch);
  // The first commit of an empty registry: base 0, generation 1, always a change.
  const McpSettingsDocument first = documentOf(1, {});
  // With no current document the base has to be 0. An empty candidate still counts as a change,
  // because the registry goes from absent to present.
  const Planned p = plan(nullptr, first, 0);
  EXPECT_FALSE(p.error);
  EXPECT_TRUE(p.changed);
  EXPECT_EQ(plan(nullptr, first, 1).error, Error::GenerationMismatch);
  EXPECT_EQ(plan(nullptr, documentOf(2, {}), 0).error, Error::InvalidMutation);
  // Nor may the first commit carry an OAuth operation: nothing can have begun before it. Its
  // server's locators are captured, so only the operation is refused.
  McpSettingsDocument signingIn = documentOf(1, {samples.oauth("tracker", "tracker")});
  const std::vector<std::string_view> captured = {"tracker/client", "tracker/access", "tracker/refresh"};
  // The same document without the operation must pass first; this shows that the server and its
  // three captured locators are acceptable by themselves.
  EXPECT_FALSE(plan(nullptr, signingIn, 0, captured).error);
  signingIn.oauth_operation = samples.refreshOf(signingIn.servers[0]);
  // The document has to be valid with the operation in it, otherwise the refusal below could come
  // from the document check and would prove nothing about first commits.
  ASSERT_TRUE(validateMcpSettingsDocument(signingIn, kMcpRegistryLimits));
  EXPECT_EQ(plan(nullptr, signingIn, 0, captured).error, Error::InvalidMutation);
}

// While an operation is open, its server is frozen for Edit, but other servers stay editable. The
// same candidate is used twice: it passes with only the second server renamed and fails once the
// operation's server is renamed as well.
TEST(McpCommitPlanning, TheOperationsServerIsOffLimitsToEdits) {
  Samples samples;
  McpSettingsDocument current = documentOf(7, {samples.oauth("tracker", "tracker"), samples.stdio("a", "a")});
  current.oauth_operation = samples.refreshOf(current.servers[0]);
  McpSettingsDocument edit = current;
  edit.generation = 8;
  edit.servers[1].display_name = "Renamed";
  EXPECT_TRUE(plan(&current, edit, 7).changed);
  edit.servers[0].display_name = "Tracker 2";
  EXPECT_EQ(plan(&current, edit, 7).error, Error::InvalidMutation);

  // Reauthorization: only the status and the grant of the operation's server change.
  McpSettingsDocument reauth = current;
  reauth.generation = 8;
  reauth.oauth_operation.reset();
  reauth.servers[0].auth.oauth->status = kOAuthReauthRequired;
  reauth.servers[0].auth.oauth->grant.reset();
  // Called directly because the retired locators are needed, which the plan helper drops.
  const McpCommitPlan p = planMcpRegistryCommit(systemStateAllocator(), &current, reauth, 7, {}, kMcpRegistryLimits,
                                                McpCommitMode::ReauthRequired);
  ASSERT_FALSE(p.error);
  // Dropping the grant retires its access and refresh locators. The client secret's locator
  // belongs to the registration, which stays, so it must not be listed; retiring it would take
  // away a credential the server still refers to.
  EXPECT_THAT(p.transaction.retired_locators, ::testing::ElementsAre("tracker/access", "tracker/refresh"));
  // The candidate that just passed gets one change to an unrelated server, so the refusal can only
  // come from that change.
  reauth.servers[1].display_name = "Also";
  EXPECT_EQ(plan(&current, reauth, 7, {}, McpCommitMode::ReauthRequired).error, Error::InvalidMutation);
  // Finishing the operation may change its server, not the others.
  McpSettingsDocument finished = current;
  finished.generation = 8;
  finished.oauth_operation.reset();
  finished.servers[0].display_name = "Tracker again";
  EXPECT_FALSE(plan(&current, finished, 7, {}, McpCommitMode::OperationFinished).error);
  finished.servers[1].display_name = "Also";
  EXPECT_EQ(plan(&current, finished, 7, {}, McpCommitMode::OperationFinished).error, Error::InvalidMutation);
}

// The two closing modes admit exactly their one change; everything else is refused.
TEST(McpCommitPlanning, ClosingAnOperationAdmitsOnlyItsOwnChange) {
  Samples samples;
  McpSettingsDocument current = documentOf(7, {samples.oauth("tracker", "tracker"), samples.stdio("a", "a")});
  current.oauth_operation = samples.refreshOf(current.servers[0]);
  // Builds a complete, legal reauthorization: generation 8, no operation, the status set and the
  // grant gone. Each case then undoes or adds one thing through edit, which therefore has to run
  // last.
  const auto closing = [&](std::function<void(McpSettingsDocument&)> edit) {
    McpSettingsDocument d = current;
    d.generation = 8;
    d.oauth_operation.reset();
    d.servers[0].auth.oauth->status = kOAuthReauthRequired;
    d.servers[0].auth.oauth->grant.reset();
    edit(d);
    return d;
  };
  // The same servers with no operation open. Both closing modes need an operation in the current
  // document to end, so even the otherwise legal candidate is refused against this one.
  McpSettingsDocument idle = current;
  idle.oauth_operation.reset();
  struct Case {
    const char* name;
    const McpSettingsDocument* current;
    McpSettingsDocument candidate;
    McpCommitMode mode;
    std::optional<Error> error;
  };
  // The swap cases replace server a by a server b with the same namespace. The number of servers
  // stays 2 and no namespace clashes, so a check that only counted servers or looked for
  // duplicates would miss it; servers have to be matched one by one. The adding case covers the
  // opposite, where the old servers are all intact but the list has grown.
  const Case cases[] = {
      {"reauthorization", &current, closing([](auto&) {}), McpCommitMode::ReauthRequired, std::nullopt},
      {"reauthorization keeping the grant",
       &current, closing([&](auto& d) { d.servers[0].auth.oauth->grant = current.servers[0].auth.oauth->grant; }),
       McpCommitMode::ReauthRequired, Error::InvalidMutation},
      {"reauthorization with another status",
       &current, closing([&](auto& d) { d.servers[0].auth.oauth->status = current.servers[0].auth.oauth->status; }),
       McpCommitMode::ReauthRequired, Error::InvalidMutation},
      {"reauthorization renaming its server", &current,
       closing([](auto& d) { d.servers[0].display_name = "Tracker 2"; }), McpCommitMode::ReauthRequired,
       Error::InvalidMutation},
      {"reauthorization keeping the operation", &current,
       closing([&](auto& d) { d.oauth_operation = current.oauth_operation; }), McpCommitMode::ReauthRequired,
       Error::InvalidMutation},
      {"reauthorization without an operation", &idle, closing([](auto&) {}), McpCommitMode::ReauthRequired,
       Error::InvalidMutation},
      {"reauthorization swapping a server for another", &current,
       closing([&](auto& d) { d.servers[1] = samples.stdio("b", "a"); }), McpCommitMode::ReauthRequired,
       Error::InvalidMutation},
      {"finish swapping a server for another", &current,
       closing([&](auto& d) { d.servers[1] = samples.stdio("b", "a"); }), McpCommitMode::OperationFinished,
       Error::InvalidMutation},
      {"finish adding a server", &current, closing([&](auto& d) { d.servers.push_back(samples.stdio("b", "b")); }),
       McpCommitMode::OperationFinished, Error::InvalidMutation},
      {"finish without an operation", &idle, closing([](auto&) {}), McpCommitMode::OperationFinished,
       Error::InvalidMutation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan(c.current, c.candidate, 7, {}, c.mode).error, c.error);
  }
  // An edit may not remove the server the operation names.
  McpSettingsDocument removed = current;
  removed.generation = 8;
  // The operation stays in the candidate while the server it names is erased.
  removed.servers.erase(removed.servers.begin());
  EXPECT_EQ(plan(&current, removed, 7).error, Error::InvalidMutation);
  // Nor end the operation, even with its server left as it was.
  McpSettingsDocument ended = current;
  // Only the operation is dropped here. Edit mode must refuse this, since ending an operation is
  // reserved for the two closing modes.
  ended.generation = 8;
  ended.oauth_operation.reset();
  EXPECT_EQ(plan(&current, ended, 7).error, Error::InvalidMutation);
}

// A commit that gives every reference of the registry a new locator names each new locator and
// each retired one: 4,096 of them in all may go into one commit, 4,097 may not.
TEST(McpCommitPlanning, ACommitNamesAtMost4096LocatorsInAll) {
  Samples samples;
  // Sixteen servers of 128 headers each, every header with its own locator under prefix.
  const auto registry = [&](std::uint64_t generation, std::string_view prefix) {
    McpSettingsDocument d = documentOf(generation, {});
    for (int s = 0; s < 16; ++s) {
      const std::string id = "s" + std::to_string(s);
      McpServerRecord server = samples.http(id, id, std::string(prefix) + id + "/0");
      // Starts at 1 because samples.http has already made the header that uses locator 0.
      for (int h = 1; h < 128; ++h) {
        server.transport.headers.push_back({samples.keep("X-H" + std::to_string(h)),
                                            OptText(samples.keep(std::string(prefix) + id + "/" + std::to_string(h)))});
      }
      // The approval has to be given after the last header is added: an approval that no longer
      // matches its server's connection makes the server fail, and the candidate would be refused
      // for that instead of for its locator count.
      samples.approve(server);
      d.servers.push_back(server);
    }
    return d;
  };
  const McpSettingsDocument current = registry(4, "old/");
  struct Case {
    const char* name;
    bool oneServerMore;
    bool ok;
  };
  for (const Case c : {Case{"2,048 new and 2,048 retired", false, true}, Case{"2,049 new and 2,048 retired", true, false}}) {
    SCOPED_TRACE(c.name);
    McpSettingsDocument candidate = registry(5, "new/");
    // One more server with one header brings the total to 2,049 + 2,048 = 4,097, one past the
    // limit.
    if (c.oneServerMore) candidate.servers.push_back(samples.http("extra", "extra", "new/extra"));
    std::vector<std::string_view> captured;
    std::pmr::vector<std::string_view> locators;
    // Collects every locator of the candidate as captured, which is correct only because none of
    // them occurs in current. The results are views, so the text behind them has to stay in place
    // until the plan is made. The 256 is the longest locator accepted.
    ASSERT_TRUE(collectMcpCredentialLocators(candidate.servers, locators, 256).has_value());
    captured.assign(locators.begin(), locators.end());
    const McpCommitPlan p =
        planMcpRegistryCommit(systemStateAllocator(), &current, candidate, 4, captured, kMcpRegistryLimits,
                              McpCommitMode::Edit);
    if (!c.ok) {
      EXPECT_EQ(p.error, Error::InvalidMutation);
      // A refused plan must not offer a document to install.
      EXPECT_FALSE(p.committedPresent);
      continue;
    }
    ASSERT_FALSE(p.error) << errorName(*p.error);
    EXPECT_EQ(p.transaction.candidate_locators.size(), 2048u);
    EXPECT_EQ(p.transaction.retired_locators.size(), 2048u);
    // The first and last entries pin the order as well as the counts: locators follow the servers
    // and, within a server, its headers.
    EXPECT_EQ(p.transaction.candidate_locators.front(), "new/s0/0");
    EXPECT_EQ(p.transaction.retired_locators.back(), "old/s15/127");
  }
}

// The candidate goes through the file's writer and reader whole: a text of up to 262,144 bytes is
// what the commit installs, a longer one is refused as too large for the file.
TEST(McpCommitPlanning, TheCandidateIsReadBackFromAsMuchTextAsTheFileHolds) {
  Samples samples;
  const McpSettingsDocument current = documentOf(4, {samples.stdio("files", "files")});
  struct Case {
    const char* name;
    // 190 gives 1,024 × 190 = 194,560 bytes of names, about 200,000 with quotes and commas. 256
    // gives 262,144 bytes of names alone, so the JSON around them is sure to pass the limit.
    std::size_t toolBytes;  // each of 1,024 allowed tools
    std::optional<Error> error;
  };
  const Case cases[] = {
      {"about 200,000 bytes", 190, std::nullopt},
      {"past 262,144 bytes", 256, Error::RegistryTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    McpSettingsDocument candidate = current;
    candidate.generation = 5;
    McpServerRecord& files = candidate.servers[0];
    files.tools.clear();
    for (int i = 0; i < 1024; ++i) {
      std::string tool = std::to_string(i);
      // Pads the index to the wanted size. The digits in front keep the names distinct, and since
      // the longest index, 1023, has four digits, the subtraction can't go below zero for either
      // size.
      tool.append(c.toolBytes - tool.size(), 'x');
      files.tools.push_back(samples.keep(std::move(tool)));
    }
    samples.approve(files);
    const std::string text = testing::textOf(candidate);
    if (!c.error) {
      // Guards the test itself: if the samples shrank, the accepted case would no longer exercise
      // a text near the size of the file.
      ASSERT_GT(text.size(), kMcpRegistryMaxBytes / 2);
    }
    const McpCommitPlan p =
        planMcpRegistryCommit(systemStateAllocator(), &current, candidate, 4, {}, kMcpRegistryLimits, McpCommitMode::Edit);
    EXPECT_EQ(p.error, c.error);
    EXPECT_EQ(p.committedPresent, !c.error);
    if (!c.error) {
      ASSERT_EQ(p.committed.servers.size(), 1u);
      EXPECT_EQ(p.committed.servers[0].tools.size(), 1024u);
      // Writing the read-back document again must give the same bytes, which shows that the round
      // trip lost or reordered nothing.
      EXPECT_EQ(testing::textOf(p.committed), text);
    }
  }
}

TEST(McpCommitPlanning, ACapturedLocatorNamedTwiceIsRefused) {
  Samples samples;
  const McpSettingsDocument current = documentOf(4, {samples.http("docs", "docs", "v1/docs")});
  McpSettingsDocument candidate = current;
  candidate.generation = 5;
  candidate.servers[0].transport.headers[0].credential_ref = "v1/new";
  // Naming the locator once passes, so the refusal on the next line is due to the repetition
  // alone. The header's new locator needs no fresh approval.
  EXPECT_FALSE(plan(&current, candidate, 4, {"v1/new"}).error);
  EXPECT_EQ(plan(&current, candidate, 4, {"v1/new", "v1/new"}).error, Error::InvalidMutation);
}

// The locators are chosen in descending order, v1/z, v1/y, v1/x, so that a sorted list would fail
// the test; the expected order is that of the servers and their headers in current. Removing all
// servers at once is a legal edit and introduces no locator.
TEST(McpCommitPlanning, RetiredLocatorsKeepTheCurrentOrder) {
  Samples samples;
  McpServerRecord a = samples.http("a", "a", "v1/z");
  a.transport.headers.push_back({"X-Two", OptText("v1/y")});
  samples.approve(a);
  McpServerRecord b = samples.http("b", "b", "v1/x");
  const McpSettingsDocument current = documentOf(2, {a, b});
  McpSettingsDocument candidate = documentOf(3, {});
  const McpCommitPlan p = planMcpRegistryCommit(systemStateAllocator(), &current, candidate, 2, {}, kMcpRegistryLimits,
                                                McpCommitMode::Edit);
  ASSERT_FALSE(p.error);
  EXPECT_THAT(p.transaction.retired_locators, ::testing::ElementsAre("v1/z", "v1/y", "v1/x"));
  EXPECT_TRUE(p.transaction.candidate_locators.empty());
  EXPECT_EQ(p.transaction.base_generation, 2u);
  EXPECT_EQ(p.transaction.target_generation, 3u);
  EXPECT_TRUE(p.committedPresent);
  EXPECT_EQ(p.committed.generation, 3u);
}

TEST(McpCommitPlanning, TransactionRecordRules) {
  const auto locators = [](std::size_t n, std::string_view prefix) {
    std::pmr::vector<std::pmr::string> out;
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(std::string(prefix) + std::to_string(i));
    return out;
  };
  // 2,048 candidates and 2,048 retired locators reach the limit of 4,096 exactly; the limit
  // applies to both lists together, so one more in either list is too many.
  McpRegistryTransaction t{1, 3, 4, locators(2048, "v1/c"), locators(2048, "v1/r")};
  EXPECT_TRUE(validateMcpRegistryTransaction(t, 4096, 256).has_value()) << "4,096 locators";
  t.retired_locators.push_back("v1/r-extra");
  EXPECT_THAT(validateMcpRegistryTransaction(t, 4096, 256), ErrorIs(Error::Invalid)) << "4,097 locators";
  struct Case {
    const char* name;
    McpRegistryTransaction t;
  };
  // Each record breaks one rule. The one with base 2^64-1 has target 0, which is what base + 1
  // wraps to, so comparing the target with the sum would accept it; the base has to be excluded by
  // itself. The 257-byte locator is one longer than the limit passed in.
  const Case bad[] = {
      {"target not base + 1", {1, 3, 5, {}, {}}},
      {"base 2^64-1", {1, kMax, 0, {}, {}}},
      {"schema 2", {2, 3, 4, {}, {}}},
      {"repeated candidate", {1, 3, 4, {"v1/a", "v1/a"}, {}}},
      {"repeated retired", {1, 3, 4, {}, {"v1/a", "v1/a"}}},
      {"candidate and retired", {1, 3, 4, {"v1/a"}, {"v1/a"}}},
      {"a space", {1, 3, 4, {"v1/a b"}, {}}},
      {"empty", {1, 3, 4, {""}, {}}},
      {"257 bytes", {1, 3, 4, {std::pmr::string(257, 'a')}, {}}},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(validateMcpRegistryTransaction(c.t, 4096, 256), ErrorIs(Error::Invalid));
  }
  // A locator limit of 0 is refused even for a record that names no locators.
  EXPECT_THAT(validateMcpRegistryTransaction({1, 3, 4, {}, {}}, 0, 256), ErrorIs(Error::Invalid));

  const McpRegistryTransaction record{1, 1, 2, {"v1/0123456789abcdef0123456789abcdef"}, {}};
  const auto text = encodeMcpRegistryTransaction(record);
  ASSERT_TRUE(text.has_value());
  // The exact text matters because this is the form stored in the file: keys in this order, no
  // spaces, and an empty list written as [] rather than left out.
  EXPECT_EQ(*text,
            "{\"schema_version\":1,\"base_generation\":1,\"target_generation\":2,\"candidate_locators\":[\"v1/"
            "0123456789abcdef0123456789abcdef\"],\"retired_locators\":[]}");
  const auto back = decodeMcpRegistryTransaction(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->candidate_locators, record.candidate_locators);
  // In order: a sixth key, a missing key, a repeated key and a negative generation. The third text
  // still has five members, because base_generation stands twice and target_generation is missing,
  // so counting members is not enough to catch it.
  for (std::string_view damaged : {
           R"({"schema_version":1,"base_generation":1,"target_generation":2,"candidate_locators":[],"retired_locators":[],"x":1})",
           R"({"schema_version":1,"base_generation":1,"target_generation":2,"candidate_locators":[]})",
           R"({"schema_version":1,"base_generation":1,"base_generation":1,"candidate_locators":[],"retired_locators":[]})",
           R"({"schema_version":1,"base_generation":-1,"target_generation":2,"candidate_locators":[],"retired_locators":[]})",
       }) {
    EXPECT_THAT(decodeMcpRegistryTransaction(damaged), ErrorIs(Error::Invalid)) << damaged;
  }
}

TEST(McpRegistryCompare, EqualityAndLocators) {
  Samples samples;
  McpServerRecord a = samples.http("a", "a", "v1/one");
  a.transport.headers.push_back({"X-Two", OptText("v1/two")});
  McpServerRecord b = a;
  std::swap(b.transport.headers[0], b.transport.headers[1]);
  EXPECT_FALSE(mcpServerSettingsEqual(a, b)) << "header order matters";
  McpServerRecord c = samples.stdio("c", "c");
  McpServerRecord d = c;
  // One argument has no reference and the other has an empty one. Treating the two alike would let
  // an edit between them go unnoticed as no change.
  c.transport.arguments[0].credential_ref.reset();
  d.transport.arguments[0].credential_ref = "";
  EXPECT_FALSE(mcpServerSettingsEqual(c, d)) << "absent is not empty";
  EXPECT_TRUE(mcpOAuthOperationEqual(std::nullopt, std::nullopt));
  EXPECT_FALSE(mcpOAuthOperationEqual(std::nullopt, McpOAuthOperation{}));

  McpServerRecord env = samples.stdio("e", "e");
  // Three references that must add nothing to the list: one already collected from server a, one
  // of 257 bytes against a limit of 256, and one with a colon, which is not a locator character.
  // The latter two are skipped without making the collection fail.
  env.transport.environment = {{"KEY", OptText("v1/one")}, {"BAD", OptText(samples.keep(std::string(257, 'a')))},
                               {"COLON", OptText("v1:x")}};
  McpServerRecord noOauth = samples.http("n", "n", "v1/h");
  McpServerRecord withOauth = samples.oauth("o", "o");
  // Without a grant there are no token locators, so only o/client is left to collect for this
  // server.
  withOauth.auth.oauth->grant.reset();
  std::pmr::vector<std::string_view> locators;
  EXPECT_TRUE(
      collectMcpCredentialLocators(McpList<McpServerRecord>{a, env, noOauth, withOauth}, locators, 256).has_value());
  EXPECT_THAT(locators, ::testing::ElementsAre("v1/one", "v1/two", "v1/h", "o/client"));
}

TEST(McpCommitPlanning, AFailingServerMayOnlyBeCarriedOverUnchanged) {
  Samples samples;
  // Approved, then pointed at another program: its approval no longer matches, so it fails.
  McpServerRecord moved = samples.stdio("moved", "moved");
  moved.transport.command = "/usr/bin/mcp-other";
  // Confirms that changing the command really made the server fail; without that the test would
  // exercise an ordinary edit.
  ASSERT_TRUE(classifyMcpServerConnection(moved, kMcpRegistryLimits).failed);
  const McpSettingsDocument current = documentOf(4, {samples.stdio("files", "files"), moved});
  McpSettingsDocument other = current;
  other.generation = 5;
  other.servers[0].display_name = "Files";
  const Planned carried = plan(&current, other, 4);
  EXPECT_FALSE(carried.error) << "an edit of another server carries the failing one over";
  EXPECT_TRUE(carried.changed);
  McpSettingsDocument edited = current;
  edited.generation = 5;
  // Even a new display name is refused here, though it has no part in the failure: a failing
  // server has to stay exactly as it is in current.
  edited.servers[1].display_name = "Moved";
  EXPECT_EQ(plan(&current, edited, 4).error, Error::InvalidMutation) << "a failing server may not be edited";
}

// A current document the check refuses is no base for a commit, even to a valid candidate.
TEST(McpCommitPlanning, ACurrentDocumentTheCheckRefusesIsNoBase) {
  Samples samples;
  const McpSettingsDocument current = documentOf(4, {samples.stdio("a", "same"), samples.stdio("b", "same")});
  ASSERT_FALSE(validateMcpSettingsDocument(current, kMcpRegistryLimits)) << "two servers share a namespace";
  // Removing the duplicate would mend the document, and the candidate is valid alone, yet the
  // commit is still refused: the planner judges the current document too.
  McpSettingsDocument candidate = documentOf(5, {samples.stdio("a", "same")});
  ASSERT_TRUE(validateMcpSettingsDocument(candidate, kMcpRegistryLimits));
  EXPECT_EQ(plan(&current, candidate, 4).error, Error::InvalidMutation);
}

}  // namespace
}  // namespace app::mcp
