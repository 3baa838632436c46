// The tests' tool context over the language-server fixture: a git repository folder as the
// Session's working directory, its manager in the context, and a run of a tool body in memory.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "engine/lsp/lsp_fixture_test.h"
#include "engine/support/abort_flag.h"
#include "engine/tools/code_search/tool_output.h"
#include "engine/tools/core/tool_context.h"

namespace engine::tools::testing_code_search {

// The scripted server answering every documentSymbol request with `symbols` (a JSON array).
inline std::string symbolsScript(std::string_view symbols, std::string_view extraActions = {}) {
  return fmt::format(R"({{"on": {{"textDocument/documentSymbol": [{}{{"respond": {}}}]}}}})",
                     extraActions, symbols);
}

// Runs a tool body (runCodeMap, runFindSymbol) with a writer that keeps what it writes in
// memory: the text written, or the body's error.
template <typename Body>
std::expected<std::string, Error> runBodyInMemory(Body body, ToolContext& context, std::string_view input) {
  struct Writer final : ToolTextWriter {
    std::string text;
    std::expected<void, Error> write(std::string_view bytes) override {
      text.append(bytes);
      return {};
    }
  } writer;
  if (auto ran = body(context, input, writer); !ran) return std::unexpected(ran.error());
  return std::move(writer.text);
}

class CodeSearchFixture : public lsp::testing_lsp::LspFixture {
 protected:
  void SetUp() override {
    LspFixture::SetUp();
    context_.workingDirectory = repo_;
    context_.errorDetail = &detail_;
    context_.abortFlag = &abort_;
  }

  testing_support::FakeLanguageServer& startFake(std::string_view script = "{}") {
    auto& fake = LspFixture::startFake(script);
    context_.lspManager = manager_.get();
    return fake;
  }

  // The body's text, or its error.
  template <typename Body>
  std::expected<std::string, Error> runInMemory(Body body, std::string_view input) {
    context_.lspManager = manager_.get();
    if (withoutManager_) context_.lspManager = nullptr;
    return runBodyInMemory(body, context_, input);
  }

  // A thread that sets the abort flag once the scripted server has the first documentSymbol
  // request: a cancel while a file is with the server. Join it after the call it cancels.
  std::jthread abortAtFirstSymbolRequest() {
    return std::jthread([this] {
      fake_->waitFor("the first documentSymbol request", [](const auto& logs) {
        for (const auto& log : logs) {
          for (const std::string& body : log.bodies) {
            if (body.find("\"textDocument/documentSymbol\"") != std::string::npos) return true;
          }
        }
        return false;
      });
      abort_.store(support::kAbortBit);
    });
  }

  std::string detail_;
  support::AbortFlag abort_{0};
  bool withoutManager_ = false;
  ToolContext context_;
};

}  // namespace engine::tools::testing_code_search
