// Test support for the request body writers: one fixture transcript that holds every block
// kind, its request view, the tool list the goldens use, and golden-file helpers.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/providers/request_view.h"
#include "engine/providers/tool_schema.h"
#include "engine/providers/transcript.h"
#include "platform/json/parse.h"
#include "tests/support/source_tree.h"

namespace engine::providers::body_fixture {

inline constexpr std::string_view kPng = "iVBORw0KGgo=";
inline constexpr std::string_view kPngResult =
    R"({"type":"image","media_type":"image/png","data":"iVBORw0KGgo="})";

// Five messages: a user question (with an image unless messageImage is false), an assistant
// turn with thinking, text, two calls and a reasoning item of "gpt-5", the user's two results
// (the second an image) and a text, an assistant turn with a call and a reasoning item of
// another model id, and a failed result.
inline std::vector<TranscriptMessage> fixtureTranscript(bool messageImage = true) {
  std::vector<TranscriptMessage> t(5);
  t[0].blocks.push_back(ContentBlock::text("Look at this picture and the file \"a.txt\".\n"));
  if (messageImage) t[0].blocks.push_back(ContentBlock::image("image/png", std::string(kPng)));

  t[1].assistant = true;
  t[1].blocks.push_back(ContentBlock::thinking("Need to read the file."));
  t[1].blocks.push_back(ContentBlock::text("Reading it."));
  t[1].blocks.push_back(ContentBlock::toolUse("toolu_1", "Read", R"({"file_path":"/tmp/a.txt"})"));
  t[1].blocks.push_back(ContentBlock::toolUse("toolu_2", "Read", R"({"file_path":"/tmp/b.png"})"));
  t[1].blocks.push_back(
      ContentBlock::reasoningItem("gpt-5", R"({"type":"reasoning","id":"rs_1","summary":[]})"));

  t[2].blocks.push_back(ContentBlock::toolResult("toolu_1", "line1\tend"));
  t[2].blocks.push_back(ContentBlock::toolResult("toolu_2", std::string(kPngResult)));
  t[2].blocks.push_back(ContentBlock::text("Both done."));

  t[3].assistant = true;
  t[3].blocks.push_back(ContentBlock::text("The file says \"line1\" \u2014 caf\u00e9."));
  t[3].blocks.push_back(ContentBlock::toolUse("toolu_3", "Bash", R"({"command":"false"})"));
  t[3].blocks.push_back(
      ContentBlock::reasoningItem("GPT-5", R"({"type":"reasoning","id":"rs_2","summary":[]})"));

  t[4].blocks.push_back(ContentBlock::toolResult("toolu_3", "exit 1", true));
  return t;
}

// The view of a transcript, block for block (thinking blocks included, which a repaired
// request list would drop).
inline std::vector<RequestMessage> viewOf(const std::vector<TranscriptMessage>& transcript) {
  std::vector<RequestMessage> view;
  for (const TranscriptMessage& m : transcript) {
    RequestMessage r;
    r.role = m.assistant ? 1 : 0;
    for (const ContentBlock& b : m.blocks) r.blocks.push_back(requestBlockOf(b));
    view.push_back(std::move(r));
  }
  return view;
}

// A transcript and its view, kept together so the view's texts stay valid.
struct Fixture {
  explicit Fixture(bool messageImage = true)
      : transcript(fixtureTranscript(messageImage)), view(viewOf(transcript)) {}
  std::vector<TranscriptMessage> transcript;
  std::vector<RequestMessage> view;
};

inline constexpr std::string_view kRequiredPath[] = {"file_path"};
inline const ToolProperty kReadProperties[] = {[] {
  ToolProperty p;
  p.name = "file_path";
  p.type = "string";
  p.description = "Absolute path";
  return p;
}()};

inline std::vector<ToolDefinition> fixtureTools() {
  ToolDefinition read;
  read.name = "Read";
  read.description = "Read a file.";
  read.inputSchema.staticProperties = std::span<const ToolProperty>(kReadProperties);
  read.inputSchema.required = std::span<const std::string_view>(kRequiredPath);
  return {read};
}

inline std::string goldenPath(std::string_view name) {
  return (testing_support::sourcePath("tests/fixtures/bodies") / name).string();
}

inline std::string readGolden(std::string_view name) {
  std::ifstream in(goldenPath(name), std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing golden " << goldenPath(name);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The body equals its golden byte for byte, and is valid JSON.
inline void expectGolden(const std::string& body, std::string_view name) {
  EXPECT_EQ(body, readGolden(name)) << name;
  const auto parsed = platform::json::parse(body);
  EXPECT_TRUE(parsed.has_value()) << name << ": "
                                  << (parsed ? "" : platform::json::parseErrorMessage(parsed.error()));
}

inline void expectValidJson(const std::string& body) {
  const auto parsed = platform::json::parse(body);
  EXPECT_TRUE(parsed.has_value()) << body;
}

}  // namespace engine::providers::body_fixture
