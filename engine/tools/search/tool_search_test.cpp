#include "engine/tools/search/tool_search.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/tools/core/tool_context.h"
#include "tests/support/matchers.h"

namespace engine::tools {
namespace {

using testing_support::ErrorIs;
using testing_support::IsOkAndHolds;

std::string builtinDefinition(std::string_view name) {
  std::string out;
  providers::writeToolDefinitions(findBuiltinTool(name)->definition(), out);
  return out;
}

std::string functions(const std::vector<std::string>& definitions) {
  std::string out = "<functions>\n";
  for (const std::string& d : definitions) out += "<function>" + d + "</function>\n";
  return out + "</functions>";
}

class NamePolicy : public ExecutionPolicy {
 public:
  explicit NamePolicy(std::string hidden) : hidden_(std::move(hidden)) {}
  bool allowsToolName(std::string_view name) override { return name != hidden_; }
  bool allowsToolCall(std::string_view, std::string_view) override { return true; }

 private:
  std::string hidden_;
};

class RecordingProvider : public WorkingDirectoryProvider {
 public:
  void noteSearchedToolName(std::string_view name) override { names.emplace_back(name); }
  std::expected<void, Error> enterWorktreeState(std::string_view) override { return {}; }
  void leaveWorktreeState() override {}
  std::string workingDirectoryForNextCall() override { return {}; }
  std::vector<std::string> names;
};

// Only its presence is tested; ToolSearch never calls the client.
KgTransport* presentKgTransport() {
  static int stand_in = 0;
  return reinterpret_cast<KgTransport*>(&stand_in);
}

class ToolSearchTest : public ::testing::Test {
 protected:
  ToolSearchTest() { context_.errorDetail = &detail_; }

  std::expected<std::string, Error> search(std::string_view input) {
    detail_.clear();
    return toolSearch(context_, input);
  }

  std::string detail_;
  ToolContext context_;
};

TEST_F(ToolSearchTest, SelectSkipsUnknownNamesAndKeepsQueryOrder) {
  EXPECT_THAT(search(R"({"query":"select:Nope, Read"})"),
              IsOkAndHolds(functions({builtinDefinition("Read")})));
  EXPECT_THAT(search("{\"query\":\"select: Grep ,\tRead,,Grep\"}"),
              IsOkAndHolds(functions({builtinDefinition("Grep"), builtinDefinition("Read"),
                                      builtinDefinition("Grep")})));
}

TEST_F(ToolSearchTest, SelectTakesRowsThatAreNotDeferredAndIgnoresMaxResults) {
  EXPECT_THAT(search(R"({"query":"select:Read,Write,Edit","max_results":1})"),
              IsOkAndHolds(functions({builtinDefinition("Read"), builtinDefinition("Write"),
                                      builtinDefinition("Edit")})));
}

TEST_F(ToolSearchTest, NothingSelectedFailsWithTheDeferredList) {
  const std::string noneRegistered =
      "No deferred tool matched query \"select:Nope\": no deferred tools are registered in this "
      "session (no MCP server or plugin tool is connected). Use the tools already in your tool "
      "list.";
  EXPECT_THAT(search(R"({"query":"select:Nope"})"), ErrorIs(Error::NoToolMatch));
  EXPECT_EQ(detail_, noneRegistered);

  // With a knowledge-graph client the deferred built-in row is listed.
  context_.kgTransport = presentKgTransport();
  EXPECT_THAT(search(R"({"query":"select:Nope"})"), ErrorIs(Error::NoToolMatch));
  EXPECT_EQ(detail_,
            "No deferred tool matched query \"select:Nope\". Deferred tools available right now: "
            "FormalAuditTask. Use select:<exact_name> to fetch one, or fewer keywords (every "
            "keyword must appear in one tool's name or description).");

  EXPECT_THAT(search(R"({"query":"select:"})"), ErrorIs(Error::NoToolMatch));
  EXPECT_THAT(search(R"({"query":"select: , ,"})"), ErrorIs(Error::NoToolMatch));
}

TEST_F(ToolSearchTest, KeywordQueriesSearchOnlyDeferredTools) {
  // The keyword search does not apply the knowledge-graph exception of the no-match list.
  EXPECT_THAT(search(R"({"query":"formal AUDIT"})"),
              IsOkAndHolds(functions({builtinDefinition("FormalAuditTask")})));
  EXPECT_THAT(search(R"({"query":"FormalAudit subgraph"})"),
              IsOkAndHolds(functions({builtinDefinition("FormalAuditTask")})));
  // Glob is not deferred; "Select:" with a capital S and a short query are keyword queries.
  for (std::string_view q : {R"({"query":"Glob"})", R"({"query":"Select:FormalAuditTask"})",
                             R"({"query":"abc"})", R"({"query":""})", R"({"query":" ,\t"})"}) {
    SCOPED_TRACE(q);
    EXPECT_THAT(search(q), ErrorIs(Error::NoToolMatch));
  }
  EXPECT_THAT(search(R"({"query":"formal","max_results":0})"), ErrorIs(Error::NoToolMatch));
}

TEST_F(ToolSearchTest, MissingQuery) {
  EXPECT_THAT(search(R"({"max_results":3})"), ErrorIs(Error::MissingQuery));
}

TEST_F(ToolSearchTest, PolicyHidesNames) {
  NamePolicy policy("Read");
  context_.executionPolicy = &policy;
  EXPECT_THAT(search(R"({"query":"select:Read"})"), ErrorIs(Error::NoToolMatch));
  EXPECT_THAT(search(R"({"query":"select:Read,Glob"})"),
              IsOkAndHolds(functions({builtinDefinition("Glob")})));
}

TEST_F(ToolSearchTest, RegisteredToolsAreSelectedWithTheirSchemaAndReported) {
  std::vector<DynamicToolEntry> tools(2);
  tools[0].name = "mcp__files__stat";
  tools[0].description = "Stat a \"file\"";
  tools[0].properties = {{"path", providers::SchemaObject{{"type", "string"}}}};
  tools[0].required = {"path"};
  tools[1].name = "Read";  // a built-in row of the same name wins
  context_.dynamicTools = &tools;
  RecordingProvider provider;
  context_.workingDirectoryProvider = &provider;

  EXPECT_THAT(search(R"({"query":"select:mcp__files__stat,Read"})"),
              IsOkAndHolds(functions(
                  {R"({"name":"mcp__files__stat","description":"Stat a \"file\"","input_schema":)"
                   R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]}})",
                   builtinDefinition("Read")})));
  EXPECT_THAT(provider.names, ::testing::ElementsAre("mcp__files__stat", "Read"));
}

// A registered tool marked deferred is what the keyword form finds and what the no-match detail
// lists; one that is not deferred is reached only by select:.
TEST_F(ToolSearchTest, RegisteredDeferredToolsAreFoundByKeywordsAndListed) {
  std::vector<DynamicToolEntry> tools(2);
  tools[0].name = "mcp__wiki__search";
  tools[0].description = "Search the team wiki";
  tools[0].deferred = true;
  tools[1].name = "mcp__wiki__edit";
  tools[1].description = "Edit a wiki page";
  context_.dynamicTools = &tools;
  std::string definition;
  providers::ToolDefinition d{.name = tools[0].name, .description = tools[0].description};
  d.inputSchema.dynamicProperties = &tools[0].properties;
  providers::writeToolDefinitions(d, definition);

  EXPECT_THAT(search(R"({"query":"wiki"})"), IsOkAndHolds(functions({definition})));
  EXPECT_THAT(search(R"({"query":"edit page"})"), ErrorIs(Error::NoToolMatch));
  EXPECT_EQ(detail_, "No deferred tool matched query \"edit page\". Deferred tools available right "
                     "now: mcp__wiki__search. Use select:<exact_name> to fetch one, or fewer "
                     "keywords (every keyword must appear in one tool's name or description).");
  EXPECT_THAT(search(R"({"query":"select:mcp__wiki__edit"})"), ::testing::Not(ErrorIs(Error::NoToolMatch)));
}

// 45 deferred registered tools, as a catalog with the deferred flag set.
class DeferredCatalogTest : public ToolSearchTest {
 protected:
  DeferredCatalogTest() {
    entries_.resize(45);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      entries_[i].name = fmt::format("mcp__srv__tool{:02}", i);
      entries_[i].description = i == 7 ? "Reads the WEATHER forecast" : "Does a thing";
    }
    context_.dynamicTools = &entries_;
    catalog_ = toolSearchCatalog(context_);
    for (SearchableTool& tool : catalog_) {
      if (tool.dynamic != nullptr) tool.deferred = true;
    }
  }

  std::expected<std::string, Error> searchCatalog(std::string_view input) {
    detail_.clear();
    return toolSearchIn(context_, input, catalog_);
  }

  std::vector<DynamicToolEntry> entries_;
  std::vector<SearchableTool> catalog_;
};

TEST_F(DeferredCatalogTest, NoMatchListsFortyNamesThenTheElision) {
  EXPECT_THAT(searchCatalog(R"({"query":"nothing here"})"), ErrorIs(Error::NoToolMatch));
  std::string names;
  for (int i = 0; i < 40; ++i) names += fmt::format("{}mcp__srv__tool{:02}", i == 0 ? "" : ", ", i);
  EXPECT_EQ(detail_, "No deferred tool matched query \"nothing here\". Deferred tools available "
                     "right now: " + names + ", … (5 more). Use select:<exact_name> to fetch one, "
                     "or fewer keywords (every keyword must appear in one tool's name or "
                     "description).");
}

TEST_F(DeferredCatalogTest, KeywordsMatchNameAndDescriptionInAnyCase) {
  std::string def;
  providers::ToolDefinition d{.name = entries_[7].name, .description = entries_[7].description};
  d.inputSchema.dynamicProperties = &entries_[7].properties;
  providers::writeToolDefinitions(d, def);
  EXPECT_THAT(searchCatalog(R"({"query":"tool07 weather"})"), IsOkAndHolds(functions({def})));
  EXPECT_THAT(searchCatalog(R"({"query":"weather,TOOL0"})"), IsOkAndHolds(functions({def})));
}

TEST_F(DeferredCatalogTest, MaxResultsBoundsTheKeywordSearch) {
  const auto count = [](const std::string& out) {
    std::size_t n = 0;
    for (std::size_t at = out.find("<function>"); at != std::string::npos;
         at = out.find("<function>", at + 1)) {
      ++n;
    }
    return n;
  };
  struct Case {
    std::string_view input;
    std::size_t want;
  };
  const Case cases[] = {
      {R"({"query":"srv"})", 5},
      {R"({"query":"srv","max_results":2})", 2},
      {R"({"query":"srv","max_results":100})", 45},
      {R"({"query":"srv","max_results":-1})", 5},
      {R"({"query":"srv","max_results":"x"})", 5},
      {R"({"query":"srv","max_results":"3"})", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto out = searchCatalog(c.input);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(count(*out), c.want);
  }
  // The first taken are the first deferred in catalog order.
  auto two = searchCatalog(R"({"query":"srv","max_results":2})");
  ASSERT_TRUE(two.has_value());
  EXPECT_NE(two->find("tool00"), std::string::npos);
  EXPECT_NE(two->find("tool01"), std::string::npos);
}

TEST(ToolSearchKeywords, MatchesAllKeywords) {
  struct Case {
    std::string_view query, name, description;
    bool want;
  };
  const Case cases[] = {
      {"read file", "ReadFile", "", true},
      {"READ", "reader", "", true},
      {"grep Pattern", "Grep", "search by pattern", true},
      {"grep missing", "Grep", "search by pattern", false},
      {"", "Grep", "x", false},
      {" ,\t, ", "Grep", "x", false},
      {"a,b", "ab", "", true},
      {"é", "É", "", false},  // only ASCII letters fold
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(matchesAllKeywords(c.query, c.name, c.description), c.want);
  }
}

TEST(ToolSearchKeywords, ElidedList) {
  std::string text = "a, b";
  appendElidedList(text, 12);
  EXPECT_EQ(text, "a, b, … (12 more)");
}

TEST(ToolSearchInstall, InstallsTheHandlerOfTheRow) {
  installToolSearchHandler();
  const ToolRecord* row = findBuiltinTool("ToolSearch");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(builtinHandler(*row).text, &toolSearch);
}

}  // namespace
}  // namespace engine::tools
