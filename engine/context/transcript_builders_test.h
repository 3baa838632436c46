// Transcript messages for the context tests: one text block from the user or the assistant.
#pragma once

#include <string>
#include <utility>

#include "engine/providers/transcript.h"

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

}  // namespace engine::context::testing_messages
