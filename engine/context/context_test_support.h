// Shared pieces of the context tests: transcript messages of one text block from the user or
// the assistant, and the canned streams under tests/fixtures/compaction/.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "engine/providers/transcript.h"
#include "tests/support/source_tree.h"
#include "tests/support/fake_provider.h"

namespace engine::context::testing_messages {

inline providers::TranscriptMessage userText(std::string text) {
  providers::TranscriptMessage m;
  m.blocks.push_back(providers::ContentBlock::text(std::move(text)));
  return m;
}

inline providers::TranscriptMessage assistantText(std::string text) {
  providers::TranscriptMessage m = userText(std::move(text));
  m.assistant = true;
  return m;
}

// The text of tests/fixtures/compaction/<name>; a test failure when it cannot be read.
inline std::string compactionFixture(std::string_view name) {
  auto text = testing_support::readTextFile(testing_support::sourcePath("tests/fixtures/compaction") / name);
  EXPECT_TRUE(text.has_value()) << text.error();
  return text.value_or("");
}

}  // namespace engine::context::testing_messages
