/*
 * Runs kgSearch against a fake side tool and tests makeSnippet on its own. Fixture helpers create
 * scope nodes and attach typed nodes below them, then searchLines picks the search commands out of
 * the recorded arguments to show how many ran and with what. Where a reply must be odd or broken,
 * a script replaces the fake's own search result. Scope ids are cached in the transport, so the
 * order in which a test creates scopes matters.
 */
#include "engine/kg/kg_search.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/kg/kg_fake_cli_test.h"
#include "engine/kg/kg_scope.h"
#include "tests/support/matchers.h"

namespace engine::tools {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing_support::ErrorIs;
using testing_support::IsOk;

class KgSearchTest : public FakeVexlinCliTest {
 protected:
  // Creates the scope node if needed. On failure it records a test failure and returns 0, so the
  // test goes on without dereferencing an empty result.
  std::uint64_t scope(bool global) {
    auto made = kgEnsureScopeNode(transport_, global, true);
    EXPECT_TRUE(made.has_value() && made->has_value());
    return made && *made ? **made : 0;
  }
  // A node of the kind and schema type under the scope node.
  std::uint64_t node(std::uint64_t under, std::string kind, std::string text, std::string type) {
    // Two commands are needed: the first creates the node, the second places it under the scope.
    // The scope node itself is the parent here, with no anchor between them.
    auto added = run({"add-node", *transport_.storePath, kind, text, "--schema-type", type}, false);
    EXPECT_TRUE(added.has_value());
    const auto id = added ? parseNodeIdLine(added->standardOutput) : std::nullopt;
    EXPECT_TRUE(id.has_value());
    EXPECT_TRUE(run({"govern-node", *transport_.storePath, std::to_string(id.value_or(0)),
                     "--parent", std::to_string(under), "--schema-type", type},
                    false)
                    .has_value());
    return id.value_or(0);
  }
  std::vector<std::string> searchLines() {
    std::vector<std::string> out;
    // The recorded lines also hold the commands that set up scopes and nodes; the opening
    // "[\"search\"" separates the searches from those.
    for (const std::string& line : argvLines())
      if (line.starts_with("[\"search\"")) out.push_back(line);
    return out;
  }
  static std::vector<std::uint64_t> ids(const std::vector<SearchHit>& hits) {
    std::vector<std::uint64_t> out;
    for (const SearchHit& h : hits) out.push_back(h.nodeId);
    return out;
  }
};

TEST_F(KgSearchTest, WithoutScopeNodesNoSearchRuns) {
  // No scope was created, so both lookups miss and kgSearch returns an empty list, which is a
  // success and not an error.
  auto hits = kgSearch(transport_, "pnpm", 8, false, std::nullopt, std::nullopt);
  ASSERT_THAT(hits, IsOk());
  EXPECT_THAT(*hits, IsEmpty());
  EXPECT_THAT(searchLines(), IsEmpty());
}

TEST_F(KgSearchTest, BothScopesAreSearchedMergedByScoreAndCutToTheLimit) {
  const std::uint64_t project = scope(false);
  const std::uint64_t global = scope(true);
  const std::uint64_t p1 = node(project, "decision", "use pnpm", "decision");
  const std::uint64_t p2 = node(project, "decision", "pnpm pnpm pnpm", "decision");
  const std::uint64_t g1 = node(global, "user_preference", "pnpm pnpm always", "user_preference");
  // Matches the query too, which makes four matches for a limit of 3. It ties with p1 but is
  // collected after it, so it is the one cut.
  node(global, "observation", "pnpm once", "observation");
  // Does not contain the query, so it must not appear among the hits.
  node(project, "decision", "unrelated", "decision");

  auto hits = kgSearch(transport_, "pnpm", 3, false, std::nullopt, std::nullopt);
  ASSERT_THAT(hits, IsOk());
  // Scores 3 (project), 2 (global), then the two 1s in collection order: project first.
  EXPECT_THAT(ids(*hits), ElementsAre(p2, g1, p1));
  EXPECT_EQ((*hits)[0].scopeLabel, "proj");
  EXPECT_EQ((*hits)[1].scopeLabel, "global");
  EXPECT_EQ((*hits)[1].schemaType, "user_preference");
  EXPECT_EQ((*hits)[1].snippet, "pnpm pnpm always");
  EXPECT_EQ((*hits)[1].score, 2.0);
  const std::string store = *transport_.storePath;
  // One command per scope, project first. The limit of 3 is sent as 2 x 3 + 4 = 10.
  EXPECT_THAT(searchLines(),
              ElementsAre("[\"search\",\"" + store + "\",\"--project\",\"" +
                              std::to_string(project) +
                              "\",\"--limit\",\"10\",\"--profile\",\"agent-memory\",\"--format\","
                              "\"json\",\"--include-text\",\"--\",\"pnpm\"]",
                          "[\"search\",\"" + store + "\",\"--project\",\"" +
                              std::to_string(global) +
                              "\",\"--limit\",\"10\",\"--profile\",\"agent-memory\",\"--format\","
                              "\"json\",\"--include-text\",\"--\",\"pnpm\"]"));
}

TEST_F(KgSearchTest, FiltersGoToTheSideToolAfterTheFixedArguments) {
  const std::uint64_t project = scope(false);
  const std::uint64_t task = node(project, "task", "ship pnpm", "todo");
  node(project, "decision", "pnpm decided", "decision");
  auto hits = kgSearch(transport_, "pnpm", 8, true, std::string_view("todo"), std::string_view("task"));
  ASSERT_THAT(hits, IsOk());
  EXPECT_THAT(ids(*hits), ElementsAre(task));
  // The global scope was never created, so only the project is searched. Its limit of 8 is sent as
  // 20.
  ASSERT_EQ(searchLines().size(), 1u);
  EXPECT_THAT(searchLines()[0],
              HasSubstr("\"--limit\",\"20\",\"--profile\",\"agent-memory\",\"--format\",\"json\","
                        "\"--include-text\",\"--schema-type\",\"todo\",\"--kind\",\"task\",\"--\",\"pnpm\"]"));
}

TEST_F(KgSearchTest, AQueryThatLooksLikeAnOptionIsSearchedAsText) {
  // Read as an option, "--limit" would take the next word for its value.
  const std::uint64_t project = scope(false);
  const std::uint64_t hit = node(project, "decision", "--limit applies to pnpm", "decision");
  auto hits = kgSearch(transport_, "--limit", 8, false, std::nullopt, std::nullopt);
  ASSERT_THAT(hits, IsOk());
  EXPECT_THAT(ids(*hits), ElementsAre(hit));
}

TEST_F(KgSearchTest, TheSameNodeAsBothScopesIsSearchedOnce) {
  // Has to be set before the first scope call, because the project's id is cached once it has been
  // made. With this domain both scopes are named "global", so the two calls are expected to give
  // one id.
  transport_.domain = "global";
  const std::uint64_t shared = scope(false);
  EXPECT_EQ(scope(true), shared);
  node(shared, "decision", "pnpm", "decision");
  auto hits = kgSearch(transport_, "pnpm", 8, false, std::nullopt, std::nullopt);
  ASSERT_THAT(hits, IsOk());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(searchLines().size(), 1u);
}

TEST_F(KgSearchTest, HitRulesSkipWhatTheCallerMayNotSeeAndDropRepeats) {
  // Both scopes must exist, or the second search that brings only repeats would not run.
  scope(false);
  scope(true);
  // Both scopes get this same reply: every id occurs once, with the project's label.
  script(R"({"search":{"exit":0,"stdout":"{\"hits\":[)"
         R"({\"node\":{\"id\":0,\"kind\":\"decision\",\"text\":\"a\"},\"score\":1.5},)"
         R"({\"node\":{\"id\":-1,\"kind\":\"decision\"},\"score\":9},)"
         R"({\"node\":{\"id\":1.5,\"kind\":\"decision\"},\"score\":9},)"
         R"({\"node\":{\"id\":2,\"kind\":\"project\"},\"score\":9},)"
         R"({\"node\":{\"id\":3,\"kind\":\"task\"},\"score\":9},)"
         R"({\"node\":{\"id\":4,\"kind\":\"verification\"},\"score\":9},)"
         R"({\"node\":{\"id\":5,\"kind\":\"note\",\"schema\":{\"schema_type\":\"todo\"}},\"score\":9},)"
         R"({\"node\":{\"id\":6,\"kind\":7},\"score\":9},)"
         R"({\"node\":7,\"score\":9},8,)"
         R"({\"node\":{\"id\":9,\"kind\":\"bug\",\"schema\":{\"source_label\":\"a.md\"}},\"score\":\"high\"},)"
         R"({\"node\":{\"id\":10,\"kind\":\"bug\"}},)"
         R"({\"node\":{\"id\":0,\"kind\":\"bug\"},\"score\":5})"
         R"(]}"}})");
  auto hits = kgSearch(transport_, "q", 8, false, std::nullopt, std::nullopt);
  ASSERT_THAT(hits, IsOk());
  // Ids -1 and 1.5 are not whole numbers of 0 or more, 2 is a project node, and 3, 4 and 5 are
  // task kinds. The entry with id 6 has a numeric kind, and the 7 and the bare 8 are not objects.
  // That leaves 0, 9 and 10.
  ASSERT_THAT(ids(*hits), ElementsAre(0u, 9u, 10u));
  // The last element repeats id 0 with score 5, yet the first one seen keeps its place and its
  // 1.5.
  EXPECT_EQ((*hits)[0].score, 1.5);
  EXPECT_EQ((*hits)[0].scopeLabel, "proj");
  EXPECT_EQ((*hits)[0].snippet, "a");
  EXPECT_EQ((*hits)[0].textBytes, 1u);
  // The score "high" is not a number and counts as 0. Node 10 has no score at all, so the two tie
  // and keep their order in the reply.
  EXPECT_EQ((*hits)[1].score, 0.0);
  EXPECT_EQ((*hits)[1].sourceLabel, "a.md");
  EXPECT_EQ((*hits)[1].snippet, "");
  EXPECT_EQ((*hits)[2].score, 0.0);
  // The global search did run; each of its hits repeated a project hit.
  EXPECT_EQ(searchLines().size(), 2u);

  // The task kinds are kept when asked for; a kind filter is checked again on each hit.
  auto tasks = kgSearch(transport_, "q", 8, true, std::nullopt, std::string_view("task"));
  ASSERT_THAT(tasks, IsOk());
  // Ids 4 and 5 now pass the task filter, but their kinds are "verification" and "note", so the
  // kind check removes them.
  EXPECT_THAT(ids(*tasks), ElementsAre(3u));
}

TEST_F(KgSearchTest, AnUnreadableReplyFailsWithDataAndNamesTheFault) {
  scope(false);
  // stdoutText is pasted into a JSON string inside the script, so quotes within it carry their own
  // backslash, as in the last case.
  const struct {
    const char* stdoutText;
    const char* lastError;
  } cases[] = {
      {"not json", "search JSON 解析失败"},
      {"[]", "search JSON 顶层非 object"},
      {"{}", "search JSON 无 hits"},
      {"{\\\"hits\\\":{}}", "search hits 非数组"},
  };
  // The cases follow the order of the checks in kgSearchScope: parse, top-level object, presence
  // of "hits", then its type.
  for (const auto& c : cases) {
    script(std::string(R"({"search":{"exit":0,"stdout":")") + c.stdoutText + "\"}}");
    EXPECT_THAT(kgSearch(transport_, "q", 8, false, std::nullopt, std::nullopt),
                ErrorIs(Error::Data))
        << c.stdoutText;
    EXPECT_EQ(transport_.lastError(), c.lastError);
  }
}

TEST_F(KgSearchTest, ALongTextIsCutToTheSnippet) {
  const std::uint64_t project = scope(false);
  // 4 + 797 = 801 bytes, one more than a snippet may hold.
  node(project, "decision", "pnpm" + std::string(797, 'x'), "decision");
  // 9 + 791 = 800 bytes, which still fits whole. It names the query twice and so is expected to
  // rank first.
  node(project, "decision", "pnpm pnpm" + std::string(791, 'y'), "decision");
  auto hits = kgSearch(transport_, "pnpm", 8, false, std::nullopt, std::nullopt);
  ASSERT_THAT(hits, IsOk());
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].textBytes, 800u);
  EXPECT_FALSE((*hits)[0].snippetTruncated);
  EXPECT_EQ((*hits)[0].snippet.size(), 800u);
  // textBytes reports the full length of the text, not the length of the snippet.
  EXPECT_EQ((*hits)[1].textBytes, 801u);
  EXPECT_TRUE((*hits)[1].snippetTruncated);
  EXPECT_EQ((*hits)[1].snippet, makeSnippet("pnpm" + std::string(797, 'x'), 800));
}

TEST(MakeSnippet, CutsOnCharacterBoundaries) {
  // 597 + 6 + 198 = 801 bytes. Being one byte over costs six, because the 5-byte marker has to fit
  // as well: the head keeps the h run, the tail keeps the t run and the m run goes.
  const std::string ascii801 = std::string(597, 'h') + std::string(6, 'm') + std::string(198, 't');
  const std::string cut = makeSnippet(ascii801, 800);
  EXPECT_EQ(cut, std::string(597, 'h') + "\n...\n" + std::string(198, 't'));
  EXPECT_EQ(makeSnippet(std::string(800, 'a'), 800), std::string(800, 'a'));
  // With max 5 there is no room for the marker, so the result is a bare prefix.
  EXPECT_EQ(makeSnippet("0123456789", 5), "01234");
  // "é" is two bytes: a cut inside one moves before it.
  EXPECT_EQ(makeSnippet("a\xC3\xA9\xC3\xA9", 2), "a");
  EXPECT_EQ(makeSnippet(std::string(10, '\x80'), 6), "");
  // max 12: budget 7, head 6 moves back to 5 (before "é"); tail 2 moves forward past "é"'s
  // second byte.
  const std::string text = "abcde\xC3\xA9xyz\xC3\xA9w";
  EXPECT_EQ(makeSnippet(text, 12), "abcde\n...\nw");
  // The text has 13 bytes, so the range covers the plain prefix up to 6, the marker form from 7 to
  // 12, and the uncut text from 13.
  for (std::size_t max = 0; max < 20; ++max) EXPECT_LE(makeSnippet(text, max).size(), max);
}

}  // namespace
}  // namespace engine::tools
