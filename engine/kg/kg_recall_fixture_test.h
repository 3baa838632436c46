// The KgRecall and governed-batch tests' fixture: a ready command-line transport over a fresh
// store of the fake side tool (kg_fake_cli_test.h), a tool context with a detail slot and a
// host seen ledger of its own, and helpers that place nodes under the scope nodes.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/kg/kg_fake_cli_test.h"
#include "engine/kg/kg_recall.h"
#include "engine/kg/kg_scope.h"
#include "engine/run/host_seen_ledger.h"
#include "engine/support/json_escape.h"
#include "platform/json/parse.h"

namespace engine::tools {

class KgRecallFixture : public FakeVexlinCliTest {
 protected:
  KgRecallFixture() {
    context_.kgTransport = &transport_;
    context_.errorDetail = &detail_;
    context_.hostSeenLedger = &ledger_;
  }
  std::uint64_t scope(bool global) {
    auto made = kgEnsureScopeNode(transport_, global, true);
    EXPECT_TRUE(made.has_value() && made->has_value());
    return made && *made ? **made : 0;
  }
  // A node of the kind and schema type under the scope node.
  std::uint64_t node(std::uint64_t under, std::string kind, std::string text, std::string type) {
    auto added = run({"add-node", *transport_.storePath, kind, text, "--schema-type", type});
    const auto id = added ? parseNodeIdLine(added->standardOutput) : std::nullopt;
    EXPECT_TRUE(id.has_value());
    EXPECT_TRUE(run({"govern-node", *transport_.storePath, std::to_string(id.value_or(0)),
                     "--parent", std::to_string(under), "--schema-type", type})
                    .has_value());
    return id.value_or(0);
  }
  // Answers every "search" with `stdout`.
  void scriptSearch(const std::string& stdout) {
    std::string body;
    support::appendJsonString(body, stdout);
    script(fmt::format(R"({{"search":{{"exit":0,"stdout":{}}}}})", body));
  }
  // A scripted search answer of `count` hits whose schema types are long enough that eight of
  // them take a reply past 24,576 bytes.
  void scriptOversizedHits(int count) {
    std::string hits;
    for (int i = 1; i <= count; ++i) {
      hits += fmt::format(
          R"({}{{"node":{{"id":{},"kind":"decision","text":"pnpm","schema":{{"schema_type":"{}"}}}},"score":1}})",
          i > 1 ? "," : "", 100 + i, std::string(3000, 't'));
    }
    scriptSearch("{\"hits\":[" + hits + "]}");
  }
  std::expected<std::string, Error> recall(std::string_view input) {
    detail_.clear();
    return runKgRecall(context_, input);
  }
  static platform::json::Value parsed(const std::string& reply) {
    auto value = platform::json::parse(reply);
    EXPECT_TRUE(value.has_value()) << reply;
    return value ? std::move(*value) : platform::json::Value();
  }
  // The logged command lines whose verb is `verb`.
  std::vector<std::string> linesOf(std::string_view verb) {
    std::vector<std::string> out;
    const std::string start = fmt::format("[\"{}\"", verb);
    for (const std::string& line : argvLines())
      if (line.starts_with(start)) out.push_back(line);
    return out;
  }

  ToolContext context_;
  std::string detail_;
  run::HostSeenLedger ledger_;
};

}  // namespace engine::tools
